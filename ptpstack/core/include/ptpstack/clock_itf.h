// The clock interface: the stack's one view of the local clock and of the daemon's clock
// configuration (profile, addressing, identity, two-step, DSCP, multicast intervals), the
// timing engine's state inputs, the values announced to clients (clock quality, time
// properties, time source), the per-state override records, the clock description, the clock
// servo and the hardware time-of-day read. One ClockItf object per daemon (one PTP port,
// number 1), created by its main and bound with the stack's other objects (ptpstack/stack.h);
// the PTP2_ClockItf_T_* operations work on the bound object.
//
// Locking: the system-mode evaluation can run on the management thread, the timer thread (the
// per-second holdover tick) and the main thread. One lock serialises the evaluation, the
// holdover tick and every accessor, so the announced values always come from one evaluation.
// Code that reads several announced values to build one message (the packet-engine templates)
// holds ptp2::ClockItfLock across those reads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "korv_ptp_records.h"
#include "ptpstack/clock_servo.h"
#include "ptpstack/message.h"
#include "ptpstack/ptp_time.h"
#include "ptpstack/stack.h"
#include "ptpstack/utils.h"

struct PTP2_DefaultDS_T;

// Override slots.
inline constexpr unsigned PTP2_OVERRIDE_WARMUP = 0;
inline constexpr unsigned PTP2_OVERRIDE_FREERUN = 1;
inline constexpr unsigned PTP2_OVERRIDE_FASTTRACK = 2;
inline constexpr unsigned PTP2_OVERRIDE_NORMAL = 3;
inline constexpr unsigned PTP2_OVERRIDE_HOLDOVER = 4;
inline constexpr unsigned PTP2_OVERRIDE_HOLDOVER_EXCEED = 5;
inline constexpr unsigned PTP2_OVERRIDE_SLOTS = 6;

// ClockOverrideParams (the whole announced set that an operator may put in place of the
// evaluated one) and CustomAccuracyTable (the holdover seconds at which clockAccuracy changes
// band) are the records the PTP client library sends to the daemons, defined once for both.

// Entries of CustomAccuracyTable::holdoverSeconds (0..8).
inline constexpr unsigned PTP2_ACCURACY_BANDS = 9;
static_assert(sizeof(CustomAccuracyTable::holdoverSeconds) / sizeof(std::uint32_t) == PTP2_ACCURACY_BANDS);

// The six port data-set members that the environment saves and restores.
struct PTP2_PortDsConfig_T {
  std::int8_t logAnnounceInterval;
  std::uint8_t announceReceiptTimeout;
  std::int8_t logSyncInterval;
  std::uint8_t delayMechanism;
  std::int8_t logMinPdelayReqInterval;
  std::uint8_t versionNumber;
};

// IEEE 1588 encodings used by the clock interface.
inline constexpr std::uint8_t PTP2_TIME_SOURCE_GPS = 0x20;
inline constexpr std::uint8_t PTP2_TIME_SOURCE_HAND_SET = 0x60;
inline constexpr std::uint8_t PTP2_TIME_SOURCE_INTERNAL_OSCILLATOR = 0xA0;

// System modes of the timing engine.
inline constexpr std::uint8_t PTP2_MODE_WARMUP = 1;
inline constexpr std::uint8_t PTP2_MODE_FREERUN = 2;
inline constexpr std::uint8_t PTP2_MODE_FAST_TRACK = 3;
inline constexpr std::uint8_t PTP2_MODE_NORMAL = 4;
inline constexpr std::uint8_t PTP2_MODE_HOLDOVER = 5;
inline constexpr std::uint8_t PTP2_MODE_BRIDGE = 6;
inline constexpr std::uint8_t PTP2_MODE_FAIL = 7;
inline constexpr std::uint8_t PTP2_MODE_DISABLED = 8;
inline constexpr std::uint8_t PTP2_MODE_EX_HOLDOVER = 9;

