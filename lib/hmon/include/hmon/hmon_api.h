// The library's own C++ side of the health-monitor calls: the statistics record codec and the
// exchanges on a connected socket. Not installed: programs of the card use korv_hmon.h.
#pragma once

#include "korv_hmon.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace hmon {

inline constexpr const char* kSocketPath = "/tmp/.hmon";
inline constexpr int kWaitMs = 15000;  // each of the two statistics waits, card time

// The statistics record as 92 big-endian bytes, and back.
void encode_stats(const HealthMonitorStats& stats, std::span<std::uint8_t, HMON_STATS_SIZE> out);
void decode_stats(std::span<const std::uint8_t, HMON_STATS_SIZE> in, HealthMonitorStats& stats);

// The exchanges on a connected socket (the calls connect, run these and close): send a port
// request without blocking, or send the statistics request and read the reply, each wait up
// to wait_ms of card time. Results and log lines as the calls above.
int send_port_request(int fd, std::uint8_t cmd, std::uint8_t port, std::uint8_t value);
int exchange_stats(int fd, HealthMonitorStats& stats, int wait_ms);

}  // namespace hmon
