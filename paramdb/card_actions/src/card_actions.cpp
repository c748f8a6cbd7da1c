#include "paramdb/card_actions.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "dti/dti_api.h"
#include "korv_alarm.h"
#include "korv_ccom.h"
#include "korv_clock.h"
#include "korv_hsbd.h"
#include "korv_ntp.h"
#include "korv_ptp.h"
#include "korv_rcom.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/db_bindings.h"
#include "paramdb/descriptor.h"
#include "paramdb/detail/internal.h"
#include "paramdb/upgrade.h"
#include "paramdb/validators.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace paramdb {

namespace {

constexpr std::uint16_t kRowTodSource = 1053;
constexpr std::uint16_t kRowCardRedundancy = 1049;
constexpr std::uint16_t kRowPortRedundancy = 1050;
constexpr std::uint16_t kRowIpState = 1011;
constexpr std::uint16_t kRowPacketService = 1075;

constexpr std::uint32_t kGpsUtcOffset = 19;  // GPS - UTC = (TAI - UTC) - 19
constexpr std::uint32_t kRebootAlarm = 22;

// Timing-engine parameters.
constexpr std::int16_t kRteReboot = 38;
constexpr std::uint32_t kRteRebootCommand = 3;
constexpr std::int16_t kRteTodSource = 9;
constexpr int kRteRebootTries = 3;

constexpr std::int64_t kRebootSettleMs = 2000;
constexpr std::int64_t kRteRetryMs = 1000;
constexpr std::int64_t kRebootDelayMs = 10000;

// Packet services and the request-socket instances of the packet ports.
constexpr std::uint8_t kServicePtpGrandmaster = 0;
constexpr std::uint8_t kServiceNtpServer = 2;
constexpr std::uint16_t kInstanceBonded = 255;
constexpr std::uint16_t kInstanceOfPort[2] = {2, 3};

// A one-byte stored value; 0 when the row or the element does not exist.
std::uint8_t stored_u8(Database& db, std::uint16_t id, std::uint16_t ind1 = 0, std::uint16_t ind2 = 0) {
  const std::uint8_t* v = param_element_as<std::uint8_t>(db, id, ind1, ind2, 0);
  return v != nullptr ? *v : 0;
}

// Whether the FPGA status word, read now, shows the management card present. nullopt when the
// word cannot be read: the decision is then not made on a guess.
std::optional<bool> imc_present_now(Database& db) {
  std::uint32_t word = 0;
  if (plat::fpga::request(db.state.fpga_fd.load(), plat::fpga::kStatusWord, &word) != 0) {
    return std::nullopt;
  }
  return (word & plat::fpga::kStatusImcAbsent) == 0;
}

// The two-byte payload message of the actions (value, 0).
std::vector<std::uint8_t> value_message(std::uint8_t command, std::uint8_t value) {
  const std::uint8_t payload[2] = {value, 0};
  return short_service_message(command, payload);
}

// One call to the timing-engine link under rcom_mutex; a lock that cannot be taken counts as a
// failed call.
int rcom_set_locked(Database& db, std::int16_t id, std::uint32_t value) {
  std::unique_lock<std::mutex> lock(db.state.rcom_mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return -1;
  }
  return rcom_set_value(id, 0, 0, value);
}

// The number of the backup image as "getbackup" prints it; nullopt when the tool fails or
// prints no number.
std::optional<int> backup_image_number(Database&) {
  plat::CommandResult r = plat::run_command({"getbackup"});
  std::int32_t n = 0;
  if (!r.ok() || !parse_long32(r.output, n)) {
    return std::nullopt;
  }
  return n;
}

bool path_exists(const char* card_path) {
  struct stat st {};
  return ::stat(plat::card_path(card_path).c_str(), &st) == 0;
}

// Tells the PTP or NTP daemon behind a request-socket instance the new reference mode; ports
// with another packet service (the probes) are told nothing.
int tell_packet_daemon(Database&, std::uint16_t instance, std::uint8_t service, std::uint32_t source) {
  switch (service) {
    case kServicePtpGrandmaster:
      return PTP_armRefModeEvent(instance, source);
    case kServiceNtpServer:
      return NTP_setRefMode(instance, source);
    default:
      return 0;
  }
}

// The packet daemons of a card index: each running port on its own, or port 0's service on the
// bonded pair. The results are combined with a bitwise or.
int tell_packet_daemons(Database& db, std::uint16_t card, std::uint32_t source) {
  if (stored_u8(db, kRowPortRedundancy, card) != 0) {
    return tell_packet_daemon(db, kInstanceBonded, stored_u8(db, kRowPacketService, card, 0), source);
  }
  int combined = 0;
  for (std::uint16_t port = 0; port < 2; ++port) {
    if (stored_u8(db, kRowIpState, card, port) == 1) {
      combined |= tell_packet_daemon(db, kInstanceOfPort[port], stored_u8(db, kRowPacketService, card, port), source);
    }
  }
  return combined;
}

}  // namespace

