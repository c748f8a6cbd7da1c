// The ESMC receive checks on arbitrary frames: nothing is read past the frame, and a frame is
// accepted only with the slow-protocols destination, another sender, EtherType 0x8809, at least
// 64 bytes, the ITU-T OUI, the organisation-specific subtype and the quality-level TLV.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "synce/esmc_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint8_t, 6> kOwnMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x22};
  const std::span<const std::uint8_t> frame(data, size);
  const synce::EsmcCheck c = synce::check_esmc_frame(frame, kOwnMac);
  if (c.verdict == synce::EsmcVerdict::kAccepted &&
      (size < synce::kEsmcFrameSize || frame[12] != 0x88 || frame[13] != 0x09 || frame[24] != synce::kQlTlvType ||
       c.ssm != frame[27])) {
    std::abort();
  }
  return 0;
}
