// libkorv_ptp: one MgmtPacket request and one reply per call to the PTP daemon of a port.
//
// The request table below gives each call's id, action, bytes sent and bytes read; each call
// then encodes its payload fields in wire order (the records through korv_ptp_records_codec.h)
// and decodes its reply the same way. What a request does not write goes out as 0, and a reply
// echoes what its request carried before the values it answers with.
#include "korv_ptp.h"

#include <syslog.h>

#include <cstring>
#include <span>
#include <string_view>

#include "korv_ptp_records_codec.h"
#include "mgmt/transport.h"
#include "mgmt/value_call.h"
#include "platform/codec.h"
#include "platform/log.h"

namespace {

using mgmt::CallSpec;
using mgmt::FailureLog;
using mgmt::get_call;
using mgmt::MgmtAction;
using mgmt::Receive;
using plat::BeReader;
using plat::BeWriter;
using namespace ptp_records;
using mgmt::set_call;

// Every request in the table goes through this one buffer, so it has to hold the longest entry,
// the 418 bytes of request 40. Its contents last only until the next call, which is why the
// functions below copy reply values out to the caller instead of handing back pointers into it.
unsigned char packet_buffer[mgmt::kPtpMaxPacket];
// constinit makes the compiler reject any initializer that would have to run at startup, so a PTP_
// function called from another file's static constructor already finds the library set up.
constinit mgmt::Library library(mgmt::Dialect::kPtp, std::span<std::uint8_t>(packet_buffer));

// Sizes the field, terminator included, so the longest path accepted is 126 characters. With the
// 8-byte header and the leading 16-bit 0 the field ends at byte 137 of the 138 sent, and the last
// byte stays 0.
constexpr std::size_t kStatePathField = 127;       // requests 33 and 34: the path's field
// The header, the 20-byte client, the VLAN, 254 characters and a terminator come to 8 + 20 + 2 +
// 254 + 1 = 285 bytes, which fits the 286 of request 39. Raising this limit means raising that
// size too.
constexpr std::size_t kMaxUpgradeCommand = 254;    // request 39: the text before its terminator
// In the 418-byte reply, 8 bytes of header, 20 of client and three 16-bit fields come before the
// data. That leaves 418 - 34 = 384 bytes, so an answer of 383 still lies inside the packet.
constexpr std::uint16_t kMaxManagementData = 383;  // request 40: the longest answer

// Request table: id, bytes sent, bytes read (a set reads the 8-byte header alone).
constexpr CallSpec kEnablePort = set_call(1, 10);
// Spelled out instead of built with get_call because it also names a receive mode. It is the one
// entry in the table that asks for Receive::kNonBlocking.
constexpr CallSpec kIsPortEnabled{1, MgmtAction::kGet, 8, 10, FailureLog::kStandard, Receive::kNonBlocking};
constexpr CallSpec kGetPortState = get_call(2, 8, 10);
constexpr CallSpec kSetAutoNegotiation = set_call(3, 10);
constexpr CallSpec kGetAutoNegotiation = get_call(3, 8, 10);
constexpr CallSpec kSetDscp = set_call(4, 10);
constexpr CallSpec kGetDscp = get_call(4, 8, 10);
constexpr CallSpec kSetProfile = set_call(5, 10);
constexpr CallSpec kGetProfile = get_call(5, 8, 10);
// The same id, action and sizes as kGetProfile. It differs in its failure logging, so the status
// probe and the profile read need separate entries even though the daemon sees the same request.
constexpr CallSpec kDaemonStatus{5, MgmtAction::kGet, 8, 10, FailureLog::kNone};
constexpr CallSpec kGetClockId = get_call(6, 8, 16);
constexpr CallSpec kGetPriority1 = get_call(7, 8, 10);
constexpr CallSpec kSetPriority1 = set_call(7, 10);
constexpr CallSpec kGetPriority2 = get_call(8, 8, 10);
constexpr CallSpec kSetPriority2 = set_call(8, 10);
constexpr CallSpec kGetDomain = get_call(9, 8, 10);
constexpr CallSpec kSetTtl = set_call(10, 10);
constexpr CallSpec kGetTtl = get_call(10, 8, 10);
constexpr CallSpec kGetClockQuality = get_call(11, 8, 12);
constexpr CallSpec kSetTimeScale = set_call(12, 10);
constexpr CallSpec kGetTimeScale = get_call(12, 8, 10);
// The payload is type 1 + interval 1 + duration 4 + client 20 = 26 bytes, and the header brings it
// to 34. A field added to the encoder has to be added to this size as well.
constexpr CallSpec kSetMessageInterval = set_call(13, 34);
constexpr CallSpec kSetMessageLimits = set_call(14, 14);
// Sends as many bytes as it reads, because the request has the reply's layout: the message type is
// filled in and the room for the interval and duration goes out as 0. The other gets with equal
// sizes work the same way.
constexpr CallSpec kGetMessageLimits = get_call(14, 14, 14);
constexpr CallSpec kAddClientNode = set_call(15, 38);
constexpr CallSpec kRemoveClientNode = set_call(16, 30);
// 8 bytes of header, 20 of client and 56 of client record. Request 36 carries the same 56-byte
// record after a 4-byte index, which gives its 68.
constexpr CallSpec kGetClientNodeInfo = get_call(17, 84, 84);
constexpr CallSpec kCancelClientMessage = set_call(18, 30);
constexpr CallSpec kGetPacketsPerSec = get_call(19, 8, 12);
constexpr CallSpec kGetAssocClients = get_call(20, 8, 12);
constexpr CallSpec kGetMaxClients = get_call(21, 8, 16);
constexpr CallSpec kSetMaxClients = set_call(21, 16);
constexpr CallSpec kGetPercentageLoad = get_call(22, 8, 10);
constexpr CallSpec kGetAnnounceExtra = get_call(23, 8, 12);
constexpr CallSpec kSetAnnounceExtra = set_call(23, 12);
constexpr CallSpec kArmLeap = set_call(24, 12);
constexpr CallSpec kArmLeapSecond = set_call(25, 12);
constexpr CallSpec kArmTimesource = set_call(26, 10);
constexpr CallSpec kGetTimesource = get_call(26, 8, 10);
constexpr CallSpec kArmTimeValid = set_call(27, 10);
constexpr CallSpec kGetTimeValid = get_call(27, 8, 10);
constexpr CallSpec kArmTimeQuestionable = set_call(28, 10);
constexpr CallSpec kGetTimeQuestionable = get_call(28, 8, 10);
constexpr CallSpec kArmRefMode = set_call(29, 10);
constexpr CallSpec kArmSystemMode = set_call(30, 10);
constexpr CallSpec kArmPortRedundancy = set_call(31, 10);
constexpr CallSpec kSetCardRedundancy = set_call(32, 10);
constexpr CallSpec kStandbyRedundancy = set_call(33, 138);
constexpr CallSpec kActiveRedundancy = set_call(34, 138);
constexpr CallSpec kClientListLock = set_call(35, 10);
constexpr CallSpec kGetClientByIndex = get_call(36, 68, 68);
// Requests 37 to 40 concern messages to a single client. All four are spelled out because they set
// FailureLog::kNone, which the set_call and get_call entries do not name.
constexpr CallSpec kAccMasterMessage{37, MgmtAction::kSet, 76, 8, FailureLog::kNone};
constexpr CallSpec kResetClientMessage{38, MgmtAction::kSet, 30, 8, FailureLog::kNone};
constexpr CallSpec kUpgradeClientMessage{39, MgmtAction::kSet, 286, 8, FailureLog::kNone};
constexpr CallSpec kGetManagementMessage{40, MgmtAction::kGet, 418, 418, FailureLog::kNone};
constexpr CallSpec kSetDithering = set_call(41, 10);
constexpr CallSpec kGetDithering = get_call(41, 8, 10);
constexpr CallSpec kGetThreadsInfo = get_call(42, 20, 20);
constexpr CallSpec kSetCorrections = set_call(43, 16);
constexpr CallSpec kGetTwoStep = get_call(44, 8, 10);
constexpr CallSpec kGetAlternateMaster = get_call(45, 8, 10);
constexpr CallSpec kSetMulticastMsgInt = set_call(46, 10);
constexpr CallSpec kSetMulticastAnnTimeout = set_call(48, 10);
constexpr CallSpec kGetMulticastAnnTimeout = get_call(48, 8, 10);
constexpr CallSpec kSetMgmtAddrMode = set_call(49, 10);
constexpr CallSpec kGetMgmtAddrMode = get_call(49, 8, 10);
constexpr CallSpec kSetMcastClientTimeout = set_call(50, 12);
constexpr CallSpec kGetMcastClientTimeout = get_call(50, 8, 12);
constexpr CallSpec kDeactivateClient = set_call(51, 16);
constexpr CallSpec kArmPql = set_call(52, 10);
constexpr CallSpec kGetPql = get_call(52, 8, 10);
constexpr CallSpec kArmSsmOption = set_call(53, 10);
constexpr CallSpec kGenFpgaMemFile = set_call(54, 8);
constexpr CallSpec kGetDebugData = get_call(55, 88, 88);
constexpr CallSpec kSetAlarmThreshold = set_call(56, 12);
// The payload is the 16-bit instance, the one-byte threshold and one byte left at 0, so the set
// and the get are both 12 bytes long.
constexpr CallSpec kGetAlarmThreshold = get_call(56, 12, 12);
constexpr CallSpec kSetClockAccOption = set_call(57, 10);
constexpr CallSpec kGetClockAccOption = get_call(57, 10, 10);
constexpr CallSpec kSetClockAccTable = set_call(58, 44);
constexpr CallSpec kSetOverrideParam = set_call(59, 18);
constexpr CallSpec kGetOverrideParam = get_call(59, 18, 18);
constexpr CallSpec kSetOverrideState = set_call(60, 14);
constexpr CallSpec kGetOverrideState = get_call(60, 8, 14);
// Requests 61 to 63 and 66 carry a single byte with no filler after it, hence 9 where most other
// one-byte values use 10. The sizes are part of the wire format and cannot be evened out here.
constexpr CallSpec kSetLinkSpeed = set_call(61, 9);
constexpr CallSpec kGetLinkSpeed = get_call(61, 8, 9);
constexpr CallSpec kSetRateTlv = set_call(62, 9);
constexpr CallSpec kGetRateTlv = get_call(62, 8, 9);
constexpr CallSpec kSetJumbo = set_call(63, 9);
constexpr CallSpec kGetJumbo = get_call(63, 8, 9);
constexpr CallSpec kSetReflectorTimeout = set_call(64, 10);
constexpr CallSpec kGetReflectorTimeout = get_call(64, 8, 10);
constexpr CallSpec kSetLeaseExtension = set_call(65, 12);
constexpr CallSpec kGetLeaseExtension = get_call(65, 8, 12);
constexpr CallSpec kGetExtendedMode = get_call(66, 8, 9);

using mgmt::no_fill;
using mgmt::no_read;

// The functions with more than one payload field come through here with two lambdas: fill writes
// the request after the header, and read takes the reply from the same point. Both work as a
// cursor, so the order of statements inside them is the wire layout.
int call(std::uint16_t instance, const CallSpec& cspec, auto&& fill, auto&& read) {
  return mgmt::transact(library, instance, cspec, fill, read);
}

// The common shapes.

// A set with no payload.
int set_plain(std::uint16_t instance, const CallSpec& cspec) { return call(instance, cspec, no_fill, no_read); }

// The single-value calls carry their value first, with nothing before it. The 10-byte sets of
// one byte send a 0 byte after it.
template <class Field>
int set_value(std::uint16_t instance, const CallSpec& cspec, Field v) {
  // Field is named by the caller and sets the width on the wire, whatever the C type of the
  // argument. Letting it be deduced from a uint32_t argument would send four bytes where the
  // daemon expects one.
  return mgmt::set_value<Field>(library, instance, cspec, mgmt::kNoPrefix, v);
}

// A one-byte reply value read into a wider out-parameter is zero-extended.
template <class Field, class Out>
int get_value(std::uint16_t instance, const CallSpec& cspec, Out* out) {
  // Field is the width on the wire and Out the width of the caller's variable. PTP_getPortState,
  // for example, reads one byte and stores it in a uint32_t, so a wire value of 0xFF arrives as
  // 255.
  return mgmt::get_value<Field>(library, instance, cspec, mgmt::kNoPrefix, out);
}

// The four priority calls: number 1 is request 7, any other number request 8.
int getPriorityByNumber(std::uint16_t instance, int number, std::uint8_t* priority) {
  // The out-parameter and the field width are the same for both numbers, so choosing the table
  // entry is all that separates the two priorities.
  return get_value<std::uint8_t>(instance, number == 1 ? kGetPriority1 : kGetPriority2, priority);
}

int setPriorityByNumber(std::uint16_t instance, int number, std::uint8_t priority) {
  return set_value<std::uint8_t>(instance, number == 1 ? kSetPriority1 : kSetPriority2, priority);
}

// Requests 33 and 34: the path in a field of 127 bytes after a 16-bit 0. A path that leaves no room for
// its terminator in that field would reach the daemon cut or unterminated: refused unsent.
int state_file_event(std::uint16_t instance, const CallSpec& cspec, const char* path) {
  // The scan stops after 127 bytes, so an overlong path is not read to its end. The path must not
  // be null; an empty one passes the check and sends a field of zeros.
  std::size_t len = strnlen(path, kStatePathField);
  // A result of 127 means no terminator was found within the field. A path of 126 characters is
  // accepted and leaves exactly one byte for its NUL; one of 127 is refused.
  if (len >= kStatePathField) {
    return -1;
  }
  // A 16-bit 0, then the path in its field, NUL-padded.
  return call(
      instance, cspec, [&](BeWriter& w) { w.u16(0).fixed_string(std::string_view(path, len), kStatePathField); },
      no_read);
}

}  // namespace

