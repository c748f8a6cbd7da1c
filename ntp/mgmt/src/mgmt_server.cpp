#include "ntp/mgmt_server.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "mgmt/packet.h"
#include "ntp/mgmt_request.h"
#include "ntp/sync.h"
#include "ntp/trace.h"
#include "platform/accept_requests.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/daemon.h"
#include "platform/log.h"
#include "platform/unix_socket.h"
#include "svc/error_line.h"
#include "svc/stop_helpers.h"

namespace ntp {

namespace {

using mgmt::MgmtHeader;

constexpr const char* kSocketPrefix = "/tmp/.ntpsrv4";
// Only root and the daemon's own user may drive it.
constexpr mode_t kSocketMode = 0660;
// A client that connects and stays silent is dropped after this long (card time).
constexpr int kRequestDeadlineMs = 2000;
// How often the loop looks at the stop flag besides the wake-up request.
constexpr int kStopCheckMs = 100;
// After a leap request the server waits before it takes the next one.
constexpr int kLeapPauseMs = 1000;
constexpr int kLeapPauseExtraMs = 10;

constexpr std::uint16_t kIdLeapEvent = 14;
constexpr std::uint16_t kIdDaemonStatus = 1;

// Payload offsets within the packet.
constexpr std::size_t kPayloadOffset = 8;
constexpr std::size_t kValueOffset = 10;
constexpr std::uint16_t kByteReplyLength = 4;
constexpr std::uint16_t kWordReplyLength = 6;

// One request: its decoded fields (ntp/mgmt_request.h) and the packet its reply is written into.
struct Request {
  NtpServiceState& s;
  NtpEnv& env;
  std::span<std::uint8_t, kMgmtPacketSize> packet;
  const NtpMgmtRequest& q;
  MgmtHeader h;

  bool set() const { return q.isSet(); }
  // The value field of a set is there only when the request carried it whole.
  bool hasValue() const { return q.hasValue; }
  std::uint8_t u8() const { return static_cast<std::uint8_t>(q.value); }
  std::uint16_t u16() const { return static_cast<std::uint16_t>(q.value); }
  std::uint32_t u32() const { return q.value; }

