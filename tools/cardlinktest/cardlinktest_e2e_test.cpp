// cardlinktest as the operator runs it, against the card-communication daemon cardlinkd of an
// I/O card alone, in a network namespace of the test's own without interfaces: its inter-card
// links stay down and nothing it sends leaves the namespace. The card's clock runs
// CARD_TIME_SCALE times faster.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "platform/codec.h"

namespace {

class CardlinktestProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_.ok()) {
      GTEST_SKIP() << netns_.reason();
    }
    // The daemon and the tools start from this thread, in its namespace.
    env_ = {{"CARD_ROOT", root_.path()}, {"CARD_BIN_DIR", kit::build_dir() + "/bin"}, {"CARD_TIME_SCALE", "20"}};
    ASSERT_TRUE(daemon_.start({kit::program("cardlinkd"), "-f", "1"}, env_, root_.path() + "/cardlinkd.out"));
    std::uint8_t status = 0;
    ASSERT_TRUE(kit::wait_until([&] { return ccom_get_status(1, &status) == 0; }, 30000)) << daemon_.log();
  }

  plat::CommandResult tool(const std::string& input) {
    return kit::run_program({kit::program("cardlinktest"), "1", "0"}, env_, input);
  }

  // The daemon's count of the requests its service socket received.
  std::uint32_t service_requests() {
    std::uint8_t record[CCOM_STATISTICS_SIZE] = {};
    if (ccom_get_statistic(1, record) != 0) {
      return 0;
    }
    return plat::get_be32(record + 4);
  }

  kit::PrivateNetns netns_;
  kit::ScopedCardRoot root_;
  kit::Env env_;
  kit::ChildProgram daemon_;
};

TEST_F(CardlinktestProgram, StatusStatisticsAndProbeFlood) {
  plat::CommandResult r = tool("4\n5\nx\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("> Status : "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Local statistic info,  data length: 76 \nLocal service send message count"),
            std::string::npos)
      << r.output;

  // "8" floods probe channel 1 until the tool is stopped; the daemon counts every record.
  const std::uint32_t before = service_requests();
  const std::string keys = root_.path() + "/keys";
  std::ofstream(keys) << "8";
  kit::ChildProgram flood;
  ASSERT_TRUE(flood.start({kit::program("cardlinktest"), "1", "0"}, env_, root_.path() + "/flood.out", keys));
  EXPECT_TRUE(kit::wait_until([&] { return service_requests() > before + 200; }, 30000)) << daemon_.log();
  EXPECT_TRUE(flood.running());
  flood.stop(2000);
  EXPECT_TRUE(daemon_.running()) << daemon_.log();

  // The tool started with a card id the chassis does not have sends nothing.
  const std::uint32_t after = service_requests();
  r = kit::run_program({kit::program("cardlinktest"), "3", "0"}, env_, "4\n5\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("(0: IMC, 1: IOC1, 2: IOC2) \n"), std::string::npos) << r.output;
  EXPECT_EQ(service_requests(), after + 1);  // only this count's own request
}

}  // namespace
