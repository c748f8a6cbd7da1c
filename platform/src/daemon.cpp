/*
 * Runs a process as a daemon: it reads the options, detaches if asked, hands control to a body,
 * and gives that body threads, a stop flag and an event loop. A stop signal travels from the
 * handler through a pipe to one signal thread, which calls the owning Daemon; that runs the action
 * and then sets the flag its waiters sleep on. The event loop serves descriptors, connections
 * waiting for their first bytes, and timers, one round at a time. Its maps are guarded by a mutex,
 * and callbacks run with that mutex released, so they may call back into the loop.
 */
#include "platform/daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/accept_requests.h"
#include "platform/clock.h"
#include "platform/daemonize.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace plat {

// ---- process exit ------------------------------------------------------------------------------

namespace {

// Atomic because a thread may end the process while another installs or removes the catcher.
std::atomic<ScopedExitCatcher*> exit_catcher{nullptr};

}  // namespace

// While a catcher is installed this returns to its caller, so code after the call does run;
// without one it does not return.
void exit_process(int status) {
  if (ScopedExitCatcher* c = exit_catcher.load()) {
    c->record(status);
    return;
  }
  std::exit(status);
}

ScopedExitCatcher::ScopedExitCatcher() { exit_catcher.store(this); }
ScopedExitCatcher::~ScopedExitCatcher() { exit_catcher.store(nullptr); }

void ScopedExitCatcher::record(int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
  }
  cv_.notify_all();
}

std::vector<int> ScopedExitCatcher::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

// Gives the status recorded first, even if more have followed, or -1 when none arrives in time.
// The wait is in real milliseconds, unlike Daemon::wait_for_stop(), which scales its time.
int ScopedExitCatcher::wait_first(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !statuses_.empty(); })) {
    return -1;
  }
  return statuses_.front();
}

// ---- signals -------------------------------------------------------------------------------------
//
// The handler only writes the signal number into a pipe; one thread of the process reads it and
// tells the daemon that asked for the signal. The pipe and the thread live as long as the process.

namespace {

// Process-wide state behind the signal thread, guarded by its mutex. A signal number has one owner
// at a time; a later registration for the same number replaces the earlier one.
struct SignalRoute {
  std::mutex mutex;
  std::map<int, Daemon*> owners;
  int pipe_write = -1;
  bool started = false;
};

SignalRoute& signal_route() {
  static SignalRoute* r = new SignalRoute;  // never destroyed: the signal thread may outlive main
  return *r;
}

// A copy of the pipe's write end for the handler, which must not take a mutex or run the first-use
// setup of signal_route().
std::atomic<int> signal_pipe_write{-1};

extern "C" void on_stop_signal(int signo) {
  // The handler can interrupt code that is about to read errno, and write() may change it.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(signal_pipe_write.load(), &b, 1);
  errno = saved;
}

// The route mutex stays locked while the daemon's action runs, so ~Daemon() cannot get past its
// own lock while the action is still using the object. For the same reason an action must not call
// stop_on_signal() or destroy a Daemon: both lock this mutex, which is not recursive.
void signal_thread(int read_fd) {
  for (;;) {
    unsigned char b = 0;
    const ssize_t got = ::read(read_fd, &b, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got != 1) {
      return;
    }
    SignalRoute& r = signal_route();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.owners.find(b);
    if (it != r.owners.end()) {
      it->second->on_signal(b);
    }
  }
}

// Creates the pipe and starts the thread once; false when either failed.
bool ensure_signal_thread(SignalRoute& r) {
  if (r.started) {
    return true;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return false;
  }
  const int read_fd = p[0];
  // Nothing is stored in the route until the thread has started, so after a failure both ends are
  // closed and a later call can try again.
  if (!start_thread("signals", 0, [read_fd] { signal_thread(read_fd); })) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  r.pipe_write = p[1];
  signal_pipe_write.store(p[1]);
  r.started = true;
  return true;
}

}  // namespace

// ---- the daemon ----------------------------------------------------------------------------------

Daemon::Daemon(DaemonSpec dspec, DaemonMode mode) : spec_(std::move(dspec)), mode_(mode), program_(spec_.name) {}

// The order matters. The signals are given up first, so that the signal thread no longer finds
// this object; then the stop flag is set, and only then are the threads joined. A thread that
// ignores the stop flag keeps the destructor waiting.
Daemon::~Daemon() {
  {
    SignalRoute& r = signal_route();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.owners.begin(); it != r.owners.end();) {
      if (it->second == this) {
        ::signal(it->first, SIG_DFL);
        it = r.owners.erase(it);
      } else {
        ++it;
      }
    }
  }
  request_stop();
  join_threads();
}

