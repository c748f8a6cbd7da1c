/*
 * Relays between the terminal and a daemon's local datagram socket in one poll loop. Typed
 * characters gather in a line buffer that is sent at a line end, when it grows too long or after a
 * quiet wait, while received datagrams are printed at once. Terminal mode and blocking state are
 * changed before the loop and put back after it, so each way out of the loop must reach the
 * closing steps.
 */
#include "session.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "enginelink/util.h"
#include "korv_local_udp.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace enginetools {
namespace {

constexpr int kWaitMs = 1000;
// Counted in waits of kWaitMs: 86400 quiet seconds in a row make one day.
constexpr int kIdleWaits = 86400;
constexpr std::size_t kLineSend = 255;  // a longer line goes out as it is
constexpr int kDatagramMax = 1024;
constexpr char kCtrlD = 0x04;  // raw mode delivers Ctrl-D as it is

// Only the first four characters count, in either case: "Exit now" ends the session, "exi" does
// not.
bool endsSession(const std::string& line) {
  return line.size() >= 4 && (strncasecmp(line.c_str(), "exit", 4) == 0 || strncasecmp(line.c_str(), "quit", 4) == 0);
}

// The session's socket, waited on together with the keyboard.
class SessionSocket : public CLocalUdp {
 public:
  using CLocalUdp::CLocalUdp;
  int Fd() const { return socket_; }
};

}  // namespace

int RunSession(const SessionConfig& config) {
  // The process id keeps the socket names of sessions running side by side apart.
  const std::string own = plat::card_path(config.clientPrefix + std::to_string(::getpid()));
  const std::string server = plat::card_path(config.serverPath);
  SessionSocket socket(own.c_str());
  if (socket.Bind() != CLocalUdp::kBound) {
    std::fprintf(stderr, "Binding Local UDP failed\n");
    return -1;
  }
  enginelink::TermSettings term;
  term.SaveTermSetting(STDIN_FILENO);
  term.SetRawTerm(STDIN_FILENO);
  enginelink::SetNonBlocking(STDIN_FILENO);
  // Both descriptors must be non-blocking, because the loops below read each until nothing is
  // left.
  enginelink::SetNonBlocking(socket.Fd());

  std::printf("%s\n", config.banner.c_str());
  std::fflush(stdout);
  socket.SendTo("\n", 1, server.c_str());

  std::string line;
  bool done = false;
  // A line beginning with exit or quit ends the session unsent; any other goes out as it is.
  auto sendLine = [&] {
    if (endsSession(line)) {
      done = true;
      return;
    }
    socket.SendTo(line.data(), static_cast<int>(line.size()), server.c_str());
    line.clear();
  };
  int idle = 0;
  while (!done) {
    pollfd fds[2] = {{socket.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int rc = ::poll(fds, 2, plat::scaled_ms(kWaitMs));
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "Internal error\n");
      break;
    }
    bool activity = false;
    if ((fds[0].revents & POLLIN) != 0) {
      char buf[kDatagramMax];
      int n = 0;
      while ((n = socket.RecvFrom(buf, kDatagramMax, nullptr)) > 0) {
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
      }
      std::fflush(stdout);
      activity = true;
    }
    // A closed pipe may report only a hang-up; the read then returns 0 and ends the session.
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      bool endOfInput = false;
      char c = 0;
      ssize_t got = 0;
      while (!done && (got = ::read(STDIN_FILENO, &c, 1)) == 1) {
        if (c == kCtrlD) {
          endOfInput = true;
          break;
        }
        activity = true;
        std::fputc(c, stdout);
        std::fflush(stdout);
        line.push_back(c);
        if (c == '\n' || c == '\r' || line.size() > kLineSend) {
          sendLine();
        }
      }
      // With no more keys waiting, got is -1 and the session goes on; only 0 means the end of
      // input.
      if (got == 0 || endOfInput) {
        std::printf("End of debug session\n");
        break;
      }
    }
    if (activity) {
      idle = 0;
    } else {
      if (++idle >= kIdleWaits) {
        break;
      }
      if (!line.empty()) {
        sendLine();  // a partial line goes out after a quiet second
      }
    }
  }
  // The typed exit or quit was held back by sendLine, so this is what tells the daemon, on every
  // way out of the loop.
  socket.SendTo("quit\n", 5, server.c_str());
  plat::sleep_ms(1000);
  // The non-blocking flag belongs to the open terminal, which the calling shell may share, so it
  // must not outlive the tool.
  if (enginelink::SetBlocking(STDIN_FILENO) != 1 && config.reportBlockFailure) {
    std::printf("Make stdin block failed\n");
  }
  term.RecoverTermSetting(STDIN_FILENO);
  std::fflush(stdout);
  return 0;
}

}  // namespace enginetools
