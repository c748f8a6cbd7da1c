/*
 * Supervises the card in a loop of about one second: each pass reads the FPGA status and
 * timing-engine values, mirrors them into parameter rows and passes changes on to the PTP, NTP, SE
 * and DTI services. Loop state, reference and quality level carry a mark in m_ that is cleared
 * only after every push succeeded, so a failed push is repeated on a later pass. Order matters:
 * role and presence flags are read first, and a failed engine read ends the pass. Work that must
 * not disturb an upgrade, a save or a running action comes last. The LED self-test used at
 * start-up is here too.
 */
#include "paramdb/supervision.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "daemon_internal.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/port_locks.h"
#include "paramdb/supervision_services.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

namespace fpga = plat::fpga;

constexpr std::uint16_t kLeapSecondsId = 1000;
constexpr std::uint16_t kIpStateId = 1011;
constexpr std::uint16_t kRedundPortId = 1050;
constexpr std::uint16_t kPacketServiceId = 1075;
constexpr std::uint16_t kNtpLimitId = 1126;
constexpr std::uint16_t kTimeQuestionableId = 1133;
constexpr std::uint16_t kIpVersionId = 1177;
constexpr std::uint16_t kCurrentRefId = 2002;
constexpr std::uint16_t kInputStateId = 2006;
using detail::kLoopStateId;
constexpr std::uint16_t kRefreshEventsId = 2030;
constexpr std::uint16_t kOscReadyId = 2031;
constexpr std::uint16_t kPqlId = 2033;

// These two ids are requested from the peer through get_param_from_peer and are not looked up
// among the local rows here.
constexpr std::uint16_t kImcIoStateId = 92;
constexpr std::uint16_t kImcTimeQuestionableId = 112;

constexpr int kServicePtpGm = 0;
constexpr int kServiceNtpServer = 2;
constexpr std::uint16_t kBondInstance = 255;
constexpr std::uint32_t kNtpLimitNtpOnly = 60000;
constexpr std::uint32_t kNtpLimitDefault = 120000;
// Counted in evaluations, which happen on one pass in three. 900 evaluations are 2700 passes, so
// an unchanged limit is sent again after 45 minutes or a little more.
constexpr std::uint32_t kNtpLimitRefreshEvaluations = 900;
// Added to the FPGA count before it is compared with the row: a count of 18 agrees with a row
// holding 37.
constexpr std::uint32_t kLeapOffset = 19;
constexpr std::uint32_t kRefreshPasses = 90;
constexpr int kUpgradeInstalling = 3;

// A numeric element of a row, whatever its integer type; -1 when the row or element is absent.
std::int64_t row_num(Database& db, std::uint16_t id, std::uint16_t i1 = 0, std::uint16_t i2 = 0, std::uint16_t i3 = 0) {
  const ParamDescriptor* row = find_param(id);
  const void* p = row != nullptr ? param_element(db, *row, i1, i2, i3) : nullptr;
  if (p == nullptr) {
    return -1;
  }
  // The descriptor's type decides how many bytes are read. The 64-bit result holds every 32-bit
  // unsigned value, so -1 can't be mistaken for an unsigned row's content; a signed row that holds
  // -1 does look absent.
  switch (row->type) {
    case ISTATE_PARAM_UINT8:
      return *static_cast<const std::uint8_t*>(p);
    case ISTATE_PARAM_INT8:
      return *static_cast<const std::int8_t*>(p);
    case ISTATE_PARAM_UINT16:
      return *static_cast<const std::uint16_t*>(p);
    case ISTATE_PARAM_INT16:
      return *static_cast<const std::int16_t*>(p);
    case ISTATE_PARAM_UINT32:
      return *static_cast<const std::uint32_t*>(p);
    case ISTATE_PARAM_INT32:
      return *static_cast<const std::int32_t*>(p);
    default:
      return -1;
  }
}

