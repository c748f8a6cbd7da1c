// The PTP messages (version 2) the stack's daemons read and write, field by field in wire order
// through the big-endian codec: the common header, the timed event and response messages, the
// Announce, and the Signaling of unicast negotiation with its TLVs. Every daemon of the stack
// reads and builds them here. A decoder fails on input shorter than its layout and never reads
// past it; an encoder writes exactly its layout at the start of out and fails (out unchanged)
// when out is shorter.
//
// Common header (34 bytes):
//   0  1  transportSpecific (high nibble), messageType (low nibble)
//   1  1  versionPTP (low nibble)
//   2  2  messageLength
//   4  1  domainNumber
//   5  1  reserved
//   6  2  flagField (octet 0: 0x01 alternateMasterFlag, 0x02 twoStepFlag, 0x04 unicastFlag;
//         octet 1: 0x01 leap61, 0x02 leap59, 0x04 currentUtcOffsetValid, 0x08 ptpTimescale,
//         0x10 timeTraceable, 0x20 frequencyTraceable)
//   8  8  correctionField (signed, ns x 2^16)
//  16  4  reserved
//  20  8  sourcePortIdentity.clockIdentity
//  28  2  sourcePortIdentity.portNumber
//  30  2  sequenceId
//  32  1  controlField
//  33  1  logMessageInterval (signed)
// Event and response bodies, after the header:
//  34 10  timestamp (48-bit seconds, 32-bit nanoseconds): originTimestamp of Sync, Delay_Req
//         and Pdelay_Req, preciseOriginTimestamp of Follow_Up, receiveTimestamp of Delay_Resp,
//         requestReceiptTimestamp of Pdelay_Resp, responseOriginTimestamp of its follow-up
//  44 10  requestingPortIdentity (Delay_Resp, Pdelay_Resp, Pdelay_Resp_Follow_Up; reserved in
//         Pdelay_Req)
// Announce body (64 bytes in all):
//  34 10  originTimestamp
//  44  2  currentUtcOffset
//  46  1  reserved
//  47  1  grandmasterPriority1
//  48  1  grandmasterClockQuality.clockClass
//  49  1  grandmasterClockQuality.clockAccuracy
//  50  2  grandmasterClockQuality.offsetScaledLogVariance
//  52  1  grandmasterPriority2
//  53  8  grandmasterIdentity
//  61  2  stepsRemoved
//  63  1  timeSource
// Signaling message: the common header, then
//  34  8  targetPortIdentity.clockIdentity
//  42  2  targetPortIdentity.portNumber
//  44     TLVs, each: tlvType (2), lengthField (2), lengthField value bytes
// TLV values:
//   REQUEST_UNICAST_TRANSMISSION (0x0004, 6): messageType << 4 (1), logInterMessagePeriod (1),
//     durationField (4)
//   GRANT_UNICAST_TRANSMISSION (0x0005, 8): messageType << 4 (1), logInterMessagePeriod (1),
//     durationField (4), reserved (1), flags (1; 0x01 renewalInvited)
//   CANCEL_ (0x0006) and ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION (0x0007, 2): messageType << 4
//     (1), reserved (1)
//   ORGANIZATION_EXTENSION (0x0003, 18), the G.8275.2 interface rate: organizationId 00-19-A7 (3),
//     organizationSubType 00-00-02 (3), interfaceBitPeriod in attoseconds (8),
//     numberBitsBeforeTimestamp (2), numberBitsAfterTimestamp (2)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ptpstack/ptp_time.h"

