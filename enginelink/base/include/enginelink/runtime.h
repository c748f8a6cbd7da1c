// What the threads and links of one enginelinkd share: the registry of its threads, its trace
// output, the registry of its links and the alarm library. The daemon's main owns one; each test
// builds its own, so no test depends on another's threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "enginelink/thread.h"
#include "enginelink/trace.h"
#include "svc/alarm_sink.h"

namespace enginelink {

class CSPtpLink;

// The alarm library (svc/alarm_sink.h). Callers hold no lock around it and ignore its result.
using AlarmSink = svc::AlarmSink;

struct Runtime {
  static constexpr int kMaxLinks = 2;

  explicit Runtime(AlarmSink* alarmSink = nullptr) : alarm(alarmSink) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Ends the message loops, the receiver loops and the start barrier at their next look (the
  // card's daemon never stops its threads; tests and an orderly exit do).
  void RequestStop();
  bool Stopping() const { return stopping.load(); }

  ThreadRegistry threads;
  Trace trace;
  AlarmSink* alarm;
  CSPtpLink* links[kMaxLinks] = {};
  std::atomic<int> linkCount{0};
  std::atomic<bool> stopping{false};
};

}  // namespace enginelink
