/*
 * Gives callers on other threads access to the protocol environment, which does its work in the
 * dispatcher thread. Most setters put an event into the environment's queue while the port runs
 * and change the data directly while it does not; getters read the data sets in the caller's
 * thread. Two flags steer this: envInitialised says the environment exists, portRunning that
 * events are accepted. Passing time is queued as tick events holding a count of milliseconds, and
 * tickMutex keeps these in order with the other events. PTP2_Api_processEvents publishes the next
 * tick that matters, and PTP2_Api_tickPass uses it to decide when to queue ticks and how long to
 * sleep.
 */
#include "probe/api.h"

#include <cstdlib>
#include <cstring>

#include "probe/console.h"

namespace probe {

namespace {

constexpr std::int64_t kTickNs = 1000000;

bool initialised(const ProbeApi* api) { return api->envInitialised.load() != 0; }
// Running implies initialised, so a portRunning flag left set after PTP2_Api_stop does not let
// events into a destroyed environment.
bool running(const ProbeApi* api) { return initialised(api) && api->portRunning.load() != 0; }

// Returns 0 when the port is not running or the queue refuses the event. The callers decide
// whether that result reaches their own caller.
int queue(ProbeApi* api, std::uint32_t type, std::uint16_t port, std::uint32_t value) {
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, type);
  event.id = port;
  event.value = value;
  return PTP2_Api_postEvent(api, &event);
}

// While the port runs the dispatcher applies the change (the queueing result is not passed on);
// while it does not, the change is made at once.
template <class Direct>
int eventOrDirect(ProbeApi* api, std::uint32_t type, std::uint16_t port, std::uint32_t value, Direct direct) {
  // Before initialisation nothing is changed, not even directly. A result of 1 on the queued path
  // means only that the port was running, so a getter called right afterwards can still return the
  // old value.
  if (!initialised(api)) {
    return 0;
  }
  if (running(api)) {
    queue(api, type, port, value);
    return 1;
  }
  return direct() ? 1 : 0;
}

// The port number is looked up only on the direct path, where an unknown port gives 0. While the
// port runs, an unknown number still returns 1, because the lookup is then left to the handling of
// the event.
template <class Apply>
int portEventOrDirect(ProbeApi* api, std::uint32_t type, std::uint16_t port, std::uint32_t value, Apply apply) {
  return eventOrDirect(api, type, port, value, [&] {
    PTP2_Port_T* p = PTP2_Env_T_getPort(&api->env, port);
    if (p == nullptr) {
      return false;
    }
    apply(*p);
    return true;
  });
}

// For settings that have no direct form: with the port stopped the request is dropped with 0 and
// has to be made again once it runs.
int eventOnly(ProbeApi* api, std::uint32_t type, std::uint16_t port, std::uint32_t value) {
  if (!running(api)) {
    return 0;
  }
  queue(api, type, port, value);
  return 1;
}

template <class T, class Read>
int defaultGetter(ProbeApi* api, T* out, Read read) {
  if (!initialised(api) || out == nullptr) {
    return 0;
  }
  *out = read(api->env.defaultDS);
  return 1;
}

// The cast narrows the member to the caller's type, for example the 32-bit networkProtocol to 16
// bits. On a result of 0 the caller's variable is left untouched.
template <class T, class Read>
int portGetter(ProbeApi* api, std::uint16_t port, T* out, Read read) {
  if (!initialised(api) || out == nullptr) {
    return 0;
  }
  PTP2_Port_T* p = PTP2_Env_T_getPort(&api->env, port);
  if (p == nullptr) {
    return 0;
  }
  *out = static_cast<T>(read(*p));
  return 1;
}

// An event whose record travels in its message buffer; the event loop frees it.
template <class Record>
int queueRecord(ProbeApi* api, std::uint32_t type, std::uint16_t port, const Record& record) {
  if (!running(api)) {
    return 0;
  }
  auto* copy = static_cast<std::uint8_t*>(std::malloc(sizeof(Record)));
  if (copy == nullptr) {
    return 0;
  }
  std::memcpy(copy, &record, sizeof(Record));
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, type);
  event.id = port;
  PTP2_Message_set(&event.message, copy, sizeof(Record), 0, 0, 0);
  // Ownership passes to the queue only when the event was accepted; after a refusal no event loop
  // will see the buffer, so it is freed here.
  if (PTP2_Api_postEvent(api, &event) == 0) {
    std::free(copy);
    return 0;
  }
  return 1;
}

