#include "paramdb/daemon_event_actions.h"

#include "korv_ntp.h"
#include "korv_ptp.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "platform/log.h"

namespace paramdb {

namespace {

constexpr std::uint16_t kBondingId = 1050;
constexpr std::uint16_t kIpStateId = 1011;
constexpr std::uint16_t kPacketServiceId = 1075;
constexpr std::uint8_t kServicePtpGm = 0;
constexpr std::uint8_t kServiceNtpServer = 2;
constexpr std::uint16_t kBondedInstance = 255;

std::uint8_t byte_row(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2) {
  const std::uint8_t* v = param_element_as<std::uint8_t>(db, id, ind1, ind2);
  return v != nullptr ? *v : 0;
}

// The time-valid event to the daemon of a packet service: false when its call failed.
bool time_valid_to(std::uint8_t service, std::uint16_t instance, std::uint8_t valid) {
  if (service == kServicePtpGm) {
    return PTP_armTimeValidEvent(instance, valid) == 0;
  }
  if (service == kServiceNtpServer) {
    return NTP_setTimeValid(instance, valid) == 0;
  }
  return true;
}

}  // namespace

int istate_act_time_valid(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  if (db.state.services_settling.load()) {
    return -1;
  }
  const std::uint8_t valid = *static_cast<const std::uint8_t*>(value);
  bool ok = true;
  if (byte_row(db, kBondingId, 0, 0) == 0) {
    // Both ports are always tried.
    for (std::uint16_t port = 0; port < 2; ++port) {
      if (byte_row(db, kIpStateId, 0, port) != 0) {
        ok = time_valid_to(byte_row(db, kPacketServiceId, 0, port), static_cast<std::uint16_t>(port + 2), valid) && ok;
      }
    }
  } else {
    ok = time_valid_to(byte_row(db, kPacketServiceId, 0, 0), kBondedInstance, valid);
  }
  if (!ok) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_time_valid: PTP/NTP call failed");
    return -1;
  }
  plat::log_msg(plat::kLogLocal4Debug, "istate_act_time_valid: PTP/NTP call succeeded");
  return 0;
}

int register_daemon_event_actions(Database& db) {
  return register_db_action(db, "istate_act_time_valid", istate_act_time_valid) == 0 ? -1 : 0;
}

}  // namespace paramdb
