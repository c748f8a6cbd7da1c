// Port redundancy: the switch between separate and bonded packet ports, card redundancy and the
// bond's active slave.
#include "paramdb/port_redundancy.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <type_traits>

#include "korv_ccom.h"
#include "korv_hmon.h"
#include "korv_hsbd.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/net_util.h"
#include "paramdb/supervision_services.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "portred_rows.h"

namespace paramdb {

namespace {

constexpr const char* kLogSource = "istate_util";
// Wait at the end of a successful switch, after the start workers are launched; the calling thread
// is held for all of it.
constexpr int kSwitchSettleMs = 8000;
constexpr int kVlanRowPauseMs = 10;
// Indexed by packet port: port 0 is eth2 and port 1 is eth3, the same names that log lines build
// from port + 2.
constexpr const char* kPortNames[2] = {"eth2", "eth3"};
constexpr const char* kBond = "bond0";

std::string sub_iface(const std::string& base, int vlan_id) { return base + "." + std::to_string(vlan_id); }

// An operation the environment leaves empty answers "not supported" with a log line, so that a
// switch goes on with what is there.
template <class R, class... A>
void fill_missing(std::function<R(A...)>& f, const char* name) {
  // An operation that is already bound is kept. The substitute captures the name pointer, not a
  // copy of the text, so the text must live as long as the environment; the constructor passes
  // string literals.
  if (f) {
    return;
  }
  f = [name](A...) -> R {
    plat::log_msg(plat::kLogLocal4Debug, "port redundancy: %s not available", name);
    // A void operation has no result to give, so it just logs; the others convert
    // kParamNotSupported to their own result type.
    if constexpr (!std::is_void_v<R>) {
      return R(kParamNotSupported);
    }
  };
}

// Class of service byte for the Ethernet driver: 1 for the two NTP services, 0 for every other
// service.
std::uint8_t driver_class(std::uint8_t service) { return service == kNtpServer || service == kNtpProbe ? 1 : 0; }

int netifcfg(std::vector<std::string> args) {
  args.insert(args.begin(), "netifcfg");
  return plat::run_command(std::move(args)).ok() ? 0 : -1;
}

int build_bond() { return netifcfg({"-a", kBond, "eth2", "eth3"}); }
int remove_bond() { return netifcfg({"-f", "bond", kBond, "eth2", "eth3"}); }

}  // namespace

// The result keeps hold of both arguments: net is stored as a pointer and also captured by
// reference in the ARP operation, so net and ports must outlive the environment. Hooks still empty
// when the environment reaches the PortRedundancy constructor get a logging substitute there, so
// main has to bind them before that.
PortRedundancyEnv default_port_redundancy_env(NetIoctl& net, PortServiceControl& ports) {
  PortRedundancyEnv e;
  e.net = &net;
  e.ports = &ports;
  e.hsbd_set_redundancy = hsbd_set_redundancy;
  e.hsbd_set_bonding = hsbd_set_bonding;
  e.hsbd_set_interface = hsbd_set_interface;
  e.hmon_eth_in_config = hmon_eth_in_config;
  e.hmon_set_eth_state = hmon_set_eth_state;
  e.ccom_set_ipaddr_set = [](std::uint8_t set, std::uint8_t* result) { return ccom_set_ipaddr_set(set, result); };
  e.get_iface_link_state = [](const std::string& ifname) { return get_iface_link_state(ifname.c_str()); };
  e.send_gratuitous_arp = [&net](const std::string& fragment) { return send_gratuitous_arp(net, fragment); };
  return e;
}

int get_iface_link_state(const char* ifname) {
  if (!plat::card_root().empty()) {
    return carrier_link_state(ifname);
  }
  plat::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed opening socket");
    return -1;
  }
  ifreq req{};
  // IFNAMSIZ counts the terminating zero, so a name must be shorter than it. A longer name is
  // refused rather than cut, because the cut name could be that of another interface.
  if (ifname == nullptr || std::strlen(ifname) >= IFNAMSIZ) {
    return -1;
  }
  std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
  ethtool_value value{};
  value.cmd = ETHTOOL_GLINK;
  // The driver writes its answer into value through this pointer, so value must stay alive until
  // the ioctl has returned.
  req.ifr_data = reinterpret_cast<char*>(&value);
  if (::ioctl(s.get(), SIOCETHTOOL, &req) != 0) {
    return -1;
  }
  return value.data != 0 ? 1 : 0;
}