// Writes a status row straight into its store (one byte or word, no lock, as the loop does).
void set_row_num(Database& db, std::uint16_t id, std::int64_t v, std::uint16_t i1 = 0, std::uint16_t i2 = 0) {
  const ParamDescriptor* row = find_param(id);
  void* p = row != nullptr ? param_element(db, *row, i1, i2, 0) : nullptr;
  if (p == nullptr) {
    return;
  }
  // Signed and unsigned types of one width share a case because narrowing keeps the low bits: -1
  // is stored as 0xFF in either 8-bit type. A row of another type is left unchanged.
  switch (row->type) {
    case ISTATE_PARAM_UINT8:
    case ISTATE_PARAM_INT8:
      *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(v);
      break;
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
      *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(v);
      break;
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
      *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(v);
      break;
    default:
      break;
  }
}

// Only existence counts, not content. A stat that fails for another reason also reads as absent.
bool flag_file(const char* card_path) {
  struct stat st {};
  return ::stat(plat::card_path(card_path).c_str(), &st) == 0;
}

// Takes the value by copy because the request needs an address. A failed LED request is ignored.
void led(int fd, unsigned req, std::uint8_t value) { (void)fpga::request(fd, req, &value); }

// An absent row gives -1 and so counts as not bonded.
bool bonded(Database& db) { return row_num(db, kRedundPortId, effective_card(db)) > 0; }
// Returns -1 for an absent row, which equals none of the service numbers used here.
std::int64_t packet_service(Database& db, int port) {
  return row_num(db, kPacketServiceId, effective_card(db), static_cast<std::uint16_t>(port));
}
bool ip_state_on(Database& db, int port) {
  return row_num(db, kIpStateId, effective_card(db), static_cast<std::uint16_t>(port)) > 0;
}

// Calls push(instance) for every port that runs `service`: each port (instance port + 2) with
// its IP state on when check_ip, or once with 255 by port 0's service while the ports are
// bonded. True when every call returned 0 (or none was due).
template <class Push>
bool push_ports(Database& db, int service, bool check_ip, Push&& push) {
  bool ok = true;
  if (bonded(db)) {
    // check_ip plays no part while bonded, and port 1's service is not consulted.
    if (packet_service(db, 0) == service) {
      ok = push(kBondInstance) == 0;
    }
    return ok;
  }
  for (int port = 0; port < 2; ++port) {
    if ((!check_ip || ip_state_on(db, port)) && packet_service(db, port) == service) {
      if (push(static_cast<std::uint16_t>(port + 2)) != 0) {
        // The other port is still tried after a failure. A caller that retries therefore sends the
        // value again to a port that had already accepted it.
        ok = false;
      }
    }
  }
  return ok;
}

// Reads a timing-engine value under rcom_mutex; false on failure.
bool engine_value(Database& db, const DaemonIo& io, std::int16_t id, std::uint32_t& value) {
  std::lock_guard<std::mutex> lock(db.state.rcom_mutex);
  return io.rte_get(id, 0, 0, &value) >= 0;
}

void run_trail(std::vector<std::string> argv, const char* file) {
  plat::CommandSpec cspec;
  cspec.argv = std::move(argv);
  cspec.stdout_file = plat::card_path(file);
  cspec.stdout_append = true;
  (void)plat::run_command(cspec);
}

void run_ignored(std::vector<std::string> argv) { (void)plat::run_command(std::move(argv)); }

}  // namespace

int is_link_log_enabled() { return flag_file(kLinkLogFlag) ? 1 : 0; }

// Blocks for six seconds: three rounds of individual values and three rounds of 1, each half a
// second lit and half a second dark. A negative descriptor returns at once without the delay.
void led_self_test(Database& db, int fd) {
  if (fd < 0) {
    return;
  }
  static constexpr unsigned kLeds[] = {fpga::kLed11, fpga::kLed12, fpga::kLed13, fpga::kLed15, fpga::kLed14};
  // Matched to kLeds by index, so LED 13 gets 1 and LED 14 gets 2. Both arrays must keep the same
  // length and order.
  static constexpr std::uint8_t kLitFirst[] = {3, 3, 1, 3, 2};
  // With a null array each LED gets the same value.
  auto all = [fd](const std::uint8_t* values, std::uint8_t same) {
    for (std::size_t i = 0; i < std::size(kLeds); ++i) {
      led(fd, kLeds[i], values != nullptr ? values[i] : same);
    }
  };
  led(fd, fpga::kLed13Second, 0);
  led(fd, fpga::kLedTest, 1);
  led(fd, fpga::kLed40, 1);
  for (int round = 0; round < 3; ++round) {
    all(kLitFirst, 0);
    plat::sleep_ms(500);
    all(nullptr, 0);
    plat::sleep_ms(500);
  }
  for (int round = 0; round < 3; ++round) {
    all(nullptr, 1);
    plat::sleep_ms(500);
    all(nullptr, 0);
    plat::sleep_ms(500);
  }
  led(fd, fpga::kLedTest, 0);
  // The last round left LED 15 dark, so an active card has to light it again.
  if (db.state.card_active.load()) {
    led(fd, fpga::kLed15, 3);
  }
}

