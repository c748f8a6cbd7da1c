/*
 * Holds timestamps of PTP messages until a request with the same header fields takes them out. The
 * functions that are given a handle work on the list behind it and take no lock; those further
 * down run them on the process-wide itf under its semaphore. A record in the list is owned by it
 * until a match, an ageing pass or freeList releases it. Ageing is driven by successful pushes and
 * not by a clock. The semaphore exists only between start and destroy, so init, destroy, pop and
 * store look at the running flag before they touch it.
 */
#include "ptpnet/timestamp_itf.h"

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/thread.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"

namespace {

constexpr std::uint32_t kTimestampDebugInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_TIMESTAMP_ITF;        // 0x40001000
constexpr std::uint32_t kTimestampDebugWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_TIMESTAMP_ITF;  // 0x80001000
// The reader only waits for its stop, which wakes it; it looks at the flag this often anyway.
constexpr std::int64_t kReaderPauseMs = 60000;

PTP2_TimestampItf_T itf{};
plat::Wakeup readerWakeup;

// The list stores plain words, so a record's pointer is its entry and also the key by which it is
// removed.
PTP2_Timestamp_T* recordOf(PTP2_ListData_T word) { return reinterpret_cast<PTP2_Timestamp_T*>(word); }
PTP2_ListData_T wordOf(PTP2_Timestamp_T* record) { return reinterpret_cast<PTP2_ListData_T>(record); }

// The interface's own lock is created by start; nothing touches the list before that.
bool started() { return itf.running.load() != 0; }

}  // namespace

namespace ptp2::net {
const PTP2_TimestampItf_T& timestampItf() { return itf; }
}  // namespace ptp2::net

void PTP2_TimestampItf_T_initList(PTP2_List_T** handle) { *handle = nullptr; }

// Releases the records through the nodes and then the list itself. The handle keeps its old value,
// so a caller that goes on using it must call initList next, as init and destroy do.
void PTP2_TimestampItf_T_freeList(PTP2_List_T** handle) {
  PTP2_List_T* list = *handle;
  if (list == nullptr) {
    return;
  }
  for (PTP2_ListNode_T* node = list->head; node != nullptr; node = node->next) {
    PTP2_Timestamp_T_free(recordOf(node->data));
  }
  PTP2_List_T_free(list);
}

// The search runs from the head, so of two matching entries the one pushed earlier is taken. A
// match hands over the time and ends the entry, so asking again finds nothing unless the message
// was stored twice.
int PTP2_TimestampItf_T_takeMatching(PTP2_List_T** handle, PTP2_Timestamp_T* request) {
  if (request == nullptr || request->localPort == 0 || *handle == nullptr) {
    return 0;
  }
  PTP2_List_T* list = *handle;
  for (PTP2_ListNode_T* node = list->head; node != nullptr; node = node->next) {
    PTP2_Timestamp_T* record = recordOf(node->data);
    if (PTP2_Timestamp_T_match(record, request) != 0) {
      // The time is copied out before the record is freed, and the return follows at once because
      // the removal took away the node the loop stands on.
      PTP2_Time_T_copy(&request->time, &record->time);
      PTP2_List_T_remove(list, node->data);
      PTP2_Timestamp_T_free(record);
      return 1;
    }
  }
  return 0;
}

void PTP2_TimestampItf_T_ageList(PTP2_List_T** handle) {
  PTP2_List_T* list = *handle;
  if (list == nullptr) {
    return;
  }
  // A removal restarts the walk at the head but moves on to the head's successor at once, so
  // the head is not visited again in this pass and the entries after it that were already
  // counted down are counted down once more.
  PTP2_ListNode_T* node = list->head;
  while (node != nullptr) {
    PTP2_Timestamp_T* record = recordOf(node->data);
    if (record->aging == 0) {
      PTP2_List_T_remove(list, node->data);
      PTP2_Timestamp_T_free(record);
      // The removed node can't be asked for its successor, hence the fresh start. If the last
      // entry went, the head is null and the break keeps the step below from reading through it.
      node = list->head;
      if (node == nullptr) {
        break;
      }
    } else {
      record->aging = static_cast<std::uint8_t>(record->aging - 1);
    }
    node = node->next;
  }
}

