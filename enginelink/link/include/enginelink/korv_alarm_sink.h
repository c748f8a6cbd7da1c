// The alarm library as the daemon reaches it: libkorv_alarm's send_event.
#pragma once

#include "enginelink/runtime.h"

namespace enginelink {

class KorvAlarmSink : public AlarmSink {
 public:
  int SendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override;
};

}  // namespace enginelink
