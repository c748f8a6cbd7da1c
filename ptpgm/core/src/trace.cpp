/*
 * Prints a printf-style message to standard output in debug mode only, flushing it at once.
 */
#include "ptpgm/trace.h"

#include <cstdarg>
#include <cstdio>

namespace ptpgm {

void gmTrace(bool debugMode, const char* fmt, ...) {
  if (!debugMode) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace ptpgm
