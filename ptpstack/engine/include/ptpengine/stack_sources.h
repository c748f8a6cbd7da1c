// The driver's sources as the PTP stack provides them: the port interface's VLAN mode, MAC
// address and hop limit, the clock interface's addressing mode, two-step flag and announced
// values (read under the clock interface's lock, so one template set never mixes two
// evaluations), and the daemon's domain number. A daemon's main gives them to its driver:
//
//   ptpengine::PacketEngineDriver driver(ptpengine::stackEngineSources());
#pragma once

#include <functional>

#include "ptpengine/environment.h"

namespace ptpengine {

EngineSources stackEngineSources();
// The daemon's template values as its hooks give them (ptpstack/daemon_api.h; in the driver's
// library, for the programs and tests that wire no port interface).
std::function<void(TemplateValues& values)> stackDaemonValues();
// Interface 0's address and VLAN alone, as the daemon's hooks give them.
std::function<void(TemplateValues& values)> stackInterfaceValues();

}  // namespace ptpengine
