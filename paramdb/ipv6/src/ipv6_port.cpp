/*
 * Turns IPv6 parameter rows into network state: port addresses, VLAN sub-interfaces and routes on
 * eth2 and eth3, or on bond0 when the card is bonded. Row actions, registered by name, apply one
 * changed row, while the istate_do_* workers take an interface down, remove its VLANs and build it
 * again from the database. Both leave other cards alone with result 0 and check for refusals and a
 * usable socket before they change interfaces. Many step results are dropped or only logged, so 0
 * does not prove that each command worked. The VLAN mode row, the restore flag, the modified marks
 * and the remembered port addresses carry state from one call to the next.
 */
#include "paramdb/ipv6_port.h"

#include <sys/socket.h>

#include <array>
#include <fstream>

#include "ipv6_internal.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/net_util.h"
#include "paramdb/row_access.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

// The parameter rows read and written here.
constexpr std::uint16_t kVlanMode = 1009;
constexpr std::uint16_t kIpState = 1011;
constexpr std::uint16_t kPtpProfile = 1024;
constexpr std::uint16_t kMulticastVlan = 1034;
constexpr std::uint16_t kBonded = 1050;  // per card: [card][0]
constexpr std::uint16_t kPacketService = 1075;
constexpr std::uint16_t kProbeVlan = 1089;
constexpr std::uint16_t kNtpProbeVlan = 1130;
constexpr std::uint16_t kNtpVlan = 1140;
constexpr std::uint16_t kExtendedMode = 1151;  // card level: [0][0]
constexpr std::uint16_t kIpVersion = 1177;
constexpr std::uint16_t kIpv6Config = 1178;
constexpr std::uint16_t kVlanV6Config = 1179;
constexpr std::uint16_t kVlanV6State = 1182;
constexpr std::uint16_t kNonFixedV6 = 1188;

// Pause after each VLAN row that the two add loops bring up. It adds up: ten rows that are on hold
// the calling worker for at least 100 ms.
constexpr int kRowPauseMs = 10;

using row_access::get;
using row_access::ptr;
using row_access::set;
using row_access::u8;

// Any port other than 0 gives eth3, so callers must pass 0 or 1. With a VLAN id appended, port 1
// and id 100 become "eth3.100".
std::string port_iface(int port) { return port == 0 ? "eth2" : "eth3"; }

// The line is the caller's __LINE__, which tells apart the many call sites that log the same text,
// such as "del_vlan".
void log_failed(const char* what, int line) {
  plat::log_msg(plat::kLogLocal4Debug, "%s failed %s,%d", what, kIpv6LogSource, line);
}

// The address texts of a record; false (logged) when one does not convert.
struct AddressTexts {
  std::string address;
  std::string gateway;
};
// Works for any record with address, gateway and prefix fields. The output is written before the
// check, so its content counts only when the result is true.
template <class Record>
bool texts_of(const Record& r, const char* op, AddressTexts& out) {
  out.address = ipv6_hex_to_text(detail::field(r.address));
  out.gateway = ipv6_hex_to_text(detail::field(r.gateway));
  // The gateway must convert even when the record has none; ipv6_has_gateway sorts that case out
  // later, on the text. A prefix of 128 passes and 129 is refused.
  if (out.address.empty() || out.gateway.empty() || r.prefix > 128) {
    // The fields are printed by length, so they need no terminating zero.
    plat::log_msg(plat::kLogLocal4Debug, "%s: %s refused \"%.*s/%d gw %.*s\"", kIpv6LogSource, op,
                  static_cast<int>(detail::field(r.address).size()), detail::field(r.address).data(),
                  static_cast<int>(r.prefix), static_cast<int>(detail::field(r.gateway).size()),
                  detail::field(r.gateway).data());
    return false;
  }
  return true;
}

// The VLAN a port's packet service runs on, with the log lines of the VLAN mode worker.
struct ServiceVlan {
  // service_vlan uses the service value as the array index and does not search this field, so
  // entry n of the table must stay the one for service n.
  std::uint8_t service;
  // Row whose [card][port] cell holds the VLAN id that the service needs.
  std::uint16_t row;
  const char* zero_log;
  const char* off_log;
};
// clang-format off
constexpr std::array<ServiceVlan, 4> kServiceVlans = {{
    {0, kMulticastVlan, "istate_do_ipv6_vlan_mode, multicast, vlanid is zero",
     "istate_do_ipv6_vlan_mode, mc, vlan_enabled_ipv6, id disabled"},
    {1, kProbeVlan, "istate_do_ipv6_vlan_mode, ptp-probe, vlanid is zero",
     "istate_do_ipv6_vlan_mode, ptp-probe, vlan disabled"},
    {2, kNtpVlan, "istate_do_ipv6_vlan_mode, ntp-server, vlanid is zero",
     "istate_do_ipv6_vlan_mode, ntp-server, vlan disabled"},
    {3, kNtpProbeVlan, "istate_do_ipv6_vlan_mode, ntp-probe, vlanid is zero",
     "istate_do_ipv6_vlan_mode, ntp-probe, vlan is disabled"},
}};
// clang-format on

// The service VLAN entry of the port, or nullptr when its service needs none: a grandmaster uses
// its multicast VLAN only with the profiles that send multicast (default, hybrid, ethernet-default,
// itu-g8275-1).
const ServiceVlan* service_vlan(Database& db, int card, int port) {
  const std::uint8_t service = u8(db, kPacketService, card, port);
  // The table has entries for 0 to 3. A service value of 4 or more counts as one without a VLAN,
  // and the index below stays in range.
  if (service >= kServiceVlans.size()) {
    return nullptr;
  }
  // Only service 0 also depends on the profile. With profile 3, for example, the result is
  // nullptr, so the multicast VLAN is neither demanded nor guarded against deletion.
  if (service == 0) {
    const std::uint8_t profile = u8(db, kPtpProfile, card, port);
    if (profile != 1 && profile != 2 && profile != 4 && profile != 5) {
      return nullptr;
    }
  }
  return &kServiceVlans[service];
}

// The non-fixed row of the port with that VLAN id, or -1.
int nonfixed_row_of(Database& db, int card, int port, int vlan_id) {
  for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
    const DynVlanV6Record* r = ptr<DynVlanV6Record>(db, kNonFixedV6, card, port, static_cast<int>(row));
    // The state is not looked at, so a row that is switched off is found too. If two rows hold the
    // same id, the lower row wins.
    if (r != nullptr && r->vlan_id == vlan_id) {
      return static_cast<int>(row);
    }
  }
  return -1;
}

