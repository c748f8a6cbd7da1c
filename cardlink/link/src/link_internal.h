// What the link's module sources share. Private to this library.
#pragma once

#include "platform/log.h"

namespace cardlink::detail {

// A fixed line of the daemon's log.
inline void log_line(const char* text) { plat::log_text(plat::kLogLocal4Debug, text); }

}  // namespace cardlink::detail
