// The grandmaster's start-up, shared by its builds: PreParam reads the whole configuration from
// the parameter daemon before any thread runs and applies it to the clock interface, the port
// interface, the interface table and the engine; PostParam, once the threads run, starts the
// packet engine and adds the statically configured clients.
//
// StartupModule runs the sequence every build reads; a build brings its interface table and what
// it reads differently (profile and addressing, the table, its own settings, the engine's start,
// the static clients) as a module derived from it, and makeStartupModule, defined by the build's
// module, is what the daemon's shell builds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ptpgm/api.h"
#include "ptpgm/daemon_links.h"
#include "ptpgm/env.h"
#include "ptpgm/gm_shell_state.h"
#include "ptpgm/housekeeping.h"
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
// The reflector settings of a reflector build ("PTP Reflector Client Timeout", "PTP Reflector
// Announce Interval", "PTP Reflector Sync Delay Interval").
inline constexpr int kParamReflectorTimeout = 1159;
inline constexpr int kParamReflectorAnnounceInterval = 1161;
inline constexpr int kParamReflectorSyncDelayInterval = 1162;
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
  std::uint8_t addressingMode = 0;  // 0 Unicast, 1 Multicast, 2 Hybrid
  std::uint16_t activeEngine = 0;
  std::uint8_t mcastAnnounceTimeout = 0;
  std::uint8_t linkSpeed = 0;  // 1 100 Mbit/s, 2 1 Gbit/s, 3 10 Gbit/s
  std::uint8_t ifaceRateTlv = 0;
  std::uint8_t jumboPkt = 0;
  std::atomic<std::uint8_t> refreshPending{0};
  std::array<char, 16> ptpIfaceName{};  // the interface PTP runs on, found by getPtpIfaceMac
  std::array<std::uint8_t, 6> mac{};
};

class StartupModule {
 public:
  StartupModule(PTP2_ApiState& api, HousekeepingState& housekeeping, ParamSource& params, DaemonLinks& links)
      : api_(api), deps_(api.deps), shell_(api.shell), housekeeping_(housekeeping), params_(params), links_(links) {}
  virtual ~StartupModule() = default;
  StartupModule(const StartupModule&) = delete;
  StartupModule& operator=(const StartupModule&) = delete;

  // 0, or -1 (the daemon does not start).
  int PreParam();
  // 0, or below 0 (the daemon shuts down again).
  int PostParam();
  // The static-client step of PostParam (flag 1) and of a role change to active (flag 0): 0, or
  // -1 on a failed read or when stopping.
  virtual int PostParam_addClients(int flag) = 0;
  int getPtpIfaceMac(std::uint8_t vlanMode, std::array<std::uint8_t, 6>& mac);
  void clearClientAlarms();

  // The interface table as the management requests read it: the first row in use among 1..N with
  // the VLAN id, and a row's VLAN priority (0, or -1 for a row not in use).
  virtual int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const = 0;
  virtual int getIfaceVlanPriority(std::uint16_t row, std::uint8_t* priority) const = 0;

  void setEthLinkSpeed(std::uint8_t code) { state_.linkSpeed = code; }
  std::uint8_t getEthLinkSpeed() const { return state_.linkSpeed; }
  void setIfaceRateTLVEnable(std::uint8_t on) { state_.ifaceRateTlv = on; }
  std::uint8_t getIfaceRateTLVEnable() const { return state_.ifaceRateTlv; }
  std::uint8_t getJumboPktEnable() const { return state_.jumboPkt; }
  // A change rebuilds the packet engine's templates.
  void setJumboPktEnable(std::uint8_t on);

  StartupState& state() { return state_; }
  const StartupState& state() const { return state_; }

 protected:
  // ---- What a build reads and does in its own way ----
  // IState 1024 and what follows from it (profile, addressing mode, ...): 0 or -1.
  virtual int readProfile() = 0;
  // The interface table for the port number, card, engine and VLAN mode: 0 or -1.
  virtual int readInterfaces() = 0;
  // The table's rows, for the PTP interface's MAC address.
  virtual int ifaceName(std::uint16_t row, std::span<char> out) const = 0;
  virtual int baseIfaceName(std::span<char> out) const = 0;
  virtual std::uint16_t ifaceRows() const = 0;
  // The build's own settings, read last: 0 or -1.
  virtual int readBuildSettings() { return 0; }
  // Initialises and starts the packet engine: 0, or non-zero.
  virtual int startPacketEngine() = 0;

  // ---- Shared helpers ----
  // A read converted with "%d" (0 / -1).
  int readInt(int id, int ind1, int ind2, int ind3, long* value, bool highPriority = true);
  int readPort(int id, long* value, bool highPriority = true) {
    return readInt(id, state_.card, shell_.engine, 0, value, highPriority);
  }
  // Alarm 43 of static row r (instance r, r + 10 on the second port) with the value given.
  void raiseStaticClientAlarm(int row, std::uint32_t value = 0);

  // A static client row as the build reads it. The command lines are printed from these texts.
  struct StaticClient {
    std::string identity;        // the clock identity as the lines carry it
    bool identityValid = false;  // false: the row gets neither its client nor its grants
    std::string address;         // as configured, for the messages
    std::string addressLine;     // as the add line carries it
    AddressValue value{};        // the address as a number, when addressValid
    bool addressValid = false;
    const char* refusal = nullptr;  // a reason the build refuses the row outright (logged, alarm)
    std::uint32_t alarmValue = 0;   // the value the row's alarm carries
  };
  // Reads static row r: 1 on (out filled), 0 off, -1 a failed read.
  virtual int readStaticClient(int row, StaticClient& out) = 0;
  // The VLAN id of an on row in VLAN mode: 0 (valid false for a value the build does not take),
  // or -1 on a failed read.
  virtual int readStaticVlan(int row, long& vlanId, bool& valid) = 0;
  // The interval of a grant as its line carries it, from the configured text; false refuses the
  // grant.
  virtual bool staticInterval(const std::string& text, std::string& out) const = 0;
  // The static clients of Unicast addressing: each row that is on is added (unless its address is
  // already a client) once it is reachable, with alarm 43 for a row that is not; then the Announce,
  // Sync and Delay_Resp grants of every row that is on, also of one that was not added. 0, or -1
  // on a failed read or when stopping.
  int addStaticClients();

  PTP2_ApiState& api_;
  GmEnv& deps_;
  GmShellState& shell_;
  HousekeepingState& housekeeping_;
  ParamSource& params_;
  DaemonLinks& links_;
  StartupState state_;

 private:
  int leapHandling();
};

// What the daemon's shell builds for one run: the build's start-up module with its interface
// table, and the stack's view of both.
class BuildStartup {
 public:
  virtual ~BuildStartup() = default;
  virtual StartupModule& startup() = 0;
  virtual DaemonFacts& facts() = 0;
};

struct StartupContext {
  PTP2_ApiState& api;
  HousekeepingState& housekeeping;
  ParamSource& params;
  DaemonLinks& links;
};

// Defined by the build's start-up module (the program links exactly one).
std::unique_ptr<BuildStartup> makeBuildStartup(const StartupContext& ctx);

// The names the start-up prints: a profile's ("" for 99 and other unnamed ones) and an
// addressing mode's ("Unicast", "Multicast", "Hybrid").
const char* profileName(std::uint8_t profile);
const char* addressingName(std::uint8_t mode);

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
