// libkorv_ptp: one MgmtPacket request and one reply per call to the PTP daemon of a port.
//
// The request table below gives each call's id, action, bytes sent and bytes read; each call
// then writes its payload fields at fixed offsets (counted from the start of the packet) and
// reads its reply values the same way.
#include "korv_ptp.h"

#include <syslog.h>

#include <cstring>
#include <span>

#include "mgmt/transport.h"
#include "mgmt/value_call.h"
#include "platform/log.h"

namespace {

using mgmt::CallSpec;
using mgmt::FailureLog;
using mgmt::get_call;
using mgmt::MgmtAction;
using mgmt::PacketView;
using mgmt::Receive;
using mgmt::set_call;

unsigned char packet_buffer[mgmt::kPtpMaxPacket];
constinit mgmt::Library library(mgmt::Dialect::kPtp, std::span<std::uint8_t>(packet_buffer));

constexpr std::size_t kPortAddressSize = 20;
constexpr std::size_t kStatePathField = 127;    // requests 33 and 34: the path at 10..136
constexpr std::size_t kMaxUpgradeCommand = 254;  // request 39: text and terminator at 30..284
constexpr std::uint16_t kMaxManagementData = 383;  // request 40: the answer at 34..416

// Request table: id, bytes sent, bytes read (a set reads the 8-byte header alone).
constexpr CallSpec kEnablePort = set_call(1, 10);
constexpr CallSpec kIsPortEnabled{1, MgmtAction::kGet, 8, 10, FailureLog::kStandard, Receive::kNonBlocking};
constexpr CallSpec kGetPortState = get_call(2, 8, 10);
constexpr CallSpec kSetAutoNegotiation = set_call(3, 10);
constexpr CallSpec kGetAutoNegotiation = get_call(3, 8, 10);
constexpr CallSpec kSetDscp = set_call(4, 10);
constexpr CallSpec kGetDscp = get_call(4, 8, 10);
constexpr CallSpec kSetProfile = set_call(5, 10);
constexpr CallSpec kGetProfile = get_call(5, 8, 10);
constexpr CallSpec kDaemonStatus{5, MgmtAction::kGet, 8, 10, FailureLog::kNone};
constexpr CallSpec kGetClockId = get_call(6, 8, 16);
constexpr CallSpec kGetPriority1 = get_call(7, 8, 10);
constexpr CallSpec kSetPriority1 = set_call(7, 10);
constexpr CallSpec kGetPriority2 = get_call(8, 8, 10);
constexpr CallSpec kSetPriority2 = set_call(8, 10);
constexpr CallSpec kGetDomain = get_call(9, 8, 10);
constexpr CallSpec kSetTtl = set_call(10, 10);
constexpr CallSpec kGetTtl = get_call(10, 8, 10);
constexpr CallSpec kGetClockQuality = get_call(11, 8, 12);
constexpr CallSpec kSetTimeScale = set_call(12, 10);
constexpr CallSpec kGetTimeScale = get_call(12, 8, 10);
constexpr CallSpec kSetMessageInterval = set_call(13, 34);
constexpr CallSpec kSetMessageLimits = set_call(14, 14);
constexpr CallSpec kGetMessageLimits = get_call(14, 14, 14);
constexpr CallSpec kAddClientNode = set_call(15, 38);
constexpr CallSpec kRemoveClientNode = set_call(16, 30);
constexpr CallSpec kGetClientNodeInfo = get_call(17, 84, 84);
constexpr CallSpec kCancelClientMessage = set_call(18, 30);
constexpr CallSpec kGetPacketsPerSec = get_call(19, 8, 12);
constexpr CallSpec kGetAssocClients = get_call(20, 8, 12);
constexpr CallSpec kGetMaxClients = get_call(21, 8, 16);
constexpr CallSpec kSetMaxClients = set_call(21, 16);
constexpr CallSpec kGetPercentageLoad = get_call(22, 8, 10);
constexpr CallSpec kGetAnnounceExtra = get_call(23, 8, 12);
constexpr CallSpec kSetAnnounceExtra = set_call(23, 12);
constexpr CallSpec kArmLeap = set_call(24, 12);
constexpr CallSpec kArmLeapSecond = set_call(25, 12);
constexpr CallSpec kArmTimesource = set_call(26, 10);
constexpr CallSpec kGetTimesource = get_call(26, 8, 10);
constexpr CallSpec kArmTimeValid = set_call(27, 10);
constexpr CallSpec kGetTimeValid = get_call(27, 8, 10);
constexpr CallSpec kArmTimeQuestionable = set_call(28, 10);
constexpr CallSpec kGetTimeQuestionable = get_call(28, 8, 10);
constexpr CallSpec kArmRefMode = set_call(29, 10);
constexpr CallSpec kArmSystemMode = set_call(30, 10);
constexpr CallSpec kArmPortRedundancy = set_call(31, 10);
constexpr CallSpec kSetCardRedundancy = set_call(32, 10);
constexpr CallSpec kStandbyRedundancy = set_call(33, 138);
constexpr CallSpec kActiveRedundancy = set_call(34, 138);
constexpr CallSpec kClientListLock = set_call(35, 10);
constexpr CallSpec kGetClientByIndex = get_call(36, 68, 68);
constexpr CallSpec kAccMasterMessage{37, MgmtAction::kSet, 76, 8, FailureLog::kNone};
constexpr CallSpec kResetClientMessage{38, MgmtAction::kSet, 30, 8, FailureLog::kNone};
constexpr CallSpec kUpgradeClientMessage{39, MgmtAction::kSet, 286, 8, FailureLog::kNone};
constexpr CallSpec kGetManagementMessage{40, MgmtAction::kGet, 418, 418, FailureLog::kNone};
constexpr CallSpec kSetDithering = set_call(41, 10);
constexpr CallSpec kGetDithering = get_call(41, 8, 10);
constexpr CallSpec kGetThreadsInfo = get_call(42, 20, 20);
constexpr CallSpec kSetCorrections = set_call(43, 16);
constexpr CallSpec kGetTwoStep = get_call(44, 8, 10);
constexpr CallSpec kGetAlternateMaster = get_call(45, 8, 10);
constexpr CallSpec kSetMulticastMsgInt = set_call(46, 10);
constexpr CallSpec kSetMulticastAnnTimeout = set_call(48, 10);
constexpr CallSpec kGetMulticastAnnTimeout = get_call(48, 8, 10);
constexpr CallSpec kSetMgmtAddrMode = set_call(49, 10);
constexpr CallSpec kGetMgmtAddrMode = get_call(49, 8, 10);
constexpr CallSpec kSetMcastClientTimeout = set_call(50, 12);
constexpr CallSpec kGetMcastClientTimeout = get_call(50, 8, 12);
constexpr CallSpec kDeactivateClient = set_call(51, 16);
constexpr CallSpec kArmPql = set_call(52, 10);
constexpr CallSpec kGetPql = get_call(52, 8, 10);
constexpr CallSpec kArmSsmOption = set_call(53, 10);
constexpr CallSpec kGenFpgaMemFile = set_call(54, 8);
constexpr CallSpec kGetDebugData = get_call(55, 88, 88);
constexpr CallSpec kSetAlarmThreshold = set_call(56, 12);
constexpr CallSpec kGetAlarmThreshold = get_call(56, 12, 12);
constexpr CallSpec kSetClockAccOption = set_call(57, 10);
constexpr CallSpec kGetClockAccOption = get_call(57, 10, 10);
constexpr CallSpec kSetClockAccTable = set_call(58, 44);
constexpr CallSpec kSetOverrideParam = set_call(59, 18);
constexpr CallSpec kGetOverrideParam = get_call(59, 18, 18);
constexpr CallSpec kSetOverrideState = set_call(60, 14);
constexpr CallSpec kGetOverrideState = get_call(60, 8, 14);
constexpr CallSpec kSetLinkSpeed = set_call(61, 9);
constexpr CallSpec kGetLinkSpeed = get_call(61, 8, 9);
constexpr CallSpec kSetRateTlv = set_call(62, 9);
constexpr CallSpec kGetRateTlv = get_call(62, 8, 9);
constexpr CallSpec kSetJumbo = set_call(63, 9);
constexpr CallSpec kGetJumbo = get_call(63, 8, 9);
constexpr CallSpec kSetReflectorTimeout = set_call(64, 10);
constexpr CallSpec kGetReflectorTimeout = get_call(64, 8, 10);
constexpr CallSpec kSetLeaseExtension = set_call(65, 12);
constexpr CallSpec kGetLeaseExtension = get_call(65, 8, 12);
constexpr CallSpec kGetExtendedMode = get_call(66, 8, 9);

using mgmt::no_fill;
using mgmt::no_read;

int call(std::uint16_t instance, const CallSpec& cspec, auto&& fill, auto&& read) {
  return mgmt::transact(library, instance, cspec, fill, read);
}

// The common shapes.

// A set with no payload.
int set_plain(std::uint16_t instance, const CallSpec& cspec) { return call(instance, cspec, no_fill, no_read); }

// The single-value calls carry their value at 8, with nothing before it. The 10-byte sets of
// one byte send it at 8 and a 0 byte at 9.
constexpr std::size_t kValueAt = 8;

template <class Field>
int set_value(std::uint16_t instance, const CallSpec& cspec, Field v) {
  return mgmt::set_value<Field>(library, instance, cspec, no_fill, kValueAt, v);
}

// A one-byte reply value read into a wider out-parameter is zero-extended.
template <class Field, class Out>
int get_value(std::uint16_t instance, const CallSpec& cspec, Out* out) {
  return mgmt::get_value<Field>(library, instance, cspec, no_fill, kValueAt, out);
}

// Records.

void put_port_address(PacketView& p, std::size_t offset, const PortAddress& a) {
  p.put16(offset, a.networkProtocol);
  p.put16(offset + 2, a.addressLength);
  p.put_bytes(offset + 4, a.address);
}

PortAddress get_port_address(const PacketView& p, std::size_t offset) {
  PortAddress a{};
  a.networkProtocol = p.get16(offset);
  a.addressLength = p.get16(offset + 2);
  p.get_bytes(offset + 4, a.address);
  return a;
}

PtpClientRecord get_client_record(const PacketView& p, std::size_t at) {
  PtpClientRecord r{};
  r.address = get_port_address(p, at);
  p.get_bytes(at + 20, r.clockIdentity);
  r.vlanTag = p.get16(at + 28);
  r.isStatic = p.get8(at + 30);
  r.isPaused = p.get8(at + 31);
  r.announceGranted = p.get8(at + 32);
  r.syncGranted = p.get8(at + 33);
  r.delayRespGranted = p.get8(at + 34);
  r.reserved35 = p.get8(at + 35);
  r.announceLogInterval = static_cast<std::int8_t>(p.get8(at + 36));
  r.syncLogInterval = static_cast<std::int8_t>(p.get8(at + 37));
  r.delayRespLogInterval = static_cast<std::int8_t>(p.get8(at + 38));
  r.reserved39 = p.get8(at + 39);
  r.announceDuration = p.get32(at + 40);
  r.syncDuration = p.get32(at + 44);
  r.delayRespDuration = p.get32(at + 48);
  r.reserved52 = p.get32(at + 52);
  return r;
}

constexpr std::size_t kClockOverrideSize = 9;

void put_override_params(PacketView& p, std::size_t at, const ClockOverrideParams& c) {
  p.put8(at, c.clockClass);
  p.put8(at + 1, c.clockAccuracy);
  p.put16(at + 2, c.offsetScaledLogVariance);
  p.put8(at + 4, c.timeSource);
  p.put8(at + 5, c.frequencyTraceable);
  p.put8(at + 6, c.timeTraceable);
  p.put8(at + 7, c.ptpTimescale);
  p.put8(at + 8, c.currentUtcOffsetValid);
}

ClockOverrideParams get_override_params(const PacketView& p, std::size_t at) {
  ClockOverrideParams c{};
  c.clockClass = p.get8(at);
  c.clockAccuracy = p.get8(at + 1);
  c.offsetScaledLogVariance = p.get16(at + 2);
  c.timeSource = p.get8(at + 4);
  c.frequencyTraceable = p.get8(at + 5);
  c.timeTraceable = p.get8(at + 6);
  c.ptpTimescale = p.get8(at + 7);
  c.currentUtcOffsetValid = p.get8(at + 8);
  return c;
}

void put_acceptable_master_table(PacketView& p, std::size_t at, const AcceptableMasterTable& t) {
  constexpr std::size_t kEntrySize = kPortAddressSize + 1;
  p.put16(at, t.maxTableSize);
  p.put16(at + 2, t.actualTableSize);
  for (std::size_t i = 0; i < 2; ++i) {
    std::size_t e = at + 4 + i * kEntrySize;
    put_port_address(p, e, t.entries[i].address);
    p.put8(e + kPortAddressSize, t.entries[i].alternatePriority1);
  }
}

// The four priority calls: number 1 is request 7, any other number request 8.
int getPriorityByNumber(std::uint16_t instance, int number, std::uint8_t* priority) {
  return get_value<std::uint8_t>(instance, number == 1 ? kGetPriority1 : kGetPriority2, priority);
}

int setPriorityByNumber(std::uint16_t instance, int number, std::uint8_t priority) {
  return set_value<std::uint8_t>(instance, number == 1 ? kSetPriority1 : kSetPriority2, priority);
}

// Requests 33 and 34: the path in a field of 127 bytes at 10. A path that leaves no room for
// its terminator in that field would reach the daemon cut or unterminated: refused unsent.
int state_file_event(std::uint16_t instance, const CallSpec& cspec, const char* path) {
  std::size_t len = strnlen(path, kStatePathField);
  if (len >= kStatePathField) {
    return -1;
  }
  return call(instance, cspec, [&](PacketView& p) {
    p.put16(8, 0);
    p.clear(10, 10 + kStatePathField - 1);
    p.put_bytes(10, std::span(reinterpret_cast<const std::uint8_t*>(path), len));
  }, no_read);
}

}  // namespace

