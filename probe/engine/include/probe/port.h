// The probe's PTP port: one slave-side port per instance. It owns its event ring and state
// machine, its port data set with the peer-delay window, ten protocol timers and the
// v1-compatibility hold timer, its foreign-master list and Er-best, and the grandmaster record
// that describes the one grandmaster the probe measures. Everything runs in the dispatcher
// thread, driven by the environment's event loop (one tick every 2 ms).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "probe/gm_record.h"
#include "probe_build_traits.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/list.h"
#include "ptpstack/message.h"
#include "ptpstack/timer.h"

namespace probe {

struct PTP2_Env_T;
struct PTP2_Port_T;

// ---- Port events -------------------------------------------------------------------------
inline constexpr std::uint32_t PTP2_PORTEV_POWERUP = 0;
inline constexpr std::uint32_t PTP2_PORTEV_INITIALIZE = 1;
inline constexpr std::uint32_t PTP2_PORTEV_DESIGNATED_ENABLED = 2;
inline constexpr std::uint32_t PTP2_PORTEV_DESIGNATED_DISABLED = 3;
inline constexpr std::uint32_t PTP2_PORTEV_FAULT_CLEARED = 4;
inline constexpr std::uint32_t PTP2_PORTEV_FAULT_DETECTED = 5;
inline constexpr std::uint32_t PTP2_PORTEV_STATE_DECISION_EVENT = 6;
inline constexpr std::uint32_t PTP2_PORTEV_QUALIFICATION_TIMEOUT_EXPIRES = 7;
inline constexpr std::uint32_t PTP2_PORTEV_ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES = 8;
inline constexpr std::uint32_t PTP2_PORTEV_SYNCHRONIZATION_FAULT = 9;
inline constexpr std::uint32_t PTP2_PORTEV_MASTER_CLOCK_SELECTED = 10;
inline constexpr std::uint32_t PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES = 11;
inline constexpr std::uint32_t PTP2_PORTEV_ANNOUNCE_INTERVAL_TIMEOUT_EXPIRES = 12;
inline constexpr std::uint32_t PTP2_PORTEV_LISTENING = 13;
inline constexpr std::uint32_t PTP2_PORTEV_CHECK_FOREIGN_MASTER_LIST = 14;
inline constexpr std::uint32_t PTP2_PORTEV_RECOM_PASSIVE = 15;
inline constexpr std::uint32_t PTP2_PORTEV_RECOM_MASTER = 16;
inline constexpr std::uint32_t PTP2_PORTEV_RECOM_SLAVE = 17;
inline constexpr std::uint32_t PTP2_PORTEV_MASTER_CHANGED = 18;
inline constexpr std::uint32_t PTP2_PORTEV_DELAY_REQUEST_TIMEOUT_EXPIRES = 19;
inline constexpr std::uint32_t PTP2_PORTEV_PDELAY_REQUEST_TIMEOUT_EXPIRES = 20;
inline constexpr std::uint32_t PTP2_PORTEV_ANNOUNCE_LEASE = 21;
inline constexpr std::uint32_t PTP2_PORTEV_SYNC_LEASE = 22;
inline constexpr std::uint32_t PTP2_PORTEV_DELAY_RESP_LEASE = 23;

struct PTP2_PortEvent_T {
  std::uint32_t value;   // RECOM_MASTER: the qualification count
  std::uint32_t number;  // PTP2_PORTEV_*
};

void PTP2_PortEvent_T_init(PTP2_PortEvent_T* event, std::uint32_t number);
// The name of events 0-20, "" for 21-23, "Event Not defined" above.
const char* PTP2_PortEvent_T_getName(std::uint32_t number);

// ---- Port states -------------------------------------------------------------------------
inline constexpr std::uint8_t PTP2_STATE_NOT_DEFINED = 0;
inline constexpr std::uint8_t PTP2_STATE_INITIALIZING = 1;
inline constexpr std::uint8_t PTP2_STATE_FAULTY = 2;
inline constexpr std::uint8_t PTP2_STATE_DISABLED = 3;
inline constexpr std::uint8_t PTP2_STATE_LISTENING = 4;
inline constexpr std::uint8_t PTP2_STATE_PRE_MASTER = 5;
inline constexpr std::uint8_t PTP2_STATE_MASTER = 6;
inline constexpr std::uint8_t PTP2_STATE_PASSIVE = 7;
inline constexpr std::uint8_t PTP2_STATE_UNCALIBRATED = 8;
inline constexpr std::uint8_t PTP2_STATE_SLAVE = 9;

// "State Not defined" above 9.
const char* PTP2_PortState_getName(std::uint8_t state);

// ---- Port data set -----------------------------------------------------------------------
inline constexpr std::uint8_t PTP2_DELAY_E2E = 1;
inline constexpr std::uint8_t PTP2_DELAY_P2P = 2;
inline constexpr unsigned kPeerDelayWindow = 5;

struct PTP2_PortDS_T {
  PTP2_PortIdentity_T portIdentity;
  std::uint8_t portState;
  std::int8_t logMinDelayReqInterval;
  std::int64_t peerMeanPathDelay;  // TimeInterval
  std::int8_t logAnnounceInterval;
  std::uint8_t announceReceiptTimeout;
  std::int8_t logSyncInterval;
  std::uint8_t delayMechanism;  // 1 E2E, anything else P2P
  std::int8_t logMinPdelayReqInterval;
  std::uint8_t versionNumber;
  std::int64_t peerDelayWindow[kPeerDelayWindow];
  std::uint8_t peerDelayWriteIndex;
  std::uint8_t peerDelayCount;
  std::uint8_t peerDelayRejects;
};

// ---- Foreign masters ---------------------------------------------------------------------
struct PTP2_ForeignMasterDS_T {
  PTP2_Message lastAnnounce;  // owns its buffer
  std::uint8_t announceCount;
  std::uint8_t clockIdentity[8];
  std::uint16_t portNumber;
};

// All zero; null when it cannot be allocated.
PTP2_ForeignMasterDS_T* PTP2_ForeignMasterDS_T_new();
// Releases the Announce buffer and the record.
void PTP2_ForeignMasterDS_T_free(PTP2_ForeignMasterDS_T* record);
// 1 when at least two Announces were counted; the count starts again at 0 either way.
int PTP2_ForeignMasterDS_T_checkQualified(PTP2_ForeignMasterDS_T* record);
void PTP2_ForeignMasterDS_T_print(const PTP2_ForeignMasterDS_T* record);

// ---- Port state machine object -------------------------------------------------------------
struct PTP2_PortFsm_T {
  const PTP2_PortEvent_T* event;  // the event being processed
  std::uint8_t nextState;         // 0: no transition
  std::uint8_t* portState;
  PTP2_Port_T* port;
};

// ---- Timers --------------------------------------------------------------------------------
inline constexpr unsigned kTimerSync = 0;
inline constexpr unsigned kTimerAnnounce = 1;
inline constexpr unsigned kTimerAnnounceReceipt = 2;
inline constexpr unsigned kTimerQualification = 3;
inline constexpr unsigned kTimerDelayReq = 4;
inline constexpr unsigned kTimerPdelayReq = 5;
inline constexpr unsigned kTimerForeignMasterCheck = 6;
inline constexpr unsigned kTimerAnnounceLease = 7;
inline constexpr unsigned kTimerSyncLease = 8;
inline constexpr unsigned kTimerDelayRespLease = 9;
inline constexpr unsigned kPortTimers = 10;
inline constexpr std::uint32_t kV1HoldMs = 60000;

// The port's timers count 2 ms ticks: the countdown is ms / 2. An odd ms value cannot be counted
// exactly ("Timer: Timer interval too coarse, normalised timeout is not an integer").
void timerSetTimeout(PTP2_Timer_T* timer, std::uint32_t ms);
void timerInit(PTP2_Timer_T* timer, std::uint32_t ms, std::uint8_t oneShot);

// ---- The port ------------------------------------------------------------------------------
inline constexpr std::uint32_t kPortEventRingSize = BuildTraits::kPortEventRingSize;

struct PTP2_Port_T {
  std::uint8_t enabled;
  std::uint16_t portNumber;
  PTP2_Env_T* env;
  std::array<PTP2_PortEvent_T, kPortEventRingSize> eventRing;
  std::uint16_t eventWriteIndex;
  std::uint16_t eventReadIndex;
  std::uint8_t passiveMasterPortIdentity[10];
  PTP2_Message erBest;
  PTP2_Message parentAnnounce;
  PTP2_PortDS_T portDS;
  PTP2_CurrentDS_T* currentDS;
  PTP2_DefaultDS_T* defaultDS;
  PTP2_TimePropertiesDS_T* timePropertiesDS;
  PTP2_ParentDS_T* parentDS;
  PTP2_PortDS_T* ownPortDS;
  PTP2_List_T foreignMasters;  // of PTP2_ForeignMasterDS_T*
  std::uint16_t signalingSequenceId;
  PTP2_Timer_T timers[kPortTimers];
  PTP2_PortFsm_T fsm;
  std::uint32_t networkProtocol;
  std::uint8_t v1HwCompatDetected;
  std::uint32_t v1HwCompatMode;  // 0 on, 1 off, 2 auto
  PTP2_Timer_T v1HwCompatHoldTimer;
  std::int64_t delayAsym;  // TimeInterval
  PTP2_GmSignalingDS_T gm;
};

// Lifecycle.
PTP2_Port_T* PTP2_Port_T_new(PTP2_Env_T* env, std::uint16_t portNumber);
// Key 1 takes the six configurable port members from the stored configuration and applies the
// delayAsym the port already holds; any other key resets them to the defaults.
void PTP2_Port_T_init(PTP2_Port_T* port, std::uint16_t key);
void PTP2_Port_T_clean(PTP2_Port_T* port);
void PTP2_Port_T_reinit(PTP2_Port_T* port, std::uint16_t key);
void PTP2_Port_T_free(PTP2_Port_T* port);

// Events: 1 queued / 0 null port or a full ring (nothing waiting is lost).
int PTP2_Port_T_postEvent(PTP2_Port_T* port, const PTP2_PortEvent_T* event);
int PTP2_Port_T_post(PTP2_Port_T* port, std::uint32_t number, std::uint32_t value = 0);
int PTP2_Port_T_getEvent(PTP2_Port_T* port, PTP2_PortEvent_T* out);
void PTP2_Port_T_processEvents(PTP2_Port_T* port);
void PTP2_Port_T_tick(PTP2_Port_T* port);

// Settings.
void PTP2_Port_T_setEnabled(PTP2_Port_T* port, std::uint8_t value);
void PTP2_Port_T_setAnnounceInterval(PTP2_Port_T* port, std::int8_t value);
void PTP2_Port_T_setAnnounceReceiptTimeout(PTP2_Port_T* port, std::uint8_t value);
void PTP2_Port_T_setSyncInterval(PTP2_Port_T* port, std::int8_t value);
void PTP2_Port_T_setDelayReqInterval(PTP2_Port_T* port, std::int8_t value);
void PTP2_Port_T_setPdelayReqInterval(PTP2_Port_T* port, std::int8_t value);
void PTP2_Port_T_setDelayMechanism(PTP2_Port_T* port, std::uint32_t value);
void PTP2_Port_T_setDelayAsym(PTP2_Port_T* port, std::int64_t delayAsym);

// Random intervals, ms.
std::uint32_t PTP2_Port_T_randomDelayReqInterval(const PTP2_Port_T* port);
std::uint32_t PTP2_Port_T_randomPdelayReqInterval(const PTP2_Port_T* port);
std::uint32_t PTP2_Port_T_randomAnnounceReceiptTimeout(const PTP2_Port_T* port);

// Grandmaster and unicast.
void PTP2_Port_T_setUnicastMaster(PTP2_Port_T* port, const std::uint8_t* clockIdentity, const PortAddress& address);
inline constexpr std::uint16_t kUdpIpv6Protocol = 2;
// A port address as text: the address bytes of a UDP/IPv4 address (at most 16), the IPv6 text of
// a UDP/IPv6 one (networkProtocol 2).
std::string portAddressText(const PortAddress& address);
void PTP2_Port_T_refreshGrandmasterMac(PTP2_Port_T* port);
void PTP2_Port_T_requestUnicast(PTP2_Port_T* port, std::uint32_t messageType, std::int8_t logInterval,
                                std::uint32_t duration, std::uint8_t confirm);
void PTP2_Port_T_cancelUnicast(PTP2_Port_T* port, std::uint32_t messageType);
// floor(duration / 3) x 200 ms, in 32-bit arithmetic (it wraps for the probe's 946080000 s).
std::uint32_t leaseRenewalMs(std::uint32_t duration);

// Port data set.
void PTP2_PortDS_T_init(PTP2_PortDS_T* ds, PTP2_Env_T* env, std::uint16_t portNumber);
void PTP2_PortDS_T_setDelayMechanism(PTP2_PortDS_T* ds, std::uint8_t value);
// t2 and t3 null for a one-step responder.
void PTP2_PortDS_T_updatePeerDelay(PTP2_PortDS_T* ds, const PTP2_Time_T* t4, const PTP2_Time_T* t1,
                                   const PTP2_Time_T* t2, std::int64_t correctionA, const PTP2_Time_T* t3,
                                   std::int64_t correctionB);
void PTP2_PortDS_T_filterPeerDelay(PTP2_PortDS_T* ds, std::int64_t newDelay, std::int64_t average, std::int64_t* out);
void PTP2_PortDS_T_print(const PTP2_PortDS_T* ds);

// Foreign masters and Er-best.
void PTP2_Port_T_addForeignMaster(PTP2_Port_T* port, PTP2_ForeignMasterDS_T* record);
void PTP2_Port_T_removeForeignMaster(PTP2_Port_T* port, PTP2_ForeignMasterDS_T* record);
void PTP2_Port_T_clearForeignMasters(PTP2_Port_T* port);
void PTP2_Port_T_checkForeignMasters(PTP2_Port_T* port);
void PTP2_Port_T_removeCurrentMaster(PTP2_Port_T* port);
void PTP2_Port_T_computeErBest(PTP2_Port_T* port);

}  // namespace probe
