/*
 * Carries PTP messages between the network and a deliver callback, over two UDP sockets or one raw
 * capture socket. open() picks the mode, prepares the sockets and only then starts the receiver
 * thread, which reads them and calls deliver_ until close() stops it. Outgoing messages pass from
 * send() through udp4Outgoing, which settles socket, destination and bytes without doing any I/O;
 * captured frames pass through udp4CapturedMessage in the same way. The descriptors have no lock:
 * open() and close() change them only while no receiver runs.
 */
#include "probe/udp4_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/codec.h"
#include "probe/l2_port.h"
#include "probe/udp_datagram.h"
#include "probe_build_traits.h"
#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint32_t kPortItfTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_PORT_ITF;
constexpr std::uint32_t kPortItfError = PTP2_DEBUG_ERROR | PTP2_DEBUG_PORT_ITF;
// Bounds how long an idle receiver takes to notice stop_, and so how long close() can wait for it:
// about one second.
constexpr int kReceiveWaitMs = 1000;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::size_t kEtherTypeAt = 12;
constexpr std::size_t kTagControlAt = 14;
constexpr std::size_t kInnerEtherTypeAt = 16;
constexpr std::uint16_t kVlanIdMask = 0x1FFF;
constexpr std::size_t kMacBytes = 6;
// A frame no longer than this carries no Ethernet header.
constexpr std::size_t kShortestFrame = 13;
// Flag bit 0: fill an event message up to the padded length.
constexpr std::uint8_t kPadFlag = 0x01;
// Given as the sender of each captured message; the source address in the IPv4 header is not read.
constexpr const char* kCapturedSender = "1.1.1.1";

// PTP numbers its event messages 0 to 3, up to Pdelay_Resp, so one comparison is enough; a
// Follow_Up, type 8, is general.
bool isEventMessage(std::uint8_t type) { return type <= PTP2_MSG_PDELAY_RESP; }

std::string addressText(const PortAddress& address) {
  // The length field is capped at the array size, and strnlen then stops at an earlier null byte,
  // so zero filling never gets into the text.
  const std::size_t n = std::min<std::size_t>(address.addressLength, sizeof address.address);
  const char* text = reinterpret_cast<const char*>(address.address);
  return std::string(text, strnlen(text, n));
}

sockaddr_in inetAddress(in_addr address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = address;
  a.sin_port = htons(port);
  return a;
}

// The format must take an int and then a string, for errno and its description.
void traceErrno(const char* format) { PTP2_DEBUG(kPortItfError, format, errno, std::strerror(errno)); }

}  // namespace

std::span<const std::uint8_t> udp4CapturedMessage(std::span<const std::uint8_t> frame, const Udp4CaptureConfig& config,
                                                  std::string* drop) {
  drop->clear();
  // Formats without a conversion are passed a 0, which snprintf ignores.
  auto refuse = [drop](const char* format, unsigned value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    *drop = text;
    return std::span<const std::uint8_t>{};
  };
  // Passing this check guarantees 14 bytes, enough for both MAC addresses and the type field at
  // offsets 12 and 13 read below.
  if (frame.size() <= kShortestFrame || std::memcmp(frame.data(), kPtpGroupMac, kMacBytes) != 0) {
    return {};
  }
  // A packet socket open to all protocols also sees frames that this host sends, so those are
  // recognised by their source MAC.
  if (std::memcmp(frame.data() + kMacBytes, config.ownMac, kMacBytes) == 0) {
    return refuse("PORTITF: Received multicast frame from our own MAC. Drop it!\n", 0);
  }
  std::size_t tag = 0;
  if (config.vlanMode) {
    tag = kCaptureVlanTag;
    const unsigned vlanType = plat::get_be16(&frame[kEtherTypeAt]);
    if (vlanType != kEtherTypeVlan) {
      return refuse("PORTITF: Received multicast ethernet packet with wrong VLAN Ether Type. EtherVlanType: 0x%04X\n",
                    vlanType);
    }
    // The inner type occupies offsets 16 and 17, so a tagged frame needs 18 bytes before the next
    // two reads; the first check promised only 14.
    if (frame.size() < kInnerEtherTypeAt + 2) {
      return refuse("PORTITF: Received multicast ptp ethernet packet too short\n", 0);
    }
    const unsigned id = plat::get_be16(&frame[kTagControlAt]) & kVlanIdMask;
    if (id != config.vlanId) {
      return refuse("PORTITF: Received multicast ethernet packet with wrong vlan id. VlanID: %u\n", id);
    }
    const unsigned type = plat::get_be16(&frame[kInnerEtherTypeAt]);
    if (type != kEtherTypeIpv4) {
      return refuse("PORTITF: Received multicast vlan ethernet packet with wrong ethertype. EtherType: 0x%04X\n", type);
    }
  } else if (const unsigned type = plat::get_be16(&frame[kEtherTypeAt]); type != kEtherTypeIpv4) {
    // A tagged frame also ends here when VLAN mode is off, because the tag's type stands where
    // 0x0800 is expected.
    return refuse("PORTITF: Received multicast ethernet packet with wrong ethertype. EtherType: 0x%04X\n", type);
  }
  // The Ethernet, IPv4 and UDP headers and a PTP common header behind them.
  if (frame.size() < kCaptureHeaders + tag + kPtpHeaderBytes) {
    return refuse("PORTITF: Received multicast ptp ethernet packet too short\n", 0);
  }
  // The result is a view into the caller's frame, not a copy, and runs to the frame's end. An
  // untagged frame of 86 bytes gives a message of 44; the shortest accepted frames are 76 bytes
  // untagged and 80 tagged.
  return frame.subspan(kCaptureHeaders + tag);
}

