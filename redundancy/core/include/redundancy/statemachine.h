// The redundancy state machine (hsbd_statemachine): one step a second follows the FPGA's
// commanded-active bit, the card's health and readiness, drives the FPGA's healthy, ready and
// switchover requests and the active LED, the packet ports' transmission, the role of the PTP,
// NTP and SyncE daemons and the alarms 50, 51 and 84.
#pragma once

#include <cstdint>

#include "redundancy/hsbd.h"

namespace hsbd {

enum State : std::uint8_t {
  RD_INIT = 0,
  RD_STBY = 1,
  RD_ACT_START = 2,
  RD_ACT_WARMUP = 3,
  RD_STBY_READY = 4,
  RD_ACT_START_READY = 5,
  RD_ACT_READY = 6,
  RD_FAILED = 7,
  RD_DISABLED = 8,
};

// Role sent to the daemons.
inline constexpr std::uint32_t kRoleActive = 0;
inline constexpr std::uint32_t kRoleStandby = 1;
inline constexpr std::uint16_t kBondedInstance = 255;

// set_daemon_card_state: pushes the role by bonding and packet service; 0 when every daemon took
// it, 1 otherwise.
int set_daemon_card_state(Hsbd& h, std::uint8_t state, bool active);
// The standby order to every daemon of every enabled port, whatever its service.
void order_all_standby(Hsbd& h);
// Announces the card's addresses: the number of interfaces announced, or -1.
int announce(Hsbd& h);

class StateMachine {
 public:
  explicit StateMachine(Hsbd& h);

  // Thread start (LED dark, the wait of a card in slot IOC2 with its peer present); false when
  // the thread must end.
  bool start();
  // run_statemachine: one step.
  void step();
  // The thread: start, then a step a second until the daemon stops.
  void run();

  std::uint8_t state() const { return h_.block.byte(kState); }
  long count() const { return count_; }

 private:
  void go(std::uint8_t next);
  void retry_push(bool active);
  void become_active();
  void lose_activity();
  void fault_target(std::uint32_t status);
  void fail_while_active(std::uint32_t status, bool ready_state);
  void start_up(std::uint8_t done_state);
  void switchover_decision();

  Hsbd& h_;
  long count_ = 0;
  long ready_state_count_ = 0;
  long warmup_state_count_ = 0;
  std::uint8_t startup_counter_ = 0;
};

}  // namespace hsbd
