// enginelinkd: the timing-engine link daemon. Started by the card's start-up scripts; it never
// detaches, reads no parameters and exits (1) only when the engine's program cannot be loaded.
//
//   enginelinkd [-d] [-f]   -d: debug mode (trace text also on standard error); -f: no effect
#include <atomic>

#include "enginelink/route.h"
#include "enginelink/sptp_main.h"
#include "enginelink/util.h"
#include "platform/daemon.h"
#include "svc/alarm_sink.h"

int main(int argc, char** argv) {
  plat::DaemonSpec dspec;
  dspec.name = "enginelinkd";
  dspec.debug_banner = "Running Debug Version\n";
  dspec.detach = false;
  return plat::run_daemon(dspec, argc, argv, [](plat::Daemon& daemon) {
    enginelink::EnsureDgramQueueLen(200);
    svc::AlarmSink& alarms = svc::libraryAlarmSink();
    enginelink::KorvNoticeTargets notices;
    enginelink::Runtime runtime(&alarms);
    runtime.trace.SetStderr(daemon.debug());
    enginelink::CSPtpMain app(runtime, enginelink::EngineLinkEnv{&alarms, &notices});
    app.Init();
    // The daemon handles no signal: it runs until the engine's program cannot be loaded.
    const std::atomic<bool> never{false};
    const int status = app.Run(never);
    app.Stop();
    return status;
  });
}
