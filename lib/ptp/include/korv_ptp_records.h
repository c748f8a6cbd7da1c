/* The records that libkorv_ptp exchanges with the PTP daemons and that the PTP stack keeps in
 * memory: one definition for both, so that a daemon's source may include the stack's headers
 * and korv_ptp.h together. Fields are in host order here; on the wire every field is
 * big-endian and encoded field by field (the sizes below are the wire sizes).
 */
#ifndef KORV_PTP_RECORDS_H
#define KORV_PTP_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The address of a unicast client (20 bytes on the wire). */
typedef struct PortAddress {
  uint16_t networkProtocol; /* 1 UDP/IPv4 (address as dotted text, zero-padded), 2 UDP/IPv6 */
  uint16_t addressLength;   /* address bytes in use */
  uint8_t address[16];
} PortAddress;

/* The announced values of one override slot (9 bytes on the wire; request 59). */
typedef struct ClockOverrideParams {
  uint8_t clockClass;
  uint8_t clockAccuracy;
  uint16_t offsetScaledLogVariance;
  uint8_t timeSource;
  uint8_t frequencyTraceable;
  uint8_t timeTraceable;
  uint8_t ptpTimescale;
  uint8_t currentUtcOffsetValid;
} ClockOverrideParams;

/* Nine holdover-seconds thresholds at which clockAccuracy changes band, in the clock
 * interface's order (36 bytes on the wire; request 58). */
typedef struct CustomAccuracyTable {
  uint32_t holdoverSeconds[9];
} CustomAccuracyTable;

#ifdef __cplusplus
}
#endif

#endif /* KORV_PTP_RECORDS_H */
