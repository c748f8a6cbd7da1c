// Signaling messages of unicast negotiation on the wire: the fields the grandmaster reads from a
// client's Signaling message, and the GRANT, CANCEL and ACKNOWLEDGE_CANCEL messages it sends.
// Every field goes through the big-endian codec; nothing is read past the bytes that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ptpgm::signaling {

// Offsets of the common PTP header and of the Signaling body.
inline constexpr std::size_t kHeaderLength = 34;   // common header
inline constexpr std::size_t kBodyStart = 44;      // first TLV, after targetPortIdentity
inline constexpr std::size_t kOffMessageLength = 2;
inline constexpr std::size_t kOffDomain = 4;
inline constexpr std::size_t kOffFlags = 6;
inline constexpr std::size_t kOffSourceClock = 20;
inline constexpr std::size_t kOffSourcePort = 28;
inline constexpr std::size_t kOffSequenceId = 30;
inline constexpr std::size_t kOffLogInterval = 33;
inline constexpr std::size_t kOffTargetClock = 34;
inline constexpr std::size_t kOffTargetPort = 42;

inline constexpr std::uint8_t kMessageTypeSignaling = 12;
inline constexpr std::uint8_t kControlOther = 5;
inline constexpr std::uint8_t kLogIntervalUnused = 0x7F;
inline constexpr std::uint8_t kFlagUnicast = 0x04;
inline constexpr std::uint8_t kFlagAlternateMaster = 0x01;

inline constexpr std::uint16_t kTlvOrganizationExtension = 0x0003;
inline constexpr std::uint16_t kTlvRequest = 0x0004;
inline constexpr std::uint16_t kTlvGrant = 0x0005;
inline constexpr std::uint16_t kTlvCancel = 0x0006;
inline constexpr std::uint16_t kTlvAckCancel = 0x0007;

// Whole TLVs (type and length fields included) and whole messages.
inline constexpr std::size_t kRequestTlvLength = 10;
inline constexpr std::size_t kCancelTlvLength = 6;
inline constexpr std::size_t kGrantTlvLength = 12;
inline constexpr std::size_t kInterfaceRateTlvLength = 22;
inline constexpr std::size_t kGrantLength = kBodyStart + kGrantTlvLength;                   // 56
inline constexpr std::size_t kGrantRateLength = kGrantLength + kInterfaceRateTlvLength;     // 78
inline constexpr std::size_t kCancelLength = kBodyStart + kCancelTlvLength;                 // 50
inline constexpr std::size_t kAckCancelLength = kCancelLength;                              // 50

// The interface-rate TLV of the G.8275.2 telecom profile.
inline constexpr std::uint8_t kItuOrganizationId[3] = {0x00, 0x19, 0xA7};
inline constexpr std::uint8_t kInterfaceRateSubType[3] = {0x00, 0x00, 0x02};
inline constexpr std::uint16_t kBitsBeforeTimestamp = 64;
inline constexpr std::uint16_t kBitsAfterTimestamp = 736;

// What every Signaling message this clock sends carries in its first 44 bytes.
struct Header {
  std::uint16_t messageLength = 0;
  std::uint8_t domainNumber = 0;
  std::uint8_t flags0 = kFlagUnicast;  // first flag octet
  std::uint8_t clockIdentity[8] = {};  // sourcePortIdentity
  std::uint16_t portNumber = 1;
  std::uint16_t sequenceId = 0;
  std::uint8_t targetClockIdentity[8] = {};
  std::uint16_t targetPortNumber = 0;
};

// The common header (bytes 0..33) and the targetPortIdentity (34..43). Each writes exactly its
// bytes and returns false when out is too short.
bool packHeader(std::span<std::uint8_t> out, const Header& h);
bool packTarget(std::span<std::uint8_t> out, const Header& h);

// The GRANT_UNICAST_TRANSMISSION TLV fields as decided.
struct Grant {
  std::uint8_t messageTypeOctet = 0;  // the request's octet as received (type in the high nibble)
  std::int8_t logInterval = 0;
  std::uint32_t duration = 0;
  std::uint8_t renewalInvited = 0;
};

// Whole messages; each returns the bytes written (0 when out is too short). A GRANT carries the
// interface-rate TLV when bitPeriod is given.
std::size_t encodeGrant(std::span<std::uint8_t> out, Header h, const Grant& g,
                        std::optional<std::uint64_t> bitPeriod);
// The six bytes of the CANCEL TLV as received; the acknowledgement carries them with its own type.
std::size_t encodeAckCancel(std::span<std::uint8_t> out, Header h, std::span<const std::uint8_t, kCancelTlvLength> cancelTlv);
std::size_t encodeCancel(std::span<std::uint8_t> out, Header h, std::uint8_t messageType);

// The fields of a received Signaling message that the negotiation needs; nullopt when fewer
// than 44 bytes arrived.
struct Received {
  std::uint16_t messageLength;
  std::uint8_t sourceClockIdentity[8];
  std::uint16_t sourcePortNumber;
  std::uint16_t sequenceId;
  std::uint8_t targetClockIdentity[8];
  std::uint16_t targetPortNumber;
};
std::optional<Received> readReceived(std::span<const std::uint8_t> frame);

// A REQUEST_UNICAST_TRANSMISSION value.
struct Request {
  std::uint8_t messageTypeOctet;
  std::int8_t logInterval;
  std::uint32_t duration;
  std::uint8_t messageType() const { return static_cast<std::uint8_t>(messageTypeOctet >> 4); }
};
// Reads the value of a whole REQUEST TLV (kRequestTlvLength bytes); nullopt when shorter.
std::optional<Request> readRequest(std::span<const std::uint8_t> tlv);

}  // namespace ptpgm::signaling
