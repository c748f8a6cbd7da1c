// Helpers shared by the unicast port's modules.
#pragma once

#include <cstdint>
#include <string>

#include "ptpgm/address.h"
#include "ptpgm/unicast_port.h"

namespace ptpgm::detail {

inline constexpr unsigned kNoSlot = 4;

// Record slot of message type 11, 0, 9 (3 for type 3); kNoSlot for any other type.
constexpr unsigned slotOf(std::uint32_t msgType) {
  switch (msgType) {
    case PTP2_MSG_ANNOUNCE:
      return PTP2_SLOT_ANNOUNCE;
    case PTP2_MSG_SYNC:
      return PTP2_SLOT_SYNC;
    case PTP2_MSG_DELAY_RESP:
      return PTP2_SLOT_DELAY_RESP;
    case PTP2_MSG_PDELAY_RESP:
      return PTP2_SLOT_PDELAY_RESP;
    default:
      return kNoSlot;
  }
}

// Packets per second of every enabled type of the node.
double nodeRate(const PTP2_UnicastNode_T* node);
// The address a client's PortAddress carries (all zero when its text is no address).
inline AddressValue addressOf(const PortAddress& address) {
  AddressValue value{};
  (void)portAddressValue(address, value);
  return value;
}
bool isPtpMulticastAddress(const PortAddress& address);
// A node that counts against the client limit.
bool isCounted(const PTP2_UnicastNode_T* node);
// The text form of the address in the build's address family ("" when it cannot be formed).
std::string addressText(const PortAddress& address);

}  // namespace ptpgm::detail