// Under tickMutex: queues the ticks that passed up to `nowMs` as one tick event; 1 queued, 0 none
// passed, -1 refused (those ticks are lost, as a refused tick always was).
int queuePassedTicks(ProbeApi* api, std::int64_t nowMs) {
  // The time may equal or lie before the last queued millisecond, since another thread can have
  // queued ticks in the meantime. Nothing is queued then and ticksQueuedMs does not move back.
  if (nowMs <= api->ticksQueuedMs) {
    return 0;
  }
  const std::int64_t passed = nowMs - api->ticksQueuedMs;
  // Moved forward before the put, so a refused event's milliseconds are not offered again.
  // ticksQueued grows only on success and so stays comparable with the dispatcher's ticksRun.
  api->ticksQueuedMs = nowMs;
  // One event carries at most INT32_MAX ticks, about 24.8 days; a longer gap is cut to that.
  const auto ticks = static_cast<std::uint32_t>(passed < INT32_MAX ? passed : INT32_MAX);
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, kEnvTick);
  event.value = ticks;
  if (PTP2_Env_T_put(&api->env, &event) == 0) {
    return -1;
  }
  api->ticksQueued += ticks;
  return 1;
}

// Drops the part of a millisecond already begun: 5050999999 ns gives 5050.
std::int64_t cardMs(std::int64_t ns) { return ns / kTickNs; }

}  // namespace

ProbeApi::ProbeApi(ProbeEnv& deps, PortMessaging& messaging) : env(deps, messaging) {
  // The command lines of event 2 run through this object. The captured pointer stays valid because
  // env is a member and goes away with it.
  env.commandLine = [this](PTP2_Env_T&, const char* line, std::uint32_t length) {
    executeCommandLine(*this, line, length);
  };
}

ProbeApi::~ProbeApi() { PTP2_Api_stop(this); }

int ProbeApi::isRunning() { return PTP2_Api_isRunning(this); }
int ProbeApi::postEvent(const PTP2_EnvEvent_T* event, std::uint8_t) { return PTP2_Api_postEvent(this, event); }
int ProbeApi::getPriority1(std::uint8_t* out) { return PTP2_Api_getPriority1(this, out); }
int ProbeApi::getPriority2(std::uint8_t* out) { return PTP2_Api_getPriority2(this, out); }
int ProbeApi::getDomain(std::uint8_t* out) { return PTP2_Api_getDomain(this, out); }
int ProbeApi::debugMode() { return env.deps.flags.debugMode() ? 1 : 0; }

void PTP2_Api_start(ProbeApi* api, std::uint16_t key) {
  // A second start does not build the environment again but asks it to reinitialise with the key.
  // The first start makes no use of the key.
  if (initialised(api)) {
    PTP2_Env_T_requestReinit(&api->env, key);
    return;
  }
  PTP2_Env_T_init(&api->env);
  // Set only after the initialisation is complete, so that a thread seeing the flag finds a
  // finished environment.
  api->envInitialised.store(1);
}

void PTP2_Api_stop(ProbeApi* api) {
  if (!initialised(api)) {
    return;
  }
  PTP2_Env_T_destroy(&api->env);
  api->envInitialised.store(0);
}

