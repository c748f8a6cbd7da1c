/*
 * Keeps the records that tie a time to the PTP message it belongs to. setFromHeader takes the
 * message's identity from its header, while time and aging are left for the caller to set. match
 * then tells whether two records name the same message. Records from new belong to the caller and
 * go back through free.
 */
#include "ptpstack/timestamp.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/codec.h"

void PTP2_Timestamp_T_init(PTP2_Timestamp_T* ts) {
  std::memset(ts->sourceClockIdentity, 0, sizeof ts->sourceClockIdentity);
  ts->sourcePortNumber = 0;
  ts->sequenceId = 0;
  ts->localPort = 0;
  PTP2_Time_T_init(&ts->time);
  ts->aging = PTP2_TIMESTAMP_AGING;
}

void PTP2_Timestamp_T_clean(PTP2_Timestamp_T*) {}

// Allocates without throwing, so the caller must check for null.
PTP2_Timestamp_T* PTP2_Timestamp_T_new() {
  auto* ts = new (std::nothrow) PTP2_Timestamp_T;
  if (ts != nullptr) {
    PTP2_Timestamp_T_init(ts);
  }
  return ts;
}

void PTP2_Timestamp_T_free(PTP2_Timestamp_T* ts) {
  if (ts == nullptr) {
    return;
  }
  PTP2_Timestamp_T_clean(ts);
  delete ts;
}

void PTP2_Timestamp_T_copy(PTP2_Timestamp_T* dst, const PTP2_Timestamp_T* src) {
  std::memcpy(dst->sourceClockIdentity, src->sourceClockIdentity, sizeof dst->sourceClockIdentity);
  dst->sourcePortNumber = src->sourcePortNumber;
  dst->sequenceId = src->sequenceId;
  PTP2_Time_T_copy(&dst->time, &src->time);
  dst->localPort = src->localPort;
  dst->aging = src->aging;
}

// time and aging are left out, so a record that has no time yet still matches one that has. The
// cheap port comparison runs first.
int PTP2_Timestamp_T_match(const PTP2_Timestamp_T* a, const PTP2_Timestamp_T* b) {
  return (a->localPort == b->localPort &&
          std::memcmp(a->sourceClockIdentity, b->sourceClockIdentity, sizeof a->sourceClockIdentity) == 0 &&
          a->sourcePortNumber == b->sourcePortNumber && a->sequenceId == b->sequenceId)
             ? 1
             : 0;
}

int PTP2_Timestamp_T_setFromHeader(PTP2_Timestamp_T* ts, std::span<const std::uint8_t> header,
                                   std::uint16_t localPort) {
  // Checked before the first write, so a short header leaves the record as it was. The reads below
  // reach byte 31, so the minimum has to cover 32 bytes.
  if (header.size() < PTP2_TIMESTAMP_HEADER_MIN) {
    return 0;
  }
  ts->localPort = localPort;
  std::memcpy(ts->sourceClockIdentity, header.data() + 20, sizeof ts->sourceClockIdentity);
  // Header fields are big-endian whatever the host order.
  ts->sourcePortNumber = plat::get_be16(header.data() + 28);
  ts->sequenceId = plat::get_be16(header.data() + 30);
  return 1;
}

void PTP2_Timestamp_T_print(const PTP2_Timestamp_T* ts) {
  std::printf("*** Timestamp ***\n{\n");
  std::printf(" Source port identity:\n");
  std::printf("  Clock identity:  ");
  for (std::uint8_t octet : ts->sourceClockIdentity) {
    // No zero padding: 0x0A prints as A.
    std::printf(" %X", static_cast<unsigned>(octet));
  }
  std::printf("\n");
  std::printf("  Port number: %d\n", static_cast<int>(ts->sourcePortNumber));
  std::printf(" Sequence ID: %d\n", static_cast<int>(ts->sequenceId));
  std::printf(" Port number: %d\n", static_cast<int>(ts->localPort));
  std::printf(" Time: ");
  PTP2_Time_T_print(&ts->time);
  std::printf(" Aging: %d\n}\n", static_cast<int>(ts->aging));
}
