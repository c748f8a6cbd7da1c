// What client address learning reads from and asks of the rest of the grandmaster: the interface
// table, the addressing mode, whether the card serves now, the command injector, the dispatcher's
// client-MAC snapshot, echo requests, the command runner and the clock. Addresses are the build's
// (ptpgm/address.h).
//
// The daemon implements it over the engine's control interface and the interface table; tests
// pass a double.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "ptpgm/address.h"
#include "svc/neighbour_table.h"

namespace ptpgm {

// One interface row as learning needs it.
struct LearnIfaceRow {
  std::array<char, 16> name{};  // zero-terminated
  AddressValue address{};
  AddressValue netmask{};
  AddressValue gateway{};
};

// The command runner, the clock and the debug switch also serve svc's neighbour-table reader.
class LearnEnv : public svc::NeighbourEnv {
 public:
  virtual ~LearnEnv() = default;

  // Name, address, netmask and gateway of interface row i: 0, or -1 when one is missing.
  virtual int ifaceRow(std::uint16_t row, LearnIfaceRow& out) = 0;
  virtual int ifaceVlan(std::uint16_t row, std::uint16_t* vlanId) = 0;
  // 1 when the address is row 0's in Hybrid addressing (the own-address pseudo-node).
  virtual int isOwnIpAddress(const std::uint8_t* address) = 0;
  // 0 Unicast, 1 Multicast, 2 Hybrid.
  virtual std::uint8_t addressingMode() = 0;
  // The received frames carry a VLAN tag (the raw socket listens for 802.1Q frames).
  virtual bool vlanMode() = 0;
  // The PTP interface the raw socket binds to without VLAN mode.
  virtual std::string ptpIfaceName() = 0;
  // The card is not standby and the engine runs.
  virtual bool serving() = 0;
  virtual bool stopping() = 0;
  virtual bool debug() = 0;
  // Queues a command line for the dispatcher and wakes it.
  virtual void injectCommandLine(const std::string& line) = 0;
  // Asks the dispatcher to fill the client-MAC snapshot (engine event 27, not droppable).
  virtual void requestClientMacSnapshot() = 0;
  // Sends one echo request to the address, scoped to the interface: 0 or -1.
  virtual int sendEchoRequest(const char* ifName, const std::uint8_t* address) = 0;
  virtual plat::CommandRunner& runner() = 0;
  virtual plat::Clock& clock() = 0;
};

}  // namespace ptpgm
