#include "synce/mgmt_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "mgmt/packet.h"
#include "mgmt/reply_handlers.h"
#include "platform/accept_requests.h"
#include "platform/codec.h"
#include "platform/daemon.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "svc/error_line.h"
#include "synce/mgmt_request.h"
#include "synce/port_itf.h"

namespace synce {

namespace {

using mgmt::MgmtHeader;

// Only root and the daemon's own user may drive it.
constexpr mode_t kSocketMode = 0660;
// A client that connects and stays silent is dropped after this long (card time).
constexpr int kRequestDeadlineMs = 2000;
// How often the loop looks at the stop flag besides the wake-up request.
constexpr int kStopCheckMs = 100;

// Reply offsets within the packet (synce/mgmt_request.h has the request layouts).
constexpr std::size_t kValueOffset = 8;       // value layout: the value byte, then 0
constexpr std::size_t kPortValueOffset = 10;  // port layout: the value byte
constexpr std::size_t kPortExtraOffset = 11;  // port layout: the spare byte (id 6: the SSM)
constexpr std::uint16_t kValueReplyLength = 2;
constexpr std::uint16_t kPortReplyLength = 4;

// One request: its decoded fields and the packet its reply is written into.
struct Request {
  SsmdState& s;
  SsmdPacket packet;
  const SsmdRequest& q;
  MgmtHeader h;

  bool set() const { return q.isSet(); }
  std::uint8_t value() const { return q.value; }
  int port() const { return q.port; }
  std::uint8_t portValue() const { return q.portValue; }
  std::uint16_t role() const { return q.role; }

  int answer(std::uint16_t status, std::uint16_t length = 0) {
    h.status = status;
    h.payload_length = length;
    (void)mgmt::encode_header(packet, h);
    return 1;
  }
  int answerValue(std::uint8_t v) {
    packet[kValueOffset] = v;
    packet[kValueOffset + 1] = 0;
    return answer(mgmt::kStatusOk, kValueReplyLength);
  }
  int answerPort(std::uint16_t status, std::uint8_t v) {
    packet[kPortValueOffset] = v;
    return answer(status, kPortReplyLength);
  }
  int answerDone(bool ok) { return answer(ok ? mgmt::kStatusOk : mgmt::kStatusFailed); }
  int notAllowed() { return answer(mgmt::kStatusNotAllowed); }
};

// Values of a port setting for the per-port GETs (0 for a port other than 0 or 1).
std::uint8_t portField(const SsmdState& s, int port, const Byte SsmPortRecord::*field) {
  if (port != 0 && port != 1) {
    return 0;
  }
  return (s.quality.ports[port].*field).load();
}

// A system setting whose SET stores the value (0 keeps the old one, where keepOnZero) and then
// recomputes the quality under the lock; refused when the lock cannot be had.
int systemSetting(Request& r, Byte QualityState::*field, bool keepOnZero) {
  QualityState& q = r.s.quality;
  if (!r.set()) {
    return r.answerValue((q.*field).load());
  }
  if (!keepOnZero || r.value() != 0) {
    (q.*field) = r.value();
  }
  return r.answerDone(updateSystemQl(r.s, true) == 0);
}

int mgmtEnablePortESMC(Request& r) {
  if (!r.set()) {
    return r.answerPort(mgmt::kStatusOk, portField(r.s, r.port(), &SsmPortRecord::esmcEnabled) != 0 ? 1 : 0);
  }
  return r.answerDone(setPortEsmcState(r.s, r.port(), r.portValue()) == 0);
}

int mgmtSetESMCRate(Request& r) {
  if (!r.set()) {
    return r.notAllowed();
  }
  return r.answerDone(setEsmcRate(r.s, r.value()) == 0);
}

int mgmtSetPQLValue(Request& r) {
  if (!r.set()) {
    return r.answerValue(getSystemPql(r.s.quality));
  }
  setPqlValue(r.s.quality, r.value());
  return r.answerDone(updateSystemQl(r.s, true) == 0);
}

int mgmtGetPortReceivedPQL(Request& r) {
  if (r.set()) {
    return r.notAllowed();
  }
  QlPair ql{};
  const int rc = getPortRxQl(r.s.quality, r.port(), ql);
  return r.answerPort(rc == 0 ? mgmt::kStatusOk : mgmt::kStatusFailed, ql.pql);
}

int mgmtGetPortTransPQL(Request& r) {
  if (r.set()) {
    return r.notAllowed();
  }
  QlPair ql{};
  const int rc = getPortTxQl(r.s.quality, r.port(), ql);
  r.packet[kPortExtraOffset] = ql.ssm;
  return r.answerPort(rc == 0 ? mgmt::kStatusOk : mgmt::kStatusFailed, ql.pql);
}

int mgmtSetTimesource(Request& r) { return systemSetting(r, &QualityState::timeSource, true); }

int mgmtSetSystemMode(Request& r) { return systemSetting(r, &QualityState::systemMode, true); }

int mgmtSetSSMOption(Request& r) {
  if (!r.set()) {
    return r.answerValue(r.s.quality.ssmOption);
  }
  setSsmOption(r.s.quality, r.value());
  return r.answerDone(updateSystemQl(r.s, true) == 0);
}

int mgmtSetOscType(Request& r) { return systemSetting(r, &QualityState::oscType, true); }

int mgmtSetSfpType(Request& r) {
  if (!r.set()) {
    return r.answerPort(mgmt::kStatusOk, portField(r.s, r.port(), &SsmPortRecord::sfpType));
  }
  if (setSfpType(r.s, r.port(), r.portValue()) != 0) {
    return r.answerDone(false);
  }
  // The timer thread recomputes the system quality in its next two periods.
  r.s.reevaluationCount = 2;
  return r.answerDone(true);
}

int mgmtSetQLState(Request& r) {
  if (!r.set()) {
    return r.answerPort(mgmt::kStatusOk, portField(r.s, r.port(), &SsmPortRecord::qlState));
  }
  if (setQlState(r.s, r.port(), r.portValue()) != 0) {
    return r.answerDone(false);
  }
  (void)selectTxQl(r.s.quality, r.port());
  return r.answerDone(true);
}

int mgmtSetQLMode(Request& r) {
  if (!r.set()) {
    return r.answerPort(mgmt::kStatusOk, portField(r.s, r.port(), &SsmPortRecord::qlMode));
  }
  return r.answerDone(setQlMode(r.s, r.port(), r.portValue()) == 0);
}

int mgmtSetCardRedundancy(Request& r) {
  if (!r.set()) {
    return r.notAllowed();
  }
  if (r.role() != 0) {
    r.s.cardStandby = 1;
    ssmdTrace(r.s, "Command card to Standby state... ");
  } else {
    r.s.cardStandby = 0;
    ssmdTrace(r.s, "Command card to Active state... ");
  }
  return r.answerDone(true);
}

int mgmtDaemonStatus(Request& r) { return mgmt::mgmtReplyZero(r.packet); }

// The shutdown wake-up (id 0): no reply.
int mgmtWakeUp(Request&) { return 0; }

using Handler = int (*)(Request&);
// clang-format off
constexpr Handler kHandlers[] = {
    mgmtWakeUp,              // 0
    mgmtDaemonStatus,        // 1  SyncE_getDaemonStatus
    mgmtEnablePortESMC,      // 2
    mgmtSetESMCRate,         // 3
    mgmtSetPQLValue,         // 4
    mgmtGetPortReceivedPQL,  // 5
    mgmtGetPortTransPQL,     // 6
    mgmtSetTimesource,       // 7
    mgmtSetSystemMode,       // 8
    mgmtSetSSMOption,        // 9
    mgmtSetOscType,          // 10
    mgmtSetSfpType,          // 11
    mgmtSetQLState,          // 12
    mgmtSetQLMode,           // 13
    mgmtSetCardRedundancy,   // 14
};
// clang-format on

void serve(SsmdState& s, int conn, SsmdPacket packet) {
  // Each request starts from a clear buffer, so a short request never reads the bytes of the
  // one before it.
  std::fill(packet.begin(), packet.end(), 0);
  const ssize_t n = ::recv(conn, packet.data(), packet.size(), MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(mgmt::kHeaderSize)) {
    plat::log_msg(LOG_ERR, "Received incomplete packet from socket");
    return;
  }
  if (!processManagementPacket(s, packet, static_cast<std::size_t>(n))) {
    return;
  }
  MgmtHeader h;
  (void)mgmt::decode_header(packet, h);
  const std::size_t length = std::min(mgmt::kHeaderSize + h.payload_length, packet.size());
  if (!plat::send_all(conn, std::span<const std::uint8_t>(packet).first(length))) {
    plat::log_msg(LOG_ERR, "Failed to send CMD: %d to syncE client", h.id);
  }
}

plat::UniqueFd socketFailure(const char* text) {
  svc::logErrorLine(text, "");
  return plat::UniqueFd();
}

// Only root and the daemon's own user may drive it.
bool allowedPeer(int conn) { return plat::peer_root_or_self(conn); }

}  // namespace

plat::UniqueFd createManagementSocket(const char* path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return socketFailure("SyncE: socket failed on createManagementSocket");
  }
  if (!plat::card_path_into(path, addr.sun_path, sizeof addr.sun_path)) {
    return socketFailure("SyncE: bind failed on createManagementSocket");
  }
  ::unlink(addr.sun_path);
  // The mode is set before the socket listens, so no other user ever connects.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(addr.sun_path, kSocketMode) != 0) {
    return socketFailure("SyncE: bind failed on createManagementSocket");
  }
  if (::listen(fd.get(), backlog) != 0) {
    return socketFailure("SyncE: listen failed on createManagementSocket");
  }
  return fd;
}

