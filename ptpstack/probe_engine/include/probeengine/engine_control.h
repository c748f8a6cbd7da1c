// The engine-control layer that the probe and the NTP daemon call: init, start, stop, pause and
// release, the engine switch, dithering, template updates, register access, the transmit-capture
// FIFO, the response limit and count, and two debugging outputs.
//
// One EngineControl per program, over its build. Until start has succeeded every operation but
// packetEngineInit, packetEngineStart and packetEngineDumpMemory returns 0 at once without
// touching the engine (readTxCapture gives 0), so a program whose engine never started can keep
// calling it. A failure is logged at LOG_ERR with the operation's line and, in debug mode, also
// printed to standard output as "ERR: " + line + " ".
//
// The start, stop, pause and release steps follow the build's control variant (build.h). Each
// sequence of command-register changes runs under the driver's command-register lock, so a
// pause from one thread never interleaves with a page switch or a release from another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "probeengine/build.h"
#include "probeengine/driver.h"
#include "ptpengine/engine_steps.h"

namespace probeengine {

class EngineControl {
 public:
  explicit EngineControl(EngineBuild& build) : build_(build) {}
  EngineControl(const EngineControl&) = delete;
  EngineControl& operator=(const EngineControl&) = delete;

  // Opens engine 0 or 1, holds it in reset and zeroes every area ("Packet engine init failed").
  // The second argument is not used. Leaves the started flag as it was.
  std::int32_t packetEngineInit(std::uint16_t engine, std::uint32_t unused = 0);
  // Programs the build's tables, switches to the loaded page and lets the engine run
  // ("Packet engine start failed"; "Packet engine started successfully." at LOG_INFO).
  std::int32_t packetEngineStart(std::uint8_t enable, std::uint8_t vlanMode, std::uint8_t ntpTimebase,
                                 std::uint8_t extAddress);
  // ("Packet engine stop failed"; "Packet engine stopped successfully" at LOG_INFO)
  std::int32_t packetEngineStop();
  std::int32_t packetEnginePause();         // "Packet engine pause failed"
  std::int32_t packetEngineReleasePause();  // "Packet engine release pause failed"
  std::int32_t packetEngineSetActiveEngine(std::uint16_t engine);
  std::int32_t packetEngineSetDithering(std::uint8_t on);
  std::int32_t packetEngineGetDithering(std::uint8_t* out);
  // The build's template update ("Packet engine updating template. Update: %d failed").
  std::int32_t packetEngineUpdateTemplate(std::int32_t kind);
  std::int32_t packetEngineReadReg(std::uint32_t address, std::uint32_t* out);
  std::int32_t packetEngineWriteReg(std::uint32_t address, std::uint32_t value);
  // The build's response limit register; the low 20 bits of the count register.
  std::int32_t packetEngineSetResponseLimit(std::uint32_t limit);
  std::int32_t packetEngineGetResponseCount(std::uint32_t* out);

  // 1 when an entry was read, -1 when the FIFO was empty or a read failed, 0 when not started.
  std::int32_t readTxCapture(std::uint32_t* seconds, std::uint32_t* nanoseconds, std::uint16_t* sequenceId);

  // A client operation of the build (program, cancel, remove): 0 without running it while not
  // started, else its result, with `failure` logged when it fails.
  std::int32_t runClientOperation(const char* failure, const std::function<std::int32_t()>& operation);

  // The area bases on standard output.
  std::int32_t packetEnginePrintBases();
  // Every area into "/tmp/fpga_mem.txt" (below the card root), one "%08X %08X" line per word,
  // read from the engine whether or not it has started; a word that could not be read (or the
  // engine was never opened) shows 0 behind "ERROR: ". The file is made for root only and a link
  // in its place is never followed: "Error opening file......." on standard output and -1.
  std::int32_t packetEngineDumpMemory();

  bool started() const { return started_.load() != 0; }
  EngineBuild& build() { return build_; }
  // Debug mode (the daemon's -d): failures and a few results also go to standard output.
  void setDebugMode(bool on) { debug_.store(on); }

 private:
  std::int32_t fail(const char* message);
  // The command-register sequences of the build's control variant (ptpengine/engine_steps.h).
  const ptpengine::TrafficSteps& traffic() const;

  EngineBuild& build_;
  std::atomic<std::uint32_t> started_{0};
  std::atomic<bool> debug_{false};
  std::atomic<bool> opened_{false};  // the device was opened by an init
};

}  // namespace probeengine
