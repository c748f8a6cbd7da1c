// fake_cardlinkd: the fake card-communication daemon as a program, for end-to-end tests.
//
//   fake_cardlinkd --card ID=ROOT [--card ID=ROOT ...] [--down A-B ...] [--probes ID]
//
// Starts the daemon of each card (0 management card, 1 IOC1, 2 IOC2) below its root, bridged
// to the others; --down marks the channel between two cards down; --probes serves the probe
// sockets on that card. Prints "ready" once every socket is up and runs until SIGTERM or
// SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/cardlinkd.h"

namespace {

bool parse_card_id(const char* s, std::uint8_t& out) {
  if (s[0] < '0' || s[0] > '2') {
    return false;
  }
  out = static_cast<std::uint8_t>(s[0] - '0');
  return true;
}

int usage(const char* prog) {
  std::fprintf(stderr, "usage: %s --card ID=ROOT [--card ID=ROOT ...] [--down A-B ...] [--probes ID]\n", prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  fake::CardLinkBridge bridge;
  int cards = 0;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) {
      return usage(argv[0]);
    }
    const char* val = argv[++i];
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    if (opt == "--card" && parse_card_id(val, a) && val[1] == '=') {
      if (bridge.add_card(a, val + 2) == nullptr) {
        std::fprintf(stderr, "cannot serve card %d below %s\n", a, val + 2);
        return 1;
      }
      ++cards;
    } else if (opt == "--down" && parse_card_id(val, a) && val[1] == '-' && parse_card_id(val + 2, b)) {
      bridge.set_link(a, b, false);
    } else if (opt == "--probes" && parse_card_id(val, a) && bridge.card(a) != nullptr) {
      if (!bridge.card(a)->serve_probes()) {
        std::fprintf(stderr, "cannot serve the probe sockets of card %d\n", a);
        return 1;
      }
    } else {
      return usage(argv[0]);
    }
  }
  if (cards == 0) {
    return usage(argv[0]);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  bridge.stop();
  return 0;
}
