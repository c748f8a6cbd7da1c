// The address type of the build's packet port, which the grandmaster's parts pass between them
// (interface addresses, client addresses, management targets): the address helper the build's
// traits name, with its text conversions, comparison and PTP multicast group.
//
// A client's PortAddress holds the address in the form of the build's transport: the 16 bytes
// of an IPv6 address (networkProtocol 2), or the dotted text of an IPv4 address, NUL-padded, at
// most 15 characters (networkProtocol 1). The port-address helpers below read and write that
// form, so that the parts compare and print client addresses the same way in every build.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "korv_ptp_records.h"
#include "ptpgm_build_traits.h"

namespace ptpgm {

using Address = BuildTraits::Address;
using AddressValue = Address::Value;
using AddressSpan = Address::Span;
using ConstAddressSpan = Address::ConstSpan;

// True when the build's PortAddress carries its address as dotted text.
inline constexpr bool kTextPortAddress = BuildTraits::kIpVersion == 4;

// The PortAddress's dotted text, never read past its 16 bytes ("" for an IPv6 build).
inline std::string portAddressStoredText(const PortAddress& a) {
  return std::string(reinterpret_cast<const char*>(a.address),
                     ::strnlen(reinterpret_cast<const char*>(a.address), sizeof a.address));
}

// The address a PortAddress carries; false (out untouched) when its text is no IPv4 address.
// Texts are read as the C library's inet_aton reads them, so that 10.1.1.01 is 10.1.1.1.
inline bool portAddressValue(const PortAddress& a, AddressValue& out) {
  if constexpr (kTextPortAddress) {
    in_addr v{};
    if (::inet_aton(portAddressStoredText(a).c_str(), &v) == 0) {
      return false;
    }
    std::memcpy(out.data(), &v.s_addr, Address::kBytes);
  } else {
    std::memcpy(out.data(), a.address, Address::kBytes);
  }
  return true;
}

// A PortAddress of the build's protocol for the address (the dotted text in an IPv4 build).
inline PortAddress makePortAddress(ConstAddressSpan value) {
  PortAddress a{};
  a.networkProtocol = BuildTraits::kNetworkProtocol;
  if constexpr (kTextPortAddress) {
    Address::Text text{};
    const char* t = Address::toText(value, text);
    const std::size_t n = std::min(std::strlen(t), sizeof a.address - 1);
    std::memcpy(a.address, t, n);
    a.addressLength = static_cast<std::uint16_t>(n);
  } else {
    std::memcpy(a.address, value.data(), Address::kBytes);
    a.addressLength = static_cast<std::uint16_t>(Address::kBytes);
  }
  return a;
}

// The address's text: the stored text of an IPv4 build, the converted bytes of an IPv6 one.
inline std::string portAddressText(const PortAddress& a) {
  if constexpr (kTextPortAddress) {
    return portAddressStoredText(a);
  } else {
    Address::Text text{};
    return Address::toText(ConstAddressSpan(a.address, Address::kBytes), text);
  }
}

// 1 when both carry the same address, else 0. An IPv4 build compares the numbers the texts read
// as; a text that is no address equals nothing.
inline int portAddressEqual(const PortAddress& a, const PortAddress& b) {
  if constexpr (kTextPortAddress) {
    AddressValue va{};
    AddressValue vb{};
    return portAddressValue(a, va) && portAddressValue(b, vb) && va == vb ? 1 : 0;
  } else {
    return std::memcmp(a.address, b.address, Address::kBytes) == 0 ? 1 : 0;
  }
}

}  // namespace ptpgm
