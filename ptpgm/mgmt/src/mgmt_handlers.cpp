// The handler of every management request id.
//
// Each reads its request's named fields through the request's decode (ptpgm/mgmt_request.h),
// acts through the engine control interface, the clock and port interfaces or the client list,
// and writes status, payload length and reply payload back into the packet. Fields beyond what a
// request carried read as zero, and texts are read within the packet.
#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <ctime>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "korv_ptp_records_codec.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_map.h"
#include "ptpgm/api.h"
#include "ptpgm/daemon.h"
#include "ptpgm/daemon_links.h"
#include "ptpgm/mgmt_request.h"
#include "ptpgm/mgmt_server.h"
#include "ptpgm/startup_module.h"
#include "ptpgm/unicast_port.h"
#include "ptpgm_build_traits.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptpgm {

namespace {

// These go out at offset 4 of the reply and are separate from the int a handler returns. A refused
// request carries kNotAllowed or kFailed in the packet, while refuse still returns 1 to say that a
// reply was written.
enum Status : std::uint16_t { kDone = 1, kFailed = 2, kNotAllowed = 3 };
// The PTP message type numbers as requests carry them. msgTypeLetter turns them into command
// letters, and isMessageIntervalAllowed accepts these three and no other.
constexpr std::uint8_t kSync = 0;
constexpr std::uint8_t kDelayResp = 9;
constexpr std::uint8_t kAnnounce = 11;
constexpr std::uint32_t kMgmtWaitAnswerMax = 384;
// Payload length of a management message reply, failed or not: 26 bytes from offset 8 up to the
// answer at 34, plus the 384 answer bytes at most, make 410. The answer offset, kMgmtWaitAnswerMax
// and this value must change together.
constexpr std::uint16_t kMgmtMessageReply = 410;

// The reply, written into the request's packet: fields at fixed offsets, big-endian through the
// codec. The request's own fields are read before through its decode (ptpgm/mgmt_request.h).
class Reply {
 public:
  // Holds a view and copies nothing, so each put changes the very buffer that handle was given.
  explicit Reply(std::span<std::uint8_t, kMgmtPacketMax> b) : b_(b) {}
  // The length counts payload bytes only, from offset 8 on: get2 writes offsets 8 and 9 and gives
  // 2. Bytes 0 to 3 stay as the request had them.
  void reply(std::uint16_t status, std::uint16_t length) {
    put16(4, status);
    put16(6, length);
  }
  void put8(std::size_t o, std::uint8_t v) { b_[o] = v; }
  // The most significant byte goes first: 410 (0x019A) is written as 01 then 9A.
  void put16(std::size_t o, std::uint16_t v) { plat::BeWriter(b_.subspan(o)).u16(v); }
  void put32(std::size_t o, std::uint32_t v) { plat::BeWriter(b_.subspan(o)).u32(v); }
  // A window for bulk writes. The offset plus the size must stay within kMgmtPacketMax, since
  // subspan does not check its range.
  std::span<std::uint8_t> at(std::size_t o, std::size_t n) { return b_.subspan(o, n); }

