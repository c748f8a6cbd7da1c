// What the packet ports are configured with and what their interfaces carry: the interface
// reports (ifconfig's output, one line per configured interface), the IPv4 and IPv6 VLAN tables,
// the current address of a port or VLAN row, the counts of non-fixed rows, the port counters the
// FPGA keeps and the bonded pair's active port.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "paramdb/ipv6_addr.h"
#include "paramdb/net_ioctl.h"
#include "paramdb/net_util.h"
#include "paramdb/records.h"
#include "paramdb/report_file.h"
#include "paramdb/status_reads.h"
#include "paramdb/status_reports.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "status_reads_internal.h"

namespace paramdb {

namespace {

using detail::kVlanMode;
// Ids of parameters in the store. The reads below address a table as id, card (ind1), port (ind2)
// and, where there are rows, row (ind3).
constexpr std::uint16_t kIpConfig = 1010;
using detail::kIpState;
constexpr std::uint16_t kVlanConfig = 1012;
constexpr std::uint16_t kVlanState = 1015;
using detail::kRedundancy;
using detail::kRedundancyPort;
constexpr std::uint16_t kNonFixedVlan = 1135;
constexpr std::uint16_t kVlanV6Config = 1179;
constexpr std::uint16_t kVlanV6State = 1182;
constexpr std::uint16_t kNonFixedVlanV6 = 1188;
// Row counts of the fixed and non-fixed tables. They end the row loops and also bound ind3 before
// the marks tables are indexed with it.
constexpr std::uint16_t kFixedRows = 16;
constexpr std::uint16_t kNonFixedRows = 484;

// Every number but 0 gives eth3, so the port's range is the caller's matter; the two reads of a
// current VLAN row refuse ind2 of 2 and above before they come here.
const char* port_iface(int port) { return port == 0 ? "eth2" : "eth3"; }

// One flag for the whole card, kept at port 0, row 0; callers must not ask it per port.
bool bonded(Database& db, std::uint16_t card) { return stored_number(db, kRedundancyPort, card, 0, 0) != 0; }
// Any non-zero value counts as on. The default ind3 of 0 suits the switches kept per port; the
// fixed VLAN states are kept per row and need the row passed.
bool switched_on(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3 = 0) {
  return stored_number(db, id, ind1, ind2, ind3) != 0;
}

// A text field of a record, bounded by its array.
template <std::size_t N>
std::string field(const char (&text)[N]) {
  // strnlen stops at the array's end, so a field filled to its last byte without a terminator is
  // still read within its bounds.
  return std::string(text, strnlen(text, N));
}

// The address stays in network order throughout: inet_ntop reads the bytes as they lie in memory,
// so a caller must not convert to host order first.
std::string dotted(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{};
  a.s_addr = network_order;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string iface_addr(NetIoctl* net, const std::string& ifname) {
  return net != nullptr ? dotted(get_iface_addr(*net, ifname)) : "0.0.0.0";
}
std::string iface_mask(NetIoctl* net, const std::string& ifname) {
  return net != nullptr ? dotted(get_iface_mask(*net, ifname)) : "0.0.0.0";
}

// One line of the interface report when the interface answers: the three numbers say port (255
// for bond0), VLAN id and row (255 for a non-fixed row).
void iface_line(ReportFile& f, NetIoctl* net, const std::string& ifname, const std::string& numbers) {
  IfaceInfo info;
  // The null test must come first, as it keeps the dereference beside it from running. An
  // interface that does not answer is left out of the report without an error.
  if (net == nullptr || get_iface_info(*net, ifname, info) != 0) {
    return;
  }
  f.print("%s addr:%s Bcast:%s Mask:%s HWaddr:%s\n", numbers.c_str(), info.address.c_str(), info.broadcast.c_str(),
          info.mask.c_str(), info.hwaddr.c_str());
}

// The enabled VLAN rows of card ind1, port p on the interfaces "base.<id>": fixed rows with their
// row number, non-fixed rows as 255. first is the number in the first place (p, or 255 for bond0).
void vlan_lines(Database& db, ReportFile& f, NetIoctl* net, std::uint16_t ind1, std::uint16_t p, const char* base,
                int first) {
  // Rows are numbered from 0 here, while the VLAN configuration report prints r + 1: row 2 is "2"
  // in this report and "3" in that one.
  for (std::uint16_t r = 0; r < kFixedRows; ++r) {
    const VlanRecord* v = param_element_as<VlanRecord>(db, kVlanConfig, ind1, p, r);
    // A VLAN id of 0 marks a free row. A fixed row's on/off state is a parameter of its own,
    // whereas a non-fixed row carries it in the record.
    if (v != nullptr && v->vlan_id != 0 && switched_on(db, kVlanState, ind1, p, r)) {
      iface_line(f, net, std::string(base) + "." + std::to_string(v->vlan_id),
                 std::to_string(first) + " " + std::to_string(v->vlan_id) + " " + std::to_string(r));
    }
  }
  // The switch drops only the non-fixed rows; the lines of the fixed rows are already in the
  // report.
  if (nonfixed_vlan_v4_disabled) {
    return;
  }
  for (std::uint16_t r = 0; r < kNonFixedRows; ++r) {
    const DynVlanRecord* v = param_element_as<DynVlanRecord>(db, kNonFixedVlan, ind1, p, r);
    if (v != nullptr && v->vlan_id != 0 && v->state != 0) {
      iface_line(f, net, std::string(base) + "." + std::to_string(v->vlan_id),
                 std::to_string(first) + " " + std::to_string(v->vlan_id) + " 255");
    }
  }
}

// ifconfig of one interface appended to the report.
void append_ifconfig(const std::string& ifname, const std::string& report) {
  // Appending is what lets several interfaces share one report, so the caller removes an old file
  // of that name first. The command's result is dropped, and one failing interface does not stop
  // the rest.
  plat::CommandSpec c;
  c.argv = {"ifconfig", ifname};
  c.stdout_file = plat::card_path(report);
  c.stdout_append = true;
  (void)plat::run_command(c);
}

}  // namespace

// Answers with the report's path, not its text. ind3 is a VLAN id, where 0 asks for the base
// interfaces; it is not looked up in the VLAN tables.
int istate_read_ip_status(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t, std::uint16_t ind3,
                          char* out) {
  if (!card_guard(db, ind1)) {
    return -3;
  }
  ReportCounter& counter = reports.counters[ReportKind::kIpStatus];
  // Slots count from 0 and names from 1: slot 0 with the counter at 0 gives /tmp/.ioc1_ip_status0.
  const std::string path = report_path("/tmp/.ioc%d_ip_status%d", db.state.own_slot.load() + 1, counter.value());
  // The report is what ifconfig prints of the interfaces, appended one after the other.
  (void)std::remove(plat::card_path(path).c_str());
  const bool bond = bonded(db, ind1);
  if (ind3 == 0) {
    if (bond) {
      append_ifconfig("bond0", path);
    }
    // Both ports are shown here whatever their IP state; only the VLAN branch below looks at the
    // switches.
    append_ifconfig("eth2", path);
    append_ifconfig("eth3", path);
  } else {
    const std::string vlan = "." + std::to_string(ind3);
    // On a bonded card port 0's VLAN mode speaks for bond0. The loop after it still runs, so with
    // id 100 a bonded card can list bond0.100 and then eth2.100.
    if (bond && switched_on(db, kVlanMode, ind1, 0)) {
      append_ifconfig("bond0" + vlan, path);
    }
    for (std::uint16_t p = 0; p < 2; ++p) {
      if (switched_on(db, kIpState, ind1, p) && switched_on(db, kVlanMode, ind1, p)) {
        append_ifconfig(port_iface(p) + vlan, path);
      }
    }
  }
  std::snprintf(out, kParamGetterOutSize, "%s", path.c_str());
  // Moved on only once the path is in out, so the next read writes under a new name instead of
  // over the report just handed out.
  counter.advance();
  return 0;
}

// Shares the bonded and per-port rules with the table reads, but takes addresses from the ioctl
// object; the ind2 and ind3 it is called with play no part.
int istate_read_ip_status_info(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t, std::uint16_t,
                               char* out) {
  if (!card_guard(db, ind1)) {
    return -3;
  }
  ReportCounter& counter = reports.counters[ReportKind::kIpStatusInfo];
  ReportFile f(report_path("/tmp/.ioc%d_ip_status_info%d", db.state.own_slot.load() + 1, counter.value()));
  if (!f.ok()) {
    return -1;
  }
  // May be null, in which case iface_line adds nothing and the report ends up empty but is still
  // finished normally.
  NetIoctl* net = reports.net;
  if (bonded(db, ind1)) {
    iface_line(f, net, "bond0", "255 0 0");
    iface_line(f, net, "eth2", "0 0 0");
    iface_line(f, net, "eth3", "1 0 0");
    if (switched_on(db, kVlanMode, ind1, 0)) {
      // The pair has one set of VLANs, port 0's rows, looked up on bond0 and printed with 255 in
      // first place; port 1's rows are not read.
      vlan_lines(db, f, net, ind1, 0, "bond0", 255);
    }
  } else {
    for (std::uint16_t p = 0; p < 2; ++p) {
      // A port whose IP state is off loses its VLAN lines too, even if rows are enabled.
      if (!switched_on(db, kIpState, ind1, p)) {
        continue;
      }
      iface_line(f, net, port_iface(p), std::to_string(p) + " 0 0");
      if (switched_on(db, kVlanMode, ind1, p)) {
        vlan_lines(db, f, net, ind1, p, port_iface(p), p);
      }
    }
  }
  return f.finish(out, &counter);
}

// There is no card guard, as only stored rows are read: either card's table can be asked for, and
// the file name carries the card asked for rather than the own slot.
int istate_read_all_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                std::uint16_t, char* out) {
  ReportCounter& counter = reports.counters[ReportKind::kVlanConfig];
  ReportFile f(report_path("/tmp/.ioc%d_port%d_vlan_config%d", ind1 + 1, ind2 + 1, counter.value()));
  if (!f.ok()) {
    return -1;
  }
  f.print("Idx VId  P St Address         Netmask         Gateway/NextHop DestNetwork\n");
  for (std::uint16_t r = 0; r < kFixedRows; ++r) {
    const VlanRecord* v = param_element_as<VlanRecord>(db, kVlanConfig, ind1, ind2, r);
    if (v != nullptr && v->vlan_id != 0) {
      // Disabled rows are listed as "di", unlike in the interface report. Row 4 prints as 5, since
      // Idx counts from 1.
      f.print("%-3d %-4d %-1d %-2s %-15s %-15s %-15s n/a\n", r + 1, v->vlan_id, v->priority,
              switched_on(db, kVlanState, ind1, ind2, r) ? "en" : "di", field(v->address).c_str(),
              field(v->mask).c_str(), field(v->gateway).c_str());
    }
  }
  // The switch sits in the loop condition, so when it is set the loop makes no pass and the report
  // ends after the fixed rows.
  for (std::uint16_t r = 0; !nonfixed_vlan_v4_disabled && r < kNonFixedRows; ++r) {
    const DynVlanRecord* v = param_element_as<DynVlanRecord>(db, kNonFixedVlan, ind1, ind2, r);
    if (v != nullptr && v->vlan_id != 0) {
      f.print("n/a %-4d %-1d %-2s %-15s %-15s %-15s %-s\n", v->vlan_id, v->priority, v->state != 0 ? "en" : "di",
              field(v->address).c_str(), field(v->mask).c_str(), field(v->gateway).c_str(), field(v->route).c_str());
    }
  }
  return f.finish(out, &counter);
}

int istate_read_all_ipv6_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                     std::uint16_t, char* out) {
  ReportCounter& counter = reports.counters[ReportKind::kVlanConfigV6];
  ReportFile f(report_path("/tmp/.ioc%d_port%d_vlan_config_v6_%d", ind1 + 1, ind2 + 1, counter.value()));
  if (!f.ok()) {
    return -1;
  }
  // The widths must match those of the row format below or the columns drift apart; 40 characters
  // hold the longest IPv6 text, which has 39.
  f.print("Idx VId  P St %-40s %-6s %-40s %-s\n", "Address", "Prefix", "Gateway/NextHop", "DestNetwork");
  // The non-fixed IPv6 tables are not in use: only the fixed rows are listed.
  for (std::uint16_t r = 0; r < kFixedRows; ++r) {
    const VlanV6Record* v = param_element_as<VlanV6Record>(db, kVlanV6Config, ind1, ind2, r);
    if (v != nullptr && v->vlan_id != 0) {
      // Addresses are stored as plain hex digits and turned into the usual notation here:
      // FD000025000000000000000000000001 prints as fd00:25::1.
      f.print("%-3d %-4d %-1d %-2s %-40s %-6d %-40s n/a\n", r + 1, v->vlan_id, v->priority,
              switched_on(db, kVlanV6State, ind1, ind2, r) ? "en" : "di", ipv6_hex_to_text(field(v->address)).c_str(),
              v->prefix, ipv6_hex_to_text(field(v->gateway)).c_str());
    }
  }
  return f.finish(out, &counter);
}

