// The layer-2 port interface: one raw Ethernet socket for PTP frames (EtherType 0x88F7) on the
// probe interface, joined to both PTP layer-2 multicast addresses. A receiver thread checks each
// frame's Ethernet header (destination, own source, VLAN tag, EtherType, length), takes its
// kernel receive time and hands the PTP message on. The probe sends nothing through it: the
// send entry only checks the destination address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "ptpstack/message.h"
#include "ptpstack/ptp_time.h"

namespace probe {

inline constexpr std::uint16_t kEtherTypePtp = 0x88F7;
inline constexpr std::uint16_t kEtherTypeVlan = 0x8100;
inline constexpr std::size_t kEthernetHeader = 14;
inline constexpr std::size_t kVlanTag = 4;
inline constexpr std::size_t kL2ReceiveMax = 1000;

struct L2PortConfig {
  bool vlanMode = false;
  std::uint16_t vlanId = 0;
  std::uint8_t ownMac[6] = {};
};

// The PTP message inside a received Ethernet frame, or an empty span when the frame fails a check;
// then *drop holds the check's message (empty for a frame too short to hold an Ethernet header).
std::span<const std::uint8_t> l2PtpMessage(std::span<const std::uint8_t> frame, const L2PortConfig& config,
                                           std::string* drop);

// The kernel's receive time (seconds, microseconds) as the timestamp interface keeps it.
PTP2_Time_T l2ReceiveTime(std::int64_t seconds, std::int64_t microseconds);

// The sender address every layer-2 frame is handed on with: the build's network protocol (that of
// the port, so the frame analyser takes it) and the seven characters "1.1.1.1".
PortAddress l2SenderAddress();

class L2PortItf {
 public:
  // Each accepted PTP message with its receive time, on the receiver thread.
  using Deliver = std::function<void(std::span<const std::uint8_t> message, const PTP2_Time_T& rxTime)>;

  L2PortItf() = default;
  L2PortItf(const L2PortItf&) = delete;
  L2PortItf& operator=(const L2PortItf&) = delete;
  ~L2PortItf() { close(); }

  // Reads the interface's MAC, opens the raw socket bound to it, joins both multicast groups and
  // starts the receiver: 0, or -1 after the failed step's message (nothing left open).
  int open(const char* ifName, std::uint8_t mcastIndex, bool vlanMode, std::uint16_t vlanId, Deliver deliver);
  // Stops the receiver (within about a second) and closes the socket.
  void close();
  const L2PortConfig& config() const { return config_; }

  // The send entry: nothing is sent; 1 when the destination text is a dotted IPv4 address.
  static int send(const PTP2_Message& message);

 private:
  void receive();
  void handleFrame();

  plat::UniqueFd socket_;
  std::thread receiver_;
  std::atomic<bool> stop_{false};
  L2PortConfig config_;
  Deliver deliver_;
};

}  // namespace probe
