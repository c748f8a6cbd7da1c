// The interface rows client address learning reads, from the daemon's view of its interface
// table (DaemonFacts): every build's table answers the same accessors in the build's address
// type, so the learning environment of each build reads its rows here.
#pragma once

#include <cstdint>

#include "ptpgm/api.h"
#include "ptpgm/learn_env.h"

namespace ptpgm {

// Name, address, netmask and gateway of interface row i: 0, or -1 when one is missing (out may
// then be partly written).
int readLearnIfaceRow(DaemonFacts& facts, std::uint16_t row, LearnIfaceRow& out);

}  // namespace ptpgm
