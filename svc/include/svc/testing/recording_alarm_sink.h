// An alarm library for tests: records every event, in order, from any thread, and answers each
// with result.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "svc/alarm_sink.h"

namespace svc::testing {

struct AlarmEvent {
  std::uint32_t id, instance, state, value;
  bool operator==(const AlarmEvent&) const = default;
};

class RecordingAlarmSink : public AlarmSink {
 public:
  int result = 0;

  int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({id, instance, state, value});
    return result;
  }
  std::vector<AlarmEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events so far, forgetting them.
  std::vector<AlarmEvent> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }
  void clear() { (void)take(); }

 private:
  mutable std::mutex mutex_;
  std::vector<AlarmEvent> events_;
};

}  // namespace svc::testing
