/*
 * Runs the state machine of a PTP port, one event at a time. processEvent picks the next state:
 * INITIALIZE forces one, the foreign master check gives none, and other events go through one of
 * two constant tables, chosen by slaveOnly. A next state other than 0 runs the exit action of the
 * old state, then the entry action of the new one, and only then stores the state. With 0 the port
 * stays where it is and the in-state action sends messages or renews leases. The actions share the
 * port's timers, the clock and the environment's slaveActive flag.
 */
#include "probe/port_fsm.h"

#include <cstdlib>

#include "probe/bmc.h"
#include "probe/engine_env.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"

namespace probe {

namespace {

constexpr std::uint32_t kFsmTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_STATE_MACHINE;
// Stands for every event but INITIALIZE in a table row.
constexpr std::uint32_t kAnyEvent = 0xFFFFFFFFu;

// clang-format off
constexpr PortTransition kFull[] = {
    {PTP2_STATE_NOT_DEFINED, PTP2_PORTEV_POWERUP, PTP2_STATE_INITIALIZING},
    {PTP2_STATE_INITIALIZING, PTP2_PORTEV_LISTENING, PTP2_STATE_LISTENING},
    {PTP2_STATE_FAULTY, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_FAULTY, PTP2_PORTEV_FAULT_CLEARED, PTP2_STATE_INITIALIZING},
    {PTP2_STATE_DISABLED, PTP2_PORTEV_DESIGNATED_ENABLED, PTP2_STATE_INITIALIZING},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_MASTER},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_PASSIVE},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_PRE_MASTER},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_RECOM_SLAVE, PTP2_STATE_UNCALIBRATED},
    {PTP2_STATE_PRE_MASTER, PTP2_PORTEV_QUALIFICATION_TIMEOUT_EXPIRES, PTP2_STATE_MASTER},
    {PTP2_STATE_PRE_MASTER, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_PRE_MASTER, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_PRE_MASTER, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_PASSIVE},
    {PTP2_STATE_PRE_MASTER, PTP2_PORTEV_RECOM_SLAVE, PTP2_STATE_UNCALIBRATED},
    {PTP2_STATE_MASTER, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_MASTER, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_MASTER, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_PASSIVE},
    {PTP2_STATE_MASTER, PTP2_PORTEV_RECOM_SLAVE, PTP2_STATE_UNCALIBRATED},
    {PTP2_STATE_PASSIVE, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_MASTER},
    {PTP2_STATE_PASSIVE, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_PASSIVE, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_PASSIVE, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_PRE_MASTER},
    {PTP2_STATE_PASSIVE, PTP2_PORTEV_RECOM_SLAVE, PTP2_STATE_UNCALIBRATED},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_MASTER},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_PRE_MASTER},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_PASSIVE},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_MASTER_CLOCK_SELECTED, PTP2_STATE_SLAVE},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_MASTER},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_PRE_MASTER},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_PASSIVE},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_SYNCHRONIZATION_FAULT, PTP2_STATE_UNCALIBRATED},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_MASTER_CHANGED, PTP2_STATE_UNCALIBRATED},
};

// The probe listens or follows its grandmaster: a receipt timeout never makes it a master, and
// in SLAVE it re-enters SLAVE.
constexpr PortTransition kSlaveOnly[] = {
    {PTP2_STATE_NOT_DEFINED, PTP2_PORTEV_POWERUP, PTP2_STATE_INITIALIZING},
    {PTP2_STATE_INITIALIZING, PTP2_PORTEV_LISTENING, PTP2_STATE_LISTENING},
    {PTP2_STATE_FAULTY, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_FAULTY, PTP2_PORTEV_FAULT_CLEARED, PTP2_STATE_INITIALIZING},
    {PTP2_STATE_DISABLED, PTP2_PORTEV_DESIGNATED_ENABLED, PTP2_STATE_INITIALIZING},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_LISTENING},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_LISTENING},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_LISTENING},
    {PTP2_STATE_LISTENING, PTP2_PORTEV_RECOM_SLAVE, PTP2_STATE_UNCALIBRATED},
    {PTP2_STATE_PRE_MASTER, kAnyEvent, PTP2_STATE_LISTENING},
    {PTP2_STATE_MASTER, kAnyEvent, PTP2_STATE_LISTENING},
    {PTP2_STATE_PASSIVE, kAnyEvent, PTP2_STATE_LISTENING},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_LISTENING},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_LISTENING},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_LISTENING},
    {PTP2_STATE_UNCALIBRATED, PTP2_PORTEV_MASTER_CLOCK_SELECTED, PTP2_STATE_SLAVE},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES, PTP2_STATE_SLAVE},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_DESIGNATED_DISABLED, PTP2_STATE_DISABLED},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_FAULT_DETECTED, PTP2_STATE_FAULTY},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_RECOM_MASTER, PTP2_STATE_LISTENING},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_RECOM_PASSIVE, PTP2_STATE_LISTENING},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_SYNCHRONIZATION_FAULT, PTP2_STATE_UNCALIBRATED},
    {PTP2_STATE_SLAVE, PTP2_PORTEV_MASTER_CHANGED, PTP2_STATE_UNCALIBRATED},
};
// clang-format on

