// What the probe daemon's timer thread does besides the 1 ms tick: once a second the arming of
// the record switches after the warm-up and the check of the card's role (parameter 1006, first
// in the 40th second, then every 10 s); and the orderly stop that SIGTERM asks for.
#pragma once

#include <csignal>
#include <functional>

#include "probe/param_source.h"
#include "probe/startup.h"

namespace probe {

// Counts one second while the card is active and records or monitoring are wanted, and arms the
// started switches once more than 5 seconds were counted.
void armRecordSwitches(ProbeDaemonContext& ctx);

// The role check of one second: sets ctx.stop when parameter 1006 shows the card's role changed
// under the daemon (1 or 3 on an active card, 0 or 2 on a standby card). True when it ran.
bool checkRole(ProbeDaemonContext& ctx, ParamSource& params);

// The SIGTERM handler only notes the request; the timer thread then cancels the unicast session,
// waits 100 ms and stops the daemon.
class StopRequest {
 public:
  void onSignal() { requested_ = 1; }
  bool pending() const { return requested_ != 0; }
  // On the timer thread: true (and the stop done) when a stop was requested.
  bool serve(ProbeDaemonContext& ctx, const std::function<void()>& cancelSession,
             const std::function<void(int ms)>& sleepMs);

 private:
  volatile std::sig_atomic_t requested_ = 0;
};

}  // namespace probe