  int answer(std::uint16_t status, std::uint16_t length = 0) {
    h.status = status;
    h.payload_length = length;
    (void)mgmt::encode_header(packet, h);
    return 1;
  }
  int done(bool ok) { return answer(ok ? mgmt::kStatusOk : mgmt::kStatusFailed); }
  int notAllowed() { return answer(mgmt::kStatusNotAllowed); }
  int shortValue() { return answer(mgmt::kStatusFailed); }
  // A get's value: the payload it returns cleared first, then the value.
  int byteValue(std::uint8_t v, std::uint16_t status = mgmt::kStatusOk) {
    std::fill(packet.begin() + kPayloadOffset, packet.begin() + kPayloadOffset + kByteReplyLength, 0);
    packet[kValueOffset] = v;
    return answer(status, kByteReplyLength);
  }
  int wordValue(std::uint32_t v) {
    std::fill(packet.begin() + kPayloadOffset, packet.end(), 0);
    plat::put_be32(&packet[kValueOffset], v);
    return answer(mgmt::kStatusOk, kWordReplyLength);
  }
};

// A set that changes what the replies say: the templates are rebuilt on the inactive page.
int rebuildTemplates(Request& r) { return r.done(r.env.engine.updateTemplate(0) >= 0); }

// Ids 5 to 8: a setting of the synchronisation state; the state is derived again and the
// templates rebuilt.
int syncSetting(Request& r, std::uint8_t NtpServiceState::*field, std::uint8_t value) {
  r.s.*field = value;
  updateSyncState(r.s);
  return rebuildTemplates(r);
}

int mgmtDaemonStatus(Request& r) { return r.set() ? r.notAllowed() : r.byteValue(0); }

int mgmtEnablePort(Request& r) {
  if (!r.set()) {
    // The instance and the byte after the value stay as the request held them.
    r.packet[kValueOffset] = r.s.ntpEnabled != 0 ? 1 : 0;
    return r.answer(mgmt::kStatusOk, kByteReplyLength);
  }
  if (!r.hasValue()) {
    return r.shortValue();
  }
  r.s.ntpEnabled = r.u8();
  if (r.s.ntpEnabled == 0) {
    (void)r.env.client.enableOwnClient(0);
    (void)r.env.engine.pause();
  } else {
    (void)r.env.client.enableOwnClient(1);
    (void)r.env.engine.releasePause();
  }
  return r.done(true);
}

int mgmtNtpMode(Request& r) { return r.set() ? r.notAllowed() : r.byteValue(r.s.ntpMode); }
int mgmtStratum(Request& r) { return r.set() ? r.notAllowed() : r.byteValue(r.s.stratum); }

int mgmtRefMode(Request& r) {
  if (!r.set()) {
    return r.byteValue(r.s.refMode);
  }
  return r.hasValue() ? syncSetting(r, &NtpServiceState::refMode, r.u8()) : r.shortValue();
}

int mgmtTimeSource(Request& r) {
  if (!r.set()) {
    return r.byteValue(r.s.timeSource);
  }
  return r.hasValue() ? syncSetting(r, &NtpServiceState::timeSource, r.u8()) : r.shortValue();
}

int mgmtSystemMode(Request& r) {
  if (!r.set()) {
    return r.byteValue(r.s.systemMode);
  }
  if (!r.hasValue()) {
    return r.shortValue();
  }
  // 0 keeps the loop state; the state is still derived again.
  return syncSetting(r, &NtpServiceState::systemMode, r.u8() != 0 ? r.u8() : r.s.systemMode);
}

int mgmtTimeValid(Request& r) {
  if (!r.set()) {
    return r.byteValue(r.s.timeValid);
  }
  return r.hasValue() ? syncSetting(r, &NtpServiceState::timeValid, r.u8() != 0 ? 1 : 0) : r.shortValue();
}

int mgmtOscType(Request& r) { return r.set() ? r.notAllowed() : r.byteValue(r.s.oscillatorType); }

int mgmtDiffServ(Request& r) {
  if (!r.set()) {
    return r.byteValue(r.s.trafficClass);
  }
  if (!r.hasValue()) {
    return r.shortValue();
  }
  r.s.trafficClass = r.u8();  // the caller sends the code point already shifted
  return rebuildTemplates(r);
}

int mgmtTtl(Request& r) {
  if (!r.set()) {
    return r.byteValue(r.s.ttl);
  }
  if (!r.hasValue()) {
    return r.shortValue();
  }
  r.s.ttl = r.u8();
  return rebuildTemplates(r);
}

int mgmtRootDispersion(Request& r) { return r.set() ? r.notAllowed() : r.wordValue(r.s.rootDispersion); }
int mgmtLeapStatus(Request& r) { return r.set() ? r.notAllowed() : r.byteValue(getLeapStatus(r.s)); }

int mgmtLeapEvent(Request& r) {
  if (!r.set()) {
    return r.notAllowed();
  }
  if (!r.hasValue()) {
    return r.shortValue();
  }
  // A refused value leaves the leap bits, not the status.
  (void)setLeapEvent(r.s, static_cast<std::int32_t>(r.u32()));
  return r.done(r.env.engine.updateTemplate(1) >= 0);
}

int mgmtMaxRequests(Request& r) {
  if (!r.set()) {
    return r.wordValue(r.s.maxRequests);
  }
  return r.hasValue() ? r.done(setMaxRequestsLimit(r.s, r.env, r.u32()) == 0) : r.shortValue();
}

int mgmtRequestsLoad(Request& r) {
  if (r.set()) {
    return r.notAllowed();
  }
  std::uint8_t load = 0;
  std::uint8_t limitReached = 0;
  const bool ok = getRequestsLoad(r.s, r.env, &load, &limitReached) == 0;
  return r.byteValue(ok ? load : 0, ok ? mgmt::kStatusOk : mgmt::kStatusFailed);
}

int mgmtActivePort(Request& r) {
  if (!r.set()) {
    return r.notAllowed();
  }
  if (!r.hasValue()) {
    return r.shortValue();
  }
  const std::uint16_t engine = r.u16();
  if (engine == r.s.activeEngine) {
    return r.done(true);
  }
  r.s.activeEngine = engine;
  return r.done(r.env.engine.setActiveEngine(engine) >= 0);
}

int mgmtCardRedundancy(Request& r) {
  if (!r.set()) {
    return r.notAllowed();
  }
  if (!r.hasValue()) {
    return r.shortValue();
  }
  if (r.u16() == 0) {
    r.s.standby = 0;
    (void)r.env.client.enableOwnClient(r.s.ntpEnabled);
    (void)r.env.engine.releasePause();
    ntpTrace(r.s, "Command card to Active state... ");
  } else {
    r.s.standby = 1;
    (void)r.env.client.enableOwnClient(0);
    (void)r.env.engine.pause();
    clearClientAlarms(r.s, r.env);
    ntpTrace(r.s, "Command card to Standby state... ");
  }
  return r.done(true);
}

int mgmtLoadThreshold(Request& r) {
  if (!r.set()) {
    return r.notAllowed();
  }
  return r.hasValue() ? r.done(setLoadAlarmThreshold(r.s, r.u8()) == 0) : r.shortValue();
}

int mgmtFpgaMemory(Request& r) { return r.set() ? r.done(r.env.engine.dumpMemory() >= 0) : r.notAllowed(); }

// The shutdown wake-up (id 0): no reply.
int mgmtWakeUp(Request&) { return 0; }

using Handler = int (*)(Request&);
// clang-format off
constexpr Handler kHandlers[kMgmtMaxId + 1] = {
    mgmtWakeUp,          // 0
    mgmtDaemonStatus,    // 1  NTP_getDaemonStatus
    mgmtEnablePort,      // 2  NTP_enablePort, NTP_isPortEnabled
    mgmtNtpMode,         // 3  NTP_getNTPMode
    mgmtStratum,         // 4  NTP_getStratum
    mgmtRefMode,         // 5  NTP_setRefMode, NTP_getRefMode
    mgmtTimeSource,      // 6  NTP_setTimeSource, NTP_getTimeSource
    mgmtSystemMode,      // 7  NTP_setSystemMode, NTP_getSystemMode
    mgmtTimeValid,       // 8  NTP_setTimeValid, NTP_getTimeValid
    mgmtOscType,         // 9  NTP_getOscType
    mgmtDiffServ,        // 10 NTP_setDiffServCodePoint, NTP_getDiffServCodePoint
    mgmtTtl,             // 11 NTP_setTTLValue, NTP_getTTLValue
    mgmtRootDispersion,  // 12 NTP_getRootDispersion
    mgmtLeapStatus,      // 13 NTP_getLeapStatus
    mgmtLeapEvent,       // 14 NTP_setLeapEvent
    mgmtMaxRequests,     // 15 NTP_setMaxRequestsLimit, NTP_getMaxRequestsLimit
    mgmtRequestsLoad,    // 16 NTP_getRequestsLoad
    mgmtActivePort,      // 17 NTP_setActivePort
    mgmtCardRedundancy,  // 18 NTP_setCardRedundancy
    mgmtLoadThreshold,   // 19 NTP_setLoadAlarmThreashold
    mgmtFpgaMemory,      // 20 NTP_printFpgaMemory
};
// clang-format on

// Only root and the daemon's own user may drive it.
bool allowedPeer(int conn) { return plat::peer_root_or_self(conn); }

// One connection: one read of at most 14 bytes, the handler, the reply. True after a leap
// request, which the server follows with its pause.
bool serve(NtpServiceState& s, NtpEnv& env, int conn, MgmtBuffer& buffer) {
  // Each request starts from a clear buffer, so a short request never reads the bytes of the
  // one before it.
  buffer.fill(0);
  const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(mgmt::kHeaderSize)) {
    plat::log_msg(LOG_ERR, "NTP: Received incomplete packet from socket");
    return false;
  }
  bool reply = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    reply = dispatchManagementPacket(s, env, buffer, static_cast<std::size_t>(n));
  }
  MgmtHeader h;
  (void)mgmt::decode_header(buffer, h);
  if (reply) {
    const std::size_t length = std::min(mgmt::kHeaderSize + h.payload_length, buffer.size());
    if (!plat::send_all(conn, std::span<const std::uint8_t>(buffer).first(length))) {
      plat::log_msg(LOG_ERR, "NTP: Failed to send CMD: %d to client", h.id);
    }
  }
  return h.id == kIdLeapEvent;
}

}  // namespace

