/*
 * Drives the peer steps, the engine check and the GET exchange against a fixture that records
 * forwarded packets, alarms and engine calls and can make them fail. Each step call stands for one
 * second, so the loops count up to just below a limit and then take the deciding step alone. The
 * tests play the other card by writing into db_.state what its notifications would leave there, by
 * setting the FPGA status word in the model, or by connecting to the reply socket. Further
 * fixtures add a valid CRC setup, a database reader and that socket.
 */
#include "paramdb/peer_sync_steps.h"

#include <sys/socket.h>
#include <unistd.h>

#include "paramdb/peer_sync.h"
#include "paramdb/testing/supervision_fixture.h"
#include "platform/fd.h"
#include "platform/unix_socket.h"

namespace {

using namespace paramdb;
using sup_test::forwarded;
using sup_test::forwarded_ids;
using sup_test::rec;
namespace fpga = plat::fpga;

// Both have the full 32 characters, so they are compared; any other length would count as missing.
constexpr char kCrcA[] = "0123456789abcdef0123456789abcdef";
constexpr char kCrcB[] = "fedcba9876543210fedcba9876543210";

class PeerSyncTest : public sup_test::SupervisionTest {
 protected:
  // Counts requests, including those the recorder refuses; state is 1 for raise and 0 for clear.
  std::size_t alarms(std::uint32_t id, int state) {
    std::size_t n = 0;
    for (const auto& c : rec().of("alarm")) {
      n += (c.a == id && c.b == state) ? 1 : 0;
    }
    return n;
  }
  // The peer announced a level (as the dispatcher does for notification 1087).
  void peer_announces(std::int32_t level) {
    // With the wait at 0, the next compatibility_step judges this level at once.
    db_.state.peer_compat_level = level;
    db_.state.peer_compat_wait = 0;
  }
};

// The level goes out only with the peer present and its link up, to card peer slot + 1.
TEST_F(PeerSyncTest, CompatibilityAnnouncementGoesToThePeerSlotWithExactBytes) {
  struct Case {
    std::uint32_t status;  // FPGA status word
    bool link;             // eth1 carrier
    int peer_card;         // card the announcement goes to, 0 for none
  };
  const Case cases[] = {
      {fpga::kStatusPeerPresent, true, 2},                          // IOC1 talks to IOC2
      {fpga::kStatusPeerPresent | fpga::kStatusSlotIoc2, true, 1},  // IOC2 talks to IOC1
      {0, true, 0},                                                 // peer absent
      {fpga::kStatusPeerPresent, false, 0},                         // link down
  };
  for (const Case& c : cases) {
    rec().clear();
    model_->set_status_word(c.status);
    // The slots in the database are set by hand to agree with the slot bit of the status word.
    const bool ioc2 = (c.status & fpga::kStatusSlotIoc2) != 0;
    db_.state.own_slot = ioc2 ? 1 : 0;
    db_.state.peer_slot = ioc2 ? 0 : 1;
    db_.state.peer_link_up = c.link;
    PeerSync sync(db_, env_);
    sync.compatibility_step();
    const auto sent = rec().of("forward");
    if (c.peer_card == 0) {
      EXPECT_TRUE(sent.empty()) << c.status;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.status;
    EXPECT_EQ(sent[0].a, c.peer_card);
    EXPECT_EQ(sent[0].b, 3);
    // Bytes 3 and 4 hold the length after the first six bytes: 24 - 6 = 18. 0x04 0x3F is id 1087,
    // and the value starts with level 12 in four bytes, high byte first.
    const std::vector<std::uint8_t> expected = {8, 2, 0, 18, 0, 0, 0x04, 0x3F, 0, 0, 0, 0,
                                                0, 0, 0, 0,  0, 0, 0,    12,   0, 0, 0, 0};
    EXPECT_EQ(sent[0].bytes, expected);
  }
}

// An absent peer and a lost link have the same effect: the level is forgotten and the wait goes
// back to 360.
TEST_F(PeerSyncTest, WaitFollowsPresenceAndLink) {
  DaemonState& st = db_.state;
  st.peer_link_up = true;
  PeerSync sync(db_, env_);
  sync.compatibility_step();
  // Present and linked, the peer costs the wait one count: 360 becomes 359.
  EXPECT_EQ(st.peer_compat_wait.load(), 359);
  peer_announces(12);
  sync.compatibility_step();
  EXPECT_EQ(st.peer_compat_level.load(), 12);
  // The peer is pulled out: level and wait start over within the second.
  model_->set_status_word(0);
  sync.compatibility_step();
  EXPECT_EQ(st.peer_compat_level.load(), 0);
  // Exactly 360, not 359: the step that resets the wait does not also count it down.
  EXPECT_EQ(st.peer_compat_wait.load(), 360);
  // Its link goes down instead.
  model_->set_status_word(fpga::kStatusPeerPresent);
  peer_announces(12);
  st.peer_link_up = false;
  sync.compatibility_step();
  EXPECT_EQ(st.peer_compat_level.load(), 0);
  EXPECT_EQ(st.peer_compat_wait.load(), 360);
}

// The alarm needs 30 mismatches in a row, while a single matching level clears both alarm and
// count.
TEST_F(PeerSyncTest, WrongLevelRaisesAlarm46AfterThirtySecondsAndTwelveClearsIt) {
  db_.state.peer_link_up = true;
  PeerSync sync(db_, env_);
  peer_announces(11);
  // Brings the count to 29, one short of the alarm.
  for (int s = 1; s <= 29; ++s) {
    sync.compatibility_step();
  }
  EXPECT_EQ(alarms(kAlarmPeerIncompatible, 1), 0u);
  sync.compatibility_step();
  EXPECT_EQ(alarms(kAlarmPeerIncompatible, 1), 1u);
  EXPECT_TRUE(sync.counters().compat_alarm_raised);
  // The count stops at the limit instead of growing with each further mismatch.
  EXPECT_EQ(sync.counters().compat_error_count, 30);
  sync.compatibility_step();  // raised once only
  EXPECT_EQ(alarms(kAlarmPeerIncompatible, 1), 1u);

  peer_announces(12);
  sync.compatibility_step();
  EXPECT_EQ(alarms(kAlarmPeerIncompatible, 0), 1u);
  EXPECT_EQ(sync.counters().compat_error_count, 0);
  EXPECT_FALSE(sync.counters().compat_alarm_raised);
}

// A refused event leaves the raised flag false, so each following step asks again.
TEST_F(PeerSyncTest, RefusedAlarmIsTriedAgainNextSecond) {
  db_.state.peer_link_up = true;
  PeerSync sync(db_, env_);
  peer_announces(0);
  // The next two events are refused: those of steps 30 and 31. Step 32 gets through, which makes
  // three requests in all.
  rec().fail["alarm"] = 2;
  for (int s = 1; s <= 30; ++s) {
    sync.compatibility_step();
  }
  EXPECT_FALSE(sync.counters().compat_alarm_raised);
  sync.compatibility_step();
  EXPECT_FALSE(sync.counters().compat_alarm_raised);
  sync.compatibility_step();
  EXPECT_TRUE(sync.counters().compat_alarm_raised);
  EXPECT_EQ(alarms(kAlarmPeerIncompatible, 1), 3u);
}

// Who speaks to whom, by role: the active card to both others, a standby card in slot 0 to the
// management card only when no card is active, and other standby cards to nobody.
TEST_F(PeerSyncTest, AnnouncementsByRole) {
  struct Case {
    bool active;
    bool peer_active;
    std::uint8_t own_slot;
    bool imc_absent;
    std::int32_t level;
    bool save_pending;
    std::size_t imc_compat;  // notifications 1 to the management card
    std::size_t peer_crc;    // notifications 1084 to the peer
  };
  const Case cases[] = {
      {true, false, 0, false, 12, false, 1, 1},  {true, false, 1, false, 12, false, 1, 1},
      {true, false, 0, true, 12, false, 0, 1},    // management card absent
      {true, false, 0, false, 0, false, 1, 0},    // peer not yet heard
      {true, false, 0, false, 11, false, 1, 1},   // any level but 0
      {true, false, 0, false, 12, true, 1, 0},    // a pending save holds the CRC back
      {false, false, 0, false, 12, false, 1, 0},  // standby IOC1 with no active card
      {false, false, 1, false, 12, false, 0, 0},  // standby IOC2
      {false, true, 0, false, 12, false, 0, 0},   // standby IOC1 beside an active peer
  };
  for (const Case& c : cases) {
    rec().clear();
    DaemonState& st = db_.state;
    st.card_active = c.active;
    st.peer_active = c.peer_active;
    st.own_slot = c.own_slot;
    st.peer_slot = static_cast<std::uint8_t>(1 - c.own_slot);
    st.peer_link_up = true;
    st.peer_compat_level = c.level;
    st.config_save_pending = c.save_pending;
    st.own_config_crc.set(kCrcA);
    // Cleared for each case, so a 1 afterwards can only come from the step itself.
    set_state_sync(db_, 0);
    model_->set_status_word(fpga::kStatusPeerPresent | (c.imc_absent ? fpga::kStatusImcAbsent : 0));
    PeerSync sync(db_, env_);
    sync.announcements_step();
    // The peer's card number is its slot + 1, and its slot is 1 - own_slot, hence 2 - own_slot.
    const std::uint8_t peer = static_cast<std::uint8_t>(2 - c.own_slot);
    EXPECT_EQ(forwarded_ids(0, kNotifyImcCompatId), c.imc_compat) << c.active << c.own_slot << c.level;
    EXPECT_EQ(forwarded_ids(peer, kNotifyConfigCrcId), c.peer_crc) << c.active << c.own_slot << c.level;
    EXPECT_EQ(state_sync(db_), c.active ? 1 : 0);
  }
  // The CRC notification carries the 32 characters and a NUL.
  const auto crc = forwarded(2);
  // The last case above was a standby card, which sent nothing to card 2.
  ASSERT_TRUE(crc.empty());
  rec().clear();
  db_.state.card_active = true;
  db_.state.own_slot = 0;
  db_.state.peer_slot = 1;
  db_.state.config_save_pending = false;
  PeerSync sync(db_, env_);
  sync.announcements_step();
  const auto sent = forwarded(2);
  ASSERT_EQ(sent.size(), 1u);
  // 16 bytes of header, 32 characters and the NUL make 49.
  EXPECT_EQ(sent[0].wire_size(), 49u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].value.data())), kCrcA);
}

