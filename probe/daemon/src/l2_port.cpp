/*
 * Receives PTP messages from raw Ethernet multicast frames and hands them on with their kernel
 * receive time. open finds the interface, binds a packet socket, joins both PTP groups and starts
 * one thread; that thread waits for frames, has them checked and stripped of their headers by
 * l2PtpMessage, and calls the deliver callback. The configuration and callback are shared with the
 * thread without a lock, so they are set before it starts and changed after it has been joined. A
 * second open therefore begins with close.
 */
#include "probe/l2_port.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/codec.h"
#include "probe/gm_address.h"
#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint32_t kPortItfTrace = PTP2_DEBUG_INFO | PTP2_DEBUG_PORT_ITF;
constexpr std::uint32_t kPortItfError = PTP2_DEBUG_ERROR | PTP2_DEBUG_PORT_ITF;
// Bounds how long close waits for an idle thread: the stop flag is looked at after each wait of up
// to 1000 ms.
constexpr int kReceiveWaitMs = 1000;

bool isPtpMulticastMac(const std::uint8_t* mac) {
  for (const auto& m : kL2MulticastMacs) {
    if (std::memcmp(mac, m.data(), 6) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns a view into the frame, so the message lives as long as the caller's buffer. An empty
// span means refused; drop then holds the reason, or stays empty for a frame shorter than an
// Ethernet header.
std::span<const std::uint8_t> l2PtpMessage(std::span<const std::uint8_t> frame, const L2PortConfig& config,
                                           std::string* drop) {
  drop->clear();
  auto refuse = [drop](const char* format, unsigned value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    *drop = text;
    return std::span<const std::uint8_t>{};
  };
  if (frame.size() < kEthernetHeader) {
    return {};
  }
  if (!isPtpMulticastMac(frame.data())) {
    return refuse("PORTITF: Received multicast frame with incorrect MAC address. Drop it!\n", 0);
  }
  if (std::memcmp(frame.data() + 6, config.ownMac, 6) == 0) {
    return refuse("PORTITF: Received multicast frame from our own MAC. Drop it!\n", 0);
  }
  std::size_t tag = 0;
  if (config.vlanMode) {
    tag = kVlanTag;
    const unsigned vlanType = plat::get_be16(&frame[12]);
    // The size test must pass before bytes 14 to 17 are read; a frame of just the 14-byte header
    // ends before them.
    if (vlanType != kEtherTypeVlan || frame.size() < kEthernetHeader + kVlanTag) {
      return refuse("PORTITF: Received multicast ethernet packet with wrong VLAN Ether Type. EtherVlanType: %u\n",
                    vlanType);
    }
    const unsigned id = plat::get_be16(&frame[14]) & 0x1FFFu;
    if (id != config.vlanId) {
      return refuse("PORTITF: Received multicast ethernet packet with wrong vlan id. VlanID: %u\n", id);
    }
    const unsigned type = plat::get_be16(&frame[16]);
    if (type != kEtherTypePtp) {
      return refuse("PORTITF: Received multicast vlan ethernet packet with wrong ethertype. EtherType: %u\n", type);
    }
  } else if (const unsigned type = plat::get_be16(&frame[12]); type != kEtherTypePtp) {
    return refuse("PORTITF: Received multicast ethernet packet with wrong ethertype. EtherType: %u\n", type);
  }
  // A PTP common header must follow the Ethernet header and its tag.
  if (frame.size() < kEthernetHeader + tag + 34) {
    return refuse("PORTITF: Received multicast ptp ethernet packet too short\n", 0);
  }
  // Runs to the end of the frame, so any Ethernet padding stays behind the message.
  return frame.subspan(kEthernetHeader + tag);
}

PTP2_Time_T l2ReceiveTime(std::int64_t seconds, std::int64_t microseconds) {
  // Microseconds become nanoseconds: 999999 gives 999999000, which still fits 32 bits.
  return PTP2_Time_T{static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(microseconds * 1000), 1};
}

PortAddress l2SenderAddress() {
  static constexpr char kSender[] = "1.1.1.1";
  PortAddress address{};
  address.networkProtocol = BuildTraits::kNetworkProtocol;
  address.addressLength = sizeof kSender - 1;
  std::memcpy(address.address, kSender, sizeof kSender - 1);
  return address;
}

int L2PortItf::open(const char* ifName, std::uint8_t mcastIndex, bool vlanMode, std::uint16_t vlanId, Deliver deliver) {
  close();
  config_ = L2PortConfig{vlanMode, vlanId, {}};
  deliver_ = std::move(deliver);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifName);
  {
    plat::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!udp.valid()) {
      PTP2_DEBUG(kPortItfError, "PORTITF: Cannot create socket\n");
      return -1;
    }
    // ifr serves two queries whose answers share one union, so the MAC is copied out before the
    // index query overwrites it.
    if (::ioctl(udp.get(), SIOCGIFHWADDR, &ifr) == 0) {
      std::memcpy(config_.ownMac, ifr.ifr_hwaddr.sa_data, 6);
    }
  }
  plat::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW, htons(kEtherTypePtp)));
  if (!fd.valid()) {
    std::fprintf(stderr, "Multicast: Can't create raw socket\n");
    return -1;
  }
  if (::ioctl(fd.get(), SIOCGIFINDEX, &ifr) != 0) {
    std::fprintf(stderr, "Multicast: Can't get interface index\n");
    return -1;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(kEtherTypePtp);
  sll.sll_ifindex = ifr.ifr_ifindex;
  sll.sll_pkttype = PACKET_MULTICAST;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    std::fprintf(stderr, "Multicast: Can't bind socket\n");
    return -1;
  }
  // Both groups are joined whatever the index; it picks just which comes first, and 2 or more
  // counts as 0.
  const std::size_t first = mcastIndex < 2 ? mcastIndex : 0;
  for (std::size_t i : {first, 1 - first}) {
    packet_mreq mr{};
    mr.mr_ifindex = ifr.ifr_ifindex;
    mr.mr_type = PACKET_MR_MULTICAST;
    mr.mr_alen = 6;
    std::memcpy(mr.mr_address, kL2MulticastMacs[i].data(), 6);
    if (::setsockopt(fd.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
      std::fprintf(stderr, "Multicast: Can't add multicast membership. Errno: %s\n", std::strerror(errno));
      return -1;
    }
  }
  // Until here an error return closes the local descriptor and leaves the port closed. stop_ has
  // to be cleared before the thread starts, since close left it set and the loop would end at
  // once.
  socket_ = std::move(fd);
  stop_ = false;
  receiver_ = std::thread([this] { receive(); });
  return 0;
}

