#include "ptpgm/startup_params.h"

#include <syslog.h>

#include <memory>
#include <string>

#include "platform/log.h"
#include "ptpgm/trace.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

namespace {

// The IPv6 build's run: its interface table, start-up and the stack's view of them.
class Ipv6Startup : public BuildStartup {
 public:
  explicit Ipv6Startup(const StartupContext& c)
      : startup_(c.api, c.housekeeping, table_, c.params, c.links), facts_(table_, startup_) {}
  StartupModule& startup() override { return startup_; }
  DaemonFacts& facts() override { return facts_; }

 private:
  IfaceTable table_;
  StartupParams startup_;
  TableFacts facts_;
};

}  // namespace

std::unique_ptr<BuildStartup> makeBuildStartup(const StartupContext& ctx) { return std::make_unique<Ipv6Startup>(ctx); }

// Profiles of Unicast addressing only; a client limit above 500 without extended mode makes the
// reflector.
int StartupParams::readProfile() {
  const bool debug = shell_.debug != 0;
  long v = 0;
  if (readPort(kParamProfile, &v) != 0) {
    return -1;
  }
  if (v != 0 && v != 3 && v != 6 && v != 99) {
    gmTrace(debug, "PreParam: Error, incorrect ptp profile. Profile = %ld\n", v);
    return -1;
  }
  state_.profile = static_cast<std::uint8_t>(v);
  state_.addressingMode = 0;
  PTP2_ClockItf_T_setProfile(state_.profile);
  PTP2_ClockItf_T_setAddressingMode(state_.addressingMode);
  if (state_.profile != 99) {
    gmTrace(debug, "PreParam: Profile: %s\n", profileName(state_.profile));
  }
  gmTrace(debug, "PreParam: Addressing: %s\n", addressingName(state_.addressingMode));
  if constexpr (BuildTraits::kReflector) {
    return readReflectorSettings();
  }
  // 7: reflector mode.
  if (readPort(kParamMaxClients, &v) != 0) {
    return -1;
  }
  shell_.reflectorMode = (shell_.extendedMode == 0 && v > 500) ? 1 : 0;
  gmTrace(debug, "PreParm: Reflector is %s. ExtMode=%d, MaxClients=%ld\n\n",
          shell_.reflectorMode != 0 ? "Enabled" : "Disabled", shell_.extendedMode, v);
  return 0;
}

// A reflector build always runs in reflector mode: its three settings take the place of the
// client-limit test (the client limit is read later as the other limits are). No range test here:
// intervals out of range make the packet engine's start fail.
int StartupParams::readReflectorSettings() {
  const bool debug = shell_.debug != 0;
  long announce = 0;
  long syncDelay = 0;
  long timeout = 0;
  if (readPort(kParamReflectorAnnounceInterval, &announce) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setReflectorAnnounceInterval(static_cast<std::int8_t>(announce));
  gmTrace(debug, "PreParam: Reflector Announce Interval: %d\n", static_cast<int>(static_cast<std::int8_t>(announce)));
  if (readPort(kParamReflectorSyncDelayInterval, &syncDelay) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setReflectorSyncDelayInterval(static_cast<std::int8_t>(syncDelay));
  gmTrace(debug, "PreParam: Reflector Sync-Delay Interval: %d\n",
          static_cast<int>(static_cast<std::int8_t>(syncDelay)));
  if (readPort(kParamReflectorTimeout, &timeout) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setReflectorTimeout(static_cast<std::uint16_t>(timeout));
  gmTrace(debug, "PreParam: Reflector Delay Request Timeout: %d\n",
          static_cast<int>(static_cast<std::uint16_t>(timeout)));
  shell_.reflectorMode = 1;
  return 0;
}

int StartupParams::readInterfaces() {
  const bool debug = shell_.debug != 0;
  IfaceBuildContext ctx;
  ctx.addressingMode = PTP2_ClockItf_T_getAddressingMode();
  ctx.reflectorMode = shell_.reflectorMode;
  ctx.debug = debug;
  if (table_.readIfaceConfig(params_, shell_.ethIface, state_.card, shell_.engine, state_.vlanMode, ctx) < 0) {
    gmTrace(debug, "PreParam: Initializing VLAN List returned error!!!");
    return -1;
  }
  shell_.noInterface = table_.noInterface() ? 1 : 0;
  return 0;
}

int StartupParams::startPacketEngine() {
  return deps_.engine.init(shell_.engine, shell_.extendedMode, shell_.reflectorMode) != 0 ||
                 deps_.engine.start(state_.ptpEnabled, state_.vlanMode, 0, shell_.extendedMode) != 0
             ? -1
             : 0;
}

int StartupParams::PostParam_addClients(int /*flag*/) {
  state_.refreshPending = 0;
  return addStaticClients();
}

// The texts go into the command lines as configured; only the address is checked.
int StartupParams::readStaticClient(int row, StaticClient& out) {
  long on = 0;
  if (readInt(kParamUnicastState, state_.card, shell_.engine, row, &on) != 0) {
    return -1;
  }
  if (on == 0) {
    return 0;
  }
  if (params_.get(kParamUnicastClockId, state_.card, shell_.engine, row, out.identity, true) != 0 ||
      params_.get(kParamUnicastAddr, state_.card, shell_.engine, row, out.address, true) != 0) {
    return -1;
  }
  out.identityValid = true;
  out.addressLine = out.address;
  out.addressValid = Address::fromText(out.address.c_str(), out.value);
  if (!out.addressValid) {
    // A row this port cannot serve costs only that row.
    out.refusal = "Client address is not IPv6!";
  }
  return 1;
}

int StartupParams::readStaticVlan(int row, long& vlanId, bool& valid) {
  valid = true;
  return readInt(kParamUnicastVlanId, state_.card, shell_.engine, row, &vlanId);
}

bool StartupParams::staticInterval(const std::string& text, std::string& out) const {
  out = text;
  return true;
}

}  // namespace ptpgm
