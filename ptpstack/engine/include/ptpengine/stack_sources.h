// The driver's sources as the PTP stack provides them: the port interface's VLAN mode, MAC
// address and hop limit, the clock interface's addressing mode, two-step flag and announced
// values (read under the clock interface's lock, so one template set never mixes two
// evaluations), and the daemon's domain number. A daemon installs them once at start:
//
//   ptpengine::setEngineSources(ptpengine::stackEngineSources());
#pragma once

#include "ptpengine/environment.h"

namespace ptpengine {

EngineSources stackEngineSources();

}  // namespace ptpengine
