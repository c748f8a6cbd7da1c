// What the NTP replies say about the server's own state, and how the daemon keeps it: the
// synchronisation state from the timing engine's loop state, the time-valid flag, the reference
// mode and the time source; the root dispersion and the reference timestamp second by second;
// the leap indicator; the request limit and load with alarms 41 (limit reached), 42 (load at or
// above the threshold) and 43 (static client unreachable, only cleared here); the start of the
// service and the timer thread's one-second task.
//
// Every call runs with the state's lock held by its caller (the timer thread's one-second task,
// one management request, the start-up).
#pragma once

#include <cstdint>

#include "ntp/env.h"
#include "ntp/service_state.h"

namespace ntp {

inline constexpr std::uint32_t kAlarmRequestLimit = 41;
inline constexpr std::uint32_t kAlarmRequestLoad = 42;
inline constexpr std::uint32_t kAlarmStaticClient = 43;

// Loop states of the timing engine (ClockSystemMode) that the state depends on.
enum ClockSystemMode : std::uint8_t {
  kModeWarmup = 1,
  kModeFreerun = 2,
  kModeFastTrack = 3,
  kModeNormal = 4,
  kModeHoldover = 5,
  kModeNormal6 = 6,
  kModeHoldoverExceed = 9,
};

// Re-derives synchronised, dispersionGrowing and, in server mode, refId and stratum. The caller
// rebuilds the templates.
void updateSyncState(NtpServiceState& s);

// -1 deletion, 0 none, 1 insertion: 0; any other value: -1 with the leap bits kept. Either way
// the seconds towards the next refresh start again.
int setLeapEvent(NtpServiceState& s, std::int32_t pending);
// Programs the engine's response limit first; -1 (old limit kept) when that fails.
int setMaxRequestsLimit(NtpServiceState& s, NtpEnv& env, std::uint32_t limit);
// 10 to 100: 0; else -1 with the old threshold kept.
int setLoadAlarmThreshold(NtpServiceState& s, std::uint8_t threshold);

// The request load of this second in percent (capped at 100) and whether the limit was reached
// (load above 101 %); limitReached is left as the caller preset it when there is no limit. 0, or
// -1 when the count cannot be read.
int getRequestsLoad(NtpServiceState& s, NtpEnv& env, std::uint8_t* load, std::uint8_t* limitReached);

// Clears the load, limit and static-client alarms of this daemon's instances.
void clearClientAlarms(NtpServiceState& s, NtpEnv& env);

// The last step of the start: root dispersion from the holdover time already spent, reference
// time, response limit, templates, own client. 0, or -1 when the limit cannot be programmed.
int startNtpService(NtpServiceState& s, NtpEnv& env);

// Once a second in the timer thread: root dispersion and reference timestamp, the probe's next
// hop, the load alarms.
void DB_oneSecTask(NtpServiceState& s, NtpEnv& env);

}  // namespace ntp
