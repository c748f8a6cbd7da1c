// The daemon's debug console on "/tmp/udpScomDebugServer": an operator tool (enginecli) opens a
// session by sending any datagram; from then on the daemon's trace text goes to that tool and
// its command lines run in a small interpreter (CDebugBase) that lists the threads, shows the
// debug log, tests its own parser and hands a command to one thread's Debug operation. A line
// that begins with "quit" ends the session; a new client takes over by sending.
//
// The socket is created 0600: the console shows every trace of the daemon and reaches the link's
// internals, so only root's tools open it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "enginelink/debug_comm.h"
#include "enginelink/mem_loop.h"
#include "enginelink/thread.h"
#include "korv_local_udp.h"

namespace enginelink {

inline constexpr const char* kDebugServerPath = "/tmp/udpScomDebugServer";

// A console output over a datagram socket: each print is one datagram to the last sender.
class CLocalUdpComm : public CDebugComm, public CLocalUdp {
 public:
  static constexpr int kPrintMax = 2044;
  static constexpr int kInputMax = 256;

  // path: a file-system path (callers pass card paths).
  explicit CLocalUdpComm(const char* path) : CLocalUdp(path) {}
  int Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  // Waits until a datagram arrives and throws it away (up to 256 bytes). Also returns, with -1,
  // once the stop flag given is set.
  int WaitInput() override;

  // Binds with the socket file's mode set to mode (the console's 0600).
  int BindWithMode(unsigned mode);
  int Socket() const { return socket_; }
  const char* LastSender() const { return last_sender_; }
  void ForgetSender() { last_sender_[0] = '\0'; }
  void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

 private:
  const std::atomic<bool>* stop_ = nullptr;
};

// The console's interpreter: a line becomes at most 20 words; the first names the command, the
// others become typed arguments (integer, quoted string or neither).
class CDebugBase {
 public:
  static constexpr int kMaxTokens = 20;
  static constexpr int kLineMax = 256;
  static constexpr int kPageLines = 10;
  static constexpr int kTraceChunk = 256;

  static constexpr std::int32_t kCmdEnd = 0x4000;
  static constexpr std::int32_t kCmdTestParse = 0x4001;
  static constexpr std::int32_t kCmdHelp = 0x4002;
  static constexpr std::int32_t kCmdTrace = 0x4003;
  static constexpr std::int32_t kCmdAll = 0x4004;
  static constexpr std::int32_t kCmdOne = 0x4005;

  // log: the daemon's debug log that TRACE shows; threads: what ALL and ONE reach.
  CDebugBase(CMemLoop* log, const ThreadRegistry* threads);
  virtual ~CDebugBase() = default;
  CDebugBase(const CDebugBase&) = delete;
  CDebugBase& operator=(const CDebugBase&) = delete;

  virtual int Execute();
  virtual void Help();
  // The command's code, 0 when there is none of that name (case does not matter).
  virtual int Lookup(const char* word) const;
  // Parses at most 256 characters of text and runs the command; then prints the prompt.
  virtual void ProcessLine(const char* text, CDebugComm& out);

  // 1 and the value of an integer token, else -1.
  int GetInt(int token, std::int32_t& value) const;
  // The unquoted text of a string token (buffer of at least 257 bytes) and its length, else -1.
  int GetString(int token, char* buffer) const;

  int TokenCount() const { return tokenCount_; }
  const DebugToken& Token(int i) const { return tokens_[i]; }

 protected:
  // The command's code (above 0), 0 for an empty line, -1 for an unknown command.
  int Parse();
  void DumpLog();

  std::int32_t command_ = 0;
  DebugToken tokens_[kMaxTokens];
  std::int32_t tokenCount_ = 0;
  CDebugComm* out_ = nullptr;
  const char* prompt_ = "DEBUG> ";
  CMemLoop* log_;
  const ThreadRegistry* threads_;
  char line_[kLineMax + 1] = {};
};

// The console thread "DBGTHREAD": serves the console socket, runs the interpreter on each line
// and forwards the daemon's trace text to the session's client.
class CDebugThread : public CBaseThread {
 public:
  static constexpr int kOutputBytes = 4096;
  static constexpr int kDebugLogBytes = 8192;
  static constexpr int kInputStepMs = 2000;
  static constexpr int kReceiveWaitMs = 1000;
  static constexpr int kTimestampSeconds = 3600;

  // interpreter: the one to run (the thread owns it), or null for its own CDebugBase. Creates
  // the daemon's debug log when the runtime has none, and becomes the trace's console ring when
  // none is registered.
  CDebugThread(Runtime& runtime, std::unique_ptr<CDebugBase> interpreter = nullptr);
  ~CDebugThread() override;

  int ThreadMain() override;

  // One empty two-second wait: the idle clock moves on and, once an hour, a "TS: " line with the
  // local time goes into the debug log. Then the output is flushed.
  void IdleStep();
  // Sends what the output ring holds to the client in parts of up to 256 bytes, or drops it
  // when there is no session.
  void Flush();
  // The session's client path ("" without a session).
  std::string Client() const;
  CMemLoop& Output() { return output_; }

 private:
  void Serve();

  std::int32_t idleClock_ = 0;
  CLocalUdpComm comm_;
  std::unique_ptr<CDebugBase> interpreter_;
  std::unique_ptr<CMemLoop> ownLog_;
  CMemLoop output_{kOutputBytes};
  mutable CMutexThread clientLock_{"DebugClient"};
  char client_[CLocalUdp::kMaxPath + 1] = {};
  char lineBuffer_[CDebugBase::kLineMax + 1] = {};
  int collected_ = 0;
};

}  // namespace enginelink
