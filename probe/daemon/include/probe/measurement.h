// The probe's measurement: the Sync and Delay sample lists of the current second, filled by the
// receive handlers, and the per-second summary that the timer thread runs. The summary gives
// the forward and backward mean delays, the round-trip delay and the time error in one "m,"
// line to the management card, and raises and clears the probe time-error alarm (82) at one
// threshold. It also holds the two console switches of the per-packet lines, which are all a
// build without the per-second summary keeps (RecordSwitches).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "probe/clock_itf.h"
#include "probe/env.h"
#include "probe/startup.h"

namespace probe {

inline constexpr std::uint32_t kTimeErrorAlarm = 82;
// Samples of one kind kept per second; further ones are overruns.
inline constexpr std::size_t kSamplesPerSecond = 256;
// The four values of a summary whose second had no valid sample or a sample out of range.
inline constexpr std::int32_t kSummaryInError = 1000000000;

// One entry of a sample list: t1 and t2 of a Sync, t4 and t3 of a Delay_Resp.
struct ProbeSample {
  std::uint32_t aSeconds = 0;
  std::uint32_t aNanoseconds = 0;
  std::uint32_t bSeconds = 0;
  std::uint32_t bNanoseconds = 0;
  std::int32_t correction = 0;
  std::uint8_t valid = 0;
};

// What one summary computed (also what its "m," line shows).
struct ProbeSummary {
  std::uint32_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::int32_t fPps = 0;
  std::int32_t bPps = 0;
  std::int32_t fMeas = 0;
  std::int32_t bMeas = 0;
  std::int32_t rtd = 0;
  std::int32_t tErr = 0;
  bool alarm = false;
};

// The two console switches of the per-packet lines. Without the per-second summary this is the
// whole measurement: it keeps no samples, and the handlers of such a build give it none.
class RecordSwitches : public Measurement {
 public:
  RecordSwitches() = default;
  RecordSwitches(const RecordSwitches&) = delete;
  RecordSwitches& operator=(const RecordSwitches&) = delete;

  void togglePerPacketOutput() override { perPacketOutput_ = !perPacketOutput_.load(); }
  void toggleRecordFormat() override { recordFormat_ = !recordFormat_.load(); }
  bool perPacketOutput() override { return perPacketOutput_; }
  bool recordFormat() override { return recordFormat_; }
  void resetSampleLists() override {}
  void addSyncSample(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t) override {}
  void addDelaySample(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t) override {}
  void probeSecondReport() override {}

 private:
  // Plain flags, toggled on the dispatcher and read by every thread.
  std::atomic<bool> perPacketOutput_{true};
  std::atomic<bool> recordFormat_{true};
};

class ProbeMeasurement final : public RecordSwitches {
 public:
  ProbeMeasurement(ProbeDaemonContext& ctx, ProbeClockItf& clock, ReportSink& report, AlarmSink& alarms);

  void resetSampleLists() override;
  void addSyncSample(std::uint32_t aSeconds, std::uint32_t aNanoseconds, std::uint32_t bSeconds,
                     std::uint32_t bNanoseconds, std::int32_t correction) override;
  void addDelaySample(std::uint32_t aSeconds, std::uint32_t aNanoseconds, std::uint32_t bSeconds,
                      std::uint32_t bNanoseconds, std::int32_t correction) override;
  // The per-second summary: the first call of the process only primes.
  void probeSecondReport() override;

  // The last summary's figures (tests and the console).
  ProbeSummary lastSummary();
  bool timeErrorAlarm();

 private:
  enum Kind { kSync = 0, kDelay = 1 };
  using Buffer = std::array<ProbeSample, kSamplesPerSecond>;

  void addSample(Kind kind, const ProbeSample& sample);
  // The "m," and overrun lines go out only with the per-packet output on and a started switch.
  bool summaryLinesWanted();
  void sendLine(std::string_view line, bool wanted);

  ProbeDaemonContext& ctx_;
  ProbeClockItf& clock_;
  ReportSink& report_;
  AlarmSink& alarms_;

  std::mutex mutex_;
  // [kind][buffer]
  Buffer samples_[2][2] = {};
  std::uint16_t count_[2] = {0, 0};
  std::uint32_t activeBuffer_ = 0;
  std::uint8_t timeErrorAlarm_ = 0;
  std::uint8_t primed_ = 0;
  std::uint32_t timeErrorThreshold_ = 100;
  ProbeSummary last_{};
};

}  // namespace probe
