/*
 * Turns the configured parameters into a running probe. PreParam comes first: it reads the
 * parameters into the shared context, clock data and interface table, sets up the protocol engine
 * and clears old alarms. PostParam then starts the packet engine from those values and either
 * pauses it for a standby card or releases it and asks the grandmaster for a session.
 * requestUnicastFromMaster, which can also be called later, reads the session's parameters and
 * injects them as two command lines. A failed read in PreParam returns -1 at once and leaves what
 * was already set in place.
 */
#include "probe/startup.h"

#include <arpa/inet.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <type_traits>

#include "daemon_params.h"
#include "platform/clock.h"
#include "probe/gm_address.h"
#include "probe_build_traits.h"

namespace probe {

namespace {

// Parameter numbers. Their indexes differ: kEffectiveCardId is read at 0, 0 because the slot comes
// out of it, kActiveEngine at 0 and the instance, kDither at the slot and 0, the others in this
// list at slot and instance.
constexpr int kEffectiveCardId = 1057;
constexpr int kActiveEngine = 1058;
constexpr int kProbeProfile = 1102;
constexpr int kG8275MulticastAddress = 1149;
constexpr int kFlowControl = 1093;
constexpr int kMonitorState = 1156;
constexpr int kMonitorThreshold = 1157;
constexpr int kVlanMode = 1009;
constexpr int kClockId = 1025;
constexpr int kPtpState = 1022;
constexpr int kDscpState = 1030;
constexpr int kShiftedDscp = 1096;
constexpr int kDomain = 1028;
constexpr int kDither = 1088;
constexpr int kGmIp = 1068;
constexpr int kGmClockId = 1069;
constexpr int kProbeInterval = 1070;
constexpr int kProbeDuration = 1071;
constexpr int kPaddedFrame = 1158;

constexpr int kProfileG8275_1 = 5;
// Indexed by the profile number without a range check. PreParam reaches that lookup in the layer-2
// builds alone, after refusing every profile but 5 and detail::kProfileEthernetDefault.
constexpr const char* kProfileNames[] = {"IPv4-Telecom-2008", "IPv4-Default",     "IPv4-Multicast-Hybrid",
                                         "ITU G.8265.1",      "Ethernet-Default", "ITU G.8275.1"};
constexpr const char* kAddressingNames[] = {"Unicast", "Multicast", "Hybrid"};
// 30 years of 365 days: 30 * 365 * 86400 seconds. It makes a session practically endless.
constexpr std::uint32_t kRequestDuration = 946080000;
constexpr int kLayer2HopLimit = 16;
constexpr int kIpHopLimit = 64;

// The IP probes' profiles by index; only 0, 3 and 6 run in unicast mode.
constexpr const char* kIpProfileNames[] = {"IPv4-Telecom-2008", "IPv4-Default", "IPv4-Multicast-Hybrid", "ITU G.8265.1",
                                           "Ethernet-Default",  "ITU G.8275.1", "ITU G.8275.2"};

// Called just in builds that take the mode from the profile; the attribute stops the others from
// warning about an unused function.
[[maybe_unused]] std::string ipProfileName(long profile) {
  // The number comes straight from a parameter, so both ends are checked before it is used as an
  // index; 7 gives "Unknown (7)".
  if (profile >= 0 && profile < static_cast<long>(std::size(kIpProfileNames))) {
    return kIpProfileNames[profile];
  }
  char text[32];
  std::snprintf(text, sizeof text, "Unknown (%ld)", profile);
  return text;
}

// Numbers outside the name table count as multicast too, for example 9.
[[maybe_unused]] bool isMulticastProfile(long profile) { return profile != 0 && profile != 3 && profile != 6; }

// A clock identity as the command line carries it: exactly eight ':'-separated fields of one or
// two hexadecimal digits. Fewer fields give kTooShort.
enum class ClockIdText : std::uint8_t { kOk, kTooShort, kInvalid };
ClockIdText parseStrictClockIdentity(const std::string& text, std::uint8_t (&out)[8]) {
  std::size_t start = 0;
  for (int i = 0; i < 8; ++i) {
    if (start > text.size()) {
      return ClockIdText::kTooShort;
    }
    const std::size_t colon = text.find(':', start);
    const std::size_t end = colon == std::string::npos ? text.size() : colon;
    const std::size_t width = end - start;
    // The first seven fields must end in a colon and the eighth must not. "00:01" runs out of
    // colons at its second field and is too short; nine fields leave a colon after the eighth and
    // are invalid, as is an empty field in the middle.
    if (width < 1 || width > 2 || (i < 7) != (colon != std::string::npos)) {
      return colon == std::string::npos && i < 7 ? ClockIdText::kTooShort : ClockIdText::kInvalid;
    }
    unsigned value = 0;
    for (std::size_t k = start; k < end; ++k) {
      const char c = text[k];
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
        return ClockIdText::kInvalid;
      }
      // Builds the value digit by digit: "1F" gives 1 * 16 + 15 = 31. With at most two digits it
      // cannot exceed 255, so the narrowing below loses nothing.
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) != 0
                                                     ? c - '0'
                                                     : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    }
    // Fields are stored as they are parsed, so after any result but kOk the array may be partly
    // written and must not be used.
    out[i] = static_cast<std::uint8_t>(value);
    start = end + 1;
  }
  return ClockIdText::kOk;
}

