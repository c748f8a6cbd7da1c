// ParamPacket: the one message format of the parameter database.
//
// The same bytes travel from local programs to paramd over "/tmp/.paramd", between this card and
// the management card, and between the two I/O cards (as the payload of a card-link frame). A
// 16-byte header, every multi-byte field big-endian, is followed by the value:
//
//   0 command | 1 route | 2-3 length | 4 sender slot | 5 zero | 6-7 id | 8-9 ind1 | 10-11 ind2 |
//   12-13 ind3 | 14 priority | 15 status | 16.. value (length - 10 bytes)
//
// length counts the bytes from offset 6 to the end: 10 + the value size. A packet is at most 512
// bytes, so a value is at most 496 bytes and length at most 506.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace paramdb {

inline constexpr std::size_t kParamHeaderSize = 16;
inline constexpr std::size_t kParamPacketMax = 512;
inline constexpr std::size_t kParamValueMax = kParamPacketMax - kParamHeaderSize;  // 496
inline constexpr std::size_t kParamRouteOffset = 1;                                // the route byte, rewritten in place
inline constexpr std::uint16_t kParamLengthBase = 10;
inline constexpr std::uint16_t kParamLengthMax = kParamLengthBase + kParamValueMax;  // 506

enum ParamCommand : std::uint8_t {
  SET_PARAM = 0,
  SET_PARAM_RESP = 1,
  GET_PARAM = 2,
  GET_PARAM_RESP = 3,
  TEST_PARAM = 4,
  TEST_PARAM_RESP = 5,
  GET_PARAM_NAME = 6,
  GET_PARAM_NAME_RESP = 7,
  NOTIFY_PARAM = 8,
};

// Who sent a packet. Every reply that this card builds carries kRouteIoc.
enum ParamRoute : std::uint8_t {
  kRouteLocal = 0,
  kRouteImc = 1,
  kRouteIoc = 2,
};

// The status byte of a reply. Codes not listed here are never produced by this card; replies of
// the management card are passed on with its own code.
enum ParamStatus : std::uint8_t {
  kParamStatusOk = 0,
  kParamStatusNothingStored = 1,
  kParamStatusInvalidId = 2,
  kParamStatusInvalidIndex = 3,
  kParamStatusImcAbsent = 4,
  kParamStatusImcNoAnswer = 5,
  kParamStatusUpgradeBusy = 6,
  kParamStatusInvalidValue = 7,
  kParamStatusNotAllowed = 8,
  kParamStatusFailed = 10,
  kParamStatusSameValue = 11,
  kParamStatusSpaceFull = 12,
  kParamStatusEntryNotFound = 13,
  kParamStatusReadOnly = 14,
  kParamStatusNotSupported = 15,
  kParamStatusExtendedMode = 17,
  kParamStatusExtendedModeFailed = 18,
  kParamStatusHoldoverNotAllowed = 19,
  kParamStatusNoGnssReceiver = 20,
  kParamStatusGnssTwoRf = 21,
};

struct ParamPacket {
  std::uint8_t command = 0;
  std::uint8_t route = 0;
  std::uint8_t sender_slot = 0;
  std::uint8_t zero = 0;
  std::uint16_t id = 0;
  std::uint16_t ind1 = 0;
  std::uint16_t ind2 = 0;
  std::uint16_t ind3 = 0;
  std::uint8_t priority = 0;
  std::uint8_t status = 0;
  std::uint16_t value_len = 0;  // bytes of value in use, at most kParamValueMax
  std::array<std::uint8_t, kParamValueMax> value{};

  std::uint16_t length() const { return static_cast<std::uint16_t>(kParamLengthBase + value_len); }
  std::size_t wire_size() const { return kParamHeaderSize + value_len; }
  std::span<const std::uint8_t> value_bytes() const { return {value.data(), value_len}; }
};

enum class ParamDecode {
  kOk,
  kShort,      // fewer than 16 bytes
  kBadLength,  // length field below 10
  kOversized,  // length field beyond 506, or more than 512 bytes offered
  kTruncated,  // length field beyond the bytes received
};

// Decodes one packet from the bytes received. Nothing is read past bytes; bytes after the packet's
// own length are ignored. On anything but kOk, out is left as it was.
ParamDecode decode_param_packet(std::span<const std::uint8_t> bytes, ParamPacket& out);
// True when the header can be read even though the packet was refused, so that a reply with the
// failure status can still be addressed to the sender.
bool decode_param_header(std::span<const std::uint8_t> bytes, ParamPacket& out);

