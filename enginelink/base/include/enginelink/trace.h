// The daemon's trace output. DebugPrint appends a text to the global debug log, to the console
// thread's output ring while a console thread is registered, and to standard error when the
// daemon runs with -d. Which of them exist is set at start-up; each ring has its own mutex, so
// any thread may trace.
#pragma once

#include <atomic>

namespace enginelink {

class CMemLoop;

class Trace {
 public:
  static constexpr int kDebugPrintMax = 1020;

  void DebugPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same for a text that is already formatted (cut at 1019 bytes as well).
  void Text(const char* text);

  void SetDebugLog(CMemLoop* log) { debugLog_.store(log); }
  void SetConsoleRing(CMemLoop* ring) { consoleRing_.store(ring); }
  void SetStderr(bool on) { toStderr_.store(on); }
  CMemLoop* DebugLog() const { return debugLog_.load(); }
  CMemLoop* ConsoleRing() const { return consoleRing_.load(); }

 private:
  std::atomic<CMemLoop*> debugLog_{nullptr};
  std::atomic<CMemLoop*> consoleRing_{nullptr};
  std::atomic<bool> toStderr_{false};
};

}  // namespace enginelink
