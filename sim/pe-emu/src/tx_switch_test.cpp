// The port's transmission switch as the engine's stand-in reads it from the card's driver model.
#include "peemu/tx_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "kit/card_root.h"
#include "platform/clock.h"

namespace peemu {
namespace {

class TxSwitchTest : public ::testing::Test {
 protected:
  // The word the card last wrote for eth2's request 0x89F1 (nullopt: no model file).
  void write(const std::optional<std::string>& text) {
    const std::string dir = root_.path() + "/sys/class/net/eth2";
    std::filesystem::create_directories(dir);
    if (!text) {
      std::filesystem::remove(dir + "/private_89f1");
      return;
    }
    std::ofstream(dir + "/private_89f1") << *text << "\n";
  }

  kit::ScopedCardRoot root_;
  plat::VirtualClock clock_{false};
  plat::ScopedClock scoped_{clock_};
};

TEST_F(TxSwitchTest, FollowsTheDriversWordAndSendsWhenItCannotBeRead) {
  const struct {
    std::optional<std::string> word;
    bool on;
  } cases[] = {
      {"1", true}, {"0", false}, {"0x0", false}, {std::nullopt, true}, {"off", true}, {"0x100000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word.value_or("(no file)"));
    write(c.word);
    TxSwitch tx("eth2");
    EXPECT_EQ(tx.on(), c.on);
  }
}

TEST_F(TxSwitchTest, ASwitchTakesEffectAtTheNextReadingOfTheWord) {
  write("1");
  TxSwitch tx("eth2");
  ASSERT_TRUE(tx.on());
  write("0");
  clock_.advance_ms(TxSwitch::kRecheckMs - 1);
  EXPECT_TRUE(tx.on());  // read once per interval
  clock_.advance_ms(1);
  EXPECT_FALSE(tx.on());
  write("1");
  clock_.advance_ms(TxSwitch::kRecheckMs);
  EXPECT_TRUE(tx.on());
}

TEST(TxSwitchWithoutCardRoot, SendsWithoutAskingADriver) {
  plat::set_card_root("");
  TxSwitch tx("eth2");
  EXPECT_TRUE(tx.on());
}

}  // namespace
}  // namespace peemu
