// Packet service selection: the packet-service act, the acts that restart a probe or NTP service,
// the launchers of the supervision thread, the loopback switches, the SyncE restart, and the
// packet service extended mode.
#include <fstream>
#include <string>

#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "paramdb/net_util.h"
#include "paramdb/port_services.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "port_rows.h"

namespace paramdb {

namespace {

// Moves a packet port between PTP and NTP, as server or probe, by checking the port's rows,
// informing the driver and the redundancy daemon, and then stopping one daemon and starting
// another in worker threads. The acts are bound by name in register_port_service_actions and get
// the new value as an argument; the launchers work from the stored rows instead. Acts answer 0
// when the setting is accepted, even if nothing had to be done, and a negative code when it is
// refused or a step fails. The workers are detached, so the order of stop and start rests on
// sleeps, not on joins.
constexpr const char* kLogSource = "istate_util";
// Time given to a started daemon. Nothing here learns whether it came up, so the wait is the same
// after a failed start.
constexpr int kSettleMs = 8000;
constexpr std::uint32_t kExtendedClientLimit = 1000;

// The line is passed in because __LINE__ must expand at the caller to tell the failures apart.
void log_failed(const char* text, int line) {
  plat::log_msg(plat::kLogLocal4Debug, "%s %s,%d", text, kLogSource, line);
}

bool is_probe(std::uint8_t service) { return service == kPtpProbe || service == kNtpProbe; }

// Writes "0" or "1" to a loop switch of the kernel (below the card root).
bool write_switch(const std::string& path, bool on) {
  std::ofstream out(plat::card_path(path));
  out << (on ? "1" : "0") << "\n";
  // The flush pushes the buffered text out so that a refused write shows in the result. If the
  // file could not be opened, the stream is already failed and this is false as well.
  return static_cast<bool>(out.flush());
}

std::string loop_path(const char* ifname) { return std::string("/proc/sys/net/ipv4/conf/") + ifname + "/loop"; }

std::string vlan_loop_path(const char* base, std::uint16_t vlan_id) {
  // For example, base "eth2" and id 100 give /proc/sys/net/ipv4/conf/eth2.100/loop.
  return loop_path((std::string(base) + "." + std::to_string(vlan_id)).c_str());
}

// The VLAN id of fixed VLAN row 0 of card 0 and the port.
std::uint16_t first_vlan_id(Database& db, int port) {
  const VlanRecord* r = param_element_as<VlanRecord>(db, 1012, 0, static_cast<std::uint16_t>(port), 0);
  // Without a row the id is 0, and the callers then address the name "eth2.0" or "eth3.0".
  return r != nullptr ? r->vlan_id : 0;
}

}  // namespace

bool PortServiceControl::card_acts(std::uint16_t card) { return card == effective_card(db_); }

bool PortServiceControl::driver_class(std::uint16_t port, std::uint8_t service) {
  if (env_.net == nullptr) {
    return false;
  }
  // Both NTP services use class 1 and both PTP services class 0, so moving between a server and
  // its probe keeps the class.
  const std::uint8_t cls = service == kNtpServer || service == kNtpProbe ? 1 : 0;
  const bool bonded = rows::u8(db_, rows::kBonded, effective_card(db_), 0) != 0;
  if (!bonded) {
    return env_.net->write_private_byte("eth" + std::to_string(port + 2), KORVSIOCSCPT, cls) >= 0;
  }
  // In a bond, port 0 sets the class on both interfaces, and port 1 reports success without
  // touching the driver.
  if (port != 0) {
    return true;
  }
  // Both writes are made before either result is tested, so a failure on eth2 does not leave eth3
  // without its class.
  const bool eth2 = env_.net->write_private_byte("eth2", KORVSIOCSCPT, cls) >= 0;
  const bool eth3 = env_.net->write_private_byte("eth3", KORVSIOCSCPT, cls) >= 0;
  return eth2 && eth3;
}

int PortServiceControl::istate_act_packet_service(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  if (!card_acts(c) || db_.state.startup_loading.load() != 0 || db_.state.restore_running.load()) {
    return 0;
  }
  const std::uint8_t s = *static_cast<const std::uint8_t*>(value);
  // The other port of the pair; p must be 0 or 1.
  const std::uint16_t o = static_cast<std::uint16_t>(1 - p);
  // Extended mode pins card 0 to PTP grandmaster on eth2 and NTP server on eth3. Asking for
  // service 0 on port 1 therefore gives -6, while asking for 2 passes.
  if (is_extended_mode() != 0 && c == 0 && ((p == 0 && s != kPtpGrandmaster) || (p == 1 && s != kNtpServer))) {
    return -6;
  }
  // Profile repairs.
  const bool ipv6 = get_port_ip_version(p) == 1;
  // The repairs come before the VLAN check, which reads the profile again. An IPv6 grandmaster
  // with profile 2 is set to 0 here and so needs no VLAN below. A repair stays in the row even if
  // the act fails later.
  if (s == kPtpGrandmaster && ipv6) {
    std::uint8_t* profile = rows::u8_ptr(db_, rows::kPtpProfile, c, p);
    if (profile != nullptr && (*profile == 1 || *profile == 2)) {
      *profile = 0;
      log_failed("istate_act_packet_service, PTP GM, reverted back,", __LINE__);
    }
  }
  if (s == kPtpProbe) {
    std::uint8_t* probe = rows::u8_ptr(db_, rows::kProbeProfile, c, p);
    // Profile 2 is reset for both IP versions, profile 1 only for IPv6. After the first repair the
    // value is 0, so the second cannot fire as well.
    if (probe != nullptr && *probe == 2) {
      *probe = 0;
      log_failed("PTP Probe, not allow hybrid profile, reverted back,", __LINE__);
    }
    if (probe != nullptr && ipv6 && *probe == 1) {
      *probe = 0;
      log_failed("PTP Probe, IPV6, not allow default profile, reverted back,", __LINE__);
    }
  }
  // The service's VLAN must be one of the port's VLANs in VLAN mode.
  if (rows::u8(db_, rows::kVlanMode, c, p) == 1) {
    const std::uint8_t profile = rows::u8(db_, rows::kPtpProfile, c, p);
    // Only a grandmaster with a profile other than 1, 2, 4 and 5 skips the check; the other three
    // services always need a VLAN.
    const bool needs_check = s != kPtpGrandmaster || profile == 1 || profile == 2 || profile == 4 || profile == 5;
    // Indexed by the service number, as is kFailed, so both must keep the order of PacketService.
    // The test s <= kNtpProbe keeps the index within the four entries.
    static constexpr std::uint16_t kVlanRow[] = {rows::kMulticastVlan, rows::kProbeVlan, rows::kNtpVlan,
                                                 rows::kNtpProbeVlan};
    static constexpr const char* kFailed[] = {"istate_act_packet_service, PTP GM, failed",
                                              "istate_act_packet_service, PTP probe, failed",
                                              "istate_act_packet_service, NTP server, failed",
                                              "istate_act_packet_service, NTP probe, failed"};
    if (needs_check && s <= kNtpProbe) {
      const std::uint16_t vid = rows::u16(db_, kVlanRow[s], c, p);
      if (vid == 0 || vlan_id_in_use(db_, c, p, vid) == 0) {
        log_failed(kFailed[s], __LINE__);
        return -3;
      }
    }
  }
  // The driver and the redundancy daemon are told before any worker starts, so a failure in either
  // leaves the running protocol daemon alone.
  if (!driver_class(p, s)) {
    log_failed("istate_act_packet_service, KORVSIOCSCPT, failed", __LINE__);
    return -1;
  }
  if (env_.hsbd_packet_service(p, s) < 0) {
    log_failed("istate_act_packet_service, hsbd_packet_service, failed", __LINE__);
    return -1;
  }
  const bool bonded = rows::u8(db_, rows::kBonded, c, 0) != 0;
  // Extended mode sets its own client limits, so they are left alone there. Otherwise leaving PTP
  // drops the shared case, two unbonded grandmasters get it, and a grandmaster beside another
  // service changes nothing.
  if (is_extended_mode() == 0) {
    if (s != kPtpGrandmaster) {
      (void)update_ptp_client_limits(c, false, false);
    } else if (!bonded && rows::u8(db_, rows::kPacketService, c, o) == kPtpGrandmaster) {
      (void)update_ptp_client_limits(c, true, false);
    }
  }
  request_ntp_limit_update();
  (void)apply_loopback_sysctl(s, rows::u8(db_, rows::kPacketService, c, o));
  // The limit is sent for the other port only if that port is up as an NTP server. NTP instances
  // are numbered from 2, so a change on port 0 addresses instance 3.
  if (!bonded && rows::u8(db_, rows::kIpState, c, o) == 1 && rows::u8(db_, rows::kPacketService, c, o) == kNtpServer &&
      env_.ntp_request_limit(static_cast<std::uint16_t>(o + 2), rows::u32(db_, rows::kNtpPacketLimit, 0, 0)) != 0) {
    log_failed("istate_act_packet_service, NTP_setMaxRequestsLimit, failed", __LINE__);
    return -1;
  }
  rows::set<std::uint8_t>(db_, rows::kProbeFlowControl, c, p, 0);
  // The service to stop comes from the stored row and the service to start from the argument, so
  // the row must still hold the old service when this act runs.
  if (!start_worker(stop_worker_of(rows::u8(db_, rows::kPacketService, c, p)), p)) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create srv_down_thread thread");
    return -1;
  }
  // The stop worker is detached; this gives it a head start of one second before the new daemon is
  // started.
  plat::sleep_ms(1000);
  // On a disabled port the old service is stopped and none is started.
  if (rows::u8(db_, rows::kIpState, c, p) == 0) {
    return 0;
  }
  if (!start_worker(start_worker_of(s), p)) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create srv_up_thread thread");
    return -1;
  }
  // The caller is held for about nine seconds in all, counting the pause after the stop.
  plat::sleep_ms(kSettleMs);
  return 0;
}