int istate_read_current_ip_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                  std::uint16_t, char* out) {
  const bool bond = bonded(db, ind1);
  // The live interface is asked only on the own card with VLAN mode off. On a bonded card only
  // port 0 stands for bond0, so port 1 falls through to its stored record.
  if (card_guard(db, ind1) && !switched_on(db, kVlanMode, ind1, ind2) && (!bond || ind2 == 0)) {
    const std::string ifname = bond ? "bond0" : port_iface(ind2);
    // Address and mask come from the interface, the gateway from what was saved for that interface
    // name.
    std::snprintf(out, kParamGetterOutSize, "%s,%s,%s", iface_addr(reports.net, ifname).c_str(),
                  iface_mask(reports.net, ifname).c_str(), read_saved_gateway(ifname).c_str());
    return 0;
  }
  const IpConfigRecord* c = param_element_as<IpConfigRecord>(db, kIpConfig, ind1, ind2, 0);
  if (c == nullptr) {
    return -1;
  }
  std::snprintf(out, kParamGetterOutSize, "%s,%s,%s", field(c->address).c_str(), field(c->mask).c_str(),
                field(c->gateway).c_str());
  return 0;
}

int istate_read_current_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                                    std::uint16_t ind3, char* out) {
  const VlanRecord* v = param_element_as<VlanRecord>(db, kVlanConfig, ind1, ind2, ind3);
  // This test must stay ahead of the marks lookup below, which indexes its table directly by port
  // and row.
  if (v == nullptr || ind2 >= 2 || ind3 >= kFixedRows) {
    return -1;
  }
  const bool bond = bonded(db, ind1);
  // A changed row not yet applied: the interface still carries the previous address.
  if (card_guard(db, ind1) && switched_on(db, kVlanMode, ind1, ind2) && switched_on(db, kVlanState, ind1, ind2, ind3) &&
      (!bond || ind2 == 0) && db.marks.vlan_modified[ind2][ind3] != 0) {
    // The name follows the stored id: port 1 with id 100 gives eth3.100, or bond0.100 for port 0
    // of a bonded card.
    const std::string ifname = std::string(bond ? "bond0" : port_iface(ind2)) + "." + std::to_string(v->vlan_id);
    // VLAN id and priority still come from the stored row; only address, mask and gateway are the
    // interface's.
    std::snprintf(out, kParamGetterOutSize, "%d,%d,%s,%s,%s", v->vlan_id, v->priority,
                  iface_addr(reports.net, ifname).c_str(), iface_mask(reports.net, ifname).c_str(),
                  read_saved_gateway(ifname).c_str());
    return 0;
  }
  std::snprintf(out, kParamGetterOutSize, "%d,%d,%s,%s,%s", v->vlan_id, v->priority, field(v->address).c_str(),
                field(v->mask).c_str(), field(v->gateway).c_str());
  return 0;
}

