/*
 * Checks the timestamp cache alone for its wrap, reset and lookup order, then together with the
 * engine control on the FPGA model. The plain cases use the store number as the seconds value, so
 * a lookup shows which store it found.
 */
#include "probeengine/tx_timestamps.h"

#include <gtest/gtest.h>

#include "probe_test_support.h"

namespace probeengine::test {
namespace {

TEST(TxTimestampCacheTest, StoresGoRoundFromRowOne) {
  TxTimestampCache cache;
  // With 1280 rows, store 1280 wraps to row 0 and store 1281 overwrites store 1 on row 1.
  for (std::int32_t k = 1; k <= 1281; ++k) {
    cache.storeTxTimestamp(k, static_cast<std::uint32_t>(k), 0);
  }
  EXPECT_EQ(cache.writeIndex(), 1);
  EXPECT_EQ(cache.row(1279).sequenceId, 1279);
  EXPECT_EQ(cache.row(0).sequenceId, 1280);
  EXPECT_EQ(cache.row(1).sequenceId, 1281);
  std::uint32_t s = 0;
  std::uint32_t ns = 0;
  EXPECT_EQ(cache.getTxTimestamp(1, &s, &ns), -1);  // overwritten
  EXPECT_EQ(cache.getTxTimestamp(2, &s, &ns), 0);
  EXPECT_EQ(s, 2u);

  cache.resetTxTimestampCache();
  EXPECT_EQ(cache.getTxTimestamp(1281, &s, &ns), -1);
  // Landing on row 1 again shows that the reset also rewinds the write index.
  cache.storeTxTimestamp(9, 1, 2);
  EXPECT_EQ(cache.writeIndex(), 1);
  EXPECT_EQ(cache.row(1).sequenceId, 9);
}

TEST(TxTimestampCacheTest, LookupTakesTheNewestCopyAndFreesIt) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> stores;  // sequenceIds in store order, times are the store number
    std::vector<std::uint32_t> found;  // seconds of successive lookups of 5 (0: none)
  };
  // The 1282 stores end on row 2. The downward scan of rows 2 to 0 finds no 5, then the upward
  // scan from row 3 meets store 3 before store 1278.
  std::vector<std::int32_t> wrapped(1280, 100);
  wrapped[2] = 5;     // lands on row 3
  wrapped[1277] = 5;  // lands on row 1278, above the last row written after two more
  wrapped.push_back(100);
  wrapped.push_back(100);
  const Case cases[] = {
      {"twice", {5, 6, 5, 7}, {3, 1, 0}},
      {"once", {5}, {1, 0}},
      {"below before above the row written last", wrapped, {3, 1278, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TxTimestampCache cache;
    for (std::size_t i = 0; i < c.stores.size(); ++i) {
      cache.storeTxTimestamp(c.stores[i], static_cast<std::uint32_t>(i + 1), 0);
    }
    for (std::uint32_t expected : c.found) {
      std::uint32_t s = 0;
      std::uint32_t ns = 0;
      if (expected == 0) {
        EXPECT_EQ(cache.getTxTimestamp(5, &s, &ns), -1);
      } else {
        EXPECT_EQ(cache.getTxTimestamp(5, &s, &ns), 0);
        EXPECT_EQ(s, expected);
      }
    }
  }
}

class TxTimestampCollectTest : public ProbeEngineTest {};

TEST_F(TxTimestampCollectTest, DrainsTheFifoUntilItIsEmpty) {
  initAndStart();
  for (std::uint16_t seq : {40, 41, 42}) {
    // For 40 the seconds are 0x6553F128, which the entry carries as the halves 0x0000, 0x6553 and
    // 0xF128 for the driver to join.
    const auto e = captureEntry(seq, 1700000000 + seq, 500 + seq);
    ASSERT_TRUE(model_->push_tx_capture(0, e.data(), e.size()));
  }
  TxTimestampCache cache;
  EXPECT_EQ(cache.collectTxTimestamps(*control_), 0);
  EXPECT_EQ(reads(), 3u * 6 + 1);  // three entries and one read of the empty FIFO
  // Asking out of store order shows that rows are matched by sequenceId, not by position.
  for (std::uint16_t seq : {42, 40, 41}) {
    std::uint32_t s = 0;
    std::uint32_t ns = 0;
    ASSERT_EQ(cache.getTxTimestamp(seq, &s, &ns), 0);
    EXPECT_EQ(s, 1700000000u + seq);
    EXPECT_EQ(ns, 500u + seq);
  }
}

}  // namespace
}  // namespace probeengine::test
