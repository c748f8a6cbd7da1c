// The IPv4 port configuration: the shared sequences, IP restart and IP state, and the VLAN acts.
#include "paramdb/ipv4_ports.h"

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "korv_hmon.h"
#include "korv_hsbd.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/net_util.h"
#include "paramdb/port_services.h"
#include "paramdb/row_access.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"

namespace paramdb {

namespace {

constexpr const char* kLogSource = "istate_util";
// Waited after each row when several rows are brought up in one go; the two single-row state acts
// pass pause as false and skip it.
constexpr int kRowPauseMs = 10;

// Parameter ids in the database, read as [card][port] or, for the VLAN rows, [card][port][row].
// 1012 and 1015 share the slot number, so a fixed VLAN's on/off flag lives apart from its record,
// while a 1135 record carries its own state.
constexpr std::uint16_t kVlanModeId = 1009;
constexpr std::uint16_t kIpConfigId = 1010;
constexpr std::uint16_t kIpStateId = 1011;
constexpr std::uint16_t kVlanConfigId = 1012;
constexpr std::uint16_t kVlanStateId = 1015;
constexpr std::uint16_t kPtpProfileId = 1024;
constexpr std::uint16_t kBondedId = 1050;  // per card: [card][0]
constexpr std::uint16_t kPacketServiceId = 1075;
constexpr std::uint16_t kNonFixedVlanId = 1135;
// The value 1 sends a port's acts to the IPv6 workers; other values stay on the IPv4 path.
constexpr std::uint16_t kIpVersionId = 1177;

// The row holding each packet service's VLAN id (1075: 0 grandmaster, 1 PTP probe, 2 NTP server,
// 3 NTP probe). A grandmaster uses its multicast VLAN only with the profiles that send multicast.
constexpr std::uint16_t kServiceVlanRow[] = {1034, 1089, 1140, 1130};
// With a profile outside this set, such as 3, service_vlan yields nothing for a grandmaster, so
// neither the VLAN-mode check nor the delete guard holds the port to a particular VLAN.
constexpr bool grandmaster_uses_vlan(std::uint8_t profile) {
  return profile == 1 || profile == 2 || profile == 4 || profile == 5;
}

// A failing step's message: "<what> failed istate_util,<line>".
void failed(const char* what, int line) {
  // The number is the caller's __LINE__, which tells apart the several add_vlan and del_vlan
  // steps. It shifts whenever code above the call is moved.
  plat::log_msg(plat::kLogLocal4Debug, "%s failed %s,%d", what, kLogSource, line);
}

std::string text(const char (&f)[16]) { return std::string(detail::field(f)); }

using row_access::get;
using row_access::u8;

// Null when the element does not exist, so callers test the result before they read the id.
const VlanRecord* fixed_row(Database& db, std::uint16_t card, std::uint16_t port, std::size_t slot) {
  return param_element_as<VlanRecord>(db, kVlanConfigId, card, port, static_cast<std::uint16_t>(slot));
}

// Not const, because the delete act clears the row's state through this pointer. The state act
// also subtracts two such pointers, which needs one port's rows to lie side by side in the store.
DynVlanRecord* nonfixed_row(Database& db, std::uint16_t card, std::uint16_t port, std::size_t row) {
  return param_element_as<DynVlanRecord>(db, kNonFixedVlanId, card, port, static_cast<std::uint16_t>(row));
}

// A fixed row with an id and its VLAN State on.
const VlanRecord* enabled_fixed(Database& db, std::uint16_t card, std::uint16_t port, std::size_t slot) {
  // Both parameters must agree on the slot. With VLAN 200 in slot 3 and its state 0 the answer is
  // nullptr, and so it is for a slot whose state is 1 but whose id is 0.
  const VlanRecord* r = fixed_row(db, card, port, slot);
  const bool on = u8(db, kVlanStateId, card, port, static_cast<std::uint16_t>(slot)) != 0;
  return r != nullptr && r->vlan_id != 0 && on ? r : nullptr;
}

// The port's first non-fixed row carrying the VLAN id, or nullptr.
DynVlanRecord* find_nonfixed(Database& db, std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id) {
  // Compares ids and nothing else: a disabled row is found too, the lower row wins when an id
  // occurs twice, and id 0 matches the first row that holds no VLAN.
  for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
    DynVlanRecord* r = nonfixed_row(db, card, port, row);
    if (r != nullptr && r->vlan_id == vlan_id) {
      return r;
    }
  }
  return nullptr;
}

}  // namespace

std::string vlan_iface_name(const std::string& base, int vlan_id) { return base + "." + std::to_string(vlan_id); }

// The lambdas keep a reference to services and env.net a pointer to net, so both must outlive the
// control that receives this environment. open_socket and the IPv6 hooks stay empty here; set_env
// later gives them their defaults.
Ipv4PortEnv default_ipv4_port_env(NetIoctl& net, PortServiceControl& services) {
  Ipv4PortEnv env;
  env.net = &net;
  env.hmon_eth_in_config = [](int port, int flag) { return hmon_eth_in_config(port, flag); };
  env.hmon_set_eth_state = [](int port, int state) { return hmon_set_eth_state(port, state); };
  env.hsbd_set_interface = [](int port, int enabled) { return hsbd_set_interface(port, enabled); };
  env.srvr_restart = [&services](std::uint16_t c, std::uint16_t p) { return services.istate_do_srvr_restart(c, p); };
  env.coerce_extended_mode_service = [&services](std::uint16_t c, std::uint16_t p) {
    services.coerce_extended_mode_service(c, p);
  };
  env.is_extended_mode = [&services] { return services.is_extended_mode(); };
  env.apply_vlan_loopback_sysctl = [&services] { services.apply_vlan_loopback_sysctl(); };
  return env;
}

