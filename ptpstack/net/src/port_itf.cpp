#include "ptpnet/port_itf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"

namespace {

constexpr std::uint32_t kDebugError = PTP2_DEBUG_ERROR | PTP2_DEBUG_PORT_ITF;  // 0xE0000800
constexpr std::uint32_t kDebugInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_PORT_ITF;    // 0x40000800
constexpr std::int64_t kIdlePauseMs = 50;   // ticks off, or the queue refused a frame
constexpr std::int64_t kPacingPauseMs = 5;  // whenever the frame count is a multiple of 10
constexpr int kWaitMs = 1000;               // one epoll wait; bounds the stop latency
constexpr std::uint16_t kNoSlot = PTP2_PORT_ITF_SLOTS;

PTP2_PortItf_T itf{};
// No descriptor is open before init: every handle starts at -1.
[[maybe_unused]] const bool itfCleared = [] {
  for (unsigned i = 0; i < PTP2_PORT_ITF_SLOTS; ++i) {
    itf.generalSocket[i] = -1;
    itf.eventSocket[i] = -1;
  }
  itf.epollSet = -1;
  return true;
}();

std::array<epoll_event, PTP2_PORT_ITF_MAX_EVENTS> readyEvents;

// The system's interface index of each open slot's interface, found when the slot's sockets
// are opened, so a send need not ask the system every time. Only the dispatcher thread sends;
// init and close (and a change of the lookup) empty it.
struct SendRoute {
  char name[IFNAMSIZ];
  unsigned index;  // 0: not known
};
std::array<SendRoute, PTP2_PORT_ITF_SLOTS> sendRoutes{};

void forgetSendRoutes() { sendRoutes.fill(SendRoute{}); }

void rememberSendRoute(unsigned slot, const char* name, unsigned index) {
  SendRoute& r = sendRoutes[slot];
  std::snprintf(r.name, sizeof r.name, "%s", name);
  r.index = index;
}

ptp2::net::IfaceLookup systemLookup;
std::atomic<ptp2::net::IfaceLookup*> installedLookup{nullptr};
std::atomic<ptp2::net::DscpSource> dscpSource{nullptr};

ptp2::net::IfaceLookup& lookup() {
  ptp2::net::IfaceLookup* l = installedLookup.load();
  return l != nullptr ? *l : systemLookup;
}

// Plain progress lines of the daemon's debug mode.
void progress(const char* line) {
  if (debugMode() != 0) {
    std::printf("%s\n", line);
  }
}

void closeSocket(int& sock) {
  if (sock >= 0) {
    ::close(sock);
  }
  sock = -1;
}

[[noreturn]] void fatal() {
  itf.stopRequest.store(1);
  for (unsigned i = 0; i < PTP2_PORT_ITF_SLOTS; ++i) {
    if (itf.slotOpen[i] != 0) {
      closeSocket(itf.generalSocket[i]);
      closeSocket(itf.eventSocket[i]);
    }
  }
  std::fprintf(stderr, "Error: Port receiver thread clean up, abort\n");
  std::fflush(stdout);
  std::exit(255);
}

void readMacAddress() {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot create socket\n");
    fatal();
  }
  // When the query fails the previous address stays (zeros at start).
  std::uint8_t mac[6];
  if (lookup().hardwareAddress(sock, ptpIfaceName(), mac)) {
    std::memcpy(itf.macAddress, mac, sizeof mac);
  }
  ::close(sock);
}

void openSlot(unsigned slot, std::span<const std::uint8_t, 16> address, const char* name) {
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot convert IPv6 address from binary to ascii.\n");
    fatal();
  }
  itf.generalSocket[slot] = PTP2_PortItf_T_openSocket(address, name, PTP2_PORT_ITF_GENERAL_PORT, nullptr);
  if (itf.generalSocket[slot] < 0) {
    itf.generalSocket[slot] = -1;
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot create socket for PTP general port.\n");
    fatal();
  }
  itf.eventSocket[slot] = PTP2_PortItf_T_openSocket(address, name, PTP2_PORT_ITF_EVENT_PORT, nullptr);
  if (itf.eventSocket[slot] < 0) {
    itf.eventSocket[slot] = -1;
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot create socket for PTP event port.\n");
    fatal();
  }
  if (debugMode() != 0) {
    std::printf(
        "PORTITF: successfully created event and general sockets bound to unicast interface index: %d, "
        "name: %s, ip: %s\n",
        static_cast<int>(slot), name, text);
  }
  rememberSendRoute(slot, name, lookup().indexOf(name));
  if (PTP2_PortItf_T_epollAdd(itf.epollSet, itf.generalSocket[slot], EPOLLIN) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot add general socket to Q\n");
    fatal();
  }
  if (PTP2_PortItf_T_epollAdd(itf.epollSet, itf.eventSocket[slot], EPOLLIN) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot add event socket to Q\n");
    fatal();
  }
}

