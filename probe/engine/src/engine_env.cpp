/*
 * Runs the PTP environment as a queue of events: each is dispatched to the clock data, to the
 * engine or to one port, and its message is then freed. A best-master decision asked for meanwhile
 * runs before the next event, and a requested re-initialisation waits until the queue is empty.
 * Time arrives as tick events that may cover many milliseconds, so stretches without an expiry are
 * counted down in one step. Ports sit in one of two arrays, up or down, and a link change moves
 * them across. Initialisation has to come first, since it creates the queue, the arrays and the
 * ports.
 */
#include "probe/engine_env.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine_internal.h"
#include "probe/bmc.h"
#include "probe_build_traits.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"

namespace probe {

namespace {

constexpr std::uint32_t kEnvTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_ENVIRONMENT;   // 0x40000001
constexpr std::uint32_t kEnvError = PTP2_DEBUG_ERROR | PTP2_DEBUG_ENVIRONMENT;  // 0xE0000001
constexpr std::uint32_t kEnvWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_ENVIRONMENT;
constexpr std::uint32_t kEnvGeneral = PTP2_DEBUG_INFO | PTP2_DEBUG_GENERAL;  // 0x40000020
constexpr std::uint32_t kInitialDebugMask = PTP2_DEBUG_INFO;                 // 0x40000000
// The largest int8 value, used as the start of a minimum search; if it is still there afterwards,
// no enabled port with a smaller interval is up.
constexpr std::int8_t kNoAnnounceInterval = 127;
constexpr std::int8_t kDefaultDecisionInterval = 1;

// Port numbers start at 1 and index the arrays as number - 1, so 0 is refused. With numberPorts at
// 0 every number is refused.
bool inRange(const PTP2_Env_T& env, std::uint32_t number) { return number >= 1 && number <= env.numberPorts; }

void clearEBest(PTP2_Env_T& env) {
  // eBest shares the buffer of a port's Er-best; the port frees it.
  PTP2_Message_init(&env.eBest);
  // The identity goes back to the unset pattern together with the message, so a stale receiver is
  // not paired with the next best message.
  std::memset(env.eBestPortId, detail::kUnsetIdentityByte, sizeof env.eBestPortId);
}

void takeEBest(PTP2_Env_T& env, const PTP2_Port_T& port) {
  PTP2_Message_copy(&env.eBest, &port.erBest);
  const PTP2_PortIdentity_T& id = port.portDS.portIdentity;
  std::memcpy(env.eBestPortId, id.clockIdentity, 8);
  // The port number is stored high byte first in bytes 8 and 9, so port 258 becomes 1, 2.
  // eBestReceiver puts it together the same way.
  env.eBestPortId[8] = static_cast<std::uint8_t>(id.portNumber >> 8);
  env.eBestPortId[9] = static_cast<std::uint8_t>(id.portNumber);
}

PTP2_PortIdentity_T eBestReceiver(const PTP2_Env_T& env) {
  PTP2_PortIdentity_T id{};
  std::memcpy(id.clockIdentity, env.eBestPortId, 8);
  id.portNumber = static_cast<std::uint16_t>(env.eBestPortId[8] << 8 | env.eBestPortId[9]);
  return id;
}

template <class F>
void forEachUpPort(PTP2_Env_T& env, F f) {
  // Ports with the link down are not visited. The null test turns the walk into a no-op after a
  // failed allocation or after the ports were destroyed.
  for (std::uint16_t i = 0; env.ports != nullptr && i < env.numberPorts; ++i) {
    if (env.ports[i] != nullptr) {
      f(*env.ports[i]);
    }
  }
}

void initDataSets(PTP2_Env_T& env) {
  PTP2_CurrentDS_T_init(&env.currentDS);
  // The default data set has to be filled before the parent data set, which is initialised from
  // it.
  PTP2_DefaultDS_T_init(&env, &env.defaultDS);
  PTP2_ParentDS_T_init(&env.parentDS, &env.defaultDS);
  PTP2_TimePropertiesDS_T_update(&env, &env.timePropertiesDS);
}

// The record an event carries in its message buffer, when it holds a whole one.
template <class Record>
const Record* recordOf(const PTP2_EnvEvent_T& event) {
  if (event.message.buffer == nullptr || event.message.length < sizeof(Record)) {
    return nullptr;
  }
  return reinterpret_cast<const Record*>(event.message.buffer);
}

void handlePortEnable(PTP2_Env_T& env, const PTP2_EnvEvent_T& event) {
  if (!inRange(env, event.id)) {
    return;
  }
  const auto enable = static_cast<std::uint8_t>(event.value);
  PTP2_Port_T* up = env.ports[event.id - 1];
  // A port whose link is down gets no events here, just the new flag. PTP2_Env_T_setLinkState
  // reads that flag when the link returns.
  PTP2_Port_T* port = up != nullptr ? up : env.downPorts[event.id - 1];
  if (up != nullptr) {
    if (enable != 0) {
      PTP2_Port_T_post(up, PTP2_PORTEV_DESIGNATED_ENABLED);
      PTP2_Port_T_post(up, PTP2_PORTEV_LISTENING);
    } else {
      PTP2_Port_T_post(up, PTP2_PORTEV_DESIGNATED_DISABLED);
    }
    PTP2_Port_T_processEvents(up);
  }
  if (port != nullptr) {
    PTP2_Port_T_setEnabled(port, enable);
  }
  // The decision interval is the smallest among the enabled up ports, so it is worked out again
  // after the flag has changed, not before.
  PTP2_Env_T_startStateDecisionTimer(&env);
}

void runRequestedStateDecision(PTP2_Env_T& env) {
  if (env.stateDecisionRequested != 0) {
    PTP2_DEBUG(kEnvTrace, "ENV: State Decision Event is processed (BMC Algorithm)\n");
    // Cleared before the decision runs, so that a request made during it is kept for the next
    // round instead of being wiped.
    env.stateDecisionRequested = 0;
    PTP2_Env_T_stateDecision(&env);
  }
}

void tickOnce(PTP2_Env_T& env) {
  // Ticks alternate between two jobs. Phase 0 counts the timers down and phase 1 collects transmit
  // timestamps, so a timer moves once every two 1 ms ticks.
  if (env.tickPhase == 0) {
    forEachUpPort(env, [](PTP2_Port_T& port) { PTP2_Port_T_tick(&port); });
    if (PTP2_Timer_T_tick(&env.stateDecisionTimer) != 0) {
      PTP2_Env_T_requestStateDecision(&env);
    }
  } else {
    env.deps.engine.collectTxTimestamps();
  }
  env.tickPhase = env.tickPhase == 0 ? 1 : 0;
}

// Port ticks among the next `ticks` 1 ms ticks, from the current phase.
std::uint32_t portTicksAmong(const PTP2_Env_T& env, std::uint32_t ticks) {
  // Five ticks from phase 0 hold port ticks at the first, third and fifth, (5 + 1) / 2 = 3. From
  // phase 1 they hold two, 5 / 2.
  return env.tickPhase == 0 ? (ticks + 1) / 2 : ticks / 2;
}

// 1 ms ticks up to the port tick on which a timer with `remaining` port ticks expires.
std::uint32_t ticksUntil(const PTP2_Env_T& env, std::uint32_t remaining) {
  // A running timer with nothing remaining still needs one port tick to expire, so it counts as 1.
  const std::uint64_t portTicks = remaining > 0 ? remaining : 1;
  // With 3 port ticks remaining, phase 0 gives 2 * 3 - 1 = 5 ticks and phase 1 gives 6, because a
  // collecting tick comes first. The sum is done in 64 bits since doubling can exceed 32.
  const std::uint64_t ticks = env.tickPhase == 0 ? 2 * portTicks - 1 : 2 * portTicks;
  // Capped one below kNoExpiry, so that a very long timer is still told apart from no running
  // timer.
  return ticks < kNoExpiry ? static_cast<std::uint32_t>(ticks) : kNoExpiry - 1;
}

// A countdown whose expiry only draws its own next interval: the Delay_Req timer of a port that
// follows its master end to end (the packet engine sends the Delay_Req).
bool onlyRedraws(const PTP2_Port_T& port, unsigned timer) {
  // Such an expiry still has to run as a whole tick to draw the interval; it merely does not count
  // as work in PTP2_Env_T_ticksToNextWork.
  return timer == kTimerDelayReq && port.portDS.portState == PTP2_STATE_SLAVE &&
         port.portDS.delayMechanism == PTP2_DELAY_E2E;
}

// Every countdown a tick counts down, and whether its expiry only draws its own next interval.
template <class Env, class F>
void forEachCountdown(Env& env, F f) {
  // Has to cover the same timers that tickOnce counts down. One left out would be missed both in
  // the search for the next expiry and in the quiet countdown, and would expire late.
  for (std::uint16_t i = 0; env.ports != nullptr && i < env.numberPorts; ++i) {
    PTP2_Port_T* port = env.ports[i];
    if (port == nullptr) {
      continue;
    }
    for (unsigned t = 0; t < kPortTimers; ++t) {
      f(port->timers[t], onlyRedraws(*port, t));
    }
    // The hold timer counts just in mode 2, the automatic one, so in other modes it must not
    // shorten the quiet stretch.
    if (port->v1HwCompatMode == 2) {
      f(port->v1HwCompatHoldTimer, false);
    }
  }
  f(env.stateDecisionTimer, false);
}

std::uint32_t ticksToNext(const PTP2_Env_T& env, bool redrawsToo) {
  // Stays at kNoExpiry when no timer that counts is running, which lets the caller treat the whole
  // batch as quiet.
  std::uint32_t next = kNoExpiry;
  forEachCountdown(env, [&env, &next, redrawsToo](const PTP2_Timer_T& timer, bool redraws) {
    if (timer.running != 0 && (redrawsToo || !redraws)) {
      const std::uint32_t t = ticksUntil(env, timer.remaining);
      next = t < next ? t : next;
    }
  });
  return next;
}

// `ticks` ticks on none of which a timer expires: the countdowns go down by the port ticks among
// them, and the transmit timestamps are collected once if a collecting tick is among them.
void tickQuietly(PTP2_Env_T& env, std::uint32_t ticks) {
  const std::uint32_t portTicks = portTicksAmong(env, ticks);
  forEachCountdown(env, [portTicks](PTP2_Timer_T& timer, bool) {
    if (timer.running != 0) {
      // Subtracting no more than what remains stops at 0; the unsigned count would otherwise wrap
      // round to a huge value.
      timer.remaining -= portTicks < timer.remaining ? portTicks : timer.remaining;
    }
  });
  if (ticks - portTicks > 0) {
    env.deps.engine.collectTxTimestamps();
  }
  // An odd number of ticks flips the phase and an even one keeps it, just as the same number of
  // single ticks would.
  env.tickPhase = static_cast<std::uint8_t>((env.tickPhase + ticks) % 2);
}

void handleTick(PTP2_Env_T& env, std::uint32_t ticks) {
  // A tick event with value 0 counts as one tick.
  ticks = ticks > 0 ? ticks : 1;
  env.ticksRun += ticks;
  while (ticks > 0) {
    // The last tick runs whole; the ones before the next expiry only count down.
    const std::uint32_t next = ticks > 1 ? PTP2_Env_T_ticksToNextExpiry(&env) : 1;
    if (next > 1) {
      // When the next expiry lies beyond the batch, all its ticks are quiet and the loop ends
      // without a whole one.
      const std::uint32_t quiet = next - 1 < ticks ? next - 1 : ticks;
      tickQuietly(env, quiet);
      ticks -= quiet;
      if (ticks == 0) {
        break;
      }
    }
    tickOnce(env);
    --ticks;
    // The decision a tick asked for comes before the ticks after it, as between two tick events.
    if (ticks > 0) {
      runRequestedStateDecision(env);
    }
  }
}

// The events addressed to one port; a port that does not exist makes them do nothing.
void handlePortEvent(PTP2_Env_T& env, PTP2_EnvEvent_T& event) {
  // This lookup also finds ports whose link is down, so settings reach them before they come up.
  PTP2_Port_T* port = PTP2_Env_T_getPort(&env, static_cast<std::uint16_t>(event.id));
  if (port == nullptr) {
    return;
  }
  const std::uint32_t v = event.value;
  switch (event.eventType) {
    case kEnvNetworkProtocol:
      port->networkProtocol = v;
      break;
    case kEnvAnnounceInterval:
      // Negative intervals travel as unsigned values, and the narrowing brings the sign back:
      // 0xFFFFFFFD becomes -3.
      PTP2_Port_T_setAnnounceInterval(port, static_cast<std::int8_t>(v));
      break;
    case kEnvAnnounceReceiptTimeout:
      PTP2_Port_T_setAnnounceReceiptTimeout(port, static_cast<std::uint8_t>(v));
      break;
    case kEnvSyncInterval:
      PTP2_Port_T_setSyncInterval(port, static_cast<std::int8_t>(v));
      break;
    case kEnvPdelayReqInterval:
      PTP2_Port_T_setPdelayReqInterval(port, static_cast<std::int8_t>(v));
      break;
    case kEnvDelayMechanism:
      PTP2_Port_T_setDelayMechanism(port, v);
      break;
    case kEnvV1HwCompatMode:
      port->v1HwCompatMode = v;
      break;
    case kEnvDelayAsym:
      // The low 16 bits are read as a signed number and scaled by 65536: 0xFFFB is -5 and gives
      // -327680. Multiplying in 64 bits keeps the sign and leaves room for the full range.
      PTP2_Port_T_setDelayAsym(port, std::int64_t{static_cast<std::int16_t>(v & 0xFFFF)} * 65536);
      break;
    case kEnvGrandmasterCheck:
      PTP2_Port_T_refreshGrandmasterMac(port);
      break;
    case kEnvUnicastMaster:
      if (const auto* r = recordOf<UnicastMasterRecord>(event)) {
        PTP2_Port_T_setUnicastMaster(port, r->clockIdentity, r->address);
      }
      break;
    case kEnvUnicastRequest:
      if (const auto* r = recordOf<UnicastRequestRecord>(event)) {
        // The layer-2 probe only sets its intervals and timers; the IP probes ask the grandmaster
        // in unicast mode and only set them in multicast mode (the clock's profile byte).
        const std::uint8_t localOnly = BuildTraits::kModeFromProfile ? (env.deps.clock.profile != 0 ? 1 : 0) : 1;
        PTP2_Port_T_requestUnicast(port, r->messageType, r->logInterval, r->duration, localOnly);
      }
      break;
    case kEnvUnicastCancel:
      PTP2_Port_T_cancelUnicast(port, v);
      break;
    default:
      break;
  }
}

void handleEvent(PTP2_Env_T& env, PTP2_EnvEvent_T& event) {
  const std::uint32_t v = event.value;
  switch (event.eventType) {
    case kEnvTick:
      handleTick(env, v);
      break;
    case kEnvCommandLine:
      if (event.message.buffer != nullptr && env.commandLine) {
        // The text is passed with its length, so the handler does not have to rely on a
        // terminating zero.
        env.commandLine(env, reinterpret_cast<const char*>(event.message.buffer), event.message.dataLength);
      }
      break;
    case kEnvPortEnable:
      handlePortEnable(env, event);
      break;
    case kEnvLinkState:
      if (inRange(env, event.id)) {
        PTP2_Env_T_setLinkState(&env, static_cast<std::uint16_t>(event.id), static_cast<std::uint8_t>(v));
        // A link change alters the set of up ports, and with it possibly the smallest announce
        // interval that sets the timer.
        PTP2_Env_T_startStateDecisionTimer(&env);
      }
      break;
    case kEnvSlaveOnly:
      env.defaultDS.slaveOnly = static_cast<std::uint8_t>(v);
      break;
    case kEnvPriority1:
      env.defaultDS.priority1 = static_cast<std::uint8_t>(v);
      break;
    case kEnvPriority2:
      env.defaultDS.priority2 = static_cast<std::uint8_t>(v);
      break;
    case kEnvDithering:
      env.deps.engine.setDithering(static_cast<std::uint8_t>(v));
      break;
    case kEnvDomain:
      PTP2_DefaultDS_T_setDomain(&env, &env.defaultDS, static_cast<std::uint8_t>(v));
      break;
    case kEnvResetNvm:
      PTP2_Env_T_resetNvm(&env);
      break;
    case kEnvSaveNvm:
      PTP2_Env_T_saveNvm(&env);
      break;
    case kEnvActiveEngine:
      env.deps.engine.setActiveEngine(static_cast<std::uint16_t>(v));
      break;
    case kEnvFrame: {
      PTP2_Port_T* port = PTP2_Env_T_getEnabledPort(&env, static_cast<std::uint16_t>(event.id));
      // A frame is accepted just for a port whose link is up; otherwise it is dropped with a
      // warning, and the caller frees its buffer.
      if (port == nullptr) {
        PTP2_DEBUG(kEnvWarning, "ENV: No PTP Port instance for the respective port found\n");
      } else if (env.messaging.receiveFrame(*port, event.message) != 0) {
        // The port's own events run at once when the receiver returns non-zero, so their effects
        // are in place before the next environment event.
        PTP2_Port_T_processEvents(port);
      }
      break;
    }
    // These types must match the cases in handlePortEvent. One listed only there would end up in
    // the error below, and one listed only here would be ignored without a message.
    case kEnvNetworkProtocol:
    case kEnvAnnounceInterval:
    case kEnvAnnounceReceiptTimeout:
    case kEnvSyncInterval:
    case kEnvPdelayReqInterval:
    case kEnvDelayMechanism:
    case kEnvV1HwCompatMode:
    case kEnvDelayAsym:
    case kEnvGrandmasterCheck:
    case kEnvUnicastMaster:
    case kEnvUnicastRequest:
    case kEnvUnicastCancel:
      handlePortEvent(env, event);
      break;
    default:
      PTP2_DEBUG(kEnvError, "ENV: Environment event not defined\n");
      break;
  }
}

}  // namespace

int PTP2_Env_T_put(PTP2_Env_T* env, const PTP2_EnvEvent_T* event) { return PTP2_EnvQueue_put(&env->queue, event, 0); }

void PTP2_DefaultDS_T_init(PTP2_Env_T* env, PTP2_DefaultDS_T* ds) {
  const ProbeClockItf& clock = env->deps.clock;
  *ds = PTP2_DefaultDS_T{};
  ds->twoStepFlag = clock.PTP2_ClockItf_T_isTwoStep();
  std::memcpy(ds->clockIdentity, clock.clockIdentity, 8);
  ds->numberPorts = clock.PTP2_ClockItf_T_getNumberPorts();
  clock.PTP2_ClockItf_T_getClockQuality(&ds->clockQuality.clockClass, &ds->clockQuality.clockAccuracy,
                                        &ds->clockQuality.offsetScaledLogVariance);
  // A lower priority value wins in PTP, so 255 together with slaveOnly below makes this the least
  // likely master.
  ds->priority1 = 255;
  ds->priority2 = 255;
  // Set through the function rather than by assignment, so that the clock gets the same domain as
  // the data set.
  PTP2_DefaultDS_T_setDomain(env, ds, 0);
  ds->slaveOnly = 1;
}

void PTP2_DefaultDS_T_setDomain(PTP2_Env_T* env, PTP2_DefaultDS_T* ds, std::uint8_t domain) {
  ds->domainNumber = domain;
  env->deps.clock.PTP2_ClockItf_T_setDomain(domain);
}

void PTP2_TimePropertiesDS_T_update(PTP2_Env_T* env, PTP2_TimePropertiesDS_T* tp) {
  const ProbeClockItf& clock = env->deps.clock;
  tp->currentUtcOffset = clock.PTP2_ClockItf_T_getUtcOffset();
  tp->currentUtcOffsetValid = clock.PTP2_ClockItf_T_isUtcOffsetValid();
  tp->leap59 = clock.PTP2_ClockItf_T_getLeap59();
  tp->leap61 = clock.PTP2_ClockItf_T_getLeap61();
  tp->timeTraceable = clock.PTP2_ClockItf_T_isTimeTraceable();
  tp->frequencyTraceable = clock.PTP2_ClockItf_T_isFrequencyTraceable();
  tp->ptpTimescale = clock.PTP2_ClockItf_T_isPtpTimescale();
  tp->timeSource = clock.PTP2_ClockItf_T_getTimeSource();
}

void PTP2_Env_T_init(PTP2_Env_T* env) {
  ProbeEnv& deps = env->deps;
  PTP2_Debug_setMask(kInitialDebugMask);
  deps.clock.PTP2_ClockItf_T_init();
  deps.clock.PTP2_Debug_init();
  clearEBest(*env);
  env->reinitKey = 0;
  env->reinitRequested = 0;
  env->stateDecisionRequested = 0;
  env->tickPhase = 0;
  PTP2_EnvQueue_init(&env->queue);
  PTP2_Bmc_T_init(&env->bmc, env);
  // The data sets are read from the clock, so the clock has to be initialised before them.
  initDataSets(*env);
  env->numberPorts = deps.clock.PTP2_ClockItf_T_getNumberPorts();
  // The trailing parentheses set every entry to null, which the rest of the code reads as an empty
  // slot.
  env->ports = new (std::nothrow) PTP2_Port_T*[env->numberPorts]();
  env->downPorts = new (std::nothrow) PTP2_Port_T*[env->numberPorts]();
  if (env->ports == nullptr || env->downPorts == nullptr) {
    PTP2_DEBUG(kEnvError, "ENV: PTP Environment ERROR->couldn't allocate memory for ports\n");
    delete[] env->ports;
    delete[] env->downPorts;
    env->ports = nullptr;
    env->downPorts = nullptr;
    // With no ports counted, range checks refuse every number, so later events for a port do not
    // touch the null arrays.
    env->numberPorts = 0;
    return;
  }
  for (std::uint16_t n = 1; n <= env->numberPorts; ++n) {
    // New ports are placed in downPorts and become up through PTP2_Env_T_setLinkState.
    PTP2_Env_T_addPort(env, n);
  }
  // The ports just added are all down, so the timer starts with the default log interval of 1.
  PTP2_Env_T_startStateDecisionTimer(env);
  deps.clock.PTP2_ClockItf_T_start();
  deps.stack.timestampItfStart();
  deps.stack.portItfInit();
  PTP2_Env_T_postEventToAllPorts(env, PTP2_PORTEV_LISTENING);
  PTP2_DEBUG(kEnvGeneral, "ENV: PTP Environment initialized\n");
}

void PTP2_Env_T_reinit(PTP2_Env_T* env) {
  ProbeEnv& deps = env->deps;
  PTP2_Timer_T_clean(&env->stateDecisionTimer);
  clearEBest(*env);
  deps.clock.PTP2_ClockItf_T_reinit();
  deps.stack.timestampItfInit();
  deps.clock.PTP2_ClockItf_T_resetServo();
  initDataSets(*env);
  env->reinitRequested = 0;
  env->stateDecisionRequested = 0;
  const std::uint16_t key = env->reinitKey;
  // Key 1 brings back the stored configuration. This has to follow initDataSets, which has just
  // put the defaults in place, such as 255 for both priorities.
  if (key == 1) {
    const DefaultDsConfig& stored = deps.clock.defaultDsConfig;
    env->defaultDS.priority1 = stored.priority1;
    env->defaultDS.priority2 = stored.priority2;
    PTP2_DefaultDS_T_setDomain(env, &env->defaultDS, stored.domainNumber);
    env->defaultDS.slaveOnly = stored.slaveOnly;
  }
  const std::uint16_t ports = deps.clock.PTP2_ClockItf_T_getNumberPorts();
  // Bounded by the clock's current count and by the size the arrays were given at initialisation,
  // so a larger count cannot run past their end.
  for (std::uint16_t i = 0; env->ports != nullptr && i < ports && i < env->numberPorts; ++i) {
    PTP2_Port_T* port = env->ports[i] != nullptr ? env->ports[i] : env->downPorts[i];
    if (port == nullptr) {
      continue;
    }
    // Read before the port is re-initialised. With key 1 the flag survives; with other keys the
    // port keeps whatever its own re-initialisation left.
    const std::uint8_t enabled = port->enabled;
    PTP2_Port_T_reinit(port, key);
    if (key == 1) {
      port->enabled = enabled;
    }
  }
  PTP2_Env_T_startStateDecisionTimer(env);
  PTP2_Env_T_postEventToAllPorts(env, PTP2_PORTEV_LISTENING);
  // Every up port was just told to listen, so the disabled ones get a further event that takes
  // them out of service again.
  forEachUpPort(*env, [](PTP2_Port_T& port) {
    if (port.enabled == 0) {
      PTP2_Port_T_post(&port, PTP2_PORTEV_DESIGNATED_DISABLED);
    }
  });
  env->reinitKey = 0;
  PTP2_DEBUG(kEnvGeneral, "ENV: PTP Environment re-initialized\n");
}

void PTP2_Env_T_destroy(PTP2_Env_T* env) {
  ProbeEnv& deps = env->deps;
  deps.stack.portItfClose();
  deps.stack.timestampItfDestroy();
  deps.clock.PTP2_ClockItf_T_destroy();
  deps.clock.PTP2_ClockItf_T_freeDescription();
  PTP2_Env_T_destroyPorts(env);
  PTP2_Bmc_T_clean(&env->bmc);
  PTP2_Timer_T_clean(&env->stateDecisionTimer);
  PTP2_EnvQueue_destroy(&env->queue);
  // Resetting eBest after the ports are gone is fine, because it just forgets the shared buffer
  // and does not read or free it.
  clearEBest(*env);
}

void PTP2_Env_T_processEvents(PTP2_Env_T* env) {
  // A null environment or a queue that was not set up makes the call do nothing.
  if (env == nullptr || env->queue.initialised == 0) {
    return;
  }
  // Events that a handler adds to the queue are taken in the same call, so the loop ends only when
  // nothing is left.
  while (PTP2_EnvQueue_isEmpty(&env->queue) == 0) {
    PTP2_EnvEvent_T event;
    if (PTP2_EnvQueue_get(&env->queue, &event) != 0) {
      handleEvent(*env, event);
      // Command texts, frames and records are released here, whatever their handler did.
      PTP2_Message_free(&event.message);
    }
    runRequestedStateDecision(*env);
  }
  // Done after the loop, so that no handler is still working with a port or data set when these
  // are reset.
  if (env->reinitRequested != 0) {
    PTP2_Env_T_reinit(env);
  }
}

void PTP2_Env_T_requestReinit(PTP2_Env_T* env, std::uint16_t key) {
  // One request is held at a time: a second one before it is served replaces the key.
  env->reinitKey = key;
  env->reinitRequested = 1;
}

// Setting a flag merges several requests made during one event into a single decision.
void PTP2_Env_T_requestStateDecision(PTP2_Env_T* env) { env->stateDecisionRequested = 1; }

void PTP2_Env_T_stateDecision(PTP2_Env_T* env) {
  // eBest may point into a port's old Er-best, so it is dropped before the ports compute new ones.
  clearEBest(*env);
  PTP2_DEBUG(kEnvTrace, "ENV: Compute Er-Best for each port\n");
  forEachUpPort(*env, [](PTP2_Port_T& port) { PTP2_Port_T_computeErBest(&port); });
  PTP2_DEBUG(kEnvTrace, "ENV: Compute E-Best\n");
  forEachUpPort(*env, [env](PTP2_Port_T& port) {
    if (port.erBest.buffer == nullptr || port.erBest.data == nullptr) {
      return;
    }
    // The first up port with a usable Er-best is taken without comparison; later ports have to
    // beat it.
    if (env->eBest.buffer == nullptr && env->eBest.data == nullptr) {
      takeEBest(*env, port);
      return;
    }
    PTP2_BmcCompareData_T a;
    PTP2_BmcCompareData_T b;
    // A message that cannot be turned into comparison data leaves the present best in place.
    if (PTP2_Bmc_T_announceToCompareData(&a, env->eBest, eBestReceiver(*env)) == 0 ||
        PTP2_Bmc_T_announceToCompareData(&b, port.erBest, port.portDS.portIdentity) == 0) {
      return;
    }
    // A is the best so far and B the port being visited. Only a better B replaces it, so on the
    // other results the earlier port keeps its place.
    const int r = PTP2_Bmc_T_compareDataSets(a, b);
    switch (r) {
      case kBmcBBetter:
      case kBmcBBetterTopology:
        takeEBest(*env, port);
        break;
      case kBmcABetter:
      case kBmcABetterTopology:
      case 5:
      case kBmcError1:
      case kBmcError2:
        break;
      default:
        PTP2_DEBUG(kEnvError, "ENV: Compute E Best: return value not processed: %d\n", r);
        break;
    }
  });
  PTP2_DEBUG(kEnvTrace, "ENV: Best Master Clock algorithm\n");
  if (env->eBest.buffer != nullptr) {
    forEachUpPort(*env, [env](PTP2_Port_T& port) {
      // A port that has heard no usable Announce is passed over, even though another port supplied
      // the best one.
      if (port.erBest.buffer != nullptr) {
        PTP2_Bmc_T_stateDecision(&env->bmc, &port);
      }
    });
  } else {
    PTP2_Bmc_T_updateM1M2(&env->bmc);
    PTP2_DEBUG(kEnvTrace, "ENV: No Announce Message available, update datasets\n");
  }
  // Waits until the decision has been made for all ports, so the events it may have left are
  // handled against finished data sets.
  forEachUpPort(*env, [](PTP2_Port_T& port) { PTP2_Port_T_processEvents(&port); });
}

PTP2_Port_T* PTP2_Env_T_getPort(PTP2_Env_T* env, std::uint16_t number) {
  if (!inRange(*env, number) || env->ports == nullptr) {
    return nullptr;
  }
  PTP2_Port_T* up = env->ports[number - 1];
  // The up array comes first and the down array is the fallback. The port's own number has to
  // match its slot, otherwise null is returned.
  if (up != nullptr && up->portNumber == number) {
    return up;
  }
  PTP2_Port_T* down = env->downPorts[number - 1];
  return down != nullptr && down->portNumber == number ? down : nullptr;
}

PTP2_Port_T* PTP2_Env_T_getEnabledPort(PTP2_Env_T* env, std::uint16_t number) {
  if (!inRange(*env, number) || env->ports == nullptr) {
    return nullptr;
  }
  PTP2_Port_T* up = env->ports[number - 1];
  // Being up is the only condition: the port's enabled flag is not tested, so a port with it
  // cleared is still returned.
  return up != nullptr && up->portNumber == number ? up : nullptr;
}

void PTP2_Env_T_setLinkState(PTP2_Env_T* env, std::uint16_t number, std::uint8_t up) {
  if (!inRange(*env, number) || env->ports == nullptr) {
    PTP2_DEBUG(kEnvError, "ENV: Cannot enable port; port number out of range: %d\n", number);
    return;
  }
  // References to the two slots, so that the assignments below move the port between the arrays
  // themselves. Its pointer is then in just one of them.
  PTP2_Port_T*& upEntry = env->ports[number - 1];
  PTP2_Port_T*& downEntry = env->downPorts[number - 1];
  if (up == 0) {
    if (upEntry == nullptr) {
      return;
    }
    PTP2_Port_T_post(upEntry, PTP2_PORTEV_INITIALIZE);
    // The port processes its initialise event while still in the up array, and is moved out
    // afterwards. A repeated link-down finds the slot empty and returns earlier.
    PTP2_Port_T_processEvents(upEntry);
    downEntry = upEntry;
    upEntry = nullptr;
    PTP2_DEBUG(kEnvTrace, "ENV: LinkDown port %d\n", number);
    return;
  }
  if (downEntry == nullptr) {
    return;
  }
  // The reverse order on link-up: the port is moved first, so that walks over the up ports include
  // it while its events run.
  upEntry = downEntry;
  downEntry = nullptr;
  PTP2_Port_T_post(upEntry, PTP2_PORTEV_INITIALIZE);
  PTP2_Port_T_post(upEntry, PTP2_PORTEV_LISTENING);
  if (upEntry->enabled == 0) {
    // Posted last so that a port disabled while its link was down does not stay in listening after
    // the link returns.
    PTP2_Port_T_post(upEntry, PTP2_PORTEV_DESIGNATED_DISABLED);
  }
  PTP2_Port_T_processEvents(upEntry);
  PTP2_DEBUG(kEnvTrace, "ENV: LinkUp port %d\n", number);
}

void PTP2_Env_T_postEventToAllPorts(PTP2_Env_T* env, std::uint32_t portEvent) {
  forEachUpPort(*env, [portEvent](PTP2_Port_T& port) {
    PTP2_Port_T_post(&port, portEvent);
    PTP2_Port_T_processEvents(&port);
  });
}

int PTP2_Env_T_addPort(PTP2_Env_T* env, std::uint16_t number) {
  if (!inRange(*env, number) || env->downPorts == nullptr) {
    return 0;
  }
  PTP2_Port_T* port = PTP2_Port_T_new(env, number);
  // A failed creation leaves the slot null, and the rest of the code skips that port number.
  if (port == nullptr) {
    return 0;
  }
  env->downPorts[number - 1] = port;
  return 1;
}

void PTP2_Env_T_startStateDecisionTimer(PTP2_Env_T* env) {
  std::int8_t smallest = kNoAnnounceInterval;
  forEachUpPort(*env, [&smallest](PTP2_Port_T& port) {
    // Disabled ports do not count. With two enabled ports at 1 and -3 the result is -3, so
    // decisions follow the faster port.
    if (port.enabled != 0 && port.portDS.logAnnounceInterval < smallest) {
      smallest = port.portDS.logAnnounceInterval;
    }
  });
  if (smallest == kNoAnnounceInterval) {
    smallest = kDefaultDecisionInterval;
  }
  timerInit(&env->stateDecisionTimer, logIntervalToMs(smallest), 0);
  PTP2_Timer_T_start(&env->stateDecisionTimer);
}

// handleTick relies on this variant: an expiry that merely redraws its interval must still run as
// a whole tick, or its timer would sit at 0.
std::uint32_t PTP2_Env_T_ticksToNextExpiry(const PTP2_Env_T* env) { return ticksToNext(*env, true); }

std::uint32_t PTP2_Env_T_ticksToNextWork(const PTP2_Env_T* env) { return ticksToNext(*env, false); }

void PTP2_Env_T_resetNvm(PTP2_Env_T* env) { env->deps.clock.PTP2_ClockItf_T_initDsConfig(); }

void PTP2_Env_T_saveNvm(PTP2_Env_T* env) {
  ProbeClockItf& clock = env->deps.clock;
  // These are the values that a re-initialisation with key 1 reads back.
  clock.defaultDsConfig = DefaultDsConfig{env->defaultDS.priority1, env->defaultDS.priority2,
                                          env->defaultDS.domainNumber, env->defaultDS.slaveOnly};
  for (std::uint16_t n = 1; n <= env->numberPorts; ++n) {
    // Finds down ports too, so the settings of a port without a link are saved as well.
    if (PTP2_Port_T* port = PTP2_Env_T_getPort(env, n)) {
      clock.PTP2_ClockItf_T_setPortDsConfig(n, &port->portDS);
    }
  }
}

void PTP2_Env_T_destroyPorts(PTP2_Env_T* env) {
  for (std::uint16_t i = 0; env->ports != nullptr && i < env->numberPorts; ++i) {
    PTP2_Port_T_free(env->ports[i]);
    // The down slot is released as well, since a port without a link is held there and not in
    // ports.
    PTP2_Port_T_free(env->downPorts[i]);
  }
  delete[] env->ports;
  delete[] env->downPorts;
  env->ports = nullptr;
  env->downPorts = nullptr;
}

void clearTimestampLists(ProbeEnv& deps) {
  deps.stack.timestampItfInit();
  deps.engine.resetTxTimestampCache();
  // The condition is fixed at compile time. This is not a template, so the call still has to
  // compile in builds where it is discarded.
  if constexpr (BuildTraits::kPerSecondSamples) {
    deps.measurement.resetSampleLists();
  }
}

}  // namespace probe
