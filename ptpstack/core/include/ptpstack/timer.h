// Countdown timer advanced by explicit ticks (no clock and no thread of its own). The daemon
// ticks its timers from its event loop once a second; a timer whose timeout is n expires on
// the n-th tick after its start, and a timeout of 0 expires on every tick.
#pragma once

#include <cstdint>

struct PTP2_Timer_T {
  std::uint8_t running;
  std::uint32_t normalizedTimeout;  // reload value in ticks
  std::uint32_t timeout;            // as the caller gave it
  std::uint32_t divisor;            // ticks per timeout unit; always 1
  std::uint32_t remaining;          // ticks left before expiry
  std::uint8_t oneShot;             // non-zero: stop on expiry; 0: reload (periodic)
};

void PTP2_Timer_T_init(PTP2_Timer_T* timer, std::uint32_t timeout, std::uint8_t oneShot);
// Loads a new timeout; a running timer counts it from now.
void PTP2_Timer_T_setTimeout(PTP2_Timer_T* timer, std::uint32_t timeout);
void PTP2_Timer_T_start(PTP2_Timer_T* timer);
void PTP2_Timer_T_stop(PTP2_Timer_T* timer);
void PTP2_Timer_T_clean(PTP2_Timer_T* timer);
// One tick; 1 when the timer expired on it, else 0.
int PTP2_Timer_T_tick(PTP2_Timer_T* timer);
