// Reconfigurations of one packet port (eth2, eth3) never interleave.
//
// The supervision loop rebuilds a port (its IP restart, tens of seconds) outside the dispatcher's
// lock, and a SET whose action or store reconfigures the same port (its addresses, VLANs, bond,
// link or services) must not run in the middle of it. Each port has a lock in the daemon state:
// the rebuild holds the lock of its port (both ports while they are bonded) for its whole length,
// and the dispatcher holds the locks of a SET's ports while it handles the SET. The dispatcher
// never waits for one: a SET whose port is held is set aside and applied after the rebuild, so
// requests for every other row and port go on meanwhile.
#pragma once

#include <cstdint>
#include <optional>

#include "paramdb/database.h"

namespace paramdb {

// A set of packet ports: bit 0 the first (eth2), bit 1 the second (eth3).
using PortMask = std::uint8_t;
inline constexpr PortMask kPortMaskBoth = 0x3;

inline constexpr PortMask port_bit(std::uint16_t port) {
  return port < 2 ? static_cast<PortMask>(1u << port) : PortMask{0};
}

// The ports a SET of the row reconfigures: the port its second index names, both ports for the
// card-wide rows (redundancy, extended mode), none for every other row.
PortMask ports_reconfigured_by(std::uint16_t id, std::uint16_t ind2);

// The locks of a set of ports, held until the object goes.
class PortLocks {
 public:
  // Waits for every port of the mask (the rebuild).
  static PortLocks hold(DaemonState& st, PortMask ports);
  // Takes every port of the mask at once, or none when one of them is held (the dispatcher).
  static std::optional<PortLocks> try_hold(DaemonState& st, PortMask ports);

  PortLocks(PortLocks&& other) noexcept;
  PortLocks& operator=(PortLocks&&) = delete;
  PortLocks(const PortLocks&) = delete;
  PortLocks& operator=(const PortLocks&) = delete;
  ~PortLocks();

 private:
  PortLocks(DaemonState& st, PortMask held) : st_(&st), held_(held) {}
  DaemonState* st_;
  PortMask held_;
};

// The IP restart of a port (row 1059's action with the value "1"), holding the port's lock (both
// ports when `bonded`) for its whole length; the action's result.
int restart_port_ip(Database& db, std::uint16_t port, bool bonded);

}  // namespace paramdb