namespace ptp2 {

// What the clock interface calls in the rest of the stack: the packet engine's pause and
// release (packet-engine control) and the PTP interface's MAC address (port interface). The
// daemon hands its implementation to its clock interface; without one, pause and release fail
// (-1) and the MAC address reads as zero.
class ClockItfLinks {
 public:
  virtual ~ClockItfLinks() = default;
  virtual int packetEnginePause() { return -1; }
  virtual int packetEngineReleasePause() { return -1; }
  virtual void getMacAddress(std::span<std::uint8_t, 6> mac) {
    for (std::uint8_t& b : mac) {
      b = 0;
    }
  }
};

namespace detail {
struct ClockItfState;
}

// What the daemon's build decides of its clock interface, handed in when the interface is created
// and fixed for its life.
struct ClockItfBuild {
  // The bound on unicast clients, which the default data set's initialisation takes (maxClients).
  std::uint32_t maxClients;
  // The port's protocol address (PTP2_ClockItf_T_getProtocolAddress): its networkProtocol and the
  // octets of the address.
  std::uint16_t networkProtocol;
  std::uint16_t addressLength;
  // The default data set's lowest Announce log interval of a unicast grant.
  std::int8_t minAnnounceInterval = -4;
};

// One daemon's clock interface: its record (at its start values when created), its lock and its
// links. The record closes the hardware clock device and frees the description when it goes.
class ClockItf {
 public:
  explicit ClockItf(const ClockItfBuild& build);               // the default links
  ClockItf(const ClockItfBuild& build, ClockItfLinks& links);  // links must outlive the object
  ~ClockItf();
  ClockItf(const ClockItf&) = delete;
  ClockItf& operator=(const ClockItf&) = delete;

  // For the clock interface's own sources and their tests; take mutex() around any access.
  detail::ClockItfState& state() { return *state_; }
  ClockServo& servo() { return servo_; }
  std::recursive_mutex& mutex() { return mutex_; }
  ClockItfLinks& links() { return *links_; }
  const ClockItfBuild& build() const { return build_; }

 private:
  ClockItfBuild build_;
  std::unique_ptr<detail::ClockItfState> state_;
  ClockServo servo_;
  std::recursive_mutex mutex_;
  ClockItfLinks* links_;
};

// The keep-alive filter value of a reflector Sync-Delay interval: -7 4094, -6 2046, -5 1022,
// -4 510, any other interval 1022.
std::uint16_t keepAliveFilterValue(std::int8_t syncDelayInterval);

// Holds the bound clock interface's lock for a scope; the accessors may be called under it.
class ClockItfLock {
 public:
  ClockItfLock();
  ~ClockItfLock();
  ClockItfLock(const ClockItfLock&) = delete;
  ClockItfLock& operator=(const ClockItfLock&) = delete;

 private:
  std::recursive_mutex& mutex_;
};

}  // namespace ptp2