// Goes through set_env rather than a plain member initialiser, so that empty hooks have their
// defaults before a worker can run.
Ipv4PortControl::Ipv4PortControl(Database& db, Ipv4PortEnv env) : db_(db) { set_env(std::move(env)); }

// Once this returns, each hook can be called without a test, and the rest of the class relies on
// that. The net pointer gets no default and must be set, since net() dereferences it. The
// replacement is whole: a hook left empty in the new environment falls back to its default, not to
// the hook bound before.
void Ipv4PortControl::set_env(Ipv4PortEnv env) {
  env_ = std::move(env);
  if (!env_.open_socket) {
    env_.open_socket = [] { return plat::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); };
  }
  const auto none2 = [](int, int) { return 0; };
  if (!env_.hmon_eth_in_config) {
    env_.hmon_eth_in_config = none2;
  }
  if (!env_.hmon_set_eth_state) {
    env_.hmon_set_eth_state = none2;
  }
  if (!env_.hsbd_set_interface) {
    env_.hsbd_set_interface = none2;
  }
  if (!env_.srvr_restart) {
    env_.srvr_restart = [](std::uint16_t, std::uint16_t) { return 0; };
  }
  if (!env_.coerce_extended_mode_service) {
    env_.coerce_extended_mode_service = [](std::uint16_t, std::uint16_t) {};
  }
  if (!env_.is_extended_mode) {
    env_.is_extended_mode = [] { return 0; };
  }
  if (!env_.apply_vlan_loopback_sysctl) {
    env_.apply_vlan_loopback_sysctl = [] {};
  }
  // A negative answer makes the calling act stop as failed. An IP restart on a version 1 port
  // without this hook thus ends before the marks are cleared and the port service is restarted.
  if (!env_.ipv6_ip_restart) {
    env_.ipv6_ip_restart = [](std::uint16_t, std::uint16_t) { return kParamNotSupported; };
  }
  if (!env_.ipv6_ip_state) {
    env_.ipv6_ip_state = [](std::uint16_t, std::uint16_t, std::uint8_t) { return kParamNotSupported; };
  }
  if (!env_.ipv6_vlan_mode) {
    env_.ipv6_vlan_mode = [](std::uint16_t, std::uint16_t, std::uint8_t) { return kParamNotSupported; };
  }
}

// ---- port model ----

bool Ipv4PortControl::card_acts(std::uint16_t card) { return card == effective_card(db_); }

bool Ipv4PortControl::bonded(std::uint16_t card) { return u8(db_, kBondedId, card, 0) != 0; }

std::string Ipv4PortControl::base_iface(std::uint16_t card, std::uint16_t port) {
  // Masking with 1 keeps the index inside the two-name table for whatever port number arrives.
  // While bonded the port plays no part, so ports 0 and 1 both give "bond0".
  return bonded(card) ? kBondIfaceName : kPortIfaceNames[port & 1];
}

bool Ipv4PortControl::no_enabled_vlan(std::uint16_t card, std::uint16_t port) {
  // The same test plain_fallback makes for a VLAN that is going away. With 0 as the id to set
  // aside, no real VLAN is left out, so the question becomes whether the port has an enabled VLAN
  // at all.
  return vlan_id_unique(db_, card, port, 0) != 0;
}

std::optional<std::uint16_t> Ipv4PortControl::service_vlan(std::uint16_t card, std::uint16_t port) {
  const std::uint8_t service = u8(db_, kPacketServiceId, card, port);
  // The range test comes first because service indexes the table. Service 1 reads row 1089;
  // service 4 or higher has no row. An empty result differs from a stored 0: the switch to VLAN
  // mode accepts the first and refuses the second.
  if (service >= std::size(kServiceVlanRow) ||
      (service == kPtpGrandmaster && !grandmaster_uses_vlan(u8(db_, kPtpProfileId, card, port)))) {
    return std::nullopt;
  }
  return get<std::uint16_t>(db_, kServiceVlanRow[service], card, port);
}

// For use after a whole port has been rebuilt, when no row differs from the interfaces any more.
// The single-row acts reset just their own mark. The marks are kept per port, not per card.
void Ipv4PortControl::clear_vlan_marks(std::uint16_t port) {
  for (auto& m : db_.marks.vlan_modified[port & 1]) {
    m = 0;
  }
  for (auto& m : db_.marks.dyn_vlan_modified[port & 1]) {
    m = 0;
  }
}

plat::UniqueFd Ipv4PortControl::open_socket() { return env_.open_socket(); }

// Values these acts write past the dispatcher: under the store lock, as the dispatcher writes.
template <class T>
void Ipv4PortControl::store(std::uint16_t id, std::uint16_t card, std::uint16_t port, std::uint16_t row, T value) {
  // Held for this one write. The mutex is not recursive, so a caller must not already own it; the
  // non-fixed delete act lets go of it before it reaches plain_fallback.
  std::lock_guard<std::mutex> lock(db_.state.db_mutex);
  row_access::set<T>(db_, id, card, port, value, row);
}

// ---- shared sequences ----

