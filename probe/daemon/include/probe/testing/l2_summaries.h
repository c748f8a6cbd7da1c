// The probe's per-second summaries ("m," lines) as its end-to-end tests read them, from its log or
// from the management card's records, with the Syncs the grandmaster sent in each summary's second.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace probe::testing {

// One "m," line, and the sequenceId and first time stamp (in seconds) of the last Sync record
// ("f,") and of the last Delay_Resp record ("b,") before it (-1 when none).
struct L2Summary {
  int fPps = -1;
  int bPps = -1;
  long rtd = 0;
  long tErr = 0;
  bool alarm = false;
  long lastSync = -1;
  double lastSyncAt = -1;
  long lastDelayResp = -1;
  double lastDelayRespAt = -1;
};

inline std::vector<L2Summary> l2Summaries(const std::string& text) {
  std::vector<L2Summary> out;
  std::istringstream lines(text);
  std::string line;
  long lastSync = -1;
  double lastSyncAt = -1;
  long lastDelayResp = -1;
  double lastDelayRespAt = -1;
  while (std::getline(lines, line)) {
    L2Summary m;
    m.lastSync = lastSync;
    m.lastSyncAt = lastSyncAt;
    m.lastDelayResp = lastDelayResp;
    m.lastDelayRespAt = lastDelayRespAt;
    char alarm = 0;
    unsigned sequence = 0;
    unsigned long seconds = 0;
    unsigned long nanoseconds = 0;
    if (line.rfind("f,", 0) == 0 &&
        std::sscanf(line.c_str(), "f,%5u,%lu,%lu,", &sequence, &seconds, &nanoseconds) == 3) {
      lastSync = sequence;
      lastSyncAt = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
    } else if (line.rfind("b,", 0) == 0 &&
               std::sscanf(line.c_str(), "b,%5u,%lu,%lu,", &sequence, &seconds, &nanoseconds) == 3) {
      lastDelayResp = sequence;
      lastDelayRespAt = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
    } else if (line.rfind("m,", 0) == 0 &&
               std::sscanf(line.c_str(), "m,%*u,%*u,f_pps %d,b_pps %d,f_meas %*d,b_meas %*d,rtd %ld,t_err %ld,alarm %c",
                           &m.fPps, &m.bPps, &m.rtd, &m.tErr, &alarm) == 5) {
      m.alarm = alarm == 'y';
      out.push_back(m);
    }
  }
  return out;
}

// The Syncs the grandmaster sent in summary i's second: the rise of the Sync records' sequenceId
// since the summary before (ptp4l numbers each Sync). ptp4l arms its next Sync once the last has
// gone, so a machine that wakes it late makes it send fewer than configured, which is not the
// probe's to answer for. -1 when a record is missing on either side.
inline int l2SyncsSent(const std::vector<L2Summary>& got, std::size_t i) {
  if (i == 0 || i >= got.size() || got[i].lastSync < 0 || got[i - 1].lastSync < 0) {
    return -1;
  }
  return static_cast<int>((got[i].lastSync - got[i - 1].lastSync) & 0xFFFF);
}

// The Delay_Resps that reached the probe in summary i's second, by their records: the rise of
// their sequenceId since the summary before (the probe numbers each Delay_Req). -1 when a record
// is missing on either side.
inline int l2DelayRespsIn(const std::vector<L2Summary>& got, std::size_t i) {
  if (i == 0 || i >= got.size() || got[i].lastDelayResp < 0 || got[i - 1].lastDelayResp < 0) {
    return -1;
  }
  return static_cast<int>((got[i].lastDelayResp - got[i - 1].lastDelayResp) & 0xFFFF);
}

}  // namespace probe::testing