std::vector<std::uint8_t> short_service_message(std::uint8_t command, std::span<const std::uint8_t> payload) {
  const std::size_t total = 2 + payload.size();
  if (total > 0xFF) {
    return {};
  }
  std::vector<std::uint8_t> out(total);
  plat::BeWriter w(out);
  w.u8(command).u8(static_cast<std::uint8_t>(total)).bytes(payload);
  return out;
}

int istate_act_leap_sec(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  if (value == nullptr) {
    return -1;
  }
  DaemonState& st = db.state;
  const std::uint32_t v = *static_cast<const std::uint32_t*>(value);

  if (st.startup_loading.load() != 0) {
    // The start-up load puts the archive's count straight into the FPGA, as GPS - UTC.
    std::uint32_t gps_utc = v - kGpsUtcOffset;
    plat::fpga::request(st.fpga_fd.load(), plat::fpga::kLeapWrite, &gps_utc);
    return 0;
  }

  if (stored_u8(db, kRowTodSource) != 1) {
    // The satellite receiver gives the leap seconds; only a restore may store another count.
    return st.restore_running.load() ? 0 : -3;
  }

  int ret = clk_set_leap_sec_from_user(static_cast<std::uint8_t>(v & 0xFF));
  debug_print(db, "istate_act_leap_sec: val= %ld ret= %d\n", static_cast<long>(v), ret);
  if (ret < 0) {
    return -1;
  }
  if (!st.card_active.load()) {
    return 0;
  }
  std::optional<bool> imc = imc_present_now(db);
  if (!imc.has_value()) {
    return -1;
  }
  if (*imc) {
    std::vector<std::uint8_t> msg = value_message(kSsmLeapSeconds, static_cast<std::uint8_t>(v & 0xFF));
    std::uint8_t flag = 0;
    int r = ccom_forward_ack(kImcCardId, kImcTodDaemon, msg.data(), static_cast<int>(msg.size()), &flag);
    debug_print(db, "istate_act_leap_sec: val= %ld ret= %d flag= %d\n", static_cast<long>(v), r, flag);
    if (r != 0 || flag != 0) {
      return -1;
    }
  }
  return 0;
}

int istate_act_ioc_state(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  // The value only ever comes from an archive being restored.
  return db.state.restore_running.load() ? 0 : -2;
}

int istate_act_ioc_standby(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  if (stored_u8(db, kRowCardRedundancy) == 0) {
    return -3;
  }
  return hsbd_switchover();
}

int istate_act_image(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  if (value == nullptr) {
    return -1;
  }
  const int n = *static_cast<const std::uint8_t*>(value);
  if (check_kernel_exception() != 0) {
    return -1;
  }
  std::optional<int> backup = backup_image_number(db);
  if (!backup.has_value()) {
    return -1;
  }
  if (n == *backup && !path_exists(kBackupBuildFile)) {
    return -1;  // the backup image holds no system
  }
  plat::CommandResult r = plat::run_command({"swapimage", std::to_string(n)});
  debug_print(db, "istate_act_image: val= %d status= %d\n", n, r.wait_status);
  return r.ok() ? 0 : -1;
}