 private:
  std::span<std::uint8_t, kMgmtPacketMax> b_;
};

// Built on the stack for one request and made of references, so a handler must not keep it.
// Pointers inside links, such as startup, links and params, can be null and are tested before use.
struct Ctx {
  MgmtServer& server;
  PTP2_ApiState* api;
  ClientList& clients;
  MgmtLinks& links;
};

using Handler = int (*)(Ctx&, const MgmtRequest&, Reply&);

// The request's fields in the layout its handler reads. The payload always holds the largest
// layout (zero past what arrived), so the decode finds every field.
template <class Fields>
Fields fields(const MgmtRequest& q, bool (*decode)(std::span<const std::uint8_t>, Fields&)) {
  // Value-initialised, so a field the decode left unwritten would not hold garbage, even though
  // the decode's result is dropped.
  Fields f{};
  (void)decode(q.payload, f);
  return f;
}
std::uint8_t value(const MgmtRequest& q) { return fields(q, decode_value_request).value; }
std::uint32_t word(const MgmtRequest& q) { return fields(q, decode_word_request).value; }

// GET 2: the value at +8, 0 at +9.
int get2(Reply& p, std::uint8_t value, bool ok = true) {
  // A failed read still sends the value and length 2, so the client has to look at the status
  // before it uses the byte.
  p.put8(8, value);
  p.put8(9, 0);
  p.reply(ok ? kDone : kFailed, 2);
  return 1;
}
// GET 2 "only": the value at +8, +9 as received.
int get2only(Reply& p, std::uint8_t value, bool ok = true) {
  // Offset 9 is left alone although the length covers it. If the request ended before that byte,
  // it reads as zero, because handle clears the buffer past what arrived.
  p.put8(8, value);
  p.reply(ok ? kDone : kFailed, 2);
  return 1;
}
int done(Reply& p, bool ok = true) {
  p.reply(ok ? kDone : kFailed, 0);
  return 1;
}
int refuse(Reply& p, std::uint16_t status) {
  p.reply(status, 0);
  return 1;
}

// Called after a clock setter: the system mode is applied with the new value first, and the time
// properties are refreshed after that.
void apply(PTP2_ApiState* api) {
  PTP2_ClockItf_T_applySystemMode();
  (void)PTP2_Api_refreshTimeProperties(api, 0);
}

// Gives the letter that the "u" command lines expect. Types other than the three give 'f';
// messageInterval and multicastInterval do not get that far with one, as isMessageIntervalAllowed
// has refused it before.
char msgTypeLetter(std::uint8_t type) {
  switch (type) {
    case kAnnounce:
      return 'a';
    case kSync:
      return 's';
    case kDelayResp:
      return 'd';
    default:
      return 'f';
  }
}

// Intervals are base-2 logarithms of seconds, so -3 means eight messages a second and a smaller
// number means more load. The upper bound is fixed by the build; the lower one is read from the
// engine and can be changed through messageLimits. Both ends are allowed: with a lower limit of
// -7, -7 passes and -8 is refused. A limit that cannot be read refuses the interval.
bool isMessageIntervalAllowed(PTP2_ApiState* api, std::uint8_t type, std::int8_t interval) {
  std::int8_t upper = 0;
  if (type == kSync || type == kDelayResp) {
    upper = BuildTraits::kSyncDelayIntervalMax;
  } else if (type == kAnnounce) {
    upper = BuildTraits::kAnnounceIntervalMax;
  } else {
    return false;
  }
  std::int8_t lower = 0;
  if (PTP2_Api_getIntervalLimit(api, type, &lower) == 0) {
    return false;
  }
  return lower <= interval && interval <= upper;
}

// Bytes are printed without leading zeros, so 00 15 12 FF FF 00 00 02 becomes 0:15:12:ff:ff:0:0:2.
// The longest text is 23 characters and a terminator, well within the buffer.
std::string clockIdText(const std::uint8_t* id) {
  char text[40];
  std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
  return text;
}

// The clock identity of a client of the last built snapshot, as command-language text.
bool getClientClockIdText(Ctx& c, const PortAddress& key, std::string& out) {
  // The key may be an address or a clock identity. No rebuild is asked for here, and find answers
  // nothing between a client lock and the count that follows, so false means "not in the snapshot
  // now" and not "unknown to the engine".
  const std::optional<PtpClientRecord> r = c.clients.find(key);
  if (!r) {
    return false;
  }
  out = clockIdText(r->clockIdentity);
  return true;
}

// Queues a command line; with refresh, waits for the rebuilt snapshot.
void injectCommandLine(Ctx& c, const std::string& line, bool refresh) {
  // An engine that is not running, or a queue that does not take the line, ends the call with no
  // result for the caller. The status a handler writes afterwards therefore does not depend on
  // whether the line was queued.
  if (PTP2_Api_isRunning(c.api) == 0) {
    return;
  }
  if (queueCommandLine(c.api, line) == 0) {
    return;
  }
  // The order matters: the line is queued, the dispatcher is woken to take it, and only then is a
  // rebuild requested, so the new snapshot comes after the command. The rebuild blocks this
  // request until the dispatcher has built, or until the daemon stops.
  wakeDispatcher(c.api->shell);
  if (refresh) {
    c.clients.rebuild();
  }
}

// ---- engine control settings ----

int portEnable(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return done(p, PTP2_Api_enablePort(c.api, value(q)) != 0);
  }
  // GET tells whether the engine is running, not which value was last set.
  return get2(p, static_cast<std::uint8_t>(PTP2_Api_isRunning(c.api)));
}
int portState(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kFailed);
  }
  return get2(p, PTP2_Api_getPortState(c.api));
}
// Get and Set are template arguments so that each instance is a plain function that fits the
// Handler type of the table. Both return non-zero for success, unlike some port and startup calls
// below, where 0 is success.
template <int (*Get)(PTP2_ApiState*, std::uint8_t*), int (*Set)(PTP2_ApiState*, std::uint8_t)>
int byteSetting(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return done(p, Set(c.api, value(q)) != 0);
  }
  std::uint8_t v = 0;
  const bool ok = Get(c.api, &v) != 0;
  return get2(p, v, ok);
}
int domain(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint8_t v = 0;
  const bool ok = PTP2_Api_getDomain(c.api, &v) != 0;
  return get2(p, v, ok);
}
int messageLimits(Ctx& c, const MgmtRequest& q, Reply& p) {
  const MessageLimitsRequest f = fields(q, decode_message_limits_request);
  const std::uint8_t type = f.messageType;
  if (q.isSet()) {
    // The duration limit is tried only after the interval limit was taken. If the duration is then
    // refused, the reply is kFailed although the interval limit has already changed.
    const bool ok = PTP2_Api_setIntervalLimit(c.api, type, f.logInterval) != 0 &&
                    PTP2_Api_setDurationLimit(c.api, type, f.duration) != 0;
    return done(p, ok);
  }
  std::int8_t interval = 0;
  std::uint32_t duration = 0;
  bool ok = PTP2_Api_getIntervalLimit(c.api, type, &interval) != 0;
  if (ok) {
    // The signed interval travels as its raw byte, so -3 is sent as 0xFD. Offset 8 is not written
    // and keeps what the request had there; with the interval at 9 and the duration at 10 to 13
    // that makes the 6 bytes of payload.
    p.put8(9, static_cast<std::uint8_t>(interval));
    ok = PTP2_Api_getDurationLimit(c.api, type, &duration) != 0;
    if (ok) {
      p.put32(10, duration);
    }
  }
  p.reply(ok ? kDone : kFailed, 6);
  return 1;
}
int maxClients(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    const MaxClientsRequest f = fields(q, decode_max_clients_request);
    const bool ok =
        PTP2_Api_setMaxClients(c.api, f.maxClients) != 0 && PTP2_Api_setMaxPackets(c.api, f.maxPacketsPerSecond) != 0;
    return done(p, ok);
  }
  std::uint32_t clients = 0;
  std::uint32_t packets = 0;
  const bool ok = PTP2_Api_getMaxClients(c.api, &clients) != 0 && PTP2_Api_getMaxPackets(c.api, &packets) != 0;
  p.put32(8, clients);
  p.put32(12, packets);
  p.reply(ok ? kDone : kFailed, 8);
  return 1;
}
// kAlwaysDone makes SET answer kDone even when the engine refuses the value; GET still reports a
// failed read. In the table, request 65 uses it and request 23 does not.
template <int (*Get)(PTP2_ApiState*, std::uint32_t*), int (*Set)(PTP2_ApiState*, std::uint32_t), bool kAlwaysDone>
int wordSetting(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    const bool ok = Set(c.api, word(q)) != 0;
    return done(p, ok || kAlwaysDone);
  }
  std::uint32_t v = 0;
  const bool ok = Get(c.api, &v) != 0;
  p.put32(8, v);
  p.reply(ok ? kDone : kFailed, 4);
  return 1;
}
int portRedundancy(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  const bool ok = PTP2_Api_setActiveEngine(c.api, fields(q, decode_engine_request).engine) != 0;
  if (ok) {
    wakeDispatcher(c.api->shell);
  }
  return done(p, ok);
}
int corrections(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kFailed);
  }
  const CorrectionsRequest f = fields(q, decode_corrections_request);
  const bool ok = PTP2_Api_setCorrections(c.api, f.delayRespCorrection, f.syncCorrection) != 0;
  (void)PTP2_Api_refreshTimeProperties(c.api, 0);
  return done(p, ok);
}
int mgmtAddrMode(Ctx& c, const MgmtRequest& q, Reply& p) {
  std::uint8_t mode = 0;
  if (PTP2_Api_getMgmtAddrMode(c.api, &mode) == 0) {
    return refuse(p, kFailed);
  }
  if (q.isSet()) {
    bool ok = true;
    // Setting the mode already in force answers kDone without calling the engine's setter. That is
    // why the current mode is read first for SET as well as GET.
    if (value(q) != mode) {
      ok = PTP2_Api_setMgmtAddrMode(c.api, value(q)) != 0;
    }
    return done(p, ok);
  }
  return get2(p, mode);
}
int dithering(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return done(p, PTP2_Api_setDithering(c.api, value(q)) != 0);
  }
  std::uint8_t v = 0;
  const bool ok = PTP2_Api_getDithering(c.api, &v) != 0;
  return get2(p, v, ok);
}

