#include "ptpgm/housekeeping.h"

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

void timerThread(PTP2_ApiState* api, HousekeepingState* state) {
  GmShellState& shell = api->shell;
  TickSource& ticks = api->deps.ticks;
  std::uint32_t perSecond = ticks.ticksPerSecond();
  while (shell.stop.load() == 0) {
    if (PTP2_Api_isTickEnabled(api) != 0 && PTP2_Api_isRunning(api) != 0) {
      postTick(api, 1, true);
      wakeDispatcher(shell);
    }
    api->deps.clock.sleep_ns(kLoopSleepNs);
    std::uint32_t now = ticks.ticks();
    if (now >= state->lastSecond && now - state->lastSecond < perSecond) {
      shell.timerLoops.fetch_add(1);
      continue;
    }
    state->lastSecond = ticks.ticks();
    perSecondHousekeeping(api, state);
    shell.timerLoops.fetch_add(1);
  }
  // One last event wakes the dispatcher, which then sees the stop flag.
  postTick(api, 0, false);
  wakeDispatcher(shell);
  if (shell.debug != 0) {
    std::puts("Debug: Timer thread finished");
  }
}

}  // namespace ptpgm
