// The IPv4 probe's packet port. In unicast mode it talks to the grandmaster over two UDP sockets
// on the probe interface's address: the event socket on port 319, which takes the kernel's receive
// time of each datagram (SO_TIMESTAMP), and the general socket on port 320; the engine's event
// messages leave from 319 (a Sync or Delay_Req that asks for it filled up to 124 bytes), every
// other message from 320. In multicast mode it sends nothing and captures the Ethernet frames of
// the PTP group 224.0.1.129 (MAC 01:00:5E:00:01:81) on the interface with their kernel receive
// times; a UDP socket joined to the group, never read, keeps the host in the group.
//
// The receiver reads an event datagram before a general one: when both sockets are readable in a
// pass the event message goes first, and a general message that arrives alone waits one pass, so
// a Sync's receive time is stored before its Follow_Up is handled.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "probe/probe_port.h"
#include "ptpstack/message.h"

namespace probe {

inline constexpr std::uint16_t kPtpEventPort = 319;
inline constexpr std::uint16_t kPtpGeneralPort = 320;
inline constexpr std::size_t kPaddedEventLength = 124;
inline constexpr std::size_t kUdp4ReceiveMax = 1000;
inline constexpr std::uint8_t kPtpGroupMac[6] = {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81};

// Captured frames: Ethernet (14 bytes, 18 with a VLAN tag), IPv4 (20) and UDP (8) headers before
// the PTP message, which holds at least its 34-byte common header.
inline constexpr std::size_t kCaptureHeaders = 42;
inline constexpr std::size_t kCaptureVlanTag = 4;
inline constexpr std::size_t kPtpHeaderBytes = 34;

struct Udp4CaptureConfig {
  bool vlanMode = false;
  std::uint16_t vlanId = 0;
  std::uint8_t ownMac[6] = {};
};

// The PTP message inside a captured frame, or an empty span when the frame fails a check; then
// *drop holds the check's trace (empty for a frame dropped without one: too short for an
// Ethernet header, or not sent to the group).
std::span<const std::uint8_t> udp4CapturedMessage(std::span<const std::uint8_t> frame, const Udp4CaptureConfig& config,
                                                  std::string* drop);

// Where the send entry puts a message and what it sends.
struct Udp4Outgoing {
  enum class Socket { kNone, kEvent, kGeneral } socket = Socket::kNone;
  std::string destination;          // the dotted address text
  std::vector<std::uint8_t> bytes;  // the datagram
};
Udp4Outgoing udp4Outgoing(const PTP2_Message& message, bool multicastMode);

// The sender address of a datagram: networkProtocol 1 and the dotted text.
PortAddress udp4SenderAddress(const char* text);

class Udp4ProbePort final : public ProbePort {
 public:
  Udp4ProbePort() = default;
  Udp4ProbePort(const Udp4ProbePort&) = delete;
  Udp4ProbePort& operator=(const Udp4ProbePort&) = delete;
  ~Udp4ProbePort() override { close(); }

  // The mode is the setup's profile byte, which holds the multicast-mode flag in this build.
  int open(const ProbePortSetup& setup, Deliver deliver) override;
  void close() override;
  int send(const PTP2_Message& message) override;

  bool multicastMode() const { return multicast_; }

 private:
  int openUnicast(const ProbePortSetup& setup);
  int openMulticast(const ProbePortSetup& setup);
  void receive();
  void receiveUnicast(int fd, bool event);
  void receiveMulticast();

  bool multicast_ = false;
  Udp4CaptureConfig capture_;
  plat::UniqueFd event_;    // 319, or the capture socket
  plat::UniqueFd general_;  // 320 (unicast mode)
  plat::UniqueFd group_;    // joined to the group, never read (multicast mode)
  std::thread receiver_;
  std::atomic<bool> stop_{false};
  Deliver deliver_;
};

// The IPv4 probe's port and packet-engine build, over the daemon's view.
std::unique_ptr<ProbeBuildParts> makeIpv4ProbeBuild(const ProbeDaemonView& daemon);

}  // namespace probe
