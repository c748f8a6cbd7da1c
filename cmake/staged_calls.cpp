// A program of the card built against the staged headers and libraries only: it calls one
// function of each client library while none of the daemons runs (an empty card root) and checks
// that each call gives the library's result for a daemon that is not running.
#include <cstdint>
#include <cstdio>

#include "korv_ccom.h"
#include "korv_clock.h"
#include "korv_dti.h"
#include "korv_dti_dump.h"
#include "korv_hmon.h"
#include "korv_hsbd.h"
#include "korv_istate.h"
#include "korv_ntp.h"
#include "korv_ptp.h"
#include "korv_rcom.h"
#include "korv_se.h"

namespace {

struct Call {
  const char* name;
  int (*call)();
  int expected;
};

const Call kCalls[] = {
    {"istate_get_param",
     [] {
       char value[512];
       std::uint8_t status = 0xFF;
       return istate_get_param(1026, 0, 0, 0, value, &status);
     },
     -1},
    {"PTP_getPriority1",
     [] {
       std::uint8_t p = 0;
       return PTP_getPriority1(2, &p);
     },
     -1},
    {"NTP_getStratum",
     [] {
       std::uint8_t s = 0;
       return NTP_getStratum(2, &s);
     },
     -1},
    {"SyncE_getQLMode",
     [] {
       std::uint8_t m = 0;
       return SyncE_getQLMode(2, &m);
     },
     -1},
    {"clk_get_leap_sec",
     [] {
       std::uint8_t leap = 0;
       std::uint8_t valid = 0;
       return clk_get_leap_sec(&leap, &valid);
     },
     -1},
    {"hsbd_get_state",
     [] {
       unsigned state = 0;
       return hsbd_get_state(&state);
     },
     -1},
    {"hmon_get_stats",
     [] {
       HealthMonitorStats stats{};
       return hmon_get_stats(&stats);
     },
     -20},
    {"ccom_get_status",
     [] {
       std::uint8_t status = 0;
       return ccom_get_status(0, &status);
     },
     -1},
    {"dti_get_daemon_status",
     [] {
       std::uint32_t status = 0;
       return dti_get_daemon_status(&status);
     },
     -1},
    {"rcom_get_value",
     [] {
       std::uint32_t value = 0;
       return rcom_get_value(1, 0, 0, &value);
     },
     -1000000},
};

}  // namespace

int main() {
  int failed = 0;
  for (const Call& c : kCalls) {
    const int got = c.call();
    std::printf("%s: %d\n", c.name, got);
    if (got != c.expected) {
      std::printf("  expected %d\n", c.expected);
      failed = 1;
    }
  }
  return failed;
}