// sync_ is built from hooks_.pull_config, not from the moved-from parameter, so hooks_ must be
// declared before sync_ in the class: members are initialized in declaration order.
Supervisor::Supervisor(Database& db, const ParamdEnv& env, SupervisionHooks hooks)
    : db_(db), env_(env), hooks_(std::move(hooks)), sync_(db, env, hooks_.pull_config) {}

// Does not return. The second of sleep is added to the time the pass took, so the counters below
// measure passes and not exact seconds.
void Supervisor::run() {
  for (;;) {
    pass();
    plat::sleep_ms(1000);
  }
}

// The counters advance before anything can end the pass. When an engine read fails on a pass where
// five_due is set, that turn is lost and the SFP check waits five more passes.
void Supervisor::pass() {
  ++m_.pass;
  bool five_due = false;
  if (++m_.five_counter >= 5) {
    m_.five_counter = 0;
    five_due = true;
  }
  bool sixty_due = false;
  if (++m_.sixty_counter >= 60) {
    m_.sixty_counter = 0;
    sixty_due = true;
  }

  // Comes before the other steps because they act on the role and presence flags it refreshes.
  read_status();
  if (sixty_due) {
    link_watch();
  }
  // Spreads the work over three passes: IP versions on multiples of 3, the NTP limit on the pass
  // after, and neither on the third.
  switch (m_.pass % 3) {
    case 0:
      apply_ip_versions();
      break;
    case 1:
      ntp_request_limit();
      break;
    default:
      break;
  }
  if (db_.state.card_active.load()) {
    poll_imc_io_state();
  }
  time_questionable();
  port_redundancy();
  leap_seconds();
  save_countdown();
  sync_.compatibility_step();
  sync_.announcements_step();
  // Each of these returns false only when its engine value could not be read; a failed push still
  // returns true. The first failed read skips the rest, so the later steps don't act on values the
  // engine did not confirm in this pass.
  if (!loop_state() || !current_ref() || !quality_level()) {
    return;
  }
  if (five_due) {
    sfp_types();
  }
  if (!oscillator_ready()) {
    return;
  }
  quiet_steps(five_due);
}

void Supervisor::read_status() {
  DaemonState& st = db_.state;
  std::uint32_t status = 0;
  // A status word that cannot be read leaves the role and presence flags as they were.
  if (fpga::request(st.fpga_fd.load(), fpga::kStatusWord, &status) == 0) {
    // This bit reports absence, so it is inverted; the other three are used as they are.
    st.imc_present = (status & fpga::kStatusImcAbsent) == 0;
    st.peer_present = (status & fpga::kStatusPeerPresent) != 0;
    st.card_active = (status & fpga::kStatusActive) != 0;
    st.peer_active = (status & fpga::kStatusPeerActive) != 0;
  }
  // Outside the condition above, so the link is refreshed even when the status word can't be read.
  // A result other than 1 counts as down.
  st.peer_link_up = env_.ports.get_iface_link_state("eth1") == 1;
}

// A link whose far end is absent is not watched, which avoids resetting and logging it every sixty
// passes.
void Supervisor::link_watch() {
  if (db_.state.imc_present.load()) {
    watch_link(0);
  }
  if (db_.state.peer_present.load()) {
    watch_link(1);
  }
}