int PTP2_Api_processEvents(ProbeApi* api) {
  if (!initialised(api)) {
    return 0;
  }
  PTP2_Env_T_processEvents(&api->env);
  // The tick on which a tick next has something to do, for the timer thread: sooner than it
  // knew, it wakes to sleep the shorter time.
  const std::uint32_t ahead = PTP2_Env_T_ticksToNextWork(&api->env);
  // An absolute tick number: with 100 ticks run and work 50 ticks ahead, due is 150. Without a
  // running countdown it is UINT64_MAX, which no tick count reaches.
  const std::uint64_t due = ahead == kNoExpiry ? UINT64_MAX : api->env.ticksRun + ahead;
  // The exchange publishes the new due tick and returns the one the timer thread may be sleeping
  // on. Only an earlier tick needs a wake-up; for a later one the thread wakes at the old time and
  // computes its sleep anew.
  if (api->dueTick.exchange(due) > due) {
    api->timerWakeup.wake();
  }
  return 1;
}

int PTP2_Api_isRunning(ProbeApi* api) { return running(api) ? 1 : 0; }

int PTP2_Api_enablePort(ProbeApi* api, std::uint8_t enable) {
  if (!initialised(api)) {
    return 0;
  }
  if (enable != 0) {
    // The flag is set before the clock interface is enabled, and on the way down cleared after it
    // is disabled, so events posted during either call are still accepted.
    api->portRunning.store(enable);
    api->env.deps.clock.PTP2_ClockItf_T_enablePort(enable);
    // While the port was stopped PTP2_Api_tickPass reported no due tick, so the timer thread must
    // be woken for the tick count to begin.
    api->timerWakeup.wake();
  } else {
    api->env.deps.clock.PTP2_ClockItf_T_enablePort(enable);
    api->portRunning.store(0);
  }
  return 1;
}

int PTP2_Api_postEvent(ProbeApi* api, const PTP2_EnvEvent_T* event) {
  if (!running(api)) {
    return 0;
  }
  // Tick events, and events posted before the tick count has begun, go straight into the queue,
  // and the dispatcher is not woken here.
  if (!api->ticksCounted.load() || event == nullptr || event->eventType == kEnvTick) {
    return PTP2_Env_T_put(&api->env, event);
  }
  int queued = 0;
  {
    std::lock_guard<std::mutex> lock(api->tickMutex);
    // Checked again under the lock, because PTP2_Api_tickPass may have ended the count since the
    // first look. The ticks passed so far go in ahead of the event: with 1000 ms queued and an
    // event at 1007 ms, a tick event of value 7 comes first, so timers have advanced to the
    // event's time when it is handled.
    if (api->ticksCounted.load()) {
      (void)queuePassedTicks(api, cardMs(plat::clock().now_ns()));
    }
    queued = PTP2_Env_T_put(&api->env, event);
  }
  if (queued != 0) {
    api->env.deps.flags.wakeDispatcher();
  }
  return queued;
}

// Called with the current time, which must come from the same clock PTP2_Api_postEvent reads, as
// both advance ticksQueuedMs. Returns 1 when ticks were queued, 0 when none were and -1 when the
// queue refused them; wakeNs receives the absolute time of the next call.
int PTP2_Api_tickPass(ProbeApi* api, std::int64_t nowNs, std::int64_t* wakeNs) {
  const std::int64_t nowMs = cardMs(nowNs);
  std::lock_guard<std::mutex> lock(api->tickMutex);
  if (!running(api)) {
    // Ends the count, so that the next pass with a running port starts from its own time and the
    // stopped period is not replayed as ticks.
    api->ticksCounted.store(false);
    *wakeNs = kNoTickDue;
    return 0;
  }
  if (!api->ticksCounted.load()) {
    api->ticksQueuedMs = nowMs;
    api->ticksCounted.store(true);
  }
  const std::uint64_t due = api->dueTick.load();
  // The dispatcher has not yet seen the ticks queued last: one tick at a time until it has.
  const std::uint64_t next = due > api->ticksQueued ? due : api->ticksQueued + 1;
  // The caller took its time before the lock, so an event posted meanwhile may have moved
  // ticksQueuedMs past it; the unsigned difference would then be huge.
  const std::uint64_t passed = nowMs > api->ticksQueuedMs ? static_cast<std::uint64_t>(nowMs - api->ticksQueuedMs) : 0;
  int result = 0;
  std::uint64_t nextTick = next;
  // With 100 ticks queued at 5000 ms and tick 150 due, a pass at 5020 ms queues nothing and asks
  // to be woken at 5050 ms. That pass queues one event of 50 ticks and then wants tick 151, at
  // 5051 ms, until the dispatcher publishes a later due tick.
  if (api->ticksQueued + passed >= next) {
    result = queuePassedTicks(api, nowMs);
    nextTick = api->ticksQueued + 1;
  }
  if (nextTick == UINT64_MAX) {
    *wakeNs = kNoTickDue;
  } else {
    // A due tick too far ahead to be expressed in 64-bit nanoseconds counts as none, which keeps
    // the multiplication below from overflowing.
    const std::uint64_t ahead = nextTick - api->ticksQueued;
    *wakeNs = ahead >= static_cast<std::uint64_t>(INT64_MAX / kTickNs - api->ticksQueuedMs)
                  ? kNoTickDue
                  : (api->ticksQueuedMs + static_cast<std::int64_t>(ahead)) * kTickNs;
  }
  return result;
}

