#include "probe/mgmt_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon_params.h"
#include "mgmt/packet.h"
#include "mgmt/reply_handlers.h"
#include "mgmt/state_files.h"
#include "platform/accept_requests.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/daemon.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "probe/mgmt_request.h"
#include "probe_build_traits.h"
#include "svc/error_line.h"

namespace probe {

namespace {

constexpr int kBacklog = 5;
// Only root and the daemon's own user may drive it.
constexpr mode_t kSocketMode = 0660;
constexpr int kStopCheckMs = 100;
constexpr int kWakeAttempts = 100;
constexpr int kPauseResult = 2;
constexpr int kPauseMs = 1000;

constexpr std::uint16_t kDone = mgmt::kStatusOk;
constexpr std::uint16_t kFailed = mgmt::kStatusFailed;
constexpr std::uint16_t kNotAllowed = mgmt::kStatusNotAllowed;

// The probe's fixed clock quality: clockClass 248, clockAccuracy 0xFE (unknown), variance 0x6400.
constexpr std::uint8_t kClockClass = 248;
constexpr std::uint8_t kClockAccuracy = 0xFE;
constexpr std::uint16_t kOffsetScaledLogVariance = 0x6400;
constexpr std::uint8_t kTimeScaleArb = 1;

// One request: its decoded fields (probe/mgmt_request.h) and the packet its reply is written into.
struct Request {
  ProbeDaemonState& s;
  StartupSystem& system;
  std::span<std::uint8_t, kProbeMgmtPacket> packet;
  const ProbeMgmtRequest& q;
  mgmt::MgmtHeader h;

  bool set() const { return q.isSet(); }
  std::span<std::uint8_t> payload() { return packet.subspan(mgmt::kHeaderSize); }
  int answer(std::uint16_t status, std::uint16_t length = 0) {
    h.status = status;
    h.payload_length = length;
    (void)mgmt::encode_header(packet, h);
    return 1;
  }
  // A reply whose payload is these bytes.
  int answerBytes(std::uint16_t status, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), payload().begin());
    return answer(status, static_cast<std::uint16_t>(bytes.size()));
  }
  // A reply of `length` zero bytes.
  int answerZeros(std::uint16_t status, std::uint16_t length) {
    std::fill_n(payload().begin(), length, 0);
    return answer(status, length);
  }
  // A value that can only be read: the GET's answer, a SET is not allowed.
  int readOnly(std::initializer_list<std::uint8_t> bytes) {
    return set() ? answer(kNotAllowed) : answerBytes(kDone, bytes);
  }
  int readOnlyZeros(std::uint16_t length) { return set() ? answer(kNotAllowed) : answerZeros(kDone, length); }
  // A value that reads as fixed bytes and whose SET is accepted without effect.
  int acceptSet(std::initializer_list<std::uint8_t> bytes) { return set() ? answer(kDone) : answerBytes(kDone, bytes); }
  int acceptSetZeros(std::uint16_t length) { return set() ? answer(kDone) : answerZeros(kDone, length); }
};

int mgmtReplyZero(Request& r) { return mgmt::mgmtReplyZero(r.packet); }
int mgmtReplyZeroAcceptSet(Request& r) { return mgmt::mgmtReplyZeroAcceptSet(r.packet); }
int mgmtAcceptSetOnly(Request& r) { return mgmt::mgmtAcceptSetOnly(r.packet); }

// Priority 1 and 2: the selector is ignored, the value reads 0 and a SET has no effect.
int mgmtPriority(Request& r, int /*selector*/) { return mgmt::mgmtReplyZeroAcceptSet(r.packet); }
int mgmtPriority1(Request& r) { return mgmtPriority(r, 1); }
int mgmtPriority2(Request& r) { return mgmtPriority(r, 2); }

