// The status of the protocol daemon of a packet port, asked through its client library: the PTP
// grandmaster's port and clock, its unicast clients, one client's record and a management
// message exchanged with one PTP node; the NTP server's state. Only the card's own ports, and
// only while the port runs that service.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "korv_ntp.h"
#include "korv_ptp.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/report_file.h"
#include "paramdb/status_reports.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "status_reads_internal.h"

namespace paramdb {

namespace {

using detail::kIpState;
using detail::kRedundancyPort;
using detail::kVlanMode;
// Its value names the service a port runs and is compared with the service numbers below; the two
// node parameters choose the client for the single-client and management reads.
constexpr std::uint16_t kPacketService = 1075;
constexpr std::uint16_t kNodeClientIp = 1077;
constexpr std::uint16_t kNodeClientVlan = 1078;

constexpr std::int64_t kServicePtp = 0;
constexpr std::int64_t kServiceNtp = 2;
constexpr std::uint16_t kProtocolIpv6 = 2;
// Marks an address handed over as dotted text rather than as binary bytes; node_target and
// client_address rely on it.
constexpr std::uint16_t kProtocolIpv4Text = 1;
// Two bytes of length, four of address and two of VLAN id. The daemon's answer starts right after
// them, so the header's writer and this number must change together.
constexpr std::size_t kNodeHeader = 8;  // length, node address, VLAN id before the answer

// Ordered by the accuracy code, with the first word for 0x20: 0x23 is index 3, "within 1us", and
// 0x31 is the last one known.
constexpr const char* kAccuracyWords[] = {
    "within 25ns", "within 100ns", "within 250ns", "within 1us", "within 2.5us", "within 10us",
    "within 25us", "within 100us", "within 250us", "within 1ms", "within 2.5ms", "within 10ms",
    "within 25ms", "within 100ms", "within 250ms", "within 1s",  "within 10s",   "beyond 10s",
};
constexpr std::uint32_t kAccuracyFirst = 0x20;
// The position is the daemon's profile number, so words may be added only at the end; the same
// holds for the port states, where 6 reads "master".
constexpr const char* kProfileWords[] = {"telecom-2008",     "default",     "hybrid",     "itu-g8265-1",
                                         "ethernet-default", "itu-g8275-1", "itu-g8275-2"};
constexpr const char* kPortStateWords[] = {"not defined",  "initializing", "faulty", "disabled",
                                           "listening",    "pre-master",   "master", "passive",
                                           "uncalibrated", "slave",        "unknown"};

// The table's size comes from its type, so a longer table needs no change here. As v is unsigned,
// one comparison covers the whole range.
template <std::size_t N>
const char* word_of(const char* const (&words)[N], std::uint32_t v, const char* other) {
  return v < N ? words[v] : other;
}

// The card guard, the port's service and its API port number (2 eth2, 3 eth3, 255 bond0);
// false (answer -3) when the request is not for a port of this card running the service.
bool service_guard(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::int64_t service, std::uint16_t* api) {
  // When this test fails *api is left untouched, so callers may use it only after a true result.
  if (!card_guard(db, ind1) || stored_number(db, kPacketService, ind1, ind2, 0) != service) {
    return false;
  }
  if (stored_number(db, kRedundancyPort, ind1, 0, 0) != 0) {
    *api = kApiPortBonded;
    // The pair is addressed through port 0 alone, and its IP state is not looked at; port 1 of a
    // bonded card is refused.
    return ind2 == 0;
  }
  *api = static_cast<std::uint16_t>(ind2 + 2);
  // Port 0 has become API port 2 and port 1 API port 3; an unbonded port must also have its IP
  // state on.
  return stored_number(db, kIpState, ind1, ind2, 0) != 0;
}

// The node named by "PTP Node Client IP": its dotted text as the daemon's client address.
PortAddress node_target(const std::string& text) {
  PortAddress a{};
  a.networkProtocol = kProtocolIpv4Text;
  const std::size_t n = std::min(text.size(), sizeof a.address - 1);
  a.addressLength = static_cast<std::uint16_t>(n);
  std::memcpy(a.address, text.data(), n);
  return a;
}

// The client's address as text: an IPv6 address in its usual form, or the dotted text the record
// carries.
std::string client_address(const PortAddress& a) {
  if (a.networkProtocol == kProtocolIpv6) {
    // Starts out empty and stays so if the conversion fails, which prints a blank address instead
    // of stray bytes.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.address, text, sizeof text);
    return text;
  }
  // Bounded by the array, since a text that fills it has no terminator.
  const char* p = reinterpret_cast<const char*>(a.address);
  return std::string(p, strnlen(p, sizeof a.address));
}

// Both forms take four characters before the ending, because "none" is as long as the padded
// number, so the columns stay in line.
std::string interval(bool granted, std::int8_t log_interval, const char* after) {
  char text[16];
  if (granted) {
    std::snprintf(text, sizeof text, "%-4d%s", log_interval, after);
  } else {
    std::snprintf(text, sizeof text, "none%s", after);
  }
  return text;
}

// One client: the address (with the client's number in the clients report, index > 0), the VLAN
// id and priority, the identity, static or dynamic, and the three granted log intervals.
std::string client_line(const PtpClientRecord& r, bool vlan_mode, std::uint32_t index) {
  char text[160];
  std::string line;
  const std::string address = client_address(r.address);
  // Index 0 means the single-client answer, which has no client number in front and no line end.
  // The list numbers its clients from 1, so the two cannot be confused.
  if (index == 0) {
    std::snprintf(text, sizeof text, "%-15s  ", address.c_str());
  } else if (r.address.networkProtocol == kProtocolIpv6) {
    std::snprintf(text, sizeof text, "%-4d  %-40s  ", static_cast<int>(index), address.c_str());
  } else {
    std::snprintf(text, sizeof text, "%-4d  %-15s  ", static_cast<int>(index), address.c_str());
  }
  line += text;
  if (vlan_mode) {
    // The id is in the low 13 bits and the priority in the top three: 0xA064 gives id 100 and
    // priority 5.
    std::snprintf(text, sizeof text, "%-4u  %-2u  ", r.vlanTag & 0x1FFFu, static_cast<unsigned>(r.vlanTag >> 13));
    line += text;
  } else {
    // As wide as the two formatted columns above, ten characters, so the identity starts in the
    // same place with or without VLAN mode.
    line += "0     0   ";
  }
  const std::uint8_t* id = r.clockIdentity;
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X  %-3s  ", id[0], id[1], id[2], id[3], id[4],
                id[5], id[6], id[7], r.isStatic != 0 ? "S" : "D");
  line += text;
  // A paused client shows "none" for all three intervals, even where grants are still recorded.
  const bool running = r.isPaused == 0;
  line += interval(running && r.announceGranted != 0, r.announceLogInterval, " ");
  line += interval(running && r.syncGranted != 0, r.syncLogInterval, " ");
  // The last column carries the line end in the report; in the single answer a blank takes its
  // place.
  line += interval(running && r.delayRespGranted != 0, r.delayRespLogInterval, index == 0 ? " " : "\n");
  return line;
}

// The text goes in as an argument and not as the format, so a percent sign in it would be printed
// as it stands.
void log_failure(const char* text) { plat::log_msg(plat::kLogLocal4Debug, "%s", text); }

}  // namespace

