// The process-times clock (times()) that the daemons count their periods in: its tick rate and
// its 32-bit tick count, which wraps. The real one runs over the card clock (plat::clock()), so
// tests that step the clock step the ticks too; tests that count ticks themselves use
// svc/testing/fake_tick_source.h.
#pragma once

#include <cstdint>

namespace svc {

class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual std::uint32_t ticksPerSecond() = 0;
  virtual std::uint32_t ticks() = 0;
};

// The card clock at a fixed tick rate: the system's own (sysconf(_SC_CLK_TCK), 100 when it gives
// none), read once, or one given.
class CardTickSource : public TickSource {
 public:
  CardTickSource();
  explicit CardTickSource(std::uint32_t ticksPerSecond) : rate_(ticksPerSecond) {}
  std::uint32_t ticksPerSecond() override { return rate_; }
  std::uint32_t ticks() override;

 private:
  std::uint32_t rate_;
};

}  // namespace svc