void Daemon::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex although it is atomic: otherwise a waiter could test the flag, miss the
    // notification and then go to sleep.
    stop_.store(true);
  }
  cv_.notify_all();
}

// A negative time waits without limit; any other is card time, scaled to real time. The result
// says whether a stop was requested, so false means the time ran out.
bool Daemon::wait_for_stop(int card_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (card_ms < 0) {
    cv_.wait(lock, [&] { return stop_.load(); });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(scaled_ms(card_ms)), [&] { return stop_.load(); });
}

// The action and the owner are stored before the handler is installed, so the first signal already
// finds both. Locks are taken in the order route mutex, then mutex_, the same order the signal
// thread follows through on_signal().
bool Daemon::stop_on_signal(int signo, std::function<void(int)> on_signal) {
  SignalRoute& r = signal_route();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!ensure_signal_thread(r)) {
    return false;
  }
  {
    std::lock_guard<std::mutex> own(mutex_);
    signal_actions_[signo] = std::move(on_signal);
  }
  r.owners[signo] = this;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Lets system calls that can be restarted carry on after the handler instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  return ::sigaction(signo, &sa, nullptr) == 0;
}

// Copies the action out so that it runs without mutex_ and may itself use methods that lock it.
// The stop flag is set last: whoever wakes from wait_for_stop() because of this signal can rely on
// the action having finished.
void Daemon::on_signal(int signo) {
  std::function<void(int)> action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = signal_actions_.find(signo);
    if (it != signal_actions_.end()) {
      action = it->second;
    }
  }
  if (action) {
    action(signo);
  }
  request_stop();
}

bool Daemon::start_thread(const std::string& name, int fifo_priority, std::function<void()> fn) {
  pthread_t tid{};
  if (!plat::start_thread(name, fifo_priority, std::move(fn), false, &tid)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.push_back(tid);
  return true;
}

// Swapping the list out means that each thread is joined once and that a second call finds nothing
// to do. The joins run without mutex_, because the threads being waited for may need it in
// wait_for_stop().
void Daemon::join_threads() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (pthread_t t : threads) {
    pthread_join(t, nullptr);
  }
}

// ---- options and run -----------------------------------------------------------------------------

namespace {

void print_flushed(const std::string& text) {
  if (!text.empty()) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
}

// Either text may be empty and is then left out. The status is returned, not passed to exit, so
// the caller of run_daemon() decides how to end.
int fail_start(const DaemonSpec& dspec, const StartFailure& f) {
  if (!f.log.empty()) {
    log_text(dspec.log_priority, f.log);
  }
  if (!f.err.empty()) {
    std::fputs(f.err.c_str(), stderr);
    std::fflush(stderr);
  }
  return f.status;
}

}  // namespace

// Banners appear in the order of the options, so "-fd" prints the foreground banner first. The
// letters d and f set the mode and still go on to on_option; unknown options and missing arguments
// do not.
DaemonMode parse_daemon_options(const DaemonSpec& dspec, int argc, char** argv) {
  DaemonMode mode;
  opterr = dspec.report_unknown_options ? 1 : 0;
  optind = 0;  // a full rescan (glibc also forgets a half-read option group)
  int c = 0;
  while ((c = getopt(argc, argv, dspec.options.c_str())) != -1) {
    if (c == 'd') {
      mode.debug = true;
      print_flushed(dspec.debug_banner);
    } else if (c == 'f') {
      mode.foreground = true;
      print_flushed(dspec.foreground_banner);
    } else if (c == '?' || c == ':') {
      continue;
    }
    if (dspec.on_option) {
      dspec.on_option(c, optarg);
    }
  }
  std::fflush(stdout);
  return mode;
}

// The options come first because they decide whether to detach. The root check precedes
// daemonize(), so its message goes to the standard error the program was started with. The Daemon
// is built after detaching, and the body's result becomes the return value.
int run_daemon(const DaemonSpec& dspec, int argc, char** argv, const std::function<int(Daemon&)>& body) {
  const DaemonMode mode = parse_daemon_options(dspec, argc, argv);
  if (dspec.require_root && ::getuid() != 0) {
    return fail_start(dspec, dspec.root_failure);
  }
  if (dspec.detach && !mode.debug && !mode.foreground) {
    if (daemonize() != 0) {
      return fail_start(dspec, dspec.daemonize_failure);
    }
  } else {
    // Whoever watches a foreground daemon sees each line as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
  }
  set_log_stdout(mode.debug && dspec.debug_log_to_stdout);
  // A new thread inherits the signal mask of the one that creates it, so blocking here, before the
  // body starts any threads, covers those too.
  if (!dspec.blocked_signals.empty()) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : dspec.blocked_signals) {
      sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  Daemon daemon(dspec, mode);
  if (argc > 0 && argv[0] != nullptr) {
    daemon.set_program(argv[0]);
  }
  return body(daemon);
}

