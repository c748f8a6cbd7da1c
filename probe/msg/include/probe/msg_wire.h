// The PTP messages (version 2) the probe reads and builds, field by field in wire order through
// the big-endian codec. A decoder fails on input shorter than its layout and never reads past it;
// an encoder writes exactly its layout at the start of out and fails when out is shorter.
//
// Common header (34 bytes):
//   0  1  transportSpecific (high nibble), messageType (low nibble)
//   1  1  versionPTP (low nibble)
//   2  2  messageLength
//   4  1  domainNumber
//   5  1  reserved
//   6  2  flagField (octet 0: 0x02 twoStepFlag, 0x04 unicastFlag; octet 1: 0x01 leap61,
//         0x02 leap59, 0x04 currentUtcOffsetValid, 0x08 ptpTimescale, 0x10 timeTraceable,
//         0x20 frequencyTraceable)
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
// Signaling: the header, then
//  34  8  targetPortIdentity.clockIdentity
//  42  2  targetPortIdentity.portNumber
//  44     TLVs, each tlvType (2), lengthField (2) and lengthField value bytes:
//   REQUEST_UNICAST_TRANSMISSION (4, 6): messageType << 4 (1), logInterMessagePeriod (1),
//     durationField (4)
//   GRANT_UNICAST_TRANSMISSION (5, 8): messageType << 4 (1), logInterMessagePeriod (1),
//     durationField (4), reserved (1), renewal flags (1)
//   CANCEL_ (6) and ACKNOWLEDGE_CANCEL_UNICAST_TRANSMISSION (7), 2: messageType << 4 (1),
//     reserved (1)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ptpstack/ptp_time.h"

namespace probe::wire {

inline constexpr std::size_t kHeaderLength = 34;
inline constexpr std::size_t kEventLength = 44;     // Sync, Delay_Req, Follow_Up
inline constexpr std::size_t kResponseLength = 54;  // Delay_Resp, Pdelay_Req, Pdelay_Resp(_Follow_Up)
inline constexpr std::size_t kAnnounceLength = 64;
inline constexpr std::size_t kTimestampOffset = 34;
inline constexpr std::size_t kRequestingOffset = 44;
inline constexpr std::size_t kPortIdentityLength = 10;
inline constexpr std::size_t kSignalingHeaderLength = 44;
inline constexpr std::size_t kTlvHeadLength = 4;
inline constexpr std::size_t kRequestLength = 54;  // Signaling with one REQUEST TLV
inline constexpr std::size_t kCancelLength = 50;   // Signaling with one CANCEL TLV
inline constexpr std::size_t kGrantValueLength = 8;
inline constexpr std::size_t kAckCancelValueLength = 2;

inline constexpr std::uint8_t kFlagTwoStep = 0x02;
inline constexpr std::uint8_t kFlagUnicast = 0x04;
inline constexpr std::uint8_t kFlagLeap61 = 0x01;
inline constexpr std::uint8_t kFlagLeap59 = 0x02;
inline constexpr std::uint8_t kFlagUtcOffsetValid = 0x04;
inline constexpr std::uint8_t kFlagPtpTimescale = 0x08;
inline constexpr std::uint8_t kFlagTimeTraceable = 0x10;
inline constexpr std::uint8_t kFlagFrequencyTraceable = 0x20;
inline constexpr std::int8_t kLogIntervalUnused = 0x7F;

inline constexpr std::uint16_t kTlvRequest = 4;
inline constexpr std::uint16_t kTlvGrant = 5;
inline constexpr std::uint16_t kTlvCancel = 6;
inline constexpr std::uint16_t kTlvAckCancel = 7;

using ClockIdentity = std::array<std::uint8_t, 8>;

struct PortIdentity {
  ClockIdentity clockIdentity{};
  std::uint16_t portNumber = 0;
  bool operator==(const PortIdentity&) const = default;
};

struct Header {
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
  Header header;
  Timestamp timestamp;
  PortIdentity requesting;  // 54-byte messages only (zero in a Pdelay_Req)
};

struct AnnounceBody {
  Header header;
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

struct TlvHead {
  std::uint16_t tlvType = 0;
  std::uint16_t lengthField = 0;
};

// REQUEST, and CANCEL with no interval or duration.
struct UnicastTlv {
  std::uint16_t tlvType = kTlvRequest;
  std::uint8_t messageType = 0;
  std::int8_t logInterMessagePeriod = 0;
  std::uint32_t durationField = 0;
};

struct GrantValue {
  std::uint8_t messageType = 0;
  std::int8_t logInterMessagePeriod = 0;
  std::uint32_t durationField = 0;
};

bool decode_header(std::span<const std::uint8_t> in, Header& h);
bool encode_header(const Header& h, std::span<std::uint8_t> out);
// Rewrites the correctionField (octets 8-15) of a message of at least 34 octets.
bool encode_correction(std::int64_t correctionField, std::span<std::uint8_t> message);
bool decode_port_identity(std::span<const std::uint8_t> in, PortIdentity& p);
// The message's header and timestamp; with withRequesting also bytes 44-53.
bool decode_timed(std::span<const std::uint8_t> in, TimedMessage& m, bool withRequesting);
// 44 bytes, or 54 with the requesting port identity.
bool encode_timed(const TimedMessage& m, bool withRequesting, std::span<std::uint8_t> out);
bool decode_announce(std::span<const std::uint8_t> in, AnnounceBody& a);
bool encode_announce(const AnnounceBody& a, std::span<std::uint8_t> out);
// The Signaling header with its target, then one REQUEST (54 bytes) or CANCEL (50) TLV.
bool encode_unicast_signaling(const Header& h, const PortIdentity& target, const UnicastTlv& tlv,
                              std::span<std::uint8_t> out);
bool decode_tlv_head(std::span<const std::uint8_t> in, TlvHead& t);
bool decode_grant_value(std::span<const std::uint8_t> in, GrantValue& g);

// The two time forms.
Timestamp timestampOf(const PTP2_Time_T& t);
PTP2_Time_T timeOf(const Timestamp& t);

}  // namespace probe::wire