// A duration in seconds as text: decimal digits only.
bool parseDuration(const std::string& text, std::uint32_t* out) {
  // The largest 32-bit value, 4294967295, has ten digits. The limit also keeps the 64-bit sum from
  // overflowing, at the price of refusing longer texts padded with zeros.
  if (text.empty() || text.size() > 10) {
    return false;
  }
  std::uint64_t v = 0;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too much: 4294967296 is refused here. The output is written on success
  // alone.
  if (v > UINT32_MAX) {
    return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// The grandmaster's clock identity as the IMC configures it goes into a command line: only
// hexadecimal digits and ':' may travel there.
bool isClockIdentityText(const std::string& text) {
  // This checks the characters, not the form: "AB" or "::" pass as well. An empty text is refused
  // because it would shift the arguments of the command.
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':') {
      return false;
    }
  }
  return true;
}

// A log interval as text: an optional sign and decimal digits.
bool parseInterval(const std::string& text, long* out) {
  const char* p = text.c_str();
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  // Refuses a text without digits, one with anything after the number, and values outside the
  // signed 8-bit range. A number too long for strtol comes back as the limit of long and fails the
  // same range check.
  if (end == p || *end != '\0' || v < -128 || v > 127) {
    return false;
  }
  *out = v;
  return true;
}

// The interface selection of the table (the IPv6 table also gives its "ProbeIP" line).
template <typename Table>
int selectInterface(Table& table, ParamSource& params, int selector, int slot, int inst, bool vlanMode, bool debug,
                    std::string& probeIpLine) {
  // With the IPv4 and layer-2 tables the line stays empty, which PreParam takes as nothing to
  // report.
  if constexpr (std::is_same_v<Table, ProbeIfaceTable6>) {
    return table.selectProbeInterface(params, selector, slot, inst, vlanMode, debug, &probeIpLine);
  } else {
    (void)probeIpLine;
    return table.selectProbeInterface(params, selector, slot, inst, vlanMode, debug);
  }
}

// The grandmaster's address kept in row 0 of the IPv6 table, as text: 0 or -1.
template <typename Table>
int grandmasterOfTable(const Table& table, std::string& text) {
  if constexpr (std::is_same_v<Table, ProbeIfaceTable6>) {
    Ipv6Bytes grandmaster{};
    if (table.getIfaceGmIpv6Addr(0, grandmaster) != 0) {
      return -1;
    }
    text = ipv6Text(grandmaster);
    return 0;
  } else {
    (void)table;
    (void)text;
    // Other tables keep no grandmaster. readIpSession calls this in the IPv6 build alone; the
    // branch exists so that the call compiles everywhere.
    return -1;
  }
}

}  // namespace

// The interval is the base-2 logarithm of the seconds between packets, so -4 gives 16 packets a
// second and -7 gives 128. Zero, positive values and anything below -7 give 1.
std::uint32_t logIntervalToPacketRate(int logInterval) {
  if (logInterval >= -7 && logInterval <= -1) {
    return 1u << -logInterval;
  }
  return 1;
}

