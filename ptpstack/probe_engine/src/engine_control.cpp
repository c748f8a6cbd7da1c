/*
 * Takes the packet engine through init, start, traffic control and stop, joining the driver's
 * register steps with the tables that the build supplies. Init opens the engine and clears its
 * RAMs under reset; start loads the tables and then lets it run. The started flag gates the other
 * operations: until it is set they return 0 without touching the engine, so 0 alone does not prove
 * that anything was done. The memory dump is the exception and depends only on the engine having
 * been opened.
 */
#include "probeengine/engine_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <string>

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_steps.h"
#include "ptpengine/filters.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"
#include "ptpengine/memory_dump.h"

namespace probeengine {
namespace {

// Turns the 0-for-success results into conditions, so that a chain joined by && stops at the first
// step that fails.
bool ok(std::int32_t result) { return result == 0; }

}  // namespace

// The steps differ by variant: a probe switches transmit and receive together, while an NTP build
// keeps receive on through pause and stop.
const ptpengine::TrafficSteps& EngineControl::traffic() const {
  return build_.controlVariant() == ControlVariant::kProbe ? ptpengine::kProbeTraffic : ptpengine::kServerTraffic;
}

// Returns -1 so that a caller can log and leave in one statement. The echo to stdout has no
// newline, hence the explicit flush.
std::int32_t EngineControl::fail(const char* message) {
  plat::log_msg(LOG_ERR, "%s", message);
  if (debug_.load()) {
    std::printf("ERR: %s ", message);
    std::fflush(stdout);
  }
  return -1;
}

std::int32_t EngineControl::packetEngineInit(std::uint16_t engine, std::uint32_t unused) {
  (void)unused;
  const bool open = ok(fpgaOpen(engine));
  // Set as soon as the engine is open, even if a later step fails, so that a dump can show how far
  // init got.
  if (open) {
    opened_.store(true);
  }
  // Both resets are asserted before any RAM is cleared and are not lifted here; that is left to
  // start.
  const bool done = open && ok(ptpengine::fpgaResetCommand(1)) && ok(ptpengine::fpgaTransCapResetCommand(1)) &&
                    ok(ptpengine::schedulerInit()) && ok(clientRamInit()) && ok(ptpengine::filtersRamInit()) &&
                    ok(ptpengine::hashRamInit()) && ok(ptpengine::protocolRamInit()) && ok(templatePagesInit()) &&
                    ok(build_.initTemplates()) && ok(transCaptureRamInit());
  return done ? 0 : fail("Packet engine init failed");
}

std::int32_t EngineControl::packetEngineStart(std::uint8_t enable, std::uint8_t vlanMode, std::uint8_t ntpTimebase,
                                              std::uint8_t extAddress) {
  // The tables are loaded before the lock is taken and before the run steps, so the engine never
  // starts on tables that failed to load.
  const bool tables = ok(build_.programClientHeader(vlanMode)) && ok(build_.loadFilters()) &&
                      ok(build_.loadHashKeys()) && ok(build_.loadProtocolRam()) && ok(build_.loadTemplates());
  std::int32_t result = -1;
  if (tables) {
    // Held from enabling the capture to the last run step, so that a command change from another
    // thread cannot fall between them.
    ptpengine::CommandRegisterLock lock;
    result =
        ok(build_.loadTransCapture(1)) ? ptpengine::engineRunSteps(traffic(), enable, ntpTimebase, extAddress) : -1;
  }
  if (result != 0) {
    return fail("Packet engine start failed");
  }
  // Set only after the last step: a first start that fails leaves the other operations gated, and
  // it can be tried again.
  started_.store(1);
  plat::log_msg(LOG_INFO, "Packet engine started successfully.");
  return 0;
}

std::int32_t EngineControl::packetEngineStop() {
  if (!started()) {
    return 0;
  }
  // The flag is cleared only when these steps succeed, so a failed stop can be repeated instead of
  // being taken for done.
  if (!ok(ptpengine::engineStopSteps(traffic()))) {
    return fail("Packet engine stop failed");
  }
  started_.store(0);
  plat::log_msg(LOG_INFO, "Packet engine stopped successfully");
  return 0;
}

std::int32_t EngineControl::packetEnginePause() {
  if (!started()) {
    return 0;
  }
  return ok(ptpengine::engineTrafficSteps(traffic(), 0)) ? 0 : fail("Packet engine pause failed");
}

std::int32_t EngineControl::packetEngineReleasePause() {
  if (!started()) {
    return 0;
  }
  return ok(ptpengine::engineTrafficSteps(traffic(), 1)) ? 0 : fail("Packet engine release pause failed");
}

std::int32_t EngineControl::packetEngineSetActiveEngine(std::uint16_t engine) {
  if (!started()) {
    return 0;
  }
  return ok(fpgaSetActiveEngine(engine)) ? 0 : fail("Packet engine set active engine failed");
}

std::int32_t EngineControl::packetEngineSetDithering(std::uint8_t on) {
  if (!started()) {
    return 0;
  }
  return ok(ptpengine::fpgaSetDitheringCommand(on)) ? 0 : fail("Packet engine set dithering failed");
}

std::int32_t EngineControl::packetEngineGetDithering(std::uint8_t* out) {
  // The output is not written in this case, so a caller that ignores the started state must give
  // it a value beforehand.
  if (!started()) {
    return 0;
  }
  if (!ok(ptpengine::fpgaGetDitheringCommand(out))) {
    return fail("Packet engine get dithering failed");
  }
  if (debug_.load()) {
    std::printf("INFO: Packet engine get dithering successfully ");
    std::fflush(stdout);
  }
  return 0;
}

std::int32_t EngineControl::packetEngineUpdateTemplate(std::int32_t kind) {
  if (!started()) {
    return 0;
  }
  if (ok(build_.updateTemplate(kind))) {
    return 0;
  }
  // Logged here and not through fail(), which takes a fixed text and could not name the template
  // kind.
  plat::log_msg(LOG_ERR, "Packet engine updating template. Update: %d failed", static_cast<int>(kind));
  if (debug_.load()) {
    std::printf("ERR: Packet engine updating template. Update: %d failed \n", static_cast<int>(kind));
    std::fflush(stdout);
  }
  return -1;
}

std::int32_t EngineControl::packetEngineReadReg(std::uint32_t address, std::uint32_t* out) {
  // Here too 0 is returned with the output unwritten; it does not mean that the register held
  // zero.
  if (!started()) {
    return 0;
  }
  return ptpengine::readReg(address, out);
}

std::int32_t EngineControl::packetEngineWriteReg(std::uint32_t address, std::uint32_t value) {
  if (!started()) {
    return 0;
  }
  return ptpengine::writeReg(address, value);
}

std::int32_t EngineControl::packetEngineSetResponseLimit(std::uint32_t limit) {
  if (!started()) {
    return 0;
  }
  return build_.fpgaProgramResponseLimitCommand(limit);
}

std::int32_t EngineControl::packetEngineGetResponseCount(std::uint32_t* out) {
  if (!started()) {
    return 0;
  }
  return ptpengine::fpgaReadResponseCountCommand(out);
}

// Three results: 1 with an entry, 0 when not started, and -1 when the FIFO is empty or a read
// failed. The outputs are written only with 1, so a loop that drains the FIFO goes on just while
// it gets 1.
std::int32_t EngineControl::readTxCapture(std::uint32_t* seconds, std::uint32_t* nanoseconds,
                                          std::uint16_t* sequenceId) {
  if (!started()) {
    return 0;
  }
  TxCaptureEntry entry;
  if (readTxCaptureEntry(&entry) != 0) {
    return -1;
  }
  *seconds = entry.seconds;
  *nanoseconds = entry.nanoseconds;
  *sequenceId = entry.sequenceId;
  return 1;
}

std::int32_t EngineControl::runClientOperation(const char* failure, const std::function<std::int32_t()>& operation) {
  // Checked before the operation is called, so whatever it captured, such as a client record, also
  // stays unchanged.
  if (!started()) {
    return 0;
  }
  return ok(operation()) ? 0 : fail(failure);
}

std::int32_t EngineControl::packetEnginePrintBases() {
  if (!started()) {
    return 0;
  }
  ptpengine::printAreaBases("\nPacket Engine Base Addresses:", fpgaMap());
  return 0;
}

std::int32_t EngineControl::packetEngineDumpMemory() {
  // A link planted under the dump's name in the shared /tmp is never followed, and the dump of
  // the engine's memory is for root's eyes only.
  const std::string path = plat::card_path("/tmp/fpga_mem.txt");
  plat::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::FILE* f = nullptr;
  // The mode given to open() applies only to a file it creates; an older dump keeps its own mode
  // until this call.
  if (fd && fchmod(fd.get(), 0600) == 0) {
    f = fdopen(fd.get(), "w");
  }
  if (f == nullptr) {
    std::printf("Error opening file.......");
    std::fflush(stdout);
    return -1;
  }
  // The stream owns the descriptor from here on and fclose closes it; on the failure path above it
  // is still closed by fd.
  fd.release();
  // Once the engine has been opened every word is read from it, started or not (a dump after a
  // failed start shows how far it got); a word that could not be read, or was not read because
  // the engine was never opened, shows 0 behind "ERROR: ".
  const bool opened = opened_.load();
  bool written = ptpengine::writeDumpAreas(f, fpgaMap(), false, [opened](std::uint32_t a, std::uint32_t* word) {
    return opened && ptpengine::readReg(a, word) == 0;
  });
  // fclose stands first so that it runs even after a failed write; it also reports errors that
  // appear only when the buffer is flushed.
  written = std::fclose(f) == 0 && written;
  if (!written) {
    plat::log_msg(LOG_ERR, "writing engine memory dump failed");
    return -1;
  }
  return 0;
}

}  // namespace probeengine
