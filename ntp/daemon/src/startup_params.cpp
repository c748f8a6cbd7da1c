/*
 * Fills NtpServiceState at start-up from the stored parameters, the network interface and the
 * FPGA, and holds the IPv6 build's own part of that work. DB_Init picks the build's sequence:
 * readStartupHead first, as later reads need its card index and port code, then the port records,
 * the service mode and probe settings, and readStartupTail last. Port record 1 holds the plain
 * interface, record 2 is where a VLAN row is assembled, and record 0 receives a copy of the
 * completed one. A failed parameter read ends the start with -1, except within the port
 * configuration, whose result is ignored.
 */
#include "ntp/startup_params.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ntp/sync.h"
#include "ntp/trace.h"
#include "ntp_build_traits.h"
#include "platform/clock.h"
#include "platform/fpga.h"
#include "platform/ip_address.h"
#include "startup_common.h"
#include "svc/ipv6_config.h"
#include "svc/port_iface.h"

namespace ntp {

namespace {

using namespace detail;

constexpr std::size_t kHexAddressDigits = 32;
constexpr std::uint32_t kLeapInsertPending = 0x100;
constexpr std::uint32_t kLeapDeletePending = 0x200;

// The returned string owns its characters, so c_str() on it stays valid until the end of the trace
// call it is passed to.
std::string ipv6Text(const std::array<std::uint8_t, kIpv6Bytes>& a) {
  plat::Ipv6Address::Text text{};
  return plat::Ipv6Address::toText(a, text);
}

// 32 hexadecimal digits, two per byte, and nothing else.
bool parseHexAddress(std::string_view text, std::array<std::uint8_t, kIpv6Bytes>& out) {
  const svc::HexAddressField field = svc::parseHexAddress(text);
  if (!field.whole) {
    return false;
  }
  out = field.bytes;
  return true;
}

// A number field that is a plain decimal number of this type.
template <typename T>
bool wholeNumber(const svc::NumberField& field, T& out) {
  // The range is checked before the cast, which would otherwise wrap silently: for a 16-bit field
  // 70000 is refused, not stored as 4464.
  if (!field.whole || *field.whole > std::numeric_limits<T>::max()) {
    return false;
  }
  out = static_cast<T>(*field.whole);
  return true;
}

// Fills the record's addressing from a parsed configuration, refusing it at its first malformed
// field: 0, or -1 with the fields before it stored.
int takeIpv6Config(const svc::Ipv6Config& config, NtpPortRecord& record) {
  // Each field is stored as soon as it passes, in the order address, prefix, gateway. A caller
  // that gets -1 may therefore hold a new address beside an old gateway and must not use the
  // record.
  if (!config.address.whole) {
    return -1;
  }
  record.ipv6Address = config.address.bytes;
  std::uint16_t prefix = 0;
  if (!config.hasPrefix || !wholeNumber(config.prefixLength, prefix)) {
    return -1;
  }
  record.prefixLength = prefix;
  // The configuration text carries only a prefix length; the netmask is derived from it so that
  // the record has both forms.
  record.netmask = svc::prefixToNetmask(prefix);
  if (!config.hasGateway || !config.gateway.whole) {
    return -1;
  }
  record.gateway = config.gateway.bytes;
  return 0;
}

// Accepts a name only if it leaves room for the terminating null in the record's fixed array, so
// setIfaceName never has to cut an accepted one. The characters allowed are letters, digits, dot,
// underscore and hyphen; the dot is needed for VLAN names.
bool validIfaceName(std::string_view name) {
  if (name.empty() || name.size() >= kIfaceNameSize) {
    return false;
  }
  for (char c : name) {
    // The cast matters where char is signed: std::isalnum is undefined for negative values other
    // than EOF.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// The probe's server: 32 hexadecimal digits of parameter 1152.
int readProbeServer(NtpServiceState& s, NtpEnv& env, NtpPortRecord& r) {
  // Only the first 32 characters are handed to the parser, so anything stored after the address is
  // ignored, while a shorter text fails. The address goes into the record passed in, which is
  // record 1 for a plain port and record 0 for a VLAN.
  std::string text;
  if (env.params.get(kParamProbeServer, s.cardIndex, s.instance, 0, text, svc::kHighPriority) != 0 ||
      !parseHexAddress(text.substr(0, std::min(text.size(), kHexAddressDigits)), r.probeServer)) {
    ntpTrace(s, "DB_Init: probe server ip error");
    return -1;
  }
  ntpTrace(s, "DB_Init: Probe Server IP ");
  for (std::uint8_t b : r.probeServer) {
    ntpTrace(s, "%02X ", b);
  }
  ntpTrace(s, "\n");
  return 0;
}

// Builds record 1 for a port without VLANs and copies it to record 0 once everything has been
// read. The interface name must already be in record 1, because the MAC lookup uses it;
// readPortConfig6 puts it there.
int readPlainPort(NtpServiceState& s, NtpEnv& env, int sock, long service) {
  NtpPortRecord& r = s.ports[1];
  long v = 0;
  if (!readInt(env, kParamIpState, s.cardIndex, s.instance, 0, v)) {
    ntpTrace(s, "DB_Init: Port State error at Port0");
    return -1;
  }
  r.enabled = v != 0 ? 1 : 0;
  std::string text;
  if (env.params.get(kParamIpv6Config, s.cardIndex, s.instance, 0, text, svc::kHighPriority) != 0 ||
      parseIpv6Config(text, r) != 0) {
    ntpTrace(s, "DB_Init: IP Config error at Port0");
    return -1;
  }
  if (env.net.getIfaceMac(sock, r.ifaceName.data(), r.mac) != 0) {
    ntpTrace(s, "DB_Init: Mac address error at Port0");
    return -1;
  }
  // Has to come before the copy below, which replaces the whole of record 0, its probe server
  // included.
  if (service != kServiceNtpServer && readProbeServer(s, env, r) != 0) {
    return -1;
  }
  s.ports[0] = r;
  ntpTrace(s, "DB_Init: Ethernet Iface Port: %d\n", 1);
  ntpTrace(s, "DB_Init: Ethernet Iface: %s Enabled: %s\n", r.ifaceName.data(), trueFalse(r.enabled != 0));
  ntpTrace(s, "DB_Init: Ethernet Iface IP: %s\n", ipv6Text(r.ipv6Address).c_str());
  ntpTrace(s, "DB_Init: Ethernet Iface Prefix: %d\n", r.prefixLength);
  ntpTrace(s, "DB_Init: Ethernet Iface Net Mask: %s\n", ipv6Text(r.netmask).c_str());
  ntpTrace(s, "DB_Init: Ethernet Iface Gateway: %s\n", ipv6Text(r.gateway).c_str());
  traceMac(s, "DB_Init: Ethernet Iface MAC: ", r.mac);
  return 0;
}

// Looks for the VLAN that the service is configured to use, first in the fixed rows and then in
// the dynamic ones. The first row with the wanted id decides the result, so a fixed row takes
// precedence over a dynamic row with the same id.
int readVlanPort(NtpServiceState& s, NtpEnv& env, int sock, long service) {
  long wanted = 0;
  const int wantedParam = service == kServiceNtpServer ? kParamNtpVlanId : kParamProbeVlanId;
  if (!readInt(env, wantedParam, s.cardIndex, s.instance, 0, wanted)) {
    return -1;
  }
  const auto wantedId = static_cast<std::uint16_t>(wanted);
  // Carries parseVlanEntry's result: 1 means no matching row yet and keeps both loops going, 0
  // means record 0 was built, and -1 means a row was refused. Either of the last two stops the
  // search and skips the second loop.
  int built = 1;
  for (int row = 0; row < kFixedVlanRows && built == 1; ++row) {
    long state = 0;
    if (!readInt(env, kParamVlanState, s.cardIndex, s.instance, row, state)) {
      ntpTrace(s, "DB_Init: VLAN IP State error at Port%d\n", row + 2);
      return -1;
    }
    // A disabled fixed row is passed over before its text is read, so its contents cannot fail the
    // search.
    if (state == 0) {
      continue;
    }
    std::string text;
    if (env.params.get(kParamVlanConfig, s.cardIndex, s.instance, row, text, svc::kHighPriority) != 0) {
      ntpTrace(s, "DB_Init: Current VLAN Config error at Port%d\n", row + 2);
      return -1;
    }
    ntpTrace(s, "DB_Init: istate static vlan config with index %d is: %s\n", row, text.c_str());
    built = parseVlanEntry(s, env, row + 2, sock, wantedId, text, "S_VLAN");
  }
  for (int row = 0; row < kDynamicVlanRows && built == 1; ++row) {
    std::string text;
    if (env.params.get(kParamDynamicVlanConfig, s.cardIndex, s.instance, row, text, svc::kHighPriority) != 0) {
      ntpTrace(s, "DB_Init: Current Dynamic VLAN Config error at Port%d\n", row + 2);
      return -1;
    }
    ntpTrace(s, "DB_Init: istate dynamic vlan config with index %d is: %s\n", row, text.c_str());
    // A row whose text ends in '0' is not in use.
    if (!text.empty() && text.back() == '0') {
      continue;
    }
    built = parseVlanEntry(s, env, row + 2, sock, wantedId, text, "D_VLAN");
  }
  // A value of 1 here means that both lists ran out without the wanted id, which counts as a
  // failure just as -1 does.
  if (built != 0) {
    return -1;
  }
  // Written straight into record 0, and only now, because parseVlanEntry's copy of record 2 would
  // have overwritten it.
  if (service != kServiceNtpServer && readProbeServer(s, env, s.ports[0]) != 0) {
    return -1;
  }
  return 0;
}

// The leap state the FPGA holds (request 18): bit 8 insertion pending, bit 9 deletion pending,
// both or neither no leap. -1 when the device cannot be opened; a failed request counts as no
// leap.
int readLeapBits(NtpServiceState& s, NtpEnv& env) {
  std::uint32_t status = 0;
  const int rc = env.fpga.request(plat::fpga::kTimeStatus, &status);
  if (rc == kFpgaUnavailable) {
    return -1;
  }
  if (rc != 0) {
    // Discards whatever a failed request may have left in status, so the switch below takes its
    // default branch.
    status = 0;
  }
  // With both bits set the masked value is 0x300, which equals neither case label and so ends in
  // the default branch.
  switch (status & (kLeapInsertPending | kLeapDeletePending)) {
    case kLeapInsertPending:
      s.leapBits = kLeapInsert;
      ntpTrace(s, "DB_Init: Leap Event: Insertion");
      break;
    case kLeapDeletePending:
      s.leapBits = kLeapDelete;
      ntpTrace(s, "DB_Init: Leap Event: Deletion");
      break;
    default:
      s.leapBits = kLeapNone;
      ntpTrace(s, "DB_Init: Leap Event: Normal");
      break;
  }
  return 0;
}

// The probe's two information lines: sent as result lines, or printed in debug mode.
void probeInformation(NtpServiceState& s, NtpEnv& env) {
  // Both addresses come from record 0, so the port configuration has to run first.
  const std::string lines[] = {
      "M,,,,,,,INFO: Server IP Address " + ipv6Text(s.ports[0].probeServer) + ",\n",
      "M,,,,,,,INFO: Probe IP Address " + ipv6Text(s.ports[0].ipv6Address) + ",\n",
  };
  for (const std::string& line : lines) {
    if (s.debugMode != 0) {
      ntpTrace(s, "%s", line.c_str());
    } else {
      (void)env.probe.sendReportLine(line);
    }
  }
}

}  // namespace

// Joins base and id with a dot, so "eth0" and 100 give "eth0.100". The check is made on the joined
// name, since a base that fits by itself can become too long once the id is added.
std::optional<std::string> vlanIfaceName(std::string_view base, unsigned vlanId) {
  std::string name(base);
  name += '.';
  name += std::to_string(vlanId);
  if (!validIfaceName(name)) {
    return std::nullopt;
  }
  return name;
}

// Parsing and storing are separate steps because parseVlanEntry stores the same address fields
// from a configuration already parsed as part of a VLAN row.
int parseIpv6Config(std::string_view text, NtpPortRecord& record) {
  return takeIpv6Config(svc::parseIpv6Config(text), record);
}

// Tries one VLAN row against the wanted id: 1 if it belongs to another VLAN, 0 if it was built in
// record 2 and copied to record 0, -1 if it is malformed or its interface gives no name or MAC.
// Record 1 must already hold the base interface name. The list index and tag serve only the trace
// lines.
int parseVlanEntry(NtpServiceState& s, NtpEnv& env, int listIndex, int sock, std::uint16_t wantedId,
                   std::string_view text, const char* tag) {
  const svc::VlanConfig config = svc::parseVlanConfig(text);
  std::uint16_t vlanId = 0;
  // The id has to be readable and followed by a priority field before it is compared, so a row
  // failing this ends the search in readVlanPort. The IPv4 rows differ: there an unreadable id is
  // passed over.
  if (!wholeNumber(config.vlanId, vlanId) || !config.hasPriority) {
    return -1;
  }
  // Priority and addresses are checked only after this point, so bad values there in another
  // VLAN's row do not matter.
  if (vlanId != wantedId) {
    return 1;
  }
  unsigned priority = 0;
  if (!wholeNumber(config.priority, priority) || !config.hasConfig) {
    return -1;
  }
  NtpPortRecord& r = s.ports[2];
  if (takeIpv6Config(config.ipv6, r) != 0) {
    return -1;
  }
  const std::string base(s.ports[1].ifaceName.data());
  const std::optional<std::string> name = vlanIfaceName(base, vlanId);
  if (!name) {
    ntpTrace(s, "DB_Init: %s Invalid interface name at Index %d\n", tag, listIndex);
    return -1;
  }
  setIfaceName(r, *name);
  // Keeps the low eight bits only, so a stored priority of 261 becomes 5.
  r.vlanPriority = static_cast<std::uint16_t>(priority & 0xFF);
  r.vlanId = vlanId;
  // The base interface is asked first; the VLAN interface's own name is tried only when that
  // fails. The row is refused when neither gives a MAC.
  if (env.net.getIfaceMac(sock, base.c_str(), r.mac) != 0 && env.net.getIfaceMac(sock, name->c_str(), r.mac) != 0) {
    ntpTrace(s, "DB_Init: %s Mac address error at Index %d and Iface %s\n", tag, listIndex, name->c_str());
    return -1;
  }
  r.enabled = 1;
  ntpTrace(s, "DB_Init: %s Index Number: %d\n", tag, listIndex);
  ntpTrace(s, "DB_Init: %s List: Iface Enabled: %s\n", tag, trueFalse(true));
  ntpTrace(s, "DB_Init: %s List: Iface Name: %s\n", tag, r.ifaceName.data());
  ntpTrace(s, "DB_Init: %s List: Iface Src IP: %s\n", tag, ipv6Text(r.ipv6Address).c_str());
  ntpTrace(s, "DB_Init: %s List: Iface Net Mask : %s\n", tag, ipv6Text(r.netmask).c_str());
  ntpTrace(s, "DB_Init: %s List: Iface Gateway : %s\n", tag, ipv6Text(r.gateway).c_str());
  ntpTrace(s, "DB_Init: %s List: Iface Vlan ID : %d\n", tag, r.vlanId);
  ntpTrace(s, "DB_Init: %s List: Iface Vlan Priority: %d\n", tag, r.vlanPriority);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "DB_Init: %s List: Iface MAC: ", tag);
  traceMac(s, prefix, r.mac);
  // Copied last, so a row refused at any earlier check leaves record 0 as it was.
  s.ports[0] = r;
  return 0;
}

// Only the IPv6 build's readPortConfig and DB_Init run it.
[[maybe_unused]] static int readPortConfig6(NtpServiceState& s, NtpEnv& env, std::uint16_t portCode) {
  long vlan = 0;
  if (!readInt(env, kParamVlanMode, s.cardIndex, s.instance, 0, vlan)) {
    return -1;
  }
  s.vlanMode = vlan != 0 ? 1 : 0;
  ntpTrace(s, "DB_Init: Vlan Mode Enabled: %s\n", trueFalse(s.vlanMode != 0));
  long service = 0;
  if (!readInt(env, kParamPacketService, s.cardIndex, s.instance, 0, service)) {
    return -1;
  }
  // Clears what an earlier configuration may have left. Record 0 then stays disabled until
  // readPlainPort or parseVlanEntry copies a completed record over it.
  for (NtpPortRecord& r : s.ports) {
    r.enabled = 0;
    r.vlanPriority = 0;
    r.vlanId = 0;
  }
  const char* name = svc::portIfaceName(portCode);
  if (name == nullptr) {
    return -1;
  }
  // Record 0 gets the plain name as well, so it names an interface even if the steps below fail.
  // Record 1 keeps the base name that the MAC lookups and VLAN names start from.
  setIfaceName(s.ports[0], name);
  setIfaceName(s.ports[1], name);
  plat::UniqueFd sock = env.net.openSocket();
  if (!sock) {
    ntpTrace(s, "DB_Init: failed to open socket.");
    return -1;
  }
  return s.vlanMode == 0 ? readPlainPort(s, env, sock.get(), service) : readVlanPort(s, env, sock.get(), service);
}

// Reads what the later steps are keyed by, so it must run before them: the card index, the
// interface and alarm numbers, the active engine and the standby state. The port code is handed
// out only on success; on -1 the caller's variable is untouched.
int readStartupHead(NtpServiceState& s, NtpEnv& env, std::uint16_t* portCodeOut) {
  long v = 0;
  // 1. The card's own index.
  if (!readInt(env, kParamEffectiveCard, 0, 0, 0, v)) {
    std::fputs("DB_Init: First IState Parameter failed...\n", stderr);
    return -1;
  }
  s.cardIndex = static_cast<std::uint16_t>(v);
  ntpTrace(s, "DB_Init: Card Index: %d\n", s.cardIndex);

  // 2. Bonding: the request socket's number, the port and the alarm instance.
  if (!readInt(env, kParamPtpPort, 0, 0, 0, v)) {
    return -1;
  }
  s.bonded = v == 255 ? 1 : 0;
  std::uint16_t portCode = 0;
  // Bonding changes the numbers of instance 0 alone. Any other instance takes 3, 3 and 1 whether
  // or not the port parameter is 255, although the bonded flag is set for it too.
  if (s.instance == 0 && s.bonded != 0) {
    s.ifaceNumber = 255;
    portCode = 255;
    s.alarmInstance = 255;
  } else if (s.instance == 0) {
    s.ifaceNumber = 2;
    portCode = 2;
    s.alarmInstance = 0;
  } else {
    s.ifaceNumber = 3;
    portCode = 3;
    s.alarmInstance = 1;
  }
  ntpTrace(s, "DB_Init: Bond Enable: %s, Pkt Engine: %d, EthIface: %d\n", trueFalse(s.bonded != 0), s.instance,
           s.ifaceNumber);

  // 3. The active engine while bonded.
  ntpTrace(s, "DB_Init: Requesting Active Engine...");
  if (!readInt(env, kParamActiveEngine, 0, s.instance, 0, v)) {
    return -1;
  }
  s.activeEngine = static_cast<std::uint16_t>(v);
  ntpTrace(s, "DB_Init: Active Engine: %d\n", s.activeEngine);

  // 4. Redundancy.
  if (!readInt(env, kParamStandby, s.cardIndex, 0, 0, v)) {
    return -1;
  }
  // Values 1, 3 and 4 count as standby and any other value does not. readProbeFlowControl tests
  // this flag, so it has to be set before the probe's settings are read.
  s.standby = (v == 1 || v == 3 || v == 4) ? 1 : 0;
  ntpTrace(s, "DB_Init: Standby: %s\n", trueFalse(s.standby.load() != 0));

  *portCodeOut = portCode;
  return 0;
}

// Last stage of both builds' start. Each value is stored as it is read, so a failure part way
// leaves the earlier ones set and the client alarms not yet cleared.
int readStartupTail(NtpServiceState& s, NtpEnv& env) {
  long v = 0;
  // 10.-12. IP header values.
  if (!readInt(env, kParamNtpTtl, s.cardIndex, s.instance, 0, v)) {
    return -1;
  }
  s.ttl = static_cast<std::uint8_t>(v);
  ntpTrace(s, "DB_Init: TTL Value: %d\n", s.ttl);
  if (!readInt(env, kParamNtpDscpState, s.cardIndex, s.instance, 0, v)) {
    return -1;
  }
  const bool dscpOn = v != 0;
  ntpTrace(s, "DB_Init: DiffServ Enabled: %s\n", trueFalse(dscpOn));
  if (!readInt(env, kParamNtpDscp, s.cardIndex, s.instance, 0, v)) {
    return -1;
  }
  // The DSCP fills the upper six bits of the traffic class byte, hence the factor 4: a DSCP of 46
  // gives 184. With DiffServ off the byte is 0, though the DSCP parameter must still be readable
  // for the start to go on.
  s.trafficClass = static_cast<std::uint8_t>((dscpOn ? v : 0) * 4);
  ntpTrace(s, "DB_Init: DiffServ Value: %d\n", s.trafficClass);

  // 13.-18. The timing engine's state.
  if (!readInt(env, kParamOscillatorType, 0, 0, 0, v)) {
    return -1;
  }
  s.oscillatorType = static_cast<std::uint8_t>(v);
  ntpTrace(s, "DB_Init: Oscillator Type: %d\n", s.oscillatorType);
  if (!readInt(env, kParamHoldoverTime, 0, 0, 0, v)) {
    return -1;
  }
  s.holdoverSeconds = static_cast<std::uint32_t>(v);
  ntpTrace(s, "DB_Init: s_holdover_seconds: %d\n", static_cast<int>(s.holdoverSeconds));
  if (!readInt(env, kParamTodSource, 0, 0, 0, v)) {
    return -1;
  }
  s.refMode = v != 0 ? 1 : 0;
  ntpTrace(s, "DB_Init: Reference mode: %d\n", s.refMode);
  if (!readInt(env, kParamCurrentRef, 0, 0, 0, v)) {
    return -1;
  }
  s.timeSource = v == 0 ? 2 : 6;
  ntpTrace(s, "DB_Init: Time source: %d\n", s.timeSource);
  if (!readInt(env, kParamLoopState, 0, 0, 0, v)) {
    return -1;
  }
  s.systemMode = static_cast<std::uint8_t>(v);
  ntpTrace(s, "DB_Init: System Mode: %d\n", s.systemMode);
  if (!readInt(env, kParamTimeValid, 0, 0, 0, v)) {
    return -1;
  }
  s.timeValid = static_cast<std::uint8_t>(v);
  ntpTrace(s, "DB_Init: Time Valid: %d\n", s.timeValid);

  // 19.-20. Leap state and the synchronisation state it goes with.
  if (readLeapBits(s, env) != 0) {
    return -1;
  }
  // Gets nothing but the state, so it has to follow the timing values and leap bits stored above.
  updateSyncState(s);

  // 21.-22. Request limit and load threshold.
  if (!readInt(env, kParamNtpPacketLimit, 0, 0, 0, v)) {
    return -1;
  }
  s.maxRequests = static_cast<std::uint32_t>(v);
  ntpTrace(s, "DB_Init: Max NTP Requests per sec: %d\n", static_cast<int>(s.maxRequests));
  if (!readInt(env, kParamLoadThreshold, s.cardIndex, s.instance, 0, v)) {
    return -1;
  }
  s.loadThreshold = static_cast<std::uint8_t>(v);
  ntpTrace(s, "DB_Init: Load Alarm Threshold: %d\n", s.loadThreshold);

  // 23.
  clearClientAlarms(s, env);
  return 0;
}

namespace {

// Only the IPv6 build's DB_Init runs it.
[[maybe_unused]] int dbInit6(NtpServiceState& s, NtpEnv& env) {
  // Runs the numbered steps of the IPv6 start. The probe's settings are read only in client mode,
  // which is why the service mode has to be known before them.
  std::uint16_t portCode = 0;
  if (readStartupHead(s, env, &portCode) != 0) {
    return -1;
  }
  // 5. The port record; the start goes on whatever it gives.
  (void)readPortConfig6(s, env, portCode);

  // 6.-7. Service and mode.
  if (!readNtpState(s, env) || readServiceMode(s, env) != 0) {
    return -1;
  }

  // 8. The probe's settings.
  if (s.ntpMode == kNtpModeClient) {
    if (!readProbeFlowControl(s, env)) {
      return -1;
    }
    probeInformation(s, env);
    if (!readProbeStream(s, env)) {
      return -1;
    }
  }

  // 9. Stratum and reference id (none of the probe's); the probe's server resolved.
  settleServiceMode(s, env, true, 0);

  return readStartupTail(s, env);
}

}  // namespace

int readPortConfig(NtpServiceState& s, NtpEnv& env, std::uint16_t portCode) {
  // Outside a template the branch not taken is still compiled, so both functions must be declared
  // in either build. It does not count as a use, however, which is why the IPv6 functions are
  // marked maybe_unused.
  if constexpr (BuildTraits::kIpVersion == 4) {
    return readPortConfig4(s, env, portCode);
  } else {
    return readPortConfig6(s, env, portCode);
  }
}

int DB_Init(NtpServiceState& s, NtpEnv& env) {
  if constexpr (BuildTraits::kIpVersion == 4) {
    // dbInit4 also hands back the probe server's text; it is not needed here and is dropped on
    // return.
    std::string server;
    return dbInit4(s, env, server);
  } else {
    return dbInit6(s, env);
  }
}

}  // namespace ntp
