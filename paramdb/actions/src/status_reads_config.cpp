// The configuration reports: the stored PTP and NTP settings of one card and port, line by line,
// for any card and port within the rows' bounds (no guard: the management card reads either
// card's configuration from whichever card it asks).
#include <cstdint>
#include <cstdio>

#include "paramdb/report_file.h"
#include "paramdb/status_reads.h"
#include "paramdb/status_reports.h"
#include "status_reads_internal.h"

namespace paramdb {

namespace {

constexpr std::uint16_t kProfile = 1024;
using detail::kClockId;
constexpr std::uint16_t kUnicastState = 1040;
constexpr std::uint16_t kUnicastAddr = 1041;
constexpr std::uint16_t kUnicastVlanId = 1042;
constexpr std::uint16_t kUnicastClockId = 1043;
constexpr std::uint16_t kUnicastSync = 1044;
constexpr std::uint16_t kUnicastAnnounce = 1045;
constexpr std::uint16_t kUnicastDelay = 1046;
constexpr std::uint16_t kNtpPacketLimit = 1126;
constexpr int kUnicastRows = 10;

// The lines of a report, in order, from the store of card ind1, port ind2.
void write_lines(Database& db, ReportFile& f, std::uint16_t ind1, std::uint16_t ind2,
                 std::initializer_list<std::uint16_t> ids) {
  for (std::uint16_t id : ids) {
    write_report_line(db, f, ind1, ind2, 0, id);
  }
}

}  // namespace

int istate_read_ptp_config(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2,
                           std::uint16_t ind3, char* out) {
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ptp_config", ind1 + 1, ind2 + 1));
  if (!f.ok()) {
    return -1;
  }
  write_report_line(db, f, ind1, 0, 0, 1021);  // one timescale per card
  write_lines(db, f, ind1, ind2, {1022, 1023, 1024});
  // The identity as its read gives it; the stored text when the port's MAC cannot be read.
  char identity[kParamGetterOutSize] = {};
  if (clock_id_from_mac(db, reports.net, ind1, ind2, ind3, identity) != 0) {
    std::snprintf(identity, sizeof identity, "%s", stored_text(db, kClockId, ind1, ind2, 0).c_str());
  }
  f.print("PTP ClockId\t\t\t%s\n", identity);
  write_lines(db, f, ind1, ind2, {1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1038, 1039});
  write_report_line(db, f, ind1, 0, 0, 1088);  // one dither switch per card
  write_lines(db, f, ind1, ind2, {1097, 1098, 1101, 1103, 1154, 1167, 1163});
  return f.finish(out, nullptr);
}

int istate_read_ptp_config_multicast(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ptp_multicast", ind1 + 1, ind2 + 1));
  if (!f.ok()) {
    return -1;
  }
  write_lines(db, f, ind1, ind2, {1034, 1035, 1036, 1037, 1099, 1106});
  return f.finish(out, nullptr);
}

int istate_read_ptp_config_g82751(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ptp_g82751", ind1 + 1, ind2 + 1));
  if (!f.ok()) {
    return -1;
  }
  write_lines(db, f, ind1, ind2, {1149, 1150});
  return f.finish(out, nullptr);
}

int istate_read_ntp_config(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ntp_config", ind1 + 1, ind2 + 1));
  if (!f.ok()) {
    return -1;
  }
  write_lines(db, f, ind1, ind2, {1120, 1121, 1122, 1123, 1140});
  write_report_line(db, f, 0, 0, 0, kNtpPacketLimit);  // one limit for the whole card
  write_report_line(db, f, ind1, ind2, 0, 1155);
  return f.finish(out, nullptr);
}

int istate_read_ptp_config_unicast(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  ReportFile f(report_path("/tmp/.ioc%d_port%d_ptp_unicast", ind1 + 1, ind2 + 1));
  if (!f.ok()) {
    return -1;
  }
  // Static unicast clients are served only by the telecom profiles.
  const std::int64_t profile = stored_number(db, kProfile, ind1, ind2, 0);
  const bool profile_has_clients = profile == 0 || profile == 3;
  f.print("State     Address          VlanId  ClockId                  Sync  Ann   Delay\n");
  for (int i = 0; i < kUnicastRows; ++i) {
    const auto row = static_cast<std::uint16_t>(i);
    const bool on = profile_has_clients && stored_number(db, kUnicastState, ind1, ind2, row) != 0;
    f.print("%-8s  %-15s  %-6d  %-23s  %-4d  %-4d  %-4d\n", on ? "enabled" : "disabled",
            stored_text(db, kUnicastAddr, ind1, ind2, row).c_str(),
            static_cast<int>(stored_number(db, kUnicastVlanId, ind1, ind2, row)),
            stored_text(db, kUnicastClockId, ind1, ind2, row).c_str(),
            static_cast<int>(stored_number(db, kUnicastSync, ind1, ind2, row)),
            static_cast<int>(stored_number(db, kUnicastAnnounce, ind1, ind2, row)),
            static_cast<int>(stored_number(db, kUnicastDelay, ind1, ind2, row)));
  }
  return f.finish(out, nullptr);
}

}  // namespace paramdb
