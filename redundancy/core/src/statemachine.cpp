/*
 * Runs the card's redundancy state machine, which takes one step about once a second. A step reads
 * the FPGA status word, combines it with flags in the status block and then carries out the
 * actions of the current state. The state is kept in the block under kState, and transitions
 * inside a step pass through go(). Activity belongs to the hardware: in the ready state a
 * switchover is merely requested, and the state changes once a later status word no longer shows
 * kActive. Role orders that a daemon refuses are remembered in push_pending and repeated by later
 * steps.
 */
#include "redundancy/statemachine.h"

#include <unistd.h>

#include "platform/clock.h"
#include "platform/paths.h"

namespace hsbd {
namespace {

constexpr std::uint32_t kActiveEvent = 50;
constexpr std::uint32_t kSwitchoverEvent = 51;
constexpr std::uint32_t kHardwareFaultEvent = 84;
constexpr std::uint8_t kLedLit = 3;
constexpr std::uint8_t kLedDark = 0;
constexpr int kIoc2WaitMs = 60000;
constexpr int kStepMs = 1000;
// States 2 and 5 last until the start-up counter passes 14; announcements from its 7th count.
constexpr int kStartupDone = 14;
constexpr int kAnnounceFrom = 6;
constexpr std::uint8_t kPtpService = 0;
constexpr std::uint8_t kNtpService = 2;

// Counts are steps within one state, so reminders come about every 30 seconds and end after the
// fourth, at 120.
bool is_reminder_count(long n) { return n == 30 || n == 60 || n == 90 || n == 120; }

void led(Hsbd& h, std::uint8_t v) { h.env.fpga.request(kReqActiveLed, &v); }

void event(Hsbd& h, std::uint32_t id, std::uint32_t state) { h.env.alarms.sendEvent(id, 0, state, 0); }

}  // namespace

// Pushes the role to the daemons of the enabled ports and returns 1 if a client reported failure,
// the value that push_pending keeps. The |= operator does not short-circuit, so one refusal does
// not keep the remaining clients from being told. The state argument is used for the log text
// alone.
int set_daemon_card_state(Hsbd& h, std::uint8_t state, bool active) {
  const std::uint32_t role = active ? kRoleActive : kRoleStandby;
  RoleClients& r = h.env.roles;
  auto by_service = [&](std::uint8_t service, std::uint16_t instance) {
    if (service == kPtpService) {
      return r.ptp(instance, role);
    }
    // A service that is neither PTP nor NTP has no packet daemon to order and counts as success,
    // leaving that port with SyncE.
    return service == kNtpService ? r.ntp(instance, role) : 0;
  };
  bool failed = false;
  if (h.block.byte(kBonding) != 0) {
    failed |= r.synce(kBondedInstance, role) != 0;
    failed |= by_service(h.block.byte(kPacketService), kBondedInstance) != 0;
  } else {
    for (unsigned port = 0; port < 2; ++port) {
      if (h.block.byte(kInterfaceEnable + port) == 0) {
        continue;
      }
      const auto instance = static_cast<std::uint16_t>(2 + port);
      failed |= r.synce(instance, role) != 0;
      failed |= by_service(h.block.byte(kPacketService + port), instance) != 0;
    }
  }
  if (failed) {
    log_line("Set daemon card state failed in hsbd state %d", state);
    return 1;
  }
  return 0;
}

// Unlike set_daemon_card_state(), this orders PTP and NTP on an instance whatever its configured
// service, and does not look at the results.
void order_all_standby(Hsbd& h) {
  RoleClients& r = h.env.roles;
  auto order = [&](std::uint16_t instance) {
    r.synce(instance, kRoleStandby);
    r.ptp(instance, kRoleStandby);
    r.ntp(instance, kRoleStandby);
  };
  if (h.block.byte(kBonding) != 0) {
    order(kBondedInstance);
    return;
  }
  for (unsigned port = 0; port < 2; ++port) {
    if (h.block.byte(kInterfaceEnable + port) != 0) {
      order(static_cast<std::uint16_t>(2 + port));
    }
  }
}

// Returns the sum of the send_arp() results, which start_up() uses to shorten the start-up period.
int announce(Hsbd& h) {
  if (h.block.byte(kBonding) != 0) {
    return h.env.ports.send_arp("bond0");
  }
  int n = 0;
  for (unsigned port = 0; port < 2; ++port) {
    if (h.block.byte(kInterfaceEnable + port) != 0) {
      n += h.env.ports.send_arp(kPortIfname[port]);
    }
  }
  return n;
}

StateMachine::StateMachine(Hsbd& h) : h_(h) {}

// Clears the per-state counters but not startup_counter_, so callers entering state 2 or 5 must
// zero that one themselves.
void StateMachine::go(std::uint8_t next) {
  count_ = 0;
  ready_state_count_ = 0;
  warmup_state_count_ = 0;
  log_line("new state= %d", next);
  h_.block.set_byte(kState, next);
}

// Repeats the whole push, not just the refused part. A success stores 0 and so ends the retries.
void StateMachine::retry_push(bool active) {
  if (h_.push_pending.load() != 0) {
    h_.push_pending.store(set_daemon_card_state(h_, state(), active));
  }
}

// The roles are pushed before the ports may transmit; lose_activity() goes the other way and
// silences the ports first. Both run before go(), so a failed push is logged with the state being
// left.
void StateMachine::become_active() {
  h_.push_pending.store(set_daemon_card_state(h_, state(), true));
  h_.set_port_tx_enable(1);
  led(h_, kLedLit);
  event(h_, kActiveEvent, 1);
}

void StateMachine::lose_activity() {
  h_.set_port_tx_enable(0);
  h_.push_pending.store(set_daemon_card_state(h_, state(), false));
  led(h_, kLedDark);
  event(h_, kSwitchoverEvent, 1);
}

// A hardware fault takes precedence over kFailed, and kFailed over a disabled card. The choice
// matters because step() offers a way out of RD_DISABLED but none out of RD_FAILED.
void StateMachine::fault_target(std::uint32_t status) {
  if ((status & kHardwareFault) != 0) {
    event(h_, kHardwareFaultEvent, 1);
    go(RD_FAILED);
  } else {
    go(h_.block.byte(kFailed) != 0 ? RD_FAILED : RD_DISABLED);
  }
}

// The card fails while active (state 3, or 6 where it had also signalled ready): every daemon to
// standby, transmission off, activity handed to the peer.
void StateMachine::fail_while_active(std::uint32_t status, bool ready_state) {
  order_all_standby(h_);
  h_.set_port_tx_enable(0);
  if (!ready_state) {
    h_.push_pending.store(set_daemon_card_state(h_, state(), false));
  }
  h_.fpga_word(kReqHealthy, 0);
  if (ready_state) {
    h_.fpga_word(kReqReady, 0);
  }
  // Transmission is already off and the healthy flag withdrawn when activity is handed over.
  h_.env.fpga.request(kReqSwitchover, nullptr);
  led(h_, kLedDark);
  event(h_, kSwitchoverEvent, 1);
  if (ready_state) {
    h_.block.set_byte(kOwnRubidiumRequest, 0);
  }
  fault_target(status);
}

// States 2 and 5: the start-up period with its announcements.
void StateMachine::start_up(std::uint8_t done_state) {
  h_.fpga_word(kReqHealthy, 1);
  int n = 0;
  if (startup_counter_ > kAnnounceFrom) {
    n = announce(h_);
  }
  // A step normally adds 1, giving 15 steps from zero. With n = 250 from the 8th step on, the
  // counter runs 7, 10, 13, 16 and the period ends after 10 steps. A negative n adds nothing
  // extra.
  startup_counter_ = static_cast<std::uint8_t>(startup_counter_ + (n > 0 ? n / 100 : 0) + 1);
  if (startup_counter_ > kStartupDone) {
    go(done_state);
  }
  retry_push(true);
}

// The order sets the priority: manual, then rubidium, then automatic. An allow value of 0 blocks
// all three, 1 permits the first two, and 2 also triggers a switch by itself.
void StateMachine::switchover_decision() {
  StatusBlock& b = h_.block;
  const std::uint8_t allow = b.byte(kSwitchoverAllowed);
  if (b.byte(kManualSwitchover) != 0) {
    if (allow != 0) {
      h_.env.fpga.request(kReqSwitchover, nullptr);
      b.add(kManualSwitchCount);
    }
    // The request is consumed even when it was not allowed, so it cannot fire later when
    // conditions change.
    b.set_byte(kManualSwitchover, 0);
    h_.debug_print("hsbd: do manual switchover\n");
  } else if (allow != 0 && b.byte(kPeerRubidiumRequest) != 0) {
    h_.env.fpga.request(kReqSwitchover, nullptr);
    b.add(kRubidiumSwitchCount);
    h_.debug_print("hsbd: do rubidium switchover\n");
  } else if (allow == 2) {
    h_.env.fpga.request(kReqSwitchover, nullptr);
    b.add(kAutoSwitchCount);
    h_.debug_print("hsbd: do auto switchover\n");
  } else if (is_reminder_count(++ready_state_count_)) {
    log_line("RD_ACT_READY, ready_state_count = %ld", ready_state_count_);
    announce(h_);
  }
}

void StateMachine::step() {
  std::uint32_t status = 0;
  // Without a status word nothing can be decided, so outputs and state stay as they are until the
  // next step.
  if (!h_.status_word(status)) {
    log_line("run_statemachine: read FPGA failed");
    return;
  }
  if (::access(plat::card_path(kDebugEnablePath).c_str(), F_OK) == 0) {
    log_line("run_statemachine: state= %d count= %ld", state(), count_);
  }
  StatusBlock& b = h_.block;
  const bool active = (status & kActive) != 0;
  const bool healthy = (status & kHardwareFault) == 0 && b.byte(kFailed) == 0 && b.byte(kCardDisable) == 0;
  const bool ready = b.byte(kReady) != 0;

  switch (state()) {
    case RD_INIT:
      h_.fpga_word(kReqHealthy, 1);
      if (active) {
        become_active();
        startup_counter_ = 0;
        go(RD_ACT_START);
      } else {
        h_.set_port_tx_enable(0);
        h_.push_pending.store(set_daemon_card_state(h_, state(), false));
        led(h_, kLedDark);
        event(h_, kActiveEvent, 0);
        go(RD_STBY);
      }
      break;
    case RD_STBY:
      // Health is tested before activity, so a faulty standby card goes to state 7 or 8 even if
      // the hardware has just made it active.
      if (!healthy) {
        h_.fpga_word(kReqHealthy, 0);
        fault_target(status);
        h_.set_port_tx_enable(0);
        h_.push_pending.store(set_daemon_card_state(h_, state(), false));
      } else if (active) {
        h_.fpga_word(kReqHealthy, 1);
        become_active();
        startup_counter_ = 0;
        go(RD_ACT_START);
      } else if (ready) {
        h_.fpga_word(kReqHealthy, 1);
        h_.fpga_word(kReqReady, 1);
        led(h_, kLedDark);
        if (b.byte(kRubidiumCard) != 0) {
          b.set_byte(kOwnRubidiumRequest, 1);
        }
        go(RD_STBY_READY);
      } else {
        h_.fpga_word(kReqHealthy, 1);
        retry_push(false);
      }
      break;
    case RD_ACT_START:
      // The status is not consulted during start-up; a fault or a loss of activity is acted on in
      // the state that follows.
      start_up(RD_ACT_WARMUP);
      break;
    case RD_ACT_WARMUP:
      if (!healthy) {
        fail_while_active(status, false);
        break;
      }
      h_.fpga_word(kReqHealthy, 1);
      if (b.byte(kManualSwitchover) != 0) {
        b.set_byte(kManualSwitchover, 0);  // not carried out before the card is ready
      }
      if (!active) {
        lose_activity();
        go(RD_STBY);
      } else if (!ready) {
        if (is_reminder_count(++warmup_state_count_)) {
          log_line("RD_ACT_WARMUP, warmup_state_count = %ld", warmup_state_count_);
          announce(h_);
        }
        retry_push(true);
      } else {
        h_.fpga_word(kReqReady, 1);
        b.set_byte(kOwnRubidiumRequest, 0);
        go(RD_ACT_READY);
      }
      break;
    // kReady is not looked at again here, so a card that loses it stays in this state. Activity
    // leads to state 5, which skips the warm-up.
    case RD_STBY_READY:
      if (!healthy) {
        h_.fpga_word(kReqHealthy, 0);
        h_.fpga_word(kReqReady, 0);
        b.set_byte(kOwnRubidiumRequest, 0);
        fault_target(status);
        h_.set_port_tx_enable(0);
        h_.push_pending.store(set_daemon_card_state(h_, state(), false));
      } else if (active) {
        h_.fpga_word(kReqHealthy, 1);
        become_active();
        b.set_byte(kOwnRubidiumRequest, 0);
        startup_counter_ = 0;
        go(RD_ACT_START_READY);
      } else {
        h_.fpga_word(kReqHealthy, 1);
        retry_push(false);
      }
      break;
    case RD_ACT_START_READY:
      start_up(RD_ACT_READY);
      break;
    case RD_ACT_READY:
      if (!healthy) {
        fail_while_active(status, true);
      } else if (active) {
        h_.fpga_word(kReqHealthy, 1);
        switchover_decision();
        retry_push(true);
      } else {
        lose_activity();
        go(RD_STBY_READY);
      }
      break;
    // Nothing is done here, not even a retry of a pending push.
    case RD_FAILED:
      break;
    case RD_DISABLED:
      if (b.byte(kCardDisable) == 0) {
        go(RD_INIT);
      }
      break;
    default:
      break;
  }
}

// An unreadable status word skips the wait but not the start. The wait needs both bits: slot IOC2
// and a peer present.
bool StateMachine::start() {
  led(h_, kLedDark);
  std::uint32_t status = 0;
  if (!h_.status_word(status)) {
    log_line("hsbd_statemachine: read FPGA failed");
  } else if ((status & kPeerPresent) != 0 && (status & kSlotIoc2) != 0) {
    // The card in slot IOC1 settles first.
    log_line("Waiting for other card active first");
    plat::sleep_ms(kIoc2WaitMs);
  }
  log_line("hsbd_statemachine: started");
  h_.block.set_byte(kState, RD_INIT);
  count_ = 0;
  return true;
}

void StateMachine::run() {
  if (!start()) {
    return;
  }
  while (!h_.stopping.load()) {
    step();
    // go() has zeroed the count during the step, so the first step in a new state sees 1.
    ++count_;
    plat::sleep_ms(kStepMs);
  }
}

}  // namespace hsbd
