// Fixture of the IPv4 port tests: a fresh database under a private card root, the card's clock
// virtual, and one ordered list of everything the port configuration does outside: interface
// requests (as the recording NetIoctl writes them, the flag reads left out), commands (their
// command lines), and the calls to the health monitor, the redundancy daemon, the port services
// and the IPv6 workers ("hmon_eth_in_config 0 1", "srvr_restart 0 0", ...).
//
// The stored configuration of port 0 that most cases start from:
//   IOC IP Config 192.0.2.10 / 255.255.255.0 / 192.0.2.1, IP State on, VLAN Mode off;
//   fixed rows: slot 0 VLAN 100 (priority 5, on), slot 3 VLAN 200 (off), slot 5 VLAN 300 (on);
//   non-fixed rows: row 0 VLAN 400 (on, route 10.9.0.0/16 via 203.0.113.1), row 1 VLAN 500 (off).
// Port 1 has IOC IP Config 192.0.2.20 / 255.255.255.0 / 0.0.0.0 and no VLAN rows.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/ipv4_ports.h"
#include "paramdb/testing/op_trace.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/clock.h"
#include "platform/cmd.h"

namespace paramdb::testing {

// The value an act is called with.
inline const std::uint8_t kOn = 1;
inline const std::uint8_t kOff = 0;

inline const char* kCfg0[3] = {"192.0.2.10", "255.255.255.0", "192.0.2.1"};
inline const char* kCfg1[3] = {"192.0.2.20", "255.255.255.0", "0.0.0.0"};

// Golden shapes of the bring-up sequences.
inline Lines plain_up(const std::string& b, const char* const cfg[3]) {
  const std::string gw = std::string(cfg[2]) == "0.0.0.0" ? "" : std::string(" ") + cfg[2];
  return {"SIOCSIFADDR " + b + " " + cfg[0], "SIOCSIFNETMASK " + b + " " + cfg[1], "netifcfg -s " + b + " gateway" + gw,
          "ifconfig " + b + " up", "netifcfg -R " + b};
}
inline Lines add_sub(const std::string& b, int vid, bool recreate) {
  const std::string s = b + "." + std::to_string(vid);
  if (recreate) {
    return {"SIOCSIFVLAN add " + b + " " + std::to_string(vid), "SIOCSIFVLAN del " + s,
            "SIOCSIFVLAN add " + b + " " + std::to_string(vid)};
  }
  return {"SIOCSIFVLAN add " + b + " " + std::to_string(vid)};
}
// Fixed rows 100 and 300 of the stored configuration.
inline Lines fixed_up(const std::string& b, int vid, bool recreate = false) {
  const std::string s = b + "." + std::to_string(vid);
  const bool first = vid == 100;
  return add_sub(b, vid, recreate) + Lines{"SIOCSIFVLAN egress " + s + " 0 " + (first ? "5" : "0"),
                                           "SIOCSIFADDR " + s + (first ? " 198.51.100.10" : " 198.51.103.10"),
                                           "SIOCSIFNETMASK " + s + " 255.255.255.0",
                                           "netifcfg -s " + s + " gateway" + (first ? "" : " 198.51.103.1"),
                                           "ifconfig " + s + " up",
                                           "netifcfg -R " + s};
}
// Non-fixed row 400 of the stored configuration.
inline Lines nonfixed_up(const std::string& b, bool recreate = false) {
  const std::string s = b + ".400";
  return add_sub(b, 400, recreate) + Lines{"SIOCSIFVLAN egress " + s + " 0 1", "SIOCSIFADDR " + s + " 203.0.113.10",
                                           "SIOCSIFNETMASK " + s + " 255.255.255.0", "ifconfig " + s + " up",
                                           "ip route add 10.9.0.0/16 via 203.0.113.1 dev " + s};
}
inline Lines dels(const std::string& b, std::initializer_list<int> vids) {
  Lines out;
  for (int v : vids) {
    out.push_back("SIOCSIFVLAN del " + b + "." + std::to_string(v));
  }
  return out;
}

class Ipv4Test : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    for (const char* i : {"eth2", "eth3", "bond0"}) {
      rec_.add_iface(i);
    }
    db_.state.startup_loading = 0;
    ip_config(0, 0, kCfg0);
    ip_config(0, 1, kCfg1);
    fixed(0, 0, 0, 100, 5, "198.51.100.10", "0.0.0.0", true);
    fixed(0, 0, 3, 200, 0, "198.51.102.10", "198.51.102.1", false);
    fixed(0, 0, 5, 300, 0, "198.51.103.10", "198.51.103.1", true);
    nonfixed(0, 0, 0, 400, 1, true, "203.0.113.1", "10.9.0.0/16");
    nonfixed(0, 0, 1, 500, 0, false, "0.0.0.0", "0.0.0.0/0");
    ops_.take();
  }

  Ipv4PortEnv env() {
    Ipv4PortEnv e;
    e.net = &net_;
    e.open_socket = [this] {
      return socket_ok_ ? plat::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) : plat::UniqueFd();
    };
    e.hmon_eth_in_config = [this](int p, int f) { return call("hmon_eth_in_config", p, f); };
    e.hmon_set_eth_state = [this](int p, int s) { return call("hmon_set_eth_state", p, s); };
    e.hsbd_set_interface = [this](int p, int s) { return call("hsbd_set_interface", p, s); };
    e.srvr_restart = [this](std::uint16_t c, std::uint16_t p) { return call("srvr_restart", c, p); };
    e.coerce_extended_mode_service = [this](std::uint16_t c, std::uint16_t p) { (void)call("coerce", c, p); };
    e.is_extended_mode = [this] { return extended_; };
    e.apply_vlan_loopback_sysctl = [this] { ops_.add("vlan_loopback"); };
    e.ipv6_ip_restart = [this](std::uint16_t c, std::uint16_t p) { return call("ipv6_ip_restart", c, p); };
    e.ipv6_ip_state = [this](std::uint16_t c, std::uint16_t p, std::uint8_t s) {
      return call("ipv6_ip_state " + std::to_string(c), p, s);
    };
    e.ipv6_vlan_mode = [this](std::uint16_t c, std::uint16_t p, std::uint8_t m) {
      return call("ipv6_vlan_mode " + std::to_string(c), p, m);
    };
    return e;
  }
  int call(const std::string& name, int a, int b) {
    ops_.add(name + " " + std::to_string(a) + " " + std::to_string(b));
    return 0;
  }

  // Store access.
  template <class T>
  T* at(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r = 0) {
    T* e = param_element_as<T>(db_, id, c, p, r);
    EXPECT_NE(e, nullptr) << id;
    return e;
  }
  template <class T>
  void set(std::uint16_t id, std::uint16_t c, std::uint16_t p, T v, std::uint16_t r = 0) {
    if (T* e = at<T>(id, c, p, r)) {
      *e = v;
    }
  }
  std::uint8_t u8(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r = 0) {
    const std::uint8_t* e = at<std::uint8_t>(id, c, p, r);
    return e != nullptr ? *e : 0xFF;
  }
  void ip_config(std::uint16_t c, std::uint16_t p, const char* const cfg[3]) {
    IpConfigRecord* r = at<IpConfigRecord>(1010, c, p);
    detail::set_field(r->address, cfg[0]);
    detail::set_field(r->mask, cfg[1]);
    detail::set_field(r->gateway, cfg[2]);
  }
  void fixed(std::uint16_t c, std::uint16_t p, std::uint16_t slot, std::uint16_t vid, std::uint8_t prio,
             const char* addr, const char* gw, bool on) {
    VlanRecord* r = at<VlanRecord>(1012, c, p, slot);
    r->vlan_id = vid;
    r->priority = prio;
    detail::set_field(r->address, addr);
    detail::set_field(r->mask, "255.255.255.0");
    detail::set_field(r->gateway, gw);
    set<std::uint8_t>(1015, c, p, on ? 1 : 0, slot);
  }
  void nonfixed(std::uint16_t c, std::uint16_t p, std::uint16_t row, std::uint16_t vid, std::uint8_t prio, bool on,
                const char* gw, const char* route) {
    DynVlanRecord* r = at<DynVlanRecord>(1135, c, p, row);
    r->vlan_id = vid;
    r->priority = prio;
    r->state = on ? 1 : 0;
    detail::set_field(r->address, "203.0.113.10");
    detail::set_field(r->mask, "255.255.255.0");
    detail::set_field(r->gateway, gw);
    detail::set_field(r->route, route);
  }
  // Every VLAN row of port 0 disabled.
  void disable_all_vlans() {
    for (std::uint16_t slot : {0, 5}) {
      set<std::uint8_t>(1015, 0, 0, 0, slot);
    }
    at<DynVlanRecord>(1135, 0, 0, 0)->state = 0;
  }
  bool logged(const std::string& part) const {
    for (const std::string& t : log_.texts()) {
      if (t.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  kit::ScopedCardRoot root_;
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  OpTrace ops_;
  plat::RecordingRunner runner_;
  TracingRunner tracing_runner_{runner_, ops_};
  plat::ScopedRunner scoped_runner_{tracing_runner_};
  kit::LogCapture log_;
  RecordingNetIoctl rec_;
  // The flag reads left out: they only ask.
  TracingNetIoctl net_{rec_, ops_, [](const std::string& line) { return line.rfind("SIOCGIFFLAGS", 0) != 0; }};
  Database db_;
  bool socket_ok_ = true;
  int extended_ = 0;
  Ipv4PortControl ctl_{db_, env()};
};

}  // namespace paramdb::testing
