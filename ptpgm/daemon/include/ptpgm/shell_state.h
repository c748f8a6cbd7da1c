// The grandmaster's process-wide flags and numbers (GmShellState) and the instance rule that
// decides, from the program name and the port's bonding and extended-mode settings, which
// packet engine and interface a process serves or whether it idles in quiet mode.
//
// One GmShellState is created by main and handed to every module and thread. The fields are
// plain values written once during start-up before the threads that read them start; the stop
// flag, the standby flag and the two liveness counters change while the threads run and are
// atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace ptpgm {

struct GmShellState {
  // Every thread loop ends when it is non-zero (SIGTERM, the console "q", a failed PostParam).
  std::atomic<std::uint8_t> stop{0};
  int debug = 0;       // -d: traces on standard output, keyboard listener, foreground
  int foreground = 0;  // -f: foreground
  std::uint16_t engine = 0;          // packet engine and instance (0 or 1), from the program name
  std::uint16_t ethIface = 0;        // 2 (eth2), 3 (eth3) or 255 (bond0)
  std::uint8_t alarmInstance = 0;    // 0, 1 or 255
  std::atomic<std::uint8_t> standby{0};
  std::uint8_t extendedMode = 0;
  std::uint8_t reflectorMode = 0;
  std::uint8_t noInterface = 0;      // no interface row carries PTP (socket count 0)
  std::atomic<std::uint16_t> timerLoops{0};
  std::atomic<std::uint16_t> dispatcherLoops{0};

  bool stopping() const { return stop.load() != 0; }
};

// Engine 1 when the program name contains "ucgm61", else 0.
std::uint16_t engineFromProgramName(std::string_view argv0);

// What the instance rule decides for one process.
enum class InstanceOutcome {
  kNormal,   // serves its engine on ethIface with alarmInstance
  kQuiet,    // engine 1 while the ports are bonded or in extended mode: idles until SIGTERM
  kRefused,  // engine 0 bonded in extended mode: the start-up parameters refuse
};

struct Instance {
  InstanceOutcome outcome = InstanceOutcome::kNormal;
  std::uint16_t ethIface = 0;
  std::uint8_t alarmInstance = 0;
};

Instance instanceRule(std::uint16_t engine, bool bonded, bool extended);

}  // namespace ptpgm
