/*
 * Formats trace text into a fixed buffer, cutting what does not fit, and writes it to the debug
 * log, the console ring and standard error, skipping whichever is not set.
 */
#include "enginelink/trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "enginelink/mem_loop.h"

namespace enginelink {

void Trace::DebugPrint(const char* format, ...) {
  char text[kDebugPrintMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  Text(text);
}

void Trace::Text(const char* text) {
  const int n = static_cast<int>(strnlen(text, kDebugPrintMax - 1));
  if (n == 0) {
    return;
  }
  // The pointer is loaded once, so the null test and the write use the same object even if another
  // thread replaces it.
  if (CMemLoop* log = debugLog_.load()) {
    log->Write(text, n);
  }
  if (CMemLoop* ring = consoleRing_.load()) {
    ring->Write(text, n);
  }
  if (toStderr_.load()) {
    const ssize_t w = ::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
    (void)w;
  }
}

}  // namespace enginelink
