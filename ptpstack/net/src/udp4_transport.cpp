/*
 * Carries PTP messages over UDP and IPv4. Slot 0 is the multicast path, whose Ethernet, IPv4 and
 * UDP headers are built and checked here and pass through a raw socket; each further open slot has
 * a general and an event UDP socket on its interface's address. openSlots must come first: it
 * fills the frame templates and puts the sockets into the epoll set. Incoming data runs from
 * receive, for slot 0 by way of receiveFrame, to postReceivedFrame and deliverFrame. slotBySocket_
 * leads from a descriptor back to its slot.
 */
#include "ptpnet/udp4_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/codec.h"
#include "port_shared.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"
#include "svc/inet_checksum.h"

namespace {

using ptp2::net::detail::close_socket;
using ptp2::net::detail::kDebugError;
using ptp2::net::detail::kDebugInfo;

constexpr std::uint16_t kTpidVlan = 0x8100;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
// IP version 4 in the high nibble and a header of five 32-bit words, so 20 octets without options,
// in the low one.
constexpr std::uint8_t kVersionHeaderLength = 0x45;
constexpr std::uint16_t kVlanIdMask = 0x1FFF;
// Also sizes the buffer in which a received datagram is summed, so the length test there must stay
// ahead of the copy.
constexpr std::uint16_t kUdpLengthMax = 400;
// The UDP and PTP headers: the least a multicast datagram must carry.
constexpr std::uint16_t kUdpLengthMin = ptp2::net::kUdpHeader + ptp2::net::kPtpHeader;  // 42
// Headers plus a PTP header: the shortest multicast frame looked into (plus the tag in VLAN mode).
constexpr std::size_t kMulticastFrameMin = ptp2::net::kMulticastHeaderPlain + ptp2::net::kPtpHeader;  // 76
// Source and destination address, a zero octet, the protocol and the UDP length: 4 + 4 + 1 + 1 +
// 2.
constexpr std::size_t kPseudoHeader = 12;
constexpr int kReachableRetries = 2;
constexpr std::size_t kAddressText = sizeof(PortAddress{}.address);  // 16: 15 characters and a NUL

// A dotted address text as four octets; false for a text that is not one.
bool parse_address(const char* text, std::array<std::uint8_t, 4>& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) {
    return false;
  }
  // s_addr is in network order, so the octets come out in the order in which the text names them.
  std::memcpy(out.data(), &a.s_addr, 4);
  return true;
}

// The source of a received frame as the stack carries it: UDP/IPv4, the dotted text.
bool source_address(const std::uint8_t* octets, PortAddress& out) {
  char text[INET_ADDRSTRLEN] = "";
  if (::inet_ntop(AF_INET, octets, text, sizeof text) == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(text);
  if (length > kAddressText) {
    PTP2_DEBUG(kDebugError, "PORTITF: address length error\n");
    return false;
  }
  // Clears the whole field first, so nothing of an earlier, longer address stays behind a shorter
  // text.
  out = PortAddress{};
  // The same value that send asks for before it answers to an address. The length beside it leaves
  // out the terminating NUL.
  out.networkProtocol = 1;
  out.addressLength = static_cast<std::uint16_t>(length);
  std::memcpy(out.address, text, std::min(length, kAddressText));
  return true;
}

// The address text of a PortAddress, never read past its field.
void address_text(const PortAddress& address, char (&text)[kAddressText + 1]) {
  // The field may be filled to its last octet without a NUL, so the text has one octet more, 17 in
  // all, and a larger addressLength is cut to 16.
  const std::size_t n = std::min<std::size_t>(address.addressLength, kAddressText);
  std::memcpy(text, address.address, n);
  text[n] = '\0';
}

// The header fields of a multicast frame, in wire order.
bool encode_header(const ptp2::net::MulticastFrameTemplate& f, std::span<std::uint8_t> out) {
  // Writes the template's fields just as they stand and computes nothing, which lets
  // build_multicast_frame encode interim values on the way to its checksums. The result is false
  // when the output is too small.
  plat::BeWriter w(out);
  w.bytes(f.destinationMac).bytes(f.sourceMac);
  if (f.tagged) {
    w.u16(kTpidVlan).u16(f.tci);
  }
  w.u16(f.etherType);
  w.u8(kVersionHeaderLength).u8(f.tos).u16(f.totalLength).u16(f.identification).u16(f.flagsFragment);
  w.u8(f.ttl).u8(f.protocol).u16(f.headerChecksum).bytes(f.source).bytes(f.destination);
  w.u16(f.sourcePort).u16(f.destinationPort).u16(f.udpLength).u16(f.udpChecksum);
  return w.ok();
}

}  // namespace

