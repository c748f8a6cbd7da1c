/*
 * Runs the public calls against a fake monitor and checks request bytes, result codes, log lines
 * and the decoded record. Tests on the HmonTest fixture start the monitor themselves, which lets
 * one of them leave it absent. The exchange tests skip the connect and drive the send and receive
 * steps over a socket pair, where the far end's state and the wait can be chosen. Records are
 * handled as arrays of 23 words, so a test can fill one with a known value and then see which
 * words a call changed.
 */
#include "hmon/hmon_api.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_hmon.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/fd.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using kit::LogCapture;

// The logged texts; every line of this library goes out at LOG_LOCAL4 | LOG_DEBUG.
std::vector<std::string> debug_texts(const LogCapture& log) {
  std::vector<std::string> out;
  for (const LogCapture::Line& l : log.lines()) {
    // LOG_LOCAL4 is 20 * 8 = 160 and LOG_DEBUG is 7, which gives 167. A mismatch is reported with
    // its text and the loop goes on, so the caller can still compare the messages.
    EXPECT_EQ(l.priority, 167) << l.text;
    out.push_back(l.text);
  }
  return out;
}

// The card root is declared before the monitor, so it is constructed first and destroyed last and
// outlives the monitor that runs under it.
class HmonTest : public ::testing::Test {
 protected:
  // Also runs after tests that never started the monitor, so stop() has to cope with that.
  void TearDown() override { monitor_.stop(); }

  kit::ScopedCardRoot root_;
  fakes::FakeHealthMonitor monitor_;
};

// The record's 23 host-order words in declaration order (a host-side view for the checks).
using Words = std::array<std::int32_t, 23>;
// Equal sizes mean the struct has no padding, which lets the two helpers below copy whole records
// and lets word i stand for the field declared at position i.
static_assert(sizeof(HealthMonitorStats) == sizeof(Words));

Words words_of(const HealthMonitorStats& s) {
  Words w;
  std::memcpy(w.data(), &s, sizeof w);
  return w;
}

HealthMonitorStats stats_of(const Words& w) {
  HealthMonitorStats s;
  std::memcpy(&s, w.data(), sizeof s);
  return s;
}

// Gives a record with the same value in each field, used as a marker: a field that still holds it
// after a call was not written, provided the reply does not contain that value.
HealthMonitorStats filled(std::int32_t v) {
  Words w;
  w.fill(v);
  return stats_of(w);
}

// The table pairs each call with the exact bytes expected on the wire. The 0x101, 0x100 case shows
// the narrowing: they become port 1 and state 0, the same request as "port 1 disabled".
TEST_F(HmonTest, RequestBytesOfEachCall) {
  struct Case {
    const char* name;
    std::function<int()> call;
    Bytes wire;
  };
  HealthMonitorStats stats{};
  const Case cases[] = {
      {"port 0 enabled", [] { return hmon_set_eth_state(0, 1); }, {222, 0, 1}},
      {"port 1 disabled", [] { return hmon_set_eth_state(1, 0); }, {222, 1, 0}},
      {"port 0 in configuration", [] { return hmon_eth_in_config(0, 1); }, {186, 0, 1}},
      {"port 1 configured", [] { return hmon_eth_in_config(1, 0); }, {186, 1, 0}},
      {"only the low 8 bits count", [] { return hmon_set_eth_state(0x101, 0x100); }, {222, 1, 0}},
      {"statistics", [&] { return hmon_get_stats(&stats); }, {173}},
  };
  ASSERT_TRUE(monitor_.start());
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0);
    // A port call returns once its bytes are sent, possibly before the monitor has recorded them,
    // so the test waits for the nth request before it looks at the last one.
    ASSERT_TRUE(monitor_.wait_for_requests(++n));
    EXPECT_EQ(monitor_.requests().back(), c.wire);
  }
}

TEST_F(HmonTest, ArgumentAboveOneIsRefusedWithoutConnecting) {
  // The pairs break one argument at a time: port 2, value 2, port -1 (255 as a byte) and value
  // 0x1ff (also 255 as a byte).
  const std::array<std::pair<int, int>, 4> bad = {{{2, 1}, {0, 2}, {-1, 0}, {1, 0x1ff}}};
  ASSERT_TRUE(monitor_.start());
  for (auto [port, value] : bad) {
    EXPECT_EQ(hmon_set_eth_state(port, value), HMON_ERR_ARG) << port << "," << value;
    EXPECT_EQ(hmon_eth_in_config(port, value), HMON_ERR_ARG) << port << "," << value;
  }
  EXPECT_EQ(hmon_get_stats(nullptr), HMON_ERR_ARG);
  // The monitor serves connections in order: the first it sees must be this one.
  ASSERT_EQ(hmon_eth_in_config(1, 1), 0);
  ASSERT_TRUE(monitor_.wait_for_requests(1));
  EXPECT_EQ(monitor_.requests(), (std::vector<Bytes>{{186, 1, 1}}));
}

