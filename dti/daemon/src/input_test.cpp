#include <gtest/gtest.h>

#include "dtisrv/testing/fixture.h"
#include "platform/codec.h"

namespace dtisrv {
namespace {

using testing::DtisrvFixture;

struct Input {
  std::uint8_t todvalid = 1;
  std::uint8_t priority = 1;
  std::uint32_t hops = 0;
  std::uint32_t root_port = 1;
  std::uint8_t devtype = 0x21;
  std::uint8_t status = 0x28;
  std::uint32_t link = 1;
  std::uint8_t enabled = 1;
};

class InputTest : public DtisrvFixture {
 protected:
  void SetUp() override {
    cfg_.target = kTargetExp;
    cfg_.shelfid = 3;
    ::dtisrv::dti_set_default(cfg_, false);
  }
  void set(std::uint32_t i, const Input& in) {
    InputGetAll& r = cfg_.input_getall[i];
    r.tod = dti_output_build_TOD_message(3, in.todvalid, 0, 1000 + i, 18);
    r.path.rootPriority = in.priority;
    r.path.hopCount = in.hops;
    r.path.rootPortNumber = in.root_port;
    r.serverdevtype = in.devtype;
    r.serverstatusflag = in.status;
    cfg_.inputlinkstatus[i] = in.link;
    cfg_.inputportstate[i] = in.enabled;
  }
  std::uint32_t tick() {
    cfg_.activeinput = srv_.dti_input_select();
    return cfg_.activeinput;
  }
};

// One tick with no input active: which input the tie-breaks choose, and each input's status.
TEST_F(InputTest, SelectionTable) {
  const struct {
    const char* name;
    Input a, b;
    std::uint32_t selected;
    std::uint32_t status0, status1;
  } cases[] = {
      {"TOD valid on input 1 only", {.todvalid = 0, .priority = 1}, {.todvalid = 1, .priority = 9}, 1, 2, 1},
      {"lower root priority", {.priority = 5}, {.priority = 3}, 1, 2, 1},
      {"fewer hops", {.hops = 0x3}, {.hops = 0x100}, 1, 2, 1},
      {"more hops on input 1", {.hops = 0x3}, {.hops = 0x5}, 0, 1, 2},
      {"lower root port", {.root_port = 2}, {.root_port = 1}, 1, 2, 1},
      {"all equal", {}, {}, 0, 1, 2},
      {"unusable server device type", {.priority = 9}, {.devtype = 0x24}, 0, 1, 0},
      {"server not marked usable", {.status = 0x08}, {.priority = 9}, 1, 0, 1},
      {"link down", {.link = 2}, {}, 1, 0, 1},
      {"disabled inputs", {.enabled = 0}, {.enabled = 0}, 2, 3, 3},
      {"timing loop through this shelf", {.hops = 0x8}, {.priority = 9}, 1, 4, 1},
  };
  for (const auto& c : cases) {
    cfg_.activeinput = 2;
    cfg_.inputseltimeout_loop = {0, 0};
    cfg_.inputsel_has_entered_timing_loop = {0, 0};
    set(0, c.a);
    set(1, c.b);
    EXPECT_EQ(srv_.dti_input_select(), c.selected) << c.name;
    EXPECT_EQ(cfg_.inputportstatus[0], c.status0) << c.name;
    EXPECT_EQ(cfg_.inputportstatus[1], c.status1) << c.name;
  }
  // The GPS seconds of two usable inputs differ in every case above where both were usable.
  EXPECT_EQ(cfg_.stat_gpssec_mismatched_cnt, 6u);
}

// A timing loop holds the input off for 30 ticks from the first loop tick, even when the loop
// ends sooner; a longer loop lets it back on the first loop-free tick.
TEST_F(InputTest, TimingLoopHoldOff) {
  const struct {
    int loop_ticks;
    int usable_at;
  } cases[] = {{5, 31}, {40, 41}, {1, 31}};
  for (const auto& c : cases) {
    cfg_.activeinput = 2;
    cfg_.inputseltimeout_loop = {0, 0};
    cfg_.inputsel_has_entered_timing_loop = {0, 0};
    set(1, {.enabled = 0});
    int first_usable = 0;
    for (int t = 1; t <= 45 && first_usable == 0; ++t) {
      set(0, {.hops = t <= c.loop_ticks ? 0x8u : 0u});
      if (tick() == 0) {
        first_usable = t;
      } else {
        EXPECT_EQ(cfg_.inputportstatus[0], 4u) << t;
      }
    }
    EXPECT_EQ(first_usable, c.usable_at) << c.loop_ticks;
  }
  EXPECT_EQ(count_lines("inputseltimeout_loop[0]=30"), 3u);

  // Shelf 35 has no bit in a 32-bit mask: no loop is ever seen.
  cfg_.shelfid = 35;
  cfg_.activeinput = 2;
  set(0, {.hops = 0xFFFFFFFF});
  EXPECT_EQ(tick(), 0u);
}

// A switch to the other input costs one tick with no active input; the FPGA hears of changes
// only.
TEST_F(InputTest, SwitchOverAndActiveInputRequests) {
  ASSERT_TRUE(srv_.open_devices());
  model_->reset_counts();
  set(0, {.priority = 1});
  set(1, {.priority = 2});
  const struct {
    bool input0_usable;
    std::uint32_t active;
    std::uint32_t status1;
  } ticks[] = {
      {true, 0, 2}, {true, 0, 2}, {false, 2, 2}, {false, 1, 1}, {false, 1, 1}, {true, 2, 2}, {true, 0, 2},
  };
  std::uint32_t requests = 0;
  std::uint32_t last = cfg_.prv_activeinput;
  for (const auto& t : ticks) {
    cfg_.inputlinkstatus[0] = t.input0_usable ? 1 : 2;
    const std::uint32_t selected = tick();
    srv_.dti_input_set_active_input(selected);
    EXPECT_EQ(selected, t.active);
    EXPECT_EQ(cfg_.inputportstatus[1], t.status1);
    requests += selected != last ? 1 : 0;
    last = selected;
    EXPECT_EQ(model_->dti_word(117), selected);
  }
  EXPECT_EQ(model_->request_count(117), requests);
  EXPECT_EQ(requests, 5u);
}

// The input cycle over the FPGA model in loopback: a block without its magic is ignored for the
// tick, debug bit 0x8 reads nothing, the chosen input's time goes to the output.
TEST_F(InputTest, InputCycleOnTheModel) {
  ASSERT_TRUE(srv_.open_devices());
  model_->set_dti_loopback(true);
  // What the upstream server's set-all blocks carry on each port.
  for (std::uint32_t p = 0; p < 2; ++p) {
    OutputSetAll s;
    s.port = p;
    s.devtype = 0x21;
    s.serverstatusflag = 0x28;
    s.portenable = 1;
    s.tod = dti_output_build_TOD_message(3, 1, 0, 5000, 18);
    PathInfo path;
    path.rootIpFour = 0xC0A8FA0B;
    path.rootPortNumber = p + 1;
    path.rootPriority = static_cast<std::uint8_t>(p == 0 ? 4 : 2);
    s.pathlength = static_cast<std::uint32_t>(dti_output_build_trace_message(path, s.path));
    std::array<std::uint8_t, kOutputSetAllSize> b{};
    encode_output_setall(s, b);
    ASSERT_EQ(srv_.fpga(109, b.data()), 0);
  }
  ASSERT_EQ(srv_.dti_input_processing(), 1);
  EXPECT_EQ(cfg_.activeinput, 1u);
  EXPECT_EQ(cfg_.inputlinkstatus, (std::array<std::uint32_t, 2>{1, 1}));
  EXPECT_EQ(cfg_.gpssec, 5000u);
  EXPECT_EQ(cfg_.todvalid, 1);
  EXPECT_EQ(cfg_.rootpriority[1], 2);

  model_->set_dti_input_bad_magic(1, true);
  cfg_.input_getall[1].path.rootPriority = 9;
  ASSERT_EQ(srv_.dti_input_processing(), 1);
  EXPECT_EQ(cfg_.input_getall[1].path.rootPriority, 9);  // the previous content stays
  EXPECT_TRUE(log_.contains("dti_input_get_all error: magic=0x0, INPUT_GET_ALL_STRUCT_MAGIC=0x439edca4"));

  cfg_.debug = kDbgSkipInput;
  ASSERT_EQ(srv_.dti_input_processing(), 1);
  EXPECT_EQ(cfg_.inputlinkstatus, (std::array<std::uint32_t, 2>{0, 0}));
  EXPECT_EQ(cfg_.activeinput, 2u);
  EXPECT_EQ(cfg_.gpssec, 0u);
  EXPECT_EQ(cfg_.todvalid, 0);
}

}  // namespace
}  // namespace dtisrv