Udp4Outgoing udp4Outgoing(const PTP2_Message& message, bool multicastMode) {
  Udp4Outgoing out;
  // Returning with Socket::kNone tells send() that there is nothing to transmit.
  if (multicastMode || message.address.networkProtocol != BuildTraits::kNetworkProtocol || message.data == nullptr) {
    return out;
  }
  out.destination = addressText(message.address);
  const std::span<const std::uint8_t> data(message.data, message.dataLength);
  out.bytes.assign(data.begin(), data.end());
  if (isEventMessage(message.messageType)) {
    out.socket = Udp4Outgoing::Socket::kEvent;
    const bool syncOrDelayReq = message.messageType == PTP2_MSG_SYNC || message.messageType == PTP2_MSG_DELAY_REQ;
    // A 44-byte Delay_Req with the flag set gains 80 zero bytes and leaves as 124. Longer messages
    // are never cut, and the Pdelay types are never filled.
    if ((message.flag & kPadFlag) != 0 && syncOrDelayReq && out.bytes.size() < kPaddedEventLength) {
      out.bytes.resize(kPaddedEventLength, 0);
    }
  } else {
    out.socket = Udp4Outgoing::Socket::kGeneral;
  }
  return out;
}

PortAddress udp4SenderAddress(const char* text) {
  PortAddress address{};
  address.networkProtocol = BuildTraits::kNetworkProtocol;
  const std::size_t n = strnlen(text, sizeof address.address - 1);
  address.addressLength = static_cast<std::uint16_t>(n);
  std::memcpy(address.address, text, n);
  return address;
}

// ---- Port ------------------------------------------------------------------------------------

int Udp4ProbePort::open(const ProbePortSetup& setup, Deliver deliver) {
  // A port that is already open is stopped first, since its receiver may still be using deliver_
  // and the sockets replaced below.
  close();
  deliver_ = std::move(deliver);
  multicast_ = setup.profile != 0;
  capture_ = Udp4CaptureConfig{setup.vlanMode, setup.vlanId, {}};
  std::memcpy(capture_.ownMac, setup.ownMac.data(), kMacBytes);
  const int result = multicast_ ? openMulticast(setup) : openUnicast(setup);
  if (result != 0) {
    // A failed setup can leave some sockets open; this releases them.
    close();
    return -1;
  }
  // close() left the flag set, and a receiver started with it set would end at once.
  stop_ = false;
  receiver_ = std::thread([this] { receive(); });
  return 0;
}

