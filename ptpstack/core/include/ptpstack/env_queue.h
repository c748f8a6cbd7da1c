// A PTP daemon's event queue (the grandmaster's and the probe's): a fixed ring of 4096 ENV
// events through which every thread hands work to the dispatcher, the only consumer. Droppable
// events (the grandmaster's ticks and received frames) are refused once 1024 wait; the others
// are accepted until every slot is taken, and a put into a full ring is refused, never laid
// over a waiting event. Events are
// copied by value; a buffer an event carries belongs to the producer until put accepts it,
// then to the queue, and from get on to the dispatcher's handler.
#pragma once

#include <cstdint>

#include "ptpstack/counting_semaphore.h"
#include "ptpstack/daemon_api.h"  // PTP2_EnvEvent_T, PTP2_EnvEvent_T_init

inline constexpr std::uint32_t PTP2_ENV_QUEUE_SIZE = 4096;
inline constexpr std::uint32_t PTP2_ENV_QUEUE_MASK = 0xFFF;
// A droppable event is accepted while fewer than this many events wait.
inline constexpr std::uint32_t PTP2_ENV_QUEUE_DROP_LIMIT = 1024;

struct PTP2_EnvQueue {
  PTP2_EnvEvent_T slots[PTP2_ENV_QUEUE_SIZE];
  std::uint16_t writeIndex;
  std::uint16_t readIndex;
  std::uint16_t count;  // 0..4096
  Semaphore lock;       // count 1: a mutex around indexes, count and slots
  std::uint8_t initialised;
};

// Clears the message descriptor without freeing its buffer.
void PTP2_EnvEvent_T_free(PTP2_EnvEvent_T* event);
// Copies every field; the buffer is shared, never duplicated.
void PTP2_EnvEvent_T_copy(PTP2_EnvEvent_T* dst, const PTP2_EnvEvent_T* src);

// 1.
int PTP2_EnvQueue_init(PTP2_EnvQueue* queue);
// Events still queued are dropped; the buffers they carry are released.
void PTP2_EnvQueue_destroy(PTP2_EnvQueue* queue);
// 1 queued / 0 refused (null event, not initialised, droppable at 1024 waiting, full).
int PTP2_EnvQueue_put(PTP2_EnvQueue* queue, const PTP2_EnvEvent_T* event, std::uint8_t droppable);
// 1 taken into *out / 0 none (out unchanged).
int PTP2_EnvQueue_get(PTP2_EnvQueue* queue, PTP2_EnvEvent_T* out);
// 1 empty or not initialised / 0 events wait or the lock wait failed.
int PTP2_EnvQueue_isEmpty(PTP2_EnvQueue* queue);
