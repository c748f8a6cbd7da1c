/*
 * Runs one PTP port: its timers, event queue, settings, unicast leases with the grandmaster, peer
 * delay filter and list of foreign masters. Expired timers and several setters post events into a
 * ring, and PTP2_Port_T_processEvents drains that ring into the port's state machine. The port
 * data set holds the intervals from which the timer periods are derived, so a changed interval has
 * to reach both. PTP2_Port_T_init must follow PTP2_Port_T_clean when a port is used again, because
 * clean releases the stored Announce messages and foreign master records that init starts afresh.
 */
#include "probe/port.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine_internal.h"
#include "probe/bmc.h"
#include "probe/engine_env.h"
#include "probe/port_fsm.h"
#include "probe/report.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"

namespace probe {

namespace {

constexpr std::uint32_t kPortTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_PORT;
constexpr std::uint32_t kPortError = PTP2_DEBUG_ERROR | PTP2_DEBUG_PORT;
constexpr std::uint32_t kTimerTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_TIMER;
constexpr std::uint32_t kPortDsTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_PORT_DS;

// The event each timer posts when it expires.
constexpr std::uint32_t kTimerEvents[kPortTimers] = {
    PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES,
    PTP2_PORTEV_ANNOUNCE_INTERVAL_TIMEOUT_EXPIRES,
    PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES,
    PTP2_PORTEV_QUALIFICATION_TIMEOUT_EXPIRES,
    PTP2_PORTEV_DELAY_REQUEST_TIMEOUT_EXPIRES,
    PTP2_PORTEV_PDELAY_REQUEST_TIMEOUT_EXPIRES,
    PTP2_PORTEV_CHECK_FOREIGN_MASTER_LIST,
    PTP2_PORTEV_ANNOUNCE_LEASE,
    PTP2_PORTEV_SYNC_LEASE,
    PTP2_PORTEV_DELAY_RESP_LEASE,
};

// Lease timers get this period at init; PTP2_Port_T_requestUnicast replaces it with one derived
// from the requested duration before it starts them.
constexpr std::uint32_t kLeaseDefaultMs = 1000;
constexpr std::int64_t kPeerDelayLimitNs = 1000000000;
// Largest jump from the average that is accepted at once, 50 microseconds. Each pending rejection
// doubles it, up to 800 microseconds at kPeerDelayMaxRejects.
constexpr std::int64_t kPeerDelayStepNs = 50000;
constexpr std::uint8_t kPeerDelayMaxRejects = 4;
constexpr std::uint64_t kPeerDelaySpanSeconds = 11;

// The list stores bare words and does not own the records behind them. Taking a record off the
// list therefore has to be paired with freeing it, unless the caller keeps it.
PTP2_ForeignMasterDS_T* recordOf(PTP2_ListData_T word) { return reinterpret_cast<PTP2_ForeignMasterDS_T*>(word); }
PTP2_ListData_T wordOf(PTP2_ForeignMasterDS_T* record) { return reinterpret_cast<PTP2_ListData_T>(record); }

// The grandmaster record's slot and the port timer of a unicast message type.
struct UnicastType {
  std::uint32_t messageType;
  unsigned slot;
  int leaseTimer;  // -1: none
};
// PTP2_Port_T_refreshGrandmasterMac picks the first three entries by index, so the peer delay
// entry has to stay behind them.
constexpr UnicastType kUnicastTypes[] = {
    {PTP2_MSG_ANNOUNCE, kGmAnnounce, kTimerAnnounceLease},
    {PTP2_MSG_SYNC, kGmSync, kTimerSyncLease},
    {PTP2_MSG_DELAY_RESP, kGmDelayResp, kTimerDelayRespLease},
    {PTP2_MSG_PDELAY_RESP, kGmPdelayResp, -1},
};

// Returns null for a message type without a slot; the request and cancel functions then do
// nothing.
const UnicastType* unicastType(std::uint32_t messageType) {
  for (const UnicastType& t : kUnicastTypes) {
    if (t.messageType == messageType) {
      return &t;
    }
  }
  return nullptr;
}

// Spreads an interval over half to one and a half times its length, in steps of 2 ms. For 1000 ms,
// half is 500 and the result lies between 500 and 500 + 2 * 500 = 1500. The + 1 also keeps the
// modulus from being zero when the interval is 0 or 1 ms.
std::uint32_t randomBetween(std::int8_t logInterval) {
  const std::uint32_t half = logIntervalToMs(logInterval) / 2;
  return half + 2u * (static_cast<std::uint32_t>(std::rand()) % (half + 1u));
}

// Compares whole seconds only: with a limit of 11, a span of 10.9 s passes and one of 11.0 s does
// not.
bool positiveBelow(const PTP2_Time_T& t, std::uint64_t seconds) { return t.positive != 0 && t.seconds < seconds; }

std::int64_t absolute(std::int64_t v) { return v < 0 ? -v : v; }

}  // namespace

// ---- Events and names -----------------------------------------------------------------------

void PTP2_PortEvent_T_init(PTP2_PortEvent_T* event, std::uint32_t number) {
  event->value = 0;
  event->number = number;
}

// The table is indexed by event number, so its order has to follow the numbering of the events.
const char* PTP2_PortEvent_T_getName(std::uint32_t number) {
  static constexpr const char* kNames[] = {
      "PTP2_PORTEV_POWERUP",
      "PTP2_PORTEV_INITIALIZE",
      "PTP2_PORTEV_DESIGNATED_ENABLED",
      "PTP2_PORTEV_DESIGNATED_DISABLED",
      "PTP2_PORTEV_FAULT_CLEARED",
      "PTP2_PORTEV_FAULT_DETECTED",
      "PTP2_PORTEV_STATE_DECISION_EVENT",
      "PTP2_PORTEV_QUALIFICATION_TIMEOUT_EXPIRES",
      "PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES",
      "PTP2_PORTEV_SYNCHRONIZATION_FAULT",
      "PTP2_PORTEV_MASTER_CLOCK_SELECTED",
      "PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES",
      "PTP2_PORTEV_ANNOUNCE_INTERVAL_TIMEOUT_EXPIRES",
      "PTP2_PORTEV_LISTENING",
      "PTP2_PORTEV_CHECK_FOREIGN_MASTER_LIST",
      "PTP2_PORTEV_RECOM_PASSIVE",
      "PTP2_PORTEV_RECOM_MASTER",
      "PTP2_PORTEV_RECOM_SLAVE",
      "PTP2_PORTEV_MASTER_CHANGED",
      "PTP2_PORTEV_DELAY_REQUEST_TIMEOUT_EXPIRES",
      "PTP2_PORTEV_PDELAY_REQUEST_TIMEOUT_EXPIRES",
  };
  if (number < sizeof kNames / sizeof kNames[0]) {
    return kNames[number];
  }
  // The lease events lie past the end of the table but are valid numbers, so they get an empty
  // name instead of the text for unknown events.
  return number <= PTP2_PORTEV_DELAY_RESP_LEASE ? "" : "Event Not defined";
}

const char* PTP2_PortState_getName(std::uint8_t state) {
  static constexpr const char* kNames[] = {
      "PTP2_STATE_NOT_DEFINED",  "PTP2_STATE_INITIALIZING", "PTP2_STATE_FAULTY", "PTP2_STATE_DISABLED",
      "PTP2_STATE_LISTENING",    "PTP2_STATE_PRE_MASTER",   "PTP2_STATE_MASTER", "PTP2_STATE_PASSIVE",
      "PTP2_STATE_UNCALIBRATED", "PTP2_STATE_SLAVE",
  };
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "State Not defined";
}

// ---- Timers -------------------------------------------------------------------------------

void timerSetTimeout(PTP2_Timer_T* timer, std::uint32_t ms) {
  // Changes the period without touching the running flag, so a running timer goes on with a full
  // new period and a stopped one stays stopped.
  timer->timeout = ms;
  timer->divisor = BuildTraits::kPortTickMs;
  if (ms % BuildTraits::kPortTickMs != 0) {
    PTP2_DEBUG(kTimerTrace, "Timer: Timer interval too coarse, normalised timeout is not an integer\n");
  }
  // Integer division drops the remainder, so a timeout that is no multiple of the tick runs short,
  // and one below a single tick becomes 0.
  timer->normalizedTimeout = ms / BuildTraits::kPortTickMs;
  timer->remaining = timer->normalizedTimeout;
}

void timerInit(PTP2_Timer_T* timer, std::uint32_t ms, std::uint8_t oneShot) {
  timer->running = 0;
  timer->oneShot = oneShot;
  timerSetTimeout(timer, ms);
}

// ---- Lifecycle ------------------------------------------------------------------------------

PTP2_Port_T* PTP2_Port_T_new(PTP2_Env_T* env, std::uint16_t portNumber) {
  // Value initialization gives init defined fields to start from. The environment and port number
  // are set before the call because init reads both. The caller gets null if memory runs out,
  // otherwise a port whose INITIALIZE event is still waiting in the ring.
  auto* port = new (std::nothrow) PTP2_Port_T{};
  if (port == nullptr) {
    return nullptr;
  }
  port->env = env;
  port->portNumber = portNumber;
  PTP2_Port_T_init(port, 0);
  return port;
}

// Key 1 takes the data set from the clock's configuration and keeps the port's present delay
// asymmetry; any other key uses the built-in defaults and an asymmetry of 0. On a port already in
// use, run clean first, as PTP2_Port_T_reinit does.
void PTP2_Port_T_init(PTP2_Port_T* port, std::uint16_t key) {
  PTP2_Env_T* env = port->env;
  PTP2_List_T_init(&port->foreignMasters);
  port->eventWriteIndex = 0;
  port->eventReadIndex = 0;
  port->enabled = 1;
  port->currentDS = &env->currentDS;
  port->defaultDS = &env->defaultDS;
  port->timePropertiesDS = &env->timePropertiesDS;
  port->parentDS = &env->parentDS;
  port->ownPortDS = &port->portDS;
  port->signalingSequenceId = 0;
  env->messaging.portInit(*port);
  // Has to come before the timers: it fills in the default intervals and seeds the random
  // generator, and both go into the periods computed below. The clock's configuration is then laid
  // over these defaults.
  PTP2_PortDS_T_init(&port->portDS, env, port->portNumber);
  if (key == 1) {
    env->deps.clock.PTP2_ClockItf_T_getPortDsConfig(port->portNumber, &port->portDS);
    PTP2_Port_T_setDelayAsym(port, port->delayAsym);
  } else {
    port->networkProtocol = BuildTraits::kNetworkProtocol;
    port->v1HwCompatMode = 1;
    PTP2_Port_T_setDelayAsym(port, 0);
  }
  const PTP2_PortDS_T& ds = port->portDS;
  timerInit(&port->timers[kTimerSync], logIntervalToMs(ds.logSyncInterval), 0);
  timerInit(&port->timers[kTimerAnnounce], logIntervalToMs(ds.logAnnounceInterval), 0);
  timerInit(&port->timers[kTimerAnnounceReceipt], PTP2_Port_T_randomAnnounceReceiptTimeout(port), 0);
  timerInit(&port->timers[kTimerQualification], logIntervalToMs(ds.logAnnounceInterval), 0);
  timerInit(&port->timers[kTimerDelayReq], PTP2_Port_T_randomDelayReqInterval(port), 1);
  timerInit(&port->timers[kTimerPdelayReq], PTP2_Port_T_randomPdelayReqInterval(port), 1);
  // The period is the window in which a foreign master must prove itself: four announce intervals,
  // of which at least two have to bring an Announce.
  timerInit(&port->timers[kTimerForeignMasterCheck], 4 * logIntervalToMs(ds.logAnnounceInterval), 0);
  for (unsigned t = kTimerAnnounceLease; t <= kTimerDelayRespLease; ++t) {
    timerInit(&port->timers[t], kLeaseDefaultMs, 0);
  }
  PTP2_PortFsm_T_init(&port->fsm, port);
  // Only queued here. The state machine sees it when PTP2_Port_T_processEvents next runs.
  PTP2_Port_T_post(port, PTP2_PORTEV_INITIALIZE);
  PTP2_Message_init(&port->erBest);
  PTP2_Message_init(&port->parentAnnounce);
  std::memset(port->passiveMasterPortIdentity, detail::kUnsetIdentityByte, sizeof port->passiveMasterPortIdentity);
  port->v1HwCompatDetected = 0;
  timerInit(&port->v1HwCompatHoldTimer, kV1HoldMs, 1);
  PTP2_GmSignalingDS_T_init(&port->gm);
  PTP2_DEBUG(kPortTrace, "PORT: PTP Port %d initialized\n", port->portNumber);
}

// Leaves env and the port number in place, which lets init run again on the same object. Emptying
// the ring keeps events of the old life from reaching the restarted state machine.
void PTP2_Port_T_clean(PTP2_Port_T* port) {
  PTP2_Message_free(&port->erBest);
  PTP2_Message_free(&port->parentAnnounce);
  std::memset(port->passiveMasterPortIdentity, detail::kUnsetIdentityByte, sizeof port->passiveMasterPortIdentity);
  port->eventWriteIndex = 0;
  port->eventReadIndex = 0;
  for (PTP2_Timer_T& timer : port->timers) {
    PTP2_Timer_T_stop(&timer);
  }
  PTP2_Timer_T_stop(&port->v1HwCompatHoldTimer);
  port->env->messaging.portClean(*port);
  port->portDS = PTP2_PortDS_T{};
  PTP2_PortFsm_T_clean(&port->fsm);
  PTP2_Port_T_clearForeignMasters(port);
  PTP2_DEBUG(kPortTrace, "PORT: PTP Port %d cleaned\n", port->portNumber);
}

// Draining the ring at the end delivers the INITIALIZE event at once instead of at the next timer
// expiry.
void PTP2_Port_T_reinit(PTP2_Port_T* port, std::uint16_t key) {
  PTP2_Port_T_clean(port);
  PTP2_Port_T_init(port, key);
  PTP2_Port_T_processEvents(port);
}

void PTP2_Port_T_free(PTP2_Port_T* port) {
  if (port == nullptr) {
    return;
  }
  // Needs env for the messaging cleanup, so the pointer is cleared only afterwards.
  PTP2_Port_T_clean(port);
  port->env = nullptr;
  port->enabled = 0;
  PTP2_DEBUG(kPortTrace, "PORT: PTP Port %d destroyed\n", port->portNumber);
  delete port;
}

// ---- Events -----------------------------------------------------------------------------------

int PTP2_Port_T_postEvent(PTP2_Port_T* port, const PTP2_PortEvent_T* event) {
  if (port == nullptr || event == nullptr) {
    return 0;
  }
  // One slot always stays unused, since equal indices mean an empty ring. With the read index at 4
  // and the write index at 3, the next write index would be 4, so the ring counts as full.
  const auto next = static_cast<std::uint16_t>((port->eventWriteIndex + 1) % kPortEventRingSize);
  if (next == port->eventReadIndex) {
    // A full ring refuses the event: laying it over the oldest would lose the waiting events.
    PTP2_DEBUG(kPortError, "PORT %d: Event ring is full, event %s dropped\n", port->portNumber,
               PTP2_PortEvent_T_getName(event->number));
    return 0;
  }
  port->eventRing[port->eventWriteIndex] = *event;
  port->eventWriteIndex = next;
  return 1;
}

int PTP2_Port_T_post(PTP2_Port_T* port, std::uint32_t number, std::uint32_t value) {
  PTP2_PortEvent_T event{value, number};
  return PTP2_Port_T_postEvent(port, &event);
}

// Returns 0 and leaves the output untouched when the ring is empty; otherwise hands out the oldest
// event and frees its slot.
int PTP2_Port_T_getEvent(PTP2_Port_T* port, PTP2_PortEvent_T* out) {
  if (port == nullptr || port->eventReadIndex == port->eventWriteIndex) {
    return 0;
  }
  *out = port->eventRing[port->eventReadIndex];
  port->eventReadIndex = static_cast<std::uint16_t>((port->eventReadIndex + 1) % kPortEventRingSize);
  return 1;
}

// Runs until the ring is empty, so events that the state machine posts while handling another one
// are handled in the same call.
void PTP2_Port_T_processEvents(PTP2_Port_T* port) {
  PTP2_PortEvent_T event;
  while (PTP2_Port_T_getEvent(port, &event) != 0) {
    PTP2_PortFsm_T_processEvent(&port->fsm, &event);
  }
}

// To be called once per port tick, as timer periods are counted in ticks. All timers advance
// before any event is handled, so a handler that restarts a timer cannot have it counted down in
// the same pass.
void PTP2_Port_T_tick(PTP2_Port_T* port) {
  bool expired = false;
  for (unsigned t = 0; t < kPortTimers; ++t) {
    if (PTP2_Timer_T_tick(&port->timers[t]) == 0) {
      continue;
    }
    expired = true;
    if (t == kTimerAnnounceReceipt) {
      // Draws a new length at each expiry; otherwise the timer would keep repeating the one random
      // value it was given last.
      timerSetTimeout(&port->timers[t], PTP2_Port_T_randomAnnounceReceiptTimeout(port));
    }
    // Timer number and table index are the same, so kTimerEvents has to list its events in the
    // order of the timer constants.
    PTP2_Port_T_post(port, kTimerEvents[t]);
    if (t == kTimerAnnounceReceipt) {
      port->env->deps.engine.clientRemove(port->gm);
      if (port->env->deps.flags.debugMode()) {
        std::printf("INFO: Announce receipt timeout event\n");
      }
    }
  }
  if (expired) {
    PTP2_Port_T_processEvents(port);
  }
  // The hold time counts down only in mode 2. When it runs out, the detection flag falls back to
  // 0.
  if (port->v1HwCompatMode == 2 && PTP2_Timer_T_tick(&port->v1HwCompatHoldTimer) != 0) {
    port->v1HwCompatDetected = 0;
  }
}

// ---- Settings ---------------------------------------------------------------------------------

void PTP2_Port_T_setEnabled(PTP2_Port_T* port, std::uint8_t value) {
  port->enabled = value;
  PTP2_DEBUG(kPortTrace, "Port: %d %s\n", port->portNumber, value != 0 ? "enabled" : "disabled");
}

// The announce interval feeds three port timers and the environment's state decision timer. The
// field is written first because the random receipt timeout is computed from it.
void PTP2_Port_T_setAnnounceInterval(PTP2_Port_T* port, std::int8_t value) {
  port->portDS.logAnnounceInterval = value;
  timerSetTimeout(&port->timers[kTimerAnnounce], logIntervalToMs(value));
  timerSetTimeout(&port->timers[kTimerAnnounceReceipt], PTP2_Port_T_randomAnnounceReceiptTimeout(port));
  timerSetTimeout(&port->timers[kTimerForeignMasterCheck], 4 * logIntervalToMs(value));
  PTP2_Env_T_startStateDecisionTimer(port->env);
}

void PTP2_Port_T_setAnnounceReceiptTimeout(PTP2_Port_T* port, std::uint8_t value) {
  port->portDS.announceReceiptTimeout = value;
  timerSetTimeout(&port->timers[kTimerAnnounceReceipt], PTP2_Port_T_randomAnnounceReceiptTimeout(port));
}

void PTP2_Port_T_setSyncInterval(PTP2_Port_T* port, std::int8_t value) {
  port->portDS.logSyncInterval = value;
  timerSetTimeout(&port->timers[kTimerSync], logIntervalToMs(value));
}

// Posting the timeout event makes the state machine act now rather than after the remainder of the
// old interval. Under peer delay the value is only stored.
void PTP2_Port_T_setDelayReqInterval(PTP2_Port_T* port, std::int8_t value) {
  port->portDS.logMinDelayReqInterval = value;
  if (port->portDS.delayMechanism == PTP2_DELAY_E2E) {
    PTP2_Port_T_post(port, PTP2_PORTEV_DELAY_REQUEST_TIMEOUT_EXPIRES);
    PTP2_Port_T_processEvents(port);
  }
}

void PTP2_Port_T_setPdelayReqInterval(PTP2_Port_T* port, std::int8_t value) {
  port->portDS.logMinPdelayReqInterval = value;
  if (port->portDS.delayMechanism == PTP2_DELAY_P2P) {
    PTP2_Port_T_post(port, PTP2_PORTEV_PDELAY_REQUEST_TIMEOUT_EXPIRES);
    PTP2_Port_T_processEvents(port);
  }
}

// Switches the data set first, so the state machine already sees the new mechanism when it handles
// the event. A value other than end-to-end posts the peer delay event.
void PTP2_Port_T_setDelayMechanism(PTP2_Port_T* port, std::uint32_t value) {
  PTP2_PortDS_T_setDelayMechanism(&port->portDS, static_cast<std::uint8_t>(value));
  PTP2_Port_T_post(port, value == PTP2_DELAY_E2E ? PTP2_PORTEV_DELAY_REQUEST_TIMEOUT_EXPIRES
                                                 : PTP2_PORTEV_PDELAY_REQUEST_TIMEOUT_EXPIRES);
  PTP2_Port_T_processEvents(port);
}

// The clock is handed just the port number, so the new value has to be in the port before the
// call.
void PTP2_Port_T_setDelayAsym(PTP2_Port_T* port, std::int64_t delayAsym) {
  port->delayAsym = delayAsym;
  port->env->deps.clock.PTP2_ClockItf_T_setDelayAsym(port->portNumber);
}

// ---- Random intervals -----------------------------------------------------------------------

std::uint32_t PTP2_Port_T_randomDelayReqInterval(const PTP2_Port_T* port) {
  return randomBetween(port->portDS.logMinDelayReqInterval);
}

std::uint32_t PTP2_Port_T_randomPdelayReqInterval(const PTP2_Port_T* port) {
  return randomBetween(port->portDS.logMinPdelayReqInterval);
}

// Adds zero or one interval at random, so that ports do not all time out together. A count of 20
// with an interval of 2000 ms gives 40000 or 42000 ms.
std::uint32_t PTP2_Port_T_randomAnnounceReceiptTimeout(const PTP2_Port_T* port) {
  const std::uint32_t n = port->portDS.announceReceiptTimeout + static_cast<std::uint32_t>(std::rand()) % 2u;
  return n * logIntervalToMs(port->portDS.logAnnounceInterval);
}

// ---- Grandmaster and unicast --------------------------------------------------------------------

std::string portAddressText(const PortAddress& address) {
  // IPv6 addresses are held as raw octets and need converting; a failed conversion gives an empty
  // string.
  if (address.networkProtocol == kUdpIpv6Protocol) {
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET6, address.address, text, sizeof text) != nullptr ? std::string(text) : std::string();
  }
  // For other protocols the octets are already text that may lack a terminator. The copy ends at
  // the first zero octet, at the given length or after 16 octets, whichever comes first.
  const std::size_t n = address.addressLength < 16 ? address.addressLength : 16;
  const char* text = reinterpret_cast<const char*>(address.address);
  return std::string(text, strnlen(text, n));
}

