// The daemon run as "ucgm6 -d" in-process, with its unicast modules and the real packet-engine
// driver on the FPGA model, driven by console lines: what the console adds, starts, pauses,
// resumes and removes shows in the model's client RAM, scheduler and hash records, as the
// node file ("f") reports them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "platform/daemon.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/hash.h"
#include "ptpgm/daemon.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/recording_daemon_links.h"
#include "ptpgm/testing/table_params.h"
#include "ptpgm/unicast_modules.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

// Polls every 5 ms for up to 20 s. The condition runs many times, so it should have no side
// effects. The check after the loop catches a change that came during the last sleep.
bool waitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A file that can't be opened gives an empty string, which parseNodeFile turns into an empty list,
// so a caller can't tell a missing file from one that lists no nodes.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The engine offsets of each node the node file lists, in list order.
struct FileNode {
  std::uint32_t client = 0;
  std::uint32_t announce = 0;
  std::uint32_t sync = 0;
  std::uint32_t hash = 0;
  bool paused = false;
};

// A "Unicast node " line opens a new entry and the lines after it fill that entry. Text before the
// first node is skipped, because there is no entry to fill yet.
std::vector<FileNode> parseNodeFile(const std::string& text) {
  std::vector<FileNode> nodes;
  std::istringstream in(text);
  std::string line;
  auto hexAfter = [](const std::string& l, const std::string& key) {
    // Takes the eight characters after the key as hex, so "00000040" gives 0x40. The key must be
    // present, which the prefix tests below ensure, and std::stoul throws when no hex digit
    // follows it.
    return static_cast<std::uint32_t>(std::stoul(l.substr(l.find(key) + key.size(), 8), nullptr, 16));
  };
  while (std::getline(in, line)) {
    if (line.rfind("Unicast node ", 0) == 0) {
      nodes.emplace_back();
    } else if (nodes.empty()) {
      continue;
    } else if (line.find(" Operation: ") == 0) {
      nodes.back().paused = line.find("Paused") != std::string::npos;
    } else if (line.find(" Client Address: ") == 0) {
      nodes.back().client = hexAfter(line, "Client Address: ");
    } else if (line.find(" Announce Scheduler Address: ") == 0) {
      nodes.back().announce = hexAfter(line, "Address: ");
    } else if (line.find(" Sync Scheduler Address: ") == 0) {
      nodes.back().sync = hexAfter(line, "Address: ");
    } else if (line.find(" Delay Resp Hash Address: ") == 0) {
      nodes.back().hash = hexAfter(line, "Address: ");
    }
  }
  return nodes;
}

