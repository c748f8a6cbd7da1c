// The probe's receive-timestamp list: the kernel receive time of every Sync and Delay_Req frame,
// kept until the message handler asks for it by local port, source port identity and sequenceId.
// A time nobody takes is gone after ten further pushes. The list functions run under the
// timestamp interface's lock: the receiver pushes, the dispatcher takes.
//
// The list handle, the push with its ageing step and the matching are the stack's
// (ptpnet/timestamp_itf.h); what the probe keeps is its own.
#pragma once

#include <cstdint>
#include <span>

#include "ptpstack/list.h"
#include "ptpstack/ptp_time.h"
#include "ptpstack/timestamp.h"

namespace probe {

// Octets of a PTP common header: a shorter frame is not timestamped.
inline constexpr std::size_t kRxTimestampMinFrame = 34;

// Stores (pushes, then ages the list) the receive time of a PTP version 2 Sync or Delay_Req of at least 34 octets; 1
// when stored. A frame of another version is reported ("Timestamp ITF: Received Frame not timestamped: version_ptp
// unequal"); other messages and short frames are dropped silently.
int PTP2_TimestampItf_T_addRxTimestamp(PTP2_List_T** handle, std::span<const std::uint8_t> frame,
                                       std::uint16_t localPort, const PTP2_Time_T* rxTime);
// The records of the message handlers' requests: everything cleared. Requests are never stored,
// so their age counter takes no part.
void timestampInit(PTP2_Timestamp_T* record);
void timestampClean(PTP2_Timestamp_T* record);

}  // namespace probe
