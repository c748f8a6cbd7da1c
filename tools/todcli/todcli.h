// todcli: the operator's menu over the time-of-day daemon (libkorv_clock).
#pragma once

#include <cstdio>

namespace todcli {

// Runs the menu on in/out until "x" or the end of input; 0.
int run(std::FILE* in, std::FILE* out);

}  // namespace todcli
