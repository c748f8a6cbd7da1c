/*
 * Picks the engine number from the program's name and turns it, with the bonding and extended-mode
 * switches, into an outcome, an Ethernet interface and an alarm instance.
 */
#include "ptpgm/instance.h"

#include "ptpgm_build_traits.h"

namespace ptpgm {

std::uint16_t engineFromProgramName(std::string_view argv0) {
  // The name matches anywhere in the path, directories included.
  return argv0.find(BuildTraits::kSecondInstanceName) != std::string_view::npos ? 1 : 0;
}

Instance instanceRule(std::uint16_t engine, bool bonded, bool extended) {
  if (engine == 1) {
    if (bonded || extended) {
      return {InstanceOutcome::kQuiet, 0, 0};
    }
    return {InstanceOutcome::kNormal, 3, 1};
  }
  if (bonded) {
    if (extended) {
      return {InstanceOutcome::kRefused, 0, 0};
    }
    return {InstanceOutcome::kNormal, 255, 255};
  }
  return {InstanceOutcome::kNormal, 2, 0};
}

}  // namespace ptpgm
