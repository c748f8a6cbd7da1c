/*
 * Collects Sync and Delay timestamp pairs and turns them, once per report call, into mean delays,
 * a round trip, a time error, an alarm state and one text line. Samples go into the active one of
 * two buffers per kind; the report reads that buffer, empties it and switches to the other. One
 * mutex guards buffers, counts, threshold, alarm state and last summary. The first report call
 * only primes the object, and a changed threshold takes effect at the next reset.
 */
#include "probe/measurement.h"

#include <syslog.h>

#include <cstdio>

#include "platform/log.h"

namespace probe {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

// Room for the longest line the measurement formats, with its NUL.
using LineBuffer = char[160];

// |v| as an unsigned 32-bit value (the most negative value included).
std::uint32_t magnitude(std::int32_t v) {
  // Negating in unsigned arithmetic avoids signed overflow: -2147483648 gives 2147483648.
  return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

// One pass over a buffer: the samples read (valid flags cleared) and their mean.
struct Pass {
  std::int32_t count = 0;
  std::int64_t sum = 0;
  // One sample out of range spoils the whole pass, since the mean is then not used.
  bool rangeError = false;
};

// The sample's delay in ns: the nanoseconds difference (b - a for Sync, a - b for Delay) less
// the correction, with one second carried when the seconds differ by one in the expected
// direction; a greater difference of the seconds is a range error.
template <bool kForward>
Pass readBuffer(std::array<ProbeSample, kSamplesPerSecond>& buffer) {
  Pass pass;
  for (ProbeSample& s : buffer) {
    // Samples are stored from index 0 without gaps, so the first clear flag marks the end of the
    // data.
    if (s.valid == 0) {
      break;
    }
    std::int64_t d = 0;
    if constexpr (kForward) {
      d = static_cast<std::int64_t>(s.bNanoseconds) - s.aNanoseconds - s.correction;
    } else {
      d = static_cast<std::int64_t>(s.aNanoseconds) - s.bNanoseconds - s.correction;
    }
    // Forward expects b after a, backward a after b. With a = 100 s 999999000 ns and b = 101 s
    // 1000 ns, forward gives 1000 - 999999000 + 1000000000 = 2000 ns.
    const std::uint32_t later = kForward ? s.aSeconds + 1 : s.aSeconds - 1;
    const std::uint32_t earlier = kForward ? s.aSeconds - 1 : s.aSeconds + 1;
    if (s.bSeconds == later) {
      d += kNsPerSecond;
    } else if (s.bSeconds == earlier) {
      d -= kNsPerSecond;
    } else if (s.bSeconds != s.aSeconds) {
      // The loop goes on after a range error, so that the sample still counts in the packet rate
      // and the buffer ends up empty.
      pass.rangeError = true;
    }
    pass.sum += static_cast<std::int32_t>(d);
    // Clearing the flag here is what empties the buffer for its next turn.
    s.valid = 0;
    ++pass.count;
  }
  return pass;
}

// The mean of a pass (truncated toward zero, low 32 bits).
std::int32_t mean(const Pass& pass) { return static_cast<std::int32_t>(pass.sum / pass.count); }

}  // namespace

ProbeMeasurement::ProbeMeasurement(ProbeDaemonContext& ctx, ProbeClockItf& clock, ReportSink& report, AlarmSink& alarms)
    : ctx_(ctx), clock_(clock), report_(report), alarms_(alarms) {
  timeErrorThreshold_ = clock_.monitorThreshold;
}

// Both buffers are cleared, not just the active one, or old samples would surface after the next
// switch. The alarm state, the last summary and the primed flag stay as they are.
void ProbeMeasurement::resetSampleLists() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& kind : samples_) {
    for (Buffer& buffer : kind) {
      for (ProbeSample& s : buffer) {
        s.valid = 0;
      }
    }
  }
  count_[kSync] = 0;
  count_[kDelay] = 0;
  activeBuffer_ = 0;
  timeErrorThreshold_ = clock_.monitorThreshold;
}

void ProbeMeasurement::addSyncSample(std::uint32_t aSeconds, std::uint32_t aNanoseconds, std::uint32_t bSeconds,
                                     std::uint32_t bNanoseconds, std::int32_t correction) {
  addSample(kSync, ProbeSample{aSeconds, aNanoseconds, bSeconds, bNanoseconds, correction, 1});
}

void ProbeMeasurement::addDelaySample(std::uint32_t aSeconds, std::uint32_t aNanoseconds, std::uint32_t bSeconds,
                                      std::uint32_t bNanoseconds, std::int32_t correction) {
  addSample(kDelay, ProbeSample{aSeconds, aNanoseconds, bSeconds, bNanoseconds, correction, 1});
}

