// The IPv4 reflector's limits: up to 2005 clients in Unicast addressing (the default), and the
// receive thread's pacing, 25 ms whenever its frame count is a multiple of 5, already before the
// first frame.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core_fixture.h"
#include "platform/clock.h"
#include "ptpgm/api.h"
#include "ptpgm/stack_build.h"
#include "ptpnet/port_itf.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpgm::testing {
namespace {

static_assert(BuildTraits::kIpVersion == 4 && BuildTraits::kReflector);

struct Refl4LimitTest : CoreFixture {};

TEST_F(Refl4LimitTest, ClientLimitInUnicastAddressing) {
  PTP2_ClockItf_T_setAddressingMode(0);
  start(false);
  EXPECT_EQ(env().defaultDs.maxClients, 2005u);
  PTP2_Api_stop(api.get());
  const struct {
    std::uint32_t count;
    int accepted;
  } cases[] = {{0, 0}, {1, 1}, {1006, 1}, {2005, 1}, {2006, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    start(false);
    ASSERT_EQ(PTP2_Api_setMaxClients(api.get(), 7), 1);
    EXPECT_EQ(PTP2_Api_setMaxClients(api.get(), c.count), c.accepted);
    EXPECT_EQ(env().defaultDs.maxClients, c.accepted == 1 ? c.count : 7u) << "a refused limit keeps the old one";
    PTP2_Api_stop(api.get());
  }
}

// No socket and no frame: the thread's passes idle (ticks off), and each ends with the pacing pause.
class NoSockets : public ptp2::net::PortTransport {
 public:
  std::uint16_t slots() const override { return kPortSlots; }
  void openSlots(ptp2::net::PortItf& /*port*/) override {}
  void closeSlot(ptp2::net::PortItf& /*port*/, unsigned /*slot*/, bool /*leaveEpoll*/) override {}
  std::uint16_t slotOf(int /*sock*/) const override { return kPortSlots; }
  bool receive(ptp2::net::PortItf& /*port*/, int /*sock*/, std::uint16_t /*slot*/, bool /*again*/) override {
    return false;
  }
  void send(ptp2::net::PortItf& /*port*/, std::uint16_t /*portNumber*/, const PTP2_Message* /*msg*/,
            std::uint16_t /*ifIndex*/) override {}
  int applyTrafficClass(ptp2::net::PortItf& /*port*/, std::uint8_t /*value*/) override { return 0; }
  int applyHopLimit(ptp2::net::PortItf& /*port*/, std::uint8_t /*value*/) override { return 0; }
  void forgetRoutes() override {}
};

// Records the sleeps of card time and stops the receive thread at the second one.
class SleepRecorder : public plat::Clock {
 public:
  explicit SleepRecorder(PTP2_PortItf_T& itf) : itf_(itf) {}
  std::int64_t now_ns() override { return 0; }
  void sleep_ns(std::int64_t ns) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(ns / 1000000);
    if (sleeps_.size() >= 2) {
      itf_.stopRequest.store(1);
    }
  }
  std::vector<std::int64_t> sleepsMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  PTP2_PortItf_T& itf_;
  std::mutex mutex_;
  std::vector<std::int64_t> sleeps_;
};

TEST(Refl4ReceivePacing, PausesBeforeTheFirstFrame) {
  EXPECT_EQ(kReceivePacing.frames, 5u);
  EXPECT_EQ(kReceivePacing.pauseMs, 25u);
  ptp2::testing::FakeDaemonApi daemon;
  daemon.tickEnabled = 0;
  ptp2::ScopedDaemonApi useDaemon(daemon);
  NoSockets transport;
  ptp2::net::PortItf port(transport, kReceivePacing);
  SleepRecorder recorder(port.record());
  plat::ScopedClock useClock(recorder);
  port.receiveThread();
  EXPECT_EQ(port.record().receivedFrames.load(), 0);
  // The idle pass's 50 ms, then the pacing pause with no frame received yet.
  EXPECT_EQ(recorder.sleepsMs(), (std::vector<std::int64_t>{50, 25}));
}

}  // namespace
}  // namespace ptpgm::testing
