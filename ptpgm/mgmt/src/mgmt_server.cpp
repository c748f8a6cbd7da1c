// The management thread: socket, event loop, one request per connection, reply, post-action.
#include "ptpgm/mgmt_server.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/accept_requests.h"
#include "platform/clock.h"
#include "platform/daemon.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/unix_socket.h"
#include "ptpgm/api.h"
#include "ptpgm/daemon_links.h"
#include "ptpgm/startup_module.h"
#include "svc/error_line.h"

namespace ptpgm {

namespace {

constexpr int kBacklog = 5;
constexpr int kIdleMs = 50;
constexpr int kWakeAttempts = 100;
// Only root drives the grandmaster: the socket is the owner's alone.
constexpr mode_t kSocketMode = 0600;

}  // namespace

MgmtServer::MgmtServer(PTP2_ApiState& api, ClientList& clients, MgmtLinks links)
    : api_(api), clients_(clients), links_(std::move(links)) {}

std::string MgmtServer::socketPath() const { return "/tmp/.gmbase" + std::to_string(api_.shell.ethIface); }

void MgmtServer::resetThreadCounters() {
  api_.shell.dispatcherLoops = 0;
  api_.shell.timerLoops = 0;
  for (const LoopCounter* counter : {&links_.clientMacLoops, &links_.receiveLoops}) {
    if (counter->clear) {
      counter->clear();
    }
  }
}

void MgmtServer::run() {
  GmShellState& shell = api_.shell;
  std::memset(buffer_, 0, sizeof buffer_);
  plat::UniqueFd listener = plat::unix_listen(socketPath(), kBacklog, kSocketMode);
  if (!listener) {
    svc::logErrorLine("PTP: socket failed on createManagementSocket");
    svc::logErrorLine("Failed to create management socket, abort");
    return;
  }
  resetThreadCounters();
  clients_.init();

  plat::EventLoop loop;
  if (!loop.ok()) {
    svc::logErrorLine("Failed to create management socket, abort");
    clients_.destroy();
    return;
  }
  bool accepting = false;
  bool looking = false;
  std::function<void()> gate;
  // A request may stop ticks (a state transfer) and the shutdown's wake-up is a request: the
  // gate looks after each one.
  const auto onListener =
      plat::accept_requests(loop, listener.get(), kConnectionDeadlineMs, nullptr, [this, &gate](plat::UniqueFd conn) {
        serve(conn.get());
        gate();
      });
  // Accept only while ticks are enabled; while they are not, look again every 50 ms. Stop with
  // the stop flag.
  gate = [&] {
    if (shell.stopping()) {
      loop.stop();
      return;
    }
    const bool want = PTP2_Api_isTickEnabled(&api_) != 0;
    if (want && !accepting) {
      accepting = loop.watch(listener.get(), EPOLLIN, onListener);
    } else if (!want && accepting) {
      loop.unwatch(listener.get());
      accepting = false;
    }
    if (!accepting && !looking) {
      looking = true;
      (void)loop.after(kIdleMs, [&] {
        looking = false;
        gate();
      });
    }
  };
  gate();
  // A role change to active re-reads the static clients from the parameter daemon. That runs
  // beside the server: the parameter daemon may at that moment be running an action that calls
  // this daemon (time valid, system mode), and it answers the reads only after that action, so
  // done on this thread both would wait for each other for good.
  plat::JoinableThread refresher;
  {
    std::lock_guard<std::mutex> lock(refreshMutex_);
    refreshStop_ = false;
    refreshRequests_ = 0;
  }
  refresherRunning_ = refresher.start("mgmt_refresh", [this] { refreshLoop(); });
  serving_ = true;
  // A stop that came before the server served found nobody to wake.
  if (shell.stopping()) {
    loop.stop();
  }
  loop.run();
  serving_ = false;
  {
    std::lock_guard<std::mutex> lock(refreshMutex_);
    refreshStop_ = true;
  }
  refreshCv_.notify_all();
  refresher.join();
  refresherRunning_ = false;

  clients_.destroy();
}

void MgmtServer::refreshLoop() {
  std::unique_lock<std::mutex> lock(refreshMutex_);
  for (;;) {
    refreshCv_.wait(lock, [this] { return refreshStop_ || refreshRequests_ > 0; });
    if (refreshStop_) {
      return;
    }
    refreshRequests_ = 0;
    lock.unlock();
    postAction(3);
    lock.lock();
  }
}

void MgmtServer::queueRefresh() {
  {
    std::lock_guard<std::mutex> lock(refreshMutex_);
    ++refreshRequests_;
  }
  refreshCv_.notify_one();
}

void MgmtServer::serve(int conn) {
  std::span<std::uint8_t, kMgmtPacketMax> buf(buffer_);
  const ssize_t n = ::recv(conn, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(kMgmtHeader)) {
    plat::log_msg(LOG_ERR, "Received incomplete packet from socket");
    return;
  }
  const int result = handle(buf, static_cast<std::size_t>(n));
  if (result > 0) {
    std::uint16_t length = static_cast<std::uint16_t>((buf[6] << 8) | buf[7]);
    if (length > kMgmtPayloadMax) {
      length = kMgmtPayloadMax;
    }
    if (!plat::send_all(conn, buf.first(kMgmtHeader + length))) {
      plat::log_msg(LOG_ERR, "Failed to send CMD: %d to ptp client", (buf[0] << 8) | buf[1]);
    }
  }
  // The caller closes the connection when this returns; the post-action follows.
  ::shutdown(conn, SHUT_RDWR);
  if (result == 3 && refresherRunning_) {
    queueRefresh();
    return;
  }
  postAction(result);
}

void MgmtServer::postAction(int result) {
  switch (result) {
    case 3:
      clients_.refresh(1, false);
      if (links_.startup != nullptr) {
        (void)links_.startup->PostParam_addClients(0);
        clients_.refresh(0, links_.startup->state().refreshPending.load() != 0);
      }
      break;
    case 4:
      wakeDispatcher(api_.shell);
      plat::sleep_ms(1);
      break;
    case 5:
      wakeDispatcher(api_.shell);
      plat::sleep_ms(1000);
      break;
    default:
      break;
  }
}

int MgmtServer::wake() {
  if (!serving_.load()) {
    return 0;
  }
  plat::UniqueFd fd = plat::unix_connect(socketPath(), kWakeAttempts);
  if (!fd) {
    plat::log_msg(LOG_ERR, "Failed to connect to socket");
    std::fprintf(stderr, "Failed to connect to socket \n");
    return -1;
  }
  const std::uint8_t zeros[kMgmtHeader] = {};
  (void)plat::send_all(fd.get(), zeros);
  return 0;
}

}  // namespace ptpgm