extern "C" {

unsigned char* pPacket = packet_buffer;

int PTP_enablePTPPort(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kEnablePort, enable);
}

int PTP_isPTPPortEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kIsPortEnabled, enabled);
}

int PTP_getPortState(uint16_t instance, uint32_t* state) {
  return get_value<std::uint8_t>(instance, kGetPortState, state);
}

int PTP_AutoNegotiationEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetAutoNegotiation, enable);
}

int PTP_isAutoNegotiationEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetAutoNegotiation, enabled);
}

int PTP_setDiffServCodePoint(uint16_t instance, uint8_t dscp) {
  return set_value<std::uint8_t>(instance, kSetDscp, dscp);
}

int PTP_getDiffServCodePoint(uint16_t instance, uint8_t* dscp) {
  return get_value<std::uint8_t>(instance, kGetDscp, dscp);
}

int PTP_setPtpPortProfile(uint16_t instance, uint32_t profile) {
  return set_value<std::uint8_t>(instance, kSetProfile, static_cast<std::uint8_t>(profile));
}

int PTP_getPtpPortProfile(uint16_t instance, uint32_t* profile) {
  return get_value<std::uint8_t>(instance, kGetProfile, profile);
}

int PTP_getPtpDaemonStatus(uint16_t instance) { return call(instance, kDaemonStatus, no_fill, no_read); }