// Starts with level 12 announced and no wait left, so comparison_step compares CRCs unless a test
// changes that.
class ComparisonTest : public PeerSyncTest {
 protected:
  void SetUp() override {
    PeerSyncTest::SetUp();
    db_.state.own_config_crc.set(kCrcA);
    peer_announces(12);
  }
  // One second on the standby card: the active peer's CRC arrives, then the comparison runs.
  void second(PeerSync& sync, const char* peer_crc) {
    // Must be set before each step, because comparison_step clears it when it is done.
    db_.state.peer_config_crc.set(peer_crc);
    sync.comparison_step();
  }
};

// The limit rises from 30 to 90 with the first pull, and the count starts from 0 after each pull.
TEST_F(ComparisonTest, ThirtyDifferingCrcsPullOnceThenTheLimitIsNinety) {
  int pulls = 0;
  PeerSync sync(db_, env_, [&] {
    ++pulls;
    return 0;
  });
  // 29 differing CRCs stay one below the first limit.
  for (int s = 1; s < 30; ++s) {
    second(sync, kCrcB);
  }
  EXPECT_EQ(pulls, 0);
  EXPECT_EQ(sync.counters().crc_diff_count, 29);
  second(sync, kCrcB);
  EXPECT_EQ(pulls, 1);
  EXPECT_EQ(state_sync(db_), 1);
  EXPECT_EQ(sync.counters().crc_diff_count, 0);
  EXPECT_TRUE(sync.counters().config_pulled_once);
  EXPECT_TRUE(logged("Compatible SW. config_crc_diff=30, Sync config (ret = 0)."));
  // 89 more are still too few, although the first limit would have been passed long before.
  for (int s = 1; s < 90; ++s) {
    second(sync, kCrcB);
  }
  EXPECT_EQ(pulls, 1);
  second(sync, kCrcB);
  EXPECT_EQ(pulls, 2);
  EXPECT_EQ(sync.counters().config_pull_count, 2);
}

