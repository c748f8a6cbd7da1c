// The instance rule of the grandmaster: from the program name and the port's bonding and
// extended-mode settings, which packet engine and interface a process serves, or whether it
// idles in quiet mode.
#pragma once

#include <cstdint>
#include <string_view>

namespace ptpgm {

// Engine 1 when the program name contains the build's second-instance name (BuildTraits), else 0.
std::uint16_t engineFromProgramName(std::string_view argv0);

enum class InstanceOutcome {
  kNormal,   // serves its engine on ethIface with alarmInstance
  kQuiet,    // engine 1 while the ports are bonded or in extended mode: idles until SIGTERM
  kRefused,  // engine 0 bonded in extended mode: the start-up parameters refuse
};

struct Instance {
  InstanceOutcome outcome = InstanceOutcome::kNormal;
  std::uint16_t ethIface = 0;
  std::uint8_t alarmInstance = 0;
};

Instance instanceRule(std::uint16_t engine, bool bonded, bool extended);

}  // namespace ptpgm