int PTP2_Api_setPortEnabled(ProbeApi* api, std::uint16_t port, std::uint8_t enable) {
  return portEventOrDirect(api, kEnvPortEnable, port, enable,
                           [&](PTP2_Port_T& p) { PTP2_Port_T_setEnabled(&p, enable); });
}

int PTP2_Api_isPortEnabled(ProbeApi* api, std::uint16_t port, std::uint8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.enabled; });
}

int PTP2_Api_setLinkState(ProbeApi* api, std::uint16_t port, std::uint8_t up) {
  if (!initialised(api)) {
    return 0;
  }
  // A link reported up is believed only if the clock interface confirms it; a link reported down
  // is taken as it is. Unlike the other setters this one returns the queueing result, so it gives
  // 0 while the port is stopped.
  const std::uint32_t value = up != 0 && api->env.deps.clock.PTP2_ClockItf_T_isLinkUp(port) == 1 ? 1 : 0;
  return queue(api, kEnvLinkState, port, value);
}

int PTP2_Api_setDithering(ProbeApi* api, std::uint8_t on) { return eventOnly(api, kEnvDithering, 0, on); }

int PTP2_Api_getDithering(ProbeApi* api, std::uint8_t* out) {
  if (!initialised(api) || out == nullptr) {
    return 0;
  }
  // The packet engine reports success as 0, which is turned into this interface's 1.
  return api->env.deps.engine.getDithering(out) == 0 ? 1 : 0;
}

int PTP2_Api_setActiveEngine(ProbeApi* api, std::uint16_t engine) {
  return eventOnly(api, kEnvActiveEngine, 0, engine);
}

int PTP2_Api_getPriority1(ProbeApi* api, std::uint8_t* out) {
  return defaultGetter(api, out, [](const PTP2_DefaultDS_T& ds) { return ds.priority1; });
}

int PTP2_Api_setPriority1(ProbeApi* api, std::uint8_t value) {
  return eventOrDirect(api, kEnvPriority1, 0, value, [&] {
    api->env.defaultDS.priority1 = value;
    return true;
  });
}

int PTP2_Api_getPriority2(ProbeApi* api, std::uint8_t* out) {
  return defaultGetter(api, out, [](const PTP2_DefaultDS_T& ds) { return ds.priority2; });
}

int PTP2_Api_setPriority2(ProbeApi* api, std::uint8_t value) {
  return eventOrDirect(api, kEnvPriority2, 0, value, [&] {
    api->env.defaultDS.priority2 = value;
    return true;
  });
}

int PTP2_Api_getDomain(ProbeApi* api, std::uint8_t* out) {
  return defaultGetter(api, out, [](const PTP2_DefaultDS_T& ds) { return ds.domainNumber; });
}

int PTP2_Api_setDomain(ProbeApi* api, std::uint8_t value) {
  api->env.defaultDS.domainNumber = value;
  return 1;
}

