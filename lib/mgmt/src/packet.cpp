/*
 * Converts the four 16-bit big-endian header fields of a management packet to and from MgmtHeader,
 * and hands out the bytes behind the header as a bounded span.
 */
#include "mgmt/packet.h"

#include "platform/codec.h"

namespace mgmt {

bool decode_header(std::span<const std::uint8_t> packet, MgmtHeader& out) {
  plat::BeReader r(packet);
  MgmtHeader h;
  if (!r.u16(h.id) || !r.u16(h.action) || !r.u16(h.status) || !r.u16(h.payload_length)) {
    return false;
  }
  // Copied only after all four reads succeed, so a short packet leaves the caller's header
  // unchanged.
  out = h;
  return true;
}

bool encode_header(std::span<std::uint8_t> packet, const MgmtHeader& header) {
  if (packet.size() < kHeaderSize) {
    return false;
  }
  plat::BeWriter w(packet.first(kHeaderSize));
  w.u16(header.id).u16(header.action).u16(header.status).u16(header.payload_length);
  return w.ok();
}

std::span<std::uint8_t> payload(std::span<std::uint8_t> packet, std::size_t total_length) {
  // A total of 8 or less means no payload; 10 yields 2 bytes at offset 8.
  if (total_length <= kHeaderSize || total_length > packet.size()) {
    return {};
  }
  return packet.subspan(kHeaderSize, total_length - kHeaderSize);
}

std::span<const std::uint8_t> payload(std::span<const std::uint8_t> packet, std::size_t total_length) {
  if (total_length <= kHeaderSize || total_length > packet.size()) {
    return {};
  }
  return packet.subspan(kHeaderSize, total_length - kHeaderSize);
}

}  // namespace mgmt