// ---- clock interface values ----

int clockId(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint8_t id[8] = {};
  PTP2_ClockItf_T_getClockIdentity(id);
  std::memcpy(p.at(8, 8).data(), id, 8);
  p.reply(kDone, 8);
  return 1;
}
int clockQuality(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint8_t cls = 0;
  std::uint8_t acc = 0;
  std::uint16_t var = 0;
  PTP2_ClockItf_T_getClockQuality(&cls, &acc, &var);
  p.put8(8, cls);
  p.put8(9, acc);
  p.put16(10, var);
  p.reply(kDone, 4);
  return 1;
}
int timeScale(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    // The wire value is the reverse of the flag: 0 selects the PTP timescale and anything else
    // turns it off. GET applies the same reversal, so a value of 0 or 1 reads back as it was set.
    PTP2_ClockItf_T_setPtpTimescale(value(q) == 0 ? 1 : 0);
    (void)PTP2_Api_refreshTimeProperties(c.api, 0);
    return done(p);
  }
  return get2(p, PTP2_ClockItf_T_isPtpTimescale() ? 0 : 1);
}
int leap(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // The word is read as signed, so 0xFFFFFFFF is -1 and announces a 59-second minute, while 1
  // announces a 61-second one. Any other value, 0 included, clears both flags.
  const auto v = static_cast<std::int32_t>(word(q));
  if (v == -1) {
    PTP2_ClockItf_T_setLeap59(1);
  } else if (v == 1) {
    PTP2_ClockItf_T_setLeap61(1);
  } else {
    PTP2_ClockItf_T_setLeap59(0);
    PTP2_ClockItf_T_setLeap61(0);
  }
  (void)PTP2_Api_refreshTimeProperties(c.api, 0);
  return done(p);
}
int leapSecond(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    refuse(p, kNotAllowed);
    return 5;
  }
  const LeapSecondRequest f = fields(q, decode_leap_second_request);
  // Both leap flags are written each time, so a pending value of 1 also clears leap59, and 0
  // clears both. All four values are stored before the single refresh, which therefore sees the
  // complete set.
  PTP2_ClockItf_T_setLeap59(f.pending == -1 ? 1 : 0);
  PTP2_ClockItf_T_setLeap61(f.pending == 1 ? 1 : 0);
  PTP2_ClockItf_T_setUtcOffsetValid(f.utcOffsetValid != 0 ? 1 : 0);
  PTP2_ClockItf_T_setUtcOffset(f.utcOffset);
  (void)PTP2_Api_refreshTimeProperties(c.api, 1);
  done(p);
  return 5;
}
int timeSource(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    PTP2_ClockItf_T_setTimeSource(value(q));
    apply(c.api);
    return done(p);
  }
  return get2(p, PTP2_ClockItf_T_getTimeSource());
}
// Here a SET runs apply even when the value equals the one held. applyChanged further down is the
// variant that skips it.
template <void (*Get)(std::uint8_t*), void (*Set)(std::uint8_t)>
int clockByte(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    Set(value(q));
    apply(c.api);
    return done(p);
  }
  std::uint8_t v = 0;
  Get(&v);
  return get2only(p, v);
}
template <void (*Set)(std::uint8_t)>
int clockArm(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  Set(value(q));
  apply(c.api);
  return done(p);
}
// Read-only: a SET is answered with kFailed, and any non-zero result of Get is sent as 1.
template <std::uint8_t (*Get)()>
int clockFlag(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kFailed);
  }
  return get2(p, Get() != 0 ? 1 : 0);
}
int mcastClientTimeout(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    PTP2_ClockItf_T_setMcastClientTimeout(word(q));
    return done(p);
  }
  p.put32(8, PTP2_ClockItf_T_getMcastClientTimeout());
  p.reply(kDone, 4);
  return 1;
}
int loadThreshold(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return done(p, PTP2_ClockItf_T_setLoadThreshold(fields(q, decode_load_threshold_request).percent) != 0);
  }
  // The percentage sits in the third of four payload bytes. The other three are cleared so that no
  // request bytes go back in them.
  p.put8(8, 0);
  p.put8(9, 0);
  p.put8(10, PTP2_ClockItf_T_getLoadThreshold());
  p.put8(11, 0);
  p.reply(kDone, 4);
  return 1;
}
int accuracyOption(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    PTP2_ClockItf_T_setAccuracyOption(value(q) != 0 ? 1 : 0);
    return done(p);
  }
  std::uint8_t v = 0;
  PTP2_ClockItf_T_getAccuracyOption(&v);
  return get2(p, v != 0 ? 1 : 0);
}
int accuracyTable(Ctx&, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kFailed);
  }
  const AccuracyTableRequest f = fields(q, decode_accuracy_table_request);
  PTP2_ClockItf_T_setCustomAccuracyTable(&f.table);
  return done(p);
}
int overrideParams(Ctx& c, const MgmtRequest& q, Reply& p) {
  const OverrideParamsRequest f = fields(q, decode_override_params_request);
  const std::uint8_t slot = f.slot;
  // The bound is tested before either branch, because both hand the slot on to the clock
  // interface. A failed GET keeps length 10, the length of a good one, and a failed SET has no
  // payload.
  if (slot >= PTP2_OVERRIDE_SLOTS) {
    // Only the six system states have a slot.
    p.reply(kFailed, q.isSet() ? 0 : 10);
    return 1;
  }
  if (q.isSet()) {
    PTP2_ClockItf_T_setOverrideParams(slot, &f.params);
    apply(c.api);
    return done(p);
  }
  ClockOverrideParams params{};
  PTP2_ClockItf_T_getOverrideParams(slot, &params);
  plat::BeWriter w(p.at(8, ptp_records::kClockOverrideSize));
  ptp_records::encode_clock_override(params, w);
  p.reply(kDone, 10);
  return 1;
}
int overrideStates(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    const OverrideStatesRequest f = fields(q, decode_override_states_request);
    PTP2_ClockItf_T_setOverrideStates(f.enable.data());
    apply(c.api);
    return done(p);
  }
  PTP2_ClockItf_T_getOverrideStates(p.at(8, 6).data());
  p.reply(kDone, 6);
  return 1;
}

// ---- port, profile and platform ----

