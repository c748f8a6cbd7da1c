// The firewall rules and the IPv6 support as the recording runner sees them: the exact order of
// each list, every command run whatever the one before answered, and the IPv6 support loaded once
// per daemon however many ask, also when two threads ask at once.
#include "paramdb/firewall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/log_capture.h"
#include "platform/clock.h"
#include "platform/cmd.h"

namespace paramdb {
namespace {

using Lines = std::vector<std::string>;

const Lines kIpv4Rules = {"firewall_ipv4 start",       "firewall_ipv4 restart", "firewall_ipv4 accept eth0",
                          "firewall_ipv4 accept eth1", "firewall_ipv4 -A ptp",  "firewall_ipv4 -A ntp",
                          "firewall_ipv4 -A icmp",     "firewall_ipv4 -A igmp"};
const Lines kIpv6Rules = {"firewall_ipv6 restart", "firewall_ipv6 accept eth0", "firewall_ipv6 accept eth1",
                          "firewall_ipv6 -A ptp",  "firewall_ipv6 -A ntp",      "firewall_ipv6 -A icmp",
                          "firewall_ipv6 -A igmp"};
const Lines kModules = {"depmod -a",
                        "modprobe ipv6",
                        "modprobe sit",
                        "modprobe ip6_tables",
                        "modprobe nf_conntrack_ipv6",
                        "modprobe ip6t_LOG",
                        "modprobe ip6t_HL",
                        "modprobe ip6t_ah",
                        "modprobe ip6t_rt",
                        "modprobe ip6t_frag",
                        "modprobe ip6t_ipv6header",
                        "modprobe ip6t_hl",
                        "modprobe ip6t_REJECT",
                        "modprobe ip6table_filter",
                        "modprobe ip6table_raw",
                        "modprobe ip6table_mangle",
                        "modprobe ip6_queue",
                        "modprobe ip6t_hbh",
                        "modprobe ip6t_owner",
                        "modprobe ip6t_eui64",
                        "modprobe xt_hashlimit"};

Lines joined(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FirewallTest : public ::testing::Test {
 protected:
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
};

TEST_F(FirewallTest, RuleLists) {
  EXPECT_EQ(apply_firewall_rules(0), 0);
  EXPECT_EQ(runner_.lines(), kIpv4Rules);
  runner_.clear();
  EXPECT_EQ(apply_firewall_rules(1), 0);
  EXPECT_EQ(runner_.lines(), kIpv6Rules);
}

// The start-up's order, then later requests: the IPv6 support is loaded by the first only, 1 s
// between the modules and the IPv6 rules.
TEST_F(FirewallTest, StartupOrderAndOneLoad) {
  kit::LogCapture log;
  Ipv6Support ipv6;
  EXPECT_EQ(ipv6.load_ipv6_support(0), 0);
  EXPECT_TRUE(runner_.lines().empty());
  EXPECT_EQ(ipv6.is_ipv6_support_loaded(), 0);

  (void)apply_firewall_rules(0);
  const std::int64_t before = clock_.now_ns();
  EXPECT_EQ(ipv6.load_ipv6_support(1), 0);
  EXPECT_EQ((clock_.now_ns() - before) / 1000000, 1000);
  EXPECT_EQ(runner_.lines(), joined(joined(kIpv4Rules, kModules), kIpv6Rules));
  EXPECT_TRUE(log.contains("***load ipv6 module"));
  EXPECT_EQ(ipv6.is_ipv6_support_loaded(), 1);

  runner_.clear();
  EXPECT_EQ(ipv6.load_ipv6_support(1), 1);
  EXPECT_EQ(ipv6.load_ipv6_support(5), 1);
  EXPECT_TRUE(runner_.lines().empty());
}

// A card without the scripts or modules: every command still runs, the failure is the last
// command's, and the support counts as loaded (a failed load is not repeated).
TEST_F(FirewallTest, MissingScriptsAndModules) {
  plat::RecordingRunner missing;
  plat::ScopedRunner scoped(missing);
  missing.on({}, 127);
  EXPECT_EQ(apply_firewall_rules(0), -1);
  EXPECT_EQ(missing.lines(), kIpv4Rules);
  missing.clear();
  Ipv6Support ipv6;
  EXPECT_EQ(ipv6.load_ipv6_support(1), -1);
  EXPECT_EQ(missing.lines(), joined(kModules, kIpv6Rules));
  EXPECT_EQ(ipv6.load_ipv6_support(1), 1);
  EXPECT_EQ(missing.lines().size(), kModules.size() + kIpv6Rules.size());
}

// The supervision loop and the extended-mode action may ask at the same moment: the second waits
// for the first load and finds the support loaded.
TEST(Ipv6SupportConcurrency, SecondRequestDuringTheLoadRunsNothing) {
  plat::VirtualClock clock(false);
  plat::ScopedClock scoped_clock(clock);
  plat::RecordingRunner runner;
  plat::ScopedRunner scoped_runner(runner);
  Ipv6Support ipv6;
  int first = -9;
  int second = -9;
  std::thread a([&] { first = ipv6.load_ipv6_support(1); });
  clock.wait_for_sleepers(1);  // the first load pauses between modules and rules
  std::thread b([&] { second = ipv6.load_ipv6_support(1); });
  // Give the second request time to reach the load (it would run depmod at once if it did not
  // wait), then end the first one's pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock.advance_ms(1000);
  a.join();
  b.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(runner.lines(), joined(kModules, kIpv6Rules));
}

}  // namespace
}  // namespace paramdb
