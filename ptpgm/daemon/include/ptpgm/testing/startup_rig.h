// A build's start-up for tests, with doubles of everything around it: the clock and port
// interfaces, the daemon's environment, a parameter table, the daemon links and the shell. The
// FPGA answers and the parameters each build needs are set by the build's own rig.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ptpgm/engine_modules.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/startup_module.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/recording_daemon_links.h"
#include "ptpgm/testing/table_params.h"
#include "ptpnet/port_itf.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm::testing {

template <class Table, class Startup>
struct StartupRig {
  ptp2::ClockItf clockItf{kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};

  StartupRig()
      : api(std::make_unique<PTP2_ApiState>(fake.env, shell, modules)),
        startup(std::make_unique<Startup>(*api, housekeeping, table, params, links)) {}
  ~StartupRig() {
    PTP2_Api_stop(api.get());
    if (shell.dispatcherSemaphoreCreated) {
      Semaphore_destroy(&shell.dispatcherSemaphore);
      shell.dispatcherSemaphoreCreated = false;
    }
  }
  StartupRig(const StartupRig&) = delete;
  StartupRig& operator=(const StartupRig&) = delete;

  // A static client row of an engine: on, with an address, a clock identity and a VLAN.
  void staticClient(int row, const std::string& address, const std::string& clockId, const std::string& vlan = "0",
                    int engine = -1) {
    const int e = engine < 0 ? shell.engine : engine;
    params.set(kParamUnicastState, 0, e, row, "1");
    params.set(kParamUnicastAddr, 0, e, row, address);
    params.set(kParamUnicastClockId, 0, e, row, clockId);
    params.set(kParamUnicastVlanId, 0, e, row, vlan);
  }
  std::vector<std::string> injected() const { return links.callsStartingWith("inject "); }
  // The static-client alarms raised: instance and value.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> raised() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const FakeAlarms::Call& c : fake.alarms.calls()) {
      if (c.state == 1 && c.id == kAlarmStaticClientUnreachable) {
        out.emplace_back(c.instance, c.value);
      }
    }
    return out;
  }

  FakeEnv fake;
  ptp2::StackBinding portBound{{.port = &fake.stack.portItf()}};
  TableParams params;
  RecordingDaemonLinks links;
  EngineModules modules;
  GmShellState shell;
  HousekeepingState housekeeping;
  Table table;
  std::unique_ptr<PTP2_ApiState> api;
  std::unique_ptr<Startup> startup;
};

}  // namespace ptpgm::testing
