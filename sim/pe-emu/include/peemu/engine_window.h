// The packet-engine window as the engine itself sees it: its own memory, read and written a
// word at a time without going through the driver's requests (so it counts no request and
// ignores the failures injected into them).
#pragma once

#include <cstdint>
#include <span>

#include "platform/fpga.h"

namespace peemu {

class EngineWindow {
 public:
  virtual ~EngineWindow() = default;
  // Window addresses are byte addresses below plat::fpga::kWindowBytes, word aligned.
  virtual std::uint32_t read(std::uint32_t address) = 0;
  virtual void write(std::uint32_t address, std::uint32_t value) = 0;
  // Queues the words of one entry in the transmit-capture FIFO of an engine (0 or 1), which the
  // driver reads through the FIFO register; false when the entry is lost (a window without a
  // FIFO loses every entry).
  virtual bool push_tx_capture(std::uint16_t engine, std::span<const std::uint32_t> words) {
    (void)engine;
    (void)words;
    return false;
  }
};

// The window of the FPGA device model shared by the simulated card's processes.
class ModelWindow final : public EngineWindow {
 public:
  explicit ModelWindow(plat::fpga::Model& model) : model_(model) {}
  std::uint32_t read(std::uint32_t address) override { return model_.engine_word(address); }
  void write(std::uint32_t address, std::uint32_t value) override { model_.set_engine_word(address, value); }
  bool push_tx_capture(std::uint16_t engine, std::span<const std::uint32_t> words) override {
    return model_.push_tx_capture(engine, words.data(), words.size());
  }

 private:
  plat::fpga::Model& model_;
};

}  // namespace peemu