void openSlots() {
  char name[IFNAMSIZ];
  std::array<std::uint8_t, 16> address{};
  if (reflectorMode() != 0) {
    // A reflector serves on the PTP interface in use only.
    itf.slotOpen[1] = 0;
    if (getIfaceIpAddr(0, address) == 0 && getIfaceName(0, name) == 0) {
      name[IFNAMSIZ - 1] = '\0';
      itf.slotOpen[1] = 1;
      openSlot(1, address, name);
    }
    return;
  }
  for (unsigned slot = 1; slot < PTP2_PORT_ITF_SLOTS; ++slot) {
    auto index = static_cast<std::uint16_t>(slot);
    if (getIfaceIpAddr(index, address) == 0 && getIfaceName(index, name) == 0) {
      name[IFNAMSIZ - 1] = '\0';
      itf.slotOpen[slot] = 1;
      openSlot(slot, address, name);
    } else {
      itf.slotOpen[slot] = 0;
    }
  }
}

std::uint16_t slotOf(int sock) {
  for (unsigned i = 0; i < PTP2_PORT_ITF_SLOTS; ++i) {
    if ((itf.generalSocket[i] >= 0 && itf.generalSocket[i] == sock) ||
        (itf.eventSocket[i] >= 0 && itf.eventSocket[i] == sock)) {
      return static_cast<std::uint16_t>(i);
    }
  }
  return kNoSlot;
}

void receiveOne(int sock, std::uint16_t slot) {
  if (slot >= PTP2_PORT_ITF_SLOTS) {
    PTP2_DEBUG(kDebugError, "PORTITF: interface index error\n");
    return;
  }
  std::array<std::uint8_t, PTP2_PORT_ITF_RX_BUFFER> buffer;
  sockaddr_in6 from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = ::recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Can't receive data\n");
    return;
  }
  ptp2::net::deliverDatagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from, slot);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hooks and accessors

namespace ptp2::net {

unsigned IfaceLookup::indexOf(const char* name) { return ::if_nametoindex(name); }

bool IfaceLookup::hardwareAddress(int sock, const char* name, std::uint8_t (&mac)[6]) {
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFHWADDR, &req) != 0) {
    return false;
  }
  std::memcpy(mac, req.ifr_hwaddr.sa_data, sizeof mac);
  return true;
}

void setIfaceLookup(IfaceLookup* l) {
  installedLookup.store(l);
  forgetSendRoutes();
}

void setDscpSource(DscpSource source) { dscpSource.store(source); }

const PTP2_PortItf_T& portItf() { return itf; }

void deliverDatagram(std::span<const std::uint8_t> datagram, const sockaddr_in6& from, std::uint16_t slot) {
  if (slot >= PTP2_PORT_ITF_SLOTS) {
    PTP2_DEBUG(kDebugError, "PORTITF: interface index error\n");
    return;
  }
  PortAddress source{};
  source.networkProtocol = 2;
  source.addressLength = 16;
  std::memcpy(source.address, from.sin6_addr.s6_addr, sizeof source.address);

  auto* copy = static_cast<std::uint8_t*>(std::malloc(datagram.size()));
  if (copy == nullptr && !datagram.empty()) {
    PTP2_DEBUG(kDebugError, "PORTITF: Can't allocate memory!!\n");
    return;
  }
  if (!datagram.empty()) {
    std::memcpy(copy, datagram.data(), datagram.size());
  }

  std::uint32_t type = slot == 0 ? PTP2_ENV_EVENT_FRAME : PTP2_ENV_EVENT_UNICAST_FRAME;
  if (PTP2_Api_isRunning() == 1) {
    PTP2_EnvEvent_T event;
    PTP2_EnvEvent_T_init(&event, type);
    auto length = static_cast<std::uint32_t>(datagram.size());
    event.message.length = length;
    event.message.dataLength = length;
    event.message.buffer = copy;
    event.message.data = copy;
    event.message.address = source;
    event.id = slot;
    if (PTP2_Api_postEvent(&event, 1) == 0) {
      std::free(copy);
      plat::sleep_ms(kIdlePauseMs);
    }
    PTP2_DEBUG(kDebugInfo, "PORTITF: Received frame on interface index %d\n", static_cast<int>(slot));
  } else {
    std::free(copy);
    PTP2_DEBUG(kDebugInfo, "PORTITF: Received frame but the port is disabled\n");
  }
}

}  // namespace ptp2::net