std::string managementSocketPath(const NtpServiceState& s) { return kSocketPrefix + std::to_string(s.ifaceNumber); }

bool dispatchManagementPacket(NtpServiceState& s, NtpEnv& env, std::span<std::uint8_t, kMgmtPacketSize> packet,
                              std::size_t length) {
  NtpMgmtRequest q;
  if (!decode_ntp_mgmt_request(std::span<const std::uint8_t>(packet).first(std::min(length, packet.size())), q)) {
    return false;
  }
  const MgmtHeader& h = q.header;
  if (h.id != kIdDaemonStatus) {
    ntpTrace(s, "INFO: Process incoming management packet with ID: %d \n", h.id);
  }
  if (h.id > kMgmtMaxId) {
    plat::log_msg(LOG_ERR, "NTP: Received unknown packet id: %d from socket", h.id);
    return false;
  }
  Request r{s, env, packet, q, h};
  return kHandlers[h.id](r) == 1;
}

void managementThread(NtpServiceState& s, NtpEnv& env) {
  MgmtBuffer buffer{};
  plat::UniqueFd listener = plat::unix_listen(managementSocketPath(s), kMgmtBacklog, kSocketMode);
  if (!listener) {
    svc::logErrorLine("NTP: bind failed on createManagementSocket");
    svc::logErrorLine("NTP: Failed to create management socket, abort");
    return;
  }
  plat::EventLoop loop;
  if (!loop.ok()) {
    svc::logErrorLine("NTP: Failed to create management socket, abort");
    return;
  }
  const auto stopIfAsked = [&] {
    if (s.stopFlag.load() != 0) {
      loop.stop();
    }
  };
  const bool watching = loop.watch(listener.get(), EPOLLIN,
                                   plat::accept_requests(
                                       loop, listener.get(), kRequestDeadlineMs, allowedPeer,
                                       [&](plat::UniqueFd ready) {
                                         const bool leap = serve(s, env, ready.get(), buffer);
                                         ready.reset();
                                         if (leap) {
                                           plat::sleep_ms(kLeapPauseMs);
                                           plat::sleep_ms(kLeapPauseExtraMs);
                                         }
                                         stopIfAsked();
                                       },
                                       "NTP: "));
  if (!watching) {
    svc::logErrorLine("NTP: Failed to create management socket, abort");
    return;
  }
  (void)loop.every(kStopCheckMs, stopIfAsked);
  stopIfAsked();
  loop.run();
}

int wakeManagementServer(const NtpServiceState& s) { return svc::wakeManagementServer(managementSocketPath(s)); }

}  // namespace ntp
