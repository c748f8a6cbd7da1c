// Packet service selection: a SET of the packet service through its bound act, with the driver's
// class, the redundancy daemon's calls, the stop of the old service and the start of the new one
// as recorded; the act's refusals; the start-up launch with the services settling on the virtual
// clock; the loopback switches; the SyncE restart; and the extended-mode act.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kit/program.h"
#include "paramdb/callbacks.h"
#include "portsvc_fixture.h"

namespace paramdb {
namespace {

using testing::check_none;
using testing::Lines;
using testing::PortServiceTest;
using testing::stop_all;
using testing::operator+;

class PacketServiceTest : public PortServiceTest {
 protected:
  void SetUp() override {
    PortServiceTest::SetUp();
    ASSERT_EQ(register_port_service_actions(db_, ps_), 0);
  }
  int set_service(std::uint16_t card, std::uint16_t port, std::uint8_t service) {
    return run_param_action(db_, *find_param(1075), card, port, 0, &service);
  }
  std::string loop(const std::string& ifname) {
    std::ifstream in(root_.path() + "/proc/sys/net/ipv4/conf/" + ifname + "/loop");
    std::string v;
    in >> v;
    return v;
  }
  void make_loop_files() {
    for (const char* i : {"eth2", "eth3", "eth2.0", "eth3.0", "eth2.7"}) {
      std::filesystem::create_directories(root_.path() + "/proc/sys/net/ipv4/conf/" + i);
    }
  }
};

// Port 0 goes from the PTP grandmaster to the NTP server: the driver hears of the NTP class, the
// redundancy daemon of the service, the grandmaster's stop worker stops every service of the
// instance, and the NTP start worker stops them again, clears the instance and starts ntp0.
TEST_F(PacketServiceTest, SetOfPortZeroStopsClearsAndStarts) {
  make_loop_files();
  const std::int64_t start = clock_.now_ns();
  EXPECT_EQ(set_service(0, 0, 2), 0);
  EXPECT_EQ(net_.lines(), Lines{"PRIVATE 0x89f2 eth2 1"});
  EXPECT_EQ(calls(), (Lines{"packet_service 0 2", "ptp_up 0 0"}));
  EXPECT_EQ(workers(), (Lines{"ptp_stop_thread 0", "ntp_start_thread 0"}));
  EXPECT_EQ(runner_.lines(), stop_all(0) + stop_all(0) + check_none(0) + check_none(0) + Lines{"service start ntp0"});
  // The workers ran in the act's thread here; the act itself waits 1 s and then 8 s.
  EXPECT_GE((clock_.now_ns() - start) / 1000000, 9000);
  EXPECT_TRUE(db_.state.ntp_limit_update_pending.load());
  EXPECT_EQ(loop("eth2"), "0");
  EXPECT_EQ(get<std::uint8_t>(1093, 0, 0), 0);
}

TEST_F(PacketServiceTest, Refusals) {
  struct Case {
    const char* what;
    std::function<void(PacketServiceTest&)> setup;
    std::uint16_t card, port;
    std::uint8_t service;
    int result;
    const char* log;  // part of a logged line, or nullptr
  };
  const Case cases[] = {
      {"extended mode: probe on port 0", [](PacketServiceTest& t) { t.set<std::uint8_t>(1151, 0, 0, 1); }, 0, 0, 1, -6,
       nullptr},
      {"extended mode: grandmaster on port 1", [](PacketServiceTest& t) { t.set<std::uint8_t>(1151, 0, 0, 1); }, 0, 1,
       0, -6, nullptr},
      {"VLAN mode, NTP VLAN not on the port", [](PacketServiceTest& t) { t.set<std::uint8_t>(1009, 0, 1, 1); }, 0, 1, 2,
       -3, "istate_act_packet_service, NTP server, failed istate_util,"},
      {"VLAN mode, probe VLAN 0",
       [](PacketServiceTest& t) {
         t.set<std::uint8_t>(1009, 0, 0, 1);
         t.set<std::uint16_t>(1089, 0, 0, 0);
       },
       0, 0, 1, -3, "istate_act_packet_service, PTP probe, failed istate_util,"},
      {"VLAN mode, multicast grandmaster without its VLAN",
       [](PacketServiceTest& t) {
         t.set<std::uint8_t>(1009, 0, 0, 1);
         t.set<std::uint8_t>(1024, 0, 0, 1);
       },
       0, 0, 0, -3, "istate_act_packet_service, PTP GM, failed istate_util,"},
      {"redundancy daemon fails", [](PacketServiceTest& t) { t.hsbd_result_ = -1; }, 0, 1, 3, -1,
       "istate_act_packet_service, hsbd_packet_service, failed istate_util,"},
      // (the driver's refusal stays for the rest of the fixture: last)
      {"driver refuses the class", [](PacketServiceTest& t) { t.net_.fail("PRIVATE"); }, 0, 0, 2, -1,
       "istate_act_packet_service, KORVSIOCSCPT, failed istate_util,"},
  };
  run_workers_ = false;
  for (const Case& c : cases) {
    fill_param_stores(db_);
    db_.state.startup_loading = 0;
    hsbd_result_ = 0;
    c.setup(*this);
    clear();
    log_.clear();
    EXPECT_EQ(set_service(c.card, c.port, c.service), c.result) << c.what;
    EXPECT_TRUE(workers().empty()) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.what;
    }
  }
}

TEST_F(PacketServiceTest, AcceptedWithoutEffectOrWithoutVlanCheck) {
  run_workers_ = false;
  // Card redundancy on: card index 1 is stored without effect; so is anything during a restore.
  EXPECT_EQ(set_service(1, 0, 2), 0);
  db_.state.restore_running = true;
  EXPECT_EQ(set_service(0, 0, 2), 0);
  db_.state.restore_running = false;
  EXPECT_TRUE(workers().empty());
  EXPECT_TRUE(net_.lines().empty());
  // VLAN mode with a unicast grandmaster profile: no VLAN check.
  set<std::uint8_t>(1009, 0, 0, 1);
  EXPECT_EQ(set_service(0, 0, 0), 0);
  EXPECT_EQ(workers(), (Lines{"ptp_stop_thread 0", "ptp_start_thread 0"}));
  // Extended mode accepts the NTP server on port 1.
  clear();
  set<std::uint8_t>(1009, 0, 0, 0);
  set<std::uint8_t>(1151, 0, 0, 1);
  EXPECT_EQ(set_service(0, 1, 2), 0);
  EXPECT_EQ(workers(), (Lines{"ptp_stop_thread 1", "ntp_start_thread 1"}));
}

TEST_F(PacketServiceTest, DisabledPortStopsOnly) {
  run_workers_ = false;
  set<std::uint8_t>(1011, 0, 1, 0);
  set<std::uint8_t>(1075, 0, 1, 1);
  const std::int64_t start = clock_.now_ns();
  EXPECT_EQ(set_service(0, 1, 3), 0);
  EXPECT_EQ((clock_.now_ns() - start) / 1000000, 1000);
  EXPECT_EQ(workers(), Lines{"probe_stop_thread 1"});
}

TEST_F(PacketServiceTest, BondedPortsAndTheOtherPortsNtpLimit) {
  run_workers_ = false;
  set<std::uint8_t>(1050, 0, 0, 1);
  EXPECT_EQ(set_service(0, 1, 2), 0);
  EXPECT_TRUE(net_.lines().empty());
  clear();
  EXPECT_EQ(set_service(0, 0, 0), 0);
  EXPECT_EQ(net_.lines(), (Lines{"PRIVATE 0x89f2 eth2 0", "PRIVATE 0x89f2 eth3 0"}));
  EXPECT_EQ(calls(), Lines{"packet_service 0 0"});

  // Not bonded, port 1 an enabled NTP server: its daemon (instance 3) gets the request limit.
  set<std::uint8_t>(1050, 0, 0, 0);
  set<std::uint8_t>(1075, 0, 1, 2);
  clear();
  EXPECT_EQ(set_service(0, 0, 1), 0);
  EXPECT_EQ(calls(), (Lines{"packet_service 0 1", "ntp_limit 3 120000"}));
}

TEST_F(PacketServiceTest, ProfileRepairs) {
  run_workers_ = false;
  set<std::uint8_t>(1177, 0, 0, 1);
  set<std::uint8_t>(1024, 0, 0, 2);
  EXPECT_EQ(set_service(0, 0, 0), 0);
  EXPECT_EQ(get<std::uint8_t>(1024, 0, 0), 0);
  EXPECT_TRUE(logged("istate_act_packet_service, PTP GM, reverted back, istate_util,"));

  set<std::uint8_t>(1102, 0, 1, 2);
  EXPECT_EQ(set_service(0, 1, 1), 0);
  EXPECT_EQ(get<std::uint8_t>(1102, 0, 1), 0);
  EXPECT_TRUE(logged("PTP Probe, not allow hybrid profile, reverted back, istate_util,"));

  set<std::uint8_t>(1102, 0, 0, 1);
  EXPECT_EQ(set_service(0, 0, 1), 0);
  EXPECT_EQ(get<std::uint8_t>(1102, 0, 0), 0);
  EXPECT_TRUE(logged("PTP Probe, IPV6, not allow default profile, reverted back, istate_util,"));
}

// The start-up launch: each enabled port's start worker, then the services settle 8 s of card time;
// a disabled port returns at once.
TEST_F(PacketServiceTest, StartupLaunchSettles) {
  run_workers_ = false;
  plat::VirtualClock manual(false);
  plat::ScopedClock scoped(manual);
  set<std::uint8_t>(1075, 0, 1, 2);
  for (int port : {0, 1}) {
    std::thread launcher([&] { ps_.start_port_service(port); });
    manual.wait_for_sleepers(1);
    EXPECT_TRUE(db_.state.services_settling.load()) << port;
    manual.advance_ms(7999);
    EXPECT_TRUE(db_.state.services_settling.load()) << port;
    manual.advance_ms(1);
    launcher.join();
    EXPECT_FALSE(db_.state.services_settling.load()) << port;
  }
  EXPECT_EQ(workers(), (Lines{"ptp_start_thread 0", "ntp_start_thread 1"}));

  clear();
  set<std::uint8_t>(1011, 0, 1, 0);
  ps_.start_port_service(1);
  EXPECT_TRUE(workers().empty());
}

TEST_F(PacketServiceTest, SwitchLaunchers) {
  run_workers_ = false;
  ps_.switch_port_to_ntp(0);
  EXPECT_EQ(workers(), (Lines{"ptp_stop_thread 0", "probe_stop_thread 0", "ntp_stop_thread 0", "ntp_start_thread 0"}));
  clear();
  ps_.switch_port_to_ptp(1);
  EXPECT_EQ(workers(), (Lines{"probe_stop_thread 1", "ntp_stop_thread 1", "ptp_start_thread 1"}));
}

TEST_F(PacketServiceTest, LoopbackSwitches) {
  make_loop_files();
  param_element_as<VlanRecord>(db_, 1012, 0, 0, 0)->vlan_id = 7;
  EXPECT_EQ(ps_.apply_loopback_sysctl(0, 3), 0);
  EXPECT_EQ(loop("eth2"), "1");
  EXPECT_EQ(loop("eth3"), "1");
  EXPECT_EQ(loop("eth2.7"), "1");
  EXPECT_EQ(loop("eth3.0"), "1");
  EXPECT_EQ(ps_.apply_loopback_sysctl(2, 0), 0);
  EXPECT_EQ(loop("eth2"), "0");
  EXPECT_EQ(loop("eth2.7"), "0");
  EXPECT_TRUE(runner_.lines().empty());
}

TEST_F(PacketServiceTest, SyncERestart) {
  runner_.on({"service", "stop", "syncE"}, 1);
  ps_.start_synce_restart_thread();
  EXPECT_EQ(runner_.lines(), (Lines{"service stop syncE", "service start syncE"}));
  EXPECT_TRUE(log_.contains("Stopping syncE failed"));
}

class ExtendedModeTest : public PacketServiceTest {
 protected:
  void SetUp() override {
    PacketServiceTest::SetUp();
    register_param_action(db_, "istate_act_ip_restart",
                          [this](std::uint16_t, std::uint16_t port, std::uint16_t, const void*) {
                            restarts_.push_back(port);
                            runner_.run(plat::CommandSpec{{"ip-restart", std::to_string(port)}});
                            return 0;
                          });
  }
  int set_mode(std::uint16_t card, std::uint8_t v) { return run_param_action(db_, *find_param(1151), card, 0, 0, &v); }
  std::vector<int> restarts_;
};

TEST_F(ExtendedModeTest, NotReady) {
  struct Case {
    const char* what;
    std::function<void(ExtendedModeTest&)> setup;
    const char* log;
  };
  const Case cases[] = {
      {"IP versions differ", [](ExtendedModeTest& t) { t.set<std::uint8_t>(1177, 0, 0, 1); },
       "ip_version not the same, 1, 0"},
      {"VLAN mode on port 1", [](ExtendedModeTest& t) { t.set<std::uint8_t>(1009, 0, 1, 1); },
       "vlan_mode is not disabled, 0, 1"},
      {"card 1's ports bonded", [](ExtendedModeTest& t) { t.set<std::uint8_t>(1050, 1, 0, 1); },
       "redund_port is not disabled, 0, 1"},
  };
  for (const Case& c : cases) {
    fill_param_stores(db_);
    db_.state.startup_loading = 0;
    c.setup(*this);
    log_.clear();
    EXPECT_EQ(set_mode(0, 1), -7) << c.what;
    EXPECT_TRUE(log_.contains(c.log)) << c.what;
    EXPECT_EQ(get<std::uint8_t>(1151, 0, 0), 0) << c.what;
    EXPECT_TRUE(restarts_.empty()) << c.what;
  }
  // During the start-up's configuration load nothing is done.
  fill_param_stores(db_);
  db_.state.startup_loading = 1;
  EXPECT_EQ(set_mode(0, 1), 0);
  EXPECT_EQ(get<std::uint8_t>(1075, 0, 1), 0);
}

TEST_F(ExtendedModeTest, EnableOnAnIpv6CardAndDisable) {
  set<std::uint8_t>(1177, 0, 0, 1);
  set<std::uint8_t>(1177, 0, 1, 1);
  set<std::uint8_t>(1024, 0, 1, 3);
  EXPECT_EQ(set_mode(0, 1), 0);
  EXPECT_EQ(get<std::uint8_t>(1151, 0, 0), 1);
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 0), 1000u);
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 1), 1000u);
  EXPECT_EQ(get<std::uint8_t>(1024, 0, 1), 0);
  EXPECT_EQ(get<std::uint8_t>(1075, 0, 0), 0);
  EXPECT_EQ(get<std::uint8_t>(1075, 0, 1), 2);
  EXPECT_TRUE(db_.state.ip_version_mark.load());
  EXPECT_EQ(restarts_, (std::vector<int>{0, 1}));
  // The IPv6 support is loaded before the first port's restart, once.
  const Lines lines = runner_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "depmod -a");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "depmod -a"), 1);
  EXPECT_EQ(lines.back(), "ip-restart 1");
  EXPECT_TRUE(log_.contains("extended-mode, enabled, port=1, ip_version=1"));

  restarts_.clear();
  EXPECT_EQ(set_mode(0, 0), 0);
  EXPECT_EQ(get<std::uint8_t>(1151, 0, 0), 0);
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 0), 500u);
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 1), 500u);
  EXPECT_EQ(get<std::uint8_t>(1075, 0, 1), 0);
  EXPECT_EQ(restarts_, (std::vector<int>{0, 1}));
  EXPECT_TRUE(log_.contains("extended-mode, disabled, port=0, ip_version=1"));
}

}  // namespace
}  // namespace paramdb
