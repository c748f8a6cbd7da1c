/*
 * Filters received PTP frames and stores the receive time of version 2 Sync and Delay_Req
 * messages, for a later request to match. Everything else returns 0 without touching the list.
 */
#include "probe/rx_timestamps.h"

#include "ptpnet/timestamp_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/message.h"

namespace probe {

namespace {

constexpr std::uint32_t kDebugWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_TIMESTAMP_ITF;  // 0x80001000

}  // namespace

int PTP2_TimestampItf_T_addRxTimestamp(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                       std::uint16_t localPort, const PTP2_Time_T* rxTime) {
  // Must come before the header bytes are read, as a shorter frame may not hold them.
  if (frame.size() < kRxTimestampMinFrame) {
    return 0;
  }
  // Only the low four bits count: 0x12 also passes as version 2.
  if ((frame[1] & 0x0F) != 2) {
    PTP2_DEBUG(kDebugWarning, "Timestamp ITF: Received Frame not timestamped: version_ptp unequal\n");
    return 0;
  }
  const std::uint8_t type = frame[0] & 0x0F;
  if (type != PTP2_MSG_SYNC && type != PTP2_MSG_DELAY_REQ) {
    return 0;
  }
  // Stored with the stack's age of 10 pushes.
  return PTP2_TimestampItf_T_pushFrameTime(handle, frame, localPort, rxTime);
}

void timestampInit(PTP2_Timestamp_T* record) { PTP2_Timestamp_T_init(record); }

void timestampClean(PTP2_Timestamp_T* /*record*/) {}

}  // namespace probe
