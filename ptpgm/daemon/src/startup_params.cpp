#include "ptpgm/startup_params.h"

#include <syslog.h>

#include <memory>
#include <string>

#include "platform/log.h"
#include "ptpgm/trace.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

namespace {

// Ten years of 365 days: static leases do not expire in practice.
constexpr const char* kStaticLeaseSeconds = " 315360000";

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
  // 7: reflector mode.
  if (readPort(kParamMaxClients, &v) != 0) {
    return -1;
  }
  shell_.reflectorMode = (shell_.extendedMode == 0 && v > 500) ? 1 : 0;
  gmTrace(debug, "PreParm: Reflector is %s. ExtMode=%d, MaxClients=%ld\n\n",
          shell_.reflectorMode != 0 ? "Enabled" : "Disabled", shell_.extendedMode, v);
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
  const bool debug = shell_.debug != 0;
  const int card = state_.card;
  const int engine = shell_.engine;
  state_.refreshPending = 0;
  long v = 0;
  std::string clockId;
  std::string addr;
  for (int row = 0; row < kStaticClientRows; ++row) {
    if (readInt(kParamUnicastState, card, engine, row, &v) != 0) {
      return -1;
    }
    if (v != 0) {
      if (params_.get(kParamUnicastClockId, card, engine, row, clockId, true) != 0 ||
          params_.get(kParamUnicastAddr, card, engine, row, addr, true) != 0) {
        return -1;
      }
      AddressValue binary{};
      if (!Address::fromText(addr.c_str(), binary)) {
        // A row this port cannot serve (an address that is not IPv6) costs only that row.
        plat::log_msg(LOG_ERR, "PTP: Warning can't add %s client. Client address is not IPv6!", addr.c_str());
        raiseStaticClientAlarm(row);
      } else if (!links_.isAddressInClientList(binary)) {
        std::string command = "s " + clockId + " a " + addr + " v ";
        long vlanId = 0;
        if (state_.vlanMode != 0) {
          if (readInt(kParamUnicastVlanId, card, engine, row, &vlanId) != 0) {
            return -1;
          }
        }
        command += std::to_string(vlanId) + " n";
        gmTrace(debug, "PostParam: Add Static Client IP: %s with vlan ID: %ld ", addr.c_str(), vlanId);
        std::uint16_t ifIndex = 0;
        if (table_.findIfaceByVlan(static_cast<std::uint16_t>(vlanId), &ifIndex) != 0) {
          plat::log_msg(LOG_ERR, "PTP: Warning can't add %s client. Client is unreachable on this ethernet interface!",
                        addr.c_str());
          raiseStaticClientAlarm(row);
        } else if (links_.checkClientReachable(ifIndex, binary, 300) != 0) {
          plat::log_msg(LOG_ERR, "PTP: Warning can't add %s client. Client is unreachable!", addr.c_str());
          raiseStaticClientAlarm(row);
        } else {
          (void)links_.injectCommandLine(command);
          gmTrace(debug, "Passed ");
          state_.refreshPending = 1;
        }
      }
    }
    if (shell_.stop.load() != 0) {
      return -1;
    }
  }
  const struct {
    const char* kind;
    int param;
  } passes[] = {{" a s ", kParamUnicastAnnounceIntv},
                {" s s ", kParamUnicastSyncIntv},
                {" d s ", kParamUnicastDelayIntv}};
  for (const auto& pass : passes) {
    for (int row = 0; row < kStaticClientRows; ++row) {
      if (readInt(kParamUnicastState, card, engine, row, &v) != 0) {
        return -1;
      }
      if (v == 0) {
        continue;
      }
      std::string interval;
      if (params_.get(kParamUnicastClockId, card, engine, row, clockId, true) != 0 ||
          params_.get(pass.param, card, engine, row, interval, true) != 0) {
        return -1;
      }
      (void)links_.injectCommandLine("u " + clockId + pass.kind + interval + kStaticLeaseSeconds);
    }
  }
  return 0;
}

}  // namespace ptpgm
