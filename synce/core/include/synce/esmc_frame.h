// The ESMC frame (ITU-T G.8264): an organisation-specific slow protocol frame that carries a
// port's SSM code in a quality-level TLV, sent to the slow-protocols multicast address.
//
//   offset  size  field
//        0     6  destination       01 80 C2 00 00 02
//        6     6  source            the port's MAC address
//       12     2  EtherType         0x8809 (slow protocols)
//       14     1  subtype           0x0A (organisation-specific)
//       15     3  OUI               00 19 A7 (ITU-T)
//       18     2  ITU-T subtype     0x0001
//       20     1  version, flags    0x10 (version 1), | 0x08 for an event
//       21     3  reserved          0
//       24     1  TLV type          0x01 (quality level)
//       25     2  TLV length        0x0004
//       27     1  SSM code          the whole byte
//       28    32  padding           0
//       60     4  frame check       CRC-32 of bytes 0-59, least significant byte first
//
// The transmitter writes the whole frame, check sequence included. The receiver checks the
// addresses, the EtherType, the length, the OUI, the subtype and the TLV, in that order; the
// ITU-T subtype, the version, the event flag and the check sequence are not looked at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace synce {

inline constexpr std::size_t kEsmcFrameSize = 64;
inline constexpr std::size_t kEsmcCrcOffset = 60;
inline constexpr std::size_t kEsmcMaxReceive = 1000;
inline constexpr std::uint16_t kEsmcEtherType = 0x8809;
inline constexpr std::array<std::uint8_t, 6> kSlowProtocolsAddress = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
inline constexpr std::uint8_t kEsmcSubtype = 0x0A;
inline constexpr std::array<std::uint8_t, 3> kItuOui = {0x00, 0x19, 0xA7};
inline constexpr std::uint16_t kItuSubtype = 0x0001;
inline constexpr std::uint8_t kEsmcVersion = 0x10;
inline constexpr std::uint8_t kEsmcEventFlag = 0x08;
inline constexpr std::uint8_t kQlTlvType = 0x01;
inline constexpr std::uint16_t kQlTlvLength = 4;

struct EsmcFrame {
  std::array<std::uint8_t, 6> source{};
  bool event = false;
  std::uint8_t ssm = 0;
};

// The Ethernet CRC-32 (IEEE 802.3: reflected 0xEDB88320, all-ones start, final complement),
// computed a nibble at a time, returned byte-reversed so that storing it big-endian puts its
// least significant byte first on the wire.
std::uint32_t esmcCrc32(std::span<const std::uint8_t> data);

// The whole 64-byte frame, check sequence included.
void encode_esmc_frame(const EsmcFrame& f, std::span<std::uint8_t, kEsmcFrameSize> out);

// Why a received frame was dropped, or kAccepted, in the order the checks run.
enum class EsmcVerdict {
  kIgnored,  // 13 bytes or fewer
  kNotEsmc,  // another destination
  kOwnMac,   // sent by this port
  kWrongEtherType,
  kTooShort,  // under 64 bytes
  kWrongOui,
  kWrongSubtype,
  kWrongTlvType,
  kWrongTlvLength,
  kAccepted,
};

struct EsmcCheck {
  EsmcVerdict verdict = EsmcVerdict::kIgnored;
  std::uint32_t value = 0;  // what the failed check saw (EtherType, length, subtype, TLV type/length)
  std::uint8_t ssm = 0;     // the SSM byte of an accepted frame
};

// Checks a received frame against the port's own MAC address; reads nothing past `frame`.
EsmcCheck check_esmc_frame(std::span<const std::uint8_t> frame, std::span<const std::uint8_t, 6> ownMac);

}  // namespace synce
