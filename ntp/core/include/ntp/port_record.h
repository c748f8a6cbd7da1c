// The port records of the NTP daemon: the packet port as the start-up parameters describe it
// (interface, address, prefix, mask, gateway, MAC, VLAN tag, the probe's server). Record 0 is the
// port record every module reads; records 1 and 2 are work areas of the start-up's port reading.
//
// The address fields hold the build's address in network order: the IPv6 build's 16 bytes, the
// IPv4 build's 4 in their first bytes (ntp/ipv4_text.h), the rest zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ntp {

inline constexpr std::size_t kPortRecords = 3;
inline constexpr std::size_t kIfaceNameSize = 16;  // with its terminating zero
inline constexpr std::size_t kIpv6Bytes = 16;
inline constexpr std::size_t kMacBytes = 6;

struct NtpPortRecord {
  std::uint8_t enabled = 0;
  std::uint16_t vlanId = 0;
  std::uint16_t vlanPriority = 0;
  std::uint16_t prefixLength = 0;
  std::array<std::uint8_t, kMacBytes> mac{};
  std::array<char, kIfaceNameSize> ifaceName{};
  std::array<std::uint8_t, kIpv6Bytes> ipv6Address{};
  std::array<std::uint8_t, kIpv6Bytes> netmask{};
  std::array<std::uint8_t, kIpv6Bytes> gateway{};
  std::array<std::uint8_t, kIpv6Bytes> probeServer{};
};

using NtpPortTable = std::array<NtpPortRecord, kPortRecords>;

// Accessors of one record by port index: 0, or -1 for an index of 3 or more (out untouched).
int getPortIfaceName(const NtpPortTable& ports, std::size_t port, std::span<char, kIfaceNameSize> out);
int getPortIpv6Address(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out);
int getPortProbeServer(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out);
int getPortNetmask(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out);
int getPortGateway(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out);
int getPortMac(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kMacBytes> out);
// The 802.1Q tag control word: priority << 13 | VLAN id & 0x1FFF.
int getPortVlanTag(const NtpPortTable& ports, std::size_t port, std::uint16_t* out);

}  // namespace ntp