// A fixed IPv6 VLAN row that is on: its record, else nullptr.
const VlanV6Record* fixed_on(Database& db, int card, int port, int row) {
  const VlanV6Record* r = ptr<VlanV6Record>(db, kVlanV6Config, card, port, row);
  // Both conditions are needed: a state left at 1 on a row with id 0 does not count as a VLAN.
  return r != nullptr && r->vlan_id != 0 && u8(db, kVlanV6State, card, port, row) != 0 ? r : nullptr;
}

}  // namespace

// The callbacks in env may be left empty, as each is tested before its call. env.net has no such
// test and must be set before a method changes an interface.
Ipv6Control::Ipv6Control(Database& db, Ipv6Env env) : db_(db), env_(std::move(env)) {}

// The socket serves as an early check: callers test that it opened, keep it until they return and
// hand it to no other call. A supplied hook replaces the real socket.
plat::UniqueFd Ipv6Control::open_socket() {
  if (env_.open_socket) {
    return env_.open_socket();
  }
  // Close-on-exec keeps the descriptor out of child processes that the commands start.
  return plat::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// A false result makes the actions and workers return 0, so a row of another card counts as
// handled and not as an error.
bool Ipv6Control::card_acts(std::uint16_t card) { return card == effective_card(db_); }

bool Ipv6Control::bonded(int card) { return u8(db_, kBonded, card, 0) != 0; }

// Callers pass flag 1 before they reconfigure a port and 0 once they are done. Without the hook
// the call counts as successful.
int Ipv6Control::hmon_eth_in_config(int port, int flag) {
  return env_.hmon_eth_in_config ? env_.hmon_eth_in_config(port, flag) : 0;
}

// True when the id is the one the port's service runs on; callers then answer -3. With service 1
// and 200 in the kProbeVlan cell, removing VLAN 200 is refused and removing 201 is allowed.
bool Ipv6Control::vlan_guard_refuses(int card, int port, int vlan_id) {
  const ServiceVlan* s = service_vlan(db_, card, port);
  return s != nullptr && get<std::uint16_t>(db_, s->row, card, port) == vlan_id;
}

// Puts the plain interface back into use when the VLAN just removed was the last one. A result of
// 1 from vlan_id_unique_v6 is read as no VLAN other than the given id being on; with id 0 the same
// call elsewhere means that none is on at all.
void Ipv6Control::last_vlan_follow_up(int card, int port, int vlan_id) {
  if (vlan_id_unique_v6(db_, card, port, vlan_id) != 1) {
    return;
  }
  if (!bonded(card)) {
    // A port whose IP state is off gets no address here, but its VLAN mode is still cleared below.
    if (u8(db_, kIpState, card, port) != 0) {
      (void)hmon_eth_in_config(port, 1);
      (void)istate_change_ipv6_port_ip(port_iface(port), card, port);
      (void)hmon_eth_in_config(port, 0);
    }
  } else {
    (void)istate_change_ipv6_port_ip("bond0", card, 0);
  }
  // Without this the row would still ask for VLANs, and a later IP state or restart worker would
  // refuse with -3 because none is on.
  set<std::uint8_t>(db_, kVlanMode, card, port, 0);
}

void Ipv6Control::service_restart(int card, int port) {
  // The VLAN row actions call this last, after the interfaces have changed. Their early returns
  // skip it, so a refused or inactive change restarts nothing.
  if (env_.srvr_restart) {
    (void)env_.srvr_restart(static_cast<std::uint16_t>(card), static_cast<std::uint16_t>(port));
  }
}

void Ipv6Control::clear_vlan_marks(int port) {
  // The marks flag rows that differ from what is on the interface. A full rebuild has just applied
  // the rows, so the workers drop both sets for the port, fixed and non-fixed.
  for (auto& m : db_.marks.vlan_v6_modified[port]) {
    m = 0;
  }
  for (auto& m : db_.marks.dyn_vlan_v6_modified[port]) {
    m = 0;
  }
}

// ---- Address operations ----

int Ipv6Control::add_ipv6_iface_addr(const std::string& ifname, const std::string& address, int prefix,
                                     const std::string& gateway) {
  // The dot decides: "eth2.100" is a VLAN sub-interface, "eth2" is the port itself. Callers can
  // pass either kind of name.
  if (ifname.find('.') != std::string::npos) {
    return add_ipv6_vlan_addr(ifname, address, prefix, gateway);
  }
  return add_ipv6_port_addr(ifname, address, prefix, gateway);
}

// Replaces the policy routes of eth2 or eth3. The last address, prefix and gateway are kept per
// port in applied_, because removing the old routes takes the old values, which the database may
// no longer hold. Any other device gives -1.
int Ipv6Control::add_ipv6_port_addr(const std::string& device, const std::string& address, int prefix,
                                    const std::string& gateway) {
  if (device != "eth2" && device != "eth3") {
    return -1;
  }
  const std::string table = policy_table_name(device);
  // Having no gateway is valid. One that is present must parse, or the whole call is refused
  // before the old routes are touched.
  const bool gateway_ok = !ipv6_has_gateway(gateway) || !checked_ipv6(gateway).empty();
  if (checked_ipv6(address).empty() || prefix < 0 || prefix > 128 || !gateway_ok) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: add_ipv6_port_addr refused \"%s/%d gw %s\"", kIpv6LogSource,
                  address.c_str(), prefix, gateway.c_str());
    return -1;
  }
  Applied& applied = applied_[device == "eth2" ? 0 : 1];
  // More than two characters rules out both an empty text and "::", so the first call for a port
  // has nothing to remove.
  if (applied.address.size() > 2 && applied.prefix > 0) {
    (void)del_ipv6_policy_routes(applied.address, applied.prefix, applied.gateway, device, table);
    applied = Applied{};
  }
  // Remembered before the routes are added: if adding fails halfway, the next call still tries to
  // remove what did get in.
  applied = Applied{address, prefix, gateway};
  return detail::add_policy_routes(device, table, address, prefix, gateway);
}