// The interface operations of one switch, over the environment's NetIoctl.
struct PortRedundancy::Ops {
  Database& db;
  NetIoctl& net;

  // del_vlan with the failure line; the result.
  int del(const std::string& base, int vlan_id, int line) {
    // The line number is the caller's, so the log tells which delete loop the failure came from.
    // The callers drop the result: one VLAN that cannot be deleted does not stop a tear-down.
    const int r = del_vlan(net, base, vlan_id);
    if (r != 0) {
      plat::log_msg(plat::kLogLocal4Debug, "del_vlan failed %s,%d", kLogSource, line);
    }
    return r;
  }
};

// Fills each operation left empty, so the acts can call them without a test. The net and ports
// pointers are not covered: the acts dereference them directly, so both must be set and must
// outlive this object.
PortRedundancy::PortRedundancy(Database& db, PortRedundancyEnv env) : db_(db), env_(std::move(env)) {
  fill_missing(env_.hsbd_set_redundancy, "hsbd_set_redundancy");
  fill_missing(env_.hsbd_set_bonding, "hsbd_set_bonding");
  fill_missing(env_.hsbd_set_interface, "hsbd_set_interface");
  fill_missing(env_.hmon_eth_in_config, "hmon_eth_in_config");
  fill_missing(env_.hmon_set_eth_state, "hmon_set_eth_state");
  fill_missing(env_.ccom_set_ipaddr_set, "ccom_set_ipaddr_set");
  fill_missing(env_.get_iface_link_state, "get_iface_link_state");
  fill_missing(env_.send_gratuitous_arp, "send_gratuitous_arp");
  fill_missing(env_.save_config, "save_config");
  fill_missing(env_.restore_config, "restore_config");
  fill_missing(env_.ipv4_plain_bringup, "ipv4_plain_bringup");
  fill_missing(env_.ipv4_fixed_vlan_bringup, "ipv4_fixed_vlan_bringup");
  fill_missing(env_.ipv4_nonfixed_vlan_bringup, "ipv4_nonfixed_vlan_bringup");
  fill_missing(env_.istate_change_ipv6_port_ip, "istate_change_ipv6_port_ip");
  fill_missing(env_.add_ipv6_vlan_iface, "add_ipv6_vlan_iface");
  fill_missing(env_.add_ipv6_nonfixed_vlan_iface, "add_ipv6_nonfixed_vlan_iface");
  fill_missing(env_.enable_ipv6_vlan_loop, "enable_ipv6_vlan_loop");
}

// Guards the acts that belong to one card index: for another index they return 0 and leave the
// interfaces alone.
bool PortRedundancy::card_acts(std::uint16_t card) { return card == effective_card(db_); }

// Reads the word, changes the one bit and writes it back, so the other bits keep their values:
// 0x01 becomes 0x41 for separate ports, and 0x41 becomes 0x01 for the bond. If the read fails,
// nothing is written.
bool PortRedundancy::set_separate_bit(bool separate) {
  const int fd = db_.state.fpga_fd.load();
  std::uint32_t word = 0;
  if (plat::fpga::request(fd, plat::fpga::kUpgradeWordRead, &word) != 0) {
    return false;
  }
  word = separate ? (word | kFpgaSeparatePortsBit) : (word & ~kFpgaSeparatePortsBit);
  return plat::fpga::request(fd, plat::fpga::kUpgradeWordWrite, &word) == 0;
}

// The worker is chosen by the service stored for each port. The first one that fails ends the
// loop, so port 1 is not tried after a failure on port 0.
int PortRedundancy::stop_daemons(int card) {
  for (int port = 0; port < 2; ++port) {
    const std::uint8_t service = rows::u8(db_, rows::kPacketService, card, port);
    if (!env_.ports->start_worker(PortServiceControl::stop_worker_of(service), port)) {
      plat::log_msg(plat::kLogLocal4Debug, "Unable to create down thread");
      return -1;
    }
  }
  return 0;
}