int PTP_getGrandmasterClockId(uint16_t instance, uint8_t clockId[8]) {
  return call(instance, kGetClockId, no_fill,
              [&](const PacketView& p) { p.get_bytes(8, std::span<std::uint8_t>(clockId, 8)); });
}

int PTP_getPriority1(uint16_t instance, uint8_t* priority1) { return getPriorityByNumber(instance, 1, priority1); }

int PTP_setPriority1(uint16_t instance, uint8_t priority1) { return setPriorityByNumber(instance, 1, priority1); }

int PTP_getPriority2(uint16_t instance, uint8_t* priority2) { return getPriorityByNumber(instance, 2, priority2); }

int PTP_setPriority2(uint16_t instance, uint8_t priority2) { return setPriorityByNumber(instance, 2, priority2); }

int PTP_getDomainNumber(uint16_t instance, uint8_t* domain) {
  return get_value<std::uint8_t>(instance, kGetDomain, domain);
}

int PTP_setTTLValue(uint16_t instance, uint8_t ttl) { return set_value<std::uint8_t>(instance, kSetTtl, ttl); }

int PTP_getTTLValue(uint16_t instance, uint8_t* ttl) { return get_value<std::uint8_t>(instance, kGetTtl, ttl); }

int PTP_getClockQuality(uint16_t instance, uint8_t* clockClass, uint32_t* clockAccuracy,
                        uint16_t* offsetScaledLogVariance) {
  return call(instance, kGetClockQuality, no_fill, [&](const PacketView& p) {
    *clockClass = p.get8(8);
    *clockAccuracy = p.get8(9);
    *offsetScaledLogVariance = p.get16(10);
  });
}

