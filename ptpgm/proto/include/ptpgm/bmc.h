// Best master comparison. In the Multicast and Hybrid addressing modes the grandmaster listens to
// other grandmasters' Announce messages: when one is better than this clock it goes passive
// (stops its own multicast Announce, reports PASSIVE, releases its unicast clients); when this
// clock is better again, or no better Announce has come for the Announce-receipt time, it is
// master again. The state is the default data set's BMC state: -1 undecided, 0 master, 1 passive.
#pragma once

#include <cstdint>

#include "ptpgm/proto_link.h"
#include "ptpstack/message.h"
#include "ptpstack/timer.h"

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
// The port's Announce-receipt timer expired: on the active card, an undecided or passive clock
// becomes master.
void PTP2_BMC_announceReceiptTimeout(ptpgm::ProtoLink& link);
// The Announce-receipt setting: stores the count, sets the timer to count Announce intervals
// plus one second (whole seconds) and starts it unless the addressing mode is Unicast.
void PTP2_BMC_setAnnounceReceiptTime(PTP2_DefaultDS_T& ds, PTP2_Timer_T& timer, std::uint8_t count,
                                     std::int8_t logAnnounceInterval, std::uint8_t addressingMode);

namespace ptpgm {
// Seconds of the Announce-receipt time: count x the interval in milliseconds / 1000 + 1.
std::uint32_t announceReceiptSeconds(std::uint8_t count, std::int8_t logAnnounceInterval);
}  // namespace ptpgm
