// The parameter set of a layer-2 probe on eth2 as the end-to-end tests and the benchmark run it:
// instance 0 on eth2, profile 4, forward records and monitoring on, the grandmaster the PTP
// multicast group with the identity 00:01:02:FF:FE:03:04:05, Syncs and Delay_Reqs at 8 a second.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace probe::testing {

inline const std::vector<std::pair<int, std::string>> kL2ProbeConfiguration = {
    {1057, "0"},
    {1047, "2"},
    {1058, "0"},
    {1006, "0"},
    {1102, "4"},
    {1149, "1"},
    {1093, "1"},
    {1156, "1"},
    {1157, "50"},
    {1009, "0"},
    {1011, "1"},
    {1094, "10.0.0.5,255.255.255.0,10.0.0.1"},
    {1025, "FF:FF:FF:FF:FF:FF:FF:FF"},
    {1022, "1"},
    {1030, "1"},
    {1096, "46"},
    {1028, "0"},
    {1088, "0"},
    {1068, "224.0.1.129"},
    {1069, "00:01:02:FF:FE:03:04:05"},
    {1070, "-3"},
    {1071, "300"},
};

// ptp4l's configuration as that grandmaster (run with -2 -S): the probe's domain and destination
// address, the configured identity, Sync and Delay_Req at 8 a second, never touching a clock.
inline std::string l2GrandmasterConfiguration(const std::string& udsAddress) {
  return "[global]\n"
         "domainNumber 0\n"
         "clockIdentity 000102.fffe.030405\n"
         "priority1 1\n"
         "masterOnly 1\n"
         "free_running 1\n"
         "ptp_dst_mac 01:1B:19:00:00:00\n"
         "logSyncInterval -3\n"
         "logMinDelayReqInterval -3\n"
         "logAnnounceInterval -2\n"
         "logging_level 6\n"
         "uds_address " +
         udsAddress + "\n";
}

// The tests count that grandmaster's Syncs in each of the probe's seconds. ptp4l arms its next
// Sync when the last one went, so on a loaded machine a wake-up it waits for behind other programs
// delays every Sync after it (in one run 275 ms apart instead of 125, 5 in a second): it runs
// real-time, as on a timing host, below the emulated engine and the probe's own threads. pid is
// ptp4l's, or that of a command that execs it (ip netns exec). 0, or the errno.
inline int runGrandmasterRealTime(pid_t pid) {
  sched_param rt{};
  rt.sched_priority = 20;
  return ::sched_setscheduler(pid, SCHED_FIFO, &rt) == 0 ? 0 : errno;
}

}  // namespace probe::testing
