// The NTP daemon's start-up parameters: DB_Init reads the configuration from the parameter daemon
// once, before the packet engine is programmed (card and port identity, redundancy state, service
// mode, probe settings, IP header values, the timing engine's state, the leap state from the
// FPGA, request limit and load threshold), and builds the port record from the port's plain or
// VLAN configuration. Each read is tried once; a failed read stops the start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ntp/env.h"
#include "ntp/service_state.h"

namespace ntp {

// Parameter ids read at start-up.
enum NtpParam : int {
  kParamHoldoverTime = 115,  // of the management card
  kParamStandby = 1006,
  kParamVlanMode = 1009,
  kParamIpState = 1011,
  kParamPtpPort = 1047,
  kParamTodSource = 1053,
  kParamEffectiveCard = 1057,
  kParamActiveEngine = 1058,
  kParamVlanStateV4 = 1015,
  kParamPacketService = 1075,
  kParamIpv4Config = 1094,
  kParamVlanConfigV4 = 1095,
  kParamProbeServerV4 = 1127,
  kParamNonFixedVlanConfigV4 = 1135,
  kParamTimeValid = 1119,
  kParamNtpState = 1120,
  kParamNtpDscp = 1121,
  kParamNtpDscpState = 1122,
  kParamNtpTtl = 1123,
  kParamNtpPacketLimit = 1126,
  kParamProbeInterval = 1128,
  kParamProbeFlowControl = 1129,
  kParamProbeVlanId = 1130,
  kParamProbeDataFormat = 1134,
  kParamNtpVlanId = 1140,
  kParamProbeServer = 1152,
  kParamLoadThreshold = 1155,
  kParamIpv6Config = 1178,
  kParamVlanState = 1182,
  kParamVlanConfig = 1183,
  kParamDynamicVlanConfig = 1193,
  kParamCurrentRef = 2002,
  kParamLoopState = 2025,
  kParamOscillatorType = 2037,
};

// Packet services of a port.
inline constexpr long kServiceNtpServer = 2;
inline constexpr long kServiceNtpProbe = 3;

inline constexpr int kFixedVlanRows = 16;
inline constexpr int kDynamicVlanRows = 482;
// Rows of the IPv4 build's non-fixed VLAN list that are scanned (the list has 484).
inline constexpr int kNonFixedVlanRowsScanned = 482;

// Reads the start-up parameters into s (and the port record): 0, or -1 at the first failed read,
// an unknown packet service or an FPGA device that cannot be opened.
int DB_Init(NtpServiceState& s, NtpEnv& env);

// The reads every build's DB_Init starts with (card, bonding, active engine, standby; the port
// code of the bonding and instance in portCode) and ends with (IP header values, the timing
// engine's state, the leap state, request limit and load threshold, the client alarms cleared):
// 0, or -1 at the first failed read.
int readStartupHead(NtpServiceState& s, NtpEnv& env, std::uint16_t* portCode);
int readStartupTail(NtpServiceState& s, NtpEnv& env);

// The IPv4 build's DB_Init and port reading (DB_Init and readPortConfig run them in that build).
// The probe parameters (flow control, server, interval, line form) are read in both modes; the
// server's dotted text is kept in probeServerText and its address in the records' probe server.
int dbInit4(NtpServiceState& s, NtpEnv& env, std::string& probeServerText);
int readPortConfig4(NtpServiceState& s, NtpEnv& env, std::uint16_t portCode);
// "<address>,<netmask>,<gateway>[,...]", dotted texts: 0, or -1 at the first malformed one, with
// the fields before it stored.
int parseIpv4Config(std::string_view text, NtpPortRecord& record);

// Builds port record 0 for the port code (2 eth2, 3 eth3, 255 bond0, 1 eth1): 0, or -1 with the
// record left as far as it was built.
int readPortConfig(NtpServiceState& s, NtpEnv& env, std::uint16_t portCode);

// "<32 hex digits>,<prefix length>,<32 hex digits>[,...]": address, prefix length (and the mask
// it gives) and gateway. 0, or -1 at the first malformed part, with the parts before it stored.
int parseIpv6Config(std::string_view text, NtpPortRecord& record);

// One VLAN row "<VLAN id>,<priority>,<IPv6 config>" of the list at listIndex: 1 for another
// VLAN, 0 when it built record 0 from it, -1 for a malformed row or an interface without a MAC.
int parseVlanEntry(NtpServiceState& s, NtpEnv& env, int listIndex, int sock, std::uint16_t wantedId,
                   std::string_view text, const char* tag);

// The interface name of a VLAN on a base interface, "<base>.<id>" from the VLAN number: empty when
// it would not be a valid interface name (at most 15 characters of [A-Za-z0-9._-]).
std::optional<std::string> vlanIfaceName(std::string_view base, unsigned vlanId);

}  // namespace ntp
