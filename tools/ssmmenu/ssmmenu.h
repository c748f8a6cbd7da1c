// ssmmenu: the operator's test menu for the SyncE daemon (ssmd), over libkorv_se.
#pragma once

#include <cstdint>
#include <cstdio>

namespace ssmmenu {

// The time-source name of a code the daemon reports (0x10 Atomic ... 0xA0 InternalOsc); any
// other code reads "Keep current setting".
const char* time_source_name(std::uint32_t code);

// Runs the menu on in/out until a choice ends it or the input ends; 0.
int run(std::FILE* in, std::FILE* out);

}  // namespace ssmmenu
