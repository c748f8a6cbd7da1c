// What the sources of the protocol part share and do not export.
#pragma once

#include <cstdint>

#include "ptpstack/debug.h"
#include "ptpstack/message.h"

namespace ptpgm::detail {

// Drops a received message: its debug line under `word`, then the message released.
inline void discard(PTP2_Message* msg, std::uint32_t word, const char* line) {
  PTP2_DEBUG(word, "%s", line);
  PTP2_Message_free(msg);
}

}  // namespace ptpgm::detail
