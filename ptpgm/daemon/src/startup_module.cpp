/*
 * Brings the daemon up from its stored parameters in two steps. PreParam runs first: it reads the
 * settings in a fixed order, fills state_ and shell_, and hands values to the PTP stack through
 * the PTP2_ClockItf_T_ calls and, once PTP2_Api_start has run, the PTP2_Api_ calls. PostParam then
 * relies on that state to start the packet engine and either add the static clients or pause for
 * standby. A failed mandatory read ends either step with -1. raiseStaticClientAlarm and
 * clearClientAlarms share one numbering of alarm instances, so a change to it belongs in both.
 */
#include "ptpgm/startup_module.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/fpga.h"
#include "platform/log.h"
#include "ptpgm/instance.h"
#include "ptpgm/param_source.h"
#include "ptpgm/trace.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

namespace {

// Rows of a VLAN-mode table where the PTP interface is looked for first.
constexpr std::uint16_t kFirstVlanRow = 2;
// Indexed by override slot in PreParam's trace lines, so PTP2_OVERRIDE_SLOTS must not exceed the
// six names here.
constexpr const char* kOverrideNames[] = {"Warmup", "Freerun", "FastTrack", "Normal", "Holdover", "Holdover-Exceed"};

// Engine message types of the interval and duration limits.
constexpr std::uint8_t kMsgAnnounce = 11;
constexpr std::uint8_t kMsgSync = 0;
constexpr std::uint8_t kMsgDelayResp = 9;

// The leading hexadecimal number of a field ("%x"); false when it has no hexadecimal digit.
bool hexField(std::string_view field, std::uint8_t* out) {
  // Leading blanks and a 0x prefix are optional, and reading stops at the first character that is
  // not a hexadecimal digit. Only the low byte is kept, so "1A2" gives 0xA2. Without a digit out
  // is still written, as zero.
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) {
    ++i;
  }
  if (i + 1 < field.size() && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X')) {
    i += 2;
  }
  unsigned value = 0;
  bool any = false;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    int d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) {
      break;
    }
    value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFFFu;
    any = true;
  }
  *out = static_cast<std::uint8_t>(value);
  return any;
}

// The position is the profile number: 3 and 6 are the ones whose domain range PreParam checks.
// Inserting a name in the middle would shift the others.
constexpr const char* kProfileNames[] = {"Telecom-2008",     "IP-Default",   "IP-Hybrid",    "ITU G.8265.1",
                                         "Ethernet-Default", "ITU G.8275.1", "ITU G.8275.2", "Enterprise"};
constexpr const char* kAddressingNames[] = {"Unicast", "Multicast", "Hybrid"};

}  // namespace

const char* profileName(std::uint8_t profile) {
  return profile < std::size(kProfileNames) ? kProfileNames[profile] : "";
}

const char* addressingName(std::uint8_t mode) {
  return mode < std::size(kAddressingNames) ? kAddressingNames[mode] : "";
}

// Needs eight fields separated by colons; an empty or non-hexadecimal field ends the parse with
// false, and text after the eighth field is ignored. On false, identity may already be partly
// overwritten.
bool clockIdentityFromText(std::string_view text, const std::array<std::uint8_t, 6>& mac,
                           std::array<std::uint8_t, 8>& identity) {
  std::size_t fields = 0;
  std::size_t pos = 0;
  while (fields < identity.size()) {
    const std::size_t colon = text.find(':', pos);
    const std::string_view field =
        text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (!hexField(field, &identity[fields])) {
      break;
    }
    ++fields;
    if (colon == std::string_view::npos) {
      break;
    }
    pos = colon + 1;
  }
  if (fields < identity.size()) {
    return false;
  }
  bool allFf = true;
  for (std::uint8_t b : identity) {
    allFf = allFf && b == 0xFF;
  }
  // Eight FF fields ask for an identity built from the MAC address, with FF FE in its middle:
  // 02:11:22:33:44:55 gives 02 11 22 FF FE 33 44 55.
  if (allFf) {
    identity = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
  }
  return true;
}

