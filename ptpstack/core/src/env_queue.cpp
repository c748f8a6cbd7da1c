/*
 * Passes events from any number of producers to a consumer through a fixed ring of slots, in the
 * order they were queued. Each operation takes the semaphore in the queue, changes the indexes and
 * the count together, and posts it again on every way out. Init has to run before anything else;
 * after destroy, put and get refuse and the queue reports itself empty. Message buffers are not
 * duplicated, only their descriptors travel through the ring.
 */
#include "ptpstack/env_queue.h"

#include <syslog.h>

#include "platform/log.h"
#include "ptpstack/debug.h"

namespace {

// Takes the lock, repeating the wait until it succeeds (an interrupted wait tries again).
void lockForPut(PTP2_EnvQueue* queue) {
  while (Semaphore_wait(&queue->lock) != 0) {
  }
}

}  // namespace

void PTP2_EnvEvent_T_free(PTP2_EnvEvent_T* event) {
  // Clears the descriptor; the buffer belongs to whoever the event's handler handed it to.
  PTP2_Message_init(&event->message);
}

// Both records refer to the same message buffer afterwards, so only one of them may release it.
void PTP2_EnvEvent_T_copy(PTP2_EnvEvent_T* dst, const PTP2_EnvEvent_T* src) {
  dst->eventType = src->eventType;
  dst->id = src->id;
  dst->value = src->value;
  PTP2_Message_copy(&dst->message, &src->message);
  dst->reserved = src->reserved;
}

int PTP2_EnvQueue_init(PTP2_EnvQueue* queue) {
  queue->writeIndex = 0;
  queue->readIndex = 0;
  queue->count = 0;
  Semaphore_create(&queue->lock, 1, 2);
  // Set last, once the lock exists, because the other functions test this flag before they touch
  // the lock.
  queue->initialised = 1;
  return 1;
}

void PTP2_EnvQueue_destroy(PTP2_EnvQueue* queue) {
  if (queue->initialised == 0) {
    return;
  }
  lockForPut(queue);
  // Buffers of events nobody will run any more are released here.
  for (std::uint16_t i = 0; i < queue->count; ++i) {
    // The mask wraps the walk: with readIndex 4094 and four events waiting it visits slots 4094,
    // 4095, 0 and 1.
    PTP2_Message_free(&queue->slots[(queue->readIndex + i) & PTP2_ENV_QUEUE_MASK].message);
  }
  queue->writeIndex = 0;
  queue->readIndex = 0;
  queue->count = 0;
  queue->initialised = 0;
  Semaphore_post(&queue->lock);
  Semaphore_destroy(&queue->lock);
}

// Returns 1 when the event was queued and 0 when it was not; after a 0 the buffer is still the
// caller's to release.
int PTP2_EnvQueue_put(PTP2_EnvQueue* queue, const PTP2_EnvEvent_T* event, std::uint8_t droppable) {
  if (event == nullptr || queue->initialised == 0) {
    return 0;
  }
  lockForPut(queue);
  // Droppable events stop at the lower limit, which keeps the remaining slots for events that must
  // get through. They are refused without a message, so only the others can reach the error below.
  if (droppable != 0 && queue->count >= PTP2_ENV_QUEUE_DROP_LIMIT) {
    Semaphore_post(&queue->lock);
    return 0;
  }
  if (queue->count < PTP2_ENV_QUEUE_SIZE) {
    std::uint16_t slot = queue->writeIndex & PTP2_ENV_QUEUE_MASK;
    PTP2_EnvEvent_T_copy(&queue->slots[slot], event);
    queue->writeIndex = static_cast<std::uint16_t>((slot + 1) & PTP2_ENV_QUEUE_MASK);
    // The indexes are equal both when the ring is empty and when it is full; the count tells the
    // two apart.
    queue->count = static_cast<std::uint16_t>(queue->count + 1);
    Semaphore_post(&queue->lock);
    return 1;
  }
  // Both messages go out with the lock held, so nothing they call may use this queue.
  PTP2_DEBUG(PTP2_DEBUG_ERROR, "ERROR: PTP Environment queue is full!!!\n");
  plat::log_msg(LOG_ERR, "ERROR: PTP Environment queue is full!!!");
  Semaphore_post(&queue->lock);
  return 0;
}

// Unlike put, this gives up when the wait fails. On a return of 0 the caller's record is left as
// it was.
int PTP2_EnvQueue_get(PTP2_EnvQueue* queue, PTP2_EnvEvent_T* out) {
  if (queue->initialised == 0 || Semaphore_wait(&queue->lock) != 0) {
    return 0;
  }
  std::uint16_t slot = queue->readIndex & PTP2_ENV_QUEUE_MASK;
  if (queue->count > 0) {
    PTP2_EnvEvent_T_copy(out, &queue->slots[slot]);
    queue->readIndex = static_cast<std::uint16_t>((slot + 1) & PTP2_ENV_QUEUE_MASK);
    // The slot keeps its old buffer pointer, but lowering the count puts it out of reach of
    // destroy, which would otherwise release a buffer the consumer now owns.
    queue->count = static_cast<std::uint16_t>(queue->count - 1);
    Semaphore_post(&queue->lock);
    return 1;
  }
  queue->readIndex = slot;
  Semaphore_post(&queue->lock);
  return 0;
}

int PTP2_EnvQueue_isEmpty(PTP2_EnvQueue* queue) {
  if (queue->initialised == 0) {
    return 1;
  }
  if (Semaphore_wait(&queue->lock) != 0) {
    // A failed wait reports not empty, so a caller goes on to try a get, which gives its own
    // answer.
    return 0;
  }
  int empty = queue->count == 0 ? 1 : 0;
  Semaphore_post(&queue->lock);
  return empty;
}