int dscp(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    const std::uint8_t v = value(q);
    // The port call returns 0 for success, the reverse of the engine calls. It comes first, so a
    // value the port refuses is never stored and a later GET does not show it. If only the refresh
    // fails, the value is already stored and the reply is kFailed.
    if (c.api->deps.stack.portSetDscp(v) != 0) {
      return done(p, false);
    }
    PTP2_ClockItf_T_setDscp(v);
    return done(p, PTP2_Api_refreshDscp(c.api) != 0);
  }
  return get2(p, PTP2_ClockItf_T_getDscp());
}
int profile(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    const std::uint8_t v = value(q);
    if (v != 0 && v != 3 && v != 6 && v != 99) {
      return done(p, false);
    }
    PTP2_ClockItf_T_setProfile(v);
    // Each profile accepted here means unicast addressing, mode 0. addClient refuses to work in
    // any other mode, so this line also decides whether clients can be added by request.
    PTP2_ClockItf_T_setAddressingMode(0);
    return done(p);
  }
  return get2(p, PTP2_ClockItf_T_getProfile());
}
// The IPv4 builds' profiles: 1 gives Multicast addressing, 2 Hybrid, 0, 3, 6 and 99 Unicast (only
// their table takes this handler and notSupported).
[[maybe_unused]] int profileWithAddressing(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    const std::uint8_t v = value(q);
    if (v != 0 && v != 1 && v != 2 && v != 3 && v != 6 && v != 99) {
      return done(p, false);
    }
    PTP2_ClockItf_T_setProfile(v);
    PTP2_ClockItf_T_setAddressingMode(v == 1 || v == 2 ? v : 0);
    return done(p);
  }
  return get2(p, PTP2_ClockItf_T_getProfile());
}
int hopLimit(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    const std::uint8_t v = value(q);
    c.api->deps.stack.portStoreHopLimit(v);
    // The limit is stored first, then the templates are refreshed, and only then is it set on the
    // port, where zero or more counts as success. A failed refresh skips the port step.
    return done(p, PTP2_Api_refreshTemplates(c.api) != 0 && c.api->deps.stack.portSetHopLimit(v) >= 0);
  }
  return get2(p, c.api->deps.stack.portHopLimit());
}
int packetRate(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint32_t v = 0;
  const bool ok = PTP2_Api_getPacketRate(c.api, &v) != 0;
  p.put32(8, v);
  p.reply(ok ? kDone : kFailed, 4);
  return 1;
}
int serviceLoad(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint8_t load = 0;
  std::uint8_t over = 0;
  const bool ok = PTP2_Api_getServiceLoad(c.api, &load, &over) != 0;
  return get2only(p, load, ok);
}
int linkSpeed(Ctx& c, const MgmtRequest& q, Reply& p) {
  StartupModule* s = c.links.startup;
  // The startup module is optional in the links; without it both GET and SET fail. The rate TLV
  // and jumbo handlers follow the same pattern, each with a one-byte payload.
  if (s == nullptr) {
    return refuse(p, kFailed);
  }
  if (q.isSet()) {
    s->setEthLinkSpeed(value(q));
    return done(p);
  }
  p.put8(8, s->getEthLinkSpeed());
  p.reply(kDone, 1);
  return 1;
}
int rateTlv(Ctx& c, const MgmtRequest& q, Reply& p) {
  StartupModule* s = c.links.startup;
  if (s == nullptr) {
    return refuse(p, kFailed);
  }
  if (q.isSet()) {
    s->setIfaceRateTLVEnable(value(q));
    return done(p);
  }
  p.put8(8, s->getIfaceRateTLVEnable());
  p.reply(kDone, 1);
  return 1;
}
int jumbo(Ctx& c, const MgmtRequest& q, Reply& p) {
  StartupModule* s = c.links.startup;
  if (s == nullptr) {
    return refuse(p, kFailed);
  }
  if (q.isSet()) {
    s->setJumboPktEnable(value(q));
    return done(p);
  }
  p.put8(8, s->getJumboPktEnable());
  p.reply(kDone, 1);
  return 1;
}
// For builds that keep no reflector timeout: GET answers 0, and SET is acknowledged but changes
// nothing. The reflector build replaces it with reflectorTimeoutStored in the table.
int reflectorTimeout(Ctx&, const MgmtRequest& q, Reply& p) {
  p.put16(8, 0);
  p.reply(kDone, q.isSet() ? 0 : 2);
  return 1;
}

// ---- the reflector's own handlers ----

// 64: the reflector client timeout, stored as given (0 included); each reflector node takes it at
// its next Delay_Req.
[[maybe_unused]] int reflectorTimeoutStored(Ctx&, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    PTP2_ClockItf_T_setReflectorTimeout(fields(q, decode_half_word_request).value);
    return done(p);
  }
  p.put16(8, PTP2_ClockItf_T_getReflectorTimeout());
  p.reply(kDone, 2);
  return 1;
}
// 30 (SET only) and 52: a value equal to the one held changes nothing; another runs the system
// mode again.
template <void (*Get)(std::uint8_t*), void (*Set)(std::uint8_t)>
void applyChanged(Ctx& c, std::uint8_t value) {
  std::uint8_t held = 0;
  Get(&held);
  if (value != held) {
    Set(value);
    apply(c.api);
  }
}
[[maybe_unused]] int systemModeChanged(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  applyChanged<PTP2_ClockItf_T_getSystemMode, PTP2_ClockItf_T_setSystemMode>(c, value(q));
  return done(p);
}
[[maybe_unused]] int pqlChanged(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    applyChanged<PTP2_ClockItf_T_getPql, PTP2_ClockItf_T_setPql>(c, value(q));
    return done(p);
  }
  std::uint8_t v = 0;
  PTP2_ClockItf_T_getPql(&v);
  return get2only(p, v);
}

int extendedMode(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    // A SET is acknowledged without changing anything; GET alone looks at the parameters.
    return done(p);
  }
  if (c.links.params == nullptr) {
    return refuse(p, kFailed);
  }
  p.put8(8, queryExtendedMode(*c.links.params));
  p.reply(kDone, 1);
  return 1;
}

// ---- client commands ----