TEST_F(HmonTest, AbsentMonitorGivesMinus20WithBothLogLines) {
  HealthMonitorStats stats = filled(7);
  const std::function<int()> calls[] = {
      [] { return hmon_set_eth_state(0, 1); },
      [] { return hmon_eth_in_config(1, 0); },
      [&] { return hmon_get_stats(&stats); },
  };
  for (const auto& call : calls) {
    // A fresh capture for each call keeps the expected list at exactly two lines, in the order
    // connect_monitor and then connect_or_log write them.
    LogCapture log;
    EXPECT_EQ(call(), HMON_ERR_CONNECT);
    EXPECT_EQ(debug_texts(log), (std::vector<std::string>{"Failed to connect to hmonsrv socket\n",
                                                          "hmon_api (send_msg): Unable to connect to HMONsrv.\n"}));
  }
  EXPECT_EQ(stats.watchdog_timeout, 7);
}

TEST_F(HmonTest, StatisticsAreDecodedFromBigEndianWords) {
  ASSERT_TRUE(monitor_.start());
  // All 23 values differ, so two swapped entries in the field table would show. -12 checks the
  // sign and 0x7fffffff the largest positive word; none equals the -1 that fills the record
  // beforehand.
  monitor_.set_stats(
      {45, 71, -12, 1000, 1050, 950, 2500, 2600, 2400, 1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x7fffffff});
  HealthMonitorStats s = filled(-1);
  ASSERT_EQ(hmon_get_stats(&s), 0);
  EXPECT_EQ(s.fpga_temp_cur, 45);
  EXPECT_EQ(s.fpga_temp_max, 71);
  EXPECT_EQ(s.fpga_temp_min, -12);
  EXPECT_EQ(s.vccint_cur, 1000);
  EXPECT_EQ(s.vccint_max, 1050);
  EXPECT_EQ(s.vccint_min, 950);
  EXPECT_EQ(s.vccaux_cur, 2500);
  EXPECT_EQ(s.vccaux_max, 2600);
  EXPECT_EQ(s.vccaux_min, 2400);
  EXPECT_EQ(s.eth2_link, 1);
  EXPECT_EQ(s.eth3_link, 0);
  EXPECT_EQ(s.dti_out1_state, 2);
  EXPECT_EQ(s.dti_out2_state, 3);
  EXPECT_EQ(s.kills_dtisrv, 4);
  EXPECT_EQ(s.kills_paramd, 5);
  EXPECT_EQ(s.kills_alarmd, 6);
  EXPECT_EQ(s.kills_cardlinkd, 7);
  EXPECT_EQ(s.kills_todd, 8);
  EXPECT_EQ(s.kills_enginelinkd, 9);
  EXPECT_EQ(s.kills_ptp_port0, 10);
  EXPECT_EQ(s.kills_ptp_port1, 11);
  EXPECT_EQ(s.kills_hsbd, 12);
  EXPECT_EQ(s.watchdog_timeout, 0x7fffffff);
}

// A short reply is accepted; the bytes it carries replace the front of the record's wire
// image and the rest of the record is kept.
TEST_F(HmonTest, ShortReplyReplacesOnlyWhatArrived) {
  struct Case {
    std::size_t length;
    int new_words;
    std::int32_t partial_word;  // value of the word cut by the reply's end (if any)
  };
  // 40 bytes end on a word boundary after ten words. 42 bytes add AB CD to the front of word 10,
  // giving ABCD5555 over the filler, and a single byte replaces just the top byte of word 0.
  const Case cases[] = {
      {40, 10, 0},
      {42, 10, static_cast<std::int32_t>(0xABCD5555)},
      {1, 0, static_cast<std::int32_t>(0xAB555555)},
  };
  ASSERT_TRUE(monitor_.start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes reply(c.length, 0xAB);
    // Complete words alone are numbered; bytes after the last complete word keep 0xAB. With length
    // 1 the loop body never runs.
    for (std::size_t i = 0; i + 4 <= c.length; i += 4) {  // word k: 00 00 00 k+1
      reply[i] = 0;
      reply[i + 1] = 0;
      reply[i + 2] = 0;
      reply[i + 3] = static_cast<std::uint8_t>(i / 4 + 1);
    }
    // Of the three lengths just 42 gets here. The differing last byte shows that the two partial
    // bytes land in the right order.
    if (c.length % 4 == 2) {
      reply[c.length - 1] = 0xCD;
    }
    monitor_.set_stats_bytes(reply);
    HealthMonitorStats s = filled(0x55555555);
    ASSERT_EQ(hmon_get_stats(&s), 0);
    const Words w = words_of(s);
    // Words before new_words carry their number, the cut word mixes new and old bytes, and the
    // rest keep the filler. For length 40 there is no cut word, so word 10 must hold the filler
    // too.
    for (int i = 0; i < 23; ++i) {
      if (i < c.new_words) {
        EXPECT_EQ(w[i], i + 1) << "word " << i;
      } else if (i == c.new_words && c.length % 4 != 0) {
        EXPECT_EQ(w[i], c.partial_word) << "word " << i;
      } else {
        EXPECT_EQ(w[i], 0x55555555) << "word " << i;
      }
    }
  }
}

