// The timestamp interface: receive and transmit times of PTP event messages taken outside the
// protocol code, kept until the protocol engine asks for the time of a given message (source
// port identity, sequence id, local port).
//
// One process-wide list of timestamp records guarded by a Semaphore used as a lock, checks of a
// received event frame before its time is stored, and ageing: every push is one ageing step, so
// a time nobody claims is gone after ten further pushes. The grandmaster builds store nothing
// (the packet engine answers event messages itself); the probe builds store the kernel receive
// time of every event frame.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "ptpstack/counting_semaphore.h"
#include "ptpstack/list.h"
#include "ptpstack/ptp_time.h"
#include "ptpstack/timestamp.h"

// Octets of a PTP common header: a shorter frame is not timestamped.
inline constexpr std::size_t PTP2_TIMESTAMP_ITF_MIN_FRAME = 34;

struct PTP2_TimestampItf_T {
  PTP2_List_T* list;  // of PTP2_Timestamp_T*, owned; null until the first push
  Semaphore lock;     // count 1, used as a mutex around every list access from outside
  std::atomic<std::uint8_t> running;
  std::atomic<std::uint8_t> stop;
  pthread_t thread;
};

int PTP2_TimestampItf_T_start();
void PTP2_TimestampItf_T_init();
void PTP2_TimestampItf_T_destroy();
// In: the identifying fields of the message; out: its time. 1 when found (the record is taken
// from the list), else 0 and the time is left as it was.
int PTP2_TimestampItf_T_popTimestamp(PTP2_Timestamp_T* request);
// Ownership of the record passes: it is listed, or freed.
void PTP2_TimestampItf_T_storeTimestamp(PTP2_Timestamp_T* record);
// Checks the frame and stores its receive time; 1 when a record was stored, else 0.
int PTP2_TimestampItf_T_storeRxTimestamp(std::span<const std::uint8_t> frame, std::uint16_t localPort,
                                         const PTP2_Time_T* rxTime);

// List operations on a list handle, called with the lock held.
void PTP2_TimestampItf_T_initList(PTP2_List_T** handle);
void PTP2_TimestampItf_T_freeList(PTP2_List_T** handle);
int PTP2_TimestampItf_T_takeMatching(PTP2_List_T** handle, PTP2_Timestamp_T* request);
// Lists a record of local port 1 and runs one ageing step; any other record is freed.
void PTP2_TimestampItf_T_pushTimestamp(PTP2_List_T** handle, PTP2_Timestamp_T* record);
void PTP2_TimestampItf_T_ageList(PTP2_List_T** handle);
int PTP2_TimestampItf_T_addRxTimestamp(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                       std::uint16_t localPort, const PTP2_Time_T* rxTime);
// Pushes a new record of a checked frame's header and receive time; 1, or 0 without memory.
int PTP2_TimestampItf_T_pushFrameTime(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                      std::uint16_t localPort, const PTP2_Time_T* rxTime);
void PTP2_TimestampItf_T_readerThread();

namespace ptp2::net {
// The module's record (tests).
const PTP2_TimestampItf_T& timestampItf();
}  // namespace ptp2::net
