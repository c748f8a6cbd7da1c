/*
 * Keeps the newest bytes written in a fixed ring and drops the oldest when room runs out. Writers
 * move writeIndex_, consuming reads move readIndex_, and peeking reads follow peekIndex_ without
 * freeing anything. Calls that touch the indices take lock_ first; UsedLocked expects it held
 * already.
 */
#include "enginelink/mem_loop.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace enginelink {

// One slot stays empty so that equal indices mean an empty ring: size 16 holds 15 bytes. The
// minimum of 2 leaves room for one byte.
CMemLoop::CMemLoop(int size)
    : buffer_(new char[static_cast<std::size_t>(std::max(size, 2))]), size_(std::max(size, 2)) {
  lock_.Init(CMutexThread::kErrorChecking);
}

CMemLoop::~CMemLoop() = default;

int CMemLoop::Write(const void* data, int n) {
  if (data == nullptr || n <= 0) {
    return 0;
  }
  MutexHold hold(lock_);
  const char* bytes = static_cast<const char*>(data);
  if (n >= size_ - 1) {
    bytes += n - (size_ - 1);
    n = size_ - 1;
  }
  const int room = size_ - 1 - UsedLocked();
  // With 16 slots, 6 bytes held and 10 coming, room is 9, so the read index skips one old byte.
  if (n > room) {
    readIndex_ = (readIndex_ + (n - room)) % size_;
  }
  // Copies up to the buffer's end, then the rest from its start: at index 10 of 16, ten bytes
  // split into 6 and 4.
  const int first = std::min(n, size_ - writeIndex_);
  std::memcpy(buffer_.get() + writeIndex_, bytes, static_cast<std::size_t>(first));
  std::memcpy(buffer_.get(), bytes + first, static_cast<std::size_t>(n - first));
  writeIndex_ = (writeIndex_ + n) % size_;
  return n;
}

int CMemLoop::Printf(const char* format, ...) {
  char text[kPrintfMax];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n <= 0) {
    return 0;
  }
  return Write(text, std::min(n, kPrintfMax - 1));
}

int CMemLoop::Read(void* out, int max, bool consume) {
  if (out == nullptr || max <= 0) {
    return 0;
  }
  MutexHold hold(lock_);
  int start = readIndex_;
  if (!consume) {
    // The peek position is good while it lies within the text held (its end included).
    if ((peekIndex_ - readIndex_ + size_) % size_ > UsedLocked()) {
      peekIndex_ = readIndex_;
    }
    start = peekIndex_;
  }
  const int n = std::min(max, (writeIndex_ - start + size_) % size_);
  const int first = std::min(n, size_ - start);
  char* dst = static_cast<char*>(out);
  std::memcpy(dst, buffer_.get() + start, static_cast<std::size_t>(first));
  std::memcpy(dst + first, buffer_.get(), static_cast<std::size_t>(n - first));
  // A consuming read takes the peek position along, so the next peek starts at the oldest byte
  // left.
  peekIndex_ = (start + n) % size_;
  if (consume) {
    readIndex_ = peekIndex_;
  }
  return n;
}

int CMemLoop::Used() {
  MutexHold hold(lock_);
  return UsedLocked();
}

int CMemLoop::Free() {
  MutexHold hold(lock_);
  return size_ - 1 - UsedLocked();
}

void CMemLoop::SetPeek(int back) {
  MutexHold hold(lock_);
  back = std::max(back, 0);
  peekIndex_ = UsedLocked() > back ? (readIndex_ + back) % size_ : writeIndex_;
}

void CMemLoop::Reset() {
  MutexHold hold(lock_);
  readIndex_ = writeIndex_ = peekIndex_ = 0;
}

}  // namespace enginelink
