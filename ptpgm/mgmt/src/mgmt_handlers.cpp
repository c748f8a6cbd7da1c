// The handler of every management request id.
//
// Each reads its payload at fixed offsets of the packet, acts through the engine control
// interface, the clock and port interfaces or the client list, and writes status, payload length
// and reply payload back into the packet. Bytes beyond what a request carried read as zero, and
// texts are read within the packet.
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
#include "ptpgm/iface_table.h"
#include "ptpgm/mgmt_server.h"
#include "ptpgm/startup_params.h"
#include "ptpgm/unicast_port.h"
#include "ptpgm_build_traits.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

namespace {

enum Status : std::uint16_t { kDone = 1, kFailed = 2, kNotAllowed = 3 };
constexpr std::uint8_t kSync = 0;
constexpr std::uint8_t kDelayResp = 9;
constexpr std::uint8_t kAnnounce = 11;
constexpr std::uint32_t kMgmtWaitAnswerMax = 384;
constexpr std::uint16_t kMgmtMessageReply = 410;

// The packet: fields at fixed offsets, big-endian through the codec.
class Packet {
 public:
  explicit Packet(std::span<std::uint8_t, kMgmtPacketMax> b) : b_(b) {}
  std::uint16_t id() const { return u16(0); }
  bool isSet() const { return u16(2) == 1; }
  std::uint16_t action() const { return u16(2); }
  void reply(std::uint16_t status, std::uint16_t length) {
    put16(4, status);
    put16(6, length);
  }
  std::uint8_t u8(std::size_t o) const { return b_[o]; }
  std::int8_t i8(std::size_t o) const { return static_cast<std::int8_t>(b_[o]); }
  std::uint16_t u16(std::size_t o) const {
    std::uint16_t v = 0;
    plat::BeReader(std::span<const std::uint8_t>(b_).subspan(o)).u16(v);
    return v;
  }
  std::uint32_t u32(std::size_t o) const {
    std::uint32_t v = 0;
    plat::BeReader(std::span<const std::uint8_t>(b_).subspan(o)).u32(v);
    return v;
  }
  void put8(std::size_t o, std::uint8_t v) { b_[o] = v; }
  void put16(std::size_t o, std::uint16_t v) { plat::BeWriter(b_.subspan(o)).u16(v); }
  void put32(std::size_t o, std::uint32_t v) { plat::BeWriter(b_.subspan(o)).u32(v); }
  PortAddress address(std::size_t o) const {
    PortAddress a{};
    plat::BeReader r(std::span<const std::uint8_t>(b_).subspan(o));
    (void)ptp_records::decode_port_address(r, a);
    return a;
  }
  // A zero-terminated text at o, never read past the packet.
  std::string text(std::size_t o, std::size_t max) const {
    const std::size_t room = std::min(max, b_.size() - o);
    const auto* p = reinterpret_cast<const char*>(b_.data() + o);
    return std::string(p, ::strnlen(p, room));
  }
  std::span<std::uint8_t> at(std::size_t o, std::size_t n) { return b_.subspan(o, n); }

