// The probe's stack API (PTP2_Api_*): how every thread outside the dispatcher reaches the PTP
// engine. While the port runs, a setter queues an ENV event that the dispatcher applies; while
// the environment exists but the port does not run, it changes the data set at once. Getters
// read the data sets. Results are 1 for success and 0 for refusal unless an operation says
// otherwise; every operation answers 0 while the environment does not exist (setDomain aside).
//
// ProbeApi is created by main, once per process, with the daemon's environment; every operation
// takes it first. It is also the daemon side of the stack (ptp2::DaemonApi), so the stack's own
// modules reach the same engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

#include "probe/engine_env.h"
#include "probe/env.h"
#include "ptpstack/daemon_api.h"

namespace probe {

class ProbeApi : public ptp2::DaemonApi {
 public:
  ProbeApi(ProbeEnv& deps, PortMessaging& messaging);
  ~ProbeApi() override;
  ProbeApi(const ProbeApi&) = delete;
  ProbeApi& operator=(const ProbeApi&) = delete;

  // ---- ptp2::DaemonApi ----
  int isRunning() override;
  int postEvent(const PTP2_EnvEvent_T* event, std::uint8_t droppable) override;
  int getPriority1(std::uint8_t* out) override;
  int getPriority2(std::uint8_t* out) override;
  int getDomain(std::uint8_t* out) override;
  int debugMode() override;

  PTP2_Env_T env;  // the engine environment, valid while initialised
  std::atomic<std::uint8_t> envInitialised{0};
  std::atomic<std::uint8_t> portRunning{0};
  std::atomic<std::uint8_t> everStarted{0};

