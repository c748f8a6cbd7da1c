/*
 * Gives the daemon's other threads their way into the PTP engine, whose state sits in api->env. A
 * setter checks its value and then either posts an event to the engine's queue, when the engine is
 * running, or writes the value straight into env, when it is initialised but not running. Getters
 * read env directly, so a queued change shows up only after PTP2_Api_processEvents has worked
 * through the queue. Two flags gate most calls: share.initialised, set by PTP2_Api_start and
 * cleared by PTP2_Api_stop, and running, switched by PTP2_Api_enablePort. Management answers
 * travel separately, through a one-place mailbox used in the order expect, send, wait. Most
 * functions return 1 when the request was taken and 0 when it was refused.
 */
#include "ptpgm/api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ptpgm/engine_modules.h"
#include "ptpgm_build_traits.h"
#include "ptpstack/clock_itf.h"

namespace {

constexpr std::uint8_t kProfileTelecom = 6;  // G.8275.2: priority1 128 only, domains 44..63
constexpr std::uint16_t kAccMasterTableId = 0x201A;
constexpr std::uint16_t kSlaveResetId = 0xC402;
constexpr std::uint16_t kSlaveUpgradeId = 0xC403;

bool initialised(const PTP2_ApiState* api) { return api->share.initialised.load() != 0; }
// Both flags are needed: PTP2_Api_stop clears share.initialised but does not itself write
// api->running, so the first test is what makes a stopped engine count as not running.
bool running(const PTP2_ApiState* api) { return initialised(api) && api->running.load() != 0; }
bool unicastAddressing() { return PTP2_ClockItf_T_getAddressingMode() == 0; }
// Unicast clients served at most in Unicast addressing.
constexpr std::uint32_t kUnicastClientBound = ptpgm::BuildTraits::kUnicastClientBound;

// Posts a non-droppable event with a value; the result of the post.
int post(PTP2_ApiState* api, std::uint32_t type, std::uint32_t value) {
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, type);
  e.value = value;
  return PTP2_Api_postEvent(api, &e, 0);
}

// The setters' rule: running -> the event (1 whatever the queue said); not running -> store.
template <class Store>
int queueOrStore(PTP2_ApiState* api, std::uint32_t type, std::uint32_t value, Store store) {
  if (!initialised(api)) {
    return 0;
  }
  if (api->running.load() != 0) {
    post(api, type, value);
  } else {
    // PTP2_Api_postEvent refuses events while the engine is not running, so here the value is
    // written on the caller's own thread instead.
    store(api->env);
  }
  return 1;
}

// Posts an event that carries a heap copy; the copy is freed when the post is refused.
int postWithCopy(PTP2_ApiState* api, PTP2_EnvEvent_T* e, const void* bytes, std::size_t copySize,
                 std::uint32_t length) {
  // The buffer is zero-filled and the copy is capped at copySize. A caller that passes copySize =
  // length + 1 gets a terminating NUL for free: 5 characters with copySize 6 leave the sixth byte
  // zero.
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(1, copySize));
  if (buffer == nullptr) {
    return 0;
  }
  std::memcpy(buffer, bytes, length < copySize ? length : copySize);
  e->message.buffer = buffer;
  e->message.data = buffer;
  e->message.length = length;
  e->message.dataLength = length;
  // A refusal also covers an engine that is initialised but not running. After a successful post
  // the buffer travels with the queued event and must not be freed here.
  if (PTP2_Api_postEvent(api, e, 0) == 0) {
    std::free(buffer);
    return 0;
  }
  return 1;
}

// Only initialised is tested here, but the post inside postWithCopy also needs a running engine,
// so a text sent while the port is disabled still returns 0.
int postText(PTP2_ApiState* api, std::uint32_t type, std::uint32_t value, const char* text) {
  if (!initialised(api) || text == nullptr) {
    return 0;
  }
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, type);
  e.value = value;
  // The terminating NUL counts in the length, so "ab" is sent with length 3.
  // PTP2_Api_sendSlaveUpgrade and queueCommandLine send the length without it.
  std::size_t n = std::strlen(text) + 1;
  return postWithCopy(api, &e, text, n, static_cast<std::uint32_t>(n));
}

// A management message to a client: the managementId, the interface and the target.
PTP2_EnvEvent_T clientEvent(std::uint32_t type, std::uint16_t managementId, const PortAddress* client,
                            std::uint32_t ifIndex) {
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, type);
  e.value = managementId;
  e.id = ifIndex;
  // Without a client the address stays as PTP2_EnvEvent_T_init left it.
  if (client != nullptr) {
    e.message.address = *client;
  }
  return e;
}