int Udp4ProbePort::openUnicast(const ProbePortSetup& setup) {
  event_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
  general_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!event_.valid() || !general_.valid()) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot create socket\n");
    return -1;
  }
  const int on = 1;
  // Address reuse has to be set before bind() to have an effect on it.
  for (const plat::UniqueFd* fd : {&general_, &event_}) {
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      traceErrno("PORTITF: Set Reuse address = %d    %s\n");
      return -1;
    }
  }
  // The value is used as the whole type-of-service byte, without a shift: 0xB8 in the setup is
  // 0xB8 in the IPv4 header.
  const int tos = setup.dscp;
  for (const plat::UniqueFd* fd : {&general_, &event_}) {
    if (::setsockopt(fd->get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
      traceErrno("PORTITF: Set TOS = %d    %s\n");
      return -1;
    }
  }
  in_addr own{};
  if (::inet_pton(AF_INET, setup.ifAddress.c_str(), &own) != 1) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Invalid IP Address\n");
    return -1;
  }
  // Binding to the interface's own address, not to the wildcard, limits reception to datagrams
  // sent to it and fixes the source address of what is sent.
  const sockaddr_in general = inetAddress(own, kPtpGeneralPort);
  const sockaddr_in event = inetAddress(own, kPtpEventPort);
  if (::bind(general_.get(), reinterpret_cast<const sockaddr*>(&general), sizeof general) != 0 ||
      ::bind(event_.get(), reinterpret_cast<const sockaddr*>(&event), sizeof event) != 0) {
    traceErrno("PORTITF: Cannot bind port errno = %d    %s\n");
    return -1;
  }
  if (::setsockopt(event_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: setsockopt failed on setting SO_TIMESTAMP option\n");
    return -1;
  }
  return 0;
}

