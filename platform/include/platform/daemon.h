// The shape every daemon of the card shares, built once.
//
// A daemon's main describes itself in a DaemonSpec (name, option letters, what the -d and -f
// options print, whether it must run as root, what it says when detaching fails, the signals it
// blocks before any thread starts) and hands its body to run_daemon:
//
//   int main(int argc, char** argv) {
//     plat::DaemonSpec dspec;
//     dspec.name = "paramd";
//     dspec.debug_banner = "Running in debug mode ... \n";
//     return plat::run_daemon(dspec, argc, argv, [](plat::Daemon& d) { return start_modules(d); });
//   }
//
// run_daemon parses the options, checks the user, detaches (unless -d or -f), sets up standard
// output and the debug copy of the log, blocks the listed signals and runs the body; the body's
// result is the process's exit status. The body starts the daemon's threads through the Daemon
// (real-time priority with the normal-scheduling fallback of platform/thread.h), decides when a
// signal starts the orderly stop (stop_on_signal) and waits for it.
//
// Threads that serve sockets run an EventLoop: one epoll wait over every descriptor, timers on
// the platform clock, and connections that are handed over once readable or closed at their own
// deadline, so a silent client costs only itself.
//
// A start-up failure of the body is its returned status. Every other specified process exit (status
// 1 of a server thread whose socket cannot be created, 255 of a dead port receiver, ...) goes
// through exit_process, which a test intercepts with a ScopedExitCatcher.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace plat {

// ---- process exit ------------------------------------------------------------------------------

// Ends the process with `status` (std::exit). While a ScopedExitCatcher is alive the status is
// recorded instead and the call returns: callers continue as on the failure path (return).
void exit_process(int status);

// In tests: catches every exit_process of any thread for its lifetime.
class ScopedExitCatcher {
 public:
  ScopedExitCatcher();
  ~ScopedExitCatcher();
  ScopedExitCatcher(const ScopedExitCatcher&) = delete;
  ScopedExitCatcher& operator=(const ScopedExitCatcher&) = delete;
  // The statuses asked for so far, oldest first.
  std::vector<int> statuses() const;
  // Waits (real time, at most timeout_ms) until an exit was asked for; its status, or -1.
  int wait_first(int timeout_ms) const;

  // Used by exit_process.
  void record(int status);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<int> statuses_;
};

// ---- the daemon's description and run ----------------------------------------------------------

// A start-up failure: a syslog line, a standard-error text (written as given), an exit status.
struct StartFailure {
  std::string log;
  std::string err;
  int status = 1;
};

struct DaemonSpec {
  std::string name;  // the daemon's name in the skeleton's own log lines and thread names
  // getopt letters. 'd' (debug: foreground, traces on standard output) and 'f' (foreground) are
  // the skeleton's; others go to on_option. An unknown letter is ignored.
  std::string options = "df";
  bool report_unknown_options = false;                         // let getopt complain on standard error
  std::function<void(int letter, const char* arg)> on_option;  // every letter, after d/f handled
  std::string debug_banner;                                    // printed (and flushed) when -d is read
  std::string foreground_banner;                               // printed (and flushed) when -f is read

  bool detach = true;         // false: never detaches (a daemon the start-up scripts put in the background)
  bool require_root = false;  // real user id 0, else root_failure
  StartFailure root_failure;
  StartFailure daemonize_failure;
  int log_priority = 167;  // priority of the skeleton's own log lines (LOG_LOCAL4 | LOG_DEBUG)

  bool debug_log_to_stdout = true;  // -d copies every log line to standard output
  // Blocked in the main thread before the body runs; every thread started later inherits it.
  std::vector<int> blocked_signals;
};

struct DaemonMode {
  bool debug = false;
  bool foreground = false;
};

// The running daemon: its mode, its stop flag and its threads. Created by run_daemon (tests build
// one directly to drive a body).
class Daemon {
 public:
  explicit Daemon(DaemonSpec dspec, DaemonMode mode = {});
  ~Daemon();  // puts the signals it handled back to their default action, sets the stop flag, joins its threads
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const DaemonSpec& dspec() const { return spec_; }
  const DaemonMode& mode() const { return mode_; }
  bool debug() const { return mode_.debug; }
  const std::string& program() const { return program_; }  // argv[0]
  void set_program(std::string p) { program_ = std::move(p); }