  // The 1 ms tick (PTP2_Api_tickPass): the ticks of the card clock queued so far, and the tick on
  // which the dispatcher next has something to do (PTP2_Env_T_ticksToNextWork).
  plat::Wakeup timerWakeup;  // cuts the timer thread's sleep short
  std::mutex tickMutex;
  std::atomic<bool> ticksCounted{false};
  std::int64_t ticksQueuedMs = 0;  // card time (ms) up to which the ticks are queued
  std::uint64_t ticksQueued = 0;   // ticks queued since the environment was made
  std::atomic<std::uint64_t> dueTick{0};
};

inline constexpr std::int64_t kNoTickDue = INT64_MAX;

// Lifecycle: the first start initialises the environment; every later one requests a
// re-initialisation with the key.
void PTP2_Api_start(ProbeApi* api, std::uint16_t key);
void PTP2_Api_stop(ProbeApi* api);
int PTP2_Api_processEvents(ProbeApi* api);
int PTP2_Api_isRunning(ProbeApi* api);
int PTP2_Api_enablePort(ProbeApi* api, std::uint8_t enable);
// While the timer thread counts ticks, an event other than a tick takes the ticks that passed
// before it into the queue ahead of it, and wakes the dispatcher.
int PTP2_Api_postEvent(ProbeApi* api, const PTP2_EnvEvent_T* event);

// The timer thread's tick at card time `nowNs`. While the port runs the ticks of the card clock
// (one a millisecond) are counted; when the tick on which the dispatcher next has something to do
// has come, the ticks that passed are queued as one tick event (1 when queued, -1 when the queue
// refused it, 0 when nothing was due). `*wakeNs` gets the card time of the next tick due: that
// tick, the next tick while the dispatcher has not yet said which that is, kNoTickDue when no
// countdown runs or the port does not run. The ticks between are run with the next event, so
// that nothing but the timer's sleep changes: each countdown expires on the tick it did when a
// tick was queued every millisecond.
int PTP2_Api_tickPass(ProbeApi* api, std::int64_t nowNs, std::int64_t* wakeNs);

int PTP2_Api_setPortEnabled(ProbeApi* api, std::uint16_t port, std::uint8_t enable);
int PTP2_Api_isPortEnabled(ProbeApi* api, std::uint16_t port, std::uint8_t* out);
int PTP2_Api_setLinkState(ProbeApi* api, std::uint16_t port, std::uint8_t up);
int PTP2_Api_setDithering(ProbeApi* api, std::uint8_t on);
int PTP2_Api_getDithering(ProbeApi* api, std::uint8_t* out);
int PTP2_Api_setActiveEngine(ProbeApi* api, std::uint16_t engine);

int PTP2_Api_getPriority1(ProbeApi* api, std::uint8_t* out);
int PTP2_Api_setPriority1(ProbeApi* api, std::uint8_t value);
int PTP2_Api_getPriority2(ProbeApi* api, std::uint8_t* out);
int PTP2_Api_setPriority2(ProbeApi* api, std::uint8_t value);
int PTP2_Api_getDomain(ProbeApi* api, std::uint8_t* out);
// Stored at once in every state, without a range check and without the clock interface's hook.
int PTP2_Api_setDomain(ProbeApi* api, std::uint8_t value);
int PTP2_Api_getSlaveOnly(ProbeApi* api, std::uint8_t* out);
int PTP2_Api_setSlaveOnly(ProbeApi* api, std::uint8_t value);
int PTP2_Api_getClockQuality(ProbeApi* api, std::uint8_t* clockClass, std::uint8_t* clockAccuracy,
                             std::uint16_t* offsetScaledLogVariance);

int PTP2_Api_getPortState(ProbeApi* api, std::uint16_t port, std::uint8_t* out);
int PTP2_Api_getNetworkProtocol(ProbeApi* api, std::uint16_t port, std::uint16_t* out);
int PTP2_Api_setNetworkProtocol(ProbeApi* api, std::uint16_t port, std::uint16_t value);
int PTP2_Api_getAnnounceInterval(ProbeApi* api, std::uint16_t port, std::int8_t* out);
int PTP2_Api_setAnnounceInterval(ProbeApi* api, std::uint16_t port, std::int8_t value);
int PTP2_Api_getAnnounceReceiptTimeout(ProbeApi* api, std::uint16_t port, std::uint8_t* out);
int PTP2_Api_setAnnounceReceiptTimeout(ProbeApi* api, std::uint16_t port, std::uint8_t value);
int PTP2_Api_getSyncInterval(ProbeApi* api, std::uint16_t port, std::int8_t* out);
int PTP2_Api_setSyncInterval(ProbeApi* api, std::uint16_t port, std::int8_t value);
int PTP2_Api_getPdelayReqInterval(ProbeApi* api, std::uint16_t port, std::int8_t* out);
int PTP2_Api_setPdelayReqInterval(ProbeApi* api, std::uint16_t port, std::int8_t value);
int PTP2_Api_getDelayMechanism(ProbeApi* api, std::uint16_t port, std::uint8_t* out);
int PTP2_Api_setDelayMechanism(ProbeApi* api, std::uint16_t port, std::uint8_t value);
int PTP2_Api_getV1HwCompatMode(ProbeApi* api, std::uint16_t port, std::uint8_t* out);
int PTP2_Api_setV1HwCompatMode(ProbeApi* api, std::uint16_t port, std::uint8_t value);
// Nanoseconds: the low 16 bits of the argument, signed, kept as a scaled 64-bit value.
int PTP2_Api_getDelayAsym(ProbeApi* api, std::uint16_t port, std::int32_t* out);
int PTP2_Api_setDelayAsym(ProbeApi* api, std::uint16_t port, std::int32_t nanoseconds);
int PTP2_Api_resetNvm(ProbeApi* api);
int PTP2_Api_saveNvm(ProbeApi* api);

// Event-only: 1 when queued; 0 when the port does not run or no memory is left.
int PTP2_Api_setUnicastMaster(ProbeApi* api, std::uint16_t port, const std::uint8_t* clockIdentity,
                              const PortAddress& address);
int PTP2_Api_requestUnicast(ProbeApi* api, std::uint16_t port, std::uint32_t messageType, std::int8_t logInterval,
                            std::uint32_t duration);
int PTP2_Api_cancelUnicast(ProbeApi* api, std::uint16_t port, std::uint32_t messageType);

// Queues a command line (a copy) for the dispatcher and wakes it; nothing while the engine does
// not run.
void injectCommandLine(ProbeApi* api, const char* text, std::uint32_t length, std::uint8_t unused);

}  // namespace probe