void Supervisor::watch_link(int n) {
  const std::string ifname = "eth" + std::to_string(n);
  const char* log_file = n == 0 ? "/pst/.eth0_link_log" : "/pst/.eth1_link_log";
  if (env_.ports.get_iface_link_state(ifname.c_str()) < 1) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: Link down", ifname.c_str());
    // Fixes speed and duplex, then switches autonegotiation off and on so that the link negotiates
    // afresh. This is repeated at each check for as long as the link stays down.
    run_ignored({"ethtool", "-s", ifname, "speed", "100"});
    run_ignored({"ethtool", "-s", ifname, "duplex", "full"});
    run_ignored({"ethtool", "-s", ifname, "autoneg", "off"});
    run_ignored({"ethtool", "-s", ifname, "autoneg", "on"});
    // Set even when link logging is off. The branch below clears it after writing the "up" line,
    // so a recovery is logged once and not at every later check.
    m_.link_down[n] = true;
    if (is_link_log_enabled()) {
      // Counts checks that found the link down, not outages: a link down for three checks logs
      // -down-1, -down-2 and -down-3.
      ++m_.link_down_count[n];
      run_trail({"date"}, log_file);
      run_trail({"echo", ifname + "-down-" + std::to_string(m_.link_down_count[n])}, log_file);
    }
  } else if (is_link_log_enabled() && m_.link_down[n]) {
    run_trail({"date"}, log_file);
    run_trail({"echo", ifname + "-up"}, log_file);
    m_.link_down[n] = false;
  }
}

void Supervisor::apply_ip_versions() {
  const PortServices& svc = env_.ports;
  const int mode = svc.is_extended_mode();
  if (mode != m_.extended_mode_seen) {
    svc.on_extended_mode_change(mode);
    m_.extended_mode_seen = mode;
  }
  svc.load_ipv6_support(1);
  // exchange reads and clears the request in one atomic step, so one made by another thread at the
  // same moment is not lost. Setting both entries to 255 makes any other row value look new and
  // forces a rebuild.
  if (db_.state.ip_version_reapply.exchange(false)) {
    m_.ip_version_applied = {255, 255};
  }
  // The opposite request: the present rows are recorded as applied, so no restart follows. It is
  // handled second and therefore wins when both flags are set.
  if (db_.state.ip_version_mark.exchange(false)) {
    m_.ip_version_applied = {static_cast<int>(row_num(db_, kIpVersionId, 0, 0)),
                             static_cast<int>(row_num(db_, kIpVersionId, 0, 1))};
  }
  bool reapplied = false;
  for (int port = 0; port < 2; ++port) {
    const auto version = static_cast<int>(row_num(db_, kIpVersionId, 0, static_cast<std::uint16_t>(port)));
    // An unchanged version is skipped, so a normal pass does not interrupt the port.
    if (version == m_.ip_version_applied[port]) {
      continue;
    }
    // Outside the dispatcher's lock, holding only the port (both while they are bonded): a SET
    // that reconfigures the port is applied after the rebuild, every other request goes on.
    (void)restart_port_ip(db_, static_cast<std::uint16_t>(port), row_num(db_, kRedundPortId, 0) > 0);
    m_.ip_version_applied[port] = version;
    reapplied = true;
    plat::log_msg(plat::kLogLocal4Debug, "IP version of port %d applied: %d", port, version);
    if (row_num(db_, kRedundPortId, 0) > 0) {
      const auto port0 = static_cast<int>(row_num(db_, kIpVersionId, 0, 0));
      m_.ip_version_applied = {port0, port0};
      break;
    }
  }
  // Run once after the loop, however many ports were rebuilt, so that the kernel settings are
  // loaded over the new configuration.
  if (reapplied) {
    run_ignored({"sysctl", "-p", "/etc/sysctl.conf"});
  }
  // Happens on the first call only, after the IP versions have been dealt with.
  if (!m_.synce_restarted) {
    m_.synce_restarted = true;
    svc.start_synce_restart_thread();
  }
}

