/*
 * Forwards an alarm event to send_event, with arguments and result passed through unchanged.
 */
#include "enginelink/korv_alarm_sink.h"

#include "korv_alarm.h"

namespace enginelink {

int KorvAlarmSink::SendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
  return send_event(id, instance, state, value);
}

}  // namespace enginelink
