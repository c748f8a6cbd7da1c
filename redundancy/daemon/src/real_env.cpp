/*
 * Binds the daemon's dependency interfaces to the client libraries and drivers of the card. The
 * methods are thin forwards that hand the library's result code back unchanged and keep no state.
 * Sending address announcements is the exception: it first asks the platform whether the network
 * may be touched, then builds its own small environment for the call.
 */
#include "redundancy/real_env.h"

#include <memory>

#include "korv_alarm.h"
#include "korv_ntp.h"
#include "korv_ptp.h"
#include "korv_se.h"
#include "platform/ethdrv.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "redundancy/announce.h"
#include "redundancy/hsbd.h"
#include "svc/iface_link.h"

namespace hsbd {

int RealAlarms::sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
  return svc::libraryAlarmSink().sendEvent(id, instance, state, value);
}

int RealAlarms::query_event_summary(std::uint8_t* summary, int* length) {
  // The leading :: picks the C library's function; without it the call would resolve to this
  // method and recurse for ever.
  return ::query_event_summary(summary, length);
}

int RealAlarms::query_event(std::uint32_t id, std::uint32_t instance, std::uint8_t* raised) {
  // The library also delivers a value, which the interface has no place for, so it is dropped
  // here.
  std::uint32_t value = 0;
  return ::query_event(id, instance, 0, raised, &value);
}

int RealRoles::ptp(std::uint16_t instance, std::uint32_t role) { return PTP_setCardRedundancyEvent(instance, role); }
int RealRoles::ntp(std::uint16_t instance, std::uint32_t role) { return NTP_setCardRedundancy(instance, role); }
int RealRoles::synce(std::uint16_t instance, std::uint32_t role) { return SyncE_setCardRedundancy(instance, role); }

int RealPorts::link_state(const char* ifname) { return svc::get_iface_link_state(ifname); }

int RealPorts::tx_enable(const char* ifname, std::uint32_t on) {
  return plat::ethdrv::write_word(ifname, plat::ethdrv::kSetTxEnable, on);
}

int RealPorts::send_arp(const char* ifname) {
  // The refusal returns 0, so the log line is the one sign that nothing was announced.
  if (!plat::may_change_network()) {
    log_line("hsbd_send_arp: simulated card in the machine's own network, %s not announced", ifname);
    return 0;
  }
  // The device is handed over as an opener, not as an open object: each call makes a separate
  // RealFpga owned by whoever receives it, and a failed open gives a null pointer.
  AnnounceEnv env{svc::istateParamSource(), [] {
                    auto fpga = std::make_unique<RealFpga>();
                    return fpga->open() ? std::unique_ptr<FpgaDevice>(std::move(fpga)) : nullptr;
                  }};
  return hsbd_send_arp(env, ifname);
}

int RealPorts::ipv4_address(const char* ifname, std::uint32_t& address) { return read_ipv4_address(ifname, address); }

int RealPtpXfer::port_enabled(std::uint16_t instance, std::uint8_t& enabled) {
  return PTP_isPTPPortEnabled(instance, &enabled);
}

int RealPtpXfer::active_event(std::uint16_t instance, const char* path) {
  return PTP_activeCardRedundancyEvent(instance, path);
}

int RealPtpXfer::standby_event(std::uint16_t instance, const char* path) {
  return PTP_standbyCardRedundancyEvent(instance, path);
}

}  // namespace hsbd