void Supervisor::ntp_request_limit() {
  DaemonState& st = db_.state;
  // The lower limit needs all four conditions: extended mode off, ports not bonded, and NTP on
  // both. NTP on port 0 with PTP on port 1 gives 120000.
  const bool ntp_only = env_.ports.is_extended_mode() == 0 && !bonded(db_) &&
                        packet_service(db_, 0) == kServiceNtpServer && packet_service(db_, 1) == kServiceNtpServer;
  const std::uint32_t limit = ntp_only ? kNtpLimitNtpOnly : kNtpLimitDefault;
  set_row_num(db_, kNtpLimitId, limit);
  // The pending flag lives in the shared state and is only ever raised here, so a request that was
  // already waiting is kept even when the limit has not changed.
  if (static_cast<std::int64_t>(limit) != m_.ntp_limit_pushed || m_.ntp_evaluations >= kNtpLimitRefreshEvaluations) {
    st.ntp_limit_update_pending = true;
  }
  if (st.ntp_limit_update_pending.load()) {
    const bool ok = push_ports(db_, kServiceNtpServer, false,
                               [this, limit](std::uint16_t inst) { return env_.io.ntp_request_limit(inst, limit); });
    // Also true when no port runs NTP, in which case the limit counts as pushed. After a failure
    // the flag stays set and the next evaluation tries again.
    if (ok) {
      st.ntp_limit_update_pending = false;
      m_.ntp_evaluations = 1;
      m_.ntp_limit_pushed = limit;
      return;
    }
  }
  ++m_.ntp_evaluations;
}

void Supervisor::poll_imc_io_state() {
  for (std::uint16_t index = 0; index < 2; ++index) {
    PeerValueText text{};
    // Stops at the first failure, so entries not yet read keep their older values.
    if (get_param_from_peer(db_, env_, 0, kImcIoStateId, index, 0, 0, text) != 0) {
      return;
    }
    // The peer answers in decimal text; text without leading digits becomes 0.
    db_.state.imc_io_state[index] = static_cast<std::uint8_t>(std::strtoul(text.data(), nullptr, 10));
  }
}

void Supervisor::time_questionable() {
  PeerValueText text{};
  if (get_param_from_peer(db_, env_, 0, kImcTimeQuestionableId, 0, 0, 0, text) != 0) {
    return;
  }
  const auto value = static_cast<std::uint8_t>(std::strtoul(text.data(), nullptr, 10));
  // The row doubles as the record of what was delivered. It is written only after the pushes
  // succeed, so a failure leaves the difference in place and the next pass repeats the push.
  if (value == row_num(db_, kTimeQuestionableId)) {
    return;
  }
  const bool ok = push_ports(db_, kServicePtpGm, true,
                             [this, value](std::uint16_t inst) { return env_.io.ptp_time_questionable(inst, value); });
  if (ok) {
    set_row_num(db_, kTimeQuestionableId, value);
  }
}

void Supervisor::port_redundancy() {
  if (!bonded(db_)) {
    // Forgetting the port here makes the active port be reported afresh when the ports are bonded
    // again.
    m_.bond_port = -1;
    return;
  }
  std::ifstream in(plat::card_path(kBondActiveSlave));
  // If the file can't be opened, the last known port stands. An empty file or another interface
  // name gives port -1 and clears it.
  if (in) {
    std::string word;
    in >> word;
    int port = -1;
    if (word == "eth2") {
      port = 0;
    } else if (word == "eth3") {
      port = 1;
    }
    if (port < 0) {
      m_.bond_port = -1;
    } else if (port != m_.bond_port) {
      m_.bond_port = port;
      // Stays 0 for a service that is neither PTP nor NTP, so the port then counts as reported.
      int result = 0;
      const auto service = packet_service(db_, 0);
      if (service == kServicePtpGm) {
        result = env_.io.ptp_port_redundancy(kBondInstance, static_cast<std::uint16_t>(port));
      } else if (service == kServiceNtpServer) {
        result = env_.io.ntp_active_port(kBondInstance, static_cast<std::uint16_t>(port));
      }
      // Going back to -1 makes the same port look new on the next pass, which retries the report.
      if (result != 0) {
        m_.bond_port = -1;
      }
      // One announcement goes out per pass, starting with this one: an active card sends on this
      // pass and the next two, another card just once.
      m_.garp_count = db_.state.card_active.load() ? 3 : 1;
    }
  }
  // Outside the file check, so announcements already due go out even when the file can't be read.
  if (m_.garp_count > 0) {
    env_.ports.send_gratuitous_arp("bond0");
    --m_.garp_count;
  }
}

