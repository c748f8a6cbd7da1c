/*
 * Holds the arithmetic of the reflector's layout: where protocol entries lie, which type bits a
 * template carries and how the announce and sync intervals combine into a rate. The filter mask
 * and the rate code both go through reflectorRateRatio, so intervals outside the accepted ranges
 * are refused in one place. Only writeReservedClientRecord touches the hardware.
 */
#include "ptpengine/reflector_layout.h"

#include <syslog.h>

#include "platform/log.h"
#include "ptpengine/client.h"
#include "ptpengine/client_layout.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/fpga_access.h"

namespace ptpengine {
namespace {

// Rates per second of the intervals a reflector accepts.
std::optional<std::uint32_t> announceRate(std::int8_t interval) {
  // The interval is negated for the shift below, so a positive one would shift by a negative
  // count; -3 gives 8 per second.
  if (interval < -3 || interval > 0) {
    return std::nullopt;
  }
  return 1u << -interval;
}

std::optional<std::uint32_t> syncDelayRate(std::int8_t interval) {
  // -7 gives 128 per second and -4 gives 16.
  if (interval < -7 || interval > -4) {
    return std::nullopt;
  }
  return 1u << -interval;
}

struct TemplateTypeBits {
  std::int32_t msgType;
  std::uint16_t normal;
  std::uint16_t reflector;
};

constexpr TemplateTypeBits kTemplateTypeBits[] = {
    {kMsgDelayResp, 0x2800, 0x6400},
    {kMsgAnnounce, 0x3000, 0x6C00},
    {kMsgSync, 0x0400, 0x4000},
    {kMsgFollowUp, 0x2400, 0x6000},
};

}  // namespace

std::int32_t writeReservedClientRecord(std::uint32_t recordBytes) {
  const std::uint32_t first = fpgaMap().clientRam.start + kReservedRecordOffset;
  for (std::uint32_t w = 0; w < recordBytes / 4; ++w) {
    if (writeReg(first + 4 * w, w == 0 ? kClientRecordValid : 0) != 0) {
      plat::log_msg(LOG_ERR, "reg write failed on outbound client write");
      return -1;
    }
  }
  return 0;
}

// The normal set starts one entry in, so type 0 lies at kProtocolEntryBytes; the reflector set
// counts from its own base without that gap.
std::uint32_t protocolEntryOffset(std::int32_t msgType, std::uint8_t set) {
  const auto type = static_cast<std::uint32_t>(msgType);
  return set == kNormalSet ? (type + 1) * kProtocolEntryBytes : kReflectorProtocolOffset + type * kProtocolEntryBytes;
}

std::uint16_t templateTypeBits(std::int32_t msgType, std::uint8_t set) {
  for (const TemplateTypeBits& t : kTemplateTypeBits) {
    if (t.msgType == msgType) {
      return set == kNormalSet ? t.normal : t.reflector;
    }
  }
  return 0;
}

std::optional<std::uint32_t> reflectorRateRatio(const ReflectorIntervals& intervals) {
  const std::optional<std::uint32_t> a = announceRate(intervals.announce);
  const std::optional<std::uint32_t> s = syncDelayRate(intervals.syncDelay);
  if (!a || !s) {
    return std::nullopt;
  }
  // Both rates are powers of two and sync is at least 16 against at most 8, so the division is
  // exact and gives 2 to 128.
  return *s / *a;
}

// Intervals -2 and -5 give 32 / 4 = 8 and the mask 7. On failure the mask is left untouched.
std::int32_t convertRateFilter(std::int8_t announceInterval, std::int8_t syncDelayInterval, std::uint16_t* mask) {
  const std::optional<std::uint32_t> ratio = reflectorRateRatio({announceInterval, syncDelayInterval});
  if (!ratio) {
    return -1;
  }
  *mask = static_cast<std::uint16_t>(*ratio - 1);
  return 0;
}

std::optional<std::uint16_t> reflectorAnnounceRateCode(const ReflectorIntervals& intervals) {
  std::optional<std::uint32_t> ratio = reflectorRateRatio(intervals);
  if (!ratio) {
    return std::nullopt;
  }
  // A ratio of 8 halves to 1 in three steps, which gives the code 3 * 16 = 48.
  std::uint16_t log2 = 0;
  for (std::uint32_t r = *ratio; r > 1; r >>= 1) {
    ++log2;
  }
  return static_cast<std::uint16_t>(log2 * 16);
}

}  // namespace ptpengine