// The lenient counterpart of parseStrictClockIdentity, for the probe's own identity. A field
// without hexadecimal digits reads as 0, a longer one keeps its low byte ("1FF" gives FF), and
// anything after the eighth field is ignored. Fewer than eight fields fail and leave the output
// untouched.
bool parseClockIdentity(const std::string& text, std::uint8_t (&out)[8]) {
  std::uint8_t bytes[8];
  std::size_t start = 0;
  for (int i = 0; i < 8; ++i) {
    if (start > text.size()) {
      return false;
    }
    std::size_t colon = text.find(':', start);
    const std::string field = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    bytes[i] = static_cast<std::uint8_t>(std::strtoul(field.c_str(), nullptr, 16));
    // One past the end marks that no field is left, so the next round fails. For "1:2" the second
    // field sets start to 4, which is beyond the size 3. A trailing colon instead leaves start at
    // the size and gives one more, empty field.
    start = colon == std::string::npos ? text.size() + 1 : colon + 1;
  }
  std::memcpy(out, bytes, 8);
  return true;
}

int ProbeStartup::read(int id, int i1, int i2, long* value, bool highPriority) {
  return readParamInt(params_, id, i1, i2, 0, value, highPriority);
}

// The gate governs the report alone; in debug mode the line is printed either way.
void ProbeStartup::sendInfoLine(const std::string& line, bool gate) {
  if (ctx_.debug) {
    std::printf("%s", line.c_str());
  }
  if (gate) {
    report_.sendReportLine(line);
  }
}

