// libkorv_ntp: one MgmtPacket request and one reply per call to the NTP daemon of a port.
//
// Every request's payload is the instance (16 bits) and then its value; a get carries the
// instance alone and its reply echoes the instance before the value. Whatever a request does
// not write goes out as 0.
#include "korv_ntp.h"

#include <span>

#include "mgmt/transport.h"
#include "mgmt/value_call.h"

namespace {

using mgmt::CallSpec;
using mgmt::get_call;
using mgmt::set_call;

// The request table needs at most 14 bytes, and requests are built here whichever instance is
// called. The next call therefore overwrites what pPacket shows; copy the bytes first if they must
// be kept.
unsigned char packet_buffer[mgmt::kNtpMaxPacket];
// constinit makes the compiler refuse an initialiser that would run at start-up, so the object is
// ready even for a call made from another source file's static constructor.
constinit mgmt::Library library(mgmt::Dialect::kNtp, std::span<std::uint8_t>(packet_buffer));

// Highest engine number NTP_setActivePort will send; the argument is unsigned, so this one bound
// gives the range 0 to 1.
constexpr std::uint16_t kMaxActiveEngine = 1;

// Request table: id, bytes sent, bytes read (a set reads the 8-byte header alone).
constexpr CallSpec kGetDaemonStatus = get_call(1, 12, 12);
// A get and a set of the same item share an id and differ in the next header word: this request
// starts 00 02 00 01, while kIsPortEnabled starts 00 02 00 00.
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
// A 32-bit value needs 14 bytes: 8 of header, 2 of instance and 4 of value. The get is sent at the
// same length as its reply, with the value bytes 0.
constexpr CallSpec kGetRootDispersion = get_call(12, 14, 14);
constexpr CallSpec kGetLeapStatus = get_call(13, 12, 12);
constexpr CallSpec kSetLeapEvent = set_call(14, 14);
constexpr CallSpec kSetMaxRequests = set_call(15, 14);
constexpr CallSpec kGetMaxRequests = get_call(15, 14, 14);
constexpr CallSpec kGetRequestsLoad = get_call(16, 12, 12);
constexpr CallSpec kSetActivePort = set_call(17, 12);
constexpr CallSpec kSetCardRedundancy = set_call(18, 12);
constexpr CallSpec kSetLoadAlarmThreshold = set_call(19, 14);
// Sent as a set although it carries no value: 12 bytes leave two after the instance, and both go
// out as 0.
constexpr CallSpec kPrintFpgaMemory = set_call(20, 12);

using mgmt::no_read;

// Callers name Field themselves because it fixes the value's width on the wire. It must fit the
// size in the table: a 12-byte request has room for 2 value bytes, a 14-byte one for 4.
template <class Field>
int set_value(std::uint16_t instance, const CallSpec& cspec, Field v) {
  // The instance is used twice: as an argument it selects the daemon's socket, and as the prefix
  // it becomes the first payload word. Instance 255 thus goes to /tmp/.ntpsrv4255 and carries 00
  // FF.
  return mgmt::set_value<Field>(library, instance, cspec, mgmt::word_prefix(instance), v);
}

// A one-byte reply value read into a wider out-parameter is zero-extended.
template <class Field, class Out>
int get_value(std::uint16_t instance, const CallSpec& cspec, Out* out) {
  // Field is the width on the wire and Out is deduced from the pointer, so one helper serves both
  // uint8_t and uint32_t results.
  return mgmt::get_value<Field>(library, instance, cspec, mgmt::word_prefix(instance), out);
}

}  // namespace

extern "C" {

// The library was handed packet_buffer itself, so pointing pPacket elsewhere does not change where
// packets are built.
unsigned char* pPacket = packet_buffer;

// Liveness is told by the return code, not by the value: a running daemon gives 0 in *status as
// well.
int NTP_getDaemonStatus(uint16_t instance, uint8_t* status) {
  return get_value<std::uint8_t>(instance, kGetDaemonStatus, status);
}

int NTP_enablePort(uint16_t instance, uint8_t enable) { return set_value<std::uint8_t>(instance, kEnablePort, enable); }

int NTP_isPortEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kIsPortEnabled, enabled);
}

int NTP_getNTPMode(uint16_t instance, uint32_t* mode) { return get_value<std::uint8_t>(instance, kGetNtpMode, mode); }

int NTP_getStratum(uint16_t instance, uint8_t* stratum) {
  return get_value<std::uint8_t>(instance, kGetStratum, stratum);
}

int NTP_setRefMode(uint16_t instance, uint32_t refMode) {
  return set_value<std::uint8_t>(instance, kSetRefMode, static_cast<std::uint8_t>(refMode));
}

