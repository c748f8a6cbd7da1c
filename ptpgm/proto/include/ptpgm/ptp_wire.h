// The PTP messages the grandmaster's software reads and writes: the common header, the Signaling
// message of unicast negotiation with its TLVs, and the Announce body. Every field is written and
// read in wire order through the big-endian codec; a decoder fails on input shorter than its
// layout and never reads past it.
//
// Common header (34 bytes):
//   0  1  transportSpecific (high nibble), messageType (low nibble)
//   1  1  versionPTP (low nibble)
//   2  2  messageLength
//   4  1  domainNumber
//   5  1  reserved
//   6  2  flagField (first octet: 0x01 alternateMasterFlag, 0x04 unicastFlag)
//   8  8  correctionField
//  16  4  reserved
//  20  8  sourcePortIdentity.clockIdentity
//  28  2  sourcePortIdentity.portNumber
//  30  2  sequenceId
//  32  1  controlField
//  33  1  logMessageInterval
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
// Announce body (after the common header, 64 bytes in all):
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
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ptpgm::wire {

inline constexpr std::size_t kCommonHeaderLength = 34;
inline constexpr std::size_t kSignalingHeaderLength = 44;
inline constexpr std::size_t kAnnounceLength = 64;
inline constexpr std::size_t kTlvHeadLength = 4;
inline constexpr std::size_t kRequestValueLength = 6;
inline constexpr std::size_t kGrantValueLength = 8;
inline constexpr std::size_t kCancelValueLength = 2;
inline constexpr std::size_t kInterfaceRateValueLength = 18;
inline constexpr std::size_t kRequestTlvLength = kTlvHeadLength + kRequestValueLength;              // 10
inline constexpr std::size_t kGrantTlvLength = kTlvHeadLength + kGrantValueLength;                  // 12
inline constexpr std::size_t kCancelTlvLength = kTlvHeadLength + kCancelValueLength;                // 6
inline constexpr std::size_t kInterfaceRateTlvLength = kTlvHeadLength + kInterfaceRateValueLength;  // 22
// The messages the grandmaster sends.
inline constexpr std::size_t kGrantLength = kSignalingHeaderLength + kGrantTlvLength;    // 56
inline constexpr std::size_t kGrantRateLength = kGrantLength + kInterfaceRateTlvLength;  // 78
inline constexpr std::size_t kCancelLength = kSignalingHeaderLength + kCancelTlvLength;  // 50

inline constexpr std::uint8_t kMessageTypeSignaling = 12;
inline constexpr std::uint8_t kControlOther = 5;
inline constexpr std::int8_t kLogIntervalUnused = 0x7F;
inline constexpr std::uint8_t kFlagAlternateMaster = 0x01;
inline constexpr std::uint8_t kFlagUnicast = 0x04;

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

struct Announce {
  CommonHeader header;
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

// Each encoder writes exactly its layout at the start of out and returns false (out unchanged
// from the first field that did not fit) when out is shorter; each decoder returns false when in
// is shorter than its layout.
bool encode_common_header(const CommonHeader& h, std::span<std::uint8_t> out);
bool decode_common_header(std::span<const std::uint8_t> in, CommonHeader& h);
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
bool decode_announce(std::span<const std::uint8_t> in, Announce& a);

// Whole Signaling messages: the header (its messageLength set to the message's length), then the
// TLVs. The bytes written, or 0 when out is too short.
std::size_t encode_grant(SignalingHeader h, const GrantTlv& grant, const InterfaceRateTlv* rate,
                         std::span<std::uint8_t> out);
// A CANCEL or, with tlvType 0x0007, an ACKNOWLEDGE_CANCEL.
std::size_t encode_cancel(SignalingHeader h, const CancelTlv& cancel, std::span<std::uint8_t> out);

}  // namespace ptpgm::wire
