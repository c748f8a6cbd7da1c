/*
 * Tests the timestamp list on two levels. The TimestampItfTest cases mostly pass their own list
 * handle to the lock-free functions and compare the remaining entries as pairs of sequence id and
 * ageing count. The TimestampItfRunning cases go through the process-wide interface, which the
 * fixture starts and destroys around each test with a fake daemon in place. Frames, records and
 * requests are built with the same clock identity, so they match unless a test changes a field.
 */
#include "ptpnet/timestamp_itf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ptpstack/debug.h"
#include "ptpstack/testing/debug_mask.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace {

constexpr std::array<std::uint8_t, 8> kClockId = {0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0x34, 0x56};

// A Delay_Req as a slave sends it: 44 octets, version 2, domain 0.
std::vector<std::uint8_t> delayReq(std::uint16_t sequenceId, std::uint16_t portNumber = 1) {
  std::vector<std::uint8_t> f(44, 0);
  f[0] = 0x01;  // messageType Delay_Req
  f[1] = 0x02;  // versionPTP 2
  f[2] = 0x00;
  f[3] = 44;  // messageLength
  // The clock identity fills octets 20 to 27; the port number and sequence id after it are written
  // high octet first, so a port of 0x0304 becomes 0x03, 0x04.
  std::memcpy(&f[20], kClockId.data(), kClockId.size());
  f[28] = static_cast<std::uint8_t>(portNumber >> 8);
  f[29] = static_cast<std::uint8_t>(portNumber);
  f[30] = static_cast<std::uint8_t>(sequenceId >> 8);
  f[31] = static_cast<std::uint8_t>(sequenceId);
  return f;
}

PTP2_Time_T timeOf(std::uint64_t s, std::uint32_t ns) {
  PTP2_Time_T t;
  PTP2_Time_T_init(&t);
  t.seconds = s;
  t.nanoseconds = ns;
  t.positive = 1;
  return t;
}

// The caller gets a bare pointer and must pass it on to a list or a store, which then owns it.
PTP2_Timestamp_T* record(std::uint16_t sequenceId, std::uint8_t aging, std::uint16_t localPort = 1) {
  PTP2_Timestamp_T* r = PTP2_Timestamp_T_new();
  std::memcpy(r->sourceClockIdentity, kClockId.data(), kClockId.size());
  r->sourcePortNumber = 1;
  r->sequenceId = sequenceId;
  r->localPort = localPort;
  r->aging = aging;
  return r;
}

// The records of a list as (sequenceId, aging) pairs, head first.
std::vector<std::pair<int, int>> contents(PTP2_List_T* list) {
  std::vector<std::pair<int, int>> out;
  // A null list, which is what a handle holds until something was listed, reads as empty.
  for (PTP2_ListNode_T* n = list != nullptr ? list->head : nullptr; n != nullptr; n = n->next) {
    auto* r = reinterpret_cast<PTP2_Timestamp_T*>(n->data);
    out.emplace_back(r->sequenceId, r->aging);
  }
  return out;
}

// A list handle that frees what is left in it.
struct OwnedList {
  // freeList accepts a null handle, so a test in which nothing was listed needs no special case.
  // Copying an OwnedList would release the same list twice.
  PTP2_List_T* list = nullptr;
  ~OwnedList() { PTP2_TimestampItf_T_freeList(&list); }
};

// One row changes at most one octet of a valid Delay_Req and then sets the frame's length. The
// stored value serves as the expected return and as the expected list size.
struct HeaderCase {
  const char* what;
  std::size_t length;
  std::size_t offset;  // octet changed from the Delay_Req (ignored when value < 0)
  int value;
  int stored;
  const char* message;
};

