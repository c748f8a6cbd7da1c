// GmShellState: the grandmaster process's flags and numbers, created by main and shared by
// every thread. Fields that a thread changes while others read them are atomics; the rest are
// written once during start-up, before the threads that read them start.
#pragma once

#include <atomic>
#include <cstdint>

#include "ptpstack/counting_semaphore.h"

namespace ptpgm {

struct GmShellState {
  std::atomic<std::uint8_t> stop{0};         // every thread loop ends when non-zero
  std::uint32_t debug = 0;                   // -d
  std::uint32_t foreground = 0;              // -f
  std::uint16_t engineNumber = 0;            // 0 or 1, from the program name
  std::uint16_t ethInterfaceNumber = 0;      // 2, 3 or 255 (bonded)
  std::uint8_t alarmInstance = 0;            // 0, 1 or 255
  std::atomic<std::uint8_t> standby{0};      // 1 while this card is the standby card
  std::uint8_t extendedMode = 0;
  std::uint8_t reflectorMode = 0;
  std::atomic<std::uint16_t> timerLoops{0};       // +1 per timer-thread loop
  std::atomic<std::uint16_t> dispatcherLoops{0};  // +1 per dispatcher wake-up
  // Posted to wake the dispatcher; created with count 0 by the start-up parameters.
  Semaphore dispatcherSemaphore{};
  bool dispatcherSemaphoreCreated = false;
};

}  // namespace ptpgm