bool isP2p(const PTP2_Port_T& port) { return port.portDS.delayMechanism != PTP2_DELAY_E2E; }
bool isE2e(const PTP2_Port_T& port) { return port.portDS.delayMechanism == PTP2_DELAY_E2E; }

// Starting reloads the remaining count from the timeout, so the new value has to be set first.
void restart(PTP2_Port_T& port, unsigned timer, std::uint32_t ms) {
  timerSetTimeout(&port.timers[timer], ms);
  PTP2_Timer_T_start(&port.timers[timer]);
}

void stop(PTP2_Port_T& port, std::initializer_list<unsigned> timers) {
  for (unsigned t : timers) {
    PTP2_Timer_T_stop(&port.timers[t]);
  }
}

// A Pdelay_Req and the next one drawn.
void pdelayRequest(PTP2_Port_T& port, std::uint32_t event) {
  if (event == PTP2_PORTEV_PDELAY_REQUEST_TIMEOUT_EXPIRES && isP2p(port)) {
    port.env->messaging.txPdelayReq(port);
    restart(port, kTimerPdelayReq, PTP2_Port_T_randomPdelayReqInterval(&port));
  }
}

// Undoes what the old state set up. It also runs when a state leads back to itself, as SLAVE does
// on a receipt timeout in the slave-only table: the servo is then reset and slaveActive goes 1, 0,
// 1.
void exitAction(PTP2_Port_T& port, std::uint8_t state, std::uint32_t event, std::uint8_t next) {
  PTP2_Env_T& env = *port.env;
  const bool receiptToMaster = event == PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES && next == PTP2_STATE_MASTER;
  switch (state) {
    case PTP2_STATE_LISTENING:
    case PTP2_STATE_PASSIVE:
    case PTP2_STATE_UNCALIBRATED:
      // slaveActive lives in the environment, not in the port. While it is 1 the best master data
      // describe a master being followed, so a timeout in one of these states leaves them alone.
      if (receiptToMaster && env.slaveActive != 1) {
        PTP2_Bmc_T_updateM1M2(&env.bmc);
      }
      break;
    case PTP2_STATE_PRE_MASTER:
      stop(port, {kTimerQualification});
      break;
    case PTP2_STATE_MASTER:
      stop(port, {kTimerSync, kTimerAnnounce});
      break;
    case PTP2_STATE_SLAVE: {
      // Other ways out, such as UNCALIBRATED after a master change, leave the parent data as they
      // are. In these three cases the port takes over itself or drops out, so it follows nobody
      // any more.
      if (receiptToMaster || next == PTP2_STATE_FAULTY || next == PTP2_STATE_DISABLED) {
        PTP2_Bmc_T_updateM1M2(&env.bmc);
      }
      PTP2_Message_free(&port.parentAnnounce);
      ProbeClockItf& clock = env.deps.clock;
      clock.PTP2_ClockItf_T_resetServo();
      const std::int32_t drift = clock.PTP2_ClockItf_T_getStoredDrift();
      // The clock takes a magnitude and a sign flag instead of a signed number: a drift of -250
      // becomes 250 with 0, and 250 becomes 250 with 1. Zero counts as positive and gives 0 with
      // 1.
      clock.PTP2_ClockItf_T_setHardwareDrift(static_cast<std::uint32_t>(drift < 0 ? -drift : drift),
                                             drift >= 0 ? 1 : 0);
      env.slaveActive = 0;
      break;
    }
    default:
      break;
  }
}