// The rows sit on both sides of the limits: 34 octets pass and 33 don't, and message type 3 passes
// while 8 is refused. Frames that are too short or of a refused type give no message, so their
// expected text is empty.
TEST(TimestampItfTest, ReceivedFrameChecks) {
  const HeaderCase cases[] = {
      {"whole Delay_Req", 44, 0, -1, 1, ""},
      {"just a common header", 34, 0, -1, 1, ""},
      {"one octet short of a header", 33, 0, -1, 0, ""},
      {"empty frame", 0, 0, -1, 0, ""},
      {"version 1", 44, 1, 0x01, 0, "Timestamp ITF: Received Frame not timestamped: version_ptp unequal\n"},
      {"reserved high nibble beside version 2", 44, 1, 0xF2, 1, ""},
      {"domain 4", 44, 4, 4, 0, "Timestamp ITF: Received Frame not timestamped: domain_number unequal\n"},
      {"reserved byte 5", 44, 5, 1, 0, "Timestamp ITF: Received Frame not timestamped: reserved flag unequal zero\n"},
      {"reserved byte 16", 44, 16, 0x80, 0, "Timestamp ITF: Received Frame not timestamped: reserved flag unequal 0\n"},
      {"reserved byte 19", 44, 19, 1, 0, "Timestamp ITF: Received Frame not timestamped: reserved flag unequal 0\n"},
      {"Sync", 44, 0, 0x00, 1, ""},
      {"Pdelay_Req", 44, 0, 0x02, 1, ""},
      {"Pdelay_Resp with transportSpecific 1", 44, 0, 0x13, 1, ""},
      {"Follow_Up", 44, 0, 0x08, 0, ""},
      {"Announce", 44, 0, 0x0B, 0, ""},
  };
  // The check messages (severity 4 of the timestamp category) shown, the push trace hidden.
  ptp2::testing::ScopedDebugMask mask(PTP2_DEBUG_WARNING | PTP2_DEBUG_TIMESTAMP_ITF);
  PTP2_Time_T rx = timeOf(1700000000, 123456789);
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The two octets of each number differ, so a swapped byte order would show in the record.
    std::vector<std::uint8_t> frame = delayReq(0x0102, 0x0304);
    if (c.value >= 0) {
      frame[c.offset] = static_cast<std::uint8_t>(c.value);
    }
    // The cut comes after the change, so the octet is written while the frame still has its 44
    // octets.
    frame.resize(c.length);
    OwnedList owned;
    ::testing::internal::CaptureStdout();
    int stored = PTP2_TimestampItf_T_addRxTimestamp(&owned.list, frame, 1, &rx);
    // Text still waiting in the stdio buffer would be missing from the capture.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(stored, c.stored);
    // An assertion and not an expectation, because the lines below read through the first entry.
    ASSERT_EQ(PTP2_List_T_size(owned.list), c.stored);
    if (c.stored == 1) {
      auto* r = reinterpret_cast<PTP2_Timestamp_T*>(PTP2_List_T_getFirst(owned.list));
      EXPECT_EQ(0, std::memcmp(r->sourceClockIdentity, kClockId.data(), 8));
      EXPECT_EQ(r->sourcePortNumber, 0x0304);
      EXPECT_EQ(r->sequenceId, 0x0102);
      EXPECT_EQ(r->localPort, 1);
      EXPECT_EQ(r->time.seconds, 1700000000u);
      EXPECT_EQ(r->time.nanoseconds, 123456789u);
      EXPECT_EQ(r->aging, PTP2_TIMESTAMP_AGING - 1);  // its own push was one ageing step
    }
  }
}

// Octets 1, 4 and 5 are all wrong here, yet only the message of the version check, the first in
// the table, may appear.
TEST(TimestampItfTest, ChecksStopAtTheFirstFailure) {
  // The check messages (severity 4 of the timestamp category) shown, the push trace hidden.
  ptp2::testing::ScopedDebugMask mask(PTP2_DEBUG_WARNING | PTP2_DEBUG_TIMESTAMP_ITF);
  std::vector<std::uint8_t> frame = delayReq(1);
  frame[1] = 0x01;
  frame[4] = 9;
  frame[5] = 1;
  OwnedList owned;
  PTP2_Time_T rx = timeOf(1, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(PTP2_TimestampItf_T_addRxTimestamp(&owned.list, frame, 1, &rx), 0);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Timestamp ITF: Received Frame not timestamped: version_ptp unequal\n");
}

TEST(TimestampItfTest, OnlyLocalPortOneIsListed) {
  OwnedList owned;
  PTP2_TimestampItf_T_pushTimestamp(&owned.list, record(1, 10, 2));
  PTP2_TimestampItf_T_pushTimestamp(&owned.list, record(2, 10, 0));
  EXPECT_EQ(owned.list, nullptr);  // the records were released, not listed

  PTP2_Time_T rx = timeOf(5, 0);
  // The call reports 1 although local port 2 is not listed: the frame passed its checks and a
  // record was made, which the push then released.
  EXPECT_EQ(PTP2_TimestampItf_T_addRxTimestamp(&owned.list, delayReq(3), 2, &rx), 1);
  EXPECT_EQ(owned.list, nullptr);
  PTP2_TimestampItf_T_pushTimestamp(&owned.list, record(4, 10, 1));
  // The count went in as 10 and the entry's own push took one off.
  EXPECT_EQ(contents(owned.list), (std::vector<std::pair<int, int>>{{4, 9}}));
}

struct AgingCase {
  const char* what;
  std::vector<int> before;  // agings, head first; record i has sequence id i
  std::vector<std::pair<int, int>> after;
};

// For 5, 5, 0 the first two fall to 4, the third is removed, and the walk restarts at the head and
// steps to the second, which falls to 3. For 0, 0, 5 the removal of the first makes the second the
// head; the walk steps past it to the third, so a count of 0 stays listed until the next pass.
TEST(TimestampItfTest, OneAgingPass) {
  const AgingCase cases[] = {
      {"empty", {}, {}},
      {"all counted down", {1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}}},
      {"expired tail: the entries before it are counted again", {5, 5, 0}, {{0, 4}, {1, 3}}},
      {"expired head: the new head is skipped", {0, 5, 5}, {{1, 5}, {2, 4}}},
      {"two expired at the head: the second survives the pass", {0, 0, 5}, {{1, 0}, {2, 4}}},
      {"expired middle and tail", {5, 0, 0}, {{0, 4}}},
      {"single expired", {0}, {}},
  };
  for (const AgingCase& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedList owned;
    // The entries are appended directly because pushTimestamp would run an ageing pass with each
    // one and change the starting counts.
    owned.list = PTP2_List_T_new();
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      PTP2_List_T_append(owned.list, reinterpret_cast<PTP2_ListData_T>(record(static_cast<std::uint16_t>(i),
                                                                              static_cast<std::uint8_t>(c.before[i]))));
    }
    PTP2_TimestampItf_T_ageList(&owned.list);
    EXPECT_EQ(contents(owned.list), c.after);
    // An empty list has no last entry to read through.
    if (!c.after.empty()) {
      auto* last = reinterpret_cast<PTP2_Timestamp_T*>(PTP2_List_T_getLast(owned.list));
      EXPECT_EQ(last->sequenceId, c.after.back().first);  // the tail pointer follows removals
    }
  }
}

