#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "dtisrv/testing/fixture.h"
#include "kit/wait.h"
#include "platform/paths.h"

namespace dtisrv {
namespace {

using testing::DtisrvFixture;

class LoopTest : public DtisrvFixture {
 protected:
  void SetUp() override {
    model_->set_manual_tick(true);
    model_->reset_counts();
    // The output thread stalls in its first set-all write until the test lets it go.
    auto real = env_.request;
    env_.request = [this, real](int fd, unsigned req, void* arg) {
      if (req == 109 && hold_.load()) {
        held_ = true;
        while (hold_.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      return real(fd, req, arg);
    };
  }
  void TearDown() override {
    hold_ = false;
    if (loop_.joinable()) {
      std::ofstream(plat::card_path(kNoRunFile)) << "";
      // A tick given while the loop is busy between two waits is not kept: tick until it ends.
      EXPECT_TRUE(kit::wait_until(
          [&] {
            model_->give_tick();
            return loop_done_.load();
          },
          10000));
      loop_.join();
    }
  }
  void start() {
    loop_ = std::thread([this] {
      plat::Daemon daemon(test_daemon_description());
      srv_.dti_main_loop(daemon);
      loop_done_ = true;
    });
  }
  static plat::DaemonSpec test_daemon_description() {
    plat::DaemonSpec d;
    d.name = "dtisrv";
    return d;
  }
  void tick_and_wait(std::uint32_t n) {
    // The loop waits for tick n once it asked for it.
    ASSERT_TRUE(kit::wait_until([&] { return model_->request_count(29) >= n; }, 5000)) << n;
    model_->give_tick();
    ASSERT_TRUE(kit::wait_until([&] { return cfg_.stat_1pps_cnt.load() == n; }, 5000)) << n;
  }

  std::atomic<bool> hold_{true};
  std::atomic<bool> held_{false};
  std::atomic<bool> loop_done_{false};
  std::thread loop_;
};

// A cycle slower than a second: each tick that finds the last one unconsumed is logged once
// and counted, and handed over anyway.
TEST_F(LoopTest, SlowCycleCountsEachMissedTick) {
  start();
  tick_and_wait(1);
  ASSERT_TRUE(kit::wait_until([&] { return held_.load(); }, 5000));
  tick_and_wait(2);
  tick_and_wait(3);
  EXPECT_EQ(count_lines("Error: onepps_ready=1"), 2u);
  EXPECT_EQ(count_lines("Error: processing_pending=0x2"), 2u);
  EXPECT_EQ(cfg_.stat_1pps_missed_cnt.load(), 2u);
  EXPECT_EQ(cfg_.stat_pending_missed_cnt.load(), 2u);
  hold_ = false;
  ASSERT_TRUE(kit::wait_until([&] { return cfg_.onepps_ready.load() == 0; }, 5000));
  tick_and_wait(4);
  ASSERT_TRUE(kit::wait_until([&] { return model_->dti_setall_count(1) == 2; }, 5000));
  EXPECT_EQ(count_lines("Error: onepps_ready=1"), 2u);
  EXPECT_TRUE(log_.contains("v9.0: main loop started"));
  EXPECT_TRUE(log_.contains("debuggetmarker=0xdef3e876, DTISRV_CFG_DBG_MAGIC=0xdef3e876"));
}

// The no-run file made while the daemon runs ends the loop at the next tick; the devices close.
TEST_F(LoopTest, NoRunFileEndsTheLoopAtTheNextTick) {
  hold_ = false;
  start();
  tick_and_wait(1);
  std::ofstream(plat::card_path(kNoRunFile)) << "";
  ASSERT_TRUE(kit::wait_until([&] { return model_->request_count(29) >= 2; }, 5000));
  EXPECT_FALSE(log_.contains("/tmp/dtisrv_notrun exists"));
  model_->give_tick();
  loop_.join();
  EXPECT_EQ(cfg_.stat_1pps_cnt.load(), 2u);
  EXPECT_TRUE(log_.contains("/tmp/dtisrv_notrun exists"));
  EXPECT_EQ(cfg_.fd, -1);
}

}  // namespace
}  // namespace dtisrv
