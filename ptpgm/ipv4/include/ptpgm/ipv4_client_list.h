// The client-list lookups of the IPv4 builds, whose records carry the client's address as a
// dotted text: a text is compared by the address it reads as (leading zeros and all), never by
// its characters. Both answer nothing while the report walk's rebuild of the snapshot is pending
// (ClientList::find), as the management handlers and the start-up's static clients expect.
#pragma once

#include <optional>

#include "korv_ptp.h"
#include "ptpgm/client_list.h"

namespace ptpgm {

// 1 when a record of the snapshot has the address of the text, else 0 (also for a text that is
// no dotted IPv4 address, and while the rebuild is pending). The start-up skips a static client
// already listed.
int isClientListAddress(const ClientList& list, const char* text);

// The first record whose address equals the one the key's address field reads as, whatever the
// key's networkProtocol says; nothing for a field that is no dotted IPv4 address, while the
// rebuild is pending, or when no record matches.
std::optional<PtpClientRecord> findClientListEntry(const ClientList& list, const PortAddress& key);

}  // namespace ptpgm
