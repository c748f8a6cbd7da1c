// The IPv4 build's start-up: the port's dotted address texts and IPv4 VLAN lists, and the probe
// parameters read in both service modes.
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntp/ipv4_text.h"
#include "ntp/startup_params.h"
#include "ntp/trace.h"
#include "platform/clock.h"
#include "startup_common.h"
#include "svc/ipv6_config.h"
#include "svc/port_iface.h"

namespace ntp {

namespace {

using namespace detail;

// A row of the non-fixed list whose text ends with this character is not in use.
constexpr char kRowUnused = '0';

// Turns the store's zero-for-success into true, so that text reads can be chained with the parsers
// in one condition.
bool readText(NtpEnv& env, int id, int ind1, int ind2, int ind3, std::string& text) {
  return env.params.get(id, ind1, ind2, ind3, text, svc::kHighPriority) == 0;
}

// The text's comma-separated fields; missing ones read as empty.
std::vector<std::string_view> splitFields(std::string_view text) {
  // The views point into the caller's text, which must outlive them. There is one field more than
  // there are commas: "5,,7" gives three with the middle one empty, and an empty text gives a
  // single empty field.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) {
      return fields;
    }
    start = comma + 1;
  }
}

// Lets callers ask for a field by position without checking the row's length first; a short row
// then looks like one with empty fields.
std::string_view field(const std::vector<std::string_view>& fields, std::size_t i) {
  return i < fields.size() ? fields[i] : std::string_view();
}

std::string text4(const std::array<std::uint8_t, kIpv6Bytes>& a) { return ipv4Text(ipv4Of(a)); }

// The address, netmask and gateway fields from first on: 0, or -1 at the first malformed one.
int takeAddresses(const std::vector<std::string_view>& fields, std::size_t first, NtpPortRecord& r) {
  std::array<std::uint8_t, kIpv6Bytes>* const targets[] = {&r.ipv6Address, &r.netmask, &r.gateway};
  for (std::size_t i = 0; i < 3; ++i) {
    std::array<std::uint8_t, kIpv4Bytes> a{};
    if (!parseDottedQuad(field(fields, first + i), a)) {
      return -1;
    }
    targets[i]->fill(0);
    std::copy(a.begin(), a.end(), targets[i]->begin());
  }
  return 0;
}

// Builds record 1 and copies it to record 0 at the end, so a failure leaves record 0 without the
// new settings. The probe's server is not read here; dbInit4 adds it to record 0 afterwards.
int readPlainPort4(NtpServiceState& s, NtpEnv& env, int sock) {
  NtpPortRecord& r = s.ports[1];
  long v = 0;
  if (!readInt(env, kParamIpState, s.cardIndex, s.instance, 0, v)) {
    ntpTrace(s, "DB_Init: Port State error at Port0");
    return -1;
  }
  r.enabled = v != 0 ? 1 : 0;
  std::string text;
  if (!readText(env, kParamIpv4Config, s.cardIndex, s.instance, 0, text) || parseIpv4Config(text, r) != 0) {
    ntpTrace(s, "DB_Init: IP Config error at Port0");
    return -1;
  }
  if (env.net.getIfaceMac(sock, r.ifaceName.data(), r.mac) != 0) {
    ntpTrace(s, "DB_Init: Mac address error at Port0");
    return -1;
  }
  s.ports[0] = r;
  ntpTrace(s, "DB_Init: Ethernet Iface Port: %d\n", 1);
  ntpTrace(s, "DB_Init: Ethernet Iface: %s Enabled: %s\n", r.ifaceName.data(), trueFalse(r.enabled != 0));
  ntpTrace(s, "DB_Init: Ethernet Iface IP: %s\n", text4(r.ipv6Address).c_str());
  ntpTrace(s, "DB_Init: Ethernet Iface Net Mask : %s\n", text4(r.netmask).c_str());
  ntpTrace(s, "DB_Init: Ethernet Iface Gateway : %s\n", text4(r.gateway).c_str());
  traceMac(s, "DB_Init: Ethernet Iface MAC: ", r.mac);
  return 0;
}

