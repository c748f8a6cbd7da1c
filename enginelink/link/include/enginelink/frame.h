// EngineLinkFrame: the serial frame between enginelinkd and the timing engine.
//
//   opening flag   1        0x7E
//   body, escaped  2 or 4+n see below
//   CRC, escaped   2        CRC-16/XMODEM of the unescaped body, high byte first
//   closing flags  2        0x7E 0x7E
//
// Data body (n = 1 to 1050 payload bytes):
//   offset 0  u8   control 0x80 | S << 3 | R   (bits 10SSSRRR)
//   offset 1  u8   port (the link client the payload belongs to)
//   offset 2  u16  payload length n
//   offset 4  n    payload
// Supervisory body: control 0xC0 | S << 3 | R (bits 11SSSRRR), then a code byte: 0x20 ACK,
// 0x21 NAK, 0x22 RESET (always control 0xC9), 0x23 PING. A received 4-byte header whose length
// field is 0 is a supervisory frame as well.
//
// In body and CRC every 0x7E goes out as 0x7D 0x5E and every 0x7D as 0x7D 0x5D; nothing else is
// escaped. Unescaped body and CRC together hold at most 1056 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "enginelink/crc16.h"

namespace enginelink {

inline constexpr std::uint8_t kFrameFlag = 0x7E;
inline constexpr std::uint8_t kFrameEscape = 0x7D;
inline constexpr std::uint8_t kEscapedFlag = 0x5E;
inline constexpr std::uint8_t kEscapedEscape = 0x5D;

inline constexpr int kFrameHeaderBytes = 4;
inline constexpr int kFrameCrcBytes = 2;
inline constexpr int kMinFrameBody = 2;
inline constexpr int kMaxFrameBody = 1054;
inline constexpr int kMaxFramePayload = kMaxFrameBody - kFrameHeaderBytes;  // 1050
inline constexpr int kFrameBufferBytes = 1057;                              // reaching it is an overflow
// Every body and CRC byte escaped, the opening flag and the two closing flags.
inline constexpr std::size_t kMaxWireFrame = 1 + 2 * (kMaxFrameBody + kFrameCrcBytes) + 2;

inline constexpr std::uint8_t kDataControl = 0x80;
inline constexpr std::uint8_t kSupervisoryControl = 0xC0;
inline constexpr std::uint8_t kControlKindMask = 0xC0;
inline constexpr std::uint8_t kResetControl = 0xC9;  // S = R = 1
inline constexpr std::uint8_t kCodeAck = 0x20;
inline constexpr std::uint8_t kCodeNak = 0x21;
inline constexpr std::uint8_t kCodeReset = 0x22;
inline constexpr std::uint8_t kCodePing = 0x23;

constexpr std::uint8_t DataControlByte(int s, int r) {
  return static_cast<std::uint8_t>(kDataControl | (s & 7) << 3 | (r & 7));
}
constexpr std::uint8_t SupervisoryControlByte(int s, int r) {
  return static_cast<std::uint8_t>(kSupervisoryControl | (s & 7) << 3 | (r & 7));
}

// The header of a frame body.
struct FrameHeader {
  std::uint8_t control = 0;
  std::uint8_t port = 0;  // the code of a supervisory frame
  std::uint16_t length = 0;
};
// False (out untouched) when fewer than 4 bytes are given.
bool DecodeFrameHeader(std::span<const std::uint8_t> body, FrameHeader& out);
bool EncodeFrameHeader(const FrameHeader& h, std::span<std::uint8_t> out);

// Writes the wire form of one frame body into out; its size, or 0 when the body is shorter than
// 2 or longer than 1054 bytes or out is too small.
std::size_t EncodeEngineLinkFrame(std::span<const std::uint8_t> body, std::span<std::uint8_t> out);

// The receiving side of the frame layer: turns a byte stream back into checked frames, byte by
// byte, whatever way the stream was cut into reads. A frame ends at a flag once at least 4 bytes
// were collected and the CRC over them is 0; the caller then stores it and says whether it did.
class FrameReceiver {
 public:
  static constexpr int kErrorLogEntries = 22;
  struct ErrorEntry {
    std::int32_t errorCase = 0;  // 0: empty
    std::int32_t length = 0;     // bytes collected at the time
  };
  enum class Step { kNone, kFrame };

  Step Push(std::uint8_t byte);
  // After kFrame: the frame's fate. Stored: counted; not stored: error case 3. Both restart.
  void Stored(bool stored);
  // The collected frame after kFrame: the unescaped body and its CRC.
  std::span<const std::uint8_t> Frame() const {
    return {rxFrame, static_cast<std::size_t>(rxLength > 0 ? rxLength : 0)};
  }

  std::uint8_t rxFrame[kFrameBufferBytes] = {};
  std::int32_t rxLength = -1;  // -1: discarding until the next flag
  std::int32_t rxEscape = 0;
  CCRC16 rxCrc;
  std::int32_t frameErrors = 0;
  std::int32_t crcErrors = 0;
  std::int32_t oomDropped = 0;
  std::int32_t receivedFrames = 0;
  std::int32_t receivedBytes = 0;
  std::int32_t errorLogIndex = 0;
  ErrorEntry errorLog[kErrorLogEntries] = {};

 private:
  void Restart();
  void Discard();
  void LogError(int errorCase);
};

}  // namespace enginelink