// Creates base.vlan_id, for example eth2.100, and sets its priority. Failures are logged and the
// sequence goes on, so callers learn nothing of them.
void Ipv6Control::vlan_bring_up(const std::string& base, int vlan_id, int priority, bool& recreate) {
  NetIoctl& net = *env_.net;
  if (add_vlan(net, base, vlan_id) != 0) {
    log_failed("add_vlan", __LINE__);
  }
  // Deleting and adding again replaces a sub-interface that was already there with a fresh one.
  // The flag belongs to the caller and is cleared here, so in a loop over rows this happens once.
  if (recreate) {
    if (del_vlan(net, base, vlan_id) != 0) {
      log_failed("del_vlan", __LINE__);
    }
    if (add_vlan(net, base, vlan_id) != 0) {
      log_failed("add_vlan", __LINE__);
    }
    recreate = false;
  }
  // Set after the step above, since a setting made earlier would be lost with the deleted
  // sub-interface.
  if (set_vlan_qos(net, base + "." + std::to_string(vlan_id), priority) != 0) {
    log_failed("set_vlan_qos", __LINE__);
  }
}

// Brings up one fixed VLAN row. The base name and the port index are separate because a bonded
// card uses "bond0" together with the rows of port 0. The row's state is not checked here; callers
// do that.
int Ipv6Control::add_ipv6_vlan_iface(const std::string& base, int row, int card, int port, bool& recreate) {
  const VlanV6Record* r = ptr<VlanV6Record>(db_, kVlanV6Config, card, port, row);
  AddressTexts t;
  // Checked before vlan_bring_up, so a record that does not convert leaves no sub-interface
  // without an address behind.
  if (r == nullptr || !texts_of(*r, "add_ipv6_vlan_iface", t)) {
    return -1;
  }
  const std::string vif = base + "." + std::to_string(r->vlan_id);
  vlan_bring_up(base, r->vlan_id, r->priority, recreate);
  // The branch only picks the log line. The gateway goes to add_ipv6_iface_addr either way, and
  // the dot in vif leads to the VLAN variant there.
  if (ipv6_has_gateway(t.gateway)) {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6, gate=%s, %s", t.gateway.c_str(), base.c_str());
  } else {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6, gate= all zeros, %s", t.gateway.c_str());
  }
  (void)iset_iface_addr(*env_.net, vif, "0.0.0.0");
  (void)iface_up(vif);
  (void)add_ipv6_iface_addr(vif, t.address, r->prefix, t.gateway);
  return 0;
}

// The non-fixed counterpart of add_ipv6_vlan_iface. It adds the address with ifconfig and a static
// route from the record's gateway and route fields, where the fixed rows go through
// add_ipv6_iface_addr.
int Ipv6Control::add_ipv6_nonfixed_vlan_iface(const std::string& base, int row, int card, int port, bool& recreate) {
  const DynVlanV6Record* r = ptr<DynVlanV6Record>(db_, kNonFixedV6, card, port, row);
  if (r == nullptr) {
    return -1;
  }
  // ifconfig takes address and prefix as one argument, such as 2001:db8::1/64. An empty result
  // means that the record cannot be used, and nothing has been created yet.
  const std::string address = ipv6_hex_prefix_to_text(detail::field(r->address), r->prefix);
  if (address.empty()) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: add_ipv6_nonfixed_vlan_iface refused \"%.*s/%d\"", kIpv6LogSource,
                  static_cast<int>(detail::field(r->address).size()), detail::field(r->address).data(),
                  static_cast<int>(r->prefix));
    return -1;
  }
  const std::string vif = base + "." + std::to_string(r->vlan_id);
  vlan_bring_up(base, r->vlan_id, r->priority, recreate);
  // A name that fails the check skips only the address; the interface and route steps still run.
  if (valid_iface_name(vif)) {
    (void)plat::run_command({"ifconfig", vif, "add", address});
  }
  (void)iface_up(vif);
  (void)add_iface_static_route_ipv6(vif, detail::field(r->gateway), detail::field(r->route));
  return 0;
}

// Removes the VLANs of a base interface, fixed rows first, then resets its routing table. Rows are
// read from the database, so a sub-interface whose id is no longer stored there is not found.
int Ipv6Control::istate_bring_down_all_ipv6_vlan(const std::string& base, int card, int port) {
  for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
    const VlanV6Record* r = fixed_on(db_, card, port, row);
    if (r == nullptr) {
      continue;
    }
    plat::log_msg(plat::kLogLocal4Debug, "istate_bring_down_all_ipv6_vlan, del_vlan, %s.%d", base.c_str(),
                  static_cast<int>(r->vlan_id));
    AddressTexts t;
    // The policy routes go while the sub-interface they belong to still exists. If the texts do
    // not convert, only this step is skipped: the VLAN is still deleted and the table reset still
    // follows.
    if (texts_of(*r, "istate_bring_down_all_ipv6_vlan", t)) {
      (void)del_ipv6_vlan_policy_routes(base, r->vlan_id, t.address, r->prefix, t.gateway);
    }
    (void)del_vlan(*env_.net, base, r->vlan_id);
  }
  (void)rt_tables_reset(policy_table_name(base));
  if (!nonfixed_vlan_v6_disabled) {
    for (int row = 0; row < static_cast<int>(kNonFixedVlanRows); ++row) {
      const DynVlanV6Record* r = ptr<DynVlanV6Record>(db_, kNonFixedV6, card, port, row);
      // Unlike add_nonfixed_rows, this ignores the state, so a sub-interface also goes when its
      // row has been switched off.
      if (r != nullptr && r->vlan_id != 0) {
        (void)del_vlan(*env_.net, base, r->vlan_id);
      }
    }
  }
  return 0;
}

// Gives an interface the stored untagged IPv6 address of [card][port]. Name and port are
// independent: for a bond the caller passes "bond0" and port 0. The IP state is not checked here,
// so the caller must do it.
int Ipv6Control::istate_change_ipv6_port_ip(const std::string& ifname, int card, int port) {
  const IpConfigV6Record* c = ptr<IpConfigV6Record>(db_, kIpv6Config, card, port);
  AddressTexts t;
  if (c == nullptr || !texts_of(*c, "istate_change_ipv6_port_ip", t)) {
    return -1;
  }
  (void)iset_iface_addr(*env_.net, ifname, "0.0.0.0");
  if (ipv6_has_gateway(t.gateway)) {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6, gate=%s, %s", t.gateway.c_str(), ifname.c_str());
  } else {
    plat::log_msg(plat::kLogLocal4Debug, "ipv6, gate= all zeros, %s", t.gateway.c_str());
  }
  plat::log_msg(plat::kLogLocal4Debug, "istate_change_ipv6_port_ip, ipv6, %s, prefix=%d", t.address.c_str(),
                static_cast<int>(c->prefix));
  (void)iface_up(ifname);
  (void)add_ipv6_iface_addr(ifname, t.address, c->prefix, t.gateway);
  return 0;
}

