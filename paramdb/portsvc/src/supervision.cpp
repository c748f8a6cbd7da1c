// Protocol daemon supervision: probes, kills, the stop routine, the start routines with their
// clearance and build choice, the worker sequences, the client limits and the restart entry.
#include <string>
#include <vector>

#include "korv_hsbd.h"
#include "korv_ntp.h"
#include "paramdb/descriptor.h"
#include "paramdb/port_services.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"
#include "port_rows.h"

namespace paramdb {

namespace {

// The stop order of the service words, and the kill order of the programs.
constexpr std::array<const char*, 10> kStopOrder = {"tsmon4", "tsmonl2", "tsmon6", "ntpsrv6", "ntp",
                                                    "ucgm6",  "ucgm4",   "ptp",    "refl4",   "refl6"};
// These are process names for pkill, while kStopOrder holds words for the service command. The two
// lists are not interchangeable: ntpsrv4 and gmbase occur only here, ntp and ptp only there.
constexpr std::array<const char*, 10> kKillOrder = {"ntpsrv4", "ntpsrv6", "gmbase", "ucgm4", "ucgm6",
                                                    "tsmon4",  "tsmonl2", "tsmon6", "refl4", "refl6"};
// Each failed attempt is followed by a 1 s pause, so a start that never succeeds takes 5 s on top
// of the clearance.
constexpr int kStartAttempts = 5;
// Five checks with four 1 s pauses between them give old daemons about 4 s to exit before they are
// killed.
constexpr int kClearanceChecks = 5;
constexpr std::uint32_t kRaisedClientLimit = 1500;
constexpr int kRestartSettleMs = 8000;

// The instance number is the suffix of service and program names alike: word ntp with instance 3
// becomes ntp3.
std::string digit(int instance) { return std::to_string(instance); }

// The exit status of a command as the failure lines show it (-1 when it did not exit).
int exit_status(const plat::CommandResult& r) { return r.exit_code; }

}  // namespace

// The order of the tests matters. Profiles 4 and 5 win whatever the client limit and IP version.
// Profiles 1 and 2 then stay on the ucgm build at any limit, and the remaining profiles move to
// refl above 1000 clients. With profile 0 on IPv4, 1000 clients give ucgm4 and 1001 give refl4;
// profile 1 with 1500 clients still gives ucgm4.
const char* choose_ptp_service(std::uint8_t profile, std::uint32_t max_clients, bool ipv6) {
  if (profile == 4 || profile == 5) {
    return "ptp";
  }
  if (max_clients <= 1000 || profile == 1 || profile == 2) {
    return ipv6 ? "ucgm6" : "ucgm4";
  }
  return ipv6 ? "refl6" : "refl4";
}

// Probe profiles 4 and 5 are decided first, so the IP version has no influence on them.
const char* choose_probe_service(std::uint8_t probe_profile, bool ipv6) {
  if (probe_profile == 4 || probe_profile == 5) {
    return "tsmonl2";
  }
  return ipv6 ? "tsmon6" : "tsmon4";
}

const char* choose_ntp_service(bool ipv6) { return ipv6 ? "ntpsrv6" : "ntp"; }

// The environment keeps only the addresses of net and ipv6, so both must outlive it and the
// control object built from it. Going through these function objects lets tests put recorders in
// place of the daemon calls.
PortServiceEnv default_port_service_env(NetIoctl& net, Ipv6Support& ipv6) {
  PortServiceEnv env;
  env.hsbd_ptp_up = [](int port, int up) { return hsbd_ptp_up(port, up); };
  env.hsbd_packet_service = [](int port, int service) { return hsbd_packet_service(port, service); };
  env.ntp_request_limit = [](std::uint16_t instance, std::uint32_t limit) {
    return NTP_setMaxRequestsLimit(instance, limit);
  };
  env.net = &net;
  env.ipv6 = &ipv6;
  return env;
}

PortServiceControl::PortServiceControl(Database& db, PortServiceEnv env) : db_(db), env_(std::move(env)) {}

// Returns the size of pidof's output, neither a process id nor a count. Callers may only test it
// for being above 0; an empty output means nothing was found.
int PortServiceControl::probe_daemon_instance(const char* program, int instance) {
  const plat::CommandResult r = plat::run_command({"pidof", program + digit(instance)});
  return static_cast<int>(r.output.size());
}

// pkill also reports failure when no process matched, so -1 can simply mean there was nothing to
// kill. clearance kills the whole list without knowing which program is alive and therefore
// ignores the result.
int PortServiceControl::kill_daemon_instance(const char* program, int instance) {
  return plat::run_command({"pkill", "-9", program + digit(instance)}).ok() ? 0 : -1;
}

int PortServiceControl::is_tod_daemon_running() {
  return static_cast<int>(plat::run_command({"pidof", "todd"}).output.size());
}

// Stops all ten services, not just the one in use, so a caller need not know which build was last
// started on the instance. A failed stop does not end the loop.
int PortServiceControl::stop_port_services(int instance) {
  int status = 0;
  for (const char* word : kStopOrder) {
    status = plat::run_command({"service", "stop", word + digit(instance)}).ok() ? 0 : -1;
  }
  // Stopping a service may return before its processes are gone; the pause gives them time to exit
  // before the caller probes or starts anything.
  plat::sleep_ms(1000);
  return status;
}

// Waits for the instance's daemons to disappear and kills them if they do not. With nothing
// running it costs two rounds of probes and no delay: the first check leaves the loop and the test
// after it probes again. With a daemon that stays, it takes six rounds, four 1 s pauses, the kills
// and a final 2 s.
void PortServiceControl::clearance(int instance, const char* still_alive) {
  // A round ends at the first program found, so only a round that finds nothing probes the full
  // list.
  const auto any_running = [&] {
    for (const DaemonBuild& b : kDaemonBuilds) {
      if (probe_daemon_instance(b.program, instance) > 0) {
        return true;
      }
    }
    return false;
  };
  for (int check = 1; check <= kClearanceChecks; ++check) {
    if (!any_running()) {
      break;
    }
    // No pause follows the fifth check, since the deciding check comes right after the loop.
    if (check < kClearanceChecks) {
      plat::sleep_ms(1000);
    }
  }
  // The loop ends the same way whether the instance cleared or the checks ran out, so the state is
  // probed once more before killing.
  if (!any_running()) {
    return;
  }
  plat::log_msg(plat::kLogLocal4Debug, "%s", still_alive);
  for (const char* program : kKillOrder) {
    (void)kill_daemon_instance(program, instance);
  }
  // Leaves the killed processes time to vanish before the new daemon is started.
  plat::sleep_ms(2000);
}

// Shared by the three start routines. The routine text only selects the wording of log lines; the
// service actually started comes from choose. Returns 0 as soon as one start succeeds, or -1 after
// five failures.
int PortServiceControl::start_daemon(int instance, const char* routine, const std::function<const char*()>& choose) {
  const std::string n = digit(instance);
  const std::string name(routine);
  const bool ptp = name == "ptp";
  // The "still alive" texts as the card has always logged them.
  const std::string alive =
      (name == "tsmon4" && instance == 0 ? "tsmon4" : "ptp") + std::string(" daemon,#") + n + ", still alive";
  // Clearance runs once, ahead of all attempts, and is not repeated between them.
  clearance(instance, alive.c_str());
  int status = -1;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The choice is made anew on each attempt, so a profile, client limit or IP version changed
    // during the retries takes effect on the next one.
    const char* service = choose();
    const plat::CommandResult r = plat::run_command({"service", "start", service + n});
    status = r.ok() ? 0 : -1;
    if (r.ok()) {
      if (ptp) {
        plat::log_msg(plat::kLogLocal4Debug, "Starting ptp #%d, max_client=%ld", instance,
                      static_cast<long>(rows::u32(db_, rows::kMaxClients, 0, instance)));
      }
      break;
    }
    if (ptp) {
      plat::log_msg(plat::kLogLocal4Debug, "Starting ptp #%d status= %d, max_client=%ld", instance, exit_status(r),
                    static_cast<long>(rows::u32(db_, rows::kMaxClients, 0, instance)));
    } else {
      plat::log_msg(plat::kLogLocal4Debug, "Starting %s #%d status= %d", routine, instance, exit_status(r));
    }
    plat::sleep_ms(1000);
  }
  return status;
}