int PortServiceControl::istate_act_ptp_probe_restart(std::uint16_t c, std::uint16_t p, std::uint16_t, const void*) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  if (rows::u8(db_, rows::kPacketService, c, p) != kPtpProbe) {
    return -3;
  }
  // In a bond only port 0 qualifies, and its own state is not looked at; without a bond the port's
  // state must be 1.
  if (rows::u8(db_, rows::kBonded, c, 0) != 0 ? p != 0 : rows::u8(db_, rows::kIpState, c, p) != 1) {
    return -3;
  }
  if (rows::u8(db_, rows::kVlanMode, c, p) == 1) {
    // The IPv4 tables only, whatever the port's IP version.
    const std::uint16_t vid = rows::u16(db_, rows::kProbeVlan, c, p);
    bool found = false;
    // Cleared rows hold id 0, so the vid != 0 test keeps an unset probe VLAN from matching one of
    // them.
    for (std::size_t slot = 0; vid != 0 && slot < kFixedVlanSlots && !found; ++slot) {
      const VlanRecord* r = rows::ptr<VlanRecord>(db_, 1012, c, p, static_cast<int>(slot));
      found =
          r != nullptr && r->vlan_id == vid && rows::get<std::uint8_t>(db_, 1015, c, p, static_cast<int>(slot)) == 1;
    }
    // The non-fixed rows are searched only if no fixed row matched. Here the state is in the
    // record, and any non-zero value counts as in use.
    for (std::size_t row = 0; vid != 0 && row < kNonFixedVlanRows && !found; ++row) {
      const DynVlanRecord* r = rows::ptr<DynVlanRecord>(db_, 1135, c, p, static_cast<int>(row));
      found = r != nullptr && r->vlan_id == vid && r->state != 0;
    }
    if (!found) {
      return -1;
    }
  }
  (void)istate_do_srvr_restart(c, p);
  // The result of the restart is dropped, so the setting stands even if the worker could not be
  // created.
  return 0;
}

