/*
 * Holds the helpers that the daemon's other code builds on: logging, optional printing to stdout,
 * FPGA requests and parameter access. Todd's methods reach the hardware and the parameter daemon
 * through its env, so tests can substitute both. The configuration reader uses read_param to fill
 * Todd's starting values.
 */
#include "tod/todd.h"

#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace tod {

// Text beyond 255 characters is cut off, not split over several log entries.
void log_line(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  plat::log_text(plat::kLogLocal4Debug, text);
}

namespace {

void print_to_stdout(const char* fmt, va_list ap) {
  std::vprintf(fmt, ap);
  std::fflush(stdout);
}

}  // namespace

void Todd::debug_print(const char* fmt, ...) const {
  if (!debug) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  print_to_stdout(fmt, ap);
  va_end(ap);
}

void Todd::console_print(const char* fmt, ...) const {
  if (!console) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  print_to_stdout(fmt, ap);
  va_end(ap);
}

// Only a pointer is handed over, so the request code must be one whose argument has the width used
// here: four bytes for fpga_word, one for fpga_byte.
int Todd::fpga_word(unsigned req, std::uint32_t v) { return env.fpga.request(req, &v); }
int Todd::fpga_byte(unsigned req, std::uint8_t v) { return env.fpga.request(req, &v); }
int Todd::fpga_plain(unsigned req) { return env.fpga.request(req, nullptr); }

// Reads a parameter as a decimal integer and writes out only on success. The result pointer may be
// null. It receives the call's own return code, so it can be 0 while the method returns false for
// a bad status or text.
bool Todd::read_param(int id, std::int64_t& out, int* result) {
  std::string text;
  // Starts as a failure value, so a call that leaves the status unset is not taken for success.
  std::uint8_t status = 0xFF;
  const int rc = env.params.getWithStatus(id, 0, 0, 0, text, status);
  if (result != nullptr) {
    *result = rc;
  }
  if (rc != 0 || status != 0) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Refuses text without leading digits and values out of range, while text after the number is
  // ignored: "37 s" gives 37.
  if (end == text.c_str() || errno != 0) {
    return false;
  }
  out = v;
  return true;
}

// Succeeds only if the call returns 0 and the status is one of the two the caller accepts.
bool Todd::write_param(int id, const std::string& value, std::uint8_t ok_a, std::uint8_t ok_b, int* result) {
  std::uint8_t status = 0xFF;
  const int rc = env.params.setWithStatus(id, 0, 0, 0, value, status);
  if (result != nullptr) {
    *result = rc;
  }
  return rc == 0 && (status == ok_a || status == ok_b);
}

UtcFields utc_fields(std::uint32_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

// Stops at the first parameter that can't be read and returns -1. Fields set before that keep
// their new values.
int read_tod_config(Todd& t) {
  std::int64_t v = 0;
  if (!t.read_param(kParamTodSource, v)) {
    return -1;
  }
  t.tod_source = static_cast<std::uint32_t>(v);
  if (!t.read_param(kParamLeapSeconds, v)) {
    return -1;
  }
  // The parameter holds TAI-UTC: 37 is stored as 37 - 19 = 18.
  t.gps_utc_offset = static_cast<std::uint32_t>(v - kTaiMinusGps);
  if (!t.read_param(kParamPtpTimescale, v)) {
    return -1;
  }
  // A parameter value of 0 means automatic, and any other value turns the automatic choice off.
  t.auto_timescale = v == 0 ? 1 : 0;
  return 0;
}

int set_ptp_timescale(Todd& t, std::uint8_t value) {
  std::uint8_t status = 0xFF;
  const int rc = t.env.params.setWithStatus(kParamCurrentPtpTimescale, 0, 0, 0, std::to_string(value), status);
  if (rc != 0) {
    log_line("set_ptp_timescale: val= %d ret= %d status= %d", value, rc, status);
  }
  return rc;
}

}  // namespace tod