namespace ptp2::wire {

inline constexpr std::size_t kCommonHeaderLength = 34;
inline constexpr std::size_t kCorrectionOffset = 8;
inline constexpr std::size_t kPortIdentityLength = 10;
inline constexpr std::size_t kTimestampOffset = 34;
inline constexpr std::size_t kRequestingOffset = 44;
inline constexpr std::size_t kEventLength = 44;     // Sync, Delay_Req, Follow_Up
inline constexpr std::size_t kResponseLength = 54;  // Delay_Resp, Pdelay_Req, Pdelay_Resp(_Follow_Up)
inline constexpr std::size_t kAnnounceLength = 64;
inline constexpr std::size_t kSignalingHeaderLength = 44;
inline constexpr std::size_t kTlvHeadLength = 4;
inline constexpr std::size_t kRequestValueLength = 6;
inline constexpr std::size_t kGrantValueLength = 8;
inline constexpr std::size_t kCancelValueLength = 2;
inline constexpr std::size_t kInterfaceRateValueLength = 18;
inline constexpr std::size_t kRequestTlvLength = kTlvHeadLength + kRequestValueLength;              // 10
inline constexpr std::size_t kGrantTlvLength = kTlvHeadLength + kGrantValueLength;                  // 12
inline constexpr std::size_t kCancelTlvLength = kTlvHeadLength + kCancelValueLength;                // 6
inline constexpr std::size_t kInterfaceRateTlvLength = kTlvHeadLength + kInterfaceRateValueLength;  // 22
// Signaling messages with one TLV (a GRANT also with the interface rate).
inline constexpr std::size_t kRequestLength = kSignalingHeaderLength + kRequestTlvLength;  // 54
inline constexpr std::size_t kGrantLength = kSignalingHeaderLength + kGrantTlvLength;      // 56
inline constexpr std::size_t kGrantRateLength = kGrantLength + kInterfaceRateTlvLength;    // 78
inline constexpr std::size_t kCancelLength = kSignalingHeaderLength + kCancelTlvLength;    // 50

inline constexpr std::uint8_t kMessageTypeSignaling = 12;
inline constexpr std::uint8_t kControlOther = 5;
inline constexpr std::int8_t kLogIntervalUnused = 0x7F;
// flagField octet 0
inline constexpr std::uint8_t kFlagAlternateMaster = 0x01;
inline constexpr std::uint8_t kFlagTwoStep = 0x02;
inline constexpr std::uint8_t kFlagUnicast = 0x04;
// flagField octet 1
inline constexpr std::uint8_t kFlagLeap61 = 0x01;
inline constexpr std::uint8_t kFlagLeap59 = 0x02;
inline constexpr std::uint8_t kFlagUtcOffsetValid = 0x04;
inline constexpr std::uint8_t kFlagPtpTimescale = 0x08;
inline constexpr std::uint8_t kFlagTimeTraceable = 0x10;
inline constexpr std::uint8_t kFlagFrequencyTraceable = 0x20;

inline constexpr std::uint16_t kTlvOrganizationExtension = 0x0003;
inline constexpr std::uint16_t kTlvRequest = 0x0004;
inline constexpr std::uint16_t kTlvGrant = 0x0005;
inline constexpr std::uint16_t kTlvCancel = 0x0006;
inline constexpr std::uint16_t kTlvAckCancel = 0x0007;

inline constexpr std::array<std::uint8_t, 3> kItuOrganizationId = {0x00, 0x19, 0xA7};
inline constexpr std::array<std::uint8_t, 3> kInterfaceRateSubType = {0x00, 0x00, 0x02};

using ClockIdentity = std::array<std::uint8_t, 8>;

struct PortIdentity {
  ClockIdentity clockIdentity{};
  std::uint16_t portNumber = 0;
  bool operator==(const PortIdentity&) const = default;
};

struct CommonHeader {
  std::uint8_t transportSpecific = 0;
  std::uint8_t messageType = 0;
  std::uint8_t versionPTP = 2;
  std::uint16_t messageLength = 0;
  std::uint8_t domainNumber = 0;
  std::array<std::uint8_t, 2> flagField{};
  std::int64_t correctionField = 0;
  PortIdentity source;
  std::uint16_t sequenceId = 0;
  std::uint8_t controlField = 0;
  std::int8_t logMessageInterval = 0;
};

// A timestamp as it travels: 48-bit seconds and nanoseconds.
struct Timestamp {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// Sync, Follow_Up, Delay_Req (44), Delay_Resp, Pdelay_Req, Pdelay_Resp and its follow-up (54).
struct TimedMessage {
  CommonHeader header;
  Timestamp timestamp;
  PortIdentity requesting;  // 54-byte messages only (zero in a Pdelay_Req)
};

struct Announce {
  CommonHeader header;
  Timestamp originTimestamp;
  std::int16_t currentUtcOffset = 0;
  std::uint8_t grandmasterPriority1 = 0;
  std::uint8_t grandmasterClockClass = 0;
  std::uint8_t grandmasterClockAccuracy = 0;
  std::uint16_t grandmasterOffsetScaledLogVariance = 0;
  std::uint8_t grandmasterPriority2 = 0;
  ClockIdentity grandmasterIdentity{};
  std::uint16_t stepsRemoved = 0;
  std::uint8_t timeSource = 0;
};

struct SignalingHeader {
  CommonHeader common;
  PortIdentity target;
};

struct TlvHead {
  std::uint16_t tlvType = 0;
  std::uint16_t lengthField = 0;
};

struct RequestTlv {
  std::uint8_t messageTypeOctet = 0;  // messageType in the high nibble
  std::int8_t logInterMessagePeriod = 0;
  std::uint32_t durationField = 0;
  std::uint8_t messageType() const { return static_cast<std::uint8_t>(messageTypeOctet >> 4); }
};

struct GrantTlv {
  std::uint8_t messageTypeOctet = 0;
  std::int8_t logInterMessagePeriod = 0;
  std::uint32_t durationField = 0;
  std::uint8_t renewalInvited = 0;
  std::uint8_t messageType() const { return static_cast<std::uint8_t>(messageTypeOctet >> 4); }
};

// CANCEL and ACKNOWLEDGE_CANCEL share their value.
struct CancelTlv {
  std::uint16_t tlvType = kTlvCancel;
  std::uint8_t messageTypeOctet = 0;
  std::uint8_t reserved = 0;
};

struct InterfaceRateTlv {
  std::uint64_t interfaceBitPeriod = 0;  // attoseconds
  std::uint16_t numberBitsBeforeTimestamp = 64;
  std::uint16_t numberBitsAfterTimestamp = 736;
};

bool encode_common_header(const CommonHeader& h, std::span<std::uint8_t> out);
bool decode_common_header(std::span<const std::uint8_t> in, CommonHeader& h);
// Rewrites the correctionField of a message of at least the common header's length.
bool encode_correction(std::int64_t correctionField, std::span<std::uint8_t> message);
bool decode_port_identity(std::span<const std::uint8_t> in, PortIdentity& p);
// The message's header and timestamp; with withRequesting also the requesting port identity.
bool decode_timed(std::span<const std::uint8_t> in, TimedMessage& m, bool withRequesting);
// 44 bytes, or 54 with the requesting port identity.
bool encode_timed(const TimedMessage& m, bool withRequesting, std::span<std::uint8_t> out);
bool decode_announce(std::span<const std::uint8_t> in, Announce& a);
bool encode_announce(const Announce& a, std::span<std::uint8_t> out);

bool encode_signaling_header(const SignalingHeader& h, std::span<std::uint8_t> out);
bool decode_signaling_header(std::span<const std::uint8_t> in, SignalingHeader& h);
bool decode_tlv_head(std::span<const std::uint8_t> in, TlvHead& t);
// Whole TLVs (head and value); the decoders read the value only (what follows the head).
bool encode_request_tlv(const RequestTlv& t, std::span<std::uint8_t> out);
bool decode_request_value(std::span<const std::uint8_t> in, RequestTlv& t);
bool encode_grant_tlv(const GrantTlv& t, std::span<std::uint8_t> out);
bool decode_grant_value(std::span<const std::uint8_t> in, GrantTlv& t);
bool encode_cancel_tlv(const CancelTlv& t, std::span<std::uint8_t> out);
bool decode_cancel_value(std::span<const std::uint8_t> in, CancelTlv& t);
bool encode_interface_rate_tlv(const InterfaceRateTlv& t, std::span<std::uint8_t> out);

// Whole Signaling messages: the header (its messageLength set to the message's length), then the
// TLVs. The bytes written, or 0 when out is too short.
std::size_t encode_request(SignalingHeader h, const RequestTlv& request, std::span<std::uint8_t> out);
std::size_t encode_grant(SignalingHeader h, const GrantTlv& grant, const InterfaceRateTlv* rate,
                         std::span<std::uint8_t> out);
// A CANCEL or, with tlvType 0x0007, an ACKNOWLEDGE_CANCEL.
std::size_t encode_cancel(SignalingHeader h, const CancelTlv& cancel, std::span<std::uint8_t> out);

// The stack's time value as a wire timestamp (the sign dropped) and back (positive).
Timestamp timestampOf(const PTP2_Time_T& t);
PTP2_Time_T timeOf(const Timestamp& t);

}  // namespace ptp2::wire