// Record 100 is at 9 after its own push and at 0 after the ninth further one; the tenth finds the
// 0 and removes it. It stays at the head throughout, so no restart of the walk counts it twice.
TEST(TimestampItfTest, ARecordGoesWithTheTenthFurtherPush) {
  OwnedList owned;
  PTP2_TimestampItf_T_pushTimestamp(&owned.list, record(100, PTP2_TIMESTAMP_AGING));
  for (int further = 1; further <= 10; ++further) {
    PTP2_TimestampItf_T_pushTimestamp(&owned.list, record(static_cast<std::uint16_t>(further), PTP2_TIMESTAMP_AGING));
    auto entries = contents(owned.list);
    bool present = !entries.empty() && entries.front().first == 100;
    EXPECT_EQ(present, further < 10) << "after further push " << further;
  }
}

// The change is applied to a request that would otherwise match, so each row shows the effect of a
// single field.
struct MatchCase {
  const char* what;
  void (*change)(PTP2_Timestamp_T& request);
  int found;
};

TEST(TimestampItfTest, TakeMatching) {
  const MatchCase cases[] = {
      {"same message", [](PTP2_Timestamp_T&) {}, 1},
      {"other sequence id", [](PTP2_Timestamp_T& r) { r.sequenceId = 8; }, 0},
      {"other source port", [](PTP2_Timestamp_T& r) { r.sourcePortNumber = 2; }, 0},
      {"other clock", [](PTP2_Timestamp_T& r) { r.sourceClockIdentity[7] ^= 1; }, 0},
      {"other local port", [](PTP2_Timestamp_T& r) { r.localPort = 2; }, 0},
      {"local port 0", [](PTP2_Timestamp_T& r) { r.localPort = 0; }, 0},
      {"aging and time do not matter", [](PTP2_Timestamp_T& r) { r.aging = 3; }, 1},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedList owned;
    PTP2_Timestamp_T* stored = record(7, PTP2_TIMESTAMP_AGING);
    // The stored time of 42 and 17 differs from the request's own 9 and 9, which tells a copied
    // time from one left alone.
    stored->time = timeOf(42, 17);
    PTP2_TimestampItf_T_pushTimestamp(&owned.list, stored);

    PTP2_Timestamp_T request;
    PTP2_Timestamp_T_init(&request);
    std::memcpy(request.sourceClockIdentity, kClockId.data(), 8);
    request.sourcePortNumber = 1;
    request.sequenceId = 7;
    request.localPort = 1;
    request.time = timeOf(9, 9);
    c.change(request);

    EXPECT_EQ(PTP2_TimestampItf_T_takeMatching(&owned.list, &request), c.found);
    // A match takes the entry out, so the size is 0 after a find and 1 after a miss.
    EXPECT_EQ(PTP2_List_T_size(owned.list), 1 - c.found);
    EXPECT_EQ(request.time.seconds, c.found == 1 ? 42u : 9u);
    EXPECT_EQ(request.time.nanoseconds, c.found == 1 ? 17u : 9u);
    if (c.found == 1) {
      EXPECT_EQ(PTP2_TimestampItf_T_takeMatching(&owned.list, &request), 0) << "found twice";
    }
  }
  // A handle without a list and a null request are both answered with 0 and not followed.
  PTP2_List_T* none = nullptr;
  PTP2_Timestamp_T request;
  PTP2_Timestamp_T_init(&request);
  request.localPort = 1;
  EXPECT_EQ(PTP2_TimestampItf_T_takeMatching(&none, &request), 0);
  EXPECT_EQ(PTP2_TimestampItf_T_takeMatching(&none, nullptr), 0);
}

