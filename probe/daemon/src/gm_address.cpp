#include "probe/gm_address.h"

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
#include "platform/codec.h"
#include "platform/fd.h"
#include "svc/icmp_echo.h"

namespace probe {

namespace {

bool parse(const char* text, std::uint32_t* out) {
  const in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE) {
    return false;
  }
  *out = a;
  return true;
}

void logInvalid(const char* text) {
  syslog(LOG_ERR, "Invalid client local IP Address");
  std::printf("ERR-NET: Invalid client local IP Address: %s\n", text);
}

class RealNetSystem final : public NetSystem {
 public:
  int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) override {
    plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd.valid()) {
      std::fprintf(stderr, "ERR: mac socket error\n");
      return -1;
    }
    arpreq req{};
    auto* pa = reinterpret_cast<sockaddr_in*>(&req.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = address;
    req.arp_ha.sa_family = ARPHRD_ETHER;
    std::snprintf(req.arp_dev, sizeof req.arp_dev, "%s", ifName);
    static constexpr std::uint8_t kZero[6] = {};
    for (int i = 0; i <= retries; ++i) {
      if (::ioctl(fd.get(), SIOCGARP, &req) == 0 && std::memcmp(req.arp_ha.sa_data, kZero, 6) != 0) {
        std::memcpy(mac, req.arp_ha.sa_data, 6);
        return 0;
      }
      if (retries > 0) {
        plat::sleep_us(50);
      }
    }
    return -1;
  }

  int icmpEcho(const char* host) override {
    plat::UniqueFd fd(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    if (!fd.valid()) {
      std::fprintf(stderr, "ERR: Error creating a raw socket\n");
      return -1;
    }
    if (::setuid(::getuid()) != 0) {
      return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
      std::fprintf(stderr, "ERR: Unknown host %s\n", host);
      return -1;
    }
    sockaddr_in to{};
    std::memcpy(&to, found->ai_addr, sizeof to);
    ::freeaddrinfo(found);
    const auto packet = svc::buildIcmpEchoRequest(0, 0);
    const ssize_t sent =
        ::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent < static_cast<ssize_t>(packet.size())) {
      std::fprintf(stderr, "ERR: packet write incomplete\n");
      return -1;
    }
    return 0;
  }
};

}  // namespace

NetSystem& realNetSystem() {
  static RealNetSystem system;
  return system;
}

int ProbeNet::getIfaceIndex() {
  std::uint16_t row = 0;
  return table_.getIfaceIndex(&row) == 0 ? row : -1;
}

int ProbeNet::getIfaceVlan(int iface, std::uint16_t* vlanId, std::uint16_t* priority) {
  return table_.getIfaceVlan(iface, vlanId, priority);
}

int ProbeNet::isPtpMulticastAddress(const char* text) {
  std::uint32_t a = 0;
  std::uint32_t m = 0;
  if (!parse(text, &a)) {
    logInvalid(text);
    return 0;
  }
  parse(kPtpMulticastText, &m);
  return a == m ? 1 : 0;
}

int ProbeNet::isOwnIpAddress(const char* text) {
  std::uint16_t row = 0;
  char own[16];
  if (table_.getIfaceIndex(&row) != 0 || table_.getIfaceIpAddr(row, own) != 0) {
    return 0;
  }
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  if (!parse(text, &a) || !parse(own, &b)) {
    logInvalid(text);
    return 0;
  }
  return a == b ? 1 : 0;
}

int ProbeNet::isSameSubnet(const char* local, const char* mask, const char* target) {
  if (multicastOrOwn(target)) {
    return 1;
  }
  std::uint32_t l = 0;
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  if (!parse(local, &l) || !parse(mask, &m) || !parse(target, &t)) {
    syslog(LOG_ERR, "Invalid client local IP Address");
    std::printf("ERR-NET: Invalid client local IP Address");
    return -1;
  }
  return (l & m) == (t & m) ? 1 : 0;
}

void ProbeNet::multicastMac(std::uint8_t* mac) const {
  std::memcpy(mac, kL2MulticastMacs[mcastIndex_ < 2 ? mcastIndex_ : 0].data(), 6);
}

int ProbeNet::arpCacheLookup(const char* ifName, const char* target, std::uint8_t* mac, int retries) {
  if (multicastOrOwn(target)) {
    multicastMac(mac);
    return 0;
  }
  std::uint32_t a = 0;
  if (!parse(target, &a)) {
    std::fprintf(stderr, "ERR: invalid IP address %s\n", target);
    return -1;
  }
  return system_.arpLookup(ifName, a, mac, retries);
}

int ProbeNet::sendEcho(const char* host) {
  if (multicastOrOwn(host)) {
    return 0;
  }
  return system_.icmpEcho(host);
}

int ProbeNet::targetOf(int row, const char* grandmaster, char (&name)[16], char (&target)[16],
                       std::uint8_t* sameSubnet) {
  char ip[16];
  char mask[16];
  char gateway[16];
  if (table_.getIfaceName(row, name) != 0 || table_.getIfaceIpAddr(row, ip) != 0 ||
      table_.getIfaceNetmask(row, mask) != 0 || table_.getIfaceGateway(row, gateway) != 0) {
    return -1;
  }
  const int same = isSameSubnet(ip, mask, grandmaster);
  if (same < 0) {
    return -1;
  }
  *sameSubnet = same == 1 ? 1 : 0;
  std::snprintf(target, sizeof target, "%s", same == 1 ? grandmaster : gateway);
  return 0;
}

int ProbeNet::grandmasterMacResolver(int iface, const char* address, std::uint8_t* mac, std::uint8_t* sameSubnet) {
  if (multicastOrOwn(address)) {
    *sameSubnet = 1;
    multicastMac(mac);
    return 0;
  }
  char name[16];
  char target[16];
  if (targetOf(iface, address, name, target, sameSubnet) != 0) {
    return -1;
  }
  return arpCacheLookup(name, target, mac, kArpRetries);
}

int ProbeNet::checkGrandmasterReachable(int iface, const char* address) {
  if (multicastOrOwn(address)) {
    return 0;
  }
  char name[16];
  char target[16];
  std::uint8_t same = 0;
  if (targetOf(iface, address, name, target, &same) != 0) {
    return -1;
  }
  std::uint8_t mac[6];
  if (arpCacheLookup(name, target, mac, 0) == 0) {
    return 0;
  }
  sendEcho(target);
  return arpCacheLookup(name, target, mac, kArpRetries);
}

}  // namespace probe