// Called before the new state is stored, so port.portDS.portState still holds the old one in here
// and the new one comes in as the argument. The event is the one that caused the change;
// PRE_MASTER reads its value.
void entryAction(PTP2_Port_T& port, std::uint8_t state, const PTP2_PortEvent_T& event) {
  PTP2_Env_T& env = *port.env;
  switch (state) {
    case PTP2_STATE_INITIALIZING:
      stop(port, {kTimerAnnounceReceipt});
      break;
    case PTP2_STATE_FAULTY:
    case PTP2_STATE_DISABLED:
      stop(port, {kTimerAnnounceReceipt, kTimerPdelayReq});
      break;
    case PTP2_STATE_LISTENING:
      PTP2_Timer_T_start(&port.timers[kTimerAnnounceReceipt]);
      if (port.portDS.delayMechanism == PTP2_DELAY_P2P) {
        restart(port, kTimerPdelayReq, PTP2_Port_T_randomPdelayReqInterval(&port));
      }
      break;
    case PTP2_STATE_PRE_MASTER:
      stop(port, {kTimerAnnounceReceipt});
      // In both tables RECOM_MASTER is the only event that leads here, and its value says how long
      // to qualify. No other event carries that number, so no timer starts for one.
      if (event.number != PTP2_PORTEV_RECOM_MASTER) {
        PTP2_DEBUG(kFsmTrace, "FSM: Undefined event which causes the state transsion to the PRE_MASTER_ENTRY state\n");
        break;
      }
      if (event.value == 0) {
        // No wait is asked for. The timeout is queued because the caller stores PRE_MASTER only
        // after this function returns; the queued event then finds PRE_MASTER and leads on to
        // MASTER.
        PTP2_Port_T_post(&port, PTP2_PORTEV_QUALIFICATION_TIMEOUT_EXPIRES);
      } else {
        // The value counts announce intervals: with logAnnounceInterval 1 an interval is 2000 ms,
        // so a value of 2 gives 4000 ms.
        timerInit(&port.timers[kTimerQualification], event.value * logIntervalToMs(port.portDS.logAnnounceInterval), 0);
        PTP2_Timer_T_start(&port.timers[kTimerQualification]);
      }
      break;
    case PTP2_STATE_MASTER:
      stop(port, {kTimerAnnounceReceipt});
      PTP2_Timer_T_start(&port.timers[kTimerSync]);
      PTP2_Timer_T_start(&port.timers[kTimerAnnounce]);
      port.portDS.logMinDelayReqInterval = env.deps.clock.PTP2_ClockItf_T_getDelayReqInterval(port.portNumber);
      break;
    case PTP2_STATE_PASSIVE:
    case PTP2_STATE_UNCALIBRATED:
      PTP2_Timer_T_start(&port.timers[kTimerAnnounceReceipt]);
      break;
    case PTP2_STATE_SLAVE:
      // Takes the parent's record off the foreign master list. When a receipt timeout leads from
      // SLAVE back to SLAVE, this drops the master that went silent.
      PTP2_Port_T_removeCurrentMaster(&port);
      PTP2_Timer_T_start(&port.timers[kTimerAnnounceReceipt]);
      // Starts from zero drift, which replaces the stored drift that exitAction writes when SLAVE
      // leads back to SLAVE.
      env.deps.clock.PTP2_ClockItf_T_setHardwareDrift(0, 1);
      env.slaveActive = 1;
      break;
    default:
      break;
  }
}

// The lease of a unicast stream, renewed from SLAVE with the record's interval and duration.
struct LeaseRenewal {
  std::uint32_t event;
  std::uint32_t messageType;
  // Index into gm.logInterval and gm.duration, which hold the terms to ask for again.
  unsigned slot;
};
constexpr LeaseRenewal kLeaseRenewals[] = {
    {PTP2_PORTEV_ANNOUNCE_LEASE, PTP2_MSG_ANNOUNCE, kGmAnnounce},
    {PTP2_PORTEV_SYNC_LEASE, PTP2_MSG_SYNC, kGmSync},
    {PTP2_PORTEV_DELAY_RESP_LEASE, PTP2_MSG_DELAY_RESP, kGmDelayResp},
};