// ---- event loop ----------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kWakeKey = 0;
// Limits one round, not the number of descriptors: those left over are still ready and are
// reported by a later wait.
constexpr int kMaxEvents = 64;

std::int64_t now_ns() { return clock().now_ns(); }

// Widened before the multiplication, since 3000 ms is already 3,000,000,000 ns and too large for a
// 32-bit int.
std::int64_t card_ns(int card_ms) { return static_cast<std::int64_t>(card_ms) * 1000000; }

}  // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (ok()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
      wake_.reset();
    }
  }
}

EventLoop::~EventLoop() = default;

// Keys: a watched descriptor's key is its number + 1 (the wake descriptor is 0); a connection
// waiting once is keyed the same way, as only one entry exists per open descriptor.
bool EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
  if (!ok() || fd < 0) {
    return false;
  }
  // Held over both the registration and the map entry. run_once() looks up handlers under the same
  // mutex, so an event that arrives at once still finds its handler.
  std::lock_guard<std::mutex> lock(mutex_);
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<std::uint64_t>(fd) + 1;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return false;
  }
  // Shared so that run_once() can keep the handler alive while it runs, even if it unwatches
  // itself.
  watched_[fd] = std::make_shared<Handler>(std::move(handler));
  return true;
}

// The descriptor stays the caller's to close. Unwatch it before closing: a reused number would
// otherwise meet the old entry in watched_.
void EventLoop::unwatch(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watched_.erase(fd) != 0) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  }
}

// Takes ownership of the connection, also when it returns false. Exactly one of three things ends
// the wait: the first readiness, the deadline, or expire_earliest(). Each removes the entry before
// its callback gets the connection.
bool EventLoop::watch_once(UniqueFd conn, int card_ms, std::function<void(UniqueFd)> on_ready,
                           std::function<void(UniqueFd)> on_expired) {
  if (!ok() || !conn) {
    return false;
  }
  const int fd = conn.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    epoll_event ev{};
    // A peer that hangs up without sending also counts as ready, so on_ready must expect an end of
    // stream.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(fd) + 1;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return false;
    }
    once_[fd] = Once{std::move(conn), now_ns() + card_ns(card_ms), std::move(on_ready), std::move(on_expired)};
  }
  // The loop may be asleep with a timeout worked out before this deadline existed; waking it makes
  // it work out a new one.
  wake();
  return true;
}

// Builds a handler that accepts one connection per call; with a level-triggered listener, further
// ones are reported in later rounds. It refers to the loop by reference, so the loop must outlive
// it. An admitted peer gets card_ms to send its first bytes before serve is called.
EventLoop::Handler accept_requests(EventLoop& loop, int listener, int card_ms, std::function<bool(int)> allowed,
                                   std::function<void(UniqueFd)> serve, std::string log_prefix) {
  return [&loop, listener, card_ms, allowed = std::move(allowed), serve = std::move(serve),
          prefix = std::move(log_prefix)](std::uint32_t) {
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      // The peer may be gone before the accept, which is no error worth logging on a non-blocking
      // listener.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_msg(LOG_ERR, "%sUnable to accept incoming connection", prefix.c_str());
      }
      return;
    }
    if (allowed && !allowed(conn.get())) {
      log_msg(LOG_ERR, "%sRefused management connection of another user", prefix.c_str());
      return;
    }
    (void)loop.watch_once(std::move(conn), card_ms, serve);
  };
}

std::size_t EventLoop::pending_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return once_.size();
}

// Makes room by ending the wait that is closest to its deadline, and does nothing when none is
// pending. The entry is moved out under the lock and its callback runs after the lock is released.
void EventLoop::expire_earliest() {
  Once o;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto earliest = once_.end();
    for (auto it = once_.begin(); it != once_.end(); ++it) {
      if (earliest == once_.end() || it->second.due_ns < earliest->second.due_ns) {
        earliest = it;
      }
    }
    if (earliest == once_.end()) {
      return;
    }
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, earliest->first, nullptr);
    o = std::move(earliest->second);
    once_.erase(earliest);
  }
  if (o.on_expired) {
    o.on_expired(std::move(o.fd));
  }
}

EventLoop::TimerId EventLoop::after(int card_ms, std::function<void()> fn) {
  TimerId id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_timer_++;
    timers_[id] = Timer{now_ns() + card_ns(card_ms), 0, std::move(fn)};
  }
  wake();
  return id;
}

