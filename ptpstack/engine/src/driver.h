// Driver internals shared by the modules of the packet-engine driver and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "ptpengine/fpga_access.h"

namespace ptpengine::detail {

// The one lock of the driver: every read-modify-write of the command word and the whole engine
// switch run under it (recursive, so a switch can use the bit operations).
void lockCommand();
void unlockCommand();

class CommandLock {
 public:
  CommandLock() { lockCommand(); }
  ~CommandLock() { unlockCommand(); }
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
};

// How a register request reaches the device: the platform's FPGA entry point unless a test
// installed another (to fail one chosen request of a sequence). nullptr restores the default.
using RequestFunction = std::function<int(int fd, unsigned req, FpgaRegAccess* access)>;
void setRequestFunction(RequestFunction fn);

// Back to the state of a fresh process: device closed, engine 0, mirrors forgotten, correction
// off, phase table zero, templates blank, engine not started. Tests only.
void resetDriver();

// Read-modify-write of one word with no message of its own (readReg and writeReg log theirs).
// `set` bits are set and `clear` bits cleared; a failed read writes nothing.
std::int32_t modifyWord(std::uint32_t address, std::uint32_t set, std::uint32_t clear);

// Per-module resets called by resetDriver().
void resetHashState();
void resetFilterState();
void resetClientRamState();
void resetTemplateState();
void resetControlState();

// Sets the use counts of one row of the scheduler phase table (log interval -7 to 7).
void setSchedulerPhaseRow(std::int8_t logInterval, const std::array<std::uint16_t, 8>& counts);
// The use count of a phase slot (1 to 8) in the row of a log interval (out of range: row of 0).
std::uint16_t schedulerPhaseCount(std::int8_t logInterval, std::int32_t slot);

}  // namespace ptpengine::detail
