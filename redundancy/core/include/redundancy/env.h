// What hsbd needs from outside, gathered in one environment object that main builds
// (redundancy/real_env.h) and tests replace: the FPGA device, the alarm library, the parameter
// daemon, the role requests of the PTP, NTP and SyncE daemons, the card-communication daemon
// that carries messages to the peer card, and the packet ports (link state, transmission,
// address announcements, the IPv4 address of the inter-card link) and the PTP daemons' state
// transfer. Time goes through the platform's clock.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "svc/alarm_sink.h"
#include "svc/card_link.h"
#include "svc/fpga_device.h"
#include "svc/param_source.h"

namespace hsbd {

// One request on "/dev/fpga_pci" with its argument (nullptr for request 8): 0, or -1.
using FpgaDevice = svc::FpgaDevice;

// The alarm library (svc/alarm_sink.h) with the two queries only hsbd makes: which alarms are
// raised (the summary bits), and whether one instance is.
class AlarmLib : public svc::AlarmSink {
 public:
  virtual int query_event_summary(std::uint8_t* summary, int* length) = 0;
  virtual int query_event(std::uint32_t id, std::uint32_t instance, std::uint8_t* raised) = 0;
};

// The parameter daemon (svc/param_source.h); hsbd's reads are ordinary ones.
using ParamSource = svc::ParamSource;

// The card's role for the packet-port daemons: 0 active, 1 standby; 0 when accepted.
class RoleClients {
 public:
  virtual ~RoleClients() = default;
  virtual int ptp(std::uint16_t instance, std::uint32_t role) = 0;
  virtual int ntp(std::uint16_t instance, std::uint32_t role) = 0;
  virtual int synce(std::uint16_t instance, std::uint32_t role) = 0;
};

// The peer card's hsbd through the card-communication daemon (svc/card_link.h).
using PeerLink = svc::CardLinkForwarder;

class PortControl {
 public:
  virtual ~PortControl() = default;
  // get_iface_link_state: 1 up, 0 down, -1 unknown.
  virtual int link_state(const char* ifname) = 0;
  // The Ethernet driver's transmit-enable request on one port: 0, or -1.
  virtual int tx_enable(const char* ifname, std::uint32_t on) = 0;
  // hsbd_send_arp: announces the interface's addresses; the number of interfaces announced, or -1.
  virtual int send_arp(const char* ifname) = 0;
  // SIOCGIFADDR: the interface's IPv4 address (host order); 0, or -1.
  virtual int ipv4_address(const char* ifname, std::uint32_t& address) = 0;
};

// The PTP daemons' side of the state transfer between the cards (PTP client library); each 0
// when the daemon of the instance (2 eth2, 3 eth3, 255 bond0) did what was asked.
class PtpXferClient {
 public:
  virtual ~PtpXferClient() = default;
  // PTP_isPTPPortEnabled.
  virtual int port_enabled(std::uint16_t instance, std::uint8_t& enabled) = 0;
  // PTP_activeCardRedundancyEvent: write the next state file to the card path.
  virtual int active_event(std::uint16_t instance, const char* path) = 0;
  // PTP_standbyCardRedundancyEvent: load the state file at the card path.
  virtual int standby_event(std::uint16_t instance, const char* path) = 0;
};

struct HsbdEnv {
  FpgaDevice& fpga;
  AlarmLib& alarms;
  ParamSource& params;
  RoleClients& roles;
  PeerLink& peer;
  PortControl& ports;
  PtpXferClient& ptp_xfer;
};

}  // namespace hsbd