// Returns 0 for a state that has no alarm of its own, and PTP2_Api_setPortState then sends
// nothing.
std::uint32_t portStateAlarm(std::uint8_t state) {
  switch (state) {
    case PTP2_PORT_DISABLED:
      return ptpgm::kAlarmPortDisabled;
    case PTP2_PORT_LISTENING:
      return ptpgm::kAlarmPortListening;
    case PTP2_PORT_MASTER:
      return ptpgm::kAlarmPortMaster;
    case PTP2_PORT_PASSIVE:
      return ptpgm::kAlarmPortPassive;
    default:
      return 0;
  }
}

// Takes posts until sem_trywait finds none left. Both callers hold mailboxLock, and
// PTP2_Api_deliverMgmtResponse posts under that lock, so no delivery can slip in between the drain
// and the mailbox reset beside it.
void drainMgmtSemaphore(PTP2_ApiState* api) {
  while (sem_trywait(&api->mgmtSemaphore.sem) == 0) {
  }
}

// T is deduced from both out and value, so the two types must match exactly; an atomic has to be
// passed as its load(). The value is evaluated by the caller before the initialised test here. On
// a 0 result *out is left untouched.
template <class T>
int give(const PTP2_ApiState* api, T* out, T value) {
  if (!initialised(api) || out == nullptr) {
    return 0;
  }
  *out = value;
  return 1;
}

}  // namespace

PTP2_ApiState::PTP2_ApiState(ptpgm::GmEnv& d, ptpgm::GmShellState& s, ptpgm::EngineModules& m)
    : deps(d), shell(s), modules(m) {
  // The wipe has to come before the pointers below are set, or it would clear them again.
  std::memset(static_cast<void*>(&env), 0, sizeof env);
  env.api = this;
  env.share = &share;
  env.deps = &deps;
  env.modules = &modules;
}

PTP2_ApiState::~PTP2_ApiState() {
  if (mgmtSemaphoreCreated) {
    Semaphore_destroy(&mgmtSemaphore);
  }
}

// The first call builds the engine state at once. A call on an initialised engine only leaves a
// reinit request with the new port number; portNumber is not used on the first path.
void PTP2_Api_start(PTP2_ApiState* api, std::uint16_t portNumber) {
  // Cleared on both paths, so a margin set earlier is lost and PTP2_Api_setLeaseMargin has to be
  // called after this.
  api->leaseMargin = 0;
  if (!initialised(api)) {
    api->env.api = api;
    api->env.share = &api->share;
    api->env.deps = &api->deps;
    api->env.modules = &api->modules;
    PTP2_Env_T_init(&api->env);
    // Set only after PTP2_Env_T_init has returned, so calls that test the flag do not work on a
    // half-built env.
    api->share.initialised = 1;
  } else {
    api->env.reinitPortNumber = portNumber;
    api->env.reinitRequest = 1;
  }
  // One semaphore for the process's life: a request still waiting on it when the engine stops
  // must never find it destroyed.
  if (!api->mgmtSemaphoreCreated) {
    Semaphore_create(&api->mgmtSemaphore, 0, 5);
    api->mgmtSemaphoreCreated = true;
  }
  std::lock_guard<std::mutex> lock(api->mailboxLock);
  api->mailbox = PTP2_MgmtMailbox{};
  drainMgmtSemaphore(api);
}

void PTP2_Api_stop(PTP2_ApiState* api) {
  if (!initialised(api)) {
    return;
  }
  // Cleared before the environment is destroyed, so that calls arriving from now on are refused
  // instead of reaching env.
  api->share.initialised = 0;
  PTP2_Env_T_destroy(&api->env);
  if (api->mgmtSemaphoreCreated) {
    // Ends the wait of a thread blocked in PTP2_Api_waitMgmtResponse early. If nobody is waiting,
    // the leftover post is drained by the next start or the next expected response.
    Semaphore_post(&api->mgmtSemaphore);
  }
}

int PTP2_Api_processEvents(PTP2_ApiState* api) {
  if (!initialised(api)) {
    return 0;
  }
  PTP2_Env_T_processEvents(&api->env);
  return 1;
}

int PTP2_Api_enablePort(PTP2_ApiState* api, std::uint8_t enable) {
  if (!initialised(api)) {
    return 0;
  }
  if (enable != 0) {
    // Set before the stack's port is enabled, so events posted from that moment on are accepted.
    // Disabling goes the other way round: the port is switched off first and running is cleared
    // after it.
    api->running = enable;
    PTP2_Api_setPortState(api, 0);
    api->deps.stack.clockEnablePort(enable);
    api->shell.timerWakeup.wake();
  } else {
    api->deps.stack.clockEnablePort(0);
    api->running = 0;
    PTP2_Api_setPortState(api, PTP2_PORT_DISABLED);
  }
  return 1;
}

int PTP2_Api_isRunning(PTP2_ApiState* api) { return running(api) ? 1 : 0; }