int messageInterval(Ctx& c, const MgmtRequest& q, Reply& p) {
  std::string id;
  const MessageIntervalRequest f = fields(q, decode_message_interval_request);
  // The tests run from left to right: a SET, then a client in the snapshot, then an allowed type
  // and interval. Any miss gives kFailed, a GET included, and id is filled by the time the line is
  // built.
  if (!q.isSet() || !getClientClockIdText(c, f.client, id) ||
      !isMessageIntervalAllowed(c.api, f.messageType, f.logInterval)) {
    return refuse(p, kFailed);
  }
  char line[96];
  // Sync at eight a second for 300 seconds gives, for example, "u 0:15:12:ff:ff:0:0:4 s s -3 300":
  // the type letter, then s for set, the interval and the duration.
  std::snprintf(line, sizeof line, "u %s %c s %d %u", id.c_str(), msgTypeLetter(f.messageType), f.logInterval,
                f.duration);
  injectCommandLine(c, line, true);
  return done(p);
}
// The address of request 15's client: its 16 bytes on IPv6; on IPv4 the dotted text up to its
// first NUL (never past the field), which must read as an address as a whole.
bool requestClientAddress(const PortAddress& client, AddressValue& out) {
  if constexpr (BuildTraits::kNetworkProtocol == 1) {
    // One byte longer than the field and zeroed, so a text that fills all 16 bytes without a NUL
    // still ends.
    char text[sizeof client.address + 1] = {};
    std::memcpy(text, client.address, sizeof client.address);
    return Address::fromText(text, out);
  } else {
    std::memcpy(out.data(), client.address, Address::kBytes);
    return true;
  }
}
int addClient(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  if (PTP2_ClockItf_T_getAddressingMode() != 0 || c.links.startup == nullptr || c.links.links == nullptr) {
    return refuse(p, kFailed);
  }
  const AddClientRequest f = fields(q, decode_add_client_request);
  // Keeps the lower 13 bits, as mgmtMessage and addClientCommand do, so all three work with the
  // same VLAN number: 0xE064 becomes 0x0064, which is 100.
  const std::uint16_t vlan = f.vlan & 0x1FFF;
  std::uint16_t row = 0;
  std::uint8_t priority = 0;
  // Both calls return 0 for success. The VLAN must belong to a configured interface, whose row the
  // priority lookup and the reachability check below need.
  if (c.links.startup->findIfaceByVlan(vlan, &row) != 0 || c.links.startup->getIfaceVlanPriority(row, &priority) != 0) {
    return refuse(p, kFailed);
  }
  AddressValue address{};
  // The multicast group is refused because it does not name a single client.
  if (!requestClientAddress(f.client, address) || Address::equal(address, BuildTraits::kMulticastGroup)) {
    return refuse(p, kFailed);
  }
  // Checked before the command is queued, so an address that does not answer the check never
  // becomes a node through this request.
  if (c.links.links->checkClientReachable(row, address, 300) != 0) {
    return refuse(p, kFailed);
  }
  injectCommandLine(c, addClientCommand(f.clockIdentity, address, vlan), true);
  return done(p);
}
int removeClient(Ctx& c, const MgmtRequest& q, Reply& p) {
  std::string id;
  const ClientMessageRequest f = fields(q, decode_client_message_request);
  // A client missing from the snapshot is answered kDone, as there is nothing to remove; repeating
  // a removal therefore succeeds. The lookup turns the request's address or identity into the
  // identity text the command needs.
  if (!getClientClockIdText(c, f.client, id)) {
    return done(p);
  }
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  injectCommandLine(c, "s " + id + " r c", true);
  return done(p);
}
int cancelMessage(Ctx& c, const MgmtRequest& q, Reply& p) {
  std::string id;
  const ClientMessageRequest f = fields(q, decode_client_message_request);
  if (!getClientClockIdText(c, f.client, id)) {
    return done(p);
  }
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // Cancelling Sync gives, for example, "u 0:15:12:ff:ff:0:0:2 s t".
  injectCommandLine(c, "u " + id + " " + msgTypeLetter(f.messageType) + " t", true);
  return done(p);
}
int multicastInterval(Ctx& c, const MgmtRequest& q, Reply& p) {
  const MulticastIntervalRequest f = fields(q, decode_multicast_interval_request);
  const std::uint8_t type = f.messageType;
  const std::int8_t interval = f.logInterval;
  if (!q.isSet() || !isMessageIntervalAllowed(c.api, type, interval)) {
    return refuse(p, kFailed);
  }
  std::uint8_t id[8] = {};
  PTP2_ClockItf_T_getClockIdentity(id);
  char line[96];
  // The command names this clock's own identity instead of a client's, so no snapshot lookup is
  // needed. The last number stands where messageInterval puts the duration.
  std::snprintf(line, sizeof line, "u %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x %c s %d 946080000", id[0], id[1], id[2],
                id[3], id[4], id[5], id[6], id[7], msgTypeLetter(type), interval);
  injectCommandLine(c, line, false);
  // The interval is also kept in the clock interface, under the type it belongs to. The line was
  // only queued, so this can happen before the dispatcher has run it.
  if (type == kAnnounce) {
    PTP2_ClockItf_T_setMcastAnnounceInterval(interval);
  } else if (type == kSync) {
    PTP2_ClockItf_T_setMcastSyncInterval(interval);
  } else if (type == kDelayResp) {
    PTP2_ClockItf_T_setMcastDelayRespInterval(interval);
  }
  return done(p);
}
int deactivate(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // The identity comes straight from the request with no snapshot lookup, so unlike removeClient
  // this also reaches a node that the client list leaves out.
  injectCommandLine(c, "s " + clockIdText(fields(q, decode_clock_id_request).clockIdentity.data()) + " r c", true);
  return done(p);
}
int memoryFile(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kFailed);
  }
  // Queued without waiting: kDone does not mean that the dispatcher has already done the work.
  injectCommandLine(c, "f", false);
  return done(p);
}

// ---- client list ----

int clientInfo(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // Rebuilds first so that the answer is current, which means the request waits for the
  // dispatcher. clientByIndex does not do this, because its walk has to stay on one snapshot.
  c.clients.rebuild();
  const std::optional<PtpClientRecord> r = c.clients.find(fields(q, decode_client_request).client);
  if (r) {
    plat::BeWriter w(p.at(28, ptp_records::kClientRecordSize));
    ptp_records::encode_client_record(*r, w);
  }
  // The 20 bytes before the record, offsets 8 to 27, stay as the request sent them, which leaves
  // 56 of the 76 for the record. A client that is not found keeps the full length and gets
  // kFailed.
  p.reply(r ? kDone : kFailed, 76);
  return 1;
}
int clientCount(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // Second step of the list walk, after clientLock. takeCount waits for the build that the lock
  // asked for; if a full queue refused that build, nothing is pending and the live count is
  // answered at once.
  p.put32(8, c.clients.takeCount());
  p.reply(kDone, 4);
  return 1;
}
int clientLock(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // First step of the walk: lock, then count, then the records by index. Until the count has been
  // taken, find and entry answer nothing, so the order must be kept.
  c.clients.setLock(value(q));
  return done(p);
}
int clientByIndex(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // Indexes run from 1 to the count; 0 or anything beyond the count finds no record and gives
  // kFailed, still with length 60.
  const std::optional<PtpClientRecord> r = c.clients.entry(word(q));
  if (r) {
    plat::BeWriter w(p.at(12, ptp_records::kClientRecordSize));
    ptp_records::encode_client_record(*r, w);
  }
  p.reply(r ? kDone : kFailed, 60);
  return 1;
}

