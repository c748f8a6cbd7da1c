// What the start-up's sources of every build share privately: the reads and the port record's
// small writes and traces.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ntp/env.h"
#include "ntp/port_record.h"
#include "ntp/service_state.h"
#include "ntp/trace.h"

namespace ntp::detail {

// The probe's server at start-up: tries a second apart; the probe's stratum.
inline constexpr int kServerResolveTries = 3;
inline constexpr int kServerResolveWaitMs = 1000;
inline constexpr std::uint8_t kProbeStratum = 2;

inline const char* trueFalse(bool v) { return v ? "TRUE" : "FALSE"; }

// One start-up read of a number; false when it failed.
inline bool readInt(NtpEnv& env, int id, int ind1, int ind2, int ind3, long& v) {
  return readParamInt(env.params, id, ind1, ind2, ind3, &v) == 0;
}

inline void setIfaceName(NtpPortRecord& r, std::string_view name) {
  r.ifaceName.fill('\0');
  std::memcpy(r.ifaceName.data(), name.data(), std::min(name.size(), kIfaceNameSize - 1));
}

inline void traceMac(const NtpServiceState& s, const char* prefix, const std::array<std::uint8_t, kMacBytes>& m) {
  ntpTrace(s, "%s%02x:%02x:%02x:%02x:%02x:%02x\n\n", prefix, m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace ntp::detail