// Takes over the record on every path: it is either listed or freed here, so the caller must not
// touch it afterwards. The list itself is created by the first push that needs it.
void PTP2_TimestampItf_T_pushTimestamp(PTP2_List_T** handle, PTP2_Timestamp_T* record) {
  if (record == nullptr) {
    return;
  }
  // Only local port 1 carries PTP; a record of another port would otherwise be lost with its
  // memory, so it is released here.
  if (record->localPort != 1) {
    PTP2_Timestamp_T_free(record);
    return;
  }
  PTP2_DEBUG(kTimestampDebugInfo, "TimestampItf: Push Timestamp\n");
  if (*handle == nullptr) {
    *handle = PTP2_List_T_new();
  }
  if (*handle == nullptr || PTP2_List_T_append(*handle, wordOf(record)) == 0) {
    PTP2_Timestamp_T_free(record);
    return;
  }
  // The pass includes the entry just appended, so a starting count of 10 reads 9 when the push
  // returns.
  PTP2_TimestampItf_T_ageList(handle);
}

namespace {

struct HeaderCheck {
  // Reads fixed offsets up to octet 19 with no bound of its own, so the frame's length must be
  // tested before the table is walked.
  bool (*passes)(std::span<const std::uint8_t> frame);
  const char* message;  // null: refused without a message
};

// The checks of a received event frame, in order; the frame holds at least a common header.
constexpr HeaderCheck kHeaderChecks[] = {
    {[](std::span<const std::uint8_t> f) { return (f[1] & 0x0F) == 2; },
     "Timestamp ITF: Received Frame not timestamped: version_ptp unequal\n"},
    {[](std::span<const std::uint8_t> f) { return f[4] == 0; },
     "Timestamp ITF: Received Frame not timestamped: domain_number unequal\n"},
    {[](std::span<const std::uint8_t> f) { return f[5] == 0; },
     "Timestamp ITF: Received Frame not timestamped: reserved flag unequal zero\n"},
    {[](std::span<const std::uint8_t> f) { return f[16] == 0 && f[17] == 0 && f[18] == 0 && f[19] == 0; },
     "Timestamp ITF: Received Frame not timestamped: reserved flag unequal 0\n"},
    {[](std::span<const std::uint8_t> f) { return (f[0] & 0x0F) <= PTP2_MSG_PDELAY_RESP; }, nullptr},
};

}  // namespace

int PTP2_TimestampItf_T_addRxTimestamp(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                       std::uint16_t localPort, const PTP2_Time_T* rxTime) {
  if (frame.size() < PTP2_TIMESTAMP_ITF_MIN_FRAME) {
    return 0;
  }
  // The first check that fails ends the walk, so a frame causes one message at most. An octet 0 of
  // 0x13 passes the last row because only its low nibble, 3, counts; 0x08 is refused there
  // silently.
  for (const HeaderCheck& check : kHeaderChecks) {
    if (!check.passes(frame)) {
      if (check.message != nullptr) {
        PTP2_DEBUG(kTimestampDebugWarning, "%s", check.message);
      }
      return 0;
    }
  }
  return PTP2_TimestampItf_T_pushFrameTime(handle, frame, localPort, rxTime);
}

// The result 1 means that a record was made, not that it is listed: for a local port other than 1
// pushTimestamp has already released it. The header is taken as checked by the caller.
int PTP2_TimestampItf_T_pushFrameTime(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                      std::uint16_t localPort, const PTP2_Time_T* rxTime) {
  PTP2_Timestamp_T* record = PTP2_Timestamp_T_new();
  if (record == nullptr) {
    return 0;
  }
  PTP2_Timestamp_T_setFromHeader(record, frame, localPort);
  PTP2_Time_T_copy(&record->time, rxTime);
  PTP2_TimestampItf_T_pushTimestamp(handle, record);
  return 1;
}

