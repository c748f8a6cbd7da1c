/*
 * Checks the code tables, the transmit choice, the receive time-out and the EsmcTimer behaviour
 * behind it. The table tests call the conversion functions directly, while the fixture tests
 * prepare a QualityState by hand and then call one function on it. Nothing here needs a thread or
 * a real clock, since time passes only through explicit ticks.
 */
#include "synce/quality.h"

#include <gtest/gtest.h>

namespace synce {
namespace {

// One PQL with the SSM code expected from each option's column. Rows 9, 10 and 255 all expect 15,
// so PQLs without a code of their own, and those far out of range, are covered.
struct PqlCase {
  std::uint8_t pql;
  std::uint8_t optionI;
  std::uint8_t optionII;
};

TEST(QualityTablesTest, PqlToSsmInBothOptions) {
  // clang-format off
  const PqlCase cases[] = {
      {0, 15, 15}, {1, 2, 1}, {2, 0, 0}, {3, 4, 7}, {4, 4, 7}, {5, 4, 4},
      {6, 8, 13}, {7, 11, 10}, {8, 15, 12}, {9, 15, 15}, {10, 15, 15}, {255, 15, 15},
  };
  // clang-format on
  for (const PqlCase& c : cases) {
    // The cast makes the trace print a number, since a std::uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(int(c.pql));
    EXPECT_EQ(pqlToSsm(1, c.pql), c.optionI);
    EXPECT_EQ(pqlToSsm(2, c.pql), c.optionII);
    // Any option other than 1 is option II.
    EXPECT_EQ(pqlToSsm(0, c.pql), c.optionII);
  }
}

struct SsmCase {
  std::uint8_t ssm;
  std::uint8_t optionI;      // oscillator type 1
  std::uint8_t optionIOsc2;  // oscillator type 2
  std::uint8_t optionII;
  std::uint8_t optionIIOsc2;
};

TEST(QualityTablesTest, SsmToPqlInBothOptionsWithTheOscillatorCases) {
  // clang-format off
  const SsmCase cases[] = {
      {2, 1, 1, 15, 15},   {1, 15, 15, 1, 1},   {0, 2, 2, 2, 2},
      {4, 4, 3, 5, 5},     {7, 15, 15, 4, 3},   {8, 6, 6, 15, 15},
      {13, 15, 15, 6, 6},  {11, 7, 7, 15, 15},  {10, 15, 15, 7, 7},
      {12, 15, 15, 8, 8},  {15, 9, 9, 9, 9},    {255, 15, 15, 15, 15},
      {3, 15, 15, 15, 15},
      // A byte with the unused high bits set is no code of either option.
      {0x12, 15, 15, 15, 15},
  };
  // clang-format on
  for (const SsmCase& c : cases) {
    SCOPED_TRACE(int(c.ssm));
    EXPECT_EQ(ssmToPql(1, 1, c.ssm), c.optionI);
    EXPECT_EQ(ssmToPql(1, 2, c.ssm), c.optionIOsc2);
    EXPECT_EQ(ssmToPql(2, 1, c.ssm), c.optionII);
    EXPECT_EQ(ssmToPql(2, 2, c.ssm), c.optionIIOsc2);
  }
}

TEST(QualityTablesTest, SystemSsmFromTheLoopState) {
  struct Case {
    std::uint8_t loop;
    std::uint8_t optionI;
    std::uint8_t optionII;
    bool unknown;
  };
  // pqlSsm 2 stands for the configured output quality.
  // clang-format off
  const Case cases[] = {
      {kWarmup, 15, 15, false},  {kFreerun, 4, 7, false},    {kFastTrack, 4, 7, false},
      {kNormal, 2, 2, false},    {kHoldover, 4, 7, false},   {kBridge, 2, 2, false},
      {kFail, 15, 15, true},     {kDisabled, 15, 15, true},  {kExHoldover, 15, 15, false},
      {0, 15, 15, true},         {10, 15, 15, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.loop));
    // Starts as the opposite of the expected value, so the check passes only if loopStateSsm
    // writes the flag in both the known and the unknown case.
    bool unknown = !c.unknown;
    EXPECT_EQ(loopStateSsm(1, c.loop, 2, &unknown), c.optionI);
    EXPECT_EQ(unknown, c.unknown);
    // Leaves out the flag argument, so the call also covers a caller that does not ask whether the
    // state was known.
    EXPECT_EQ(loopStateSsm(2, c.loop, 2), c.optionII);
  }
}

// One port set up as its settings say; the other left at its start values.
struct PortSetup {
  std::uint8_t esmc = 1;
  std::uint8_t qlState = 1;
  std::uint8_t qlMode = 1;
  std::uint8_t sfp = kSfpOptical;
};

// Holds one QualityState that each test changes through configure and port. SetUp covers the
// quality inputs only; a test that needs a working port has to call port for it, because the ports
// otherwise keep their start values.
class QualityTest : public ::testing::Test {
 protected:
  // Option I, output PQL 1 (QL-PRC), loop state Normal: the system SSM is 2.
  void SetUp() override { configure(1, 1, kNormal, 1); }

