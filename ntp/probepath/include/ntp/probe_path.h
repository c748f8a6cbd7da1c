// The NTP probe's network path (probe mode): the UDP socket on port 123 where the server's
// answers arrive with the kernel's receive time, its receiver thread, the result lines to the
// management card, and the next-hop MAC of the server from the kernel's neighbour table, with
// ICMPv6 echo requests that make a missing neighbour known.
//
// Threads: the receiver thread reads the socket and sends lines; the timer and management
// threads look up neighbours, one lookup at a time (a second lookup while one runs fails at once;
// the callers retry a second later). The start-up parameters the path reads (the port record,
// the line form, the flow control) are fixed before portItfInit; the card's role is read as it
// changes.
//
// What becomes a line is ntp/probe_answers.h's check, shared with the IPv4 build's path.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ntp/env.h"
#include "ntp/probe_answers.h"
#include "ntp/probe_lines.h"
#include "ntp/service_state.h"
#include "platform/fd.h"
#include "platform/thread.h"

namespace ntp {

class NtpProbePath final : public ProbePath {
 public:
  using Forward = ProbeForward;

  // forward empty: the card-communication daemon's client library (ccom_forward_probe).
  explicit NtpProbePath(NtpServiceState& s, Forward forward = {});
  ~NtpProbePath() override;
  NtpProbePath(const NtpProbePath&) = delete;
  NtpProbePath& operator=(const NtpProbePath&) = delete;

  // ProbePath
  int portItfInit() override;
  void portItfClose() override;
  int getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) override;
  int resolveServerMac(std::span<const std::uint8_t, 16> destination) override;
  int pingAddress(std::span<const std::uint8_t, 16> address) override;
  int sendReportLine(std::string_view line) override;

  // Keeps the server's address and the text forms of it and of the own address (port record 0):
  // 0, or -1 when the record cannot be read. portItfInit starts with it.
  int keepPortAddresses();

  // One datagram as the receiver read it: its bytes, sender and kernel receive time. true when
  // it was an answer and its line was produced, false when it was dropped.
  bool takeAnswer(std::span<const std::uint8_t> datagram, const sockaddr_in6& from, const KernelRxTime& rx);

  // The MAC of address in the neighbour table of iface (`ip -6 neigh show dev <iface>`), tried
  // retry + 1 times with attempt x 20 ms between: 0, or -1.
  int lookupNeighbourMac(const char* iface, std::span<const std::uint8_t, 16> address, std::span<std::uint8_t, 6> mac,
                         int retry);

  // The receiver thread's body: until the stop flag is set, reads each answer as it arrives.
  void receiveLoop();
  // Reads one datagram from the probe socket and takes it.
  void portItfReceive();

 private:
  struct NextHop {
    std::array<char, kIfaceNameSize> iface{};
    std::array<std::uint8_t, 16> address{};  // the destination (on-link) or the gateway
  };
  // The address to look up for destination and the interface: 0, or -1.
  int nextHopOf(std::span<const std::uint8_t, 16> destination, NextHop& hop);
  int openProbeSocket();
  void failSetup(const char* trace);

  NtpServiceState& s_;
  Forward forward_;
  plat::UniqueFd socket_;
  plat::JoinableThread receiver_;
  std::atomic<std::uint8_t> receiverStop_{0};
  std::atomic<bool> lookupBusy_{false};
  std::atomic<std::uint16_t> echoSequence_{0};
  bool opened_ = false;
  std::array<std::uint8_t, 16> server_{};
  std::string serverText_;
  std::string ownText_;
  ProbeAnswers answers_;
};

}  // namespace ntp
