/*
 * Returns before touching the arguments unless debugMode is set; the flush makes redirected output
 * appear at once.
 */
#include "ntp/trace.h"

#include <cstdarg>
#include <cstdio>

namespace ntp {

void ntpTrace(const NtpServiceState& s, const char* fmt, ...) {
  if (s.debugMode == 0) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace ntp