int Udp4ProbePort::openMulticast(const ProbePortSetup& setup) {
  // Held in a local until it is fully configured, so each early return closes it and event_ never
  // holds a half-prepared capture socket.
  plat::UniqueFd capture(::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)));
  if (!capture.valid()) {
    std::fprintf(stderr, "Multicast: Can't create raw socket\n");
    return -1;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", setup.ifName.c_str());
  if (::ioctl(capture.get(), SIOCGIFINDEX, &ifr) != 0) {
    std::fprintf(stderr, "Multicast: Can't get interface index\n");
    return -1;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  // Limits the capture to this interface; a packet socket bound to index 0 would take frames from
  // all of them.
  sll.sll_ifindex = ifr.ifr_ifindex;
  sll.sll_pkttype = PACKET_MULTICAST;
  if (::bind(capture.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    std::fprintf(stderr, "Multicast: Can't bind socket\n");
    return -1;
  }
  // Asks the interface to accept frames for the group's MAC. The membership ends when the socket
  // is closed.
  packet_mreq mr{};
  mr.mr_ifindex = ifr.ifr_ifindex;
  mr.mr_type = PACKET_MR_MULTICAST;
  mr.mr_alen = kMacBytes;
  std::memcpy(mr.mr_address, kPtpGroupMac, kMacBytes);
  if (::setsockopt(capture.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    std::fprintf(stderr, "Multicast: Can't add multicast membership. Errno: %s\n", std::strerror(errno));
    return -1;
  }
  event_ = std::move(capture);

  group_.reset(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!group_.valid()) {
    std::fprintf(stderr, "Multicast: Can't create event socket\n");
    return -1;
  }
  const int flags = ::fcntl(group_.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(group_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "Multicast: Can't set to non-blocking mode\n");
    return -1;
  }
  const int on = 1;
  if (::setsockopt(group_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    std::fprintf(stderr, "Multicast: Can't set option to reuse address\n");
    return -1;
  }
  const sockaddr_in any = inetAddress(in_addr{htonl(INADDR_ANY)}, kPtpGeneralPort);
  if (::bind(group_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "Multicast: Can't bind interface\n");
    return -1;
  }
  ip_mreq join{};
  // The group address comes from the build's kGrandmasterAddress, which must be a multicast
  // address here or the join fails. The interface is chosen by its own IPv4 address.
  if (::inet_pton(AF_INET, BuildTraits::kGrandmasterAddress, &join.imr_multiaddr) != 1 ||
      ::inet_pton(AF_INET, setup.ifAddress.c_str(), &join.imr_interface) != 1 ||
      ::setsockopt(group_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    std::fprintf(stderr, "Multicast: Can't add membership\n");
    return -1;
  }
  const unsigned char loop = 0;
  if (::setsockopt(group_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    std::fprintf(stderr, "Multicast: Can't disable loopback\n");
    return -1;
  }
  return 0;
}

// The order matters: the receiver must have ended before the descriptors are closed, or it could
// poll a number already reused elsewhere. Repeated calls do no harm. It must not be called from
// the deliver callback, because that runs on the receiver thread, which cannot join itself.
void Udp4ProbePort::close() {
  stop_ = true;
  if (receiver_.joinable()) {
    receiver_.join();
  }
  event_.reset();
  general_.reset();
  group_.reset();
}

int Udp4ProbePort::send(const PTP2_Message& message) {
  // Reported as success, so a caller does not take the silence of multicast mode for a send error.
  if (multicast_) {
    return 0;
  }
  const Udp4Outgoing out = udp4Outgoing(message, false);
  if (out.socket == Udp4Outgoing::Socket::kNone) {
    return 0;
  }
  in_addr to{};
  if (::inet_pton(AF_INET, out.destination.c_str(), &to) != 1) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot send data\n");
    return -1;
  }
  const bool event = out.socket == Udp4Outgoing::Socket::kEvent;
  // The peer is addressed on the same port number that the message leaves from.
  const sockaddr_in peer = inetAddress(to, event ? kPtpEventPort : kPtpGeneralPort);
  PTP2_DEBUG(kPortItfTrace, "PORTITF: Send data to (%s)\n", out.destination.c_str());
  const ssize_t sent = ::sendto(event ? event_.get() : general_.get(), out.bytes.data(), out.bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  if (sent < 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot send data\n");
    return -1;
  }
  if (static_cast<std::size_t>(sent) < message.dataLength) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Cannot send all data\n");
    return -1;
  }
  return 0;
}

void Udp4ProbePort::receive() {
  // Set when an event message was read, or when a general message waited a pass.
  bool generalTurn = false;
  while (!stop_) {
    pollfd p[2] = {{event_.get(), POLLIN, 0}, {general_.get(), POLLIN, 0}};
    // general_ is not open in multicast mode, so only the first entry is polled.
    const nfds_t count = multicast_ ? 1 : 2;
    // A timeout or a poll error both lead back to the test of stop_.
    if (::poll(p, count, kReceiveWaitMs) <= 0) {
      continue;
    }
    if (multicast_) {
      if ((p[0].revents & POLLIN) != 0) {
        receiveMulticast();
      }
      continue;
    }
    // generalTurn lives outside the loop because the choice of socket depends on what happened in
    // the previous pass.
    readEventFirst(p, generalTurn,
                   [this](bool event) { receiveUnicast(event ? event_.get() : general_.get(), event); });
  }
}

void Udp4ProbePort::receiveUnicast(int fd, bool event) {
  std::uint8_t data[kUdp4ReceiveMax];
  UdpDatagram d;
  if (!receiveUdpDatagram(fd, event, data, d)) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Can't receive data\n");
    return;
  }
  sockaddr_in from{};
  // Copied instead of read through a cast pointer, which avoids aliasing and alignment trouble.
  std::memcpy(&from, &d.from, sizeof from);
  char sender[INET_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
  if (deliver_) {
    // The message and the time both lie in this call's stack frame, so the callback must copy
    // whatever it wants to keep. A null time means that the datagram came without a receive time.
    deliver_(std::span<const std::uint8_t>(data, d.bytes), d.stamped ? &d.time : nullptr, udp4SenderAddress(sender));
  }
}

void Udp4ProbePort::receiveMulticast() {
  std::uint8_t frame[kUdp4ReceiveMax];
  const ssize_t n = ::recv(event_.get(), frame, sizeof frame, 0);
  if (n < 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Can't receive data\n");
    return;
  }
  timeval tv{};
  // SIOCGSTAMP gives the time of the packet last read from this socket, so it has to follow its
  // recv() before another read takes place.
  const bool stamped = ::ioctl(event_.get(), SIOCGSTAMP, &tv) == 0;
  std::string drop;
  const auto message = udp4CapturedMessage({frame, static_cast<std::size_t>(n)}, capture_, &drop);
  if (message.empty()) {
    // Frames outside the group are dropped without a trace, which keeps other traffic on the
    // interface out of the debug output.
    if (!drop.empty()) {
      PTP2_DEBUG(kPortItfTrace, "%s", drop.c_str());
    }
    return;
  }
  const PTP2_Time_T time = l2ReceiveTime(tv.tv_sec, tv.tv_usec);
  if (deliver_) {
    // If the kernel gave no time, tv is still zero; the callback then gets a null pointer, not a
    // time of zero.
    deliver_(message, stamped ? &time : nullptr, udp4SenderAddress(kCapturedSender));
  }
}

}  // namespace probe
