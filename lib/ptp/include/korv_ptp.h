/* libkorv_ptp: management requests to the PTP daemon of one packet port (the grandmaster or
 * the probe daemon), over "/tmp/.gmbase<instance>".
 *
 * Every call takes the instance number first (2 the first packet port, 3 the second, 255 both
 * ports bonded), sends one request and reads one reply on a connection of its own, and returns
 * 0 when the daemon answered with status 1, -1 otherwise (no daemon, a short reply, status 2
 * or 3). Out-parameters are written only on success. Where an argument is wider than its
 * field on the wire, its low bits are sent; a one-byte reply value read into a 32-bit
 * out-parameter is zero-extended. Calls may be made from several threads at once.
 *
 * Records are given in host order here; the library encodes every field big-endian.
 */
#ifndef KORV_PTP_H
#define KORV_PTP_H

#include <stdint.h>

#include "korv_ptp_records.h" /* PortAddress, ClockOverrideParams, CustomAccuracyTable */

#ifdef __cplusplus
extern "C" {
#endif

/* One unicast client of the grandmaster (56 bytes on the wire; requests 17 and 36). */
typedef struct PtpClientRecord {
  PortAddress address;
  uint8_t clockIdentity[8];
  uint16_t vlanTag;
  uint8_t isStatic; /* non-zero: configured client, 0: negotiated */
  uint8_t isPaused; /* non-zero: paused */
  uint8_t announceGranted;
  uint8_t syncGranted;
  uint8_t delayRespGranted;
  uint8_t reserved35; /* filled by the daemon, no meaning to callers */
  int8_t announceLogInterval;
  int8_t syncLogInterval;
  int8_t delayRespLogInterval;
  uint8_t reserved39;
  uint32_t announceDuration; /* grant durations in seconds */
  uint32_t syncDuration;
  uint32_t delayRespDuration;
  uint32_t reserved52;
} PtpClientRecord;

/* One entry of the acceptable master table: a port address and its alternate priority1. */
typedef struct AcceptableMasterEntry {
  PortAddress address;
  uint8_t alternatePriority1;
} AcceptableMasterEntry;

/* The acceptable master table of request 37 (46 bytes on the wire). */
typedef struct AcceptableMasterTable {
  uint16_t maxTableSize;    /* callers send 2 */
  uint16_t actualTableSize; /* 0, 1 or 2: the entries that carry meaning */
  AcceptableMasterEntry entries[2];
} AcceptableMasterTable;

/* Override slots: the system states that have an override record and an enable byte. */
typedef enum ClockOverrideSlot {
  CLOCK_OVERRIDE_WARMUP = 0,
  CLOCK_OVERRIDE_FREERUN = 1,
  CLOCK_OVERRIDE_FASTTRACK = 2,
  CLOCK_OVERRIDE_NORMAL = 3,
  CLOCK_OVERRIDE_HOLDOVER = 4,
  CLOCK_OVERRIDE_HOLDOVER_EXCEEDED = 5
} ClockOverrideSlot;

/* The daemon's engine counters (80 bytes on the wire; request 55). */
typedef struct PtpEngineCounters {
  uint32_t cancelledAnnounce;
  uint32_t cancelledSync;
  uint32_t cancelledDelayResp;
  uint32_t cancelledPeerDelayResp;
  uint32_t engineCancelClient;
  uint32_t engineRemoveClient;
  uint32_t announceSchedulers;
  int32_t announceSchedulersMin;
  int32_t announceSchedulersMax;
  uint32_t syncSchedulers;
  int32_t syncSchedulersMin;
  int32_t syncSchedulersMax;
  uint32_t engineClients;
  uint32_t macLearnedNeighbour;
  uint32_t macLearnedEcho;
  uint32_t macLearnedSignalling;
  uint32_t macSearchFound;
  uint32_t macSearchNotFound;
  uint32_t macSearchCacheFull;
  int32_t checkWord; /* 1234, or -1 after a scheduler entry of an unknown kind */
} PtpEngineCounters;

/* The library's packet buffer (418 bytes, wire order): the last call's packet. */
extern unsigned char* pPacket;

int PTP_enablePTPPort(uint16_t instance, uint8_t enable);
/* Reads its reply without blocking: gives up after 10 tries about a second apart. */
int PTP_isPTPPortEnabled(uint16_t instance, uint8_t* enabled);
int PTP_getPortState(uint16_t instance, uint32_t* state);
int PTP_AutoNegotiationEnable(uint16_t instance, uint8_t enable);
int PTP_isAutoNegotiationEnabled(uint16_t instance, uint8_t* enabled);
int PTP_setDiffServCodePoint(uint16_t instance, uint8_t dscp);
int PTP_getDiffServCodePoint(uint16_t instance, uint8_t* dscp);
int PTP_setPtpPortProfile(uint16_t instance, uint32_t profile);
int PTP_getPtpPortProfile(uint16_t instance, uint32_t* profile);
/* 0 when the daemon answers (the profile request), -1 otherwise. */
int PTP_getPtpDaemonStatus(uint16_t instance);
int PTP_getGrandmasterClockId(uint16_t instance, uint8_t clockId[8]);
int PTP_getPriority1(uint16_t instance, uint8_t* priority1);
int PTP_setPriority1(uint16_t instance, uint8_t priority1);
int PTP_getPriority2(uint16_t instance, uint8_t* priority2);
int PTP_setPriority2(uint16_t instance, uint8_t priority2);
int PTP_getDomainNumber(uint16_t instance, uint8_t* domain);
int PTP_setTTLValue(uint16_t instance, uint8_t ttl);
int PTP_getTTLValue(uint16_t instance, uint8_t* ttl);
int PTP_getClockQuality(uint16_t instance, uint8_t* clockClass, uint32_t* clockAccuracy,
                        uint16_t* offsetScaledLogVariance);
int PTP_setClockTimeScale(uint16_t instance, uint32_t timescale);
int PTP_getClockTimeScale(uint16_t instance, uint32_t* timescale);
/* messageType: 0 Sync, 9 Delay_Resp, 11 Announce. */
int PTP_setMessageInterval(uint16_t instance, uint32_t messageType, const PortAddress* client, int8_t logInterval,
                           uint32_t duration);
int PTP_setMessageLimits(uint16_t instance, uint32_t messageType, int8_t logInterval, uint32_t duration);
int PTP_getMessageLimits(uint16_t instance, uint32_t messageType, int8_t* logInterval, uint32_t* duration);
int PTP_addClientNode(uint16_t instance, const uint8_t clockId[8], const PortAddress* client, uint16_t vlan);
int PTP_removeClientNode(uint16_t instance, const PortAddress* client);
int PTP_getClientNodeInfo(uint16_t instance, const PortAddress* client, PtpClientRecord* record);
int PTP_cancelClientMessage(uint16_t instance, const PortAddress* client, uint32_t messageType);
int PTP_getPacketsPerSecNum(uint16_t instance, uint32_t* packetsPerSecond);
int PTP_getCurrentAssocClientsNum(uint16_t instance, uint32_t* clients);
int PTP_getMaxClientsLimits(uint16_t instance, uint32_t* maxClients, uint32_t* maxPacketsPerSecond);
int PTP_setMaxClientsLimits(uint16_t instance, uint32_t maxClients, uint32_t maxPacketsPerSecond);
int PTP_getPercentageLoad(uint16_t instance, uint8_t* percent);
int PTP_getAnnounceExtraDuration(uint16_t instance, uint32_t* seconds);
int PTP_setAnnounceExtraDuration(uint16_t instance, uint32_t seconds);
/* pending: -1 deletion, 0 none, 1 insertion. */
int PTP_armLeapEvent(uint16_t instance, int32_t pending);
int PTP_armLeapSecondEvent(uint16_t instance, uint16_t utcOffset, uint8_t valid, int8_t pending);
int PTP_armTimesourceEvent(uint16_t instance, uint32_t timeSource);
int PTP_getTimesource(uint16_t instance, uint32_t* timeSource);
int PTP_armTimeValidEvent(uint16_t instance, uint8_t valid);
int PTP_getTimeValid(uint16_t instance, uint8_t* valid);
int PTP_armTimeQuestionableEvent(uint16_t instance, uint8_t questionable);
int PTP_getTimeQuestionable(uint16_t instance, uint8_t* questionable);
int PTP_armRefModeEvent(uint16_t instance, uint32_t refMode);
int PTP_armSystemModeEvent(uint16_t instance, uint32_t systemMode);
int PTP_armPortRedundancyEvent(uint16_t instance, uint16_t activeEngine);
/* role: 0 active, 1 standby. */
int PTP_setCardRedundancyEvent(uint16_t instance, uint32_t role);
/* State-file paths must be shorter than 127 characters; a longer one gives -1 unsent. */
int PTP_standbyCardRedundancyEvent(uint16_t instance, const char* path);
int PTP_activeCardRedundancyEvent(uint16_t instance, const char* path);
/* Client list: lock, PTP_getCurrentAssocClientsNum (n), PTP_getClientListByIndex 1..n, unlock. */
int PTP_lockClientList(uint16_t instance);
int PTP_unlockClientList(uint16_t instance);
int PTP_getClientListByIndex(uint16_t instance, uint32_t index, PtpClientRecord* record);
int PTP_setAccMasterManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan,
                                      const AcceptableMasterTable* table);
