// The probe's receive-timestamp list: the kernel receive time of every Sync and Delay_Req frame,
// kept until the message handler asks for it by local port, source port identity and sequenceId.
// A time nobody takes is gone after ten further pushes. The list functions run under the
// timestamp interface's lock: the receiver pushes, the dispatcher takes.
//
// The list handle and the matching are the stack's (PTP2_TimestampItf_T_initList,
// PTP2_TimestampItf_T_takeMatching); what the probe keeps and how it ages are its own.
#pragma once

#include <cstdint>
#include <span>

#include "ptpstack/list.h"
#include "ptpstack/ptp_time.h"
#include "ptpstack/timestamp.h"

namespace probe {

// Octets of a PTP common header: a shorter frame is not timestamped.
inline constexpr std::size_t kRxTimestampMinFrame = 34;

// One ageing step: a record whose counter is 0 is freed and the walk starts again at the head;
// every other record counts down by one.
void PTP2_TimestampItf_T_ageList(PTP2_List_T** handle);
// Appends the record (the list is created on first use), then ages the list.
void PTP2_TimestampItf_T_pushTimestamp(PTP2_List_T** handle, PTP2_Timestamp_T* record);
// Stores the receive time of a PTP version 2 Sync or Delay_Req of at least 34 octets; 1 when
// stored. A frame of another version is reported ("Timestamp ITF: Received Frame not
// timestamped: version_ptp unequal"); other messages and short frames are dropped silently.
int PTP2_TimestampItf_T_addRxTimestamp(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                       std::uint16_t localPort, const PTP2_Time_T* rxTime);
// The records of the message handlers' requests: everything cleared. Requests are never stored,
// so their age counter takes no part.
void timestampInit(PTP2_Timestamp_T* record);
void timestampClean(PTP2_Timestamp_T* record);

}  // namespace probe