// Counterpart of stop_daemons, reading the same service rows. It runs last in a switch, since the
// daemons need the rebuilt interfaces.
int PortRedundancy::start_daemons(int card) {
  for (int port = 0; port < 2; ++port) {
    const std::uint8_t service = rows::u8(db_, rows::kPacketService, card, port);
    if (!env_.ports->start_worker(PortServiceControl::start_worker_of(service), port)) {
      plat::log_msg(plat::kLogLocal4Debug, "Unable to create up thread");
      return -1;
    }
  }
  return 0;
}

int PortRedundancy::istate_act_redund_port(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  // While an archive is being restored or the startup values are loaded, the value is accepted
  // with 0 and no switch is made.
  if (!card_acts(c) || db_.state.restore_running.load() || db_.state.startup_loading.load() != 0) {
    return 0;
  }
  const std::uint8_t v = *static_cast<const std::uint8_t*>(value);
  // These conditions apply to building the bond. Going back to separate ports (v = 0) skips them,
  // so it is possible in extended mode too.
  if (v != 0) {
    const std::uint8_t ver0 = rows::u8(db_, rows::kIpVersion, 0, 0);
    const std::uint8_t ver1 = rows::u8(db_, rows::kIpVersion, 0, 1);
    if (ver0 != ver1) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, not support if port ip-version is different");
      return -2;
    }
    if (ver0 != 0) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, not support if port is not ipv4");
      return -2;
    }
    if (env_.ports->is_extended_mode() != 0) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, not support in extended mode");
      return -6;
    }
  }
  // IP version 1 selects the IPv6 switch. For card index 0 a bond request has just passed the IPv4
  // test above, so the IPv6 switch is reached from here with v = 0.
  const int r = rows::u8(db_, rows::kIpVersion, c, p) == 1 ? istate_do_ipv6_redund_port(c, p, v)
                                                           : istate_do_ipv4_redund_port(c, p, v);
  if (r < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "do redund port, failed, %d", r);
    return r;
  }
  return 0;
}

// The guards are repeated because this entry is public and can be called without going through
// istate_act_redund_port.
int PortRedundancy::istate_do_ipv4_redund_port(std::uint16_t c, std::uint16_t, std::uint8_t v) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port: val= %d", v);
  debug_print(db_, "istate_act_redund_port: val= %d\n", v);
  return redund_switch(c, v, false);
}

int PortRedundancy::istate_do_ipv6_redund_port(std::uint16_t c, std::uint16_t, std::uint8_t v) {
  if (!card_acts(c)) {
    return 0;
  }
  debug_print(db_, "istate_do_ipv6_redund_port: val= %d\n", v);
  return redund_switch(c, v, true);
}