int istate_read_current_nonfixed_vlan_config(Database& db, StatusReports& reports, std::uint16_t ind1,
                                             std::uint16_t ind2, std::uint16_t ind3, char* out) {
  const DynVlanRecord* v = param_element_as<DynVlanRecord>(db, kNonFixedVlan, ind1, ind2, ind3);
  if (v == nullptr || ind2 >= 2 || ind3 >= kNonFixedRows) {
    return -1;
  }
  const bool bond = bonded(db, ind1);
  // The same conditions as for a fixed row, except that the on/off state is read from the record
  // itself.
  if (card_guard(db, ind1) && switched_on(db, kVlanMode, ind1, ind2) && v->state != 0 && (!bond || ind2 == 0) &&
      db.marks.dyn_vlan_modified[ind2][ind3] != 0) {
    const std::string ifname = std::string(bond ? "bond0" : port_iface(ind2)) + "." + std::to_string(v->vlan_id);
    std::string gateway;
    std::string destination;
    // Gateway and destination both come from the interface's route here, not from the saved
    // gateway the fixed rows use.
    get_iface_default_route(ifname, gateway, destination);
    std::snprintf(out, kParamGetterOutSize, "%d,%d,%s,%s,%s,%s,%d", v->vlan_id, v->priority,
                  iface_addr(reports.net, ifname).c_str(), iface_mask(reports.net, ifname).c_str(), gateway.c_str(),
                  destination.c_str(), v->state);
    return 0;
  }
  if (v->vlan_id == 0) {
    return -3;  // a free row
  }
  // Seven fields in the same order as the live answer above: id, priority, address, mask, gateway,
  // route, state.
  std::snprintf(out, kParamGetterOutSize, "%d,%d,%s,%s,%s,%s,%d", v->vlan_id, v->priority, field(v->address).c_str(),
                field(v->mask).c_str(), field(v->gateway).c_str(), field(v->route).c_str(), v->state);
  return 0;
}

