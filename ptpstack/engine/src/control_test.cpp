/*
 * Tests the engine's control functions against a register model, checking return values, register
 * words, log messages, standard output and the dump file. The fixture prepares an empty dump
 * location and can bring the engine to the started state with cleared counters. WriteRecorder and
 * FaultPlan step into the request path to record the order of writes or to make chosen accesses
 * fail. Much of the checking concerns the started flag: what is refused before start, what a
 * failed step leaves behind, and what a repeated call does.
 */
#include "ptpengine/control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/filters.h"
#include "ptpengine/templates.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpengine::test {
namespace {

constexpr std::uint32_t kCommand = 0x0;

class ControlTest : public EngineTest {
 protected:
  // The dump directory must exist for mkstemp, and a dump left by an earlier test must not pass
  // for a new one.
  void SetUp() override {
    EngineTest::SetUp();
    plat::make_dirs(plat::card_path("/tmp"));
    std::filesystem::remove(plat::card_path("/tmp/fpga_mem.txt"));
  }

  // Passes extended to init and also as start's extAddress, so the two agree. The counters and
  // errors are cleared at the end, so a test sees just its own accesses. A failing ASSERT here
  // leaves this helper but not the calling test.
  void initAndStart(std::uint8_t extended = 0, std::uint8_t transmit = 1) {
    ASSERT_EQ(packetEngineInit(0, extended, 0), 0);
    ASSERT_EQ(packetEngineStart(transmit, 0, 0, extended), 0);
    model_->reset_counts();
    clearErrors();
  }

  static PacketEngineClient client() {
    PacketEngineClient c;
    inet_pton(AF_INET6, "2001:db8::10", c.address.data());
    c.logAnnounceInterval = 1;
    c.logSyncInterval = -4;
    c.logDelayRespInterval = -4;
    return c;
  }