int PTP_setClockTimeScale(uint16_t instance, uint32_t timescale) {
  return set_value<std::uint8_t>(instance, kSetTimeScale, static_cast<std::uint8_t>(timescale));
}

int PTP_getClockTimeScale(uint16_t instance, uint32_t* timescale) {
  return get_value<std::uint8_t>(instance, kGetTimeScale, timescale);
}

int PTP_setMessageInterval(uint16_t instance, uint32_t messageType, const PortAddress* client, int8_t logInterval,
                           uint32_t duration) {
  return call(instance, kSetMessageInterval, [&](PacketView& p) {
    p.put8(8, static_cast<std::uint8_t>(messageType));
    p.put8(9, static_cast<std::uint8_t>(logInterval));
    p.put32(10, duration);
    put_port_address(p, 14, *client);
  }, no_read);
}

int PTP_setMessageLimits(uint16_t instance, uint32_t messageType, int8_t logInterval, uint32_t duration) {
  return call(instance, kSetMessageLimits, [&](PacketView& p) {
    p.put8(8, static_cast<std::uint8_t>(messageType));
    p.put8(9, static_cast<std::uint8_t>(logInterval));
    p.put32(10, duration);
  }, no_read);
}

int PTP_getMessageLimits(uint16_t instance, uint32_t messageType, int8_t* logInterval, uint32_t* duration) {
  return call(instance, kGetMessageLimits, [&](PacketView& p) {
    p.put8(8, static_cast<std::uint8_t>(messageType));
    p.put8(9, 0);
    p.put32(10, 0);
  }, [&](const PacketView& p) {
    *logInterval = static_cast<std::int8_t>(p.get8(9));
    *duration = p.get32(10);
  });
}