int PTP2_Api_getSlaveOnly(ProbeApi* api, std::uint8_t* out) {
  return defaultGetter(api, out, [](const PTP2_DefaultDS_T& ds) { return ds.slaveOnly; });
}

int PTP2_Api_setSlaveOnly(ProbeApi* api, std::uint8_t value) {
  return eventOrDirect(api, kEnvSlaveOnly, 0, value, [&] {
    api->env.defaultDS.slaveOnly = value;
    return true;
  });
}

int PTP2_Api_getClockQuality(ProbeApi* api, std::uint8_t* clockClass, std::uint8_t* clockAccuracy,
                             std::uint16_t* offsetScaledLogVariance) {
  if (!initialised(api) || clockClass == nullptr || clockAccuracy == nullptr || offsetScaledLogVariance == nullptr) {
    return 0;
  }
  const PTP2_ClockQuality_T& q = api->env.defaultDS.clockQuality;
  *clockClass = q.clockClass;
  *clockAccuracy = q.clockAccuracy;
  *offsetScaledLogVariance = q.offsetScaledLogVariance;
  return 1;
}

int PTP2_Api_getPortState(ProbeApi* api, std::uint16_t port, std::uint8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.portDS.portState; });
}

int PTP2_Api_getNetworkProtocol(ProbeApi* api, std::uint16_t port, std::uint16_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.networkProtocol; });
}

int PTP2_Api_setNetworkProtocol(ProbeApi* api, std::uint16_t port, std::uint16_t value) {
  return portEventOrDirect(api, kEnvNetworkProtocol, port, value, [&](PTP2_Port_T& p) { p.networkProtocol = value; });
}

int PTP2_Api_getAnnounceInterval(ProbeApi* api, std::uint16_t port, std::int8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.portDS.logAnnounceInterval; });
}

int PTP2_Api_setAnnounceInterval(ProbeApi* api, std::uint16_t port, std::int8_t value) {
  // The cast to an unsigned byte keeps the sign from spreading over the 32-bit event value: an
  // interval of -3 travels as 253.
  return portEventOrDirect(api, kEnvAnnounceInterval, port, static_cast<std::uint8_t>(value),
                           [&](PTP2_Port_T& p) { PTP2_Port_T_setAnnounceInterval(&p, value); });
}

int PTP2_Api_getAnnounceReceiptTimeout(ProbeApi* api, std::uint16_t port, std::uint8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.portDS.announceReceiptTimeout; });
}

int PTP2_Api_setAnnounceReceiptTimeout(ProbeApi* api, std::uint16_t port, std::uint8_t value) {
  return portEventOrDirect(api, kEnvAnnounceReceiptTimeout, port, value,
                           [&](PTP2_Port_T& p) { PTP2_Port_T_setAnnounceReceiptTimeout(&p, value); });
}

int PTP2_Api_getSyncInterval(ProbeApi* api, std::uint16_t port, std::int8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.portDS.logSyncInterval; });
}

int PTP2_Api_setSyncInterval(ProbeApi* api, std::uint16_t port, std::int8_t value) {
  return portEventOrDirect(api, kEnvSyncInterval, port, static_cast<std::uint8_t>(value),
                           [&](PTP2_Port_T& p) { PTP2_Port_T_setSyncInterval(&p, value); });
}

int PTP2_Api_getPdelayReqInterval(ProbeApi* api, std::uint16_t port, std::int8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.portDS.logMinPdelayReqInterval; });
}

int PTP2_Api_setPdelayReqInterval(ProbeApi* api, std::uint16_t port, std::int8_t value) {
  return portEventOrDirect(api, kEnvPdelayReqInterval, port, static_cast<std::uint8_t>(value),
                           [&](PTP2_Port_T& p) { PTP2_Port_T_setPdelayReqInterval(&p, value); });
}

int PTP2_Api_getDelayMechanism(ProbeApi* api, std::uint16_t port, std::uint8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.portDS.delayMechanism; });
}

int PTP2_Api_setDelayMechanism(ProbeApi* api, std::uint16_t port, std::uint8_t value) {
  return portEventOrDirect(api, kEnvDelayMechanism, port, value,
                           [&](PTP2_Port_T& p) { PTP2_Port_T_setDelayMechanism(&p, value); });
}