// Identity and address are stored before the checks and remain after a failure. The interface
// index and VLAN tag are written only once the interface, reachability and VLAN lookups have all
// succeeded. Each failure sends one error line and ends the call.
void PTP2_Port_T_setUnicastMaster(PTP2_Port_T* port, const std::uint8_t* clockIdentity, const PortAddress& address) {
  ProbeEnv& deps = port->env->deps;
  PTP2_GmSignalingDS_T& gm = port->gm;
  std::memcpy(gm.clockIdentity, clockIdentity, sizeof gm.clockIdentity);
  gm.address = address;
  const std::string gmText = portAddressText(gm.address);
  const char* text = gmText.c_str();
  const int iface = deps.net.getIfaceIndex();
  if (iface < 0) {
    forwardErrorLine(*port->env, "M,,,,,,,ERROR: Probe ethernet interface is disabled,\n");
    return;
  }
  if (deps.net.checkGrandmasterReachable(iface, text) < 0) {
    forwardErrorLine(*port->env, "M,,,,,,,ERROR: Grandmaster is unreachable,\n");
    return;
  }
  deps.net.grandmasterMacResolver(iface, text, gm.mac.data(), &gm.sameSubnet);
  std::uint16_t vlanId = 0;
  std::uint16_t priority = 0;
  if (deps.net.getIfaceVlan(iface, &vlanId, &priority) < 0) {
    forwardErrorLine(*port->env, "M,,,,,,,ERROR: Grandmaster VLAN ID is invalid,\n");
    return;
  }
  gm.ifIndex = static_cast<std::uint16_t>(iface);
  // The priority goes into the top three bits and the VLAN ID below them. Priority 5 with VLAN 100
  // gives 5 * 8192 + 100 = 41060.
  gm.vlanTag = static_cast<std::uint16_t>(((priority & 7u) << 13) | (vlanId & 0x1FFFu));
}

