// The PTP clock's data sets (default, current, parent, time properties), the offset and
// mean-path-delay computation with its five-sample delay filter, and the fixed-size message
// buffers the daemon builds. The data sets belong to the daemon's dispatcher thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ptpstack/ptp_time.h"

struct PTP2_ClockQuality_T {
  std::uint8_t clockClass;
  std::uint8_t clockAccuracy;
  std::uint16_t offsetScaledLogVariance;
};

// Indexes of the per-message-type limits of the unicast service.
inline constexpr unsigned PTP2_UNICAST_ANNOUNCE = 0;
inline constexpr unsigned PTP2_UNICAST_SYNC = 1;
inline constexpr unsigned PTP2_UNICAST_DELAY_RESP = 2;

struct PTP2_DefaultDS_T {
  std::uint8_t unicastNegotiation;
  std::uint8_t twoStepFlag;
  std::uint8_t clockIdentity[8];
  std::uint16_t numberPorts;
  PTP2_ClockQuality_T clockQuality;
  std::uint8_t priority1;
  std::uint8_t priority2;
  std::uint8_t domainNumber;
  std::uint8_t slaveOnly;
  std::int8_t minLogInterval[3];  // smallest log interval a unicast request may ask for
  std::uint32_t maxDuration[3];   // longest grant, seconds
  std::uint32_t maxClients;       // unicast nodes above which a request is over the limit
  std::uint32_t maxMessageRate;   // messages per second above which a request is over the limit
  std::uint32_t clientCount;      // unicast nodes held now
  double messageRate;             // sum of the granted streams' rates
  std::int8_t pauseState;         // -1 undecided, 1 paused, 0 active
  std::uint8_t announceReceiptTimeout;
};

struct PTP2_CurrentDS_T {
  std::uint16_t stepsRemoved;
  std::int64_t offsetFromMaster;  // TimeInterval
  std::int64_t meanPathDelay;     // TimeInterval
};

struct PTP2_PortIdentity_T {
  std::uint8_t clockIdentity[8];
  std::uint16_t portNumber;
};

struct PTP2_ParentDS_T {
  PTP2_PortIdentity_T parentPortIdentity;
  std::uint8_t parentStats;
  std::int16_t observedParentOffsetScaledLogVariance;
  std::int32_t observedParentClockPhaseChangeRate;
  std::uint8_t grandmasterIdentity[8];
  PTP2_ClockQuality_T grandmasterClockQuality;
  std::uint8_t grandmasterPriority1;
  std::uint8_t grandmasterPriority2;
};

struct PTP2_TimePropertiesDS_T {
  std::int16_t currentUtcOffset;
  std::uint8_t currentUtcOffsetValid;
  std::uint8_t leap59;
  std::uint8_t leap61;
  std::uint8_t timeTraceable;
  std::uint8_t frequencyTraceable;
  std::uint8_t ptpTimescale;
  std::uint8_t timeSource;
};

// The engine defaults, and from the clock interface the two-step flag, clock identity, number of
// ports, clock quality and the daemon's client bound (maxClients).
void PTP2_DefaultDS_T_init(PTP2_DefaultDS_T* ds);
void PTP2_DefaultDS_T_setDomain(PTP2_DefaultDS_T* ds, std::uint8_t domain);
void PTP2_DefaultDS_T_clean(PTP2_DefaultDS_T* ds);
void PTP2_DefaultDS_T_print(const PTP2_DefaultDS_T* ds);

void PTP2_CurrentDS_T_init(PTP2_CurrentDS_T* ds);
void PTP2_CurrentDS_T_clean(PTP2_CurrentDS_T* ds);
void PTP2_CurrentDS_T_print(const PTP2_CurrentDS_T* ds);
// t2 the Sync receive time, t1 its origin time, the mean path delay and two corrections as
// TimeIntervals; drives the servo and stores offsetFromMaster when the servo takes it.
void PTP2_CurrentDS_T_updateOffset(PTP2_CurrentDS_T* ds, const PTP2_Time_T* t2, const PTP2_Time_T* t1,
                                   const std::int64_t* meanPathDelay, std::int64_t correction1,
                                   std::int64_t correction2, std::int8_t value);
// t4 the Delay_Req receive time at the master, t3 its send time.
void PTP2_CurrentDS_T_updateDelay(PTP2_CurrentDS_T* ds, const PTP2_Time_T* t4, const PTP2_Time_T* t3,
                                  std::int64_t correction);
// The five-sample path-delay filter (TimeIntervals; out may be the same object as average).
void PTP2_CurrentDS_T_filterDelay(const std::int64_t* newDelay, const std::int64_t* average, std::int64_t* out);

void PTP2_ParentDS_T_init(PTP2_ParentDS_T* parentDs, const PTP2_DefaultDS_T* defaultDs);
void PTP2_ParentDS_T_clean(PTP2_ParentDS_T* parentDs);
void PTP2_ParentDS_T_print(const PTP2_ParentDS_T* parentDs);

void PTP2_TimePropertiesDS_T_update(PTP2_TimePropertiesDS_T* tpDs);
void PTP2_TimePropertiesDS_T_clean(PTP2_TimePropertiesDS_T* tpDs);
void PTP2_TimePropertiesDS_T_print(const PTP2_TimePropertiesDS_T* tpDs);

// Message buffers: zeroed blocks of the message's length, allocated with std::calloc so that a
// PTP2_Message that takes one can release it with PTP2_Message_free.
#define PTP2_MESSAGE_BUFFER(Name, Length, Type)        \
  struct Name {                                        \
    static constexpr std::size_t kLength = Length;     \
    static constexpr std::uint8_t kMessageType = Type; \
    std::uint8_t octets[Length];                       \
  };                                                   \
  void Name##_init(Name* msg);                         \
  void Name##_clean(Name* msg);                        \
  Name* Name##_new();                                  \
  void Name##_free(Name* msg);

PTP2_MESSAGE_BUFFER(PTP2_Announce_T, 64, 11)
PTP2_MESSAGE_BUFFER(PTP2_Sync_T, 44, 0)
PTP2_MESSAGE_BUFFER(PTP2_FollowUp_T, 44, 8)
PTP2_MESSAGE_BUFFER(PTP2_DelayResp_T, 54, 9)
PTP2_MESSAGE_BUFFER(PTP2_PdelayResp_T, 54, 3)
PTP2_MESSAGE_BUFFER(PTP2_PdelayRespFollowUp_T, 54, 10)
#undef PTP2_MESSAGE_BUFFER

// A new Announce block holding a copy of the given one; null when allocation fails.
PTP2_Announce_T* PTP2_Announce_T_dup(const PTP2_Announce_T* msg);