int mgmtGetPortState(Request& r) { return r.set() ? r.answer(kNotAllowed) : r.answerZeros(kNotAllowed, 2); }
// The IP probes answer their mode (the clock's profile byte: 1 multicast, 0 unicast), the layer-2
// probe its one profile.
int mgmtPtpPortProfile(Request& r) {
  if constexpr (BuildTraits::kModeFromProfile) {
    return r.readOnly({r.s.clock.profile, 0});
  }
  return r.readOnly({detail::kProfileEthernetDefault, 0});
}
int mgmtGetGrandmasterClockId(Request& r) { return r.readOnlyZeros(8); }
int mgmtGetClockQuality(Request& r) {
  return r.readOnly({kClockClass, kClockAccuracy, static_cast<std::uint8_t>(kOffsetScaledLogVariance >> 8),
                     static_cast<std::uint8_t>(kOffsetScaledLogVariance & 0xFF)});
}
int mgmtClockTimeScale(Request& r) { return r.acceptSet({kTimeScaleArb, 0}); }
int mgmtSetMessageInterval(Request& r) { return r.answer(r.set() ? kDone : kFailed); }
// The GET echoes the request's message type, then an interval and a duration of 0.
int mgmtMessageLimits(Request& r) {
  const std::uint8_t messageType = r.q.value;
  return r.acceptSet({messageType, 0, 0, 0, 0, 0});
}
int mgmtGetClientNodeInfo(Request& r) { return r.answer(r.set() ? kNotAllowed : kFailed); }
int mgmtGetPacketsPerSecNum(Request& r) { return r.readOnlyZeros(4); }
int mgmtGetCurrentAssocClientsNum(Request& r) { return r.readOnlyZeros(4); }
int mgmtMaxClientsLimits(Request& r) { return r.acceptSetZeros(8); }
// Two bytes, of which the first (the load) is written.
int mgmtGetPercentageLoad(Request& r) {
  if (r.set()) {
    return r.answer(kNotAllowed);
  }
  r.payload()[0] = 0;
  return r.answer(kDone, 2);
}
int mgmtAnnounceExtraDuration(Request& r) { return r.acceptSetZeros(4); }
int mgmtArmLeapSecondEvent(Request& r) {
  (void)r.answer(r.set() ? kDone : kNotAllowed);
  return kPauseResult;
}

int mgmtArmPortRedundancyEvent(Request& r) {
  if (!r.set()) {
    return r.answer(kNotAllowed);
  }
  if (PTP2_Api_setActiveEngine(&r.s.api, r.q.engine) == 0) {
    return r.answer(kFailed);
  }
  (void)Semaphore_post(&r.s.dispatcherWakeup);
  return r.answer(kDone);
}

// The card's new role (first payload byte, non-zero standby). On standby the unicast session
// ends and the engine pauses; on active the engine resumes and the grandmaster is asked again.
// The timestamp lists (and the per-second samples where the build keeps them) start afresh either
// way. The role check of the timer ends the daemon once the card's role parameter shows the
// change.
int mgmtSetCardRedundancyEvent(Request& r) {
  if (!r.set()) {
    return r.answer(kNotAllowed);
  }
  ProbeDaemonState& s = r.s;
  if (r.q.value != 0) {
    (void)s.startup.cancelUnicastProbeSession();
    r.system.packetEnginePause();
    clearTimestampLists(s.deps);
  } else {
    clearTimestampLists(s.deps);
    r.system.packetEngineReleasePause();
    (void)s.startup.requestUnicastFromMaster(1);
  }
  return r.answer(kDone);
}

// The state file the request names: one of the two state-transfer files, its NUL among the
// received bytes; "" otherwise.
std::string_view stateFileName(const Request& r) {
  if (!r.q.hasStateFile) {
    return {};
  }
  for (std::string_view known : mgmt::kStateTransferFiles) {
    if (r.q.stateFile == known) {
      return known;
    }
  }
  return {};
}

