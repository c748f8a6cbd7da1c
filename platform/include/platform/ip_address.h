// One helper per IP address family: the address as bytes in network order, from text and back,
// comparison, and the family's PTP multicast group. A program family's build traits name the
// helper of its packet port (`using Address = plat::Ipv6Address;`), and the parts that pass
// addresses take the build's type from there instead of a size or an AF_ constant of their own.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace plat {

template <int AddressFamily, std::size_t Bytes, std::size_t TextBytes>
struct IpAddressFamily {
  static constexpr int kFamily = AddressFamily;
  static constexpr std::size_t kBytes = Bytes;
  // Room for the longest text of the family and its terminator.
  static constexpr std::size_t kTextBytes = TextBytes;
  using Value = std::array<std::uint8_t, kBytes>;
  using Span = std::span<std::uint8_t, kBytes>;
  using ConstSpan = std::span<const std::uint8_t, kBytes>;
  using Text = std::array<char, kTextBytes>;

  // The address of a text; false (out untouched) when the text is no address of the family.
  static bool fromText(const char* text, Span out) {
    Value v{};
    if (text == nullptr || ::inet_pton(kFamily, text, v.data()) != 1) {
      return false;
    }
    std::memcpy(out.data(), v.data(), kBytes);
    return true;
  }
  // The address's text, in out (empty when the conversion fails); returns out's characters.
  static const char* toText(ConstSpan address, Text& out) {
    if (::inet_ntop(kFamily, address.data(), out.data(), static_cast<socklen_t>(out.size())) == nullptr) {
      out[0] = '\0';
    }
    return out.data();
  }
  static bool equal(ConstSpan a, ConstSpan b) { return std::memcmp(a.data(), b.data(), kBytes) == 0; }
};

struct Ipv6Address : IpAddressFamily<AF_INET6, 16, INET6_ADDRSTRLEN> {
  // FF02::181, the PTP group of the link-local scope.
  static constexpr Value kPtpMulticast = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};
};

struct Ipv4Address : IpAddressFamily<AF_INET, 4, INET_ADDRSTRLEN> {
  // 224.0.1.129, the PTP primary group.
  static constexpr Value kPtpMulticast = {224, 0, 1, 129};
};

}  // namespace plat