void Ipv4PortControl::plain_bringup(const std::string& base, const IpConfigRecord& cfg) {
  // The order matters: on Linux, setting an address resets the mask to the default of its class,
  // so the mask has to follow the address, and a route is accepted only through an interface that
  // is up, so the routes come last. Results are dropped without a message, and callers cannot tell
  // a partial bring-up from a full one.
  NetIoctl& n = net();
  (void)iset_iface_addr(n, base, text(cfg.address));
  (void)set_iface_mask(n, base, text(cfg.mask));
  (void)set_iface_gate(base, text(cfg.gateway));
  (void)iface_up(base);
  (void)refresh_iface_routes(base);
}

// A failed add is logged and the caller carries on. When eth2.100 is left over from earlier, Linux
// refuses to create it again, yet the address and the other settings that follow still reach the
// existing sub-interface.
void Ipv4PortControl::add_sub_iface(const std::string& base, std::uint16_t vlan_id, bool recreate) {
  NetIoctl& n = net();
  if (add_vlan(n, base, vlan_id) != 0) {
    failed("add_vlan", __LINE__);
  }
  if (!recreate) {
    return;
  }
  // The first sub-interface of a switch to VLAN mode is created, deleted and created again.
  if (del_vlan(n, base, vlan_id) != 0) {
    failed("del_vlan", __LINE__);
  }
  if (add_vlan(n, base, vlan_id) != 0) {
    failed("add_vlan", __LINE__);
  }
}

// The sub-interface must exist before its settings can be applied, so creation comes first. VLAN
// 100 with priority 5 on eth2 creates eth2.100, maps egress priority 0 to 5, then sets address,
// mask and gateway, brings it up and refreshes its routes. The base should be up already, because
// Linux does not raise a VLAN interface over a parent that is down.
void Ipv4PortControl::fixed_row_bringup(const std::string& base, const VlanRecord& row, bool recreate, bool pause) {
  NetIoctl& n = net();
  const std::string sub = vlan_iface_name(base, row.vlan_id);
  add_sub_iface(base, row.vlan_id, recreate);
  if (set_vlan_qos(n, sub, row.priority) != 0) {
    failed("set_vlan_qos", __LINE__);
  }
  if (iset_iface_addr(n, sub, text(row.address)) != 0) {
    failed("iset_iface_addr", __LINE__);
  }
  if (set_iface_mask(n, sub, text(row.mask)) != 0) {
    failed("set_iface_mask", __LINE__);
  }
  if (set_iface_gate(sub, text(row.gateway)) != 0) {
    failed("set_iface_gate", __LINE__);
  }
  (void)iface_up(sub);
  (void)refresh_iface_routes(sub);
  if (pause) {
    plat::sleep_ms(kRowPauseMs);
  }
}

void Ipv4PortControl::nonfixed_row_bringup(const std::string& base, const DynVlanRecord& row, bool recreate,
                                           bool pause) {
  NetIoctl& n = net();
  const std::string sub = vlan_iface_name(base, row.vlan_id);
  add_sub_iface(base, row.vlan_id, recreate);
  if (set_vlan_qos(n, sub, row.priority) != 0) {
    failed("set_vlan_qos", __LINE__);
  }
  if (iset_iface_addr(n, sub, text(row.address)) != 0) {
    failed("iset_iface_addr", __LINE__);
  }
  if (set_iface_mask(n, sub, text(row.mask)) != 0) {
    failed("set_iface_mask", __LINE__);
  }
  (void)iface_up(sub);
  (void)add_iface_route(sub, text(row.gateway), std::string(detail::field(row.route)));
  if (pause) {
    plat::sleep_ms(kRowPauseMs);
  }
}

void Ipv4PortControl::vlan_bringup(const std::string& base, std::uint16_t card, std::uint16_t port) {
  (void)iset_iface_addr(net(), base, "0.0.0.0");
  (void)iface_up(base);
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    if (const VlanRecord* r = enabled_fixed(db_, card, port, slot)) {
      fixed_row_bringup(base, *r, false, true);
    }
  }
  if (base == kBondIfaceName) {
    return;
  }
  env_.apply_vlan_loopback_sysctl();
  for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
    const DynVlanRecord* r = nonfixed_row(db_, card, port, row);
    // A non-fixed row's state is part of its record, so no second parameter is read as for the
    // fixed rows.
    if (r != nullptr && r->vlan_id != 0 && r->state != 0) {
      nonfixed_row_bringup(base, *r, false, true);
    }
  }
}

// The two kinds of row are treated differently: a fixed row is removed if it is enabled, a
// non-fixed one whenever it has an id. With fixed rows 100 on, 200 off, 300 on and non-fixed rows
// 400 on, 500 off, the deletions are 100, 300, 400 and 500. With log false a failed deletion
// passes silently; either way the loop goes on.
void Ipv4PortControl::remove_vlans(const std::string& base, std::uint16_t card, std::uint16_t port, bool log) {
  NetIoctl& n = net();
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    if (const VlanRecord* r = enabled_fixed(db_, card, port, slot)) {
      if (del_vlan(n, base, r->vlan_id) != 0 && log) {
        failed("del_vlan", __LINE__);
      }
    }
  }
  (void)rt_tables_reset(base);
  for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
    const DynVlanRecord* r = nonfixed_row(db_, card, port, row);
    if (r != nullptr && r->vlan_id != 0 && del_vlan(n, base, r->vlan_id) != 0 && log) {
      failed("del_vlan", __LINE__);
    }
  }
}