extern "C" {

// Exposes the packet buffer under a C name. The library object holds its own span of the array, so
// pointing this variable elsewhere does not change where packets are built.
unsigned char* pPacket = packet_buffer;

int PTP_enablePTPPort(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kEnablePort, enable);
}

int PTP_isPTPPortEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kIsPortEnabled, enabled);
}

// The state is one byte on the wire, but all four bytes of the caller's variable are written, so
// it needs no clearing beforehand.
int PTP_getPortState(uint16_t instance, uint32_t* state) {
  return get_value<std::uint8_t>(instance, kGetPortState, state);
}

int PTP_AutoNegotiationEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetAutoNegotiation, enable);
}

int PTP_isAutoNegotiationEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetAutoNegotiation, enabled);
}

int PTP_setDiffServCodePoint(uint16_t instance, uint8_t dscp) {
  return set_value<std::uint8_t>(instance, kSetDscp, dscp);
}

int PTP_getDiffServCodePoint(uint16_t instance, uint8_t* dscp) {
  return get_value<std::uint8_t>(instance, kGetDscp, dscp);
}

// The cast keeps the low byte alone, so the profile has to be within 0 to 255; 0x103 would go out
// as 3. The same holds for the other uint32_t arguments sent as one byte, such as the time scale,
// the time source and the modes.
int PTP_setPtpPortProfile(uint16_t instance, uint32_t profile) {
  return set_value<std::uint8_t>(instance, kSetProfile, static_cast<std::uint8_t>(profile));
}

