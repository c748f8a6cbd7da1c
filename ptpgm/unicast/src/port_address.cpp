// The client addresses of the unicast port's nodes, through the build's address helper: the PTP
// multicast group's test and the text of an address. The port, its node control and the frame
// analyser share them (unicast_internal.h).
#include <string>

#include "ptpgm/address.h"
#include "unicast_internal.h"

namespace ptpgm::detail {

bool isPtpMulticastAddress(const PortAddress& address) {
  return Address::equal(addressOf(address), BuildTraits::kMulticastGroup);
}

std::string addressText(const PortAddress& address) { return portAddressText(address); }

}  // namespace ptpgm::detail
