/*
 * Wraps an unnamed POSIX semaphore and adds a timed wait that polls instead of blocking. Creation
 * caches the system tick rate in one process-wide atomic; the timed wait turns its seconds into
 * ticks with that rate and measures them on the platform clock, so a virtual clock can drive it.
 * The maximum count is recorded but plays no part in posting.
 */
#include "ptpstack/counting_semaphore.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/clock.h"

namespace {

// Written by every create with the same value.
std::atomic<long> tick_rate{0};

}  // namespace

namespace ptp2 {

long semaphoreTickRate() { return tick_rate.load(std::memory_order_relaxed); }

void setSemaphoreTickRate(long ticksPerSecond) { tick_rate.store(ticksPerSecond, std::memory_order_relaxed); }

std::uint32_t semaphoreTicks() {
  // Elapsed card time in ticks of the process-times clock, kept to 32 bits as on the card.
  std::int64_t ns = plat::clock().now_ns();
  std::int64_t rate = tick_rate.load(std::memory_order_relaxed);
  if (rate <= 0) {
    rate = sysconf(_SC_CLK_TCK);
  }
  // Whole seconds and the remainder are scaled apart to keep the products small: 2.5 s at rate 100
  // gives 200 + 50 = 250 ticks.
  std::int64_t ticks = (ns / 1000000000) * rate + (ns % 1000000000) * rate / 1000000000;
  return static_cast<std::uint32_t>(ticks);
}

}  // namespace ptp2

void Semaphore_create(Semaphore* s, unsigned initialCount, std::uint16_t maxCount) {
  if (sem_init(&s->sem, 0, initialCount) != 0) {
    std::printf(" Can not create semaphore\n");
  }
  s->maxCount = maxCount;
  tick_rate.store(sysconf(_SC_CLK_TCK), std::memory_order_relaxed);
}

int Semaphore_destroy(Semaphore* s) { return sem_destroy(&s->sem); }

int Semaphore_wait(Semaphore* s) { return sem_wait(&s->sem); }

int Semaphore_timedWait(Semaphore* s, std::uint16_t timeoutSeconds) {
  std::uint32_t limit = static_cast<std::uint32_t>(timeoutSeconds) *
                        static_cast<std::uint32_t>(tick_rate.load(std::memory_order_relaxed));
  std::uint32_t start = ptp2::semaphoreTicks();
  for (;;) {
    if (sem_trywait(&s->sem) == 0) {
      return 0;
    }
    std::uint32_t now = ptp2::semaphoreTicks();
    // A limit of 0 ends the wait after one try. A start above now means the 32-bit count has
    // wrapped, which also ends it.
    if (now - start >= limit || start > now) {
      return -1;
    }
    plat::sleep_us(1000);
  }
}

int Semaphore_post(Semaphore* s) {
  int rc = sem_post(&s->sem);
  if (rc != 0) {
    std::printf(" Semaphore reached max Value, semaphore count is unchanged\n");
  }
  return rc;
}
