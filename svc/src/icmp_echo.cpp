/*
 * Builds ICMP and ICMPv6 echo requests in a caller's buffer or a fixed-size array, and sends the
 * ICMPv6 one over a raw socket opened for that single packet. Both kinds share one builder, which
 * differs only in type and length. No reply is waited for here.
 */
#include "svc/icmp_echo.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/codec.h"
#include "svc/inet_checksum.h"

namespace svc {

namespace {

constexpr std::size_t kEchoChecksumOffset = 2;

template <std::size_t N>
std::array<std::uint8_t, N> build(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence) {
  // N must be at least kEchoHeaderBytes: the builder's result is dropped, so a smaller N would
  // come back as all zeros.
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
  // The checksum field must be zero while inetChecksum runs over the whole buffer; the sum is
  // patched in afterwards.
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

int sendIcmpv6Echo(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug) {
  const int fd = ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) {
    if (debug) {
      std::printf("PTP: Error creating ping raw socket\n");
    }
    return -1;
  }
  // Non-blocking, so that a full send buffer makes sendto fail at once instead of holding up the
  // caller.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    if (debug) {
      std::printf("PTP: Error setting nonblock mode on ping socket\n");
    }
    ::close(fd);
    return -1;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, address, 16);
  // A link-local destination needs the interface index; an unknown name gives 0, which names no
  // interface.
  to.sin6_scope_id = ::if_nametoindex(ifName);
  // The checksum built here leaves out the IPv6 pseudo-header; on a raw ICMPv6 socket the kernel
  // computes the final one itself.
  const auto msg = buildIcmpv6EchoRequest(static_cast<std::uint16_t>(::getpid()), sequence);
  int rc = 0;
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    if (debug) {
      std::printf("PTP: Failed to send ping packet. Error: %s\n", std::strerror(errno));
    }
    // Kept in rc instead of returned, so that the socket is still closed.
    rc = -1;
  }
  ::close(fd);
  return rc;
}

}  // namespace svc