// Handles events that cause no transition. INITIALIZING, FAULTY and DISABLED have no case, so such
// events are dropped there.
void inStateAction(PTP2_Port_T& port, std::uint8_t state, std::uint32_t event) {
  switch (state) {
    case PTP2_STATE_LISTENING:
    case PTP2_STATE_PRE_MASTER:
    case PTP2_STATE_PASSIVE:
    case PTP2_STATE_UNCALIBRATED:
      pdelayRequest(port, event);
      break;
    case PTP2_STATE_MASTER:
      if (event == PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES) {
        port.env->messaging.txSync(port);
      } else if (event == PTP2_PORTEV_ANNOUNCE_INTERVAL_TIMEOUT_EXPIRES) {
        port.env->messaging.txAnnounce(port);
      } else {
        pdelayRequest(port, event);
      }
      break;
    case PTP2_STATE_SLAVE:
      if (event == PTP2_PORTEV_DELAY_REQUEST_TIMEOUT_EXPIRES && isE2e(port)) {
        // The packet engine sends the Delay_Req; the timer only keeps the interval.
        restart(port, kTimerDelayReq, PTP2_Port_T_randomDelayReqInterval(&port));
      }
      pdelayRequest(port, event);
      for (const LeaseRenewal& lease : kLeaseRenewals) {
        if (event == lease.event && isE2e(port)) {
          // The last argument, 0, makes the request go out to the grandmaster as a message instead
          // of only starting the lease timer.
          PTP2_Port_T_requestUnicast(&port, lease.messageType, port.gm.logInterval[lease.slot],
                                     port.gm.duration[lease.slot], 0);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::span<const PortTransition> fullTransitions() { return kFull; }
std::span<const PortTransition> slaveOnlyTransitions() { return kSlaveOnly; }

// The first matching row wins, and 0 means no transition. In the slave-only table PRE_MASTER,
// MASTER and PASSIVE have one row each, for any event: MASTER with a sync interval timeout gives
// LISTENING there, but 0 in the full table, where the port stays and sends a Sync.
std::uint8_t lookupTransition(bool slaveOnly, std::uint8_t state, std::uint32_t event) {
  for (const PortTransition& t : slaveOnly ? slaveOnlyTransitions() : fullTransitions()) {
    if (t.state == state && (t.event == event || (t.event == kAnyEvent && event != PTP2_PORTEV_INITIALIZE))) {
      return t.next;
    }
  }
  return 0;
}

// Binds the machine to a port it does not own and that must outlive the binding. portState points
// into the port's own data set, so a state written there from outside is the one the next event
// starts from.
void PTP2_PortFsm_T_init(PTP2_PortFsm_T* fsm, PTP2_Port_T* port) {
  fsm->event = nullptr;
  fsm->nextState = 0;
  fsm->portState = &port->portDS.portState;
  fsm->port = port;
}

// Drops the pointers without touching the port. getStateName still works afterwards, but
// processEvent needs another init.
void PTP2_PortFsm_T_clean(PTP2_PortFsm_T* fsm) { *fsm = PTP2_PortFsm_T{}; }

const char* PTP2_PortFsm_T_getStateName(const PTP2_PortFsm_T* fsm) {
  return PTP2_PortState_getName(fsm->portState != nullptr ? *fsm->portState : PTP2_STATE_NOT_DEFINED);
}

void PTP2_PortFsm_T_processEvent(PTP2_PortFsm_T* fsm, const PTP2_PortEvent_T* event) {
  PTP2_Port_T& port = *fsm->port;
  const int number = port.portNumber;
  fsm->event = event;
  PTP2_DEBUG(kFsmTrace, "FSM %d: Current event %s\n", number, PTP2_PortEvent_T_getName(event->number));
  const std::uint8_t state = *fsm->portState;
  const bool slaveOnly = port.defaultDS->slaveOnly != 0;
  fsm->nextState = 0;
  if (event->number == PTP2_PORTEV_INITIALIZE) {
    fsm->nextState = PTP2_STATE_INITIALIZING;
  } else if (event->number == PTP2_PORTEV_CHECK_FOREIGN_MASTER_LIST) {
    // Runs whatever the state. nextState stays 0, so the port keeps its state, and the in-state
    // action finds nothing to do for this event.
    PTP2_Port_T_checkForeignMasters(&port);
  } else {
    fsm->nextState = lookupTransition(slaveOnly, state, event->number);
  }
  if (fsm->nextState != 0) {
    if (slaveOnly && state == PTP2_STATE_SLAVE && event->number == PTP2_PORTEV_MASTER_CHANGED) {
      ++port.gm.lostAnnounceEvents;
    }
    // Exit has to come first, since a SLAVE exit and a SLAVE entry write the same drift and the
    // same flag. Swapped, a change from SLAVE to SLAVE would end with slaveActive 0.
    exitAction(port, state, event->number, fsm->nextState);
    entryAction(port, fsm->nextState, *event);
    PTP2_DEBUG(kFsmTrace, "FSM %d: Exit:  %s\n", number, PTP2_PortState_getName(state));
    *fsm->portState = fsm->nextState;
    PTP2_DEBUG(kFsmTrace, "FSM %d: Entry: %s\n", number, PTP2_PortState_getName(fsm->nextState));
  } else {
    inStateAction(port, state, event->number);
  }
  // The event belongs to the caller, so no pointer to it is kept past the call.
  fsm->event = nullptr;
}

}  // namespace probe