int istate_read_ptp_status(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                           char* out) {
  std::uint16_t api = 0;
  if (!service_guard(db, ind1, ind2, kServicePtp, &api)) {
    return -3;
  }
  ReportCounter& counter = reports.counters[ReportKind::kPtpStatus];
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ptp_status%d", db.state.own_slot.load() + 1, ind2 + 1, counter.value()));
  if (!f.ok()) {
    return -1;
  }
  // Done before the daemon is asked, since the -1 returns below leave without reaching finish and
  // so without handing over the counter.
  f.answer_path(out);
  std::uint8_t enabled = 0;
  if (PTP_isPTPPortEnabled(api, &enabled) != 0) {
    log_failure("PTP_isPTPPortEnabled, failed, check PTP daemon if comes not UP");
    return -1;
  }
  f.print("Port enabled:\t\t%s\n", enabled != 0 ? "yes" : "no");
  // A disabled port is a valid answer: the report holds one line and the read succeeds without any
  // further question to the daemon.
  if (enabled == 0) {
    return f.finish(out, &counter);
  }
  std::uint8_t gm[8] = {};
  if (PTP_getGrandmasterClockId(api, gm) != 0) {
    log_failure("PTP_getGrandmasterClockId, failed");
    return -1;
  }
  f.print("Clock Id:\t\t");
  for (int i = 0; i < 7; ++i) {
    f.print("%02X:", gm[i]);
  }
  // The ", 1" is fixed text after the identity and does not come from the daemon.
  f.print("%02X, 1\n", gm[7]);
  std::uint32_t profile = 0;
  if (PTP_getPtpPortProfile(api, &profile) != 0) {
    log_failure("PTP_getPtpPortProfile, failed");
    return -1;
  }
  // A number past the table prints "not defined", while an unlisted port state prints "unknown".
  f.print("Profile:\t\t%s\n", word_of(kProfileWords, profile, "not defined"));
  std::uint32_t state = 0;
  if (PTP_getPortState(api, &state) != 0) {
    return -1;
  }
  f.print("Port state:\t\t%s\n", word_of(kPortStateWords, state, "unknown"));
  std::uint8_t clock_class = 0;
  std::uint32_t accuracy = 0;
  std::uint16_t variance = 0;
  if (PTP_getClockQuality(api, &clock_class, &accuracy, &variance) != 0) {
    return -1;
  }
  f.print("Clock class:\t\t%d\n", clock_class);
  // Codes count from 0x20: 0x21 becomes index 1, "within 100ns". Codes below the first and past
  // the last both read "unknown".
  const char* accuracy_word =
      accuracy >= kAccuracyFirst ? word_of(kAccuracyWords, accuracy - kAccuracyFirst, "unknown") : "unknown";
  f.print("Clock accuracy:\t\t%s\n", accuracy_word);
  std::uint32_t timescale = 0;
  if (PTP_getClockTimeScale(api, &timescale) != 0) {
    return -1;
  }
  f.print("Timescale:\t\t%s\n", timescale != 0 ? "ARB" : "PTP");
  std::uint32_t clients = 0;
  if (PTP_getCurrentAssocClientsNum(api, &clients) != 0) {
    return -1;
  }
  f.print("Num clients:\t\t%ld\n", static_cast<long>(clients));
  std::uint8_t load = 0;
  if (PTP_getPercentageLoad(api, &load) != 0) {
    return -1;
  }
  f.print("Client load:\t\t%d%%\n", load);
  return f.finish(out, &counter);
}