// Configuration.
std::uint8_t PTP2_ClockItf_T_getProfile();
void PTP2_ClockItf_T_setProfile(std::uint8_t profile);
std::uint8_t PTP2_ClockItf_T_getAddressingMode();
void PTP2_ClockItf_T_setAddressingMode(std::uint8_t mode);
std::uint32_t PTP2_ClockItf_T_getMcastClientTimeout();
void PTP2_ClockItf_T_setMcastClientTimeout(std::uint32_t seconds);
std::int8_t PTP2_ClockItf_T_getMcastAnnounceInterval();
std::int8_t PTP2_ClockItf_T_getMcastSyncInterval();
std::int8_t PTP2_ClockItf_T_getMcastDelayRespInterval();
void PTP2_ClockItf_T_setMcastAnnounceInterval(std::int8_t logInterval);
void PTP2_ClockItf_T_setMcastSyncInterval(std::int8_t logInterval);
void PTP2_ClockItf_T_setMcastDelayRespInterval(std::int8_t logInterval);
// The reflector's settings: its Announce and Sync-Delay intervals (log2 seconds) and its client
// timeout (seconds without a Delay_Req before a reflector node goes).
std::int8_t PTP2_ClockItf_T_getReflectorAnnounceInterval();
void PTP2_ClockItf_T_setReflectorAnnounceInterval(std::int8_t logInterval);
std::int8_t PTP2_ClockItf_T_getReflectorSyncDelayInterval();
void PTP2_ClockItf_T_setReflectorSyncDelayInterval(std::int8_t logInterval);
std::uint16_t PTP2_ClockItf_T_getReflectorTimeout();
void PTP2_ClockItf_T_setReflectorTimeout(std::uint16_t seconds);
// The value the packet engine's keep-alive filter counts a reflector node's Delay_Reqs to before
// it passes one on to the daemon: 32 Delay_Req allowances of the reflector Sync-Delay interval
// less 2 (ptp2::keepAliveFilterValue).
std::uint16_t PTP2_ClockItf_T_getKeepAliveFilterValue();
std::uint8_t PTP2_ClockItf_T_isTwoStep();
void PTP2_ClockItf_T_setTwoStep(std::uint8_t flag);
std::uint8_t PTP2_ClockItf_T_isAlternateMaster();
void PTP2_ClockItf_T_setAlternateMaster(std::uint8_t flag);
std::uint8_t PTP2_ClockItf_T_getDscp();
void PTP2_ClockItf_T_setDscp(std::uint8_t dscp);
// 8 octets; nothing is copied for a null pointer.
void PTP2_ClockItf_T_getClockIdentity(std::uint8_t* out);
void PTP2_ClockItf_T_setClockIdentity(const std::uint8_t* identity);
// The identity this clock had before its configured one last changed, which clients granted
// before the change still name as the target of their requests. 1 with the 8 octets, 0 when
// there is none; a null identity forgets it.
int PTP2_ClockItf_T_getPreviousClockIdentity(std::uint8_t* out);
void PTP2_ClockItf_T_setPreviousClockIdentity(const std::uint8_t* identity);
std::uint16_t PTP2_ClockItf_T_getNumberPorts();
// The daemon's bound on unicast clients (ClockItfBuild::maxClients), which the default data set's
// initialisation takes (maxClients).
std::uint32_t PTP2_ClockItf_T_getMaxClients();

// Announced clock quality and time properties.
void PTP2_ClockItf_T_getClockQuality(std::uint8_t* clockClass, std::uint8_t* clockAccuracy,
                                     std::uint16_t* offsetScaledLogVariance);
void PTP2_ClockItf_T_setClockQuality(std::uint8_t clockClass, std::uint8_t clockAccuracy);
std::int16_t PTP2_ClockItf_T_getUtcOffset();
void PTP2_ClockItf_T_setUtcOffset(std::int16_t seconds);
std::uint8_t PTP2_ClockItf_T_isUtcOffsetValid();
void PTP2_ClockItf_T_setUtcOffsetValid(std::uint8_t flag);  // the configured and the announced flag
std::uint8_t PTP2_ClockItf_T_getLeap59();
void PTP2_ClockItf_T_setLeap59(std::uint8_t flag);
std::uint8_t PTP2_ClockItf_T_getLeap61();
void PTP2_ClockItf_T_setLeap61(std::uint8_t flag);
std::uint8_t PTP2_ClockItf_T_isFrequencyTraceable();
void PTP2_ClockItf_T_setFrequencyTraceable(std::uint8_t flag);
std::uint8_t PTP2_ClockItf_T_isTimeTraceable();
void PTP2_ClockItf_T_setTimeTraceable(std::uint8_t flag);
std::uint8_t PTP2_ClockItf_T_isPtpTimescale();
void PTP2_ClockItf_T_setPtpTimescale(std::uint8_t flag);  // configured; announced at the next evaluation
std::uint8_t PTP2_ClockItf_T_getTimeSource();
void PTP2_ClockItf_T_setTimeSource(std::uint8_t source);  // configured; announced at the next evaluation
std::uint8_t PTP2_ClockItf_T_getLoadThreshold();
// 1 and stored for 10..100; 0 and the old value kept otherwise.
int PTP2_ClockItf_T_setLoadThreshold(std::uint8_t percent);

