// Our stand-in for the card's alarm daemon: where the alarm library (libkorv_alarm) records
// every raise and clear of a card, and what tests and the simulator read back.
//
// Everything lives under the card root, as text so that a person or a script can read it:
//   "/tmp/.alarm_log"      one line per call, appended:
//                          "event ID INSTANCE STATE VALUE RESULT PID -"
//                          "data ID INSTANCE STATE VALUE RESULT PID HEX" (HEX "-" when empty)
//   "/tmp/.alarm_state"    the alarms raised now, one "ID INSTANCE VALUE" line each, sorted
//   "/tmp/.alarm_control"  injected results, one "CALL RESULT TIMES" line each, CALL being
//                          send, query or summary and TIMES -1 for every call
// Every operation holds an exclusive lock on "/tmp/.alarm_lock", so the threads and processes
// of one card can raise and clear at the same moment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plat::alarm {

inline constexpr const char* kLogPath = "/tmp/.alarm_log";
inline constexpr const char* kStatePath = "/tmp/.alarm_state";
inline constexpr const char* kControlPath = "/tmp/.alarm_control";
inline constexpr const char* kLockPath = "/tmp/.alarm_lock";

// The summary holds one bit per alarm id: id i at byte i / 8, bit i % 8 from the least
// significant bit.
inline constexpr std::size_t kSummaryBytes = 14;

// ---- what the library does ----

// Raise (state 1) or clear (state 0) one instance of an alarm. Returns 0, the injected result,
// or -1 (a state other than 0 and 1, data missing, the files cannot be written). Every call is
// logged with its result; only a call that returns 0 changes the raised alarms.
int send(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value,
         std::span<const std::uint8_t> data, bool with_data);
// Whether this instance of the alarm is raised, and the value it was raised with. 0 or the
// injected result (outputs untouched then).
int query(std::uint32_t id, std::uint32_t instance, std::uint8_t& raised, std::uint32_t& value);
// One bit per alarm id with any instance raised. 0 or the injected result.
int summary(std::span<std::uint8_t, kSummaryBytes> out);

// ---- what tests and the simulator read and set ----

struct Event {
  bool with_data = false;  // send_event_with_data
  std::uint32_t id = 0;
  std::uint32_t instance = 0;
  std::uint32_t state = 0;
  std::uint32_t value = 0;
  int result = 0;
  pid_t pid = 0;
  std::vector<std::uint8_t> data;
};

struct Active {
  std::uint32_t id = 0;
  std::uint32_t instance = 0;
  std::uint32_t value = 0;
  bool operator==(const Active&) const = default;
};

// Every call recorded under the current root, oldest first.
std::vector<Event> events();
// The alarms raised now, by id then instance.
std::vector<Active> active();
bool is_raised(std::uint32_t id, std::uint32_t instance);

enum class Call { kSend, kQuery, kSummary };
// Make the next `times` calls (-1: every call) return `result` (0 removes the injection).
bool inject(Call call, int result, int times = -1);
// Forget the log, the raised alarms and the injections of the current root.
void reset();

}  // namespace plat::alarm