// Looks up the grandmaster's MAC address again and, if it has changed, reprograms the engine and
// renews the leases. An unchanged address costs nothing beyond the lookup.
void PTP2_Port_T_refreshGrandmasterMac(PTP2_Port_T* port) {
  PTP2_GmSignalingDS_T& gm = port->gm;
  // The engine is programmed with this record only for a delay response request, so without one
  // there is no entry to bring up to date.
  if (gm.requested[kGmDelayResp] == 0) {
    return;
  }
  ProbeEnv& deps = port->env->deps;
  const std::string gmText = portAddressText(gm.address);
  const char* text = gmText.c_str();
  // The answer goes into local variables first, so a failed lookup leaves the stored address as it
  // was.
  std::array<std::uint8_t, 6> mac{};
  std::uint8_t sameSubnet = gm.sameSubnet;
  if (deps.net.grandmasterMacResolver(gm.ifIndex, text, mac.data(), &sameSubnet) < 0) {
    // The next check finds the neighbour entry filled by the answer.
    deps.net.echoUnresolvedGrandmaster(text);
    return;
  }
  if (mac == gm.mac) {
    return;
  }
  clearTimestampLists(deps);
  // The record must hold the new address before clientProgram, which receives the whole record.
  gm.mac = mac;
  gm.sameSubnet = sameSubnet;
  deps.engine.clientProgram(gm, PTP2_MSG_DELAY_REQ, 1);
  // Confirm is 0, so these requests really go out to the grandmaster, with the interval and
  // duration stored earlier. A type never requested has duration 0 and is skipped inside the call.
  for (const UnicastType& t : {kUnicastTypes[0], kUnicastTypes[1], kUnicastTypes[2]}) {
    PTP2_Port_T_requestUnicast(port, t.messageType, gm.logInterval[t.slot], gm.duration[t.slot], 0);
  }
  PTP2_DEBUG(kPortTrace, "INFO: Clearing Timestamp lists due to Grandmaster MAC Address update...\n");
}