int istate_read_nonfixed_vlan_count(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  int n = 0;
  for (std::uint16_t r = 0; !nonfixed_vlan_v4_disabled && r < kNonFixedRows; ++r) {
    const DynVlanRecord* v = param_element_as<DynVlanRecord>(db, kNonFixedVlan, ind1, ind2, r);
    // Only the id decides, so disabled rows are counted too. The whole condition belongs to the
    // conditional operator, which adds 1 or 0.
    n += v != nullptr && v->vlan_id != 0 ? 1 : 0;
  }
  std::snprintf(out, kParamGetterOutSize, "%d", n);
  return 0;
}

int istate_read_current_nonfixed_ipv6_vlan_config(Database& db, std::uint16_t ind1, std::uint16_t ind2,
                                                  std::uint16_t ind3, char* out) {
  const DynVlanV6Record* v = param_element_as<DynVlanV6Record>(db, kNonFixedVlanV6, ind1, ind2, ind3);
  if (v == nullptr) {
    // A row that cannot be found reads like a cleared one, with the same seven fields and result
    // 0, so the caller sees no error.
    std::snprintf(out, kParamGetterOutSize, "0,0,,0,,,0");
    return 0;
  }
  // The address is given as stored, not in the usual IPv6 notation. A free row reports state 0
  // whatever its record holds.
  std::snprintf(out, kParamGetterOutSize, "%d,%d,%s,%d,%s,%s,%d", v->vlan_id, v->priority, field(v->address).c_str(),
                v->prefix, field(v->gateway).c_str(), field(v->route).c_str(), v->vlan_id != 0 ? v->state : 0);
  return 0;
}

