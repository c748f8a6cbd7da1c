// The running time-of-day daemon: its environment and the values its three threads share (the
// main loop, the service thread and the monitor). One object per daemon, created by main (or a
// test) and handed to every module. Each value has one writer as the daemon's threads use them;
// they are atomics so that a reader on another thread sees a whole value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tod/env.h"

namespace tod {

// FPGA requests of the daemon.
enum FpgaRequest : unsigned {
  kReqStatus = 5,
  kReqSetGpsTime = 16,
  kReqTimeStatus = 18,
  kReqPtpLeapIndicator = 19,
  kReqTimeValid = 20,
  kReqSyncWindow = 21,
  kReqLeapSeconds = 23,
  kReqTodSource = 25,
  kReqGpsSeconds = 26,
  kReqPulse = 29,
  kReqGpsPtpSeconds = 44,
  kReqJamPtpClock = 45,
  kReqLeapValid = 47,
  kReqNtpLeapIndicator = 54,
  kReqLeapApplied = 55,
};

// Card status word (request 5) and time status word (request 18).
inline constexpr std::uint32_t kCardActive = 0x8;
inline constexpr std::uint32_t kImcAbsent = 0x10000000;
inline constexpr std::uint32_t kTimeValidBit = 0x4;

// Parameters.
inline constexpr int kParamLeapSeconds = 1000;
inline constexpr int kParamPtpTimescale = 1021;
inline constexpr int kParamTodSource = 1053;
inline constexpr int kParamCurrentPtpTimescale = 1060;
inline constexpr int kParamTimeValid = 1119;
inline constexpr int kParamRteLoopState = 2025;
inline constexpr int kParamJamRte = 2027;
inline constexpr int kParamRteOscReady = 2031;

// Time scales, in seconds.
inline constexpr std::uint32_t kGpsToUnix = 315964800;  // Unix = GPS - offset + this
inline constexpr std::uint32_t kGpsToPtp = 315964819;   // PTP = GPS + this
inline constexpr std::uint32_t kTaiMinusGps = 19;       // TAI-UTC = offset + this
inline constexpr std::uint32_t kFloorGpsSecond = 883180814;
inline constexpr std::int64_t kFloorUnixSeconds = 1199145599;  // 2007-12-31 23:59:59 UTC
inline constexpr std::uint32_t kStartAloneSeconds = 3;         // the floor plus this, starting alone

// Periods, in passes of the main loop (seconds) unless said.
inline constexpr std::uint32_t kLinuxTimePasses = 14400;
inline constexpr std::uint32_t kFirstValidCheck = 900;
inline constexpr std::uint32_t kValidCheckPeriod = 120;
inline constexpr std::uint32_t kValidCheckRetry = 300;
inline constexpr int kStartupSettleMs = 6000;
inline constexpr int kSyncRequestMs = 3000;
inline constexpr int kMonitorMs = 1000;
inline constexpr std::uint32_t kPtpCheckPasses = 10;
inline constexpr std::uint8_t kPtpMismatchLimit = 3;  // a jam when the count passes it
inline constexpr std::uint8_t kSyncWindowPasses = 10;
inline constexpr std::uint8_t kUpdatePasses = 10;
inline constexpr std::uint32_t kNtpLeadSeconds = 86400;
inline constexpr std::uint32_t kPtpLeadSeconds = 43200;
inline constexpr std::uint8_t kResendPasses = 60;
inline constexpr std::uint8_t kForwardRepeats = 3;

// The management card's clock daemon: card 0, daemon id 7 (also this daemon's id there).
inline constexpr std::uint8_t kImcCard = 0;
inline constexpr std::uint8_t kClockDaemonId = 7;
// The protocol daemons told about leap seconds: eth2, eth3 and bond0.
inline constexpr std::uint16_t kLeapInstances[] = {2, 3, 255};

// Leap indicator codes of requests 19 and 54.
enum LeapIndicator : std::uint32_t { kLeapNone = 0, kLeapInsert = 1, kLeapDelete = 2, kLeapUnknown = 3 };

struct TodOptions {
  bool debug = false;    // -d: "todd: " prints on standard output
  bool console = false;  // -c: the time line every second, the PTP check every 10 s
};

class Todd {
 public:
  Todd(TodEnv& env, TodOptions options) : env(env), debug(options.debug), console(options.console) {}
  Todd(const Todd&) = delete;
  Todd& operator=(const Todd&) = delete;

  TodEnv& env;
  const bool debug;
  const bool console;