int PTP_getPtpPortProfile(uint16_t instance, uint32_t* profile) {
  return get_value<std::uint8_t>(instance, kGetProfile, profile);
}

// Sends the profile request and ignores the value that comes back: whether the exchange succeeded
// is the whole answer. A caller that wants the profile as well has to use PTP_getPtpPortProfile.
int PTP_getPtpDaemonStatus(uint16_t instance) { return call(instance, kDaemonStatus, no_fill, no_read); }

// The identity is copied as eight raw bytes in wire order, with no conversion to a number, so it
// can be passed unchanged to PTP_addClientNode or PTP_deactivateClient. The array must have room
// for all eight.
int PTP_getGrandmasterClockId(uint16_t instance, uint8_t clockId[8]) {
  return call(instance, kGetClockId, no_fill, [&](BeReader& r) { r.bytes(std::span<std::uint8_t>(clockId, 8)); });
}

int PTP_getPriority1(uint16_t instance, uint8_t* priority1) { return getPriorityByNumber(instance, 1, priority1); }

int PTP_setPriority1(uint16_t instance, uint8_t priority1) { return setPriorityByNumber(instance, 1, priority1); }

int PTP_getPriority2(uint16_t instance, uint8_t* priority2) { return getPriorityByNumber(instance, 2, priority2); }

