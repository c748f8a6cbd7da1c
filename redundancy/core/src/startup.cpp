/*
 * Puts the shared status block into a known state and then launches the threads that work on the
 * same Hsbd object. The order matters: the block is cleared first, the configuration is read over
 * it, the redundancy events are sent with state 0, and the threads start last, so they meet a
 * filled block. The slot and the rubidium flag come from the FPGA status word, the rest from fixed
 * values and parameters.
 */
#include "redundancy/startup.h"

#include "redundancy/monitor.h"
#include "redundancy/peer.h"
#include "redundancy/ptp_xfer.h"
#include "redundancy/statemachine.h"
#include "redundancy_event.h"

namespace hsbd {
namespace {
constexpr int kThreadPriority = 40;
using detail::kRedundancyEvent;
}  // namespace

// The first loop reaches kPacketService + 1, so both ports' service bytes are zero before
// read_start_config() gets to them. With kSlotIoc2 set, own_slot is 1 and peer_slot 0; otherwise
// the reverse.
void initialise_block(Hsbd& h, std::uint32_t status) {
  h.own_slot = (status & kSlotIoc2) != 0 ? 1 : 0;
  h.peer_slot = 1 - h.own_slot;
  StatusBlock& b = h.block;
  for (std::size_t off = 0; off <= kPacketService + 1; ++off) {
    b.set_byte(off, 0);
  }
  b.set_word(kTimeValid, 0);
  b.set_word(kLoopState, 1);
  b.set_word(kDatabaseSync, 0);
  for (std::size_t off = kReady; off <= kPeerReady; ++off) {
    b.set_byte(off, 0);
  }
  b.set_word(kOwnAlarmMask, 0);
  b.set_word(kPeerAlarmMask, 0);
  b.set_byte(kSwitchoverAllowed, 0);
  b.set_byte(kRubidiumCard, (status & kRubidium) != 0 ? 1 : 0);
  b.set_byte(kOwnRubidiumRequest, 0);
  b.set_byte(kPeerRubidiumRequest, 0);
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    b.set_word(kCounters + 4 * i, 0);
  }
  b.set_byte(kRedundancy, 1);
}

void read_start_config(Hsbd& h) {
  StatusBlock& b = h.block;
  h.read_param_byte(1049, 0, 0, kRedundancy, "Unable to get redundancy config");
  h.last_redundancy = b.byte(kRedundancy);
  const int card = h.config_card();
  b.set_byte(kBonding, 0);
  h.read_param_byte(1050, card, 0, kBonding, "Unable to get bonding config");
  b.set_byte(kInterfaceEnable, 1);
  h.read_param_byte(1011, card, 0, kInterfaceEnable, "Unable to get eth2 config");
  b.set_byte(kInterfaceEnable + 1, 1);
  h.read_param_byte(1011, card, 1, kInterfaceEnable + 1, "Unable to get eth3 config");
  h.read_param_byte(1075, card, 0, kPacketService, "Unable to get packet service (0)");
  h.read_param_byte(1075, card, 1, kPacketService + 1, "Unable to get packet service (1)");
}

bool start_hsbd(plat::Daemon& d, Hsbd& h) {
  std::uint32_t status = 0;
  h.status_word(status);
  initialise_block(h, status);
  read_start_config(h);
  for (std::uint32_t instance = 1; instance <= 3; ++instance) {
    h.env.alarms.sendEvent(kRedundancyEvent, instance, 0, 0);
  }
  // The && chain stops at the first thread that fails to start, and the result is then false. The
  // lambdas hold h by reference, so it must outlive the threads.
  return d.start_thread("hsbd_monitor", kThreadPriority, [&h] { Monitor(h).run(); }) &&
         d.start_thread("hsbd_statemachine", kThreadPriority, [&h] { StateMachine(h).run(); }) &&
         d.start_thread("hsbd_heartbeat", kThreadPriority, [&h] { run_heartbeat(h); }) &&
         d.start_thread("hsbd_server", kThreadPriority, [&h] { PeerServer(h).run(); }) &&
         d.start_thread("hsbd_ptp_state_xfer", kThreadPriority, [&h] { PtpStateXfer(h).run(); });
}

}  // namespace hsbd
