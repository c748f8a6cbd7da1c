// The real dependencies of hsbd: the FPGA device, the alarm library, the parameter daemon, the
// PTP, NTP and SyncE client libraries, the card-communication client library and the packet
// ports (link state, the Ethernet driver's transmit-enable request, the address announcements)
// and the PTP client library's state-transfer requests.
#pragma once

#include "redundancy/env.h"

namespace hsbd {

// "/dev/fpga_pci", opened by open() and kept open.
using RealFpga = svc::CardFpgaDevice;

// The queries of the alarm library; its events go through the shared sink.
class RealAlarms : public AlarmLib {
 public:
  int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override;
  int query_event_summary(std::uint8_t* summary, int* length) override;
  int query_event(std::uint32_t id, std::uint32_t instance, std::uint8_t* raised) override;
};

class RealRoles : public RoleClients {
 public:
  int ptp(std::uint16_t instance, std::uint32_t role) override;
  int ntp(std::uint16_t instance, std::uint32_t role) override;
  int synce(std::uint16_t instance, std::uint32_t role) override;
};

class RealPorts : public PortControl {
 public:
  int link_state(const char* ifname) override;
  int tx_enable(const char* ifname, std::uint32_t on) override;
  int send_arp(const char* ifname) override;
  int ipv4_address(const char* ifname, std::uint32_t& address) override;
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
  RealRoles roles;
  RealPorts ports;
  RealPtpXfer ptp_xfer;
  HsbdEnv env() {
    return HsbdEnv{fpga, alarms, svc::istateParamSource(), roles, svc::ccomCardLinkForwarder(), ports, ptp_xfer};
  }
};

}  // namespace hsbd
