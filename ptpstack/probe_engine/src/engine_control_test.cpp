/*
 * Exercises the engine control against the model, mostly through what reaches the registers: the
 * order of the writes, the command word left behind and the number of accesses. A logging hook
 * groups the writes into runs, and fault plans make chosen accesses fail. Tests with an empty
 * build isolate the control's own steps, the others use the fixture's probe build. The dump tests
 * work on a real file and check its text, its mode and how it treats a link.
 */
#include "probeengine/engine_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "probe_test_support.h"
#include "probeengine/tx_timestamps.h"

namespace probeengine::test {
namespace {

using ptpengine::kFpgaReadRequest;
using ptpengine::kFpgaWriteRequest;
using ptpengine::test::FaultPlan;

// A build whose tables are empty: the engine control's own steps are all that reach the engine.
class BareBuild final : public EngineBuild {
 public:
  explicit BareBuild(ControlVariant v) : variant_(v) {}
  // The variant is the one thing the control learns from this build, and it selects the traffic
  // steps.
  ControlVariant controlVariant() const override { return variant_; }
  std::uint32_t getClientRecordSize() const override { return 50; }
  std::int32_t programClientHeader(std::uint8_t) override { return 0; }
  std::int32_t loadFilters() override { return 0; }
  std::int32_t loadHashKeys() override { return 0; }
  std::int32_t loadProtocolRam() override { return 0; }
  std::int32_t initTemplates() override { return 0; }
  std::int32_t loadTemplates() override { return 0; }
  std::int32_t updateTemplate(std::int32_t) override { return 0; }
  std::int32_t loadTransCapture(std::uint8_t) override { return 0; }
  std::int32_t fpgaProgramResponseLimitCommand(std::uint32_t limit) override {
    // Adds a twenty-fifth in whole numbers: 100 is written as 104, and a limit below 25 goes in
    // unchanged.
    return ptpengine::writeReg(fpgaMap().responseLimit.start, limit + limit / 25);
  }

 private:
  ControlVariant variant_;
};

// Consecutive writes to consecutive words, as the engine saw them: where the run starts, how many
// words, and the first value written.
struct WriteRun {
  std::uint32_t address;
  std::uint32_t count;
  // Later values of a run are not kept, so a matching run proves its place and length but not its
  // whole content.
  std::uint32_t first;
  bool operator==(const WriteRun&) const = default;
};

// Lets a failed comparison print readable runs, with addresses and values in hex and the count in
// decimal.
std::ostream& operator<<(std::ostream& out, const WriteRun& r) {
  return out << std::hex << "{0x" << r.address << ", " << std::dec << r.count << ", 0x" << std::hex << r.first << "}";
}

// Hooks the driver's requests for as long as it lives and passes each one on to the model, so
// logging changes no result. The hook refers to this object, which is why the destructor must take
// it out again.
class WriteLog {
 public:
  WriteLog() {
    ptpengine::detail::boundDriver().routeRequests([this](int fd, unsigned req, ptpengine::FpgaRegAccess* access) {
      if (req == kFpgaWriteRequest) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A write extends the last run only at the word right behind it: after 32 words from
        // 0x38000 that is 0x38080. Writing 0x38000 again therefore opens a new run, as does each
        // repeated write to the command word.
        if (!runs_.empty() && runs_.back().address + 4 * runs_.back().count == access->address) {
          ++runs_.back().count;
        } else {
          runs_.push_back({access->address, 1, access->value});
        }
      }
      return plat::fpga::request(fd, req, access);
    });
  }
  ~WriteLog() { ptpengine::detail::boundDriver().routeRequests(nullptr); }
  std::vector<WriteRun> runs() {
    // The runs are copied under the lock, since the hook may be adding to them from another
    // thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::vector<WriteRun> runs_;
};

class EngineControlTest : public ProbeEngineTest {
 protected:
  void SetUp() override {
    ProbeEngineTest::SetUp();
    plat::make_dirs(plat::card_path("/tmp"));
    // A dump or link left by an earlier test would otherwise be taken for this test's result;
    // removing a name that does not exist is no error.
    std::filesystem::remove(plat::card_path("/tmp/fpga_mem.txt"));
  }