 private:
  std::span<std::uint8_t, kMgmtPacketMax> b_;
};

struct Ctx {
  MgmtServer& server;
  PTP2_ApiState* api;
  ClientList& clients;
  MgmtLinks& links;
};

using Handler = int (*)(Ctx&, Packet&);

// GET 2: the value at +8, 0 at +9.
int get2(Packet& p, std::uint8_t value, bool ok = true) {
  p.put8(8, value);
  p.put8(9, 0);
  p.reply(ok ? kDone : kFailed, 2);
  return 1;
}
// GET 2 "only": the value at +8, +9 as received.
int get2only(Packet& p, std::uint8_t value, bool ok = true) {
  p.put8(8, value);
  p.reply(ok ? kDone : kFailed, 2);
  return 1;
}
int done(Packet& p, bool ok = true) {
  p.reply(ok ? kDone : kFailed, 0);
  return 1;
}
int refuse(Packet& p, std::uint16_t status) {
  p.reply(status, 0);
  return 1;
}

void apply(PTP2_ApiState* api) {
  PTP2_ClockItf_T_applySystemMode();
  (void)PTP2_Api_refreshTimeProperties(api, 0);
}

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

bool isMessageIntervalAllowed(PTP2_ApiState* api, std::uint8_t type, std::int8_t interval) {
  std::int8_t upper = 0;
  if (type == kSync || type == kDelayResp) {
    upper = 7;
  } else if (type == kAnnounce) {
    upper = 4;
  } else {
    return false;
  }
  std::int8_t lower = 0;
  if (PTP2_Api_getIntervalLimit(api, type, &lower) == 0) {
    return false;
  }
  return lower <= interval && interval <= upper;
}

std::string clockIdText(const std::uint8_t* id) {
  char text[40];
  std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
  return text;
}

// The clock identity of a client of the last built snapshot, as command-language text.
bool getClientClockIdText(Ctx& c, const PortAddress& key, std::string& out) {
  const std::optional<PtpClientRecord> r = c.clients.find(key);
  if (!r) {
    return false;
  }
  out = clockIdText(r->clockIdentity);
  return true;
}

// Queues a command line; with refresh, waits for the rebuilt snapshot.
void injectCommandLine(Ctx& c, const std::string& line, bool refresh) {
  if (PTP2_Api_isRunning(c.api) == 0) {
    return;
  }
  if (queueCommandLine(c.api, line) == 0) {
    return;
  }
  wakeDispatcher(c.api->shell);
  if (refresh) {
    c.clients.rebuild();
  }
}

// ---- engine control settings ----

int portEnable(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return done(p, PTP2_Api_enablePort(c.api, p.u8(8)) != 0);
  }
  return get2(p, static_cast<std::uint8_t>(PTP2_Api_isRunning(c.api)));
}
int portState(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kFailed);
  }
  return get2(p, PTP2_Api_getPortState(c.api));
}
template <int (*Get)(PTP2_ApiState*, std::uint8_t*), int (*Set)(PTP2_ApiState*, std::uint8_t)>
int byteSetting(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return done(p, Set(c.api, p.u8(8)) != 0);
  }
  std::uint8_t v = 0;
  const bool ok = Get(c.api, &v) != 0;
  return get2(p, v, ok);
}
int domain(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint8_t v = 0;
  const bool ok = PTP2_Api_getDomain(c.api, &v) != 0;
  return get2(p, v, ok);
}
int messageLimits(Ctx& c, Packet& p) {
  const std::uint8_t type = p.u8(8);
  if (p.isSet()) {
    const bool ok =
        PTP2_Api_setIntervalLimit(c.api, type, p.i8(9)) != 0 && PTP2_Api_setDurationLimit(c.api, type, p.u32(10)) != 0;
    return done(p, ok);
  }
  std::int8_t interval = 0;
  std::uint32_t duration = 0;
  bool ok = PTP2_Api_getIntervalLimit(c.api, type, &interval) != 0;
  if (ok) {
    p.put8(9, static_cast<std::uint8_t>(interval));
    ok = PTP2_Api_getDurationLimit(c.api, type, &duration) != 0;
    if (ok) {
      p.put32(10, duration);
    }
  }
  p.reply(ok ? kDone : kFailed, 6);
  return 1;
}
int maxClients(Ctx& c, Packet& p) {
  if (p.isSet()) {
    const bool ok = PTP2_Api_setMaxClients(c.api, p.u32(8)) != 0 && PTP2_Api_setMaxPackets(c.api, p.u32(12)) != 0;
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
template <int (*Get)(PTP2_ApiState*, std::uint32_t*), int (*Set)(PTP2_ApiState*, std::uint32_t), bool kAlwaysDone>
int wordSetting(Ctx& c, Packet& p) {
  if (p.isSet()) {
    const bool ok = Set(c.api, p.u32(8)) != 0;
    return done(p, ok || kAlwaysDone);
  }
  std::uint32_t v = 0;
  const bool ok = Get(c.api, &v) != 0;
  p.put32(8, v);
  p.reply(ok ? kDone : kFailed, 4);
  return 1;
}
int portRedundancy(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  const bool ok = PTP2_Api_setActiveEngine(c.api, p.u16(8)) != 0;
  if (ok) {
    wakeDispatcher(c.api->shell);
  }
  return done(p, ok);
}
int corrections(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kFailed);
  }
  // The library sends the Sync correction first, then the Delay_Resp correction.
  const bool ok =
      PTP2_Api_setCorrections(c.api, static_cast<std::int32_t>(p.u32(12)), static_cast<std::int32_t>(p.u32(8))) != 0;
  (void)PTP2_Api_refreshTimeProperties(c.api, 0);
  return done(p, ok);
}
int mgmtAddrMode(Ctx& c, Packet& p) {
  std::uint8_t mode = 0;
  if (PTP2_Api_getMgmtAddrMode(c.api, &mode) == 0) {
    return refuse(p, kFailed);
  }
  if (p.isSet()) {
    bool ok = true;
    if (p.u8(8) != mode) {
      ok = PTP2_Api_setMgmtAddrMode(c.api, p.u8(8)) != 0;
    }
    return done(p, ok);
  }
  return get2(p, mode);
}
int dithering(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return done(p, PTP2_Api_setDithering(c.api, p.u8(8)) != 0);
  }
  std::uint8_t v = 0;
  const bool ok = PTP2_Api_getDithering(c.api, &v) != 0;
  return get2(p, v, ok);
}

