/*
 * Gives a grandmaster signalling record its start values and, separately, zeroes its three loss
 * counters.
 */
#include "probe/gm_record.h"

namespace probe {

void PTP2_GmSignalingDS_T_init(PTP2_GmSignalingDS_T* gm) {
  *gm = PTP2_GmSignalingDS_T{};
  constexpr std::int8_t kIntervals[kGmTypes] = {3, -3, -1, -1};
  for (unsigned i = 0; i < kGmTypes; ++i) {
    gm->logInterval[i] = kIntervals[i];
    gm->duration[i] = 0xFFFFFFFFu;
  }
  // These two start at -1, unlike lostAnnounceEvents; clearLostCounts brings all three to 0.
  gm->lostSyncEvents = -1;
  gm->lostDelayEvents = -1;
  gm->sameSubnet = 1;
}

void PTP2_GmSignalingDS_T_clearLostCounts(PTP2_GmSignalingDS_T* gm) {
  gm->lostAnnounceEvents = 0;
  gm->lostSyncEvents = 0;
  gm->lostDelayEvents = 0;
}

}  // namespace probe
