/* libkorv_se: management requests to the SyncE daemon, over "/tmp/.ssmd".
 *
 * Every call sends one request and reads one reply on a connection of its own, and returns 0
 * when the daemon answered with status 1, -1 otherwise; each failure is logged and printed on
 * standard output. Out-parameters are written only on success. Per-port calls take the port's
 * instance number (2 the first packet port, 3 the second, 255 both ports bonded), which the
 * library turns into the daemon's port index. Where an argument is wider than its field on the
 * wire, its low bits are sent; a one-byte reply value read into a 32-bit out-parameter is
 * zero-extended. Calls may be made from several threads at once.
 */
#ifndef KORV_SE_H
#define KORV_SE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's packet buffer (12 bytes, wire order): the last call's packet. */
extern unsigned char* pPacket;

/* The liveness test: the daemon answers status 1 and 0. */
int SyncE_getDaemonStatus(uint8_t* status);
int SyncE_enablePortESMC(uint16_t port, uint8_t enable);
int SyncE_isPortESMCEnabled(uint16_t port, uint8_t* enabled);
/* 0 keep, 1 one per second, 2 ten, 3 a hundred, 4 one per 10 s, 5 one per 100 s. */
int SyncE_setESMCRate(uint32_t rate);
int SyncE_setPQLValue(uint8_t pql);
int SyncE_getPQLValue(uint8_t* pql);
int SyncE_getPortReceivedPQL(uint16_t port, uint8_t* pql);
int SyncE_getPortTransPQL(uint16_t port, uint8_t* pql, uint8_t* ssm);
int SyncE_setTimesource(uint32_t timeSource);
int SyncE_getTimesource(uint32_t* timeSource);
int SyncE_setSystemMode(uint32_t systemMode);
int SyncE_getSystemMode(uint32_t* systemMode);
/* 1 option I, 2 option II. */
int SyncE_setSSMOption(uint8_t option);
int SyncE_getSSMOption(uint8_t* option);
int SyncE_setOscType(uint32_t oscType);
int SyncE_getOscType(uint32_t* oscType);
/* 1 electrical, 2 optical. */
int SyncE_setSfpType(uint16_t port, uint32_t sfpType);
int SyncE_getSfpType(uint16_t port, uint32_t* sfpType);
int SyncE_setQLState(uint16_t port, uint8_t enable);
int SyncE_getQLState(uint16_t port, uint8_t* enabled);
int SyncE_setQLMode(uint16_t port, uint8_t mode);
int SyncE_getQLMode(uint16_t port, uint8_t* mode);
/* role: 0 active, non-zero standby; the instance travels unchanged. */
int SyncE_setCardRedundancy(uint16_t instance, uint32_t role);

#ifdef __cplusplus
}
#endif

#endif /* KORV_SE_H */
