// Build traits of refl4, the IPv4 reflector: the IPv4 grandmaster's port, interface table and
// records, run in Unicast addressing only, whose unicast clients the packet engine answers from its
// reflector tables once a Delay_Req of theirs reaches the daemon; no keep-alive, the larger client
// tables of a reflector and a slower receiver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ip_address.h"

namespace ptpgm {

struct BuildTraits {
  // The program; the second packet port's instance runs the same program under the second name
  // and drives packet engine 1.
  static constexpr const char* kProgramName = "refl4";
  static constexpr const char* kSecondInstanceName = "refl41";
  // The address family of the packet port: its address helper (text, comparison, PTP group).
  using Address = plat::Ipv4Address;
  static constexpr int kIpVersion = 4;
  // The networkProtocol of the port's PTP addresses (1: UDP over IPv4).
  static constexpr std::uint16_t kNetworkProtocol = 1;
  // The PTP multicast group of the packet port (224.0.1.129).
  static constexpr Address::Value kMulticastGroup = Address::kPtpMulticast;
  // Clients turn into reflector nodes at each Delay_Req that reaches the daemon ("d f" then
  // "s f"); a reflector node keeps its Announce service and ends through its leases as any node:
  // no keep-alive timer.
  static constexpr bool kReflector = true;
  static constexpr bool kReflectorKeepAlive = false;
  // Unicast negotiation by the IPv4 grandmaster's rules.
  static constexpr bool kReflectorGrants = false;
  // The IPv4 grandmaster's management requests.
  static constexpr bool kReflectorMgmtRequests = false;
  // Log intervals a unicast grant and the client limits may have, Sync and Delay_Resp, and
  // Announce; each lower bound is also the default limit.
  static constexpr std::int8_t kSyncDelayIntervalMin = -7;
  static constexpr std::int8_t kSyncDelayIntervalMax = 7;
  static constexpr std::int8_t kAnnounceIntervalMin = -4;
  static constexpr std::int8_t kAnnounceIntervalMax = 4;
  // The VLAN the reflector serves in VLAN mode ("PTP Reflector VlanId"): its row and row 1 are the
  // only interfaces in use.
  static constexpr int kReflectorVlanParam = 1160;
  // Clients served at most (positions 1..2004): the client limit, both snapshots and the
  // state-transfer table.
  static constexpr std::uint32_t kClientBound = 2005;
  // The client limit in Unicast addressing, the only one of this build: not cut.
  static constexpr std::uint32_t kUnicastClientBound = 2005;
  // Rows of the interface table and slots of the port interface: slot 0 multicast, 1..501 the
  // base interface, the 16 fixed VLANs and the 484 further VLANs.
  static constexpr std::uint16_t kIfaceSlots = 502;
  // Client address learning: the client-MAC thread returns at once, so the cycle never runs and
  // a client's MAC is the one found when its node was created.
  static constexpr bool kLearnWatchesLocalClients = true;
  static constexpr bool kClientMacCycle = false;
  // Bytes of one client record in the state-transfer files: the IPv4 record, then the reflector
  // flag as the active card had it and 3 bytes of padding (no extended-client-RAM flag). The
  // standby does not restore the flag, and restarts only the Announce grants of a version 4 file.
  static constexpr std::size_t kStateRecordBytes = 92;
  static constexpr bool kClientRecordExtended = false;
  static constexpr bool kStateRecordReflectorFlag = true;
  static constexpr bool kStateRestartsAnnounceOnly = true;
  // Clients a state-transfer file may announce at most (a count of kClientBound is refused), and
  // the older (version 3) file, whose records follow its header and are restored as read, with all
  // their grants.
  static constexpr std::uint16_t kStateFileMaxClients = 2004;
  static constexpr bool kStateFileOldFlat = true;
  // Whether the standby reads a version-3 file at all (false: refused as any other version).
  static constexpr bool kStateFileReadsOld = true;
  // The port interface's receiver pauses kReceivePacingPauseMs whenever its frame count is a
  // multiple of kReceivePacingFrames.
  static constexpr std::uint32_t kReceivePacingFrames = 5;
  static constexpr std::uint32_t kReceivePacingPauseMs = 25;
};

}  // namespace ptpgm