// ---- card redundancy ----

int cardRole(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (!q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  GmShellState& shell = c.api->shell;
  // 0 makes the card active, any other value makes it standby.
  const bool standby = value(q) != 0;
  if (shell.debug != 0) {
    std::printf("Time: %d Command to %s \n", static_cast<int>(::time(nullptr)), standby ? "STDBY" : "ACTIVE");
  }
  if (standby) {
    (void)c.api->deps.engine.pause();
    if (c.links.startup != nullptr) {
      c.links.startup->clearClientAlarms();
    }
    // Set last, after the engine is paused and the client alarms are cleared. The state transfers
    // below use this flag to decide which of the two a card accepts.
    shell.standby = 1;
    done(p);
    return 1;
  }
  (void)c.api->deps.engine.releasePause();
  shell.standby = 0;
  done(p);
  // Differs from the 1 of the standby branch, so the caller of handle can tell that the card has
  // just become active.
  return 3;
}
// The state-transfer file a request names: only the two known files are accepted (as card
// paths); anything else, a text without its terminator included, is refused.
bool stateFile(const MgmtRequest& q, std::string& path) {
  const std::string name = fields(q, decode_state_file_request).path;
  for (std::string_view known : kStateTransferFiles) {
    if (name == known) {
      // Built from the list's own entry and not from the request, so the packet's text does not
      // reach the file calls.
      path = plat::card_path(known);
      return true;
    }
  }
  return false;
}
int standbyTransfer(Ctx& c, const MgmtRequest& q, Reply& p) {
  std::string path;
  if (!q.isSet() || c.api->shell.standby.load() == 0 || !stateFile(q, path)) {
    return refuse(p, kFailed);
  }
  (void)PTP2_Api_setTickEnable(c.api, 0);
  // The tick is off while the state is read in. A failure turns it on again and returns 1; after a
  // success it is still off when 4 goes back through handle.
  if (PTP2_Api_restoreState(c.api, path.c_str()) == 0) {
    (void)PTP2_Api_setTickEnable(c.api, 1);
    return refuse(p, kFailed);
  }
  done(p);
  return 4;
}
int activeTransfer(Ctx& c, const MgmtRequest& q, Reply& p) {
  std::string path;
  // The mirror of standbyTransfer: this one runs only on the active card and saves the state that
  // the other one restores.
  if (!q.isSet() || c.api->shell.standby.load() != 0 || !stateFile(q, path)) {
    return refuse(p, kFailed);
  }
  (void)PTP2_Api_setTickEnable(c.api, 0);
  if (PTP2_Api_saveState(c.api, c.api->shell.engine, path.c_str()) == 0) {
    (void)PTP2_Api_setTickEnable(c.api, 1);
    return refuse(p, kFailed);
  }
  done(p);
  return 4;
}

// ---- management messages to one client ----

enum class MgmtSend { kAccMaster, kReset, kUpgrade, kRequest };

// Common path of the four message requests: find the interface row by VLAN, announce the expected
// answer, send, wake the dispatcher, wait. kRequest must be a GET, since it reads from the client;
// the other three need a non-zero action. The handler blocks until the wait ends.
int mgmtMessage(Ctx& c, const MgmtRequest& q, Reply& p, MgmtSend kind, std::uint16_t managementId) {
  const bool allowed = kind == MgmtSend::kRequest ? !q.isSet() : q.header.action != 0;
  if (!allowed) {
    return refuse(p, kNotAllowed);
  }
  // The failure is written up front, so each early return below leaves a complete kFailed reply;
  // only the last step turns it into kDone. It touches offsets 4 to 7 and leaves the payload
  // alone.
  p.reply(kFailed, kMgmtMessageReply);
  const ClientTarget to = fields(q, decode_client_target);
  std::uint16_t row = 0;
  if (c.links.startup == nullptr || c.links.startup->findIfaceByVlan(to.vlan & 0x1FFF, &row) != 0) {
    return 1;
  }
  const PortAddress target = to.target;
  // Registered before anything is sent, so an answer that comes back at once already finds someone
  // expecting it.
  if (PTP2_Api_expectMgmtResponse(c.api, &target, row, managementId) == 0) {
    return 1;
  }
  int sent = 0;
  switch (kind) {
    case MgmtSend::kAccMaster:
      sent = PTP2_Api_sendAccMasterTable(c.api, &target, row, fields(q, decode_acc_master_request).table.data());
      break;
    case MgmtSend::kReset:
      sent = PTP2_Api_sendSlaveReset(c.api, &target, row);
      break;
    case MgmtSend::kUpgrade:
      sent = PTP2_Api_sendSlaveUpgrade(c.api, &target, row, fields(q, decode_slave_upgrade_request).command.c_str());
      break;
    case MgmtSend::kRequest:
      sent = PTP2_Api_sendManagementRequest(c.api, &target, row, managementId);
      break;
  }
  if (sent != 1) {
    return 1;
  }
  wakeDispatcher(c.api->shell);
  std::uint8_t answer[PTP2_MGMT_RESPONSE_MAX + 1] = {};
  std::uint16_t length = 0;
  if (kind == MgmtSend::kRequest) {
    // The field at 32 holds the maximum during the wait and the real length after it. If no answer
    // comes, 384 stays there beside kFailed, so it is a length only when the status is kDone.
    p.put16(32, kMgmtWaitAnswerMax);
  }
  if (PTP2_Api_waitMgmtResponse(c.api, answer, &length) != 1) {
    return 1;
  }
  if (kind == MgmtSend::kRequest) {
    // A longer answer is cut: 400 bytes would be reported and copied as 384. That ends at offset
    // 418, exactly where the 410 payload bytes end.
    length = std::min<std::uint16_t>(length, kMgmtWaitAnswerMax);
    p.put16(32, length);
    std::memcpy(p.at(34, length).data(), answer, length);
  }
  p.reply(kDone, kMgmtMessageReply);
  return 1;
}
// The last argument is the management id whose answer is awaited. These three use fixed ids, and
// their send calls do not take one; mgmtRequest takes it from the request and uses it for both
// sending and waiting.
int accMaster(Ctx& c, const MgmtRequest& q, Reply& p) { return mgmtMessage(c, q, p, MgmtSend::kAccMaster, 0x201A); }
int slaveReset(Ctx& c, const MgmtRequest& q, Reply& p) { return mgmtMessage(c, q, p, MgmtSend::kReset, 0xC402); }
int slaveUpgrade(Ctx& c, const MgmtRequest& q, Reply& p) { return mgmtMessage(c, q, p, MgmtSend::kUpgrade, 0xC403); }
int mgmtRequest(Ctx& c, const MgmtRequest& q, Reply& p) {
  return mgmtMessage(c, q, p, MgmtSend::kRequest, fields(q, decode_management_get_request).managementId);
}

// ---- diagnostics ----

int threadsInfo(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // Loop counters, so two replies taken some time apart show whether each thread is still turning.
  // A counter with no reader in the links is sent as 0.
  p.put16(8, c.api->shell.dispatcherLoops.load());
  p.put16(10, c.api->shell.timerLoops.load());
  p.put16(12, c.links.clientMacLoops.read ? c.links.clientMacLoops.read() : 0);
  p.put16(14, 0);
  p.put16(16, 0);
  p.put16(18, c.links.receiveLoops.read ? c.links.receiveLoops.read() : 0);
  p.reply(kDone, 12);
  return 1;
}
int debugData(Ctx& c, const MgmtRequest& q, Reply& p) {
  if (q.isSet()) {
    return refuse(p, kNotAllowed);
  }
  // Layout of the words: 0 to 3 the port's cancel counts, 4 and 5 the engine's cancel and remove
  // counts, 6 to 11 the scheduler scan, 12 the valid client records, 13 zero, 14 to 18 the MAC
  // counters, 19 the scan's check value. Twenty words of 4 bytes make the 80 of the reply.
  std::uint32_t w[21] = {};
  PTP2_Env_T& env = c.api->env;
  // Without a running engine and a unicast port the first four words stay zero; the rest is still
  // collected.
  if (PTP2_Api_isRunning(c.api) != 0 && env.unicastPort != nullptr) {
    for (int i = 0; i < 4; ++i) {
      w[i] = env.unicastPort->cancelCount[i];
    }
  }
  PacketEngine& engine = c.api->deps.engine;
  w[4] = engine.cancelCount();
  w[5] = engine.removeCount();
  // Scheduler scan: kinds 0x40 and 0x80 with the smallest and largest entry value.
  const ptpengine::PacketEngineMap map = ptpengine::packetEngineMap(c.api->shell.engine);
  std::int32_t check = 1234;
  std::uint32_t counts[2] = {};
  // Starting from the ends of the signed byte range, the first entry replaces both values. A kind
  // with no entries is reported as count 0, lowest 127 and highest -128.
  std::int32_t lows[2] = {127, 127};
  std::int32_t highs[2] = {-128, -128};
  for (std::uint32_t a = map.scheduler.start + 8; a < map.scheduler.end - 8; a += 8) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    // An entry is two words, 8 bytes. Bit 31 of the first word marks it as used; unused or
    // unreadable entries are skipped.
    if (engine.readReg(a, &first) != 0 || (first & 0x80000000u) == 0) {
      continue;
    }
    (void)engine.readReg(a + 4, &second);
    const std::uint32_t kind = second >> 16;
    if (kind != 0x40 && kind != 0x80) {
      std::printf("Unknown scheduler: 0x%08x, compared with 0x%08x and 0x%08x\n", kind, 0x40u, 0x80u);
      // An unknown kind ends the scan. The counts gathered so far are still sent, and -1 in word
      // 19 instead of 1234 shows that they are incomplete.
      check = -1;
      break;
    }
    const int k = kind == 0x40 ? 0 : 1;
    // The low byte is signed: 0xFD counts as -3, not as 253.
    const std::int32_t v = static_cast<std::int8_t>(first & 0xFF);
    ++counts[k];
    lows[k] = std::min(lows[k], v);
    highs[k] = std::max(highs[k], v);
  }
  for (int k = 0; k < 2; ++k) {
    // Three words for each kind: 6, 7 and 8 for 0x40, then 9, 10 and 11 for 0x80.
    w[6 + 3 * k] = counts[k];
    w[7 + 3 * k] = static_cast<std::uint32_t>(lows[k]);
    w[8 + 3 * k] = static_cast<std::uint32_t>(highs[k]);
  }
  // Valid client records.
  const std::uint32_t size = engine.clientRecordSize();
  std::uint32_t records = 0;
  const auto countArea = [&](std::uint32_t from, std::uint32_t to) {
    // The test for a zero size is needed because a step of 0 would never end the loop.
    for (std::uint32_t a = from; size != 0 && a + size < to; a += size) {
      std::uint32_t first = 0;
      if (engine.readReg(a, &first) == 0 && (first & 0x80000000u) != 0) {
        ++records;
      }
    }
  };
  countArea(map.clientRam.start + ptpengine::kClientHeaderBytes, map.clientRam.end);
  // The extended area is counted only in extended mode, and from its very start, whereas the
  // normal area begins after its header.
  if (c.api->shell.extendedMode != 0) {
    countArea(map.extClientRam.start, map.extClientRam.end);
  }
  w[12] = records;
  std::uint32_t mac[5] = {};
  if (c.links.macCounters) {
    c.links.macCounters(mac);
  }
  w[13] = 0;
  for (int i = 0; i < 5; ++i) {
    w[14 + i] = mac[i];
  }
  w[19] = static_cast<std::uint32_t>(check);
  for (int i = 0; i < 20; ++i) {
    p.put32(8 + 4 * static_cast<std::size_t>(i), w[i]);
  }
  p.reply(kDone, 80);
  return 1;
}

