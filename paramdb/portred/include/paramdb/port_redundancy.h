// Port redundancy and link settings of the packet ports.
//
// The card runs its two packet ports separately (eth2 and eth3, each with its own addresses, VLANs
// and protocol daemon) or bonded as bond0 (slaves eth2 and eth3, configured from port 0's rows,
// one active slave). The bond is driven by the system's netifcfg command:
//   netifcfg -a bond0 eth2 eth3         builds it
//   netifcfg -f bond bond0 eth2 eth3    removes it
//   netifcfg -c bond0 eth2|eth3         makes a slave the active one
// A switch between the two stops both ports' protocol daemons, tears down every interface of the
// old arrangement, builds the new one, tells the FPGA (bit 0x40 of its control word: set while the
// ports run separately), the Ethernet driver (eth3's class of service), the health monitor and the
// redundancy daemon, sends gratuitous ARP and starts the daemons again.
//
// Besides: card redundancy (which card index's rows the card applies), the bond's active slave,
// the link mode of a packet port (ethtool), the IGMP version of the IPv4 stack, the inter-card
// address set and a one-echo reachability test through a packet port.
//
// Everything outside comes in through PortRedundancyEnv: paramd's main builds it with the client
// libraries, the kernel's interface requests and the IPv4 and IPv6 sides' operations; tests pass
// recording doubles. The acts run in the dispatcher's thread, one request at a time, and hold it
// for a whole switch (about 8 s after the rebuild).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "paramdb/database.h"
#include "paramdb/net_ioctl.h"
#include "paramdb/port_services.h"
#include "paramdb/records.h"

namespace paramdb {

// Bit of the FPGA control word (requests 49 and 50) that is set while the ports run separately.
inline constexpr std::uint32_t kFpgaSeparatePortsBit = 0x40;

// net and ports are required; an operation left empty answers "not supported" (-2) and logs
// "port redundancy: NAME not available".
struct PortRedundancyEnv {
  // The kernel's interface requests (iface_down, VLAN deletes, the driver's class of service).
  NetIoctl* net = nullptr;
  // The ports' protocol daemons: stop and start workers, client limits, the NTP limit update, the
  // extended mode and the probe VLANs' loop switches.
  PortServiceControl* ports = nullptr;

  // Redundancy daemon.
  std::function<int(int enabled)> hsbd_set_redundancy;
  std::function<int(int bonded)> hsbd_set_bonding;
  std::function<int(int port, int enabled)> hsbd_set_interface;
  // Health monitor.
  std::function<int(int port, int flag)> hmon_eth_in_config;
  std::function<int(int port, int state)> hmon_set_eth_state;
  // Card-communication daemon: the inter-card address set; 0 when it answered, result byte out.
  std::function<int(std::uint8_t set, std::uint8_t* result)> ccom_set_ipaddr_set;

  // Link state of an interface: 1 up, 0 down, -1 when it cannot be read.
  std::function<int(const std::string& ifname)> get_iface_link_state;
  // Gratuitous ARP on every interface whose name contains the fragment.
  std::function<int(const std::string& fragment)> send_gratuitous_arp;

  // The configuration archive: save now, and the restore act in the given mode (4 reloads the
  // card's own archive). Its result is the card redundancy act's.
  std::function<void()> save_config;
  std::function<int(std::uint8_t mode)> restore_config;

  // The IPv4 side's bring-up sequences on a base interface: the plain bring-up from an
  // "IOC IP Config" record; the bring-up of one fixed or non-fixed VLAN row (with its 10 ms pause),
  // whose sub-interface is created, deleted and created again when recreate is set.
  std::function<void(const std::string& base, const IpConfigRecord& cfg)> ipv4_plain_bringup;
  std::function<void(const std::string& base, const VlanRecord& row, bool recreate)> ipv4_fixed_vlan_bringup;
  std::function<void(const std::string& base, const DynVlanRecord& row, bool recreate)> ipv4_nonfixed_vlan_bringup;

  // The IPv6 side: the port's IPv6 address on an interface; a fixed or non-fixed IPv6 VLAN row
  // brought up on a base (recreate in and out: set, the VLAN is created twice and the flag
  // cleared); the probe VLANs' loop switches.
  std::function<int(const std::string& ifname, int card, int port)> istate_change_ipv6_port_ip;
  std::function<int(const std::string& base, int row, int card, int port, bool& recreate)> add_ipv6_vlan_iface;
  std::function<int(const std::string& base, int row, int card, int port, bool& recreate)> add_ipv6_nonfixed_vlan_iface;
  std::function<void()> enable_ipv6_vlan_loop;
};

// The client libraries' calls (korv_hsbd, korv_hmon, korv_ccom), the link state read below and the
// gratuitous ARP of the network utility layer on net. The archive and the IPv4 and IPv6 hooks are
// left empty for main to bind.
PortRedundancyEnv default_port_redundancy_env(NetIoctl& net, PortServiceControl& ports);

// Link state through the Ethernet driver (SIOCETHTOOL, ETHTOOL_GLINK) on a datagram socket of its
// own: 1 up, 0 down, -1 when no socket can be opened ("Failed opening socket") or the request
// fails. On a simulated card (a card root is set) the driver's model answers: the carrier file of
// the interface below the card root.
int get_iface_link_state(const char* ifname);

class PortRedundancy {
 public:
  PortRedundancy(Database& db, PortRedundancyEnv env);

  // Port redundancy (1050, row [card][0]): 0; -2 the ports' IP versions differ or are not IPv4;
  // -6 refused in extended mode; or the worker's negative result.
  int istate_act_redund_port(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  // The switch itself for the port's IP version: 0; -1 a stop worker or the driver's class of
  // service failed, or a start worker could not be created; -3 VLAN mode without any enabled VLAN.
  int istate_do_ipv4_redund_port(std::uint16_t card, std::uint16_t port, std::uint8_t value);
  int istate_do_ipv6_redund_port(std::uint16_t card, std::uint16_t port, std::uint8_t value);
  // Card redundancy (1049): -1 for the present value; otherwise saves, tears down the old card
  // index's interfaces and restores the card's own archive under the new one (its result).
  int istate_act_redund_card(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  // Active slave of the bond (1051): 0; -1 the slave has no link or netifcfg failed; -3 not bonded.
  int istate_act_redund_act_port(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);

  // Link settings and small acts.
  int istate_act_link_auto_neg(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_link_speed(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_igmp_rev(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  int istate_act_intra_comm(std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
  // Ping (1018; row = VLAN id, 0 none; value = the destination text).
  int istate_act_ping(std::uint16_t card, std::uint16_t port, std::uint16_t vlan_id, const void* value);

 private:
  struct Ops;
  bool card_acts(std::uint16_t card);
  int redund_switch(std::uint16_t card, std::uint8_t value, bool ipv6);
  int stop_daemons(int card);
  int start_daemons(int card);
  bool set_separate_bit(bool separate);
  int link_command(std::uint16_t card, std::uint16_t port, int speed, int auto_neg);

  Database& db_;
  PortRedundancyEnv env_;
};

// A destination the ping tool may be given: not empty, not starting with '-', only letters,
// digits, '.', ':' and '-'.
bool ping_destination_ok(const char* text);

// Binds the acts (rows 1017, 1018, 1049, 1050, 1051, 1065, 1066, 1111): 0, or -1 when a name was
// not found. The object must outlive the database's use of them.
int register_port_redundancy_actions(Database& db, PortRedundancy& redundancy);

}  // namespace paramdb
