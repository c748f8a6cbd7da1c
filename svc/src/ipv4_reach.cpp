/*
 * Tells whether an IPv4 target is on the local subnet, reads its MAC from the kernel's ARP cache
 * and sends it an ICMP echo. Ipv4Reach works on address texts and settles what needs no system
 * call; the rest goes to Ipv4NetSystem, whose real form talks to the kernel. Parsed addresses stay
 * in network byte order throughout. An ARP lookup only reads the cache, so after a miss an echo
 * can make the kernel resolve the target for a later lookup.
 */
#include "svc/ipv4_reach.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/fd.h"
#include "svc/icmp_echo.h"

namespace svc {

namespace {

void logInvalid(const char* text) {
  syslog(LOG_ERR, "Invalid client local IP Address");
  std::printf("ERR-NET: Invalid client local IP Address: %s\n", text);
}

class RealIpv4NetSystem final : public Ipv4NetSystem {
 public:
  // mac needs room for 6 bytes and is written only when 0 is returned.
  int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) override {
    plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      std::fprintf(stderr, "ERR: mac socket error\n");
      return -1;
    }
    arpreq req{};
    sockaddr_in pa{};
    pa.sin_family = AF_INET;
    pa.sin_addr.s_addr = address;
    std::memcpy(&req.arp_pa, &pa, sizeof pa);
    req.arp_ha.sa_family = ARPHRD_ETHER;
    std::snprintf(req.arp_dev, sizeof req.arp_dev, "%s", ifName);
    static constexpr std::uint8_t kZero[6] = {};
    // One try plus retries more, so retries 2 means three tries. An incomplete entry can come back
    // as a success with an all-zero MAC, so that counts as a miss too.
    for (int i = 0; i <= retries; ++i) {
      if (::ioctl(fd.get(), SIOCGARP, &req) == 0 && std::memcmp(req.arp_ha.sa_data, kZero, 6) != 0) {
        std::memcpy(mac, req.arp_ha.sa_data, 6);
        return 0;
      }
      if (retries > 0) {
        plat::clock().sleep_ns(kArpRetryGapNs);
      }
    }
    return -1;
  }

  int icmpEcho(const char* host) override {
    plat::UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd.valid()) {
      std::fprintf(stderr, "ERR: Error creating a raw socket\n");
      return -1;
    }
    // Goes back to the real user id only once the raw socket is open, since opening it needs the
    // privilege.
    if (::setuid(::getuid()) != 0) {
      return -1;
    }
    addrinfo hints{};
    // Keeps the results to IPv4, so that the copy into a sockaddr_in below fits.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
      std::fprintf(stderr, "ERR: Unknown host %s\n", host);
      return -1;
    }
    sockaddr_in to{};
    std::memcpy(&to, found->ai_addr, sizeof to);
    ::freeaddrinfo(found);
    const auto packet = buildIcmpEchoRequest(0, 0);
    const ssize_t sent =
        ::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The cast keeps the comparison signed; against an unsigned size the -1 of a failed sendto
    // would look like a huge count.
    if (sent < static_cast<ssize_t>(packet.size())) {
      std::fprintf(stderr, "ERR: packet write incomplete\n");
      return -1;
    }
    return 0;
  }
};

}  // namespace

Ipv4NetSystem& realIpv4NetSystem() {
  static RealIpv4NetSystem system;
  return system;
}

bool parseIpv4Text(const char* text, std::uint32_t* address) {
  const in_addr_t a = ::inet_addr(text);
  if (a == INADDR_NONE) {
    return false;
  }
  *address = a;
  return true;
}

int isSameIpv4Address(const char* text, const char* own) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  // Text that does not parse counts as a different address: the caller gets 0, not an error code.
  if (!parseIpv4Text(text, &a) || !parseIpv4Text(own, &b)) {
    logInvalid(text);
    return 0;
  }
  return a == b ? 1 : 0;
}

int isPtpMulticastAddress(const char* text) { return isSameIpv4Address(text, kPtpIpv4MulticastText); }

int Ipv4Reach::isSameSubnet(const char* local, const char* mask, const char* target) {
  // Comes before the parsing, so such a target gives 1 whatever local and mask hold.
  if (isMulticastOrOwn(target)) {
    return 1;
  }
  std::uint32_t l = 0;
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  if (!parseIpv4Text(local, &l) || !parseIpv4Text(mask, &m) || !parseIpv4Text(target, &t)) {
    syslog(LOG_ERR, "Invalid client local IP Address");
    std::printf("ERR-NET: Invalid client local IP Address");
    return -1;
  }
  return (l & m) == (t & m) ? 1 : 0;
}

int Ipv4Reach::sendIcmpEcho(const char* host) {
  if (isMulticastOrOwn(host)) {
    // 0 here means that nothing had to be sent, not that an echo went out.
    return 0;
  }
  return system_.icmpEcho(host);
}

int Ipv4Reach::lookupArp(const char* ifName, const char* target, std::uint8_t* mac, int retries) {
  std::uint32_t a = 0;
  if (!parseIpv4Text(target, &a)) {
    std::fprintf(stderr, "ERR: invalid IP address %s\n", target);
    return -1;
  }
  return system_.arpLookup(ifName, a, mac, retries);
}

}  // namespace svc