void PTP2_TimestampItf_T_readerThread() {
  for (;;) {
    // Arming comes before the look at the flag, and destroy sets the flag before it wakes, so a
    // stop is either seen here or ends the wait below.
    readerWakeup.arm();
    if (itf.stop.load() != 0) {
      readerWakeup.disarm();
      return;
    }
    // 60000 ms become 60000000000 ns, which needs the 64-bit type of the constant.
    plat::clock().wait_ns(kReaderPauseMs * 1000000, readerWakeup);
  }
}

int PTP2_TimestampItf_T_start() {
  Semaphore_create(&itf.lock, 1, 3);
  PTP2_TimestampItf_T_initList(&itf.list);
  // Cleared before the thread exists; otherwise a start after a destroy would give a reader that
  // leaves at once.
  itf.stop.store(0);
  itf.running.store(1);
  if (!plat::start_thread(
          "TimestampReader", 0, [] { PTP2_TimestampItf_T_readerThread(); },
          /*detached=*/false, &itf.thread)) {
    std::printf("Can't create timestamp reader thread, abort\n");
    std::fflush(stdout);
    std::exit(1);
  }
  return 0;
}

// The first call starts the interface. A later one only empties the list under the lock and leaves
// the reader thread and the semaphore in place.
void PTP2_TimestampItf_T_init() {
  if (!started()) {
    PTP2_TimestampItf_T_start();
    return;
  }
  Semaphore_wait(&itf.lock);
  PTP2_TimestampItf_T_freeList(&itf.list);
  PTP2_TimestampItf_T_initList(&itf.list);
  Semaphore_post(&itf.lock);
}

void PTP2_TimestampItf_T_destroy() {
  if (!started()) {
    return;
  }
  // The flag must be set before the wake, or the reader could wake, find no stop and wait again
  // while the join blocks.
  itf.stop.store(1);
  readerWakeup.wake();
  pthread_join(itf.thread, nullptr);
  Semaphore_wait(&itf.lock);
  PTP2_TimestampItf_T_freeList(&itf.list);
  PTP2_TimestampItf_T_initList(&itf.list);
  Semaphore_post(&itf.lock);
  Semaphore_destroy(&itf.lock);
  // The lock is gone: a pop or store that still arrives finds the interface stopped.
  itf.running.store(0);
}

int PTP2_TimestampItf_T_popTimestamp(PTP2_Timestamp_T* request) {
  if (request == nullptr || !started()) {
    return 0;
  }
  Semaphore_wait(&itf.lock);
  int found = PTP2_TimestampItf_T_takeMatching(&itf.list, request);
  Semaphore_post(&itf.lock);
  return found;
}

// Ownership passes with the call: when the daemon or the interface isn't running, the record is
// freed and not handed back.
void PTP2_TimestampItf_T_storeTimestamp(PTP2_Timestamp_T* record) {
  if (record == nullptr) {
    return;
  }
  if (PTP2_Api_isRunning() == 0 || !started()) {
    PTP2_Timestamp_T_free(record);
    return;
  }
  Semaphore_wait(&itf.lock);
  PTP2_TimestampItf_T_pushTimestamp(&itf.list, record);
  Semaphore_post(&itf.lock);
}

int PTP2_TimestampItf_T_storeRxTimestamp(std::span<const std::uint8_t> frame, std::uint16_t localPort,
                                         const PTP2_Time_T* rxTime) {
  if (rxTime == nullptr || PTP2_Api_isRunning() == 0 || !started()) {
    return 0;
  }
  Semaphore_wait(&itf.lock);
  PTP2_Time_T time;
  PTP2_Time_T_copy(&time, rxTime);
  int stored = PTP2_TimestampItf_T_addRxTimestamp(&itf.list, frame, localPort, &time);
  Semaphore_post(&itf.lock);
  return stored;
}
