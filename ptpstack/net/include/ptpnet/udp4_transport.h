// The UDP/IPv4 transport of the port interface (ptpnet/port_itf.h).
//
// Slots 1 and up: one pair of blocking UDP/IPv4 sockets per interface-table row in use (general
// port 320, event port 319), bound to the row's dotted address; general messages leave on the
// general socket to a client's address, as they are (no trailer). Slot 0, opened only when row 0
// is in use (Multicast and Hybrid addressing): a raw packet socket on the PTP interface that sends
// and receives whole Ethernet frames of the PTP group 224.0.1.129 (01:00:5E:00:01:81), and an
// unread UDP socket that holds the group membership. A multicast message leaves in a prebuilt
// frame (plain or 802.1Q-tagged after the VLAN mode) whose per-send fields and both checksums
// are written here, so the kernel does no IP or UDP work for it.
//
// Every unicast datagram is handed to the daemon's address learning (ClientReachability) before
// it is posted, so the sender's MAC is in the ARP cache when the engine programs the client.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ptpnet/port_itf.h"

namespace ptp2::net {

// What the transport asks of the daemon's client address learning for each unicast frame.
class ClientReachability {
 public:
  virtual ~ClientReachability() = default;
  // 0 when the MAC of the sender (or of its gateway) is in the ARP cache, else -1; the learning
  // may send an echo to make it so (at most one per target and second).
  virtual int checkClientReachable(std::uint16_t slot, const char* address, int retries) = 0;
};

// The PTP multicast group and its MAC address.
inline constexpr std::array<std::uint8_t, 4> kPtpIpv4Group{224, 0, 1, 129};
inline constexpr std::array<std::uint8_t, 6> kPtpIpv4GroupMac{0x01, 0x00, 0x5E, 0x00, 0x01, 0x81};

// A multicast frame to send, and its header. Layout (big-endian; offsets plain / tagged):
//   0 / 0    destination MAC (6)        01:00:5E:00:01:81
//   6 / 6    source MAC (6)             the PTP interface's
//   - / 12   TPID (2)                   0x8100
//   - / 14   TCI (2)                    priority << 13 | VLAN id & 0x1FFF of row 0
//   12 / 16  EtherType (2)              0x0800
//   14 / 18  version / header length    0x45
//   15 / 19  TOS (1)
//   16 / 20  total length (2)           message length + 28
//   18 / 22  identification (2)
//   20 / 24  flags / fragment (2)       0x4000 (don't fragment)
//   22 / 26  TTL (1)
//   23 / 27  protocol (1)               17
//   24 / 28  header checksum (2)
//   26 / 30  source address (4)         address of row 0
//   30 / 34  destination address (4)    224.0.1.129
//   34 / 38  UDP source port (2)        319 for Sync and Delay_Req, else 320
//   36 / 40  UDP destination port (2)   the same
//   38 / 42  UDP length (2)             message length + 8
//   40 / 44  UDP checksum (2)
//   42 / 46  the PTP message (22 to 1488 octets)
inline constexpr std::size_t kEthernetHeader = 14;
inline constexpr std::size_t kVlanTag = 4;
inline constexpr std::size_t kIpv4Header = 20;
inline constexpr std::size_t kUdpHeader = 8;
inline constexpr std::size_t kPtpHeader = 34;
inline constexpr std::size_t kMulticastHeaderPlain = kEthernetHeader + kIpv4Header + kUdpHeader;  // 42
inline constexpr std::size_t kMulticastHeaderTagged = kMulticastHeaderPlain + kVlanTag;           // 46
inline constexpr std::uint32_t kMulticastMinLength = 22;
inline constexpr std::uint32_t kMulticastMaxLength = 1488;
inline constexpr std::size_t kMulticastFrameMax = kMulticastHeaderTagged + kMulticastMaxLength;  // 1534
// Where the UDP checksum's words start in the IPv4 header: the TTL (taken as 0) and the protocol,
// then the header checksum (taken as the UDP length) and both addresses form the pseudo-header.
inline constexpr std::size_t kIpv4TtlOffset = 8;

struct MulticastFrameTemplate {
  std::array<std::uint8_t, 6> destinationMac = kPtpIpv4GroupMac;
  std::array<std::uint8_t, 6> sourceMac{};
  bool tagged = false;
  std::uint16_t tci = 0;
  std::uint16_t etherType = 0x0800;
  std::uint8_t tos = 0;
  std::uint16_t totalLength = 0;
  std::uint16_t identification = 0;
  std::uint16_t flagsFragment = 0x4000;
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 17;
  std::uint16_t headerChecksum = 0;
  std::array<std::uint8_t, 4> source{};
  std::array<std::uint8_t, 4> destination = kPtpIpv4Group;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint16_t udpLength = 0;
  std::uint16_t udpChecksum = 0;