int istate_read_ptp_clients(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  std::uint16_t api = 0;
  if (!service_guard(db, ind1, ind2, kServicePtp, &api)) {
    return -3;
  }
  // The name has no running number, so reading the same port again uses the same file; that is why
  // finish gets no counter below.
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ptp_clients", db.state.own_slot.load() + 1, ind2 + 1));
  if (!f.ok()) {
    return -1;
  }
  f.answer_path(out);
  if (PTP_lockClientList(api) != 0) {
    return -1;
  }
  // The daemon keeps its list unchanged while it is locked: the numbers 1 to n are one snapshot.
  const bool vlan_mode = stored_number(db, kVlanMode, ind1, ind2, 0) != 0;
  std::uint32_t n = 0;
  // From the lock on, a failure is kept in result instead of returned, so that every path reaches
  // the unlock.
  int result = PTP_getCurrentAssocClientsNum(api, &n) == 0 ? 0 : -1;
  // The daemon's list counts from 1, and the same index is printed as the client's number, which
  // also makes client_line end the line.
  for (std::uint32_t i = 1; result == 0 && i <= n; ++i) {
    PtpClientRecord r{};
    if (PTP_getClientListByIndex(api, i, &r) != 0) {
      result = -1;
      break;
    }
    f.write(client_line(r, vlan_mode, i));
  }
  (void)PTP_unlockClientList(api);
  // Reached only after the unlock; a list that broke off is answered with -1 and not finished.
  return result == 0 ? f.finish(out, nullptr) : -1;
}

int istate_read_ptp_single_client(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  std::uint16_t api = 0;
  if (!service_guard(db, ind1, ind2, kServicePtp, &api)) {
    return -3;
  }
  // The client is not given by the indices but by the address stored beforehand for this port.
  const PortAddress target = node_target(stored_text(db, kNodeClientIp, ind1, ind2, 0));
  PtpClientRecord r{};
  if (PTP_getClientNodeInfo(api, &target, &r) != 0) {
    // Clears the buffer so that no earlier text can be taken for a client's record.
    out[0] = '\0';
    return -1;
  }
  std::snprintf(out, kParamGetterOutSize, "%s",
                client_line(r, stored_number(db, kVlanMode, ind1, ind2, 0) != 0, 0).c_str());
  return 0;
}