EventLoop::TimerId EventLoop::every(int card_ms, std::function<void()> fn) {
  TimerId id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_timer_++;
    // At least 1 ms, because fire_due() takes a period of 0 to mean a timer that fires once.
    const std::int64_t period = card_ns(card_ms > 0 ? card_ms : 1);
    timers_[id] = Timer{now_ns() + period, period, std::move(fn)};
  }
  wake();
  return id;
}

void EventLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.erase(id);
}

void EventLoop::run() {
  // The flag is tested before the first round, so a stop() that comes before run() is not lost.
  while (ok() && !stop_.load()) {
    run_once(-1);
  }
}

void EventLoop::stop() {
  // Set before the wake, so that the woken loop sees it.
  stop_.store(true);
  wake();
}

// The eventfd keeps its count until it is read, so a wake sent just before epoll_wait() still ends
// that wait.
void EventLoop::wake() {
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

// Real milliseconds to wait: up to the next deadline (card time, scaled), at most max_card_ms.
int EventLoop::wait_ms(int max_card_ms) {
  // -1 stands for no deadline at all; if the caller sets no limit either, the wait is endless.
  std::int64_t next = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, t] : timers_) {
      next = next < 0 ? t.due_ns : std::min(next, t.due_ns);
    }
    for (const auto& [fd, o] : once_) {
      next = next < 0 ? o.due_ns : std::min(next, o.due_ns);
    }
  }
  std::int64_t card_ms = max_card_ms;
  if (next >= 0) {
    const std::int64_t left_ns = next - now_ns();
    // Rounded up, so that the loop does not wake just before the deadline and spin: 1,500,001 ns
    // left gives 2 ms. A deadline already past gives 0.
    const std::int64_t left_ms = left_ns <= 0 ? 0 : (left_ns + 999999) / 1000000;
    card_ms = card_ms < 0 ? left_ms : std::min(card_ms, left_ms);
  }
  if (card_ms < 0) {
    return -1;
  }
  return scaled_ms(static_cast<int>(std::min<std::int64_t>(card_ms, 1 << 30)));
}

// One round: wait, serve what is ready, then fire what is due. If the wait fails or is
// interrupted, n is not positive and only the due work is done.
void EventLoop::run_once(int max_card_ms) {
  if (!ok()) {
    return;
  }
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, wait_ms(max_card_ms));
  for (int i = 0; i < n; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      continue;
    }
    const int fd = static_cast<int>(key - 1);
    std::unique_lock<std::mutex> lock(mutex_);
    auto once = once_.find(fd);
    if (once != once_.end()) {
      // The entry leaves the map and epoll before the callback, which then owns the connection and
      // may register the same descriptor again.
      Once o = std::move(once->second);
      once_.erase(once);
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      lock.unlock();
      if (o.on_ready) {
        o.on_ready(std::move(o.fd));
      }
      continue;
    }
    auto w = watched_.find(fd);
    if (w == watched_.end()) {
      continue;  // unwatched by an earlier handler of this round
    }
    std::shared_ptr<Handler> h = w->second;
    // Released first, because handlers call watch(), unwatch() and watch_once(), which lock it.
    lock.unlock();
    (*h)(events[i].events);
  }
  fire_due();
}

// Works in two steps: collects what is due under the lock, then calls it without the lock. Timers
// run first, by deadline, and expired connections follow.
void EventLoop::fire_due() {
  const std::int64_t now = now_ns();
  std::vector<std::pair<std::int64_t, std::function<void()>>> due_timers;
  std::vector<Once> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      Timer& t = it->second;
      if (t.due_ns > now) {
        ++it;
        continue;
      }
      due_timers.emplace_back(t.due_ns, t.fn);
      if (t.period_ns > 0) {
        // Missed periods collapse into one call: with a period of 20, due at 20 and looked at when
        // the time is 70, the timer fires once and is next due at 80.
        while (t.due_ns <= now) {
          t.due_ns += t.period_ns;
        }
        ++it;
      } else {
        it = timers_.erase(it);
      }
    }
    for (auto it = once_.begin(); it != once_.end();) {
      if (it->second.due_ns > now) {
        ++it;
        continue;
      }
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->first, nullptr);
      expired.push_back(std::move(it->second));
      it = once_.erase(it);
    }
  }
  std::stable_sort(due_timers.begin(), due_timers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [due, fn] : due_timers) {
    fn();
  }
  for (Once& o : expired) {
    if (o.on_expired) {
      o.on_expired(std::move(o.fd));
    }
  }
}

}  // namespace plat
