// What the probe's engine tells the management card and prints on the debug console about its
// grandmaster: the error lines of the grandmaster set-up, the lost-event report (once per
// process), and the prints of the grandmaster record, the grandmaster summary and the time
// properties.
#pragma once

#include <string_view>

#include "probe/engine_env.h"
#include "probe/gm_record.h"
#include "ptpstack/data_sets.h"

namespace probe {

// A probe report line to the management card (not on a standby card); in debug mode also on
// standard output followed by " \n".
void forwardErrorLine(PTP2_Env_T& env, std::string_view line);
// The lost-event counters as six information lines, negatives sent as 0: only while the report
// is pending, on an active card with per-packet records configured; then never again.
void reportLostPacketStats(PTP2_Env_T& env, PTP2_GmSignalingDS_T* gm);

void PTP2_GmSignalingDS_T_print(const PTP2_GmSignalingDS_T* gm);
void timePropertiesDsPrint(const PTP2_TimePropertiesDS_T* tp);
void printGrandmasterSummary(const PTP2_ParentDS_T* parent);

}  // namespace probe