// The probe has no PTP state to hand over: the state file is made empty (never through a link)
// and the redundancy daemon told that this instance's state is ready.
int mgmtActiveCardRedundancyEvent(Request& r) {
  if (!r.set()) {
    return r.answer(kNotAllowed);
  }
  const std::string_view name = stateFileName(r);
  if (name.empty()) {
    return r.answer(kFailed);
  }
  plat::UniqueFd file(
      ::open(plat::card_path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    return r.answer(kFailed);
  }
  file.reset();
  (void)r.system.ptpStateDataReady(r.s.ctx.instance);
  return r.answer(kDone);
}

int mgmtDithering(Request& r) {
  if (r.set()) {
    return r.answer(PTP2_Api_setDithering(&r.s.api, r.q.value) != 0 ? kDone : kFailed);
  }
  r.payload()[0] = 0;
  r.payload()[1] = 0;
  std::uint8_t on = 0;
  const int result = PTP2_Api_getDithering(&r.s.api, &on);
  r.payload()[0] = on;
  return r.answer(result != 0 ? kDone : kFailed, 2);
}

// The shutdown wake-up: no reply.
int mgmtWakeUp(Request&) { return 0; }

using Handler = int (*)(Request&);
// clang-format off
constexpr Handler kHandlers[] = {
    mgmtWakeUp,                     // 0
    mgmtReplyZeroAcceptSet,         // 1  PTP_isPTPPortEnabled, PTP_enablePTPPort
    mgmtGetPortState,               // 2
    mgmtReplyZeroAcceptSet,         // 3  auto negotiation
    mgmtReplyZeroAcceptSet,         // 4  DSCP
    mgmtPtpPortProfile,             // 5
    mgmtGetGrandmasterClockId,      // 6
    mgmtPriority1,                  // 7
    mgmtPriority2,                  // 8
    mgmtReplyZero,                  // 9  domain
    mgmtReplyZeroAcceptSet,         // 10 TTL
    mgmtGetClockQuality,            // 11
    mgmtClockTimeScale,             // 12
    mgmtSetMessageInterval,         // 13
    mgmtMessageLimits,              // 14
    mgmtAcceptSetOnly,              // 15 add client
    mgmtAcceptSetOnly,              // 16 remove client
    mgmtGetClientNodeInfo,          // 17
    mgmtAcceptSetOnly,              // 18 cancel client message
    mgmtGetPacketsPerSecNum,        // 19
    mgmtGetCurrentAssocClientsNum,  // 20
    mgmtMaxClientsLimits,           // 21
    mgmtGetPercentageLoad,          // 22
    mgmtAnnounceExtraDuration,      // 23
    mgmtAcceptSetOnly,              // 24 leap event
    mgmtArmLeapSecondEvent,         // 25
    mgmtAcceptSetOnly,              // 26 time source
    nullptr,                        // 27 time valid
    nullptr,                        // 28
    nullptr,                        // 29
    mgmtAcceptSetOnly,              // 30 system mode
    mgmtArmPortRedundancyEvent,     // 31
    mgmtSetCardRedundancyEvent,     // 32
    mgmtAcceptSetOnly,              // 33 standby card state file
    mgmtActiveCardRedundancyEvent,  // 34
    mgmtAcceptSetOnly,              // 35 client list lock
    mgmtGetClientNodeInfo,          // 36 client list by index: GET fails, SET not allowed
    nullptr,                        // 37
    nullptr,                        // 38
    nullptr,                        // 39
    nullptr,                        // 40
    mgmtDithering,                  // 41
};
// clang-format on

plat::UniqueFd socketFailure(const char* text) {
  svc::logErrorLine(text);
  return plat::UniqueFd();
}

// The listening socket at the card path, a stale file of that name removed, mode 0660 before it
// listens (so no other user ever connects).
plat::UniqueFd createManagementSocket(const std::string& path, int backlog) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return socketFailure("Socket failed in createManagementSocket");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!plat::card_path_into(path, addr.sun_path, sizeof addr.sun_path)) {
    return socketFailure("Bind failed in createManagementSocket");
  }
  ::unlink(addr.sun_path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(addr.sun_path, kSocketMode) != 0) {
    return socketFailure("Bind failed in createManagementSocket");
  }
  if (::listen(fd.get(), backlog) != 0) {
    return socketFailure("Listen failed in createManagementSocket");
  }
  return fd;
}

