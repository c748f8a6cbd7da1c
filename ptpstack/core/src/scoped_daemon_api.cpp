// A test's stack for one scope (ptp2::ScopedDaemonApi). It sits above the daemon hooks and the
// clock interface, which it creates when none is bound: the clock interface asks the daemon hooks
// for interface addresses, so the hooks' own source knows nothing of the clock interface.
#include "ptpstack/daemon_api.h"

#include "ptpstack/clock_itf.h"
#include "ptpstack/testing/test_clock.h"

namespace ptp2 {
namespace {

std::unique_ptr<ClockItf> clock_unless_bound() {
  return boundObjects().clock == nullptr ? std::make_unique<ClockItf>(testing::kTestClockBuild) : nullptr;
}

}  // namespace

ScopedDaemonApi::ScopedDaemonApi(DaemonApi& api)
    : clock_(clock_unless_bound()), binding_(StackObjects{.api = &api, .clock = clock_.get()}) {}

ScopedDaemonApi::~ScopedDaemonApi() = default;

}  // namespace ptp2
