// The grandmaster's start-up parameters: PreParam reads the whole configuration from the
// parameter daemon before any thread runs and applies it to the clock interface, the port
// interface, the interface table and the engine; PostParam, once the threads run, starts the
// packet engine and adds the statically configured unicast clients.
//
// This module is the IPv6 build's start-up; a build that reads other parameters brings its own
// module with the same operations.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "ptpgm/api.h"
#include "ptpgm/daemon_links.h"
#include "ptpgm/env.h"
#include "ptpgm/gm_shell_state.h"
#include "ptpgm/housekeeping.h"
#include "ptpgm/iface_table.h"
#include "ptpgm/param_source.h"

namespace ptpgm {

// Parameter ids read at start-up.
inline constexpr int kParamEffectiveCard = 1057;
inline constexpr int kParamExtendedMode = 1151;
inline constexpr int kParamPtpPort = 1047;
inline constexpr int kParamActiveEngine = 1058;
inline constexpr int kParamStandby = 1006;
inline constexpr int kParamProfile = 1024;
inline constexpr int kParamMaxClients = 1023;
inline constexpr int kParamTtl = 1098;
inline constexpr int kParamVlanMode = 1009;
inline constexpr int kParamClockId = 1025;
inline constexpr int kParamTimescale = 1060;
inline constexpr int kParamMcastClientTimeout = 1106;
inline constexpr int kParamDscpState = 1030;
inline constexpr int kParamShiftedDscp = 1096;
inline constexpr int kParamLoadThreshold = 1154;
inline constexpr int kParamTwoStep = 1097;
inline constexpr int kParamAlternateMaster = 1103;
inline constexpr int kParamTodSource = 1053;
inline constexpr int kParamCurrentRef = 2002;
inline constexpr int kParamRteLoopState = 2025;
inline constexpr int kParamHoldoverTime = 2038;
inline constexpr int kParamOscillatorType = 2037;
inline constexpr int kParamSsmOption = 1131;
inline constexpr int kParamOutputPql = 2033;
inline constexpr int kParamLeapSeconds = 1000;
inline constexpr int kParamTimeQuestionable = 1133;
inline constexpr int kParamTimeValid = 1119;
inline constexpr int kParamPtpState = 1022;
inline constexpr int kParamUnicastNegotiation = 1038;
inline constexpr int kParamDomain = 1028;
inline constexpr int kParamPriority1 = 1026;
inline constexpr int kParamPriority2 = 1027;
inline constexpr int kParamPacketRate = 1064;
inline constexpr int kParamAnnounceLimit = 1032;
inline constexpr int kParamSyncLimit = 1031;
inline constexpr int kParamDelayLimit = 1033;
inline constexpr int kParamLeaseDuration = 1039;
inline constexpr int kParamLeaseExtension = 1163;
inline constexpr int kParamMgmtAddrMode = 1101;
inline constexpr int kParamOverrideState = 1199;
inline constexpr int kParamOverrideItems = 1198;
inline constexpr int kParamLinkSpeed = 1067;
inline constexpr int kParamRateTlv = 1167;
inline constexpr int kParamMcastAnnounceTimeout = 1099;
inline constexpr int kParamDither = 1088;
inline constexpr int kParamUnicastState = 1040;
inline constexpr int kParamUnicastAddr = 1041;
inline constexpr int kParamUnicastVlanId = 1042;
inline constexpr int kParamUnicastClockId = 1043;
inline constexpr int kParamUnicastSyncIntv = 1044;
inline constexpr int kParamUnicastAnnounceIntv = 1045;
inline constexpr int kParamUnicastDelayIntv = 1046;

// Static unicast client rows.
inline constexpr int kStaticClientRows = 10;

// What start-up keeps besides what it hands to other modules.
struct StartupState {
  std::uint16_t card = 0;
  std::uint8_t bonded = 0;
  std::uint8_t ptpEnabled = 0;
  std::uint8_t vlanMode = 0;
  std::uint8_t profile = 0;
  std::uint8_t addressingMode = 0;  // always Unicast in this build
  std::uint16_t activeEngine = 0;
  std::uint8_t mcastAnnounceTimeout = 0;
  std::uint8_t linkSpeed = 0;  // 1 100 Mbit/s, 2 1 Gbit/s, 3 10 Gbit/s
  std::uint8_t ifaceRateTlv = 0;
  std::uint8_t jumboPkt = 0;
  std::atomic<std::uint8_t> refreshPending{0};
  std::array<char, 16> ptpIfaceName{};  // the interface PTP runs on, found by getPtpIfaceMac
  std::array<std::uint8_t, 6> mac{};
};

class StartupParams {
 public:
  StartupParams(PTP2_ApiState& api, HousekeepingState& housekeeping, IfaceTable& table, ParamSource& params,
                DaemonLinks& links)
      : api_(api),
        deps_(api.deps),
        shell_(api.shell),
        housekeeping_(housekeeping),
        table_(table),
        params_(params),
        links_(links) {}

  // 0, or -1 (the daemon does not start).
  int PreParam();
  // 0, or below 0 (the daemon shuts down again).
  int PostParam();
  // The static-client step of PostParam: 0, or -1 on a failed read or when stopping.
  int PostParam_addClients(int flag);
  int getPtpIfaceMac(std::uint8_t vlanMode, std::array<std::uint8_t, 6>& mac);
  void clearClientAlarms();

  void setEthLinkSpeed(std::uint8_t code) { state_.linkSpeed = code; }
  std::uint8_t getEthLinkSpeed() const { return state_.linkSpeed; }
  void setIfaceRateTLVEnable(std::uint8_t on) { state_.ifaceRateTlv = on; }
  std::uint8_t getIfaceRateTLVEnable() const { return state_.ifaceRateTlv; }
  std::uint8_t getJumboPktEnable() const { return state_.jumboPkt; }
  // A change rebuilds the packet engine's templates.
  void setJumboPktEnable(std::uint8_t on);

  StartupState& state() { return state_; }
  const StartupState& state() const { return state_; }

 private:
  int leapHandling();
  // A read converted with "%d" (0 / -1).
  int readInt(int id, int ind1, int ind2, int ind3, long* value, bool highPriority = true);
  int readPort(int id, long* value, bool highPriority = true) {
    return readInt(id, state_.card, shell_.engine, 0, value, highPriority);
  }
  void raiseStaticClientAlarm(int row);

  PTP2_ApiState& api_;
  GmEnv& deps_;
  GmShellState& shell_;
  HousekeepingState& housekeeping_;
  IfaceTable& table_;
  ParamSource& params_;
  DaemonLinks& links_;
  StartupState state_;
};

// Clock identity from a "PTP ClockId" text (eight ':'-separated hexadecimal fields); eight
// 0xFF bytes become the EUI-64 of the MAC address. false with fewer than eight fields.
bool clockIdentityFromText(std::string_view text, const std::array<std::uint8_t, 6>& mac,
                           std::array<std::uint8_t, 8>& identity);

// The leap flags for a time-status word and the UTC hour: {leap59, leap61}.
struct LeapFlags {
  std::uint8_t leap59 = 0;
  std::uint8_t leap61 = 0;
};
LeapFlags leapFlags(std::uint32_t timeStatus, int utcHour);

}  // namespace ptpgm
