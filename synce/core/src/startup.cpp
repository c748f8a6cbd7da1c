/*
 * Loads the start-up parameters into SsmdState and then opens the port interface. Values are read
 * in a fixed order because later steps build on earlier ones, and the first failed read ends the
 * start with -1. It runs before the daemon's threads exist, so the state is filled without taking
 * ssmLock.
 */
#include "synce/startup.h"

#include <cstdlib>
#include <string>

#include "synce/port_itf.h"

namespace synce {

namespace {

// One start-up parameter as a number: (id, 0, second index, 0); false when the read failed.
bool readParam(SsmdState& s, int id, int second, long& value) {
  std::string text;
  if (s.env.params.get(id, 0, second, 0, text, svc::kNormalPriority) != 0) {
    return false;
  }
  // Text that does not begin with a number gives 0 and still counts as a successful read.
  value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

// Keeps the low eight bits only, so 256 becomes 0 and 257 becomes 1.
std::uint8_t low8(long v) { return static_cast<std::uint8_t>(v); }

const char* sfpName(std::uint8_t sfp) {
  switch (sfp) {
    case 1:
      return "Electrical";
    case 2:
      return "Optical";
    default:
      return "Unknown";
  }
}

}  // namespace

int PreParam(SsmdState& s) {
  QualityState& q = s.quality;
  // setEsmcRate derives its periods from this value.
  s.clockTicksPerSecond = s.env.ticks.ticksPerSecond();
  long v = 0;

  if (!readParam(s, kParamSsmOption, 0, v)) {
    return -1;
  }
  q.ssmOption = low8(v);
  ssmdTrace(s, "PreParam: SSM-Option: %d\n", q.ssmOption.load());

  if (!readParam(s, kParamOscType, 0, v)) {
    return -1;
  }
  q.oscType = v == 2 ? 2 : 1;
  ssmdTrace(s, "PreParam: Osc Type: %d\n", q.oscType.load());

  if (!readParam(s, kParamCurrentRef, 0, v)) {
    return -1;
  }
  q.timeSource = v == 0 ? 0x20 : 0x60;
  ssmdTrace(s, "PreParam: Time source: %d\n", q.timeSource.load());

  if (!readParam(s, kParamLoopState, 0, v)) {
    return -1;
  }
  q.systemMode = low8(v);
  ssmdTrace(s, "PreParam: System Mode: %d\n", q.systemMode.load());

  if (!readParam(s, kParamOutputPql, 0, v)) {
    return -1;
  }
  // Has to follow the SSM option, which selects the column used to encode the PQL, and to precede
  // updateSystemQl, which may use the resulting code.
  setPqlValue(q, low8(v));
  ssmdTrace(s, "PreParam: Sys PQL Value: %d\n\n", q.pqlValue.load());

  (void)updateSystemQl(s, false);
  for (SsmPortRecord& p : q.ports) {
    p.esmcEnabled = 0;
    p.sfpType = 0;
    p.rxSsm = kSsmNone;
    // Replaces the choice updateSystemQl has just made for the port. The system code then stays
    // until the port is next evaluated, by which time its real flags and SFP type are known.
    p.txSsm = q.systemSsm.load();
    p.qlState = 0;
    p.qlMode = 1;
  }

  if (!readParam(s, kParamPtpPort, 0, v)) {
    return -1;
  }
  // Bonded ports share one interface name, yet both port records remain in use.
  const bool bonded = v == kBondedPorts;
  q.ports[0].ifaceName = bonded ? "bond0" : "eth2";
  q.ports[1].ifaceName = bonded ? "bond0" : "eth3";

  if (!readParam(s, kParamIocStandby, 0, v)) {
    return -1;
  }
  s.cardStandby = v == 1 || v == 3 || v == 4 ? 1 : 0;
  ssmdTrace(s, "PreParam: Standby: %s\n", s.cardStandby != 0 ? "TRUE" : "FALSE");

  for (int port = 0; port < kPortCount; ++port) {
    SsmPortRecord& p = q.ports[port];
    if (!readParam(s, kParamEsmcState, port, v)) {
      ssmdTrace(s, "PreParam: ESMC State error at Port%d\n", port);
      return -1;
    }
    p.esmcEnabled = v != 0 ? 1 : 0;
    // A disabled port needs no MAC address or SFP type, so a missing one does not stop the daemon;
    // sfpType stays 0.
    if (p.esmcEnabled == 0) {
      continue;
    }
    if (!s.env.link.macAddress(p.ifaceName, p.mac)) {
      ssmdTrace(s, "PreParam: Mac address error at Port%d\n", port);
      return -1;
    }
    if (!readParam(s, kParamSfpType, port, v)) {
      ssmdTrace(s, "PreParam: SFP Type error at Port%d\n", port);
      return -1;
    }
    p.sfpType = low8(v);
    ssmdTrace(s, "PreParam: Ethernet Iface Act: %s %s\n", p.ifaceName.c_str(), "Enabled");
    ssmdTrace(s, "PreParam: Ethernet Iface SFP: %s\n", sfpName(p.sfpType));
    ssmdTrace(s, "PreParam: Ethernet Iface MAC: %02x:%02x:%02x:%02x:%02x:%02x\n\n", p.mac[0], p.mac[1], p.mac[2],
              p.mac[3], p.mac[4], p.mac[5]);
  }

  // A separate loop, because the one above skips the rest for a disabled port, whereas these flags
  // and the timer are needed for both.
  for (int port = 0; port < kPortCount; ++port) {
    SsmPortRecord& p = q.ports[port];
    if (!readParam(s, kParamQlState, port, v)) {
      ssmdTrace(s, "PreParam: SyncE QL State error at Port%d\n", port);
      return -1;
    }
    p.qlState = v != 0 ? 1 : 0;
    if (!readParam(s, kParamQlMode, port, v)) {
      ssmdTrace(s, "PreParam: SyncE QL Mode error at Port%d\n", port);
      return -1;
    }
    p.qlMode = v != 0 ? 1 : 0;
    EsmcTimer_init(p.rxTimer, kRxTimeoutPeriods, 0);
  }
  return 0;
}

int initSyncE(SsmdState& s) {
  // Goes first because it sets the interface names that the ports are opened with.
  if (PreParam(s) != 0) {
    ssmdTrace(s, "PreParam: Initializing ethernet interface List returned error!!!");
    return -1;
  }
  if (esmcPortInit(s) != 0) {
    ssmdTrace(s, "PreParam: Initializing port interface returned error!!!");
    return -1;
  }
  return 0;
}

}  // namespace synce
