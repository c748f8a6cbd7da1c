// Counting semaphores over process-private POSIX unnamed semaphores: used as a lock around a
// shared list or queue (created with count 1) and as an event signal between threads (count 0).
//
// The timed wait polls: it tries to take the semaphore, and sleeps 1 ms between tries until the
// time-out, measured in ticks of the process-times clock, has passed. The ticks come from the
// card's clock helper (platform/clock.h), so a test's virtual clock drives the wait; like the
// card's 32-bit tick counter they wrap at 2^32, and a wait that sees the counter wrap gives up.
#pragma once

#include <semaphore.h>

#include <cstdint>

struct Semaphore {
  sem_t sem;
  std::uint16_t maxCount;  // recorded at creation; no operation compares with it
};

// Prints " Can not create semaphore" when the system refuses; the record is usable only then.
void Semaphore_create(Semaphore* s, unsigned initialCount, std::uint16_t maxCount);
int Semaphore_destroy(Semaphore* s);
int Semaphore_wait(Semaphore* s);
// 0 when taken within timeoutSeconds, -1 when the time ran out.
int Semaphore_timedWait(Semaphore* s, std::uint16_t timeoutSeconds);
// 0, or non-zero (with " Semaphore reached max Value, semaphore count is unchanged") when the
// count is at the system's ceiling.
int Semaphore_post(Semaphore* s);

namespace ptp2 {
// The cached clock-tick rate (ticks per second; 0 until the first Semaphore_create) and the
// current tick count, for tests of the timed wait.
long semaphoreTickRate();
void setSemaphoreTickRate(long ticksPerSecond);
std::uint32_t semaphoreTicks();
}  // namespace ptp2
