/*
 * Checks LinkState without threads, sockets or clocks: the tests set counters, bits and replies
 * directly and read back what the class concludes from them. The link channels are 0 and 1, and
 * several cases pass channel 2 to pin down how a number beyond them is handled. Tables carry the
 * boundary values, with a new LinkState for each row so that no earlier row shows in the result.
 */
#include "cardlink/link_state.h"

#include <gtest/gtest.h>

#include "cardlink/testing/fake_env.h"

namespace cardlink {
namespace {

// Each kind advances one counter of the snapshot, at its offset.
TEST(LinkState, EachStatisticsKindAdvancesItsOffset) {
  // An out-of-range channel is not treated alike by all kinds: kind 3 puts channel 5 at offset 16,
  // as it does channel 1, while kinds 7 to 9 count nothing for channel 2.
  struct Case {
    int channel;
    int kind;
    std::size_t offset;  // -1: nothing
  };
  // clang-format off
  const Case cases[] = {
      {0, 1, 0},   {0, 2, 4},   {0, 3, 8},   {1, 3, 16},  {5, 3, 16},  {0, 4, 12}, {1, 4, 20},
      {0, 5, 24},  {1, 5, 28},  {0, 6, 48},  {1, 6, 48},  {0, 7, 52},  {1, 7, 52},
      {0, 8, 32},  {1, 8, 40},  {0, 9, 36},  {1, 9, 44},
      {0, 10, 64}, {0, 11, 60}, {0, 12, 72}, {0, 13, 68},
      {2, 7, SIZE_MAX}, {2, 8, SIZE_MAX}, {2, 9, SIZE_MAX}, {0, 14, SIZE_MAX}, {0, 0, SIZE_MAX},
  };
  // clang-format on
  for (const Case& c : cases) {
    LinkState s;
    s.ccom_stat_count(c.channel, c.kind);
    const CardLinkStatistics snap = s.ccom_stat_snapshot();
    // Offsets are in bytes and a counter takes four, so {1, 3, 16} must raise counters[4] alone.
    // SIZE_MAX equals no i * 4 here, so those rows demand that every counter stays 0.
    for (std::size_t i = 0; i < kStatisticWords; ++i) {
      EXPECT_EQ(snap.counters[i], i * 4 == c.offset ? 1u : 0u)
          << "channel " << c.channel << " kind " << c.kind << " offset " << i * 4;
    }
  }
}

TEST(LinkState, SnapshotSumsIpSetSwitchesAndAlarmsOfBothChannels) {
  // These words hold totals, not one value per channel: one switch on channel 0 and two on channel
  // 1 give 3.
  LinkState s;
  s.ccom_next_ip_set(0);
  s.ccom_next_ip_set(1);
  s.ccom_next_ip_set(1);
  s.ccom_stat_count(0, kStatAlarm);
  s.ccom_stat_count(1, kStatAlarm);
  const CardLinkStatistics snap = s.ccom_stat_snapshot();
  EXPECT_EQ(snap.counters[kIpSetSwitches], 3u);
  EXPECT_EQ(snap.counters[kAlarms], 2u);
  EXPECT_EQ(snap.counters[kReserved], 0u);
}

// The lost tests at their boundaries, also where the counters wrap.
TEST(LinkState, LinkLostBoundaries) {
  struct Case {
    bool server;
    std::uint32_t sent;
    std::uint32_t mark;
    bool lost;
  };
  // The rows fit strict 32-bit unsigned tests: the server's link is lost when sent > mark + 36,
  // the client's when mark > sent + 12. With mark 0xFFFFFFF0 the server's limit wraps to 20, so
  // sent 30 is lost; with mark 0xFFFFFFDB the limit is 0xFFFFFFFF, which sent cannot exceed.
  const Case cases[] = {
      {true, 36, 0, false},
      {true, 37, 0, true},
      {true, 1036, 1000, false},
      {true, 1037, 1000, true},
      {true, 30, 0xFFFFFFF0u, true},  // mark + 36 wraps below the sent count
      {true, 0xFFFFFFFFu, 0xFFFFFFDBu, false},
      {true, 0, 0, false},
      {false, 0, 12, false},
      {false, 0, 13, true},
      {false, 0xFFFFFFFFu, 11, false},
      {false, 0xFFFFFFFFu, 12, true},  // sent + 12 wraps to 11
  };
  for (const Case& c : cases) {
    LinkState s;
    for (int ch = 0; ch < 2; ++ch) {
      s.set_keep_alive(ch, c.sent, c.mark);
      EXPECT_EQ(c.server ? s.ccom_server_link_lost(ch) : s.ccom_client_link_lost(ch), c.lost)
          << (c.server ? "server" : "client") << " sent " << c.sent << " mark " << c.mark << " channel " << ch;
    }
  }
  LinkState s;
  // A gap of 100 is past both limits, so the false answers below show that copying one counter
  // onto the other closes it.
  s.set_keep_alive(0, 100, 0);
  EXPECT_FALSE(s.ccom_server_link_lost(2));
  s.ccom_mark_from_sent(0);
  EXPECT_FALSE(s.ccom_server_link_lost(0));
  s.set_keep_alive(0, 0, 100);
  s.ccom_sent_from_mark(0);
  EXPECT_FALSE(s.ccom_client_link_lost(0));
  EXPECT_EQ(s.keep_alive_sent(0), 100u);
}

TEST(LinkState, AlarmInstanceIsTheFarCardOfTheChannel) {
  struct Case {
    int role;
    int channel;
    int instance;  // -1: no call
  };
  // Role 3 and channel 2 have no far card, so the sink must stay untouched.
  const Case cases[] = {{0, 0, 1}, {0, 1, 2}, {1, 0, 0}, {1, 1, 2}, {2, 0, 0}, {2, 1, 1}, {3, 0, -1}, {1, 2, -1}};
  for (const Case& c : cases) {
    testing::FakeAlarmSink alarms;
    LinkState s;
    s.ccom_link_alarm(alarms, c.role, c.channel, 1);
    if (c.instance < 0) {
      EXPECT_TRUE(alarms.calls().empty());
    } else {
      EXPECT_EQ(alarms.calls(), (std::vector<testing::AlarmCall>{{0, static_cast<std::uint32_t>(c.instance), 1}}))
          << "role " << c.role << " channel " << c.channel;
    }
  }
}

TEST(LinkState, LinkBitsRepliesAndIpSets) {
  LinkState s;
  // The second argument is the mask to clear, the third the mask to set.
  s.ccom_set_link_bits(0, kEth0Restart, kEth0Up);
  s.ccom_set_link_bits(1, 0, kEth1Restart);
  s.ccom_set_link_bits(2, 0, 0xFF);
  EXPECT_EQ(s.status_bits(0), kEth0Up);
  EXPECT_EQ(s.status_bits(1), kEth1Restart);
  EXPECT_EQ(s.ccom_test_link_bits(2, 0xFF), 0);

  std::uint8_t status = 0;
  EXPECT_FALSE(s.take_reply(0, kStatus, status, nullptr));
  s.ccom_set_peer_status(0, 9);
  s.ccom_reply_arrived(0, kStatus);
  // An unrelated reply kind must leave the pending count of kStatus at 1.
  s.ccom_reply_arrived(0, 0x42);
  EXPECT_EQ(s.ccom_reply_pending(0, kStatus), 1u);
  EXPECT_TRUE(s.take_reply(0, kStatus, status, nullptr));
  EXPECT_EQ(status, 9);
  EXPECT_EQ(s.ccom_reply_pending(0, kStatus), 0u);

  EXPECT_EQ(s.ccom_get_ip_set(), 1);
  // Only the low byte is kept, so 0x102 selects set 2.
  s.ccom_set_ip_set(0x102);
  EXPECT_EQ(s.ccom_get_ip_set(), 2);
  // Stepping moves the set in use and leaves the configured one alone.
  s.ccom_next_ip_set(0);
  EXPECT_EQ(s.ccom_get_ip_set(), 3);  // brought back to 0 by the link monitors
  EXPECT_EQ(s.configured_ip_set(), 2);
}

}  // namespace
}  // namespace cardlink
