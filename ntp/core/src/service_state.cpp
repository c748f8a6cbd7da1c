/*
 * Joins leap bits, version and mode into the first NTP header byte: 0x40, version 4 and mode 4
 * give 0x64.
 */
#include "ntp/service_state.h"

namespace ntp {

namespace {

// The version number shifted left by three.
constexpr std::uint8_t kVersion3Field = 0x18;
constexpr std::uint8_t kVersion4Field = 0x20;

}  // namespace

std::uint8_t getLeapStatus(const NtpServiceState& s) { return s.synchronised == 1 ? s.leapBits : kLeapAlarm; }

std::uint8_t getLiVnMode(const NtpServiceState& s, int version) {
  const std::uint8_t versionField = version == 3 ? kVersion3Field : kVersion4Field;
  return static_cast<std::uint8_t>(getLeapStatus(s) | versionField | s.ntpMode);
}

}  // namespace ntp