// A duration of 300 gives 100 * 200 = 20000 ms. The division comes first, so 301 and 302 give the
// same result and durations below 3 give 0.
std::uint32_t leaseRenewalMs(std::uint32_t duration) { return (duration / 3u) * 200u; }

// Records the wanted service, applies its interval to the port, and restarts the lease timer. A
// zero duration or a type without a slot changes nothing. A nonzero confirm keeps the request
// local, except for peer delay, which has no lease timer and is always sent.
void PTP2_Port_T_requestUnicast(PTP2_Port_T* port, std::uint32_t messageType, std::int8_t logInterval,
                                std::uint32_t duration, std::uint8_t confirm) {
  const UnicastType* type = unicastType(messageType);
  if (duration == 0 || type == nullptr) {
    return;
  }
  PTP2_GmSignalingDS_T& gm = port->gm;
  // The slot is filled before the setters below, because the two delay setters can run the state
  // machine at once.
  gm.logInterval[type->slot] = logInterval;
  gm.duration[type->slot] = duration;
  gm.requested[type->slot] = 1;
  switch (messageType) {
    case PTP2_MSG_ANNOUNCE:
      PTP2_Port_T_setAnnounceInterval(port, logInterval);
      break;
    case PTP2_MSG_SYNC:
      PTP2_Port_T_setSyncInterval(port, logInterval);
      break;
    case PTP2_MSG_DELAY_RESP:
      PTP2_Port_T_setDelayReqInterval(port, logInterval);
      break;
    default:
      PTP2_Port_T_setPdelayReqInterval(port, logInterval);
      break;
  }
  // The probe sets up its expectations locally; only renewals, a MAC change and peer delay ask
  // the grandmaster.
  if (confirm == 0 || type->leaseTimer < 0) {
    port->env->messaging.sendUnicastRequest(*port, messageType, logInterval, duration);
  }
  if (type->leaseTimer >= 0) {
    PTP2_Timer_T* timer = &port->timers[type->leaseTimer];
    // Each request starts the lease countdown anew, so repeated requests keep pushing the renewal
    // back.
    timerSetTimeout(timer, leaseRenewalMs(duration));
    PTP2_Timer_T_start(timer);
  }
  // The delay response service needs the engine to send delay requests, hence the different
  // message type in this call and in the matching cancel.
  if (messageType == PTP2_MSG_DELAY_RESP && confirm != 0) {
    port->env->deps.engine.clientProgram(gm, PTP2_MSG_DELAY_REQ, 0);
  }
}

