// The IPv6 probe's packet port: two UDP/IPv6 sockets on the probe interface's address, scoped to
// the base interface of the probe's port, the event socket on port 319, which takes the kernel's
// receive time of each datagram (SO_TIMESTAMP), and the general socket on port 320. It serves
// the unicast profiles only: a multicast profile stops its start. The engine's event messages
// never leave from it (the packet engine sends the Delay_Req); every general message goes from
// 320 with the two zero octets that IEEE 1588 appends to PTP messages over UDP/IPv6.
//
// The receiver reads an event datagram before a general one, as the IPv4 port does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "probe/probe_port.h"
#include "ptpstack/message.h"

namespace probe {

inline constexpr std::uint16_t kPtp6EventPort = 319;
inline constexpr std::uint16_t kPtp6GeneralPort = 320;
inline constexpr std::size_t kUdp6ReceiveMax = 1000;
// The octets appended to every message sent.
inline constexpr std::size_t kUdp6Suffix = 2;

// What the send entry makes of a message: the datagram and its destination, or the trace of its
// refusal (empty bytes then).
struct Udp6Outgoing {
  std::array<std::uint8_t, 16> destination{};
  std::vector<std::uint8_t> bytes;
  std::string refusal;
};
Udp6Outgoing udp6Outgoing(const PTP2_Message* message);

// The sender address of a datagram: networkProtocol 2, length 16 and the address bytes.
PortAddress udp6SenderAddress(std::span<const std::uint8_t, 16> address);

class Udp6ProbePort final : public ProbePort {
 public:
  Udp6ProbePort() = default;
  Udp6ProbePort(const Udp6ProbePort&) = delete;
  Udp6ProbePort& operator=(const Udp6ProbePort&) = delete;
  ~Udp6ProbePort() override { close(); }

  // setup.ifAddress is the IPv6 text of the address in use, setup.ifName the base interface's
  // name the sockets are scoped to; the profile byte (the multicast-mode flag) must be 0.
  int open(const ProbePortSetup& setup, Deliver deliver) override;
  void close() override;
  int send(const PTP2_Message& message) override;

 private:
  void receive();
  void receiveUnicast(int fd, bool event);

  std::string ifName_;
  plat::UniqueFd event_;    // 319
  plat::UniqueFd general_;  // 320
  std::thread receiver_;
  std::atomic<bool> stop_{false};
  Deliver deliver_;
};

// The IPv6 probe's port and packet-engine build, over the daemon's view.
std::unique_ptr<ProbeBuildParts> makeIpv6ProbeBuild(const ProbeDaemonView& daemon);

}  // namespace probe