std::uint16_t PTP2_PortItf_T_checksum(std::uint32_t length, const std::uint8_t* data) {
  return svc::inetChecksum(std::span<const std::uint8_t>(data, length));
}

namespace ptp2::net {

// ---------------------------------------------------------------------------------------------
// Multicast frames

std::size_t encode_multicast_frame(const MulticastFrameTemplate& frame, std::span<const std::uint8_t> message,
                                   std::span<std::uint8_t> out) {
  const std::size_t header = frame.headerSize();
  // The room is tested for header and message together before a byte is written, and 0 tells the
  // caller that there is no frame.
  if (out.size() < header + message.size() || !encode_header(frame, out)) {
    return 0;
  }
  plat::BeWriter w(out.subspan(header));
  w.bytes(message);
  return header + message.size();
}

// Writes the header three times into the same buffer: once laid out for the UDP checksum, once
// with a zero header checksum, and once complete. The message is written only the first time. MAC
// addresses, IP addresses, tag and TOS must already be in the template; ports, lengths,
// identification, TTL and checksums are set anew on each call.
std::size_t build_multicast_frame(MulticastFrameTemplate& frame, std::uint8_t messageType,
                                  std::span<const std::uint8_t> message, std::uint16_t identification, std::uint8_t ttl,
                                  std::span<std::uint8_t> out) {
  // Sync and Delay_Req use the event port, other types the general one, and the source port equals
  // the destination port.
  const std::uint16_t port = messageType == PTP2_MSG_SYNC || messageType == PTP2_MSG_DELAY_REQ
                                 ? PTP2_PORT_ITF_EVENT_PORT
                                 : PTP2_PORT_ITF_GENERAL_PORT;
  const std::size_t length = message.size();
  frame.sourcePort = port;
  frame.destinationPort = port;
  // A message of 44 octets gives a UDP length of 52 and, with the IPv4 header added further down,
  // a total length of 72.
  frame.udpLength = static_cast<std::uint16_t>(length + kUdpHeader);
  // The UDP checksum: from the TTL on, with the TTL taken as 0 and the UDP length in the header
  // checksum's place, the frame's words are those of the pseudo-header, then the datagram.
  frame.ttl = 0;
  frame.headerChecksum = frame.udpLength;
  // The checksum field is part of the summed range, so a value left from the previous message
  // would spoil the sum.
  frame.udpChecksum = 0;
  const std::size_t size = encode_multicast_frame(frame, message, out);
  if (size == 0) {
    return 0;
  }
  // The IPv4 header starts at octet 14 of a plain frame and at octet 18 of a tagged one.
  const std::size_t ip = frame.headerSize() - kUdpHeader - kIpv4Header;
  // The range opens with the last 12 octets of the IPv4 header, which stand in for the
  // pseudo-header, and goes on over the UDP header and the message: 64 octets for a message of 44.
  frame.udpChecksum = svc::inetChecksum(
      std::span<const std::uint8_t>(out).subspan(ip + kIpv4TtlOffset, length + kUdpHeader + kPseudoHeader));

  // The fields borrowed for the UDP sum get their real values only now; setting the TTL earlier
  // would have changed that sum.
  frame.identification = identification;
  frame.ttl = ttl;
  frame.totalLength = static_cast<std::uint16_t>(length + kUdpHeader + kIpv4Header);
  // The header checksum is computed with its own field at zero, so the header is encoded once
  // before the sum and once more to carry the result.
  frame.headerChecksum = 0;
  encode_header(frame, out);
  frame.headerChecksum = svc::inetChecksum(std::span<const std::uint8_t>(out).subspan(ip, kIpv4Header));
  encode_header(frame, out);
  return size;
}

// Checks from the outside in, from the link header through the tag and IPv4 to UDP, and fills out
// only when everything has passed. The payload is a view into the frame and lasts no longer than
// the frame's buffer.
bool check_multicast_frame(std::span<const std::uint8_t> frame, const std::uint8_t (&ownMac)[6], bool vlanMode,
                           std::uint16_t vlanId, MulticastReceipt& out) {
  // Two MAC addresses and the EtherType take 14 octets; with fewer the three reads below could not
  // all succeed.
  if (frame.size() <= 13) {
    return false;
  }
  plat::BeReader r(frame);
  std::array<std::uint8_t, 6> destination{};
  std::array<std::uint8_t, 6> source{};
  std::uint16_t etherType = 0;
  r.bytes(destination);
  r.bytes(source);
  r.u16(etherType);
  if (destination != kPtpIpv4GroupMac) {
    return false;  // the raw socket sees every frame of the interface
  }
  // A packet socket open for all protocols also sees the frames this host sends, so its own
  // multicasts come back here.
  if (std::equal(source.begin(), source.end(), ownMac)) {
    PTP2_DEBUG(kDebugInfo, "PORTITF: Received multicast frame from our own MAC. Drop it!\n");
    return false;
  }
  std::size_t offset = 0;
  // In VLAN mode an untagged frame is refused, and behind the tag the IPv4 EtherType is read anew.
  // Without VLAN mode a tagged frame fails the EtherType test in the other branch.
  if (vlanMode) {
    offset = kVlanTag;
    if (etherType != kTpidVlan) {
      PTP2_DEBUG(kDebugInfo,
                 "PORTITF: Received multicast ethernet packet with wrong VLAN Ether Type. EtherVlanType: %u\n",
                 static_cast<unsigned>(etherType));
      return false;
    }
    std::uint16_t tci = 0;
    if (!r.u16(tci) || !r.u16(etherType)) {
      PTP2_DEBUG(kDebugInfo, "PORTITF: Received multicast ptp ethernet packet too short\n");
      return false;
    }
    if ((tci & kVlanIdMask) != vlanId) {
      PTP2_DEBUG(kDebugInfo, "PORTITF: Received multicast ethernet packet with wrong vlan id. VlanID: %u\n",
                 static_cast<unsigned>(tci & kVlanIdMask));
      return false;
    }
    if (etherType != kEtherTypeIpv4) {
      PTP2_DEBUG(kDebugInfo, "PORTITF: Received multicast vlan ethernet packet with wrong ethertype. EtherType: %u\n",
                 static_cast<unsigned>(etherType));
      return false;
    }
  } else if (etherType != kEtherTypeIpv4) {
    PTP2_DEBUG(kDebugInfo, "PORTITF: Received multicast ethernet packet with wrong ethertype. EtherType: %u\n",
               static_cast<unsigned>(etherType));
    return false;
  }
  // At least 76 octets, or 80 with the tag, so the header reads that follow stay inside the frame
  // and their results need no check.
  if (frame.size() < offset + kMulticastFrameMin) {
    PTP2_DEBUG(kDebugInfo, "PORTITF: Received multicast ptp ethernet packet too short\n");
    return false;
  }
  // The IPv4 header is taken as 20 octets; version, header length and ports are not examined.
  std::uint8_t protocol = 0;
  std::array<std::uint8_t, 4> ipSource{};
  std::array<std::uint8_t, 4> ipDestination{};
  std::uint16_t udpLength = 0;
  std::uint16_t udpChecksum = 0;
  // The reader stands at the start of the IPv4 header in both modes. The skips pass over the first
  // nine octets up to the protocol, then the header checksum, and later the two UDP ports.
  r.skip(kIpv4TtlOffset + 1);
  r.u8(protocol);
  r.skip(2);
  r.bytes(ipSource);
  r.bytes(ipDestination);
  r.skip(4);
  r.u16(udpLength);
  r.u16(udpChecksum);
  if (ipDestination != kPtpIpv4Group) {
    PTP2_DEBUG(kDebugInfo, "PORTITF: Wrong destination multicast IP address\n");
    return false;
  }
  // Octet 34 of a plain frame, 38 of a tagged one.
  const std::size_t udpStart = offset + kEthernetHeader + kIpv4Header;
  // Both limits are needed: the first keeps the datagram within the checksum buffer, the second
  // within the frame that was received.
  if (udpLength > kUdpLengthMax || udpStart + udpLength > frame.size()) {
    PTP2_DEBUG(kDebugInfo, "PORTITF: UDP length is greater than 400. UDP Len = %d\n", static_cast<int>(udpLength));
    return false;
  }
  // With 42 octets or more the payload handed on holds at least the 34 of a PTP header.
  if (udpLength < kUdpLengthMin) {
    PTP2_DEBUG(kDebugInfo, "PORTITF: UDP length is less than the UDP and PTP headers. UDP Len = %d\n",
               static_cast<int>(udpLength));
    return false;
  }
  // Cut by the UDP length and not by the frame's end, so padding behind a short datagram is left
  // out.
  const std::span<const std::uint8_t> datagram = frame.subspan(udpStart, udpLength);
  // Over IPv4 a checksum of zero means that the sender computed none.
  if (udpChecksum != 0) {
    // The pseudo-header as the frame carries it (its own protocol octet), then the datagram.
    std::array<std::uint8_t, kPseudoHeader + kUdpLengthMax> words{};
    plat::BeWriter w(words);
    w.u8(0).u8(protocol).u16(udpLength).bytes(ipSource).bytes(ipDestination).bytes(datagram);
    // The received checksum is part of the summed words, so an intact datagram comes out as 0.
    // Only the octets written are summed, not the rest of the buffer.
    if (svc::inetChecksum(w.written()) != 0) {
      PTP2_DEBUG(kDebugInfo, "PORTITF: multicast UDP Checksum error \n");
      return false;
    }
  }
  out.payload = datagram.subspan(kUdpHeader);
  out.source = ipSource;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

Udp4Transport::Udp4Transport(std::uint16_t slots, ClientReachability& reachability)
    : reachability_(&reachability), generalSocket_(slots, -1), eventSocket_(slots, -1) {
  taggedFrame_.tagged = true;
}

// The table is indexed by descriptor and grows on demand, with slots() standing for no slot.
// Descriptor 7 noted in an empty table makes eight entries, of which 0 to 6 say no slot. A
// negative descriptor must not get here, since the cast would turn it into a huge index.
void Udp4Transport::noteSocket(int sock, unsigned slot) {
  const auto at = static_cast<std::size_t>(sock);
  if (at >= slotBySocket_.size()) {
    slotBySocket_.resize(at + 1, slots());
  }
  slotBySocket_[at] = static_cast<std::uint16_t>(slot);
}

// The system hands out closed descriptor numbers again, so an entry left behind would assign a
// later socket to the old slot.
void Udp4Transport::forgetSocket(int sock) {
  if (sock >= 0 && static_cast<std::size_t>(sock) < slotBySocket_.size()) {
    slotBySocket_[static_cast<std::size_t>(sock)] = slots();
  }
}

// An unknown descriptor gives slots(), an index that receive refuses.
std::uint16_t Udp4Transport::slotOf(int sock) const {
  if (sock < 0 || static_cast<std::size_t>(sock) >= slotBySocket_.size()) {
    return slots();
  }
  return slotBySocket_[static_cast<std::size_t>(sock)];
}

// Slots whose interface has no address are marked closed, and send and the apply functions go by
// that mark. The MAC address is copied into both templates, since sendMulticast picks one of them
// for each message.
void Udp4Transport::openSlots(PortItf& port) {
  PTP2_PortItf_T& itf = port.record();
  std::copy(std::begin(itf.macAddress), std::end(itf.macAddress), plainFrame_.sourceMac.begin());
  taggedFrame_.sourceMac = plainFrame_.sourceMac;
  char text[kAddressText];
  // Row 0 is in use only in Multicast and Hybrid addressing.
  if (slots() > 0 && getIfaceIpv4Addr(0, text) == 0) {
    // The text may fill its buffer, so the last octet is forced to NUL before it is used as a
    // string.
    text[kAddressText - 1] = '\0';
    openMulticastSlot(port, text);
  }
  for (unsigned slot = 1; slot < slots(); ++slot) {
    if (getIfaceIpv4Addr(static_cast<std::uint16_t>(slot), text) == 0) {
      text[kAddressText - 1] = '\0';
      itf.slotOpen[slot] = 1;
      openSlot(port, slot, text);
    } else {
      itf.slotOpen[slot] = 0;
    }
  }
}

void Udp4Transport::openMulticastSlot(PortItf& port, const char* address) {
  port.record().slotOpen[0] = 1;
  std::uint16_t vlanId = 0;
  std::uint16_t priority = 0;
  getIfaceVlan(0, &vlanId, &priority);
  // The priority takes the top three bits of the tag: 5 shifted by 13 is 0xA000.
  taggedFrame_.tci = static_cast<std::uint16_t>((priority << 13) | (vlanId & kVlanIdMask));

  int raw = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (raw < 0) {
    std::fprintf(stderr, "Multicast: Can't create raw socket\n");
    port.fatal();
  }
  generalSocket_[0] = raw;
  noteSocket(raw, 0);
  const unsigned index = port.lookup().indexOf(ptpIfaceName());
  if (index == 0) {
    std::fprintf(stderr, "Multicast: Can't get interface index\n");
    port.fatal();
  }
  // Kept for sendMulticast, which must name the outgoing link on each send.
  linkIndex_ = static_cast<int>(index);
  sockaddr_ll bindAddress{};
  bindAddress.sll_family = AF_PACKET;
  bindAddress.sll_protocol = htons(ETH_P_ALL);
  bindAddress.sll_ifindex = linkIndex_;
  bindAddress.sll_pkttype = PACKET_MULTICAST;
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
    std::fprintf(stderr, "Multicast: Can't bind socket\n");
    port.fatal();
  }
  // Binding alone doesn't make the network card accept the group's MAC address; this membership
  // asks for it.
  packet_mreq link{};
  link.mr_ifindex = linkIndex_;
  link.mr_type = PACKET_MR_MULTICAST;
  link.mr_alen = kPtpIpv4GroupMac.size();
  std::copy(kPtpIpv4GroupMac.begin(), kPtpIpv4GroupMac.end(), link.mr_address);
  if (::setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &link, sizeof link) != 0) {
    std::fprintf(stderr, "Multicast: Can't add multicast membership. Errno: %s\n", std::strerror(errno));
    port.fatal();
  }

