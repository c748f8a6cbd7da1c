// The engine's probe side over engine memory that the probe family's driver programmed: the
// grandmaster's scheduler entry sends the Delay_Req template at its interval to the
// grandmaster's MAC (and VLAN), one sequenceId after the other, and each send leaves an entry in
// the transmit-capture FIFO that the driver drains into the transmit-timestamp cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/hex.h"
#include "peemu/emulator.h"
#include "platform/codec.h"
#include "probe_test_support.h"
#include "probeengine/tx_timestamps.h"
#include "testing/engine_doubles.h"

namespace peemu {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000'000'000;
constexpr std::int64_t kPeriod = 125'000'000;  // Delay_Req interval -3

class ProbeSideTest : public probeengine::test::ProbeEngineTest {
 protected:
  // Lets `periods` Delay_Req periods pass, running the schedule once in each.
  void run(Emulator& emu, int periods) {
    for (int i = 0; i < periods; ++i) {
      tod_.now += kPeriod;
      emu.run_schedule();
    }
  }

  testing::FakeTod tod_;
  testing::CaptureWire wire_;
};

TEST_F(ProbeSideTest, GrandmasterGetsDelayReqAtItsIntervalAndTheirTimesAreCaptured) {
  for (std::uint16_t tag : {0, 0x2064}) {
    SCOPED_TRACE(tag);
    model_->reset();
    newDriver();
    wire_.frames.clear();
    initAndStart(0, tag != 0 ? 1 : 0);
    probeengine::GrandmasterEngineRecord gm = grandmaster(tag);
    ASSERT_EQ(probeengine::packetEngineClientProgram(*control_, *build_, gm, probeengine::kMsgDelayReq, 0), 0);
    ModelWindow window(*model_);
    tod_.now = kStart;
    Emulator emu(EmulatorEnv{&window, &wire_, &tod_}, 0);
    emu.run_schedule();  // the entry is seen, and served from the next period on
    run(emu, 5);

    ASSERT_EQ(wire_.frames.size(), 5u);
    const std::size_t t = tag != 0 ? 4 : 0;
    for (std::size_t i = 0; i < wire_.frames.size(); ++i) {
      const std::vector<std::uint8_t>& f = wire_.frames[i];
      ASSERT_EQ(f.size(), 58 + t);
      EXPECT_EQ(kit::hex_text(std::span(f).first(12)), "02 00 00 00 01 00 02 00 00 00 00 11");
      if (tag != 0) {
        EXPECT_EQ(kit::hex_text(std::span(f).subspan(12, 4)), "81 00 20 64");
      }
      const std::size_t ptp = 14 + t;
      EXPECT_EQ(plat::get_be16(&f[12 + t]), 0x88F7);
      // Delay_Req, version 2, 44 bytes, domain 4, flags 0, own port 02 00 00 FF FE 00 00 11 / 1.
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(ptp, 8)), "01 02 00 2C 04 00 00 00");
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(ptp + 20, 10)), "02 00 00 FF FE 00 00 11 00 01");
      EXPECT_EQ(plat::get_be16(&f[ptp + 30]), i) << "sequenceId";
      const std::int64_t sent = kStart + static_cast<std::int64_t>(i + 1) * kPeriod;
      EXPECT_EQ(plat::get_be32(&f[ptp + 36]), static_cast<std::uint32_t>(sent / 1'000'000'000)) << "seconds";
      EXPECT_EQ(plat::get_be32(&f[ptp + 40]), static_cast<std::uint32_t>(sent % 1'000'000'000)) << "nanoseconds";
    }

    probeengine::TxTimestampCache cache;
    EXPECT_EQ(cache.collectTxTimestamps(*control_), 0);
    for (std::int32_t seq = 4; seq >= 0; --seq) {
      std::uint32_t s = 0;
      std::uint32_t ns = 0;
      ASSERT_EQ(cache.getTxTimestamp(seq, &s, &ns), 0) << seq;
      const std::int64_t sent = kStart + (seq + 1) * kPeriod;
      EXPECT_EQ(s, static_cast<std::uint32_t>(sent / 1'000'000'000));
      EXPECT_EQ(ns, static_cast<std::uint32_t>(sent % 1'000'000'000));
    }
    EXPECT_EQ(emu.stats().delay_reqs, 5u);
    EXPECT_EQ(emu.stats().skipped, 0u);
  }
}

TEST_F(ProbeSideTest, NothingIsSentWhilePausedOrAfterRemoval) {
  initAndStart();
  probeengine::GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(probeengine::packetEngineClientProgram(*control_, *build_, gm, probeengine::kMsgDelayReq, 0), 0);
  ModelWindow window(*model_);
  tod_.now = kStart;
  Emulator emu(EmulatorEnv{&window, &wire_, &tod_}, 0);
  emu.run_schedule();
  ASSERT_EQ(control_->packetEnginePause(), 0);
  run(emu, 3);
  EXPECT_TRUE(wire_.frames.empty());
  ASSERT_EQ(control_->packetEngineReleasePause(), 0);
  run(emu, 2);
  EXPECT_EQ(wire_.frames.size(), 2u);
  ASSERT_EQ(probeengine::packetEngineClientRemove(*control_, *build_, gm), 0);
  run(emu, 3);
  EXPECT_EQ(wire_.frames.size(), 2u);
  EXPECT_EQ(model_->tx_capture_words(0), 2u * 6);
}

}  // namespace
}  // namespace peemu