// The first bytes of a packet, up to its length field and the two bytes after it (command, route,
// length, sender slot, zero byte): what a reader takes first to learn how much follows.
inline constexpr std::size_t kParamLeadSize = 6;
// The length field of those bytes; false when fewer arrived.
bool decode_param_length(std::span<const std::uint8_t> lead, std::uint16_t& length);

// Encodes the packet into out; returns the number of bytes written, or 0 when out is too small.
std::size_t encode_param_packet(const ParamPacket& pkt, std::span<std::uint8_t> out);

// Requests. SET and TEST carry the value text without a NUL; the other commands carry none (the
// text is ignored). False when the text does not fit in a value.
bool make_param_request(ParamPacket& pkt, ParamCommand command, std::uint16_t id, std::uint16_t ind1,
                        std::uint16_t ind2, std::uint16_t ind3, std::string_view text = {});

// Value encodings of replies. Each returns false, leaving the value empty, when it does not fit.
// GET reply of a text row: the text and its NUL (an empty text is one NUL byte).
bool set_text_reply_value(ParamPacket& pkt, std::string_view text);
// GET reply of a binary row: the record's first two bytes hold its total size N (2 <= N <= 496,
// N <= record.size()); the value is those N bytes.
bool set_binary_reply_value(ParamPacket& pkt, std::span<const std::uint8_t> record);
// Name reply: the name, its NUL and the row's flags word (big-endian, straight after the NUL).
bool set_name_reply_value(ParamPacket& pkt, std::string_view name, std::uint16_t flags);
// Reads a name reply's value as received (possibly cut short): the name up to its NUL, or every
// byte when no NUL came; the flags word only when the NUL and both of its bytes came.
struct NameReply {
  std::string name;
  std::optional<std::uint16_t> flags;
};
NameReply read_name_reply_value(std::span<const std::uint8_t> value);
// Request text of a SET or TEST, or a text GET reply, copied and NUL-terminated (cut at an
// embedded NUL).
std::string_view param_value_text(const ParamPacket& pkt);
void copy_value_text(const ParamPacket& pkt, std::array<char, kParamValueMax + 1>& out);

// Reply to a request built by this card: command + 1, route 2, sender slot 0, the request's id
// and indexes, priority 0, the status, no value.
ParamPacket make_param_reply(const ParamPacket& request, std::uint8_t status);

// Where a reply built by this card goes, by the request's route.
struct ReplyDestination {
  enum Kind { kSameConnection, kCard } kind = kSameConnection;
  std::uint8_t card = 0;       // card id: 0 the management card, 1 IOC1, 2 IOC2
  std::uint8_t daemon_id = 0;  // 3 the parameter daemon's request socket, 6 its reply socket
};
ReplyDestination param_reply_destination(const ParamPacket& request, std::uint8_t peer_slot);

// A reply answers a request when its command is the request's + 1 and its id and indexes are the
// request's; the client's GET calls also require route 2.
bool param_reply_matches(const ParamPacket& request, const ParamPacket& reply, bool require_route_ioc = false);

// Notifications between cards (route 2, every other header field 0).
inline constexpr std::uint16_t kNotifyConfigCrcId = 1084;
inline constexpr std::uint16_t kNotifyCompatId = 1087;
inline constexpr std::uint16_t kNotifyResetCompatId = 1090;
inline constexpr std::uint16_t kNotifyImcCompatId = 1;
inline constexpr std::size_t kConfigCrcChars = 32;
// Configuration CRC: 32 characters and a NUL (a longer text is cut, a shorter one NUL-padded).
ParamPacket make_notify_config_crc(std::string_view crc);
// Compatibility level to the peer (id 1087) or to the management card (id 1): the level as a
// signed 32-bit number, then a 32-bit 0.
ParamPacket make_notify_compat(std::uint16_t id, std::int32_t level);
ParamPacket make_notify_reset_compat();
// Reading a received notification; false when its value is too short.
bool read_notify_config_crc(const ParamPacket& pkt, std::array<char, kConfigCrcChars + 1>& crc);
bool read_notify_compat(const ParamPacket& pkt, std::int32_t& level);

// What the daemon does with an id.
enum class ParamIdRange {
  kImc,      // 0-999 and 3000-65535: forwarded to the management card
  kCard,     // 1000-1207
  kEngine,   // 2000-2038
  kUnknown,  // 1208-1999 and 2039-2999: status 2
};
ParamIdRange param_id_range(std::uint16_t id);

}  // namespace paramdb
