// Address announcements after a switchover: every address of a packet interface and of its VLAN
// interfaces is announced from this card's ports, by gratuitous ARP replies for IPv4 and by
// unsolicited neighbour advertisements for IPv6, chosen by the IP version of the port behind the
// name ("bond0", "eth2" or "eth3").
//
// Gratuitous ARP, 60 bytes: broadcast destination, the interface's MAC, EtherType 0x0806 (on a
// VLAN interface 0x8100, the VLAN id with priority 0, then 0x0806), then an ARP reply (hardware 1,
// protocol 0x0800, lengths 6 and 4) with the interface's MAC and address as sender, a zero target
// MAC and the same address as target, zero padding to 60 bytes.
//
// Unsolicited neighbour advertisement, 32 bytes of ICMPv6 to ff02::1 with hop limit 255: type 136,
// code 0, the checksum (the kernel's), flags 0x20000000 (override), the target address, then the
// target link-layer address option (type 2, length 1, the interface's MAC).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "redundancy/env.h"

namespace hsbd {

inline constexpr std::size_t kArpFrameBytes = 60;
inline constexpr std::size_t kAdvertisementBytes = 32;

struct AnnounceEnv {
  ParamSource& params;
  // A handle of the FPGA device of the routine's own (for the card-healthy signal); nullptr when
  // the device cannot be opened.
  std::function<std::unique_ptr<FpgaDevice>()> open_fpga;
  // The kernel's list of IPv6 addresses of the network the daemon runs in, read as it is.
  std::string address_list = "/proc/net/if_inet6";
};

// The frames, from their parts (addresses in network order, the VLAN id 0 for an untagged frame).
std::array<std::uint8_t, kArpFrameBytes> build_gratuitous_arp(const std::array<std::uint8_t, 6>& mac,
                                                              const std::array<std::uint8_t, 4>& address,
                                                              std::uint16_t vlan);
std::array<std::uint8_t, kAdvertisementBytes> build_neighbour_advertisement(const std::array<std::uint8_t, 16>& target,
                                                                            const std::array<std::uint8_t, 6>& mac);

// The VLAN id of an interface name: the decimal number after its first ".", 0 when none.
std::uint16_t interface_vlan(const char* name);

// One line of the kernel's IPv6 address list: the address, the interface index and name; false
// when the line does not hold all of them.
struct AddressLine {
  std::array<std::uint8_t, 16> address{};
  unsigned index = 0;
  std::string name;
};
bool parse_address_line(const char* line, AddressLine& out);

// SIOCGIFADDR on a datagram socket of its own: 0 with the IPv4 address in host order, or -1.
int read_ipv4_address(const char* ifname, std::uint32_t& address);

// The IP version of the port behind the name: 0 IPv4, 1 IPv6, or -1.
int get_interface_ip_mode(ParamSource& params, const char* name);
// Announces the name's interfaces: the number announced, or -1.
int hsbd_send_arp(AnnounceEnv& env, const char* name);
int ipv6_send_una(AnnounceEnv& env, const char* name);

}  // namespace hsbd