// Reverses PTP2_Port_T_requestUnicast. Stopping the lease timer matters, since its next expiry
// would post another lease event.
void PTP2_Port_T_cancelUnicast(PTP2_Port_T* port, std::uint32_t messageType) {
  const UnicastType* type = unicastType(messageType);
  if (type == nullptr) {
    return;
  }
  port->gm.requested[type->slot] = 0;
  port->env->messaging.sendUnicastCancel(*port, messageType);
  if (type->leaseTimer >= 0) {
    PTP2_Timer_T_stop(&port->timers[type->leaseTimer]);
  }
  if (messageType == PTP2_MSG_DELAY_RESP) {
    port->env->deps.engine.clientMsgCancel(port->gm, PTP2_MSG_DELAY_REQ);
  }
}

// ---- Port data set ------------------------------------------------------------------------------

void PTP2_PortDS_T_init(PTP2_PortDS_T* ds, PTP2_Env_T* env, std::uint16_t portNumber) {
  *ds = PTP2_PortDS_T{};
  std::memcpy(ds->portIdentity.clockIdentity, env->deps.clock.clockIdentity, 8);
  ds->portIdentity.portNumber = portNumber;
  ds->portState = PTP2_STATE_INITIALIZING;
  ds->logMinDelayReqInterval = env->deps.clock.PTP2_ClockItf_T_getDelayReqInterval(portNumber);
  ds->logAnnounceInterval = 1;
  ds->announceReceiptTimeout = 20;
  ds->logSyncInterval = 0;
  ds->delayMechanism = PTP2_DELAY_E2E;
  ds->logMinPdelayReqInterval = 0;
  ds->versionNumber = 2;
  // Seeds the generator here because init draws its random timeouts right after the data set is
  // ready.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void PTP2_PortDS_T_setDelayMechanism(PTP2_PortDS_T* ds, std::uint8_t value) {
  ds->delayMechanism = value;
  // With the count back at 0, the filter refills its window from the first entry, so samples from
  // before the switch never enter a later average.
  if (value == PTP2_DELAY_E2E) {
    ds->peerMeanPathDelay = 0;
    ds->peerDelayWriteIndex = 0;
    ds->peerDelayCount = 0;
    ds->peerDelayRejects = 0;
  }
}

