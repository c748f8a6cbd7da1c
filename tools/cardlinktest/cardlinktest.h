// cardlinktest: the operator's test menu over every call of the card-communication library
// (libkorv_ccom): registration, the inter-card address set, link status and statistics,
// forwarding, probe floods towards the management card and the probe channels' records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "korv_ccom.h"

namespace cardlinktest {

// The statistics printout of a card's 76-byte record.
std::string statistics_text(std::span<const std::uint8_t, CCOM_STATISTICS_SIZE> record);

// A received probe record as text: at most `length` bytes of the buffer, up to its first zero
// byte (a record that fills the whole buffer has none).
void print_probe_record(std::span<const std::uint8_t> buffer, std::int32_t length, std::FILE* out);

// argv[0] is the program name, then the local and the remote card id. Runs the menu on in/out
// until "x" or the end of input; the exit status (0). Keys "8" and "9" flood until the process
// is killed.
int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out);

}  // namespace cardlinktest
