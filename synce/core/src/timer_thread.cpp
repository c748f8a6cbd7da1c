/*
 * Polls the tick source, expires receive timers once a period and transmits ESMC when a period
 * ends or the quality has changed. It ends when stopRequested is set, and closes the ports on the
 * way out.
 */
#include "synce/timer_thread.h"

#include "platform/clock.h"
#include "synce/port_itf.h"

namespace synce {

void timerThread(SsmdState& s) {
  // The thread's SCHED_FIFO priority is asked for by whoever starts it (with the normal
  // scheduling fallback); ssmLock lives with the state.
  TickSource& clock = s.env.ticks;
  std::uint32_t last = 0;
  int lockErrors = 0;
  int transmitErrors = 0;
  while (s.stopRequested == 0) {
    plat::sleep_ms(kTimerPollMs);
    const std::uint32_t now = clock.ticks();
    // The second test catches a tick counter that has wrapped or restarted.
    const bool periodDue = now - last >= s.esmcPeriodTicks || now < last;
    if (!periodDue && s.qlChangedEvent == 0) {
      continue;
    }
    if (periodDue) {
      last = clock.ticks();
      esmcRxTimeoutTick(s.quality);
      const std::int32_t pending = s.reevaluationCount;
      // A positive count drops by one per successful recomputation, so 2 lasts two periods; a
      // negative count is left unchanged and repeats every period.
      if (pending != 0 && updateSystemQl(s, true) == 0 && pending > 0) {
        --s.reevaluationCount;
      }
    }
    const int rc = lockSsm(s);
    if (rc != 0) {
      s.qlChangedEvent = 0;
      ++lockErrors;
      ssmdTrace(s, "ERROR: Semaphore Timeout. Return: %d Error count: %d \n", rc, lockErrors);
      continue;
    }
    if (s.cardStandby == 0) {
      ++s.startupPasses;
      if (s.startupPasses > kStartupPasses - 1) {
        if (esmcTransmit(s, s.qlChangedEvent != 0) != 0) {
          ++transmitErrors;
          ssmdTrace(s, "ERROR - Transmit Error! Error count: %d \n", transmitErrors);
        }
        // Holds the count at the threshold, so later passes keep sending and the counter cannot
        // overflow.
        s.startupPasses = kStartupPasses;
      }
    }
    s.qlChangedEvent = 0;
    unlockSsm(s);
  }
  esmcPortStop(s);
  ssmdTrace(s, "Debug: Timer thread finished");
}

}  // namespace synce
