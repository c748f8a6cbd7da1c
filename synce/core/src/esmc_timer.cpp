/*
 * Counts a timer down by explicit ticks; the tick that reaches zero returns 1.
 */
#include "synce/esmc_timer.h"

namespace synce {

void EsmcTimer_init(EsmcTimer& t, std::uint32_t timeout, std::uint8_t oneShot) {
  t.running = 0;
  t.oneShot = oneShot;
  EsmcTimer_setTimeout(t, timeout);
}

// A count already running is unaffected until the next start or reload.
void EsmcTimer_setTimeout(EsmcTimer& t, std::uint32_t timeout) { t.timeout = timeout; }

void EsmcTimer_start(EsmcTimer& t) {
  t.remaining = t.timeout.load();
  t.running = 1;
}

void EsmcTimer_stop(EsmcTimer& t) { t.running = 0; }

void EsmcTimer_clean(EsmcTimer& t) { t.running = 0; }

int EsmcTimer_tick(EsmcTimer& t) {
  if (t.running == 0) {
    return 0;
  }
  // Guards against wrapping below zero: a timeout of 0 expires at the next tick.
  if (t.remaining != 0) {
    --t.remaining;
  }
  if (t.remaining != 0) {
    return 0;
  }
  if (t.oneShot != 0) {
    t.running = 0;
  } else {
    t.remaining = t.timeout.load();
  }
  return 1;
}

}  // namespace synce
