/*
 * Owns the probe's UDP socket and the thread that reads it, for either address family. portItfInit
 * has the derived class keep its addresses, then sets up the socket and starts the receiver. Each
 * datagram goes with its kernel receive time to the derived takeFrom, which judges the sender and
 * comes back through takeChecked, where an accepted answer becomes a line and is sent on. The stop
 * flag, the join and the closing of the socket must keep their order.
 */
#include "ntp/probe_socket_path.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "ntp/trace.h"
#include "platform/clock.h"
#include "platform/daemon.h"

namespace ntp {

namespace {

// recvmsg cuts a longer datagram to this size.
constexpr std::size_t kReceiveBufferBytes = 1000;
// Also about the longest that portItfClose waits for an idle receiver to notice the stop flag.
constexpr int kReceiveWaitMs = 1000;
constexpr int kSetupFailureStatus = 255;

}  // namespace

ProbeSocketPath::ProbeSocketPath(NtpServiceState& s, ProbeForward forward, const Family& family)
    : s_(s), forward_(forward ? std::move(forward) : cardLinkForward()), family_(family), answers_(s) {}

// Derived destructors close first, while their overrides still exist; after that this call finds
// opened_ false and returns.
ProbeSocketPath::~ProbeSocketPath() { portItfClose(); }

// An unreadable port record returns -1 and leaves the process running, while a failure in
// openProbeSocket ends it.
int ProbeSocketPath::portItfInit() {
  if (s_.ntpMode != kNtpModeClient) {
    return 0;
  }
  if (keepPortAddresses() != 0) {
    return -1;
  }
  if (family_.traceAddresses) {
    ntpTrace(s_, "Interface IP: %s\n", answers_.ownText().c_str());
    ntpTrace(s_, "Probe Server IP: %s\n", answers_.serverText().c_str());
  }
  return openProbeSocket();
}

// exit_process can return when exits are caught, so callers still return -1 after this, with the
// socket already closed.
void ProbeSocketPath::failSetup(const char* trace) {
  ntpTrace(s_, "%s", trace);
  receiverStop_ = 1;
  socket_.reset();
  plat::exit_process(kSetupFailureStatus);
}

int ProbeSocketPath::openProbeSocket() {
  socket_.reset(::socket(family_.domain, SOCK_DGRAM | SOCK_CLOEXEC, family_.protocol));
  if (!socket_) {
    failSetup("PORTITF: Cannot create socket");
    return -1;
  }
  if (family_.nonBlocking) {
    const int flags = ::fcntl(socket_.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      failSetup("PORTITF: failed to set socket to non-blocking.");
      return -1;
    }
  }
  const int on = 1;
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    // Saved first, because tracing may itself change errno.
    const int err = errno;
    ntpTrace(s_, "PORTITF: Set Reuse address = %d    %s\n", err, std::strerror(err));
    failSetup("");
    return -1;
  }
  sockaddr_storage local{};
  socklen_t localSize = 0;
  if (!localAddress(local, localSize)) {
    failSetup("PORTITF: Invalid IP Address");
    return -1;
  }
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), localSize) != 0) {
    failSetup("PORTITF: Cannot bind port");
    return -1;
  }
  // Makes the kernel attach its receive time to each datagram as a control message, free of the
  // thread's wake-up delay.
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
    failSetup("PORTITF: setsockopt failed on setting SO_TIMESTAMP option");
    return -1;
  }
  // Both are set before the thread starts: a stop flag left from an earlier close would end the
  // loop at once.
  receiverStop_ = 0;
  answers_.reset();
  if (!receiver_.start("ntp-receiver", [this] { receiveLoop(); })) {
    failSetup("Can't create NTP network receiver thread, abort");
    return -1;
  }
  // Set last, so portItfClose only joins a receiver that was started.
  opened_ = true;
  return 0;
}

// The thread is joined before the socket closes, so it cannot poll a descriptor number that has
// been reused. A repeated call does nothing.
void ProbeSocketPath::portItfClose() {
  if (!opened_) {
    return;
  }
  receiverStop_ = 1;
  receiver_.join();
  socket_.reset();
  opened_ = false;
}

void ProbeSocketPath::receiveLoop() {
  while (receiverStop_.load() == 0) {
    pollfd p{socket_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, plat::scaled_ms(kReceiveWaitMs));
    if (n > 0 && (p.revents & POLLIN) != 0) {
      portItfReceive();
    }
  }
}

void ProbeSocketPath::portItfReceive() {
  std::array<std::uint8_t, kReceiveBufferBytes> buffer{};
  sockaddr_storage from{};
  // Room for exactly one timeval message, aligned because the buffer is read as cmsghdr.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(timeval))> control{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(socket_.get(), &msg, 0);
  if (n < 0) {
    ntpTrace(s_, "PORTITF: Can't receive data");
    return;
  }
  const KernelRxTime rx = kernelRxTime(msg);
  // takeFrom reads the storage as its family's address type, so a shorter or foreign sender
  // address is dropped first.
  if (msg.msg_namelen < family_.senderSize || from.ss_family != family_.domain) {
    return;
  }
  (void)takeFrom(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from, rx);
}

// True means a line was produced; it stays true even if sending that line fails.
bool ProbeSocketPath::takeChecked(std::span<const std::uint8_t> datagram, bool fromServer, std::uint16_t fromPort,
                                  const KernelRxTime& rx) {
  const std::optional<std::string> line = answers_.take(datagram, fromServer, fromPort, rx);
  if (!line) {
    return false;
  }
  (void)sendReportLine(*line);
  return true;
}

int ProbeSocketPath::sendReportLine(std::string_view line) { return sendProbeLine(s_, forward_, line); }

}  // namespace ntp
