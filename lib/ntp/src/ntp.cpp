// libkorv_ntp: one MgmtPacket request and one reply per call to the NTP daemon of a port.
//
// Every request carries the instance as the 16-bit value at 8 and its value at 10; a call
// clears 8..11 (8..13 for the 14-byte requests) before writing them. Get replies carry their
// value at 10.
#include "korv_ntp.h"

#include <span>

#include "mgmt/transport.h"

namespace {

using mgmt::CallSpec;
using mgmt::get_call;
using mgmt::PacketView;
using mgmt::set_call;

unsigned char packet_buffer[mgmt::kNtpMaxPacket];
constinit mgmt::Library library(mgmt::Dialect::kNtp, std::span<std::uint8_t>(packet_buffer));

constexpr std::uint16_t kMaxActiveEngine = 1;

// Request table: id, bytes sent, bytes read (a set reads the 8-byte header alone).
constexpr CallSpec kGetDaemonStatus = get_call(1, 12, 12);
constexpr CallSpec kEnablePort = set_call(2, 12);
constexpr CallSpec kIsPortEnabled = get_call(2, 12, 12);
constexpr CallSpec kGetNtpMode = get_call(3, 12, 12);
constexpr CallSpec kGetStratum = get_call(4, 12, 12);
constexpr CallSpec kSetRefMode = set_call(5, 12);
constexpr CallSpec kGetRefMode = get_call(5, 12, 12);
constexpr CallSpec kSetTimeSource = set_call(6, 12);
constexpr CallSpec kGetTimeSource = get_call(6, 12, 12);
constexpr CallSpec kSetSystemMode = set_call(7, 12);
constexpr CallSpec kGetSystemMode = get_call(7, 12, 12);
constexpr CallSpec kSetTimeValid = set_call(8, 12);
constexpr CallSpec kGetTimeValid = get_call(8, 12, 12);
constexpr CallSpec kGetOscType = get_call(9, 12, 12);
constexpr CallSpec kSetDscp = set_call(10, 12);
constexpr CallSpec kGetDscp = get_call(10, 12, 12);
constexpr CallSpec kSetTtl = set_call(11, 12);
constexpr CallSpec kGetTtl = get_call(11, 12, 12);
constexpr CallSpec kGetRootDispersion = get_call(12, 14, 14);
constexpr CallSpec kGetLeapStatus = get_call(13, 12, 12);
constexpr CallSpec kSetLeapEvent = set_call(14, 14);
constexpr CallSpec kSetMaxRequests = set_call(15, 14);
constexpr CallSpec kGetMaxRequests = get_call(15, 14, 14);
constexpr CallSpec kGetRequestsLoad = get_call(16, 12, 12);
constexpr CallSpec kSetActivePort = set_call(17, 12);
constexpr CallSpec kSetCardRedundancy = set_call(18, 12);
constexpr CallSpec kSetLoadAlarmThreshold = set_call(19, 14);
constexpr CallSpec kPrintFpgaMemory = set_call(20, 12);

auto no_read = [](const PacketView&) {};

// Clear the request's payload (8..11, or 8..13 when asked) and write the instance at 8.
void start_request(PacketView& p, std::uint16_t instance, bool wide_clear) {
  p.clear(8, wide_clear ? 13 : 11);
  p.put16(8, instance);
}

bool is_wide(const CallSpec& spec) { return spec.request_length == 14; }

int call(std::uint16_t instance, const CallSpec& spec, auto&& fill, auto&& read) {
  return mgmt::transact(library, instance, spec, [&](PacketView& p) {
    start_request(p, instance, is_wide(spec));
    fill(p);
  }, read);
}

int set_byte(std::uint16_t instance, const CallSpec& spec, std::uint8_t v) {
  return call(instance, spec, [&](PacketView& p) { p.put8(10, v); }, no_read);
}

int set_u16(std::uint16_t instance, const CallSpec& spec, std::uint16_t v) {
  return call(instance, spec, [&](PacketView& p) { p.put16(10, v); }, no_read);
}

int set_u32(std::uint16_t instance, const CallSpec& spec, std::uint32_t v) {
  return call(instance, spec, [&](PacketView& p) { p.put32(10, v); }, no_read);
}

int get_byte(std::uint16_t instance, const CallSpec& spec, std::uint8_t* out) {
  return call(instance, spec, [](PacketView&) {}, [&](const PacketView& p) { *out = p.get8(10); });
}

// One reply byte stored zero-extended.
int get_widened(std::uint16_t instance, const CallSpec& spec, std::uint32_t* out) {
  return call(instance, spec, [](PacketView&) {}, [&](const PacketView& p) { *out = p.get8(10); });
}

int get_u32(std::uint16_t instance, const CallSpec& spec, std::uint32_t* out) {
  return call(instance, spec, [](PacketView&) {}, [&](const PacketView& p) { *out = p.get32(10); });
}

}  // namespace

