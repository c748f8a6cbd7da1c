// The probe's engine environment: the one object on which all protocol work runs, in the
// dispatcher thread. Every other thread reaches it by putting an ENV event into its queue and
// waking the dispatcher. It holds the clock's data sets, the port tables (ports whose link is up
// and ports whose link is down), the periodic state decision (Er-best, E-best, best master
// clock) and the stored data-set configuration.
//
// Events carry their argument in `value` and their port in `id`. A command line (2) and a
// received frame (24) carry their bytes in the message buffer; the grandmaster record (26) and
// the unicast request record (27) travel in the message buffer too. The event loop releases the
// buffer after the event is handled, whatever happened to it.
//
// A tick event (1) stands for `value` 1 ms ticks that passed (0 counts as one): they are run one
// after the other, port timers on every other tick and the transmit timestamps collected on the
// ticks between, so that a timer expires on the same tick however the ticks were grouped. Ticks
// on which nothing expires only count down (and collect the timestamps once).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "probe/env.h"
#include "probe/port.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/env_queue.h"
#include "ptpstack/message.h"
#include "ptpstack/timer.h"

namespace probe {

// ENV event types.
inline constexpr std::uint32_t kEnvTick = 1;
inline constexpr std::uint32_t kEnvCommandLine = 2;
inline constexpr std::uint32_t kEnvPortEnable = 3;
inline constexpr std::uint32_t kEnvLinkState = 4;
inline constexpr std::uint32_t kEnvSlaveOnly = 5;
inline constexpr std::uint32_t kEnvPriority1 = 6;
inline constexpr std::uint32_t kEnvPriority2 = 7;
inline constexpr std::uint32_t kEnvDithering = 8;
inline constexpr std::uint32_t kEnvDomain = 9;
inline constexpr std::uint32_t kEnvNetworkProtocol = 10;
inline constexpr std::uint32_t kEnvAnnounceInterval = 11;
inline constexpr std::uint32_t kEnvAnnounceReceiptTimeout = 12;
inline constexpr std::uint32_t kEnvSyncInterval = 13;
inline constexpr std::uint32_t kEnvPdelayReqInterval = 14;
inline constexpr std::uint32_t kEnvDelayMechanism = 15;
inline constexpr std::uint32_t kEnvV1HwCompatMode = 16;
inline constexpr std::uint32_t kEnvResetNvm = 17;
inline constexpr std::uint32_t kEnvSaveNvm = 18;
inline constexpr std::uint32_t kEnvDelayAsym = 19;
inline constexpr std::uint32_t kEnvActiveEngine = 20;
inline constexpr std::uint32_t kEnvGrandmasterCheck = 21;
inline constexpr std::uint32_t kEnvFrame = 24;
inline constexpr std::uint32_t kEnvUnicastMaster = 26;
inline constexpr std::uint32_t kEnvUnicastRequest = 27;
inline constexpr std::uint32_t kEnvUnicastCancel = 28;

// The record of event 26: the grandmaster's identity and address.
struct UnicastMasterRecord {
  std::uint8_t clockIdentity[8];
  PortAddress address;
};
// Identity, protocol, length and the 16 address bytes.
static_assert(sizeof(UnicastMasterRecord) == 28);
// The record of event 27.
struct UnicastRequestRecord {
  std::uint32_t messageType;
  std::int8_t logInterval;
  std::uint32_t duration;
};

// What the port's state machine and lease handling send: the transmit builders and the unicast
// signalling. The daemon installs its own; until then nothing is sent.
class PortMessaging {
 public:
  virtual ~PortMessaging() = default;
  virtual void txSync(PTP2_Port_T& /*port*/) {}
  virtual void txAnnounce(PTP2_Port_T& /*port*/) {}
  virtual void txPdelayReq(PTP2_Port_T& /*port*/) {}
  virtual void sendUnicastRequest(PTP2_Port_T& /*port*/, std::uint32_t /*messageType*/, std::int8_t /*logInterval*/,
                                  std::uint32_t /*duration*/) {}
  virtual void sendUnicastCancel(PTP2_Port_T& /*port*/, std::uint32_t /*messageType*/) {}
  // The port's frame analyser with its message layer is set up with the port and cleaned with it.
  virtual void portInit(PTP2_Port_T& /*port*/) {}
  virtual void portClean(PTP2_Port_T& /*port*/) {}
  // The frame analyser: 1 when it took the frame (the port then runs its events). It may keep
  // the frame's buffer by clearing it in the message; the event loop frees what is left.
  virtual int receiveFrame(PTP2_Port_T& /*port*/, PTP2_Message& /*frame*/) { return 0; }
};

struct PTP2_Bmc_T {
  PTP2_Env_T* env;
};

struct PTP2_Env_T {
  PTP2_Env_T(ProbeEnv& deps, PortMessaging& messaging) : deps(deps), messaging(messaging) {}
  PTP2_Env_T(const PTP2_Env_T&) = delete;
  PTP2_Env_T& operator=(const PTP2_Env_T&) = delete;