// ---- clock interface values ----

int clockId(Ctx&, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint8_t id[8] = {};
  PTP2_ClockItf_T_getClockIdentity(id);
  std::memcpy(p.at(8, 8).data(), id, 8);
  p.reply(kDone, 8);
  return 1;
}
int clockQuality(Ctx&, Packet& p) {
  if (p.isSet()) {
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
int timeScale(Ctx& c, Packet& p) {
  if (p.isSet()) {
    PTP2_ClockItf_T_setPtpTimescale(p.u8(8) == 0 ? 1 : 0);
    (void)PTP2_Api_refreshTimeProperties(c.api, 0);
    return done(p);
  }
  return get2(p, PTP2_ClockItf_T_isPtpTimescale() ? 0 : 1);
}
int leap(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  const auto v = static_cast<std::int32_t>(p.u32(8));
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
int leapSecond(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    refuse(p, kNotAllowed);
    return 5;
  }
  const std::int8_t pending = p.i8(11);
  PTP2_ClockItf_T_setLeap59(pending == -1 ? 1 : 0);
  PTP2_ClockItf_T_setLeap61(pending == 1 ? 1 : 0);
  PTP2_ClockItf_T_setUtcOffsetValid(p.u8(10) != 0 ? 1 : 0);
  PTP2_ClockItf_T_setUtcOffset(static_cast<std::int16_t>(p.u16(8)));
  (void)PTP2_Api_refreshTimeProperties(c.api, 1);
  done(p);
  return 5;
}
int timeSource(Ctx& c, Packet& p) {
  if (p.isSet()) {
    PTP2_ClockItf_T_setTimeSource(p.u8(8));
    apply(c.api);
    return done(p);
  }
  return get2(p, PTP2_ClockItf_T_getTimeSource());
}
template <void (*Get)(std::uint8_t*), void (*Set)(std::uint8_t)>
int clockByte(Ctx& c, Packet& p) {
  if (p.isSet()) {
    Set(p.u8(8));
    apply(c.api);
    return done(p);
  }
  std::uint8_t v = 0;
  Get(&v);
  return get2only(p, v);
}
template <void (*Set)(std::uint8_t)>
int clockArm(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  Set(p.u8(8));
  apply(c.api);
  return done(p);
}
template <std::uint8_t (*Get)()>
int clockFlag(Ctx&, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kFailed);
  }
  return get2(p, Get() != 0 ? 1 : 0);
}
int mcastClientTimeout(Ctx&, Packet& p) {
  if (p.isSet()) {
    PTP2_ClockItf_T_setMcastClientTimeout(p.u32(8));
    return done(p);
  }
  p.put32(8, PTP2_ClockItf_T_getMcastClientTimeout());
  p.reply(kDone, 4);
  return 1;
}
int loadThreshold(Ctx&, Packet& p) {
  if (p.isSet()) {
    return done(p, PTP2_ClockItf_T_setLoadThreshold(p.u8(10)) != 0);
  }
  p.put8(8, 0);
  p.put8(9, 0);
  p.put8(10, PTP2_ClockItf_T_getLoadThreshold());
  p.put8(11, 0);
  p.reply(kDone, 4);
  return 1;
}
int accuracyOption(Ctx&, Packet& p) {
  if (p.isSet()) {
    PTP2_ClockItf_T_setAccuracyOption(p.u8(8) != 0 ? 1 : 0);
    return done(p);
  }
  std::uint8_t v = 0;
  PTP2_ClockItf_T_getAccuracyOption(&v);
  return get2(p, v != 0 ? 1 : 0);
}
int accuracyTable(Ctx&, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kFailed);
  }
  CustomAccuracyTable table{};
  plat::BeReader r(p.at(8, ptp_records::kAccuracyTableSize));
  (void)ptp_records::decode_accuracy_table(r, table);
  PTP2_ClockItf_T_setCustomAccuracyTable(&table);
  return done(p);
}
int overrideParams(Ctx& c, Packet& p) {
  const std::uint8_t slot = p.u8(17);
  if (slot >= PTP2_OVERRIDE_SLOTS) {
    // Only the six system states have a slot.
    p.reply(kFailed, p.isSet() ? 0 : 10);
    return 1;
  }
  ClockOverrideParams params{};
  if (p.isSet()) {
    plat::BeReader r(p.at(8, ptp_records::kClockOverrideSize));
    (void)ptp_records::decode_clock_override(r, params);
    PTP2_ClockItf_T_setOverrideParams(slot, &params);
    apply(c.api);
    return done(p);
  }
  PTP2_ClockItf_T_getOverrideParams(slot, &params);
  plat::BeWriter w(p.at(8, ptp_records::kClockOverrideSize));
  ptp_records::encode_clock_override(params, w);
  p.reply(kDone, 10);
  return 1;
}
int overrideStates(Ctx& c, Packet& p) {
  if (p.isSet()) {
    PTP2_ClockItf_T_setOverrideStates(p.at(8, 6).data());
    apply(c.api);
    return done(p);
  }
  PTP2_ClockItf_T_getOverrideStates(p.at(8, 6).data());
  p.reply(kDone, 6);
  return 1;
}

