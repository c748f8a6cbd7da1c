// Debug-mode traces of the NTP daemon: printed to standard output (and flushed) only in debug
// mode (-d), exactly as given.
#pragma once

#include "ntp/service_state.h"

namespace ntp {

void ntpTrace(const NtpServiceState& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ntp
