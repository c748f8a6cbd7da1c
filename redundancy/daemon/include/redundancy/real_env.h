// The real dependencies of hsbd: the FPGA device, the alarm library, the parameter daemon, the
// PTP, NTP and SyncE client libraries, the card-communication client library and the packet
// ports (link state, the Ethernet driver's transmit-enable request, the address announcements)
// and the PTP client library's state-transfer requests.
#pragma once

#include "redundancy/env.h"

namespace hsbd {

// "/dev/fpga_pci", opened by open() and kept open.
using RealFpga = svc::CardFpgaDevice;

class RealAlarms : public AlarmLib {
 public:
  int send_event(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override;
  int query_event_summary(std::uint8_t* summary, int* length) override;
  int query_event(std::uint32_t id, std::uint32_t instance, std::uint8_t* raised) override;
};

class RealParams : public ParamSource {
 public:
  bool get(int id, int ind1, int ind2, int ind3, std::string& value) override;
};

class RealRoles : public RoleClients {
 public:
  int ptp(std::uint16_t instance, std::uint32_t role) override;
  int ntp(std::uint16_t instance, std::uint32_t role) override;
  int synce(std::uint16_t instance, std::uint32_t role) override;
};

class RealPeerLink : public PeerLink {
 public:
  int forward_ack(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                  std::uint8_t& flag) override;
};

class RealPorts : public PortControl {
 public:
  int link_state(const char* ifname) override;
  int tx_enable(const char* ifname, std::uint32_t on) override;
  int send_arp(const char* ifname) override;
  int ipv4_address(const char* ifname, std::uint32_t& address) override;

 private:
  RealParams params_;
};

class RealPtpXfer : public PtpXferClient {
 public:
  int port_enabled(std::uint16_t instance, std::uint8_t& enabled) override;
  int active_event(std::uint16_t instance, const char* path) override;
  int standby_event(std::uint16_t instance, const char* path) override;
};

// Everything above, and the environment over it.
struct RealEnv {
  RealFpga fpga;
  RealAlarms alarms;
  RealParams params;
  RealRoles roles;
  RealPeerLink peer;
  RealPorts ports;
  RealPtpXfer ptp_xfer;
  HsbdEnv env() { return HsbdEnv{fpga, alarms, params, roles, peer, ports, ptp_xfer}; }
};

}  // namespace hsbd
