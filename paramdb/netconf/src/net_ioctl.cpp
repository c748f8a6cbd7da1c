/*
 * Carries out interface requests on the kernel, each over a datagram socket opened for that one
 * call, so calls share no descriptor. Most changes first pass left_alone, which on a simulated
 * card that may not touch the network logs them and lets them be reported as done; reads skip that
 * check. Broadcast frames leave through a FrameSocket that the caller owns: a packet socket, or
 * one that drops what it is given.
 */
#include "paramdb/net_ioctl.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/ethdrv.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

plat::UniqueFd inet_socket() { return plat::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// Copies the name without its terminator, so the caller must pass a zeroed ifreq. One byte has to
// stay free for the NUL: with IFNAMSIZ at 16, a name of 15 characters fits and one of 16 is
// refused.
bool fill_name(ifreq& req, const std::string& ifname) {
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
    return false;
  }
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  return true;
}

// One request on an interface through a datagram socket of its own.
int if_request(unsigned long request, const std::string& ifname, ifreq& req) {
  plat::UniqueFd s = inet_socket();
  if (!s || !fill_name(req, ifname)) {
    return -1;
  }
  return ::ioctl(s.get(), request, &req) == 0 ? 0 : -1;
}

// A simulated card outside a network namespace of its own leaves the PC's interfaces alone: the
// change is logged and reported done, so the card goes on as it would with its own ports.
bool left_alone(const char* what, const std::string& ifname) {
  if (plat::may_change_network()) {
    return false;
  }
  plat::log_msg(plat::kLogLocal4Debug, "simulated card in the machine's own network: %s on %s not applied", what,
                ifname.c_str());
  return true;
}

// Owns the packet descriptor, which closes together with the object.
class PacketSocket : public FrameSocket {
 public:
  explicit PacketSocket(plat::UniqueFd fd) : fd_(std::move(fd)) {}
  int send_broadcast(unsigned ifindex, std::span<const std::uint8_t> frame) override {
    // The raw socket sends the Ethernet header the caller built into the frame; this address
    // mainly tells the kernel which interface to use.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(ifindex);
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    const ssize_t n =
        ::sendto(fd_.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A short send counts as a failure, just like an error from sendto.
    return n == static_cast<ssize_t>(frame.size()) ? 0 : -1;
  }

 private:
  plat::UniqueFd fd_;
};

// Frames of a simulated card that may not send on the PC's interfaces.
class DiscardSocket : public FrameSocket {
 public:
  int send_broadcast(unsigned, std::span<const std::uint8_t>) override { return 0; }
};

}  // namespace

int SystemNetIoctl::get_ipv4(unsigned long request, const std::string& ifname, std::uint32_t* addr) {
  ifreq req{};
  req.ifr_addr.sa_family = AF_INET;
  // On failure *addr keeps what the caller put there.
  if (if_request(request, ifname, req) != 0) {
    return -1;
  }
  sockaddr_in a{};
  // Copied rather than read through a cast pointer, which keeps clear of the aliasing rules. The
  // address stays in network byte order all the way to the caller.
  std::memcpy(&a, &req.ifr_addr, sizeof a);
  *addr = a.sin_addr.s_addr;
  return 0;
}

int SystemNetIoctl::set_ipv4(unsigned long request, const std::string& ifname, std::uint32_t addr) {
  // Comes before the name is looked at, so a simulated card gets 0 here even for a name that
  // fill_name would refuse.
  if (left_alone("address change", ifname)) {
    return 0;
  }
  ifreq req{};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  std::memcpy(&req.ifr_addr, &a, sizeof a);
  return if_request(request, ifname, req);
}

int SystemNetIoctl::get_hwaddr(const std::string& ifname, std::uint8_t mac[6]) {
  ifreq req{};
  if (if_request(SIOCGIFHWADDR, ifname, req) != 0) {
    return -1;
  }
  std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

int SystemNetIoctl::get_flags(const std::string& ifname, std::uint16_t* flags) {
  ifreq req{};
  if (if_request(SIOCGIFFLAGS, ifname, req) != 0) {
    return -1;
  }
  *flags = static_cast<std::uint16_t>(req.ifr_flags);
  return 0;
}

int SystemNetIoctl::set_flags(const std::string& ifname, std::uint16_t flags) {
  if (left_alone("flags change", ifname)) {
    return 0;
  }
  ifreq req{};
  // ifr_flags is a signed short. The cast carries the same 16 bits that get_flags hands out, so a
  // value read there can be changed and written back.
  req.ifr_flags = static_cast<short>(flags);
  return if_request(SIOCSIFFLAGS, ifname, req);
}

int SystemNetIoctl::vlan(const VlanRequest& r) {
  if (left_alone("VLAN request", r.device)) {
    return 0;
  }
  vlan_ioctl_args args{};
  // The zeroed args supply the terminator, so a name that fills device1 completely is refused
  // rather than cut.
  if (r.device.empty() || r.device.size() >= sizeof args.device1) {
    return -1;
  }
  args.cmd = r.cmd;
  std::memcpy(args.device1, r.device.data(), r.device.size());
  // u is a union, so only the member that belongs to the command may be written; setting both
  // would overwrite the first.
  if (r.cmd == SET_VLAN_EGRESS_PRIORITY_CMD) {
    args.u.skb_priority = r.arg;
    args.vlan_qos = r.vlan_qos;
  } else {
    args.u.VID = static_cast<int>(r.arg);
  }
  plat::UniqueFd s = inet_socket();
  return s && ::ioctl(s.get(), SIOCSIFVLAN, &args) == 0 ? 0 : -1;
}

int SystemNetIoctl::write_private_byte(const std::string& ifname, unsigned long request, std::uint8_t value) {
  // Goes by the card root, not by left_alone: with a root set, the value is handed to plat::ethdrv
  // and no ioctl is made.
  if (!plat::card_root().empty()) {
    return plat::ethdrv::write_word(ifname.c_str(), request, value);
  }
  ifreq req{};
  std::uint8_t byte = value;
  // The kernel gets a pointer to this local byte, which works because the ioctl is finished before
  // the function returns.
  req.ifr_data = reinterpret_cast<char*>(&byte);
  return if_request(request, ifname, req);
}

std::vector<IfaceEntry> SystemNetIoctl::interfaces() {
  std::vector<IfaceEntry> out;
  struct if_nameindex* list = ::if_nameindex();
  // A failed listing looks the same to the caller as a machine without interfaces.
  if (list == nullptr) {
    return out;
  }
  // The array ends with an entry of index 0 and a null name. The names are copied into the result
  // because the list is freed below.
  for (const struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
    out.push_back(IfaceEntry{p->if_index, p->if_name});
  }
  ::if_freenameindex(list);
  return out;
}

std::unique_ptr<FrameSocket> SystemNetIoctl::open_frame_socket() {
  // Hands out a working socket rather than null, since null means failure to the caller; the
  // sender then goes through its usual steps and pauses.
  if (left_alone("frame sends", "any interface")) {
    return std::make_unique<DiscardSocket>();
  }
  plat::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!fd) {
    return nullptr;
  }
  const int on = 1;
  // Linux refuses broadcast sends on many socket types without this option. On failure the
  // descriptor closes as fd goes out of scope.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return nullptr;
  }
  return std::make_unique<PacketSocket>(std::move(fd));
}

}  // namespace paramdb
