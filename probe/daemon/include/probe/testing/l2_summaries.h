// The probe's per-second summaries ("m," lines) as its end-to-end tests read them, from its log or
// from the management card's records, with the Syncs the grandmaster sent in each summary's second.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace probe::testing {

// A record line's sequenceId and first time stamp (in seconds); -1 when there is none yet.
struct L2Record {
  long sequence = -1;
  double at = -1;
};

// One "m," line, and the last Sync record ("f,") and the last Delay_Resp record ("b,") before it.
struct L2Summary {
  int fPps = -1;
  int bPps = -1;
  long rtd = 0;
  long tErr = 0;
  bool alarm = false;
  L2Record lastSync;
  L2Record lastDelayResp;
};

inline std::vector<L2Summary> l2Summaries(const std::string& text) {
  std::vector<L2Summary> out;
  std::istringstream lines(text);
  std::string line;
  L2Record lastSync;
  L2Record lastDelayResp;
  while (std::getline(lines, line)) {
    L2Summary m;
    m.lastSync = lastSync;
    m.lastDelayResp = lastDelayResp;
    char alarm = 0;
    char kind = 0;
    unsigned sequence = 0;
    unsigned long seconds = 0;
    unsigned long nanoseconds = 0;
    if ((line.rfind("f,", 0) == 0 || line.rfind("b,", 0) == 0) &&
        std::sscanf(line.c_str(), "%c,%5u,%lu,%lu,", &kind, &sequence, &seconds, &nanoseconds) == 4) {
      L2Record& last = kind == 'f' ? lastSync : lastDelayResp;
      last.sequence = sequence;
      last.at = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
    } else if (line.rfind("m,", 0) == 0 &&
               std::sscanf(line.c_str(), "m,%*u,%*u,f_pps %d,b_pps %d,f_meas %*d,b_meas %*d,rtd %ld,t_err %ld,alarm %c",
                           &m.fPps, &m.bPps, &m.rtd, &m.tErr, &alarm) == 5) {
      m.alarm = alarm == 'y';
      out.push_back(m);
    }
  }
  return out;
}

// The rise of a record's sequenceId from summary i - 1 to summary i; -1 when a record is missing
// on either side.
inline int l2Rise(const std::vector<L2Summary>& got, std::size_t i, L2Record L2Summary::*record) {
  if (i == 0 || i >= got.size() || (got[i].*record).sequence < 0 || (got[i - 1].*record).sequence < 0) {
    return -1;
  }
  return static_cast<int>(((got[i].*record).sequence - (got[i - 1].*record).sequence) & 0xFFFF);
}

// The Syncs the grandmaster sent in summary i's second: the rise of the Sync records' sequenceId
// since the summary before (ptp4l numbers each Sync). ptp4l arms its next Sync once the last has
// gone, so a machine that wakes it late makes it send fewer than configured, which is not the
// probe's to answer for. -1 when a record is missing on either side.
inline int l2SyncsSent(const std::vector<L2Summary>& got, std::size_t i) {
  return l2Rise(got, i, &L2Summary::lastSync);
}

// The Delay_Resps that reached the probe in summary i's second, by their records: the rise of
// their sequenceId since the summary before (the probe numbers each Delay_Req). -1 when a record
// is missing on either side.
inline int l2DelayRespsIn(const std::vector<L2Summary>& got, std::size_t i) {
  return l2Rise(got, i, &L2Summary::lastDelayResp);
}

}  // namespace probe::testing