// One VLAN row "<VLAN id>,<priority>,<address>,<netmask>,<gateway>[,...]": 1 for another VLAN, 0
// when it built record 0 from it, -1 for a malformed row or an interface without a MAC.
int takeVlanRow4(NtpServiceState& s, NtpEnv& env, int sock, long wantedId, std::string_view text, int listIndex,
                 bool fixedRow) {
  const std::vector<std::string_view> fields = splitFields(text);
  const svc::NumberField id = svc::parseNumber(field(fields, 0));
  // A row with an unreadable id is treated like one for another VLAN, so the search goes on to the
  // next row. The comparison is made in long, before the id is narrowed to the record's 16 bits.
  if (!id.whole || static_cast<long>(*id.whole) != wantedId) {
    return 1;
  }
  const svc::NumberField priority = svc::parseNumber(field(fields, 1));
  if (!priority.whole) {
    return -1;
  }
  // Record 2 is the working copy. It may be left half filled when a later check fails, which is
  // why record 0 is assigned only at the very end.
  NtpPortRecord& r = s.ports[2];
  if (takeAddresses(fields, 2, r) != 0) {
    return -1;
  }
  r.vlanPriority = static_cast<std::uint16_t>(*priority.whole & 0xFF);
  r.vlanId = static_cast<std::uint16_t>(*id.whole);
  const std::string base(s.ports[1].ifaceName.data());
  // Built from the base name in record 1, which readPortConfig4 must have set before any row is
  // tried.
  const std::optional<std::string> name = vlanIfaceName(base, *id.whole);
  if (!name) {
    return -1;
  }
  setIfaceName(r, *name);
  const char* tag = fixedRow ? "S_VLAN" : "VLAN";
  if (env.net.getIfaceMac(sock, base.c_str(), r.mac) != 0 && env.net.getIfaceMac(sock, name->c_str(), r.mac) != 0) {
    ntpTrace(s, "DB_Init: %s Mac address error at Index%d and Iface %s\n", tag, listIndex, name->c_str());
    return -1;
  }
  r.enabled = 1;
  ntpTrace(s, "DB_Init: %s Index Number: %d\n", tag, listIndex);
  ntpTrace(s, "DB_Init: %s List: Iface Enabled: %s\n", tag, trueFalse(true));
  ntpTrace(s, "DB_Init: %s List: Iface Name: %s\n", tag, r.ifaceName.data());
  ntpTrace(s, "DB_Init: %s List: Iface Src IP: %s\n", tag, text4(r.ipv6Address).c_str());
  ntpTrace(s, "DB_Init: %s List: Iface Net Mask : %s\n", tag, text4(r.netmask).c_str());
  ntpTrace(s, "DB_Init: %s List: Iface Gateway : %s\n", tag, text4(r.gateway).c_str());
  ntpTrace(s, "DB_Init: %s List: Iface Vlan ID : %d\n", tag, r.vlanId);
  ntpTrace(s, "DB_Init: %s List: Iface Vlan Priority: %d\n\n", tag, r.vlanPriority);
  traceMac(s, fixedRow ? "DB_Init: S_VLAN List: Iface MAC: " : "DB_Init: Ethernet Iface MAC: ", r.mac);
  s.ports[0] = r;
  return 0;
}

// Searches the fixed rows and then the non-fixed ones for the wanted VLAN. The service is read
// from the store here because dbInit4 calls readServiceMode only later, so the mode in the state
// is not set yet.
int readVlanPort4(NtpServiceState& s, NtpEnv& env, int sock) {
  long service = 0;
  if (!readInt(env, kParamPacketService, s.cardIndex, s.instance, 0, service)) {
    return -1;
  }
  long wanted = 0;
  const int wantedParam = service == kServiceNtpServer ? kParamNtpVlanId : kParamProbeVlanId;
  if (!readInt(env, wantedParam, s.cardIndex, s.instance, 0, wanted)) {
    return -1;
  }
  for (int row = 0; row < kFixedVlanRows; ++row) {
    long state = 0;
    if (!readInt(env, kParamVlanStateV4, s.cardIndex, s.instance, row, state)) {
      ntpTrace(s, "DB_Init: VLAN IP State error at Port%d\n", row + 2);
      return -1;
    }
    if (state == 0) {
      continue;
    }
    std::string text;
    if (!readText(env, kParamVlanConfigV4, s.cardIndex, s.instance, row, text)) {
      ntpTrace(s, "DB_Init: Current VLAN Config error at Port%d\n", row + 2);
      return -1;
    }
    const int taken = takeVlanRow4(s, env, sock, wanted, text, row + 2, true);
    // Only 1 continues the search. A matching row ends it whether it was built or refused, so a
    // second row with the same id is not tried as a fallback.
    if (taken != 1) {
      return taken;
    }
  }
  for (int row = 0; row < kNonFixedVlanRowsScanned; ++row) {
    std::string text;
    if (!readText(env, kParamNonFixedVlanConfigV4, s.cardIndex, s.instance, row, text)) {
      return -1;
    }
    if (!text.empty() && text.back() == kRowUnused) {
      continue;
    }
    const int taken = takeVlanRow4(s, env, sock, wanted, text, row + 2, false);
    if (taken != 1) {
      return taken;
    }
  }
  // Reached when no row in use carries the wanted id; record 0 then keeps the plain interface name
  // and stays disabled.
  return -1;
}

}  // namespace

