#include "svc/icmp_echo.h"

#include "platform/codec.h"
#include "svc/inet_checksum.h"

namespace svc {

namespace {

constexpr std::size_t kEchoChecksumOffset = 2;

template <std::size_t N>
std::array<std::uint8_t, N> build(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence) {
  std::array<std::uint8_t, N> out{};
  (void)buildEchoRequest(type, identifier, sequence, out);
  return out;
}

}  // namespace

bool buildEchoRequest(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
                      std::span<std::uint8_t> out) {
  if (out.size() < kEchoHeaderBytes) {
    return false;
  }
  plat::BeWriter w(out);
  w.u8(type).u8(0).u16(0).u16(identifier).u16(sequence).zeros(out.size() - kEchoHeaderBytes);
  (void)w.u16_at(kEchoChecksumOffset, inetChecksum(out));
  return true;
}

std::array<std::uint8_t, kIcmpv6EchoBytes> buildIcmpv6EchoRequest(std::uint16_t identifier, std::uint16_t sequence) {
  return build<kIcmpv6EchoBytes>(kIcmpv6EchoRequestType, identifier, sequence);
}

std::array<std::uint8_t, kIcmpEchoBytes> buildIcmpEchoRequest(std::uint16_t identifier, std::uint16_t sequence) {
  return build<kIcmpEchoBytes>(kIcmpEchoRequestType, identifier, sequence);
}

}  // namespace svc
