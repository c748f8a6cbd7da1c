/*
 * Controls the packet engine for the daemon: it brings the engine up, starts, pauses and stops it,
 * and passes client, template and register operations to the lower layers. Init comes before
 * start, since it opens the device and prepares the RAM areas that start fills. A successful start
 * sets a shared atomic flag and a successful stop clears it. Guarded operations return 0 without
 * touching the engine while the flag is clear, so 0 alone does not prove that anything was done.
 * The memory dump and the correction can also be called before start.
 */
#include "ptpengine/control.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/engine_steps.h"
#include "ptpengine/environment.h"
#include "ptpengine/filters.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"
#include "ptpengine/memory_dump.h"
#include "ptpengine/templates.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"

namespace ptpengine {
namespace {

detail::ControlState& controlState() { return detail::bound().control; }

bool started() { return controlState().started.load() != 0; }

// A line on standard output in the daemon's debug mode; a newline follows unless the text
// already ends with one.
__attribute__((format(printf, 1, 2))) void debugLine(const char* format, ...) {
  if (debugMode() == 0) {
    return;
  }
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  // The test looks at the format, not the expanded text. A format of "%s" gets a newline even if
  // its argument already ends with one.
  const std::string f(format);
  if (f.empty() || f.back() != '\n') {
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

// Returns -1 so that callers can log, report and leave in one statement. The debug text is passed
// as an argument, so a percent sign in it is not interpreted.
std::int32_t fail(const char* message, const char* debugText) {
  plat::log_msg(LOG_ERR, "%s", message);
  debugLine("%s", debugText);
  return -1;
}

// The client operations' trace line, with the client's address as text.
void trace(const PacketEngineClient& client, const char* format, std::int32_t msgType, bool withType) {
  // Both switches must be on. Testing them first also spares the address formatting when nothing
  // would be printed.
  if (debugMode() == 0 || PTP2_Debug_isEnabled(kPacketEngineTraceWord) == 0) {
    return;
  }
  char text[INET6_ADDRSTRLEN] = {};
  clientRamBuild().formatClientAddress(client.address, text, sizeof text);
  PTP2_Debug_setCategory(kPacketEngineTraceWord);
  // The format must match withType: one %s and one %d when it is true, a lone %s when it is false.
  if (withType) {
    PTP2_Debug_print(format, text, static_cast<int>(msgType));
  } else {
    PTP2_Debug_print(format, text);
  }
}

}  // namespace

std::int32_t packetEngineInit(std::uint16_t engine, std::uint8_t extended, std::uint8_t reflector) {
  return packetEngineInit(engine, extended, ipv6EngineBuild(reflector));
}

std::int32_t packetEngineInit(std::uint16_t engine, std::uint8_t extended, const EngineBuild& build) {
  // The && chain fixes the order and stops at the first failure: the device is opened before the
  // resets, and the resets come before the RAM areas are initialised. Steps already done are not
  // undone.
  const bool ok = fpgaOpen(engine) == 0 && fpgaResetCommand(1) == 0 && fpgaTransCapResetCommand(1) == 0 &&
                  schedulerInit() == 0 && clientRamInit(extended, build) == 0 && filtersRamInit() == 0 &&
                  hashRamInit() == 0 && protocolRamInit() == 0 && build.initTemplates(engineTemplateValues()) == 0;
  // The transaction-capture table is not used by this daemon: nothing to initialise.
  if (!ok) {
    return fail("Packet engine init failed", "ERR: Packet engine init failed ");
  }
  return 0;
}

std::int32_t packetEngineStart(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                               std::uint8_t extAddress) {
  const EngineBuild& build = clientRamBuild();
  // The tables are loaded first and engineRunSteps comes last, so the engine does not leave reset
  // with filters, hash keys or templates missing. If a load fails, the run steps are skipped and
  // the started flag is not set.
  const bool ok = build.programClientHeader(vlan) == 0 && build.loadFilters() == 0 && build.loadHashKeys() == 0 &&
                  build.loadProtocolRam() == 0 && build.loadTemplates(engineTemplateValues()) == 0 &&
                  build.loadTransCapture() == 0 &&
                  engineRunSteps(kServerTraffic, transmit, ntpTimebase, extAddress) == 0;
  if (!ok) {
    return fail("Packet engine start failed", "ERR: Packet engine start failed ");
  }
  // Set after the last step has succeeded, because this flag opens the guarded operations below.
  controlState().started.store(1);
  plat::log_msg(LOG_INFO, "Packet engine started successfully.");
  debugLine("INFO: Packet engine started successfully.");
  return 0;
}

std::int32_t packetEngineStop() {
  if (!started()) {
    return 0;
  }
  // On failure the flag stays set, so the caller can try the stop again. Clearing it first would
  // turn the next attempt into a no-op.
  if (engineStopSteps(kServerTraffic) != 0) {
    return fail("Packet engine stop failed", "ERR: Packet engine stop failed ");
  }
  controlState().started.store(0);
  plat::log_msg(LOG_INFO, "Packet engine stopped successfully");
  debugLine("INFO: Packet engine stopped successfully ");
  return 0;
}

std::int32_t packetEnginePause() {
  if (!started()) {
    return 0;
  }
  // The 0 switches transmission off. The started flag stays set, so client and register operations
  // still reach the engine during a pause.
  if (engineTrafficSteps(kServerTraffic, 0) != 0) {
    return fail("Packet engine pause failed", "ERR: Packet engine pause failed ");
  }
  debugLine("INFO: Packet engine paused successfully ");
  return 0;
}

std::int32_t packetEngineReleasePause() {
  if (!started()) {
    return 0;
  }
  // Switches transmission on whatever value packetEngineStart was given for transmit.
  if (engineTrafficSteps(kServerTraffic, 1) != 0) {
    return fail("Packet engine release pause failed", "ERR: Packet engine release pause failed ");
  }
  debugLine("INFO: Packet engine released pause successfully ");
  return 0;
}

std::int32_t packetEngineSetActiveEngine(std::uint16_t engine) {
  if (!started()) {
    return 0;
  }
  if (fpgaSetActiveEngine(engine) != 0) {
    return fail("Packet engine set active engine failed", "ERR: Packet engine set active engine failed ");
  }
  debugLine("INFO: Packet engine switched to active engine: %d \n", static_cast<int>(engine));
  return 0;
}

std::int32_t packetEngineSetDithering(std::uint8_t on) {
  if (!started()) {
    return 0;
  }
  if (fpgaSetDitheringCommand(on) != 0) {
    return fail("Packet engine set dithering failed", "ERR: Packet engine set dithering failed ");
  }
  debugLine("INFO: Packet engine set dithering successfully ");
  return 0;
}

// While the engine is not started this returns 0 and leaves *out alone, so the caller should give
// it a value beforehand.
std::int32_t packetEngineGetDithering(std::uint8_t* out) {
  if (!started()) {
    return 0;
  }
  if (fpgaGetDitheringCommand(out) != 0) {
    return fail("Packet engine get dithering failed", "ERR: Packet engine get dithering failed ");
  }
  return 0;
}

std::int32_t packetEngineClientProgram(PacketEngineClient& client, std::int32_t msgType, std::uint8_t forceMacRefresh) {
  if (!started()) {
    return 0;
  }
  if (programClient(client, msgType, forceMacRefresh) != 0) {
    return fail("Packet engine client program failed", "ERR: Packet engine client program failed ");
  }
  trace(client, "INFO: Packet engine client: %s Msg: %d program passed \n", msgType, true);
  return 0;
}

std::int32_t packetEngineClientMsgCancel(PacketEngineClient& client, std::int32_t msgType) {
  if (!started()) {
    return 0;
  }
  // Counted before the attempt, so a cancel that fails is included, but one made while the engine
  // is stopped is not.
  controlState().cancelCount.fetch_add(1);
  if (cancelClientMsg(client, msgType) != 0) {
    return fail("Packet engine client msg cancel failed", "ERR: Packet engine client msg cancel failed ");
  }
  trace(client, "INFO: Packet engine client: %s Msg: %d cancel passed \n", msgType, true);
  return 0;
}

std::int32_t packetEngineClientRemove(PacketEngineClient& client) {
  if (!started()) {
    return 0;
  }
  // As with cancels, the attempt is counted whether or not it succeeds.
  controlState().removeCount.fetch_add(1);
  if (removeClient(client) != 0) {
    return fail("Packet engine client remove failed", "ERR: Packet engine client remove failed ");
  }
  trace(client, "INFO: Packet engine client: %s remove passed \n", 0, false);
  return 0;
}

namespace {

// Shared end of both public overloads. It logs by itself instead of using fail() because the
// message includes the update number.
std::int32_t updateTemplateWith(std::int32_t switchMode, const TemplateValues& values) {
  if (!started()) {
    return 0;
  }
  if (clientRamBuild().updateTemplate(switchMode, values) != 0) {
    plat::log_msg(LOG_ERR, "Packet engine updating template. Update: %d failed", static_cast<int>(switchMode));
    debugLine("ERR: Packet engine updating template. Update: %d failed \n", static_cast<int>(switchMode));
    return -1;
  }
  debugLine("INFO: Packet engine successfully updating template with update: %d \n", static_cast<int>(switchMode));
  return 0;
}

}  // namespace

std::int32_t packetEngineUpdateTemplate(std::int32_t switchMode) {
  // Checked here as well as in updateTemplateWith, so that the template values are not gathered
  // when the engine is not started.
  if (!started()) {
    return 0;
  }
  return updateTemplateWith(switchMode, engineTemplateValues());
}

std::int32_t packetEngineUpdateTemplate(std::int32_t switchMode, const TemplateDaemonValues& values) {
  if (!started()) {
    return 0;
  }
  return updateTemplateWith(switchMode, engineTemplateValues(values));
}

std::int32_t packetEngineReadReg(std::uint32_t address, std::uint32_t* out) {
  if (!started()) {
    return 0;
  }
  return readReg(address, out);
}

std::int32_t packetEngineWriteReg(std::uint32_t address, std::uint32_t value) {
  if (!started()) {
    return 0;
  }
  return writeReg(address, value);
}

// Reads the same word twice and accepts it when both reads succeed and agree, so a value caught
// while the engine is changing it is not returned. After ten unsuccessful pairs it returns -1
// without logging and leaves *out unchanged.
std::int32_t packetEngineReadClientSequences(std::uint32_t offset, std::uint8_t extended, std::uint32_t* out) {
  if (!started()) {
    return 0;
  }
  const PacketEngineMap map = fpgaMap();
  // The wanted word is the second of the record, 4 bytes in. With client RAM at 0x40000 and offset
  // 64 the address is 0x40044.
  const std::uint32_t address = (extended != 0 ? map.extClientRam.start : map.clientRam.start) + offset + 4;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    const bool firstOk = readReg(address, &first) == 0;
    const bool secondOk = readReg(address, &second) == 0;
    if (firstOk && secondOk && first == second) {
      *out = first;
      return 0;
    }
  }
  return -1;
}

std::int32_t packetEngineSetResponseLimit(std::uint32_t limit) {
  if (!started()) {
    return 0;
  }
  return fpgaProgramResponseLimitCommand(limit);
}

std::int32_t packetEngineGetResponseCount(std::uint32_t* out) {
  if (!started()) {
    return 0;
  }
  // Read into a local so that *out keeps its value when the command fails.
  std::uint32_t count = 0;
  if (fpgaReadResponseCountCommand(&count) != 0) {
    return -1;
  }
  *out = count;
  return 0;
}

std::int32_t packetEnginePrintBases() {
  if (!started()) {
    return 0;
  }
  printAreaBases("\nPacket Engine Base Addresses:\n", fpgaMap());
  return 0;
}

std::int32_t packetEngineDumpMemory() {
  // The dump is written to a new file beside the target and renamed over it, so a link or file
  // planted under the dump's name is replaced, never followed or written through.
  const std::string path = plat::card_path("/tmp/fpga_mem.txt");
  const std::string::size_type slash = path.rfind('/');
  // Placing the temporary file in the target's directory keeps both on one filesystem, which
  // rename needs. mkstemp replaces the XXXXXX in the string itself, so temp then holds the real
  // name.
  std::string temp = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.fpga_mem.txt.XXXXXX";
  const int fd = mkstemp(temp.data());
  std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    // When fdopen fails, the descriptor still belongs to this function and must be closed here.
    // After it succeeds, fclose closes it.
    if (fd >= 0) {
      close(fd);
      unlink(temp.c_str());
    }
    std::printf("Error opening file.......\n");
    std::fflush(stdout);
    return -1;
  }
  // mkstemp creates the file readable by its owner alone; this lets other users read the dump too.
  fchmod(fd, 0644);
  // Reading through packetEngineReadReg keeps the started guard: before start it reports success
  // without touching the word, and the dump shows zeros.
  bool ok = writeDumpAreas(f, fpgaMap(), clientRamExtendedMode() != 0,
                           [](std::uint32_t a, std::uint32_t* word) { return packetEngineReadReg(a, word) == 0; });
  // The call stands to the left of && ok so that it runs even after an earlier failure. In the
  // other order, a failed dump would skip fclose and leak the stream.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) {
    return 0;
  }
  // Reached when writing or renaming failed. An existing dump is then still in place, and just the
  // temporary file is removed.
  unlink(temp.c_str());
  plat::log_msg(LOG_ERR, "writing engine memory dump failed");
  return -1;
}

// Has no started check, so the correction can be set before the engine runs.
std::int32_t packetEngineSetCorrection(std::int32_t value) {
  return clientRamBuild().protocolSetDelayRespCorrection(value);
}

std::uint32_t packetEngineStarted() { return controlState().started.load(); }
std::uint32_t packetEngineCancelCount() { return controlState().cancelCount.load(); }
std::uint32_t packetEngineRemoveCount() { return controlState().removeCount.load(); }

}  // namespace ptpengine