  // Configuration and the card's time (main loop unless said).
  std::atomic<std::uint32_t> tod_source{0};  // service thread (command 1)
  std::atomic<std::uint32_t> gps_utc_offset{15};
  std::atomic<std::uint8_t> auto_timescale{1};  // service thread (command 10)
  std::atomic<std::uint32_t> gps_sec{0};
  std::atomic<std::uint32_t> prev_gps_sec{0};
  std::atomic<std::uint32_t> time_valid{0};
  std::atomic<std::uint8_t> time_valid_reported{0};
  std::atomic<std::uint8_t> leap_valid{0};
  std::atomic<std::int8_t> leap_pending{0};
  std::atomic<std::uint32_t> leap_time{0};
  std::atomic<std::uint32_t> leap_indicator{kLeapUnknown};
  std::atomic<std::uint32_t> sys_time_countdown{kLinuxTimePasses};
  std::atomic<std::uint8_t> timescale_value{0};
  std::atomic<std::uint8_t> timescale_pending{0};
  std::atomic<std::uint32_t> holdover_sec{0};
  std::atomic<std::uint8_t> rte_loop_state{1};
  std::atomic<std::uint8_t> osc_ready{0};    // monitor
  std::atomic<std::uint8_t> card_active{0};  // monitor
  std::atomic<std::uint8_t> imc_present{0};  // monitor
  std::atomic<std::uint32_t> offset_snapshot{0};
  std::atomic<std::int8_t> pending_snapshot{0};
  std::uint32_t valid_check_period = kFirstValidCheck;
  std::uint32_t valid_check_count = 1;
  bool linux_time_logged = false;
  // Monitor.
  std::uint8_t ptp_sec_mismatch = 0;
  std::uint32_t monitor_passes = 0;

  // The management card and leap seconds.
  std::atomic<std::uint8_t> imc_sync_acked{0};
  std::atomic<std::uint8_t> sync_window_countdown{0};
  std::atomic<std::uint8_t> update_config_done{1};
  std::atomic<std::uint8_t> update_countdown{kUpdatePasses};
  std::atomic<std::int8_t> new_leap_pending{0};
  std::atomic<std::uint32_t> new_leap_time{0};
  std::atomic<std::uint8_t> new_leap_received{0};
  std::atomic<std::uint32_t> new_offset_request{0};
  std::atomic<std::uint8_t> ptp_leap_sec_change{0};
  std::atomic<std::uint8_t> ntp_announce{0};
  std::atomic<std::uint8_t> ptp_announce{0};
  std::atomic<std::uint8_t> ntp_resend_countdown{0};
  std::atomic<std::uint8_t> ptp_resend_countdown{0};
  std::uint8_t forward_repeat = 0;  // service thread

  // The threads' loops end once this is set (tests; the card's daemon runs until killed).
  std::atomic<bool> stopping{false};

  // FPGA requests: a 32-bit word in, a byte in, nothing; 0 or -1.
  int fpga_word(unsigned req, std::uint32_t v);
  int fpga_byte(unsigned req, std::uint8_t v);
  int fpga_plain(unsigned req);
  // One parameter (indexes 0, 0, 0) as a decimal integer: true on a good read (result and
  // status 0); `result` receives the call's result.
  bool read_param(int id, std::int64_t& out, int* result = nullptr);
  // Writes a parameter's text: true when done (result 0 and status one of ok_a, ok_b);
  // `result` receives the call's result.
  bool write_param(int id, const std::string& value, std::uint8_t ok_a, std::uint8_t ok_b, int* result = nullptr);
  // Debug-mode print (-d) and console print (-c) on standard output.
  void debug_print(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void console_print(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
};

// Log line of the daemon (LOG_LOCAL4 | LOG_DEBUG).
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Unix seconds of a GPS second under a GPS-UTC offset (32-bit arithmetic, as the card counts).
inline std::uint32_t unix_of_gps(std::uint32_t gps, std::uint32_t offset) { return gps - offset + kGpsToUnix; }

// "YYYY-MM-DD hh:mm:ss" fields of a Unix second (UTC).
struct UtcFields {
  int year, month, day, hour, minute, second;
};
UtcFields utc_fields(std::uint32_t unix_seconds);

// read_tod_config: parameters 1053, 1000 and 1021 in this order; 0, or -1 at the first failure
// (what was read is kept).
int read_tod_config(Todd& t);
// set_ptp_timescale: parameter 1060 = value (0 PTP, 1 arbitrary); the call's result.
int set_ptp_timescale(Todd& t, std::uint8_t value);

}  // namespace tod
