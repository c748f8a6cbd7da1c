// The IPv4 grandmaster's start-up for tests, with doubles of everything around it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fpga.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/ipv4_startup.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/recording_daemon_links.h"
#include "ptpgm/testing/table_params.h"
#include "ptpnet/port_itf.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm::testing {

// One IPv4 daemon's start-up with doubles of everything around it: port eth2 (engine 0) or eth3
// (engine 1) at 10.0.0.1/24 without VLANs, the clock identity from eth2's MAC
// (02:11:22:ff:fe:33:44:55).
struct Ipv4StartupRig {
  ptp2::ClockItf clockItf{kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  explicit Ipv4StartupRig(std::uint16_t engine = 0) {
    fake.fpga.handler = [](unsigned req, void* arg) {
      if (req == plat::fpga::kTimeStatus) {
        *static_cast<std::uint32_t*>(arg) = 0x20;
        return 0;
      }
      return -1;
    };
    shell.engine = engine;
    params.set(kParamPtpPort, engine == 0 ? "2" : "3");
    params.set(Ipv4IfaceTable::kParamIpConfig, "10.0.0.1,255.255.255.0,10.0.0.254");
    params.set(Ipv4IfaceTable::kParamVlanState, "0");
    params.set(Ipv4IfaceTable::kParamNonFixedVlanCount, "0");
    params.set(kParamMcastAnnounceIntv, "1");
    params.set(kParamMcastSyncIntv, "-2");
    params.set(kParamMcastDelayIntv, "-7");
    params.set(kParamPaddedFrame, "0");
    links.interfaces["eth3"] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    api = std::make_unique<PTP2_ApiState>(fake.env, shell, modules);
    startup = std::make_unique<Ipv4StartupParams>(*api, housekeeping, table, params, links);
  }
  ~Ipv4StartupRig() {
    PTP2_Api_stop(api.get());
    if (shell.dispatcherSemaphoreCreated) {
      Semaphore_destroy(&shell.dispatcherSemaphore);
      shell.dispatcherSemaphoreCreated = false;
    }
  }

  // A static client row of the engine: on, with an address, a clock identity and a VLAN.
  void staticClient(int row, const std::string& address, const std::string& clockId, const std::string& vlan = "0") {
    params.set(kParamUnicastState, 0, shell.engine, row, "1");
    params.set(kParamUnicastAddr, 0, shell.engine, row, address);
    params.set(kParamUnicastClockId, 0, shell.engine, row, clockId);
    params.set(kParamUnicastVlanId, 0, shell.engine, row, vlan);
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
  Ipv4IfaceTable table;
  std::unique_ptr<PTP2_ApiState> api;
  std::unique_ptr<Ipv4StartupParams> startup;
};

}  // namespace ptpgm::testing