  std::uint32_t command() const { return word(0x0); }
};

TEST_F(EngineControlTest, ProbeStartWritesItsTablesThenLetsTheEngineRun) {
  ASSERT_EQ(control_->packetEngineInit(0), 0);
  // Created after init, so that the log holds the writes of start alone.
  WriteLog log;
  ASSERT_EQ(control_->packetEngineStart(1, 0, 0, 0), 0);
  // The command words build on the 0x80040000 that init leaves: page 0x04000000, transmit
  // 0x40000000 and receive 0x20000000 are added, then capture reset 0x00040000 and engine reset
  // 0x80000000 are removed. The last two writes repeat the word because their bits were already
  // off.
  const std::vector<WriteRun> expected = {
      {0x40000, 6, 0x03010300},   // client header
      {0x8000, 128, 0x80000000},  // the four filters
      {0x60000, 4, 26},           // hash keys
      {0x20300, 16, 0xC8003FA4},  // Announce protocol entry
      {0x20080, 16, 0xC8004396},  // Delay_Req protocol entry
      {0x18000, 20, 0x00008A00},  // Delay_Req template into the inactive page
      {0x38000, 32, 0},           // transmit-capture program
      {0x38000, 1, 0x80000000},   // and its enable
      {0x0, 1, 0x84040000},       // page 1 selected
      {0x0, 1, 0xC4040000},       // transmit
      {0x0, 1, 0xE4040000},       // receive
      {0x0, 1, 0xE4000000},       // transaction capture out of reset
      {0x0, 1, 0x64000000},       // engine out of reset
      {0x0, 1, 0x64000000},       // NTP timebase off
      {0x0, 1, 0x64000000},       // extended address off
  };
  EXPECT_EQ(log.runs(), expected);
  EXPECT_TRUE(control_->started());
}

TEST_F(EngineControlTest, NtpStartKeepsReceiveOnAndLoadsTheLatencyCompensation) {
  BareBuild ntp(ControlVariant::kNtp);
  EngineControl control(ntp);
  ASSERT_EQ(control.packetEngineInit(0), 0);
  WriteLog log;
  ASSERT_EQ(control.packetEngineStart(0, 0, 1, 0), 0);
  // The empty build writes no tables, so only command words appear. Transmit is asked to be off,
  // which leaves 0x84040000 as it was, yet receive still adds 0x20000000. The timebase then adds
  // 0x00800000 and the compensation 0x00400000.
  const std::vector<WriteRun> expected = {
      {0x0, 1, 0x84040000},  // page 1 selected
      {0x0, 1, 0x84040000},  // transmit as asked (off)
      {0x0, 1, 0xA4040000},  // receive on whatever the transmit
      {0x0, 1, 0xA4000000},  // transaction capture out of reset
      {0x0, 1, 0x24000000},  // engine out of reset
      {0x0, 1, 0x24800000},  // NTP timebase on
      {0x0, 1, 0x24800000},  // extended address off
      {0x0, 1, 0x24C00000},  // load the latency compensation
  };
  EXPECT_EQ(log.runs(), expected);
}

// Compares the two variants after the same calls: pausing a probe clears both traffic bits, while
// the NTP variant keeps receive. Stopping the NTP variant also sets the blockers, which the probe
// leaves clear.
TEST_F(EngineControlTest, VariantsSwitchReceiveAndBlockersAsTheirBuildsDo) {
  constexpr std::uint32_t kTx = 0x40000000;
  constexpr std::uint32_t kRx = 0x20000000;
  struct Case {
    const char* what;
    ControlVariant variant;
    std::function<std::int32_t(EngineControl&)> op;
    std::uint32_t txRx;  // transmit and receive bits after it
    bool blockers;
    bool started;
  };
  const Case cases[] = {
      {"probe pause", ControlVariant::kProbe, [](EngineControl& c) { return c.packetEnginePause(); }, 0, false, true},
      {"probe release", ControlVariant::kProbe,
       [](EngineControl& c) { return c.packetEnginePause() | c.packetEngineReleasePause(); }, kTx | kRx, false, true},
      {"probe stop", ControlVariant::kProbe, [](EngineControl& c) { return c.packetEngineStop(); }, 0, false, false},
      {"NTP pause", ControlVariant::kNtp, [](EngineControl& c) { return c.packetEnginePause(); }, kRx, false, true},
      {"NTP release", ControlVariant::kNtp,
       [](EngineControl& c) { return c.packetEnginePause() | c.packetEngineReleasePause(); }, kTx | kRx, false, true},
      {"NTP stop", ControlVariant::kNtp, [](EngineControl& c) { return c.packetEngineStop(); }, kRx, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Blocker words set by one case must not be found by the next.
    model_->reset();
    // A new control for each case starts with its started flag clear, whatever the case before
    // did.
    BareBuild build(c.variant);
    EngineControl control(build);
    ASSERT_EQ(control.packetEngineInit(0), 0);
    ASSERT_EQ(control.packetEngineStart(1, 0, 0, 0), 0);
    EXPECT_EQ(c.op(control), 0);
    EXPECT_EQ(command() & (kTx | kRx), c.txRx);
    const std::uint32_t blocker = c.blockers ? 0x80000000 : 0;
    // The blockers are two filter words with bit 31 as their switch; both must agree with the
    // case.
    EXPECT_EQ(word(0x8180), blocker);
    EXPECT_EQ(word(0x8200), blocker);
    EXPECT_EQ(control.started(), c.started);
  }
}

// Until the engine has started, the daemon may call every operation: none reaches the engine.
TEST_F(EngineControlTest, NothingReachesTheEngineBeforeStart) {
  ASSERT_EQ(control_->packetEngineInit(0), 0);
  // Init has its own accesses; the counts start from zero here so that anything counted later
  // comes from the gated operations.
  model_->reset_counts();
  GrandmasterEngineRecord gm = grandmaster();
  // The 7s are marks: an operation that returned 0 but still wrote its output would replace them.
  std::uint32_t value = 7;
  std::uint8_t dithering = 7;
  std::uint16_t seq = 0;
  TxTimestampCache cache;
  const std::pair<const char*, std::function<std::int32_t()>> ops[] = {
      {"stop", [&] { return control_->packetEngineStop(); }},
      {"pause", [&] { return control_->packetEnginePause(); }},
      {"release", [&] { return control_->packetEngineReleasePause(); }},
      {"active engine", [&] { return control_->packetEngineSetActiveEngine(1); }},
      {"set dithering", [&] { return control_->packetEngineSetDithering(1); }},
      {"get dithering", [&] { return control_->packetEngineGetDithering(&dithering); }},
      {"update template", [&] { return control_->packetEngineUpdateTemplate(0); }},
      {"read register", [&] { return control_->packetEngineReadReg(0x0, &value); }},
      {"write register", [&] { return control_->packetEngineWriteReg(0x0, 1); }},
      {"response limit", [&] { return control_->packetEngineSetResponseLimit(100); }},
      {"response count", [&] { return control_->packetEngineGetResponseCount(&value); }},
      {"transmit capture", [&] { return control_->readTxCapture(&value, &value, &seq); }},
      {"collect", [&] { return cache.collectTxTimestamps(*control_); }},
      {"program", [&] { return packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0); }},
      {"cancel", [&] { return packetEngineClientMsgCancel(*control_, *build_, gm, kMsgDelayReq); }},
      {"remove", [&] { return packetEngineClientRemove(*control_, *build_, gm); }},
      {"print bases", [&] { return control_->packetEnginePrintBases(); }},
  };
  for (const auto& [what, op] : ops) {
    EXPECT_EQ(op(), 0) << what;
  }
  EXPECT_EQ(reads() + writes(), 0u);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(dithering, 7);
  // A stored timestamp would have moved the index on, so 0 shows that collecting added no row.
  EXPECT_EQ(cache.writeIndex(), 0);
  // The guard must come before the build is called, or the record would claim a place in the
  // client RAM that was never programmed.
  EXPECT_EQ(gm.clientRamOffset, 0u);
}

// Each fault is confined to its own block, so that the calls after it work again. The checks
// expect two lines for a failure in init or start: one from the step that failed and one from the
// operation.
TEST_F(EngineControlTest, FailuresReportTheOperationsLine) {
  {
    FaultPlan plan;
    plan.failNth(kFpgaWriteRequest, 0x30000, 1).install();
    EXPECT_EQ(control_->packetEngineInit(0), -1);
  }
  EXPECT_TRUE(logged("scheduler init error"));
  EXPECT_TRUE(logged("Packet engine init failed"));

  ASSERT_EQ(control_->packetEngineInit(0), 0);
  {
    FaultPlan plan;
    // The word lies inside the filter tables at 0x8000, so start fails while loading and never
    // gets to the run steps.
    plan.failNth(kFpgaWriteRequest, 0x8104, 1).install();
    EXPECT_EQ(control_->packetEngineStart(1, 0, 0, 0), -1);
  }
  EXPECT_TRUE(logged("PTP: loading filter failed"));
  EXPECT_TRUE(logged("Packet engine start failed"));
  EXPECT_FALSE(control_->started());

  // Start succeeds after the failed attempt without another init.
  ASSERT_EQ(control_->packetEngineStart(1, 0, 0, 0), 0);
  // Empties the collected errors so that the checks below can be met only by the operations that
  // follow.
  clearErrors();
  {
    FaultPlan plan;
    // Pausing has to read the command word before it can change bits in it, so a failing read is
    // enough to make it fail.
    plan.failAll(kFpgaReadRequest, 0x0).install();
    EXPECT_EQ(control_->packetEnginePause(), -1);
    EXPECT_EQ(control_->packetEngineUpdateTemplate(3), -1);
  }
  EXPECT_TRUE(logged("Packet engine pause failed"));
  EXPECT_TRUE(logged("Packet engine updating template. Update: 3 failed"));
}

TEST_F(EngineControlTest, DebugModeEchoesFailuresAndTheDitheringRead) {
  initAndStart();
  std::uint8_t dithering = 0;
  // The same calls run with the echo off and on. Stdout must stay empty at first and then hold
  // both messages, which run together on one line because neither ends with a newline.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    control_->setDebugMode(debug);
    testing::internal::CaptureStdout();
    EXPECT_EQ(control_->packetEngineGetDithering(&dithering), 0);
    {
      FaultPlan plan;
      plan.failAll(kFpgaReadRequest, 0x0).install();
      EXPECT_EQ(control_->packetEnginePause(), -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              debug ? "INFO: Packet engine get dithering successfully ERR: Packet engine pause failed " : "");
  }
}

TEST_F(EngineControlTest, SecondStopDoesNothing) {
  initAndStart();
  std::vector<std::string> info;
  plat::set_log_sink([&](int priority, std::string_view text) {
    // Only informational lines are kept, so the final comparison shows that the second stop did
    // not log success again.
    if (priority == LOG_INFO) {
      info.emplace_back(text);
    }
  });
  EXPECT_EQ(control_->packetEngineStop(), 0);
  const std::uint64_t before = reads() + writes();
  EXPECT_EQ(control_->packetEngineStop(), 0);
  EXPECT_EQ(reads() + writes(), before);
  EXPECT_EQ(info, std::vector<std::string>{"Packet engine stopped successfully"});
}

// Threads that change different command bits at once lose none of them.
TEST_F(EngineControlTest, ConcurrentCommandChangesAreNotLost) {
  initAndStart();
  std::thread dithering([&] {
    for (int i = 0; i < 2000; ++i) {
      control_->packetEngineSetDithering(i % 2 == 0 ? 1 : 0);
    }
    control_->packetEngineSetDithering(1);
  });
  for (int i = 0; i < 2000; ++i) {
    control_->packetEnginePause();
    control_->packetEngineReleasePause();
  }
  // The word is read only after the other thread has made its last change.
  dithering.join();
  // The running word 0x64000000 plus the dithering bit 0x10000000.
  EXPECT_EQ(command(), 0x74000000u);  // transmit, receive, dithering, page 1
}

TEST_F(EngineControlTest, DumpWritesEveryAreaForRootOnly) {
  // Engine 1 lies at 0x80000, so the addresses in the dump also show that the driven engine is
  // read and not engine 0.
  initAndStart(1);
  const std::string path = plat::card_path("/tmp/fpga_mem.txt");
  {
    std::ofstream old(path);
    old << "an older and longer dump that the new one replaces completely\n";
  }
  // The older file is readable by others, so the mode check passes only if the dump tightens a
  // file that already exists.
  chmod(path.c_str(), 0644);
  FaultPlan plan;
  // The second filter word cannot be read: its line must say so, and the dump must carry on and
  // still report success.
  plan.failAll(kFpgaReadRequest, 0x88004).install();
  ASSERT_EQ(control_->packetEngineDumpMemory(), 0);

  struct stat st {};
  // lstat describes the name itself, so a link in its place would not be mistaken for the file
  // behind it.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string dump = text.str();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(dump.rfind("COMMAND Area\n00080000 64000000\n\n\nRESPONSE LIMIT Area\n0008002C 00000000\n\n\n"
                       "FILTERS Area\n00088000 80000000\nERROR: 00088004 00000000\n00088008 05090102\n",
                       0),
            0u);
  EXPECT_NE(dump.find("\n\n\nCLIENT RAM Area\n000C0000 03010300\n"), std::string::npos);
  // The last of the 1024 client RAM words is at 0xC0000 + 4 * 1023 = 0xC0FFC.
  EXPECT_TRUE(dump.ends_with("000C0FFC 00000000\n"));
  // One line per word of the eleven areas, two title lines before every area but the first.
  const std::size_t wordsDumped = 1 + 1 + 256 + 1024 + 1024 + 512 + 16 + 2048 + 8192 + 4096 + 1024;
  // The words come to 18194, so with 11 title lines and 20 blank ones the file has 18225 newlines.
  // A shortened area or a remnant of the older text would change the count.
  EXPECT_EQ(static_cast<std::size_t>(std::count(dump.begin(), dump.end(), '\n')), wordsDumped + 11 + 2 * 10);
}

