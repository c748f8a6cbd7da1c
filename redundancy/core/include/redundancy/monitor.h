// The fault monitor (hsbd_monitor): the switch-condition mask from the card's alarms, the
// failure latch, the peer and management card from the status word, the heartbeat supervision,
// readiness, configuration re-reads and the operator's announcement requests.
#pragma once

#include <array>
#include <cstdint>

#include "redundancy/hsbd.h"

namespace hsbd {

class Monitor {
 public:
  explicit Monitor(Hsbd& h);

  // One pass; returns the card milliseconds to sleep before the next.
  int pass();
  // The thread: passes until the daemon stops.
  void run();

  // Heartbeat supervision on its own (step 10 of a pass).
  void check_heartbeats();
  int missed() const { return missed_; }
  bool heartbeat_event_raised() const { return hb_event_raised_; }

 private:
  void reread_config();
  bool readiness();

  Hsbd& h_;
  std::uint32_t prev_mask_ = 0;
  bool have_prev_mask_ = false;
  std::uint32_t last_hb_count_ = 0;
  int missed_ = 0;
  bool hb_event_raised_ = false;
  int config_passes_ = 0;
  std::array<std::uint8_t, kSummaryBytes> summary_{};
};

}  // namespace hsbd
