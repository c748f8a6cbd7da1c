#include "ptpgm/ipv4_client_list.h"

#include <cstring>

namespace ptpgm {

int isClientListAddress(const ClientList& list, const char* text) {
  if (text == nullptr) {
    return 0;
  }
  PortAddress key{};
  // A dotted IPv4 text has at most 15 characters; a longer one is no address and is not cut
  // down to one.
  const std::size_t n = ::strnlen(text, sizeof key.address);
  if (n >= sizeof key.address) {
    return 0;
  }
  std::memcpy(key.address, text, n);
  key.addressLength = static_cast<std::uint16_t>(n);
  return findClientListEntry(list, key).has_value() ? 1 : 0;
}

std::optional<PtpClientRecord> findClientListEntry(const ClientList& list, const PortAddress& key) {
  PortAddress text = key;
  text.networkProtocol = BuildTraits::kNetworkProtocol;
  return list.find(text);
}

}  // namespace ptpgm
