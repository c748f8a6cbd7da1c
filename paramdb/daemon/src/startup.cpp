/*
 * Takes the daemon from opening the FPGA device to its ready message, and describes its options
 * and daemonizing to the platform layer. run_startup works in a fixed order: role flags, LED test,
 * configuration load, network set-up, server start, then timescale, port services and alarms.
 * Later steps rely on what earlier ones left in the Database, such as the device descriptor, the
 * slot numbers and the loaded rows. It returns -1 when start-up got to its end, and a status of
 * zero or more when it stopped early.
 */
#include "paramdb/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "daemon_internal.h"
#include "paramdb/archive.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/peer_sync_steps.h"
#include "paramdb/supervision.h"
#include "paramdb/supervision_services.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace paramdb {

namespace {

namespace fpga = plat::fpga;

constexpr std::uint16_t kPtpTimescaleId = 1021;
constexpr std::uint16_t kCurrentTimescaleId = 1060;
using detail::kLoopStateId;
constexpr int kExtraRetries = 5;

// An absent row is no error here: a null element leaves the database as it was.
void set_byte_row(Database& db, std::uint16_t id, std::uint8_t v) {
  if (std::uint8_t* p = param_element_as<std::uint8_t>(db, id)) {
    *p = v;
  }
}

void trail_command(std::vector<std::string> argv) {
  plat::CommandSpec cspec;
  cspec.argv = std::move(argv);
  cspec.stdout_file = plat::card_path(kTrailLogPath);
  cspec.stdout_append = true;
  (void)plat::run_command(cspec);
}

// A missing row counts as mode 0, the automatic choice. There the current row becomes 1 while the
// ToD daemon is not running; otherwise clk_auto_timescale is asked and the row is not written
// here. A fixed mode 1 stores 1, and another mode, such as 2, stores 0.
void choose_timescale(Database& db, const ParamdEnv& env) {
  const std::uint8_t* chosen = param_element_as<std::uint8_t>(db, kPtpTimescaleId, effective_card(db));
  const std::uint8_t mode = chosen != nullptr ? *chosen : 0;
  if (mode == 0) {
    if (env.ports.is_tod_daemon_running() == 0) {
      set_byte_row(db, kCurrentTimescaleId, 1);
    } else {
      (void)env.io.clk_auto_timescale(1);
    }
  } else {
    set_byte_row(db, kCurrentTimescaleId, mode == 1 ? 1 : 0);
  }
}

// Makes one attempt and up to five retries a second apart, so it can hold start-up for at least
// five seconds. A service that still fails is logged and start-up goes on.
void start_extra_service() {
  plat::CommandResult r = plat::run_command({"service", "start", "extra"});
  int retries = 0;
  while (!r.ok() && retries < kExtraRetries) {
    plat::sleep_ms(1000);
    r = plat::run_command({"service", "start", "extra"});
    ++retries;
  }
  if (retries > 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Starting extra service retry %d", retries);
  }
  if (!r.ok()) {
    plat::log_msg(plat::kLogLocal4Debug, "Starting extra service failed (%d)", r.exit_code);
  }
}

}  // namespace

plat::DaemonSpec paramd_daemon_spec(Database& db) {
  plat::DaemonSpec dspec;
  dspec.name = "paramd";
  dspec.debug_banner = "Running in debug mode ... \n";
  dspec.foreground_banner = "Running in foreground ... \n";
  // The callback keeps a reference to db, so the Database must outlive the returned spec. Other
  // letters change nothing.
  dspec.on_option = [&db](int letter, const char*) {
    DaemonState& st = db.state;
    if (letter == 'd') {
      st.debug_mode = true;
    } else if (letter == 'f') {
      st.foreground_mode = true;
    }
  };
  dspec.daemonize_failure = {"Unable to start daemon", "", 0};
  dspec.log_priority = plat::kLogLocal4Debug;
  dspec.blocked_signals = {SIGUSR1};
  return dspec;
}

int run_startup(Database& db, const ParamdEnv& env, const StartupHooks& hooks) {
  DaemonState& st = db.state;

  const int fd = fpga::open_device();
  if (fd < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to open fpga_pci device");
    return 1;
  }
  // Kept in the state because the supervision passes take the descriptor from there.
  st.fpga_fd = fd;

  std::uint32_t status = 0;
  // A failed read leaves slot and role flags at their earlier values. Slots count from 0: with the
  // IOC2 bit set, own_slot is 1 and peer_slot is 1 - 1 = 0.
  if (fpga::request(fd, fpga::kStatusWord, &status) == 0) {
    st.own_slot = (status & fpga::kStatusSlotIoc2) != 0 ? 1 : 0;
    st.peer_slot = static_cast<std::uint8_t>(1 - st.own_slot.load());
    st.card_active = (status & fpga::kStatusActive) != 0;
  }

  // Must follow the status read, since the test consults card_active to decide how LED 15 is left.
  led_self_test(db, fd);

  if (is_database_trail_enabled()) {
    // The label counts from 1, so slot 0 writes "IOC1-Start".
    trail_command({"echo", "IOC" + std::to_string(st.own_slot.load() + 1) + "-Start"});
    trail_command({"cat", plat::card_path(kOsBuildPath)});
  }

  plat::sleep_ms(1000);
  if (hooks.init_config) {
    hooks.init_config();
  }
  // Cleared after init_config has returned, so the flag stays set throughout the load.
  st.startup_loading = 0;

  const PortServices& svc = env.ports;
  (void)svc.apply_firewall_rules(0);
  svc.load_ipv6_support(1);

  (void)plat::run_command({"ifconfig", "eth2", "up"});
  (void)plat::run_command({"ifconfig", "eth3", "up"});
  (void)plat::run_command({"sysctl", "-p", kSysctlConf});

  (void)plat::set_current_priority(kParamdFifoPriority, "paramd");
  if (hooks.start_server) {
    const int status = hooks.start_server();
    // Zero also ends start-up; a negative status is what lets it continue.
    if (status >= 0) {
      return status;
    }
  }

  choose_timescale(db, env);
  start_extra_service();

  const std::uint8_t* loop = param_element_as<std::uint8_t>(db, kLoopStateId);
  // The self-test left both LEDs dark, and Supervisor::loop_state changes them only when the
  // engine value differs from the row. A row that already holds 1 therefore needs its LEDs lit
  // here.
  if (loop != nullptr && *loop == 1) {
    std::uint8_t on = 1;
    (void)fpga::request(fd, fpga::kLed13, &on);
    (void)fpga::request(fd, fpga::kLed13Second, &on);
  }

  (void)svc.start_port_service(0);
  (void)svc.start_port_service(1);
  svc.start_synce_restart_thread();

  (void)plat::run_command({"rm", "-f", plat::card_path(kNologinPath)});
  plat::sleep_ms(3000);

  (void)env.io.send_event(kAlarmNoPeerCrc, 0, 0, 0);
  (void)env.io.send_event(kAlarmPeerIncompatible, 0, 0, 0);

  if (st.debug_mode.load() && !plat::log_stdout()) {
    std::printf("paramd: ready\n");
    // Flushed so the line appears at once even when stdout is a pipe or a file.
    std::fflush(stdout);
  }
  plat::log_msg(LOG_INFO, "paramd: ready");
  return -1;
}

}  // namespace paramdb