// Timing-engine state inputs (the callers evaluate the system mode afterwards).
void PTP2_ClockItf_T_setTimeValid(std::uint8_t flag);
void PTP2_ClockItf_T_setTimeQuestionable(std::uint8_t flag);
void PTP2_ClockItf_T_getTimeValid(std::uint8_t* out);
void PTP2_ClockItf_T_getTimeQuestionable(std::uint8_t* out);
void PTP2_ClockItf_T_setRefMode(std::uint8_t mode);
void PTP2_ClockItf_T_setSystemMode(std::uint8_t mode);
void PTP2_ClockItf_T_setSsmOption(std::uint8_t option);
void PTP2_ClockItf_T_setPql(std::uint8_t pql);
void PTP2_ClockItf_T_setOscillatorType(std::uint8_t type);
void PTP2_ClockItf_T_setAccuracyOption(std::uint8_t option);
void PTP2_ClockItf_T_getPql(std::uint8_t* out);
void PTP2_ClockItf_T_getSystemMode(std::uint8_t* out);
void PTP2_ClockItf_T_getOscillatorType(std::uint8_t* out);
void PTP2_ClockItf_T_getAccuracyOption(std::uint8_t* out);
void PTP2_ClockItf_T_setHoldoverSeconds(std::uint32_t seconds);
void PTP2_ClockItf_T_setOverrideStates(const std::uint8_t* states);  // 6 bytes, one per slot
void PTP2_ClockItf_T_getOverrideStates(std::uint8_t* states);
// Slots 0..5; any other slot is ignored (the getter leaves its output untouched).
void PTP2_ClockItf_T_setOverrideParams(std::uint8_t slot, const ClockOverrideParams* params);
void PTP2_ClockItf_T_getOverrideParams(std::uint8_t slot, ClockOverrideParams* params);

// Computations.
std::uint16_t PTP2_ClockItf_T_getFlagField();
std::uint8_t PTP2_ClockItf_T_ssmClockClass();
// May set holdoverSeconds back to the last threshold.
std::uint8_t PTP2_ClockItf_T_computeAccuracy();
// 0 for oscillator types 1 and 2; -1 (nothing changed) for any other type.
int PTP2_ClockItf_T_loadOscillatorTable(std::uint8_t type);
void PTP2_ClockItf_T_setCustomAccuracyTable(const CustomAccuracyTable* table);

// Stored data-set configuration.
void PTP2_ClockItf_T_initDsConfig();
PTP2_PortDsConfig_T PTP2_ClockItf_T_readPortDsConfig();
void PTP2_ClockItf_T_writePortDsConfig(const PTP2_PortDsConfig_T& config);
namespace ptp2 {
// The six configurable members of a port data set from / into a configuration record.
template <class PortDs>
void applyPortDsConfig(const PTP2_PortDsConfig_T& c, PortDs* ds) {
  ds->logAnnounceInterval = c.logAnnounceInterval;
  ds->announceReceiptTimeout = c.announceReceiptTimeout;
  ds->logSyncInterval = c.logSyncInterval;
  ds->delayMechanism = c.delayMechanism;
  ds->logMinPdelayReqInterval = c.logMinPdelayReqInterval;
  ds->versionNumber = c.versionNumber;
}
template <class PortDs>
PTP2_PortDsConfig_T portDsConfigOf(const PortDs* ds) {
  return PTP2_PortDsConfig_T{ds->logAnnounceInterval, ds->announceReceiptTimeout,  ds->logSyncInterval,
                             ds->delayMechanism,      ds->logMinPdelayReqInterval, ds->versionNumber};
}
}  // namespace ptp2

