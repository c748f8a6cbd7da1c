#include "redundancy/real_env.h"

#include <memory>

#include "korv_alarm.h"
#include "korv_ccom.h"
#include "korv_istate.h"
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

int RealAlarms::send_event(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
  return ::send_event(id, instance, state, value);
}

int RealAlarms::query_event_summary(std::uint8_t* summary, int* length) {
  return ::query_event_summary(summary, length);
}

int RealAlarms::query_event(std::uint32_t id, std::uint32_t instance, std::uint8_t* raised) {
  std::uint32_t value = 0;
  return ::query_event(id, instance, 0, raised, &value);
}

bool RealParams::get(int id, int ind1, int ind2, int ind3, std::string& value) {
  char buf[ISTATE_VALUE_MAX + 1] = {};
  std::uint8_t status = 0xFF;
  if (istate_get_param(id, ind1, ind2, ind3, buf, &status) != 0 || status != 0) {
    return false;
  }
  value = buf;
  return true;
}

int RealRoles::ptp(std::uint16_t instance, std::uint32_t role) { return PTP_setCardRedundancyEvent(instance, role); }
int RealRoles::ntp(std::uint16_t instance, std::uint32_t role) { return NTP_setCardRedundancy(instance, role); }
int RealRoles::synce(std::uint16_t instance, std::uint32_t role) { return SyncE_setCardRedundancy(instance, role); }

int RealPeerLink::forward_ack(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                              std::uint8_t& flag) {
  return ccom_forward_ack(card, daemon_id, msg.data(), static_cast<int>(msg.size()), &flag);
}

int RealPorts::link_state(const char* ifname) { return svc::get_iface_link_state(ifname); }

int RealPorts::tx_enable(const char* ifname, std::uint32_t on) {
  return plat::ethdrv::write_word(ifname, plat::ethdrv::kSetTxEnable, on);
}

int RealPorts::send_arp(const char* ifname) {
  if (!plat::may_change_network()) {
    log_line("hsbd_send_arp: simulated card in the machine's own network, %s not announced", ifname);
    return 0;
  }
  AnnounceEnv env{params_, [] {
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
