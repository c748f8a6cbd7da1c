// The IPv6 build's probe path (probe mode): the UDP/IPv6 socket on port 123 where the server's
// answers arrive with the kernel's receive time (its receiver, the answers' check and the lines'
// way to the management card are every build's, ntp/probe_socket_path.h), and the next-hop MAC of
// the server from the kernel's neighbour table, with ICMPv6 echo requests that make a missing
// neighbour known.
//
// Threads: the receiver thread reads the socket and sends lines; the timer and management
// threads look up neighbours, one lookup at a time (a second lookup while one runs fails at once;
// the callers retry a second later). The start-up parameters the path reads (the port record,
// the line form, the flow control) are fixed before portItfInit; the card's role is read as it
// changes.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "ntp/probe_socket_path.h"
#include "ntp/service_state.h"

namespace ntp {

class NtpProbePath final : public ProbeSocketPath {
 public:
  using Forward = ProbeForward;

  // forward empty: the card-communication daemon's client library (ccom_forward_probe).
  explicit NtpProbePath(NtpServiceState& s, Forward forward = {});
  ~NtpProbePath() override;

  // ProbePath
  int getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) override;
  int resolveServerMac(std::span<const std::uint8_t, 16> destination) override;
  int pingAddress(std::span<const std::uint8_t, 16> address) override;

  int keepPortAddresses() override;

  // One datagram as the receiver read it: its bytes, sender and kernel receive time. true when
  // it was an answer and its line was produced, false when it was dropped.
  bool takeAnswer(std::span<const std::uint8_t> datagram, const sockaddr_in6& from, const KernelRxTime& rx);

  // The MAC of address in the neighbour table of iface (`ip -6 neigh show dev <iface>`), tried
  // retry + 1 times with attempt x 20 ms between: 0, or -1.
  int lookupNeighbourMac(const char* iface, std::span<const std::uint8_t, 16> address, std::span<std::uint8_t, 6> mac,
                         int retry);

 private:
  struct NextHop {
    std::array<char, kIfaceNameSize> iface{};
    std::array<std::uint8_t, 16> address{};  // the destination (on-link) or the gateway
  };
  // The address to look up for destination and the interface: 0, or -1.
  int nextHopOf(std::span<const std::uint8_t, 16> destination, NextHop& hop);
  bool localAddress(sockaddr_storage& local, socklen_t& size) const override;
  bool takeFrom(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, const KernelRxTime& rx) override;

  std::atomic<bool> lookupBusy_{false};
  std::atomic<std::uint16_t> echoSequence_{0};
  std::array<std::uint8_t, 16> server_{};
};

}  // namespace ntp
