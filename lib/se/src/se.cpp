// libkorv_se: one MgmtPacket request and one reply per call to the SyncE daemon.
//
// System-wide requests carry their value as the first byte of the payload (a 0 byte follows);
// their get replies carry it there too. Per-port requests carry the daemon's port index (16
// bits) and then the value (a 0 byte follows); their get replies echo the index before it.
#include "korv_se.h"

#include <span>

#include "mgmt/transport.h"
#include "mgmt/value_call.h"

namespace {

using mgmt::CallSpec;
using mgmt::FailureLog;
using mgmt::get_call;
using mgmt::MgmtAction;
using mgmt::set_call;

unsigned char packet_buffer[mgmt::kSyncEMaxPacket];
constinit mgmt::Library library(mgmt::Dialect::kSyncE, std::span<std::uint8_t>(packet_buffer));

// There is one SyncE daemon: the socket path carries no instance.
constexpr std::uint16_t kNoInstance = 0;

// A per-port set whose failure is printed without the blank after "ERR:".
constexpr CallSpec port_set_call(std::uint8_t id) {
  return CallSpec{id, MgmtAction::kSet, 12, 8, FailureLog::kTightStdout};
}

// Request table: id, bytes sent, bytes read (a set reads the 8-byte header alone).
constexpr CallSpec kGetDaemonStatus = get_call(1, 8, 10);
constexpr CallSpec kEnablePortEsmc = port_set_call(2);
constexpr CallSpec kIsPortEsmcEnabled = get_call(2, 12, 12);
constexpr CallSpec kSetEsmcRate = set_call(3, 10);
constexpr CallSpec kSetPql = set_call(4, 10);
constexpr CallSpec kGetPql = get_call(4, 8, 10);
constexpr CallSpec kGetPortReceivedPql = get_call(5, 12, 12);
constexpr CallSpec kGetPortTransPql = get_call(6, 12, 12);
constexpr CallSpec kSetTimesource = set_call(7, 10);
constexpr CallSpec kGetTimesource = get_call(7, 8, 10);
constexpr CallSpec kSetSystemMode = set_call(8, 10);
constexpr CallSpec kGetSystemMode = get_call(8, 8, 10);
constexpr CallSpec kSetSsmOption = set_call(9, 10);
constexpr CallSpec kGetSsmOption = get_call(9, 8, 10);
constexpr CallSpec kSetOscType = set_call(10, 10);
constexpr CallSpec kGetOscType = get_call(10, 8, 10);
constexpr CallSpec kSetSfpType = port_set_call(11);
constexpr CallSpec kGetSfpType = get_call(11, 12, 12);
constexpr CallSpec kSetQlState = port_set_call(12);
constexpr CallSpec kGetQlState = get_call(12, 12, 12);
constexpr CallSpec kSetQlMode = port_set_call(13);
constexpr CallSpec kGetQlMode = get_call(13, 12, 12);
constexpr CallSpec kSetCardRedundancy = set_call(14, 12);

using mgmt::no_read;

int call(const CallSpec& cspec, auto&& fill, auto&& read) {
  return mgmt::transact(library, kNoInstance, cspec, fill, read);
}

// The daemon's index of a port given by its instance number: 3 is the second port, every
// other number (2, the bonded 255, anything else) the first.
std::uint16_t mapSyncEPortIndex(std::uint16_t instance) { return instance == 3 ? 1 : 0; }

// System-wide calls: a one-byte value, nothing before it.
int system_set(const CallSpec& cspec, std::uint8_t v) {
  return mgmt::set_value<std::uint8_t>(library, kNoInstance, cspec, mgmt::kNoPrefix, v);
}

// A reply byte read into a wider out-parameter is zero-extended.
template <class Out>
int system_get(const CallSpec& cspec, Out* out) {
  return mgmt::get_value<std::uint8_t>(library, kNoInstance, cspec, mgmt::kNoPrefix, out);
}

// Per-port calls: the port index, then a one-byte value.
mgmt::Prefix port_prefix(std::uint16_t port) { return mgmt::word_prefix(mapSyncEPortIndex(port)); }

int port_set(const CallSpec& cspec, std::uint16_t port, std::uint8_t v) {
  return mgmt::set_value<std::uint8_t>(library, kNoInstance, cspec, port_prefix(port), v);
}

template <class Out>
int port_get(const CallSpec& cspec, std::uint16_t port, Out* out) {
  return mgmt::get_value<std::uint8_t>(library, kNoInstance, cspec, port_prefix(port), out);
}

}  // namespace

