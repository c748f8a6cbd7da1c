// The management card's clock daemon as the I/O cards' time-of-day daemons see it, scripted for
// the simulator and tests. It serves the management card's "/tmp/.todd" (where that card's
// card-communication daemon delivers daemon id 7) and answers through it:
//   sync request {100, 6, 0 (4)}    -> {101, 2} (sync window open) to every I/O card present
//   update request {103, 2}         -> {105, 4, GPS-UTC offset, valid} three times, the scripted leap
//                                      correction {102, 8, pending, source, GPS second} when
//                                      there is one, then {104, 2} (update done), to every I/O
//                                      card present
// Its script is the file kClockScriptPath below the management card's root, read at each
// request, lines of "KEY VALUE": "tai-utc N" (default 37), "valid 0|1" (default 1), "leap +1 S"
// or "leap -1 S" (a leap at GPS second S), "source N" (the source it names in the correction,
// default 0), "silent 1" (answer nothing). Each message it receives is appended to
// kClockRecordPath as a line of hex bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace imccard {

inline constexpr std::uint8_t kClockDaemonId = 7;
inline constexpr const char* kClockSocketPath = "/tmp/.todd";
inline constexpr const char* kClockScriptPath = "/tmp/imc_clock.conf";
inline constexpr const char* kClockRecordPath = "/tmp/.imc_clock_received";

struct ClockScript {
  int tai_utc = 37;
  int valid = 1;
  int leap_pending = 0;
  std::uint32_t leap_second = 0;
  int source = 0;
  bool silent = false;
};

ClockScript parse_clock_script(const std::string& text);

// The messages the clock daemon sends for one it received (nothing for others).
std::vector<std::vector<std::uint8_t>> clock_answers(std::span<const std::uint8_t> msg, const ClockScript& script);

// One message received by the clock daemon of the management card whose root is `root`: it is
// recorded there and the answers of the script found there are returned.
std::vector<std::vector<std::uint8_t>> clock_exchange(std::span<const std::uint8_t> msg, const std::string& root);

// Serves the listening socket for ever, sending each answer to the I/O cards named in iocs.
void serve_clock(plat::UniqueFd listener, std::string iocs);

}  // namespace imccard
