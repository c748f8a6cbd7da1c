/* libkorv_ntp: management requests to the NTP daemon of one packet port, over
 * "/tmp/.ntpsrv4<instance>".
 *
 * Every call takes the instance number first (2 the first packet port, 3 the second, 255 both
 * ports bonded), which also travels in the request; it sends one request and reads one reply
 * on a connection of its own, and returns 0 when the daemon answered with status 1, -1
 * otherwise. Out-parameters are written only on success. Where an argument is wider than its
 * field on the wire, its low bits are sent; a one-byte reply value read into a 32-bit
 * out-parameter is zero-extended. Calls may be made from several threads at once.
 */
#ifndef KORV_NTP_H
#define KORV_NTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's packet buffer (14 bytes, wire order): the last call's packet. */
extern unsigned char* pPacket;

/* The liveness test: the daemon answers status 1 and 0. */
int NTP_getDaemonStatus(uint16_t instance, uint8_t* status);
int NTP_enablePort(uint16_t instance, uint8_t enable);
int NTP_isPortEnabled(uint16_t instance, uint8_t* enabled);
int NTP_getNTPMode(uint16_t instance, uint32_t* mode);
int NTP_getStratum(uint16_t instance, uint8_t* stratum);
int NTP_setRefMode(uint16_t instance, uint32_t refMode);
int NTP_getRefMode(uint16_t instance, uint32_t* refMode);
int NTP_setTimeSource(uint16_t instance, uint32_t timeSource);
int NTP_getTimeSource(uint16_t instance, uint32_t* timeSource);
int NTP_setSystemMode(uint16_t instance, uint32_t systemMode);
int NTP_getSystemMode(uint16_t instance, uint32_t* systemMode);
int NTP_setTimeValid(uint16_t instance, uint8_t valid);
int NTP_getTimeValid(uint16_t instance, uint8_t* valid);
int NTP_getOscType(uint16_t instance, uint32_t* oscType);
int NTP_setDiffServCodePoint(uint16_t instance, uint8_t dscp);
int NTP_getDiffServCodePoint(uint16_t instance, uint8_t* dscp);
int NTP_setTTLValue(uint16_t instance, uint8_t ttl);
int NTP_getTTLValue(uint16_t instance, uint8_t* ttl);
/* NTP short format: seconds times 65536. */
int NTP_getRootDispersion(uint16_t instance, uint32_t* dispersion);
/* 0 no warning, 0x40 61-second minute, 0x80 59-second minute, 0xC0 not synchronised. */
int NTP_getLeapStatus(uint16_t instance, uint32_t* status);
/* pending: -1 deletion, 0 none, 1 insertion. */
int NTP_setLeapEvent(uint16_t instance, int32_t pending);
int NTP_setMaxRequestsLimit(uint16_t instance, uint32_t limit);
int NTP_getMaxRequestsLimit(uint16_t instance, uint32_t* limit);
int NTP_getRequestsLoad(uint16_t instance, uint8_t* percent);
/* engine: 0 or 1; anything else gives -1 unsent. */
int NTP_setActivePort(uint16_t instance, uint16_t engine);
/* role: 0 active, non-zero standby. */
int NTP_setCardRedundancy(uint16_t instance, uint32_t role);
int NTP_setLoadAlarmThreashold(uint16_t instance, uint8_t percent);
int NTP_printFpgaMemory(uint16_t instance);

#ifdef __cplusplus
}
#endif

#endif /* KORV_NTP_H */
