// The fixture of ucgm6's end-to-end tests. The card's parameter daemon is its request server with its real store,
// validators and configuration reader, running in this test process below a private card root;
// each case writes its parameter set as the card's configuration and answers the live rows (the
// card's state: effective card, port, standby, oscillator ...) itself. ucgm6 runs in a network
// namespace of the test's own, where eth2 is one end of a veth pair with the port's address, so
// its PTP sockets bind as on the card and nothing leaves the namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/unprivileged.h"
#include "kit/wait.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/server.h"
#include "paramdb/testing/in_process_paramd.h"
#include "platform/alarm_store.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/hash.h"
#include "ptpgm/ptp_wire.h"
#include "ptpgm/testing/client_signaling.h"

namespace ucgm6_test {

// The card's live values (rows the parameter daemon computes when asked), by parameter id.
using paramdb::testing::InProcessParamd;

// The card's live rows, answered by the test, and the stored rows read through a getter.
constexpr InProcessParamd::Row kLiveRows[] = {
    {"istate_read_effective_card_id", 1057},    {"istate_read_ptp_port", 1047},
    {"istate_read_active_packet_engine", 1058}, {"istate_read_ioc_standby", 1006},
    {"istate_read_holdover_time", 2038},        {"istate_read_oscillator_type", 2037},
    {"istate_read_shifted_ptp_dscp", 1096},     {"istate_read_ptp_ovrd_config_items", 1198},
    {"istate_read_curr_link_speed", 1067},
};
constexpr InProcessParamd::Row kStoredRows[] = {
    {"istate_read_leap_sec", 1000},
    {"istate_read_ptp_max_clients", 1023},
    {"clock_id_from_mac", 1025},
    {"istate_read_current_timescale", 1060},
    {"istate_read_ptp_reflector_vlanid", 1160},
    {"istate_read_ptp_unicast_lease_extension", 1163},
    {"istate_read_current_ipv6_vlan_config", 1183},
};

// The live values of a plain card: engine 0 on eth2, active, a GPS oscillator.
const std::map<int, std::string> kPlainCard = {
    {1057, "0"}, {1047, "2"}, {1058, "0"}, {1006, "0"},
    {2038, "0"}, {2037, "1"}, {1096, "0"}, {1198, "6,33,25600,32,1,1,1,1"},
    {1067, "2"},
};

// The port's own address in the card's configuration ("IPv6 Config" of card 0, port 0).
constexpr char kPortConfig[] = "1178\t0\t0\t0\tFD000000000000000000000000000111,64,00000000000000000000000000000000\n";

inline int run(const std::vector<std::string>& argv) { return kit::run_program(argv).exit_code; }

// Sends a message from a client's socket to the grandmaster's event port: UDP 320 of the port's
// address fd00::111.
inline void send_to_grandmaster(int fd, std::span<const std::uint8_t> message) {
  sockaddr_in6 gm{};
  gm.sin6_family = AF_INET6;
  gm.sin6_port = htons(320);
  ::inet_pton(AF_INET6, "fd00::111", &gm.sin6_addr);
  (void)::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&gm), sizeof gm);
}