int PortServiceControl::istate_act_ptp_probe_flow_ctrl(std::uint16_t c, std::uint16_t p, std::uint16_t,
                                                       const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  if (rows::u8(db_, rows::kPacketService, c, p) != kPtpProbe) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_ptp_probe_flow_ctrl, not in probe mode");
    return -3;
  }
  const std::uint8_t v = *static_cast<const std::uint8_t*>(value);
  // Turning the flow off skips the VLAN check, so it can be stopped even after its VLAN was
  // removed.
  if (v != 0 && rows::u8(db_, rows::kVlanMode, c, p) == 1) {
    const std::uint16_t vid = rows::u16(db_, rows::kProbeVlan, c, p);
    if (vid == 0) {
      return -3;
    }
    const bool found = rows::u8(db_, rows::kIpVersion, c, p) == 1 ? vlan_id_in_use_v6(db_, c, p, vid) != 0
                                                                  : vlan_id_in_use(db_, c, p, vid) != 0;
    if (!found) {
      plat::log_msg(plat::kLogLocal4Debug, "istate_act_ptp_probe_flow_ctrl, vlan id, not found");
      return -3;
    }
  }
  // This comes after the VLAN check, so a missing VLAN is still refused on eth3 in a bond.
  if (rows::u8(db_, rows::kBonded, c, 0) != 0 && p == 1) {
    plat::log_msg(plat::kLogLocal4Debug, "No need to restart service daemon on eth3 in bonding mode");
    return 0;
  }
  if (!start_worker(Worker::kProbeRestart, p)) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create ptp probe thread");
    return -1;
  }
  // Unlike the packet-service act, this answers as soon as the worker is created and does not wait
  // for the daemon.
  return 0;
}