int PTP2_Api_getV1HwCompatMode(ProbeApi* api, std::uint16_t port, std::uint8_t* out) {
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.v1HwCompatMode; });
}

int PTP2_Api_setV1HwCompatMode(ProbeApi* api, std::uint16_t port, std::uint8_t value) {
  return portEventOrDirect(api, kEnvV1HwCompatMode, port, value, [&](PTP2_Port_T& p) { p.v1HwCompatMode = value; });
}

int PTP2_Api_getDelayAsym(ProbeApi* api, std::uint16_t port, std::int32_t* out) {
  // Division rounds toward zero, so a negative correction reads back as it was given.
  return portGetter(api, port, out, [](const PTP2_Port_T& p) { return p.delayAsym / 65536; });
}

int PTP2_Api_setDelayAsym(ProbeApi* api, std::uint16_t port, std::int32_t nanoseconds) {
  // Only the low 16 bits count, read as a signed number. For -5 the event carries 65531, while the
  // direct path stores -5 x 65536 = -327680, the correction in units of 1/65536 ns.
  const auto ns = static_cast<std::int16_t>(nanoseconds & 0xFFFF);
  return portEventOrDirect(api, kEnvDelayAsym, port, static_cast<std::uint16_t>(ns),
                           [&](PTP2_Port_T& p) { PTP2_Port_T_setDelayAsym(&p, std::int64_t{ns} * 65536); });
}

int PTP2_Api_resetNvm(ProbeApi* api) {
  return eventOrDirect(api, kEnvResetNvm, 0, 0, [&] {
    PTP2_Env_T_resetNvm(&api->env);
    return true;
  });
}

int PTP2_Api_saveNvm(ProbeApi* api) {
  return eventOrDirect(api, kEnvSaveNvm, 0, 0, [&] {
    PTP2_Env_T_saveNvm(&api->env);
    return true;
  });
}

int PTP2_Api_setUnicastMaster(ProbeApi* api, std::uint16_t port, const std::uint8_t* clockIdentity,
                              const PortAddress& address) {
  UnicastMasterRecord record{};
  // Eight bytes are read before the running check, so clockIdentity must be valid even when the
  // port is stopped.
  std::memcpy(record.clockIdentity, clockIdentity, sizeof record.clockIdentity);
  record.address = address;
  return queueRecord(api, kEnvUnicastMaster, port, record);
}

int PTP2_Api_requestUnicast(ProbeApi* api, std::uint16_t port, std::uint32_t messageType, std::int8_t logInterval,
                            std::uint32_t duration) {
  return queueRecord(api, kEnvUnicastRequest, port, UnicastRequestRecord{messageType, logInterval, duration});
}

int PTP2_Api_cancelUnicast(ProbeApi* api, std::uint16_t port, std::uint32_t messageType) {
  return eventOnly(api, kEnvUnicastCancel, port, messageType);
}

void injectCommandLine(ProbeApi* api, const char* text, std::uint32_t length, std::uint8_t) {
  if (!running(api) || text == nullptr) {
    return;
  }
  // One byte more than the text for the closing NUL. The text is copied because the line runs
  // later, in the dispatcher thread.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(std::size_t{length} + 1));
  if (copy == nullptr) {
    return;
  }
  std::memcpy(copy, text, length);
  copy[length] = 0;
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, kEnvCommandLine);
  PTP2_Message_set(&event.message, copy, length + 1, 0, 0, 0);
  // The buffer holds length + 1 bytes, but the data length is set back so that the NUL does not
  // count as part of the line.
  event.message.dataLength = length;
  if (PTP2_Api_postEvent(api, &event) == 0) {
    std::free(copy);
    return;
  }
  // PTP2_Api_postEvent does not wake the dispatcher before the tick count has begun, so a line
  // injected at start-up needs this wake-up.
  api->env.deps.flags.wakeDispatcher();
}

}  // namespace probe
