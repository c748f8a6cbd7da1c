/*
 * Gives the engine code access to the packet engine's registers through one device handle and a
 * current engine index, both held in the bound driver state. Register traffic runs through readReg
 * and writeReg, and changes of command bits go through one locked read-modify-write. Addresses
 * come from the map of the current engine, so the same calls act on another engine once fpgaOpen
 * or fpgaSetActiveEngine has changed the index. The first changes the index alone, while the
 * second also carries the old engine's memory across. A content epoch tells holders of mirrored
 * engine memory when their copy no longer applies.
 */
#include "ptpengine/fpga_access.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "driver.h"
#include "platform/log.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/environment.h"

namespace ptpengine {
namespace {

detail::FpgaState& fpgaState() { return detail::bound().fpga; }

// The routed function is copied under its mutex and called after the mutex is released. A routed
// function may therefore wait for another thread that makes requests itself. With none set, the
// request goes to the platform device.
int issue(unsigned req, FpgaRegAccess* access) {
  detail::FpgaState& s = fpgaState();
  RequestFunction fn;
  {
    std::lock_guard<std::mutex> lock(s.request_mutex);
    fn = s.request;
  }
  int fd = s.fd.load();
  return fn ? fn(fd, req, access) : plat::fpga::request(fd, req, access);
}

using detail::logError;

// Records the engine and opens the device when needed. `carried` says that the caller brings
// the old engine's content along (the engine switch), so occupancy mirrors stay true.
std::int32_t openEngine(std::uint16_t engine, bool carried) {
  detail::FpgaState& s = fpgaState();
  // The index is recorded before the device is opened and stays recorded if the open fails. The
  // handle is then still negative, so the next call tries again.
  std::uint16_t old = s.engine.exchange(engine);
  // Bases are compared instead of indexes: going from 0 to 2 stays on the same memory and keeps
  // the epoch.
  if (!carried && engineBase(old) != engineBase(engine)) {
    s.epoch.fetch_add(1);
  }
  if (s.fd.load() < 0) {
    int fd = plat::fpga::open_device();
    if (fd < 0) {
      logError("open fpga failed");
      return -1;
    }
    s.fd.store(fd);
  }
  return 0;
}

// The lock spans the read and the write; otherwise a bit changed by another thread in between
// would be written back to its old value. Callers below already hold this lock, so it has to allow
// nesting on one thread.
std::int32_t commandBit(std::uint32_t mask, bool on, const char* message) {
  detail::CommandLock lock;
  std::uint32_t address = fpgaMap().command.start;
  std::uint32_t word = 0;
  if (readReg(address, &word) != 0) {
    logError(message);
    return -1;
  }
  word = on ? (word | mask) : (word & ~mask);
  if (writeReg(address, word) != 0) {
    logError(message);
    return -1;
  }
  return 0;
}

// Areas an engine switch copies after the command word, in copy order. The extended client RAM
// stays behind.
constexpr EngineArea PacketEngineMap::*kSwitchCopy[] = {
    &PacketEngineMap::responseLimit, &PacketEngineMap::filters,     &PacketEngineMap::templatePage0,
    &PacketEngineMap::templatePage1, &PacketEngineMap::protocol,    &PacketEngineMap::hashKeys,
    &PacketEngineMap::hashTable,     &PacketEngineMap::hashRecords, &PacketEngineMap::scheduler,
    &PacketEngineMap::transCapture,  &PacketEngineMap::clientRam,
};

// Steps 4 to 8 of the switch, on the engine just opened.
bool switchOntoNewEngine(const PacketEngineMap& from, const PacketEngineMap& to) {
  if (fpgaTransmitCommand(0) != 0) {
    return false;
  }
  // The new engine's own filter words stay in force until the filter area is copied, so the
  // blockers are raised here too.
  setUdpBlockers(1);
  // The old engine's transmit bit is already clear, so the copied word cannot start the new engine
  // early.
  if (fpgaCopyArea(to.command.start, to.command.end, from.command.start) != 0) {
    return false;
  }
  // Set after the copy, which replaces the whole command word and would overwrite bits set before
  // it.
  if (fpgaResetCommand(1) != 0 || fpgaTransCapResetCommand(1) != 0) {
    return false;
  }
  for (auto area : kSwitchCopy) {
    if (fpgaCopyArea((to.*area).start, (to.*area).end, (from.*area).start) != 0) {
      return false;
    }
  }
  // Does not depend on the old engine's state: an engine that was silent before the switch
  // transmits after it.
  if (fpgaTransmitCommand(1) != 0) {
    return false;
  }
  // The filter copy brought the old engine's raised blockers along, so lowering them has to come
  // after it.
  setUdpBlockers(0);
  return fpgaTransCapResetCommand(0) == 0 && fpgaResetCommand(0) == 0 && fpgaLoadLatencyCompensationCommand() == 0;
}

}  // namespace

namespace detail {

void lockCommand() { fpgaState().command.lock(); }
void unlockCommand() { fpgaState().command.unlock(); }

// Clear is applied before set, so a bit in both masks ends up 1: word 0x0F with set 0x10 and clear
// 0x03 becomes 0x1C. No lock is taken here, so callers sharing a word must keep each other out.
std::int32_t modifyWord(std::uint32_t address, std::uint32_t set, std::uint32_t clear) {
  std::uint32_t word = 0;
  if (readReg(address, &word) != 0) {
    return -1;
  }
  return writeReg(address, (word & ~clear) | set);
}

}  // namespace detail

// Holds the command lock for the object's lifetime, so that several command changes in one scope
// stay together.
CommandRegisterLock::CommandRegisterLock() { detail::lockCommand(); }
CommandRegisterLock::~CommandRegisterLock() { detail::unlockCommand(); }

std::int32_t fpgaOpen(std::uint16_t engine) {
  // Also keeps two threads from both finding the device closed and opening it twice.
  detail::CommandLock lock;
  return openEngine(engine, false);
}

std::uint16_t fpgaEngine() { return fpgaState().engine.load(); }

// Worked out from the current index on each call, so code that spans an engine change must keep
// the map it started with.
PacketEngineMap fpgaMap() { return packetEngineMap(fpgaState().engine.load()); }

std::uint64_t fpgaContentEpoch() { return fpgaState().epoch.load(); }

// The output is stored on success alone; a caller's earlier value survives a failed read.
std::int32_t readReg(std::uint32_t address, std::uint32_t* out) {
  FpgaRegAccess access{address, 0};
  if (issue(kFpgaReadRequest, &access) != 0) {
    logError("readReg - ioctl error");
    return -1;
  }
  *out = access.value;
  return 0;
}

std::int32_t writeReg(std::uint32_t address, std::uint32_t value) {
  FpgaRegAccess access{address, value};
  if (issue(kFpgaWriteRequest, &access) != 0) {
    logError("writeReg - ioctl error");
    return -1;
  }
  return 0;
}

// Replaces the whole word at each blocker offset, and returns 0 whatever the writes report.
std::int32_t setUdpBlockers(std::uint8_t on) {
  const std::uint32_t filters = fpgaMap().filters.start;
  const std::uint32_t word = on != 0 ? kFilterEnable : 0;
  // Failures are ignored: a stop or an engine switch goes on without the blockers.
  for (std::uint32_t offset : clientRamBuild().udpBlockerOffsets()) {
    writeReg(filters + offset, word);
  }
  return 0;
}

std::int32_t fpgaResetCommand(std::uint8_t on) { return commandBit(kCmdReset, on != 0, "fpga reset command failed"); }

std::int32_t fpgaTransmitCommand(std::uint8_t on) {
  return commandBit(kCmdTransmit, on != 0, "fpga transmit command failed");
}

std::int32_t fpgaReceiveCommand(std::uint8_t on) {
  return commandBit(kCmdReceive, on != 0, "fpga receive command failed");
}

std::int32_t fpgaSetDitheringCommand(std::uint8_t on) {
  return commandBit(kCmdDithering, on != 0, "fpga set dithering command failed");
}

std::int32_t fpgaGetDitheringCommand(std::uint8_t* out) {
  std::uint32_t word = 0;
  if (readReg(fpgaMap().command.start, &word) != 0) {
    logError("fpga get dithering command failed");
    return -1;
  }
  *out = (word & kCmdDithering) != 0 ? 1 : 0;
  return 0;
}

std::int32_t fpgaToggleCommand() { return commandBit(kCmdToggle, true, "fpga toggle command failed"); }

// A page other than 1 selects page 0, so 2 clears the bit.
std::int32_t fpgaSetActivePageCommand(std::uint32_t page) {
  return commandBit(kCmdActivePage, page == 1, "fpga set active page command failed");
}

std::int32_t fpgaGetActivePageCommand(std::uint32_t* out) {
  std::uint32_t word = 0;
  if (readReg(fpgaMap().command.start, &word) != 0) {
    logError("fpga get active page command failed");
    return -1;
  }
  *out = (word & kCmdActivePage) != 0 ? 1 : 0;
  return 0;
}

std::int32_t fpgaNtpTimebaseCommand(std::uint8_t on) {
  return commandBit(kCmdNtpTimebase, on != 0, "fpga ntp timebase command failed");
}

std::int32_t fpgaLoadLatencyCompensationCommand() {
  return commandBit(kCmdLoadLatency, true, "fpga Loading latency compensation command failed");
}

std::int32_t fpgaExtAddressCommand(std::uint8_t on) {
  return commandBit(kCmdExtAddress, on != 0, "fpga ext address command failed");
}

std::int32_t fpgaTransCapResetCommand(std::uint8_t on) {
  return commandBit(kCmdTransCapReset, on != 0, "fpga trans cap reset command failed");
}

// Mode 0 reads the page and selects the other one; other modes set the toggle bit and leave the
// flip to the engine.
std::int32_t fpgaSwitchActivePageCommand(std::int32_t mode) {
  // The read of the active page and the write of the other one belong together.
  detail::CommandLock lock;
  std::int32_t result = 0;
  if (mode == 0) {
    std::uint32_t page = 0;
    result = fpgaGetActivePageCommand(&page);
    if (result == 0) {
      result = fpgaSetActivePageCommand(page == 1 ? 0 : 1);
    }
  } else {
    result = fpgaToggleCommand();
  }
  if (result != 0) {
    logError("fpga switch active page command failed");
    return -1;
  }
  return 0;
}

// Adds one percent in whole units: 199 becomes 200, and a limit below 100 is written unchanged.
std::int32_t fpgaProgramResponseLimitCommand(std::uint32_t limit) {
  if (writeReg(fpgaMap().responseLimit.start, limit + limit / 100) != 0) {
    logError("fpga program response limit command failed");
    return -1;
  }
  return 0;
}

// Keeps the low 20 bits. Unlike the getters above, it stores 0 when the read fails.
std::int32_t fpgaReadResponseCountCommand(std::uint32_t* out) {
  std::uint32_t word = 0;
  if (readReg(fpgaMap().responseCount, &word) != 0) {
    *out = 0;
    logError("fpga reading response count command failed");
    return -1;
  }
  *out = word & 0xFFFFF;
  return 0;
}

// Copies upward with an exclusive end. Words copied before a failure stay, so the target is then
// partly new.
std::int32_t fpgaCopyArea(std::uint32_t start, std::uint32_t end, std::uint32_t source) {
  for (std::uint32_t a = start; a < end; a += 4, source += 4) {
    std::uint32_t word = 0;
    if (readReg(source, &word) != 0 || writeReg(a, word) != 0) {
      return -1;
    }
  }
  return 0;
}

std::int32_t fpgaZeroArea(const EngineArea& area) {
  for (std::uint32_t a = area.start; a < area.end; a += 4) {
    if (writeReg(a, 0) != 0) {
      return -1;
    }
  }
  return 0;
}

std::int32_t fpgaSetActiveEngine(std::uint16_t engine) {
  // Held for the whole move: a pause or release from another thread lands before or after it,
  // never between the new engine's transmit-off and transmit-on.
  detail::CommandLock lock;
  std::uint16_t current = fpgaEngine();
  // Indexes other than 1 address engine 0: moving between two names of one engine would copy
  // the other engine's memory over this one.
  if (engine == current || engineBase(engine) == engineBase(current)) {
    return 0;
  }
  // Taken before openEngine changes the index, because fpgaMap describes the new engine from then
  // on.
  const PacketEngineMap from = fpgaMap();
  // A failure here leaves the old engine current, with nothing opened or copied.
  if (fpgaTransmitCommand(0) != 0) {
    return -1;
  }
  // Raised on the old engine and left raised there after the move.
  setUdpBlockers(1);
  // The && makes sure that fpgaMap is evaluated after openEngine has recorded the new index.
  bool moved = openEngine(engine, true) == 0 && switchOntoNewEngine(from, fpgaMap());
  if (!moved) {
    // The new engine holds only part of the old one's memory.
    fpgaState().epoch.fetch_add(1);
    return -1;
  }
  return 0;
}

std::uint8_t fpgaIsVlanMode() { return engineVlanMode(); }

// The result is in host order with the first octet in the top byte. The all-ones broadcast address
// equals INADDR_NONE and is rejected. Since 0 is also the value of the all-zero address, the log
// entry alone marks a failure.
std::uint32_t parseIpv4Address(const char* text) {
  in_addr_t a = text != nullptr ? inet_addr(text) : INADDR_NONE;
  if (a == INADDR_NONE) {
    logError("Invalid input IP Address");
    return 0;
  }
  return ntohl(a);
}

}  // namespace ptpengine