// This getter also writes. It stores DISABLED when the engine is not running and MASTER in unicast
// addressing, and otherwise returns what PTP2_Api_setPortState stored. A later setPortState with
// the state written here counts as no change and sends no alarm.
std::uint8_t PTP2_Api_getPortState(PTP2_ApiState* api) {
  if (!running(api)) {
    api->portState = PTP2_PORT_DISABLED;
  } else if (unicastAddressing()) {
    api->portState = PTP2_PORT_MASTER;
  }
  return api->portState;
}

void PTP2_Api_setPortState(PTP2_ApiState* api, std::uint8_t state) {
  // An unchanged state, or any state on the standby card, is neither stored nor reported.
  if (state == api->portState.load() || api->shell.standby.load() != 0) {
    return;
  }
  // State 0 is not stored. PTP2_Api_enablePort passes it to have the alarm for the state already
  // held sent again.
  if (state != 0) {
    api->portState = state;
  }
  std::uint8_t stored = api->portState;
  // In unicast addressing LISTENING and PASSIVE are turned into MASTER. With MASTER held, a
  // request for LISTENING differs from it, passes the first test, ends up as MASTER again and
  // raises the master alarm once more.
  if (unicastAddressing() && (stored == PTP2_PORT_LISTENING || stored == PTP2_PORT_PASSIVE)) {
    stored = PTP2_PORT_MASTER;
    api->portState = stored;
  }
  std::uint32_t alarm = portStateAlarm(stored);
  if (alarm != 0) {
    api->deps.alarms.sendEvent(alarm, api->shell.alarmInstance, ptpgm::kAlarmRaise, 0);
  }
}

int PTP2_Api_setTickEnable(PTP2_ApiState* api, std::uint8_t flag) {
  api->share.tickEnable = flag;
  api->shell.timerWakeup.wake();
  return 1;
}

int PTP2_Api_isTickEnabled(PTP2_ApiState* api) { return api->share.tickEnable.load(); }

// Returns 0 both when the engine is not running and when the queue refuses the event. Callers that
// attached a heap copy rely on that 0 to free it.
int PTP2_Api_postEvent(PTP2_ApiState* api, const PTP2_EnvEvent_T* event, std::uint8_t droppable) {
  if (!running(api)) {
    return 0;
  }
  const int queued = PTP2_EnvQueue_put(&api->env.queue, event, droppable);
  // The timer thread, when it sleeps because nothing was due, wakes and ticks at once, as it
  // would have within the millisecond.
  if (queued != 0) {
    api->shell.timerWakeup.wake();
  }
  return queued;
}

// ---- setters ----

int PTP2_Api_setAutoNegotiation(PTP2_ApiState* api, std::uint8_t flag) {
  return queueOrStore(api, PTP2_EV_AUTO_NEGOTIATION, flag,
                      [&](PTP2_Env_T& e) { e.defaultDs.unicastNegotiation = flag; });
}

int PTP2_Api_setPriority1(PTP2_ApiState* api, std::uint8_t value) {
  // Limits are checked here, before queueing, because queueOrStore does not report back what
  // became of the event.
  if (PTP2_ClockItf_T_getProfile() == kProfileTelecom && value != 128) {
    return 0;
  }
  return queueOrStore(api, PTP2_EV_PRIORITY1, value, [&](PTP2_Env_T& e) { e.defaultDs.priority1 = value; });
}

int PTP2_Api_setPriority2(PTP2_ApiState* api, std::uint8_t value) {
  return queueOrStore(api, PTP2_EV_PRIORITY2, value, [&](PTP2_Env_T& e) { e.defaultDs.priority2 = value; });
}

int PTP2_Api_setTwoStep(PTP2_ApiState* api, std::uint8_t flag) {
  return queueOrStore(api, PTP2_EV_TWO_STEP, flag, [&](PTP2_Env_T& e) { e.defaultDs.twoStepFlag = flag; });
}

int PTP2_Api_setMgmtAddrMode(PTP2_ApiState* api, std::uint8_t mode) {
  return queueOrStore(api, PTP2_EV_MGMT_ADDR_MODE, mode != 0 ? 1u : 0u, [&](PTP2_Env_T& e) { e.mgmtAddrMode = mode; });
}

