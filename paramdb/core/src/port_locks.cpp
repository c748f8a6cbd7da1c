#include "paramdb/port_locks.h"

#include <algorithm>
#include <span>

#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"

namespace paramdb {
namespace {

constexpr std::uint16_t kIpRestartId = 1059;

// Rows whose SET reconfigures the port of its second index: the IPv4 and IPv6 addresses, IP
// state, version and restart, the fixed and non-fixed VLAN tables (their records, states and
// routes), the link, and the port's packet service, probes and NTP VLAN.
// clang-format off
constexpr std::uint16_t kPortRows[] = {
    1009, 1010, 1011, 1012, 1013, 1014, 1015,   // VLAN mode, IP config and state, VLAN table
    1059, 1065, 1066,                           // IP restart, link auto-negotiation and speed
    1075, 1076, 1093, 1129,                     // packet service, PTP probe restart, probes' flow control
    1135, 1136, 1137, 1138, 1140, 1144, 1145,   // non-fixed VLAN table, NTP VLAN id
    1177, 1178, 1179, 1180, 1181, 1182,         // IP version, IPv6 config, IPv6 VLAN table
    1188, 1189, 1190, 1191, 1195, 1196,         // non-fixed IPv6 VLAN table
};
// Rows whose SET reconfigures both ports: card and port redundancy (the bond), the bond's active
// port and the packet service's extended mode.
constexpr std::uint16_t kCardRows[] = {1049, 1050, 1051, 1151};
// clang-format on

bool listed(std::span<const std::uint16_t> ids, std::uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void unlock(DaemonState& st, PortMask ports) {
  for (std::uint16_t port = 0; port < 2; ++port) {
    if ((ports & port_bit(port)) != 0) {
      st.port_mutex[port].unlock();
    }
  }
}

}  // namespace

PortMask ports_reconfigured_by(std::uint16_t id, std::uint16_t ind2) {
  if (listed(kCardRows, id)) {
    return kPortMaskBoth;
  }
  return listed(kPortRows, id) ? port_bit(ind2) : PortMask{0};
}

PortLocks PortLocks::hold(DaemonState& st, PortMask ports) {
  // Always in port order, so two holders of both ports never wait on each other.
  for (std::uint16_t port = 0; port < 2; ++port) {
    if ((ports & port_bit(port)) != 0) {
      st.port_mutex[port].lock();
    }
  }
  return PortLocks(st, ports);
}

std::optional<PortLocks> PortLocks::try_hold(DaemonState& st, PortMask ports) {
  PortMask held = 0;
  for (std::uint16_t port = 0; port < 2; ++port) {
    if ((ports & port_bit(port)) == 0) {
      continue;
    }
    if (!st.port_mutex[port].try_lock()) {
      unlock(st, held);
      return std::nullopt;
    }
    held |= port_bit(port);
  }
  return PortLocks(st, held);
}

PortLocks::PortLocks(PortLocks&& other) noexcept : st_(other.st_), held_(other.held_) { other.held_ = 0; }

PortLocks::~PortLocks() {
  if (held_ != 0) {
    unlock(*st_, held_);
  }
}

int restart_port_ip(Database& db, std::uint16_t port, bool bonded) {
  const ParamDescriptor* row = find_param(kIpRestartId);
  if (row == nullptr) {
    return 0;
  }
  static const char kOne[] = "1";
  const PortLocks held = PortLocks::hold(db.state, bonded ? kPortMaskBoth : port_bit(port));
  return run_param_action(db, *row, 0, port, 0, kOne);
}

}  // namespace paramdb
