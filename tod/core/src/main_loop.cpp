/*
 * Runs the time-of-day daemon: start-up, the main loop and a monitor loop, all working on one
 * shared Todd. run_todd prepares the state, starts the service and monitor threads, settles the
 * card's time and then repeats main_pass until told to stop. Each pass reads the GPS second and
 * hands it to steps that talk to each other through fields of Todd, so their order matters: a
 * countdown or pending flag set by one step is picked up by a later step, or by an earlier one at
 * the next pass.
 */
#include "tod/main_loop.h"

#include "platform/clock.h"
#include "tod/leap.h"
#include "tod/service.h"

namespace tod {
namespace {

constexpr int kFifoPriority = 80;

void set_linux_time(Todd& t, std::int64_t unix_seconds) { (void)t.env.system_time.set(unix_seconds); }

// Step 3: the Linux time from the card's time, after a jump and every 14400 passes.
void linux_time_step(Todd& t) {
  // A countdown of 1 reaches 0 here, so writing 1 anywhere requests an update at the next run of
  // this step.
  const std::uint32_t left = t.sys_time_countdown - 1;
  t.sys_time_countdown = left;
  if (left != 0) {
    return;
  }
  set_linux_time(t, unix_of_gps(t.gps_sec, t.gps_utc_offset));
  t.sys_time_countdown = kLinuxTimePasses;
  // Makes the jump check later in main_pass see consecutive seconds, so a time that has just been
  // set is not set again at the next pass.
  t.prev_gps_sec = t.gps_sec - 1;
  if (!t.linux_time_logged) {
    log_line("Linux time has been updated");
    t.linux_time_logged = true;
  }
  t.debug_print("todd: Linux time has been updated\n");
}

// Step 7: the FPGA's time status, for the sources GPS and user.
void time_status_step(Todd& t) {
  if (t.tod_source > 1) {
    return;
  }
  std::uint32_t status = 0;
  if (t.env.fpga.request(kReqTimeStatus, &status) != 0) {
    return;
  }
  const bool valid = (status & kTimeValidBit) != 0;
  // Events go out on changes only, so a time that was never valid raises nothing.
  if (valid && t.time_valid == 0) {
    t.time_valid = 1;
    (void)t.env.alarms.sendEvent(3, 0, 0, 0);
  } else if (!valid && t.time_valid != 0) {
    t.time_valid = 0;
    (void)t.env.alarms.sendEvent(3, 0, 1, 0);
  }
}

// Step 8: "Time Valid" follows the time status, with a jam of the PTP clock once valid.
void report_valid_step(Todd& t) {
  if (t.time_valid != 0 && t.time_valid_reported == 0) {
    // time_valid_reported changes only after a successful write, so a failed one is tried again at
    // the next pass.
    if (t.write_param(kParamTimeValid, "1", 0, 11)) {
      t.fpga_plain(kReqJamPtpClock);
      log_line("Jam PTP clock for valid time");
      t.time_valid_reported = 1;
      t.sys_time_countdown = 1;
      if (t.auto_timescale != 0) {
        t.timescale_value = t.tod_source != 0 ? 1 : 0;
        t.timescale_pending = 1;
      }
    }
    // Unsigned difference: a leap that already passed wraps to a huge number and so counts as
    // outside the window. An announcement inside its window keeps its indicator.
    const std::uint32_t d = t.leap_time - t.gps_sec;
    if (t.leap_pending == 0 || d > kNtpLeadSeconds) {
      t.fpga_word(kReqNtpLeapIndicator, kLeapNone);
    }
    if (t.leap_pending == 0 || d > kPtpLeadSeconds) {
      t.fpga_word(kReqPtpLeapIndicator, kLeapNone);
    }
  } else if (t.time_valid == 0 && t.time_valid_reported != 0) {
    if (t.write_param(kParamTimeValid, "0", 0, 11)) {
      t.time_valid_reported = 0;
      if (t.auto_timescale != 0) {
        t.timescale_value = 1;
        t.timescale_pending = 1;
      }
    }
  }
}

// Step 9: "Time Valid" in the parameter daemon repaired when it disagrees with the daemon.
void consistency_step(Todd& t) {
  // The check falls on multiples of the current period, not a full period after the last check.
  // With an error at count 960 the period goes from 120 to 300, and the next check comes at count
  // 1200, 240 passes later.
  if (t.valid_check_count % t.valid_check_period == 0) {
    bool error = false;
    const bool valid = t.time_valid != 0 && t.time_valid_reported != 0;
    const bool invalid = t.time_valid == 0 && t.time_valid_reported == 0;
    // While the two flags differ, report_valid_step still has a write to do, so the parameter is
    // not judged yet.
    if (valid || invalid) {
      const std::int64_t want = valid ? 1 : 0;
      std::int64_t value = 0;
      int rc = 0;
      if (!t.read_param(kParamTimeValid, value, &rc)) {
        log_line(valid ? "ISTATE_TIME_VALID, 1, get error" : "ISTATE_TIME_VALID, 0, get error");
      } else if (value != want) {
        log_line(valid ? "ISTATE_TIME_VALID, it shall be valid, clock and istate is not consistent"
                       : "ISTATE_TIME_VALID, it shall be invalid, clock and istate is not consistent");
        int wrc = 0;
        (void)t.write_param(kParamTimeValid, valid ? "1" : "0", 0, 11, &wrc);
        error = wrc != 0;
      }
      error = error || rc != 0;
    }
    t.valid_check_period = error ? kValidCheckRetry : kValidCheckPeriod;
  }
  ++t.valid_check_count;
}

// Step 10.
void timescale_step(Todd& t) {
  if (t.timescale_pending == 0) {
    return;
  }
  const std::uint8_t value = t.timescale_value;
  if (set_ptp_timescale(t, value) == 0) {
    // The request stays pending until the call returns 0, so a failure is repeated at each pass.
    t.timescale_pending = 0;
  }
  t.debug_print("todd: set ptp timescale= %d\n", value);
}

// Steps 12 and 13: holdover seconds from the timing engine's loop state; the engine jammed out
// of its warm-up on a card without management card.
void engine_steps(Todd& t) {
  std::int64_t state = 0;
  if (t.read_param(kParamRteLoopState, state)) {
    t.rte_loop_state = static_cast<std::uint8_t>(state);
    // States 1, 2 and 4 clear the count; other states add one per pass, so 5, 5, 7, 4 gives 1, 2,
    // 3, 0. A failed read keeps both the state and the count.
    t.holdover_sec = (state == 1 || state == 2 || state == 4) ? 0 : t.holdover_sec + 1;
  }
  if (t.imc_present == 0 && t.rte_loop_state < 2 && t.osc_ready != 0) {
    if (t.write_param(kParamJamRte, "1", 0, 1)) {
      // Cleared only after a successful write, which limits the jam to one until monitor_pass
      // reads the oscillator as ready again.
      t.osc_ready = 0;
    }
    t.debug_print("Jam RTE out of warm-up\n");
  }
}

// Step 9 of the start: the active card synchronises with the management card or starts alone.
void sync_with_imc(Todd& t) {
  if (t.card_active == 0) {
    log_line("Not sync with IMC on standby IOC");
    return;
  }
  log_line("Sync with IMC on active IOC");
  if (t.imc_present != 0) {
    // The acknowledgement arrives through the service thread and the card flags through the
    // monitor thread, so both must be running before this loop is entered.
    while (t.card_active != 0 && t.imc_present != 0 && t.imc_sync_acked == 0 && !t.stopping) {
      (void)send_imc_sync_request(t);
      plat::sleep_ms(kSyncRequestMs);
    }
    t.debug_print("todd: imc acknowledged sync ioc time\n");
  } else {
    start_time_alone(t);
  }
  // Arms update_config_step. A standby card returned above and leaves the flag as it was.
  t.update_config_done = 0;
}

}  // namespace

void todd_prepare(Todd& t) {
  // Must come first, because the offset it may change is sent to the FPGA below. A failure is only
  // logged and the start goes on with the values in Todd.
  if (read_tod_config(t) != 0) {
    log_line("Cannot get config from Istate");
  }
  set_linux_time(t, kFloorUnixSeconds);
  t.fpga_word(kReqLeapSeconds, t.gps_utc_offset);
  t.fpga_word(kReqNtpLeapIndicator, t.leap_indicator);
  t.fpga_word(kReqPtpLeapIndicator, t.leap_indicator);
}

void start_time_alone(Todd& t) {
  t.fpga_plain(kReqPulse);
  const std::uint32_t gps = kFloorGpsSecond + kStartAloneSeconds;
  // A temporary source while the time is set; todd_settle selects the configured one afterwards.
  t.fpga_word(kReqTodSource, 3);
  if (t.tod_source == 1) {
    t.time_valid = 1;
    t.leap_valid = 1;
    t.debug_print("todd: set time valid\n");
  }
  t.fpga_word(kReqTimeValid, t.time_valid);
  t.fpga_word(kReqSetGpsTime, gps);
  // The first main_pass then expects gps + 1 and does not take the newly set time for a jump.
  t.prev_gps_sec = gps;
  t.debug_print("todd: imc not present\n");
}

void todd_settle(Todd& t) {
  (void)t.env.alarms.sendEvent(3, 0, 0, 0);
  plat::sleep_ms(kStartupSettleMs);
  sync_with_imc(t);
  // Timescale 1 holds until report_valid_step finds valid time and chooses by source.
  if (t.auto_timescale != 0) {
    (void)set_ptp_timescale(t, 1);
  }
  t.fpga_plain(kReqPulse);
  t.fpga_word(kReqTodSource, t.tod_source);
  t.fpga_plain(kReqJamPtpClock);
  t.debug_print("todd: ready\n");
}

void main_pass(Todd& t) {
  t.fpga_plain(kReqPulse);
  std::uint32_t gps = 0;
  // A failed read keeps the old second, so the time can appear to stand still for a pass.
  if (t.env.fpga.request(kReqGpsSeconds, &gps) == 0) {
    t.gps_sec = gps;
  }
  if (t.console) {
    const UtcFields u = utc_fields(unix_of_gps(t.gps_sec, t.gps_utc_offset));
    t.console_print("todd: %lu %lu %+d    %04d-%02d-%02d %02d:%02d:%02d\n",
                    static_cast<unsigned long>(t.gps_sec.load()), static_cast<unsigned long>(t.gps_utc_offset.load()),
                    t.leap_pending.load(), u.year, u.month, u.day, u.hour, u.minute, u.second);
  }
  // Taken before leap_steps, which can change both values in this pass.
  t.offset_snapshot = t.gps_utc_offset.load();
  t.pending_snapshot = t.leap_pending.load();
  linux_time_step(t);
  leap_steps(t);
  // Comes after linux_time_step, so a jump from 1000 to 1100 seen here updates the Linux time at
  // the next pass.
  if (t.prev_gps_sec + 1 != t.gps_sec) {
    t.sys_time_countdown = 1;
  }
  t.prev_gps_sec = t.gps_sec.load();
  sync_window_step(t);
  time_status_step(t);
  // Follows time_status_step and precedes timescale_step, so a change of validity can be reported
  // and its timescale set within one pass.
  report_valid_step(t);
  consistency_step(t);
  timescale_step(t);
  update_config_step(t);
  engine_steps(t);
}

void monitor_pass(Todd& t) {
  std::uint32_t status = 0;
  if (t.env.fpga.request(kReqStatus, &status) == 0) {
    t.card_active = (status & kCardActive) != 0 ? 1 : 0;
    t.imc_present = (status & kImcAbsent) == 0 ? 1 : 0;
  }
  if (++t.monitor_passes % kPtpCheckPasses != 0) {
    return;
  }
  std::uint32_t seconds[2] = {0, 0};  // GPS and PTP seconds, as request 44 fills them
  if (t.env.fpga.request(kReqGpsPtpSeconds, seconds) == 0) {
    t.console_print("todd: gps_sec+offset= %ld ptp_sec= %ld\n", static_cast<long>(seconds[0] + kGpsToPtp),
                    static_cast<long>(seconds[1]));
    if (seconds[0] + kGpsToPtp != seconds[1]) {
      // The limit is exceeded at the fourth mismatch in a row. The count then restarts, so eight
      // in a row jam twice; a failed request leaves it unchanged.
      if (++t.ptp_sec_mismatch > kPtpMismatchLimit) {
        t.fpga_plain(kReqJamPtpClock);
        t.ptp_sec_mismatch = 0;
        log_line("Jam PTP clock for PTP sec out of sync");
      }
    } else {
      t.ptp_sec_mismatch = 0;
    }
  }
  if (t.imc_present == 0) {
    std::int64_t ready = 0;
    if (t.read_param(kParamRteOscReady, ready)) {
      t.osc_ready = static_cast<std::uint8_t>(ready);
    }
  }
}

int run_todd(plat::Daemon& d, Todd& t) {
  todd_prepare(t);
  // Started before todd_settle, whose wait for the management card needs the replies handled here.
  if (!d.start_thread("todd_service", kFifoPriority, [&t] { todd_service(t); })) {
    log_line("Unable to create service thread");
  }
  if (!d.start_thread("todd_monitor", kFifoPriority, [&t] {
        while (!t.stopping) {
          plat::sleep_ms(kMonitorMs);
          monitor_pass(t);
        }
      })) {
    log_line("Unable to create monitor thread");
  }
  todd_settle(t);
  while (!t.stopping && !d.stop_requested()) {
    main_pass(t);
  }
  // Ends the monitor loop, which sees the flag after its current sleep and pass; without it
  // join_threads would wait on that thread when the stop came from the daemon.
  t.stopping = true;
  d.join_threads();
  return 0;
}

}  // namespace tod
