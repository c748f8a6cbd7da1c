#include "ptpnet/port_itf.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread.h"
#include "port_shared.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"

namespace {

using ptp2::net::detail::kDebugError;
using ptp2::net::detail::kDebugInfo;

constexpr std::int64_t kIdlePauseMs = 50;  // ticks off, or the queue refused a frame
constexpr int kWaitMs = 1000;              // one epoll wait; bounds the stop latency

ptp2::net::IfaceLookup system_lookup;

ptp2::net::PortItf& port() { return ptp2::boundPortItf(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hooks and delivery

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

void progress(const char* line) {
  if (debugMode() != 0) {
    std::printf("%s\n", line);
  }
}

void deliverFrame(const PortItf& port, std::span<const std::uint8_t> datagram, const PortAddress& source,
                  std::uint16_t slot) {
  if (slot >= port.slots()) {
    PTP2_DEBUG(kDebugError, "PORTITF: interface index error\n");
    return;
  }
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

bool PortTransport::acceptsLength(const PTP2_Message& msg, std::uint16_t /*ifIndex*/) {
  if (msg.dataLength < PTP2_PORT_ITF_MIN_LENGTH || msg.dataLength > PTP2_PORT_ITF_MAX_LENGTH) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: PTP message length out of range \n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The port interface object

PortItf::PortItf(PortTransport& transport, const ReceivePacing& pacing) : PortItf(transport, system_lookup, pacing) {}

PortItf::PortItf(PortTransport& transport, IfaceLookup& lookup, const ReceivePacing& pacing)
    : transport_(&transport), lookup_(&lookup), pacing_(pacing) {
  itf_.slotOpen.assign(transport.slots(), 0);
  // No descriptor is open before init.
  itf_.epollSet = -1;
}

void PortItf::fatal() {
  itf_.stopRequest.store(1);
  for (unsigned i = 0; i < slots(); ++i) {
    if (itf_.slotOpen[i] != 0) {
      transport_->closeSlot(*this, i, /*leaveEpoll=*/false);
    }
  }
  std::fprintf(stderr, "Error: Port receiver thread clean up, abort\n");
  // The process ends at once, with the daemon's other threads still running: running the static
  // destructors under them (std::exit) ended it in "pure virtual method called" and an abort.
  std::fflush(nullptr);
  std::_Exit(255);
}

void PortItf::readMacAddress() {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Cannot create socket\n");
    fatal();
  }
  // When the query fails the previous address stays (zeros at start).
  std::uint8_t mac[6];
  if (lookup_->hardwareAddress(sock, ptpIfaceName(), mac)) {
    std::memcpy(itf_.macAddress, mac, sizeof mac);
  }
  ::close(sock);
}

void PortItf::init() {
  for (std::uint8_t& open : itf_.slotOpen) {
    open = 0;
  }
  transport_->forgetRoutes();
  readMacAddress();

  std::uint16_t count = 0;
  getIfaceCount(&count);
  itf_.epollSet = PTP2_PortItf_T_epollCreate(count);
  if (itf_.epollSet < 0) {
    PTP2_DEBUG(kDebugError, "PORTITF: Can't create epol Q \n");
    fatal();
  }
  transport_->openSlots(*this);

  setDscp(PTP2_ClockItf_T_getDscp());
  setHopLimit(itf_.hopLimit);

  itf_.stopRequest.store(0);
  if (!plat::start_thread(
          "PTP2_PortItf_T_receiveThread", PTP2_PORT_ITF_PRIORITY, [this] { receiveThread(); },
          /*detached=*/false, &itf_.receiveThread)) {
    std::fprintf(stderr, "Can't create PTP network receiver thread, abort\n");
    PTP2_DEBUG(kDebugError, "PORTITF: Can't create PTP network receiver thread, abort\n");
    fatal();
  }
  itf_.threadStarted = true;
}

void PortItf::close() {
  itf_.stopRequest.store(1);
  if (itf_.threadStarted) {
    pthread_join(itf_.receiveThread, nullptr);
    itf_.threadStarted = false;
  }
  // The thread has ended: nothing reads the table any more. Slots are marked closed so that a
  // late send cannot reach a descriptor number the process has since reused.
  for (unsigned i = 0; i < slots(); ++i) {
    if (itf_.slotOpen[i] == 0) {
      continue;
    }
    transport_->closeSlot(*this, i, /*leaveEpoll=*/true);
    itf_.slotOpen[i] = 0;
  }
  transport_->forgetRoutes();
  if (itf_.epollSet >= 0) {
    ::close(itf_.epollSet);
  }
  itf_.epollSet = -1;
}

void PortItf::receiveThread() {
  // The priority is asked for when the thread starts; where the system refuses it the thread
  // runs with normal scheduling and the platform logs one line.
  // A socket that gave a datagram is read again before the next wait: while datagrams queue up,
  // a pass costs one read instead of a wait and a read. The pass is the one the wait would have
  // given (the same sockets, counted and paced alike); one that reads nothing is as if it had
  // not been, and the wait follows. Every kReadAgainPasses passes the wait comes anyway, so that
  // a busy socket does not hold back the others.
  constexpr unsigned kReadAgainPasses = 16;
  std::size_t readAgain = 0;
  unsigned passesAgain = 0;
  while (itf_.stopRequest.load() == 0) {
    if (PTP2_Api_isTickEnabled() != 0) {
      if (readAgain > 0 && passesAgain < kReadAgainPasses) {
        ++passesAgain;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < readAgain; ++i) {
          const Ready ready = readAgain_[i];
          if (transport_->receive(*this, ready.sock, ready.slot, /*again=*/true)) {
            readAgain_[kept++] = ready;
            itf_.receivedFrames.fetch_add(1);
          }
        }
        readAgain = kept;
        if (kept == 0) {
          continue;
        }
      } else {
        readAgain = 0;
        passesAgain = 0;
        int n = ::epoll_wait(itf_.epollSet, readyEvents_.data(), PTP2_PORT_ITF_MAX_EVENTS, plat::scaled_ms(kWaitMs));
        if (n < 0 && errno != EINTR) {
          PTP2_DEBUG(kDebugError, "PORTITF: Epol wait. Errno: %s\n", std::strerror(errno));
        }
        for (int i = 0; i < n; ++i) {
          int sock = readyEvents_[static_cast<std::size_t>(i)].data.fd;
          const std::uint16_t slot = transport_->slotOf(sock);
          if (slot >= slots()) {
            PTP2_DEBUG(kDebugError, "PORTITF: interface index error\n");
          } else if (transport_->receive(*this, sock, slot, /*again=*/false)) {
            readAgain_[readAgain++] = Ready{sock, slot};
          }
          itf_.receivedFrames.fetch_add(1);
        }
      }
    } else {
      readAgain = 0;
      plat::sleep_ms(kIdlePauseMs);
    }
    if (pacing_.frames != 0 && itf_.receivedFrames.load() % pacing_.frames == 0) {
      plat::sleep_ms(pacing_.pauseMs);
    }
  }
  if (debugMode() != 0) {
    std::printf("Port Receive thread finished \n");
  }
}

int PortItf::setDscp(std::uint8_t value) {
  itf_.trafficClass = value;
  return transport_->applyTrafficClass(*this, value);
}

int PortItf::setHopLimit(std::uint8_t value) {
  itf_.hopLimit = value;
  return transport_->applyHopLimit(*this, value);
}

void PortItf::send(std::uint16_t portNumber, const PTP2_Message* msg, std::uint16_t ifIndex) {
  if (msg == nullptr) {
    PTP2_DEBUG(kDebugError, "PORT_ITF: PTP2_Message * msg == NULL\n");
    return;
  }
  if (!transport_->acceptsLength(*msg, ifIndex)) {
    return;
  }
  transport_->send(*this, portNumber, msg, ifIndex);
}

}  // namespace ptp2::net

// ---------------------------------------------------------------------------------------------
// The epoll set

int PTP2_PortItf_T_epollCreate(int size) { return ::epoll_create(size); }

int PTP2_PortItf_T_epollAdd(int set, int sock, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = sock;
  return ::epoll_ctl(set, EPOLL_CTL_ADD, sock, &ev);
}

int PTP2_PortItf_T_epollRemove(int set, int sock) { return ::epoll_ctl(set, EPOLL_CTL_DEL, sock, nullptr); }

// ---------------------------------------------------------------------------------------------
// The bound port interface's operations

void PTP2_PortItf_T_init() { port().init(); }
void PTP2_PortItf_T_reinit() {}
void PTP2_PortItf_T_close() { port().close(); }
void PTP2_PortItf_T_receiveThread() { port().receiveThread(); }
void PTP2_PortItf_T_send(std::uint16_t portNumber, const PTP2_Message* msg, std::uint16_t ifIndex) {
  port().send(portNumber, msg, ifIndex);
}
int PTP2_PortItf_T_setDscp(std::uint8_t value) { return port().setDscp(value); }
int PTP2_PortItf_T_setHopLimit(std::uint8_t value) { return port().setHopLimit(value); }
void PTP2_PortItf_T_storeHopLimit(std::uint8_t value) { port().record().hopLimit = value; }
void PTP2_PortItf_T_getHopLimit(std::uint8_t* out) { *out = port().record().hopLimit; }
void PTP2_PortItf_T_getMacAddress(std::uint8_t* out) {
  std::memcpy(out, port().record().macAddress, sizeof port().record().macAddress);
}
void PTP2_PortItf_T_setVlanMode(std::uint8_t flag) { port().record().vlanMode = flag != 0 ? 1 : 0; }
std::uint8_t PTP2_PortItf_T_isVlanMode() { return port().record().vlanMode; }
std::uint16_t PTP2_PortItf_T_getReceivedFrames() { return port().record().receivedFrames.load(); }
void PTP2_PortItf_T_clearReceivedFrames() { port().record().receivedFrames.store(0); }
