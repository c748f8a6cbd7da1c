// EngineLinkMessage: the typed payloads that the route thread exchanges with the timing engine
// inside data frames, and the engine's notices. Every field is big-endian; seq is the requester's
// sequence word, passed to the engine and echoed back unchanged.
//
// Value get (304), to the engine on port 64, 12 bytes, and value set (305), 16 bytes:
//   0 type (2) | 2 seq (4) | 6 id (2) | 8 idx1 (2) | 10 idx2 (2) | 12 value (4, set only)
// Value get reply (304), from the engine on port 48, 18 bytes:
//   0 type (2) | 2 seq (4) | 6 status (2, signed) | 8 id (2) | 10 idx1 (2) | 12 idx2 (2) | 14 value (4)
// Value set reply (305) and file block acknowledgement (336), port 48, 8 bytes:
//   0 type (2) | 2 seq (4) | 6 status (2, signed)
// File block (336), to the engine on port 96, always 1038 bytes:
//   0 type (2) | 2 seq (4) | 6 file size (4) | 10 offset (4) | 14 data (1024, the last block padded)
// Notice (256), from the engine on port 64 (only the first 12 bytes are read):
//   0 type (2) | 2 code (2) | 4 state (1) | 5 - (1) | 6 instance (1) | 7 - (5)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace enginelink {

inline constexpr std::uint8_t kPortEngineRequest = 64;  // get and set to the engine; notices from it
inline constexpr std::uint8_t kPortEngineReply = 48;    // replies and block acknowledgements
inline constexpr std::uint8_t kPortFileBlock = 96;

inline constexpr std::uint16_t kMsgValueGet = 304;
inline constexpr std::uint16_t kMsgValueSet = 305;
inline constexpr std::uint16_t kMsgFileBlock = 336;
inline constexpr std::uint16_t kMsgNotice = 256;

inline constexpr std::size_t kValueGetSize = 12;
inline constexpr std::size_t kValueSetSize = 16;
inline constexpr std::size_t kValueGetReplySize = 18;
inline constexpr std::size_t kStatusReplySize = 8;
inline constexpr std::size_t kFileBlockHeader = 14;
inline constexpr std::size_t kFileBlockData = 1024;
inline constexpr std::size_t kFileBlockSize = kFileBlockHeader + kFileBlockData;  // 1038
inline constexpr std::size_t kNoticeSize = 12;

// A get (type kMsgValueGet) or set (kMsgValueSet) to the engine; value is sent by a set only.
struct EngineValueRequest {
  std::uint16_t type = kMsgValueGet;
  std::uint32_t seq = 0;
  std::uint16_t id = 0;
  std::uint16_t idx1 = 0;
  std::uint16_t idx2 = 0;
  std::uint32_t value = 0;
};

struct EngineGetReply {
  std::uint32_t seq = 0;
  std::int16_t status = 0;
  std::uint16_t id = 0;
  std::uint16_t idx1 = 0;
  std::uint16_t idx2 = 0;
  std::uint32_t value = 0;
};

// The engine's set reply (type kMsgValueSet) or block acknowledgement (kMsgFileBlock).
struct EngineStatusReply {
  std::uint16_t type = kMsgValueSet;
  std::uint32_t seq = 0;
  std::int16_t status = 0;
};

struct EngineFileBlock {
  std::uint32_t seq = 0;
  std::uint32_t fileSize = 0;
  std::uint32_t offset = 0;
  std::span<const std::uint8_t> data;  // at most 1024 bytes; the rest of the field is zero
};

struct EngineNotice {
  std::uint16_t type = kMsgNotice;
  std::uint16_t code = 0;
  std::uint8_t state = 0;
  std::uint8_t instance = 0;
};

// Each encode writes the whole message at the start of out and returns its size, or 0 when it
// does not fit. Each decode reads a message of exactly its size (a notice: at least 12 bytes)
// and returns false, leaving out untouched, otherwise. The type field is checked by the decoders
// that name one type (get reply, file block), taken as it is by the others.
std::size_t EncodeValueRequest(const EngineValueRequest& m, std::span<std::uint8_t> out);
bool DecodeValueRequest(std::span<const std::uint8_t> in, EngineValueRequest& out);
std::size_t EncodeGetReply(const EngineGetReply& m, std::span<std::uint8_t> out);
bool DecodeGetReply(std::span<const std::uint8_t> in, EngineGetReply& out);
std::size_t EncodeStatusReply(const EngineStatusReply& m, std::span<std::uint8_t> out);
bool DecodeStatusReply(std::span<const std::uint8_t> in, EngineStatusReply& out);
std::size_t EncodeFileBlock(const EngineFileBlock& m, std::span<std::uint8_t> out);
// data points into in.
bool DecodeFileBlock(std::span<const std::uint8_t> in, EngineFileBlock& out);
std::size_t EncodeNotice(const EngineNotice& m, std::span<std::uint8_t> out);
bool DecodeNotice(std::span<const std::uint8_t> in, EngineNotice& out);
// The 16-bit type at the start of a payload, or 0 when it is shorter than 2 bytes.
std::uint16_t PayloadType(std::span<const std::uint8_t> in);

}  // namespace enginelink