int PTP_setPriority2(uint16_t instance, uint8_t priority2) { return setPriorityByNumber(instance, 2, priority2); }

int PTP_getDomainNumber(uint16_t instance, uint8_t* domain) {
  return get_value<std::uint8_t>(instance, kGetDomain, domain);
}

int PTP_setTTLValue(uint16_t instance, uint8_t ttl) { return set_value<std::uint8_t>(instance, kSetTtl, ttl); }

int PTP_getTTLValue(uint16_t instance, uint8_t* ttl) { return get_value<std::uint8_t>(instance, kGetTtl, ttl); }

int PTP_getClockQuality(uint16_t instance, uint8_t* clockClass, uint32_t* clockAccuracy,
                        uint16_t* offsetScaledLogVariance) {
  // Each decode moves the reader forward, so the three statements must stay in this order: class
  // in byte 0, accuracy in byte 1, variance in bytes 2 and 3. The accuracy is a single byte that
  // widens into the caller's uint32_t.
  return call(instance, kGetClockQuality, no_fill, [&](BeReader& r) {
    *clockClass = mgmt::decode_field<std::uint8_t>(r);
    *clockAccuracy = mgmt::decode_field<std::uint8_t>(r);
    *offsetScaledLogVariance = mgmt::decode_field<std::uint16_t>(r);
  });
}

int PTP_setClockTimeScale(uint16_t instance, uint32_t timescale) {
  return set_value<std::uint8_t>(instance, kSetTimeScale, static_cast<std::uint8_t>(timescale));
}

int PTP_getClockTimeScale(uint16_t instance, uint32_t* timescale) {
  return get_value<std::uint8_t>(instance, kGetTimeScale, timescale);
}

int PTP_setMessageInterval(uint16_t instance, uint32_t messageType, const PortAddress* client, int8_t logInterval,
                           uint32_t duration) {
  return call(
      instance, kSetMessageInterval,
      [&](BeWriter& w) {
        // Type, interval and duration come before the address here, while requests 37 to 40 start
        // with the address. The order differs between requests, so an encoder cannot be copied
        // from one to another unchanged.
        w.u8(static_cast<std::uint8_t>(messageType)).i8(logInterval).u32(duration);
        encode_port_address(*client, w);
      },
      no_read);
}

// The same three leading fields as PTP_setMessageInterval but no client address, so the limits
// apply to the message type and not to one client.
int PTP_setMessageLimits(uint16_t instance, uint32_t messageType, int8_t logInterval, uint32_t duration) {
  return call(
      instance, kSetMessageLimits,
      [&](BeWriter& w) { w.u8(static_cast<std::uint8_t>(messageType)).i8(logInterval).u32(duration); }, no_read);
}

int PTP_getMessageLimits(uint16_t instance, uint32_t messageType, int8_t* logInterval, uint32_t* duration) {
  // The message type, then the interval and duration the reply fills in.
  return call(
      instance, kGetMessageLimits, [&](BeWriter& w) { w.u8(static_cast<std::uint8_t>(messageType)); },
      [&](BeReader& r) {
        // The reply repeats the type byte the request sent. Without the skip that byte would be
        // taken for the interval, and the duration would start one byte early. The interval is
        // then read as an unsigned byte and cast back to signed, so 0xFD becomes -3.
        r.skip(1);  // the message type's echo
        *logInterval = static_cast<std::int8_t>(mgmt::decode_field<std::uint8_t>(r));
        *duration = mgmt::decode_field<std::uint32_t>(r);
      });
}

