// The SyncE daemon's management requests, decoded field by field in wire order.
#include "synce/mgmt_request.h"

#include <algorithm>

#include "platform/codec.h"

namespace synce {

bool decode_ssmd_request(std::span<const std::uint8_t> received, SsmdRequest& out) {
  SsmdRequest q;
  if (!mgmt::decode_header(received, q.header)) {
    return false;
  }
  // The payload as it arrived, zero past its end.
  std::array<std::uint8_t, kSsmdPayloadMax> payload{};
  const std::span<const std::uint8_t> arrived = received.subspan(mgmt::kHeaderSize);
  std::copy_n(arrived.begin(), std::min(arrived.size(), payload.size()), payload.begin());
  plat::BeReader r(payload);
  const SsmdLayout layout = q.header.id < kSsmdLayouts.size() ? kSsmdLayouts[q.header.id] : SsmdLayout::kNone;
  switch (layout) {
    case SsmdLayout::kValue:
      (void)r.u8(q.value);
      break;
    case SsmdLayout::kPort:
      (void)(r.u16(q.port) && r.u8(q.portValue));
      break;
    case SsmdLayout::kRole:
      (void)(r.skip(2) && r.u16(q.role));
      break;
    case SsmdLayout::kNone:
      break;
  }
  out = q;
  return true;
}

}  // namespace synce