// ---------------------------------------------------------------------------------------------
// Sockets and the epoll set

int PTP2_PortItf_T_openSocket(std::span<const std::uint8_t, 16> address, const char* ifName, std::uint16_t port,
                              sockaddr_in6* out) {
  int sock = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (sock < 0) {
    progress("PORTITF: failed to create socket.");
    return -1;
  }
  int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(sock);
    progress("PORTITF: failed to set socket to non-blocking.");
    return -2;
  }
  int on = 1;
  if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(sock);
    progress("PORTITF: failed to set socket option SO_REUSEADDR.");
    return -3;
  }
  if (debugMode() != 0) {
    std::printf("Port Interface: Trying to bind to interface name: %s\n", ifName);
  }
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(port);
  local.sin6_flowinfo = 0;
  std::memcpy(local.sin6_addr.s6_addr, address.data(), 16);
  local.sin6_scope_id = lookup().indexOf(ifName);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(sock);
    progress("PORTITF: failed to bind socket.");
    return -4;
  }
  if (out != nullptr) {
    *out = local;
  }
  return sock;
}

int PTP2_PortItf_T_joinMulticast(int sock, const sockaddr_in6* group) {
  unsigned index = lookup().indexOf(ptpIfaceName());
  if (index == 0) {
    std::fprintf(stderr, "Multicast: failed to find interface index for %s\n", ptpIfaceName());
    return -3;
  }
  ipv6_mreq membership{};
  membership.ipv6mr_multiaddr = group->sin6_addr;
  membership.ipv6mr_interface = index;
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) != 0) {
    std::fprintf(stderr, "Multicast: Can't add membership\n");
    return -4;
  }
  int loop = 0;
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    std::fprintf(stderr, "Multicast: Can't disable loopback\n");
    return -5;
  }
  int hops = itf.hopLimit;
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) {
    std::fprintf(stderr, "Multicast: Can't set hops\n");
    return -6;
  }
  if (::setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
    std::fprintf(stderr, "Multicast: Can't set multicast interface index\n");
    return -7;
  }
  return 0;
}

int PTP2_PortItf_T_epollCreate(int size) { return ::epoll_create(size); }

int PTP2_PortItf_T_epollAdd(int set, int sock, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = sock;
  return ::epoll_ctl(set, EPOLL_CTL_ADD, sock, &ev);
}

int PTP2_PortItf_T_epollRemove(int set, int sock) { return ::epoll_ctl(set, EPOLL_CTL_DEL, sock, nullptr); }

// ---------------------------------------------------------------------------------------------
// Life cycle

void PTP2_PortItf_T_init() {
  for (std::uint8_t& open : itf.slotOpen) {
    open = 0;
  }
  forgetSendRoutes();
  readMacAddress();

  std::uint16_t count = 0;
  getIfaceCount(&count);
  itf.epollSet = PTP2_PortItf_T_epollCreate(count);
  if (itf.epollSet < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Can't create epol Q \n");
    fatal();
  }
  openSlots();

  ptp2::net::DscpSource source = dscpSource.load();
  PTP2_PortItf_T_setDscp(source != nullptr ? source() : PTP2_ClockItf_T_getDscp());
  PTP2_PortItf_T_setHopLimit(itf.hopLimit);

  itf.stopRequest.store(0);
  if (!plat::start_thread(
          "PTP2_PortItf_T_receiveThread", PTP2_PORT_ITF_PRIORITY, [] { PTP2_PortItf_T_receiveThread(); },
          /*detached=*/false, &itf.receiveThread)) {
    std::fprintf(stderr, "Can't create PTP network receiver thread, abort\n");
    PTP2_DEBUG(kDebugError, "PORTITF: Can't create PTP network receiver thread, abort\n");
    fatal();
  }
  itf.threadStarted = true;
}

void PTP2_PortItf_T_reinit() {}

