// The unicast client record: the bytes that describe one client of the grandmaster to the
// packet engine (address, MAC, VLAN, per-message-type lease, and where the client lives in the
// engine's client RAM, scheduler and hash table). The node list keeps one per node, the
// packet-engine calls below program it, and the redundancy state-transfer file carries it byte
// for byte (big-endian, in the field order below, with its padding): the build's state record
// (BuildTraits::kStateRecordBytes: 92 bytes for an IPv6 grandmaster, 88 for an IPv4 one, which
// has no extended flag and no padding, 92 for the IPv4 reflector, whose byte 88 is the reflector
// flag).
//
// This module is the grandmaster's only bridge to the packet-engine driver's client calls; a
// build whose engine records differ replaces it as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "korv_ptp_records.h"
#include "ptpgm_build_traits.h"

namespace ptpgm {
class PacketEngine;
}

// Message-type slots of the per-type arrays of a record.
inline constexpr unsigned PTP2_SLOT_ANNOUNCE = 0;
inline constexpr unsigned PTP2_SLOT_SYNC = 1;
inline constexpr unsigned PTP2_SLOT_DELAY_RESP = 2;
inline constexpr unsigned PTP2_SLOT_PDELAY_RESP = 3;  // nothing enables it

struct PTP2_ClientRecord_T {
  std::uint8_t clockIdentity[8];
  PortAddress portAddress;      // the client's address in the build's form (ptpgm/address.h)
  std::uint8_t mac[6];          // where the engine sends (client, gateway or 33:33:00:00:01:81)
  std::uint16_t ifIndex;        // interface-table entry that reaches the client
  std::uint16_t vlanTag;        // priority in bits 15..13, VLAN id (& 0x1FFF) below
  std::uint8_t isStatic;        // 1 added by a command line ("Static"), 0 negotiated ("Dynamic")
  std::uint8_t removePending;   // every message type has ended; waiting for removal
  std::uint8_t enabled[4];      // Announce, Sync, Delay_Resp, Pdelay_Resp
  std::int8_t logInterval[4];   // granted logInterMessagePeriod, same order
  std::uint32_t duration[4];    // granted lease in seconds, same order
  std::uint32_t clientRamAddr;  // written by the engine driver: 0 = none
  std::uint32_t announceSchAddr;
  std::uint32_t syncSchAddr;
  std::uint32_t delayRespHashAddr;
  std::uint8_t local;   // 1 on the interface's subnet (or not looked up), 0 via the gateway
  std::uint8_t paused;  // 1 while the client's engine state is removed
  std::uint16_t announceSeqId;
  std::uint16_t syncSeqId;
  std::uint8_t multicast;  // the address is the PTP multicast group
  std::uint8_t hybrid;     // the address is the port's own address
  std::uint8_t extended;   // the client RAM record lies in the extended client RAM (IPv6 builds)
  // The node was a reflector node when the record was copied for the state transfer (the IPv4
  // reflector's files carry it in place of the extended flag); the standby does not restore it.
  std::uint8_t reflector;
  std::uint8_t pad[3];
};

// The record's bytes (BuildTraits::kStateRecordBytes), big-endian; -1 when out is shorter.
int PTP2_ClientRecord_T_encode(const PTP2_ClientRecord_T* rec, std::span<std::uint8_t> out);
// A record from its bytes; -1 (record untouched) when fewer are given.
int PTP2_ClientRecord_T_decode(PTP2_ClientRecord_T* rec, std::span<const std::uint8_t> in);

// Packet-engine calls on a record (message type 0 Sync, 9 Delay_Resp, 11 Announce). They hand
// the record's address, MAC, VLAN tag, intervals and sequence ids to the engine driver and write
// the engine offsets and the extended flag it returns back into the record. Results are the
// driver's (0, or -1 with the driver's own report); nothing happens before the engine started.
// The forms with an engine go through the daemon's environment (GmEnv::engine, as the unicast
// port's environment gives it); the others through the driver bound to its request names.
int PTP2_ClientRecord_T_program(ptpgm::PacketEngine& engine, PTP2_ClientRecord_T* rec, std::uint32_t msgType,
                                std::uint8_t forceMac);
int PTP2_ClientRecord_T_cancel(ptpgm::PacketEngine& engine, PTP2_ClientRecord_T* rec, std::uint32_t msgType);
int PTP2_ClientRecord_T_remove(ptpgm::PacketEngine& engine, PTP2_ClientRecord_T* rec);
int PTP2_ClientRecord_T_program(PTP2_ClientRecord_T* rec, std::uint32_t msgType, std::uint8_t forceMac);
int PTP2_ClientRecord_T_cancel(PTP2_ClientRecord_T* rec, std::uint32_t msgType);
int PTP2_ClientRecord_T_remove(PTP2_ClientRecord_T* rec);