int PortServiceControl::istate_act_ntp_probe_flow_ctrl(std::uint16_t c, std::uint16_t p, std::uint16_t, const void*) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  if (rows::u8(db_, rows::kPacketService, c, p) != kNtpProbe) {
    return -3;
  }
  // In a bond the daemon is handled through port 0 alone, so the setting is accepted on port 1
  // without a restart.
  if (rows::u8(db_, rows::kBonded, c, 0) != 0 && p == 1) {
    return 0;
  }
  if (!start_worker(Worker::kNtpRestart, p)) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create ntp probe thread");
    return -1;
  }
  return 0;
}

int PortServiceControl::istate_act_ntp_vlan_id(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  if (!card_acts(c) || db_.state.restore_running.load()) {
    return 0;
  }
  // Unless the port is an NTP server in VLAN mode, the new id is accepted without being checked
  // against the port's VLANs.
  if (rows::u8(db_, rows::kVlanMode, c, p) != 1 || rows::u8(db_, rows::kPacketService, c, p) != kNtpServer ||
      (rows::u8(db_, rows::kBonded, c, 0) != 0 && p == 1)) {
    return 0;
  }
  // The check uses the new id from the argument, not the stored one.
  if (vlan_id_in_use(db_, c, p, *static_cast<const std::uint16_t*>(value)) == 0) {
    return -3;
  }
  (void)istate_do_srvr_restart(c, p);
  return 0;
}

// Common frame of the launchers: a disabled port returns at once, and the loop switches are set
// before the workers start. The settling flag goes up only after the workers callback returns, so
// the one-second pause inside the switch launchers is not covered by it and they take about nine
// seconds.
void PortServiceControl::launch(int port, const std::function<void()>& workers) {
  const std::uint8_t c = effective_card(db_);
  if (rows::u8(db_, rows::kIpState, c, port) == 0) {
    return;
  }
  (void)apply_loopback_sysctl(rows::u8(db_, rows::kPacketService, c, 0), rows::u8(db_, rows::kPacketService, c, 1));
  workers();
  db_.state.services_settling = true;
  plat::sleep_ms(kSettleMs);
  db_.state.services_settling = false;
}

void PortServiceControl::start_port_service(int port) {
  launch(port, [&] {
    (void)start_worker(start_worker_of(rows::u8(db_, rows::kPacketService, effective_card(db_), port)), port);
  });
}

// Stops the probe and NTP daemons but not a PTP grandmaster, then starts PTP. The stops run in
// parallel, so the single pause serves both.
void PortServiceControl::switch_port_to_ptp(int port) {
  launch(port, [&] {
    (void)start_worker(Worker::kProbeStop, port);
    (void)start_worker(Worker::kNtpStop, port);
    plat::sleep_ms(1000);
    (void)start_worker(Worker::kPtpStart, port);
  });
}

// Stops all three kinds, NTP included, so the NTP daemon is started afresh even if one was already
// running.
void PortServiceControl::switch_port_to_ntp(int port) {
  launch(port, [&] {
    (void)start_worker(Worker::kPtpStop, port);
    (void)start_worker(Worker::kProbeStop, port);
    (void)start_worker(Worker::kNtpStop, port);
    plat::sleep_ms(1000);
    (void)start_worker(Worker::kNtpStart, port);
  });
}

