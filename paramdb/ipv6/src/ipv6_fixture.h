// Fixture of the IPv6 configuration tests: a fresh database under a private card root holding the
// routing-table name file of netconf's testdata, the recording command runner, a recording
// NetIoctl with the packet ports, a card clock that moves only when slept on, and the outside
// calls (health monitor, redundancy daemon, IPv4 side, port services) recorded as lines in order.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "kit/program.h"
#include "kit/stepping_clock.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/ipv6_port.h"
#include "paramdb/testing/op_trace.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/clock.h"
#include "platform/cmd.h"

namespace paramdb::testing {

// A test writes its parameters with the row helpers, hands db_ and env() to the code under test,
// and then reads runner_, net_ and calls_. GoogleTest builds a new object for each test, so no
// rows or records carry over.
class Ipv6Test : public ::testing::Test {
 public:
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body.
    ASSERT_TRUE(root_.ok());
    const std::string pool = kit::read_file(kit::source_dir() + "/paramdb/netconf/testdata/rt_tables");
    ASSERT_FALSE(pool.empty()) << "testdata not found below CARD_SOURCE_DIR";
    // An ofstream does not create directories, so this must come before the file is written.
    std::filesystem::create_directories(root_.path() + "/etc/iproute2");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test reads or edits it.
    std::ofstream(rt_tables_path()) << pool;
    net_.add_iface("eth2");
    net_.add_iface("eth3");
    net_.add_iface("bond0");
    db_.state.startup_loading = 0;
    db_.state.own_slot = 0;
    set<std::uint8_t>(1049, 0, 0, 1);  // card redundancy: card index 0 acts
  }

  // The callables capture this fixture, so the returned env must not be used after it. Each call
  // builds a new env, but all of them record into the same members.
  Ipv6Env env() {
    Ipv6Env e;
    e.net = &net_;
    // A duplicate of standard input serves as the socket: it is a real descriptor, and closing it
    // leaves descriptor 0 open. The flag is read when the socket is opened, so a test may change
    // it after env().
    e.open_socket = [this] { return socket_fails_ ? plat::UniqueFd() : plat::UniqueFd(::dup(0)); };
    e.hmon_eth_in_config = [this](int port, int flag) { return call("hmon_eth_in_config", port, flag); };
    e.hmon_set_eth_state = [this](int port, int state) { return call("hmon_set_eth_state", port, state); };
    e.hsbd_set_interface = [this](int port, int on) { return call("hsbd_set_interface", port, on); };
    // Written out because it takes a name as well as two numbers; the recorded line reads like
    // "bring_down_all_ipv4_vlan eth2 0 0".
    e.bring_down_all_ipv4_vlan = [this](const std::string& base, int card, int port) {
      calls_.push_back("bring_down_all_ipv4_vlan " + base + " " + std::to_string(card) + " " + std::to_string(port));
      return 0;
    };
    e.srvr_restart = [this](std::uint16_t card, std::uint16_t port) { return call("srvr_restart", card, port); };
    e.enforce_extended_mode_ports = [this](int flag) {
      calls_.push_back("enforce_extended_mode_ports " + std::to_string(flag));
    };
    e.clear_nonfixed_ipv6_vlan_rows = [this](std::uint16_t card, std::uint16_t port) {
      (void)call("clear_nonfixed_ipv6_vlan_rows", card, port);
    };
    e.reset_ipv6_ptp_profile = [this](std::uint16_t card, std::uint16_t port) {
      (void)call("reset_ipv6_ptp_profile", card, port);
    };
    return e;
  }
  // Records a line such as "hmon_set_eth_state 0 1" and reports 0, so the code under test does not
  // see these calls fail.
  int call(const char* what, int a, int b) {
    calls_.push_back(std::string(what) + " " + std::to_string(a) + " " + std::to_string(b));
    return 0;
  }