// The switch of both IP versions; the IPv6 one differs in its VLAN rows and operations and in the
// log lines it leaves out.
int PortRedundancy::redund_switch(std::uint16_t c, std::uint8_t v, bool ipv6) {
  // The order is fixed: check, stop the daemons, tear down by the stored row, build by v, tell the
  // monitor and the redundancy daemon, announce by ARP, start the daemons. The stored bonded row
  // still describes the old arrangement here and v the new one, so the two must not be mixed up.
  Ops ops{db_, *env_.net};
  NetIoctl& net = *env_.net;
  auto vlan_mode = [&](int port) { return rows::u8(db_, rows::kVlanMode, c, port) == 1; };
  // A result of 1 from the helpers is taken as "no VLAN enabled on this port".
  auto no_vlan = [&](int port) {
    return (ipv6 ? vlan_id_unique_v6(db_, c, port, 0) : vlan_id_unique(db_, c, port, 0)) == 1;
  };
  auto fixed_id = [&](int port, int row) { return rows::fixed_vlan_id(db_, ipv6, c, port, row); };
  auto fixed_on = [&](int port, int row) { return rows::fixed_vlan_on(db_, ipv6, c, port, row); };
  auto nonfixed_id = [&](int port, int row) { return rows::nonfixed_vlan_id(db_, ipv6, c, port, row); };
  auto nonfixed_on = [&](int port, int row) { return rows::nonfixed_vlan_in_use(db_, ipv6, c, port, row); };
  // Gates the non-fixed rows when separate ports are brought up. The tear-down loops do not look
  // at it.
  const bool nonfixed_in_build = ipv6 ? !nonfixed_vlan_v6_disabled : !nonfixed_vlan_v4_disabled;

  // VLAN readiness.
  if (v == 0) {
    // Separate ports each use their own VLAN rows, so each port in VLAN mode needs an enabled
    // VLAN; the bond uses port 0's rows, so port 0 alone is checked there. This comes before
    // stop_daemons, so that -3 leaves daemons and interfaces as they were.
    for (int port = 0; port < 2; ++port) {
      if (vlan_mode(port) && no_vlan(port)) {
        return -3;
      }
    }
  } else if (vlan_mode(0) && no_vlan(0)) {
    return -3;
  }

  if (stop_daemons(c) != 0) {
    return -1;
  }
  // eth3 carries port 0's service while bonded.
  const std::uint8_t service = rows::u8(db_, rows::kPacketService, c, v != 0 ? 0 : 1);
  // Done before the tear-down, so a driver failure ends the switch with the interfaces still in
  // place. Example: with an NTP server on port 0 and a PTP grandmaster on port 1, bonding writes
  // class 1 and separating writes class 0.
  if (net.write_private_byte("eth3", KORVSIOCSCPT, driver_class(service)) < 0) {
    return -1;
  }
  // Marks both ports as being configured for the health monitor. The marks are cleared after the
  // rebuild, so a return added between the two places would leave them set.
  env_.hmon_eth_in_config(0, 1);
  env_.hmon_eth_in_config(1, 1);

  // Tear down what the present arrangement built.
  if (rows::u8(db_, rows::kBonded, c, 0) != 0) {
    if (!ipv6) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, was redundant, del_vlan, bond0");
    }
    (void)iface_down(net, kBond);
    // On the bond each row with a VLAN id is deleted, whether it is enabled or not; id 0 means an
    // unused row.
    for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
      const int id = fixed_id(0, row);
      if (id != 0) {
        (void)ops.del(kBond, id, __LINE__);
        if (!ipv6) {
          plat::log_msg(plat::kLogLocal4Debug, "was redundant, del_vlan, %s.%d", kBond, id);
        }
      }
    }
    (void)rt_tables_reset(kBond);
    // Non-fixed IPv4 rows are never applied on the bond; the IPv6 ones are taken down.
    for (int row = 0; ipv6 && row < static_cast<int>(kNonFixedVlanRows); ++row) {
      const int id = nonfixed_id(0, row);
      if (id != 0) {
        (void)ops.del(kBond, id, __LINE__);
      }
    }
    (void)iface_up(kBond);
    (void)remove_bond();
    (void)iface_down(net, kBond);
  } else {
    if (!ipv6) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, was redundant disbale, del_vlan, eth");
    }
    // For each port the interface goes down first, then the fixed VLANs, the routing tables and
    // the non-fixed VLANs follow. Both ports are cleared before anything new is built.
    for (int port = 0; port < 2; ++port) {
      const std::string n = kPortNames[port];
      // Takes the caller's line number, so that a failed delete is logged with the loop it belongs
      // to.
      auto del_logged = [&](int id, int line) {
        (void)ops.del(n, id, line);
        if (!ipv6) {
          plat::log_msg(plat::kLogLocal4Debug, "was redundant disbale, del_vlan, %s.%d", n.c_str(), id);
        }
      };
      (void)iface_down(net, n);
      for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
        const int id = fixed_id(port, row);
        // Unlike on the bond, a fixed row must also be enabled to be deleted here.
        if (id != 0 && fixed_on(port, row)) {
          del_logged(id, __LINE__);
        }
      }
      (void)rt_tables_reset(n);
      // Goes by the id alone, so a non-fixed row that is no longer in use is still deleted.
      for (int row = 0; row < static_cast<int>(kNonFixedVlanRows); ++row) {
        const int id = nonfixed_id(port, row);
        if (id != 0) {
          del_logged(id, __LINE__);
        }
      }
      if (!ipv6) {
        (void)iface_down(net, n);
      }
    }
  }

  // Read once for both branches; in extended mode neither of them updates the PTP client limits.
  const bool extended = env_.ports->is_extended_mode() != 0;
  if (v == 0) {
    if (!ipv6) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, redundant disable action");
    }
    for (int port = 0; port < 2; ++port) {
      // A port whose IP State is not 1 gets no address and no VLANs in this switch.
      if (rows::u8(db_, rows::kIpState, c, port) != 1) {
        continue;
      }
      const std::string n = kPortNames[port];
      if (!vlan_mode(port)) {
        if (ipv6) {
          // The IPv6 record is read for the debug line alone; the bring-up gets the interface,
          // card and port and is called even when there is no record.
          if (const IpConfigV6Record* cfg = rows::ptr<IpConfigV6Record>(db_, rows::kIpv6Config, c, port)) {
            debug_print(db_, "istate_do_ipv6_redund_port: addr= %s prefix= %d gate= %s\n", cfg->address, cfg->prefix,
                        cfg->gateway);
          }
          (void)env_.istate_change_ipv6_port_ip(n, c, port);
        } else {
          // Without a configuration record the port is not brought up.
          if (const IpConfigRecord* cfg = rows::ptr<IpConfigRecord>(db_, rows::kIpConfig, c, port)) {
            env_.ipv4_plain_bringup(n, *cfg);
          }
        }
        continue;
      }
      if (ipv6) {
        (void)iset_iface_addr(net, n, "0.0.0.0");
        (void)iface_up(n);
        // Shared by both loops and passed by reference: the operation creates the first VLAN twice
        // and clears the flag, so this happens once per port, whichever kind of row comes first.
        bool recreate = true;
        for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
          if (fixed_id(port, row) != 0 && fixed_on(port, row)) {
            (void)env_.add_ipv6_vlan_iface(n, row, c, port, recreate);
            plat::sleep_ms(kVlanRowPauseMs);
          }
        }
        // Called after the fixed rows and before the non-fixed ones, the same place the IPv4 path
        // gives to apply_vlan_loopback_sysctl.
        env_.enable_ipv6_vlan_loop();
        for (int row = 0; nonfixed_in_build && row < static_cast<int>(kNonFixedVlanRows); ++row) {
          if (nonfixed_id(port, row) != 0 && nonfixed_on(port, row)) {
            (void)env_.add_ipv6_nonfixed_vlan_iface(n, row, c, port, recreate);
            plat::sleep_ms(kVlanRowPauseMs);
          }
        }
        continue;
      }
      // IPv4 VLAN bring-up of the port, its first sub-interface created twice.
      plat::log_msg(plat::kLogLocal4Debug,
                    "istate_act_redund_port, redundant disable action, vlan-mode enable, add_vlan eth%d", port + 2);
      (void)iset_iface_addr(net, n, "0.0.0.0");
      (void)iface_up(n);
      // Set until one VLAN of this port has been brought up, fixed or non-fixed. With fixed VLANs
      // 100 and 200 and non-fixed 300, VLAN 100 is created twice and the other two once.
      bool first = true;
      // Wraps the logging and the first-VLAN rule around either kind of row; up receives the
      // recreate flag. It is called before bring_up returns, so the lambdas below can capture the
      // row pointer by reference.
      auto bring_up = [&](int id, const std::function<void(bool)>& up) {
        plat::log_msg(plat::kLogLocal4Debug, "redundant disable action, vlan-mode enable, add_vlan, %s",
                      sub_iface(n, id).c_str());
        if (first) {
          plat::log_msg(plat::kLogLocal4Debug,
                        "istate_act_redund_port, no redundant, vlan-mode disable, add_vlan eth%d, readd_vlan, id=%d",
                        port + 2, id);
        }
        up(first);
        first = false;
      };
      for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
        const int id = fixed_id(port, row);
        if (id != 0 && fixed_on(port, row)) {
          const VlanRecord* r = rows::ptr<VlanRecord>(db_, rows::kVlanConfig, c, port, row);
          bring_up(id, [&](bool recreate) { env_.ipv4_fixed_vlan_bringup(n, *r, recreate); });
        }
      }
      env_.ports->apply_vlan_loopback_sysctl();
      for (int row = 0; nonfixed_in_build && row < static_cast<int>(kNonFixedVlanRows); ++row) {
        const int id = nonfixed_id(port, row);
        if (id != 0 && nonfixed_on(port, row)) {
          const DynVlanRecord* r = rows::ptr<DynVlanRecord>(db_, rows::kNonFixedVlan, c, port, row);
          bring_up(id, [&](bool recreate) { env_.ipv4_nonfixed_vlan_bringup(n, *r, recreate); });
        }
      }
    }
    // A failed control word is logged and the switch goes on, because the interfaces are already
    // built by now; the bonded branch does the same.
    if (!set_separate_bit(true)) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, fpga control word, failed");
    }
    // With separate ports the PTP limits are updated only if both ports run as grandmaster. The
    // bonded branch updates them whatever the services are.
    if (rows::u8(db_, rows::kPacketService, c, 0) == kPtpGrandmaster &&
        rows::u8(db_, rows::kPacketService, c, 1) == kPtpGrandmaster && !extended) {
      (void)env_.ports->update_ptp_client_limits(c, true, false);
    }
    env_.ports->request_ntp_limit_update();
  } else {
    if (!ipv6) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, redundant enable action");
    }
    // The bond takes its mode, VLAN rows and address from port 0; port 1's rows play no part in
    // building it.
    if (vlan_mode(0)) {
      if (!ipv6) {
        plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, redundant enable action, vlan-mode enable");
      }
      (void)iset_iface_addr(net, kBond, "0.0.0.0");
      (void)iface_up(kBond);
      (void)iface_up("eth2");
      (void)iface_up("eth3");
      (void)build_bond();
      // The bond is built before this point, because the VLAN sub-interfaces below are created on
      // top of bond0.
      if (ipv6) {
        // The same flag as on the separate ports: passed by reference through both loops, so one
        // VLAN of the bond is created twice.
        bool recreate = true;
        for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
          if (fixed_id(0, row) != 0 && fixed_on(0, row)) {
            (void)env_.add_ipv6_vlan_iface(kBond, row, c, 0, recreate);
            plat::sleep_ms(kVlanRowPauseMs);
          }
        }
        for (int row = 0; row < static_cast<int>(kNonFixedVlanRows); ++row) {
          if (nonfixed_id(0, row) != 0 && nonfixed_on(0, row)) {
            (void)env_.add_ipv6_nonfixed_vlan_iface(kBond, row, c, 0, recreate);
            plat::sleep_ms(kVlanRowPauseMs);
          }
        }
      } else {
        // The first enabled fixed row is brought up with recreate set, and the flag drops after
        // it. Rows with id 0 or switched off do not use it up.
        bool first = true;
        for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
          const int id = fixed_id(0, row);
          if (id != 0 && fixed_on(0, row)) {
            plat::log_msg(plat::kLogLocal4Debug, "redundant enable action, vlan-mode enable, add_vlan, %s",
                          sub_iface(kBond, id).c_str());
            env_.ipv4_fixed_vlan_bringup(kBond, *rows::ptr<VlanRecord>(db_, rows::kVlanConfig, c, 0, row), first);
            first = false;
          }
        }
      }
    } else if (!ipv6) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, redundant enable action,vlan-mode disable");
      // Port 0's address goes onto bond0 here. The two slaves are brought up and joined even when
      // there is no configuration record.
      if (const IpConfigRecord* cfg = rows::ptr<IpConfigRecord>(db_, rows::kIpConfig, c, 0)) {
        env_.ipv4_plain_bringup(kBond, *cfg);
      }
      (void)iface_up("eth2");
      (void)iface_up("eth3");
      (void)build_bond();
    }
    {
      // Both ports count as enabled while bonded, whatever their IP State was. The values stay in
      // the database, so a later switch to separate ports finds 1 for both and brings both up
      // unless the rows are changed in between. The lock covers just the two writes; the monitor
      // and daemon calls below run without it.
      std::lock_guard<std::mutex> lock(db_.state.db_mutex);
      rows::set<std::uint8_t>(db_, rows::kIpState, c, 0, 1);
      rows::set<std::uint8_t>(db_, rows::kIpState, c, 1, 1);
    }
    // The health monitor and the redundancy daemon get the same state that was just stored: both
    // ports enabled.
    env_.hmon_set_eth_state(0, 1);
    env_.hmon_set_eth_state(1, 1);
    env_.hsbd_set_interface(0, 1);
    env_.hsbd_set_interface(1, 1);
    if (!set_separate_bit(false)) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_port, fpga control word, failed");
    }
    if (!extended) {
      (void)env_.ports->update_ptp_client_limits(c, true, true);
    }
    env_.ports->request_ntp_limit_update();
  }

  {
    // The VLANs have just been rebuilt from the stored rows, so earlier "modified" marks no longer
    // call for anything. Only the marks of the IP version being switched are cleared, for both
    // ports even when bonded.
    std::lock_guard<std::mutex> lock(db_.state.db_mutex);
    for (int port = 0; port < 2; ++port) {
      // The references keep the array type, so sizeof below covers the whole array. With plain
      // auto these would be pointers, and memset would clear just the size of a pointer.
      auto& fixed = ipv6 ? db_.marks.vlan_v6_modified[port] : db_.marks.vlan_modified[port];
      auto& nonfixed = ipv6 ? db_.marks.dyn_vlan_v6_modified[port] : db_.marks.dyn_vlan_modified[port];
      std::memset(fixed, 0, sizeof fixed);
      std::memset(nonfixed, 0, sizeof nonfixed);
    }
  }
  // Ends the configuration marks set before the tear-down; the new arrangement is then reported to
  // the redundancy daemon.
  env_.hmon_eth_in_config(0, 0);
  env_.hmon_eth_in_config(1, 0);
  env_.hsbd_set_bonding(v);

  // Neighbours may still have the old interface's hardware address for the card, and gratuitous
  // ARP makes them update it. Names are matched by fragment, so "eth2" also covers eth2.100, and
  // bond0 covers its VLANs.
  if (v == 0) {
    (void)env_.send_gratuitous_arp("eth2");
    (void)env_.send_gratuitous_arp("eth3");
  } else {
    (void)env_.send_gratuitous_arp(kBond);
  }

  // A worker that cannot be started ends the switch at once, without the settling time; the new
  // interfaces stay in place.
  if (start_daemons(c) != 0) {
    return -1;
  }
  plat::sleep_ms(kSwitchSettleMs);
  return 0;
}

