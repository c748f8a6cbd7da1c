#include "ptpgm/housekeeping.h"

#include <algorithm>
#include <cstdio>

#include "ptpgm/api.h"
#include "ptpgm/engine_modules.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

constexpr std::uint32_t kSecondsWrap = 0x0FFFFFFF;
constexpr std::uint32_t kSecondsAfterWrap = 120;
constexpr std::uint32_t kSummarySecond = 60;
constexpr std::int64_t kLoopSleepNs = 990000;
constexpr std::int64_t kRefusedTickSleepMs = 100;

void postTick(PTP2_ApiState* api, std::uint8_t droppable, bool backOff) {
  PTP2_EnvEvent_T tick;
  PTP2_EnvEvent_T_init(&tick, PTP2_EV_TICK);
  if (PTP2_Api_postEvent(api, &tick, droppable) == 0 && backOff) {
    api->deps.clock.sleep_ns(kRefusedTickSleepMs * 1000000);
  }
}

}  // namespace

std::uint32_t getSecondsCounter(const HousekeepingState* state) { return state->secondsCounter.load(); }

void perSecondHousekeeping(PTP2_ApiState* api, HousekeepingState* state) {
  std::uint32_t seconds = state->secondsCounter.load() + 1;
  if (seconds > kSecondsWrap) {
    seconds = kSecondsAfterWrap;
  }
  state->secondsCounter = seconds;

  api->deps.stack.clockHoldoverTick();
  if (api->shell.standby.load() != 0) {
    return;
  }
  if (seconds == kSummarySecond) {
    api->modules.clientAlarmSummary();
  }

  std::uint8_t load = 0;
  std::uint8_t over = 0;
  if (PTP2_Api_getServiceLoad(api, &load, &over) == 0) {
    return;
  }
  std::uint8_t threshold = PTP2_ClockItf_T_getLoadThreshold();
  AlarmSink& alarms = api->deps.alarms;
  std::uint32_t instance = api->shell.alarmInstance;
  if (load >= threshold) {
    if (state->loadAlarmRaised == 0) {
      alarms.sendEvent(kAlarmServiceLoad, instance, kAlarmRaise, threshold);
      state->loadAlarmRaised = 1;
    }
    if (over != 0 && state->clientLimitAlarmRaised == 0) {
      alarms.sendEvent(kAlarmClientLimit, instance, kAlarmRaise, 100);
      state->clientLimitAlarmRaised = 1;
    }
  }
  if (state->loadAlarmRaised != 0 && load + 5 <= threshold) {
    alarms.sendEvent(kAlarmServiceLoad, instance, kAlarmClear, threshold - 5u);
    state->loadAlarmRaised = 0;
  }
  if (state->clientLimitAlarmRaised != 0 && load < 100) {
    alarms.sendEvent(kAlarmClientLimit, instance, kAlarmClear, 95);
    state->clientLimitAlarmRaised = 0;
  }
}

namespace {

constexpr std::int64_t kLoopNs = 1000000;        // what one loop of the tick stands for
constexpr std::int64_t kIdleMaxNs = 1000000000;  // the longest idle sleep without a look

// When a tick count begins on the card clock, learnt from two looks less than a loop apart on
// either side of a change of the count; the idle sleep then ends on the tick it waits for
// rather than stepping through the last one loop by loop.
class TickPhase {
 public:
  explicit TickPhase(std::uint32_t perSecond) : tickNs_(1000000000 / (perSecond > 0 ? perSecond : 1)) {}

  void look(std::uint32_t ticks, std::int64_t ns) {
    if (seen_ && ticks != lastTicks_ && ns - lastNs_ <= kLoopNs + kLoopNs / 2) {
      known_ = true;
      phaseTicks_ = ticks;
      phaseNs_ = ns;
    }
    seen_ = true;
    lastTicks_ = ticks;
    lastNs_ = ns;
  }

