// The alarm rows the grandmaster raises and clears through the alarm library (send_event,
// send_event_with_data; ptpgm::AlarmSink). The instance is the daemon's alarm instance (0, 1 or
// 255) unless a row says otherwise.
#pragma once

#include <cstdint>

namespace ptpgm {

inline constexpr std::uint32_t kAlarmRaise = 1;
inline constexpr std::uint32_t kAlarmClear = 0;

// Client limit: raised with 100 and cleared with 95 once a second; cleared at start-up.
inline constexpr std::uint32_t kAlarmClientLimit = 41;
// Service load: raised with the load threshold, cleared with the threshold - 5.
inline constexpr std::uint32_t kAlarmServiceLoad = 42;
// Static client unreachable: instance = row (+ 10 on engine 1), value 0.
inline constexpr std::uint32_t kAlarmStaticClientUnreachable = 43;
// Remote event of a client, indexed by the event kind 0..3 (a higher kind counts as 0), and with
// an unknown state: instance = the command's instance byte, value = the sender's address.
inline constexpr std::uint32_t kAlarmRemoteEvent[4] = {71, 70, 69, 68};
inline constexpr std::uint32_t kAlarmRemoteEventUnknown = 72;
// Client dropped, client added: with the 8-byte clock identity as data.
inline constexpr std::uint32_t kAlarmClientDropped = 79;
inline constexpr std::uint32_t kAlarmClientAdded = 80;
// Clients added or dropped during the first minute: raised once at second 60, value 0.
inline constexpr std::uint32_t kAlarmClientsChangedAtStart = 83;
// Port state MASTER, PASSIVE, LISTENING, DISABLED: raised on each change, value 0.
inline constexpr std::uint32_t kAlarmPortMaster = 85;
inline constexpr std::uint32_t kAlarmPortPassive = 86;
inline constexpr std::uint32_t kAlarmPortListening = 87;
inline constexpr std::uint32_t kAlarmPortDisabled = 88;

}  // namespace ptpgm