  std::size_t headerSize() const { return tagged ? kMulticastHeaderTagged : kMulticastHeaderPlain; }
};

// Writes the frame's header fields and the message into out: the frame's length, or 0 when out
// is too small (nothing usable written).
std::size_t encode_multicast_frame(const MulticastFrameTemplate& frame, std::span<const std::uint8_t> message,
                                   std::span<std::uint8_t> out);

// Builds a whole multicast frame of the message into out: ports after the message type, lengths,
// the identification given, the TTL, and both checksums. The frame's length (message + 42 or
// + 46), or 0 when out is too small.
std::size_t build_multicast_frame(MulticastFrameTemplate& frame, std::uint8_t messageType,
                                  std::span<const std::uint8_t> message, std::uint16_t identification, std::uint8_t ttl,
                                  std::span<std::uint8_t> out);

// The received multicast frame after its checks: the UDP payload and the sender's address.
struct MulticastReceipt {
  std::span<const std::uint8_t> payload;
  std::array<std::uint8_t, 4> source{};
};

// What the multicast slot accepts of a frame, the checks in their order, each drop traced (the
// first two silently): more than 13 octets, the group's MAC as destination, a source MAC that is
// not ours, the VLAN tag of row 0 (vlanId) in VLAN mode and the IPv4 EtherType, the headers and a
// PTP header within the frame, the group address as destination, a UDP length from 42 to 400
// whose datagram lies within the frame, and a valid UDP checksum unless the field is 0. Nothing
// past the frame is read.
bool check_multicast_frame(std::span<const std::uint8_t> frame, const std::uint8_t (&ownMac)[6], bool vlanMode,
                           std::uint16_t vlanId, MulticastReceipt& out);

class Udp4Transport : public PortTransport {
 public:
  // A transport of `slots` slots (the rows of the daemon's interface table) whose unicast frames
  // are first shown to the learning.
  Udp4Transport(std::uint16_t slots, ClientReachability& reachability);

  std::uint16_t slots() const override { return static_cast<std::uint16_t>(generalSocket_.size()); }
  void openSlots(PortItf& port) override;
  void closeSlot(PortItf& port, unsigned slot, bool leaveEpoll) override;
  std::uint16_t slotOf(int sock) const override;
  bool receive(PortItf& port, int sock, std::uint16_t slot, bool again) override;
  bool acceptsLength(const PTP2_Message& msg, std::uint16_t ifIndex) override;
  void send(PortItf& port, std::uint16_t portNumber, const PTP2_Message* msg, std::uint16_t ifIndex) override;
  int applyTrafficClass(PortItf& port, std::uint8_t value) override;
  int applyHopLimit(PortItf& port, std::uint8_t value) override;
  void forgetRoutes() override {}

  // Reads and checks one frame of the multicast slot (a slot above the table's is reported).
  void receiveFrame(PortItf& port, std::span<const std::uint8_t> frame, std::uint16_t slot);
  // The hand-over of one accepted frame: unicast senders to the learning first, then the frame to
  // the daemon's queue (deliverFrame).
  void postReceivedFrame(const PortItf& port, std::uint16_t slot, std::span<const std::uint8_t> data,
                         const PortAddress& source);

  // A slot's sockets, -1 when not open; the membership socket (tests).
  int generalSocket(unsigned slot) const { return generalSocket_[slot]; }
  int eventSocket(unsigned slot) const { return eventSocket_[slot]; }
  int membershipSocket() const { return membershipSocket_; }
  std::uint16_t ipIdentification() const { return ipIdentification_; }
  const MulticastFrameTemplate& plainFrame() const { return plainFrame_; }
  const MulticastFrameTemplate& taggedFrame() const { return taggedFrame_; }

 private:
  void openMulticastSlot(PortItf& port, const char* address);
  void openSlot(PortItf& port, unsigned slot, const char* address);
  void noteSocket(int sock, unsigned slot);
  void forgetSocket(int sock);
  void sendMulticast(PortItf& port, std::uint16_t portNumber, const PTP2_Message* msg);

  ClientReachability* reachability_;
  std::vector<int> generalSocket_;
  std::vector<int> eventSocket_;
  int membershipSocket_ = -1;
  // The slot of each open socket, indexed by descriptor (slots() for none): the receive thread
  // finds a ready socket's slot in one step whatever the number of rows.
  std::vector<std::uint16_t> slotBySocket_;
  std::uint16_t ipIdentification_ = 0;
  MulticastFrameTemplate plainFrame_;
  MulticastFrameTemplate taggedFrame_;
  std::array<std::uint8_t, kMulticastFrameMax> sendFrame_{};
  int linkIndex_ = 0;
};

}  // namespace ptp2::net

// The Internet checksum of the port interface's frames (RFC 1071).
std::uint16_t PTP2_PortItf_T_checksum(std::uint32_t length, const std::uint8_t* data);