void Ipv4PortControl::port_teardown(const std::string& base, std::uint16_t card, std::uint16_t port) {
  (void)iface_down(net(), base);
  // Failed deletions are logged just when VLAN mode is on. In plain mode the sub-interfaces are
  // not expected to exist, and a message for each enabled row would be noise.
  remove_vlans(base, card, port, u8(db_, kVlanModeId, card, port) != 0);
}

int Ipv4PortControl::istate_bring_down_all_ipv4_vlan(const std::string& base, std::uint16_t card, std::uint16_t port) {
  remove_vlans(base, card, port, false);
  return 0;
}

// ---- IP restart ----

void Ipv4PortControl::bonded_restart(std::uint16_t c) {
  // Rebuilds the bond from port 0's rows: everything down, old sub-interfaces off, then either the
  // plain address or the enabled fixed rows. It returns nothing, so the restart worker answers 0
  // even if a step failed. The caller has already refused VLAN mode without an enabled VLAN and
  // holds the socket.
  NetIoctl& n = net();
  for (const char* ifname : {kBondIfaceName, kPortIfaceNames[0], kPortIfaceNames[1]}) {
    (void)iface_down(n, ifname);
  }
  // Every fixed row of port 0 with an id goes, enabled or not: a row disabled since the last
  // rebuild may still have its sub-interface.
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    const VlanRecord* r = fixed_row(db_, c, 0, slot);
    if (r != nullptr && r->vlan_id != 0 && del_vlan(n, kBondIfaceName, r->vlan_id) != 0) {
      failed("del_vlan", __LINE__);
    }
  }
  (void)rt_tables_reset(kBondIfaceName);
  // Joins eth2 and eth3 to bond0. Both branches run it after the three interfaces have been
  // brought up, and the VLAN branch runs it before it creates sub-interfaces on the bond.
  const std::vector<std::string> enslave = {"netifcfg", "-a", kBondIfaceName, kPortIfaceNames[0], kPortIfaceNames[1]};
  if (u8(db_, kVlanModeId, c, 0) == 0) {
    if (const IpConfigRecord* cfg = param_element_as<IpConfigRecord>(db_, kIpConfigId, c, 0)) {
      plain_bringup(kBondIfaceName, *cfg);
    }
    (void)iface_up(kPortIfaceNames[0]);
    (void)iface_up(kPortIfaceNames[1]);
    (void)plat::run_command(enslave);
    return;
  }
  (void)iset_iface_addr(n, kBondIfaceName, "0.0.0.0");
  for (const char* ifname : {kBondIfaceName, kPortIfaceNames[0], kPortIfaceNames[1]}) {
    (void)iface_up(ifname);
  }
  (void)plat::run_command(enslave);
  // Narrower than the deletion above: a disabled row such as VLAN 200 had its sub-interface
  // removed there and does not get it back here.
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    if (const VlanRecord* r = enabled_fixed(db_, c, 0, slot)) {
      fixed_row_bringup(kBondIfaceName, *r, false, true);
    }
  }
}

int Ipv4PortControl::istate_do_ipv4_ip_restart(std::uint16_t c, std::uint16_t p) {
  // A running restore counts as success with nothing done, for callers that use this worker
  // directly as well as for the act.
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  debug_print(db_, "istate_do_ipv4_ip_restart: bonding= %d\n", bonded(c) ? 1 : 0);
  // Not passed to the steps below. It is held until the function returns, and its destructor
  // closes it on each path.
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  if (bonded(c)) {
    // The bond depends on port 0's rows whichever port was asked for, so both the mode and the
    // VLAN check look at port 0.
    if (u8(db_, kVlanModeId, c, 0) != 0 && no_enabled_vlan(c, 0)) {
      return -3;
    }
    bonded_restart(c);
    return 0;
  }
  const std::string n = kPortIfaceNames[p & 1];
  const bool vlan_mode = u8(db_, kVlanModeId, c, p) != 0;
  // Tested before the health monitor is told and before the teardown, so a refused restart leaves
  // the port running as it was.
  if (vlan_mode && no_enabled_vlan(c, p)) {
    return -3;
  }
  (void)env_.hmon_eth_in_config(p, 1);
  // Comes before the IP State test, so a restart of a port that is switched off still takes it
  // down and clears its sub-interfaces.
  port_teardown(n, c, p);
  if (u8(db_, kIpStateId, c, p) == 0) {
    return 0;  // the port stays down, marked as under configuration
  }
  if (!vlan_mode) {
    if (const IpConfigRecord* cfg = param_element_as<IpConfigRecord>(db_, kIpConfigId, c, p)) {
      plain_bringup(n, *cfg);
    }
  } else {
    vlan_bringup(n, c, p);
  }
  (void)env_.hmon_eth_in_config(p, 0);
  return 0;
}

