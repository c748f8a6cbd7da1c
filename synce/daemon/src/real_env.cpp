/*
 * Carries raw Ethernet frames of one EtherType for ports 0 and 1, and builds the environment
 * object that the daemon's main hands on. A port must be opened before frames can pass: until
 * then, and again after close, send and receive return -1 for it. wait reports which open ports
 * have a frame queued, and receive then takes it without blocking. Both arrays of the link are
 * indexed by port number.
 */
#include "synce/real_env.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "synce/esmc_frame.h"

namespace synce {

namespace {

bool validPort(int port) { return port == 0 || port == 1; }

// IFNAMSIZ is 16, so a 15-character name fits and a 16-character one is refused; the zero fill
// leaves the terminator in place.
bool copyName(const std::string& name, char (&out)[IFNAMSIZ]) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return false;
  }
  std::memset(out, 0, sizeof out);
  std::memcpy(out, name.data(), name.size());
  return true;
}

}  // namespace

bool RawEsmcLink::macAddress(const std::string& ifaceName, std::array<std::uint8_t, 6>& mac) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return false;
  }
  // Interface indexes 1, 2, 3 ... are named until the port's name comes up; the search ends
  // without result at the first index the system does not know.
  for (int index = 1;; ++index) {
    ifreq req{};
    req.ifr_ifindex = index;
    if (::ioctl(fd.get(), SIOCGIFNAME, &req) != 0) {
      return false;
    }
    req.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ifaceName != req.ifr_name) {
      continue;
    }
    // The name filled in by the previous call selects the interface here; the answer overwrites
    // the union that held the index.
    if (::ioctl(fd.get(), SIOCGIFHWADDR, &req) != 0) {
      return false;
    }
    std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, mac.size());
    return true;
  }
}

int RawEsmcLink::open(int port, const std::string& ifaceName) {
  if (!validPort(port)) {
    return -1;
  }
  plat::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEsmcEtherType)));
  if (!fd) {
    std::fprintf(stderr, "PORTITF: Can't create raw socket\n");
    return -1;
  }
  ifreq req{};
  if (!copyName(ifaceName, req.ifr_name)) {
    std::fprintf(stderr, "PORTITF: Can't get interface name\n");
    return -1;
  }
  if (::ioctl(fd.get(), SIOCGIFINDEX, &req) != 0) {
    std::fprintf(stderr, "PORTITF: Can't get interface index\n");
    return -1;
  }
  const int ifIndex = req.ifr_ifindex;
  sockaddr_ll local{};
  local.sll_family = AF_PACKET;
  local.sll_protocol = htons(kEsmcEtherType);
  // Ties the socket to this one interface; index 0 would match every interface.
  local.sll_ifindex = ifIndex;
  local.sll_pkttype = PACKET_MULTICAST;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "PORTITF: Can't bind socket\n");
    return -1;
  }
  // The kernel drops this membership when the socket closes, so close needs no step to leave the
  // group.
  packet_mreq membership{};
  membership.mr_ifindex = ifIndex;
  membership.mr_type = PACKET_MR_MULTICAST;
  membership.mr_alen = kSlowProtocolsAddress.size();
  std::memcpy(membership.mr_address, kSlowProtocolsAddress.data(), kSlowProtocolsAddress.size());
  if (::setsockopt(fd.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    std::fprintf(stderr, "Multicast: Can't add multicast membership. Errno: %s\n", std::strerror(errno));
    return -1;
  }
  // Stored only after every step has succeeded, so a failed open leaves the port's earlier socket
  // and index as they were.
  sockets_[port] = std::move(fd);
  ifIndex_[port] = ifIndex;
  return 0;
}

void RawEsmcLink::close(int port) {
  if (validPort(port)) {
    sockets_[port].reset();
  }
}

ssize_t RawEsmcLink::send(int port, std::span<const std::uint8_t> frame) {
  if (!validPort(port) || !sockets_[port]) {
    return -1;
  }
  // The port's transmit address: the family and the interface, nothing else.
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = ifIndex_[port];
  return ::sendto(sockets_[port].get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
}

// Only watched, open ports get a slot, and ports maps a slot back to its port: with port 1 alone
// open, slot 0 holds its socket and sets readable[1].
int RawEsmcLink::wait(const std::array<bool, 2>& watch, int timeoutMs, std::array<bool, 2>& readable) {
  pollfd fds[2];
  int ports[2];
  nfds_t n = 0;
  for (int port = 0; port < 2; ++port) {
    readable[port] = false;
    if (watch[port] && sockets_[port]) {
      fds[n] = pollfd{sockets_[port].get(), POLLIN, 0};
      ports[n] = port;
      ++n;
    }
  }
  // With nothing to poll, the call still waits instead of returning at once.
  if (n == 0) {
    plat::sleep_ms(timeoutMs);
    return 0;
  }
  const int rc = ::poll(fds, n, plat::scaled_ms(timeoutMs));
  // Timeout gives 0 and an error -1, both with readable all false.
  if (rc <= 0) {
    return rc;
  }
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if ((fds[i].revents & POLLIN) != 0) {
      readable[ports[i]] = true;
      ++ready;
    }
  }
  return ready;
}

ssize_t RawEsmcLink::receive(int port, std::span<std::uint8_t> out) {
  if (!validPort(port) || !sockets_[port]) {
    return -1;
  }
  // An empty queue gives -1 with EAGAIN; a frame longer than out is cut to its size.
  return ::recv(sockets_[port].get(), out.data(), out.size(), MSG_DONTWAIT);
}

// Members are built in declaration order, so env_, which uses the other two objects, must stay
// declared last; it is also destroyed first.
RealEnv::RealEnv()
    : ticks_(std::make_unique<CardTickSource>()),
      link_(std::make_unique<RawEsmcLink>()),
      env_(std::make_unique<SsmdEnv>(SsmdEnv{svc::istateParamSource(), *ticks_, *link_})) {}

RealEnv::~RealEnv() = default;

}  // namespace synce