int PTP_resetClientManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan);
/* command: at most 254 characters; a longer one gives -1 unsent. */
int PTP_upgradeClientManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan,
                                       const char* command);
/* data must hold 383 bytes; dataLength is 0 after any failure that reached the daemon. */
int PTP_getManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan, uint32_t managementId,
                             uint8_t* data, uint16_t* dataLength);
int PTP_DitheingEnable(uint16_t instance, uint8_t enable);
int PTP_isDitheringEnabled(uint16_t instance, uint8_t* enabled);
/* Six big-endian 16-bit counters: dispatcher, timer, MAC, port, event, generator thread. */
int PTP_getThreadsInfo(uint16_t instance, uint8_t info[12]);
/* Corrections in nanoseconds. */
int PTP_setCorrectionValues(uint16_t instance, int32_t syncCorrection, int32_t delayCorrection);
int PTP_isTwoStepClockEnabled(uint16_t instance, uint8_t* twoStep);
int PTP_isAlternateMasterEnabled(uint16_t instance, uint8_t* enabled);
int PTP_setMulticastMsgInt(uint16_t instance, uint32_t messageType, uint8_t logInterval);
int PTP_setMulticastAnnounceTimeout(uint16_t instance, uint8_t timeout);
int PTP_getMulticastAnnounceTimeout(uint16_t instance, uint8_t* timeout);
int PTP_setPtpMgmtAddrMode(uint16_t instance, uint32_t mode);
int PTP_getPtpMgmtAddrMode(uint16_t instance, uint32_t* mode);
int PTP_setMcastClientListTimeout(uint16_t instance, uint32_t timeout);
int PTP_getMcastClientListTimeout(uint16_t instance, uint32_t* timeout);
int PTP_deactivateClient(uint16_t instance, const uint8_t clockId[8]);
int PTP_armPQLValueEvent(uint16_t instance, uint8_t pql);
int PTP_getPQLValue(uint16_t instance, uint8_t* pql);
int PTP_armSSMOptionEvent(uint16_t instance, uint8_t option);
int PTP_gen_fpga_mem_file(uint16_t instance);
int PTP_getDebugData(uint16_t instance, PtpEngineCounters* data);
int PTP_setClientAlarmThreashold(uint16_t instance, uint8_t percent);
int PTP_getClientAlarmThreashold(uint16_t instance, uint8_t* percent);
int PTP_setClockAccOption(uint16_t instance, uint8_t option);
int PTP_getClockAccOption(uint16_t instance, uint8_t* option);
int PTP_setClockAccTable(uint16_t instance, const CustomAccuracyTable* table);
int PTP_setClockOverrideParam(uint16_t instance, uint32_t slot, const ClockOverrideParams* params);
int PTP_getClockOverrideParam(uint16_t instance, uint32_t slot, ClockOverrideParams* params);
int PTP_setClockOverrideState(uint16_t instance, const uint8_t enable[6]);
int PTP_getClockOverrideState(uint16_t instance, uint8_t enable[6]);
int PTP_setEthLinkSpeed(uint16_t instance, uint32_t speed);
int PTP_getEthLinkSpeed(uint16_t instance, uint32_t* speed);
int PTP_setIfaceRateTLVEnable(uint16_t instance, uint8_t enable);
int PTP_getIfaceRateTLVEnable(uint16_t instance, uint8_t* enabled);
int PTP_setJumboPktEnable(uint16_t instance, uint8_t enable);
int PTP_getJumboPktEnable(uint16_t instance, uint8_t* enabled);
int PTP_setReflectorTimeout(uint16_t instance, uint16_t timeout);
int PTP_getReflectorTimeout(uint16_t instance, uint16_t* timeout);
int PTP_setLeaseExtension(uint16_t instance, uint32_t extension);
int PTP_getLeaseExtension(uint16_t instance, uint32_t* extension);
int PTP_getExtendedMode(uint16_t instance, uint8_t* extended);

#ifdef __cplusplus
}
#endif

#endif /* KORV_PTP_H */
