// rtesim: the timing engine of a simulated card.
//
//   rtesim [ID=VALUE ...]     as its link daemon shows it to the card's programs: it serves
//                             "/tmp/udpScomServer" below CARD_ROOT and answers parameter reads and
//                             writes from a value table (every value 0 until written, ID=VALUE
//                             sets one at index 0, 0), so that the parameter daemon's supervision
//                             loop sees an engine that answers
//   rtesim --engine           as the link daemon sees it: the engine on the far side of the card's
//                             serial port "/dev/ttyS1" (a pseudo-terminal), driven and faulted
//                             through "/tmp/.rtesim_ctl" (sim/rtesim/include/rtesim/pty_engine.h)
//
// Prints "ready" once it is up and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/enginelinkd.h"
#include "rtesim/pty_engine.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts

  if (argc == 2 && std::strcmp(argv[1], "--engine") == 0) {
    rtesim::PtyEngine engine;
    if (!engine.Open() || !engine.Start()) {
      std::fprintf(stderr, "rtesim: cannot open the engine's pseudo-terminal and control socket below the card root\n");
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    engine.Stop();
    return 0;
  }

  fakes::FakeEngineLinkd engine;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const long id = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '=' || id < 0 || id > 32767) {
      std::fprintf(stderr, "usage: rtesim [ID=VALUE ...] | rtesim --engine\n");
      return 2;
    }
    const char* text = end + 1;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0') {
      std::fprintf(stderr, "usage: rtesim [ID=VALUE ...] | rtesim --engine\n");
      return 2;
    }
    engine.set_value(static_cast<std::int16_t>(id), 0, 0, static_cast<std::uint32_t>(value));
  }
  if (!engine.start()) {
    std::fprintf(stderr, "rtesim: cannot serve /tmp/udpScomServer below the card root\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  engine.stop();
  return 0;
}
