// The software PTP message layer of the grandmaster. The packet engine sends every Sync,
// Follow_Up, Announce and Delay_Resp and answers Delay_Req itself; the software sees only
// Announce messages of other grandmasters (multicast path), which feed the best master
// comparison, and Delay_Req messages handed up by the frame analyser, from which it registers
// clients. Each node carries one message-layer object; only the own-identity pseudo-node's
// object receives Announce messages.
#pragma once

#include <cstdint>
#include <string>

#include "ptpgm/proto_link.h"
#include "ptpstack/message.h"

struct PTP2_UnicastNode_T;

// The message layer's per-node object: its node and four sequence counters (all 0 at creation;
// no operation uses them).
struct PTP2_PTPMessages_T {
  PTP2_UnicastNode_T* owner;
  std::uint16_t sequenceId[4];
};

void PTP2_PTPMessages_T_init(PTP2_PTPMessages_T* me, PTP2_UnicastNode_T* owner);
void PTP2_PTPMessages_T_destroy(PTP2_PTPMessages_T* me);

// Validates an Announce and, on the active card, runs the best master decision; frees the
// message. link: the port and the daemon around the object's node.
void PTP2_PTPMessages_T_rxAnnounce(ptpgm::ProtoLink& link, PTP2_PTPMessages_T* me, PTP2_Message* msg);
// Registers the sender of a sampled Delay_Req as a client with a Delay_Resp lease; frees the
// message. path: 0 unicast, 1 multicast (not used).
void PTP2_PTPMessages_T_rxDelayReq(ptpgm::ProtoLink& link, PTP2_Message* msg, std::uint16_t ifIndex, std::uint8_t path);

namespace ptpgm {

// The text of a sender's address as the transport gave it: the stored dotted text of a UDP/IPv4
// address (networkProtocol 1, never read past its 16 bytes), else the 16 bytes of an IPv6 one.
std::string senderAddressText(const PortAddress& address);

// Minimum lengths of the received messages the layer reads.
inline constexpr std::uint32_t kAnnounceMinLength = 64;
inline constexpr std::uint32_t kDelayReqMinLength = 44;
// Only the Delay_Req whose sequenceId's low byte is this registers its client (one in 256).
inline constexpr std::uint8_t kDelayReqSample = 0x10;

// The Delay_Resp interval a client's Delay_Req asks for: 0x7F (unspecified) is -6, and the value
// is kept within -7..7.
std::int8_t delayReqLeaseInterval(std::int8_t logMessageInterval);

}  // namespace ptpgm
