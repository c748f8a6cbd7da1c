// The packet filters (which received frames the engine recognises and which of their fields it
// picks out) and the protocol entries (which engine values go to which frame position of each
// transmitted message type), from constant tables in an untagged and a VLAN-tagged variant.
#pragma once

#include <cstdint>

#include "ptpengine/engine_map.h"

namespace ptpengine {

// Zeroes the filter area.
std::int32_t filtersRamInit();
// Writes the eight filters for the current domain, VLAN mode and addressing mode.
std::int32_t loadFilters();

// Zeroes the protocol area.
std::int32_t protocolRamInit();
// Writes the entry of message type 0, 8, 9 or 11 for the current VLAN and addressing mode.
std::int32_t protocolAddEntry(std::int32_t msgType);
// Writes the Announce, Sync, Follow_Up and Delay_Resp entries.
std::int32_t loadProtocolRam();
// A non-zero Delay_Resp correction stops the engine from copying the request's correctionField
// into the Delay_Resp (the template carries the correction instead); zero restores the copy.
// Rewrites the Delay_Resp entry; -1 without writing in hybrid addressing.
std::int32_t protocolSetDelayRespCorrection(std::int32_t value);

}  // namespace ptpengine