int PTP_addClientNode(uint16_t instance, const uint8_t clockId[8], const PortAddress* client, uint16_t vlan) {
  return call(instance, kAddClientNode, [&](PacketView& p) {
    p.put_bytes(8, std::span<const std::uint8_t>(clockId, 8));
    put_port_address(p, 16, *client);
    p.put16(36, vlan);
  }, no_read);
}

int PTP_removeClientNode(uint16_t instance, const PortAddress* client) {
  return call(instance, kRemoveClientNode, [&](PacketView& p) {
    p.put16(8, 0);
    put_port_address(p, 10, *client);
  }, no_read);
}

int PTP_getClientNodeInfo(uint16_t instance, const PortAddress* client, PtpClientRecord* record) {
  return call(instance, kGetClientNodeInfo, [&](PacketView& p) {
    p.clear(8, 83);
    put_port_address(p, 8, *client);
  }, [&](const PacketView& p) { *record = get_client_record(p, 28); });
}

int PTP_cancelClientMessage(uint16_t instance, const PortAddress* client, uint32_t messageType) {
  return call(instance, kCancelClientMessage, [&](PacketView& p) {
    p.put8(8, static_cast<std::uint8_t>(messageType));
    p.put8(9, 0);
    put_port_address(p, 10, *client);
  }, no_read);
}

int PTP_getPacketsPerSecNum(uint16_t instance, uint32_t* packetsPerSecond) {
  return get_value<std::uint32_t>(instance, kGetPacketsPerSec, packetsPerSecond);
}

int PTP_getCurrentAssocClientsNum(uint16_t instance, uint32_t* clients) {
  return get_value<std::uint32_t>(instance, kGetAssocClients, clients);
}

int PTP_getMaxClientsLimits(uint16_t instance, uint32_t* maxClients, uint32_t* maxPacketsPerSecond) {
  return call(instance, kGetMaxClients, no_fill, [&](const PacketView& p) {
    *maxClients = p.get32(8);
    *maxPacketsPerSecond = p.get32(12);
  });
}

int PTP_setMaxClientsLimits(uint16_t instance, uint32_t maxClients, uint32_t maxPacketsPerSecond) {
  return call(instance, kSetMaxClients, [&](PacketView& p) {
    p.put32(8, maxClients);
    p.put32(12, maxPacketsPerSecond);
  }, no_read);
}

int PTP_getPercentageLoad(uint16_t instance, uint8_t* percent) {
  return get_value<std::uint8_t>(instance, kGetPercentageLoad, percent);
}

int PTP_getAnnounceExtraDuration(uint16_t instance, uint32_t* seconds) {
  return get_value<std::uint32_t>(instance, kGetAnnounceExtra, seconds);
}

int PTP_setAnnounceExtraDuration(uint16_t instance, uint32_t seconds) {
  return set_value<std::uint32_t>(instance, kSetAnnounceExtra, seconds);
}

int PTP_armLeapEvent(uint16_t instance, int32_t pending) {
  return set_value<std::uint32_t>(instance, kArmLeap, static_cast<std::uint32_t>(pending));
}

int PTP_armLeapSecondEvent(uint16_t instance, uint16_t utcOffset, uint8_t valid, int8_t pending) {
  return call(instance, kArmLeapSecond, [&](PacketView& p) {
    p.put16(8, utcOffset);
    p.put8(10, valid);
    p.put8(11, static_cast<std::uint8_t>(pending));
  }, no_read);
}

int PTP_armTimesourceEvent(uint16_t instance, uint32_t timeSource) {
  return set_value<std::uint8_t>(instance, kArmTimesource, static_cast<std::uint8_t>(timeSource));
}

int PTP_getTimesource(uint16_t instance, uint32_t* timeSource) {
  return get_value<std::uint8_t>(instance, kGetTimesource, timeSource);
}