// The rows are read for card 0, with the instance number used as the port index. An IP version of
// 1 means IPv6.
int PortServiceControl::start_ptp_daemon(int instance) {
  return start_daemon(instance, "ptp", [&] {
    return choose_ptp_service(rows::u8(db_, rows::kPtpProfile, 0, instance),
                              rows::u32(db_, rows::kMaxClients, 0, instance),
                              rows::u8(db_, rows::kIpVersion, 0, instance) == 1);
  });
}

// The routine name stays tsmon4 in the log even when tsmon6 or tsmonl2 is the build chosen.
int PortServiceControl::start_probe_daemon(int instance) {
  return start_daemon(instance, "tsmon4", [&] {
    return choose_probe_service(rows::u8(db_, rows::kProbeProfile, 0, instance),
                                rows::u8(db_, rows::kIpVersion, 0, instance) == 1);
  });
}

int PortServiceControl::start_ntp_daemon(int instance) {
  return start_daemon(instance, "ntp",
                      [&] { return choose_ntp_service(rows::u8(db_, rows::kIpVersion, 0, instance) == 1); });
}

// Any value other than grandmaster or probe counts as NTP, here and in the two selectors below.
PortServiceControl::Worker PortServiceControl::stop_worker_of(std::uint8_t service) {
  return service == kPtpGrandmaster ? Worker::kPtpStop : service == kPtpProbe ? Worker::kProbeStop : Worker::kNtpStop;
}

