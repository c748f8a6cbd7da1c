/*
 * Drives PeerServer::handle and heartbeat_round directly, without sockets or threads. Each case
 * builds a fresh TestCard, hands in raw messages or runs one round, and then reads back the status
 * block, the reply atomics or the calls the fake recorded. The case tables carry the expected
 * values, so a changed rule shows up as a failing row.
 */
#include "redundancy/peer.h"

#include <gtest/gtest.h>

#include "kit/hex.h"
#include "kit/log_capture.h"
#include "test_card.h"

namespace hsbd {
namespace {

// The decision test feeds h.imc these 360 updates before its heartbeats, since check_sw_condition
// takes it as an input beside the two alarm masks.
void settle_imc(Hsbd& h) {
  for (int i = 0; i < 360; ++i) {
    h.imc.update(true);
  }
}

std::vector<std::uint8_t> heartbeat(std::uint32_t mask, std::uint16_t flags) {
  std::array<std::uint8_t, kHeartbeatSize> out{};
  encode_peer_message({.type = 0, .mask = mask, .flags = flags}, out);
  return {out.begin(), out.end()};
}

// Flags carry the rubidium request in bit 0 and the disable in bit 1, so flags 3 give 1 and 2. The
// row {1, 0, 1, 1, 0} shows that a rubidium card keeps its old 1 even when the peer's bit is
// clear. The counter goes from 41 to 42, one per heartbeat.
TEST(PeerServer, HeartbeatStoresThePeersMaskAndFlags) {
  struct Case {
    std::uint8_t rb_card;
    std::uint16_t flags;
    std::uint8_t peer_rb_before;
    std::uint8_t peer_rb;
    std::uint8_t peer_disabled;
  };
  const Case cases[] = {
      {0, 0, 1, 0, 0}, {0, 1, 0, 1, 0}, {0, 2, 0, 0, 2},
      {0, 3, 0, 1, 2}, {1, 1, 0, 0, 0},  // a rubidium card ignores the peer's request
      {1, 0, 1, 1, 0},                   // ... and keeps what it had
  };
  for (const Case& c : cases) {
    TestCard card;
    card.b.set_byte(kRubidiumCard, c.rb_card);
    card.b.set_byte(kPeerRubidiumRequest, c.peer_rb_before);
    card.b.set_word(kHeartbeatCount, 41);
    PeerServer server(card.h);
    server.handle(heartbeat(0x1234, c.flags));
    EXPECT_EQ(card.b.word(kPeerAlarmMask), 0x1234u);
    EXPECT_EQ(card.b.byte(kPeerRubidiumRequest), c.peer_rb) << c.flags;
    EXPECT_EQ(card.b.byte(kPeerDisabled), c.peer_disabled) << c.flags;
    EXPECT_EQ(card.b.word(kHeartbeatCount), 42u);
  }
}

TEST(PeerServer, DecisionReachesAllowSwitchOnlyWhenThePairMayDecide) {
  struct Case {
    const char* what;
    std::uint8_t redundancy;
    std::uint8_t peer_ready;
    std::uint16_t flags;
    std::uint8_t allow;
  };
  const Case cases[] = {
      {"may decide", 1, 1, 0, 2},
      {"redundancy off", 0, 1, 0, 0},
      {"peer not ready", 1, 0, 0, 0},
      {"peer disabled", 1, 1, kFlagDisabled, 0},
  };
  for (const Case& c : cases) {
    TestCard card;
    settle_imc(card.h);
    card.b.set_byte(kRedundancy, c.redundancy);
    card.b.set_byte(kPeerReady, c.peer_ready);
    // The start value 1 is neither 2 nor 0, the two expected results, so each row shows that the
    // byte was written.
    card.b.set_byte(kSwitchoverAllowed, 1);
    card.b.set_word(kOwnAlarmMask, 1u << 6);
    PeerServer server(card.h);
    // One server takes the three heartbeats, so its stability_ state carries over from one to the
    // next.
    for (int i = 0; i < 3; ++i) {
      server.handle(heartbeat(1u << 8, c.flags));
    }
    EXPECT_EQ(card.b.byte(kSwitchoverAllowed), c.allow) << c.what;
  }
}

TEST(PeerServer, ReplyIsKeptPerPort) {
  TestCard card;
  PeerServer server(card.h);
  // Type 2, port 1, result 2: index 1 of the two arrays changes and index 0 must not.
  server.handle(kit::hex_bytes("0001 0002 0000 0000 01 02"));
  EXPECT_EQ(card.h.reply_received[1].load(), 1);
  EXPECT_EQ(card.h.reply_result[1].load(), 2);
  EXPECT_EQ(card.h.reply_received[0].load(), 0);
}

TEST(PeerServer, UnusableMessagesChangeNothing) {
  const char* messages[] = {
      "0001 0002 0000 0000 02 00",              // a reply for port 2
      "0001 0001 0000 0000 ff 00",              // a request for port 255
      "0001 0002 0000 0000 01",                 // a short reply
      "0001 0000 0008 0000 0000 0040 0001 00",  // a short heartbeat
      "0001 0009 0008 0000 0000 0040 0001 0000",
      "00",
  };
  for (const char* m : messages) {
    TestCard card;
    card.b.set_byte(kRedundancy, 1);
    // Taken after the setup and before the message, so a single stray write into card.memory shows
    // up as a difference.
    const auto before = card.memory;
    PeerServer server(card.h);
    server.handle(kit::hex_bytes(m));
    EXPECT_EQ(card.memory, before) << m;
    EXPECT_TRUE(card.guards_intact());
    EXPECT_EQ(card.h.reply_received[0].load() + card.h.reply_received[1].load(), 0) << m;
  }
}

// Own slot 0 must address card 2, and own slot 1 card 1. Mask 0x1040 appears as 00 00 10 40, and a
// request of 1 with a disable of 2 as flags 00 03.
TEST(Heartbeat, SentToThePeerCardWithMaskAndFlags) {
  struct Case {
    int own_slot;
    std::uint8_t rb_req;
    std::uint8_t disable;
    const char* call;
  };
  const Case cases[] = {
      {0, 0, 0, "peer 2/4 00 01 00 00 00 08 00 00 00 00 10 40 00 00 00 00"},
      {1, 1, 0, "peer 1/4 00 01 00 00 00 08 00 00 00 00 10 40 00 01 00 00"},
      {0, 1, 2, "peer 2/4 00 01 00 00 00 08 00 00 00 00 10 40 00 03 00 00"},
  };
  for (const Case& c : cases) {
    TestCard card;
    card.h.own_slot = c.own_slot;
    card.h.peer_slot = 1 - c.own_slot;
    card.b.set_byte(kPeerExists, 1);
    card.b.set_word(kOwnAlarmMask, 0x1040);
    card.b.set_byte(kOwnRubidiumRequest, c.rb_req);
    card.b.set_byte(kCardDisable, c.disable);
    EXPECT_EQ(heartbeat_round(card.h), 500);
    const auto calls = card.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    std::string want = c.call;
    std::string got = calls[0];
    std::erase(want, ' ');
    std::erase(got, ' ');
    EXPECT_EQ(got, want);
  }
}

TEST(Heartbeat, NoPeerMeansNoHeartbeatFor30Seconds) {
  TestCard card;
  EXPECT_EQ(heartbeat_round(card.h), 30000);
  EXPECT_TRUE(card.fake.calls().empty());
}

// Either a non-zero status or a non-zero flag counts as failure, so each row sets one of them
// alone. A single recorded call and a return of 500 show that the round doesn't retry by itself.
TEST(Heartbeat, FailedSendIsLoggedAndNotRepeated) {
  struct Case {
    int result;
    std::uint8_t flag;
    const char* line;
  };
  const Case cases[] = {
      {-1, 0, "Failed sending heartbeat message (status -1, flag 0)"},
      {0, 255, "Failed sending heartbeat message (status 0, flag 255)"},
  };
  for (const Case& c : cases) {
    kit::LogCapture log;
    TestCard card;
    card.b.set_byte(kPeerExists, 1);
    card.fake.peer_result = c.result;
    card.fake.peer_flag = c.flag;
    EXPECT_EQ(heartbeat_round(card.h), 500);
    EXPECT_EQ(card.fake.calls().size(), 1u);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace hsbd
