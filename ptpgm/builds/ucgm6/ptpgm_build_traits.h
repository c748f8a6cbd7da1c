// Build traits of ucgm6, the IPv6 unicast grandmaster: every constant in which the family's
// builds differ, which the parts that read traits are compiled against. The other builds of the
// family (the IPv4 grandmaster, the IPv6 and IPv4 reflectors) each bring a header of the same
// name and shape in their own folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ip_address.h"

namespace ptpgm {

struct BuildTraits {
  // The program; the second packet port's instance runs the same program under the second name.
  static constexpr const char* kProgramName = "ucgm6";
  static constexpr const char* kSecondInstanceName = "ucgm61";
  // The address family of the packet port: its address helper (text, comparison, PTP group).
  using Address = plat::Ipv6Address;
  static constexpr int kIpVersion = 6;
  // The networkProtocol of the port's PTP addresses (2: UDP over IPv6).
  static constexpr std::uint16_t kNetworkProtocol = 2;
  // The PTP multicast group of the packet port, the one source besides the addressed client that
  // a management response may come from.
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
  // Unicast clients the grandmaster serves at most: the default and highest client limit, the
  // client-list snapshot, the client-MAC snapshot and the state-transfer table.
  static constexpr std::uint32_t kClientBound = 1005;
  // The client limit in Unicast addressing: a higher limit is cut to it (the rest are served in
  // Multicast or Hybrid addressing only).
  static constexpr std::uint32_t kUnicastClientBound = 1005;
  // Rows of the interface table and slots of the port interface: the PTP interface, the base
  // interface and 16 VLANs.
  static constexpr std::uint16_t kIfaceSlots = 18;
  // Client address learning: the client-MAC cycle watches only clients behind a gateway; those on
  // an interface's subnet are learnt from their own frames (the raw MAC-learning thread).
  static constexpr bool kLearnWatchesLocalClients = false;
  // In VLAN mode the raw MAC-learning thread adds only frames of the PTP interface's VLAN (row 1's)
  // to its cache; every frame is counted.
  static constexpr bool kPakMacPtpVlanOnly = false;
  // The client-MAC thread runs the client-MAC cycle (a snapshot every 25 s, its passes, the MAC
  // cache's ageing); false: it reads the neighbour table once and then only waits for the stop.
  static constexpr bool kClientMacCycle = true;
  // Bytes of one client record in the state-transfer files, and whether the record ends with
  // the extended-client-RAM flag (and 3 bytes of padding).
  static constexpr std::size_t kStateRecordBytes = 92;
  static constexpr bool kClientRecordExtended = true;
  // Whether byte 88 of the record is the reflector flag (the IPv4 reflector), and whether the
  // standby restarts only the Announce grants of a version 4 file.
  static constexpr bool kStateRecordReflectorFlag = false;
  static constexpr bool kStateRestartsAnnounceOnly = false;
  // Clients a state-transfer file may announce at most, and the older (version 3) file's layout:
  // chunked as version 4's (false), or its records straight after the header (true).
  static constexpr std::uint16_t kStateFileMaxClients = 1005;
  static constexpr bool kStateFileOldFlat = false;
  // Whether the standby reads a version-3 file at all (false: refused as any other version).
  static constexpr bool kStateFileReadsOld = true;
  // The port interface's receiver pauses kReceivePacingPauseMs whenever its frame count is a
  // multiple of kReceivePacingFrames.
  static constexpr std::uint32_t kReceivePacingFrames = 10;
  static constexpr std::uint32_t kReceivePacingPauseMs = 5;
};

}  // namespace ptpgm