int PTP_armTimeValidEvent(uint16_t instance, uint8_t valid) {
  return set_value<std::uint8_t>(instance, kArmTimeValid, valid);
}

int PTP_getTimeValid(uint16_t instance, uint8_t* valid) {
  return get_value<std::uint8_t>(instance, kGetTimeValid, valid);
}

int PTP_armTimeQuestionableEvent(uint16_t instance, uint8_t questionable) {
  return set_value<std::uint8_t>(instance, kArmTimeQuestionable, questionable);
}

int PTP_getTimeQuestionable(uint16_t instance, uint8_t* questionable) {
  return get_value<std::uint8_t>(instance, kGetTimeQuestionable, questionable);
}

int PTP_armRefModeEvent(uint16_t instance, uint32_t refMode) {
  return set_value<std::uint8_t>(instance, kArmRefMode, static_cast<std::uint8_t>(refMode));
}

int PTP_armSystemModeEvent(uint16_t instance, uint32_t systemMode) {
  return set_value<std::uint8_t>(instance, kArmSystemMode, static_cast<std::uint8_t>(systemMode));
}

int PTP_armPortRedundancyEvent(uint16_t instance, uint16_t activeEngine) {
  return set_value<std::uint16_t>(instance, kArmPortRedundancy, activeEngine);
}

int PTP_setCardRedundancyEvent(uint16_t instance, uint32_t role) {
  return set_value<std::uint8_t>(instance, kSetCardRedundancy, static_cast<std::uint8_t>(role));
}

int PTP_standbyCardRedundancyEvent(uint16_t instance, const char* path) {
  return state_file_event(instance, kStandbyRedundancy, path);
}

int PTP_activeCardRedundancyEvent(uint16_t instance, const char* path) {
  return state_file_event(instance, kActiveRedundancy, path);
}

int PTP_lockClientList(uint16_t instance) { return set_value<std::uint8_t>(instance, kClientListLock, 1); }

int PTP_unlockClientList(uint16_t instance) { return set_value<std::uint8_t>(instance, kClientListLock, 0); }

int PTP_getClientListByIndex(uint16_t instance, uint32_t index, PtpClientRecord* record) {
  return call(instance, kGetClientByIndex, [&](PacketView& p) {
    p.clear(8, 67);
    p.put32(8, index);
  }, [&](const PacketView& p) { *record = get_client_record(p, 12); });
}

int PTP_setAccMasterManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan,
                                      const AcceptableMasterTable* table) {
  return call(instance, kAccMasterMessage, [&](PacketView& p) {
    p.clear(8, 75);
    put_port_address(p, 8, *client);
    p.put16(28, vlan);
    put_acceptable_master_table(p, 30, *table);
  }, no_read);
}

int PTP_resetClientManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan) {
  return call(instance, kResetClientMessage, [&](PacketView& p) {
    p.clear(8, 29);
    put_port_address(p, 8, *client);
    p.put16(28, vlan);
  }, no_read);
}

int PTP_upgradeClientManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan,
                                       const char* command) {
  std::size_t len = strnlen(command, kMaxUpgradeCommand + 1);
  if (len > kMaxUpgradeCommand) {
    return -1;
  }
  return call(instance, kUpgradeClientMessage, [&](PacketView& p) {
    p.clear(8, 285);
    put_port_address(p, 8, *client);
    p.put16(28, vlan);
    p.put_bytes(30, std::span(reinterpret_cast<const std::uint8_t*>(command), len));
    p.put8(30 + len, 0);
  }, no_read);
}

int PTP_getManagementMessage(uint16_t instance, const PortAddress* client, uint16_t vlan, uint32_t managementId,
                             uint8_t* data, uint16_t* dataLength) {
  mgmt::Call c(library, kGetManagementMessage);
  if (!c.open(instance)) {
    return -1;
  }
  *dataLength = 0;
  PacketView p = c.packet();
  p.clear(8, 417);
  put_port_address(p, 8, *client);
  p.put16(28, vlan);
  p.put16(30, static_cast<std::uint16_t>(managementId));
  p.put16(32, 0);
  if (!c.exchange()) {
    return -1;
  }
  std::uint16_t length = p.get16(32);
  if (length > kMaxManagementData) {
    plat::log_msg(LOG_ERR, "PTP: received wrong packet length: %d  ", length);
    return -1;
  }
  p.get_bytes(34, std::span<std::uint8_t>(data, length));
  *dataLength = length;
  return 0;
}

int PTP_DitheingEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetDithering, enable);
}

