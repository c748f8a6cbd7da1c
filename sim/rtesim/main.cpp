// rtesim: the timing engine of a simulated card.
//
//   rtesim --engine [VERSION [ID=VALUE ...]]
//                             the engine on the far side of the card's serial port "/dev/ttyS1" (a
//                             pseudo-terminal) as the link daemon enginelinkd sees it, driven and
//                             faulted through "/tmp/.rtesim_ctl" (sim/rtesim/include/rtesim/
//                             pty_engine.h), running program version VERSION ("5.3.21"; 0.0.0 when
//                             not given); ID=VALUE sets an engine value at index 0, 0 (every value
//                             0 until set)
//   rtesim --make-image PATH VERSION [BYTES]
//                             writes a program file of that version (100000 bytes unless given) to
//                             PATH and its digest to PATH.sha256, then ends
//
// Prints "ready" once it is up and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtesim/image.h"
#include "rtesim/pty_engine.h"

namespace {

constexpr const char* kUsage =
    "usage: rtesim --engine [MAJOR.MINOR.PATCH [ID=VALUE ...]] | rtesim --make-image PATH MAJOR.MINOR.PATCH [BYTES]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && argc <= 5 && std::strcmp(argv[1], "--make-image") == 0) {
    const auto version = rtesim::ParseVersionText(argv[3]);
    char* end = nullptr;
    const unsigned long bytes = argc == 5 ? std::strtoul(argv[4], &end, 10) : rtesim::kDefaultImageBytes;
    if (!version || (argc == 5 && (*end != '\0' || bytes > 64UL * 1024 * 1024))) {
      return usage();
    }
    return rtesim::WriteImageWithDigest(argv[2], rtesim::MakeProgramImage(*version, bytes)) ? 0 : 1;
  }
  if (argc < 2 || std::strcmp(argv[1], "--engine") != 0) {
    return usage();
  }
  const auto version = argc >= 3 ? rtesim::ParseVersionText(argv[2]) : std::optional<std::uint32_t>(0);
  if (!version) {
    return usage();
  }
  std::vector<std::string> values;
  for (int i = 3; i < argc; ++i) {
    char* end = nullptr;
    const long id = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '=' || id < 0 || id > 65535) {
      return usage();
    }
    const char* text = end + 1;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0') {
      return usage();
    }
    values.push_back("value " + std::to_string(id) + " 0 0 " + std::to_string(value));
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the engine's thread starts

  rtesim::PtyEngine engine(*version);
  for (const std::string& v : values) {
    engine.Command(v);
  }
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
