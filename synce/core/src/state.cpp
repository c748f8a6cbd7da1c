/*
 * Owns the lock around the shared daemon state and holds the operations that change that state
 * while the daemon runs. Requests set the ESMC period, recompute the system quality or change a
 * port setting. The timer thread sees the outcome through esmcPeriodTicks, qlChangedEvent and the
 * port records.
 */
#include "synce/state.h"

#include <cstdarg>
#include <cstdio>

#include "synce/port_itf.h"

namespace synce {

SsmdState::SsmdState(SsmdEnv& e) : env(e) { Semaphore_create(&ssmLock, 1, 1); }

SsmdState::~SsmdState() { (void)Semaphore_destroy(&ssmLock); }

// Returns 0 once the lock is held; any other result means the caller must not call unlockSsm.
int lockSsm(SsmdState& s) { return Semaphore_timedWait(&s.ssmLock, kLockWaitSeconds); }

void unlockSsm(SsmdState& s) { (void)Semaphore_post(&s.ssmLock); }

void ssmdTrace(const SsmdState& s, const char* fmt, ...) {
  if (!s.debugMode) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Code 0 keeps the current period and an unknown code changes nothing. At 100 ticks a second,
// codes 1 to 5 give 100, 10, 1, 1000 and 10000 ticks.
int setEsmcRate(SsmdState& s, std::uint32_t code) {
  const std::uint32_t second = s.clockTicksPerSecond;
  switch (code) {
    case 0:
      return 0;
    case 1:
      s.esmcPeriodTicks = second;
      return 0;
    case 2:
      s.esmcPeriodTicks = second / 10;
      return 0;
    case 3:
      s.esmcPeriodTicks = second / 100;
      return 0;
    case 4:
      s.esmcPeriodTicks = second * 10;
      return 0;
    case 5:
      s.esmcPeriodTicks = second * 100;
      return 0;
    default:
      return -1;
  }
}

int updateSystemQl(SsmdState& s, bool withLock) {
  if (withLock) {
    const int rc = lockSsm(s);
    if (rc != 0) {
      return rc;
    }
  }
  QualityState& q = s.quality;
  bool unknown = false;
  q.systemSsm = loopStateSsm(q.ssmOption, q.systemMode, q.pqlSsm, &unknown);
  if (unknown) {
    ssmdTrace(s, "Error in Clock State...");
  }
  (void)selectTxQl(q, kAllPorts);
  if (withLock) {
    // Compared before lastSystemSsm is overwritten below, since the change would otherwise go
    // unnoticed. The raised flag makes the timer thread send without waiting for the period to
    // end.
    s.qlChangedEvent = q.systemSsm != q.lastSystemSsm ? 1 : 0;
    unlockSsm(s);
  }
  q.lastSystemSsm = q.systemSsm.load();
  return withLock ? 0 : -1;
}

namespace {

// The shape of every locked port setter: unchanged values need no lock.
template <class Apply>
int setPortSetting(SsmdState& s, int port, std::uint8_t value, Byte SsmPortRecord::*field, Apply&& apply) {
  if (port != 0 && port != 1) {
    return -1;
  }
  SsmPortRecord& p = s.quality.ports[port];
  // Repeating the current value returns success without running apply.
  if ((p.*field).load() == value) {
    return 0;
  }
  if (lockSsm(s) != 0) {
    return -1;
  }
  (p.*field) = value;
  // Runs with the new value already stored and the lock still held, so apply must not take the
  // lock itself.
  apply();
  unlockSsm(s);
  return 0;
}

}  // namespace

int setPortEsmcState(SsmdState& s, int port, std::uint8_t value) {
  return setPortSetting(s, port, value, &SsmPortRecord::esmcEnabled,
                        [&] { (void)setPortReceiverActive(s, port, value != 0 ? 1 : 0); });
}

int setSfpType(SsmdState& s, int port, std::uint8_t value) {
  return setPortSetting(s, port, value, &SsmPortRecord::sfpType, [] {});
}

int setQlState(SsmdState& s, int port, std::uint8_t value) {
  return setPortSetting(s, port, value, &SsmPortRecord::qlState, [] {});
}

int setQlMode(SsmdState& s, int port, std::uint8_t value) {
  return setPortSetting(s, port, value, &SsmPortRecord::qlMode, [] {});
}

}  // namespace synce