// The order matters: the thread still polls the socket until it is joined. Calling this from the
// deliver callback would make the thread join itself, which fails.
void L2PortItf::close() {
  stop_ = true;
  if (receiver_.joinable()) {
    receiver_.join();
  }
  socket_.reset();
}

int L2PortItf::send(const PTP2_Message& message) {
  char text[17];
  const std::size_t n = message.address.addressLength < 16 ? message.address.addressLength : 16;
  std::memcpy(text, message.address.address, n);
  text[n] = '\0';
  in_addr a{};
  return ::inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

void L2PortItf::receive() {
  while (!stop_) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, kReceiveWaitMs) > 0 && (p.revents & POLLIN) != 0) {
      handleFrame();
    }
  }
}

void L2PortItf::handleFrame() {
  std::uint8_t frame[kL2ReceiveMax];
  const ssize_t n = ::recv(socket_.get(), frame, sizeof frame, 0);
  if (n < 0) {
    PTP2_DEBUG(kPortItfError, "PORTITF: Can't receive data\n");
    return;
  }
  // SIOCGSTAMP gives the time of the last packet received on the socket, so it has to follow the
  // recv directly.
  timeval tv{};
  ::ioctl(socket_.get(), SIOCGSTAMP, &tv);
  std::string drop;
  const auto message = l2PtpMessage({frame, static_cast<std::size_t>(n)}, config_, &drop);
  if (message.empty()) {
    if (!drop.empty()) {
      PTP2_DEBUG(kPortItfTrace, "%s", drop.c_str());
    }
    return;
  }
  if (deliver_) {
    deliver_(message, l2ReceiveTime(tv.tv_sec, tv.tv_usec));
  }
}

}  // namespace probe