int NTP_getRefMode(uint16_t instance, uint32_t* refMode) {
  return get_value<std::uint8_t>(instance, kGetRefMode, refMode);
}

int NTP_setTimeSource(uint16_t instance, uint32_t timeSource) {
  // The cast keeps the low byte, so 0x102 is sent as 02 and no error is returned.
  return set_value<std::uint8_t>(instance, kSetTimeSource, static_cast<std::uint8_t>(timeSource));
}

int NTP_getTimeSource(uint16_t instance, uint32_t* timeSource) {
  return get_value<std::uint8_t>(instance, kGetTimeSource, timeSource);
}

int NTP_setSystemMode(uint16_t instance, uint32_t systemMode) {
  return set_value<std::uint8_t>(instance, kSetSystemMode, static_cast<std::uint8_t>(systemMode));
}

int NTP_getSystemMode(uint16_t instance, uint32_t* systemMode) {
  return get_value<std::uint8_t>(instance, kGetSystemMode, systemMode);
}

int NTP_setTimeValid(uint16_t instance, uint8_t valid) {
  return set_value<std::uint8_t>(instance, kSetTimeValid, valid);
}

int NTP_getTimeValid(uint16_t instance, uint8_t* valid) {
  return get_value<std::uint8_t>(instance, kGetTimeValid, valid);
}

int NTP_getOscType(uint16_t instance, uint32_t* oscType) {
  return get_value<std::uint8_t>(instance, kGetOscType, oscType);
}

int NTP_setDiffServCodePoint(uint16_t instance, uint8_t dscp) {
  // The byte goes out as given, with no shift and no 6-bit limit: 0xB8 is sent as B8.
  return set_value<std::uint8_t>(instance, kSetDscp, dscp);
}

int NTP_getDiffServCodePoint(uint16_t instance, uint8_t* dscp) {
  return get_value<std::uint8_t>(instance, kGetDscp, dscp);
}

int NTP_setTTLValue(uint16_t instance, uint8_t ttl) { return set_value<std::uint8_t>(instance, kSetTtl, ttl); }

int NTP_getTTLValue(uint16_t instance, uint8_t* ttl) { return get_value<std::uint8_t>(instance, kGetTtl, ttl); }

int NTP_getRootDispersion(uint16_t instance, uint32_t* dispersion) {
  // Reply bytes 00 01 80 00 give 98304, which is 1.5 seconds when divided by 65536.
  return get_value<std::uint32_t>(instance, kGetRootDispersion, dispersion);
}

int NTP_getLeapStatus(uint16_t instance, uint32_t* status) {
  return get_value<std::uint8_t>(instance, kGetLeapStatus, status);
}

int NTP_setLeapEvent(uint16_t instance, int32_t pending) {
  // The conversion to unsigned keeps the two's complement bits, so -1 travels as FF FF FF FF and
  // the sign survives.
  return set_value<std::uint32_t>(instance, kSetLeapEvent, static_cast<std::uint32_t>(pending));
}

int NTP_setMaxRequestsLimit(uint16_t instance, uint32_t limit) {
  return set_value<std::uint32_t>(instance, kSetMaxRequests, limit);
}

int NTP_getMaxRequestsLimit(uint16_t instance, uint32_t* limit) {
  return get_value<std::uint32_t>(instance, kGetMaxRequests, limit);
}

int NTP_getRequestsLoad(uint16_t instance, uint8_t* percent) {
  return get_value<std::uint8_t>(instance, kGetRequestsLoad, percent);
}

int NTP_setActivePort(uint16_t instance, uint16_t engine) {
  // The full 16-bit argument is tested before any connection is made, so a bad engine number never
  // reaches the daemon.
  if (engine > kMaxActiveEngine) {
    return -1;
  }
  return set_value<std::uint16_t>(instance, kSetActivePort, engine);
}

int NTP_setCardRedundancy(uint16_t instance, uint32_t role) {
  // The mode and time source setters keep one byte; this one keeps the low 16 bits, so 0x10001 is
  // sent as 00 01.
  return set_value<std::uint16_t>(instance, kSetCardRedundancy, static_cast<std::uint16_t>(role));
}

// A 14-byte request that carries a one-byte value.
int NTP_setLoadAlarmThreashold(uint16_t instance, uint8_t percent) {
  return set_value<std::uint8_t>(instance, kSetLoadAlarmThreshold, percent);
}

int NTP_printFpgaMemory(uint16_t instance) {
  // With no value to send, this bypasses set_value: the encoder writes the instance alone, and
  // no_read is passed because nothing follows the reply's header.
  return mgmt::transact(
      library, instance, kPrintFpgaMemory, [&](plat::BeWriter& w) { mgmt::word_prefix(instance).encode(w); }, no_read);
}

}  // extern "C"
