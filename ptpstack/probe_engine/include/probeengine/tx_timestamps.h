// The transmit-timestamp cache of the probe: (sequenceId, seconds, nanoseconds) of the Delay_Req
// frames the packet engine sent, drained from its transmit-capture FIFO, so that each Delay_Resp
// finds when its request left (t3).
//
// 1280 rows written round-robin; a lookup searches from the row written last down to row 0 and
// then from there up to the last row, so the newest use of a sequenceId (16 bits, it wraps) is
// found first, and frees the row it found. Every operation holds the cache's lock: the FIFO is drained
// and looked up on the dispatcher thread and the cache is emptied from the management thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace probeengine {

class EngineControl;

struct TxTimestampCacheEntry {
  std::int32_t sequenceId = -1;  // -1: free
  std::uint32_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

class TxTimestampCache {
 public:
  static constexpr std::uint16_t kRows = 1280;

  TxTimestampCache() { resetTxTimestampCache(); }

  // Every row free; the next store writes row 1.
  void resetTxTimestampCache();
  void storeTxTimestamp(std::int32_t sequenceId, std::uint32_t seconds, std::uint32_t nanoseconds);
  // 0 with the times (and the row freed) when found, -1 when not.
  std::int32_t getTxTimestamp(std::int32_t sequenceId, std::uint32_t* seconds, std::uint32_t* nanoseconds);
  // Drains the engine's transmit-capture FIFO into the cache; always 0.
  std::int32_t collectTxTimestamps(EngineControl& control);

  // The row written last, and a copy of one row (for checks).
  std::uint16_t writeIndex() const;
  TxTimestampCacheEntry row(std::uint16_t index) const;

 private:
  mutable std::mutex mutex_;
  std::array<TxTimestampCacheEntry, kRows> rows_{};
  std::uint16_t writeIndex_ = 0;
};

}  // namespace probeengine