int PortServiceControl::apply_loopback_sysctl(std::uint8_t s0, std::uint8_t s1) {
  // One probe is enough to switch the loops on for both ports: a grandmaster on eth2 and an NTP
  // probe on eth3 write "1" to all four switches.
  const bool on = is_probe(s0) || is_probe(s1);
  (void)write_switch(loop_path("eth2"), on);
  (void)write_switch(loop_path("eth3"), on);
  (void)write_switch(vlan_loop_path("eth2", first_vlan_id(db_, 0)), on);
  // Only this last write decides the result; the three before it may fail unnoticed, for instance
  // when a VLAN interface does not exist.
  return write_switch(vlan_loop_path("eth3", first_vlan_id(db_, 1)), on) ? 0 : -1;
}

// Only ever switches the VLAN loops on, and looks at card 0 alone; switching off is left to
// apply_loopback_sysctl.
void PortServiceControl::apply_vlan_loopback_sysctl() {
  if (!is_probe(rows::u8(db_, rows::kPacketService, 0, 0)) && !is_probe(rows::u8(db_, rows::kPacketService, 0, 1))) {
    return;
  }
  (void)write_switch(vlan_loop_path("eth2", first_vlan_id(db_, 0)), true);
  (void)write_switch(vlan_loop_path("eth3", first_vlan_id(db_, 1)), true);
}

void PortServiceControl::start_synce_restart_thread() {
  const bool started = db_.workers.start("synce_restart", [] {
    // A failed stop is only logged, and the start is tried all the same. The sleep runs in the
    // worker, so the caller is not held up.
    if (!plat::run_command({"service", "stop", "syncE"}).ok()) {
      plat::log_msg(plat::kLogLocal4Debug, "Stopping syncE failed");
    }
    (void)plat::run_command({"service", "start", "syncE"});
    plat::sleep_ms(1000);
  });
  if (!started) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create synce restart_thread thread");
  }
}

// Only raises the flag; no limit is sent from here.
void PortServiceControl::request_ntp_limit_update() { db_.state.ntp_limit_update_pending = true; }

void PortServiceControl::enforce_extended_mode_ports(int flag) {
  if (flag == 0) {
    return;
  }
  rows::set<std::uint8_t>(db_, rows::kVlanMode, 0, 0, 0);
  rows::set<std::uint8_t>(db_, rows::kVlanMode, 0, 1, 0);
  rows::set<std::uint8_t>(db_, rows::kBonded, 0, 0, 0);
  rows::set<std::uint8_t>(db_, rows::kBonded, 1, 0, 0);
  // eth2 decides the common IP version: with 1 on eth2 and 0 on eth3, eth3 becomes 1.
  const std::uint8_t v0 = rows::u8(db_, rows::kIpVersion, 0, 0);
  if (rows::u8(db_, rows::kIpVersion, 0, 1) != v0) {
    rows::set<std::uint8_t>(db_, rows::kIpVersion, 0, 1, v0);
    plat::log_msg(plat::kLogLocal4Debug, "force eth2 being same as eth1 in exx-mode");
  }
}

void PortServiceControl::clear_nonfixed_ipv6_vlan_rows(std::uint16_t c, std::uint16_t p) {
  for (std::size_t row = 0; row < kNonFixedVlanRows; ++row) {
    // Rows that do not exist are skipped, and the rest are freed in place by zeroing the id and
    // the state.
    if (DynVlanV6Record* r = rows::ptr<DynVlanV6Record>(db_, 1188, c, p, static_cast<int>(row))) {
      r->vlan_id = 0;
      r->state = 0;
    }
  }
}

int PortServiceControl::is_ipv6_support_loaded() {
  return env_.ipv6 != nullptr ? env_.ipv6->is_ipv6_support_loaded() : 0;
}

