/*
 * Runs the daemon's environment as a single event loop: each queued event is looked up by type in
 * a table built at compile time, and its handler either changes the data sets in the environment
 * or passes the request on to the engine, the stack or the modules. PTP2_Env_T_init has to come
 * first, since it creates the queue and the unicast port the handlers rely on, and
 * PTP2_Env_T_destroy takes them down again. Changes that matter to the engine's template are first
 * stored in the data sets and then collected by templateValues. A requested re-initialisation
 * waits until the queue has been worked off.
 */
#include "ptpgm/engine_env.h"

#include <array>
#include <cstdio>

#include "ptpgm/api.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/env.h"
#include "ptpgm_build_traits.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"

namespace {

using Handler = void (*)(PTP2_Env_T* env, PTP2_EnvEvent_T* event);

// Keeps the low 8 bits without a range check: 300 becomes 44.
std::uint8_t value8(const PTP2_EnvEvent_T* e) { return static_cast<std::uint8_t>(e->value); }
// Keeps the low 16 bits: 65537 becomes 1.
std::uint16_t value16(const PTP2_EnvEvent_T* e) { return static_cast<std::uint16_t>(e->value); }

// The parent data set is derived from the default one, so this has to follow a change to
// defaultDs, not precede it.
void rebuildParent(PTP2_Env_T* env) { PTP2_ParentDS_T_init(&env->parentDs, &env->defaultDs); }

// Writes the three quality fields straight into defaultDs; both callers rebuild the parent
// afterwards.
void clockQualityIntoDefaultDs(PTP2_Env_T* env) {
  PTP2_ClockQuality_T& q = env->defaultDs.clockQuality;
  PTP2_ClockItf_T_getClockQuality(&q.clockClass, &q.clockAccuracy, &q.offsetScaledLogVariance);
}

// The values are gathered at the moment of the call, so a handler must store its change before
// calling this.
void templateUpdate(PTP2_Env_T* env, std::int32_t switchMode) {
  env->deps->engine.updateTemplate(switchMode, ptpgm::templateValues(*env));
}

void templateUpdate(PTP2_Env_T* env) { templateUpdate(env, 0); }

// Ticks back on; the timer, when it sleeps for want of anything to do, starts ticking at once.
void enableTicks(PTP2_Env_T* env) {
  // The flag is set before the wake-up, so that the woken timer finds ticks already enabled.
  // Without an api there is no timer to wake.
  env->share->tickEnable = 1;
  if (env->api != nullptr) {
    env->api->shell.timerWakeup.wake();
  }
}

// An event without a buffer is ignored. Otherwise the module takes over the message and frees it;
// the event's id travels on as the interface index.
void onFrame(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  if (e->message.buffer != nullptr) {
    env->modules->receiveMulticast(env->unicastPort, &e->message, e->id);
  }
}

void onUnicastFrame(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  if (e->message.buffer != nullptr) {
    env->modules->receiveUnicast(env->unicastPort, &e->message, e->id);
  }
}

void onTick(PTP2_Env_T* env, PTP2_EnvEvent_T* /*e*/) {
  std::uint32_t now = env->deps->ticks.ticks();
  if (PTP2_Env_T_isSecondDue(env, now)) {
    // Set to now rather than advanced by one second, so a late tick shifts the ones after it. With
    // 100 ticks per second, a tick handled at 605 makes the next one due at 705.
    env->lastSecondTicks = now;
    env->modules->tick(env->unicastPort);
  }
}

void onCommand(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  if (e->message.buffer == nullptr) {
    return;
  }
  env->modules->executeCommandLine(env, reinterpret_cast<const char*>(e->message.buffer), e->message.length);
  // Freed here because executeCommandLine receives only a pointer to the text, not the message.
  PTP2_Message_free(&e->message);
}

void onAutoNegotiation(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { env->defaultDs.unicastNegotiation = value8(e); }

void onPriority1(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  // Stored first: both the parent and the template values are computed from defaultDs.
  env->defaultDs.priority1 = value8(e);
  rebuildParent(env);
  templateUpdate(env);
}

void onPriority2(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  env->defaultDs.priority2 = value8(e);
  rebuildParent(env);
  templateUpdate(env);
}

void onRefreshTimeProperties(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  PTP2_TimePropertiesDS_T_update(&env->timePropertiesDs);
  clockQualityIntoDefaultDs(env);
  rebuildParent(env);
  if (e->value != 0) {
    // A nonzero event value asks for switch mode 1; the other template updates in this code pass
    // 0.
    templateUpdate(env, 1);
    // Waits one second (1000000000 ns) inside the handler, so further events stay queued
    // meanwhile.
    env->deps->clock.sleep_ns(1000000000);
  } else {
    templateUpdate(env);
  }
}

void onRefreshDataSets(PTP2_Env_T* env, PTP2_EnvEvent_T* /*e*/) {
  clockQualityIntoDefaultDs(env);
  rebuildParent(env);
  PTP2_TimePropertiesDS_T_update(&env->timePropertiesDs);
  templateUpdate(env);
}

void onTemplateUpdate(PTP2_Env_T* env, PTP2_EnvEvent_T* /*e*/) { templateUpdate(env); }

void onActiveEngine(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { env->deps->engine.setActiveEngine(value16(e)); }

void onRestoreState(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  if (e->message.buffer != nullptr) {
    // Only the pointer is passed, so the buffer must hold a zero-terminated file name.
    env->modules->readRedundancyFile(env, reinterpret_cast<const char*>(e->message.buffer));
    PTP2_Message_free(&e->message);
  }
  // Outside the check, so ticks resume even when the event brought no file name.
  enableTicks(env);
}

void onSaveState(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  if (e->message.buffer != nullptr) {
    env->modules->writeRedundancyFile(env, value16(e), reinterpret_cast<const char*>(e->message.buffer));
    PTP2_Message_free(&e->message);
  }
  enableTicks(env);
}

void onDithering(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { env->deps->engine.setDithering(value8(e)); }

void onTwoStep(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  // Ticks stay off while the clock and the data set take the new mode and the clients are
  // reprogrammed. Both must hold it before reprogramAllClients runs.
  env->share->tickEnable = 0;
  PTP2_ClockItf_T_setTwoStep(value8(e));
  env->defaultDs.twoStepFlag = value8(e);
  env->modules->reprogramAllClients(env);
  enableTicks(env);
}

// One instance per message type lets each event have its own table entry while sharing the code.
// The byte is reinterpreted as signed: 253 is stored as -3, a log interval of 1/8 second.
template <unsigned Index>
void onIntervalLimit(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  env->defaultDs.minLogInterval[Index] = static_cast<std::int8_t>(value8(e));
}

// Unlike the interval limits, durations keep the full 32-bit value.
template <unsigned Index>
void onDurationLimit(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  env->defaultDs.maxDuration[Index] = e->value;
}

void onMaxClients(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { env->defaultDs.maxClients = e->value; }
void onMaxPackets(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { env->defaultDs.maxMessageRate = e->value; }
void onClientList(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { env->modules->buildClientListSnapshot(env, e->value); }
void onClientMac(PTP2_Env_T* env, PTP2_EnvEvent_T* /*e*/) { env->modules->fillClientMacSnapshot(env); }

void onAnnounceTimeout(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  env->defaultDs.announceReceiptTimeout = value8(e);
  std::uint32_t intervalMs = logIntervalToMs(PTP2_ClockItf_T_getMcastAnnounceInterval());
  // Integer division drops the fraction, and the added 1 makes up for it and keeps the result
  // above zero. A timeout of 3 with 2000 ms gives 7 seconds; with 125 ms it gives 0 + 1 = 1.
  std::uint32_t seconds = static_cast<std::uint32_t>(value8(e)) * intervalMs / 1000 + 1;
  // The timer is started only when the addressing mode is nonzero; otherwise just its duration is
  // handed over.
  env->modules->setAnnounceReceiptTimer(env->unicastPort, seconds, PTP2_ClockItf_T_getAddressingMode() != 0);
}

void onDomain(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { PTP2_DefaultDS_T_setDomain(&env->defaultDs, value8(e)); }

void onTransportMode(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  // The cast to 16 signed bits preserves negative modes: 65535 arrives as -1.
  env->modules->setTransportMode(env->unicastPort, static_cast<std::int16_t>(value16(e)));
}

void onResetNvm(PTP2_Env_T* env, PTP2_EnvEvent_T* /*e*/) { PTP2_Env_T_resetNvm(env); }
void onSaveNvm(PTP2_Env_T* env, PTP2_EnvEvent_T* /*e*/) { PTP2_Env_T_saveNvm(env); }

void onUnicastEnable(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  // Only exactly 1 enables; 0 and any other value disable the port.
  if (e->value == 1) {
    env->modules->setPortState(env->unicastPort, PTP2_PORT_MASTER);
    std::fputs("Unicast enabled\n", stderr);
  } else {
    env->modules->setPortState(env->unicastPort, PTP2_PORT_DISABLED);
    std::fputs("Unicast disabled\n", stderr);
  }
}

void onAccMasterTable(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  if (e->message.buffer != nullptr) {
    env->modules->sendAccMasterTable(env->unicastPort, &e->message, e->id, value16(e));
  }
}

void onMgmtRequest(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  // Needs no buffer check, since only the address inside the event is used. That pointer is good
  // for the duration of the call, because the loop reuses the event.
  env->modules->sendManagementRequest(env->unicastPort, &e->message.address, e->id, value16(e));
}

void onSlaveReset(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  env->modules->sendSlaveReset(env->unicastPort, &e->message.address, e->id);
}

void onSlaveUpgrade(PTP2_Env_T* env, PTP2_EnvEvent_T* e) {
  if (e->message.buffer != nullptr) {
    env->modules->sendSlaveUpgrade(env->unicastPort, &e->message, e->id);
  }
}

void onMgmtAddrMode(PTP2_Env_T* env, PTP2_EnvEvent_T* e) { env->mgmtAddrMode = value8(e); }

// Valid types run from 0 to 51. Since the table is a constant expression, assigning a handler
// beyond the end fails to compile.
constexpr std::uint32_t kEventTypes = 52;

constexpr std::array<Handler, kEventTypes> makeHandlers() {
  // Starts with every entry null, which is how a type without a handler is recognised later.
  std::array<Handler, kEventTypes> h{};
  h[PTP2_EV_FRAME] = onFrame;
  h[PTP2_EV_TICK] = onTick;
  h[PTP2_EV_COMMAND] = onCommand;
  h[PTP2_EV_AUTO_NEGOTIATION] = onAutoNegotiation;
  h[PTP2_EV_PRIORITY1] = onPriority1;
  h[PTP2_EV_PRIORITY2] = onPriority2;
  h[PTP2_EV_REFRESH_TIME_PROPERTIES] = onRefreshTimeProperties;
  h[PTP2_EV_REFRESH_DATA_SETS] = onRefreshDataSets;
  h[PTP2_EV_REFRESH_DSCP] = onTemplateUpdate;
  h[PTP2_EV_REFRESH_TEMPLATES] = onTemplateUpdate;
  h[PTP2_EV_ACTIVE_ENGINE] = onActiveEngine;
  h[PTP2_EV_RESTORE_STATE] = onRestoreState;
  h[PTP2_EV_SAVE_STATE] = onSaveState;
  h[PTP2_EV_DITHERING] = onDithering;
  h[PTP2_EV_TWO_STEP] = onTwoStep;
  h[PTP2_EV_INTERVAL_ANNOUNCE] = onIntervalLimit<PTP2_UNICAST_ANNOUNCE>;
  h[PTP2_EV_INTERVAL_SYNC] = onIntervalLimit<PTP2_UNICAST_SYNC>;
  h[PTP2_EV_INTERVAL_DELAY_RESP] = onIntervalLimit<PTP2_UNICAST_DELAY_RESP>;
  h[PTP2_EV_DURATION_ANNOUNCE] = onDurationLimit<PTP2_UNICAST_ANNOUNCE>;
  h[PTP2_EV_DURATION_SYNC] = onDurationLimit<PTP2_UNICAST_SYNC>;
  h[PTP2_EV_DURATION_DELAY_RESP] = onDurationLimit<PTP2_UNICAST_DELAY_RESP>;
  h[PTP2_EV_MAX_CLIENTS] = onMaxClients;
  h[PTP2_EV_MAX_PACKETS] = onMaxPackets;
  h[PTP2_EV_CLIENT_LIST] = onClientList;
  h[PTP2_EV_CLIENT_MAC] = onClientMac;
  h[PTP2_EV_ANNOUNCE_TIMEOUT] = onAnnounceTimeout;
  h[PTP2_EV_DOMAIN] = onDomain;
  h[PTP2_EV_TRANSPORT_MODE] = onTransportMode;
  h[PTP2_EV_RESET_NVM] = onResetNvm;
  h[PTP2_EV_SAVE_NVM] = onSaveNvm;
  h[PTP2_EV_UNICAST_FRAME] = onUnicastFrame;
  h[PTP2_EV_UNICAST_ENABLE] = onUnicastEnable;
  h[PTP2_EV_ACC_MASTER_TABLE] = onAccMasterTable;
  h[PTP2_EV_MGMT_REQUEST] = onMgmtRequest;
  h[PTP2_EV_SLAVE_RESET] = onSlaveReset;
  h[PTP2_EV_SLAVE_UPGRADE] = onSlaveUpgrade;
  h[PTP2_EV_MGMT_ADDR_MODE] = onMgmtAddrMode;
  return h;
}

constexpr std::array<Handler, kEventTypes> kHandlers = makeHandlers();

// The default data set must be filled before the parent, which is initialised from it.
void initDataSets(PTP2_Env_T* env) {
  PTP2_CurrentDS_T_init(&env->currentDs);
  PTP2_DefaultDS_T_init(&env->defaultDs);
  PTP2_ParentDS_T_init(&env->parentDs, &env->defaultDs);
  PTP2_TimePropertiesDS_T_update(&env->timePropertiesDs);
}

}  // namespace

// The range test comes first and guards the table access.
bool PTP2_Env_T_isEventDefined(std::uint32_t type) { return type < kEventTypes && kHandlers[type] != nullptr; }

// A counter that has gone backwards, by a wrap or a restart, counts as due instead of blocking
// ticks until it catches up. With 1000 ticks per second and last at 5000, 5999 is not due, while
// 6000 and 200 are.
bool PTP2_Env_T_isSecondDue(const PTP2_Env_T* env, std::uint32_t now) {
  const std::uint32_t last = env->lastSecondTicks.load();
  return now < last || now - last >= env->ticksPerSecond;
}

// An unknown type is only logged; freeing the event remains the caller's job in either case.
void PTP2_Env_T_handleEvent(PTP2_Env_T* env, PTP2_EnvEvent_T* event) {
  if (PTP2_Env_T_isEventDefined(event->eventType)) {
    kHandlers[event->eventType](env, event);
  } else {
    PTP2_DEBUG(PTP2_DEBUG_ERROR, "ENV: Environment event not defined\n");
  }
}

void PTP2_Env_T_init(PTP2_Env_T* env) {
  PTP2_Debug_setMask(PTP2_DEBUG_INFO);
  env->deps->stack.clockInit();
  PTP2_Debug_init();

  env->ticksPerSecond = env->deps->ticks.ticksPerSecond();
  // Zero makes the first tick event due at once if the counter has already passed one second.
  env->lastSecondTicks = 0;
  env->reinitPortNumber = 0;
  env->reinitRequest = 0;
  env->mgmtAddrMode = 0;

  if (PTP2_EnvQueue_init(&env->queue) != 1) {
    PTP2_DEBUG(PTP2_DEBUG_ERROR, "Could not initialize environment event 2 queue\n");
  }

  initDataSets(env);
  // Created after the data sets are filled and before the stack's clock, timestamping and port are
  // brought up.
  env->unicastPort = env->modules->newUnicastPort(env, 1);

  env->deps->stack.clockStart();
  env->deps->stack.timestampStart();
  env->deps->stack.portInit();
  env->deps->stack.buildDescription();

  PTP2_DEBUG(PTP2_ENV_DEBUG_WORD, "ENV: PTP Environment initialized\n");
}

void PTP2_Env_T_processEvents(PTP2_Env_T* env) {
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, 0);
  while (PTP2_EnvQueue_isEmpty(&env->queue) == 0) {
    // An empty-handed get ends the pass, so the previous event is not handled a second time.
    if (PTP2_EnvQueue_get(&env->queue, &event) == 0) {
      break;
    }
    PTP2_Env_T_handleEvent(env, &event);
    // Runs for each event, including those whose handler has already freed or passed on the
    // message; this catches whatever a handler left behind.
    PTP2_EnvEvent_T_free(&event);
  }
  // Checked after the queue is drained. Re-initialising resets the data sets, so settings changed
  // by events of the same pass are overwritten.
  if (env->reinitRequest != 0) {
    PTP2_Env_T_reinit(env);
  }
}

// Keeps the queue and the unicast port; only the stack's parts and the data sets start over.
void PTP2_Env_T_reinit(PTP2_Env_T* env) {
  env->deps->stack.clockReinit();
  env->deps->stack.timestampInit();
  env->deps->stack.portReinit();
  env->deps->stack.resetServo();
  initDataSets(env);
  // Cleared so that the next processEvents does not repeat the work.
  env->reinitRequest = 0;
  // For port number 1 the configured default data set replaces the initial values just written,
  // and its domain is then applied through the setter. Other numbers keep the initial values.
  if (env->reinitPortNumber == 1) {
    PTP2_ClockItf_T_getDefaultDsConfig(&env->defaultDs);
    PTP2_DefaultDS_T_setDomain(&env->defaultDs, env->defaultDs.domainNumber);
  }
  env->reinitPortNumber = 0;
  PTP2_DEBUG(PTP2_ENV_DEBUG_WORD, "ENV: PTP Environment re-initialized\n");
}

void PTP2_Env_T_destroy(PTP2_Env_T* env) {
  // The clients holding grants hear of the stop while the port can still send; without it they
  // would wait for their leases' renewal before asking the next instance.
  env->modules->cancelGrants(env->unicastPort);
  // The stack is closed before the unicast port is freed, and the queue goes last. The event loop
  // must have ended by then, since handlers use all of these.
  env->deps->stack.portClose();
  env->deps->stack.timestampDestroy();
  env->deps->stack.freeDescription();
  env->deps->stack.clockDestroy();
  env->modules->freeUnicastPort(env->unicastPort);
  env->unicastPort = nullptr;
  PTP2_CurrentDS_T_clean(&env->currentDs);
  PTP2_ParentDS_T_clean(&env->parentDs);
  PTP2_DefaultDS_T_clean(&env->defaultDs);
  PTP2_TimePropertiesDS_T_clean(&env->timePropertiesDs);
  PTP2_EnvQueue_destroy(&env->queue);
}

// Touches only the clock interface's configuration; the running defaultDs stays as it is.
void PTP2_Env_T_resetNvm(PTP2_Env_T* /*env*/) { PTP2_ClockItf_T_initDsConfig(); }

// Hands over the live defaultDs, the counterpart of the configuration read in PTP2_Env_T_reinit.
void PTP2_Env_T_saveNvm(PTP2_Env_T* env) { PTP2_ClockItf_T_setDefaultDsConfig(&env->defaultDs); }

namespace ptpgm {

ptpengine::TemplateDaemonValues templateValues(const PTP2_Env_T& env) {
  ptpengine::TemplateDaemonValues v;
  // Until the shared flag is set, priorities and domain keep the defaults of TemplateDaemonValues,
  // so an unfilled data set does not reach the engine. The corrections and the jumbo setting are
  // taken regardless.
  if (env.share->initialised.load() != 0) {
    v.priority1 = env.defaultDs.priority1;
    v.priority2 = env.defaultDs.priority2;
    v.domain = env.defaultDs.domainNumber;
  }
  // Each value is loaded on its own, so a writer active in between can leave a mix of old and new.
  v.syncCorrection = env.share->syncCorrection.load();
  v.delayCorrection = env.share->delayRespCorrection.load();
  v.jumboPkt = env.share->jumboPkt.load();
  return v;
}

}  // namespace ptpgm