void ioc_reboot_thread(Database& db) {
  std::uint32_t arg = 0;
  plat::fpga::request(db.state.fpga_fd.load(), plat::fpga::kPreReboot, &arg);
  plat::log_msg(plat::kLogLocal4Debug, "reboot it");
  plat::sleep_ms(kRebootDelayMs);
  plat::run_command({"reboot"});
}

int istate_act_reboot(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  // The reboot thread runs "reboot" 10 s from now, whatever the steps below achieve.
  if (!db.workers.start("ioc_reboot_thread", [&db] { ioc_reboot_thread(db); })) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create reboot thread");
    return -1;
  }
  hsbd_card_disable(1);
  plat::sleep_ms(kRebootSettleMs);

  int ret = -1;
  int tries = 0;
  while (tries < kRteRebootTries) {
    ++tries;
    ret = rcom_set_locked(db, kRteReboot, kRteRebootCommand);
    plat::sleep_ms(kRteRetryMs);
    if (ret >= 0) {
      break;
    }
  }
  debug_print(db, "istate_act_reboot: reboot RTE ret= %d try= %d\n", ret, tries);

  const std::uint8_t card_id = static_cast<std::uint8_t>(db.state.own_slot.load() + 1);
  std::vector<std::uint8_t> msg = value_message(kSsmIocReboot, card_id);
  std::uint8_t result = 0;
  ccom_forward(kImcCardId, kImcAlarmDaemon, msg.data(), static_cast<int>(msg.size()), &result);

  send_event(kRebootAlarm, 0, 1, 0);
  return 0;
}

int istate_act_ioc_tod_source(Database& db, std::uint16_t ind1, std::uint16_t, std::uint16_t, const void* value) {
  if (value == nullptr) {
    return -2;
  }
  const std::uint32_t v = *static_cast<const std::uint8_t*>(value);
  if (v > 1) {
    return -2;
  }
  int ret = clk_set_tod_source(v);
  debug_print(db, "istate_act_ioc_tod_source: to todd val= %d ret= %d\n", static_cast<int>(v), ret);
  if (ret < 0) {
    return -1;
  }
  if (dti_set_tod(static_cast<int>(v)) < 0) {
    return -1;
  }
  ret = rcom_set_locked(db, kRteTodSource, v);
  debug_print(db, "istate_act_ioc_tod_source: to rte ret= %d\n", ret);
  if (ret < 0) {
    return -1;
  }
  if (!db.state.restore_running.load() && tell_packet_daemons(db, ind1, v) < 0) {
    return -1;
  }
  std::optional<bool> imc = imc_present_now(db);
  if (!imc.has_value()) {
    return -1;
  }
  if (*imc) {
    std::vector<std::uint8_t> msg = value_message(kSsmTodSource, static_cast<std::uint8_t>(v));
    std::uint8_t flag = 0;
    int r = ccom_forward_ack(kImcCardId, kImcTodDaemon, msg.data(), static_cast<int>(msg.size()), &flag);
    debug_print(db, "istate_act_ioc_tod_source: to imc ret= %d\n", r);
    if (r != 0 || flag != 0) {
      return -1;
    }
  }
  return 0;
}

int register_card_actions(Database& db) {
  static constexpr DbActBinding kBindings[] = {
      {"istate_act_leap_sec", istate_act_leap_sec},       {"istate_act_ioc_state", istate_act_ioc_state},
      {"istate_act_ioc_standby", istate_act_ioc_standby}, {"istate_act_image", istate_act_image},
      {"istate_act_reboot", istate_act_reboot},           {"istate_act_ioc_tod_source", istate_act_ioc_tod_source},
  };
  return register_db_actions(db, kBindings);
}

}  // namespace paramdb
