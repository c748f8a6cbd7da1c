/*
 * Passes alarm events unchanged to the alarm library's send_event and returns its result, through
 * one stateless object shared by the process.
 */
#include "svc/alarm_sink.h"

#include "korv_alarm.h"

namespace svc {

namespace {

class LibraryAlarmSink final : public AlarmSink {
 public:
  int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override {
    return send_event(id, instance, state, value);
  }
};

}  // namespace

AlarmSink& libraryAlarmSink() {
  static LibraryAlarmSink sink;
  return sink;
}

}  // namespace svc