// The clock identity comes first, then the 20-byte address, then the VLAN: 8 + 8 + 20 + 2 gives
// the 38 bytes of request 15. Removal identifies the client by address alone.
int PTP_addClientNode(uint16_t instance, const uint8_t clockId[8], const PortAddress* client, uint16_t vlan) {
  return call(
      instance, kAddClientNode,
      [&](BeWriter& w) {
        w.bytes(std::span<const std::uint8_t>(clockId, 8));
        encode_port_address(*client, w);
        w.u16(vlan);
      },
      no_read);
}

int PTP_removeClientNode(uint16_t instance, const PortAddress* client) {
  return call(
      instance, kRemoveClientNode,
      [&](BeWriter& w) {
        // A 16-bit 0 holds the first two payload bytes, so the address starts at payload offset 2.
        // Dropping it would shift the address and leave the daemon reading the wrong bytes.
        w.u16(0);
        encode_port_address(*client, w);
      },
      no_read);
}

int PTP_getClientNodeInfo(uint16_t instance, const PortAddress* client, PtpClientRecord* record) {
  // The client, then the record the reply fills in.
  return call(
      instance, kGetClientNodeInfo, [&](BeWriter& w) { encode_port_address(*client, w); },
      [&](BeReader& r) {
        // The record starts 20 bytes into the reply payload, after the address.
        // PTP_getClientListByIndex uses the same record decoder but skips 4 bytes, since its
        // request carried an index.
        r.skip(kPortAddressSize);  // the client's echo
        decode_client_record(r, *record);
      });
}

int PTP_cancelClientMessage(uint16_t instance, const PortAddress* client, uint32_t messageType) {
  return call(
      instance, kCancelClientMessage,
      [&](BeWriter& w) {
        // The 0 after the type keeps the address at payload offset 2, the same place it has in the
        // removal request.
        w.u8(static_cast<std::uint8_t>(messageType)).u8(0);
        encode_port_address(*client, w);
      },
      no_read);
}

int PTP_getPacketsPerSecNum(uint16_t instance, uint32_t* packetsPerSecond) {
  return get_value<std::uint32_t>(instance, kGetPacketsPerSec, packetsPerSecond);
}

int PTP_getCurrentAssocClientsNum(uint16_t instance, uint32_t* clients) {
  return get_value<std::uint32_t>(instance, kGetAssocClients, clients);
}

// One reply fills both limits, clients first and packets per second second.
// PTP_setMaxClientsLimits writes both in the same order, so changing one limit means reading the
// pair first and sending the other back as it was.
int PTP_getMaxClientsLimits(uint16_t instance, uint32_t* maxClients, uint32_t* maxPacketsPerSecond) {
  return call(instance, kGetMaxClients, no_fill, [&](BeReader& r) {
    *maxClients = mgmt::decode_field<std::uint32_t>(r);
    *maxPacketsPerSecond = mgmt::decode_field<std::uint32_t>(r);
  });
}

int PTP_setMaxClientsLimits(uint16_t instance, uint32_t maxClients, uint32_t maxPacketsPerSecond) {
  return call(
      instance, kSetMaxClients, [&](BeWriter& w) { w.u32(maxClients).u32(maxPacketsPerSecond); }, no_read);
}

int PTP_getPercentageLoad(uint16_t instance, uint8_t* percent) {
  return get_value<std::uint8_t>(instance, kGetPercentageLoad, percent);
}

int PTP_getAnnounceExtraDuration(uint16_t instance, uint32_t* seconds) {
  return get_value<std::uint32_t>(instance, kGetAnnounceExtra, seconds);
}

int PTP_setAnnounceExtraDuration(uint16_t instance, uint32_t seconds) {
  return set_value<std::uint32_t>(instance, kSetAnnounceExtra, seconds);
}

// The signed value is sent as its 32-bit pattern: the cast turns -1 into 0xFFFFFFFF, and no
// information is lost on the way.
int PTP_armLeapEvent(uint16_t instance, int32_t pending) {
  return set_value<std::uint32_t>(instance, kArmLeap, static_cast<std::uint32_t>(pending));
}

// Unlike PTP_armLeapEvent, the four payload bytes are split here: a 16-bit offset, a validity byte
// and a signed pending byte. The two requests have the same length but cannot stand in for each
// other.
int PTP_armLeapSecondEvent(uint16_t instance, uint16_t utcOffset, uint8_t valid, int8_t pending) {
  return call(
      instance, kArmLeapSecond, [&](BeWriter& w) { w.u16(utcOffset).u8(valid).i8(pending); }, no_read);
}

int PTP_armTimesourceEvent(uint16_t instance, uint32_t timeSource) {
  return set_value<std::uint8_t>(instance, kArmTimesource, static_cast<std::uint8_t>(timeSource));
}

