// Timestamp record: a PTP event message's identity (source port identity, sequence id, local
// port) paired with the time at which the hardware took its timestamp. The timestamp interface
// keeps lists of them, matches frames against them and ages them out.
#pragma once

#include <cstdint>
#include <span>

#include "ptpstack/ptp_time.h"

inline constexpr std::uint8_t PTP2_TIMESTAMP_AGING = 10;
// Octets of the PTP common header that setFromHeader reads (0 to 31).
inline constexpr std::size_t PTP2_TIMESTAMP_HEADER_MIN = 32;

struct PTP2_Timestamp_T {
  std::uint8_t sourceClockIdentity[8];
  std::uint16_t sourcePortNumber;
  std::uint16_t sequenceId;
  PTP2_Time_T time;
  std::uint16_t localPort;
  std::uint8_t aging;  // rounds left before the record is discarded
};

void PTP2_Timestamp_T_init(PTP2_Timestamp_T* ts);
void PTP2_Timestamp_T_clean(PTP2_Timestamp_T* ts);
PTP2_Timestamp_T* PTP2_Timestamp_T_new();
void PTP2_Timestamp_T_free(PTP2_Timestamp_T* ts);
void PTP2_Timestamp_T_copy(PTP2_Timestamp_T* dst, const PTP2_Timestamp_T* src);
// 1 when localPort, sourceClockIdentity, sourcePortNumber and sequenceId are all equal.
int PTP2_Timestamp_T_match(const PTP2_Timestamp_T* a, const PTP2_Timestamp_T* b);
// Reads sourcePortIdentity (octets 20-29) and sequenceId (30-31) of a PTP common header and
// sets localPort; time and aging are untouched. A header shorter than 32 octets leaves the
// record as it was and gives 0; otherwise 1.
int PTP2_Timestamp_T_setFromHeader(PTP2_Timestamp_T* ts, std::span<const std::uint8_t> header, std::uint16_t localPort);
void PTP2_Timestamp_T_print(const PTP2_Timestamp_T* ts);
