// The IPv4 build's probe path (probe mode): the UDP/IPv4 socket on port 123 of the port's address
// where the server's answers arrive with the kernel's receive time, and the next hop towards the
// server from the kernel's ARP cache, with ICMP echo requests that make a silent neighbour known.
// The socket's receiver, the answers' check, their lines and the lines' way to the management card
// are every build's (ntp/probe_socket_path.h).
//
// Addresses cross the ProbePath seam in the port records' form (the IPv4 address in the first
// four bytes) and are handled as dotted texts inside. The resolution operations keep no state:
// each opens its own socket, so the timer, management and main threads may call them at once.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "ntp/ipv4_text.h"
#include "ntp/probe_socket_path.h"
#include "ntp/service_state.h"
#include "svc/ipv4_reach.h"

namespace ntp {

// ARP-cache reads of one next-hop lookup after the first.
inline constexpr int kNextHopArpRetries = 300;

class Ipv4ProbePath final : public ProbeSocketPath {
 public:
  explicit Ipv4ProbePath(NtpServiceState& s, svc::Ipv4NetSystem& net = svc::realIpv4NetSystem(),
                         ProbeForward forward = {});
  ~Ipv4ProbePath() override;

  // ProbePath (addresses in the first four bytes)
  int getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) override;
  int resolveServerMac(std::span<const std::uint8_t, 16> destination) override;
  int pingAddress(std::span<const std::uint8_t, 16> address) override;

  // The next hop's MAC towards target on port record 0 (the target on the port's subnet, else the
  // gateway), up to kNextHopArpRetries further reads of the ARP cache: 0, or -1.
  int getNextHopMac(const char* target, std::span<std::uint8_t, 6> mac);
  // Makes sure the ARP cache knows the next hop towards target, with one echo request to it when
  // it does not: 0, or -1.
  int checkServerReachable(const char* target);

  // Keeps the own and the server's address and their text forms (port record 0): 0, or -1.
  int keepPortAddresses() override;
  // One datagram as the receiver read it: true when its line was produced.
  bool takeAnswer(std::span<const std::uint8_t> datagram, const sockaddr_in& from, const KernelRxTime& rx);

 private:
  struct Port {
    std::string iface;
    std::string address;
    std::string netmask;
    std::string gateway;
  };
  // Record 0's interface and addresses: false when it cannot be read.
  bool readPort(Port& port) const;
  // The next hop towards target (itself on the port's subnet, else the gateway): false when the
  // subnet test fails.
  bool nextHop(const Port& port, const char* target, std::string& hop);
  // Port 123 of the port's address; false when the address is not one inet_addr takes.
  bool localAddress(sockaddr_storage& local, socklen_t& size) const override;
  bool takeFrom(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, const KernelRxTime& rx) override;

  // The daemon has one address, the port's, and probes a server elsewhere: no target is taken
  // for an own address.
  struct NoOwnAddress final : svc::OwnAddressTest {
    int isOwnIpAddress(const char*) override { return 0; }
  };
  NoOwnAddress ownTest_;
  svc::Ipv4Reach reach_;
  std::array<std::uint8_t, kIpv4Bytes> server_{};
  std::array<std::uint8_t, kIpv4Bytes> own_{};
};

}  // namespace ntp
