// The timer thread: about every millisecond that a tick has something to do it queues one and
// wakes the dispatcher, and sleeps through the others; once a second of process-times ticks it
// runs the housekeeping that does not go through the queue (the clock interface's holdover
// tick, the client alarm summary at second 60, the service-load alarm 42 and the client-limit
// alarm 41).
#pragma once

#include <atomic>
#include <cstdint>

#include "ptpgm/alarms.h"

struct PTP2_ApiState;

namespace ptpgm {

struct HousekeepingState {
  std::uint32_t lastSecond = 0;                  // tick count of the last housekeeping run
  std::atomic<std::uint32_t> secondsCounter{0};  // +1 per run; above 0x0FFFFFFF back to 120
  std::uint8_t loadAlarmRaised = 0;              // alarm 42 raised by the housekeeping
  std::uint8_t clientLimitAlarmRaised = 0;       // alarm 41 raised by the housekeeping
};

// The thread routine: runs until the shell's stop flag is set (api->shell).
void timerThread(PTP2_ApiState* api, HousekeepingState* state);
void perSecondHousekeeping(PTP2_ApiState* api, HousekeepingState* state);
std::uint32_t getSecondsCounter(const HousekeepingState* state);

}  // namespace ptpgm
