// A console output that collects what is printed, for tests.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "enginelink/debug_comm.h"

namespace enginelink::testing {

// Printing and reading both take mutex_, so a test may look at the text while other threads print.
// Text returns a copy, which later output does not change.
class StringComm : public CDebugComm {
 public:
  // Returns the full length vsnprintf reports, though at most 2043 characters are kept.
  int Printf(const char* format, ...) override {
    char text[2044];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
    return n;
  }
  int WaitInput() override { return 0; }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace enginelink::testing