// The steps depend on their order: save the archive, tear down under the old card index, store the
// new value, reload the archive. The saved archive is what the reload applies, so saving after the
// tear-down or the row change could record a half-changed state.
int PortRedundancy::istate_act_redund_card(std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  const std::uint8_t v = *static_cast<const std::uint8_t*>(value);
  plat::log_msg(plat::kLogLocal4Debug, "istate_act_redund_card: val= %d", v);
  debug_print(db_, "istate_act_redund_card: val= %d\n", v);
  if (v == rows::u8(db_, rows::kCardRedundancy, 0, 0)) {
    return -1;
  }
  // Drops a save that is still pending, since the configuration is saved right below.
  db_.state.cancel_config_save();
  env_.save_config();

  // Tear down what the present card index built.
  const int c = effective_card(db_);
  Ops ops{db_, *env_.net};
  NetIoctl& net = *env_.net;
  // The old card index, read while the row still holds the old value, selects which rows describe
  // the interfaces to remove. Reading it after the row change would look at the new index.
  if (rows::u8(db_, rows::kBonded, c, 0) == 1) {
    (void)iface_down(net, kBond);
    // Goes by the VLAN id alone, as when the bond is removed in redund_switch.
    for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
      if (const int id = rows::fixed_vlan_id(db_, false, c, 0, row); id != 0) {
        (void)ops.del(kBond, id, __LINE__);
      }
    }
    (void)rt_tables_reset(kBond);
    for (int row = 0; row < static_cast<int>(kNonFixedVlanRows); ++row) {
      if (const int id = rows::nonfixed_vlan_id(db_, false, c, 0, row); id != 0) {
        (void)ops.del(kBond, id, __LINE__);
      }
    }
    (void)iface_up(kBond);
    (void)remove_bond();
    (void)iface_down(net, kBond);
  } else {
    for (int port = 0; port < 2; ++port) {
      const std::string n = kPortNames[port];
      // The health monitor's mark follows the card-0 IP State, whichever card index is torn down.
      const bool enabled = rows::u8(db_, rows::kIpState, 0, port) == 1;
      // Marks the port as being configured during its tear-down. The same constant decides about
      // clearing the mark below, so setting and clearing stay paired.
      if (enabled) {
        env_.hmon_eth_in_config(port, 1);
      }
      (void)iface_down(net, n);
      for (int row = 0; row < static_cast<int>(kFixedVlanSlots); ++row) {
        const int id = rows::fixed_vlan_id(db_, false, c, port, row);
        // Fixed rows must be enabled to be deleted here, while the non-fixed loop below goes by
        // the id alone.
        if (id != 0 && rows::fixed_vlan_on(db_, false, c, port, row)) {
          (void)ops.del(n, id, __LINE__);
        }
      }
      (void)rt_tables_reset(n);
      for (int row = 0; row < static_cast<int>(kNonFixedVlanRows); ++row) {
        if (const int id = rows::nonfixed_vlan_id(db_, false, c, port, row); id != 0) {
          (void)ops.del(n, id, __LINE__);
        }
      }
      if (enabled) {
        env_.hmon_eth_in_config(port, 0);
      }
    }
  }

  // The new card index applies the card's own archive; the archive loader leaves this row alone.
  {
    // The row has to hold v before the reload, so that the archive is applied under the new card
    // index. The lock ends with this block and is not held while restore_config runs.
    std::lock_guard<std::mutex> lock(db_.state.db_mutex);
    rows::set<std::uint8_t>(db_, rows::kCardRedundancy, 0, 0, v);
  }
  const int r = env_.restore_config(4);
  // The reload validated other values into the byte the dispatcher stores from: put v back. The
  // byte is the dispatcher's own (its parsed value), only handed on as const.
  *const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(value)) = v;
  // Told after the reload and whatever its result; the caller gets the reload's result, not this
  // one's.
  env_.hsbd_set_redundancy(v);
  return r;
}

