/*
 * Carries leap-second changes from the messages that announce them to the FPGA and the NTP and PTP
 * daemons. Corrections and forwarded offsets are only checked and parked in the new_* values;
 * leap_steps picks them up at the next pulse, announces them, and moves the GPS-UTC offset when
 * the time comes. The sync window and the update request are separate countdowns that advance once
 * per main-loop pass. Dropping the announcements resets the parked correction together with the
 * state derived from it.
 */
#include "tod/leap.h"

#include <array>

#include "korv_clock_wire.h"

namespace tod {

int send_imc_sync_request(Todd& t) {
  std::array<std::uint8_t, todd_wire::kImcSyncRequestSize> msg{};
  const std::size_t n = todd_wire::encode_imc_sync_request(msg);
  std::uint8_t flag = 0;
  const int rc = t.env.imc.forwardAck(kImcCard, kClockDaemonId, std::span(msg).first(n), flag);
  // Both must be 0: the call can succeed while the flag still reports a refusal.
  return rc == 0 && flag == 0 ? 0 : -1;
}

int send_imc_update_request(Todd& t) {
  std::array<std::uint8_t, todd_wire::kQuerySize> msg{};
  const std::size_t n = todd_wire::encode_query(todd_wire::kUpdateConfig, msg);
  std::uint8_t flag = 0;
  const int rc = t.env.imc.forwardAck(kImcCard, kClockDaemonId, std::span(msg).first(n), flag);
  return rc == 0 && flag == 0 ? 0 : -1;
}

void open_sync_window(Todd& t) {
  t.fpga_word(kReqSyncWindow, 1);
  // Opening an already open window restarts its full 10 passes.
  t.sync_window_countdown = kSyncWindowPasses;
  t.imc_sync_acked = 1;
  log_line("Sync window opened");
  t.debug_print("todd: Sync window open, close in %d seconds\n", kSyncWindowPasses);
}

void sync_window_step(Todd& t) {
  // Zero means closed, so the closing request goes out once, on the step from 1 to 0.
  std::uint8_t left = t.sync_window_countdown;
  if (left == 0) {
    return;
  }
  t.sync_window_countdown = --left;
  if (left == 0) {
    t.fpga_word(kReqSyncWindow, 0);
    log_line("Sync window closed");
    t.debug_print("todd: Sync window closed\n");
  }
}

void update_config_step(Todd& t) {
  if (t.imc_present == 0 || t.update_config_done != 0) {
    return;
  }
  // The countdown stands still while the management card is absent or the update is done, and
  // resumes from the same value. The send result is dropped because a refused request is repeated
  // 10 passes later anyway.
  std::uint8_t left = t.update_countdown;
  left = static_cast<std::uint8_t>(left - 1);
  if (left == 0) {
    (void)send_imc_update_request(t);
    left = kUpdatePasses;
  }
  t.update_countdown = left;
}

void update_config_done(Todd& t) {
  t.update_config_done = 1;
  t.debug_print("todd: received CMD_UPDATE_CONFIG_DONE\n");
}

// Runs in the service thread and leaves leap_pending and leap_time alone, so the main loop never
// sees them change in the middle of a pass. A sender with another time source, or a card that has
// not reported valid time, is refused.
bool take_leap_correction(Todd& t, std::int8_t pending, std::uint8_t source, std::uint32_t leap_gps) {
  if (source != t.tod_source || t.time_valid_reported == 0) {
    t.debug_print("todd: Leap sec corr denied. TOD source= %d (from= %d)\n", static_cast<int>(t.tod_source.load()),
                  source);
    return false;
  }
  // With gps_sec at 1000 the earliest leap second accepted is 1003, which leaves room for a
  // deletion that acts two seconds ahead.
  const bool ahead = t.gps_sec + 2 < leap_gps;
  // A repeat of the known leap is not taken again. While the indicator is unknown even a pending
  // of 0 counts as news, and for a pending of 0 a different time alone does not.
  const bool changes =
      pending != t.leap_pending || t.leap_indicator == kLeapUnknown || (pending != 0 && leap_gps != t.leap_time);
  if (!ahead || !changes) {
    return false;
  }
  t.new_leap_pending = pending;
  t.new_leap_time = leap_gps;
  // Set last, because the main loop reads the other two values as soon as it sees this flag.
  t.new_leap_received = 1;
  const UtcFields u = utc_fields(unix_of_gps(leap_gps, t.gps_utc_offset));
  t.debug_print("todd: %+d sec pending on %04d-%02d-%02d %02d:%02d:%02d\n", pending, u.year, u.month, u.day, u.hour,
                u.minute, u.second);
  return true;
}

void forward_leap_sec(Todd& t, std::uint8_t offset, std::uint8_t valid) {
  if (t.tod_source > 1) {
    return;
  }
  if (offset == t.gps_utc_offset && valid == t.leap_valid) {
    t.forward_repeat = 0;
    return;
  }
  // Only the third differing message in a row is acted on, with the values it carries; one that
  // matches the current state in between starts the count again.
  if (++t.forward_repeat < kForwardRepeats) {
    return;
  }
  t.new_offset_request = offset;
  t.leap_valid = valid;
  t.ptp_leap_sec_change = 1;
  t.forward_repeat = 0;
}

void ntp_leap_all(Todd& t, std::int32_t pending) {
  for (std::uint16_t instance : kLeapInstances) {
    (void)t.env.leaps.ntp_set_leap_event(instance, pending);
  }
}

void ptp_leap_all(Todd& t, std::int32_t pending) {
  for (std::uint16_t instance : kLeapInstances) {
    (void)t.env.leaps.ptp_arm_leap_event(instance, pending);
  }
}

void ptp_leap_second_all(Todd& t, std::int8_t pending) {
  // An offset of 15 gives a TAI-UTC of 34. It is read at the time of the call, so a caller
  // changing the offset must store it first.
  const auto tai_utc = static_cast<std::uint16_t>(t.gps_utc_offset + kTaiMinusGps);
  for (std::uint16_t instance : kLeapInstances) {
    (void)t.env.leaps.ptp_arm_leap_second_event(instance, tai_utc, t.leap_valid, pending);
  }
}

namespace {

// L1: a correction taken by the service thread becomes the pending leap.
void adopt_correction(Todd& t) {
  if (t.new_leap_received == 0) {
    return;
  }
  const std::int8_t pending = t.new_leap_pending;
  t.leap_pending = pending;
  t.leap_time = t.new_leap_time.load();
  t.leap_indicator = pending > 0 ? kLeapInsert : pending < 0 ? kLeapDelete : kLeapNone;
  t.new_leap_received = 0;
  // Armed for a pending of 0 too, so that a cancelled leap is also announced.
  t.ntp_announce = 1;
  t.ptp_announce = 1;
}

// L2 and L3: the announcement within the lead time, then at every full minute of it.
void announce(Todd& t, std::uint32_t d, bool ptp) {
  std::atomic<std::uint8_t>& flag = ptp ? t.ptp_announce : t.ntp_announce;
  const std::uint32_t lead = ptp ? kPtpLeadSeconds : kNtpLeadSeconds;
  // NTP hears of the leap up to 24 hours ahead, PTP up to 12. Until then the flag stays set, so an
  // early correction waits here.
  if (d >= lead) {
    return;
  }
  const std::int8_t pending = t.leap_pending;
  if (flag != 0) {
    t.fpga_word(ptp ? kReqPtpLeapIndicator : kReqNtpLeapIndicator, t.leap_indicator);
    ptp ? ptp_leap_all(t, pending) : ntp_leap_all(t, pending);
    flag = 0;
    (ptp ? t.ptp_resend_countdown : t.ntp_resend_countdown) = kResendPasses;
    log_line(ptp ? "Set leap pending %d in PTP" : "Set leap pending %d in NTP", pending);
  } else if (t.gps_sec % 60 == 0) {
    ptp ? ptp_leap_all(t, pending) : ntp_leap_all(t, pending);
  }
}

// L4: the leap second itself, else a new GPS-UTC offset.
void apply(Todd& t, std::uint32_t d) {
  const std::int8_t pending = t.leap_pending;
  // The offset moves at the pulse one second before an insertion, two before a deletion; a pass
  // that missed that pulse (a slow pass, a jump of the card time) moves it at the next one, so
  // the leap second is never lost.
  const auto ahead = static_cast<std::int32_t>(t.leap_time - t.gps_sec);
  // For a leap at 1000 an insertion acts at gps_sec 999 and a deletion at 998. The signed
  // difference turns negative once the leap time has passed, so the test still holds then.
  if ((pending > 0 && ahead <= 1) || (pending < 0 && ahead <= 2)) {
    // A pending of -1 becomes the largest unsigned value and the sum wraps, taking 15 to 14.
    t.gps_utc_offset = t.gps_utc_offset + static_cast<std::uint32_t>(static_cast<std::int32_t>(pending));
    t.leap_pending = 0;
    t.leap_indicator = kLeapNone;
    t.fpga_word(kReqLeapSeconds, t.gps_utc_offset);
    t.fpga_plain(kReqLeapApplied);
    t.sys_time_countdown = 1;
    ptp_leap_second_all(t, 0);
    ntp_leap_all(t, 0);
    log_line("Adjust leap pending. New leap sec= %ld", static_cast<long>(t.gps_utc_offset.load()));
    return;
  }
  // Reached only when no leap second was applied in this pass; otherwise the request waits for the
  // next one. Zero stands for no request.
  const std::uint32_t request = t.new_offset_request;
  if (request == 0) {
    return;
  }
  const bool changed = request != t.gps_utc_offset;
  if (changed) {
    t.gps_utc_offset = request;
    t.fpga_word(kReqLeapSeconds, request);
    t.fpga_plain(kReqJamPtpClock);
    t.sys_time_countdown = 1;
    log_line("Jam PTP clock for new leap sec %ld", static_cast<long>(request));
  }
  // Written even when the offset is unchanged, since a forwarded message may alter only the
  // validity.
  t.fpga_byte(kReqLeapValid, t.leap_valid);
  if (changed || t.ptp_leap_sec_change != 0) {
    // Beyond the 12-hour lead PTP is given 0, so a new offset does not reveal a pending leap
    // early.
    ptp_leap_second_all(t, d < kPtpLeadSeconds ? t.leap_pending.load() : static_cast<std::int8_t>(0));
  }
  t.new_offset_request = 0;
  t.ptp_leap_sec_change = 0;
}

// L5: each announcement once more after 60 passes.
void resend(Todd& t, bool ptp) {
  std::atomic<std::uint8_t>& countdown = ptp ? t.ptp_resend_countdown : t.ntp_resend_countdown;
  std::uint8_t left = countdown;
  if (left == 0) {
    return;
  }
  // The announcing pass already counts one down, from 60 to 59, because this step follows the
  // announcement in the same pass.
  countdown = --left;
  if (left == 0) {
    // Read afresh, so if the leap was applied in the meantime the repeat carries 0.
    const std::int8_t pending = t.leap_pending;
    ptp ? ptp_leap_all(t, pending) : ntp_leap_all(t, pending);
    log_line(ptp ? "Set leap pending %d in PTP" : "Set leap pending %d in NTP", pending);
  }
}

}  // namespace

void leap_steps(Todd& t) {
  // Comes first so that the distance below uses the new leap time. The announcements must precede
  // apply, which clears the pending leap.
  adopt_correction(t);
  // Unsigned: a leap second in the past gives a huge distance.
  const std::uint32_t d = t.leap_time - t.gps_sec;
  announce(t, d, false);
  announce(t, d, true);
  apply(t, d);
  resend(t, true);
  resend(t, false);
}

void drop_leap_announcements(Todd& t) {
  t.leap_pending = 0;
  // Unknown rather than none, so that the next correction from the new source counts as a change
  // even with a pending of 0.
  t.leap_indicator = kLeapUnknown;
  // With gps_sec at 1000000000 the distance wraps to 3294967296, far outside both lead times, so
  // nothing is announced.
  t.leap_time = 0;
  t.fpga_word(kReqNtpLeapIndicator, kLeapUnknown);
  t.fpga_word(kReqPtpLeapIndicator, kLeapUnknown);
  t.new_leap_received = 0;
  t.ntp_announce = 0;
  t.ptp_announce = 0;
  t.ntp_resend_countdown = 0;
  t.ptp_resend_countdown = 0;
  // Stored before the calls below, because ptp_leap_second_all passes this value on to the PTP
  // daemons.
  t.leap_valid = t.tod_source != 0 ? 1 : 0;
  t.fpga_byte(kReqLeapValid, t.leap_valid);
  ptp_leap_second_all(t, 0);
  ntp_leap_all(t, 0);
  log_line("Clear leap pending after TOD source change");
}

}  // namespace tod