// The management id comes before card and port here, unlike in the other reads. The answer is
// binary: a header of kNodeHeader bytes, then the daemon's message.
int istate_read_ptp_node_mgmt(Database& db, std::uint16_t management_id, std::uint16_t ind1, std::uint16_t ind2,
                              char* out) {
  std::uint16_t api = 0;
  if (!service_guard(db, ind1, ind2, kServicePtp, &api)) {
    return -3;
  }
  const std::string node = stored_text(db, kNodeClientIp, ind1, ind2, 0);
  // This address stands for no choice, so the daemon is not asked.
  if (node == "0.0.0.0") {
    return -1;  // no node chosen
  }
  const PortAddress target = node_target(node);
  const auto vlan = static_cast<std::uint16_t>(stored_number(db, kNodeClientVlan, ind1, ind2, 0));
  auto* value = reinterpret_cast<std::uint8_t*>(out);
  std::uint16_t length = 0;
  // The message is written behind the space kept for the header, which can only be filled in
  // afterwards because its first field needs the message's length.
  if (PTP_getManagementMessage(api, &target, vlan, management_id, value + kNodeHeader, &length) != 0) {
    return -1;
  }
  std::uint8_t addr[4] = {};
  (void)::inet_pton(AF_INET, node.c_str(), addr);
  // The three fields fill the eight bytes exactly. The length counts the header as well, so a
  // message of 10 bytes is announced as 18.
  plat::BeWriter w(std::span<std::uint8_t>(value, kNodeHeader));
  w.u16(static_cast<std::uint16_t>(length + kNodeHeader)).bytes(addr).u16(vlan);
  return 0;
}

int istate_read_ntp_status(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                           char* out) {
  std::uint16_t api = 0;
  if (!service_guard(db, ind1, ind2, kServiceNtp, &api)) {
    return -3;
  }
  ReportCounter& counter = reports.counters[ReportKind::kNtpStatus];
  // ind2 + 1 makes the port number in the name count from 1, as the slot does.
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ntp_status%d", db.state.own_slot.load() + 1, ind2 + 1, counter.value()));
  if (!f.ok()) {
    return -1;
  }
  f.answer_path(out);
  std::uint8_t enabled = 0;
  if (NTP_isPortEnabled(api, &enabled) != 0) {
    return -1;
  }
  f.print("Port enabled:\t\t%s\n", enabled != 0 ? "yes" : "no");
  f.print("Version:\t\t4\n");
  // The version line is already written by now, so a disabled port still reports two lines and
  // succeeds.
  if (enabled == 0) {
    return f.finish(out, &counter);
  }
  f.print("Mode:\t\t\tserver\n");
  std::uint32_t leap = 0;
  if (NTP_getLeapStatus(api, &leap) != 0) {
    return -1;
  }
  // The leap indicator in the top two bits of the byte.
  const char* leap_word = leap == 0      ? "no warning"
                          : leap == 0x40 ? "leap insertion"
                          : leap == 0x80 ? "leap deletion"
                          : leap == 0xC0 ? "not in sync"
                                         : "error";
  // The word is chosen by the whole value, so a byte with any lower bit set matches none of the
  // four and prints "error".
  f.print("Leap status:\t\t%s\n", leap_word);
  std::uint8_t stratum = 0;
  if (NTP_getStratum(api, &stratum) != 0) {
    return -1;
  }
  f.print("Stratum level:\t\t%d\n", stratum);
  std::uint32_t dispersion = 0;
  if (NTP_getRootDispersion(api, &dispersion) != 0) {
    return -1;
  }
  // The daemon counts the dispersion in units of 15 microseconds.
  const float seconds = static_cast<float>(static_cast<std::uint32_t>(dispersion * 15u)) / 1000000.0f;
  // A count of 1000 is 15000 microseconds and prints as 0.015000 sec.
  f.print("Root dispersion:\t%.6f sec\n", static_cast<double>(seconds));
  std::uint8_t load = 0;
  if (NTP_getRequestsLoad(api, &load) != 0) {
    return -1;
  }
  f.print("Packet load:\t\t%d%%\n", load);
  // Only a complete report gets here and hands the counter on; each failed question to the daemon
  // has returned before.
  return f.finish(out, &counter);
}

}  // namespace paramdb