int PTP_getTimesource(uint16_t instance, uint32_t* timeSource) {
  return get_value<std::uint8_t>(instance, kGetTimesource, timeSource);
}

int PTP_armTimeValidEvent(uint16_t instance, uint8_t valid) {
  return set_value<std::uint8_t>(instance, kArmTimeValid, valid);
}

int PTP_getTimeValid(uint16_t instance, uint8_t* valid) {
  return get_value<std::uint8_t>(instance, kGetTimeValid, valid);
}

int PTP_armTimeQuestionableEvent(uint16_t instance, uint8_t questionable) {
  return set_value<std::uint8_t>(instance, kArmTimeQuestionable, questionable);
}

int PTP_getTimeQuestionable(uint16_t instance, uint8_t* questionable) {
  return get_value<std::uint8_t>(instance, kGetTimeQuestionable, questionable);
}

int PTP_armRefModeEvent(uint16_t instance, uint32_t refMode) {
  return set_value<std::uint8_t>(instance, kArmRefMode, static_cast<std::uint8_t>(refMode));
}

int PTP_armSystemModeEvent(uint16_t instance, uint32_t systemMode) {
  return set_value<std::uint8_t>(instance, kArmSystemMode, static_cast<std::uint8_t>(systemMode));
}

// The engine number is a full 16-bit field and fills both payload bytes. The card role in request
// 32 has the same packet length but is one byte followed by a 0.
int PTP_armPortRedundancyEvent(uint16_t instance, uint16_t activeEngine) {
  return set_value<std::uint16_t>(instance, kArmPortRedundancy, activeEngine);
}

int PTP_setCardRedundancyEvent(uint16_t instance, uint32_t role) {
  return set_value<std::uint8_t>(instance, kSetCardRedundancy, static_cast<std::uint8_t>(role));
}

int PTP_standbyCardRedundancyEvent(uint16_t instance, const char* path) {
  return state_file_event(instance, kStandbyRedundancy, path);
}

int PTP_activeCardRedundancyEvent(uint16_t instance, const char* path) {
  return state_file_event(instance, kActiveRedundancy, path);
}

// Locking and unlocking are one request, with 1 or 0 as its value. Nothing here pairs them, and
// reading by index does not take the lock itself, so a caller that locks has to unlock on its
// error paths too.
int PTP_lockClientList(uint16_t instance) { return set_value<std::uint8_t>(instance, kClientListLock, 1); }

int PTP_unlockClientList(uint16_t instance) { return set_value<std::uint8_t>(instance, kClientListLock, 0); }

int PTP_getClientListByIndex(uint16_t instance, uint32_t index, PtpClientRecord* record) {
  // The index, then the record the reply fills in.
  return call(
      instance, kGetClientByIndex, [&](BeWriter& w) { w.u32(index); },
      [&](BeReader& r) {
        // The four bytes of the index come back ahead of the record and have to be passed over
        // before the shared record decoder runs.
        r.skip(4);  // the index's echo
        decode_client_record(r, *record);
      });
}

// Neither the client nor the table may be null. The 20-byte address and the VLAN leave 76 - 8 - 22
// = 46 bytes of the request for the encoded table.
int PTP_setAccMasterManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan,
                                      const AcceptableMasterTable* table) {
  return call(
      instance, kAccMasterMessage,
      [&](BeWriter& w) {
        encode_port_address(*client, w);
        w.u16(vlan);
        encode_acceptable_masters(*table, w);
      },
      no_read);
}

int PTP_resetClientManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan) {
  return call(
      instance, kResetClientMessage,
      [&](BeWriter& w) {
        encode_port_address(*client, w);
        w.u16(vlan);
      },
      no_read);
}

int PTP_upgradeClientManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan,
                                       const char* command) {
  // Looking one byte past the limit tells a command that just fits from one that is too long: 254
  // characters give 254, anything longer gives 255 and is refused before a request is built.
  std::size_t len = strnlen(command, kMaxUpgradeCommand + 1);
  if (len > kMaxUpgradeCommand) {
    return -1;
  }
  return call(
      instance, kUpgradeClientMessage,
      [&](BeWriter& w) {
        encode_port_address(*client, w);
        w.u16(vlan).cstring(std::string_view(command, len));
      },
      no_read);
}

