/*
 * Does per-second work on the shared daemon context: one step starts the enabled record streams
 * after a warm-up, one reads the card's role once its counter reaches ten, and one turns a pending
 * stop request into a cancelled session and the stop flag, which a changed role also sets.
 */
#include "probe/timer_work.h"

#include "daemon_params.h"
#include "probe_build_traits.h"

namespace probe {

namespace {

constexpr std::uint32_t kRunSecondsWrap = 0x0FFFFFFF;

}  // namespace

void armRecordSwitches(ProbeDaemonContext& ctx) {
  if (ctx.standby != 0 || !(ctx.forwardRecords || ctx.backwardRecords || ctx.monitorOn)) {
    return;
  }
  ctx.runSeconds += 1;
  if (ctx.runSeconds > kRunSecondsWrap) {
    // Wrapping to 255 rather than 0 keeps the count past the warm-up.
    ctx.runSeconds = 255;
  }
  if (ctx.runSeconds > BuildTraits::kRecordWarmUpSeconds) {
    if (ctx.forwardRecords) {
      ctx.forwardStarted = 1;
    }
    if (ctx.backwardRecords) {
      ctx.backwardStarted = 1;
    }
    if (ctx.monitorOn) {
      ctx.monitorStarted = 1;
    }
  }
}

bool checkRole(ProbeDaemonContext& ctx, ParamSource& params) {
  ctx.roleCheckCounter += 1;
  if (ctx.roleCheckCounter <= 9) {
    return false;
  }
  ctx.roleCheckCounter = 0;
  long v = 0;
  if (readParamInt(params, detail::kIocStandby, ctx.cardSlot, 0, 0, &v) != 0) {
    return true;
  }
  const bool nowStandby = v == 1 || v == 3;
  const bool nowActive = v == 0 || v == 2;
  // A value outside 0 to 3 matches neither role and changes nothing.
  if ((ctx.standby == 0 && nowStandby) || (ctx.standby != 0 && nowActive)) {
    ctx.stop = 1;
  }
  return true;
}

bool StopRequest::serve(ProbeDaemonContext& ctx, const std::function<void()>& cancelSession,
                        const std::function<void(int ms)>& sleepMs) {
  if (requested_ == 0) {
    return false;
  }
  requested_ = 0;
  cancelSession();
  sleepMs(100);
  ctx.stop = 1;
  return true;
}

}  // namespace probe
