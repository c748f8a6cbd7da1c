// The ICMP and ICMPv6 echo requests the daemons send to make a silent neighbour or gateway answer
// (and so appear in the kernel's neighbour or ARP table).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace svc {

// Echo request (big-endian, offsets in bytes), the same for both families:
//    0  1  type: 8 (ICMP) or 128 (ICMPv6)
//    1  1  code 0
//    2  2  checksum: the Internet checksum of the whole message with this field 0 (the kernel
//          adds the ICMPv6 pseudo-header itself)
//    4  2  identifier
//    6  2  sequence number
//    8  .  zero data up to the end of the message
inline constexpr std::uint8_t kIcmpEchoRequestType = 8;
inline constexpr std::uint8_t kIcmpv6EchoRequestType = 128;
inline constexpr std::size_t kEchoHeaderBytes = 8;
// The grandmaster's and the NTP probe's ICMPv6 request: the header and 64 zero bytes.
inline constexpr std::size_t kIcmpv6EchoBytes = 72;
// The PTP probe's ICMP request towards its grandmaster or gateway.
inline constexpr std::size_t kIcmpEchoBytes = 192;

// Writes an echo request of type that fills out: false (out untouched) when out cannot hold the
// header.
bool buildEchoRequest(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence, std::span<std::uint8_t> out);

// The ICMPv6 request of kIcmpv6EchoBytes.
std::array<std::uint8_t, kIcmpv6EchoBytes> buildIcmpv6EchoRequest(std::uint16_t identifier, std::uint16_t sequence);

// The ICMP request of kIcmpEchoBytes.
std::array<std::uint8_t, kIcmpEchoBytes> buildIcmpEchoRequest(std::uint16_t identifier, std::uint16_t sequence);

// Sends one ICMPv6 request to address, scoped to the interface of this name, through a
// non-blocking raw socket opened for it: 0, or -1 (with the reason on standard output when
// debug).
int sendIcmpv6Echo(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug);

}  // namespace svc