extern "C" {

unsigned char* pPacket = packet_buffer;

int SyncE_getDaemonStatus(uint8_t* status) { return system_get(kGetDaemonStatus, status); }

int SyncE_enablePortESMC(uint16_t port, uint8_t enable) { return port_set(kEnablePortEsmc, port, enable); }

int SyncE_isPortESMCEnabled(uint16_t port, uint8_t* enabled) { return port_get(kIsPortEsmcEnabled, port, enabled); }

int SyncE_setESMCRate(uint32_t rate) { return system_set(kSetEsmcRate, static_cast<std::uint8_t>(rate)); }

int SyncE_setPQLValue(uint8_t pql) { return system_set(kSetPql, pql); }

int SyncE_getPQLValue(uint8_t* pql) { return system_get(kGetPql, pql); }

int SyncE_getPortReceivedPQL(uint16_t port, uint8_t* pql) { return port_get(kGetPortReceivedPql, port, pql); }

int SyncE_getPortTransPQL(uint16_t port, uint8_t* pql, uint8_t* ssm) {
  const mgmt::Prefix prefix = port_prefix(port);
  return call(
      kGetPortTransPql, [&](plat::BeWriter& w) { prefix.encode(w); },
      [&](plat::BeReader& r) {
        prefix.skip(r);
        *pql = mgmt::decode_field<std::uint8_t>(r);
        *ssm = mgmt::decode_field<std::uint8_t>(r);
      });
}

int SyncE_setTimesource(uint32_t timeSource) {
  return system_set(kSetTimesource, static_cast<std::uint8_t>(timeSource));
}

int SyncE_getTimesource(uint32_t* timeSource) { return system_get(kGetTimesource, timeSource); }

int SyncE_setSystemMode(uint32_t systemMode) {
  return system_set(kSetSystemMode, static_cast<std::uint8_t>(systemMode));
}

int SyncE_getSystemMode(uint32_t* systemMode) { return system_get(kGetSystemMode, systemMode); }

int SyncE_setSSMOption(uint8_t option) { return system_set(kSetSsmOption, option); }

int SyncE_getSSMOption(uint8_t* option) { return system_get(kGetSsmOption, option); }

int SyncE_setOscType(uint32_t oscType) { return system_set(kSetOscType, static_cast<std::uint8_t>(oscType)); }

int SyncE_getOscType(uint32_t* oscType) { return system_get(kGetOscType, oscType); }

int SyncE_setSfpType(uint16_t port, uint32_t sfpType) {
  return port_set(kSetSfpType, port, static_cast<std::uint8_t>(sfpType));
}

int SyncE_getSfpType(uint16_t port, uint32_t* sfpType) { return port_get(kGetSfpType, port, sfpType); }

int SyncE_setQLState(uint16_t port, uint8_t enable) { return port_set(kSetQlState, port, enable); }

int SyncE_getQLState(uint16_t port, uint8_t* enabled) { return port_get(kGetQlState, port, enabled); }

int SyncE_setQLMode(uint16_t port, uint8_t mode) { return port_set(kSetQlMode, port, mode); }

int SyncE_getQLMode(uint16_t port, uint8_t* mode) { return port_get(kGetQlMode, port, mode); }

int SyncE_setCardRedundancy(uint16_t instance, uint32_t role) {
  return call(
      kSetCardRedundancy, [&](plat::BeWriter& w) { w.u16(instance).u16(static_cast<std::uint16_t>(role)); }, no_read);
}

}  // extern "C"
