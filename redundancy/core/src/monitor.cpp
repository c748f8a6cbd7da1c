/*
 * Runs the periodic supervision of the card: each pass reads alarms, peer presence, heartbeats and
 * readiness and publishes them in the status block. run() repeats pass() and sleeps for the time
 * it returns, normally 1000 ms. A pass may end early, on a failed reading or an alarm mask that
 * differs from the previous one, and the later steps then wait for the next pass. The order
 * matters, since heartbeat supervision uses the peer presence written just before it.
 */
#include "redundancy/monitor.h"

#include "platform/clock.h"
#include "redundancy/peer.h"
#include "redundancy_event.h"

namespace hsbd {
namespace {

constexpr int kConfigRereadPasses = 300;
constexpr int kHeartbeatMissLimit = 12;
using detail::kRedundancyEvent;
constexpr std::uint32_t kHeartbeatInstance = 1;

constexpr int kPassMs = 1000;
constexpr int kMaskSettleMs = 200;

// Loop states of "RTE Loop State" in which the card is not ready.
bool loop_not_ready(std::uint32_t s) { return s == 1 || s == 7 || s == 8; }

}  // namespace

// Takes the current count as the starting point, so heartbeats from before this object existed are
// not seen as new.
Monitor::Monitor(Hsbd& h) : h_(h), last_hb_count_(h.block.word(kHeartbeatCount)) {}

void Monitor::reread_config() {
  const int card = h_.config_card();
  h_.read_param_byte(1050, card, 0, kBonding, "Unable to get bonding config");
  h_.read_param_byte(1011, card, 0, kInterfaceEnable, "Unable to get eth2 config");
  h_.read_param_byte(1011, card, 1, kInterfaceEnable + 1, "Unable to get eth3 config");
  const std::uint8_t redundancy = h_.block.byte(kRedundancy);
  // Remembered so that pass() comes back here early only when the value changes again.
  h_.last_redundancy = redundancy;
  const std::uint8_t state = h_.block.byte(kState);
  if (redundancy == 0) {
    // Without redundancy both ports transmit in any state. With it, states 1 and 4 silence them
    // and other states leave them alone.
    h_.set_port_tx_enable(1);
  } else if (state == 1 || state == 4) {
    h_.set_port_tx_enable(0);
  }
}

// Keeps a counter that rises by one for each check without a new heartbeat, up to 12, and falls by
// one for each check with one. The event is raised at 12 and cleared at 0, so a short recovery
// does not make it flicker.
void Monitor::check_heartbeats() {
  StatusBlock& b = h_.block;
  if (b.byte(kPeerExists) == 0) {
    // The flag changes only if the event was sent, so a failed send is tried again at the next
    // check.
    if (hb_event_raised_ && h_.env.alarms.sendEvent(kRedundancyEvent, kHeartbeatInstance, 0, 0) == 0) {
      hb_event_raised_ = false;
    }
    missed_ = 0;
    return;
  }
  const std::uint32_t count = b.word(kHeartbeatCount);
  if (count == last_hb_count_) {
    if (missed_ < kHeartbeatMissLimit) {
      ++missed_;
    }
    if (missed_ >= kHeartbeatMissLimit && !hb_event_raised_ &&
        h_.env.alarms.sendEvent(kRedundancyEvent, kHeartbeatInstance, 1, 0) == 0) {
      hb_event_raised_ = true;
    }
    // The first miss is not added to the total, as a single late heartbeat is tolerated: twelve
    // misses in a row add 11.
    if (missed_ >= 2) {
      b.add(kHeartbeatMissed);
    }
    return;
  }
  last_hb_count_ = count;
  if (missed_ > 0) {
    --missed_;
  }
  if (missed_ == 0 && hb_event_raised_ && h_.env.alarms.sendEvent(kRedundancyEvent, kHeartbeatInstance, 0, 0) == 0) {
    hb_event_raised_ = false;
  }
}

// Readiness reads; false when a read failed (the pass ends).
bool Monitor::readiness() {
  StatusBlock& b = h_.block;
  // Each of the three conditions is read again only while it is unmet; one that has been met keeps
  // its stored value.
  if (b.word(kTimeValid) == 0) {
    std::uint32_t ts = 0;
    if (h_.env.fpga.request(kReqTimeStatus, &ts) != 0) {
      return false;
    }
    b.set_word(kTimeValid, (ts & kTimeValidBit) != 0 ? 1 : 0);
  }
  std::int64_t v = 0;
  if (loop_not_ready(b.word(kLoopState))) {
    if (!h_.read_param(2025, 0, 0, 0, v)) {
      return false;
    }
    b.set_word(kLoopState, static_cast<std::uint32_t>(v));
  }
  if (b.word(kDatabaseSync) == 0) {
    if (!h_.read_param(1085, 0, 0, 0, v)) {
      return false;
    }
    b.set_word(kDatabaseSync, static_cast<std::uint32_t>(v));
  }
  if (b.word(kTimeValid) != 0 && b.word(kDatabaseSync) != 0 && !loop_not_ready(b.word(kLoopState))) {
    b.set_byte(kReady, 1);
  }
  return true;
}

int Monitor::pass() {
  StatusBlock& b = h_.block;
  // 1. Configuration, when redundancy changed or every 300th pass.
  if (b.byte(kRedundancy) != h_.last_redundancy || ++config_passes_ >= kConfigRereadPasses) {
    config_passes_ = 0;
    reread_config();
  }
  // 2.-4. The mask, used once two readings in a row agree.
  int len = 0;
  const int rc = h_.env.alarms.query_event_summary(summary_.data(), &len);
  if (rc != 0 || len != kSummaryBytes) {
    // The previous mask is kept, so readings on either side of a failed one can still confirm each
    // other.
    log_line("Alarm summary error. ret: %d len: %d\n", rc, len);
    return kPassMs;
  }
  std::uint32_t mask = 0;
  if (convert_alarm_to_sw_bitmask(h_.env.alarms, summary_.data(), mask, b.byte(kBonding) != 0) != 0) {
    log_line("convert_alarm_to_sw_bitmask, error, 0x%lx", static_cast<unsigned long>(mask));
    return kPassMs;
  }
  if (!have_prev_mask_ || mask != prev_mask_) {
    // A new mask is only remembered. The short wait brings the confirming reading after 200 ms,
    // and until two agree nothing below this point runs.
    have_prev_mask_ = true;
    prev_mask_ = mask;
    return kMaskSettleMs;
  }
  // 5. The mask and the failure latch.
  b.set_word(kOwnAlarmMask, mask);
  // Once set, the failure stays even if the alarm clears, because the mask is no longer examined
  // for it here.
  if (b.byte(kFailed) == 0) {
    b.set_byte(kFailed, static_cast<std::uint8_t>(check_fail_condition(mask)));
  }
  // 6. Transfer replies once the local PTP daemon has written its file.
  for (std::uint8_t port = 0; port < 2; ++port) {
    if (b.byte(kPtpStateReady + port) == 0) {
      continue;
    }
    // Counts attempts rather than successes: a reply that could not be sent keeps its flag and is
    // counted again in the next pass.
    b.add(kXferAcquired + 4 * port);
    int status = 0;
    std::uint8_t flag = 0;
    PeerMessage reply{.type = static_cast<std::uint16_t>(PeerType::kXferReply), .port = port, .result = 0};
    if (send_to_peer(h_, reply, status, flag)) {
      b.set_byte(kPtpStateReady + port, 0);
    }
  }
  // 7.-9. Peer and management card from the status word.
  std::uint32_t status = 0;
  if (!h_.status_word(status)) {
    return kPassMs;
  }
  // The peer counts as present only with both its status bit and a working eth1 link; a link state
  // of 0 or below means absent.
  b.set_byte(kPeerExists, (status & kPeerPresent) != 0 && h_.env.ports.link_state("eth1") > 0 ? 1 : 0);
  b.set_byte(kPeerReady, (status & kPeerReadyBit) != 0 ? 1 : 0);
  h_.imc.update((status & kImcAbsent) == 0);
  // 10. Heartbeat supervision.
  check_heartbeats();
  // 11. The operator's announcement request.
  if (const std::uint8_t garp = b.byte(kGratuitousArp); garp != 0) {
    // Values other than 1 and 2 go to eth3. The request is cleared afterwards whatever the send
    // returned, so it is not repeated.
    h_.env.ports.send_arp(garp == 1 ? "bond0" : garp == 2 ? "eth2" : "eth3");
    b.set_byte(kGratuitousArp, 0);
  }
  // 12.-13. Readiness, latched.
  if (b.byte(kReady) == 0) {
    // The result can be ignored, since an unset kReady brings the next pass back here.
    readiness();
  }
  return kPassMs;
}

void Monitor::run() {
  // The flag is looked at between passes, so a stop may take up to one sleep to be noticed.
  while (!h_.stopping.load()) {
    plat::sleep_ms(pass());
  }
}

}  // namespace hsbd