// Takes a port down, or brings it up with its stored address when ip_state is not 0.
int Ipv6Control::istate_ipv6_no_vlan_single_port(int card, int port, int ip_state) {
  const std::string ifname = port_iface(port);
  // Going down needs neither a socket nor a usable record, so a port with a broken address can
  // still be switched off.
  if (ip_state == 0) {
    (void)plat::run_command({"ifconfig", ifname, "down"});
    return 0;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const IpConfigV6Record* c = ptr<IpConfigV6Record>(db_, kIpv6Config, card, port);
  AddressTexts t;
  if (c == nullptr || !texts_of(*c, "istate_ipv6_no_vlan_single_port", t)) {
    return -1;
  }
  // The order of the next steps matters: Linux refuses routes over an interface that is down, so
  // the interface comes up before the address and its routes are added.
  plat::log_msg(plat::kLogLocal4Debug, "istate_ipv6_no_vlan_single_port, ipv6, %s, prefix=%d", t.address.c_str(),
                static_cast<int>(c->prefix));
  (void)iset_iface_addr(*env_.net, ifname, "0.0.0.0");
  (void)iface_up(ifname);
  (void)add_ipv6_iface_addr(ifname, t.address, c->prefix, t.gateway);
  return 0;
}

// Brings up the bond without VLANs from the rows of port 0. The address goes on with ifconfig and
// the gateway becomes an ordinary default route, with no policy table involved. Both ports are
// then raised and attached to bond0.
int Ipv6Control::istate_ipv6_no_vlan_bond(int card) {
  const IpConfigV6Record* c = ptr<IpConfigV6Record>(db_, kIpv6Config, card, 0);
  AddressTexts t;
  if (c == nullptr || !texts_of(*c, "istate_ipv6_no_vlan_bond", t)) {
    return -1;
  }
  // The texts above carry no prefix length, which ifconfig needs; from them only the gateway is
  // used.
  const std::string address = ipv6_hex_prefix_to_text(detail::field(c->address), c->prefix);
  (void)iset_iface_addr(*env_.net, "bond0", "0.0.0.0");
  (void)iface_up("bond0");
  (void)plat::run_command({"ifconfig", "bond0", "add", address});
  // A default route needs an address after "via", so without a gateway none is added.
  if (ipv6_has_gateway(t.gateway)) {
    (void)plat::run_command({"ip", "route", "add", "default", "via", t.gateway, "dev", "bond0"});
  }
  (void)iface_up("eth2");
  (void)iface_up("eth3");
  (void)plat::run_command({"netifcfg", "-a", "bond0", "eth2", "eth3"});
  return 0;
}

void Ipv6Control::enable_ipv6_vlan_loop() {
  const auto probe = [](std::uint8_t service) { return service == 1 || service == 3; };
  // One port with service 1 or 3 is enough, and the switch is then written for both ports of card
  // 0.
  if (!probe(u8(db_, kPacketService, 0, 0)) && !probe(u8(db_, kPacketService, 0, 1))) {
    return;
  }
  for (int port = 0; port < 2; ++port) {
    // Only fixed row 0 is considered. With id 300 stored for port 1, the path is
    // /proc/sys/net/ipv6/conf/eth3.300/loop.
    const VlanV6Record* r = ptr<VlanV6Record>(db_, kVlanV6Config, 0, port, 0);
    const int vlan_id = r != nullptr ? r->vlan_id : 0;
    // A sub-interface that does not exist has no switch: the write fails and changes nothing.
    std::ofstream out(
        plat::card_path("/proc/sys/net/ipv6/conf/" + port_iface(port) + "." + std::to_string(vlan_id) + "/loop"));
    out << "1\n";
  }
}

// ---- Workers ----

void Ipv6Control::add_fixed_rows(const std::string& base, int card, int port, bool recreate) {
  // recreate is a copy, so it lasts for this loop only. If it is true and rows 0 and 2 are on, row
  // 0 is deleted and created again while row 2 is just created. A row refused for its address
  // leaves the flag set for the next one.
  for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
    if (fixed_on(db_, card, port, row) != nullptr) {
      (void)add_ipv6_vlan_iface(base, row, card, port, recreate);
      plat::sleep_ms(kRowPauseMs);
    }
  }
}

void Ipv6Control::add_nonfixed_rows(const std::string& base, int card, int port) {
  for (int row = 0; row < static_cast<int>(kNonFixedVlanRows); ++row) {
    const DynVlanV6Record* r = ptr<DynVlanV6Record>(db_, kNonFixedV6, card, port, row);
    // Both an id and a state are required, the same rule that fixed_on applies to the fixed rows.
    if (r != nullptr && r->vlan_id != 0 && r->state != 0) {
      bool recreate = false;
      (void)add_ipv6_nonfixed_vlan_iface(base, row, card, port, recreate);
      plat::sleep_ms(kRowPauseMs);
    }
  }
}

namespace {

// Everything IPv4 and IPv6 of the port's VLANs goes.
void bring_down_all_vlans(Ipv6Control& c, const std::string& base, int card, int port) {
  // The IPv4 VLANs are removed through the hook, before the IPv6 ones. Without the hook only the
  // IPv6 VLANs go.
  if (c.env().bring_down_all_ipv4_vlan) {
    (void)c.env().bring_down_all_ipv4_vlan(base, card, port);
  }
  (void)c.istate_bring_down_all_ipv6_vlan(base, card, port);
}

}  // namespace

