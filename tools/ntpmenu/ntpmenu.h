// ntpmenu: the operator's test menu for the NTP daemon of one packet port, over libkorv_ntp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ntpmenu {

// The root dispersion as the summary shows it: the word times 0.000015.
std::string dispersion_text(std::uint32_t word);

// Runs the menu on in/out until a choice ends it or the input ends; 0.
int run(std::FILE* in, std::FILE* out);

}  // namespace ntpmenu