  // Gives an empty string when the file is missing, so a dump that was not written shows up in the
  // comparisons.
  std::string dump() const {
    std::ifstream in(plat::card_path("/tmp/fpga_mem.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::uint64_t requests() const { return reads() + writes(); }

  // Must stay ahead of scoped_, which refers to it: members are built in this order and destroyed
  // in reverse.
  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
};

// Every write of one address, in order, as the engine received them.
class WriteRecorder {
 public:
  explicit WriteRecorder(std::uint32_t address) : address_(address) {
    // Notes the write and then forwards it, so the model still changes as usual. Recording comes
    // first, so writes that go on to fail are listed too. The callback holds this, which is why
    // the destructor has to remove it.
    detail::boundDriver().routeRequests([this](int fd, unsigned req, FpgaRegAccess* access) {
      if (req == kFpgaWriteRequest) {
        all_.push_back(access->address);
        if (access->address == address_) {
          values_.push_back(access->value);
        }
      }
      return plat::fpga::request(fd, req, access);
    });
  }
  ~WriteRecorder() { detail::boundDriver().routeRequests(nullptr); }
  const std::vector<std::uint32_t>& values() const { return values_; }
  // Index in the write order of the first write at an address in [start, end), or -1.
  long firstWriteIn(std::uint32_t start, std::uint32_t end) const {
    for (std::size_t i = 0; i < all_.size(); ++i) {
      if (all_[i] >= start && all_[i] < end) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
  // Finds where a value was first written to address_, counted among the writes to all addresses.
  // For writes to 0x0, 0x10000 and 0x0 with values_ {A, B}, B is entry 1 of values_ but the result
  // is 2. That makes it comparable with firstWriteIn.
  long writeIndex(std::uint32_t value) const {
    long seen = -1;
    for (std::size_t i = 0; i < all_.size(); ++i) {
      if (all_[i] == address_) {
        ++seen;
        if (values_[static_cast<std::size_t>(seen)] == value) {
          return static_cast<long>(i);
        }
      }
    }
    return -1;
  }

 private:
  std::uint32_t address_;
  std::vector<std::uint32_t> values_;
  // Addresses of the writes to the whole engine. Its entries equal to address_ correspond one to
  // one, in order, with values_.
  std::vector<std::uint32_t> all_;
};

TEST_F(ControlTest, NothingReachesTheEngineBeforeStart) {
  PacketEngineClient c = client();
  // A marker value: if a guarded read stored anything, even 0, the checks at the end would notice.
  std::uint32_t value = 0xAAAAAAAA;
  std::uint8_t byte = 0xAA;
  const std::uint32_t cancels = packetEngineCancelCount();
  const std::uint32_t removals = packetEngineRemoveCount();
  const struct {
    const char* name;
    std::function<std::int32_t()> call;
  } calls[] = {
      {"stop", [] { return packetEngineStop(); }},
      {"pause", [] { return packetEnginePause(); }},
      {"release", [] { return packetEngineReleasePause(); }},
      {"active engine", [] { return packetEngineSetActiveEngine(1); }},
      {"set dithering", [] { return packetEngineSetDithering(1); }},
      {"get dithering", [&] { return packetEngineGetDithering(&byte); }},
      {"program", [&] { return packetEngineClientProgram(c, kMsgSync, 1); }},
      {"cancel", [&] { return packetEngineClientMsgCancel(c, kMsgSync); }},
      {"remove", [&] { return packetEngineClientRemove(c); }},
      {"template", [] { return packetEngineUpdateTemplate(0); }},
      {"read", [&] { return packetEngineReadReg(0, &value); }},
      {"write", [] { return packetEngineWriteReg(0, 1); }},
      {"sequences", [&] { return packetEngineReadClientSequences(64, 0, &value); }},
      {"response limit", [] { return packetEngineSetResponseLimit(100); }},
      {"response count", [&] { return packetEngineGetResponseCount(&value); }},
      {"bases", [] { return packetEnginePrintBases(); }},
  };
  testing::internal::CaptureStdout();
  for (const auto& call : calls) {
    EXPECT_EQ(call.call(), 0) << call.name;
    // The counters are not reset between calls, so the first nonzero count points to the call that
    // reached the engine.
    EXPECT_EQ(requests(), 0u) << call.name;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(value, 0xAAAAAAAAu);
  EXPECT_EQ(byte, 0xAA);
  // The client is unchanged too, so a refused program call does not leave an offset that looks
  // like a live record.
  EXPECT_EQ(c.clientRamOffset, 0u);
  EXPECT_EQ(packetEngineCancelCount(), cancels);
  EXPECT_EQ(packetEngineRemoveCount(), removals);
  EXPECT_EQ(packetEngineStarted(), 0u);
}

TEST_F(ControlTest, InitAndStartCommandSequence) {
  WriteRecorder recorder(kCommand);
  ASSERT_EQ(packetEngineInit(0, 0, 0), 0);
  // The second value keeps the bit of the first: 0x80000000 with 0x00040000 added is 0x80040000.
  // The command word is built up by changing bits, not replaced.
  EXPECT_EQ(recorder.values(), (std::vector<std::uint32_t>{0x80000000, 0x80040000}));
  EXPECT_EQ(packetEngineStarted(), 0u) << "init leaves the engine in reset, not started";

  ASSERT_EQ(packetEngineStart(1, 0, 0, 0), 0);
  // The list is cumulative, and a step changes at most one bit. For example, 0xE4040000 without
  // 0x00040000 is 0xE4000000, and without 0x80000000 that becomes 0x64000000. The two repeats are
  // options switched off that were already off, but they are still written.
  EXPECT_EQ(recorder.values(), (std::vector<std::uint32_t>{
                                   0x80000000, 0x80040000,  // init: reset, transaction-capture reset
                                   0x84040000,              // page 1, just written, made active
                                   0xC4040000,              // transmit
                                   0xE4040000,              // receive
                                   0xE4000000,              // transaction-capture reset off
                                   0x64000000,              // engine reset off
                                   0x64000000,              // NTP timebase off
                                   0x64000000,              // extended address off
                                   0x64400000,              // load latency compensation
                               }));
  // The last write had 0x00400000 set, yet the word read back lacks it, so the load bit does not
  // stay set.
  EXPECT_EQ(word(kCommand), 0x64000000u);
  EXPECT_EQ(packetEngineStarted(), 1u);
  // The templates were in page 1 before the page was selected.
  const long page = recorder.writeIndex(0x84040000);
  const long templates = recorder.firstWriteIn(kPage1, kPage1 + 0x1000);
  // firstWriteIn returns -1 when nothing was written there, and -1 would pass the next comparison,
  // so this check has to come with it.
  EXPECT_GE(templates, 0);
  EXPECT_LT(templates, page);
  EXPECT_NE(word(kPage1 + kTemplateSlotSync + 4), 0u);
}

TEST_F(ControlTest, StartOptionsReachTheCommandWord) {
  ASSERT_EQ(packetEngineInit(0, 1, 0), 0);
  ASSERT_EQ(packetEngineStart(0, 1, 1, 1), 0);
  // Transmit is in the mask but not in the expected value, which proves that start left it off
  // while receive came on.
  EXPECT_EQ(word(kCommand) & (kCmdTransmit | kCmdReceive | kCmdNtpTimebase | kCmdExtAddress),
            kCmdReceive | kCmdNtpTimebase | kCmdExtAddress);
  // The header was written for VLAN mode.
  EXPECT_EQ(word(0x40004), 0x03070302u);

  // The engine was started with transmit off, and release still turns it on.
  ASSERT_EQ(packetEngineReleasePause(), 0);
  EXPECT_EQ(word(kCommand) & kCmdTransmit, kCmdTransmit);
  ASSERT_EQ(packetEnginePause(), 0);
  EXPECT_EQ(word(kCommand) & kCmdTransmit, 0u);
}

TEST_F(ControlTest, FailedInitAndStart) {
  {
    // The inner block ends the fault together with the plan, so the init that follows can succeed.
    FaultPlan plan;
    plan.failAll(kFpgaWriteRequest, 0x30000 + 0x100).install();  // inside the scheduler
    EXPECT_EQ(packetEngineInit(0, 0, 0), -1);
  }
  EXPECT_TRUE(logged("scheduler init error"));
  EXPECT_TRUE(logged("Packet engine init failed"));

  ASSERT_EQ(packetEngineInit(0, 0, 0), 0);
  {
    FaultPlan plan;
    // Filters are loaded before the run steps, so this failure stops start while the engine is
    // still held in reset, as the last check confirms.
    plan.failAll(kFpgaWriteRequest, 0x8000).install();  // the first filter
    EXPECT_EQ(packetEngineStart(1, 0, 0, 0), -1);
  }
  EXPECT_TRUE(logged("Packet engine start failed"));
  EXPECT_EQ(packetEngineStarted(), 0u);
  EXPECT_EQ(word(kCommand) & kCmdReset, kCmdReset) << "left where the failed step stopped";
}

TEST_F(ControlTest, StopOnceStarted) {
  initAndStart();
  {
    FaultPlan plan;
    plan.failAll(kFpgaWriteRequest, kCommand).install();
    EXPECT_EQ(packetEngineStop(), -1);
  }
  EXPECT_TRUE(logged("Packet engine stop failed"));
  // The flag survives the failed stop; otherwise the retry below would return 0 without sending
  // anything.
  EXPECT_EQ(packetEngineStarted(), 1u);

  ASSERT_EQ(packetEngineStop(), 0);
  EXPECT_EQ(packetEngineStarted(), 0u);
  // Stop switches transmission off but leaves receive on. The two blocker filters checked next are
  // enabled instead.
  EXPECT_EQ(word(kCommand) & (kCmdTransmit | kCmdReceive), kCmdReceive);
  // A filter slot takes 128 bytes, so slot n begins at 0x8000 + n * 128.
  EXPECT_EQ(word(0x8000 + kFilterSlotUdpBlocker * 128), kFilterEnable);
  EXPECT_EQ(word(0x8000 + kFilterSlotUdpVlanBlocker * 128), kFilterEnable);

  // A second stop returns 0 from the guard, and the zero request count shows that the engine was
  // not contacted.
  model_->reset_counts();
  EXPECT_EQ(packetEngineStop(), 0);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(ControlTest, CancelAndRemoveAreCountedWhileStarted) {
  initAndStart();
  PacketEngineClient c = client();
  ASSERT_EQ(packetEngineClientProgram(c, kMsgSync, 0), 0);
  ASSERT_EQ(packetEngineClientProgram(c, kMsgAnnounce, 0), 0);
  const std::uint32_t cancels = packetEngineCancelCount();
  const std::uint32_t removals = packetEngineRemoveCount();
  {
    FaultPlan plan;
    // Makes the read of this client's scheduler entry fail. The cancel logs the error but still
    // returns 0 and clears the offset, so the client does not keep pointing at the entry.
    plan.failAll(kFpgaReadRequest, 0x30000 + c.syncSchOffset).install();
    EXPECT_EQ(packetEngineClientMsgCancel(c, kMsgSync), 0);
  }
  EXPECT_TRUE(logged("remove outbound client failed"));
  EXPECT_EQ(packetEngineCancelCount(), cancels + 1);
  EXPECT_EQ(c.syncSchOffset, 0u);

  // Removal succeeds after the troubled cancel and clears the record offset as well.
  EXPECT_EQ(packetEngineClientRemove(c), 0);
  EXPECT_EQ(packetEngineRemoveCount(), removals + 1);
  EXPECT_EQ(c.clientRamOffset, 0u);

  // After the stop both calls still return 0, but the counters stand still because the guard comes
  // before the increment.
  ASSERT_EQ(packetEngineStop(), 0);
  EXPECT_EQ(packetEngineClientMsgCancel(c, kMsgSync), 0);
  EXPECT_EQ(packetEngineClientRemove(c), 0);
  EXPECT_EQ(packetEngineCancelCount(), cancels + 1);
  EXPECT_EQ(packetEngineRemoveCount(), removals + 1);
}

TEST_F(ControlTest, ClientProgramFailureIsSummarised) {
  initAndStart();
  PacketEngineClient c = client();
  // Follow_Up is not a message type that can be programmed for a client, which gives a failure
  // without a register fault.
  EXPECT_EQ(packetEngineClientProgram(c, kMsgFollowUp, 0), -1);
  EXPECT_TRUE(logged("Packet engine client program failed"));
}

TEST_F(ControlTest, ClientSequences) {
  // Extended mode is on, and the test reads from both the normal client RAM at 0x40000 and the
  // extended one at 0x50000.
  initAndStart(1);
  setWord(0x40000 + 64 + 4, 0x00070005);
  setWord(0x50000 + 56 + 4, 0x00090003);
  std::uint32_t out = 0;
  ASSERT_EQ(packetEngineReadClientSequences(64, 0, &out), 0);
  EXPECT_EQ(out, 0x00070005u);
  ASSERT_EQ(packetEngineReadClientSequences(56, 1, &out), 0);
  EXPECT_EQ(out, 0x00090003u);

  // A word that the engine advances between every two reads: 10 tries, 20 reads, no message.
  std::uint32_t tick = 0;
  driver().routeRequests([&tick](int fd, unsigned req, FpgaRegAccess* access) {
    int r = plat::fpga::request(fd, req, access);
    if (req == kFpgaReadRequest && access->address == 0x40000 + 64 + 4) {
      // The real read is done first and its result replaced, so the pairs are 1 and 2, then 3 and
      // 4, and no pair agrees.
      access->value = ++tick;
    }
    return r;
  });
  model_->reset_counts();
  out = 0xFFFFFFFF;
  EXPECT_EQ(packetEngineReadClientSequences(64, 0, &out), -1);
  EXPECT_EQ(reads(), 20u);
  // The marker is intact, so a caller cannot mistake a half-checked value for an answer.
  EXPECT_EQ(out, 0xFFFFFFFFu);
  EXPECT_TRUE(errors().empty());
  // Normal routing comes back before the fault plan is installed, so the counting callback no
  // longer changes the values.
  driver().routeRequests(nullptr);

  // A failed read costs a try, not the answer.
  FaultPlan plan;
  // One failed read spoils its pair even though the other read succeeds. The next pair agrees and
  // supplies the value.
  plan.failNth(kFpgaReadRequest, 0x40000 + 64 + 4, 1).install();
  ASSERT_EQ(packetEngineReadClientSequences(64, 0, &out), 0);
  EXPECT_EQ(out, 0x00070005u);
}

TEST_F(ControlTest, ResponseLimitAndCount) {
  initAndStart();
  ASSERT_EQ(packetEngineSetResponseLimit(1000), 0);
  // The register holds 1010 for a requested 1000, so reading it back does not give the caller's
  // number.
  EXPECT_EQ(word(0x2C), 1010u);
  // The upper twelve bits are set on purpose: 0xFFF12345 must come back as 0x12345, without them.
  setWord(0x30, 0xFFF12345);
  std::uint32_t out = 0;
  ASSERT_EQ(packetEngineGetResponseCount(&out), 0);
  EXPECT_EQ(out, 0x12345u);
  FaultPlan plan;
  plan.failAll(kFpgaReadRequest, 0x30).install();
  // A failed read must leave this 7 in place, since the count goes through a local variable first.
  out = 7;
  EXPECT_EQ(packetEngineGetResponseCount(&out), -1);
  EXPECT_EQ(out, 7u);
}

TEST_F(ControlTest, DitheringAndUpdates) {
  initAndStart();
  std::uint8_t on = 0;
  ASSERT_EQ(packetEngineSetDithering(1), 0);
  ASSERT_EQ(packetEngineGetDithering(&on), 0);
  EXPECT_EQ(on, 1);
  std::uint32_t page = 0;
  // Start made page 1 active, so this update switches to page 0.
  ASSERT_EQ(packetEngineUpdateTemplate(0), 0);
  ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
  EXPECT_EQ(page, 0u);
  ASSERT_EQ(packetEngineUpdateTemplate(1), 0);  // the toggle bit: the engine flips the page
  ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
  EXPECT_EQ(page, 1u);
  FaultPlan plan;
  // Page 1 is active again at this point, so the next update fills page 0 at 0x10000 and meets the
  // fault there.
  plan.failAll(kFpgaWriteRequest, 0x10000 + 4).install();
  EXPECT_EQ(packetEngineUpdateTemplate(0), -1);
  EXPECT_TRUE(logged("Packet engine updating template. Update: 0 failed"));
}

TEST_F(ControlTest, PrintBases) {
  initAndStart();
  // Choosing engine 1 moves the bases by 0x80000: filters go from 0x8000 to 0x88000, and the
  // response limit from 0x2C to 0x8002C.
  ASSERT_EQ(packetEngineSetActiveEngine(1), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(packetEnginePrintBases(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nPacket Engine Base Addresses:\n"
            "Command: 80000\nResp Lm: 8002C\nFilters: 88000\nPage__0: 90000\nPage__1: 98000\n"
            "Protocl: A0000\nHash Tb: E2000\nHash Rc: E8000\nSchedlr: B0000\nClientR: C0000\n"
            "ClientE: D0000\n");
}

// In debug mode each operation also reports on standard output; a client trace needs the
// packet-engine category of the stack's debug filter as well.
TEST_F(ControlTest, DebugLines) {
  api_.debug = 1;
  PacketEngineClient c = client();
  // The debug mask outlives the fixture, so it is saved here and put back at the end.
  const std::uint32_t mask = PTP2_Debug_getMask();
  // The order of the rows matters. They share one client, which has to be programmed before it is
  // removed, and stop comes last because the operations before it print nothing once the engine is
  // stopped.
  const struct {
    const char* name;
    std::function<std::int32_t()> call;
    std::uint32_t debugMask;
    const char* out;
  } cases[] = {
      {"pause", [] { return packetEnginePause(); }, 0, "INFO: Packet engine paused successfully \n"},
      {"release", [] { return packetEngineReleasePause(); }, 0, "INFO: Packet engine released pause successfully \n"},
      {"dithering", [] { return packetEngineSetDithering(0); }, 0, "INFO: Packet engine set dithering successfully \n"},
      {"update", [] { return packetEngineUpdateTemplate(1); }, 0,
       "INFO: Packet engine successfully updating template with update: 1 \n"},
      {"program, no trace", [&] { return packetEngineClientProgram(c, kMsgSync, 0); }, 0, ""},
      {"program", [&] { return packetEngineClientProgram(c, kMsgAnnounce, 0); }, kPacketEngineTraceWord,
       "INFO: Packet engine client: 2001:db8::10 Msg: 11 program passed \n"},
      {"remove", [&] { return packetEngineClientRemove(c); }, kPacketEngineTraceWord,
       "INFO: Packet engine client: 2001:db8::10 remove passed \n"},
      {"program failure", [&] { return packetEngineClientProgram(c, kMsgFollowUp, 0); }, 0,
       "ERR: Packet engine client program failed \n"},
      {"stop", [] { return packetEngineStop(); }, 0, "INFO: Packet engine stopped successfully \n"},
  };
  // Runs outside the captures, so the start message does not end up in the first row's output.
  initAndStart();
  for (const auto& k : cases) {
    PTP2_Debug_setMask(k.debugMask);
    testing::internal::CaptureStdout();
    // The result is ignored because one row fails on purpose; its output tells the outcomes apart.
    k.call();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out) << k.name;
  }
  PTP2_Debug_setMask(mask);
}

// The dump: one title per area and one line per word, 27410 words, 37650 in extended mode.
TEST_F(ControlTest, MemoryDump) {
  // Extended mode adds one area, 0x50000 to 0x59FFF. That is 0xA000 bytes or 10240 words, the
  // difference between 27410 and 37650.
  const struct {
    std::uint8_t extended;
    std::size_t titles;
    std::size_t words;
  } cases[] = {{0, 11, 27410}, {1, 12, 37650}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.extended));
    // Clears what the previous case left in the registers, since the dump's text is compared with
    // fixed values.
    model_->reset();
    initAndStart(c.extended);
    ASSERT_EQ(packetEngineDumpMemory(), 0);
    // Equal counts mean that a word costs one read, with no retries or extra accesses.
    EXPECT_EQ(reads(), c.words);
    const std::string text = dump();
    std::istringstream in(text);
    std::string line;
    std::size_t titles = 0;
    std::size_t words = 0;
    std::size_t blank = 0;
    while (std::getline(in, line)) {
      if (line.empty()) {
        ++blank;
      } else if (line.ends_with(" Area")) {
        ++titles;
      } else {
        // Eight hex digits of address, a space and eight of value make 17 characters. A line
        // marked ERROR would be longer and fail here.
        ASSERT_EQ(line.size(), 17u) << line;
        ++words;
      }
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(words, c.words);
    // Two empty lines separate neighbouring areas and none follow the last, so 11 titles give 20
    // and 12 give 22.
    EXPECT_EQ(blank, 2 * (c.titles - 1));
    // The extended case differs by 0x00080000, the extended address bit that start sets in the
    // command word.
    const std::string head = std::string("COMMAND Area\n00000000 ") + (c.extended != 0 ? "64080000" : "64000000") +
                             "\n\n\nRESPONSE LIMIT Area\n0000002C 00000000\n\n\nFILTERS Area\n00008000 ";
    EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 120);
    EXPECT_NE(text.find("\n\n\nCLIENT RAM Area\n00040000 03010300\n"), std::string::npos);
    EXPECT_EQ(text.find("CLIENT RAM Extended Area") != std::string::npos, c.extended != 0);
    EXPECT_EQ(text.find("00038000"), std::string::npos) << "the transaction-capture table is not dumped";
    EXPECT_TRUE(text.ends_with(c.extended != 0 ? "00059FFC 00000000\n" : "00049FFC 00000000\n"));
  }
}

TEST_F(ControlTest, DumpMarksFailedReads) {
  initAndStart();
  // A nonzero word is stored so that the zero in the dump can be told from a successful read.
  setWord(0x62004, 0x8123);
  FaultPlan plan;
  plan.failAll(kFpgaReadRequest, 0x62004).install();
  // An unreadable word does not fail the dump: its line is marked and the following words are
  // still written.
  ASSERT_EQ(packetEngineDumpMemory(), 0);
  const std::string text = dump();
  EXPECT_NE(text.find("\n00062000 00000000\nERROR: 00062004 00000000\n00062008 00000000\n"), std::string::npos);
}

TEST_F(ControlTest, DumpBeforeStartReadsNothing) {
  // The stored value must not appear. The guard leaves the word untouched and still reports
  // success, so the line shows 0 without an error mark.
  setWord(0x40000, 0x12345678);
  ASSERT_EQ(packetEngineDumpMemory(), 0);
  EXPECT_EQ(requests(), 0u);
  const std::string text = dump();
  EXPECT_NE(text.find("\n00040000 00000000\n"), std::string::npos);
  EXPECT_EQ(text.find("ERROR"), std::string::npos);
}

// A link planted under the dump's name is replaced, not written through.
TEST_F(ControlTest, DumpDoesNotFollowAPlantedLink) {
  const std::string victim = plat::card_path("/victim");
  { std::ofstream(victim) << "keep"; }
  const std::string path = plat::card_path("/tmp/fpga_mem.txt");
  // The target path is now a symbolic link to the other file; opening it for writing would have
  // overwritten "keep".
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(packetEngineDumpMemory(), 0);
  struct stat st {};
  // lstat describes the path itself; stat would follow a link and report a regular file in both
  // cases.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(dump().starts_with("COMMAND Area\n"));
  std::filesystem::remove(victim);
}

TEST_F(ControlTest, DumpThatCannotBeCreated) {
  // With its directory gone, mkstemp cannot create the temporary file, so the dump fails before
  // the engine is read.
  std::filesystem::remove_all(plat::card_path("/tmp"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(packetEngineDumpMemory(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file.......\n");
}

TEST_F(ControlTest, CorrectionIsNotGuarded) {
  // Neither init nor start has run in this test, yet the write must reach the model.
  ASSERT_EQ(packetEngineSetCorrection(5), 0);  // written to the Delay_Resp entry before start
  // Entries are 64 bytes apart, so entry 10 is at 0x20000 + 640, which is 0x20280.
  EXPECT_EQ(word(0x20000 + 10 * 64), 0x00004621u);
}

}  // namespace
}  // namespace ptpengine::test
