// A ring of text that keeps the newest bytes: writing more than fits drops the oldest. The
// daemon's debug log and the console's output ring are CMemLoops. Every operation holds the
// ring's own mutex, so any thread may write while another reads.
#pragma once

#include <memory>

#include "enginelink/mutex.h"

namespace enginelink {

class CMemLoop {
 public:
  static constexpr int kPrintfMax = 2044;

  explicit CMemLoop(int size);
  virtual ~CMemLoop();
  CMemLoop(const CMemLoop&) = delete;
  CMemLoop& operator=(const CMemLoop&) = delete;

  // Keeps at most size - 1 bytes (the last ones); the bytes kept.
  int Write(const void* data, int n);
  int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Up to max bytes from the oldest text (consume) or from the peek position, which restarts
  // at the oldest text when that position was overwritten. The bytes copied.
  int Read(void* out, int max, bool consume);
  int Used();
  int Free();
  void SetPeek(int back);
  void Reset();

 private:
  int UsedLocked() const { return (writeIndex_ - readIndex_ + size_) % size_; }

  std::unique_ptr<char[]> buffer_;
  int readIndex_ = 0;
  int writeIndex_ = 0;
  int peekIndex_ = 0;
  int size_;
  CMutexThread lock_;
};

}  // namespace enginelink
