// The inter-card channels: the addressing of eth0 and eth1 (three IP sets, a host number per
// card and link, fixed MAC addresses), the interface commands the daemon runs, the UDP data and
// probe sockets and the local stream sockets, and the set-ups that create or re-create them for
// the current IP set.
//
//   link            ends (role, interface)        host numbers
//   IMC  - IOC1     IMC eth0,  IOC1 eth0          10, 11
//   IMC  - IOC2     IMC eth1,  IOC2 eth0          20, 22
//   IOC1 - IOC2     IOC1 eth1, IOC2 eth1          41, 42
//
// IP sets: 0 "10.0.250.", 1 "172.16.250." (default), 2 "192.168.250."; netmask 255.255.255.248.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cardlink/context.h"

namespace cardlink {

inline constexpr const char* kInterCardNetmask = "255.255.255.248";
inline constexpr int kChannelReceiveTimeoutMs = 300;
inline constexpr int kSocketBufferBytes = 64000;
inline constexpr int kServiceBacklog = 20;
// The service and probe sockets: the daemon's own user and root (checked per connection).
inline constexpr mode_t kLocalSocketMode = 0660;

inline const char* interface_name(int iface) { return iface == 0 ? "eth0" : "eth1"; }

// channel_ip_addr: the prefix of the IP set followed by the host number; none for another role,
// interface or set.
std::optional<std::string> channel_ip_addr(int role, int iface, int ip_set);
// channel_mac_addr: the hardware address of the interface; nullptr for another role.
const char* channel_mac_addr(int role, int iface);

// One end of a data channel or probe slot, as the tables give it.
struct Endpoint {
  bool server = false;
  std::string own_addr;
  std::uint16_t own_port = 0;
  std::string peer_addr;
  std::uint16_t peer_port = 0;
};
std::optional<Endpoint> data_channel_end(int role, int channel, int ip_set);
// Probe slots: on an IOC only eth0; none for an IOC's eth1.
std::optional<Endpoint> probe_slot_end(int role, int channel, int probe, int ip_set);

// set_channel_addr: a zeroed IPv4 socket address with the port and the converted address.
sockaddr_in set_channel_addr(const std::string& addr, std::uint16_t port);

int create_service_socket(const char* path, int backlog);
int create_ch_server_sock(const std::string& addr, std::uint16_t port, const char* ifname);
int create_channel_client_sock(const std::string& addr, std::uint16_t port, const char* ifname);
int create_probe_server_sock(const std::string& addr, std::uint16_t port, const char* ifname);
int create_probe_client_sock(const std::string& addr, std::uint16_t port, const char* ifname);

// channel_send: one datagram; the byte count or -1.
int channel_send(int handle, const sockaddr_in& to, std::span<const std::uint8_t> bytes);
// channel_recv: one datagram of at most 1024 bytes, waiting at most the socket's time-out. The
// sender is zero and the length 0 when nothing came.
sockaddr_in channel_recv(int handle, std::span<std::uint8_t, kDatagramMax> buf, std::size_t& length);
// Whether a datagram's sender is the configured peer of the channel or slot.
bool from_peer(const sockaddr_in& sender, const CardLinkChannel& c);

int channel_interface_down(int iface, const char* name);
int channel_interface_restart(int iface, int ip_set, int role);
int channel_interface_init(int role);

// The channel set-ups: re-create the channel of the link for the card's role and store the peer;
// the new handle or -1. The caller stores the handle.
int ccom_eth0_channel_init(CardLink& cl, int ip_set);
int ccom_eth1_channel_init(CardLink& cl, int ip_set);
inline int ccom_channel_init(CardLink& cl, int channel, int ip_set) {
  return channel == 0 ? ccom_eth0_channel_init(cl, ip_set) : ccom_eth1_channel_init(cl, ip_set);
}
// The probe set-ups: re-create one slot; 0, or -1 for an IP set outside 0 to 2.
int probe_eth0_channel_init(CardLink& cl, int ip_set, int probe);
int probe_eth1_channel_init(CardLink& cl, int ip_set, int probe);

}  // namespace cardlink
