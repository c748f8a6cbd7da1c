/*
 * Decides from an Announce whether this clock acts as master or goes passive. The decision runs
 * the field-by-field comparison against the link's default data set and checks the result against
 * pauseState, which is kept in that data set between calls. Only a change of role injects command
 * lines and a new reported port state; a repeated result leaves the role alone. A better Announce
 * also restarts the receipt timer, whether or not the role changed.
 */
#include "ptpgm/bmc.h"

#include <cstdio>
#include <cstring>

#include "ptpgm/negotiation.h"
#include "ptpgm/ptp_wire.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace {

constexpr std::uint32_t kBmcInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_BMC;

// -1 when the Announce's value is smaller (better), 1 when greater, 0 when equal.
int order(unsigned announce, unsigned own) { return announce < own ? -1 : announce > own ? 1 : 0; }

}  // namespace

// Returns 1 when the Announce wins and 0 when this clock does. A null or undecodable message gives
// 0, so in PTP2_BMC_decide it counts as a win for this clock.
int PTP2_BMC_isAnnounceBetter(ptpgm::ProtoLink& link, const PTP2_Message* announce) {
  ptpgm::wire::Announce a;
  if (announce == nullptr || announce->data == nullptr ||
      !ptpgm::wire::decode_announce(std::span<const std::uint8_t>(announce->data, announce->dataLength), a)) {
    return 0;
  }
  const PTP2_DefaultDS_T& ds = link.defaultDs();
  struct Step {
    const char* line;
    unsigned own;
    unsigned announce;
  };
  // The order of the rows is the order of precedence: the first unequal field decides. With equal
  // priority1, an announced clockClass of 6 against an own 7 returns 1 and the later rows are not
  // looked at.
  const Step steps[] = {
      {"\nBMC: Priority_1: System: %d  Announce: %d\n", ds.priority1, a.grandmasterPriority1},
      {"BMC: ClockClass: System: %d  Announce: %d\n", ds.clockQuality.clockClass, a.grandmasterClockClass},
      {"BMC: ClockAccuracy: System: %d  Announce: %d\n", ds.clockQuality.clockAccuracy, a.grandmasterClockAccuracy},
      {"BMC: Variance: System: %d  Announce: %d\n", ds.clockQuality.offsetScaledLogVariance,
       a.grandmasterOffsetScaledLogVariance},
      {"BMC: Priority_2: System: %d  Announce: %d\n", ds.priority2, a.grandmasterPriority2},
  };
  // The telecom profile with partial support leaves priority1 out of the comparison.
  const bool skipPriority1 = PTP2_ClockItf_T_getProfile() == ptpgm::kProfileTelecomPartial;
  for (std::size_t i = skipPriority1 ? 1 : 0; i < std::size(steps); ++i) {
    PTP2_DEBUG(kBmcInfo, steps[i].line, steps[i].own, steps[i].announce);
    int o = order(steps[i].announce, steps[i].own);
    if (o != 0) {
      return o < 0 ? 1 : 0;
    }
  }
  // memcmp compares the identity bytes as unsigned values from the first one on, so the lower
  // identity wins the tie.
  int c = std::memcmp(a.grandmasterIdentity.data(), ds.clockIdentity, 8);
  if (c < 0) {
    PTP2_DEBUG(kBmcInfo, "BMC: Clock Identity: Final test! Return TRUE.\n\n");
    return 1;
  }
  if (c > 0) {
    PTP2_DEBUG(kBmcInfo, "BMC: Clock Identity: Final test! Return FALSE.\n\n");
    return 0;
  }
  PTP2_DEBUG(kBmcInfo, "BMC: 6. Clock ID is the same. ERROR!!! \n");
  return 1;
}

// %x does not pad, so the byte 0x01 is written as "1". The longest line has 29 characters and fits
// the buffer.
void PTP2_BMC_setPassive(ptpgm::ProtoLink& link, const std::uint8_t id[8], std::uint8_t passive) {
  char line[64];
  std::snprintf(line, sizeof line, "u %x:%x:%x:%x:%x:%x:%x:%x a %c", id[0], id[1], id[2], id[3], id[4], id[5], id[6],
                id[7], passive != 0 ? 'p' : 'r');
  link.injectCommandLine(line);
  if (passive != 0) {
    link.setReportedPortState(static_cast<int>(ptpgm::kPortPassive));
    link.injectCommandLine("m");
  } else {
    link.setReportedPortState(static_cast<int>(ptpgm::kPortMaster));
  }
}

void PTP2_BMC_decide(ptpgm::ProtoLink& link, const PTP2_Message* announce) {
  PTP2_DefaultDS_T& ds = link.defaultDs();
  if (PTP2_BMC_isAnnounceBetter(link, announce) != 0) {
    // Acting only when the role changes keeps a stream of better Announces from injecting the same
    // commands again.
    if (ds.pauseState == PTP2_BMC_MASTER || ds.pauseState == PTP2_BMC_UNDECIDED) {
      ds.pauseState = PTP2_BMC_PASSIVE;
      PTP2_BMC_setPassive(link, ds.clockIdentity, 1);
      PTP2_DEBUG(kBmcInfo, "BMC: Announce is better than GM. Go to Passive Mode... \n");
    }
    link.restartAnnounceReceiptTimer();
  } else if (ds.pauseState == PTP2_BMC_PASSIVE || ds.pauseState == PTP2_BMC_UNDECIDED) {
    ds.pauseState = PTP2_BMC_MASTER;
    PTP2_BMC_setPassive(link, ds.clockIdentity, 0);
    PTP2_DEBUG(kBmcInfo, "BMC: GM is better than Announce. Go to Active Mode... \n");
  }
}
