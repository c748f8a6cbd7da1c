// The receive-timeout timer of a port, counted in ESMC transmit periods: started by every
// accepted ESMC of the port, ticked once a period by the timer thread, and reporting an expiry
// when its count reaches 0. A periodic timer then starts again, so a silent neighbour keeps
// expiring every `timeout` periods; a one-shot timer stops.
//
// The receiver thread starts the timer while the timer thread ticks it, so the fields are
// atomic; a start and a tick that meet lose nothing worse than one period.
#pragma once

#include <atomic>
#include <cstdint>

namespace synce {

struct EsmcTimer {
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::uint8_t> oneShot{0};
  std::atomic<std::uint32_t> timeout{0};    // in transmit periods
  std::atomic<std::uint32_t> remaining{0};  // periods left while running
};

// Stopped, with its one-shot flag and time-out.
void EsmcTimer_init(EsmcTimer& t, std::uint32_t timeout, std::uint8_t oneShot);
void EsmcTimer_setTimeout(EsmcTimer& t, std::uint32_t timeout);
// Running, with the whole time-out ahead.
void EsmcTimer_start(EsmcTimer& t);
void EsmcTimer_stop(EsmcTimer& t);
void EsmcTimer_clean(EsmcTimer& t);
// One period: 1 when the timer expired with this tick, else 0 (also when it is stopped).
int EsmcTimer_tick(EsmcTimer& t);

}  // namespace synce
