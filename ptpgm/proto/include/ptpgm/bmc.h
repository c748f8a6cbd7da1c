// Best master comparison. In the Multicast and Hybrid addressing modes the grandmaster listens to
// other grandmasters' Announce messages: when one is better than this clock it goes passive
// (stops its own multicast Announce, reports PASSIVE, releases its unicast clients); when this
// clock is better again, or no better Announce has come for the Announce-receipt time, it is
// master again. The state is the default data set's BMC state: -1 undecided, 0 master, 1 passive.
// The release by silence is the unicast port's tick (its Announce-receipt timer), which calls
// PTP2_BMC_setPassive through the engine environment.
#pragma once

#include <cstdint>

#include "ptpgm/proto_link.h"
#include "ptpstack/message.h"

inline constexpr std::int8_t PTP2_BMC_UNDECIDED = -1;
inline constexpr std::int8_t PTP2_BMC_MASTER = 0;
inline constexpr std::int8_t PTP2_BMC_PASSIVE = 1;

// 1 when the Announce's grandmaster is better than this clock (or equal to it), else 0; this
// clock's values are the default data set's (link.defaultDs()).
int PTP2_BMC_isAnnounceBetter(ptpgm::ProtoLink& link, const PTP2_Message* announce);
// Pauses (1) or resumes (0) the own-identity pseudo-node through the command language and sets
// the reported port state; going passive also releases every unicast client.
void PTP2_BMC_setPassive(ptpgm::ProtoLink& link, const std::uint8_t ownClockIdentity[8], std::uint8_t passive);

// The decision on one valid Announce (active card only).
void PTP2_BMC_decide(ptpgm::ProtoLink& link, const PTP2_Message* announce);
