/*
 * Holds transmit timestamps in a ring of rows, guarded by one mutex, until a caller asks for them
 * by sequenceId. collectTxTimestamps drains the engine's capture FIFO into the ring through
 * storeTxTimestamp, and getTxTimestamp hands each row out once. A sequenceId of -1 marks a free
 * row.
 */
#include "probeengine/tx_timestamps.h"

#include "probeengine/engine_control.h"

namespace probeengine {

void TxTimestampCache::resetTxTimestampCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeIndex_ = 0;
  for (TxTimestampCacheEntry& r : rows_) {
    r.sequenceId = -1;
  }
}

void TxTimestampCache::storeTxTimestamp(std::int32_t sequenceId, std::uint32_t seconds, std::uint32_t nanoseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The index advances before the write, so after a reset the first entry lands on row 1.
  writeIndex_ = writeIndex_ + 1 >= kRows ? 0 : static_cast<std::uint16_t>(writeIndex_ + 1);
  rows_[writeIndex_] = TxTimestampCacheEntry{sequenceId, seconds, nanoseconds};
}

std::int32_t TxTimestampCache::getTxTimestamp(std::int32_t sequenceId, std::uint32_t* seconds,
                                              std::uint32_t* nanoseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From the row written last down to row 0 (newest first), then from it up to the last row.
  auto take = [&](std::size_t i) {
    *seconds = rows_[i].seconds;
    *nanoseconds = rows_[i].nanoseconds;
    rows_[i].sequenceId = -1;
    return 0;
  };
  for (std::size_t i = writeIndex_ + 1; i-- > 0;) {
    if (rows_[i].sequenceId == sequenceId) {
      return take(i);
    }
  }
  // These rows are left from the previous round; scanning upward meets the older of two copies
  // first.
  for (std::size_t i = writeIndex_ + 1u; i < kRows; ++i) {
    if (rows_[i].sequenceId == sequenceId) {
      return take(i);
    }
  }
  return -1;
}

std::int32_t TxTimestampCache::collectTxTimestamps(EngineControl& control) {
  std::uint32_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint16_t sequenceId = 0;
  // The mutex is not held here, since storeTxTimestamp locks it itself. Any result but 1 ends the
  // drain.
  while (control.readTxCapture(&seconds, &nanoseconds, &sequenceId) == 1) {
    storeTxTimestamp(sequenceId, seconds, nanoseconds);
  }
  return 0;
}

std::uint16_t TxTimestampCache::writeIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeIndex_;
}

TxTimestampCacheEntry TxTimestampCache::row(std::uint16_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows_[index % kRows];
}

}  // namespace probeengine
