/*
 * Checks which frames get a stored receive time, that a time can be taken once, and how many
 * pushes it survives. Frames and requests are built from the same header helper, so a request
 * matches a stored time when their sequence numbers agree. The fixture owns the list and frees it
 * after each test.
 */
#include "probe/rx_timestamps.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ptpnet/timestamp_itf.h"
#include "ptpstack/debug.h"

namespace probe {
namespace {

// A PTP header of 34 octets: messageType, versionPTP, sourcePortIdentity and sequenceId.
std::array<std::uint8_t, 34> frame(std::uint8_t type, std::uint8_t version, std::uint16_t sequenceId) {
  std::array<std::uint8_t, 34> f{};
  f[0] = type;
  f[1] = version;
  for (int i = 0; i < 8; ++i) {
    // A fixed clock identity, 0x10 to 0x17, followed by port number 1; sequenceId is big-endian,
    // as on the wire.
    f[20 + i] = static_cast<std::uint8_t>(0x10 + i);
  }
  f[29] = 1;
  f[30] = static_cast<std::uint8_t>(sequenceId >> 8);
  f[31] = static_cast<std::uint8_t>(sequenceId);
  return f;
}

PTP2_Timestamp_T request(std::uint16_t sequenceId) {
  PTP2_Timestamp_T r;
  timestampInit(&r);
  auto f = frame(0, 2, sequenceId);
  // Local port 1 is the same one add uses, which leaves the sequence number as the only difference
  // between requests.
  PTP2_Timestamp_T_setFromHeader(&r, f, 1);
  return r;
}

struct ListFixture : ::testing::Test {
  ~ListFixture() override { PTP2_TimestampItf_T_freeList(&list); }
  int add(std::uint8_t type, std::uint8_t version, std::uint16_t seq, std::size_t length = 34) {
    auto f = frame(type, version, seq);
    // The sequence number doubles as the nanoseconds, so a test can tell which frame's time came
    // back.
    PTP2_Time_T t{1000, seq, 1};
    return probe::PTP2_TimestampItf_T_addRxTimestamp(&list, std::span<const std::uint8_t>(f.data(), length), 1, &t);
  }
  // The handle is null until something has been stored.
  int size() const { return list == nullptr ? 0 : PTP2_List_T_size(list); }
  PTP2_List_T* list = nullptr;
};

TEST_F(ListFixture, OnlyVersionTwoSyncAndDelayReqOfAFullHeaderAreKept) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint8_t version;
    std::size_t length;
    int stored;
    bool message;
  };
  const Case cases[] = {
      {"Sync", 0, 2, 34, 1, false},      {"Delay_Req", 1, 2, 34, 1, false},
      {"Announce", 11, 2, 34, 0, false}, {"Sync of version 1", 0, 1, 34, 0, true},
      {"33 octets", 0, 2, 33, 0, false},
  };
  // Lets the version warning through to stdout, where the capture looks for it; the mask goes back
  // to 0 after the loop.
  PTP2_Debug_setMask(0x80001000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(add(c.type, c.version, 5, c.length), c.stored);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Only the wrong version is reported; a wrong type or a short frame is dropped silently.
    EXPECT_EQ(out.find("version_ptp unequal") != std::string::npos, c.message) << out;
  }
  PTP2_Debug_setMask(0);
  EXPECT_EQ(size(), 2);
}

TEST_F(ListFixture, AStoredTimeIsTakenOnceByItsRequest) {
  ASSERT_EQ(add(0, 2, 7), 1);
  PTP2_Timestamp_T r = request(7);
  ASSERT_EQ(PTP2_TimestampItf_T_takeMatching(&list, &r), 1);
  EXPECT_EQ(r.time.seconds, 1000u);
  EXPECT_EQ(r.time.nanoseconds, 7u);
  // The first take removed the entry, so the same request finds nothing.
  EXPECT_EQ(PTP2_TimestampItf_T_takeMatching(&list, &r), 0);
  EXPECT_EQ(size(), 0);
}

TEST_F(ListFixture, ATimeNobodyTakesIsGoneAtTheTenthPushAfterItsOwn) {
  ASSERT_EQ(add(0, 2, 1), 1);
  // Sequences 2 to 10 are nine pushes after the first one.
  for (std::uint16_t seq = 2; seq <= 10; ++seq) {
    add(0, 2, seq);
  }
  PTP2_Timestamp_T nine = request(1);
  // Only the pointer is copied. The list is walked by hand because takeMatching would remove the
  // entry this test wants to see age out.
  PTP2_List_T* copy = list;
  // After nine further pushes the first time is still there.
  bool found = false;
  for (PTP2_ListNode_T* n = copy->head; n != nullptr; n = n->next) {
    found = found || PTP2_Timestamp_T_match(reinterpret_cast<PTP2_Timestamp_T*>(n->data), &nine) != 0;
  }
  EXPECT_TRUE(found);
  // The tenth push after sequence 1 drops it, while sequence 2 has seen only nine and can still be
  // taken.
  add(0, 2, 11);
  PTP2_Timestamp_T r = request(1);
  EXPECT_EQ(PTP2_TimestampItf_T_takeMatching(&list, &r), 0);
  PTP2_Timestamp_T second = request(2);
  EXPECT_EQ(PTP2_TimestampItf_T_takeMatching(&list, &second), 1);
}

}  // namespace
}  // namespace probe