// Written against mgmt::Call directly because the reply can still be rejected after it arrives:
// its length field is checked before any data is copied. The caller's data buffer must have room
// for 383 bytes, as no size is passed in.
int PTP_getManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan, uint32_t managementId,
                             uint8_t* data, uint16_t* dataLength) {
  // The client, the VLAN and the management id (its low 16 bits), then the answer's length
  // and bytes that the reply fills in.
  mgmt::Call c(library, kGetManagementMessage);
  // When opening fails, dataLength keeps whatever the caller had in it. From here on it is 0 until
  // an answer has been copied, so a failed exchange or a rejected length leaves it at 0.
  if (!c.open(instance)) {
    return -1;
  }
  *dataLength = 0;
  BeWriter w(c.request_payload());
  encode_port_address(*client, w);
  // The closing 16-bit 0 holds the place where the reply puts the answer's length.
  w.u16(vlan).u16(static_cast<std::uint16_t>(managementId)).u16(0);
  if (!c.exchange()) {
    return -1;
  }
  BeReader r(c.reply_payload());
  // Skips 20 + 2 + 2 = 24 bytes, which puts the reader on the length field. The length itself is
  // not an echo: the request sent 0 there.
  r.skip(kPortAddressSize + 2 + 2);  // the echo of the client, the VLAN and the id
  std::uint16_t length = mgmt::decode_field<std::uint16_t>(r);
  // The length comes from the reply, so it is checked before it decides how much is copied. This
  // bound keeps the copy within both the reply and the 383 bytes the caller provides; 383 is
  // accepted, 384 is not.
  if (length > kMaxManagementData) {
    plat::log_msg(LOG_ERR, "PTP: received wrong packet length: %d  ", length);
    return -1;
  }
  r.bytes(std::span<std::uint8_t>(data, length));
  *dataLength = length;
  return 0;
}

int PTP_DitheingEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetDithering, enable);
}

int PTP_isDitheringEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetDithering, enabled);
}

// The 12 bytes are handed over as they arrive, without decoding, so any numbers inside them are
// still in wire order. The request sends the same 12 bytes as zeros.
int PTP_getThreadsInfo(uint16_t instance, uint8_t info[12]) {
  return call(instance, kGetThreadsInfo, no_fill, [&](BeReader& r) { r.bytes(std::span<std::uint8_t>(info, 12)); });
}

// Both corrections are signed and always travel together, sync first. To change one, the caller
// has to supply the current value of the other, and no call here reads them back.
int PTP_setCorrectionValues(uint16_t instance, int32_t syncCorrection, int32_t delayCorrection) {
  return call(
      instance, kSetCorrections, [&](BeWriter& w) { w.i32(syncCorrection).i32(delayCorrection); }, no_read);
}

int PTP_isTwoStepClockEnabled(uint16_t instance, uint8_t* twoStep) {
  return get_value<std::uint8_t>(instance, kGetTwoStep, twoStep);
}

int PTP_isAlternateMasterEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetAlternateMaster, enabled);
}

// The interval is unsigned here, unlike in PTP_setMessageInterval, so a negative logarithm has to
// be passed as its byte value: -3 as 253.
int PTP_setMulticastMsgInt(uint16_t instance, uint32_t messageType, uint8_t logInterval) {
  return call(
      instance, kSetMulticastMsgInt, [&](BeWriter& w) { w.u8(static_cast<std::uint8_t>(messageType)).u8(logInterval); },
      no_read);
}

int PTP_setMulticastAnnounceTimeout(uint16_t instance, uint8_t timeout) {
  return set_value<std::uint8_t>(instance, kSetMulticastAnnTimeout, timeout);
}

int PTP_getMulticastAnnounceTimeout(uint16_t instance, uint8_t* timeout) {
  return get_value<std::uint8_t>(instance, kGetMulticastAnnTimeout, timeout);
}

int PTP_setPtpMgmtAddrMode(uint16_t instance, uint32_t mode) {
  return set_value<std::uint8_t>(instance, kSetMgmtAddrMode, static_cast<std::uint8_t>(mode));
}

int PTP_getPtpMgmtAddrMode(uint16_t instance, uint32_t* mode) {
  return get_value<std::uint8_t>(instance, kGetMgmtAddrMode, mode);
}

int PTP_setMcastClientListTimeout(uint16_t instance, uint32_t timeout) {
  return set_value<std::uint32_t>(instance, kSetMcastClientTimeout, timeout);
}

int PTP_getMcastClientListTimeout(uint16_t instance, uint32_t* timeout) {
  return get_value<std::uint32_t>(instance, kGetMcastClientTimeout, timeout);
}

int PTP_deactivateClient(uint16_t instance, const uint8_t clockId[8]) {
  return call(
      instance, kDeactivateClient, [&](BeWriter& w) { w.bytes(std::span<const std::uint8_t>(clockId, 8)); }, no_read);
}

int PTP_armPQLValueEvent(uint16_t instance, uint8_t pql) { return set_value<std::uint8_t>(instance, kArmPql, pql); }

int PTP_getPQLValue(uint16_t instance, uint8_t* pql) { return get_value<std::uint8_t>(instance, kGetPql, pql); }

int PTP_armSSMOptionEvent(uint16_t instance, uint8_t option) {
  return set_value<std::uint8_t>(instance, kArmSsmOption, option);
}

int PTP_gen_fpga_mem_file(uint16_t instance) { return set_plain(instance, kGenFpgaMemFile); }

// The reply holds 80 bytes after the header, and the request sends as many zeros. The structure is
// filled field by field by the codec, so its memory layout need not match the wire.
int PTP_getDebugData(uint16_t instance, PtpEngineCounters* data) {
  return call(instance, kGetDebugData, no_fill, [&](BeReader& r) { decode_engine_counters(r, *data); });
}

