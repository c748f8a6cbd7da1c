#include "mgmt/packet.h"

#include <algorithm>

#include "platform/codec.h"

namespace mgmt {

bool decode_header(std::span<const std::uint8_t> packet, MgmtHeader& out) {
  if (packet.size() < kHeaderSize) {
    return false;
  }
  out.id = plat::get_be16(packet.data() + kIdOffset);
  out.action = plat::get_be16(packet.data() + kActionOffset);
  out.status = plat::get_be16(packet.data() + kStatusOffset);
  out.payload_length = plat::get_be16(packet.data() + kLengthOffset);
  return true;
}

bool encode_header(std::span<std::uint8_t> packet, const MgmtHeader& header) {
  if (packet.size() < kHeaderSize) {
    return false;
  }
  plat::put_be16(packet.data() + kIdOffset, header.id);
  plat::put_be16(packet.data() + kActionOffset, header.action);
  plat::put_be16(packet.data() + kStatusOffset, header.status);
  plat::put_be16(packet.data() + kLengthOffset, header.payload_length);
  return true;
}

void PacketView::put8(std::size_t offset, std::uint8_t v) {
  if (fits(offset, 1)) {
    buf_[offset] = v;
  }
}

void PacketView::put16(std::size_t offset, std::uint16_t v) {
  if (fits(offset, 2)) {
    plat::put_be16(buf_.data() + offset, v);
  }
}

void PacketView::put32(std::size_t offset, std::uint32_t v) {
  if (fits(offset, 4)) {
    plat::put_be32(buf_.data() + offset, v);
  }
}

void PacketView::put_bytes(std::size_t offset, std::span<const std::uint8_t> b) {
  if (fits(offset, b.size())) {
    std::copy(b.begin(), b.end(), buf_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

void PacketView::clear(std::size_t first, std::size_t last) {
  if (last >= first && fits(first, last - first + 1)) {
    std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(first),
              buf_.begin() + static_cast<std::ptrdiff_t>(last + 1), std::uint8_t{0});
  }
}

std::uint8_t PacketView::get8(std::size_t offset) const { return fits(offset, 1) ? buf_[offset] : 0; }

std::uint16_t PacketView::get16(std::size_t offset) const {
  return fits(offset, 2) ? plat::get_be16(buf_.data() + offset) : 0;
}

std::uint32_t PacketView::get32(std::size_t offset) const {
  return fits(offset, 4) ? plat::get_be32(buf_.data() + offset) : 0;
}

bool PacketView::get_bytes(std::size_t offset, std::span<std::uint8_t> out) const {
  if (!fits(offset, out.size())) {
    return false;
  }
  auto from = buf_.begin() + static_cast<std::ptrdiff_t>(offset);
  std::copy(from, from + static_cast<std::ptrdiff_t>(out.size()), out.begin());
  return true;
}

}  // namespace mgmt
