/*
 * Derives a 32-bit tick count from the platform clock at the system's tick rate, or 100 when
 * sysconf reports none.
 */
#include "svc/tick_source.h"

#include <unistd.h>

#include "platform/clock.h"

namespace svc {

namespace {

std::uint32_t systemTickRate() {
  const long rate = ::sysconf(_SC_CLK_TCK);
  return rate > 0 ? static_cast<std::uint32_t>(rate) : 100u;
}

}  // namespace

CardTickSource::CardTickSource() : rate_(systemTickRate()) {}

std::uint32_t CardTickSource::ticks() {
  const std::int64_t ns = plat::clock().now_ns();
  const std::int64_t rate = rate_;
  // Splitting off whole seconds keeps the products small: at rate 100, 2.5 s gives 200 + 50.
  return static_cast<std::uint32_t>((ns / 1000000000) * rate + (ns % 1000000000) * rate / 1000000000);
}

}  // namespace svc
