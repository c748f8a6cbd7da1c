/*
 * Turns requests into frames and received bytes into a Reply, with no I/O or shared state. Each
 * encoder writes type, length and body in wire order, so a caller must treat a size of 0 as
 * failure. Decoding works on whatever one receive delivered.
 */
#include "card_link_frame.h"

#include "platform/codec.h"

namespace ccom {

std::size_t encode_query(std::span<std::uint8_t> out, FrameType type, std::uint8_t target) {
  plat::BeWriter w(out);
  w.u8(type).u16(1).u8(target);
  return w.ok() ? w.size() : 0;
}

std::size_t encode_register(std::span<std::uint8_t> out, std::uint8_t daemon_id, std::string_view path) {
  if (path.size() > kMaxRegisterPath) {
    return 0;
  }
  plat::BeWriter w(out);
  // The length counts the daemon id and the path; the path has no terminator.
  w.u8(kRegister).u16(static_cast<std::uint16_t>(path.size() + 1)).u8(daemon_id);
  w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  return w.ok() ? w.size() : 0;
}

std::size_t encode_forward(std::span<std::uint8_t> out, std::uint8_t target, std::uint8_t daemon_id,
                           std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    return 0;
  }
  plat::BeWriter w(out);
  // The length also counts target and daemon id: 3 payload bytes give length 5 and an 8-byte
  // frame.
  w.u8(kForward).u16(static_cast<std::uint16_t>(payload.size() + 2)).u8(target).u8(daemon_id);
  w.bytes(payload);
  return w.ok() ? w.size() : 0;
}

bool decode_reply(std::span<const std::uint8_t> in, std::size_t min_size, Reply& out) {
  // The second test keeps a small min_size from admitting replies without result and value.
  if (in.size() < min_size || in.size() < kReplySize) {
    return false;
  }
  plat::BeReader r(in);
  std::uint8_t type = 0;
  std::uint16_t length = 0;
  Reply reply;
  r.u8(type);
  r.u16(length);
  r.u8(reply.result);
  r.u8(reply.value);
  // Shorter replies leave the statistics zeroed.
  if (in.size() >= kStatisticReplySize) {
    r.bytes(reply.statistics);
  }
  if (!r.ok()) {
    return false;
  }
  // Assigned last, so a failed decode leaves the caller's Reply unchanged.
  out = reply;
  return true;
}

}  // namespace ccom