bool processManagementPacket(SsmdState& s, SsmdPacket packet, std::size_t length) {
  SsmdRequest q;
  if (!decode_ssmd_request(std::span<const std::uint8_t>(packet).first(std::min(length, packet.size())), q)) {
    return false;
  }
  const MgmtHeader& h = q.header;
  if (h.id != 1) {
    ssmdTrace(s, "INFO: Process incoming management packet with ID: %d \n", h.id);
  }
  if (h.id >= std::size(kHandlers)) {
    plat::log_msg(LOG_ERR, "Received unknown packet id: %d from socket", h.id);
    return false;
  }
  Request r{s, packet, q, h};
  return kHandlers[h.id](r) == 1;
}

void managementThread(SsmdState& s) {
  std::array<std::uint8_t, kSsmdPacketSize> buffer{};
  plat::UniqueFd listener = createManagementSocket(kSsmdSocket, kSsmdBacklog);
  if (!listener) {
    svc::logErrorLine("Failed to create management socket, abort");
    return;
  }
  plat::EventLoop loop;
  if (!loop.ok()) {
    svc::logErrorLine("Failed to create management socket, abort");
    return;
  }
  const auto stopIfAsked = [&] {
    if (s.stopRequested != 0) {
      loop.stop();
    }
  };
  const bool watching = loop.watch(listener.get(), EPOLLIN,
                                   plat::accept_requests(loop, listener.get(), kRequestDeadlineMs, allowedPeer,
                                                         [&](plat::UniqueFd ready) {
                                                           serve(s, ready.get(), buffer);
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

}  // namespace synce
