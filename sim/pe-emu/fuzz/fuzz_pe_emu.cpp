// The packet-engine stand-in over whatever its memory and the wire hold: a frame from the wire
// and a set of engine memory words, then the schedule over a few seconds. The engine must never
// read or write beyond its window, whatever the driver left in its memory.
//
// Input: a 16-bit frame length, the frame, then 8-byte pairs of a window address and a word
// (both big-endian) written into engine memory; the command register starts out running.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "peemu/emulator.h"
#include "platform/codec.h"
#include "platform/fpga.h"

namespace {

class MemoryWindow : public peemu::EngineWindow {
 public:
  MemoryWindow() : words_(plat::fpga::kWindowBytes / 4) {}
  std::uint32_t read(std::uint32_t address) override { return words_[index(address)]; }
  void write(std::uint32_t address, std::uint32_t value) override { words_[index(address)] = value; }

 private:
  static std::size_t index(std::uint32_t address) {
    if (address >= plat::fpga::kWindowBytes || address % 4 != 0) {
      std::abort();  // beyond the window
    }
    return address / 4;
  }
  std::vector<std::uint32_t> words_;
};

class NullWire : public peemu::WireOut {
 public:
  std::int64_t send(std::span<const std::uint8_t>, bool) override { return 0; }
};

class SetTod : public peemu::TodSource {
 public:
  std::int64_t now = 1'700'000'000'000'000'000;
  std::int64_t now_ns() override { return now; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t frame_length = std::min<std::size_t>(plat::get_be16(data), size - 2);
  const std::span<const std::uint8_t> frame(data + 2, frame_length);
  MemoryWindow window;
  window.write(0, 0x64000000);  // receive and transmit on, out of reset, page 0
  for (std::size_t at = 2 + frame_length; at + 8 <= size; at += 8) {
    const std::uint32_t address = (plat::get_be32(data + at) % plat::fpga::kWindowBytes) & ~3u;
    window.write(address, plat::get_be32(data + at + 4));
  }
  NullWire wire;
  SetTod tod;
  peemu::Emulator emu(peemu::EmulatorEnv{&window, &wire, &tod}, 0);
  emu.run_schedule();
  emu.receive(frame, tod.now);
  for (int second = 0; second < 3; ++second) {
    tod.now += 1'000'000'000;
    emu.run_schedule();
  }
  return 0;
}
