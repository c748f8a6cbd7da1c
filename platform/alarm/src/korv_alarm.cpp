// The exported calls of libkorv_alarm: thin wrappers over the alarm store.
#include "korv_alarm.h"

#include <span>

#include "platform/alarm_store.h"

// The public C macro and the store's constant are defined separately, and query_event_summary()
// trusts them to agree when it spans the caller's buffer, so a mismatch stops the build.
static_assert(KORV_ALARM_SUMMARY_BYTES == plat::alarm::kSummaryBytes);

extern "C" int send_event(uint32_t event_id, uint32_t instance, uint32_t state, uint32_t value) {
  return plat::alarm::send(event_id, instance, state, value, {}, false);
}

extern "C" int send_event_with_data(uint32_t event_id, uint32_t instance, uint32_t state, const void* data,
                                    int length) {
  // Must come before the cast to size_t, where a length of -1 would become a huge span. A null
  // pointer with length 0 passes as empty data.
  if (length < 0 || (data == nullptr && length > 0)) {
    return -1;
  }
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
  return plat::alarm::send(event_id, instance, state, 0, bytes, true);
}

extern "C" int query_event(uint32_t event_id, uint32_t instance, uint32_t /*reserved*/, uint8_t* raised,
                           uint32_t* value) {
  if (raised == nullptr) {
    return -1;
  }
  // Locals keep the caller's outputs untouched when the store returns an injected failure.
  std::uint8_t r = 0;
  std::uint32_t v = 0;
  int rc = plat::alarm::query(event_id, instance, r, v);
  if (rc == 0) {
    *raised = r;
    if (value != nullptr) {
      *value = v;
    }
  }
  return rc;
}

extern "C" int query_event_summary(uint8_t* summary, int* length) {
  if (summary == nullptr || length == nullptr) {
    return -1;
  }
  int rc =
      plat::alarm::summary(std::span<std::uint8_t, plat::alarm::kSummaryBytes>(summary, plat::alarm::kSummaryBytes));
  // Likewise, *length is set only on success.
  if (rc == 0) {
    *length = static_cast<int>(plat::alarm::kSummaryBytes);
  }
  return rc;
}
