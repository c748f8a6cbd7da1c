// The engine's notices against the card's alarm stand-in, the FPGA model's status word and a fake
// parameter daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enginelink/route.h"
#include "enginelink/runtime.h"
#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/wait.h"
#include "platform/alarm_store.h"
#include "platform/fpga.h"

namespace enginelink {
namespace {

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::fpga::Model* model = plat::fpga::Model::attach();
    ASSERT_NE(model, nullptr);
    model->set_status_word(0);
  }
  void Notice(std::uint16_t code, std::uint8_t state, std::uint8_t instance) {
    route.MapNotice(EngineNotice{kMsgNotice, code, state, instance});
  }
  // The events sent since the last call: "id/instance state value".
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    const auto events = plat::alarm::events();
    for (std::size_t i = seen_; i < events.size(); ++i) {
      const auto& e = events[i];
      out.push_back(std::to_string(e.id) + "/" + std::to_string(e.instance) + " " + std::to_string(e.state) + " " +
                    std::to_string(e.value));
    }
    seen_ = events.size();
    return out;
  }

  kit::ScopedCardRoot root;
  svc::AlarmSink& alarms = svc::libraryAlarmSink();
  Runtime runtime{&alarms};
  KorvNoticeTargets targets;
  CRouteThread route{runtime, nullptr, 58, &targets};
  std::size_t seen_ = 0;
};

TEST_F(NoticeTest, CodesBecomeAlarms) {
  struct Case {
    std::uint16_t code;
    std::uint8_t state;
    std::uint8_t instance;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {8, 1, 2, {"24/2 1 0"}},
      {8, 0, 2, {"24/2 0 0"}},
      {18, 1, 0, {"46/1 1 0"}},
      {39, 1, 0, {"999/0 1 39"}},
      {300, 1, 0, {"999/0 1 44"}},
      {0, 1, 3, {"999/3 1 0"}},
      {3, 1, 1, {"23/1 1 0"}},
      {41, 1, 0, {"64/0 1 0"}},
      {1, 1, 0, {}},
      {25, 1, 0, {}},
      {42, 1, 0, {"999/0 1 42"}},
      // Not a standby card: the standby rule keeps the state.
      {28, 1, 3, {"35/3 1 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Notice(c.code, c.state, c.instance);
    EXPECT_EQ(Sent(), c.sent);
  }
}

TEST_F(NoticeTest, StandbyCardSendsEngineReferenceAlarmsAsCleared) {
  plat::fpga::Model::attach()->set_status_word(plat::fpga::kStatusPeerActive);
  struct Case {
    std::uint16_t code;
    std::uint8_t instance;
    const char* sent;
  };
  const Case cases[] = {
      {28, 3, "35/3 0 0"}, {28, 2, "35/2 1 0"}, {27, 4, "34/4 0 0"},
      {32, 3, "39/3 0 0"}, {33, 4, "40/4 0 0"}, {29, 3, "36/3 1 0"},  // not under the rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Notice(c.code, 1, c.instance);
    EXPECT_EQ(Sent(), std::vector<std::string>{c.sent});
  }
  // Both cards active: this card is not the standby one.
  plat::fpga::Model::attach()->set_status_word(plat::fpga::kStatusPeerActive | plat::fpga::kStatusActive);
  Notice(28, 1, 3);
  EXPECT_EQ(Sent(), std::vector<std::string>{"35/3 1 0"});
}

TEST_F(NoticeTest, ActiveReferenceGoesToParameter1118) {
  fakes::FakeParamd paramd;
  ASSERT_TRUE(paramd.start());
  Notice(19, 1, 0);  // reference 0
  Notice(19, 1, 4);  // reference 4 alone (flag 0 cleared)
  Notice(19, 0, 4);
  Notice(19, 1, 5);  // no such reference: nothing
  Notice(19, 1, 3);
  Notice(19, 0, 0);  // flag 0 was already clear; flag 3 stays
  EXPECT_EQ(paramd.sets(1118), (std::vector<std::string>{"1", "3", "0", "3", "3"}));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(NoticeTest, ShortOrForeignNoticesAreDropped) {
  route.HandleNotice(kit::hex_bytes("0100 0008 01 00 02 00000000"));    // 11 bytes
  route.HandleNotice(kit::hex_bytes("0101 0008 01 00 02 0000000000"));  // type 257
  route.HandleNotice(kit::hex_bytes("01"));
  EXPECT_TRUE(Sent().empty());
  route.HandleNotice(kit::hex_bytes("0100 0008 01 00 02 0000000000"));
  EXPECT_EQ(Sent(), std::vector<std::string>{"24/2 1 0"});
}

}  // namespace
}  // namespace enginelink