int Ipv4PortControl::istate_act_ip_restart(std::uint16_t c, std::uint16_t p, std::uint16_t, const void*) {
  if (!card_acts(c)) {
    return 0;
  }
  // Read once before the worker runs, so the choices after it rest on the same answer.
  const bool bond = bonded(c);
  debug_print(db_, "istate_act_ip_restart: bonding= %d\n", bond ? 1 : 0);
  const int v = u8(db_, kIpVersionId, c, p);
  // While the stored configuration is being loaded or restored, the act reports success and leaves
  // the interfaces and services alone.
  if (db_.state.startup_loading.load() != 0 || db_.state.restore_running.load()) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_ip_restart, in_init_state, ind=%d,%d, ver=%d", c, p, v);
    return 0;
  }
  const int r = v == 1 ? env_.ipv6_ip_restart(c, p) : istate_do_ipv4_ip_restart(c, p);
  // A failed worker ends the act here: the modification marks stay set and the service is not
  // restarted.
  if (r < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_ip_restart, failed, ind=%d,%d, ver=%d", c, p, v);
    return r;
  }
  clear_vlan_marks(p);
  // In bonding mode the worker configured bond0 from port 0, so port 1 has no interface of its own
  // to serve. Its marks are cleared all the same.
  if (bond && p == 1) {
    plat::log_msg(plat::kLogLocal4Debug,
                  "istate_act_ip_restart, No need to restart service daemon on eth3 in bonding mode, ind=%d,%d", c, p);
    return 0;
  }
  if (!bond) {
    (void)env_.hsbd_set_interface(p, 1);
  }
  // Before the restart, so that the service comes up with the setting already fitted to the
  // extended mode.
  env_.coerce_extended_mode_service(c, p);
  (void)env_.srvr_restart(c, p);
  plat::log_msg(plat::kLogLocal4Debug, "istate_act_ip_restart, ok, ind=%d,%d, ver=%d", c, p, v);
  return 0;
}

// ---- IP state ----

int Ipv4PortControl::istate_do_ipv4_ip_state(std::uint16_t c, std::uint16_t p, std::uint8_t state) {
  // Works on eth2 or eth3 even while the ports are bonded; the act refuses that case beforehand,
  // and a direct caller has to do the same. It tells the health monitor that configuration begins
  // but not that it ends, which is also left to the caller.
  if (!card_acts(c)) {
    return 0;
  }
  const bool vlan_mode = u8(db_, kVlanModeId, c, p) != 0;
  // Only switching on needs an enabled VLAN; a port in VLAN mode without one can still be switched
  // off. The test precedes the socket and the health monitor call, so a refusal changes nothing.
  if (state != 0 && vlan_mode && no_enabled_vlan(c, p)) {
    return -3;
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const std::string n = kPortIfaceNames[p & 1];
  (void)env_.hmon_eth_in_config(p, 1);
  // The modification marks are left as they are on this path, because the rows have not been
  // applied.
  if (state == 0) {
    (void)iface_down(net(), n);
    if (vlan_mode) {
      remove_vlans(n, c, p, true);
    }
    return 0;
  }
  // Switching on also starts from a torn-down port, so repeating the act on a port that is already
  // up rebuilds it instead of adding to it.
  port_teardown(n, c, p);
  if (!vlan_mode) {
    if (const IpConfigRecord* cfg = param_element_as<IpConfigRecord>(db_, kIpConfigId, c, p)) {
      plain_bringup(n, *cfg);
    }
  } else {
    vlan_bringup(n, c, p);
  }
  clear_vlan_marks(p);
  return 0;
}

int Ipv4PortControl::istate_act_ip_state(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  // The two ports share one interface while bonded, so a single port cannot be switched on or off.
  if (bonded(c)) {
    return -3;
  }
  const std::uint8_t state = *static_cast<const std::uint8_t*>(value);
  const int v = u8(db_, kIpVersionId, c, p);
  plat::log_msg(plat::kLogLocal4Debug, "do ip_state, %d, version=%d, ip_state=%d", p, v, state);
  const int r = v == 1 ? env_.ipv6_ip_state(c, p, state) : istate_do_ipv4_ip_state(c, p, state);
  // The IPv4 worker gives its negative answers before it reports the port as being configured, so
  // returning here leaves no such report open.
  if (r < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "do ip_state, failed, %d", r);
    return r;
  }
  (void)env_.hmon_set_eth_state(p, state);
  (void)env_.hmon_eth_in_config(p, 0);
  (void)env_.hsbd_set_interface(p, state);
  plat::log_msg(plat::kLogLocal4Debug, "ip_state, restart packet_server thread");
  (void)env_.srvr_restart(c, p);
  return 0;
}

// ---- VLAN mode ----

