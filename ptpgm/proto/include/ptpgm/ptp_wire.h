// The grandmaster reads and writes its PTP messages through the stack's wire module
// (ptpwire/ptp_wire.h) under the name ptpgm::wire, which its management messages extend.
#pragma once

#include "ptpwire/ptp_wire.h"

namespace ptpgm::wire {

using namespace ptp2::wire;

}  // namespace ptpgm::wire