// ---- port, profile and platform ----

int dscp(Ctx& c, Packet& p) {
  if (p.isSet()) {
    const std::uint8_t v = p.u8(8);
    if (c.api->deps.stack.portSetDscp(v) != 0) {
      return done(p, false);
    }
    PTP2_ClockItf_T_setDscp(v);
    return done(p, PTP2_Api_refreshDscp(c.api) != 0);
  }
  return get2(p, PTP2_ClockItf_T_getDscp());
}
int profile(Ctx&, Packet& p) {
  if (p.isSet()) {
    const std::uint8_t v = p.u8(8);
    if (v != 0 && v != 3 && v != 6 && v != 99) {
      return done(p, false);
    }
    PTP2_ClockItf_T_setProfile(v);
    PTP2_ClockItf_T_setAddressingMode(0);
    return done(p);
  }
  return get2(p, PTP2_ClockItf_T_getProfile());
}
int hopLimit(Ctx& c, Packet& p) {
  if (p.isSet()) {
    const std::uint8_t v = p.u8(8);
    c.api->deps.stack.portStoreHopLimit(v);
    return done(p, PTP2_Api_refreshTemplates(c.api) != 0 && c.api->deps.stack.portSetHopLimit(v) >= 0);
  }
  return get2(p, c.api->deps.stack.portHopLimit());
}
int packetRate(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint32_t v = 0;
  const bool ok = PTP2_Api_getPacketRate(c.api, &v) != 0;
  p.put32(8, v);
  p.reply(ok ? kDone : kFailed, 4);
  return 1;
}
int serviceLoad(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint8_t load = 0;
  std::uint8_t over = 0;
  const bool ok = PTP2_Api_getServiceLoad(c.api, &load, &over) != 0;
  return get2only(p, load, ok);
}
int linkSpeed(Ctx& c, Packet& p) {
  StartupParams* s = c.links.startup;
  if (s == nullptr) {
    return refuse(p, kFailed);
  }
  if (p.isSet()) {
    s->setEthLinkSpeed(p.u8(8));
    return done(p);
  }
  p.put8(8, s->getEthLinkSpeed());
  p.reply(kDone, 1);
  return 1;
}
int rateTlv(Ctx& c, Packet& p) {
  StartupParams* s = c.links.startup;
  if (s == nullptr) {
    return refuse(p, kFailed);
  }
  if (p.isSet()) {
    s->setIfaceRateTLVEnable(p.u8(8));
    return done(p);
  }
  p.put8(8, s->getIfaceRateTLVEnable());
  p.reply(kDone, 1);
  return 1;
}
int jumbo(Ctx& c, Packet& p) {
  StartupParams* s = c.links.startup;
  if (s == nullptr) {
    return refuse(p, kFailed);
  }
  if (p.isSet()) {
    s->setJumboPktEnable(p.u8(8));
    return done(p);
  }
  p.put8(8, s->getJumboPktEnable());
  p.reply(kDone, 1);
  return 1;
}
int reflectorTimeout(Ctx&, Packet& p) {
  p.put16(8, 0);
  p.reply(kDone, p.isSet() ? 0 : 2);
  return 1;
}
int extendedMode(Ctx& c, Packet& p) {
  if (p.isSet()) {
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

int messageInterval(Ctx& c, Packet& p) {
  std::string id;
  const std::uint8_t type = p.u8(8);
  const std::int8_t interval = p.i8(9);
  if (!p.isSet() || !getClientClockIdText(c, p.address(14), id) || !isMessageIntervalAllowed(c.api, type, interval)) {
    return refuse(p, kFailed);
  }
  char line[96];
  std::snprintf(line, sizeof line, "u %s %c s %d %u", id.c_str(), msgTypeLetter(type), interval, p.u32(10));
  injectCommandLine(c, line, true);
  return done(p);
}
int addClient(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  if (PTP2_ClockItf_T_getAddressingMode() != 0 || c.links.table == nullptr || c.links.links == nullptr) {
    return refuse(p, kFailed);
  }
  std::uint8_t id[8];
  std::memcpy(id, p.at(8, 8).data(), 8);
  const PortAddress addr = p.address(16);
  const std::uint16_t vlan = p.u16(36) & 0x1FFF;
  std::uint16_t row = 0;
  std::uint8_t priority = 0;
  if (c.links.table->findIfaceByVlan(vlan, &row) != 0 || c.links.table->getIfacePriority(row, &priority) != 0) {
    return refuse(p, kFailed);
  }
  const ConstAddressSpan address(addr.address, Address::kBytes);
  if (Address::equal(address, BuildTraits::kMulticastGroup)) {
    return refuse(p, kFailed);
  }
  if (c.links.links->checkClientReachable(row, address, 300) != 0) {
    return refuse(p, kFailed);
  }
  Address::Text text{};
  char line[128];
  std::snprintf(line, sizeof line, "s %s a %s v %u n", clockIdText(id).c_str(), Address::toText(address, text), vlan);
  injectCommandLine(c, line, true);
  return done(p);
}
int removeClient(Ctx& c, Packet& p) {
  std::string id;
  if (!getClientClockIdText(c, p.address(10), id)) {
    return done(p);
  }
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  injectCommandLine(c, "s " + id + " r c", true);
  return done(p);
}
int cancelMessage(Ctx& c, Packet& p) {
  std::string id;
  if (!getClientClockIdText(c, p.address(10), id)) {
    return done(p);
  }
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  injectCommandLine(c, "u " + id + " " + msgTypeLetter(p.u8(8)) + " t", true);
  return done(p);
}
int multicastInterval(Ctx& c, Packet& p) {
  const std::uint8_t type = p.u8(8);
  const std::int8_t interval = p.i8(9);
  if (!p.isSet() || !isMessageIntervalAllowed(c.api, type, interval)) {
    return refuse(p, kFailed);
  }
  std::uint8_t id[8] = {};
  PTP2_ClockItf_T_getClockIdentity(id);
  char line[96];
  std::snprintf(line, sizeof line, "u %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x %c s %d 946080000", id[0], id[1], id[2],
                id[3], id[4], id[5], id[6], id[7], msgTypeLetter(type), interval);
  injectCommandLine(c, line, false);
  if (type == kAnnounce) {
    PTP2_ClockItf_T_setMcastAnnounceInterval(interval);
  } else if (type == kSync) {
    PTP2_ClockItf_T_setMcastSyncInterval(interval);
  } else if (type == kDelayResp) {
    PTP2_ClockItf_T_setMcastDelayRespInterval(interval);
  }
  return done(p);
}
int deactivate(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  injectCommandLine(c, "s " + clockIdText(p.at(8, 8).data()) + " r c", true);
  return done(p);
}
int memoryFile(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kFailed);
  }
  injectCommandLine(c, "f", false);
  return done(p);
}

