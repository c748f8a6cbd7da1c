// The probe's command language: one text line holds one or more commands (split at ';', tokens
// split at blanks) that print data sets, dump the packet engine, set the grandmaster, request or
// cancel unicast service, toggle debug categories and the report switches, or clear statistics.
// It is both the debug console and the probe's own control path (start-up and the stop handler
// inject lines); it always runs on the dispatcher thread and prints to standard output.
#pragma once

#include <cstdint>

namespace probe {

class ProbeApi;

// The unicast duration the probe always asks for, seconds.
inline constexpr std::uint32_t kProbeUnicastDuration = 946080000;

// Executes at most `length` characters of the line (less when a NUL comes first).
void executeCommandLine(ProbeApi& api, const char* line, std::uint32_t length);
void printCommandHelp();

}  // namespace probe
