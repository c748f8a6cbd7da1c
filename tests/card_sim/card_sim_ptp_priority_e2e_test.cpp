// The road of one PTP setting on a simulated card: a SET of "PTP Priority 1" of port 0 to
// /tmp/.paramd (paramcli) runs paramd's action, which tells port 0's running grandmaster through
// libkorv_ptp; the grandmaster's next template update writes the new priority into the Announce
// template of the FPGA model's packet engine, read back with fpgasim.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "card_sim_fixture.h"
#include "kit/wait.h"

namespace {

// Engine 0's two template pages; in each the Announce slot, after four metadata words, holds the
// frame two bytes to a 16-bit unit and two units to a word, the first unit in the low half. The
// untagged frame's priority1 (byte 109: Ethernet 14, IPv6 40, UDP 8, Announce 47) is the low byte
// of unit 54, the low half of word 27.
constexpr std::uint32_t kTemplatePages[] = {0x10000, 0x18000};
constexpr std::uint32_t kAnnounceSlot = 256;
constexpr std::uint32_t kPriority1Word = kAnnounceSlot + 4 * 4 + 27 * 4;

class CardSimPtpPriority : public card_sim_test::CardSimTest {
 protected:
  bool grandmaster_running() const { return service_pid("ucgm60") != 0; }
  // priority1 of the Announce template of both pages.
  std::vector<int> template_priorities() const {
    std::vector<int> out;
    for (std::uint32_t page : kTemplatePages) {
      const plat::CommandResult r = kit::run_program({kit::program("fpgasim"), "--root", card_root_, "get", "word", "0",
                                                      std::to_string(page + kPriority1Word)},
                                                     {}, {}, 10000);
      out.push_back(r.ok() ? static_cast<int>(std::strtoul(r.output.c_str(), nullptr, 0) & 0xFF) : -1);
    }
    return out;
  }
  bool template_carries(int priority) const {
    for (int p : template_priorities()) {
      if (p == priority) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(CardSimPtpPriority, PriorityOneReachesTheAnnounceTemplate) {
  ASSERT_TRUE(start_card()) << card_logs();
  (void)kit::wait_until([&] { return grandmaster_running() || !card_.running(); }, 120000);
  ASSERT_TRUE(grandmaster_running()) << card_logs();
  // The grandmaster has built its templates with the stored priority.
  ASSERT_TRUE(kit::wait_until([&] { return template_carries(128); }, 60000)) << card_logs();
  EXPECT_FALSE(template_carries(77));

  // The grandmaster answers its management socket a moment after it starts: until then the SET
  // fails (status 10) and is not stored.
  std::string reply;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        reply = paramcli("1 1026 0 0 0 77");
        return reply.find("Param set to: 77") != std::string::npos;
      },
      60000))
      << reply << "\n"
      << card_logs();
  EXPECT_TRUE(kit::wait_until([&] { return template_carries(77); }, 30000)) << card_logs();
  EXPECT_NE(paramcli("2 1026 0 0 0").find("Param is: 77"), std::string::npos);
  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