class ConsoleDaemonTest : public ::testing::Test {
 protected:
  // The clock and its binding are the first members, so they exist before the fakes and the engine
  // environment are constructed and are destroyed after them.
  ptp2::ClockItf clockItf{kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  ConsoleDaemonTest()
      : deps{fake.alarms, real.env().engine, fake.stack,  fake.fpga,
             fake.ticks,  fake.clock,        fake.runner, fake.identities} {
    model = plat::fpga::Model::attach();
    model->reset();
    // The fake device answers the time status request alone, with 0x20; other requests fail with
    // -1.
    fake.fpga.handler = [](unsigned req, void* arg) {
      if (req == plat::fpga::kTimeStatus) {
        *static_cast<std::uint32_t*>(arg) = 0x20;
        return 0;
      }
      return -1;
    };
    // The pipe is the daemon's console: the test writes to console[1] and the daemon reads
    // console[0].
    EXPECT_EQ(::pipe(console), 0);
    env.deps = &deps;
    env.params = &params;
    env.modules = &modules;
    env.links = &links;
    // Reports success without forking, so the daemon stays in the test process, where the model
    // and the fakes can be inspected.
    env.daemonize = [] { return 0; };
    env.consoleFd = console[0];
    // Called on the daemon's thread, while the test thread polls the pointer; that is why it is
    // atomic.
    env.started = [this](PTP2_ApiState& api) { running = &api; };
  }
  // The write end closes before the join, so a console read meets end of file instead of blocking
  // on an open pipe. The read end stays open until the thread has ended, since the daemon may
  // still be using it.
  ~ConsoleDaemonTest() override {
    ::close(console[1]);
    if (thread.joinable()) {
      thread.join();
    }
    ::close(console[0]);
  }

  void startDebugDaemon() {
    thread = std::thread([this] {
      plat::DaemonMode mode;
      mode.debug = true;
      plat::Daemon daemon(daemonSpec(), mode);
      daemon.set_program("ucgm6");
      // The status is a plain int stored before the atomic done flag, so a thread that has seen
      // done as true may read it without a race.
      status = runDaemon(daemon, env);
      done = true;
    });
    // Ready means that the engine's tick is enabled, which can be asked only once the started hook
    // has published the API. Waiting for done as well makes an early exit fail at once instead of
    // after 20 s.
    ASSERT_TRUE(waitFor([this] { return done || (running != nullptr && PTP2_Api_isTickEnabled(running) != 0); }));
    ASSERT_FALSE(done);
  }

  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(console[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Types "f" and waits for the node file and the engine dump it writes.
  std::vector<FileNode> nodeFile() {
    // Both files are removed before the command is typed, so a dump found afterwards belongs to
    // this "f" and not to an earlier one.
    const std::string nodesPath = plat::card_path("/tmp/client_mem.txt");
    const std::string dumpPath = plat::card_path("/tmp/fpga_mem.txt");
    std::remove(nodesPath.c_str());
    std::remove(dumpPath.c_str());
    type("f");
    // The wait is on the dump, not on the node file: reading the node file next relies on the
    // daemon having finished it before it creates the dump.
    EXPECT_TRUE(waitFor([&] { return std::ifstream(dumpPath).good(); }));
    return parseNodeFile(readFile(nodesPath));
  }

  // What the model holds at a node's offsets: client record, Announce and Sync scheduler
  // entries, hash record, each valid or not.
  std::vector<bool> inModel(const FileNode& n) const {
    const ptpengine::PacketEngineMap map = ptpengine::packetEngineMap(0);
    auto valid = [this](std::uint32_t start, std::uint32_t offset, std::uint32_t bit) {
      // An offset of 0 counts as not valid without reading the model, so a node with no engine
      // addresses yields four false values.
      return offset != 0 && (model->engine_word(start + offset) & bit) != 0;
    };
    return {valid(map.clientRam.start, n.client, ptpengine::kClientRecordValid),
            valid(map.scheduler.start, n.announce, ptpengine::kSchValid),
            valid(map.scheduler.start, n.sync, ptpengine::kSchValid),
            valid(map.hashRecords.start, n.hash, ptpengine::kHashRecordValid)};
  }

  kit::ScopedCardRoot root;
  plat::fpga::Model* model = nullptr;
  testing::FakeEnv fake;
  RealEnv real;
  GmEnv deps;
  testing::TableParams params;
  testing::RecordingDaemonLinks links;
  UnicastModules modules;
  GmDaemonEnv env;
  int console[2] = {-1, -1};
  std::atomic<PTP2_ApiState*> running{nullptr};
  std::atomic<bool> done{false};
  int status = -1;
  // The destructor body joins this thread before any member the daemon uses is destroyed. A
  // std::thread that is still joinable when destroyed would terminate the process.
  std::thread thread;
};

TEST_F(ConsoleDaemonTest, ConsoleLinesDriveAClientThroughThePacketEngine) {
  ::testing::internal::CaptureStdout();
  startDebugDaemon();
  const std::string id = "0:15:12:FF:FF:15:88:1";
  // A configured client whose MAC is not learnt yet starts paused: its leases are recorded only.
  type("s " + id + " a 2001:db8::10 v 0 y");
  type("u " + id + " a s 1 300");
  type("u " + id + " s s -4 300");
  type("u " + id + " d s -4 300");
  std::vector<FileNode> nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].paused);
  EXPECT_EQ(inModel(nodes[0]), (std::vector<bool>{false, false, false, false}));

  type("u " + id + " a r");
  nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_FALSE(nodes[0].paused);
  // These offsets are kept for the checks after the pause and the removal, when the node file may
  // no longer give them.
  const FileNode programmed = nodes[0];
  EXPECT_EQ(inModel(programmed), (std::vector<bool>{true, true, true, true}));

  type("u " + id + " a p");
  nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].paused);
  // Checked at the saved offsets: with zero offsets inModel would return false whatever the model
  // still held.
  EXPECT_EQ(inModel(programmed), (std::vector<bool>{false, false, false, false}));

  type("u " + id + " a r;s " + id + " r n");  // the unicast command ends its line
  nodes = nodeFile();
  ASSERT_EQ(nodes.size(), 1u);
  // The node is still listed and programmed, which shows that the removal typed after the
  // semicolon had no effect.
  EXPECT_EQ(inModel(nodes[0]), (std::vector<bool>{true, true, true, true}));

  type("s " + id + " r n");
  nodes = nodeFile();
  EXPECT_TRUE(nodes.empty());
  // Removal must clear the valid bits in the engine too, not just drop the node from the list.
  EXPECT_EQ(inModel(programmed), (std::vector<bool>{false, false, false, false}));

  type("q");
  ASSERT_TRUE(waitFor([this] { return done.load(); }));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ptpgm
