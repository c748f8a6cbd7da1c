/*
 * Checks the driver against a model of the engine whose words can be planted, read back and made
 * to fail. The tests count register accesses as well as results, because a wrong number of FIFO
 * reads would leave the next capture entry out of step. An engine switch is checked by comparing
 * words of the two engines at the same offsets, 0x80000 apart.
 */
#include "probeengine/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_test_support.h"

namespace probeengine::test {
namespace {

using ptpengine::kFpgaReadRequest;
using ptpengine::test::FaultPlan;

// The FIFO lies directly behind the 32-word capture area at 0x38000, since 0x38000 + 4 * 32 =
// 0x38080.
constexpr std::uint32_t kFifo = 0x38080;

class DriverTest : public ProbeEngineTest {
 protected:
  void push(const std::vector<std::uint32_t>& w) { ASSERT_TRUE(model_->push_tx_capture(0, w.data(), w.size())); }
};

// In the last case the first word matches, six reads in search of tag 2 fail and one more is spent
// giving up: 1 + 6 + 1 = 8. The tail case stops after one read, because its first word lacks the
// present bit.
TEST_F(DriverTest, TransmitCaptureEntriesAreDecodedAndResynchronised) {
  const auto e = captureEntry(0x1234, 0x0000'5566'7788'99AA, 0x3B9A'C9FF);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> fifo;
    std::int32_t result;
    std::uint64_t reads;
  };
  const Case cases[] = {
      {"one entry", {e[0], e[1], e[2], e[3], e[4], e[5]}, 0, 6},
      {"empty FIFO", {}, -1, 1},
      {"the tail of an entry first", {e[3], e[4], e[5]}, -1, 1},
      {"a stray word inside an entry", {e[0], 0x00040000, e[1], e[2], e[3], e[4], e[5]}, 0, 7},
      {"tags lost for good",
       {e[0], 0x00090000, 0x00090000, 0x00090000, 0x00090000, 0x00090000, 0x00090000, 0x00090000},
       -1,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Words left over from the previous case would otherwise be read as the start of this one.
    model_->reset();
    if (!c.fifo.empty()) {
      push(c.fifo);
    }
    TxCaptureEntry entry;
    const std::uint64_t before = reads();
    EXPECT_EQ(readTxCaptureEntry(&entry), c.result);
    EXPECT_EQ(reads() - before, c.reads);
    if (c.result == 0) {
      EXPECT_EQ(entry.sequenceId, 0x1234);
      EXPECT_EQ(entry.seconds, 0x778899AAu);  // the high part of the seconds is dropped
      EXPECT_EQ(entry.nanoseconds, 0x3B9AC9FFu);
    }
  }
}

TEST_F(DriverTest, FailedFifoReadFailsTheEntry) {
  const auto e = captureEntry(7, 1, 2);
  push({e.begin(), e.end()});
  FaultPlan plan;
  // The third read fails after two good words, so a partly read entry has to be reported as a
  // failure.
  plan.failNth(kFpgaReadRequest, kFifo, 3).install();
  TxCaptureEntry entry;
  EXPECT_EQ(readTxCaptureEntry(&entry), -1);
}

TEST_F(DriverTest, EngineSwitchCarriesEveryAreaAndLeavesTheNewEngineRunning) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  // Distinct values go into words that the check below compares, so that an area the switch
  // skipped would show up as a difference. The second address is 0x62190, the hash table word in
  // the list.
  setWord(0x2C, 1010);
  setWord(0x62000 + 4 * 100, 0x8001);
  setWord(0x68020, 0x80C00500);
  ASSERT_EQ(control_->packetEngineSetActiveEngine(1), 0);

  const std::pair<const char*, std::uint32_t> areas[] = {
      {"response limit", 0x2C}, {"filter 2", 0x8100},   {"page 0", 0x10000},     {"page 1", 0x18014},
      {"protocol", 0x20080},    {"hash keys", 0x6000C}, {"hash table", 0x62190}, {"hash record", 0x68020},
      {"scheduler", 0x30008},   {"capture", 0x38004},   {"client RAM", 0x4005C},
  };
  for (const auto& [what, offset] : areas) {
    EXPECT_EQ(word(0x80000 + offset), word(offset)) << what;
  }
  // Equality alone would also hold for two zero words; this shows that there was a scheduler entry
  // to carry over.
  EXPECT_NE(word(0x80000 + 0x30008), 0u);
  // The new engine transmits and receives out of reset on the same page; the old one is silent.
  EXPECT_EQ(word(0x80000), 0x64000000u);
  EXPECT_EQ(word(0x0) & 0x60000000, 0u);
  EXPECT_EQ(fpgaMap().base, 0x80000u);

  // Already there: nothing happens.
  const std::uint64_t before = reads() + writes();
  // The base comparison returns before any register is touched, so the access count must not move.
  EXPECT_EQ(control_->packetEngineSetActiveEngine(1), 0);
  EXPECT_EQ(reads() + writes(), before);
}

// The probe keys its grandmaster by the same IPv4 hash as the IPv4 grandmaster's records.
TEST(ProbeHashTest, Ipv4HashOfTheGrandmasterDriver) {
  // Fixed results pin the hash, since a changed one would look for the grandmaster's record under
  // another table index.
  const struct {
    std::uint32_t address;
    std::uint16_t hash;
  } cases[] = {{0xC0A8010A, 50}, {0x0A000001, 987}};  // 192.168.1.10, 10.0.0.1
  for (const auto& c : cases) {
    EXPECT_EQ(calcHashIpv4(c.address), c.hash) << std::hex << c.address;
  }
}

}  // namespace
}  // namespace probeengine::test