// Before start the dump shows what init left (a failed start, say); before any init nothing is
// read at all.
TEST_F(EngineControlTest, DumpBeforeStartShowsWhatTheEngineHolds) {
  const std::string path = plat::card_path("/tmp/fpga_mem.txt");
  // Opens the file anew on each call, since every dump replaces the content.
  auto firstLines = [&] {
    std::ifstream in(path);
    std::string a;
    std::string b;
    std::getline(in, a);
    std::getline(in, b);
    return a + "|" + b;
  };
  ASSERT_EQ(control_->packetEngineDumpMemory(), 0);
  // The engine was never opened, so the dump must write its lines without a single register read.
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(firstLines(), "COMMAND Area|ERROR: 00000000 00000000");
  ASSERT_EQ(control_->packetEngineInit(0), 0);
  ASSERT_EQ(control_->packetEngineDumpMemory(), 0);
  // Both reset bits are set and nothing else, the state in which init leaves the command word.
  EXPECT_EQ(firstLines(), "COMMAND Area|00000000 80040000");
}

TEST_F(EngineControlTest, DumpNeverFollowsALinkPlantedUnderItsName) {
  const std::string path = plat::card_path("/tmp/fpga_mem.txt");
  const std::string victim = plat::card_path("/tmp/victim");
  {
    std::ofstream v(victim);
    v << "keep me\n";
  }
  // The link can be created only because SetUp removed the dump's name.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(control_->packetEngineDumpMemory(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file.......");
  std::ifstream v(victim);
  std::string line;
  std::getline(v, line);
  // Had the open followed the link, its truncation would have emptied this file before anything
  // was written.
  EXPECT_EQ(line, "keep me");
  // SetUp clears only the dump's own name, so this file has to be removed here.
  std::filesystem::remove(victim);
}

TEST_F(EngineControlTest, BasesOfTheDrivenEngine) {
  initAndStart(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(control_->packetEnginePrintBases(), 0);
  // Every base is engine 0's offset plus 0x80000, for instance 0x62000 + 0x80000 = 0xE2000 for the
  // hash table. The hash keys and the transmit capture are not in the printed list.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nPacket Engine Base Addresses:Command: 80000\nResp Lm: 8002C\nFilters: 88000\nPage__0: 90000\n"
            "Page__1: 98000\nProtocl: A0000\nHash Tb: E2000\nHash Rc: E8000\nSchedlr: B0000\nClientR: C0000\n");
}

}  // namespace
}  // namespace probeengine::test