extern "C" {

unsigned char* pPacket = packet_buffer;

int NTP_getDaemonStatus(uint16_t instance, uint8_t* status) { return get_byte(instance, kGetDaemonStatus, status); }

int NTP_enablePort(uint16_t instance, uint8_t enable) { return set_byte(instance, kEnablePort, enable); }

int NTP_isPortEnabled(uint16_t instance, uint8_t* enabled) { return get_byte(instance, kIsPortEnabled, enabled); }

int NTP_getNTPMode(uint16_t instance, uint32_t* mode) { return get_widened(instance, kGetNtpMode, mode); }

int NTP_getStratum(uint16_t instance, uint8_t* stratum) { return get_byte(instance, kGetStratum, stratum); }

int NTP_setRefMode(uint16_t instance, uint32_t refMode) {
  return set_byte(instance, kSetRefMode, static_cast<std::uint8_t>(refMode));
}

int NTP_getRefMode(uint16_t instance, uint32_t* refMode) { return get_widened(instance, kGetRefMode, refMode); }

int NTP_setTimeSource(uint16_t instance, uint32_t timeSource) {
  return set_byte(instance, kSetTimeSource, static_cast<std::uint8_t>(timeSource));
}

int NTP_getTimeSource(uint16_t instance, uint32_t* timeSource) {
  return get_widened(instance, kGetTimeSource, timeSource);
}

int NTP_setSystemMode(uint16_t instance, uint32_t systemMode) {
  return set_byte(instance, kSetSystemMode, static_cast<std::uint8_t>(systemMode));
}

int NTP_getSystemMode(uint16_t instance, uint32_t* systemMode) {
  return get_widened(instance, kGetSystemMode, systemMode);
}

int NTP_setTimeValid(uint16_t instance, uint8_t valid) { return set_byte(instance, kSetTimeValid, valid); }

int NTP_getTimeValid(uint16_t instance, uint8_t* valid) { return get_byte(instance, kGetTimeValid, valid); }

int NTP_getOscType(uint16_t instance, uint32_t* oscType) { return get_widened(instance, kGetOscType, oscType); }

int NTP_setDiffServCodePoint(uint16_t instance, uint8_t dscp) { return set_byte(instance, kSetDscp, dscp); }

int NTP_getDiffServCodePoint(uint16_t instance, uint8_t* dscp) { return get_byte(instance, kGetDscp, dscp); }

int NTP_setTTLValue(uint16_t instance, uint8_t ttl) { return set_byte(instance, kSetTtl, ttl); }

int NTP_getTTLValue(uint16_t instance, uint8_t* ttl) { return get_byte(instance, kGetTtl, ttl); }

int NTP_getRootDispersion(uint16_t instance, uint32_t* dispersion) {
  return get_u32(instance, kGetRootDispersion, dispersion);
}

int NTP_getLeapStatus(uint16_t instance, uint32_t* status) { return get_widened(instance, kGetLeapStatus, status); }

int NTP_setLeapEvent(uint16_t instance, int32_t pending) {
  return set_u32(instance, kSetLeapEvent, static_cast<std::uint32_t>(pending));
}

int NTP_setMaxRequestsLimit(uint16_t instance, uint32_t limit) { return set_u32(instance, kSetMaxRequests, limit); }

int NTP_getMaxRequestsLimit(uint16_t instance, uint32_t* limit) { return get_u32(instance, kGetMaxRequests, limit); }

int NTP_getRequestsLoad(uint16_t instance, uint8_t* percent) { return get_byte(instance, kGetRequestsLoad, percent); }

int NTP_setActivePort(uint16_t instance, uint16_t engine) {
  if (engine > kMaxActiveEngine) {
    return -1;
  }
  return set_u16(instance, kSetActivePort, engine);
}

int NTP_setCardRedundancy(uint16_t instance, uint32_t role) {
  return set_u16(instance, kSetCardRedundancy, static_cast<std::uint16_t>(role));
}

// A 14-byte request of which only 8..11 are cleared and written.
int NTP_setLoadAlarmThreashold(uint16_t instance, uint8_t percent) {
  return mgmt::transact(library, instance, kSetLoadAlarmThreshold, [&](PacketView& p) {
    start_request(p, instance, false);
    p.put8(10, percent);
  }, no_read);
}

int NTP_printFpgaMemory(uint16_t instance) { return call(instance, kPrintFpgaMemory, [](PacketView&) {}, no_read); }

}  // extern "C"