void ProbeMeasurement::addSample(Kind kind, const ProbeSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint16_t& count = count_[kind];
  // A full buffer keeps what it has; the new sample is dropped and each such drop is logged and
  // reported.
  if (count < kSamplesPerSecond) {
    samples_[kind][activeBuffer_][count] = sample;
    ++count;
    return;
  }
  const char* name = kind == kSync ? "Sync" : "Delay";
  plat::log_msg(LOG_ERR, "ERROR: Probe %s overrun, Count %d, \n", name, count);
  LineBuffer line;
  std::snprintf(line, sizeof line, "M,,,,,,,INFO: ERROR, Probe %s overrun, Count %d, \n", name, count);
  sendLine(line, summaryLinesWanted());
}

bool ProbeMeasurement::summaryLinesWanted() {
  return perPacketOutput() && (ctx_.forwardStarted != 0 || ctx_.backwardStarted != 0);
}

// The callers hold the mutex, so the report sink must not call back into a method that locks it.
// Debug printing ignores both the switches and standby.
void ProbeMeasurement::sendLine(std::string_view line, bool wanted) {
  if (wanted && ctx_.standby == 0) {
    report_.sendReportLine(line);
  }
  if (ctx_.debug) {
    std::printf("%.*s", static_cast<int>(line.size()), line.data());
  }
}

void ProbeMeasurement::probeSecondReport() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first second of the process was partial: it is not reported.
  if (primed_ == 0) {
    primed_ = 1;
    return;
  }
  Buffer& syncs = samples_[kSync][activeBuffer_];
  Buffer& delays = samples_[kDelay][activeBuffer_];
  ProbeSummary m;
  // Has to run before readBuffer, which clears the flag tested here.
  if (syncs[0].valid != 0) {
    m.seconds = syncs[0].aSeconds;
    m.nanoseconds = syncs[0].aNanoseconds;
  }
  const Pass forward = readBuffer<true>(syncs);
  const Pass backward = readBuffer<false>(delays);
  m.fPps = forward.count;
  m.bPps = backward.count;
  const bool forwardOk = forward.count > 0 && !forward.rangeError;
  // A range error in the Sync samples also disqualifies the Delay side.
  const bool backwardOk = backward.count > 0 && !backward.rangeError && !forward.rangeError;
  if (!forwardOk && ctx_.debug) {
    std::printf("M,,,,,,,INFO: ERROR. No valid Sync timestamps or time error is greater than a second!!!, \n");
  }
  if (!backwardOk && ctx_.debug) {
    std::printf("M,,,,,,,INFO: ERROR. No valid Delay timestamps or time is greater than a second!!!, \n");
  }
  if (forwardOk && backwardOk) {
    // Both counts are above zero here, which mean needs for its division.
    m.fMeas = mean(forward);
    m.bMeas = mean(backward);
    // Sum and difference are taken unsigned so that an overflow wraps instead of being undefined.
    m.rtd = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.fMeas) + static_cast<std::uint32_t>(m.bMeas));
    const auto difference =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(m.bMeas) - static_cast<std::uint32_t>(m.fMeas));
    // Half the difference of the two directions: 2000 forward and 1000 backward give -500. The
    // division truncates toward zero, so -3 becomes -1.
    m.tErr = difference / 2;
  } else {
    // The error value also feeds the alarm check below, so a second without usable samples raises
    // the alarm at any threshold up to that value.
    m.fMeas = m.bMeas = m.rtd = m.tErr = kSummaryInError;
  }

  // One threshold raises and clears: no hysteresis.
  const std::uint32_t e = magnitude(m.tErr);
  // An event goes out on a change of state only; the raising one carries the magnitude, the
  // clearing one 0.
  if (timeErrorAlarm_ == 0 && e >= timeErrorThreshold_) {
    alarms_.sendEvent(kTimeErrorAlarm, ctx_.alarmInstance, 1, e);
    timeErrorAlarm_ = 1;
  }
  if (timeErrorAlarm_ != 0 && e < timeErrorThreshold_) {
    alarms_.sendEvent(kTimeErrorAlarm, ctx_.alarmInstance, 0, 0);
    timeErrorAlarm_ = 0;
  }
  m.alarm = timeErrorAlarm_ != 0;

  LineBuffer line;
  std::snprintf(line, sizeof line, "m,%010u,%09u,f_pps %d,b_pps %d,f_meas %i,b_meas %i,rtd %i,t_err %i,alarm %s \n",
                m.seconds, m.nanoseconds, m.fPps, m.bPps, m.fMeas, m.bMeas, m.rtd, m.tErr, m.alarm ? "y" : "n");
  sendLine(line, summaryLinesWanted());
  last_ = m;

  // The counts say where the next sample is written, the flags where reading stops; both must be
  // reset before the other buffer takes over.
  count_[kSync] = 0;
  count_[kDelay] = 0;
  activeBuffer_ = 1 - activeBuffer_;
}

ProbeSummary ProbeMeasurement::lastSummary() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

bool ProbeMeasurement::timeErrorAlarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeErrorAlarm_ != 0;
}

}  // namespace probe
