/*
 * Derives the synchronisation state that the NTP replies carry and does the service's work of each
 * second. updateSyncState turns the loop state into two flags; DB_oneSecTask reads them to count
 * either locked or holdover seconds, and has the engine's templates rebuilt when the dispersion or
 * reference time changes. After that a client looks after the MAC of its next hop and a server
 * after its load alarms. The shared state is NtpServiceState, which is used here without taking a
 * lock, and the effects on engine, client, probe and alarms go through NtpEnv.
 */
#include "ntp/sync.h"

#include <array>
#include <span>

#include "ntp/trace.h"
#include "platform/clock.h"

namespace ntp {

namespace {

constexpr std::uint8_t kTimeSourceGps = 2;
constexpr std::uint8_t kTimeSourceOther = 6;
constexpr std::uint32_t kSecondsPerDay = 86400;
// The reference timestamp is refreshed when more than this many locked seconds have passed.
constexpr std::uint32_t kLockRefreshAfter = 7;
constexpr std::uint8_t kStratumSynchronised = 1;
constexpr std::uint8_t kStratumUnsynchronised = 0;
constexpr std::uint8_t kThresholdMin = 10;
constexpr std::uint8_t kThresholdMax = 100;
// Keeps a load that hovers around the threshold from toggling the alarm: with 90 it is raised at
// 90 and cleared at 85. The lowest threshold the setter accepts, 10, clears at 5.
constexpr int kLoadClearMargin = 5;
constexpr std::uint32_t kLoadCap = 100;
// The engine's limit register holds the limit plus 4 %: a load above 101 % means it refused some.
constexpr std::uint32_t kLimitReachedAbove = 101;
constexpr std::uint32_t kLimitAlarmValue = 100;
constexpr int kNextHopRetryMs = 400;

// Root dispersion starts from at least one unit when it is to grow.
void atLeastOne(NtpServiceState& s) {
  if (s.rootDispersion == 0) {
    s.rootDispersion = 1;
  }
}

// A negative clock reading leaves the old reference time in place.
void refreshReferenceTime(NtpServiceState& s, NtpEnv& env) {
  const std::int64_t now = env.wall.unixSeconds();
  if (now >= 0) {
    s.referenceTime = static_cast<std::uint32_t>(now) + kNtpUnixOffset;
  }
}

// Alarm instances of this daemon: which instances of alarms 42 and 41, and the range of alarm 43,
// each alarm instance clears.
struct ClearRow {
  std::uint8_t alarmInstance;
  std::array<std::uint32_t, 3> loadAndLimit;
  // Says how many entries of loadAndLimit count. The unused ones are 0, which is also a real
  // instance, so they cannot be told apart by value.
  std::size_t loadAndLimitCount;
  std::uint32_t staticFirst;
  std::uint32_t staticLast;
};
const ClearRow kClearRows[] = {
    {0, {0, 255}, 2, 0, 9},
    {1, {1}, 1, 10, 19},
    {255, {0, 1, 255}, 3, 0, 19},
};

// A miss pings the server, waits and looks again; a second miss pings the gateway. Even when the
// second lookup succeeds, its MAC is not applied here: the function returns, and the first lookup
// of the next second picks it up.
void probeNextHop(NtpServiceState& s, NtpEnv& env) {
  const NtpPortRecord& port = s.ports[0];
  std::array<std::uint8_t, kMacBytes> mac{};
  if (env.probe.getNextHopMac(port.probeServer, mac) != 0) {
    (void)env.probe.pingAddress(port.probeServer);
    plat::sleep_ms(kNextHopRetryMs);
    if (env.probe.getNextHopMac(port.probeServer, mac) != 0) {
      (void)env.probe.pingAddress(port.gateway);
    }
    return;
  }
  std::array<std::uint8_t, kMacBytes> current{};
  env.client.ownClientMac(current);
  // Reprograms the client just on a change, not every second.
  if (mac != current) {
    ntpTrace(s, "DB OneSec Task: Updaing master mac address");
    (void)env.client.updateOwnClientMac(mac);
  }
}

// The two raised flags make each alarm send an event on a change rather than every second. The
// alarms are independent: 1020 requests at a limit of 1000 raise both in the same call.
void loadAlarms(NtpServiceState& s, NtpEnv& env) {
  const std::uint8_t threshold = s.loadThreshold;
  std::uint8_t load = 0;
  // Must start at 0: without a limit getRequestsLoad does not write it, and the 0 then clears a
  // limit alarm that is still raised.
  std::uint8_t limitReached = 0;
  if (getRequestsLoad(s, env, &load, &limitReached) != 0) {
    // Without a count both alarms stay as they are, neither raised nor cleared.
    return;
  }
  const int clearAt = static_cast<int>(threshold) - kLoadClearMargin;
  if (s.loadAlarmRaised == 0 && load >= threshold) {
    (void)env.alarms.sendEvent(kAlarmRequestLoad, s.alarmInstance, 1, threshold);
    s.loadAlarmRaised = 1;
  } else if (s.loadAlarmRaised == 1 && static_cast<int>(load) <= clearAt) {
    (void)env.alarms.sendEvent(kAlarmRequestLoad, s.alarmInstance, 0, static_cast<std::uint32_t>(clearAt));
    s.loadAlarmRaised = 0;
  }
  if (s.limitAlarmRaised == 0 && limitReached != 0) {
    (void)env.alarms.sendEvent(kAlarmRequestLimit, s.alarmInstance, 1, kLimitAlarmValue);
    s.limitAlarmRaised = 1;
  } else if (s.limitAlarmRaised == 1 && limitReached == 0) {
    (void)env.alarms.sendEvent(kAlarmRequestLimit, s.alarmInstance, 0, kLimitAlarmValue);
    s.limitAlarmRaised = 0;
  }
}

}  // namespace

void updateSyncState(NtpServiceState& s) {
  const bool valid = s.refMode == 0 && s.timeValid != 0;
  // Both start at 0, so warm-up, free run and unknown modes end up unsynchronised without a case
  // of their own.
  std::uint8_t synchronised = 0;
  std::uint8_t growing = 0;
  switch (s.systemMode) {
    case kModeFastTrack:
    case kModeHoldover:
      if (valid) {
        synchronised = 1;
        growing = 1;
        atLeastOne(s);
      }
      break;
    case kModeNormal:
    case kModeNormal6:
      if (valid && s.timeSource == kTimeSourceGps) {
        synchronised = 1;
      } else if (valid && s.timeSource == kTimeSourceOther) {
        synchronised = 1;
        growing = 1;
        atLeastOne(s);
      }
      break;
    case kModeHoldoverExceed:
      if (valid) {
        synchronised = 1;
        // Unlike the other growing states, this one leaves a root dispersion of 0 as it is.
        growing = 1;
      }
      break;
    default:
      break;
  }
  s.synchronised = synchronised;
  s.dispersionGrowing = growing;
  // A client keeps the stratum and reference identifier it already has.
  if (s.ntpMode == kNtpModeServer) {
    s.refId = synchronised != 0 ? kRefIdGps : kRefIdInit;
    s.stratum = synchronised != 0 ? kStratumSynchronised : kStratumUnsynchronised;
  }
}

int setLeapEvent(NtpServiceState& s, std::int32_t pending) {
  s.lockSeconds = 0;
  switch (pending) {
    case -1:
      s.leapBits = kLeapDelete;
      return 0;
    case 0:
      s.leapBits = kLeapNone;
      return 0;
    case 1:
      s.leapBits = kLeapInsert;
      return 0;
    default:
      return -1;
  }
}

int setMaxRequestsLimit(NtpServiceState& s, NtpEnv& env, std::uint32_t limit) {
  if (env.engine.setResponseLimit(limit) < 0) {
    return -1;
  }
  s.maxRequests = limit;
  return 0;
}

int setLoadAlarmThreshold(NtpServiceState& s, std::uint8_t threshold) {
  if (threshold < kThresholdMin || threshold > kThresholdMax) {
    return -1;
  }
  s.loadThreshold = threshold;
  return 0;
}

int getRequestsLoad(NtpServiceState& s, NtpEnv& env, std::uint8_t* load, std::uint8_t* limitReached) {
  // Also keeps the division below from dividing by zero.
  if (s.maxRequests == 0) {
    *load = 0;
    return 0;
  }
  std::uint32_t count = 0;
  if (env.engine.getResponseCount(&count) != 0) {
    return -1;
  }
  // The division truncates: at a limit of 1000, a count of 1019 gives 101 and the limit does not
  // count as reached, while 1020 gives 102 and it does.
  std::uint32_t percent = count * 100u / s.maxRequests;
  if (count > 0 && percent == 0) {
    // Any request at all shows as at least 1 %, so 0 means that there were none.
    percent = 1;
  }
  *limitReached = percent > kLimitReachedAbove ? 1 : 0;
  *load = static_cast<std::uint8_t>(percent > kLoadCap ? kLoadCap : percent);
  return 0;
}

void clearClientAlarms(NtpServiceState& s, NtpEnv& env) {
  // Lets a load that is still at or above the threshold raise its alarm again at the next check.
  s.loadAlarmRaised = 0;
  for (const ClearRow& row : kClearRows) {
    // An alarm instance without a row in the table sends no events.
    if (row.alarmInstance != s.alarmInstance) {
      continue;
    }
    const std::span<const std::uint32_t> instances(row.loadAndLimit.data(), row.loadAndLimitCount);
    for (std::uint32_t instance : instances) {
      (void)env.alarms.sendEvent(kAlarmRequestLoad, instance, 0, 0);
    }
    for (std::uint32_t instance : instances) {
      (void)env.alarms.sendEvent(kAlarmRequestLimit, instance, 0, 0);
    }
    for (std::uint32_t instance = row.staticFirst; instance <= row.staticLast; ++instance) {
      (void)env.alarms.sendEvent(kAlarmStaticClient, instance, 0, 0);
    }
  }
}

int startNtpService(NtpServiceState& s, NtpEnv& env) {
  if (s.holdoverSeconds >= kSecondsPerDay) {
    // 200000 s are 2 full days, so the dispersion becomes 3, and the remaining 27200 s count
    // towards the next day in the one-second task.
    s.rootDispersion = s.holdoverSeconds / kSecondsPerDay + 1;
    s.holdoverSeconds %= kSecondsPerDay;
  } else {
    s.rootDispersion = s.holdoverSeconds > 0 ? 1 : 0;
  }
  refreshReferenceTime(s, env);
  // On failure neither the templates nor the own client are touched, but dispersion and reference
  // time have already been set.
  if (env.engine.setResponseLimit(s.maxRequests) < 0) {
    return -1;
  }
  (void)env.engine.updateTemplate(0);
  env.client.resetOwnClient();
  (void)env.client.enableOwnClient(s.standby.load() != 0 ? 0 : s.ntpEnabled);
  return 0;
}

void DB_oneSecTask(NtpServiceState& s, NtpEnv& env) {
  if (s.dispersionGrowing == 0) {
    s.holdoverSeconds = 0;
    // Counts while unsynchronised too, so after a long unlocked time the first synchronised second
    // can refresh at once. From 0, seconds 1 to 7 pass and the eighth refreshes.
    s.lockSeconds += 1;
    if (s.synchronised == 1 && s.lockSeconds > kLockRefreshAfter) {
      s.lockSeconds = 0;
      s.rootDispersion = 0;
      refreshReferenceTime(s, env);
      (void)env.engine.updateTemplate(0);
    }
  } else {
    s.holdoverSeconds += 1;
    s.lockSeconds = 0;
    if (s.holdoverSeconds >= kSecondsPerDay) {
      s.holdoverSeconds = 0;
      s.rootDispersion += 1;
      (void)env.engine.updateTemplate(0);
    }
  }

  // Read once, so the client and server parts below decide on the same value.
  const bool standby = s.standby.load() != 0;
  if (s.ntpMode == kNtpModeClient && s.ntpEnabled == 1 && s.probeFlowControl == 1 && !standby &&
      env.client.ownClientProgrammed()) {
    probeNextHop(s, env);
  }

  if (s.ntpMode == kNtpModeServer && !standby) {
    loadAlarms(s, env);
  }
}

}  // namespace ntp