int Ipv4PortControl::istate_do_ipv4_vlan_mode(std::uint16_t c, std::uint16_t p, std::uint8_t mode) {
  if (!card_acts(c)) {
    return 0;
  }
  // base_iface gives bond0 or the port's own name, so one sequence serves both cases; the steps
  // that concern a single port are then skipped with bond.
  const bool bond = bonded(c);
  const std::string b = base_iface(c, p);
  NetIoctl& n = net();
  if (mode != 0) {
    if (db_.state.restore_running.load()) {
      return 0;
    }
    // The refusals come before the socket and the first interface request, so a rejected switch
    // leaves the port in its present mode.
    if (no_enabled_vlan(c, p)) {
      return -3;
    }
    // The packet service must still have its VLAN after the switch. An id of 0, or one that
    // vlan_id_in_use does not find for the port, is refused with -3; a service that needs no
    // particular VLAN passes.
    const std::optional<std::uint16_t> service = service_vlan(c, p);
    if (service && (*service == 0 || vlan_id_in_use(db_, c, p, *service) == 0)) {
      return -3;
    }
    // Placed after the checks: with bonding on, port 1 is still refused for a bad VLAN setup, but
    // its own rows are not applied to the bond.
    if (bond && p == 1) {
      return 0;
    }
    plat::UniqueFd sock = open_socket();
    if (!sock) {
      return -1;
    }
    if (!bond) {
      (void)env_.hmon_eth_in_config(p, 1);
    }
    (void)iset_iface_addr(n, b, "0.0.0.0");
    (void)iface_up(b);
    // Marks the first row that is really brought up, not slot 0, and carries over into the
    // non-fixed loop. With 100, 300 and 400 enabled, 100 is added, deleted and added again while
    // 300 and 400 are added once; with no fixed row enabled, 400 gets that treatment.
    bool first = true;
    for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
      if (const VlanRecord* r = enabled_fixed(db_, c, p, slot)) {
        fixed_row_bringup(b, *r, first, true);
        first = false;
      }
    }
    env_.apply_vlan_loopback_sysctl();
    if (!bond) {
      for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
        const DynVlanRecord* r = nonfixed_row(db_, c, p, row);
        if (r != nullptr && r->vlan_id != 0 && r->state != 0) {
          nonfixed_row_bringup(b, *r, first, true);
          first = false;
        }
      }
      // The switch has just brought the port up, so the stored IP State is set to match, whatever
      // it was. Otherwise the next IP restart would read 0 and leave the port down. The health
      // monitor and the redundancy daemon are then told the same.
      store<std::uint8_t>(kIpStateId, c, p, 0, 1);
      (void)env_.hmon_set_eth_state(p, 1);
      (void)env_.hmon_eth_in_config(p, 0);
      (void)env_.hsbd_set_interface(p, 1);
    }
    clear_vlan_marks(p);
    return 0;
  }
  // Switching off needs neither the VLAN nor the service check, since the port returns to its
  // plain address.
  if (bond && p == 1) {
    return 0;
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  if (!bond) {
    (void)env_.hmon_eth_in_config(p, 1);
  }
  (void)iface_down(n, b);
  for (std::size_t slot = 0; slot < kFixedVlanSlots; ++slot) {
    if (const VlanRecord* r = enabled_fixed(db_, c, p, slot)) {
      if (del_vlan(n, b, r->vlan_id) != 0) {
        failed("del_vlan", __LINE__);
        plat::log_msg(plat::kLogLocal4Debug, "trying to delete %s, %d", b.c_str(), r->vlan_id);
      }
    }
  }
  (void)rt_tables_reset(b);
  // Non-fixed rows are not brought up on the bond by this worker, so there is nothing of theirs to
  // delete from it.
  if (!bond) {
    for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
      const DynVlanRecord* r = nonfixed_row(db_, c, p, row);
      if (r != nullptr && r->vlan_id != 0 && del_vlan(n, b, r->vlan_id) != 0) {
        failed("del_vlan", __LINE__);
      }
    }
  }
  // With bonding on, port 1 has returned earlier, so this reads port 0's address for bond0. It
  // follows the deletions so that the base takes its address back once the sub-interfaces are
  // gone.
  if (const IpConfigRecord* cfg = param_element_as<IpConfigRecord>(db_, kIpConfigId, c, p)) {
    plain_bringup(b, *cfg);
  }
  if (!bond) {
    (void)env_.hmon_eth_in_config(p, 0);
  }
  return 0;
}

int Ipv4PortControl::istate_act_vlan_mode(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  const std::uint8_t mode = *static_cast<const std::uint8_t*>(value);
  // Just entering VLAN mode is refused in extended mode; a port that is already in it can still be
  // switched back to plain.
  if (env_.is_extended_mode() != 0 && mode == 1) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_vlan_mode, not support in extended mode");
    return -6;
  }
  const int r =
      u8(db_, kIpVersionId, c, p) == 1 ? env_.ipv6_vlan_mode(c, p, mode) : istate_do_ipv4_vlan_mode(c, p, mode);
  if (r < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "do vlan_mode, failed, %d", r);
    return r;
  }
  // The worker had nothing to do for port 1 of a bond, so its service keeps running undisturbed.
  if (bonded(c) && p == 1) {
    return 0;
  }
  (void)env_.srvr_restart(c, p);
  return 0;
}

// ---- the steps of the VLAN acts ----

// A free row carries no VLAN, so it cannot be the service's.
bool Ipv4PortControl::service_vlan_guard(std::uint16_t c, std::uint16_t p, std::uint16_t vlan_id) {
  // True means that the caller must refuse with -3. If the service uses VLAN 100, removing 100 is
  // blocked and removing 300 is not; a service without a particular VLAN blocks nothing.
  const std::optional<std::uint16_t> service = service_vlan(c, p);
  return vlan_id != 0 && service && *service == vlan_id;
}

// Returns a port to its plain address once its last VLAN is going. With 100, 300 and 400 enabled,
// taking 100 away leaves others and nothing happens here; if 100 was the only one, the base gets
// its plain configuration and VLAN Mode is stored as 0. Passing the departing id sets that row
// aside even where its stored state still reads on.
void Ipv4PortControl::plain_fallback(std::uint16_t c, std::uint16_t p, std::uint16_t vlan_id) {
  if (vlan_id_unique(db_, c, p, vlan_id) == 0) {
    return;
  }
  if (bonded(c)) {
    if (const IpConfigRecord* cfg = param_element_as<IpConfigRecord>(db_, kIpConfigId, c, 0)) {
      plain_bringup(kBondIfaceName, *cfg);
    }
  } else if (u8(db_, kIpStateId, c, p) != 0) {
    (void)env_.hmon_eth_in_config(p, 1);
    if (const IpConfigRecord* cfg = param_element_as<IpConfigRecord>(db_, kIpConfigId, c, p)) {
      plain_bringup(kPortIfaceNames[p & 1], *cfg);
    }
    (void)env_.hmon_eth_in_config(p, 0);
  }
  // Stored even when IP State is off and no interface was touched, so that a later switch-on
  // brings the port up plain instead of being refused for having no VLAN.
  store<std::uint8_t>(kVlanModeId, c, p, 0, 0);
}

