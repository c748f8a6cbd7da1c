// Whether an IPv4 neighbour or gateway can be reached and which MAC it has, as the IPv4 builds of
// the PTP probe, the grandmaster and the NTP daemon ask it: the PTP multicast and own-address
// tests, the subnet test, the kernel's ARP cache (SIOCGARP, retried) and the 192-byte ICMP echo
// request that makes the kernel resolve a silent neighbour. What counts as the own address is the
// calling daemon's (its interface table); the answer for the multicast and own addresses is the
// caller's too.
#pragma once

#include <cstdint>

namespace svc {

inline constexpr const char* kPtpIpv4MulticastText = "224.0.1.129";
// The pause between two ARP-cache tries of one lookup.
inline constexpr std::int64_t kArpRetryGapNs = 50'000;

// What the helpers ask of the kernel.
class Ipv4NetSystem {
 public:
  virtual ~Ipv4NetSystem() = default;
  // 0 with a non-zero MAC of the IPv4 address (network order) on the interface, asking up to
  // retries + 1 times with kArpRetryGapNs between tries; -1 otherwise (an incomplete entry, all
  // zero, is a miss).
  virtual int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) = 0;
  // One 192-byte echo request to the host, without waiting for a reply: 0 when it went out.
  virtual int icmpEcho(const char* host) = 0;
};

// SIOCGARP on a UDP/IPv4 socket, and a raw ICMP socket.
Ipv4NetSystem& realIpv4NetSystem();

// The calling daemon's own-address test.
class OwnAddressTest {
 public:
  virtual ~OwnAddressTest() = default;
  // 1 when the text is one of the daemon's own addresses, else 0.
  virtual int isOwnIpAddress(const char* text) = 0;
};

// Parses a dotted IPv4 text as inet_addr does (network order): false for an unparsable text and
// for 255.255.255.255.
bool parseIpv4Text(const char* text, std::uint32_t* address);

// 1 when both texts parse to the same address, else 0; an unparsable text is logged as an invalid
// client address. The own-address tests of the daemons compare with it.
int isSameIpv4Address(const char* text, const char* own);

// 1 when the text is 224.0.1.129, else 0 (an unparsable text is logged and gives 0).
int isPtpMulticastAddress(const char* text);

class Ipv4Reach {
 public:
  Ipv4Reach(Ipv4NetSystem& system, OwnAddressTest& own) : system_(system), own_(own) {}

  // The PTP multicast address or one of the daemon's own: never looked up, never pinged.
  bool isMulticastOrOwn(const char* text) { return isPtpMulticastAddress(text) == 1 || own_.isOwnIpAddress(text) == 1; }
  // 1 when the target is the multicast or an own address or lies in the local subnet, 0 when not,
  // -1 (logged) when an address does not parse (255.255.255.255 included).
  int isSameSubnet(const char* local, const char* mask, const char* target);
  // One echo request to the host unless it is the multicast or an own address (0 then): 0 or -1.
  int sendIcmpEcho(const char* host);
  // The ARP cache's MAC of the target on the interface, retried: 0 or -1 ("ERR: invalid IP
  // address" for a text that does not parse). The multicast and own addresses are the caller's.
  int lookupArp(const char* ifName, const char* target, std::uint8_t* mac, int retries);

 private:
  Ipv4NetSystem& system_;
  OwnAddressTest& own_;
};

}  // namespace svc