// After a failed pull the next try has to wait for 90 differing CRCs, and the card is not marked
// in sync.
TEST_F(ComparisonTest, FailedPullStillRaisesTheLimitAndLeavesStateSync) {
  PeerSync sync(db_, env_, [] { return -3; });
  for (int s = 1; s <= 30; ++s) {
    second(sync, kCrcB);
  }
  EXPECT_EQ(state_sync(db_), 0);
  EXPECT_TRUE(sync.counters().config_pulled_once);
  EXPECT_EQ(sync.counters().crc_diff_count, 0);
}

// The 12 equal CRCs must follow one another, since a differing one sets their count back to 0.
TEST_F(ComparisonTest, TwelveEqualCrcsSetStateSyncAndAnEqualOneResetsTheDiffCount) {
  PeerSync sync(db_, env_);
  second(sync, kCrcB);
  second(sync, kCrcB);
  // The first equal CRC; the loop below brings the count to 11 and the single step after it to 12.
  second(sync, kCrcA);
  EXPECT_EQ(sync.counters().crc_diff_count, 0);
  for (int s = 2; s <= 11; ++s) {
    second(sync, kCrcA);
  }
  EXPECT_EQ(state_sync(db_), 0);
  second(sync, kCrcA);
  EXPECT_EQ(state_sync(db_), 1);
  EXPECT_TRUE(logged(std::string("config_crc_same =12, ") + kCrcA));
}