// ---- client list ----

int clientInfo(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  c.clients.rebuild();
  const std::optional<PtpClientRecord> r = c.clients.find(p.address(8));
  if (r) {
    plat::BeWriter w(p.at(28, ptp_records::kClientRecordSize));
    ptp_records::encode_client_record(*r, w);
  }
  p.reply(r ? kDone : kFailed, 76);
  return 1;
}
int clientCount(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  p.put32(8, c.clients.takeCount());
  p.reply(kDone, 4);
  return 1;
}
int clientLock(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  c.clients.setLock(p.u8(8));
  return done(p);
}
int clientByIndex(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  const std::optional<PtpClientRecord> r = c.clients.entry(p.u32(8));
  if (r) {
    plat::BeWriter w(p.at(12, ptp_records::kClientRecordSize));
    ptp_records::encode_client_record(*r, w);
  }
  p.reply(r ? kDone : kFailed, 60);
  return 1;
}

// ---- card redundancy ----

int cardRole(Ctx& c, Packet& p) {
  if (!p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  GmShellState& shell = c.api->shell;
  const bool standby = p.u8(8) != 0;
  if (shell.debug != 0) {
    std::printf("Time: %d Command to %s \n", static_cast<int>(::time(nullptr)), standby ? "STDBY" : "ACTIVE");
  }
  if (standby) {
    (void)c.api->deps.engine.pause();
    if (c.links.startup != nullptr) {
      c.links.startup->clearClientAlarms();
    }
    shell.standby = 1;
    done(p);
    return 1;
  }
  (void)c.api->deps.engine.releasePause();
  shell.standby = 0;
  done(p);
  return 3;
}
// The state-transfer file a request names: only the two known files are accepted (as card
// paths); anything else, a text without its terminator included, is refused.
bool stateFile(Packet& p, std::string& path) {
  const std::string name = p.text(10, kMgmtPacketMax - 10);
  for (std::string_view known : kStateTransferFiles) {
    if (name == known) {
      path = plat::card_path(known);
      return true;
    }
  }
  return false;
}
int standbyTransfer(Ctx& c, Packet& p) {
  std::string path;
  if (!p.isSet() || c.api->shell.standby.load() == 0 || !stateFile(p, path)) {
    return refuse(p, kFailed);
  }
  (void)PTP2_Api_setTickEnable(c.api, 0);
  if (PTP2_Api_restoreState(c.api, path.c_str()) == 0) {
    (void)PTP2_Api_setTickEnable(c.api, 1);
    return refuse(p, kFailed);
  }
  done(p);
  return 4;
}
int activeTransfer(Ctx& c, Packet& p) {
  std::string path;
  if (!p.isSet() || c.api->shell.standby.load() != 0 || !stateFile(p, path)) {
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

int mgmtMessage(Ctx& c, Packet& p, MgmtSend kind, std::uint16_t managementId) {
  const bool allowed = kind == MgmtSend::kRequest ? !p.isSet() : p.action() != 0;
  if (!allowed) {
    return refuse(p, kNotAllowed);
  }
  p.reply(kFailed, kMgmtMessageReply);
  std::uint16_t row = 0;
  if (c.links.table == nullptr || c.links.table->findIfaceByVlan(p.u16(28) & 0x1FFF, &row) != 0) {
    return 1;
  }
  const PortAddress target = p.address(8);
  if (PTP2_Api_expectMgmtResponse(c.api, &target, row, managementId) == 0) {
    return 1;
  }
  int sent = 0;
  switch (kind) {
    case MgmtSend::kAccMaster:
      sent = PTP2_Api_sendAccMasterTable(c.api, &target, row, p.at(30, PTP2_ACC_MASTER_TABLE_LENGTH).data());
      break;
    case MgmtSend::kReset:
      sent = PTP2_Api_sendSlaveReset(c.api, &target, row);
      break;
    case MgmtSend::kUpgrade:
      sent = PTP2_Api_sendSlaveUpgrade(c.api, &target, row, p.text(30, 254).c_str());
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
    p.put16(32, kMgmtWaitAnswerMax);
  }
  if (PTP2_Api_waitMgmtResponse(c.api, answer, &length) != 1) {
    return 1;
  }
  if (kind == MgmtSend::kRequest) {
    length = std::min<std::uint16_t>(length, kMgmtWaitAnswerMax);
    p.put16(32, length);
    std::memcpy(p.at(34, length).data(), answer, length);
  }
  p.reply(kDone, kMgmtMessageReply);
  return 1;
}
int accMaster(Ctx& c, Packet& p) { return mgmtMessage(c, p, MgmtSend::kAccMaster, 0x201A); }
int slaveReset(Ctx& c, Packet& p) { return mgmtMessage(c, p, MgmtSend::kReset, 0xC402); }
int slaveUpgrade(Ctx& c, Packet& p) { return mgmtMessage(c, p, MgmtSend::kUpgrade, 0xC403); }
int mgmtRequest(Ctx& c, Packet& p) { return mgmtMessage(c, p, MgmtSend::kRequest, p.u16(30)); }

// ---- diagnostics ----

int threadsInfo(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  p.put16(8, c.api->shell.dispatcherLoops.load());
  p.put16(10, c.api->shell.timerLoops.load());
  p.put16(12, c.links.clientMacLoops.read ? c.links.clientMacLoops.read() : 0);
  p.put16(14, 0);
  p.put16(16, 0);
  p.put16(18, c.links.receiveLoops.read ? c.links.receiveLoops.read() : 0);
  p.reply(kDone, 12);
  return 1;
}
int debugData(Ctx& c, Packet& p) {
  if (p.isSet()) {
    return refuse(p, kNotAllowed);
  }
  std::uint32_t w[21] = {};
  PTP2_Env_T& env = c.api->env;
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
  std::int32_t lows[2] = {127, 127};
  std::int32_t highs[2] = {-128, -128};
  for (std::uint32_t a = map.scheduler.start + 8; a < map.scheduler.end - 8; a += 8) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (engine.readReg(a, &first) != 0 || (first & 0x80000000u) == 0) {
      continue;
    }
    (void)engine.readReg(a + 4, &second);
    const std::uint32_t kind = second >> 16;
    if (kind != 0x40 && kind != 0x80) {
      std::printf("Unknown scheduler: 0x%08x, compared with 0x%08x and 0x%08x\n", kind, 0x40u, 0x80u);
      check = -1;
      break;
    }
    const int k = kind == 0x40 ? 0 : 1;
    const std::int32_t v = static_cast<std::int8_t>(first & 0xFF);
    ++counts[k];
    lows[k] = std::min(lows[k], v);
    highs[k] = std::max(highs[k], v);
  }
  for (int k = 0; k < 2; ++k) {
    w[6 + 3 * k] = counts[k];
    w[7 + 3 * k] = static_cast<std::uint32_t>(lows[k]);
    w[8 + 3 * k] = static_cast<std::uint32_t>(highs[k]);
  }
  // Valid client records.
  const std::uint32_t size = ptpengine::getClientRecordSize();
  std::uint32_t records = 0;
  const auto countArea = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t a = from; size != 0 && a + size < to; a += size) {
      std::uint32_t first = 0;
      if (engine.readReg(a, &first) == 0 && (first & 0x80000000u) != 0) {
        ++records;
      }
    }
  };
  countArea(map.clientRam.start + ptpengine::kClientHeaderBytes, map.clientRam.end);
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

int noHandler(Ctx&, Packet&) { return 0; }

using ByteGet = int (*)(PTP2_ApiState*, std::uint8_t*);
using ByteSet = int (*)(PTP2_ApiState*, std::uint8_t);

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
  return h;
}();

}  // namespace

int MgmtServer::handle(std::span<std::uint8_t, kMgmtPacketMax> buf, std::size_t received) {
  // A short request reads zeros, never what an earlier request left in the buffer.
  if (received < buf.size()) {
    std::memset(buf.data() + received, 0, buf.size() - received);
  }
  Packet p(buf);
  const std::uint16_t id = p.id();
  if (api_.shell.debug != 0 && id != 1 && id != 5 && id != 33 && id != 34) {
    std::printf("INFO: Process incoming management packet with ID: %d \n", id);
  }
  if (id == 0) {
    return 0;
  }
  if (id == 47 || id >= kHandlers.size()) {
    plat::log_msg(LOG_ERR, "Received unknown packet id: %d from socket", id);
    return 0;
  }
  Ctx c{*this, &api_, clients_, links_};
  return kHandlers[id](c, p);
}

}  // namespace ptpgm
