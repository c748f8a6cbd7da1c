/*
 * Builds the two default function tables through which the supervision code reaches the ports and
 * the other daemons. The daemon table points straight at the client-library calls, while the port
 * table has one working entry, the carrier reader, and stubs elsewhere. Both tables are returned
 * by value, so a caller can replace single entries before handing one on, and a stubbed entry can
 * be called without a null check.
 */
#include "paramdb/supervision_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dti/dti_api.h"
#include "korv_alarm.h"
#include "korv_ccom.h"
#include "korv_clock.h"
#include "korv_ntp.h"
#include "korv_ptp.h"
#include "korv_rcom.h"
#include "korv_se.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

int not_supported_port(int) { return kServiceNotSupported; }
// Leaves the output unwritten, so a caller must look at the status before it uses the value.
int not_supported_out(int, std::uint32_t*) { return kServiceNotSupported; }
void nothing_int(int) {}
void nothing() {}
void nothing_text(const char*) {}
// Extended mode is off and the time-of-day daemon counts as absent while nobody binds them.
int tod_not_running() { return 0; }
int extended_mode_off() { return 0; }

}  // namespace

int carrier_link_state(const char* ifname) {
  // A slash would let the name lead to a path other than an entry of /sys/class/net, so it gives
  // -1 like a null or empty name.
  if (ifname == nullptr || *ifname == '\0' || std::strchr(ifname, '/') != nullptr) {
    return -1;
  }
  const std::string path = plat::card_path(std::string("/sys/class/net/") + ifname + "/carrier");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  if (n != 1) {
    return -1;  // the kernel refuses the read while the interface is administratively down
  }
  if (c == '1') {
    return 1;
  }
  // The result has three values, 1 for carrier, 0 for none and -1 for unknown, so it must not be
  // tested as a plain boolean: -1 would count as up.
  return c == '0' ? 0 : -1;
}

PortServices default_port_services() {
  return PortServices{
      .get_iface_link_state = carrier_link_state,
      .is_extended_mode = extended_mode_off,
      .on_extended_mode_change = nothing_int,
      .apply_firewall_rules = not_supported_port,
      .load_ipv6_support = nothing_int,
      .is_tod_daemon_running = tod_not_running,
      .start_port_service = not_supported_port,
      .start_synce_restart_thread = nothing,
      .send_gratuitous_arp = nothing_text,
      .check_sfp_type = not_supported_out,
      .istate_check_curr_link_speed = not_supported_out,
  };
}

DaemonIo default_daemon_io() {
  return DaemonIo{
      .ptp_system_mode = PTP_armSystemModeEvent,
      .ptp_time_source = PTP_armTimesourceEvent,
      .ptp_pql = PTP_armPQLValueEvent,
      .ptp_time_questionable = PTP_armTimeQuestionableEvent,
      .ptp_port_redundancy = PTP_armPortRedundancyEvent,
      .ptp_link_speed = PTP_setEthLinkSpeed,
      .ntp_system_mode = NTP_setSystemMode,
      .ntp_time_source = NTP_setTimeSource,
      .ntp_request_limit = NTP_setMaxRequestsLimit,
      .ntp_active_port = NTP_setActivePort,
      .se_system_mode = SyncE_setSystemMode,
      .se_time_source = SyncE_setTimesource,
      .se_pql = SyncE_setPQLValue,
      .se_sfp_type = SyncE_setSfpType,
      .dti_loop_status = dti_set_clock_loop_status,
      .rte_get = rcom_get_value,
      .rte_set = rcom_set_value,
      .forward_ack = ccom_forward_ack,
      .send_event = send_event,
      .clk_auto_timescale = clk_auto_timescale,
  };
}

}  // namespace paramdb