  // Stop flag: set by request_stop or a signal given to stop_on_signal; never cleared.
  bool stop_requested() const { return stop_.load(); }
  void request_stop();
  // Waits until the stop flag is set or card_ms (card time, scaled; -1: for ever) passed.
  bool wait_for_stop(int card_ms = -1);

  // From now on `signo` sets the stop flag. on_signal, when given, runs first on the skeleton's
  // signal thread (never inside the signal handler), so it may print, lock and sleep. Before this
  // call the signal keeps its default action. False when the handler could not be installed.
  bool stop_on_signal(int signo, std::function<void(int signo)> on_signal = {});

  // Starts a joinable thread (fifo_priority 0: normal scheduling; a refused real-time priority
  // falls back with one log line). False when it could not be created.
  bool start_thread(const std::string& name, int fifo_priority, std::function<void()> fn);
  // Waits for every thread started here, in start order.
  void join_threads();

  // Used by the signal thread.
  void on_signal(int signo);

 private:
  DaemonSpec spec_;
  DaemonMode mode_;
  std::string program_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, std::function<void(int)>> signal_actions_;
  std::vector<pthread_t> threads_;
};

// Reads the daemon description's options from argv (printing the banners); the mode they give.
DaemonMode parse_daemon_options(const DaemonSpec& dspec, int argc, char** argv);

// The whole start: options, root check, detaching (the parent exits with 0), standard output
// line-buffered in the foreground, the debug copy of the log, the blocked signals; then the body,
// whose result is returned as the exit status. A failed root check or detach returns its
// StartFailure status after writing its lines.
int run_daemon(const DaemonSpec& dspec, int argc, char** argv, const std::function<int(Daemon&)>& body);

// ---- the loop of a thread that serves sockets --------------------------------------------------

// One epoll wait over watched descriptors and timers. Handlers run on the thread that calls run();
// add, cancel, stop and wake may be called from any thread. Deadlines are card time on the
// platform clock; a test that moves a virtual clock calls wake() so the loop looks again.
class EventLoop {
 public:
  using Handler = std::function<void(std::uint32_t events)>;
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return epoll_.valid() && wake_.valid(); }

  // Watches a descriptor the caller owns (level-triggered `events`, EPOLLIN ...) until unwatch.
  bool watch(int fd, std::uint32_t events, Handler handler);
  void unwatch(int fd);

  // Takes a connection and waits for its first bytes: once readable it is handed to on_ready
  // (which then owns it); at its deadline, card_ms from now, it is handed to on_expired instead
  // (nullptr: closed). Either way the loop forgets it. False (connection closed) when it cannot
  // be watched.
  bool watch_once(UniqueFd conn, int card_ms, std::function<void(UniqueFd)> on_ready,
                  std::function<void(UniqueFd)> on_expired = nullptr);
  std::size_t pending_connections() const;
  // Gives up the waiting connection with the earliest deadline now (as if its deadline passed).
  void expire_earliest();

  // One-shot and periodic timers, card_ms of card time from now.
  TimerId after(int card_ms, std::function<void()> fn);
  TimerId every(int card_ms, std::function<void()> fn);
  void cancel(TimerId id);

  // Runs until stop(); returns at once when the loop could not be created.
  void run();
  // One wait of at most max_card_ms (-1: until something happens) and its handlers.
  void run_once(int max_card_ms);
  void stop();
  void wake();
  bool stopping() const { return stop_.load(); }

 private:
  struct Timer {
    std::int64_t due_ns;
    std::int64_t period_ns;  // 0: one-shot
    std::function<void()> fn;
  };
  struct Once {
    UniqueFd fd;
    std::int64_t due_ns = 0;
    std::function<void(UniqueFd)> on_ready;
    std::function<void(UniqueFd)> on_expired;
  };

  int wait_ms(int max_card_ms);
  void fire_due();

  UniqueFd epoll_;
  UniqueFd wake_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<Handler>> watched_;
  std::map<int, Once> once_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
};

}  // namespace plat