// Applies the port's IP state by tearing its configuration down and, for any value but 0, building
// it again from the rows. VLAN mode decides between the port's own address and its sub-interfaces.
int Ipv6Control::istate_do_ipv6_ip_state(std::uint16_t card, std::uint16_t port, int ip_state) {
  if (!card_acts(card)) {
    return 0;
  }
  const bool vlan_mode = u8(db_, kVlanMode, card, port) != 0;
  // Going up in VLAN mode with no VLAN on would leave the port without an address, so it is
  // refused while the present setup is untouched. Switching off is not refused on this ground.
  if (ip_state == 1 && vlan_mode && vlan_id_unique_v6(db_, card, port, 0) == 1) {
    return -3;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const std::string pif = port_iface(port);
  (void)hmon_eth_in_config(port, 1);
  // Without VLANs it is enough to take the port down. With VLANs the sub-interfaces are removed as
  // well.
  if (ip_state == 0) {
    if (!vlan_mode) {
      (void)istate_ipv6_no_vlan_single_port(card, port, 0);
    } else {
      (void)iface_down(*env_.net, pif);
      bring_down_all_vlans(*this, pif, card, port);
    }
    return 0;
  }
  (void)iface_down(*env_.net, pif);
  // Old VLANs go first, so the rebuild starts from the same point whether the port was up or down
  // before.
  bring_down_all_vlans(*this, pif, card, port);
  if (!vlan_mode) {
    (void)istate_ipv6_no_vlan_single_port(card, port, 1);
  } else {
    (void)iset_iface_addr(*env_.net, pif, "0.0.0.0");
    (void)iface_up(pif);
    add_fixed_rows(pif, card, port, false);
    // Must follow the fixed rows, because the switch it writes exists only once the sub-interface
    // does.
    enable_ipv6_vlan_loop();
    if (!nonfixed_vlan_v6_disabled) {
      add_nonfixed_rows(pif, card, port);
    }
  }
  // Reached only when the port was built up; the return for state 0 leaves the marks as they are.
  clear_vlan_marks(port);
  return 0;
}

// Applies the stored configuration again without changing any row. It does nothing during a
// restore, and it handles a single port or the whole bond depending on the card's bonding row.
int Ipv6Control::istate_do_ipv6_ip_restart(std::uint16_t card, std::uint16_t port) {
  if (!card_acts(card) || db_.state.restore_running.load()) {
    return 0;
  }
  debug_print(db_, "istate_act_ip_restart: bonding= %d\n", static_cast<int>(u8(db_, kBonded, card, 0)));
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  if (!bonded(card)) {
    const bool vlan_mode = u8(db_, kVlanMode, card, port) != 0;
    // Checked before the port goes down, so a refused restart leaves it running as it was.
    if (vlan_mode && vlan_id_unique_v6(db_, card, port, 0) == 1) {
      return -3;
    }
    const std::string pif = port_iface(port);
    (void)hmon_eth_in_config(port, 1);
    (void)iface_down(*env_.net, pif);
    bring_down_all_vlans(*this, pif, card, port);
    if (u8(db_, kIpState, card, port) == 0) {
      // The port stays down; its configuration phase stays open for the IP state action.
      return 0;
    }
    // The IP state is known to be on at this point, which is why the state argument below is a
    // plain 1.
    if (!vlan_mode) {
      (void)istate_ipv6_no_vlan_single_port(card, port, 1);
    } else {
      (void)iset_iface_addr(*env_.net, pif, "0.0.0.0");
      (void)iface_up(pif);
      add_fixed_rows(pif, card, port, false);
      enable_ipv6_vlan_loop();
      if (!nonfixed_vlan_v6_disabled) {
        add_nonfixed_rows(pif, card, port);
      }
    }
    (void)hmon_eth_in_config(port, 0);
    return 0;
  }
  // Bonded: the rows of port 0 describe bond0, for either port index.
  const bool vlan_mode = u8(db_, kVlanMode, card, 0) != 0;
  if (vlan_mode && vlan_id_unique_v6(db_, card, 0, 0) == 1) {
    return -3;
  }
  // The bond and both its ports go down together, so this restart interrupts both ports whichever
  // index was given.
  for (const char* i : {"bond0", "eth2", "eth3"}) {
    (void)iface_down(*env_.net, i);
  }
  bring_down_all_vlans(*this, "bond0", card, 0);
  if (!vlan_mode) {
    (void)istate_ipv6_no_vlan_bond(card);
    return 0;
  }
  (void)iset_iface_addr(*env_.net, "bond0", "0.0.0.0");
  for (const char* i : {"bond0", "eth2", "eth3"}) {
    (void)iface_up(i);
  }
  (void)plat::run_command({"netifcfg", "-a", "bond0", "eth2", "eth3"});
  add_fixed_rows("bond0", card, 0, false);
  // The bond's non-fixed rows come up whatever the build's switch says.
  add_nonfixed_rows("bond0", card, 0);
  return 0;
}

// Switches a port or the bond between its plain address and its VLANs. The mode row itself is not
// written here. Switching on runs all its refusal checks before it touches the interface;
// switching off has none.
int Ipv6Control::istate_do_ipv6_vlan_mode(std::uint16_t card, std::uint16_t port, int mode) {
  if (!card_acts(card)) {
    return 0;
  }
  const bool is_bonded = bonded(card);
  if (mode == 0) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_do_ipv6_vlan_mode, vlan_mode, disable");
    // Port 0 already stands for bond0, so a second run for port 1 would tear down the same
    // interface again.
    if (is_bonded && port == 1) {
      return 0;
    }
    const plat::UniqueFd sock = open_socket();
    if (!sock) {
      return -1;
    }
    const std::string iface = is_bonded ? "bond0" : port_iface(port);
    if (!is_bonded) {
      (void)hmon_eth_in_config(port, 1);
    }
    plat::log_msg(plat::kLogLocal4Debug, "istate_do_ipv6_vlan_mode, bring down, %s", iface.c_str());
    (void)iface_down(*env_.net, iface);
    // This removes the IPv6 VLANs only; the IPv4 hook used by bring_down_all_vlans is not called
    // here.
    for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
      const VlanV6Record* r = fixed_on(db_, card, port, row);
      if (r == nullptr) {
        continue;
      }
      plat::log_msg(plat::kLogLocal4Debug, "istate_do_ipv6_vlan_mode, del_vlan, %s.%d", iface.c_str(),
                    static_cast<int>(r->vlan_id));
      AddressTexts t;
      if (texts_of(*r, "istate_do_ipv6_vlan_mode", t)) {
        (void)del_ipv6_vlan_policy_routes(iface, r->vlan_id, t.address, r->prefix, t.gateway);
      }
      if (del_vlan(*env_.net, iface, r->vlan_id) != 0) {
        log_failed("del_vlan", __LINE__);
        plat::log_msg(plat::kLogLocal4Debug, "trying to delete %s, %d", iface.c_str(), static_cast<int>(r->vlan_id));
      }
    }
    (void)rt_tables_reset(policy_table_name(iface));
    if (!nonfixed_vlan_v6_disabled) {
      for (int row = 0; row < static_cast<int>(kNonFixedVlanRows); ++row) {
        const DynVlanV6Record* r = ptr<DynVlanV6Record>(db_, kNonFixedV6, card, port, row);
        if (r != nullptr && r->vlan_id != 0 && del_vlan(*env_.net, iface, r->vlan_id) != 0) {
          log_failed("del_vlan", __LINE__);
        }
      }
    }
    // During a restore the VLANs are removed and the interface is raised again, but it gets no
    // address.
    if (db_.state.restore_running.load()) {
      (void)iface_up(iface);
      (void)hmon_eth_in_config(port, 0);
      return 0;
    }
    plat::log_msg(plat::kLogLocal4Debug, "istate_do_ipv6_vlan_mode, change ip address");
    // The port interface gets the port's own address, also while the ports are bonded.
    (void)istate_ipv6_no_vlan_single_port(card, port, u8(db_, kIpState, card, port));
    if (!is_bonded) {
      (void)hmon_eth_in_config(port, 0);
    }
    return 0;
  }

  if (db_.state.restore_running.load()) {
    return 0;
  }
  // With no VLAN on, VLAN mode would leave the interface without any address.
  if (vlan_id_unique_v6(db_, card, port, 0) == 1) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_do_ipv6_vlan_mode, no vlan");
    return -3;
  }
  // The VLAN of the port's service must have an id and be on. With service 2, a kNtpVlan cell of 0
  // gives -3, and so does a cell of 50 while VLAN 50 is off.
  if (const ServiceVlan* s = service_vlan(db_, card, port)) {
    const std::uint16_t id = get<std::uint16_t>(db_, s->row, card, port);
    if (id == 0) {
      plat::log_msg(plat::kLogLocal4Debug, "%s", s->zero_log);
      return -3;
    }
    if (vlan_id_in_use_v6(db_, card, port, id) == 0) {
      plat::log_msg(plat::kLogLocal4Debug, "%s", s->off_log);
      return -3;
    }
  }
  // Placed after the checks, so port 1 of a bond can still be refused with -3 although it has no
  // work of its own.
  if (is_bonded && port == 1) {
    return 0;
  }
  const std::string iface = is_bonded ? "bond0" : port_iface(port);
  if (!is_bonded) {
    (void)hmon_eth_in_config(port, 1);
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_do_ipv6_vlan_mode, socket failed");
    return -1;
  }
  (void)iface_down(*env_.net, iface);
  bring_down_all_vlans(*this, iface, card, port);
  (void)iset_iface_addr(*env_.net, iface, "0.0.0.0");
  (void)iface_up(iface);
  // One recreate flag for the whole loop: the first VLAN is deleted and created again.
  add_fixed_rows(iface, card, port, true);
  enable_ipv6_vlan_loop();
  if (!nonfixed_vlan_v6_disabled) {
    add_nonfixed_rows(iface, card, port);
  }
  if (!is_bonded) {
    // Building the VLANs has raised the port, so the stored IP state is set to match and the hooks
    // are told. A bond skips this.
    set<std::uint8_t>(db_, kIpState, card, port, 1);
    if (env_.hmon_set_eth_state) {
      (void)env_.hmon_set_eth_state(port, 1);
    }
    (void)hmon_eth_in_config(port, 0);
    if (env_.hsbd_set_interface) {
      (void)env_.hsbd_set_interface(port, 1);
    }
  }
  clear_vlan_marks(port);
  return 0;
}