// Fills the table before the real entries go in, so no slot holds a null pointer. Its 0 means that
// no reply was written, unlike notSupported, which answers kNotAllowed.
int noHandler(Ctx&, const MgmtRequest&, Reply&) { return 0; }
[[maybe_unused]] int notSupported(Ctx&, const MgmtRequest&, Reply& p) { return refuse(p, kNotAllowed); }

using ByteGet = int (*)(PTP2_ApiState*, std::uint8_t*);
using ByteSet = int (*)(PTP2_ApiState*, std::uint8_t);

// Indexed by request id, 0 to 66, and built at compile time. Slots 0 and 47 keep noHandler. The
// build-specific blocks come after the common entries because the later assignment wins. A new id
// above 66 needs a larger array, as handle takes its limit from the size.
constexpr std::array<Handler, 67> kHandlers = [] {
  std::array<Handler, 67> h{};
  for (Handler& x : h) {
    x = noHandler;
  }
  h[1] = portEnable;
  h[2] = portState;
  h[3] = byteSetting<PTP2_Api_getAutoNegotiation, PTP2_Api_setAutoNegotiation>;
  h[4] = dscp;
  h[5] = profile;
  h[6] = clockId;
  h[7] = byteSetting<PTP2_Api_getPriority1, PTP2_Api_setPriority1>;
  h[8] = byteSetting<PTP2_Api_getPriority2, PTP2_Api_setPriority2>;
  h[9] = domain;
  h[10] = hopLimit;
  h[11] = clockQuality;
  h[12] = timeScale;
  h[13] = messageInterval;
  h[14] = messageLimits;
  h[15] = addClient;
  h[16] = removeClient;
  h[17] = clientInfo;
  h[18] = cancelMessage;
  h[19] = packetRate;
  h[20] = clientCount;
  h[21] = maxClients;
  h[22] = serviceLoad;
  h[23] = wordSetting<PTP2_Api_getLeaseMargin, PTP2_Api_setLeaseMargin, false>;
  h[24] = leap;
  h[25] = leapSecond;
  h[26] = timeSource;
  h[27] = clockByte<PTP2_ClockItf_T_getTimeValid, PTP2_ClockItf_T_setTimeValid>;
  h[28] = clockByte<PTP2_ClockItf_T_getTimeQuestionable, PTP2_ClockItf_T_setTimeQuestionable>;
  h[29] = clockArm<PTP2_ClockItf_T_setRefMode>;
  h[30] = clockArm<PTP2_ClockItf_T_setSystemMode>;
  h[31] = portRedundancy;
  h[32] = cardRole;
  h[33] = standbyTransfer;
  h[34] = activeTransfer;
  h[35] = clientLock;
  h[36] = clientByIndex;
  h[37] = accMaster;
  h[38] = slaveReset;
  h[39] = slaveUpgrade;
  h[40] = mgmtRequest;
  h[41] = dithering;
  h[42] = threadsInfo;
  h[43] = corrections;
  h[44] = clockFlag<PTP2_ClockItf_T_isTwoStep>;
  h[45] = clockFlag<PTP2_ClockItf_T_isAlternateMaster>;
  h[46] = multicastInterval;
  h[48] = byteSetting<PTP2_Api_getAnnounceTimeout, PTP2_Api_setAnnounceTimeout>;
  h[49] = mgmtAddrMode;
  h[50] = mcastClientTimeout;
  h[51] = deactivate;
  h[52] = clockByte<PTP2_ClockItf_T_getPql, PTP2_ClockItf_T_setPql>;
  h[53] = clockArm<PTP2_ClockItf_T_setSsmOption>;
  h[54] = memoryFile;
  h[55] = debugData;
  h[56] = loadThreshold;
  h[57] = accuracyOption;
  h[58] = accuracyTable;
  h[59] = overrideParams;
  h[60] = overrideStates;
  h[61] = linkSpeed;
  h[62] = rateTlv;
  h[63] = jumbo;
  h[64] = reflectorTimeout;
  h[65] = wordSetting<PTP2_Api_getDurationExtension, PTP2_Api_setDurationExtension, true>;
  h[66] = extendedMode;
  if constexpr (BuildTraits::kNetworkProtocol == 1) {
    // The IPv4 builds: profiles of every addressing mode, and no debug counters.
    h[5] = profileWithAddressing;
    h[55] = notSupported;
  }
  if constexpr (BuildTraits::kReflectorMgmtRequests) {
    // The reflector: its client timeout, and the system mode and PQL re-run only when they change
    // (41, the engine's dithering bit, is answered as the grandmasters answer it).
    h[64] = reflectorTimeoutStored;
    h[30] = systemModeChanged;
    h[52] = pqlChanged;
  }
  return h;
}();

}  // namespace