void Supervisor::leap_seconds() {
  DaemonState& st = db_.state;
  std::uint32_t count = 0;
  if (fpga::request(st.fpga_fd.load(), fpga::kLeapRead, &count) != 0) {
    return;
  }
  // A mismatch arms a save and does not write the row. The pending check keeps this step, which
  // runs on every pass, from arming a save that is already waiting.
  if (row_num(db_, kLeapSecondsId) != static_cast<std::int64_t>(count) + kLeapOffset &&
      !st.config_save_pending.load()) {
    st.arm_config_save(1);
  }
}

void Supervisor::save_countdown() {
  // The hook is optional. The IMC is told only on the pass where the hook returns true.
  if (hooks_.save_countdown_step && hooks_.save_countdown_step()) {
    send_set_to_imc(env_, kImcSavedId, 0, 0, 0, "1");
  }
}

bool Supervisor::loop_state() {
  std::uint32_t raw = 0;
  if (!engine_value(db_, env_.io, kRteLoopState, raw)) {
    return false;
  }
  // The row takes the new value before any push, so readers see it even while a service is still
  // behind. The LEDs are touched only on such a change: 1 lights both, 5 or 9 only the first,
  // another value neither.
  if (static_cast<std::int64_t>(raw) != row_num(db_, kLoopStateId)) {
    set_row_num(db_, kLoopStateId, raw);
    m_.loop_state_marked = true;
    const int fd = db_.state.fpga_fd.load();
    if (raw == 1) {
      led(fd, fpga::kLed13, 1);
      led(fd, fpga::kLed13Second, 1);
    } else if (raw == 5 || raw == 9) {
      led(fd, fpga::kLed13, 1);
      led(fd, fpga::kLed13Second, 0);
    } else {
      led(fd, fpga::kLed13, 0);
      led(fd, fpga::kLed13Second, 0);
    }
  }
  // A mark left from an earlier failed push carries on past this point even though the value has
  // not changed.
  if (!m_.loop_state_marked) {
    return true;
  }
  const auto state = static_cast<std::uint32_t>(row_num(db_, kLoopStateId));
  const DaemonIo& io = env_.io;
  // Each result goes into its own variable, not into one chained condition, so a failing PTP push
  // does not keep the other services from being tried.
  const bool ptp = push_ports(db_, kServicePtpGm, true, [&](std::uint16_t i) { return io.ptp_system_mode(i, state); });
  const bool ntp =
      push_ports(db_, kServiceNtpServer, true, [&](std::uint16_t i) { return io.ntp_system_mode(i, state); });
  const bool se = io.se_system_mode(state) == 0;
  const bool dti = io.dti_loop_status(static_cast<int>(state)) == 0;
  if (!ptp) {
    plat::log_msg(plat::kLogLocal4Debug, "Update PTP daemon loop state failed");
  }
  if (!ntp) {
    plat::log_msg(plat::kLogLocal4Debug, "Update NTP daemon loop state failed");
  }
  if (!se) {
    plat::log_msg(plat::kLogLocal4Debug, "Update SE daemon loop state failed");
  }
  if (!dti) {
    plat::log_msg(plat::kLogLocal4Debug, "Update DTI daemon loop state failed");
  }
  // One failure keeps the mark, and the next pass then sends the state to all of them again.
  if (ptp && ntp && se && dti) {
    m_.loop_state_marked = false;
    plat::log_msg(plat::kLogLocal4Debug, "Update daemon loop state %d", static_cast<int>(state));
  }
  // True despite failed pushes, because the result only says that the engine answered.
  return true;
}

