/*
 * Turns the command line into one call of the redundancy library and echoes what it is doing.
 * run() prints the start of the line and picks a path by the number of words: one_word() for a
 * single command, arp() for a command with a port. The path chosen completes the line and supplies
 * the exit status.
 */
#include "hsbd_ctrl.h"

#include <cstring>

#include "korv_hsbd.h"

namespace hsbd_ctrl {
namespace {

constexpr const char* kHelp[] = {
    "hsbd_ctrl --help         :Show this menu",           "hsbd_ctrl status         :Show current status",
    "hsbd_ctrl switch         :Issue switchover command", "hsbd_ctrl disable        :Issue disable command",
    "hsbd_ctrl enable         :Issue enable command",     "hsbd_ctrl arp <port>     :Send arp (port: bond0|eth2|eth3)",
};

constexpr const char* kFailed = "failed. Try --help\n";

// A word matches a command on the command's first n characters, so longer words with that
// beginning are taken too.
bool starts(const char* word, const char* command, std::size_t n) { return std::strncmp(word, command, n) == 0; }

int one_word(const char* word, std::FILE* out) {
  if (starts(word, "--help", 6)) {
    std::fprintf(out, "--help ...\n");
    for (const char* line : kHelp) {
      std::fprintf(out, "%s\n", line);
    }
    return 0;
  }
  if (starts(word, "switch", 6)) {
    std::fprintf(out, "switch ...\n");
    return hsbd_switchover();
  }
  // Seven characters are compared: "disabled" passes, while "disabl" differs at its terminating
  // zero and is refused.
  if (starts(word, "disable", 7)) {
    std::fprintf(out, "disable ...\n");
    // Disable and enable are the same library call, told apart by 1 and 0.
    return hsbd_card_disable(1);
  }
  if (starts(word, "enable", 6)) {
    std::fprintf(out, "enable ...\n");
    return hsbd_card_disable(0);
  }
  if (starts(word, "status", 6)) {
    std::fprintf(out, "status ...\n");
    std::fflush(out);  // the library prints the block on standard output
    hsbd_show_status();
    return 0;
  }
  std::fprintf(out, "%s", kFailed);
  return 0;
}

int arp(const char* port, std::FILE* out) {
  struct Port {
    const char* word;
    const char* name;
    int iface;
  };
  // Four characters decide, so "bond" and "bond0" both select interface 1. The echo shows the
  // table's name and not the word typed.
  constexpr Port kPorts[] = {{"bond", "bond0", 1}, {"eth2", "eth2", 2}, {"eth3", "eth3", 3}};
  for (const Port& p : kPorts) {
    if (starts(port, p.word, 4)) {
      std::fprintf(out, "arp %s ...\n", p.name);
      return hsbd_gratuitous_arp(p.iface);
    }
  }
  // An unknown port still ends with 0, so the exit status does not tell it from a request that was
  // accepted.
  std::fprintf(out, "%s", kFailed);
  return 0;
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out) {
  std::fprintf(out, "Execute ");
  int rc = 0;
  // With no words, or with three or more, neither branch runs: the output stays at "Execute "
  // without a newline and the status is 0.
  if (argc == 2) {
    rc = one_word(argv[1], out);
  } else if (argc == 3) {
    if (starts(argv[1], "arp", 3)) {
      rc = arp(argv[2], out);
    } else {
      std::fprintf(out, "%s", kFailed);
    }
  }
  std::fflush(out);
  return rc;
}

}  // namespace hsbd_ctrl
