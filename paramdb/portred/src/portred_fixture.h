// Fixture of the port-redundancy and link-setting tests: a fresh database under a private card
// root with the FPGA model, a virtual clock, and one operation list in call order of everything a
// switch does outside: the interface requests (as the recording NetIoctl writes them), the
// commands ("run ..."), the worker threads started ("worker ptp_stop_thread 0", not run), and the
// calls of the environment's hooks ("hmon_eth_in_config 0 1", "ipv4_plain eth2 0 0", ...).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/port_redundancy.h"
#include "paramdb/port_services.h"
#include "paramdb/testing/op_trace.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fpga.h"

namespace paramdb::testing {

class PortRedTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    for (const char* n : {"eth2", "eth3", "bond0"}) {
      rec_.add_iface(n).flags = 0x1043;  // up, broadcast, running, multicast
    }
    // The port acts answer 0 without doing anything while this is non-zero, so it must be cleared
    // before a test can see them work.
    db_.state.startup_loading = 0;
    // The line is added before the outcome is decided, so a worker that fails to start is in the
    // trace too. The empty() test matters because find("") matches at position 0, and without it
    // an empty failing_worker_ would fail every start.
    db_.workers.set_starter([this](const std::string& name, std::function<void()>) {
      trace_.add("worker " + name);
      return failing_worker_.empty() || name.find(failing_worker_) == std::string::npos;
    });
    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    const int fd = plat::fpga::open_device();
    ASSERT_GE(fd, 0);
    db_.state.fpga_fd = fd;
  }
  void TearDown() override { plat::fpga::close_device(db_.state.fpga_fd.load()); }

  PortServiceEnv port_service_env() {
    // These daemon and NTP calls succeed and leave no trace line, so calls that ps_ makes through
    // its own environment are not seen in the trace.
    PortServiceEnv e;
    e.hsbd_ptp_up = [](int, int) { return 0; };
    e.hsbd_packet_service = [](int, int) { return 0; };
    e.ntp_request_limit = [](std::uint16_t, std::uint32_t) { return 0; };
    e.net = &net_;
    e.ipv6 = &ipv6_;
    return e;
  }
  template <class... A>
  static std::string line(const char* name, A... args) {
    // The fold appends the arguments from left to right, each after a space: line("link_state",
    // "eth2") gives "link_state eth2".
    std::string s = name;
    ((s += " " + to_text(args)), ...);
    return s;
  }
  static std::string to_text(const std::string& s) { return s; }
  // Without this overload a C string would convert to bool rather than to std::string, and would
  // print as "recreate".
  static std::string to_text(const char* s) { return s; }
  static std::string to_text(int v) { return std::to_string(v); }
  static std::string to_text(bool v) { return v ? "recreate" : "once"; }

  PortRedundancyEnv env() {
    PortRedundancyEnv e;
    e.net = &net_;
    e.ports = &ps_;
    e.hsbd_set_redundancy = [this](int v) { return hook(line("hsbd_set_redundancy", v)); };
    e.hsbd_set_bonding = [this](int v) { return hook(line("hsbd_set_bonding", v)); };
    e.hsbd_set_interface = [this](int p, int v) { return hook(line("hsbd_set_interface", p, v)); };
    e.hmon_eth_in_config = [this](int p, int v) { return hook(line("hmon_eth_in_config", p, v)); };
    e.hmon_set_eth_state = [this](int p, int v) { return hook(line("hmon_set_eth_state", p, v)); };
    // The flag is stored even when ccom_status_ reports a failure, so a test can combine the two
    // freely.
    e.ccom_set_ipaddr_set = [this](std::uint8_t set, std::uint8_t* result) {
      *result = ccom_flag_;
      return hook(line("ccom_set_ipaddr_set", static_cast<int>(set)), ccom_status_);
    };
    e.get_iface_link_state = [this](const std::string& n) {
      return hook(line("link_state", n), n == "eth2" ? link_[0] : link_[1]);
    };
    e.send_gratuitous_arp = [this](const std::string& f) { return hook(line("arp", f)); };
    // Row 1049 is read at the moment of the call, so the trace shows whether it was changed before
    // or after the save.
    e.save_config = [this] { hook(line("save_config", static_cast<int>(get<std::uint8_t>(1049, 0, 0)))); };
    e.restore_config = [this](std::uint8_t mode) {
      return hook(line("restore_config", static_cast<int>(mode), static_cast<int>(get<std::uint8_t>(1049, 0, 0))),
                  restore_result_);
    };
    e.ipv4_plain_bringup = [this](const std::string& b, const IpConfigRecord& cfg) {
      hook(line("ipv4_plain", b, std::string(cfg.address)));
    };
    e.ipv4_fixed_vlan_bringup = [this](const std::string& b, const VlanRecord& r, bool re) {
      hook(line("ipv4_fixed", b, static_cast<int>(r.vlan_id), re));
    };
    e.ipv4_nonfixed_vlan_bringup = [this](const std::string& b, const DynVlanRecord& r, bool re) {
      hook(line("ipv4_nonfixed", b, static_cast<int>(r.vlan_id), re));
    };
    e.istate_change_ipv6_port_ip = [this](const std::string& n, int c, int p) {
      return hook(line("ipv6_port_ip", n, c, p));
    };
    // The trace has card and port before the row, unlike the parameters: row 2 of card 0, port 1
    // gives "ipv6_fixed eth3 0 1 2 recreate". The line is built before re is cleared, so it shows
    // the caller's value.
    e.add_ipv6_vlan_iface = [this](const std::string& b, int row, int c, int p, bool& re) {
      hook(line("ipv6_fixed", b, c, p, row, re));
      re = false;
      return 0;
    };
    e.add_ipv6_nonfixed_vlan_iface = [this](const std::string& b, int row, int c, int p, bool& re) {
      hook(line("ipv6_nonfixed", b, c, p, row, re));
      re = false;
      return 0;
    };
    e.enable_ipv6_vlan_loop = [this] { hook("ipv6_vlan_loop"); };
    return e;
  }
  int hook(const std::string& text, int result = 0) {
    trace_.add(text);
    return result;
  }

  template <class T>
  void set(std::uint16_t id, std::uint16_t card, std::uint16_t port, T v, std::uint16_t row = 0) {
    // A fatal assertion leaves only this helper; the test itself goes on.
    T* p = param_element_as<T>(db_, id, card, port, row);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  template <class T>
  T get(std::uint16_t id, std::uint16_t card, std::uint16_t port, std::uint16_t row = 0) {
    const T* p = param_element_as<T>(db_, id, card, port, row);
    // A missing element reads as T{}, so a zero here does not prove that the row exists.
    return p != nullptr ? *p : T{};
  }
  // A fixed IPv4 VLAN row with its state, and a non-fixed row in use.
  void fixed_vlan(int card, int port, int row, std::uint16_t id, bool on) {
    VlanRecord* r = param_element_as<VlanRecord>(db_, 1012, card, port, row);
    ASSERT_NE(r, nullptr);
    r->vlan_id = id;
    // A fixed row keeps its on state in a separate parameter at the same row index, while a
    // non-fixed row carries it in the record.
    set<std::uint8_t>(1015, card, port, on ? 1 : 0, row);
  }
  void nonfixed_vlan(int card, int port, int row, std::uint16_t id, bool in_use) {
    DynVlanRecord* r = param_element_as<DynVlanRecord>(db_, 1135, card, port, row);
    ASSERT_NE(r, nullptr);
    r->vlan_id = id;
    r->state = in_use ? 1 : 0;
  }
  void fixed_vlan_v6(int card, int port, int row, std::uint16_t id, bool on) {
    VlanV6Record* r = param_element_as<VlanV6Record>(db_, 1179, card, port, row);
    ASSERT_NE(r, nullptr);
    r->vlan_id = id;
    set<std::uint8_t>(1182, card, port, on ? 1 : 0, row);
  }
  bool logged(const std::string& part) const {
    for (const std::string& t : log_.texts()) {
      if (t.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  Lines trace() const { return trace_.lines(); }
  // Called after the preparation, this leaves only the step under test in the trace and the log.
  void clear() {
    trace_.clear();
    log_.clear();
  }

  kit::ScopedCardRoot root_;
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  OpTrace trace_;
  plat::RecordingRunner runner_;
  TracingRunner tracing_runner_{runner_, trace_, "run "};
  plat::ScopedRunner scoped_runner_{tracing_runner_};
  kit::LogCapture log_;
  RecordingNetIoctl rec_;
  TracingNetIoctl net_{rec_, trace_};
  Ipv6Support ipv6_;
  Database db_;
  plat::fpga::Model* model_ = nullptr;
  std::string failing_worker_;  // worker threads whose name contains it cannot be created
  int link_[2] = {1, 1};
  int ccom_status_ = 0;
  std::uint8_t ccom_flag_ = 0;
  int restore_result_ = 0;
  // ps_ and pr_ stay last, in this order: their environments hold pointers to net_, ipv6_ and ps_,
  // and members are destroyed in reverse order.
  PortServiceControl ps_{db_, port_service_env()};
  PortRedundancy pr_{db_, env()};
};

}  // namespace paramdb::testing