TEST_F(HmonTest, SilentOrClosingMonitorGivesMinus50) {
  ASSERT_TRUE(monitor_.start());
  // This test plays the hang-up; the silent far end is covered in FailureCodes, where the wait can
  // be cut to 50 ms.
  monitor_.set_stats_mode(fakes::FakeHealthMonitor::StatsMode::hang_up);
  HealthMonitorStats s = filled(3);
  LogCapture log;
  EXPECT_EQ(hmon_get_stats(&s), HMON_ERR_RECV);
  EXPECT_EQ(debug_texts(log),
            std::vector<std::string>{"hmon_api (set_value): Unable to receive set command response.\n"});
  EXPECT_EQ(s.fpga_temp_cur, 3);
}

// The exchanges on a connected socket, with the far end in a given state; the waits are
// shortened here, the calls use 15 s each.
TEST(HmonExchange, FailureCodes) {
  // closed makes the send fail, silent lets the request through and never answers, and hangs_up
  // takes the request but gives end of file to the reader.
  enum class Peer { closed, silent, hangs_up };
  struct Case {
    const char* name;
    Peer peer;
    bool stats;  // statistics exchange, else a port request
    int result;
    const char* log;
  };
  const Case cases[] = {
      {"stats, far end gone", Peer::closed, true, HMON_ERR_SEND, "hmon_api (set_value): Unable to send set command.\n"},
      {"stats, no answer", Peer::silent, true, HMON_ERR_RECV,
       "hmon_api (set_value): Unable to receive set command response.\n"},
      {"stats, hung up", Peer::hangs_up, true, HMON_ERR_RECV,
       "hmon_api (set_value): Unable to receive set command response.\n"},
      {"port request, far end gone", Peer::closed, false, HMON_ERR_SEND,
       "hmon_api (send_msg): Unable to send message.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    plat::UniqueFd mine(sv[0]);
    plat::UniqueFd far(sv[1]);
    if (c.peer == Peer::closed) {
      far.reset();
    }
    if (c.peer == Peer::hangs_up) {
      // Shutting down just the write side leaves the far end able to receive, so the request
      // succeeds and the failure comes from the receive step.
      ASSERT_EQ(::shutdown(far.get(), SHUT_WR), 0);
    }
    HealthMonitorStats s = filled(9);
    LogCapture log;
    int rc = c.stats ? hmon::exchange_stats(mine.get(), s, 50) : hmon::send_port_request(mine.get(), 222, 0, 1);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(debug_texts(log), std::vector<std::string>{c.log});
    EXPECT_EQ(s.kills_hsbd, 9);
  }
}

TEST(HmonCodec, RecordImageRoundTripsInWireOrder) {
  Words w;
  for (int i = 0; i < 23; ++i) {
    // Even words are positive and odd ones negative. Word 1 is -0x01020305, FE FD FC FB on the
    // wire, and word 22 is 0x01020304 + 22 = 0x0102031A, the last four bytes checked below.
    w[i] = (i % 2 == 0 ? 1 : -1) * (0x01020304 + i);
  }
  const HealthMonitorStats s = stats_of(w);
  std::array<std::uint8_t, HMON_STATS_SIZE> image{};
  hmon::encode_stats(s, image);
  EXPECT_EQ((Bytes(image.begin(), image.begin() + 8)), (Bytes{0x01, 0x02, 0x03, 0x04, 0xFE, 0xFD, 0xFC, 0xFB}));
  EXPECT_EQ((Bytes(image.end() - 4, image.end())), (Bytes{0x01, 0x02, 0x03, 0x1A}));
  HealthMonitorStats back = filled(0);
  hmon::decode_stats(image, back);
  EXPECT_EQ(words_of(back), w);
}

}  // namespace