int PTP_isDitheringEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetDithering, enabled);
}

int PTP_getThreadsInfo(uint16_t instance, uint8_t info[12]) {
  return call(instance, kGetThreadsInfo, [](PacketView& p) { p.clear(8, 19); },
              [&](const PacketView& p) { p.get_bytes(8, std::span<std::uint8_t>(info, 12)); });
}

int PTP_setCorrectionValues(uint16_t instance, int32_t syncCorrection, int32_t delayCorrection) {
  return call(instance, kSetCorrections, [&](PacketView& p) {
    p.put32(8, static_cast<std::uint32_t>(syncCorrection));
    p.put32(12, static_cast<std::uint32_t>(delayCorrection));
  }, no_read);
}

int PTP_isTwoStepClockEnabled(uint16_t instance, uint8_t* twoStep) {
  return get_value<std::uint8_t>(instance, kGetTwoStep, twoStep);
}

int PTP_isAlternateMasterEnabled(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetAlternateMaster, enabled);
}

int PTP_setMulticastMsgInt(uint16_t instance, uint32_t messageType, uint8_t logInterval) {
  return call(instance, kSetMulticastMsgInt, [&](PacketView& p) {
    p.put8(8, static_cast<std::uint8_t>(messageType));
    p.put8(9, logInterval);
  }, no_read);
}

int PTP_setMulticastAnnounceTimeout(uint16_t instance, uint8_t timeout) {
  return set_value<std::uint8_t>(instance, kSetMulticastAnnTimeout, timeout);
}

int PTP_getMulticastAnnounceTimeout(uint16_t instance, uint8_t* timeout) {
  return get_value<std::uint8_t>(instance, kGetMulticastAnnTimeout, timeout);
}

int PTP_setPtpMgmtAddrMode(uint16_t instance, uint32_t mode) {
  return set_value<std::uint8_t>(instance, kSetMgmtAddrMode, static_cast<std::uint8_t>(mode));
}

int PTP_getPtpMgmtAddrMode(uint16_t instance, uint32_t* mode) {
  return get_value<std::uint8_t>(instance, kGetMgmtAddrMode, mode);
}

int PTP_setMcastClientListTimeout(uint16_t instance, uint32_t timeout) {
  return set_value<std::uint32_t>(instance, kSetMcastClientTimeout, timeout);
}

int PTP_getMcastClientListTimeout(uint16_t instance, uint32_t* timeout) {
  return get_value<std::uint32_t>(instance, kGetMcastClientTimeout, timeout);
}

int PTP_deactivateClient(uint16_t instance, const uint8_t clockId[8]) {
  return call(instance, kDeactivateClient,
              [&](PacketView& p) { p.put_bytes(8, std::span<const std::uint8_t>(clockId, 8)); }, no_read);
}

int PTP_armPQLValueEvent(uint16_t instance, uint8_t pql) { return set_value<std::uint8_t>(instance, kArmPql, pql); }

int PTP_getPQLValue(uint16_t instance, uint8_t* pql) { return get_value<std::uint8_t>(instance, kGetPql, pql); }

int PTP_armSSMOptionEvent(uint16_t instance, uint8_t option) {
  return set_value<std::uint8_t>(instance, kArmSsmOption, option);
}

int PTP_gen_fpga_mem_file(uint16_t instance) { return set_plain(instance, kGenFpgaMemFile); }

int PTP_getDebugData(uint16_t instance, PtpEngineCounters* data) {
  return call(instance, kGetDebugData, [](PacketView& p) { p.clear(8, 87); }, [&](const PacketView& p) {
    auto word = [&](std::size_t i) { return p.get32(8 + 4 * i); };
    auto signed_word = [&](std::size_t i) { return static_cast<std::int32_t>(word(i)); };
    PtpEngineCounters c{};
    c.cancelledAnnounce = word(0);
    c.cancelledSync = word(1);
    c.cancelledDelayResp = word(2);
    c.cancelledPeerDelayResp = word(3);
    c.engineCancelClient = word(4);
    c.engineRemoveClient = word(5);
    c.announceSchedulers = word(6);
    c.announceSchedulersMin = signed_word(7);
    c.announceSchedulersMax = signed_word(8);
    c.syncSchedulers = word(9);
    c.syncSchedulersMin = signed_word(10);
    c.syncSchedulersMax = signed_word(11);
    c.engineClients = word(12);
    c.macLearnedNeighbour = word(13);
    c.macLearnedEcho = word(14);
    c.macLearnedSignalling = word(15);
    c.macSearchFound = word(16);
    c.macSearchNotFound = word(17);
    c.macSearchCacheFull = word(18);
    c.checkWord = signed_word(19);
    *data = c;
  });
}