// The process-wide interface, started and destroyed around each test.
class TimestampItfRunning : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp and destroyed after TearDown, so the fake daemon
  // is there for the whole life of the interface.
  void SetUp() override { PTP2_TimestampItf_T_start(); }
  void TearDown() override { PTP2_TimestampItf_T_destroy(); }

  static PTP2_Timestamp_T requestFor(std::uint16_t sequenceId) {
    PTP2_Timestamp_T r;
    PTP2_Timestamp_T_init(&r);
    std::memcpy(r.sourceClockIdentity, kClockId.data(), 8);
    r.sourcePortNumber = 1;
    r.sequenceId = sequenceId;
    r.localPort = 1;
    return r;
  }

  // The order of the two members matters: use refers to daemon and, declared after it, is
  // destroyed first.
  ptp2::testing::FakeDaemonApi daemon;
  ptp2::ScopedDaemonApi use{daemon};
};

TEST_F(TimestampItfRunning, StoredReceiveTimeIsPoppedOnce) {
  PTP2_Time_T rx = timeOf(1000, 500);
  EXPECT_EQ(PTP2_TimestampItf_T_storeRxTimestamp(delayReq(21), 1, &rx), 1);
  PTP2_Timestamp_T request = requestFor(21);
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(&request), 1);
  EXPECT_EQ(request.time.seconds, 1000u);
  EXPECT_EQ(request.time.nanoseconds, 500u);
  // The first pop removed the entry, so the same request now finds nothing.
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(&request), 0);
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(nullptr), 0);
}

TEST_F(TimestampItfRunning, NothingIsStoredWhileTheEnvironmentIsStopped) {
  daemon.running = 0;
  PTP2_Time_T rx = timeOf(1, 1);
  EXPECT_EQ(PTP2_TimestampItf_T_storeRxTimestamp(delayReq(5), 1, &rx), 0);
  PTP2_TimestampItf_T_storeTimestamp(record(5, PTP2_TIMESTAMP_AGING));  // released
  daemon.running = 1;
  PTP2_Timestamp_T request = requestFor(5);
  // The pop depends on the interface and not on the daemon's state, so this 0 shows that neither
  // store left an entry behind.
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(&request), 0);
}

TEST_F(TimestampItfRunning, StoreThenReinitialisationEmptiesTheList) {
  PTP2_Timestamp_T* r = record(6, PTP2_TIMESTAMP_AGING);
  r->time = timeOf(3, 4);
  PTP2_TimestampItf_T_storeTimestamp(r);
  PTP2_TimestampItf_T_storeTimestamp(record(7, PTP2_TIMESTAMP_AGING));
  PTP2_Timestamp_T request = requestFor(6);
  // Takes record 6 only, so record 7 is still listed when init is called and there is something
  // for it to release.
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(&request), 1);
  EXPECT_EQ(request.time.seconds, 3u);

  // The interface is already running, so this call empties the list and starts no second reader.
  PTP2_TimestampItf_T_init();
  EXPECT_EQ(ptp2::net::timestampItf().list, nullptr);
  request = requestFor(7);
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(&request), 0);
}

// Doesn't use the fixture, since it needs the moments before a start and after a destroy. The
// calls must return 0 from the running flag alone; the fake daemon is in place so that it isn't
// the reason.
TEST(TimestampItfTest, NothingHappensOutsideTheInterfaceLife) {
  ptp2::testing::FakeDaemonApi daemon;
  ptp2::ScopedDaemonApi use(daemon);
  PTP2_Timestamp_T request;
  PTP2_Timestamp_T_init(&request);
  request.localPort = 1;
  PTP2_Time_T rx = timeOf(1, 1);
  // Before start and after destroy there is no lock to take.
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(&request), 0);
  EXPECT_EQ(PTP2_TimestampItf_T_storeRxTimestamp(delayReq(1), 1, &rx), 0);
  PTP2_TimestampItf_T_start();
  PTP2_TimestampItf_T_destroy();
  EXPECT_EQ(PTP2_TimestampItf_T_storeRxTimestamp(delayReq(1), 1, &rx), 0);
  EXPECT_EQ(PTP2_TimestampItf_T_popTimestamp(&request), 0);
}

}  // namespace
