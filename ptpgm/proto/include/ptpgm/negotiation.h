// Unicast negotiation: the grandmaster's side of REQUEST, GRANT, CANCEL and ACKNOWLEDGE_CANCEL for
// Announce, Sync and Delay_Resp. The frame analyser hands each accepted Signaling frame (and,
// under profile 99, each hardware-signalling frame) to the negotiation object of the unicast
// port, on the dispatcher thread. A request is granted, shortened or refused against the limits
// of the default data set, recorded on the client's node and answered with a GRANT; a CANCEL
// stops the type and is acknowledged; the command language's client removal sends CANCELs.
#pragma once

#include <cstdint>
#include <optional>

#include "ptpgm/proto_link.h"
#include "ptpgm/ptp_wire.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/message.h"

struct PTP2_UnicastPort_T;
struct PTP2_UnicastNode_T;

namespace ptpgm {

// A range of log intervals, both ends included.
struct IntervalRange {
  std::int8_t lowest;
  std::int8_t highest;
};

// How a build decides REQUESTs; the build's composition gives them to its port's negotiation.
// The grandmaster (reflector false) grants an interval from the port's limit of the type up to
// the type's ceiling (Announce 4, Sync and Delay_Resp 7) and answers any other with the limit;
// its port is over its limit by clients or by packet rate, and over it a renewal may not ask a
// shorter interval than the one held. A reflector grants only its own ranges and answers any other
// interval with its reflector interval of the type (the clock interface's reflector settings); its
// port is over its limit by clients alone, judged before the requesting node is added, and over it
// a renewal may ask a shorter interval.
struct GrantRules {
  bool reflector = false;
  IntervalRange announce{};
  IntervalRange syncDelay{};  // Sync and Delay_Resp
};

}  // namespace ptpgm

struct PTP2_UnicastNegotiation_T {
  PTP2_UnicastPort_T* owner;
  // Sequence id of the next CANCEL this side originates (low 16 bits on the wire).
  std::uint32_t sequence;
  ptpgm::ProtoLink* link;  // the port and the daemon as the negotiation sees them
  ptpgm::GrantRules rules;
};

void PTP2_UnicastNegotiation_T_init(PTP2_UnicastNegotiation_T* me, PTP2_UnicastPort_T* owner, ptpgm::ProtoLink* link,
                                    const ptpgm::GrantRules& rules = {});
void PTP2_UnicastNegotiation_T_clean(PTP2_UnicastNegotiation_T* me);

// Processes every TLV of a received Signaling message; always frees the message.
void PTP2_UnicastPort_T_rxSignaling(PTP2_UnicastNegotiation_T* me, PTP2_Message* msg, std::uint16_t ifIndex);
// Renews the leases of the known client that sent a hardware-signalling frame; frees the message.
void PTP2_UnicastPort_T_rxHwSignaling(PTP2_UnicastNegotiation_T* me, PTP2_Message* msg, std::uint16_t ifIndex);

// The answers. requestPort and sequenceId come from the client's message.
// decided: the REQUEST TLV with the granted interval and duration.
void PTP2_UnicastPort_T_txGrant(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                const ptpgm::wire::RequestTlv& decided, std::uint16_t requestPort,
                                std::uint16_t sequenceId, std::uint8_t granted);
// cancel: the received CANCEL TLV, repeated with the acknowledgement's type.
void PTP2_UnicastPort_T_txAckCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node,
                                    const ptpgm::wire::CancelTlv& cancel, std::uint16_t requestPort,
                                    std::uint16_t sequenceId);
// A CANCEL of one message type (0, 9, 11) to the node, carrying the next own sequence id.
void PTP2_UnicastPort_T_txCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::uint8_t messageType);
// The same CANCEL addressed to every port of every clock (clockIdentity FF..FF, port 0xFFFF), as
// the grandmaster sends it when it stops: some clients honour a CANCEL only under that target.
void PTP2_UnicastPort_T_txStopCancel(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, std::uint8_t messageType);
// The first 34 bytes of a Signaling message to the node: own identity, port and domain, the
// profile's flags, the given sequence id and length.
void PTP2_UnicastPort_T_packSignalingHeader(PTP2_UnicastNegotiation_T* me, PTP2_UnicastNode_T* node, PTP2_Message* msg,
                                            std::uint16_t sequenceId, std::uint16_t length);

// Interface bit period in attoseconds of a link-speed code: 1 100 Mbit/s, 2 1 Gbit/s,
// 3 10 Gbit/s; 0 for any other code.
std::uint64_t getInterfaceBitPeriod(std::uint8_t linkSpeedCode);

namespace ptpgm {

// Profiles and addressing modes the negotiation tells apart.
inline constexpr std::uint8_t kProfileTelecomPartial = 6;  // G.8275.2: interface-rate TLV
inline constexpr std::uint8_t kProfileHardwareSignaling = 99;
inline constexpr std::uint8_t kAddressingUnicast = 0;
inline constexpr std::uint8_t kAddressingMulticast = 1;
inline constexpr std::uint8_t kAddressingHybrid = 2;

// Requests granted with a duration below this many seconds get the maximum duration.
inline constexpr std::uint32_t kMinGrantDuration = 10;

// The port is over its limit: more clients than the maximum, or a total packet rate (truncated
// to an integer) above the maximum rate.
bool portOverLimit(const PTP2_DefaultDS_T& ds);

// Whether a Signaling message is meant for this port: its target names this clock (own), the
// clock as it was before its identity last changed (previous, null when none: clients granted
// then renew toward it), every clock (all ones) or none (zero), and this port, every port
// (0xFFFF) or port 0.
bool targetIsUs(const wire::PortIdentity& target, const std::uint8_t* own, const std::uint8_t* previous,
                std::uint16_t ownPort);

// What one REQUEST gets.
struct LeaseDecision {
  std::int8_t logInterval;
  std::uint32_t duration;
  std::uint8_t granted;  // renewalInvited of the GRANT
};

// How the port's limit applies to the requesting node.
enum class LimitState {
  kFree,     // the port is within its limits
  kNoLease,  // over the limit and the node holds no lease: refused outright
  kLimited,  // over the limit: the node may keep what it holds, nothing more
};

// Decides one REQUEST for Announce (11), Sync (0) or Delay_Resp (9) against the type's range of
// intervals (the rules') and maximum duration; held is the node's present lease of that type.
// nullopt for any other message type.
std::optional<LeaseDecision> decideRequest(const PTP2_DefaultDS_T& ds, std::uint8_t messageType,
                                           std::int8_t logInterval, std::uint32_t duration, LimitState limit,
                                           const NodeLease& held, const GrantRules& rules = {});

}  // namespace ptpgm
