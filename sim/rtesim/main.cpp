// rtesim: the timing engine of a simulated card.
//
//   rtesim [ID=VALUE ...]     as its link daemon shows it to the card's programs: it serves
//                             "/tmp/udpScomServer" below CARD_ROOT and answers parameter reads and
//                             writes from a value table (every value 0 until written, ID=VALUE
//                             sets one at index 0, 0), so that the parameter daemon's supervision
//                             loop sees an engine that answers
//   rtesim --engine [VERSION] as the link daemon sees it: the engine on the far side of the card's
//                             serial port "/dev/ttyS1" (a pseudo-terminal), driven and faulted
//                             through "/tmp/.rtesim_ctl" (sim/rtesim/include/rtesim/pty_engine.h),
//                             running program version VERSION ("5.3.21"; 0.0.0 when not given)
//   rtesim --make-image PATH VERSION [BYTES]
//                             writes a program file of that version (100000 bytes unless given) to
//                             PATH and its digest to PATH.sha256, then ends
//
// Prints "ready" once it is up and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/enginelinkd.h"
#include "rtesim/image.h"
#include "rtesim/pty_engine.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts

  if (argc >= 4 && argc <= 5 && std::strcmp(argv[1], "--make-image") == 0) {
    const auto version = rtesim::ParseVersionText(argv[3]);
    char* end = nullptr;
    const unsigned long bytes = argc == 5 ? std::strtoul(argv[4], &end, 10) : rtesim::kDefaultImageBytes;
    if (!version || (argc == 5 && (*end != '\0' || bytes > 64UL * 1024 * 1024))) {
      std::fprintf(stderr, "usage: rtesim --make-image PATH MAJOR.MINOR.PATCH [BYTES]\n");
      return 2;
    }
    return rtesim::WriteImageWithDigest(argv[2], rtesim::MakeProgramImage(*version, bytes)) ? 0 : 1;
  }
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--engine") == 0) {
    const auto version = argc == 3 ? rtesim::ParseVersionText(argv[2]) : std::optional<std::uint32_t>(0);
    if (!version) {
      std::fprintf(stderr, "usage: rtesim --engine [MAJOR.MINOR.PATCH]\n");
      return 2;
    }
    rtesim::PtyEngine engine(*version);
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
