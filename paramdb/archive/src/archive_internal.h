// What the configuration archive's sources share. Private to this library.
#pragma once

#include <cstdint>

#include "platform/log.h"

namespace paramdb::detail {

// Level of the archive's and the restore's log lines.
inline constexpr int kLog = plat::kLogLocal4Debug;

// Port redundancy (per card: [card][0]): whether the card's two ports are bonded.
inline constexpr std::uint16_t kPortRedundancyId = 1050;

}  // namespace paramdb::detail
