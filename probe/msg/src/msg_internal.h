// What the message layer's sources share: the stack's PTP wire module under the short name wire,
// the debug words of its traces, the port states that drop messages and the views of a message
// descriptor's octets.
#pragma once

#include <cstdint>
#include <span>

#include "probe/engine_env.h"
#include "probe/ptp_messages.h"
#include "ptpstack/debug.h"
#include "ptpwire/ptp_wire.h"

namespace probe {
namespace wire = ptp2::wire;
}

namespace probe::msg {

inline constexpr std::uint32_t kInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_MESSAGES;
inline constexpr std::uint32_t kWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_MESSAGES;
inline constexpr std::uint32_t kError = PTP2_DEBUG_ERROR | PTP2_DEBUG_MESSAGES;

// A port state in which received messages are dropped.
inline bool inactive(std::uint8_t state) {
  return state == PTP2_STATE_INITIALIZING || state == PTP2_STATE_FAULTY || state == PTP2_STATE_DISABLED;
}

// The message's octets (empty without data).
std::span<const std::uint8_t> bytesOf(const PTP2_Message& m);
std::span<std::uint8_t> writableBytesOf(PTP2_Message& m);
PTP2_Env_T& envOf(const PTP2_PTPMessages_T* me);

}  // namespace probe::msg