  // Card time from `ns` (when the count read `now`) until the count reaches `due`: at most
  // kIdleMaxNs; one loop when the count's start is not known closely enough.
  std::int64_t until(std::uint32_t due, std::uint32_t now, std::int64_t ns) const {
    const auto ahead = static_cast<std::int32_t>(due - now);
    if (ahead <= 0) {
      return 0;
    }
    std::int64_t wait = 0;
    if (known_) {
      wait = phaseNs_ + static_cast<std::int64_t>(static_cast<std::int32_t>(due - phaseTicks_)) * tickNs_ - ns;
    } else {
      wait = (static_cast<std::int64_t>(ahead) - 1) * tickNs_;
    }
    return std::min(std::max(wait, kLoopSleepNs), kIdleMaxNs);
  }

 private:
  std::int64_t tickNs_;
  bool seen_ = false;
  bool known_ = false;
  std::uint32_t lastTicks_ = 0;
  std::int64_t lastNs_ = 0;
  std::uint32_t phaseTicks_ = 0;
  std::int64_t phaseNs_ = 0;
};

}  // namespace

// The loop of the tick, run as the daemon's clock: while there is something a tick does (events
// wait in the queue, the dispatcher's once-a-second gate is due, or ticks were just switched
// on) it queues a tick and wakes the dispatcher every loop, as ever. With nothing to do it
// sleeps until the next second it owes (its own housekeeping or the dispatcher's gate), cut
// short by the next queued event, ticks switched on or the stop flag; the loops it slept count
// as they would have passed. Ticks, their order against other events and the once-a-second
// work are what a tick every millisecond gives; the wake-ups that found nothing to do are gone.
void timerThread(PTP2_ApiState* api, HousekeepingState* state) {
  GmShellState& shell = api->shell;
  TickSource& ticks = api->deps.ticks;
  plat::Clock& clock = api->deps.clock;
  std::uint32_t perSecond = ticks.ticksPerSecond();
  TickPhase phase(perSecond);
  bool ticking = false;
  std::int64_t idleNs = 0;
  while (shell.stop.load() == 0) {
    shell.timerWakeup.arm();
    const bool on = PTP2_Api_isTickEnabled(api) != 0 && PTP2_Api_isRunning(api) != 0;
    const bool due = on && (!ticking || PTP2_EnvQueue_isEmpty(&api->env.queue) == 0 ||
                            PTP2_Env_T_isSecondDue(&api->env, ticks.ticks()));
    ticking = on;
    if (due) {
      shell.timerWakeup.disarm();
      postTick(api, 1, true);
      wakeDispatcher(shell);
      clock.sleep_ns(kLoopSleepNs);
    } else {
      const std::int64_t start = clock.now_ns();
      const std::uint32_t now = ticks.ticks();
      phase.look(now, start);
      // A count gone backwards is a second due at once.
      std::int64_t wait = now < state->lastSecond ? 0 : phase.until(state->lastSecond + perSecond, now, start);
      if (on) {
        wait = std::min(wait, phase.until(api->env.lastSecondTicks.load() + api->env.ticksPerSecond, now, start));
      }
      if (wait <= 0 || shell.stop.load() != 0) {
        shell.timerWakeup.disarm();
        wait = std::max(wait, kLoopSleepNs);
        clock.sleep_ns(shell.stop.load() != 0 ? 0 : wait);
      } else {
        clock.wait_ns(wait, shell.timerWakeup);
      }
      idleNs += clock.now_ns() - start;
    }
    std::uint32_t now = ticks.ticks();
    phase.look(now, clock.now_ns());
    // The loops this pass stands for: one, or the milliseconds slept idle.
    std::uint16_t loops = 1;
    if (!due) {
      loops = static_cast<std::uint16_t>(std::max<std::int64_t>(1, idleNs / kLoopNs));
      idleNs = std::max<std::int64_t>(0, idleNs - loops * kLoopNs);
    }
    if (now >= state->lastSecond && now - state->lastSecond < perSecond) {
      shell.timerLoops.fetch_add(loops);
      continue;
    }
    state->lastSecond = ticks.ticks();
    perSecondHousekeeping(api, state);
    shell.timerLoops.fetch_add(loops);
  }
  // One last event wakes the dispatcher, which then sees the stop flag.
  postTick(api, 0, false);
  wakeDispatcher(shell);
  if (shell.debug != 0) {
    std::puts("Debug: Timer thread finished");
  }
}

}  // namespace ptpgm