PortServiceControl::Worker PortServiceControl::start_worker_of(std::uint8_t service) {
  return service == kPtpGrandmaster ? Worker::kPtpStart
         : service == kPtpProbe     ? Worker::kProbeStart
                                    : Worker::kNtpStart;
}

PortServiceControl::Worker PortServiceControl::restart_worker_of(std::uint8_t service) {
  return service == kPtpGrandmaster ? Worker::kPtpRestart
         : service == kPtpProbe     ? Worker::kProbeRestart
                                    : Worker::kNtpRestart;
}

// The body of each worker. Every sequence stops all services of the instance first, so two builds
// do not compete for one port. The start sequences wait 1 s more than the restart ones between
// stop and start. Only the PTP sequences report to the redundancy daemon.
void PortServiceControl::run_worker(Worker w, int n) {
  switch (w) {
    // The redundancy daemon hears that PTP is going down a second before the services stop, not
    // after.
    case Worker::kPtpStop:
      (void)env_.hsbd_ptp_up(n, 0);
      plat::sleep_ms(1000);
      (void)stop_port_services(n);
      break;
    case Worker::kPtpStart:
      (void)stop_port_services(n);
      plat::sleep_ms(1000);
      (void)start_ptp_daemon(n);
      // The new daemon gets a second to come up before PTP is reported up.
      plat::sleep_ms(1000);
      (void)env_.hsbd_ptp_up(n, 1);
      break;
    case Worker::kPtpRestart:
      (void)env_.hsbd_ptp_up(n, 0);
      plat::sleep_ms(1000);
      (void)stop_port_services(n);
      (void)start_ptp_daemon(n);
      plat::sleep_ms(1000);
      (void)env_.hsbd_ptp_up(n, 1);
      break;
    // Both stops are the same, because stop_port_services does not depend on the service that was
    // running.
    case Worker::kProbeStop:
    case Worker::kNtpStop:
      (void)stop_port_services(n);
      break;
    case Worker::kProbeStart:
      (void)stop_port_services(n);
      plat::sleep_ms(1000);
      (void)start_probe_daemon(n);
      plat::sleep_ms(1000);
      break;
    case Worker::kProbeRestart:
      (void)stop_port_services(n);
      (void)start_probe_daemon(n);
      plat::sleep_ms(1000);
      break;
    case Worker::kNtpStart:
      (void)stop_port_services(n);
      plat::sleep_ms(1000);
      (void)start_ntp_daemon(n);
      plat::sleep_ms(1000);
      break;
    case Worker::kNtpRestart:
      (void)stop_port_services(n);
      (void)start_ntp_daemon(n);
      plat::sleep_ms(1000);
      break;
  }
}

const char* PortServiceControl::worker_name(Worker w) {
  switch (w) {
    case Worker::kPtpStop:
      return "ptp_stop_thread";
    case Worker::kPtpStart:
      return "ptp_start_thread";
    case Worker::kPtpRestart:
      return "ptp_restart_thread";
    case Worker::kProbeStop:
      return "probe_stop_thread";
    case Worker::kProbeStart:
      return "probe_start_thread";
    case Worker::kProbeRestart:
      return "probe_restart_thread";
    case Worker::kNtpStop:
      return "ntp_stop_thread";
    case Worker::kNtpStart:
      return "ntp_start_thread";
    case Worker::kNtpRestart:
      return "ntp_restart_thread";
  }
  return "";
}

// The worker captures this object by pointer, so the object must outlive every worker it starts.
// The name joins sequence and instance, as in ntp_start_thread 0, and the result is false when no
// worker could be started.
bool PortServiceControl::start_worker(Worker w, int instance) {
  return db_.workers.start(std::string(worker_name(w)) + " " + digit(instance),
                           [this, w, instance] { run_worker(w, instance); });
}

