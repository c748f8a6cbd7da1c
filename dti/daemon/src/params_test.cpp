#include <gtest/gtest.h>

#include "dtisrv/testing/fixture.h"

namespace dtisrv {
namespace {

using testing::DtisrvFixture;

class ParamsTest : public DtisrvFixture {
 protected:
  void SetUp() override {
    params_.set(kParamRootPriority, 0, "3");
    params_.set(kParamRootPriority, 1, "4");
    params_.set(kParamOutputState, 0, "1");
    params_.set(kParamOutputState, 1, "0");
    params_.set(kParamRteLoopState, 0, "4");
    params_.set(kParamTodSource, 0, "2");
    params_.set(kParamGnssType, 0, "1");
    params_.set(kParamOscType, 0, "1");
    params_.set(kParamOutputPql, 0, "3");
    params_.set(kParamCurrentRef, 0, "0");
    params_.set(kParamCurrActRef, 0, "1");
    params_.set(kParamTimeQuestionable, 0, "0");
  }
};

// One failed read of the first group keeps the group in the read every third second until a
// pass reads all six; the rest is read every third second.
TEST_F(ParamsTest, FirstGroupRereadEveryThirdSecondUntilComplete) {
  params_.fail(kParamRootPriority, 1, 1);
  for (int second = 0; second < 9; ++second) {
    srv_.worker_round();
  }
  EXPECT_EQ(cfg_.stat_worker_thread_cnt.load(), 9u);
  EXPECT_EQ(params_.reads(kParamRootPriority, 1), 2);  // seconds 0 (failed) and 3
  EXPECT_EQ(params_.reads(kParamRootPriority, 0), 2);
  EXPECT_EQ(params_.reads(kParamTodSource, 0), 2);
  EXPECT_EQ(params_.reads(kParamCurrentRef, 0), 3);  // seconds 0, 3 and 6
  EXPECT_EQ(params_.reads(kParamOscType, 0), 1);     // read until it holds a value
  EXPECT_EQ(cfg_.first_istate_read, 0u);
  EXPECT_TRUE(log_.contains("istate_get_param(1113) error, ret=-1, status=0"));
  EXPECT_EQ(cfg_.rootpriority, (std::array<std::uint8_t, 2>{3, 4}));
  EXPECT_EQ(cfg_.outputportstate, (std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_EQ(cfg_.istate_cur.clock_state, 4);
  EXPECT_EQ(cfg_.istate_cur.input_ref, 2);
  // Derived: normal lock on a GNSS reference.
  EXPECT_EQ(cfg_.serverstatusflag, 0x68);
  EXPECT_EQ(cfg_.serverdevicetype, 0x20);
  EXPECT_EQ(cfg_.todvalid, 1);
}

// The parameter daemon down: every read fails, the defaults stay, the first group is tried
// again every third second; the worker does nothing with debug bit 0x800.
TEST_F(ParamsTest, ParameterDaemonDownKeepsDefaults) {
  env_.get_param = [this](int id, int i1, int, int, char*, std::uint8_t* st) {
    (void)params_.reads(id, i1);
    *st = 0;
    return -1;
  };
  for (int second = 0; second < 7; ++second) {
    srv_.worker_round();
  }
  EXPECT_EQ(cfg_.first_istate_read, 1u);
  EXPECT_EQ(count_lines("dtisrv_read_ioc_istate(ISTATE_DTI_ROOT_PRIORITY)"), 3u);
  EXPECT_EQ(cfg_.rootpriority, (std::array<std::uint8_t, 2>{1, 1}));
  EXPECT_EQ(cfg_.istate_cur.clock_state, -1);
  EXPECT_EQ(cfg_.serverstatusflag, 0x60);
  EXPECT_EQ(cfg_.todvalid, 0);

  cfg_.debug = kDbgWorkerOff;
  srv_.worker_round();
  EXPECT_EQ(cfg_.stat_worker_thread_cnt.load(), 7u);
}

// A failed read keeps what an earlier read or a request left.
TEST_F(ParamsTest, FailedReadKeepsThePreviousValue) {
  srv_.dtisrv_read_ioc_istate();
  EXPECT_EQ(cfg_.istate_cur.curr_act_ref, 1);
  params_.fail(kParamCurrActRef, 0, 1);
  params_.set(kParamCurrentRef, 0, "3");
  srv_.dtisrv_read_ioc_istate();
  EXPECT_EQ(cfg_.istate_cur.curr_act_ref, 1);
  EXPECT_EQ(cfg_.istate_cur.curr_ref, 3);
  EXPECT_EQ(cfg_.timesettingmode, 1);  // the reference is no longer GNSS
  cfg_.debug = kDbgTraceParamRead;
  srv_.dtisrv_read_ioc_istate();
  EXPECT_TRUE(log_.contains("istate_get_param(2002, 0, 0, 0, 3)"));
}

}  // namespace
}  // namespace dtisrv
