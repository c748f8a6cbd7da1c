#include "cardlink/monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "cardlink/dispatch.h"
#include "cardlink/testing/fake_env.h"
#include "cardlink/testing/loopback.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/clock.h"
#include "platform/cmd.h"

namespace cardlink {
namespace {

using testing::AlarmCall;

// The link monitors tick by tick on a virtual clock. The far end is a loopback socket (server
// end) or absent; pings are answered or not as the runner says; channel re-creations restart the
// interface (recorded) and get no socket, as the card's addresses do not exist here.
class MonitorTest : public ::testing::Test {
 protected:
  // One monitor-thread tick of a client end: the tick count, then the monitor.
  void client_tick(int ch) {
    cl_.state.ccom_stat_count(ch, kStatClientTick);
    client_channel_monitor(cl_, ch, cl_.role.load());
  }
  int lost_count(int ch) {
    return static_cast<int>(cl_.state.ccom_stat_snapshot().counters[ch == 0 ? kEth0Lost : kEth1Lost]);
  }

  kit::ScopedCardRoot root_;
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
  kit::LogCapture logs_;
  testing::FakeEnv fake_;
  CardLink cl_{fake_.env};
};

// The management card's end of a silent link: up at the first tick, down at the 37th unanswered
// keep-alive with alarm 0 raised once for IOC1, then up again; 48 good ticks clear the alarm once.
TEST_F(MonitorTest, ServerEndOfASilentLink) {
  cl_.role = 0;
  sockaddr_in far_addr{};
  plat::UniqueFd far = testing::loopback_socket(far_addr);
  sockaddr_in own_addr{};
  plat::UniqueFd own = testing::loopback_socket(own_addr);
  ASSERT_TRUE(far && own);
  cl_.channels[0].set_peer(far_addr);
  cl_.channels[0].handle.store(own.release());  // the re-creation closes it

  for (int tick = 1; tick <= 37; ++tick) {
    server_channel_monitor(cl_, 0, 0);
    EXPECT_EQ(cl_.state.ccom_test_link_bits(0, kEth0Up) != 0, true) << "tick " << tick;
  }
  EXPECT_TRUE(fake_.alarms.calls().empty());
  server_channel_monitor(cl_, 0, 0);  // 37 keep-alives without an answer
  EXPECT_EQ(cl_.state.status_bits(0), kEth0Restart);
  EXPECT_EQ(fake_.alarms.calls(), (std::vector<AlarmCall>{{0, 1, 1}}));
  EXPECT_EQ(lost_count(0), 1);
  EXPECT_EQ(cl_.channels[0].handle.load(), -1);
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(::recv(far.get(), buf.data(), buf.size(), MSG_DONTWAIT), 4);
  EXPECT_EQ(buf[0], kKeepAlive);
  EXPECT_EQ(buf[3], 0x81);

  server_channel_monitor(cl_, 0, 0);
  EXPECT_EQ(cl_.state.status_bits(0), kEth0Up);
  for (int tick = 1; tick <= 47; ++tick) {
    server_channel_monitor(cl_, 0, 0);
  }
  EXPECT_EQ(fake_.alarms.calls().size(), 1u);
  server_channel_monitor(cl_, 0, 0);  // the 48th good tick
  EXPECT_EQ(fake_.alarms.calls(), (std::vector<AlarmCall>{{0, 1, 1}, {0, 1, 0}}));
  for (int tick = 1; tick <= 60; ++tick) {
    server_channel_monitor(cl_, 0, 0);
  }
  EXPECT_EQ(fake_.alarms.calls().size(), 2u);
}

// IOC1's eth0 with the management card neither answering pings nor sending keep-alives: two
// ticks end at the ping, then the link is judged; once lost, the IP set steps 1, 2, 0, 1 about
// every 14 ticks and each new set is configured on eth0.
TEST_F(MonitorTest, ClientEndStepsTheIpSetWhilePingsFail) {
  cl_.role = 1;
  runner_.on({"ping"}, 1);
  std::vector<int> stepped_at;
  int last = cl_.state.ccom_get_ip_set();
  for (int tick = 1; tick <= 60; ++tick) {
    client_tick(0);
    if (cl_.state.ccom_get_ip_set() != last) {
      last = cl_.state.ccom_get_ip_set();
      stepped_at.push_back(tick);
    }
  }
  ASSERT_EQ(stepped_at.size(), 4u);
  EXPECT_EQ(stepped_at[0], 14);
  EXPECT_EQ(stepped_at[1] - stepped_at[0], 14);
  EXPECT_EQ(last, 2);  // 1, 2, 0, 1, 2
  EXPECT_TRUE(logs_.contains("eth0, not reachable, 172.16.250.10"));
  EXPECT_TRUE(logs_.contains("####Change IP Set: 2 in client ETH0\n"));
  EXPECT_EQ(fake_.alarms.calls(), (std::vector<AlarmCall>{{0, 0, 1}}));
  std::size_t on0 = 0;
  for (const std::string& line : runner_.lines()) {
    on0 += line == "netifcfg -s eth0 address 10.0.250.11" ? 1 : 0;
  }
  EXPECT_GE(on0, 1u);
  EXPECT_EQ(cl_.state.ccom_stat_snapshot().counters[kIpSetSwitches], 4u);
}

// Pings answered, keep-alives missing: the link goes down at the 13th tick, the IP set stays.
TEST_F(MonitorTest, ClientEndWithPingsAnsweredKeepsItsIpSet) {
  cl_.role = 2;
  for (int tick = 1; tick <= 40; ++tick) {
    client_tick(0);
    if (tick == 13) {
      EXPECT_EQ(cl_.state.status_bits(0), kEth0Restart);
    }
  }
  EXPECT_EQ(cl_.state.ccom_get_ip_set(), 1);
  EXPECT_EQ(lost_count(0), 2);  // at ticks 13 and 27
}

// While the IP-set lock's hold-off runs, a lost link is held at its set; IOC2's eth1 never steps
// while the management card is there.
TEST_F(MonitorTest, HoldOffAndManagementCardPresenceStopTheStepping) {
  cl_.role = 2;
  runner_.on({"ping"}, 1);
  cl_.lock_hold_off = 1000;
  for (int tick = 1; tick <= 40; ++tick) {
    client_tick(0);
    client_tick(1);
  }
  EXPECT_EQ(cl_.state.ccom_get_ip_set(), 1);
  EXPECT_TRUE(logs_.contains("!!!!!, Get IP and locked SET:1 in client ETH0\n"));
  EXPECT_TRUE(logs_.contains("eth1, not reachable, 172.16.250.41"));
  EXPECT_EQ(cl_.lock_hold_off.load(), 1000 - 38);  // lowered by every eth0 tick past the ping test
}

// The IP-set lock re-creates eth0 with the adopted set and holds the stepping for 10 ticks.
TEST_F(MonitorTest, IpSetLockHoldsTheSteppingForTenTicks) {
  cl_.role = 1;
  cl_.state.ccom_set_ip_set(2);
  cl_.ip_lock_request = 1;
  // The set-up fails here (no such address), so the lock's retry loop would wait for ever: a
  // stop ends it after the first retry, as it does in the daemon.
  cl_.stopping = true;
  client_tick(0);
  EXPECT_EQ(cl_.ip_lock_request.load(), 0);
  EXPECT_EQ(cl_.lock_hold_off.load(), kHoldOffTicks - 1);
  EXPECT_TRUE(logs_.contains("CCOM::start_ip_lock, cmp_status=0, eth0_sock=-1\n"));
  EXPECT_NE(std::find(runner_.lines().begin(), runner_.lines().end(), "netifcfg -s eth0 address 192.168.250.11"),
            runner_.lines().end());
}

}  // namespace
}  // namespace cardlink
