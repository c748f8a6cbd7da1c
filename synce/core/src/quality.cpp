/*
 * Translates between SSM codes and PQL numbers through two lookup tables and picks the code that
 * each port transmits. A received code or an expired receive timer updates the port's rxSsm and at
 * once leads to a new txSsm for that port. setPqlValue and setSsmOption leave systemSsm and txSsm
 * alone, so the caller has to recompute those afterwards.
 */
#include "synce/quality.h"

#include <cstdio>

namespace synce {

namespace {

bool optionOne(std::uint8_t option) { return option == 1; }

bool validPort(int port) { return port == 0 || port == 1; }

// The received code is compared with pqlSsm, not systemSsm, so the two may differ, as in Holdover.
// With both at 2, receiving 2 gives 15 and receiving 11 gives 2.
void selectPort(QualityState& q, SsmPortRecord& p) {
  if (p.qlState == 0) {
    p.txSsm = q.dnuSsm.load();
  } else if (p.sfpType == kSfpOptical) {
    // A neighbour that sends back the quality of the card's own output leads towards the
    // card's reference: offering it that quality again would make a timing loop.
    p.txSsm = p.rxSsm == q.pqlSsm ? q.dnuSsm.load() : q.systemSsm.load();
  } else {
    p.txSsm = q.dnuSsm.load();
  }
}

}  // namespace

std::uint8_t pqlToSsm(std::uint8_t option, std::uint8_t pql) {
  if (pql >= kPqlToSsm.size()) {
    return kSsmDnu;
  }
  return optionOne(option) ? kPqlToSsm[pql].optionI : kPqlToSsm[pql].optionII;
}

std::uint8_t ssmToPql(std::uint8_t option, std::uint8_t oscType, std::uint8_t ssm) {
  for (const SsmRow& row : kSsmToPql) {
    if (row.ssm == ssm) {
      const std::uint8_t pql = optionOne(option) ? row.optionI : row.optionII;
      // The code alone does not settle the PQL here: code 4 in option I, or 7 in option II, gives
      // 3 for oscillator type 2 and 4 for other types.
      if (pql == kOscDependent) {
        return oscType == 2 ? 3 : 4;
      }
      return pql;
    }
  }
  return kPqlUnknown;
}

std::uint8_t loopStateSsm(std::uint8_t option, std::uint8_t loopState, std::uint8_t pqlSsm, bool* unknown) {
  if (unknown != nullptr) {
    *unknown = false;
  }
  switch (loopState) {
    case kWarmup:
    case kExHoldover:
      return kSsmDnu;
    case kFreerun:
    case kFastTrack:
    case kHoldover:
      return optionOne(option) ? 4 : 7;
    case kNormal:
    case kBridge:
      return pqlSsm;
    default:
      if (unknown != nullptr) {
        *unknown = true;
      }
      return kSsmDnu;
  }
}

// The code is derived with the option in force now, so ssmOption has to be set first.
void setPqlValue(QualityState& q, std::uint8_t pql) {
  q.pqlSsm = pqlToSsm(q.ssmOption, pql);
  q.pqlValue = pql;
}

int selectTxQl(QualityState& q, int port) {
  if (port == kAllPorts) {
    for (SsmPortRecord& p : q.ports) {
      selectPort(q, p);
    }
    return 0;
  }
  if (!validPort(port)) {
    return -1;
  }
  selectPort(q, q.ports[port]);
  return 0;
}

std::uint8_t getSystemPql(const QualityState& q) {
  // The configured PQL is returned directly because its code can be ambiguous: in option I, PQL 8
  // encodes as 15, which decodes to 9.
  if (q.systemMode == kNormal || q.systemMode == kBridge) {
    return q.pqlValue;
  }
  return ssmToPql(q.ssmOption, q.oscType, q.systemSsm);
}

int getPortRxQl(const QualityState& q, int port, QlPair& out) {
  if (!validPort(port)) {
    out = QlPair{kPqlUnknown, kSsmNone};
    return -1;
  }
  const std::uint8_t rx = q.ports[port].rxSsm;
  out = QlPair{ssmToPql(q.ssmOption, q.oscType, rx), rx};
  return 0;
}

int getPortTxQl(const QualityState& q, int port, QlPair& out) {
  if (!validPort(port)) {
    out = QlPair{kPqlUnknown, kSsmNone};
    return -1;
  }
  const SsmPortRecord& p = q.ports[port];
  // selectPort does not look at esmcEnabled, so txSsm may hold a sendable code while the port is
  // silent.
  const bool sends = p.sfpType == kSfpOptical && p.qlState != 0 && p.esmcEnabled != 0;
  const std::uint8_t ssm = sends ? p.txSsm.load() : q.dnuSsm.load();
  out = QlPair{ssmToPql(q.ssmOption, q.oscType, ssm), ssm};
  return 0;
}

void setSsmOption(QualityState& q, std::uint8_t option) {
  q.ssmOption = option;
  q.dnuSsm = kSsmDnu;
  for (SsmPortRecord& p : q.ports) {
    p.rxSsm = kSsmNone;
  }
  setPqlValue(q, q.pqlValue);
}

int esmcSsmReceived(QualityState& q, int port, std::uint8_t ssm, bool debugMode) {
  if (!validPort(port)) {
    return -1;
  }
  if (debugMode) {
    std::printf("Rx ETH%d SSM: 0x%02X\n", port + 1, ssm);
    std::fflush(stdout);
  }
  SsmPortRecord& p = q.ports[port];
  if (p.qlMode != 0) {
    p.rxSsm = ssm;
    selectPort(q, p);
    EsmcTimer_start(p.rxTimer);
  } else {
    p.rxSsm = kSsmNone;
    selectPort(q, p);
  }
  return 0;
}

void esmcRxTimeoutTick(QualityState& q) {
  for (SsmPortRecord& p : q.ports) {
    if (EsmcTimer_tick(p.rxTimer) != 0) {
      p.rxSsm = kSsmNone;
      // Without a new choice, a port that answered DNU would go on doing so after its neighbour
      // fell silent.
      selectPort(q, p);
    }
  }
}

}  // namespace synce