// Computes the one-way delay as half the round trip minus the peer's turnaround time and the
// corrections. With T4 - T1 = 1000 ns, T3 - T2 = 600 ns and no corrections, the result is 200 ns.
// Spans that are negative or last 11 s or more leave the mean untouched.
void PTP2_PortDS_T_updatePeerDelay(PTP2_PortDS_T* ds, const PTP2_Time_T* t4, const PTP2_Time_T* t1,
                                   const PTP2_Time_T* t2, std::int64_t correctionA, const PTP2_Time_T* t3,
                                   std::int64_t correctionB) {
  PTP2_Time_T d1;
  PTP2_Time_T_subtract(&d1, t4, t1);
  if (!positiveBelow(d1, kPeerDelaySpanSeconds)) {
    PTP2_DEBUG(kPortDsTrace, "PORT DS: T4 -T1 is negative\n");
    return;
  }
  std::int64_t span1;
  PTP2_Time_T_toTimeInterval(&d1, &span1);
  std::int64_t delay;
  if (t2 != nullptr && t3 != nullptr) {
    PTP2_Time_T d2;
    PTP2_Time_T_subtract(&d2, t3, t2);
    if (!positiveBelow(d2, kPeerDelaySpanSeconds)) {
      PTP2_DEBUG(kPortDsTrace, "PORT DS: T3 -T2 is negative\n");
      return;
    }
    std::int64_t span2;
    PTP2_Time_T_toTimeInterval(&d2, &span2);
    delay = (span1 - span2 - (correctionA + correctionB)) / 2;
  } else {
    // Without T2 and T3 the turnaround time can only be taken from the first correction;
    // correctionB is not used.
    delay = (span1 - correctionA) / 2;
  }
  // The old mean is passed by value, so the filter may write its result into the same field.
  PTP2_PortDS_T_filterPeerDelay(ds, delay, ds->peerMeanPathDelay, &ds->peerMeanPathDelay);
}