// The order of the reads matters: the slot comes first because most later reads are indexed by it,
// and the interface table must be filled before the hardware address is looked up in it.
int ProbeStartup::PreParam() {
  system_.storeHopLimit(BuildTraits::kModeFromProfile ? kIpHopLimit : kLayer2HopLimit);
  long v = 0;
  if (read(kEffectiveCardId, 0, 0, &v) != 0) {
    std::fprintf(stderr, "#PTP: First IState Parameter failed...\n");
    return -1;
  }
  // Any positive value selects slot 1; zero and negative values select slot 0.
  ctx_.cardSlot = v > 0 ? 1 : 0;
  const int slot = ctx_.cardSlot;
  const int inst = ctx_.instance;
  if (read(detail::kPtpPort, 0, 0, &v) != 0) {
    return -1;
  }
  ctx_.bonded = v == 255;
  int selector = 0;
  // Bonded, instance 0 uses socket port 255 and instance 1 uses 3, while both select interface 255
  // and report alarms as 255. Otherwise each instance has its own: instance 1 gets port 3,
  // selector 3 and alarm instance 1.
  if (ctx_.bonded) {
    ctx_.socketPort = inst == 0 ? 255 : 3;
    selector = 255;
    ctx_.alarmInstance = 255;
  } else {
    ctx_.socketPort = inst == 0 ? 2 : 3;
    selector = inst == 0 ? 2 : 3;
    ctx_.alarmInstance = static_cast<std::uint8_t>(inst);
  }
  if (read(kActiveEngine, 0, inst, &v) != 0) {
    return -1;
  }
  ctx_.activeEngine = static_cast<std::uint16_t>(v);
  if (read(detail::kIocStandby, slot, 0, &v) != 0) {
    return -1;
  }
  // Three values of the parameter mean standby; any other makes the card active.
  ctx_.standby = v == 1 || v == 3 || v == 4 ? 1 : 0;
  long profile = 0;
  if (read(kProbeProfile, slot, inst, &profile, true) != 0) {
    return -1;
  }
  std::uint8_t mcastIndex = 0;
  if constexpr (BuildTraits::kModeFromProfile) {
    // In this build the profile byte is a mere flag: profile 1 stores 1 for multicast, profile 6
    // stores 0 for unicast. readIpSession relies on that.
    clock_.profile = isMulticastProfile(profile) ? 1 : 0;
    if (ctx_.debug) {
      std::printf("PreParam: Profile: %s\n", ipProfileName(profile).c_str());
    }
  } else if (profile == kProfileG8275_1) {
    if (read(kG8275MulticastAddress, slot, inst, &v, true) != 0) {
      return -1;
    }
    // The parameter counts from 1, the clock data from 0: 1 becomes index 0 and 2 becomes index 1.
    // Other values stop the start-up.
    if (v != 1 && v != 2) {
      if (ctx_.debug) {
        std::printf("PreParam: Error getting multicast address index = %d\n", static_cast<int>(v));
      }
      return -1;
    }
    mcastIndex = v == 2 ? 1 : 0;
  } else if (profile != detail::kProfileEthernetDefault) {
    if (ctx_.debug) {
      std::printf("PreParam: Error, incorrect ptp profile. Profile = %d\n", static_cast<int>(profile));
    }
    return -1;
  }
  clock_.mcastAddrIndex = mcastIndex;
  if constexpr (!BuildTraits::kModeFromProfile) {
    // Here the byte keeps the real profile number, which readLayer2Session compares with 5.
    clock_.profile = static_cast<std::uint8_t>(profile);
    clock_.addressingMode = 1;
    if (ctx_.debug) {
      std::printf("PreParam: Profile: %s\n", kProfileNames[profile]);
      std::printf("PreParam: Addressing: %s\n", kAddressingNames[1]);
    }
  }
  if (read(kFlowControl, slot, inst, &v) != 0) {
    return -1;
  }
  if constexpr (BuildTraits::kPerSecondSamples) {
    // Value 1 lets the forward lines go and 2 the backward ones, never both; debug mode turns both
    // on.
    ctx_.forwardRecords = ctx_.debug || v == 1;
    ctx_.backwardRecords = ctx_.debug || v == 2;
    if (read(kMonitorState, slot, inst, &v) != 0) {
      return -1;
    }
    ctx_.monitorOn = ctx_.debug || v != 0;
    // The threshold is read for a running monitor alone. With the monitor off the backward lines
    // are switched off as well, so flow control 2 then yields no per-packet lines at all.
    if (ctx_.monitorOn) {
      if (read(kMonitorThreshold, slot, inst, &v) != 0) {
        return -1;
      }
      clock_.monitorThreshold = static_cast<std::uint32_t>(v);
    } else {
      ctx_.backwardRecords = false;
    }
  } else {
    // Without the per-second measurement the flow control is one switch: any non-zero value lets
    // both kinds of per-packet lines, the information lines and the session go.
    ctx_.forwardRecords = ctx_.debug || v != 0;
    ctx_.backwardRecords = ctx_.forwardRecords;
    ctx_.monitorOn = false;
  }
  if (read(kVlanMode, slot, inst, &v) != 0) {
    return -1;
  }
  ctx_.vlanMode = v != 0;
  system_.setVlanMode(ctx_.vlanMode);
  std::string probeIpLine;
  if (selectInterface(table_, params_, selector, slot, inst, ctx_.vlanMode, ctx_.debug, probeIpLine) < 0) {
    if (ctx_.debug) {
      std::printf("#PreParam: Initializing VLAN List returned error!!!");
    }
    return -1;
  }
  if (!probeIpLine.empty()) {
    // A standby card reports nothing, and neither does a probe with both kinds of records switched
    // off; the clock identity line below has the same gate.
    sendInfoLine(probeIpLine, ctx_.standby == 0 && (ctx_.forwardRecords || ctx_.backwardRecords));
  }
  std::uint8_t mac[6] = {};
  // The lookup takes the interface name from table_, so it has to follow selectInterface.
  if (system_.getPtpIfaceMac(table_, ctx_.vlanMode, mac) < 0) {
    std::fprintf(stderr, "PTP: Getting ethernet interface mac failed...\n");
    return -1;
  }
  std::string text;
  std::uint8_t id[8];
  if (params_.get(kClockId, slot, inst, 0, text, false) != 0 || !parseClockIdentity(text, id)) {
    return -1;
  }
  static constexpr std::uint8_t kAllOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // All ones stand for "derive it from the hardware address". FF FE goes between the two halves:
  // 00:01:02:03:04:05 becomes 00:01:02:FF:FE:03:04:05. No bit of the address is inverted.
  if (std::memcmp(id, kAllOnes, 8) == 0) {
    const std::uint8_t fromMac[8] = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
    std::memcpy(id, fromMac, 8);
  }
  std::memcpy(clock_.clockIdentity, id, 8);
  char line[96];
  std::snprintf(line, sizeof line, "M,,,,,,,INFO: ProbeClockID %02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X,\n", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
  sendInfoLine(line, ctx_.standby == 0 && (ctx_.forwardRecords || ctx_.backwardRecords));
  if (read(kPtpState, slot, inst, &v) != 0) {
    return -1;
  }
  ctx_.ptpEnabled = v != 0;
  long dscpState = 0;
  long dscp = 0;
  // Both are read even if the first says off, so an unreadable DSCP value stops the start-up in
  // either case. With the state off the clock gets 0.
  if (read(kDscpState, slot, inst, &dscpState) != 0 || read(kShiftedDscp, slot, inst, &dscp) != 0) {
    return -1;
  }
  clock_.dscp = dscpState != 0 ? static_cast<std::uint8_t>(dscp) : 0;
  const std::uint8_t enabled = ctx_.ptpEnabled ? 1 : 0;
  // The engine is started before its port is configured. Port, link state and the per-port switch
  // all follow the one enabled flag, so a disabled probe is still set up but stays quiet.
  PTP2_Api_start(&api_, 1);
  PTP2_Api_enablePort(&api_, enabled);
  PTP2_Api_setPortEnabled(&api_, 1, enabled);
  PTP2_Api_setLinkState(&api_, 1, enabled);
  // The probe measures against a grandmaster and must not become a master itself.
  PTP2_Api_setSlaveOnly(&api_, 1);
  long domain = 0;
  if (read(kDomain, slot, inst, &domain) != 0) {
    return -1;
  }
  // G.8275.1 uses domains 24 to 43; a value outside, such as 0, is replaced by 24 rather than
  // refused.
  if (!BuildTraits::kModeFromProfile && profile == kProfileG8275_1 && (domain < 24 || domain > 43)) {
    domain = 24;
  }
  PTP2_Api_setDomain(&api_, static_cast<std::uint8_t>(domain));
  if constexpr (BuildTraits::kModeFromProfile && BuildTraits::kPaddedFrameParameter) {
    if (read(kPaddedFrame, slot, inst, &v) != 0) {
      return -1;
    }
    ctx_.paddedFrames = v != 0;
    if (ctx_.debug) {
      std::printf("PreParm: Unicast Turbo Mode: %s\n", ctx_.paddedFrames ? "TRUE" : "FALSE");
    }
  }
  // Alarms a previous run may have left: the load alarms 42 and 43, and the time-error alarm 82
  // of the per-second measurement where the build has one.
  static constexpr int kMeasuredAlarms[] = {82, 42};
  static constexpr int kLoadAlarms[] = {42};
  const std::span<const int> portAlarms =
      BuildTraits::kPerSecondSamples ? std::span<const int>(kMeasuredAlarms) : std::span<const int>(kLoadAlarms);
  // Each instance clears what it may have raised itself, so that two daemons on one card leave
  // each other's alarms alone. Alarm 43 has ten numbers per instance, 0 to 9 and 10 to 19.
  switch (ctx_.alarmInstance) {
    case 0:
      for (int a : portAlarms) {
        system_.clearAlarm(a, 0);
        // 255 is the number a bonded probe reports under. Clearing it here removes an alarm left
        // from a bonded run after the configuration has changed.
        system_.clearAlarm(a, 255);
      }
      for (int i = 0; i < 10; ++i) {
        system_.clearAlarm(43, i);
      }
      break;
    case 1:
      for (int a : portAlarms) {
        system_.clearAlarm(a, 1);
      }
      for (int i = 10; i < 20; ++i) {
        system_.clearAlarm(43, i);
      }
      break;
    // A bonded probe may follow separate ones, so it clears the port alarms of both instances and
    // its own, and all twenty numbers of alarm 43.
    default:
      for (int a : portAlarms) {
        for (int i : {0, 1, 255}) {
          system_.clearAlarm(a, i);
        }
      }
      for (int i = 0; i < 10; ++i) {
        system_.clearAlarm(43, i);
        system_.clearAlarm(43, i + 10);
      }
      break;
  }
  return 0;
}

// Needs the context that PreParam filled.
int ProbeStartup::PostParam() {
  // In a bonded pair instance 0 alone drives the packet engine, so for instance 1 doing nothing is
  // success.
  if (ctx_.bonded && ctx_.instance == 1) {
    return 0;
  }
  // If the init fails the start is skipped, but the stop runs in both cases.
  if (system_.packetEngineInit(ctx_.instance) != 0 || system_.packetEngineStart(ctx_.ptpEnabled, ctx_.vlanMode) != 0) {
    system_.packetEngineStop();
    if (ctx_.debug) {
      std::printf("#PostParam: Packet engine failure");
    }
    return -1;
  }
  long dither = 0;
  if (read(kDither, ctx_.cardSlot, 0, &dither) != 0) {
    return -1;
  }
  PTP2_Api_setDithering(&api_, dither != 0 ? 1 : 0);
  system_.packetEngineSetResponseLimit(0);
  // Old transmit timestamps and samples are dropped before the engine is released, so that none of
  // them mixes with new packets.
  engine_.resetTxTimestampCache();
  if constexpr (BuildTraits::kPerSecondSamples) {
    measurement_.resetSampleLists();
  }
  if (ctx_.bonded) {
    PTP2_Api_setActiveEngine(&api_, ctx_.activeEngine);
  }
  if (ctx_.standby != 0) {
    system_.packetEnginePause();
    if (ctx_.debug) {
      std::printf("#PostParam: Card is in Standby mode");
    }
  } else {
    system_.packetEngineReleasePause();
    // Has to be set before the call, which returns at once while the request is not armed.
    ctx_.unicastRequestArmed = true;
    // The result is ignored on purpose of keeping the start-up independent of the master: an
    // unreadable session does not make PostParam fail.
    requestUnicastFromMaster(5);
  }
  return 0;
}

// Returns 0 both when the commands were injected and when there was nothing to do: on standby, not
// armed, no records or monitoring wanted, or another request under way. A non-zero result means
// that the session's parameters could not be used.
int ProbeStartup::requestUnicastFromMaster(int tries) {
  if (ctx_.standby != 0 || !ctx_.unicastRequestArmed ||
      !(ctx_.forwardRecords || ctx_.backwardRecords || ctx_.monitorOn)) {
    return 0;
  }
  // The start-up and the dispatcher (on an Announce while no session runs) may both ask: one
  // request at a time, so that the master's lines and the session's commands go once; a request
  // that finds another under way leaves it to that one.
  if (requesting_.exchange(true)) {
    return 0;
  }
  // The destructor clears the flag on every way out; a return that left it set would block all
  // later requests.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{requesting_};
  SessionCommands session;
  const int result = BuildTraits::kGrandmasterFromParameter ? readIpSession(session) : readLayer2Session(session);
  if (result != 0) {
    // The master's info lines already sent go again with the next try.
    if (ctx_.debug) {
      std::printf("#Error: master session read failed\n");
    }
    return result;
  }
  // Kept in packets a second: an interval of -4 gives 16.
  ctx_.packetRate = logIntervalToPacketRate(static_cast<int>(session.interval));
  std::uint16_t row = 0;
  const int iface = table_.getIfaceIndex(&row) == 0 ? row : -1;
  // Waits for the master for at most one second per try, with an echo request each time to provoke
  // an answer. The loop ends once reachable returns 0, or at once if no such hook is set. After
  // the last try the commands go out regardless.
  for (int i = 0; i < tries; ++i) {
    if (!reachable || reachable(iface, session.address.c_str()) == 0) {
      break;
    }
    if (sendEcho) {
      sendEcho(session.address.c_str());
    }
    if (sleepMs) {
      sleepMs(1000);
    }
  }
  // The master has to be named before the session is requested; the pause that follows gives the
  // first command time to take effect.
  injectLine("s " + session.clockId + " " + session.address);
  if (sleepMs) {
    sleepMs(BuildTraits::kSessionStepMs);
  }
  char line[64];
  // The interval was limited to -128..127 when it was parsed and the duration has at most ten
  // digits, so the line, for example "u s r -3 946080000", fits easily.
  std::snprintf(line, sizeof line, "u s r %ld %" PRIu32, session.interval, session.duration);
  injectLine(line);
  return 0;
}

int ProbeStartup::readLayer2Session(SessionCommands& session) {
  const int slot = ctx_.cardSlot;
  const int inst = ctx_.instance;
  std::string text;
  // The configured address must be readable but is not used; the session runs on the multicast
  // address.
  if (params_.get(kGmIp, slot, inst, 0, text, false) != 0) {
    return -1;
  }
  session.address = kPtpMulticastText;
  if (ctx_.masterInfoPending) {
    sendInfoLine("M,,,,,,,INFO: MasterIP 0.0.0.0,\n", true);
  }
  std::string clockId;
  if (params_.get(kGmClockId, slot, inst, 0, clockId, false) != 0) {
    return -1;
  }
  if (ctx_.masterInfoPending) {
    sendInfoLine("M,,,,,,,INFO: MasterClockID " + clockId + ",\n", true);
  }
  // Only a clock identity may reach the command line built from this text.
  if (!isClockIdentityText(clockId)) {
    return -1;
  }
  session.clockId = clockId;
  // G.8275.1 fixes the rate at 16 packets a second, 2 to the power of 4, so the configured
  // interval is read for other profiles alone.
  session.interval = -4;
  if (clock_.profile != kProfileG8275_1) {
    if (params_.get(kProbeInterval, slot, inst, 0, text, false) != 0 || !parseInterval(text, &session.interval)) {
      return -1;
    }
  }
  // The duration too must merely be readable; its value gives way to kRequestDuration.
  if (params_.get(kProbeDuration, slot, inst, 0, text, false) != 0) {
    return -1;
  }
  session.duration = kRequestDuration;
  // Reached after everything succeeded, so a failed try sends the master's lines again next time.
  ctx_.masterInfoPending = false;
  return 0;
}

int ProbeStartup::readIpSession(SessionCommands& session) {
  const int slot = ctx_.cardSlot;
  const int inst = ctx_.instance;
  // The clock's profile byte holds the multicast-mode flag in this build.
  const bool multicast = clock_.profile != 0;
  std::string address;
  if constexpr (BuildTraits::kIpv6Interfaces) {
    if (grandmasterOfTable(table_, address) != 0) {
      if (ctx_.debug) {
        std::printf("Get GM Probe IP: something is wrong. return -1\n");
      }
      return -1;
    }
  } else if (params_.get(kGmIp, slot, inst, 0, address, false) != 0) {
    return -1;
  }
  // Replaced before the information line is built, so that line shows the address really used, not
  // the configured one.
  if (multicast) {
    address = kPtpMulticastText;
  }
  if (ctx_.masterInfoPending) {
    sendInfoLine("M,,,,,,,INFO: MasterIP " + address + ",\n", true);
  }
  std::string clockId;
  if (params_.get(kGmClockId, slot, inst, 0, clockId, false) != 0) {
    return -1;
  }
  if (ctx_.masterInfoPending) {
    sendInfoLine("M,,,,,,,INFO: MasterClockID " + clockId + ",\n", true);
  }
  std::string interval;
  std::string duration;
  if (params_.get(kProbeInterval, slot, inst, 0, interval, false) != 0 ||
      params_.get(kProbeDuration, slot, inst, 0, duration, false) != 0) {
    return -1;
  }
  // A multicast session does not use the configured duration, though it still had to be readable
  // above.
  if (multicast) {
    duration = std::to_string(kRequestDuration);
  }
  // Cleared as soon as all parameters were read. Values that turn out to be malformed below
  // therefore give an error line on each try, but not the information lines again.
  ctx_.masterInfoPending = false;
  // Every value is parsed before a command is built; the commands carry only the parsed values.
  std::uint8_t id[8];
  // The identity is checked strictly because it ends up as an argument of a command line; the two
  // failures get different messages.
  switch (parseStrictClockIdentity(clockId, id)) {
    case ClockIdText::kOk:
      break;
    case ClockIdText::kTooShort:
      errorLine("<clock_id> too short\n");
      return -1;
    case ClockIdText::kInvalid:
      errorLine("<clock_id> not valid\n");
      return -1;
  }
  constexpr int kFamily = BuildTraits::kIpv6Interfaces ? AF_INET6 : AF_INET;
  // Sixteen bytes hold an IPv6 address; an IPv4 address uses the first four.
  std::uint8_t ip[16] = {};
  if (::inet_pton(kFamily, address.c_str(), ip) != 1) {
    errorLine("<IP> not valid\n");
    return -1;
  }
  if (!parseInterval(interval, &session.interval) || !parseDuration(duration, &session.duration)) {
    errorLine("<interval> <duration> not valid\n");
    return -1;
  }
  char text[INET6_ADDRSTRLEN];
  // The command gets the address written back from its binary form, so nothing of the configured
  // text itself reaches the command line.
  if (::inet_ntop(kFamily, ip, text, sizeof text) == nullptr) {
    return -1;
  }
  session.address = text;
  char idText[32];
  // Every field is written with two capital digits, so "0:1:2:ff:fe:3:4:5" goes out as
  // 00:01:02:FF:FE:03:04:05.
  std::snprintf(idText, sizeof idText, "%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", id[0], id[1], id[2], id[3], id[4],
                id[5], id[6], id[7]);
  session.clockId = idText;
  return 0;
}

// Leaves unicastRequestArmed as it is, so a later requestUnicastFromMaster can open a new session.
int ProbeStartup::cancelUnicastProbeSession() {
  injectLine("u s c");
  return 0;
}

}  // namespace probe