// The instance is sent inside the payload as well as being used to address the call, so the
// threshold is the third payload byte and not the first.
int PTP_setClientAlarmThreashold(uint16_t instance, uint8_t percent) {
  return call(
      instance, kSetAlarmThreshold, [&](BeWriter& w) { w.u16(instance).u8(percent); }, no_read);
}

int PTP_getClientAlarmThreashold(uint16_t instance, uint8_t* percent) {
  return call(
      instance, kGetAlarmThreshold, [&](BeWriter& w) { w.u16(instance); },
      [&](BeReader& r) {
        // The reply starts with the same 16-bit instance. Without the skip, the high or low half
        // of the instance would be reported as the percentage.
        r.skip(2);  // the instance's echo
        *percent = mgmt::decode_field<std::uint8_t>(r);
      });
}

int PTP_setClockAccOption(uint16_t instance, uint8_t option) {
  return set_value<std::uint8_t>(instance, kSetClockAccOption, option);
}

// The option is the first payload byte of the reply, so nothing is skipped, even though the
// request is as long as the reply and goes out with an empty payload.
int PTP_getClockAccOption(uint16_t instance, uint8_t* option) {
  return call(instance, kGetClockAccOption, no_fill,
              [&](BeReader& r) { *option = mgmt::decode_field<std::uint8_t>(r); });
}

int PTP_setClockAccTable(uint16_t instance, const CustomAccuracyTable* table) {
  return call(
      instance, kSetClockAccTable, [&](BeWriter& w) { encode_accuracy_table(*table, w); }, no_read);
}

int PTP_setClockOverrideParam(uint16_t instance, uint32_t slot, const ClockOverrideParams* params) {
  // The record, then the slot.
  return call(
      instance, kSetOverrideParam,
      [&](BeWriter& w) {
        // The record goes first even though the slot selects which entry it is for. The slot's
        // position therefore depends on the encoded record size, and the get below has to place it
        // at the same offset.
        encode_clock_override(*params, w);
        w.u8(static_cast<std::uint8_t>(slot));
      },
      no_read);
}

// The zeros move the slot to the offset it has in the set request. The reply puts the record at
// the start of the payload, so decoding begins at once with no echo to pass over.
int PTP_getClockOverrideParam(uint16_t instance, uint32_t slot, ClockOverrideParams* params) {
  // A zero record and the slot; the reply fills the record in.
  return call(
      instance, kGetOverrideParam,
      [&](BeWriter& w) { w.zeros(kClockOverrideSize).u8(static_cast<std::uint8_t>(slot)); },
      [&](BeReader& r) { decode_clock_override(r, *params); });
}

// Six flags are sent as one block, so a call replaces the whole set. To change a single flag, read
// the six with PTP_getClockOverrideState, alter one and send them all back.
int PTP_setClockOverrideState(uint16_t instance, const uint8_t enable[6]) {
  return call(
      instance, kSetOverrideState, [&](BeWriter& w) { w.bytes(std::span<const std::uint8_t>(enable, 6)); }, no_read);
}

int PTP_getClockOverrideState(uint16_t instance, uint8_t enable[6]) {
  return call(instance, kGetOverrideState, no_fill, [&](BeReader& r) { r.bytes(std::span<std::uint8_t>(enable, 6)); });
}

int PTP_setEthLinkSpeed(uint16_t instance, uint32_t speed) {
  return set_value<std::uint8_t>(instance, kSetLinkSpeed, static_cast<std::uint8_t>(speed));
}

int PTP_getEthLinkSpeed(uint16_t instance, uint32_t* speed) {
  return get_value<std::uint8_t>(instance, kGetLinkSpeed, speed);
}

int PTP_setIfaceRateTLVEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetRateTlv, enable);
}

int PTP_getIfaceRateTLVEnable(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetRateTlv, enabled);
}

int PTP_setJumboPktEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetJumbo, enable);
}

int PTP_getJumboPktEnable(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetJumbo, enabled);
}

// A full 16-bit field, so values up to 65535 arrive intact, whereas the multicast announce timeout
// of request 48 is a single byte.
int PTP_setReflectorTimeout(uint16_t instance, uint16_t timeout) {
  return set_value<std::uint16_t>(instance, kSetReflectorTimeout, timeout);
}

int PTP_getReflectorTimeout(uint16_t instance, uint16_t* timeout) {
  return get_value<std::uint16_t>(instance, kGetReflectorTimeout, timeout);
}

// The extension uses four bytes in both directions, so a value that is set and then read back
// passes through no narrowing on this side.
int PTP_setLeaseExtension(uint16_t instance, uint32_t extension) {
  return set_value<std::uint32_t>(instance, kSetLeaseExtension, extension);
}

int PTP_getLeaseExtension(uint16_t instance, uint32_t* extension) {
  return get_value<std::uint32_t>(instance, kGetLeaseExtension, extension);
}

int PTP_getExtendedMode(uint16_t instance, uint8_t* extended) {
  return get_value<std::uint8_t>(instance, kGetExtendedMode, extended);
}

}  // extern "C"