namespace {

// One row ties a message type to its place in the per-type limit arrays, the interval range
// accepted for it, and the two events that carry a change while the engine is running.
struct TypeLimits {
  std::uint8_t messageType;
  unsigned index;  // into the default data set's per-type limits
  std::int8_t minInterval;
  std::int8_t maxInterval;
  std::uint32_t intervalEvent;
  std::uint32_t durationEvent;
};

// Message types 0, 9 and 11 are PTP's Sync, Delay_Resp and Announce. Sync and Delay_Resp share one
// interval range; Announce has its own.
constexpr TypeLimits kTypeLimits[] = {
    {0, PTP2_UNICAST_SYNC, ptpgm::BuildTraits::kSyncDelayIntervalMin, ptpgm::BuildTraits::kSyncDelayIntervalMax,
     PTP2_EV_INTERVAL_SYNC, PTP2_EV_DURATION_SYNC},
    {9, PTP2_UNICAST_DELAY_RESP, ptpgm::BuildTraits::kSyncDelayIntervalMin, ptpgm::BuildTraits::kSyncDelayIntervalMax,
     PTP2_EV_INTERVAL_DELAY_RESP, PTP2_EV_DURATION_DELAY_RESP},
    {11, PTP2_UNICAST_ANNOUNCE, ptpgm::BuildTraits::kAnnounceIntervalMin, ptpgm::BuildTraits::kAnnounceIntervalMax,
     PTP2_EV_INTERVAL_ANNOUNCE, PTP2_EV_DURATION_ANNOUNCE},
};

// Any other message type, such as 8, gives nullptr, and the limit setters and getters then return
// 0.
const TypeLimits* limitsOf(std::uint8_t messageType) {
  for (const TypeLimits& t : kTypeLimits) {
    if (t.messageType == messageType) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace

int PTP2_Api_setIntervalLimit(PTP2_ApiState* api, std::uint8_t messageType, std::int8_t logInterval) {
  const TypeLimits* t = limitsOf(messageType);
  if (t == nullptr || logInterval < t->minInterval || logInterval > t->maxInterval) {
    return 0;
  }
  // The cast to eight bits keeps a negative interval from being sign-extended into the 32-bit
  // event value: -7 travels as 249. Whoever handles the event has to turn it back into a signed
  // byte. The direct store keeps -7 as it is.
  return queueOrStore(api, t->intervalEvent, static_cast<std::uint8_t>(logInterval),
                      [&](PTP2_Env_T& e) { e.defaultDs.minLogInterval[t->index] = logInterval; });
}

int PTP2_Api_setDurationLimit(PTP2_ApiState* api, std::uint8_t messageType, std::uint32_t seconds) {
  const TypeLimits* t = limitsOf(messageType);
  // Both ends are allowed: 10 and 1000 seconds pass, 9 and 1001 are refused.
  if (t == nullptr || seconds < 10 || seconds > 1000) {
    return 0;
  }
  return queueOrStore(api, t->durationEvent, seconds,
                      [&](PTP2_Env_T& e) { e.defaultDs.maxDuration[t->index] = seconds; });
}

int PTP2_Api_setAnnounceTimeout(PTP2_ApiState* api, std::uint8_t count) {
  if (count < 2 || count > 10) {
    return 0;
  }
  return queueOrStore(api, PTP2_EV_ANNOUNCE_TIMEOUT, count,
                      [&](PTP2_Env_T& e) { e.defaultDs.announceReceiptTimeout = count; });
}

int PTP2_Api_setMaxClients(PTP2_ApiState* api, std::uint32_t count) {
  // A count of 0 or above the build's bound is refused, but one that only exceeds the unicast
  // bound is lowered to it below and still returns 1. A caller that needs the effective number has
  // to read it back.
  if (count < 1 || count > ptpgm::BuildTraits::kClientBound) {
    return 0;
  }
  // A build that serves more clients than the unicast bound serves the rest in Multicast or
  // Hybrid addressing only.
  if (unicastAddressing() && count > kUnicastClientBound) {
    count = kUnicastClientBound;
  }
  return queueOrStore(api, PTP2_EV_MAX_CLIENTS, count, [&](PTP2_Env_T& e) { e.defaultDs.maxClients = count; });
}

int PTP2_Api_setMaxPackets(PTP2_ApiState* api, std::uint32_t rate) {
  if (rate == 0) {
    return 0;
  }
  return queueOrStore(api, PTP2_EV_MAX_PACKETS, rate, [&](PTP2_Env_T& e) { e.defaultDs.maxMessageRate = rate; });
}

int PTP2_Api_setTransportMode(PTP2_ApiState* api, std::uint16_t /*number*/, std::int16_t mode) {
  // The mode is sent as 16 bits, so -1 travels as 65535 and not as a sign-extended 32-bit value.
  // The port number argument is ignored; the direct path uses env's unicastPort.
  return queueOrStore(api, PTP2_EV_TRANSPORT_MODE, static_cast<std::uint16_t>(mode),
                      [&](PTP2_Env_T& e) { api->modules.setTransportMode(e.unicastPort, mode); });
}

int PTP2_Api_resetNvm(PTP2_ApiState* api) {
  return queueOrStore(api, PTP2_EV_RESET_NVM, 0, [&](PTP2_Env_T& e) { PTP2_Env_T_resetNvm(&e); });
}

int PTP2_Api_saveNvm(PTP2_ApiState* api) {
  return queueOrStore(api, PTP2_EV_SAVE_NVM, 0, [&](PTP2_Env_T& e) { PTP2_Env_T_saveNvm(&e); });
}

int PTP2_Api_refreshDscp(PTP2_ApiState* api) {
  // The empty store means there is nothing to do while the engine is not running, yet the call
  // still returns 1.
  return queueOrStore(api, PTP2_EV_REFRESH_DSCP, 0, [](PTP2_Env_T&) {});
}

int PTP2_Api_refreshTemplates(PTP2_ApiState* api) {
  return queueOrStore(api, PTP2_EV_REFRESH_TEMPLATES, 0, [](PTP2_Env_T&) {});
}

// ---- running only ----

int PTP2_Api_setDithering(PTP2_ApiState* api, std::uint8_t flag) {
  // Unlike the setters above, nothing is stored when the engine is not running: the call returns 0
  // and the value is dropped. While it runs, the caller gets the real result of the post.
  return running(api) ? post(api, PTP2_EV_DITHERING, flag) : 0;
}

int PTP2_Api_refreshTimeProperties(PTP2_ApiState* api, std::int16_t flag) {
  return running(api) ? post(api, PTP2_EV_REFRESH_TIME_PROPERTIES, static_cast<std::uint16_t>(flag)) : 0;
}

int PTP2_Api_refreshDataSets(PTP2_ApiState* api) { return running(api) ? post(api, PTP2_EV_REFRESH_DATA_SETS, 0) : 0; }

int PTP2_Api_setActiveEngine(PTP2_ApiState* api, std::uint16_t engine) {
  return running(api) ? post(api, PTP2_EV_ACTIVE_ENGINE, engine) : 0;
}

int PTP2_Api_sendAccMasterTable(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex,
                                const std::uint8_t* table) {
  if (!running(api) || table == nullptr) {
    return 0;
  }
  PTP2_EnvEvent_T e = clientEvent(PTP2_EV_ACC_MASTER_TABLE, kAccMasterTableId, client, ifIndex);
  // Reads the full PTP2_ACC_MASTER_TABLE_LENGTH bytes, so the caller's table must be at least that
  // long. The caller may reuse it as soon as this returns.
  return postWithCopy(api, &e, table, PTP2_ACC_MASTER_TABLE_LENGTH, PTP2_ACC_MASTER_TABLE_LENGTH);
}

int PTP2_Api_sendManagementRequest(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex,
                                   std::uint16_t managementId) {
  if (!running(api)) {
    return 0;
  }
  PTP2_EnvEvent_T e = clientEvent(PTP2_EV_MGMT_REQUEST, managementId, client, ifIndex);
  return PTP2_Api_postEvent(api, &e, 0);
}

int PTP2_Api_sendSlaveReset(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex) {
  if (!running(api)) {
    return 0;
  }
  PTP2_EnvEvent_T e = clientEvent(PTP2_EV_SLAVE_RESET, kSlaveResetId, client, ifIndex);
  return PTP2_Api_postEvent(api, &e, 0);
}

int PTP2_Api_sendSlaveUpgrade(PTP2_ApiState* api, const PortAddress* client, std::uint32_t ifIndex,
                              const char* command) {
  if (!running(api) || command == nullptr) {
    return 0;
  }
  PTP2_EnvEvent_T e = clientEvent(PTP2_EV_SLAVE_UPGRADE, kSlaveUpgradeId, client, ifIndex);
  std::size_t n = std::strlen(command);
  // The copy includes the NUL but the length does not: "ab" allocates 3 bytes and is sent with
  // length 2.
  return postWithCopy(api, &e, command, n + 1, static_cast<std::uint32_t>(n));
}

// ---- command lines and texts ----

int PTP2_Api_removeNode(PTP2_ApiState* api, const std::uint8_t* clockIdentity) {
  if (clockIdentity == nullptr) {
    return 0;
  }
  char line[64];
  // Removal goes through the same path as a typed command. The bytes are printed in hex without
  // leading zeros, so 00 0A 10 FF FE 00 00 01 gives "s 0:a:10:ff:fe:0:0:1 r n". The longest line
  // takes 29 characters plus the NUL, well within the buffer.
  std::snprintf(line, sizeof line, "s %x:%x:%x:%x:%x:%x:%x:%x r n", clockIdentity[0], clockIdentity[1],
                clockIdentity[2], clockIdentity[3], clockIdentity[4], clockIdentity[5], clockIdentity[6],
                clockIdentity[7]);
  return ptpgm::queueCommandLine(api, line);
}

int PTP2_Api_restoreState(PTP2_ApiState* api, const char* file) {
  return postText(api, PTP2_EV_RESTORE_STATE, 0, file);
}

int PTP2_Api_saveState(PTP2_ApiState* api, std::uint16_t number, const char* file) {
  return postText(api, PTP2_EV_SAVE_STATE, number, file);
}

// ---- at once ----

int PTP2_Api_setDomain(PTP2_ApiState* api, std::uint8_t domain) {
  // The telecom profile accepts 44 and 63 themselves. The value is written to env at once, with no
  // queue and no test of initialised.
  if (PTP2_ClockItf_T_getProfile() == kProfileTelecom && (domain < 44 || domain > 63)) {
    return 0;
  }
  api->env.defaultDs.domainNumber = domain;
  return 1;
}

int PTP2_Api_setDurationExtension(PTP2_ApiState* api, std::uint32_t seconds) {
  // Zero is accepted and 1000 is the largest value. The extension is kept in the API state and not
  // in env, so it needs no event.
  if (!initialised(api) || seconds > 1000) {
    return 0;
  }
  api->durationExtension = seconds;
  return 1;
}

int PTP2_Api_setLeaseMargin(PTP2_ApiState* api, std::uint32_t seconds) {
  api->leaseMargin = seconds;
  return 1;
}

int PTP2_Api_setCorrections(PTP2_ApiState* api, std::int32_t delayResp, std::int32_t sync) {
  api->share.delayRespCorrection = delayResp;
  api->share.syncCorrection = sync;
  // Only the sync correction is handed to the driver, and its result is not passed on. The
  // Delay_Resp correction is just kept in share for those who read it through
  // PTP2_Api_getDelayRespCorrection.
  api->deps.engine.setCorrection(sync);
  return 1;
}

// ---- getters ----

int PTP2_Api_getAutoNegotiation(PTP2_ApiState* api, std::uint8_t* out) {
  return give(api, out, api->env.defaultDs.unicastNegotiation);
}
int PTP2_Api_getPriority1(PTP2_ApiState* api, std::uint8_t* out) {
  return give(api, out, api->env.defaultDs.priority1);
}
int PTP2_Api_getPriority2(PTP2_ApiState* api, std::uint8_t* out) {
  return give(api, out, api->env.defaultDs.priority2);
}
int PTP2_Api_getDomain(PTP2_ApiState* api, std::uint8_t* out) {
  return give(api, out, api->env.defaultDs.domainNumber);
}
int PTP2_Api_getMgmtAddrMode(PTP2_ApiState* api, std::uint8_t* out) { return give(api, out, api->env.mgmtAddrMode); }
int PTP2_Api_getAnnounceTimeout(PTP2_ApiState* api, std::uint8_t* out) {
  return give(api, out, api->env.defaultDs.announceReceiptTimeout);
}
int PTP2_Api_getTransportMode(PTP2_ApiState* api, std::uint8_t* out) {
  // The test is written out instead of using give(), because give()'s value argument would call
  // into the modules before initialised had been tested.
  if (!initialised(api) || out == nullptr) {
    return 0;
  }
  *out = static_cast<std::uint8_t>(api->modules.getTransportMode(api->env.unicastPort));
  return 1;
}

int PTP2_Api_getIntervalLimit(PTP2_ApiState* api, std::uint8_t messageType, std::int8_t* out) {
  const TypeLimits* t = limitsOf(messageType);
  // The row has to be checked before its index is used, so an unknown type returns 0 without
  // evaluating the array access.
  return t == nullptr ? 0 : give(api, out, api->env.defaultDs.minLogInterval[t->index]);
}

int PTP2_Api_getDurationLimit(PTP2_ApiState* api, std::uint8_t messageType, std::uint32_t* out) {
  const TypeLimits* t = limitsOf(messageType);
  return t == nullptr ? 0 : give(api, out, api->env.defaultDs.maxDuration[t->index]);
}

int PTP2_Api_getDurationExtension(PTP2_ApiState* api, std::uint32_t* out) {
  return give(api, out, api->durationExtension.load());
}

int PTP2_Api_getLeaseMargin(PTP2_ApiState* api, std::uint32_t* out) {
  if (out == nullptr) {
    return 0;
  }
  *out = api->leaseMargin;
  return 1;
}

int PTP2_Api_getMaxClients(PTP2_ApiState* api, std::uint32_t* out) {
  return give(api, out, api->env.defaultDs.maxClients);
}
int PTP2_Api_getMaxPackets(PTP2_ApiState* api, std::uint32_t* out) {
  return give(api, out, api->env.defaultDs.maxMessageRate);
}

int PTP2_Api_getClientCount(PTP2_ApiState* api, std::uint32_t* out) {
  // An engine that is initialised but not running reports 0 clients and still returns 1.
  return give(api, out, running(api) ? api->env.defaultDs.clientCount : 0u);
}

int PTP2_Api_getPacketRate(PTP2_ApiState* api, std::uint32_t* out) {
  double rate = api->env.defaultDs.messageRate;
  // The fraction is dropped, so 12.9 gives 12. Values that are not above zero become 0, since
  // converting a negative double to an unsigned type is undefined in C++.
  return give(api, out, rate > 0.0 ? static_cast<std::uint32_t>(rate) : 0u);
}

int PTP2_Api_getServiceLoad(PTP2_ApiState* api, std::uint8_t* load, std::uint8_t* overLimit) {
  std::uint32_t clients = 0;
  std::uint32_t maximum = 0;
  // A maximum of 0 is refused because it is the divisor below.
  if (load == nullptr || overLimit == nullptr || PTP2_Api_getClientCount(api, &clients) == 0 ||
      PTP2_Api_getMaxClients(api, &maximum) == 0 || maximum == 0) {
    return 0;
  }
  // The product is taken in 64 bits, as 32 bits would overflow from 42,949,673 clients on. With 3
  // clients of 1000 the division gives 0, which is raised to 1 so that a served client is visible.
  // With 1200 of 1000 it gives 120, which is capped at 100, and overLimit is 1; exactly 1000 gives
  // 100 with overLimit 0.
  std::uint64_t percent = static_cast<std::uint64_t>(clients) * 100 / maximum;
  if (clients > 0 && percent == 0) {
    percent = 1;
  }
  if (percent > 100) {
    percent = 100;
  }
  *load = static_cast<std::uint8_t>(percent);
  *overLimit = clients > maximum ? 1 : 0;
  return 1;
}

std::int32_t PTP2_Api_getDelayRespCorrection(PTP2_ApiState* api) { return api->share.delayRespCorrection; }
std::int32_t PTP2_Api_getSyncCorrection(PTP2_ApiState* api) { return api->share.syncCorrection; }

int PTP2_Api_getDithering(PTP2_ApiState* api, std::uint8_t* out) {
  if (!initialised(api) || out == nullptr) {
    return 0;
  }
  std::uint8_t bit = 0;
  // Asks the driver directly instead of reading env. A non-zero driver result counts as failure
  // and leaves *out untouched.
  if (api->deps.engine.getDithering(&bit) != 0) {
    return 0;
  }
  *out = bit != 0 ? 1 : 0;
  return 1;
}

// ---- management-response mailbox ----

int PTP2_Api_expectMgmtResponse(PTP2_ApiState* api, const PortAddress* target, std::uint32_t /*ifIndex*/,
                                std::uint16_t managementId) {
  // Call this before sending the request: until ready is 0 and the expected address and id are
  // set, PTP2_Api_deliverMgmtResponse cannot match an answer. There is one mailbox, so a second
  // call replaces an expectation still waiting.
  ptpgm::AddressValue address{};
  if (!running(api) || !ptpgm::mgmtAddressBytes(target, address)) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(api->mailboxLock);
  // A wake-up left over from an answer that raced the last time-out must not end this wait.
  drainMgmtSemaphore(api);
  api->mailbox = PTP2_MgmtMailbox{};
  // ready 0 means an answer is awaited; 1 means the box is closed, either because the answer is in
  // or because the wait was given up.
  api->mailbox.ready = 0;
  api->mailbox.expectedAddress = address;
  api->mailbox.expectedId = managementId;
  return 1;
}

int PTP2_Api_waitMgmtResponse(PTP2_ApiState* api, std::uint8_t* out, std::uint16_t* length) {
  if (length != nullptr) {
    *length = 0;
  }
  // The wait runs without mailboxLock, because the delivering thread needs that lock to fill the
  // box and post. When the engine is not running the function does not wait at all.
  bool woke = running(api) && api->mgmtSemaphoreCreated &&
              Semaphore_timedWait(&api->mgmtSemaphore, PTP2_MGMT_WAIT_SECONDS) == 0;
  std::lock_guard<std::mutex> lock(api->mailboxLock);
  PTP2_MgmtMailbox& box = api->mailbox;
  // Being woken is not proof of an answer, since PTP2_Api_stop posts the semaphore too, so ready
  // and the length are checked as well. The length test also keeps the subtraction below from
  // going negative. The out buffer needs room for the header plus PTP2_MGMT_PAYLOAD_MAX bytes.
  if (woke && box.ready == 1 && box.length >= PTP2_MGMT_HEADER_LENGTH && out != nullptr && length != nullptr) {
    *length = box.length;
    std::memcpy(out, box.header, PTP2_MGMT_HEADER_LENGTH);
    std::memcpy(out + PTP2_MGMT_HEADER_LENGTH, box.payload, box.length - PTP2_MGMT_HEADER_LENGTH);
    return 1;
  }
  // Closes the box after a failed wait, so that an answer arriving late is refused by
  // PTP2_Api_deliverMgmtResponse.
  box.ready = 1;
  return 0;
}

int PTP2_Api_deliverMgmtResponse(PTP2_ApiState* api, const std::uint8_t* header, const PortAddress* source,
                                 std::uint16_t managementId, const std::uint8_t* payload, std::uint16_t payloadLength) {
  ptpgm::AddressValue from{};
  if (header == nullptr || (payload == nullptr && payloadLength != 0) || !ptpgm::mgmtAddressBytes(source, from)) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(api->mailboxLock);
  PTP2_MgmtMailbox& box = api->mailbox;
  // A closed box refuses the answer, so a duplicate cannot overwrite one that is being read. The
  // size limit keeps the copy below within box.payload.
  if (box.ready == 1 || box.expectedId != managementId || payloadLength > PTP2_MGMT_PAYLOAD_MAX) {
    return 0;
  }
  if (!ptpgm::Address::equal(from, box.expectedAddress) &&
      !ptpgm::Address::equal(from, ptpgm::BuildTraits::kMulticastGroup)) {
    return 0;
  }
  std::memcpy(box.header, header, PTP2_MGMT_HEADER_LENGTH);
  // An empty payload may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (payloadLength != 0) {
    std::memcpy(box.payload, payload, payloadLength);
  }
  box.length = static_cast<std::uint16_t>(payloadLength + PTP2_MGMT_HEADER_LENGTH);
  // Set after the contents and before the post, all under the lock. The woken thread takes the
  // same lock, so it sees the complete answer.
  box.ready = 1;
  Semaphore_post(&api->mgmtSemaphore);
  return 1;
}

namespace ptpgm {

// Brings an address to binary form, whether it arrives as bytes (networkProtocol 2) or as text.
// The expected target and the answer's source both pass through here, so they can be compared even
// if they came in different forms.
bool mgmtAddressBytes(const PortAddress* a, AddressSpan out) {
  if (a == nullptr) {
    return false;
  }
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (a->networkProtocol == 2) {
    std::memcpy(out.data(), a->address, out.size());
    return true;
  }
  // One byte longer than the address field and zeroed, so a text that fills the whole field still
  // ends in a NUL.
  char text[sizeof a->address + 1] = {};
  std::memcpy(text, a->address, sizeof a->address);
  return Address::fromText(text, out);
}

int queueCommandLine(PTP2_ApiState* api, std::string_view text) {
  if (!initialised(api)) {
    return 0;
  }
  PTP2_EnvEvent_T e;
  PTP2_EnvEvent_T_init(&e, PTP2_EV_COMMAND);
  // A string_view need not end in a NUL, so one more byte is allocated for it and left zero. The
  // length sent leaves it out.
  return postWithCopy(api, &e, text.data(), text.size() + 1, static_cast<std::uint32_t>(text.size()));
}

void wakeDispatcher(GmShellState& shell) {
  // Before start-up has created the semaphore there is nothing to post to, so the call does
  // nothing.
  if (shell.dispatcherSemaphoreCreated) {
    Semaphore_post(&shell.dispatcherSemaphore);
  }
}

// The stack's calls end in the same API functions that other callers use, so they meet the same
// tests of initialised and running.
int StackHooks::isRunning() { return PTP2_Api_isRunning(&api_); }
int StackHooks::isTickEnabled() { return PTP2_Api_isTickEnabled(&api_); }
int StackHooks::postEvent(const PTP2_EnvEvent_T* event, std::uint8_t droppable) {
  return PTP2_Api_postEvent(&api_, event, droppable);
}
int StackHooks::refreshTimeProperties(std::int16_t flag) { return PTP2_Api_refreshTimeProperties(&api_, flag); }
int StackHooks::getPriority1(std::uint8_t* out) { return PTP2_Api_getPriority1(&api_, out); }
int StackHooks::getPriority2(std::uint8_t* out) { return PTP2_Api_getPriority2(&api_, out); }
int StackHooks::getDomain(std::uint8_t* out) { return PTP2_Api_getDomain(&api_, out); }
std::int32_t StackHooks::getSyncCorrectionValue() { return PTP2_Api_getSyncCorrection(&api_); }
std::int32_t StackHooks::getDelayCorrectionValue() { return PTP2_Api_getDelayRespCorrection(&api_); }
// This mode and the debug flag come straight from the shell state, so they can be read before the
// engine is started.
int StackHooks::reflectorMode() { return api_.shell.reflectorMode; }
int StackHooks::debugMode() { return api_.shell.debug != 0 ? 1 : 0; }

}  // namespace ptpgm