// A leap second falls at the end of a UTC day, so the flags are raised only from 12:00 UTC onward;
// at hour 11 both stay 0. If both status bits are set, bit 0 wins, so the two flags are never
// raised together.
LeapFlags leapFlags(std::uint32_t timeStatus, int utcHour) {
  const bool afternoon = utcHour > 11;
  if ((timeStatus & 0x1u) != 0 && afternoon) {
    return {0, 1};
  }
  if ((timeStatus & 0x2u) != 0 && afternoon) {
    return {1, 0};
  }
  return {0, 0};
}

int StartupModule::readInt(int id, int ind1, int ind2, int ind3, long* value, bool highPriority) {
  return readParamInt(params_, id, ind1, ind2, ind3, value, highPriority);
}

// Passes the UTC offset, its validity and the leap flags to the clock interface. The status word
// and the leap-second parameter are both required, and a failure of either returns -1 before
// anything is set.
int StartupModule::leapHandling() {
  std::uint32_t timeStatus = 0;
  long leapSeconds = 0;
  if (deps_.fpga.request(plat::fpga::kTimeStatus, &timeStatus) != 0 ||
      readInt(kParamLeapSeconds, 0, 0, 0, &leapSeconds) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setUtcOffset(static_cast<std::int16_t>(leapSeconds));
  // Hour 0 keeps both leap flags down, which is also the result when the time of day cannot be
  // read below.
  int hour = 0;
  if ((timeStatus & 0x3u) != 0) {
    // The hardware clock runs on the PTP timescale: UTC is its time less the leap seconds.
    plat::fpga::TimeOfDay now{};
    if (deps_.fpga.request(plat::fpga::kTimeOfDay, &now) == 0) {
      const std::int64_t utc = static_cast<std::int64_t>(now.seconds) - leapSeconds;
      // The remainder of a negative number is negative in C++, so a day is added and the remainder
      // taken again: -1 becomes 86399, hour 23. For 100000 seconds and 37 leap seconds it gives
      // 13563, which is 03:46:03.
      const std::int64_t ofDay = ((utc % 86400) + 86400) % 86400;
      hour = static_cast<int>(ofDay / 3600);
      gmTrace(shell_.debug != 0, "UTC Time: %02d:%02d:%02d\n", hour, static_cast<int>(ofDay / 60 % 60),
              static_cast<int>(ofDay % 60));
    }
  }
  PTP2_ClockItf_T_setUtcOffsetValid((timeStatus & 0x20u) != 0 ? 1 : 0);
  const LeapFlags flags = leapFlags(timeStatus, hour);
  PTP2_ClockItf_T_setLeap59(flags.leap59);
  PTP2_ClockItf_T_setLeap61(flags.leap61);
  return 0;
}

// Reads one parameter after another into v and applies it at once, returning -1 at the first
// mandatory read that fails; settings already applied are not rolled back. The order matters,
// because later steps use the card, engine, profile, VLAN mode and MAC address settled by earlier
// ones.
int StartupModule::PreParam() {
  const bool debug = shell_.debug != 0;
  long v = 0;
  // 1: the effective card index.
  if (readInt(kParamEffectiveCard, 0, 0, 0, &v) != 0) {
    std::fprintf(stderr, "PTP: First IState Parameter failed...\n");
    return -1;
  }
  state_.card = static_cast<std::uint16_t>(v);
  gmTrace(debug, "PreParam: Card Index: %d\n", state_.card);
  const int card = state_.card;
  const int engine = shell_.engine;
  // 2-3: extended mode, bonding, and the instance they give. A reflector build never runs the
  // engine's extended mode and does not read it.
  if constexpr (BuildTraits::kReflector) {
    // With extended mode forced to 0, instanceRule cannot return the refused outcome in this
    // build.
    v = 0;
  } else if (readInt(kParamExtendedMode, 0, 0, 0, &v) != 0) {
    return -1;
  }
  shell_.extendedMode = v == 1 ? 1 : 0;
  if (readInt(kParamPtpPort, 0, 0, 0, &v) != 0) {
    return -1;
  }
  // Port value 255 stands for bonding. On engine 0 instanceRule answers it with 255 for both the
  // interface and the alarm instance.
  state_.bonded = v == 255 ? 1 : 0;
  const Instance inst = instanceRule(shell_.engine, state_.bonded != 0, shell_.extendedMode != 0);
  // Only the refused outcome stops the start. The quiet one goes on with interface and alarm
  // instance 0, and for bonding PostParam later returns early.
  if (inst.outcome == InstanceOutcome::kRefused) {
    std::fprintf(stderr, "PTP: Error invalid case, Engine Extended mode and Bonding enabled! \n");
    return -1;
  }
  shell_.ethIface = inst.ethIface;
  shell_.alarmInstance = inst.alarmInstance;
  gmTrace(debug, "PreParam: Bond Enable: %s, Pkt Engine: %d, EthIface: %d\n", state_.bonded != 0 ? "TRUE" : "FALSE",
          engine, shell_.ethIface);
  // 4-5: active engine, standby.
  if (readInt(kParamActiveEngine, 0, engine, 0, &v) != 0) {
    return -1;
  }
  state_.activeEngine = static_cast<std::uint16_t>(v);
  if (readInt(kParamStandby, card, 0, 0, &v) != 0) {
    return -1;
  }
  // 1, 3 and 4 count as standby; any other value gives 0.
  shell_.standby = (v == 1 || v == 3 || v == 4) ? 1 : 0;
  // 6: profile, addressing and what follows from them.
  if (readProfile() != 0) {
    return -1;
  }
  // 8-9: hop limit, VLAN mode.
  if (readPort(kParamTtl, &v) != 0) {
    return -1;
  }
  deps_.stack.portStoreHopLimit(static_cast<std::uint8_t>(v));
  if (readPort(kParamVlanMode, &v) != 0) {
    return -1;
  }
  state_.vlanMode = v != 0 ? 1 : 0;
  deps_.stack.portSetVlanMode(state_.vlanMode);
  // 10: the interface table.
  if (readInterfaces() != 0) {
    return -1;
  }
  // 11: the interface's MAC address.
  if (getPtpIfaceMac(state_.vlanMode, state_.mac) < 0) {
    std::fprintf(stderr, "PTP: Getting ethernet interface mac failed...\n");
    return -1;
  }
  // 12: clock identity.
  std::string text;
  if (params_.get(kParamClockId, card, engine, 0, text, true) != 0) {
    return -1;
  }
  std::array<std::uint8_t, 8> identity{};
  if (!clockIdentityFromText(text, state_.mac, identity)) {
    return -1;
  }
  PTP2_ClockItf_T_setClockIdentity(identity.data());
  // Clients granted before the last change of the identity renew toward the one they knew.
  const std::optional<IdentityRecord> stored = deps_.identities.load(shell_.engine);
  const IdentityTurn turn = identityTurn(stored, identity);
  // The record is written only when it differs from the stored one. A failed write is just traced,
  // since this start already has its identity; the cost falls on the next start, which finds the
  // old record.
  if (stored != turn.store && !deps_.identities.store(shell_.engine, turn.store)) {
    gmTrace(debug, "PreParam: Can't keep the clock identity for the next start\n");
  }
  PTP2_ClockItf_T_setPreviousClockIdentity(turn.previous ? turn.previous->data() : nullptr);
  // 13-16: timescale, multicast client timeout, DSCP.
  if (readInt(kParamTimescale, 0, 0, 0, &v) != 0) {
    return -1;
  }
  // The parameter runs the other way round from the setter: 0 selects the PTP timescale and is
  // passed on as 1.
  PTP2_ClockItf_T_setPtpTimescale(v == 0 ? 1 : 0);
  gmTrace(debug, "PreParam: Timescale: %s\n", v == 0 ? "PTP" : "ARP");
  if (readPort(kParamMcastClientTimeout, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setMcastClientTimeout(static_cast<std::uint32_t>(v));
  if (readPort(kParamDscpState, &v) != 0) {
    return -1;
  }
  const bool diffServ = v != 0;
  if (readPort(kParamShiftedDscp, &v) != 0) {
    return -1;
  }
  // With the state switched off the DSCP is 0 whatever value is stored, though that value must
  // still be readable.
  PTP2_ClockItf_T_setDscp(diffServ ? static_cast<std::uint8_t>(v) : 0);
  // 17-19: load threshold, two-step, alternate master.
  if (readPort(kParamLoadThreshold, &v, false) != 0 ||
      PTP2_ClockItf_T_setLoadThreshold(static_cast<std::uint8_t>(v < 0 || v > 255 ? 0 : v)) == 0) {
    return -1;
  }
  if (readPort(kParamTwoStep, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setTwoStep(v != 0 ? 1 : 0);
  if (readPort(kParamAlternateMaster, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setAlternateMaster(v != 0 ? 1 : 0);
  // 20-23: the timing engine's state.
  if (readInt(kParamTodSource, 0, 0, 0, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setRefMode(v != 0 ? 1 : 0);
  if (readInt(kParamCurrentRef, 0, 0, 0, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setTimeSource(v != 0 ? PTP2_TIME_SOURCE_HAND_SET : PTP2_TIME_SOURCE_GPS);
  if (readInt(kParamRteLoopState, 0, 0, 0, &v) != 0) {
    std::fprintf(stderr, "PTP: RTE Loop parameter failed...\n");
    return -1;
  }
  PTP2_ClockItf_T_setSystemMode(static_cast<std::uint8_t>(v));
  if (readInt(kParamHoldoverTime, 0, 0, 0, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setHoldoverSeconds(static_cast<std::uint32_t>(v));
  // 24: oscillator.
  if (readInt(kParamOscillatorType, 0, 0, 0, &v) != 0) {
    return -1;
  }
  // Just types 1 and 2 are accepted. Once the type has passed, the result of loading its table is
  // not checked.
  if (v != 1 && v != 2) {
    gmTrace(debug, "PreParam: Unknown Oscillator Type: %ld\n", v);
    return -1;
  }
  PTP2_ClockItf_T_setOscillatorType(static_cast<std::uint8_t>(v));
  (void)PTP2_ClockItf_T_loadOscillatorTable(static_cast<std::uint8_t>(v));
  PTP2_ClockItf_T_setAccuracyOption(0);
  // 25-26: SSM option, output PQL.
  if (readInt(kParamSsmOption, 0, 0, 0, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setSsmOption(static_cast<std::uint8_t>(v));
  if (readInt(kParamOutputPql, 0, 0, 0, &v, false) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setPql(static_cast<std::uint8_t>(v));
  // 27: leap second.
  if (leapHandling() != 0) {
    return -1;
  }
  // 28-29: time questionable, time valid.
  if (readInt(kParamTimeQuestionable, 0, 0, 0, &v) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setTimeQuestionable(static_cast<std::uint8_t>(v));
  if (readInt(kParamTimeValid, 0, 0, 0, &v, false) != 0) {
    return -1;
  }
  PTP2_ClockItf_T_setTimeValid(static_cast<std::uint8_t>(v));
  // 30: the dispatcher's semaphore and the engine environment.
  if (!shell_.dispatcherSemaphoreCreated) {
    Semaphore_create(&shell_.dispatcherSemaphore, 0, 0xFFFF);
    shell_.dispatcherSemaphoreCreated = true;
  }
  // From here on the settings go to api_; the PTP2_Api_ setters in this method all follow this
  // call.
  PTP2_Api_start(&api_, 1);
  // 31-43: the engine's settings.
  if (readPort(kParamPtpState, &v) != 0) {
    return -1;
  }
  state_.ptpEnabled = v != 0 ? 1 : 0;
  (void)PTP2_Api_enablePort(&api_, state_.ptpEnabled);
  gmTrace(debug, "PreParam: PTP Engine Enabled: %s\n", state_.ptpEnabled != 0 ? "TRUE" : "FALSE");
  if (readPort(kParamUnicastNegotiation, &v) != 0) {
    return -1;
  }
  (void)PTP2_Api_setAutoNegotiation(&api_, v != 0 ? 1 : 0);
  if (readPort(kParamDomain, &v) != 0) {
    return -1;
  }
  // The profile restricts the domain: 44 to 63 for profile 6, and 4 to 23 for profile 3 below. A
  // stored value outside the range ends the start instead of being clamped, so 24 fails under
  // profile 3.
  if (state_.profile == 6 && (v < 44 || v > 63)) {
    gmTrace(debug, "PreParam: Istate Domain %ld is outside profile range. \n", v);
    return -1;
  }
  if (state_.profile == 3 && (v < 4 || v > 23)) {
    gmTrace(debug, "PreParam: Istate Domain %ld is outside profile range.\n", v);
    return -1;
  }
  (void)PTP2_Api_setDomain(&api_, static_cast<std::uint8_t>(v));
  if (readPort(kParamPriority1, &v) != 0) {
    return -1;
  }
  if (state_.profile == 6 && v != 128) {
    gmTrace(debug, "PreParam: Istate Priority_1 %ld is outside profile range. \n", v);
    return -1;
  }
  (void)PTP2_Api_setPriority1(&api_, static_cast<std::uint8_t>(v));
  if (readPort(kParamPriority2, &v) != 0) {
    return -1;
  }
  (void)PTP2_Api_setPriority2(&api_, static_cast<std::uint8_t>(v));
  if (readPort(kParamMaxClients, &v) != 0) {
    return -1;
  }
  (void)PTP2_Api_setMaxClients(&api_, static_cast<std::uint32_t>(v));
  if (readInt(kParamPacketRate, 0, 0, 0, &v) != 0) {
    return -1;
  }
  (void)PTP2_Api_setMaxPackets(&api_, static_cast<std::uint32_t>(v));
  // The limits go through a signed byte because PTP gives message intervals as powers of two: -4
  // is a sixteenth of a second.
  const struct {
    int param;
    std::uint8_t msgType;
  } limits[] = {{kParamAnnounceLimit, kMsgAnnounce}, {kParamSyncLimit, kMsgSync}, {kParamDelayLimit, kMsgDelayResp}};
  for (const auto& l : limits) {
    if (readPort(l.param, &v) != 0) {
      return -1;
    }
    (void)PTP2_Api_setIntervalLimit(&api_, l.msgType, static_cast<std::int8_t>(v));
  }
  if (readPort(kParamLeaseDuration, &v) != 0) {
    return -1;
  }
  // A single stored lease duration serves as the limit for all three message types.
  for (std::uint8_t type : {kMsgAnnounce, kMsgSync, kMsgDelayResp}) {
    (void)PTP2_Api_setDurationLimit(&api_, type, static_cast<std::uint32_t>(v));
  }
  if (readPort(kParamLeaseExtension, &v) != 0) {
    return -1;
  }
  (void)PTP2_Api_setDurationExtension(&api_, static_cast<std::uint32_t>(v));
  if (readPort(kParamMgmtAddrMode, &v) != 0) {
    return -1;
  }
  (void)PTP2_Api_setMgmtAddrMode(&api_, static_cast<std::uint8_t>(v));
  // 44-45: per-state overrides.
  std::array<std::uint8_t, PTP2_OVERRIDE_SLOTS> states{};
  for (unsigned slot = 0; slot < PTP2_OVERRIDE_SLOTS; ++slot) {
    if (readInt(kParamOverrideState, card, engine, static_cast<int>(slot), &v) != 0) {
      return -1;
    }
    states[slot] = static_cast<std::uint8_t>(v != 0 ? 1 : 0);
    gmTrace(debug, "PreParam: Override %s Clock State: %s\n", kOverrideNames[slot], v != 0 ? "ON" : "OFF");
  }
  PTP2_ClockItf_T_setOverrideStates(states.data());
  for (unsigned slot = 0; slot < PTP2_OVERRIDE_SLOTS; ++slot) {
    if (params_.get(kParamOverrideItems, card, engine, static_cast<int>(slot), text, true) != 0) {
      return -1;
    }
    // The zeros matter because the result of sscanf is not checked: a short text such as "6,33"
    // sets the class to 6 and the accuracy to 33 and leaves the other six fields at 0.
    int f[8] = {};
    (void)std::sscanf(text.c_str(), "%d,%d,%d,%d,%d,%d,%d,%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]);
    ClockOverrideParams record{};
    record.clockClass = static_cast<std::uint8_t>(f[0]);
    record.clockAccuracy = static_cast<std::uint8_t>(f[1]);
    record.offsetScaledLogVariance = static_cast<std::uint16_t>(f[2]);
    record.timeSource = static_cast<std::uint8_t>(f[3]);
    record.frequencyTraceable = static_cast<std::uint8_t>(f[4]);
    record.timeTraceable = static_cast<std::uint8_t>(f[5]);
    record.ptpTimescale = static_cast<std::uint8_t>(f[6]);
    record.currentUtcOffsetValid = static_cast<std::uint8_t>(f[7]);
    PTP2_ClockItf_T_setOverrideParams(static_cast<std::uint8_t>(slot), &record);
    gmTrace(debug, "PreParam: Override %s Clock Parameter: %s\n", kOverrideNames[slot], text.c_str());
  }
  // 46-47: link speed, interface-rate TLV.
  if (readPort(kParamLinkSpeed, &v) != 0) {
    return -1;
  }
  setEthLinkSpeed(static_cast<std::uint8_t>(v));
  if (readPort(kParamRateTlv, &v) != 0) {
    return -1;
  }
  setIfaceRateTLVEnable(static_cast<std::uint8_t>(v));
  if (readBuildSettings() != 0) {
    return -1;
  }
  // 48.
  PTP2_ClockItf_T_applySystemMode();
  clearClientAlarms();
  return 0;
}

// Without VLAN mode the interface is the one in row 1. With it, the first row from kFirstVlanRow
// on that has a non-empty name is taken. Returns -1 when no name or no MAC address is found,
// leaving ptpIfaceName as it was.
int StartupModule::getPtpIfaceMac(std::uint8_t vlanMode, std::array<std::uint8_t, 6>& mac) {
  std::array<char, 16> wanted{};
  bool have = false;
  if (vlanMode == 0) {
    have = ifaceName(1, wanted) == 0;
  } else {
    // have ends the loop, so wanted keeps the name of the first match.
    for (std::uint16_t row = kFirstVlanRow; row < ifaceRows() && !have; ++row) {
      have = ifaceName(row, wanted) == 0 && wanted[0] != '\0';
    }
  }
  if (!have) {
    return -1;
  }
  bool found = links_.interfaceMac(wanted.data(), mac) == 0;
  // In VLAN mode a second try uses the name as changed by baseIfaceName. wanted is overwritten, so
  // it is this second name that ends up in state_.ptpIfaceName when the retry succeeds.
  if (!found && vlanMode != 0) {
    (void)baseIfaceName(wanted);
    found = links_.interfaceMac(wanted.data(), mac) == 0;
  }
  if (!found) {
    return -1;
  }
  state_.ptpIfaceName = wanted;
  gmTrace(shell_.debug != 0, "Interface: %s MAC: %02x:%02x:%02x:%02x:%02x:%02x\n", wanted.data(), mac[0], mac[1],
          mac[2], mac[3], mac[4], mac[5]);
  return 0;
}

// Resets the raised flags and sends a clearing event for each instance this process may have
// raised, so both sides start out agreeing that no alarm is active. The events are sent whether or
// not an alarm was up.
void StartupModule::clearClientAlarms() {
  housekeeping_.loadAlarmRaised = 0;
  housekeeping_.clientLimitAlarmRaised = 0;
  const auto clear = [this](std::uint32_t id, std::uint32_t instance) {
    (void)deps_.alarms.sendEvent(id, instance, 0, 0);
  };
  switch (shell_.alarmInstance) {
    case 1:
      clear(42, 1);
      clear(41, 1);
      // Static client alarms of instance 1 are numbered 10 to 19, the row plus 10 used by
      // raiseStaticClientAlarm; the other instances use the row itself.
      for (std::uint32_t i = 10; i <= 19; ++i) {
        clear(kAlarmStaticClientUnreachable, i);
      }
      break;
    case 0:
      // Instance 0 also clears 255, the number instanceRule gives to a bonded engine 0.
      for (std::uint32_t i : {0u, 255u}) {
        clear(42, i);
        clear(41, i);
      }
      for (std::uint32_t i = 0; i <= 9; ++i) {
        clear(kAlarmStaticClientUnreachable, i);
      }
      break;
    // Reached with alarm instance 255 under bonding; it clears the numbers of both engines.
    default:
      for (std::uint32_t i : {0u, 1u, 255u}) {
        clear(42, i);
        clear(41, i);
      }
      for (std::uint32_t i = 0; i <= 19; ++i) {
        clear(kAlarmStaticClientUnreachable, i);
      }
      break;
  }
}

// Needs a completed PreParam, since the card, bonding, standby and active engine it uses are set
// there.
int StartupModule::PostParam() {
  const bool debug = shell_.debug != 0;
  // Under bonding engine 1 stays quiet: negotiation is switched off, the packet engine is not
  // started, and the result is still success.
  if (state_.bonded != 0 && shell_.engine == 1) {
    gmTrace(debug, "PostParam: Bonding mode and Pkt Engine one---Do nothing");
    (void)PTP2_Api_setAutoNegotiation(&api_, 0);
    return 0;
  }
  long v = 0;
  if (readPort(kParamMcastAnnounceTimeout, &v) != 0) {
    return -1;
  }
  state_.mcastAnnounceTimeout = static_cast<std::uint8_t>(v);
  (void)PTP2_Api_refreshTimeProperties(&api_, 0);
  (void)PTP2_Api_refreshDataSets(&api_);
  if (startPacketEngine() != 0) {
    (void)deps_.engine.stop();
    gmTrace(debug, "PostParam: Packet engine failure");
    return -1;
  }
  if (readInt(kParamDither, state_.card, 0, 0, &v) != 0) {
    return -1;
  }
  (void)PTP2_Api_setDithering(&api_, v != 0 ? 1 : 0);
  gmTrace(debug, "PostParam: Dither value: %ld\n", v);
  (void)deps_.engine.setResponseLimit(0);
  if (state_.bonded != 0) {
    (void)PTP2_Api_setActiveEngine(&api_, state_.activeEngine);
  }
  // A standby unit has its packet engine started but paused, and gets no static clients here.
  if (shell_.standby == 0) {
    gmTrace(debug, "PostParam: Adding static clients");
    return PostParam_addClients(1);
  }
  return deps_.engine.pause();
}

void StartupModule::setJumboPktEnable(std::uint8_t on) {
  // An unchanged value returns early and spares the template update.
  if (on == state_.jumboPkt) {
    return;
  }
  state_.jumboPkt = on;
  // The flag goes into the shared environment first, because the template values below are taken
  // from that same environment.
  api_.env.share->jumboPkt.store(on);
  (void)deps_.engine.updateTemplate(0, templateValues(api_.env));
}

void StartupModule::raiseStaticClientAlarm(int row, std::uint32_t value) {
  // Row 3 reports as instance 13 when the alarm instance is 1, and as 3 otherwise. This keeps the
  // two engines' alarms apart and must match the ranges in clearClientAlarms.
  const std::uint32_t instance = static_cast<std::uint32_t>(shell_.alarmInstance == 1 ? row + 10 : row);
  (void)deps_.alarms.sendEvent(kAlarmStaticClientUnreachable, instance, 1, value);
}

// Works in two stages: first each row is read, checked and registered, then the announce, sync and
// delay grants are issued for the rows that have them enabled. An unsuitable client gets a log
// line and an alarm and the loop moves on; a failed parameter read or a stop request during the
// first stage returns -1.
int StartupModule::addStaticClients() {
  const bool debug = shell_.debug != 0;
  const int card = state_.card;
  const int engine = shell_.engine;
  // Kept for the whole method, because the grant passes need the identity, address and alarm value
  // read in the first loop.
  std::array<StaticClient, kStaticClientRows> rows{};
  for (int r = 0; r < kStaticClientRows; ++r) {
    StaticClient& c = rows[static_cast<std::size_t>(r)];
    const int rc = readStaticClient(r, c);
    if (rc < 0) {
      return -1;
    }
    if (rc == 1 && c.refusal != nullptr) {
      plat::log_msg(LOG_ERR, "PTP: Warning can't add %s client. %s", c.address.c_str(), c.refusal);
      // A client already in the list is not registered again, but its grants below are still
      // issued.
      raiseStaticClientAlarm(r, c.alarmValue);
    } else if (rc == 1 && !(c.addressValid && links_.isAddressInClientList(c.value))) {
      long vlanId = 0;
      bool vlanValid = true;
      // The VLAN is read only in VLAN mode; otherwise the id stays 0 and is used that way for the
      // interface lookup and the command.
      if (state_.vlanMode != 0 && readStaticVlan(r, vlanId, vlanValid) != 0) {
        return -1;
      }
      gmTrace(debug, "PostParam: Add Static Client IP: %s with vlan ID: %ld ", c.address.c_str(), vlanId);
      std::uint16_t slot = 0;
      if (!c.identityValid || !vlanValid) {
        plat::log_msg(LOG_ERR, "PTP: Warning can't add %s client. Client configuration is not valid!",
                      c.address.c_str());
        raiseStaticClientAlarm(r, c.alarmValue);
      } else if (c.addressValid && findIfaceByVlan(static_cast<std::uint16_t>(vlanId), &slot) != 0) {
        plat::log_msg(LOG_ERR, "PTP: Warning can't add %s client. Client is unreachable on this ethernet interface!",
                      c.address.c_str());
        raiseStaticClientAlarm(r, c.alarmValue);
      } else if (!c.addressValid || links_.checkClientReachable(slot, c.value, 300) != 0) {
        plat::log_msg(LOG_ERR, "PTP: Warning can't add %s client. Client is unreachable!", c.address.c_str());
        raiseStaticClientAlarm(r, c.alarmValue);
      } else {
        (void)links_.injectCommandLine("s " + c.identity + " a " + c.addressLine + " v " + std::to_string(vlanId) +
                                       " n");
        gmTrace(debug, "Passed ");
        state_.refreshPending = 1;
      }
    }
    // Tested after every row, so a stop request does not have to wait for the remaining clients to
    // be checked.
    if (shell_.stop.load() != 0) {
      return -1;
    }
  }
  // Ten years of 365 days: static grants do not expire in practice.
  constexpr const char* kStaticLease = " 315360000";
  const struct {
    const char* kind;
    int param;
  } passes[] = {{" a s ", kParamUnicastAnnounceIntv},
                {" s s ", kParamUnicastSyncIntv},
                {" d s ", kParamUnicastDelayIntv}};
  // All rows get their announce grant first, then sync, then delay. With interval 1 the first pass
  // sends "u", the identity, "a s 1" and the lease time.
  for (const auto& pass : passes) {
    for (int r = 0; r < kStaticClientRows; ++r) {
      const StaticClient& c = rows[static_cast<std::size_t>(r)];
      long on = 0;
      if (readInt(kParamUnicastState, card, engine, r, &on) != 0) {
        return -1;
      }
      // A disabled row is left before its interval is read, so a bad interval there raises no
      // alarm.
      if (on == 0) {
        continue;
      }
      std::string text;
      if (params_.get(pass.param, card, engine, r, text, true) != 0) {
        return -1;
      }
      if (!c.identityValid) {
        continue;  // its alarm is raised
      }
      std::string interval;
      // Skips just this one grant; the client's other message types are still tried in their own
      // passes.
      if (!staticInterval(text, interval)) {
        plat::log_msg(LOG_ERR, "PTP: Warning can't grant %s client. Message interval is not valid!", c.address.c_str());
        raiseStaticClientAlarm(r, c.alarmValue);
        continue;
      }
      (void)links_.injectCommandLine("u " + c.identity + pass.kind + interval + kStaticLease);
    }
  }
  return 0;
}

}  // namespace ptpgm
