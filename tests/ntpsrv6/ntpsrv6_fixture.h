// The fixture of ntpsrv6's end-to-end tests: the real program below a private card root, its
// configuration answered by the fake parameter daemon from a table (a plain NTP server of card
// 0, the management card's holdover time included), the FPGA model of the root, and the card's
// packet port eth2 (and eth2.100, standing for a VLAN interface, which this kernel cannot make)
// as veths in a network namespace of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "korv_ntp.h"
#include "platform/cmd.h"
#include "platform/fpga.h"

namespace ntpsrv6_test {

struct Row {
  int id, ind1, ind2, ind3;
  std::string value;
};

inline constexpr const char* kPlainConfig = "FD000000000000000000000000000111,64,FD000000000000000000000000000001";
inline constexpr const char* kVlanConfig = "FD000000000000000000000000000222,64,FD000000000000000000000000000001";
inline constexpr int kReadyMs = 30000;
inline constexpr const char* kCardAddress = "fd00::111";
inline constexpr const char* kLanAddress = "fd00::100";

inline int run(const std::vector<std::string>& argv) { return kit::run_program(argv).exit_code; }

class Ntpsrv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    ASSERT_TRUE(root_.ok());
    std::filesystem::create_directories(root_.path() + "/dev");
    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    ASSERT_TRUE(params_.start());
    plainServer();
    ns_ = "ntp" + std::to_string(::getpid());
    (void)run({"ip", "netns", "del", ns_});
    ASSERT_EQ(run({"ip", "netns", "add", ns_}), 0);
    const struct {
      const char* name;
      const char* peer;
      const char* mac;
    } links[] = {{"eth2", "peer2", "02:11:22:33:44:55"}, {"eth2.100", "peer100", "02:11:22:33:44:66"}};
    for (const auto& l : links) {
      ASSERT_EQ(run({"ip", "-n", ns_, "link", "add", l.name, "type", "veth", "peer", "name", l.peer}), 0);
      ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", l.name, "address", l.mac}), 0);
      ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", l.name, "up"}), 0);
      ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", l.peer, "up"}), 0);
    }
    ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", "lo", "up"}), 0);
    // The plain configuration's address on the port: the probe binds its socket to it.
    ASSERT_EQ(run({"ip", "-n", ns_, "addr", "add", std::string(kCardAddress) + "/64", "dev", "eth2", "nodad"}), 0);
  }
  void TearDown() override {
    if (::geteuid() != 0) {
      return;
    }
    daemon_.stop();
    params_.stop();
    (void)run({"ip", "netns", "del", ns_});
  }

  // A plain NTP server on engine 0: active card 0, locked to GPS, DSCP 46, no leap pending.
  void plainServer() {
    const std::vector<Row> rows = {
        {1057, 0, 0, 0, "0"},
        {1047, 0, 0, 0, "2"},
        {1058, 0, 0, 0, "0"},
        {1058, 0, 1, 0, "0"},
        {1006, 0, 0, 0, "0"},
        {1009, 0, 0, 0, "0"},
        {1075, 0, 0, 0, "2"},
        {1011, 0, 0, 0, "1"},
        {1178, 0, 0, 0, kPlainConfig},
        {1120, 0, 0, 0, "1"},
        {1123, 0, 0, 0, "64"},
        {1122, 0, 0, 0, "1"},
        {1121, 0, 0, 0, "46"},
        {2037, 0, 0, 0, "1"},
        {115, 0, 0, 0, "0"},
        {1053, 0, 0, 0, "0"},
        {2002, 0, 0, 0, "0"},
        {2025, 0, 0, 0, "4"},
        {1119, 0, 0, 0, "1"},
        {1126, 0, 0, 0, "20000"},
        {1155, 0, 0, 0, "90"},
        {1129, 0, 0, 0, "0"},
        {1128, 0, 0, 0, "2"},
        {1134, 0, 0, 0, "1"},
        {1152, 0, 0, 0, "FD000000000000000000000000000999"},
        {1140, 0, 0, 0, "100"},
        {1130, 0, 0, 0, "100"},
    };
    set(rows);
    for (int row = 0; row < 16; ++row) {
      params_.set(1182, 0, 0, row, "0");
    }
    for (int row = 0; row < 482; ++row) {
      params_.set(1193, 0, 0, row, "0");
    }
  }
  void set(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      params_.set(r.id, r.ind1, r.ind2, r.ind3, r.value);
    }
  }

  // Starts the program (under this name: ntpsrv6 or ntpsrv61) in the namespace, in debug mode
  // (or with the option given).
  bool start(const std::string& name = "ntpsrv6", const std::string& option = "-d") {
    // A log of its own for each start, so that no line of an earlier run counts.
    return daemon_.start({"/usr/bin/ip", "netns", "exec", ns_, kit::program(name), option},
                         {{"CARD_ROOT", root_.path()}},
                         root_.path() + "/" + name + "-" + std::to_string(++starts_) + ".log");
  }
  // Waits until the daemon is ready (its line printed and its management socket answering; the
  // management thread may take its socket after the line on a loaded machine) or has ended.
  bool ready(int instance = 0) {
    const std::string line = "ntpsrv6" + std::to_string(instance) + " is ready.";
    if (!kit::wait_until([&] { return daemon_.log().find(line) != std::string::npos || !daemon_.running(); },
                         kReadyMs) ||
        daemon_.log().find(line) == std::string::npos) {
      return false;
    }
    const auto request_instance = static_cast<std::uint16_t>(instance + 2);
    return kit::wait_until(
               [&] {
                 std::uint8_t status = 0;
                 return NTP_getDaemonStatus(request_instance, &status) == 0 || !daemon_.running();
               },
               kReadyMs) &&
           daemon_.running();
  }
  // Waits until the daemon ended by itself; its exit status (-1 when it still runs).
  int ended() {
    (void)kit::wait_until([&] { return !daemon_.running(); }, kReadyMs);
    return daemon_.running() ? -1 : daemon_.exit_status();
  }

  kit::ScopedCardRoot root_;
  plat::fpga::Model* model_ = nullptr;
  fakes::FakeParamd params_;
  kit::ChildProgram daemon_;
  std::string ns_;
  int starts_ = 0;
};

