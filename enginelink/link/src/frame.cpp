/*
 * Converts between frame bodies and their escaped wire form. EncodeEngineLinkFrame adds CRC,
 * escapes and flags in one pass; FrameReceiver undoes this one byte per Push and keeps its state
 * between calls. After Push returns kFrame, Stored must be called before the next Push, since it
 * clears the collected bytes.
 */
#include "enginelink/frame.h"

#include "platform/codec.h"

namespace enginelink {

bool DecodeFrameHeader(std::span<const std::uint8_t> body, FrameHeader& out) {
  plat::BeReader r(body);
  FrameHeader h;
  if (!r.u8(h.control) || !r.u8(h.port) || !r.u16(h.length)) {
    return false;
  }
  out = h;
  return true;
}

bool EncodeFrameHeader(const FrameHeader& h, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.u8(h.control).u8(h.port).u16(h.length);
  return w.ok();
}

std::size_t EncodeEngineLinkFrame(std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
  if (body.size() < static_cast<std::size_t>(kMinFrameBody) || body.size() > static_cast<std::size_t>(kMaxFrameBody)) {
    return 0;
  }
  // The worst case (every byte escaped) must fit, so the loop below needs no checks.
  if (out.size() < 1 + 2 * (body.size() + kFrameCrcBytes) + 2) {
    return 0;
  }
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) {
    if (b == kFrameFlag || b == kFrameEscape) {
      out[n++] = kFrameEscape;
      out[n++] = b == kFrameFlag ? kEscapedFlag : kEscapedEscape;
    } else {
      out[n++] = b;
    }
  };
  CCRC16 crc;
  out[n++] = kFrameFlag;
  for (std::uint8_t b : body) {
    crc.Update(b);
    put(b);
  }
  // The CRC covers the unescaped body, but its own bytes go through put as well, since either may
  // equal the flag or escape value.
  put(static_cast<std::uint8_t>(crc.crc >> 8));
  put(static_cast<std::uint8_t>(crc.crc & 0xFF));
  out[n++] = kFrameFlag;
  out[n++] = kFrameFlag;
  return n;
}

void FrameReceiver::Restart() {
  rxLength = 0;
  rxEscape = 0;
  rxCrc.Reset();
}

void FrameReceiver::Discard() {
  rxLength = -1;
  rxEscape = 0;
}

// Must run before Restart or Discard, which overwrite the rxLength it records. The index wraps
// from 21 to 0, so the newest 22 errors remain.
void FrameReceiver::LogError(int errorCase) {
  errorLog[errorLogIndex] = ErrorEntry{errorCase, rxLength};
  errorLogIndex = (errorLogIndex + 1) % kErrorLogEntries;
}

FrameReceiver::Step FrameReceiver::Push(std::uint8_t byte) {
  ++receivedBytes;
  if (byte == kFrameFlag) {
    // Covers -1 (discarding) and 0 (nothing collected), so the second closing flag of a frame only
    // restarts and counts no error.
    if (rxLength < 1) {
      Restart();
    } else if (rxLength < 4) {
      ++frameErrors;
      LogError(1);
      Restart();
    } else if (rxCrc.crc != 0) {
      ++frameErrors;
      ++crcErrors;
      LogError(2);
      Restart();
    } else {
      // The state is left as it is, so Frame() can still return the body and CRC.
      return Step::kFrame;
    }
    return Step::kNone;
  }
  if (rxLength < 0) {
    return Step::kNone;
  }
  if (byte == kFrameEscape) {
    if (rxEscape != 0) {
      ++frameErrors;
      LogError(4);
      Discard();
    } else {
      rxEscape = 1;
    }
    return Step::kNone;
  }
  if (rxEscape != 0) {
    rxEscape = 0;
    if (byte == kEscapedFlag) {
      byte = kFrameFlag;
    } else if (byte == kEscapedEscape) {
      byte = kFrameEscape;
    } else {
      ++frameErrors;
      LogError(5);
      Discard();
      return Step::kNone;
    }
  }
  rxFrame[rxLength++] = byte;
  rxCrc.Update(byte);
  // Index 1056, the last one, has just been filled; Discard sets rxLength to -1, so no later byte
  // is written past the array.
  if (rxLength >= kFrameBufferBytes) {
    ++frameErrors;
    LogError(6);
    Discard();
  }
  return Step::kNone;
}

void FrameReceiver::Stored(bool stored) {
  if (stored) {
    ++receivedFrames;
  } else {
    LogError(3);
  }
  Restart();
}

}  // namespace enginelink
