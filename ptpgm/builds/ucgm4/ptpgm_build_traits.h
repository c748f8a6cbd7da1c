// Build traits of ucgm4, the IPv4 grandmaster: the same shape as every build's traits of the
// family, with the IPv4 port's address type, multicast group and larger tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ip_address.h"

namespace ptpgm {

struct BuildTraits {
  // The program; the second packet port's instance runs the same program under the second name.
  static constexpr const char* kProgramName = "ucgm4";
  static constexpr const char* kSecondInstanceName = "ucgm41";
  // The address family of the packet port: its address helper (text, comparison, PTP group).
  using Address = plat::Ipv4Address;
  static constexpr int kIpVersion = 4;
  // The networkProtocol of the port's PTP addresses (1: UDP over IPv4).
  static constexpr std::uint16_t kNetworkProtocol = 1;
  // The PTP multicast group of the packet port (224.0.1.129).
  static constexpr Address::Value kMulticastGroup = Address::kPtpMulticast;
  // Plain unicast nodes: no reflector nodes, no keep-alive timer.
  static constexpr bool kReflector = false;
  static constexpr bool kReflectorKeepAlive = false;
  // Unicast negotiation by the reflector's rules: only the reflector ranges below are granted, any
  // other interval is answered with the reflector interval of the type and no duration; the port is
  // over its limit by clients alone, and over it a renewal may shorten its interval.
  static constexpr bool kReflectorGrants = false;
  // The reflector's management requests: 64 stores the reflector client timeout, 30 and 52 run the
  // system mode again only for a changed value, and each request is traced through the debug print
  // (the grandmasters print their own line in debug mode).
  static constexpr bool kReflectorMgmtRequests = false;
  // Log intervals a unicast grant and the client limits may have, Sync and Delay_Resp, and
  // Announce; each lower bound is also the default limit.
  static constexpr std::int8_t kSyncDelayIntervalMin = -7;
  static constexpr std::int8_t kSyncDelayIntervalMax = 7;
  static constexpr std::int8_t kAnnounceIntervalMin = -4;
  static constexpr std::int8_t kAnnounceIntervalMax = 4;
  // Clients served at most (positions 1..1504): the client limit, both snapshots and the
  // state-transfer table.
  static constexpr std::uint32_t kClientBound = 1505;
  // The client limit in Unicast addressing: a higher limit is cut to it (the rest are served in
  // Multicast or Hybrid addressing only).
  static constexpr std::uint32_t kUnicastClientBound = 1005;
  // Rows of the interface table and slots of the port interface: slot 0 multicast, 1..501 the
  // base interface, the 16 fixed VLANs and the 484 further VLANs.
  static constexpr std::uint16_t kIfaceSlots = 502;
  // Client address learning: the client-MAC cycle watches clients on an interface's subnet too
  // (the kernel's ARP cache is the only MAC cache; there is no raw MAC-learning thread).
  static constexpr bool kLearnWatchesLocalClients = true;
  // The client-MAC thread runs the client-MAC cycle (a snapshot every 25 s, its passes, the MAC
  // cache's ageing); false: the IPv4 builds' thread returns at once.
  static constexpr bool kClientMacCycle = true;
  // Bytes of one client record in the state-transfer files (no extended-client-RAM flag).
  static constexpr std::size_t kStateRecordBytes = 88;
  static constexpr bool kClientRecordExtended = false;
  // Whether byte 88 of the record is the reflector flag (the IPv4 reflector), and whether the
  // standby restarts only the Announce grants of a version 4 file.
  static constexpr bool kStateRecordReflectorFlag = false;
  static constexpr bool kStateRestartsAnnounceOnly = false;
  // Clients a state-transfer file may announce at most (a count of kClientBound is refused), and
  // the older (version 3) file, whose records follow its header and are restored as read.
  static constexpr std::uint16_t kStateFileMaxClients = 1504;
  static constexpr bool kStateFileOldFlat = true;
  // Whether the standby reads a version-3 file at all (false: refused as any other version).
  static constexpr bool kStateFileReadsOld = true;
  // The port interface's receiver pauses kReceivePacingPauseMs whenever its frame count is a
  // multiple of kReceivePacingFrames.
  static constexpr std::uint32_t kReceivePacingFrames = 10;
  static constexpr std::uint32_t kReceivePacingPauseMs = 5;
};

}  // namespace ptpgm