// A step without a new CRC must not count the previous difference a second time.
TEST_F(ComparisonTest, EachCrcIsComparedOnce) {
  PeerSync sync(db_, env_);
  second(sync, kCrcB);
  EXPECT_EQ(db_.state.peer_config_crc.get(), "");
  sync.comparison_step();  // nothing new arrived
  EXPECT_EQ(sync.counters().crc_diff_count, 1);
}

// Only an active peer is expected to send its CRC, and one of the wrong length counts as none.
TEST_F(ComparisonTest, MissingCrcFromTheActivePeerRaisesAlarm76AfterNinetySeconds) {
  struct Case {
    const char* crc;
    bool peer_active;
    bool raised;
  };
  const Case cases[] = {
      {"", true, true},
      {"short", true, true},  // not 32 characters
      {"", false, false},     // a standby peer sends none anyway
  };
  for (const Case& c : cases) {
    rec().clear();
    db_.state.peer_active = c.peer_active;
    // A new object per case starts with zero counters and no alarm raised.
    PeerSync sync(db_, env_);
    for (int s = 1; s < 90; ++s) {
      second(sync, c.crc);
    }
    EXPECT_EQ(alarms(kAlarmNoPeerCrc, 1), 0u) << c.crc;
    second(sync, c.crc);
    EXPECT_EQ(alarms(kAlarmNoPeerCrc, 1), c.raised ? 1u : 0u) << c.crc;
    if (c.raised) {
      // One CRC of full length is enough to clear the alarm and the count of missing ones.
      second(sync, kCrcA);  // a valid CRC clears it
      EXPECT_EQ(alarms(kAlarmNoPeerCrc, 0), 1u);
      EXPECT_EQ(sync.counters().crc_missing_count, 0);
    }
  }
}

