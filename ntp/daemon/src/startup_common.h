// What the start-up's sources of every build share privately: the reads, the port record's small
// writes and traces, and the service mode with the probe's settings (startup_common.cpp).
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

// Whether NTP is enabled on the port (its NTP state): false when the read failed.
bool readNtpState(NtpServiceState& s, NtpEnv& env);

// The port's packet service as the daemon's mode: the server, or the probe (which is enabled
// whatever the NTP state says). 0, or -1 for a failed read or a service of neither kind.
int readServiceMode(NtpServiceState& s, NtpEnv& env);

// The probe's flow control (always on in debug mode, off on a standby card), and its interval and
// the form of its lines: false at the first failed read.
bool readProbeFlowControl(NtpServiceState& s, NtpEnv& env);
bool readProbeStream(NtpServiceState& s, NtpEnv& env);

// Stratum and reference of the mode read: the server's stratum 1 with the GPS reference and no
// probe interval; the probe's stratum 2 with probeRefId, once the server's next hop is known.
// The probe's server (port record 0's) is looked for only when serverKnown: tried three times, a
// second apart, with an echo request to it after each miss; the start goes on without it.
void settleServiceMode(NtpServiceState& s, NtpEnv& env, bool serverKnown, std::uint32_t probeRefId);

}  // namespace ntp::detail
