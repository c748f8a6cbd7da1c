/*
 * Countdown timers driven by the caller's tick calls, since no clock is read here. A timer must go
 * through init first; start then loads the count and tick lowers it and reports expiry.
 */
#include "ptpstack/timer.h"

#include "ptpstack/debug.h"

namespace {
constexpr std::uint32_t kTimerTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_TIMER;  // 0x40000040
}

void PTP2_Timer_T_init(PTP2_Timer_T* timer, std::uint32_t timeout, std::uint8_t oneShot) {
  timer->running = 0;
  timer->oneShot = oneShot;
  PTP2_Timer_T_setTimeout(timer, timeout);
}

// Reloads the count but leaves running alone: a running timer re-armed with 2 expires on the
// second tick from now.
void PTP2_Timer_T_setTimeout(PTP2_Timer_T* timer, std::uint32_t timeout) {
  timer->timeout = timeout;
  timer->divisor = 1;
  timer->normalizedTimeout = timeout;
  timer->remaining = timer->normalizedTimeout;
  PTP2_DEBUG(kTimerTrace, "Timer: normalized timeout: %d\n", static_cast<int>(timer->normalizedTimeout));
}

void PTP2_Timer_T_start(PTP2_Timer_T* timer) {
  timer->running = 1;
  timer->remaining = timer->normalizedTimeout;
  PTP2_DEBUG(kTimerTrace, "Timer: restart: %d\n", static_cast<int>(timer->normalizedTimeout));
}

void PTP2_Timer_T_stop(PTP2_Timer_T* timer) { timer->running = 0; }

void PTP2_Timer_T_clean(PTP2_Timer_T* timer) { timer->running = 0; }

int PTP2_Timer_T_tick(PTP2_Timer_T* timer) {
  if (timer->running == 0) {
    return 0;
  }
  // remaining is unsigned, so without this test a timeout of 0 would wrap.
  if (timer->remaining > 0) {
    --timer->remaining;
  }
  if (timer->remaining > 0) {
    return 0;
  }
  if (timer->oneShot != 0) {
    timer->running = 0;
  } else {
    PTP2_Timer_T_start(timer);
  }
  return 1;
}