bool Supervisor::current_ref() {
  std::uint32_t raw = 0;
  if (!engine_value(db_, env_.io, kRteCurrentRef, raw)) {
    return false;
  }
  std::int64_t ref = raw & 0xFF;
  // 255 is refined before it is stored. In loop states 4 and 6 the previous reference is kept:
  // with 0 in the row, a raw 0x1FF gives 255, becomes 0 and causes no push. In other states it
  // becomes 254 when inputs 0, 3 and 4 all read 0, and otherwise stays 255.
  if (ref == 255) {
    // Reads the row that loop_state refreshed earlier in this pass, so the two steps must keep
    // their order.
    const auto loop = row_num(db_, kLoopStateId);
    if (loop == 4 || loop == 6) {
      ref = row_num(db_, kCurrentRefId);
    } else if (row_num(db_, kInputStateId, 0) == 0 && row_num(db_, kInputStateId, 3) == 0 &&
               row_num(db_, kInputStateId, 4) == 0) {
      ref = 254;
    }
  }
  if (ref != row_num(db_, kCurrentRefId)) {
    set_row_num(db_, kCurrentRefId, ref);
    m_.current_ref_marked = true;
  }
  if (!m_.current_ref_marked) {
    return true;
  }
  // Only reference 0 takes the first set of codes; all others, 254 and 255 included, take the
  // second.
  const bool gps = row_num(db_, kCurrentRefId) == 0;
  const std::uint32_t ptp_source = gps ? 0x20 : 0x60;
  const std::uint32_t ntp_source = gps ? 2 : 6;
  const std::uint32_t se_source = gps ? 0x20 : 0x60;
  const DaemonIo& io = env_.io;
  const bool ptp =
      push_ports(db_, kServicePtpGm, true, [&](std::uint16_t i) { return io.ptp_time_source(i, ptp_source); });
  const bool ntp =
      push_ports(db_, kServiceNtpServer, true, [&](std::uint16_t i) { return io.ntp_time_source(i, ntp_source); });
  const bool se = io.se_time_source(se_source) == 0;
  if (!se) {
    plat::log_msg(plat::kLogLocal4Debug, "Update SE daemon curr ref failed");
  }
  if (!ptp) {
    plat::log_msg(plat::kLogLocal4Debug, "Update PTP daemon curr ref failed");
  }
  if (!ntp) {
    plat::log_msg(plat::kLogLocal4Debug, "Update NTP daemon curr ref failed");
  }
  // As with the loop state, the mark goes only when every service accepted the source.
  if (ptp && ntp && se) {
    m_.current_ref_marked = false;
    plat::log_msg(plat::kLogLocal4Debug, "Updated daemon curr ref to %d",
                  static_cast<int>(row_num(db_, kCurrentRefId)));
  }
  return true;
}

bool Supervisor::quality_level() {
  std::uint32_t raw = 0;
  if (!engine_value(db_, env_.io, kRtePql, raw)) {
    return false;
  }
  // Only the low byte is compared and stored, so a raw 0x0102 is handled as 2.
  if (static_cast<std::int64_t>(raw & 0xFF) != row_num(db_, kPqlId)) {
    set_row_num(db_, kPqlId, raw & 0xFF);
    m_.pql_marked = true;
  }
  if (!m_.pql_marked) {
    return true;
  }
  const auto pql = static_cast<std::uint8_t>(row_num(db_, kPqlId));
  const DaemonIo& io = env_.io;
  // The quality level goes to PTP and SE; NTP is not told.
  const bool ptp = push_ports(db_, kServicePtpGm, true, [&](std::uint16_t i) { return io.ptp_pql(i, pql); });
  const bool se = io.se_pql(pql) == 0;
  if (!ptp) {
    plat::log_msg(plat::kLogLocal4Debug, "Update PTP daemon PQL failed");
  }
  if (!se) {
    plat::log_msg(plat::kLogLocal4Debug, "Update SyncE daemon PQL failed");
  }
  if (ptp && se) {
    m_.pql_marked = false;
    plat::log_msg(plat::kLogLocal4Debug, "Updated daemon curr PQL to %d", pql);
  }
  return true;
}

void Supervisor::sfp_types() {
  for (int port = 0; port < 2; ++port) {
    std::uint32_t type = 0;
    // A failed check or an unchanged type skips to the next port.
    if (env_.ports.check_sfp_type(port, &type) != 0 || static_cast<std::int64_t>(type) == m_.sfp_type[port]) {
      continue;
    }
    if (env_.io.se_sfp_type(static_cast<std::uint16_t>(port + 2), type) == 0) {
      // Remembered only after the service accepted it, so a refused type is sent again at the next
      // five-pass turn.
      m_.sfp_type[port] = type;
    }
  }
}