int PortServiceControl::istate_act_extended_mode(std::uint16_t c, std::uint16_t, std::uint16_t, const void* value) {
  if (!card_acts(c) || db_.state.startup_loading.load() != 0 || db_.state.restore_running.load()) {
    return 0;
  }
  const std::uint8_t v = *static_cast<const std::uint8_t*>(value);
  // All the conditions are tested before the first row is written, so a refusal with -7 changes
  // nothing. Switching the mode off has no conditions.
  if (v != 0) {
    const int ip0 = rows::u8(db_, rows::kIpVersion, 0, 0);
    const int ip1 = rows::u8(db_, rows::kIpVersion, 0, 1);
    if (ip0 != ip1) {
      plat::log_msg(plat::kLogLocal4Debug, "ip_version not the same, %d, %d", ip0, ip1);
      return -7;
    }
    const int vm0 = rows::u8(db_, rows::kVlanMode, 0, 0);
    const int vm1 = rows::u8(db_, rows::kVlanMode, 0, 1);
    if (vm0 != 0 || vm1 != 0) {
      plat::log_msg(plat::kLogLocal4Debug, "vlan_mode is not disabled, %d, %d", vm0, vm1);
      return -7;
    }
    const int rp0 = rows::u8(db_, rows::kBonded, 0, 0);
    const int rp1 = rows::u8(db_, rows::kBonded, 1, 0);
    if (rp0 != 0 || rp1 != 0) {
      plat::log_msg(plat::kLogLocal4Debug, "redund_port is not disabled, %d, %d", rp0, rp1);
      return -7;
    }
  }
  const std::uint32_t limit = v != 0 ? kExtendedClientLimit : rows::kDefaultClientLimit;
  rows::set<std::uint32_t>(db_, rows::kMaxClients, 0, 0, limit);
  rows::set<std::uint32_t>(db_, rows::kMaxClients, 0, 1, limit);
  enforce_extended_mode_ports(v != 0 ? 1 : 0);
  // The ports are rebuilt here: the supervision loop takes the present versions as applied.
  db_.state.ip_version_mark = true;
  // Both profiles return to 0 whether the mode is switched on or off.
  rows::set<std::uint8_t>(db_, rows::kPtpProfile, 0, 0, 0);
  rows::set<std::uint8_t>(db_, rows::kPtpProfile, 0, 1, 0);
  rows::set<std::uint8_t>(db_, rows::kPacketService, 0, 0, kPtpGrandmaster);
  // These are the services the packet-service act insists on in this mode. They are written
  // straight to the rows, so that act and its waits do not run; with v at 0 both ports become
  // grandmasters.
  rows::set<std::uint8_t>(db_, rows::kPacketService, 0, 1, v != 0 ? kNtpServer : kPtpGrandmaster);
  rows::set<std::uint8_t>(db_, rows::kExtendedMode, 0, 0, v != 0 ? 1 : 0);
  // The ports are restarted only now, when the rows above hold their final values. IPv6 support is
  // loaded before the restart of a port that uses it.
  for (std::uint16_t port = 0; port < 2; ++port) {
    if (v != 0 && get_port_ip_version(port) == 1 && env_.ipv6 != nullptr) {
      (void)env_.ipv6->load_ipv6_support(1);
    }
    if (const ParamDescriptor* row = find_param(rows::kIpRestart)) {
      static const char kOne[] = "1";
      (void)run_param_action(db_, *row, 0, port, 0, kOne);
    }
    plat::log_msg(plat::kLogLocal4Debug, "extended-mode, %s, port=%d, ip_version=%d", v != 0 ? "enabled" : "disabled",
                  port, get_port_ip_version(port));
  }
  return 0;
}

int register_port_service_actions(Database& db, PortServiceControl& ps) {
  using Act = int (PortServiceControl::*)(std::uint16_t, std::uint16_t, std::uint16_t, const void*);
  struct Binding {
    const char* name;
    Act act;
  };
  static constexpr Binding kBindings[] = {
      {"istate_act_packet_service", &PortServiceControl::istate_act_packet_service},
      {"istate_act_ptp_probe_restart", &PortServiceControl::istate_act_ptp_probe_restart},
      {"istate_act_ptp_probe_flow_ctrl", &PortServiceControl::istate_act_ptp_probe_flow_ctrl},
      {"istate_act_ntp_probe_flow_ctrl", &PortServiceControl::istate_act_ntp_probe_flow_ctrl},
      {"istate_act_ntp_vlanid", &PortServiceControl::istate_act_ntp_vlan_id},
      {"istate_act_extended_mode", &PortServiceControl::istate_act_extended_mode},
  };
  int result = 0;
  for (const Binding& b : kBindings) {
    // The member pointer is copied into the closure, while the control is captured by reference.
    const Act act = b.act;
    if (register_param_action(db, b.name,
                              [&ps, act](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                                return (ps.*act)(i1, i2, i3, v);
                              }) == 0) {
      // A name that is not found sets the result to -1, but the remaining acts are still bound.
      result = -1;
    }
  }
  return result;
}

}  // namespace paramdb