  // The group membership for the switches' snooping, held by a UDP socket nobody reads.
  std::array<std::uint8_t, 4> source{};
  // The all-ones address is a well-formed text that the parser accepts, so it is refused by a test
  // of its own.
  if (!parse_address(address, source) || source == std::array<std::uint8_t, 4>{255, 255, 255, 255}) {
    PTP2_DEBUG(kDebugError, "PORTITF: Invalid IP Address\n");
    port.fatal();
  }
  membershipSocket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (membershipSocket_ < 0) {
    std::fprintf(stderr, "Multicast: Can't create event socket\n");
    port.fatal();
  }
  const int flags = ::fcntl(membershipSocket_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(membershipSocket_, F_SETFL, flags | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "Multicast: Can't set to non-blocking mode\n");
    port.fatal();
  }
  // The general port is bound here for every local address, and openSlot binds it again for single
  // addresses; without address reuse the later bind would fail.
  int on = 1;
  if (::setsockopt(membershipSocket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    std::fprintf(stderr, "Multicast: Can't set option to reuse address\n");
    port.fatal();
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(PTP2_PORT_ITF_GENERAL_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(membershipSocket_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "Multicast: Can't bind interface\n");
    port.fatal();
  }
  ip_mreq group{};
  std::memcpy(&group.imr_multiaddr.s_addr, kPtpIpv4Group.data(), 4);
  // The interface for the membership is chosen by its own address, which also becomes the source
  // address in the frame templates.
  std::memcpy(&group.imr_interface.s_addr, source.data(), 4);
  if (::setsockopt(membershipSocket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    std::fprintf(stderr, "Multicast: Can't add membership\n");
    port.fatal();
  }
  const unsigned char loop = 0;
  if (::setsockopt(membershipSocket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    std::fprintf(stderr, "Multicast: Can't disable loopback\n");
    port.fatal();
  }

  plainFrame_.source = source;
  taggedFrame_.source = source;
  // Only the raw socket joins the epoll set.
  if (PTP2_PortItf_T_epollAdd(port.record().epollSet, raw, EPOLLIN) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot add multicast socket to Q\n");
    port.fatal();
  }
}

// Goes in stages over both sockets: create, bind, then add to the epoll set, so epoll sees only
// sockets that already have their port. The two share one address and differ in the port alone.
void Udp4Transport::openSlot(PortItf& port, unsigned slot, const char* address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  std::array<std::uint8_t, 4> octets{};
  for (int* sock : {&generalSocket_[slot], &eventSocket_[slot]}) {
    *sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (*sock < 0) {
      *sock = -1;
      PTP2_DEBUG(kDebugError, "PORTITF: Cannot create socket\n");
      port.fatal();
    }
    noteSocket(*sock, slot);
    int on = 1;
    if (::setsockopt(*sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Set Reuse address = %d    %s\n", on, std::strerror(errno));
      port.fatal();
    }
  }
  if (!parse_address(address, octets)) {
    PTP2_DEBUG(kDebugError, "PORTITF: Invalid IP Address\n");
    port.fatal();
  }
  std::memcpy(&local.sin_addr.s_addr, octets.data(), 4);
  for (auto [sock, number] : {std::pair{generalSocket_[slot], PTP2_PORT_ITF_GENERAL_PORT},
                              std::pair{eventSocket_[slot], PTP2_PORT_ITF_EVENT_PORT}}) {
    local.sin_port = htons(number);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Cannot bind ptp port errno = %d    %s\n", errno, std::strerror(errno));
      port.fatal();
    }
  }
  for (int sock : {generalSocket_[slot], eventSocket_[slot]}) {
    if (PTP2_PortItf_T_epollAdd(port.record().epollSet, sock, EPOLLIN) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Cannot add socket to Q\n");
      port.fatal();
    }
  }
}

// Works on a slot that is only partly open or already closed, since descriptors of -1 are passed
// over. Slot 0 has no event socket and is covered by the same test.
void Udp4Transport::closeSlot(PortItf& port, unsigned slot, bool leaveEpoll) {
  const int set = port.record().epollSet;
  for (int* sock : {&generalSocket_[slot], &eventSocket_[slot]}) {
    if (*sock < 0) {
      continue;
    }
    // The table entry and the epoll registration need the descriptor's number, so both are removed
    // before close_socket sets it to -1.
    forgetSocket(*sock);
    if (leaveEpoll) {
      PTP2_PortItf_T_epollRemove(set, *sock);
    }
    close_socket(*sock);
  }
  if (slot == 0) {
    close_socket(membershipSocket_);
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving

bool Udp4Transport::receive(PortItf& port, int sock, std::uint16_t slot, bool again) {
  // Covers the value slots() that slotOf gives for a descriptor it doesn't know.
  if (slot >= slots()) {
    PTP2_DEBUG(kDebugError, "PORTITF: interface index error\n");
    return false;
  }
  std::array<std::uint8_t, PTP2_PORT_ITF_RX_BUFFER> buffer;
  // The raw socket's frames carry their sender in the IPv4 header; a datagram's comes with it.
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  // With again set the read must not block, as there may be nothing left in the queue.
  const int flags = again ? MSG_DONTWAIT : 0;
  const ssize_t n = slot == 0 ? ::recv(sock, buffer.data(), buffer.size(), flags)
                              : ::recvfrom(sock, buffer.data(), buffer.size(), flags,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    // An empty queue is an ordinary end when again is set and gives no message; other failures are
    // reported. Both return false.
    if (!again || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't receive data\n");
    }
    return false;
  }
  const std::span<const std::uint8_t> received(buffer.data(), static_cast<std::size_t>(n));
  if (slot == 0) {
    receiveFrame(port, received, slot);
    // True says that something was read from the socket, even when the frame was then refused by
    // its checks.
    return true;
  }
  PortAddress source{};
  if (!source_address(reinterpret_cast<const std::uint8_t*>(&from.sin_addr.s_addr), source)) {
    return true;
  }
  postReceivedFrame(port, slot, received, source);
  return true;
}

void Udp4Transport::receiveFrame(PortItf& port, std::span<const std::uint8_t> frame, std::uint16_t slot) {
  const bool vlanMode = port.record().vlanMode != 0;
  std::uint16_t vlanId = 0;
  std::uint16_t priority = 0;
  // The VLAN id is asked for with each frame and not taken from the sending template; the priority
  // comes along but isn't compared.
  if (vlanMode) {
    getIfaceVlan(0, &vlanId, &priority);
  }
  MulticastReceipt receipt;
  if (!check_multicast_frame(frame, port.record().macAddress, vlanMode, vlanId, receipt)) {
    return;
  }
  PortAddress source{};
  if (!source_address(receipt.source.data(), source)) {
    return;
  }
  // The payload still points into the buffer of receive, so it has to be delivered before that
  // call returns.
  postReceivedFrame(port, slot, receipt.payload, source);
}

void Udp4Transport::postReceivedFrame(const PortItf& port, std::uint16_t slot, std::span<const std::uint8_t> data,
                                      const PortAddress& source) {
  // Slot 0 goes straight to delivery; only senders on a unicast slot are checked for a client MAC
  // address.
  if (slot != 0 && slot < port.slots()) {
    char text[kAddressText + 1];
    address_text(source, text);
    // The learning refreshes the ARP entry of the sender or its gateway; the frame goes on either way.
    if (reachability_->checkClientReachable(slot, text, kReachableRetries) != 0) {
      PTP2_DEBUG(kDebugInfo, "PORTITF: Received frame from %s but can't find client MAC address\n", text);
    }
  }
  deliverFrame(port, data, source, slot);
}

// ---------------------------------------------------------------------------------------------
// Sending

bool Udp4Transport::acceptsLength(const PTP2_Message& msg, std::uint16_t ifIndex) {
  // A unicast message goes as the engine built it; a multicast one must fit the frame.
  if (ifIndex == 0 && (msg.dataLength < kMulticastMinLength || msg.dataLength > kMulticastMaxLength)) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: PTP message at of range \n");
    return false;
  }
  return true;
}

void Udp4Transport::sendMulticast(PortItf& port, std::uint16_t portNumber, const PTP2_Message* msg) {
  MulticastFrameTemplate& frame = port.record().vlanMode != 0 ? taggedFrame_ : plainFrame_;
  // The counter runs over from 65535 to 0 through the cast.
  ipIdentification_ = static_cast<std::uint16_t>(ipIdentification_ + 1);
  // The template and sendFrame_ are members and are overwritten by each message, so two multicast
  // sends must not overlap.
  const std::size_t size =
      build_multicast_frame(frame, msg->messageType, std::span<const std::uint8_t>(msg->data, msg->dataLength),
                            ipIdentification_, port.record().hopLimit, sendFrame_);
  // Only the link is named, because the destination MAC address already stands in the frame that a
  // raw socket sends.
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = linkIndex_;
  // A size of 0 means that the frame could not be built; the send is then not tried and the same
  // message is printed.
  if (size == 0 ||
      ::sendto(generalSocket_[0], sendFrame_.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: Could not send data on port %d\n", static_cast<int>(portNumber));
  }
}

void Udp4Transport::send(PortItf& port, std::uint16_t portNumber, const PTP2_Message* msg, std::uint16_t ifIndex) {
  if (ifIndex >= slots() || port.record().slotOpen[ifIndex] == 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Interface index %d is not open\n", static_cast<int>(ifIndex));
    return;
  }
  if (ifIndex == 0) {
    sendMulticast(port, portNumber, msg);
    return;
  }
  if (msg->address.networkProtocol != 1) {
    return;
  }
  // The message types up to Pdelay_Resp are the event messages. On a unicast slot they are refused
  // here, so what goes on is a general message for the general port.
  if (msg->messageType <= PTP2_MSG_PDELAY_RESP) {
    PTP2_DEBUG(kDebugError, "PORTITF: Can't send event messages\n");
    return;
  }
  char text[kAddressText + 1];
  address_text(msg->address, text);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(PTP2_PORT_ITF_GENERAL_PORT);
  if (::inet_aton(text, &dest.sin_addr) == 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Invalid IP Address\n");
    return;
  }
  PTP2_DEBUG(kDebugInfo, "PORTITF: Send data to (%s)\n", text);
  const ssize_t sent = ::sendto(generalSocket_[ifIndex], msg->data, msg->dataLength, 0,
                                reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  // The negative result is tested first, since the cast in the next comparison would turn -1 into
  // a very large number.
  if (sent < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send data\n");
  } else if (static_cast<std::size_t>(sent) < msg->dataLength) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send all data\n");
  }
}

// The TOS and TTL go to the general sockets only: nothing is sent on the event sockets.
int Udp4Transport::applyTrafficClass(PortItf& port, std::uint8_t value) {
  const int tos = value;
  // Starts at 1 because slot 0 has no socket option to set: its frames carry the TOS from the
  // templates, which are updated once all open slots have accepted the value. After a failure the
  // templates keep the old one.
  for (unsigned i = 1; i < slots(); ++i) {
    if (port.record().slotOpen[i] == 0) {
      continue;
    }
    if (::setsockopt(generalSocket_[i], IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new dscp value %d on interface index %d. Error: %s\n", tos,
                 static_cast<int>(i), std::strerror(errno));
      return -1;
    }
  }
  plainFrame_.tos = value;
  taggedFrame_.tos = value;
  return 0;
}

// Slot 0 needs nothing here, as sendMulticast reads the hop limit from the port's record for each
// frame. The first socket that refuses the value ends the loop with -1.
int Udp4Transport::applyHopLimit(PortItf& port, std::uint8_t value) {
  const int ttl = value;
  for (unsigned i = 1; i < slots(); ++i) {
    if (port.record().slotOpen[i] == 0) {
      continue;
    }
    if (::setsockopt(generalSocket_[i], IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new TTL value on interface index %d\n", static_cast<int>(i));
      return -1;
    }
  }
  return 0;
}

}  // namespace ptp2::net
