// How the daemons raise and clear their alarms: the alarm library's event call (send_event of
// libkorv_alarm, platform/alarm). A daemon's environment holds the sink; main hands in the library
// (libraryAlarmSink), tests a recorder. A daemon that needs more of the library (events with data,
// the queries) extends this interface with just those calls.
#pragma once

#include <cstdint>

namespace svc {

class AlarmSink {
 public:
  virtual ~AlarmSink() = default;
  // Raises (state 1) or clears (state 0) one instance of an alarm, with the value that goes with
  // the event: 0 when the alarm was reported, non-zero otherwise.
  virtual int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) = 0;
};

// The alarm library (libkorv_alarm).
AlarmSink& libraryAlarmSink();

}  // namespace svc