  ProbeEnv& deps;
  PortMessaging& messaging;
  // The command interpreter that runs event 2 (the stack API installs it).
  std::function<void(PTP2_Env_T&, const char* line, std::uint32_t length)> commandLine;

  PTP2_Message eBest{};
  std::uint8_t eBestPortId[10] = {};
  PTP2_CurrentDS_T currentDS{};
  PTP2_DefaultDS_T defaultDS{};
  PTP2_TimePropertiesDS_T timePropertiesDS{};
  PTP2_ParentDS_T parentDS{};
  std::uint16_t reinitKey = 0;
  std::uint8_t reinitRequested = 0;
  std::uint8_t stateDecisionRequested = 0;
  PTP2_Timer_T stateDecisionTimer{};
  PTP2_Bmc_T bmc{};
  PTP2_Port_T** ports = nullptr;
  PTP2_Port_T** downPorts = nullptr;
  std::uint16_t numberPorts = 0;
  std::uint8_t tickPhase = 0;
  // Ticks run since the environment was made (the dispatcher's count of the tick events' values).
  std::uint64_t ticksRun = 0;
  // Set by the SLAVE entry and cleared by its exit; shared by every port of the process.
  std::uint8_t slaveActive = 0;
  // The lost-event report goes out at most once per process.
  std::uint8_t lostReportPending = 1;
  PTP2_EnvQueue queue{};
};

// Queue.
int PTP2_Env_T_put(PTP2_Env_T* env, const PTP2_EnvEvent_T* event);

// Lifecycle.
void PTP2_Env_T_init(PTP2_Env_T* env);
void PTP2_Env_T_reinit(PTP2_Env_T* env);
void PTP2_Env_T_destroy(PTP2_Env_T* env);
void PTP2_Env_T_processEvents(PTP2_Env_T* env);
void PTP2_Env_T_requestReinit(PTP2_Env_T* env, std::uint16_t key);
void PTP2_Env_T_requestStateDecision(PTP2_Env_T* env);
void PTP2_Env_T_stateDecision(PTP2_Env_T* env);

// Ports.
PTP2_Port_T* PTP2_Env_T_getPort(PTP2_Env_T* env, std::uint16_t number);
PTP2_Port_T* PTP2_Env_T_getEnabledPort(PTP2_Env_T* env, std::uint16_t number);
void PTP2_Env_T_setLinkState(PTP2_Env_T* env, std::uint16_t number, std::uint8_t up);
void PTP2_Env_T_postEventToAllPorts(PTP2_Env_T* env, std::uint32_t portEvent);
int PTP2_Env_T_addPort(PTP2_Env_T* env, std::uint16_t number);
void PTP2_Env_T_startStateDecisionTimer(PTP2_Env_T* env);
void PTP2_Env_T_resetNvm(PTP2_Env_T* env);
void PTP2_Env_T_saveNvm(PTP2_Env_T* env);
void PTP2_Env_T_destroyPorts(PTP2_Env_T* env);
// Ticks from now up to the one on which a running countdown (a port timer of a port whose link is
// up, the v1 hold timer in its automatic mode, the state-decision timer) next expires, at least 1;
// kNoExpiry when none runs.
inline constexpr std::uint32_t kNoExpiry = 0xFFFFFFFF;
std::uint32_t PTP2_Env_T_ticksToNextExpiry(const PTP2_Env_T* env);
// The same without the countdowns whose expiry only draws their own next interval (the Delay_Req
// timer of a port in SLAVE with the end-to-end delay mechanism, which the packet engine serves):
// the ticks after which a tick has something to do. Those expiries, and their draws, run in their
// order with the ticks run next.
std::uint32_t PTP2_Env_T_ticksToNextWork(const PTP2_Env_T* env);

// The probe's default data set: the clock interface's identity, one port, class 255, accuracy
// 0xFE, variance 0x6400, priorities 255, domain 0, slave only.
void PTP2_DefaultDS_T_init(PTP2_Env_T* env, PTP2_DefaultDS_T* ds);
// Stores the domain and hands it to the clock interface.
void PTP2_DefaultDS_T_setDomain(PTP2_Env_T* env, PTP2_DefaultDS_T* ds, std::uint8_t domain);
// The time properties from the clock interface (the probe's constants).
void PTP2_TimePropertiesDS_T_update(PTP2_Env_T* env, PTP2_TimePropertiesDS_T* tp);

// The measurement starts afresh: the receive-timestamp list, the transmit-timestamp cache and,
// where the build keeps them, the per-second sample lists.
void clearTimestampLists(ProbeEnv& deps);

}  // namespace probe