// While the levels are not known to match, the CRCs play no part and state_sync alone decides
// whether to pull.
TEST_F(ComparisonTest, IncompatiblePeerIsPulledFromEverySecondUntilOnePullSucceeds) {
  db_.state.peer_compat_level = 0;
  // comparison_step does not count the wait down, so it holds the incompatible branch for all five
  // steps.
  db_.state.peer_compat_wait = 300;
  int pulls = 0;
  // Fails with -3 twice and then succeeds. The third pull sets state_sync, so steps four and five
  // do not pull.
  PeerSync sync(db_, env_, [&] { return ++pulls < 3 ? -3 : 0; });
  for (int s = 0; s < 5; ++s) {
    second(sync, kCrcA);
  }
  EXPECT_EQ(pulls, 3);
  EXPECT_EQ(state_sync(db_), 1);
  EXPECT_EQ(log_count("Incompatible SW. compatibility_error, Sync config (ret = -3)."), 2u);
  EXPECT_FALSE(sync.counters().config_pulled_once);  // this pull does not raise the limit
}

class EngineCheckTest : public PeerSyncTest {
 protected:
  // Reads by element size where the code under test goes by element type, so the two check each
  // other.
  std::uint32_t db_element(const ParamDescriptor& row, std::uint16_t i1, std::uint16_t i2) {
    const void* p = param_element(db_, row, i1, i2, 0);
    switch (param_element_size(row)) {
      case 1:
        return *static_cast<const std::uint8_t*>(p);
      case 2:
        return *static_cast<const std::uint16_t*>(p);
      default:
        return *static_cast<const std::uint32_t*>(p);
    }
  }
};

// All 24 elements are read, but only the two made to differ are written.
TEST_F(EngineCheckTest, OnlyDifferingElementsAreSet) {
  // Row 2036 (Output Control) has 6 x 4 elements; engine id from the map.
  const ParamDescriptor* row = find_param(2036);
  ASSERT_NE(row, nullptr);
  const int pos = 36;
  const auto engine_id = static_cast<int>(rte_param_map[pos]);
  ASSERT_NE(engine_id, 0);
  for (std::uint16_t i1 = 0; i1 < row->ind1_count; ++i1) {
    for (std::uint16_t i2 = 0; i2 < row->ind2_count; ++i2) {
      // The engine starts as an exact copy of the database row, so no write is due until values
      // are changed below.
      rec().engine[{engine_id, i1, i2}] = db_element(*row, i1, i2);
    }
  }
  rec().engine[{engine_id, 2, 1}] += 1;
  rec().engine[{engine_id, 5, 3}] += 7;
  EXPECT_EQ(check_rte_param(db_, env_, pos, *row), 0);
  EXPECT_EQ(rec().count("rte_get"), static_cast<std::size_t>(row->ind1_count * row->ind2_count));
  const auto sets = rec().of("rte_set");
  ASSERT_EQ(sets.size(), 2u);
  // The recorder packs the indices as i1 * 16 + i2 above the value: 33 for element (2, 1) and 83
  // for (5, 3).
  EXPECT_EQ(sets[0].b / 100000, 2 * 16 + 1);
  EXPECT_EQ(sets[1].b / 100000, 5 * 16 + 3);
}

// A failed read stops at the first element without writing, while a row mapped to engine id 0
// passes without a read.
TEST_F(EngineCheckTest, FailedReadEndsTheCheckAndRowWithoutEngineIdPasses) {
  const ParamDescriptor* row = find_param(2036);
  ASSERT_NE(row, nullptr);
  rec().engine_fail[static_cast<int>(rte_param_map[36])] = 1;
  EXPECT_LT(check_rte_param(db_, env_, 36, *row), 0);
  EXPECT_EQ(rec().count("rte_get"), 1u);
  EXPECT_EQ(rec().count("rte_set"), 0u);

  rec().clear();
  const ParamDescriptor* current_ref = find_param(2002);
  ASSERT_NE(current_ref, nullptr);
  ASSERT_EQ(rte_param_map[2], 0);
  EXPECT_EQ(check_rte_param(db_, env_, 2, *current_ref), 0);
  EXPECT_EQ(rec().count("rte_get"), 0u);
}