// Bonded ports that are not both grandmasters leave the limits and the ceiling untouched.
// Otherwise the ceiling becomes 1500 and both ports of the card are capped to it. With both
// grandmasters bonded, a limit of 500 becomes 1500, 700 stays and 2000 drops to 1500.
int PortServiceControl::update_ptp_client_limits(int card, bool both_ptp, bool bonded) {
  if (bonded && !both_ptp) {
    return 0;
  }
  ptp_client_ceiling_ = kRaisedClientLimit;
  for (int port = 0; port < 2; ++port) {
    std::uint32_t* limit = rows::u32_ptr(db_, rows::kMaxClients, card, port);
    if (limit == nullptr) {
      continue;
    }
    // Only a limit still at the default is raised; any other value is taken as configured and
    // kept.
    if (both_ptp && bonded && *limit == rows::kDefaultClientLimit) {
      *limit = kRaisedClientLimit;
    }
    if (*limit > ptp_client_ceiling_.load()) {
      *limit = ptp_client_ceiling_.load();
    }
  }
  return 0;
}

// Only ports 0 and 1 exist; others give -1, which cannot be mistaken for a stored version.
int PortServiceControl::get_port_ip_version(int port) {
  if (port != 0 && port != 1) {
    return -1;
  }
  return rows::u8(db_, rows::kIpVersion, 0, port);
}

// The mode is read from the element of card 0, port 0 alone and holds for both ports.
int PortServiceControl::is_extended_mode() { return rows::u8(db_, rows::kExtendedMode, 0, 0); }

// Extended mode fixes the roles on card 0: port 0 is the grandmaster and port 1 the NTP server.
// The stored row itself is overwritten, so later readers see the corrected service.
void PortServiceControl::coerce_extended_mode_service(std::uint16_t card, std::uint16_t port) {
  if (is_extended_mode() == 0 || card != 0) {
    return;
  }
  std::uint8_t* service = rows::u8_ptr(db_, rows::kPacketService, 0, port);
  if (service == nullptr) {
    return;
  }
  if (port == 0 && *service != kPtpGrandmaster) {
    plat::log_msg(plat::kLogLocal4Debug, "extended-mode, port=1, packet_service was=%d, changed to ptp-gm", *service);
    *service = kPtpGrandmaster;
  } else if (port == 1) {
    *service = kNtpServer;
  }
}

// Profiles 1, 2 and 99 fall back to 0 on an IPv6 port; others, such as 4, are kept.
void PortServiceControl::reset_ipv6_ptp_profile(std::uint16_t card, std::uint16_t port) {
  std::uint8_t* profile = rows::u8_ptr(db_, rows::kPtpProfile, card, port);
  if (profile != nullptr && (*profile == 1 || *profile == 2 || *profile == 99)) {
    *profile = 0;
  }
}

// Brings the stored settings into line first and launches the restart last, because the worker
// picks its build from those rows. A failed call to the redundancy daemon is only logged and does
// not hold up the restart.
int PortServiceControl::istate_do_srvr_restart(std::uint16_t card, std::uint16_t port) {
  if (get_port_ip_version(port) == 1) {
    reset_ipv6_ptp_profile(card, port);
  }
  // While the start-up load runs, the first condition ends the test and the redundancy daemon is
  // not called.
  if (db_.state.startup_loading.load() == 0 &&
      env_.hsbd_packet_service(port, rows::u8(db_, rows::kPacketService, card, port)) < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_do_srvr_restart, hsbd_packet_service, failed %s,%d", "istate_util",
                  __LINE__);
  }
  if (is_extended_mode() != 0) {
    coerce_extended_mode_service(card, port);
  } else {
    const std::uint8_t s0 = rows::u8(db_, rows::kPacketService, card, 0);
    const std::uint8_t s1 = rows::u8(db_, rows::kPacketService, card, 1);
    if (s0 == kPtpGrandmaster && s1 == kPtpGrandmaster) {
      (void)update_ptp_client_limits(card, true, rows::u8(db_, rows::kBonded, card, 0) != 0);
      plat::log_msg(plat::kLogLocal4Debug, "istate_do_srvr_restart, max_ptp_client_limits, %d",
                    static_cast<int>(ptp_client_ceiling()));
    } else if (s0 == kPtpGrandmaster) {
      (void)update_ptp_client_limits(card, false, false);
      plat::log_msg(plat::kLogLocal4Debug,
                    "istate_do_srvr_restart, port0 is ptp, port1 is not,  max_ptp_client_limits, %d",
                    static_cast<int>(ptp_client_ceiling()));
    }
  }
  // Read only now, because the extended-mode step above may have rewritten the row; the worker
  // must match the corrected service.
  const std::uint8_t service = rows::u8(db_, rows::kPacketService, card, port);
  if (!start_worker(restart_worker_of(service), port)) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create ptp restart thread");
    return -1;
  }
  // Holds the caller for 8 s after the launch so the restarted service can settle. A failed launch
  // returns before this wait.
  plat::sleep_ms(kRestartSettleMs);
  return 0;
}

}  // namespace paramdb
