// The NTP daemon's management requests, decoded field by field in wire order.
#include "ntp/mgmt_request.h"

#include "platform/codec.h"

namespace ntp {

bool decode_ntp_mgmt_request(std::span<const std::uint8_t> received, NtpMgmtRequest& out) {
  NtpMgmtRequest q;
  if (!mgmt::decode_header(received, q.header)) {
    return false;
  }
  plat::BeReader r(received.subspan(mgmt::kHeaderSize));
  if (r.u16(q.instance)) {
    // Ids past the table get width 0, so id 21 never indexes beyond its 21 entries and ends with
    // no value.
    const std::uint8_t width = q.header.id < kNtpValueWidths.size() ? kNtpValueWidths[q.header.id] : 0;
    if (width == 1) {
      std::uint8_t v = 0;
      q.hasValue = r.u8(v);
      q.value = v;
    } else if (width == 2) {
      std::uint16_t v = 0;
      q.hasValue = r.u16(v);
      q.value = v;
    } else if (width == 4) {
      q.hasValue = r.u32(q.value);
    }
  }
  // Assigned only once the header decoded, and as a whole, so fields left by an earlier decode
  // never survive.
  out = q;
  return true;
}

}  // namespace ntp
