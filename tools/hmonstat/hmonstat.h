// hmonstat: prints the health monitor's statistics once (libkorv_hmon).
#pragma once

#include <cstdio>

#include "korv_hmon.h"

namespace hmonstat {

// The statistics as the tool prints them.
void print_stats(const HealthMonitorStats& s, std::FILE* out);

// The message of a failed statistics call, or nullptr for a result without one.
const char* failure_text(int result);

// Fetches and prints the statistics: 0, or the call's negative result (its message, with the
// system's error text, on err).
int run(std::FILE* out, std::FILE* err);

}  // namespace hmonstat