// Expects address, netmask and gateway as the first three comma-separated fields and ignores
// further ones. The netmask comes from the text itself, and the record's prefix length is not
// touched.
int parseIpv4Config(std::string_view text, NtpPortRecord& record) {
  return takeAddresses(splitFields(text), 0, record);
}

int readPortConfig4(NtpServiceState& s, NtpEnv& env, std::uint16_t portCode) {
  long vlan = 0;
  if (!readInt(env, kParamVlanMode, s.cardIndex, s.instance, 0, vlan)) {
    return -1;
  }
  s.vlanMode = vlan != 0 ? 1 : 0;
  ntpTrace(s, "DB_Init: Vlan Mode Enabled: %s\n", trueFalse(s.vlanMode != 0));
  // Done before any record is filled, so values from an earlier configuration do not survive in a
  // record that is not rebuilt.
  for (NtpPortRecord& r : s.ports) {
    r.enabled = 0;
    r.vlanPriority = 0;
    r.vlanId = 0;
  }
  const char* name = svc::portIfaceName(portCode);
  if (name == nullptr) {
    return -1;
  }
  // Record 1's copy is the base name for the MAC lookup and for VLAN interface names.
  setIfaceName(s.ports[0], name);
  setIfaceName(s.ports[1], name);
  // A socket that does not open shows as the MAC error.
  plat::UniqueFd sock = env.net.openSocket();
  return s.vlanMode == 0 ? readPlainPort4(s, env, sock.get()) : readVlanPort4(s, env, sock.get());
}

// Runs the IPv4 start and returns the probe server's text through the last parameter. Unlike the
// IPv6 sequence, it reads the service mode after the probe's settings, so those parameters must be
// readable on a server too.
int dbInit4(NtpServiceState& s, NtpEnv& env, std::string& probeServerText) {
  std::uint16_t portCode = 0;
  if (readStartupHead(s, env, &portCode) != 0) {
    return -1;
  }
  // The port records; the start goes on whatever they give.
  (void)readPortConfig4(s, env, portCode);

  // The probe's settings, in either mode.
  if (!readNtpState(s, env) || !readProbeFlowControl(s, env)) {
    return -1;
  }
  if (!readText(env, kParamProbeServerV4, s.cardIndex, s.instance, 0, probeServerText)) {
    return -1;
  }
  // A text of 16 characters or more is no address: the server stays 0.0.0.0.
  NtpPortRecord& port = s.ports[0];
  // Has to come after readPortConfig4, which replaces the whole of record 0 when it succeeds.
  // Clearing all the bytes also removes an address left from an earlier start.
  port.probeServer.fill(0);
  // The parser writes through ipv4Of into the record itself; the result is kept to decide later
  // whether the server is looked for.
  const bool serverParsed = parseDottedQuad(probeServerText, ipv4Of(port.probeServer));
  const std::string lines[] = {
      "M,,,,,,,INFO: Server IP Address " + probeServerText.substr(0, kIpv4TextMax) + ",\n",
      "M,,,,,,,INFO: Probe IP Address " + text4(port.ipv6Address) + ",\n",
  };
  // Sent as result lines in either service mode and also in debug mode, where the IPv6 start
  // prints them instead.
  for (const std::string& line : lines) {
    (void)env.probe.sendReportLine(line);
  }
  // The service mode is read after readNtpState so that a probe's forced enable is not
  // overwritten. For a server, the interval just read is set back to 0 by settleServiceMode.
  if (!readProbeStream(s, env) || readServiceMode(s, env) != 0) {
    return -1;
  }
  // A server that is no address is not looked for; the probe's reference is its address.
  std::uint32_t serverRefId = 0;
  (void)parseServerAddress(probeServerText, &serverRefId);
  // Both server arguments matter only to a probe; in server mode the GPS reference is used and no
  // lookup is made.
  settleServiceMode(s, env, serverParsed, serverRefId);
  return readStartupTail(s, env);
}

}  // namespace ntp