// ---- fixed VLAN rows ----

int Ipv4PortControl::istate_act_vlan_del(std::uint16_t c, std::uint16_t p, std::uint16_t r, const void* value) {
  const VlanRecord& row = *static_cast<const VlanRecord*>(value);
  debug_print(db_, "istate_act_vlan_del: id= %d pri= %d addr= %s mask= %s gate= %s\n", row.vlan_id, row.priority,
              text(row.address).c_str(), text(row.mask).c_str(), text(row.gateway).c_str());
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  const bool bond = bonded(c);
  // In these cases the row has no IPv4 sub-interface to remove here, so clearing its VLAN State is
  // enough.
  if (u8(db_, kIpVersionId, c, p) == 1 || u8(db_, kVlanModeId, c, p) == 0 || (bond && p == 1)) {
    store<std::uint8_t>(kVlanStateId, c, p, r, 0);
    return 0;
  }
  // Tested before the socket and before the state is cleared, so a refused deletion leaves both
  // the sub-interface and the stored row as they were.
  if (service_vlan_guard(c, p, row.vlan_id)) {
    return -3;
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  NetIoctl& n = net();
  if (row.vlan_id != 0) {
    if (bond) {
      if (del_vlan(n, kBondIfaceName, row.vlan_id) != 0) {
        failed("del_vlan", __LINE__);
      }
      (void)rt_tables_release_vlan(kBondIfaceName, row.vlan_id);
    } else if (del_vlan(n, kPortIfaceNames[p & 1], row.vlan_id) != 0) {
      plat::log_msg(plat::kLogLocal4Debug, "trying to delete %s,%d", kPortIfaceNames[p & 1], row.vlan_id);
    } else {
      (void)rt_tables_release_vlan(kPortIfaceNames[p & 1], row.vlan_id);
    }
  }
  // The record does not hold its own on/off flag, so the slot's separate state has to be cleared
  // too. That happens before the fallback, which looks at the VLANs that remain enabled.
  store<std::uint8_t>(kVlanStateId, c, p, r, 0);
  plain_fallback(c, p, row.vlan_id);
  // Closes the socket ahead of the service restart, so it is held for the interface work and no
  // longer.
  sock = {};
  (void)env_.srvr_restart(c, p);
  return 0;
}

int Ipv4PortControl::istate_act_vlan_state(std::uint16_t c, std::uint16_t p, std::uint16_t r, const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  const std::uint8_t state = *static_cast<const std::uint8_t*>(value);
  const VlanRecord* row = fixed_row(db_, c, p, r);
  // A missing row is treated like an empty one, which the test below then refuses to enable.
  const std::uint16_t vlan_id = row != nullptr ? row->vlan_id : 0;
  if (state == 1 && vlan_id == 0) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_vlan_state: VLAN not exist. Cannot enable\n");
    return -3;
  }
  const bool bond = bonded(c);
  if (u8(db_, kIpVersionId, c, p) == 1 || u8(db_, kVlanModeId, c, p) == 0 || (bond && p == 1)) {
    return 0;  // stored only; the next rebuild applies it
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const std::string b = base_iface(c, p);
  if (state == 0) {
    // Applies to a port that runs in VLAN mode. In plain mode the act has returned already, so
    // there the service's VLAN can be switched off freely.
    if (service_vlan_guard(c, p, vlan_id)) {
      return -3;
    }
    if (vlan_id != 0) {
      if (del_vlan(net(), b, vlan_id) != 0) {
        failed("del_vlan", __LINE__);
      }
      (void)rt_tables_release_vlan(b, vlan_id);
    }
    // This act does not write VLAN State itself, so the fallback is given the id in order to leave
    // this row out of the count.
    plain_fallback(c, p, vlan_id);
  } else if (row != nullptr) {
    // One row is added to a running port: no delete-and-add cycle, no pause, and the base and the
    // other sub-interfaces stay untouched.
    fixed_row_bringup(b, *row, false, false);
    // This row now matches its interface, so its mark alone is cleared; other rows may still wait
    // for a rebuild. The remainder keeps the slot inside the mark array.
    db_.marks.vlan_modified[p & 1][r % kFixedVlanSlots] = 0;
    env_.apply_vlan_loopback_sysctl();
  }
  sock = {};
  (void)env_.srvr_restart(c, p);
  return 0;
}

// ---- non-fixed VLAN rows ----

int Ipv4PortControl::istate_act_nonfixed_vlan_del(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  // The row is found by the VLAN id in the value; the act's third index is not used.
  const std::uint16_t vlan_id = static_cast<const DynVlanRecord*>(value)->vlan_id;
  DynVlanRecord* stored = find_nonfixed(db_, c, p, vlan_id);
  // Tested before the IP version and VLAN mode, so an unknown id gives -1 whatever the port's
  // mode.
  if (stored == nullptr) {
    return -1;
  }
  if (u8(db_, kIpVersionId, c, p) == 1) {
    return 0;
  }
  // Writes straight into the stored record, since the state is one of its fields, and takes the
  // same mutex as store(). The lock ends with the lambda, which lets plain_fallback take it again
  // later.
  const auto clear_state = [&] {
    std::lock_guard<std::mutex> lock(db_.state.db_mutex);
    stored->state = 0;
  };
  if (u8(db_, kVlanModeId, c, p) == 0 || (bonded(c) && p == 1)) {
    clear_state();
    return 0;
  }
  if (service_vlan_guard(c, p, vlan_id)) {
    return -3;
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  // A non-fixed row has no routing-table name to give back.
  if (del_vlan(net(), base_iface(c, p), vlan_id) != 0) {
    failed("del_vlan", __LINE__);
  }
  clear_state();
  plain_fallback(c, p, vlan_id);
  sock = {};
  (void)env_.srvr_restart(c, p);
  return 0;
}

int Ipv4PortControl::istate_act_nonfixed_vlan_state(std::uint16_t c, std::uint16_t p, std::uint16_t vlan_id,
                                                    const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  const std::uint8_t state = *static_cast<const std::uint8_t*>(value);
  // The third index is a VLAN id here, not a row number, so the row has to be searched for: id 500
  // finds row 1 in a table that holds 400 and 500.
  const DynVlanRecord* row = find_nonfixed(db_, c, p, vlan_id);
  if (row == nullptr) {
    return -1;
  }
  if (u8(db_, kIpVersionId, c, p) == 1 || u8(db_, kVlanModeId, c, p) == 0 || (bonded(c) && p == 1)) {
    return 0;
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const std::string b = base_iface(c, p);
  if (state == 0) {
    if (service_vlan_guard(c, p, vlan_id)) {
      return -3;
    }
    if (del_vlan(net(), b, vlan_id) != 0) {
      failed("del_vlan", __LINE__);
    }
    // Without a port left on another VLAN, switching this one off also ends VLAN mode and restores
    // the plain address.
    plain_fallback(c, p, vlan_id);
  } else {
    nonfixed_row_bringup(b, *row, false, false);
    // Turns the pointer back into a row number by its distance from row 0, because the marks are
    // indexed by row. For VLAN 500 in row 1 the difference is 1.
    const auto index = static_cast<std::size_t>(row - nonfixed_row(db_, c, p, 0));
    db_.marks.dyn_vlan_modified[p & 1][index % kNonFixedVlanRows] = 0;
  }
  sock = {};
  (void)env_.srvr_restart(c, p);
  return 0;
}

int Ipv4PortControl::istate_act_nonfixed_vlan_add_route(std::uint16_t c, std::uint16_t p, std::uint16_t vlan_id,
                                                        const void* value) {
  // Neither the IP version nor the VLAN mode is looked at, so the route commands are issued even
  // if the sub-interface does not exist at the moment; their results are ignored.
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const DynVlanRecord& next = *static_cast<const DynVlanRecord*>(value);
  const std::string sub = vlan_iface_name(base_iface(c, p), vlan_id);
  // The old route is removed first so that the sub-interface does not keep both. This depends on
  // the act running while the store still holds the old record; otherwise the new route would be
  // the one deleted.
  if (const DynVlanRecord* stored = find_nonfixed(db_, c, p, vlan_id)) {
    (void)del_iface_route(sub, text(stored->gateway), std::string(detail::field(stored->route)));
  }
  (void)add_iface_route(sub, text(next.gateway), std::string(detail::field(next.route)));
  return 0;
}

int Ipv4PortControl::istate_act_nonfixed_vlan_del_route(std::uint16_t c, std::uint16_t p, std::uint16_t vlan_id,
                                                        const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  // Gateway and route come from the record passed in, while the interface name comes from the
  // third index, so the two must describe the same VLAN.
  const DynVlanRecord& stored = *static_cast<const DynVlanRecord*>(value);
  (void)del_iface_route(vlan_iface_name(base_iface(c, p), vlan_id), text(stored.gateway),
                        std::string(detail::field(stored.route)));
  return 0;
}

// Each lambda keeps a reference to control and calls the member through a pointer. A name that is
// not found sets the result to -1, but the loop goes on, so the remaining acts are bound even
// then.
int register_ipv4_port_actions(Database& db, Ipv4PortControl& control) {
  using Act = int (Ipv4PortControl::*)(std::uint16_t, std::uint16_t, std::uint16_t, const void*);
  struct Binding {
    const char* name;
    Act act;
  };
  static constexpr Binding kBindings[] = {
      {"istate_act_ip_restart", &Ipv4PortControl::istate_act_ip_restart},
      {"istate_act_ip_state", &Ipv4PortControl::istate_act_ip_state},
      {"istate_act_vlan_mode", &Ipv4PortControl::istate_act_vlan_mode},
      {"istate_act_vlan_del", &Ipv4PortControl::istate_act_vlan_del},
      {"istate_act_vlan_state", &Ipv4PortControl::istate_act_vlan_state},
      {"istate_act_nonfixed_vlan_del", &Ipv4PortControl::istate_act_nonfixed_vlan_del},
      {"istate_act_nonfixed_vlan_state", &Ipv4PortControl::istate_act_nonfixed_vlan_state},
      {"istate_act_nonfixed_vlan_add_route", &Ipv4PortControl::istate_act_nonfixed_vlan_add_route},
      {"istate_act_nonfixed_vlan_del_route", &Ipv4PortControl::istate_act_nonfixed_vlan_del_route},
  };
  int result = 0;
  for (const Binding& b : kBindings) {
    const Act act = b.act;
    // Here 0 from register_param_action means that no row carries the name, the reverse of the
    // usual 0 for success.
    if (register_param_action(db, b.name,
                              [&control, act](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                                return (control.*act)(i1, i2, i3, v);
                              }) == 0) {
      result = -1;
    }
  }
  return result;
}

}  // namespace paramdb