// The result says that the engine answered, not that the oscillator is ready; the readiness value
// itself goes into the row. No service is told, so there is no mark.
bool Supervisor::oscillator_ready() {
  std::uint32_t raw = 0;
  if (!engine_value(db_, env_.io, kRteOscReady, raw)) {
    return false;
  }
  if (static_cast<std::int64_t>(raw & 0xFF) != row_num(db_, kOscReadyId)) {
    set_row_num(db_, kOscReadyId, raw & 0xFF);
  }
  return true;
}

void Supervisor::quiet_steps(bool five_due) {
  DaemonState& st = db_.state;
  // Everything below waits while an upgrade installs, a save is pending or an action runs. A
  // five_due turn that falls in such a pass is lost, and the pass does not count towards the
  // second refresh.
  if (st.upgrade_status.load() == kUpgradeInstalling || st.config_save_pending.load() || st.action_running.load()) {
    return;
  }
  const bool active = st.card_active.load();
  const bool peer_active = st.peer_active.load();
  if (active) {
    sync_.engine_check_step();
  } else {
    sync_.comparison_step();
  }

  // Looked up once for both refresh points. When the row is absent the action is skipped, while
  // the counters and log lines go on as usual.
  const ParamDescriptor* refresh = find_param(kRefreshEventsId);
  static const char kZero[] = "0";
  // A role change on either card triggers a refresh now and a second one 90 counted passes later.
  // Another change in between starts the count again from 0.
  if (active != m_.active_seen || peer_active != m_.peer_active_seen) {
    m_.active_seen = active;
    m_.peer_active_seen = peer_active;
    m_.refresh_running = true;
    m_.refresh_passes = 0;
    if (refresh != nullptr) {
      (void)run_param_action(db_, *refresh, 0, 0, 0, kZero);
    }
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_rte_refresh_events, 1");
  } else if (m_.refresh_running && ++m_.refresh_passes >= kRefreshPasses) {
    m_.refresh_running = false;
    if (refresh != nullptr) {
      (void)run_param_action(db_, *refresh, 0, 0, 0, kZero);
    }
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_rte_refresh_events, 2");
  }

  if (five_due) {
    for (int port = 0; port < 2; ++port) {
      std::uint32_t speed = 0;
      if (env_.ports.istate_check_curr_link_speed(port, &speed) != 0) {
        plat::log_msg(plat::kLogLocal4Debug, "istate_check_curr_link_speed, %d, failed", port);
        continue;
      }
      // The speed is recorded at once, and the separate mark remembers that PTP has yet to hear of
      // it.
      if (static_cast<std::int64_t>(speed) != m_.link_speed[port]) {
        m_.link_speed[port] = speed;
        m_.link_speed_marked[port] = true;
      }
    }
  }

  const DaemonIo& io = env_.io;
  if (!bonded(db_)) {
    for (int port = 0; port < 2; ++port) {
      // A skipped port keeps its mark, so the speed is delivered once its IP state is on and it
      // runs PTP.
      if (!m_.link_speed_marked[port] || !ip_state_on(db_, port) || packet_service(db_, port) != kServicePtpGm) {
        continue;
      }
      // In extended mode only port 0 is told its speed; for port 1 the mark is dropped without a
      // push.
      if (env_.ports.is_extended_mode() == 0 || port == 0) {
        if (io.ptp_link_speed(static_cast<std::uint16_t>(port + 2), static_cast<std::uint32_t>(m_.link_speed[port])) ==
            0) {
          m_.link_speed_marked[port] = false;
        } else {
          plat::log_msg(plat::kLogLocal4Debug, "PTP_setEthLinkSpeed, %d, failed", port);
        }
      } else {
        m_.link_speed_marked[port] = false;
      }
    }
  } else if ((m_.link_speed_marked[0] || m_.link_speed_marked[1]) && packet_service(db_, 0) == kServicePtpGm) {
    // The bond is described by port 0's speed even when only port 1's mark is set, and one
    // accepted push clears both.
    if (io.ptp_link_speed(kBondInstance, static_cast<std::uint32_t>(m_.link_speed[0])) == 0) {
      m_.link_speed_marked = {false, false};
    } else {
      plat::log_msg(plat::kLogLocal4Debug, "PTP_setEthLinkSpeed, bond, failed");
    }
  }
}

}  // namespace paramdb
