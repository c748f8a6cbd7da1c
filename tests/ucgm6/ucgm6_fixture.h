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
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/server.h"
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
inline std::mutex liveMutex;
inline std::map<int, std::string> liveValues;

template <int Id>
int liveValue(std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  std::lock_guard<std::mutex> lock(liveMutex);
  auto it = liveValues.find(Id);
  if (it == liveValues.end()) {
    return -1;
  }
  std::snprintf(out, paramdb::kParamGetterOutSize, "%s", it->second.c_str());
  return 0;
}

// A stored row whose read the parameter daemon routes through a callback: its stored value.
template <int Id>
int storedValue(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out) {
  const paramdb::ParamDescriptor* row = paramdb::find_param(Id);
  if (row == nullptr) {
    return -1;
  }
  paramdb::format_param_value(*row, ind1, ind2, ind3, std::span<char>(out, paramdb::kParamGetterOutSize));
  return 0;
}

struct LiveRow {
  const char* getter;
  paramdb::ParamGetFn fn;
};
const LiveRow kLiveRows[] = {
    {"istate_read_effective_card_id", liveValue<1057>},
    {"istate_read_ptp_port", liveValue<1047>},
    {"istate_read_active_packet_engine", liveValue<1058>},
    {"istate_read_ioc_standby", liveValue<1006>},
    {"istate_read_holdover_time", liveValue<2038>},
    {"istate_read_oscillator_type", liveValue<2037>},
    {"istate_read_shifted_ptp_dscp", liveValue<1096>},
    {"istate_read_ptp_ovrd_config_items", liveValue<1198>},
    {"istate_read_curr_link_speed", liveValue<1067>},
    {"istate_read_leap_sec", storedValue<1000>},
    {"istate_read_ptp_max_clients", storedValue<1023>},
    {"clock_id_from_mac", storedValue<1025>},
    {"istate_read_current_timescale", storedValue<1060>},
    {"istate_read_ptp_reflector_vlanid", storedValue<1160>},
    {"istate_read_ptp_unicast_lease_extension", storedValue<1163>},
    {"istate_read_current_ipv6_vlan_config", storedValue<1183>},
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

class Ucgm6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    std::filesystem::create_directories(root_.path() + "/dev");
    paramdb::reset_param_stores();
    paramdb::daemon_state().reset();
    {
      std::lock_guard<std::mutex> lock(liveMutex);
      liveValues = kPlainCard;
    }
    for (const LiveRow& r : kLiveRows) {
      paramdb::register_param_getter(r.getter, r.fn);
    }
    paramdb::ParamServerOptions opt;
    opt.fifo_priority = 0;
    ASSERT_TRUE(paramdb::start_param_server(opt));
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
    (void)run({"ip", "netns", "del", ns_});
    paramdb::stop_param_server();
    for (const LiveRow& r : kLiveRows) {
      paramdb::register_param_getter(r.getter, nullptr);
    }
    paramdb::reset_param_stores();
    paramdb::daemon_state().reset();
  }

  // The card's configuration: value lines "ID\tIND1\tIND2\tIND3\tVALUE\n" after the header, read
  // as the parameter daemon reads its archive at start.
  void configure(const std::string& lines) {
    const std::string text = paramdb::ParamArchive::header_text() + "\n" + kPortConfig + lines;
    std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(paramdb::read_config_text(f, 1, 1, 0), paramdb::kConfigLoaded);
    std::fclose(f);
  }
  void live(int id, const std::string& value) {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveValues[id] = value;
  }
  void noLive(int id) {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveValues.erase(id);
  }

  // ucgm6 (or its instance-1 name) with these options, in the namespace.
  void start(const std::string& name, const std::vector<std::string>& options,
             const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(kit::program(name));
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(
        program_.start(argv, {{"CARD_ROOT", root_.path()}, {"CARD_TIME_SCALE", "10"}}, root_.path() + "/ucgm6.log"));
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

  // SIGTERM ends the daemon at once until its dispatcher is ready and installs the stop handler
  // (just after "Dispatcher is ready"): waits, bounded, until the process catches SIGTERM, then
  // stops it. The exit status, as ChildProgram::stop gives it.
  int stop_after_handler() {
    const pid_t pid = program_.pid();
    if (pid > 0) {
      kit::wait_until([&] { return catches_sigterm(pid); }, 30000);
    }
    return program_.stop();
  }

  static bool catches_sigterm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1ULL;
      }
    }
    return false;
  }

  kit::ScopedCardRoot root_;
  std::string ns_;
  kit::ChildProgram program_;
};

}  // namespace ucgm6_test
