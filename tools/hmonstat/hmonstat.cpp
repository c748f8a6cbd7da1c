/*
 * Fetches one statistics snapshot through the health monitor library and prints it as a fixed text
 * report, or says why the fetch failed. Control starts in run(): a negative result is looked up by
 * failure_text() for the error stream and handed back unchanged, and other results lead to
 * print_stats(). The report prints the numbers as they arrive and turns just the Ethernet and DTI
 * link values into words.
 */
#include "hmonstat.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "menucon.h"

namespace hmonstat {
namespace {

// Indexed by the link state itself, so the order of the words is the numbering: state 2 prints
// Disabled.
constexpr const char* kLinkStates[] = {"Down", "Up", "Disabled", "Error"};

struct Failure {
  int result;
  const char* text;
};

// The table's own results, and the library's: a failed connection, a request not sent and a
// reply not received take the text of the connect, send and receive rows.
constexpr Failure kFailures[] = {
    {-1, "Socket creation failed"},
    {-2, "Connect failed"},
    {-3, "Unable to gather stats."},
    {-4, "Timeout while sending stats cmd."},
    {-5, "Unable to retrieve stats."},
    {-6, "Timeout while retrieving stats."},
    {HMON_ERR_CONNECT, "Connect failed"},
    {HMON_ERR_SEND, "Unable to gather stats."},
    {HMON_ERR_RECV, "Unable to retrieve stats."},
};

// Nonzero of either sign counts as up, so 7 and -1 both print Up.
const char* up_down(std::int32_t v) { return v != 0 ? "Up" : "Down"; }

}  // namespace

void print_stats(const HealthMonitorStats& s, std::FILE* out) {
  std::fprintf(out, "\nFPGA Register |   cur   |   max   |   min\n");
  std::fprintf(out, "--------------+---------+---------+---------\n");
  std::fprintf(out, "Temp          : %4d C  | %4d C  | %4d C\n", s.fpga_temp_cur, s.fpga_temp_max, s.fpga_temp_min);
  std::fprintf(out, "VCCint        : %4d mV | %4d mV | %4d mV\n", s.vccint_cur, s.vccint_max, s.vccint_min);
  std::fprintf(out, "VCCaux        : %4d mV | %4d mV | %4d mV\n", s.vccaux_cur, s.vccaux_max, s.vccaux_min);

  std::fprintf(out, "\nEthernet Status\n---------------\n");
  std::fprintf(out, "eth2 : %s\n", up_down(s.eth2_link));
  std::fprintf(out, "eth3 : %s\n", up_down(s.eth3_link));

  // A link state outside the four the monitor defines is shown by its number.
  std::fprintf(out, "\nDTI Status\n---------------\n");
  std::fprintf(out, "dtisrv output link 1 : %s\n", menucon::name_of(kLinkStates, s.dti_out1_state).c_str());
  std::fprintf(out, "dtisrv output link 2 : %s\n", menucon::name_of(kLinkStates, s.dti_out2_state).c_str());

  std::fprintf(out, "\nDaemon Kill Count\n-----------------\n");
  std::fprintf(out, "PARAMD : %d\n", s.kills_paramd);
  std::fprintf(out, "ALARMSRV  : %d\n", s.kills_alarmd);
  std::fprintf(out, "CARDLINKD   : %d\n", s.kills_cardlinkd);
  std::fprintf(out, "TODD  : %d\n", s.kills_todd);
  std::fprintf(out, "DTISRV    : %d\n", s.kills_dtisrv);
  std::fprintf(out, "ENGINELINKD   : %d\n", s.kills_enginelinkd);
  std::fprintf(out, "GMBASE 0  : %d\n", s.kills_ptp_port0);
  std::fprintf(out, "GMBASE 1  : %d\n", s.kills_ptp_port1);
  std::fprintf(out, "HSBD     : %d\n", s.kills_hsbd);

  std::fprintf(out, "\nWatchdog\n-------------\n");
  std::fprintf(out, "Timeout : %ds\n\n", s.watchdog_timeout);
}

const char* failure_text(int result) {
  for (const Failure& f : kFailures) {
    if (f.result == result) {
      return f.text;
    }
  }
  // run() prints no message for such a result but still returns it.
  return nullptr;
}

int run(std::FILE* out, std::FILE* err) {
  HealthMonitorStats s{};
  const int rc = hmon_get_stats(&s);
  if (rc < 0) {
    // Taken before other calls, since the printing below may change errno.
    const int saved = errno;
    if (const char* text = failure_text(rc)) {
      std::fprintf(err, "%s: %s\n", text, std::strerror(saved));  // as perror prints it
    }
    // As an exit status only the low eight bits remain, so -20 is seen by the shell as 236.
    return rc;
  }
  print_stats(s, out);
  std::fflush(out);
  return 0;
}

}  // namespace hmonstat