// A failing row is retried on the next call, and a pass over the table ends with the position back
// at 0.
TEST_F(EngineCheckTest, PositionMovesOnlyPastCheckedRowsAndWraps) {
  PeerSync sync(db_, env_);
  // Every engine read fails: the first row that is checked keeps the position.
  for (std::uint16_t id : rte_param_map) {
    rec().engine_fail[id] = -1;
  }
  sync.engine_check_step();
  const std::uint16_t stuck = sync.counters().engine_check_pos;
  const ParamDescriptor& r = param_table_engine()[stuck];
  // The position can only rest on a row with an engine id: one without passes with 0 and is left
  // behind.
  EXPECT_TRUE(r.flags == 0 && r.store != nullptr && rte_param_map[stuck] != 0);
  sync.engine_check_step();
  EXPECT_EQ(sync.counters().engine_check_pos, stuck);

  // Once the engine answers, one checked row per call until the position wraps.
  rec().engine_fail.clear();
  // Each successful call moves on by at least one of the 39 positions, so the bound of 60 only
  // keeps a broken wrap from looping forever.
  int calls = 0;
  do {
    sync.engine_check_step();
    ++calls;
  } while (sync.counters().engine_check_pos != 0 && calls < 60);
  EXPECT_EQ(sync.counters().engine_check_pos, 0);
  EXPECT_GT(calls, 1);
}

// Opens a real reply socket, so the exchange runs through accept, the peer check and decoding as
// in the daemon.
class PeerGetTest : public PeerSyncTest {
 protected:
  void SetUp() override {
    PeerSyncTest::SetUp();
    reply_ = create_socket(kParamdReplySocketPath, 5, true);
    ASSERT_GE(reply_, 0);
    db_.state.reply_sock_fd = reply_;
    // Accepts the test process as sender, since it plays the card-communication daemon; one test
    // below replaces this.
    env_.server.card_link_peer_check = [](const plat::PeerCred&) { return true; };
  }
  // Closes the descriptor through reply_, which stays valid even when a test sets the one in the
  // database to -1.
  void TearDown() override {
    ::close(reply_);
    PeerSyncTest::TearDown();
  }

 public:
  // Answers each forwarded GET with these packets, delivered on the reply socket.
  void answer_with(std::vector<ParamPacket> replies) {
    // The packets are copied into the closure, which outlives this call. It runs while the request
    // is being forwarded, so the answers already wait on the socket when polling begins.
    rec().on_forward = [replies](std::uint8_t, const ParamPacket&) {
      for (const ParamPacket& r : replies) {
        plat::UniqueFd c = plat::unix_connect(kParamdReplySocketPath);
        ASSERT_TRUE(c);
        std::array<std::uint8_t, kParamPacketMax> buf{};
        const std::size_t n = encode_param_packet(r, buf);
        ASSERT_TRUE(plat::send_all(c.get(), std::span<const std::uint8_t>(buf.data(), n)));
      }
    };
  }
  static ParamPacket reply(std::uint16_t id, std::uint16_t ind1, std::string_view text,
                           std::uint8_t cmd = GET_PARAM_RESP) {
    ParamPacket p;
    p.command = cmd;
    p.route = kRouteImc;
    p.id = id;
    p.ind1 = ind1;
    // Empty text leaves the packet without a value, the form of an error reply.
    if (!text.empty()) {
      set_text_reply_value(p, text);
    }
    return p;
  }

 protected:
  int reply_ = -1;
};