int PortRedundancy::istate_act_redund_act_port(std::uint16_t c, std::uint16_t, std::uint16_t, const void* value) {
  const std::uint8_t v = *static_cast<const std::uint8_t*>(value);
  debug_print(db_, "istate_act_redund_act_port: val= %d\n", v);
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  // Bonded means exactly 1 in the stored row; otherwise there is no bond whose active slave could
  // be changed.
  if (rows::u8(db_, rows::kBonded, c, 0) != 1) {
    return -3;
  }
  const char* slave = v != 0 ? "eth3" : "eth2";
  // Anything below 1 refuses the change: no link (0), a state that cannot be read (-1) and an
  // operation that is not available (-2). The bond then keeps its present slave, so traffic is not
  // moved to a port without link.
  if (env_.get_iface_link_state(slave) < 1) {
    return -1;
  }
  return netifcfg({"-c", kBond, slave});
}

int register_port_redundancy_actions(Database& db, PortRedundancy& pr) {
  using Act = int (PortRedundancy::*)(std::uint16_t, std::uint16_t, std::uint16_t, const void*);
  struct Binding {
    const char* name;
    Act act;
  };
  // Pairs each name with the member function of the same name; a name the database does not know
  // makes the registration below answer 0.
  static constexpr Binding kBindings[] = {
      {"istate_act_redund_port", &PortRedundancy::istate_act_redund_port},
      {"istate_act_redund_card", &PortRedundancy::istate_act_redund_card},
      {"istate_act_redund_act_port", &PortRedundancy::istate_act_redund_act_port},
      {"istate_act_link_auto_neg", &PortRedundancy::istate_act_link_auto_neg},
      {"istate_act_link_speed", &PortRedundancy::istate_act_link_speed},
      {"istate_act_igmp_rev", &PortRedundancy::istate_act_igmp_rev},
      {"istate_act_intra_comm", &PortRedundancy::istate_act_intra_comm},
      {"istate_act_ping", &PortRedundancy::istate_act_ping},
  };
  int result = 0;
  // A name that is not found sets the result to -1 but does not end the loop, so the remaining
  // acts are still bound.
  for (const Binding& b : kBindings) {
    const Act act = b.act;
    // The stored function keeps a reference to pr and a copy of the member pointer, which is why
    // pr must stay alive while the database can still call it.
    if (register_param_action(db, b.name,
                              [&pr, act](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                                return (pr.*act)(i1, i2, i3, v);
                              }) == 0) {
      result = -1;
    }
  }
  return result;
}

}  // namespace paramdb
