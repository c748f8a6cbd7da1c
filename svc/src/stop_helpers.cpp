/*
 * Carries a stop request through the program: the signal handler sets a shared flag, and a thread
 * function polls that flag and returns once it is set. A separate client call connects to the
 * management server's local socket and sends it eight zero bytes.
 */
#include "svc/stop_helpers.h"

#include "svc/error_line.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace svc {

namespace {

constexpr int kStopPollMs = 500;
constexpr int kWakeAttempts = 100;
constexpr std::size_t kWakeBytes = 8;

int wakeFailure(const char* text) {
  logErrorLine(text, " \n");
  return -1;
}

}  // namespace

void stopSignalHandler(int signo, bool debug, StopFlag& stop) {
  if (debug) {
    if (signo == SIGTERM) {
      std::fputs("Received SIGTERM signal. Exiting....", stdout);
    } else {
      std::printf("Received Unknown signal: %d !!! Exiting....\n", signo);
    }
    std::fflush(stdout);
  }
  stop = 1;
}

// The handler keeps a reference to stop, so the flag must outlive the registration; debug is
// copied.
bool installStopSignalHandler(plat::Daemon& daemon, bool debug, StopFlag& stop) {
  return daemon.stop_on_signal(SIGTERM, [debug, &stop](int signo) { stopSignalHandler(signo, debug, stop); });
}

int stopWaitThread(const StopFlag& stop) {
  while (stop.load() == 0) {
    // A set flag is noticed up to 500 ms late.
    plat::sleep_ms(kStopPollMs);
  }
  return 0;
}

int wakeManagementServer(std::string_view socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!plat::card_path_into(socketPath, addr.sun_path, sizeof addr.sun_path)) {
    return wakeFailure("Failed to connect to socket");
  }
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return wakeFailure("Failed to create socket");
  }
  bool connected = false;
  // The attempts follow each other without a pause.
  for (int attempt = 0; attempt < kWakeAttempts && !connected; ++attempt) {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!connected) {
    return wakeFailure("Failed to connect to socket");
  }
  // The send result is dropped, so 0 means connected, not delivered.
  const std::uint8_t zeros[kWakeBytes] = {};
  (void)plat::send_all(fd.get(), zeros);
  return 0;
}

}  // namespace svc
