// enginelinkd as a whole: CSPtpMain builds every thread of the daemon and runs its start. It
// waits for the link to the timing engine, reads the engine's running program version, loads the
// engine's program "/active/appl/rte.dld" (up to three tries), tells the engine to start a program
// it downloaded, and reports the outcome as alarm 19 (instance 1: program not loaded, the daemon
// then exits 1; instance 2: the start command failed). With the flag file "/pst/deb_inter_comm_flag"
// each step also appends a word to the trail "/pst/.inter_comm_log".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "enginelink/console.h"
#include "enginelink/manager.h"
#include "enginelink/route.h"
#include "enginelink/runtime.h"
#include "enginelink/tunnel.h"

namespace enginelink {

inline constexpr const char* kEngineProgramPath = "/active/appl/rte.dld";
inline constexpr const char* kTrailFlagPath = "/pst/deb_inter_comm_flag";
inline constexpr const char* kTrailPath = "/pst/.inter_comm_log";
inline constexpr const char* kSerialDevice = "/dev/ttyS1";
inline constexpr int kReceiverPriority = 60;
inline constexpr int kRoutePriority = 58;
inline constexpr std::uint32_t kProgramAlarmInstance = 1;
inline constexpr std::uint32_t kStartAlarmInstance = 2;

// What the daemon reaches outside itself: the alarm library, and the FPGA device and parameter
// daemon that the engine's notices reach. main builds the card's; tests give their own.
struct EngineLinkEnv {
  AlarmSink* alarm = nullptr;
  NoticeTargets* notices = nullptr;
};

class CSPtpMain {
 public:
  // Builds the threads in the order that gives their registry indexes: the link manager
  // ("sptpManager", 0) and its receiver (1), the console (2), the tunnel (3), the route thread (4).
  CSPtpMain(Runtime& runtime, const EngineLinkEnv& env);
  virtual ~CSPtpMain();
  CSPtpMain(const CSPtpMain&) = delete;
  CSPtpMain& operator=(const CSPtpMain&) = delete;

  int Init() { return 1; }
  // Starts the threads and runs the start sequence; then waits until stop is set (on the card,
  // never). 1 when the engine's program could not be loaded (the process exits with it), else 0.
  int Run(const std::atomic<bool>& stop);
  // Ends the threads (an orderly exit of tests and of a stopped daemon).
  void Stop();

  CSPtpManager* Manager() const { return manager_.get(); }
  CSPtpLink* Link() const { return link_; }
  CRouteThread* Route() const { return route_.get(); }

 private:
  // Appends a word to the trail when the flag file exists.
  static void Trail(const char* word);
  // Sleeps card_ms in steps that look at stop; false when stop was set.
  bool Sleep(int card_ms, const std::atomic<bool>& stop);
  void Alarm(std::uint32_t instance, std::uint32_t state);

  Runtime& runtime_;
  EngineLinkEnv env_;
  std::unique_ptr<CSPtpManager> manager_;
  std::unique_ptr<CDebugThread> debug_;
  CSPtpLink* link_ = nullptr;
  std::unique_ptr<CTunnelThread> tunnel_;
  std::unique_ptr<CRouteThread> route_;
  bool started_ = false;
};

}  // namespace enginelink
