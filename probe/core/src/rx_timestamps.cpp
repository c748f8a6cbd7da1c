#include "probe/rx_timestamps.h"

#include "probe_build_traits.h"
#include "ptpstack/debug.h"
#include "ptpstack/message.h"

namespace probe {

namespace {

constexpr std::uint32_t kDebugWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_TIMESTAMP_ITF;  // 0x80001000
constexpr std::uint32_t kDebugInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_TIMESTAMP_ITF;

PTP2_Timestamp_T* recordOf(PTP2_ListData_T word) { return reinterpret_cast<PTP2_Timestamp_T*>(word); }

}  // namespace

void PTP2_TimestampItf_T_ageList(PTP2_List_T** handle) {
  PTP2_List_T* list = *handle;
  if (list == nullptr) {
    return;
  }
  PTP2_ListNode_T* node = list->head;
  while (node != nullptr) {
    PTP2_Timestamp_T* record = recordOf(node->data);
    if (record->aging == 0) {
      PTP2_List_T_remove(list, node->data);
      PTP2_Timestamp_T_free(record);
      node = list->head;
      continue;
    }
    record->aging = static_cast<std::uint8_t>(record->aging - 1);
    node = node->next;
  }
}

void PTP2_TimestampItf_T_pushTimestamp(PTP2_List_T** handle, PTP2_Timestamp_T* record) {
  if (*handle == nullptr) {
    *handle = PTP2_List_T_new();
  }
  if (*handle == nullptr || PTP2_List_T_append(*handle, reinterpret_cast<PTP2_ListData_T>(record)) == 0) {
    PTP2_Timestamp_T_free(record);
    return;
  }
  PTP2_DEBUG(kDebugInfo, "TimestampItf: Push Timestamp\n");
  PTP2_TimestampItf_T_ageList(handle);
}

int PTP2_TimestampItf_T_addRxTimestamp(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                       std::uint16_t localPort, const PTP2_Time_T* rxTime) {
  if (frame.size() < kRxTimestampMinFrame) {
    return 0;
  }
  if ((frame[1] & 0x0F) != 2) {
    PTP2_DEBUG(kDebugWarning, "Timestamp ITF: Received Frame not timestamped: version_ptp unequal\n");
    return 0;
  }
  const std::uint8_t type = frame[0] & 0x0F;
  if (type != PTP2_MSG_SYNC && type != PTP2_MSG_DELAY_REQ) {
    return 0;
  }
  PTP2_Timestamp_T* record = PTP2_Timestamp_T_new();
  if (record == nullptr) {
    return 0;
  }
  PTP2_Timestamp_T_setFromHeader(record, frame, localPort);
  PTP2_Time_T_copy(&record->time, rxTime);
  record->aging = BuildTraits::kRxTimestampAge;
  PTP2_TimestampItf_T_pushTimestamp(handle, record);
  return 1;
}

void timestampInit(PTP2_Timestamp_T* record) { PTP2_Timestamp_T_init(record); }

void timestampClean(PTP2_Timestamp_T* /*record*/) {}

}  // namespace probe
