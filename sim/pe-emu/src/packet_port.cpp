#include "peemu/packet_port.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/codec.h"
#include "svc/inet_checksum.h"

namespace peemu {
namespace {

// The largest frame the kernel hands over at once (a segmentation-offloaded one).
constexpr std::size_t kMaxFrame = 65536;
constexpr std::size_t kMacBytes = 12;
constexpr std::size_t kTagBytes = 4;
// How long a transmit time may take to come back (the kernel stamps as the frame leaves).
constexpr int kStampWaitMs = 5;

std::int64_t ns_of(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

}  // namespace

// A frame whose sender left its checksum to the device (a veth passes the offload on) gets it
// here, as a device puts it in before the wire: the engine and whatever is beyond see the frame as
// the wire carries it. The field holds the pseudo-header's sum; the one's complement of the sum
// from csum_start to the end goes in its place (0 is sent as 0xFFFF, which UDP needs). A
// segmentation-offloaded frame is passed on as it came, for the receiving kernel to cut.
void complete_checksum(PortFrame& frame) {
  OffloadHeader& o = frame.offload;
  if ((o.flags & kNeedsChecksum) == 0 || o.gso_type != 0) {
    return;
  }
  const std::size_t start = o.csum_start;
  const std::size_t field = start + o.csum_offset;
  if (start >= frame.bytes.size() || field + 2 > frame.bytes.size()) {
    return;  // not a place in this frame: left for the receiving kernel
  }
  std::uint16_t sum = svc::inetChecksum(std::span<const std::uint8_t>(frame.bytes).subspan(start));
  if (sum == 0) {
    sum = 0xFFFF;
  }
  plat::put_be16(&frame.bytes[field], sum);
  o = OffloadHeader{};
}

bool PacketPort::open(const std::string& ifname) {
  const unsigned index = if_nametoindex(ifname.c_str());
  if (index == 0) {
    return false;
  }
  plat::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!fd) {
    return false;
  }
  const int on = 1;
  // Software transmit times are asked for per frame; these flags only say how they come back.
  const unsigned report = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  const int send_buffer = 4 << 20;  // a burst of every client's Sync and Follow_Up
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0 ||
      setsockopt(fd.get(), SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &report, sizeof report) != 0) {
    return false;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(index);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  packet_mreq promisc{};
  promisc.mr_ifindex = static_cast<int>(index);
  promisc.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) != 0) {
    return false;
  }
  fd_ = std::move(fd);
  buffer_.resize(sizeof(OffloadHeader) + kMaxFrame + kTagBytes);
  return true;
}

bool PacketPort::receive(PortFrame& frame) {
  for (;;) {
    sockaddr_ll from{};
    iovec iov{buffer_.data(), buffer_.size() - kTagBytes};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      drop_stale_stamps();
      return false;
    }
    if (from.sll_pkttype == PACKET_OUTGOING || static_cast<std::size_t>(n) < sizeof(OffloadHeader) + kMacBytes ||
        static_cast<std::size_t>(n) > iov.iov_len) {
      continue;  // our own sends, and what cannot be a whole frame
    }
    std::memcpy(&frame.offload, buffer_.data(), sizeof frame.offload);
    frame.bytes.assign(buffer_.begin() + sizeof(OffloadHeader), buffer_.begin() + n);
    frame.rx_realtime_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        frame.rx_realtime_ns = ns_of(ts);
      } else if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
        tpacket_auxdata aux{};
        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
        if ((aux.tp_status & TP_STATUS_VLAN_VALID) != 0) {
          const std::uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : ETH_P_8021Q;
          const std::uint8_t tag[kTagBytes] = {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
                                               static_cast<std::uint8_t>(aux.tp_vlan_tci >> 8),
                                               static_cast<std::uint8_t>(aux.tp_vlan_tci)};
          frame.bytes.insert(frame.bytes.begin() + kMacBytes, tag, tag + kTagBytes);
          if ((frame.offload.flags & kNeedsChecksum) != 0) {
            frame.offload.csum_start = static_cast<std::uint16_t>(frame.offload.csum_start + kTagBytes);
          }
        }
      }
    }
    complete_checksum(frame);
    if (frame.rx_realtime_ns == 0) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      frame.rx_realtime_ns = ns_of(ts);
    }
    return true;
  }
}

bool PacketPort::forward(const PortFrame& frame) { return send_with(frame.offload, frame.bytes, false); }

bool PacketPort::send(std::span<const std::uint8_t> frame, std::int64_t* tx_realtime_ns) {
  if (tx_realtime_ns == nullptr) {
    return send_with(OffloadHeader{}, frame, false);
  }
  *tx_realtime_ns = 0;
  if (!send_with(OffloadHeader{}, frame, true)) {
    return false;
  }
  *tx_realtime_ns = tx_stamp();
  return true;
}

bool PacketPort::send_with(const OffloadHeader& offload, std::span<const std::uint8_t> frame, bool stamp) {
  iovec iov[2] = {{const_cast<OffloadHeader*>(&offload), sizeof offload},
                  {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))] = {};
  if (stamp) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SO_TIMESTAMPING;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint32_t));
    const std::uint32_t flags = SOF_TIMESTAMPING_TX_SOFTWARE;
    std::memcpy(CMSG_DATA(c), &flags, sizeof flags);
  }
  return sendmsg(fd_.get(), &msg, 0) == static_cast<ssize_t>(sizeof offload + frame.size());
}

std::int64_t PacketPort::tx_stamp() {
  pollfd p{fd_.get(), 0, 0};
  if (poll(&p, 1, kStampWaitMs) <= 0 || (p.revents & POLLERR) == 0) {
    return 0;
  }
  alignas(cmsghdr) char control[512];
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
    return 0;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
      scm_timestamping stamps{};
      std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
      return ns_of(stamps.ts[0]);
    }
  }
  return 0;
}

void PacketPort::drop_stale_stamps() {
  alignas(cmsghdr) char control[512];
  for (;;) {
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      return;
    }
  }
}

}  // namespace peemu
