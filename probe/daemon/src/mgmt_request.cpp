// The probe's management requests, decoded field by field in wire order.
#include "probe/mgmt_request.h"

#include <algorithm>

#include "platform/codec.h"

namespace probe {

namespace {

enum class Layout : std::uint8_t { kNone, kValue, kEngine, kStateFile };

constexpr Layout layoutOf(std::uint16_t id) {
  switch (id) {
    case 14:
    case 32:
    case 41:
      return Layout::kValue;
    case 31:
      return Layout::kEngine;
    case 34:
      return Layout::kStateFile;
    default:
      return Layout::kNone;
  }
}

}  // namespace

bool decode_probe_mgmt_request(std::span<const std::uint8_t> received, ProbeMgmtRequest& out) {
  ProbeMgmtRequest q;
  if (!mgmt::decode_header(received, q.header)) {
    return false;
  }
  const std::span<const std::uint8_t> payload = received.subspan(mgmt::kHeaderSize);
  // The fixed fields read from the payload as it arrived, zero past its end.
  std::array<std::uint8_t, 2> head{};
  std::copy_n(payload.begin(), std::min(payload.size(), head.size()), head.begin());
  plat::BeReader fixed(head);
  switch (layoutOf(q.header.id)) {
    case Layout::kValue:
      (void)fixed.u8(q.value);
      break;
    case Layout::kEngine:
      (void)fixed.u16(q.engine);
      break;
    case Layout::kStateFile: {
      plat::BeReader r(payload);
      q.hasStateFile = r.skip(kStateFileNameOffset) && r.cstring(q.stateFile, kStateFileNameMax);
      if (!q.hasStateFile) {
        q.stateFile.clear();
      }
      break;
    }
    case Layout::kNone:
      break;
  }
  out = std::move(q);
  return true;
}

}  // namespace probe