int PTP_setClientAlarmThreashold(uint16_t instance, uint8_t percent) {
  return call(instance, kSetAlarmThreshold, [&](PacketView& p) {
    p.put16(8, instance);
    p.put8(10, percent);
    p.put8(11, 0);
  }, no_read);
}

int PTP_getClientAlarmThreashold(uint16_t instance, uint8_t* percent) {
  return call(instance, kGetAlarmThreshold, [&](PacketView& p) {
    p.put16(8, instance);
    p.put8(10, 0);
    p.put8(11, 0);
  }, [&](const PacketView& p) { *percent = p.get8(10); });
}

int PTP_setClockAccOption(uint16_t instance, uint8_t option) {
  return set_value<std::uint8_t>(instance, kSetClockAccOption, option);
}

int PTP_getClockAccOption(uint16_t instance, uint8_t* option) {
  return call(instance, kGetClockAccOption, [](PacketView& p) {
    p.put8(8, 0);
    p.put8(9, 0);
  }, [&](const PacketView& p) { *option = p.get8(8); });
}

int PTP_setClockAccTable(uint16_t instance, const CustomAccuracyTable* table) {
  return call(instance, kSetClockAccTable, [&](PacketView& p) {
    for (std::size_t i = 0; i < 9; ++i) {
      p.put32(8 + 4 * i, table->holdoverSeconds[i]);
    }
  }, no_read);
}

int PTP_setClockOverrideParam(uint16_t instance, uint32_t slot, const ClockOverrideParams* params) {
  return call(instance, kSetOverrideParam, [&](PacketView& p) {
    put_override_params(p, 8, *params);
    p.put8(8 + kClockOverrideSize, static_cast<std::uint8_t>(slot));
  }, no_read);
}

int PTP_getClockOverrideParam(uint16_t instance, uint32_t slot, ClockOverrideParams* params) {
  return call(instance, kGetOverrideParam,
              [&](PacketView& p) { p.put8(8 + kClockOverrideSize, static_cast<std::uint8_t>(slot)); },
              [&](const PacketView& p) { *params = get_override_params(p, 8); });
}

int PTP_setClockOverrideState(uint16_t instance, const uint8_t enable[6]) {
  return call(instance, kSetOverrideState,
              [&](PacketView& p) { p.put_bytes(8, std::span<const std::uint8_t>(enable, 6)); }, no_read);
}

int PTP_getClockOverrideState(uint16_t instance, uint8_t enable[6]) {
  return call(instance, kGetOverrideState, [](PacketView& p) { p.clear(8, 13); },
              [&](const PacketView& p) { p.get_bytes(8, std::span<std::uint8_t>(enable, 6)); });
}

int PTP_setEthLinkSpeed(uint16_t instance, uint32_t speed) {
  return set_value<std::uint8_t>(instance, kSetLinkSpeed, static_cast<std::uint8_t>(speed));
}

int PTP_getEthLinkSpeed(uint16_t instance, uint32_t* speed) {
  return get_value<std::uint8_t>(instance, kGetLinkSpeed, speed);
}

int PTP_setIfaceRateTLVEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetRateTlv, enable);
}

int PTP_getIfaceRateTLVEnable(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetRateTlv, enabled);
}

int PTP_setJumboPktEnable(uint16_t instance, uint8_t enable) {
  return set_value<std::uint8_t>(instance, kSetJumbo, enable);
}

int PTP_getJumboPktEnable(uint16_t instance, uint8_t* enabled) {
  return get_value<std::uint8_t>(instance, kGetJumbo, enabled);
}

int PTP_setReflectorTimeout(uint16_t instance, uint16_t timeout) {
  return set_value<std::uint16_t>(instance, kSetReflectorTimeout, timeout);
}

int PTP_getReflectorTimeout(uint16_t instance, uint16_t* timeout) {
  return get_value<std::uint16_t>(instance, kGetReflectorTimeout, timeout);
}

int PTP_setLeaseExtension(uint16_t instance, uint32_t extension) {
  return set_value<std::uint32_t>(instance, kSetLeaseExtension, extension);
}

int PTP_getLeaseExtension(uint16_t instance, uint32_t* extension) {
  return get_value<std::uint32_t>(instance, kGetLeaseExtension, extension);
}

int PTP_getExtendedMode(uint16_t instance, uint8_t* extended) {
  return get_value<std::uint8_t>(instance, kGetExtendedMode, extended);
}

}  // extern "C"