void PTP2_PortItf_T_close() {
  itf.stopRequest.store(1);
  if (itf.threadStarted) {
    pthread_join(itf.receiveThread, nullptr);
    itf.threadStarted = false;
  }
  // The thread has ended: nothing reads the table any more. Slots are marked closed so that a
  // late send cannot reach a descriptor number the process has since reused.
  for (unsigned i = 0; i < PTP2_PORT_ITF_SLOTS; ++i) {
    if (itf.slotOpen[i] == 0) {
      continue;
    }
    PTP2_PortItf_T_epollRemove(itf.epollSet, itf.generalSocket[i]);
    closeSocket(itf.generalSocket[i]);
    if (itf.eventSocket[i] > 0) {
      PTP2_PortItf_T_epollRemove(itf.epollSet, itf.eventSocket[i]);
      closeSocket(itf.eventSocket[i]);
    }
    itf.slotOpen[i] = 0;
  }
  forgetSendRoutes();
  closeSocket(itf.epollSet);
}

void PTP2_PortItf_T_receiveThread() {
  // The priority is asked for when the thread starts; where the system refuses it the thread
  // runs with normal scheduling and the platform logs one line.
  while (itf.stopRequest.load() == 0) {
    if (PTP2_Api_isTickEnabled() != 0) {
      int n = ::epoll_wait(itf.epollSet, readyEvents.data(), PTP2_PORT_ITF_MAX_EVENTS, plat::scaled_ms(kWaitMs));
      if (n < 0 && errno != EINTR) {
        PTP2_DEBUG(kDebugError, "PORTITF: Epol wait. Errno: %s\n", std::strerror(errno));
      }
      for (int i = 0; i < n; ++i) {
        int sock = readyEvents[static_cast<std::size_t>(i)].data.fd;
        receiveOne(sock, slotOf(sock));
        itf.receivedFrames.fetch_add(1);
      }
    } else {
      plat::sleep_ms(kIdlePauseMs);
    }
    if (itf.receivedFrames.load() % 10 == 0) {
      plat::sleep_ms(kPacingPauseMs);
    }
  }
  if (debugMode() != 0) {
    std::printf("Port Receive thread finished \n");
  }
}

// ---------------------------------------------------------------------------------------------
// Settings

int PTP2_PortItf_T_setDscp(std::uint8_t value) {
  itf.trafficClass = value;
  int tclass = value;
  for (unsigned i = 0; i < PTP2_PORT_ITF_SLOTS; ++i) {
    if (itf.slotOpen[i] == 0) {
      continue;
    }
    int slot = static_cast<int>(i);
    if (::setsockopt(itf.generalSocket[i], IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0) {
      const char* error = std::strerror(errno);
      plat::log_msg(LOG_ERR,
                    "PORTITF: Can't set new dscp value %d on general socket on interface index %d. Error: %s\n", tclass,
                    slot, error);
      PTP2_DEBUG(kDebugError,
                 "PORTITF: Can't set new dscp value %d on general socket on interface index %d. Error: %s\n", tclass,
                 slot, error);
      return -1;
    }
    if (::setsockopt(itf.eventSocket[i], IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass) != 0) {
      const char* error = std::strerror(errno);
      plat::log_msg(LOG_ERR, "PORTITF: Can't set new dscp value %d on event socket on interface index %d. Error: %s\n",
                    tclass, slot, error);
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new dscp value %d on event socket on interface index %d. Error: %s\n",
                 tclass, slot, error);
      return -1;
    }
  }
  return 0;
}