  // Follows the order the derived values need: the option comes before setPqlValue, which encodes
  // with it, and pqlSsm must be ready before loopStateSsm, which returns it for Normal and Bridge.
  // The ports' txSsm is not recomputed here.
  void configure(std::uint8_t option, std::uint8_t pql, std::uint8_t loop, std::uint8_t osc) {
    q_.ssmOption = option;
    q_.oscType = osc;
    q_.systemMode = loop;
    setPqlValue(q_, pql);
    q_.systemSsm = loopStateSsm(option, loop, q_.pqlSsm);
  }
  // Sets the flags and resets the timer but leaves rxSsm and txSsm as they were, so a test can set
  // those separately.
  void port(int p, PortSetup s) {
    SsmPortRecord& r = q_.ports[p];
    r.esmcEnabled = s.esmc;
    r.qlState = s.qlState;
    r.qlMode = s.qlMode;
    r.sfpType = s.sfp;
    EsmcTimer_init(r.rxTimer, kRxTimeoutPeriods, 0);
  }
  std::uint8_t tx(int p) const { return q_.ports[p].txSsm; }

  QualityState q_;
};

TEST_F(QualityTest, TransmitChoice) {
  struct Case {
    const char* name;
    PortSetup setup;
    std::uint8_t received;
    std::uint8_t sent;
  };
  // The designated initialisers change one setting at a time; the rest keep the defaults of a port
  // that is able to send, so each DNU row has a single cause.
  const Case cases[] = {
      {"optical, neighbour sends QL-SEC: the system quality", {}, 0x0B, 2},
      {"optical, neighbour sends our own output quality: DNU", {}, 0x02, 15},
      {"optical, nothing received: the system quality", {}, kSsmNone, 2},
      {"electrical SFP: DNU whatever arrives", {.sfp = 1}, 0x0B, 15},
      {"unknown SFP: DNU", {.sfp = 0}, 0x0B, 15},
      {"QL state off: DNU", {.qlState = 0}, 0x0B, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port(0, c.setup);
    q_.ports[0].rxSsm = c.received;
    ASSERT_EQ(selectTxQl(q_, 0), 0);
    EXPECT_EQ(tx(0), c.sent);
  }
}

TEST_F(QualityTest, SelectTxQlPorts) {
  port(0, {});
  port(1, {});
  // Zero differs from the expected 2, so the checks below show that the call wrote both ports.
  q_.ports[0].txSsm = 0;
  q_.ports[1].txSsm = 0;
  EXPECT_EQ(selectTxQl(q_, kAllPorts), 0);
  EXPECT_EQ(tx(0), 2);
  EXPECT_EQ(tx(1), 2);
  for (int bad : {2, 3, 254, -1}) {
    EXPECT_EQ(selectTxQl(q_, bad), -1) << bad;
  }
}

TEST_F(QualityTest, ReceivedCodesFollowTheQlMode) {
  port(0, {});
  port(1, {.qlMode = 0});
  EXPECT_EQ(esmcSsmReceived(q_, 0, 0x12, false), 0);
  // Taken whole, unused bits included; no PQL of either option.
  EXPECT_EQ(q_.ports[0].rxSsm, 0x12);
  QlPair rx{};
  EXPECT_EQ(getPortRxQl(q_, 0, rx), 0);
  // 0x12 has low bits equal to code 2, yet it decodes as unknown because the whole byte is
  // compared.
  EXPECT_EQ(rx.pql, 15);
  EXPECT_EQ(q_.ports[0].rxTimer.running, 1);

  // QL mode off: the code is forgotten and no time-out runs.
  EXPECT_EQ(esmcSsmReceived(q_, 1, 0x02, false), 0);
  EXPECT_EQ(q_.ports[1].rxSsm, kSsmNone);
  // The forgotten code no longer matches the output quality, so the port sends the system code 2
  // instead of the 15 that a stored 2 would have caused.
  EXPECT_EQ(tx(1), 2);
  EXPECT_EQ(q_.ports[1].rxTimer.running, 0);

  EXPECT_EQ(esmcSsmReceived(q_, 2, 0x02, false), -1);
}

TEST_F(QualityTest, ReceiveTimeOutForgetsTheCodeEveryTenPeriods) {
  port(0, {});
  ASSERT_EQ(esmcSsmReceived(q_, 0, 0x02, false), 0);
  ASSERT_EQ(tx(0), 15);  // the neighbour sends our own quality
  // Starts at 1, so the loop makes one tick fewer than the time-out, and the single tick after it
  // is the one that must expire.
  for (std::uint32_t i = 1; i < kRxTimeoutPeriods; ++i) {
    esmcRxTimeoutTick(q_);
  }
  EXPECT_EQ(q_.ports[0].rxSsm, 0x02);
  esmcRxTimeoutTick(q_);
  EXPECT_EQ(q_.ports[0].rxSsm, kSsmNone);
  EXPECT_EQ(tx(0), 2);  // chosen again: optical with QL state on sends the system quality

  // Periodic: it fires again ten periods later, not before.
  q_.ports[0].rxSsm = 0x02;
  // The code was written directly, without esmcSsmReceived, so nothing restarted the timer. Expiry
  // after another full count therefore shows that it kept running by itself.
  for (std::uint32_t i = 1; i < kRxTimeoutPeriods; ++i) {
    esmcRxTimeoutTick(q_);
  }
  EXPECT_EQ(q_.ports[0].rxSsm, 0x02);
  esmcRxTimeoutTick(q_);
  EXPECT_EQ(q_.ports[0].rxSsm, kSsmNone);

  // A port that never received anything has no running timer.
  EXPECT_EQ(q_.ports[1].rxTimer.running, 0);
}

TEST_F(QualityTest, SystemPql) {
  struct Case {
    const char* name;
    std::uint8_t option, pql, loop, osc;
    std::uint8_t systemSsm, systemPql;
  };
  // The Normal and Bridge rows return the configured PQL, while the others decode systemSsm. For
  // option II Holdover the code is 7 in both rows, and only the oscillator type separates PQL 3
  // from PQL 4.
  const Case cases[] = {
      {"Normal answers the configured value", 1, 1, kNormal, 1, 2, 1},
      {"option I PQL 8: QL-DNU, yet the configured 8", 1, 8, kNormal, 1, 15, 8},
      {"Bridge as Normal", 2, 6, kBridge, 1, 13, 6},
      {"option II Holdover, oscillator 2", 2, 1, kHoldover, 2, 7, 3},
      {"option II Holdover, oscillator 1", 2, 1, kHoldover, 1, 7, 4},
      {"option I Freerun, oscillator 2", 1, 1, kFreerun, 2, 4, 3},
      {"Warmup", 1, 1, kWarmup, 1, 15, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.option, c.pql, c.loop, c.osc);
    EXPECT_EQ(q_.systemSsm, c.systemSsm);
    EXPECT_EQ(getSystemPql(q_), c.systemPql);
  }
}

TEST_F(QualityTest, EffectiveTransmitQuality) {
  struct Case {
    const char* name;
    PortSetup setup;
    QlPair ql;
  };
  const Case cases[] = {
      {"optical, ESMC and QL state on: what it sends", {}, {1, 2}},
      {"ESMC off: DNU", {.esmc = 0}, {9, 15}},
      {"QL state off: DNU", {.qlState = 0}, {9, 15}},
      {"electrical: DNU", {.sfp = 1}, {9, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port(0, c.setup);
    // Written directly and without selectTxQl, so a result of 15 in the later rows comes from the
    // checks in getPortTxQl and not from the stored code.
    q_.ports[0].txSsm = 2;
    QlPair out{};
    EXPECT_EQ(getPortTxQl(q_, 0, out), 0);
    EXPECT_EQ(out.pql, c.ql.pql);
    EXPECT_EQ(out.ssm, c.ql.ssm);
  }
  QlPair out{};
  EXPECT_EQ(getPortTxQl(q_, 2, out), -1);
  // A bad port still fills the result, with unknown PQL 15 and code 255, so the caller does not
  // read stale values.
  EXPECT_EQ(out.pql, 15);
  EXPECT_EQ(out.ssm, 255);
  EXPECT_EQ(getPortRxQl(q_, 3, out), -1);
  EXPECT_EQ(out.pql, 15);
}

TEST_F(QualityTest, OptionChangeForgetsReceivedCodesAndRecodesTheOutput) {
  // Codes 2 and 11 are PQL 1 and 7 in option I, and neither is a code of option II.
  q_.ports[0].rxSsm = 2;
  q_.ports[1].rxSsm = 11;
  setSsmOption(q_, 2);
  EXPECT_EQ(q_.ports[0].rxSsm, kSsmNone);
  EXPECT_EQ(q_.ports[1].rxSsm, kSsmNone);
  EXPECT_EQ(q_.pqlValue, 1);
  // The PQL stays 1 while its code moves from 2 to 1, because setSsmOption encodes the stored PQL
  // again.
  EXPECT_EQ(q_.pqlSsm, 1);  // PQL 1 is QL-PRS in option II
  EXPECT_EQ(q_.dnuSsm, 15);
}

TEST(EsmcTimerTest, PeriodicAndOneShot) {
  EsmcTimer periodic;
  EsmcTimer once;
  EsmcTimer_init(periodic, 3, 0);
  EsmcTimer_init(once, 3, 1);
  // Stopped timers never fire.
  EXPECT_EQ(EsmcTimer_tick(periodic), 0);
  EsmcTimer_start(periodic);
  EsmcTimer_start(once);
  std::string fired;
  for (int i = 0; i < 7; ++i) {
    fired += std::to_string(EsmcTimer_tick(periodic)) + std::to_string(EsmcTimer_tick(once)) + " ";
  }
  // Each pair shows the periodic timer first and the one-shot second. Both fire on the third tick;
  // on the sixth only the periodic one does, as the one-shot has ended.
  EXPECT_EQ(fired, "00 00 11 00 00 10 00 ");
  EsmcTimer_stop(periodic);
  EXPECT_EQ(EsmcTimer_tick(periodic), 0);
  // A time-out of 0 expires at the first tick and again at every tick.
  EsmcTimer zero;
  EsmcTimer_init(zero, 0, 0);
  EsmcTimer_start(zero);
  EXPECT_EQ(EsmcTimer_tick(zero), 1);
  EXPECT_EQ(EsmcTimer_tick(zero), 1);
}

}  // namespace
}  // namespace synce