int istate_read_nonfixed_ipv6_vlan_count(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                                         char* out) {
  int n = 0;
  // With the IPv6 switch set no row is visited and the count is 0, even if rows are filled in.
  for (std::uint16_t r = 0; !nonfixed_vlan_v6_disabled && r < kNonFixedRows; ++r) {
    const DynVlanV6Record* v = param_element_as<DynVlanV6Record>(db, kNonFixedVlanV6, ind1, ind2, r);
    n += v != nullptr && v->vlan_id != 0 ? 1 : 0;
  }
  std::snprintf(out, kParamGetterOutSize, "%d", n);
  return 0;
}

int istate_read_ethernet_stats(Database& db, std::uint16_t, std::uint16_t ind2, std::uint16_t, char* out) {
  std::uint32_t code = 0;
  // An unknown speed is no failure of the read: it prints as 0 and the counters are still
  // reported.
  if (istate_check_curr_link_speed(ind2, &code) != 0) {
    code = 0;
  }
  // A megabit is taken as 1024 * 1024 here: code 1 is 100 of them, 104857600, and code 2 is 1000,
  // 1048576000.
  const long speed = code == 1 ? 104857600L : code == 2 ? 1048576000L : 0L;
  // The array serves both ways: word 0 takes the port number in, and the request overwrites the
  // array with the counters.
  std::uint32_t w[plat::fpga::kPortCounterWords] = {ind2};
  if (plat::fpga::request(db.state.fpga_fd.load(), plat::fpga::kPortCounters, w) != 0) {
    // No counters to report: never words the FPGA did not write.
    out[0] = '\0';
    return -1;
  }
  // The FPGA counts all packets, so unicast is the rest: 30 - 4 - 6 = 20. If the parts exceed the
  // total, as 4 + 7 over 10, the result is 0 instead of wrapping to a huge number.
  const std::uint32_t in_unicast = w[2] >= w[4] + w[5] ? w[2] - w[4] - w[5] : 0;
  const std::uint32_t out_unicast = w[6] >= w[7] + w[8] ? w[6] - w[7] - w[8] : 0;
  // Each field is appended at the end of the text built so far.
  const struct {
    const char* name;
    std::uint32_t value;
  } fields[] = {
      {"inOcts", w[1]},       {"inUcastPkts", in_unicast}, {"inBcastPkts", w[4]},         {"inMcastPkts", w[5]},
      {"inErrors", w[3]},     {"outOcts", w[0]},           {"outUcastPkts", out_unicast}, {"outBcastPkts", w[7]},
      {"outMcastPkts", w[8]},
  };
  std::size_t n = static_cast<std::size_t>(std::snprintf(out, kParamGetterOutSize, "speed=%ld", speed));
  for (const auto& f : fields) {
    // snprintf returns the length it wanted, so after a cut n can pass the buffer's size; without
    // this test the remaining size below would wrap.
    if (n >= kParamGetterOutSize) {
      break;
    }
    // The cast through int32_t prints the words as signed: 0xFFFFFFFF comes out as -1.
    n += static_cast<std::size_t>(std::snprintf(out + n, kParamGetterOutSize - n, ",%s=%ld", f.name,
                                                static_cast<long>(static_cast<std::int32_t>(f.value))));
  }
  return 0;
}

int istate_read_redund_act_port(Database& db, std::uint16_t ind1, std::uint16_t, std::uint16_t, char* out) {
  // With card redundancy on, card 0's row decides for both cards; otherwise each card has its own.
  const std::uint16_t card = stored_number(db, kRedundancy, 0, 0, 0) != 0 ? 0 : ind1;
  if (!bonded(db, card)) {
    return -3;
  }
  std::string word;
  if (!detail::active_slave(&word)) {
    return -1;
  }
  // 255 stands for no known port; an empty active-slave file ends here too, because the word then
  // stays empty.
  std::snprintf(out, kParamGetterOutSize, "%d", word == "eth2" ? 0 : word == "eth3" ? 1 : 255);
  return 0;
}

}  // namespace paramdb