// Smooths the delay with a moving average that ignores sudden jumps until they prove lasting.
// Delays are in nanoseconds scaled by 65536, so 200 ns is stored as 13107200, and the shifts by 16
// bring them back to nanoseconds.
void PTP2_PortDS_T_filterPeerDelay(PTP2_PortDS_T* ds, std::int64_t newDelay, std::int64_t average, std::int64_t* out) {
  const std::int64_t a = absolute(newDelay);
  const std::int64_t aNs = a >> 16;
  // While the window fills, each sample is returned as it is. Here the count serves as index and
  // the write index stays 0, so the first average later replaces the oldest sample.
  if (ds->peerDelayCount < kPeerDelayWindow) {
    ds->peerDelayWindow[ds->peerDelayCount] = a;
    ds->peerDelayCount = static_cast<std::uint8_t>(ds->peerDelayCount + 1);
    *out = a;
    return;
  }
  // A sample above one second is dropped and also resets the rejection count, so it cannot help a
  // jump to be accepted.
  if (aNs > kPeerDelayLimitNs) {
    ds->peerDelayRejects = 0;
    *out = average;
    return;
  }
  const std::int64_t averageNs = average >> 16;
  const std::int64_t diffNs = absolute(average - a) >> 16;
  PTP2_DEBUG(kPortDsTrace, "PORT DS: Current average delay: %llins\n", static_cast<long long>(averageNs));
  PTP2_DEBUG(kPortDsTrace, "PORT DS: Current delay: %llins\n", static_cast<long long>(aNs));
  PTP2_DEBUG(kPortDsTrace, "PORT DS: Current difference: %llins\n", static_cast<long long>(diffNs));
  // The tolerance widens with each pending rejection. With an average of 100 microseconds, a
  // sample of 180 is off by 80 and rejected at first; the count becomes 1, the tolerance 100, and
  // the next sample of 180 is accepted.
  const bool accepted =
      aNs / kPeerDelayLimitNs <= averageNs / kPeerDelayLimitNs && diffNs <= (kPeerDelayStepNs << ds->peerDelayRejects);
  if (accepted) {
    if (ds->peerDelayRejects > 0) {
      // Goes down by one rather than to zero, so the tolerance narrows again step by step.
      ds->peerDelayRejects = static_cast<std::uint8_t>(ds->peerDelayRejects - 1);
    }
    ds->peerDelayWindow[ds->peerDelayWriteIndex] = a;
    ds->peerDelayWriteIndex = static_cast<std::uint8_t>((ds->peerDelayWriteIndex + 1) % kPeerDelayWindow);
    PTP2_DEBUG(kPortDsTrace, "PORT DS: Calculating new average delay\n");
    std::int64_t sum = 0;
    for (std::int64_t v : ds->peerDelayWindow) {
      PTP2_DEBUG(kPortDsTrace, "PORT DS: %llins\n", static_cast<long long>(v >> 16));
      sum += v;
    }
    *out = sum / static_cast<std::int64_t>(kPeerDelayWindow);
    PTP2_DEBUG(kPortDsTrace, "PORT DS: New average delay: %llins\n", static_cast<long long>(*out >> 16));
    return;
  }
  // The count never passes 4, which also bounds the shift in the tolerance above. Until then the
  // old average stands.
  if (ds->peerDelayRejects < kPeerDelayMaxRejects) {
    ds->peerDelayRejects = static_cast<std::uint8_t>(ds->peerDelayRejects + 1);
    *out = average;
    return;
  }
  // A lasting change of the delay is taken after five rejections in a row.
  ds->peerDelayRejects = 0;
  *out = newDelay;
}

void PTP2_PortDS_T_print(const PTP2_PortDS_T* ds) {
  std::printf("*** Port data set ***\n{");
  std::printf(" Port identity:");
  std::printf("  Clock identity: ");
  for (std::uint8_t b : ds->portIdentity.clockIdentity) {
    std::printf("%X ", b);
  }
  std::printf("\n  Port number: %d\n", ds->portIdentity.portNumber);
  std::printf(" Port state: %s\n", PTP2_PortState_getName(ds->portState));
  std::printf(" Log min mean delay req interval: %i\n", ds->logMinDelayReqInterval);
  std::printf(" Peer mean path delay: ");
  PTP2_Time_T delay;
  PTP2_Time_T_fromTimeInterval(&delay, &ds->peerMeanPathDelay);
  PTP2_Time_T_print(&delay);
  std::printf(" Log mean announce interval: %i\n", ds->logAnnounceInterval);
  std::printf(" Announce receipt timeout: %i\n", ds->announceReceiptTimeout);
  std::printf(" Log mean sync interval: %i\n", ds->logSyncInterval);
  std::printf(" Delay mechanismus: %s\n", ds->delayMechanism == PTP2_DELAY_E2E ? "E2E" : "P2P");
  std::printf(" Log min mean pdelay req interval: %i\n", ds->logMinPdelayReqInterval);
  std::printf(" Version number: %i\n", ds->versionNumber);
  std::printf("}");
}

// ---- Foreign masters ----------------------------------------------------------------------------

PTP2_ForeignMasterDS_T* PTP2_ForeignMasterDS_T_new() { return new (std::nothrow) PTP2_ForeignMasterDS_T{}; }

// The stored Announce has its own buffer, which has to be released before the record.
void PTP2_ForeignMasterDS_T_free(PTP2_ForeignMasterDS_T* record) {
  if (record == nullptr) {
    return;
  }
  PTP2_Message_free(&record->lastAnnounce);
  delete record;
}

// Reading the count also resets it, so each call judges only the Announces since the previous one.
// A count of 3 gives 1, and a second call straight afterwards gives 0.
int PTP2_ForeignMasterDS_T_checkQualified(PTP2_ForeignMasterDS_T* record) {
  const int qualified = record->announceCount >= 2 ? 1 : 0;
  record->announceCount = 0;
  return qualified;
}

void PTP2_ForeignMasterDS_T_print(const PTP2_ForeignMasterDS_T* record) {
  std::printf("Foreign Data set\n{");
  std::printf(" Foreign master port identity: ");
  std::printf("  Clock identity: ");
  for (std::uint8_t b : record->clockIdentity) {
    std::printf("%X ", b);
  }
  std::printf("\n  Port number: %i\n", record->portNumber);
  std::printf(" Foreign Master announce messages: %d\n", record->announceCount);
  std::printf("}");
}

// Takes over the record: it ends up in the list or, if appending fails, is freed here. The caller
// must not assume that it still exists afterwards.
void PTP2_Port_T_addForeignMaster(PTP2_Port_T* port, PTP2_ForeignMasterDS_T* record) {
  PTP2_List_T* list = &port->foreignMasters;
  if (static_cast<std::size_t>(PTP2_List_T_size(list)) >= BuildTraits::kForeignMasterMax) {
    PTP2_DEBUG(kPortTrace, "PORT %d: Foreign master list is full. Delete oldest entry and add new foreign master\n",
               port->portNumber);
    // The entry that makes room is the one with the fewest Announces since the last check; on a
    // tie the one nearest the head goes. With counts 3, 1, 1 the second entry is removed.
    PTP2_ForeignMasterDS_T* fewest = nullptr;
    for (PTP2_ListNode_T* node = list->head; node != nullptr; node = node->next) {
      PTP2_ForeignMasterDS_T* r = recordOf(node->data);
      if (fewest == nullptr || r->announceCount < fewest->announceCount) {
        fewest = r;
      }
    }
    PTP2_List_T_remove(list, wordOf(fewest));
    PTP2_ForeignMasterDS_T_free(fewest);
  }
  if (PTP2_List_T_append(list, wordOf(record)) == 0) {
    PTP2_ForeignMasterDS_T_free(record);
  }
}