// Copies the six members from the stored configuration into a port data set.
template <class PortDs>
void PTP2_ClockItf_T_getPortDsConfig(std::uint16_t /*portNumber*/, PortDs* ds) {
  ptp2::applyPortDsConfig(PTP2_ClockItf_T_readPortDsConfig(), ds);
}
// Stores the six members of a port data set.
template <class PortDs>
void PTP2_ClockItf_T_setPortDsConfig(std::uint16_t /*portNumber*/, const PortDs* ds) {
  PTP2_ClockItf_T_writePortDsConfig(ptp2::portDsConfigOf(ds));
}
// Stored configuration -> priority1, priority2, domainNumber, slaveOnly of the data set.
void PTP2_ClockItf_T_getDefaultDsConfig(PTP2_DefaultDS_T* ds);
// Those four members of the data set -> stored configuration.
void PTP2_ClockItf_T_setDefaultDsConfig(const PTP2_DefaultDS_T* ds);

// Hardware time of day (FPGA request 28): 0, or -1 when the device cannot be opened (the next
// call tries again) or the request fails (the output is then left untouched).
int PTP2_ClockItf_T_getTime(PTP2_Time_T* out);
// Non-zero: release the packet engine's pause; zero: pause it. Their result (0 or -1).
int PTP2_ClockItf_T_enablePort(std::uint8_t enable);

// Environment hooks.
void PTP2_ClockItf_T_init();
void PTP2_ClockItf_T_start();
void PTP2_ClockItf_T_reinit();
void PTP2_ClockItf_T_destroy();
void PTP2_ClockItf_T_setDomain(std::uint8_t domain);
int PTP2_ClockItf_T_isV1HwCompatForced();
int PTP2_ClockItf_T_isPortLinkUp(std::uint16_t portNumber);
void PTP2_ClockItf_T_setDelayAsym(std::uint16_t portNumber);

// Clock description.
void PTP2_ClockItf_T_buildDescription();
void PTP2_ClockItf_T_freeDescription();
int PTP2_ClockItf_T_getManufacturerIdentity(PTP2_Text_T** out);
int PTP2_ClockItf_T_getProductDescription(PTP2_Text_T** out);
int PTP2_ClockItf_T_getPhysicalLayerProtocol(PTP2_Text_T** out);
int PTP2_ClockItf_T_getRevisionData(PTP2_Text_T** out);
// A new copy (std::malloc; the caller frees it) of the PTP interface's MAC address; null when
// allocation fails.
std::uint8_t* PTP2_ClockItf_T_getPhysicalAddress(std::uint16_t* length);
// The build's networkProtocol and address length, and 1 with the interface's address, else 0.
int PTP2_ClockItf_T_getProtocolAddress(std::uint16_t portIndex, PortAddress* out);
int PTP2_ClockItf_T_getPhysicalAddressField(const std::uint8_t** out);
int PTP2_ClockItf_T_getProfileIdentity(std::uint8_t* out);  // 6 octets

// Clock servo.
// One servo step for a measured offset; 1, or 0 for an undefined filter result.
int PTP2_ClockItf_T_loopControl(PTP2_Time_T* output, const PTP2_Time_T* offset, const PTP2_Time_T* masterTime,
                                const PTP2_Time_T* previousMasterTime, const PTP2_Time_T* syncReceiveTime,
                                const PTP2_Time_T* previousSyncReceiveTime);
// 1 normal, 2 offset too large (3, pass through, is never produced).
int offsetFilter(const PTP2_Time_T* offset);
void PTP2_ClockItf_T_loopFilter(PTP2_Time_T* output, const PTP2_Time_T* offset);
void PTP2_ClockItf_T_resetServo();
// The servo's clock hooks (adjustClock, the hardware drift, updateDrift) are declared with the
// servo (ptpstack/clock_servo.h).

// System-mode state machine.
// Turns the timing engine's state into the announced set (clock quality, time properties,
// time source) and the state machine's own memory.
void PTP2_ClockItf_T_applySystemMode();
// Once a second: counts holdover time and re-evaluates when the accuracy band changes.
void PTP2_ClockItf_T_holdoverTick();