class Ucgm6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    ASSERT_TRUE(root_.ok());
    std::filesystem::create_directories(root_.path() + "/dev");
    fresh_database();
    // The card's port: eth2 (with a MAC of its own and the configured address) in a namespace.
    ns_ = "gm" + std::to_string(::getpid());
    ASSERT_EQ(run({"ip", "netns", "add", ns_}), 0);
    ASSERT_EQ(run({"ip", "-n", ns_, "link", "add", "eth2", "type", "veth", "peer", "name", "peer2"}), 0);
    ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", "eth2", "address", "02:11:22:33:44:55"}), 0);
    ASSERT_EQ(run({"ip", "-n", ns_, "addr", "add", "fd00::111/64", "dev", "eth2", "nodad"}), 0);
    for (const char* dev : {"lo", "eth2", "peer2"}) {
      ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", dev, "up"}), 0);
    }
  }
  void TearDown() override {
    program_.stop();
    if (!far_.empty()) {
      (void)run({"ip", "netns", "del", far_});
    }
    (void)run({"ip", "netns", "del", ns_});
    paramd_.reset();
  }

  // A fresh parameter daemon in this process: a new database, the plain card's live values.
  void fresh_database() {
    paramd_.reset();
    paramd_ = std::make_unique<InProcessParamd>(kLiveRows, kStoredRows, kPlainCard);
    ASSERT_TRUE(paramd_->started());
  }

  // The card's configuration: value lines "ID\tIND1\tIND2\tIND3\tVALUE\n" after the header, read
  // as the parameter daemon reads its archive at start.
  void configure(const std::string& lines) {
    EXPECT_EQ(paramd_->configure(kPortConfig + lines), paramdb::kConfigLoaded);
  }
  void live(int id, const std::string& value) { paramd_->set_live(id, value); }
  void noLive(int id) { paramd_->clear_live(id); }

  // ucgm6 (or its instance-1 name) with these options, in the namespace.
  void start(const std::string& name, const std::vector<std::string>& options,
             const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> command = prefix;
    command.push_back(kit::program(name));
    startCommand(command, options);
  }
  // The same for a command that ends in the program (a wrapper before it).
  void startCommand(const std::vector<std::string>& command, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), options.begin(), options.end());
    // The child truncates its log only once it runs: until then a restarted daemon's log would
    // still read as its predecessor's.
    std::filesystem::remove(root_.path() + "/ucgm6.log");
    ASSERT_TRUE(program_.start(argv, {{"CARD_ROOT", root_.path()}, {"CARD_TIME_SCALE", timeScale_}},
                               root_.path() + "/ucgm6.log"));
  }
  // Waits (bounded) for the program to end by itself; its exit status, or -2 while it still runs.
  int ended() {
    if (!kit::wait_until([this] { return !program_.running(); }, 30000)) {
      return -2;
    }
    return program_.exit_status();
  }
  std::string log() const { return program_.log(); }
  // Waits (bounded) until the log holds text; false at once when the program ended before.
  bool serving(const std::string& text) {
    kit::wait_until([&] { return log().find(text) != std::string::npos || !program_.running(); }, 30000);
    return log().find(text) != std::string::npos && program_.running();
  }

  // The client side: a namespace of its own (removed with the card's) holding the far end of the
  // card's veth, peer2, at fd00::222. Its name, or "" when it could not be made.
  std::string farClient() {
    far_ = ns_ + "c";
    const std::string failed = kit::run_commands({
        {"ip", "netns", "add", far_},
        {"ip", "-n", ns_, "link", "set", "peer2", "netns", far_},
        {"ip", "-n", far_, "addr", "add", "fd00::222/64", "dev", "peer2", "nodad"},
        {"ip", "-n", far_, "link", "set", "lo", "up"},
        {"ip", "-n", far_, "link", "set", "peer2", "up"},
    });
    return failed.empty() ? far_ : "";
  }

  // ptp4l as a unicast client of the port's address (fd00::111) on peer2, software time stamps,
  // never touching a clock, with the identity 00:11:22:ff:fe:33:44:55: its configuration file.
  std::string ptp4lClientConfig() const {
    const std::string cfg = root_.path() + "/ptp4l.cfg";
    std::ofstream out(cfg);
    out << "[global]\nnetwork_transport UDPv6\ntime_stamping software\nfree_running 1\nlogging_level 7\n"
           "clockIdentity 001122.fffe.334455\nuds_address "
        << root_.path()
        << "/ptp4l.uds\n"
           "[unicast_master_table]\ntable_id 1\nlogQueryInterval 0\nUDPv6 fd00::111\n"
           "[peer2]\nunicast_master_table 1\n";
    return cfg;
  }

  // SIGTERM ends the daemon at once until its dispatcher is ready and installs the stop handler
  // (just after "Dispatcher is ready"): waits, bounded, until the process catches SIGTERM, then
  // stops it. The exit status, as ChildProgram::stop gives it.
  int stop_after_handler() {
    if (program_.pid() > 0) {
      kit::wait_until([&] { return program_.catches(SIGTERM); }, 30000);
    }
    return program_.stop();
  }

  kit::ScopedCardRoot root_;
  // How much faster than real time the daemon's clock runs (CARD_TIME_SCALE of the next start).
  std::string timeScale_ = "10";
  std::string ns_;
  std::string far_;
  kit::ChildProgram program_;
  std::unique_ptr<InProcessParamd> paramd_;
};

}  // namespace ucgm6_test