// Identity 00 15 12 FF FF 00 00 02 on VLAN 100 gives "s 0:15:12:ff:ff:0:0:2 a", the address text,
// then "v 100 n". The VLAN is masked here too, so a caller may pass the field as it arrived.
std::string addClientCommand(const std::array<std::uint8_t, 8>& clockIdentity, ConstAddressSpan address,
                             std::uint16_t vlan) {
  Address::Text text{};
  char line[128];
  std::snprintf(line, sizeof line, "s %s a %s v %u n", clockIdText(clockIdentity.data()).c_str(),
                Address::toText(address, text), static_cast<unsigned>(vlan & 0x1FFF));
  return line;
}

// Decodes the request, clears the rest of the buffer and lets the table's handler write the reply
// in place. Returns 0 if the packet cannot be decoded or its id has no handler, and otherwise the
// handler's own number: 1 as a rule, with 3, 4 or 5 from the role change, the state transfers and
// the leap second request.
int MgmtServer::handle(std::span<std::uint8_t, kMgmtPacketMax> buf, std::size_t received) {
  // The request's fields are read through its decode (zero where the request carried no bytes);
  // the reply is written into the same buffer, which holds zeros past what arrived, never what an
  // earlier request left there.
  const std::size_t arrived = std::min(received, buf.size());
  MgmtRequest q;
  // Only the bytes that arrived are decoded, because what lies behind them is cleared only
  // afterwards.
  if (!decode_mgmt_request(std::span<const std::uint8_t>(buf).first(arrived), q)) {
    return 0;
  }
  std::memset(buf.data() + arrived, 0, buf.size() - arrived);
  Reply p(buf);
  const std::uint16_t id = q.header.id;
  if constexpr (BuildTraits::kReflectorMgmtRequests) {
    if (id != 34) {
      PTP2_DEBUG(PTP2_DEBUG_INFO | PTP2_DEBUG_MANAGEMENT, "MM INFO: Process incoming management packet with ID: %d \n",
                 id);
    }
  } else if (api_.shell.debug != 0 && id != 1 && id != 5 && id != 33 && id != 34) {
    std::printf("INFO: Process incoming management packet with ID: %d \n", id);
  }
  if (id == 0) {
    return 0;
  }
  // 47 lies inside the table but has no handler, so it is named here to be logged like an id
  // beyond the end. This check must stay ahead of the table access below, which has no bounds
  // check of its own.
  if (id == 47 || id >= kHandlers.size()) {
    plat::log_msg(LOG_ERR, "Received unknown packet id: %d from socket", id);
    return 0;
  }
  Ctx c{*this, &api_, clients_, links_};
  return kHandlers[id](c, q, p);
}

}  // namespace ptpgm