// own_slot 1 must show up in the request as the sender, the fifth byte of the expected packet.
TEST_F(PeerGetTest, RequestBytesAndMatchingAnswer) {
  db_.state.own_slot = 1;
  answer_with({reply(112, 0, "1")});
  PeerValueText out{};
  ASSERT_EQ(get_param_from_peer(db_, env_, 0, 112, 0, 0, 0, out), 0);
  EXPECT_STREQ(out.data(), "1");
  const auto sent = rec().of("forward");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].a, 0);
  EXPECT_EQ(sent[0].b, 3);
  // A GET without a value is the bare 16-byte header, so the length field holds 16 - 6 = 10.
  const std::vector<std::uint8_t> expected = {2, 2, 0, 10, 1, 0, 0, 112, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(sent[0].bytes, expected);
}

TEST_F(PeerGetTest, AnswersOfOtherRequestsAreDropped) {
  // The first answer has the wrong ind1 and the second the wrong command; only the third matches,
  // so each of the first two costs one poll.
  answer_with({reply(92, 1, "7"), reply(92, 0, "3", SET_PARAM_RESP), reply(92, 0, "5")});
  PeerValueText out{};
  ASSERT_EQ(get_param_from_peer(db_, env_, 0, 92, 0, 0, 0, out), 0);
  EXPECT_STREQ(out.data(), "5");
}

// Each way to fail returns -1 and leaves its own line in the log, by which the cases are told
// apart.
TEST_F(PeerGetTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(PeerGetTest&)> arrange;
    const char* log;
  };
  const Case cases[] = {
      {"error reply without value", [](PeerGetTest& t) { t.answer_with({reply(500, 0, "")}); },
       "get_param_from_peer: id= 500 packet error"},
      {"card link refuses", [](PeerGetTest&) { rec().forward_result_byte = 255; },
       "get_param_from_peer: id= 500 ccom failed"},
      {"no answer", [](PeerGetTest&) {}, "get_param_from_peer: id= 500 no response"},
  };
  for (const Case& c : cases) {
    // Undoes the previous case, so that neither its answers nor its refusal reach the next one.
    rec().on_forward = nullptr;
    rec().forward_result_byte = 0;
    c.arrange(*this);
    PeerValueText out{};
    EXPECT_EQ(get_param_from_peer(db_, env_, 0, 500, 0, 0, 0, out), -1) << c.name;
    EXPECT_TRUE(logged(c.log)) << c.name;
  }
  // A closed reply socket refuses before anything is sent.
  rec().clear();
  db_.state.reply_sock_fd = -1;
  PeerValueText out{};
  EXPECT_EQ(get_param_from_peer(db_, env_, 0, 500, 0, 0, 0, out), -1);
  EXPECT_EQ(rec().count("forward"), 0u);
}

// The answer itself would match; it is dropped for its sender alone, and the call ends when the
// polls run out.
TEST_F(PeerGetTest, AnswerFromAProcessOtherThanTheCardLinkIsIgnored) {
  env_.server.card_link_peer_check = [](const plat::PeerCred&) { return false; };
  answer_with({reply(112, 0, "1")});
  PeerValueText out{};
  EXPECT_EQ(get_param_from_peer(db_, env_, 0, 112, 0, 0, 0, out), -1);
}

TEST_F(PeerSyncTest, SetToImcCarriesTextWithoutNul) {
  model_->set_status_word(fpga::kStatusImcAbsent);  // sent without a presence test
  EXPECT_EQ(send_set_to_imc(env_, kImcSavedId, 0, 0, 0, "1"), 0);
  const auto sent = rec().of("forward");
  ASSERT_EQ(sent.size(), 1u);
  // One character without a NUL makes 17 bytes, so the length field holds 11; 117 is the id.
  const std::vector<std::uint8_t> expected = {0, 2, 0, 11, 0, 0, 0, 117, 0, 0, 0, 0, 0, 0, 0, 0, '1'};
  EXPECT_EQ(sent[0].a, 0);
  EXPECT_EQ(sent[0].bytes, expected);
}

}  // namespace