int PTP2_PortItf_T_setHopLimit(std::uint8_t value) {
  itf.hopLimit = value;
  int hops = value;
  for (unsigned i = 1; i < PTP2_PORT_ITF_SLOTS; ++i) {
    if (itf.slotOpen[i] == 0) {
      continue;
    }
    if (::setsockopt(itf.generalSocket[i], IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new HOPS value on general socket\n");
      return -1;
    }
    if (::setsockopt(itf.eventSocket[i], IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Can't set new HOPS value on event socket\n");
      return -1;
    }
  }
  return 0;
}

void PTP2_PortItf_T_storeHopLimit(std::uint8_t value) { itf.hopLimit = value; }

void PTP2_PortItf_T_getHopLimit(std::uint8_t* out) { *out = itf.hopLimit; }

void PTP2_PortItf_T_getMacAddress(std::uint8_t* out) { std::memcpy(out, itf.macAddress, sizeof itf.macAddress); }

void PTP2_PortItf_T_setVlanMode(std::uint8_t flag) { itf.vlanMode = flag != 0 ? 1 : 0; }

std::uint8_t PTP2_PortItf_T_isVlanMode() { return itf.vlanMode; }

std::uint16_t PTP2_PortItf_T_getReceivedFrames() { return itf.receivedFrames.load(); }

void PTP2_PortItf_T_clearReceivedFrames() { itf.receivedFrames.store(0); }

// ---------------------------------------------------------------------------------------------
// Sending

namespace {

void sendMulticast(std::uint16_t port, const PTP2_Message* msg) {
  bool event = msg->messageType == PTP2_MSG_SYNC || msg->messageType == PTP2_MSG_DELAY_REQ;
  int sock = event ? itf.eventSocket[0] : itf.generalSocket[0];
  const sockaddr_in6& dest = event ? itf.multicastEventDest : itf.multicastGeneralDest;
  ssize_t sent = ::sendto(sock, msg->data, msg->dataLength, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  if (sent < 0) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: Could not send data on port %d\n", static_cast<int>(port));
  }
}

}  // namespace

void PTP2_PortItf_T_send(std::uint16_t port, const PTP2_Message* msg, std::uint16_t ifIndex) {
  if (msg == nullptr) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: PTP2_Message * msg == NULL\n");
    return;
  }
  if (msg->dataLength < PTP2_PORT_ITF_MIN_LENGTH || msg->dataLength > PTP2_PORT_ITF_MAX_LENGTH) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: PTP message length out of range \n");
    return;
  }
  if (ifIndex == 0) {
    sendMulticast(port, msg);
    return;
  }
  if (msg->messageType <= PTP2_MSG_PDELAY_RESP) {
    PTP2_DEBUG(kDebugError, "PORTITF: Can't send event messages\n");
    return;
  }
  char name[IFNAMSIZ];
  if (ifIndex >= PTP2_PORT_ITF_SLOTS || getIfaceName(ifIndex, name) != 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot get interface name\n");
    return;
  }
  name[IFNAMSIZ - 1] = '\0';
  SendRoute& route = sendRoutes[ifIndex];
  const bool remembered = route.index != 0 && std::strncmp(route.name, name, sizeof route.name) == 0;
  unsigned index = remembered ? route.index : lookup().indexOf(name);
  if (index == 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot get interface index\n");
    return;
  }
  if (itf.slotOpen[ifIndex] == 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send data\n");
    return;
  }
  sockaddr_in6 dest{};
  dest.sin6_family = AF_INET6;
  dest.sin6_port = htons(PTP2_PORT_ITF_GENERAL_PORT);
  dest.sin6_flowinfo = 0;
  std::memcpy(dest.sin6_addr.s6_addr, msg->address.address, 16);
  dest.sin6_scope_id = index;

  // The message, then two zero octets; the header's messageLength keeps the message's length.
  std::array<std::uint8_t, PTP2_PORT_ITF_MAX_LENGTH + PTP2_PORT_ITF_TRAILER> datagram{};
  std::size_t length = msg->dataLength + PTP2_PORT_ITF_TRAILER;
  std::memcpy(datagram.data(), msg->data, msg->dataLength);

  ssize_t sent = ::sendto(itf.generalSocket[ifIndex], datagram.data(), length, 0,
                          reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  if (!remembered) {
    rememberSendRoute(ifIndex, name, index);
  } else if (sent < 0) {
    // The interface may have gone or come back under another index since it was remembered:
    // ask the system again, as a send without the remembered index would have.
    const unsigned now = lookup().indexOf(name);
    route.index = now;
    if (now == 0) {
      PTP2_DEBUG(kDebugError, "PORTITF: Cannot get interface index\n");
      return;
    }
    if (now != index) {
      dest.sin6_scope_id = now;
      sent = ::sendto(itf.generalSocket[ifIndex], datagram.data(), length, 0, reinterpret_cast<const sockaddr*>(&dest),
                      sizeof dest);
    }
  }
  if (sent < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send data\n");
  } else if (static_cast<std::size_t>(sent) < length) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot send all data\n");
  } else if (PTP2_Debug_isEnabled(kDebugInfo)) {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, dest.sin6_addr.s6_addr, text, sizeof text);
    PTP2_DEBUG(kDebugInfo, "PORTITF: Send data successfully to %s\n", text);
  }
}