// Only unlinks the record. It is not freed, so it remains the caller's to release.
void PTP2_Port_T_removeForeignMaster(PTP2_Port_T* port, PTP2_ForeignMasterDS_T* record) {
  PTP2_List_T_remove(&port->foreignMasters, wordOf(record));
}

// Frees the records first while the nodes still link them, then drops the nodes. In the other
// order the records could no longer be reached.
void PTP2_Port_T_clearForeignMasters(PTP2_Port_T* port) {
  for (PTP2_ListNode_T* node = port->foreignMasters.head; node != nullptr; node = node->next) {
    PTP2_ForeignMasterDS_T_free(recordOf(node->data));
  }
  PTP2_List_T_removeAll(&port->foreignMasters);
}

// Drops the masters that sent fewer than two Announces since the last check and starts a new count
// for the rest.
void PTP2_Port_T_checkForeignMasters(PTP2_Port_T* port) {
  PTP2_List_T* list = &port->foreignMasters;
  PTP2_ListNode_T* node = list->head;
  while (node != nullptr) {
    // Fetched before the removal, after which the node can no longer be relied on.
    PTP2_ListNode_T* next = node->next;
    PTP2_ForeignMasterDS_T* record = recordOf(node->data);
    if (PTP2_ForeignMasterDS_T_checkQualified(record) == 0) {
      PTP2_DEBUG(kPortTrace, "PORT %d: Delete foreign master entry from the foreign master list\n", port->portNumber);
      PTP2_List_T_remove(list, wordOf(record));
      PTP2_ForeignMasterDS_T_free(record);
    }
    node = next;
  }
  // With no entries left there is nothing to check, so the timer rests.
  if (PTP2_List_T_isEmpty(list) != 0) {
    PTP2_DEBUG(kPortTrace, "PORT %d: Foreign Master list is empty, stop timer\n", port->portNumber);
    PTP2_Timer_T_stop(&port->timers[kTimerForeignMasterCheck]);
  }
}

// Matches on both clock identity and port number, as one clock can have several ports.
void PTP2_Port_T_removeCurrentMaster(PTP2_Port_T* port) {
  const PTP2_PortIdentity_T& parent = port->parentDS->parentPortIdentity;
  for (PTP2_ListNode_T* node = port->foreignMasters.head; node != nullptr; node = node->next) {
    PTP2_ForeignMasterDS_T* record = recordOf(node->data);
    if (std::memcmp(record->clockIdentity, parent.clockIdentity, 8) == 0 && record->portNumber == parent.portNumber) {
      PTP2_DEBUG(kPortTrace, "Port %d: Delete current master from foreign master set\n", port->portNumber);
      PTP2_List_T_remove(&port->foreignMasters, wordOf(record));
      PTP2_ForeignMasterDS_T_free(record);
      // Leaving at once is needed, since the loop's node went with the removed record.
      return;
    }
  }
}

// Picks the best Announce among the current parent's and those of the foreign masters, and keeps a
// copy of it in erBest. An empty erBest means there was no candidate, the port is faulty or
// disabled, or memory ran out.
void PTP2_Port_T_computeErBest(PTP2_Port_T* port) {
  PTP2_Message_free(&port->erBest);
  const std::uint8_t state = port->portDS.portState;
  if (state == PTP2_STATE_FAULTY || state == PTP2_STATE_DISABLED) {
    return;
  }
  PTP2_DEBUG(kPortTrace, "PORT %d: compute Er Best\n", port->portNumber);
  // The parent's Announce is the starting champion, so a foreign master has to beat it and a tie
  // leaves it in place.
  const PTP2_Message* best = port->parentAnnounce.buffer != nullptr ? &port->parentAnnounce : nullptr;
  for (PTP2_ListNode_T* node = port->foreignMasters.head; node != nullptr; node = node->next) {
    const PTP2_Message* candidate = &recordOf(node->data)->lastAnnounce;
    if (candidate->buffer == nullptr) {
      continue;
    }
    if (best == nullptr) {
      best = candidate;
      continue;
    }
    PTP2_BmcCompareData_T a;
    PTP2_BmcCompareData_T b;
    // A champion that cannot be converted for comparison gives way to the candidate, which is then
    // converted itself in the next round.
    if (PTP2_Bmc_T_announceToCompareData(&a, *best, port->portDS.portIdentity) == 0) {
      best = candidate;
      continue;
    }
    if (PTP2_Bmc_T_announceToCompareData(&b, *candidate, port->portDS.portIdentity) == 0) {
      continue;
    }
    const int r = PTP2_Bmc_T_compareDataSets(a, b);
    if (r == kBmcBBetter || r == kBmcBBetterTopology) {
      best = candidate;
    }
  }
  if (best == nullptr) {
    return;
  }
  // A private copy of the Announce's 64 octets; the length fields say no more than it holds.
  auto* copy = static_cast<std::uint8_t*>(std::calloc(kAnnounceLength, 1));
  if (copy == nullptr) {
    return;
  }
  // The message may start inside its buffer, so the copy begins at data when that is set and uses
  // the length that belongs to it.
  const std::uint8_t* src = best->data != nullptr ? best->data : best->buffer;
  const std::uint32_t have = best->data != nullptr ? best->dataLength : best->length;
  // A shorter message leaves zeros from calloc at the end; a longer one is cut.
  std::memcpy(copy, src, have < kAnnounceLength ? have : kAnnounceLength);
  // The assignment also copies the source's pointers, so both are replaced right away. Otherwise
  // erBest would share a buffer with the parent's Announce or a foreign record, and freeing one
  // would break the other.
  port->erBest = *best;
  port->erBest.buffer = copy;
  port->erBest.data = copy;
  port->erBest.length = best->length < kAnnounceLength ? best->length : kAnnounceLength;
  port->erBest.dataLength = have < kAnnounceLength ? have : kAnnounceLength;
}

}  // namespace probe
