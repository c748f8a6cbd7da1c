// The SyncE daemon's state, created by main (or a test) and handed to every module: the
// process-wide flags, the quality state with its two port records, the one lock, and the port
// interface's state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "ptpstack/counting_semaphore.h"
#include "svc/stop_helpers.h"
#include "synce/env.h"
#include "synce/esmc_frame.h"
#include "synce/quality.h"

namespace synce {

// The 3-second timed wait on ssmLock that every holder uses.
inline constexpr std::uint16_t kLockWaitSeconds = 3;

struct SsmdState {
  explicit SsmdState(SsmdEnv& e);
  ~SsmdState();
  SsmdState(const SsmdState&) = delete;
  SsmdState& operator=(const SsmdState&) = delete;

  SsmdEnv& env;

  // Process-wide flags.
  Byte cardStandby{0};             // a standby card transmits nothing
  svc::StopFlag stopRequested{0};  // set by SIGTERM or by main; ends every loop
  Byte qlChangedEvent{0};          // the system quality changed: send at once, with the event flag
  bool debugMode = false;
  bool foregroundMode = false;
  std::atomic<std::int32_t> reevaluationCount{0};
  std::atomic<std::uint32_t> esmcPeriodTicks{100};
  std::uint32_t clockTicksPerSecond = 100;
  std::uint8_t startupPasses = 0;
  // Counting semaphore used as a lock (initial 1, maximum 1). It lives as long as the state,
  // so a request that arrives before the timer thread runs, or after it ended, still finds it.
  Semaphore ssmLock{};

  QualityState quality;

  // Port interface.
  std::array<std::atomic<std::int32_t>, kPortCount> portReceiveActive{};
  std::array<bool, kPortCount> socketOpen{};
  std::thread receiverThread;
  std::atomic<bool> receiverStop{false};
  std::array<std::uint8_t, kEsmcFrameSize> txFrame{};  // written only by esmcTransmit, under ssmLock
};

// Takes ssmLock with the 3-second timed wait; 0, or the wait's non-zero result.
int lockSsm(SsmdState& s);
void unlockSsm(SsmdState& s);

// A trace on standard output in debug mode (-d); nothing otherwise.
void ssmdTrace(const SsmdState& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Request 3: the transmit period from a rate code (0 keep, 1 one second, 2 a tenth, 3 a
// hundredth, 4 ten seconds, 5 a hundred seconds); -1 for any other code.
int setEsmcRate(SsmdState& s, std::uint32_t code);

// Recomputes the system quality (loop state to SSM, every port's choice) and raises the event
// flag when it changed. With the lock: 0, or the lock wait's non-zero result; without: -1.
int updateSystemQl(SsmdState& s, bool withLock);

// Setters of a port's settings under ssmLock (port 0 or 1): 0, also without the lock when the
// value is unchanged; -1 for another port or when the lock cannot be had.
int setPortEsmcState(SsmdState& s, int port, std::uint8_t value);
int setSfpType(SsmdState& s, int port, std::uint8_t value);
int setQlState(SsmdState& s, int port, std::uint8_t value);
int setQlMode(SsmdState& s, int port, std::uint8_t value);

}  // namespace synce