// ---- Row actions ----

int Ipv6Control::istate_act_ipv6_vlan_del(std::uint16_t card, std::uint16_t port, std::uint16_t row,
                                          const void* value) {
  // value must point to a complete VlanV6Record. The id, address and gateway to remove come from
  // it and not from the stored row.
  const auto* v = static_cast<const VlanV6Record*>(value);
  debug_print(db_, "istate_act_vlan_del: id= %d pri= %d addr= %.*s preifx= %d gate= %.*s\n",
              static_cast<int>(v->vlan_id), static_cast<int>(v->priority),
              static_cast<int>(detail::field(v->address).size()), detail::field(v->address).data(),
              static_cast<int>(v->prefix), static_cast<int>(detail::field(v->gateway).size()),
              detail::field(v->gateway).data());
  if (!card_acts(card)) {
    return 0;
  }
  const bool is_bonded = bonded(card);
  // With IP version 0, VLAN mode off or port 1 of a bond, this row has no sub-interface of its own
  // to remove, so only its state is cleared.
  if (u8(db_, kIpVersion, card, port) == 0 || u8(db_, kVlanMode, card, port) == 0 || (is_bonded && port == 1)) {
    // In set the value comes before the last index: this writes 0 to [card][port][row].
    set<std::uint8_t>(db_, kVlanV6State, card, port, 0, row);
    return 0;
  }
  // A VLAN that the port's service runs on must stay. The return comes before the state is
  // cleared, so the row remains on.
  if (vlan_guard_refuses(card, port, v->vlan_id)) {
    return -3;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  // Id 0 names no sub-interface, so just the bookkeeping below is done.
  if (v->vlan_id != 0) {
    if (!is_bonded) {
      const std::string pif = port_iface(port);
      AddressTexts t;
      // An address that does not convert skips the policy routes but does not keep the VLAN from
      // being deleted.
      if (texts_of(*v, "istate_act_ipv6_vlan_del", t)) {
        (void)del_ipv6_vlan_policy_routes(pif, v->vlan_id, t.address, v->prefix, t.gateway);
      }
      if (del_vlan(*env_.net, pif, v->vlan_id) != 0) {
        plat::log_msg(plat::kLogLocal4Debug, "trying to delete %s,%d", pif.c_str(), static_cast<int>(v->vlan_id));
      }
      (void)rt_tables_release_vlan(policy_table_name(pif), v->vlan_id);
    } else {
      if (del_vlan(*env_.net, "bond0", v->vlan_id) != 0) {
        log_failed("del_vlan", __LINE__);
      }
      (void)rt_tables_release_vlan("bond0", v->vlan_id);
    }
  }
  set<std::uint8_t>(db_, kVlanV6State, card, port, 0, row);
  // The id in the database decides the last-VLAN check; the id passed in is the fallback when the
  // row has no record.
  const VlanV6Record* stored = ptr<VlanV6Record>(db_, kVlanV6Config, card, port, row);
  last_vlan_follow_up(card, port, stored != nullptr ? stored->vlan_id : v->vlan_id);
  service_restart(card, port);
  return 0;
}

int Ipv6Control::istate_act_ipv6_vlan_state(std::uint16_t card, std::uint16_t port, std::uint16_t row,
                                            const void* value) {
  // value is a single byte here, while the delete action gets a whole record. The id and address
  // are therefore taken from the stored row.
  const std::uint8_t on = *static_cast<const std::uint8_t*>(value);
  if (!card_acts(card)) {
    return 0;
  }
  const VlanV6Record* r = ptr<VlanV6Record>(db_, kVlanV6Config, card, port, row);
  const int vlan_id = r != nullptr ? r->vlan_id : 0;
  // A row without an id cannot be enabled. Switching it off is accepted and finds nothing to
  // delete.
  if (on == 1 && vlan_id == 0) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_vlan_state: VLAN not exist. Cannot enable\n");
    return -3;
  }
  const bool is_bonded = bonded(card);
  // In these cases the change has no effect on the network, so the action succeeds without
  // touching an interface.
  if (u8(db_, kIpVersion, card, port) == 0 || u8(db_, kVlanMode, card, port) == 0 || (is_bonded && port == 1)) {
    return 0;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const bool restoring = db_.state.restore_running.load();
  if (on == 0) {
    // The guard is lifted during a restore, so even the VLAN of the port's service can be removed
    // then.
    if (!restoring && vlan_guard_refuses(card, port, vlan_id)) {
      return -3;
    }
    // An id other than 0 also proves that r is not null, since a missing record gave id 0 above.
    if (vlan_id != 0) {
      const std::string base = is_bonded ? "bond0" : port_iface(port);
      if (!is_bonded) {
        AddressTexts t;
        if (texts_of(*r, "istate_act_ipv6_vlan_state", t)) {
          (void)del_ipv6_vlan_policy_routes(base, vlan_id, t.address, r->prefix, t.gateway);
        }
      }
      if (del_vlan(*env_.net, base, vlan_id) != 0) {
        log_failed("del_vlan", __LINE__);
      }
      (void)rt_tables_release_vlan(policy_table_name(base), vlan_id);
    }
    // A restore stops here: the plain address is not put back, VLAN mode stays as it is and no
    // service restarts.
    if (restoring) {
      return 0;
    }
    last_vlan_follow_up(card, port, vlan_id);
  } else {
    // Enabling during a restore creates nothing.
    if (restoring) {
      return 0;
    }
    const std::string base = is_bonded ? "bond0" : port_iface(port);
    const int port_index = is_bonded ? 0 : port;
    bool recreate = false;
    (void)add_ipv6_vlan_iface(base, row, card, port_index, recreate);
    // This row has just been applied, so its own mark is dropped; the marks of other rows stay.
    db_.marks.vlan_v6_modified[port_index][row] = 0;
    enable_ipv6_vlan_loop();
  }
  service_restart(card, port);
  return 0;
}

int Ipv6Control::istate_act_nonfixed_ipv6_vlan_del(std::uint16_t card, std::uint16_t port, std::uint16_t,
                                                   const void* value) {
  const auto* v = static_cast<const DynVlanV6Record*>(value);
  if (!card_acts(card)) {
    return 0;
  }
  // The row argument is ignored. The id in the record finds the row, and an id that is not stored
  // gives -1.
  const int row = nonfixed_row_of(db_, card, port, v->vlan_id);
  if (row < 0) {
    return -1;
  }
  DynVlanV6Record* stored = ptr<DynVlanV6Record>(db_, kNonFixedV6, card, port, row);
  if (u8(db_, kIpVersion, card, port) == 0) {
    return 0;
  }
  const bool is_bonded = bonded(card);
  // There is no sub-interface to delete in these cases, so clearing the state is enough. The state
  // is part of the record itself, unlike that of the fixed rows, which have a separate row for it.
  if (u8(db_, kVlanMode, card, port) == 0 || (is_bonded && port == 1)) {
    stored->state = 0;
    return 0;
  }
  // Refused before the state is cleared, so the row stays as it was.
  if (vlan_guard_refuses(card, port, v->vlan_id)) {
    return -3;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  if (del_vlan(*env_.net, is_bonded ? "bond0" : port_iface(port), v->vlan_id) != 0) {
    log_failed("del_vlan", __LINE__);
  }
  // Cleared even if del_vlan failed, since that failure is only logged.
  stored->state = 0;
  last_vlan_follow_up(card, port, v->vlan_id);
  service_restart(card, port);
  return 0;
}

int Ipv6Control::istate_act_nonfixed_ipv6_vlan_state(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                                     const void* value) {
  const std::uint8_t on = *static_cast<const std::uint8_t*>(value);
  if (!card_acts(card)) {
    return 0;
  }
  // Only enabling is refused with -2; a request to switch off goes on.
  if (on == 1 && nonfixed_vlan_v6_disabled) {
    return -2;
  }
  // The third argument is a VLAN id, not a row index. The lookup only proves that the id is
  // stored; the row is not changed in this method.
  const int row = nonfixed_row_of(db_, card, port, vlan_id);
  if (row < 0) {
    return -1;
  }
  const bool is_bonded = bonded(card);
  if (u8(db_, kIpVersion, card, port) == 0 || u8(db_, kVlanMode, card, port) == 0 || (is_bonded && port == 1)) {
    return 0;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const bool restoring = db_.state.restore_running.load();
  if (!restoring && vlan_guard_refuses(card, port, vlan_id)) {
    return -3;
  }
  if (del_vlan(*env_.net, is_bonded ? "bond0" : port_iface(port), vlan_id) != 0) {
    log_failed("del_vlan", __LINE__);
  }
  // During a restore neither the plain address nor the services are touched.
  if (restoring) {
    return 0;
  }
  last_vlan_follow_up(card, port, vlan_id);
  service_restart(card, port);
  return 0;
}

int Ipv6Control::istate_act_nonfixed_ipv6_vlan_add_route(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                                         const void* value) {
  const auto* v = static_cast<const DynVlanV6Record*>(value);
  if (!card_acts(card) || db_.state.restore_running.load()) {
    return 0;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  // The third argument is the VLAN id, so id 100 on port 0 gives "eth2.100", or "bond0.100" on a
  // bonded card.
  const std::string vif = (bonded(card) ? std::string("bond0") : port_iface(port)) + "." + std::to_string(vlan_id);
  const int row = nonfixed_row_of(db_, card, port, vlan_id);
  // The stored row supplies the old route, which is removed before the new one goes in, so the
  // interface does not keep both. If no row has this id, the new route is added all the same.
  if (row >= 0) {
    const DynVlanV6Record* stored = ptr<DynVlanV6Record>(db_, kNonFixedV6, card, port, row);
    (void)del_iface_static_route_ipv6(vif, detail::field(stored->gateway), detail::field(stored->route));
  }
  (void)add_iface_static_route_ipv6(vif, detail::field(v->gateway), detail::field(v->route));
  return 0;
}

int Ipv6Control::istate_act_nonfixed_ipv6_vlan_del_route(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id,
                                                         const void* value) {
  // The route to remove is taken from the value passed in. The stored rows are not consulted, so
  // the action also works for an id that has no row.
  const auto* v = static_cast<const DynVlanV6Record*>(value);
  if (!card_acts(card) || db_.state.restore_running.load()) {
    return 0;
  }
  const plat::UniqueFd sock = open_socket();
  if (!sock) {
    return -1;
  }
  const std::string vif = (bonded(card) ? std::string("bond0") : port_iface(port)) + "." + std::to_string(vlan_id);
  (void)del_iface_static_route_ipv6(vif, detail::field(v->gateway), detail::field(v->route));
  return 0;
}

int Ipv6Control::istate_act_ip_version(std::uint16_t card, std::uint16_t port, std::uint16_t, const void* value) {
  const std::uint8_t version = *static_cast<const std::uint8_t*>(value);
  if (!card_acts(card) || db_.state.restore_running.load()) {
    return 0;
  }
  // In extended mode the version is fixed. If it is 1 now, a request for 0 gives -6, while a
  // request for 1 writes 1 to both ports of card 0 and goes on.
  if (u8(db_, kExtendedMode, 0, 0) != 0) {
    const std::uint8_t present = u8(db_, kIpVersion, card, port);
    if (version != present) {
      plat::log_msg(plat::kLogLocal4Debug, "ip_version not allow to change to different version, chg=%d, cur=%d",
                    static_cast<int>(version), static_cast<int>(present));
      return -6;
    }
    set<std::uint8_t>(db_, kIpVersion, 0, 0, version);
    set<std::uint8_t>(db_, kIpVersion, 0, 1, version);
    if (env_.enforce_extended_mode_ports) {
      env_.enforce_extended_mode_ports(1);
    }
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_ip_version, extended mode, ip_version=%d\n",
                  static_cast<int>(version));
  }
  // A bonded card has no version per port, so the request ends with -3 before the port's rows are
  // cleared or its VLAN mode is changed.
  if (bonded(card)) {
    plat::log_msg(plat::kLogLocal4Debug,
                  "istate_act_ip_version, Cannot enable/disable individual port if in bonding mode");
    return -3;
  }
  // These hooks run before the VLAN check below, so the check sees the rows as the hooks leave
  // them.
  if (version == 1) {
    if (env_.clear_nonfixed_ipv6_vlan_rows) {
      env_.clear_nonfixed_ipv6_vlan_rows(card, port);
    }
    if (env_.reset_ipv6_ptp_profile) {
      env_.reset_ipv6_ptp_profile(card, port);
    }
  }
  // A port that is up in VLAN mode must have a VLAN of the new version. Suppose only IPv6 VLANs
  // are on and version 0 is requested: vlan_id_unique gives 1 and VLAN mode is turned off. For
  // version 1 the IPv6 rows are asked instead.
  if (u8(db_, kIpState, card, port) != 0 && u8(db_, kVlanMode, card, port) != 0) {
    const bool none_on =
        version == 0 ? vlan_id_unique(db_, card, port, 0) == 1 : vlan_id_unique_v6(db_, card, port, 0) == 1;
    if (none_on) {
      set<std::uint8_t>(db_, kVlanMode, card, port, 0);
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_ip_version, %d, ip_version=%d, turn off vlan\n",
                    static_cast<int>(port), static_cast<int>(version));
    }
  }
  plat::log_msg(plat::kLogLocal4Debug, "istate_act_ip_version, %d, ip_version=%d\n", static_cast<int>(port),
                static_cast<int>(version));
  return 0;
}

// Binds the row actions to their names. The registered functions hold a reference to control, so
// it must outlive any use of these actions through db.
int register_ipv6_actions(Database& db, Ipv6Control& control) {
  using Method = int (Ipv6Control::*)(std::uint16_t, std::uint16_t, std::uint16_t, const void*);
  struct Binding {
    const char* name;
    Method method;
  };
  const Binding bindings[] = {
      {"istate_act_ip_version", &Ipv6Control::istate_act_ip_version},
      {"istate_act_ipv6_vlan_del", &Ipv6Control::istate_act_ipv6_vlan_del},
      {"istate_act_ipv6_vlan_state", &Ipv6Control::istate_act_ipv6_vlan_state},
      {"istate_act_nonfixed_ipv6_vlan_del", &Ipv6Control::istate_act_nonfixed_ipv6_vlan_del},
      {"istate_act_nonfixed_ipv6_vlan_state", &Ipv6Control::istate_act_nonfixed_ipv6_vlan_state},
      {"istate_act_nonfixed_ipv6_vlan_add_route", &Ipv6Control::istate_act_nonfixed_ipv6_vlan_add_route},
      {"istate_act_nonfixed_ipv6_vlan_del_route", &Ipv6Control::istate_act_nonfixed_ipv6_vlan_del_route},
  };
  int result = 0;
  for (const Binding& b : bindings) {
    // The method pointer is copied into the closure, because the bindings array is gone once this
    // function returns.
    const Method m = b.method;
    if (register_param_action(db, b.name,
                              [&control, m](std::uint16_t c, std::uint16_t p, std::uint16_t r, const void* v) {
                                return (control.*m)(c, p, r, v);
                              }) == 0) {
      // One failed registration does not stop the others, and those already made are not undone;
      // the caller just gets -1.
      result = -1;
    }
  }
  return result;
}

}  // namespace paramdb