  template <class T>
  void set(std::uint16_t id, std::uint16_t card, std::uint16_t port, T v, std::uint16_t row = 0) {
    // The pointer leads into db_ itself. If it is null, the ASSERT leaves this helper before the
    // write, but the calling test goes on.
    T* p = param_element_as<T>(db_, id, card, port, row);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  template <class T>
  T get(std::uint16_t id, std::uint16_t card, std::uint16_t port, std::uint16_t row = 0) {
    // A missing element reads as T{}, so a zero result does not prove that the element exists.
    const T* p = param_element_as<T>(db_, id, card, port, row);
    return p != nullptr ? *p : T{};
  }
  // The port's own IPv6 Config (1178).
  void port_config(int card, int port, const char* address, std::uint8_t prefix, const char* gateway) {
    // The record starts zeroed, so whatever is not set here is 0, and the whole record replaces
    // what the port had.
    IpConfigV6Record r{};
    detail::set_field(r.address, address);
    r.prefix = prefix;
    detail::set_field(r.gateway, gateway);
    set<IpConfigV6Record>(1178, static_cast<std::uint16_t>(card), static_cast<std::uint16_t>(port), r);
  }
  // A fixed IPv6 VLAN row (1179) and its state (1182).
  void fixed_row(int card, int port, int row, std::uint16_t vlan_id, std::uint8_t priority, const char* address,
                 std::uint8_t prefix, const char* gateway, std::uint8_t on) {
    // Row and state are two parameters under the same card, port and row index; passing 0 for on
    // gives a configured VLAN that is switched off.
    VlanV6Record r{};
    r.vlan_id = vlan_id;
    r.priority = priority;
    detail::set_field(r.address, address);
    r.prefix = prefix;
    detail::set_field(r.gateway, gateway);
    const auto c = static_cast<std::uint16_t>(card);
    const auto p = static_cast<std::uint16_t>(port);
    const auto i = static_cast<std::uint16_t>(row);
    set<VlanV6Record>(1179, c, p, r, i);
    set<std::uint8_t>(1182, c, p, on, i);
  }
  // A non-fixed IPv6 VLAN row (1188).
  DynVlanV6Record nonfixed_row(int card, int port, int row, std::uint16_t vlan_id, std::uint8_t state,
                               const char* address, std::uint8_t prefix, const char* gateway, const char* route) {
    // Here the state is part of the record, unlike the fixed rows. Priority is 3 throughout, and
    // the copy returned lets a test compare against or reuse what was stored.
    DynVlanV6Record r{};
    r.vlan_id = vlan_id;
    r.priority = 3;
    r.state = state;
    detail::set_field(r.address, address);
    r.prefix = prefix;
    detail::set_field(r.gateway, gateway);
    detail::set_field(r.route, route);
    set<DynVlanV6Record>(1188, static_cast<std::uint16_t>(card), static_cast<std::uint16_t>(port), r,
                         static_cast<std::uint16_t>(row));
    return r;
  }
  // A log line that contains the text.
  bool logged(const std::string& part) const {
    for (const std::string& t : log_.texts()) {
      if (t.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string rt_tables_path() const { return root_.path() + "/etc/iproute2/rt_tables"; }
  // Reads the file anew on each call, so it shows the edits made since SetUp.
  std::string rt_tables() const { return kit::read_file(rt_tables_path()); }
  // Lets a test look at the next step alone. The database, the captured log and the table name
  // file keep their contents.
  void clear() {
    runner_.clear();
    net_.clear();
    calls_.clear();
  }

  // The order of these members matters: clock_ and runner_ come before the scoped objects that are
  // built from them, and destruction in reverse order removes those scoped objects first.
  kit::ScopedCardRoot root_;
  kit::SteppingClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
  kit::LogCapture log_;
  RecordingNetIoctl net_;
  Database db_;
  Lines calls_;
  // Set to true, it makes open_socket return an empty descriptor.
  bool socket_fails_ = false;
};

// Addresses of the tests, in parameter form and as text.
inline constexpr const char* kZeros = "00000000000000000000000000000000";
// The records take this hexadecimal form, while commands show the text form. Port and VLAN lie in
// different /64 networks, 2001:db8:1:: and 2001:db8:64::, so a mix-up shows in the recorded lines.
inline constexpr const char* kPortAddr = "20010DB8000100000000000000000010";  // 2001:db8:1::10
inline constexpr const char* kPortGw = "20010DB8000100000000000000000001";    // 2001:db8:1::1
inline constexpr const char* kVlanAddr = "20010DB8006400000000000000000010";  // 2001:db8:64::10
inline constexpr const char* kVlanGw = "20010DB8006400000000000000000001";    // 2001:db8:64::1

}  // namespace paramdb::testing
