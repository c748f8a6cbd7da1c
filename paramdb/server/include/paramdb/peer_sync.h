// Packets that paramd sends on its own to the peer I/O card: the mirror of a SET that the
// management card sent to this card, and the notice that resets the peer's view of this card.
//
// Both go through the card-communication daemon (ccom_forward_ack) to the peer's daemon id 3,
// only while the FPGA status word, read afresh, shows the peer present and the inter-card link
// to it is up; nothing waits for the peer.
#pragma once

#include <cstdint>
#include <string_view>

#include "paramdb/database.h"

namespace paramdb {

// Compatibility level that the I/O cards announce to each other.
inline constexpr std::int32_t PARAM_COMPAT_LEVEL = 12;

// True when the peer card can be sent to now: status word (FPGA request 5 on fpga_fd) with the
// peer-present bit, and peer_link_up set.
bool peer_reachable(Database& db);

// SET_PARAM of id/indexes with the text as received (no NUL), route 2, to the peer's daemon id 3.
void mirror_set_to_peer(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                        std::string_view text);

// NOTIFY_PARAM 1090 (a 32-bit 0) to the peer's daemon id 3.
void notify_peer_reset_compat(Database& db);

}  // namespace paramdb