// The card's port in line with the packet-engine stand-in (pe-emu): its veth's far end (peer2)
// and w2, whose far end lan0 (fd00::100) is in a "lan" namespace of the test's own, where a real
// NTP peer runs.
class Ntpsrv6LanTest : public Ntpsrv6Test {
 protected:
  void SetUp() override {
    Ntpsrv6Test::SetUp();
    if (IsSkipped()) {
      return;
    }
    lan_ = ns_ + "l";
    (void)run({"ip", "netns", "del", lan_});
    ASSERT_EQ(run({"ip", "netns", "add", lan_}), 0);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", ns_, "link", "add", "w2", "type", "veth", "peer", "name", "lan0", "netns", lan_},
             {"ip", "-n", lan_, "addr", "add", std::string(kLanAddress) + "/64", "dev", "lan0", "nodad"},
             {"ip", "-n", ns_, "link", "set", "w2", "up"},
             {"ip", "-n", lan_, "link", "set", "lan0", "up"},
             {"ip", "-n", lan_, "link", "set", "lo", "up"},
         }) {
      ASSERT_EQ(run(step), 0) << plat::command_text(step);
    }
    // The card's clock on the PTP timescale, as card-sim runs it: the engine's NTP timebase
    // gives UTC again.
    model_->set_tod_offset_ns((static_cast<std::int64_t>(model_->leap_count()) + 19) * 1'000'000'000);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      emu_.stop();
      daemon_.stop();
      (void)run({"ip", "netns", "del", lan_});
    }
    Ntpsrv6Test::TearDown();
  }

  // The engine stand-in between the card's port and the lan.
  void startEngine() {
    ASSERT_TRUE(emu_.start({kit::find_program("ip"), "netns", "exec", ns_, kit::program("pe-emu"), "-d", "peer2", "w2"},
                           {{"CARD_ROOT", root_.path()}}, root_.path() + "/pe-emu.out"));
    ASSERT_TRUE(emu_.wait_for_log("ready", 10000)) << emu_.log();
  }
  // The daemon, then the engine stand-in.
  void startCard() {
    ASSERT_TRUE(start());
    ASSERT_TRUE(ready()) << daemon_.log();
    ASSERT_NO_FATAL_FAILURE(startEngine());
  }

  std::string lan_;
  kit::ChildProgram emu_;
};

}  // namespace ntpsrv6_test
