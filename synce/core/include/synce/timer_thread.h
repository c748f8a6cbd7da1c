// The transmit loop: every 5 ms it looks at the process-times clock; once a period it ticks the
// receive timers and the pending recomputations, then, under ssmLock, sends one ESMC per port
// from the fifth pass on (never on a standby card); a change of the system quality sends an
// event ESMC at once.
#pragma once

#include "synce/state.h"

namespace synce {

inline constexpr int kTimerPollMs = 5;
inline constexpr int kTimerFifoPriority = 30;
inline constexpr std::uint8_t kStartupPasses = 5;

// Runs until stopRequested; then stops the port interface.
void timerThread(SsmdState& s);

}  // namespace synce
