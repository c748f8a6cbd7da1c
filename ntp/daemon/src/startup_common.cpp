/*
 * Holds the start-up steps that the IPv4 and IPv6 builds both run. Each reader turns one or two
 * stored parameters into fields of NtpServiceState and reports a failed read to its caller,
 * leaving that field as it was. The order of calls matters: readServiceMode has to follow
 * readNtpState, and settleServiceMode acts on the mode and on port record 0's probe server, so
 * both must be filled before it runs.
 */
#include "startup_common.h"

#include "ntp/startup_params.h"
#include "platform/clock.h"

namespace ntp::detail {

namespace {

// The probe's server at start-up: tries a second apart; the probe's stratum.
constexpr int kServerResolveTries = 3;
constexpr int kServerResolveWaitMs = 1000;
constexpr std::uint8_t kProbeStratum = 2;

}  // namespace

bool readNtpState(NtpServiceState& s, NtpEnv& env) {
  long v = 0;
  if (!readInt(env, kParamNtpState, s.cardIndex, s.instance, 0, v)) {
    return false;
  }
  s.ntpEnabled = v != 0 ? 1 : 0;
  ntpTrace(s, "PreParam: NTP Enabled: %s\n", trueFalse(s.ntpEnabled != 0));
  return true;
}

int readServiceMode(NtpServiceState& s, NtpEnv& env) {
  long v = 0;
  if (!readInt(env, kParamPacketService, s.cardIndex, s.instance, 0, v)) {
    return -1;
  }
  if (v == kServiceNtpServer) {
    s.ntpMode = kNtpModeServer;
    ntpTrace(s, "DB_Init: NTP Service Mode: Server");
  } else if (v == kServiceNtpProbe) {
    s.ntpMode = kNtpModeClient;
    // Overrides what readNtpState stored; run the other way round, a stored NTP state of 0 would
    // switch the probe off.
    s.ntpEnabled = 1;
    ntpTrace(s, "DB_Init: NTP Service Mode: Probe");
  } else {
    ntpTrace(s, "DB_Init: Error unknown NTP Service Mode: %d\n", static_cast<int>(v));
    return -1;
  }
  return 0;
}

bool readProbeFlowControl(NtpServiceState& s, NtpEnv& env) {
  long v = 0;
  if (!readInt(env, kParamProbeFlowControl, s.cardIndex, s.instance, 0, v)) {
    return false;
  }
  s.probeFlowControl = v != 0 || s.debugMode != 0 ? 1 : 0;
  // Tested last so that standby wins over both the parameter and debug mode.
  if (s.standby.load() != 0) {
    s.probeFlowControl = 0;
  }
  ntpTrace(s, "PreParam: Probe Flow-Control: %s\n", s.probeFlowControl != 0 ? "Enabled" : "Disabled");
  return true;
}

bool readProbeStream(NtpServiceState& s, NtpEnv& env) {
  long v = 0;
  if (!readInt(env, kParamProbeInterval, s.cardIndex, s.instance, 0, v)) {
    return false;
  }
  s.probeInterval = static_cast<std::int8_t>(v);
  ntpTrace(s, "DB_Init: Probe Interval: %d\n", s.probeInterval);
  if (!readInt(env, kParamProbeDataFormat, s.cardIndex, s.instance, 0, v)) {
    return false;
  }
  s.streamCompact = v != 0 ? 1 : 0;
  ntpTrace(s, "DB_Init: Probe stream format: %s\n", s.streamCompact != 0 ? "Compact" : "RAWSTATS");
  return true;
}

void settleServiceMode(NtpServiceState& s, NtpEnv& env, bool serverKnown, std::uint32_t probeRefId) {
  if (s.ntpMode == kNtpModeServer) {
    s.refId = kRefIdGps;
    // The IPv4 start reads a probe interval in either mode, so a server has to drop it here.
    s.probeInterval = 0;
    s.stratum = 1;
    return;
  }
  const auto& server = s.ports[0].probeServer;
  for (int attempt = 0; serverKnown && attempt < kServerResolveTries; ++attempt) {
    if (env.probe.resolveServerMac(server) == 0) {
      break;
    }
    (void)env.probe.pingAddress(server);
    // The wait follows the last miss too, so a server that never resolves delays the start by
    // about three seconds plus the lookups.
    plat::sleep_ms(kServerResolveWaitMs);
  }
  s.refId = probeRefId;
  s.stratum = kProbeStratum;
}

}  // namespace ntp::detail