bool allowedPeer(int conn) {
  plat::PeerCred cred;
  return plat::peer_credentials(conn, cred) && mgmtPeerAllowed(cred);
}

}  // namespace

bool mgmtPeerAllowed(const plat::PeerCred& cred) { return plat::peer_root_or_self(cred); }

std::string ProbeMgmtServer::socketPath() const { return "/tmp/.gmbase" + std::to_string(s_.ctx.socketPort); }

int ProbeMgmtServer::handle(std::span<std::uint8_t, kProbeMgmtPacket> buf, std::size_t received) {
  ProbeMgmtRequest q;
  if (!decode_probe_mgmt_request(std::span<const std::uint8_t>(buf).first(std::min(received, buf.size())), q)) {
    return 0;
  }
  const mgmt::MgmtHeader& h = q.header;
  if (h.id >= std::size(kHandlers) || kHandlers[h.id] == nullptr) {
    plat::log_msg(LOG_ERR, "Received unknown packet id: %d from socket", h.id);
    return 0;
  }
  Request r{s_, system_, buf, q, h};
  return kHandlers[h.id](r);
}

void ProbeMgmtServer::serve(int conn) {
  std::span<std::uint8_t, kProbeMgmtPacket> buf(buffer_);
  // Each request starts from a clear buffer: a reply never carries bytes of an earlier request.
  std::fill(buf.begin(), buf.end(), 0);
  const ssize_t n = ::recv(conn, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(mgmt::kHeaderSize)) {
    plat::log_msg(LOG_ERR, "Received incomplete packet from socket");
    return;
  }
  const int result = handle(buf, static_cast<std::size_t>(n));
  if (result > 0) {
    mgmt::MgmtHeader h;
    (void)mgmt::decode_header(buf, h);
    const std::size_t length = std::min(mgmt::kHeaderSize + h.payload_length, buf.size());
    if (!plat::send_all(conn, std::span<const std::uint8_t>(buf).first(length))) {
      plat::log_msg(LOG_ERR, "Failed to send CMD: %d to ptp client", h.id);
    }
  }
  if (result == kPauseResult) {
    ::shutdown(conn, SHUT_RDWR);
    plat::sleep_ms(kPauseMs);
  }
}

void ProbeMgmtServer::run() {
  std::fill(std::begin(buffer_), std::end(buffer_), 0);
  plat::UniqueFd listener = createManagementSocket(socketPath(), kBacklog);
  plat::EventLoop loop;
  if (!listener || !loop.ok()) {
    svc::logErrorLine("Failed to create management socket, abort");
    return;
  }
  const auto stopIfAsked = [&] {
    if (s_.ctx.stop != 0) {
      loop.stop();
    }
  };
  const bool watching = loop.watch(listener.get(), EPOLLIN,
                                   plat::accept_requests(loop, listener.get(), kConnectionDeadlineMs, allowedPeer,
                                                         [&](plat::UniqueFd ready) {
                                                           serve(ready.get());
                                                           stopIfAsked();
                                                         }));
  if (!watching) {
    svc::logErrorLine("Failed to create management socket, abort");
    return;
  }
  (void)loop.every(kStopCheckMs, stopIfAsked);
  stopIfAsked();
  loop.run();
}

void ProbeMgmtServer::wake() {
  plat::UniqueFd fd = plat::unix_connect(socketPath(), kWakeAttempts);
  if (!fd) {
    return;
  }
  const std::uint8_t zeros[mgmt::kHeaderSize] = {};
  (void)plat::send_all(fd.get(), zeros);
}

}  // namespace probe
