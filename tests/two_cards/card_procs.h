// Helpers of the end-to-end tests that run simulated cards as programs (started, waited for and
// stopped through the test kit): paramcli as a program, the alarm stand-in's state of a card,
// and the network namespaces of a chassis that give each card its inter-card interfaces.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/program.h"

namespace two_cards {

// paramcli against the card at root: one command line, what it printed after the prompt.
inline std::string paramcli(const std::string& root, const std::string& command) {
  const std::string out = kit::run_program({kit::program("paramcli")}, {{"CARD_ROOT", root}}, command + "\nx\n").output;
  // The answer follows the first prompt after the menu.
  const std::size_t p = out.find("> ");
  return p == std::string::npos ? out : out.substr(p + 2);
}

// The value of a parameter as paramcli prints it, or nullopt when it printed no value.
inline std::optional<long> get_param(const std::string& root, int id, int i1 = 0, int i2 = 0, int i3 = 0) {
  const std::string out = paramcli(root, "2 " + std::to_string(id) + " " + std::to_string(i1) + " " +
                                             std::to_string(i2) + " " + std::to_string(i3));
  const std::string tag = "Param is: ";
  const std::size_t p = out.find(tag);
  if (p == std::string::npos) {
    return std::nullopt;
  }
  return std::strtol(out.c_str() + p + tag.size(), nullptr, 10);
}

// Whether an alarm is raised on the card (the alarm stand-in's state file: "ID INSTANCE VALUE").
inline bool alarm_raised(const std::string& root, int id) {
  std::istringstream in(kit::read_file(root + "/tmp/.alarm_state"));
  int a = 0;
  int inst = 0;
  long value = 0;
  while (in >> a >> inst >> value) {
    if (a == id) {
      return true;
    }
  }
  return false;
}

// Lines of the alarm stand-in's log for an alarm: "event ID INSTANCE STATE VALUE RESULT PID -".
inline int alarm_calls(const std::string& root, int id, int state) {
  std::istringstream in(kit::read_file(root + "/tmp/.alarm_log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    int a = -1;
    int inst = -1;
    int st = -1;
    if (f >> kind >> a >> inst >> st && kind == "event" && a == id && st == state) {
      ++n;
    }
  }
  return n;
}

// The chassis network: a namespace per card (the management card and the two I/O cards) joined
// in the triangle of the inter-card links by veth pairs named as the cards' interfaces:
//
//   management eth0 - IOC1 eth0,   management eth1 - IOC2 eth0,   IOC1 eth1 - IOC2 eth1
//
// The interfaces get no addresses here: each card's card-communication daemon gives them their
// addresses and brings them up (its interface stand-ins act inside these namespaces only). The
// namespaces, named after the test process, go with the object, also when a test fails; those
// of a test process that was killed before it could remove them go when the next one starts.
// Only root can make them; usable() says whether they exist.
class ChassisNetworks {
 public:
  explicit ChassisNetworks(const std::string& tag = std::to_string(::getpid())) {
    for (int c = 0; c < 3; ++c) {
      ns_[c] = std::string("tc") + "MAB"[c] + tag;
    }
    if (::geteuid() != 0) {
      return;
    }
    remove_orphans();
    ok_ = true;
    for (int c = 0; c < 3 && ok_; ++c) {
      made_[c] = ip({"netns", "add", ns_[c]}) == 0;
      ok_ = made_[c] && ip({"-n", ns_[c], "link", "set", "lo", "up"}) == 0;
    }
    const struct {
      int a;
      const char* a_if;
      int b;
      const char* b_if;
    } links[] = {{0, "eth0", 1, "eth0"}, {0, "eth1", 2, "eth0"}, {1, "eth1", 2, "eth1"}};
    for (const auto& l : links) {
      ok_ = ok_ &&
            ip({"-n", ns_[l.a], "link", "add", l.a_if, "type", "veth", "peer", "name", l.b_if, "netns", ns_[l.b]}) == 0;
    }
  }
  ~ChassisNetworks() {
    for (int c = 0; c < 3; ++c) {
      if (made_[c]) {
        ip({"netns", "del", ns_[c]});
      }
    }
  }
  ChassisNetworks(const ChassisNetworks&) = delete;
  ChassisNetworks& operator=(const ChassisNetworks&) = delete;

  bool usable() const { return ok_; }
  // The command prefix that runs a program in the namespace of card 0 (management), 1 or 2.
  std::vector<std::string> prefix(int card) const { return {"/usr/bin/env", "ip", "netns", "exec", ns_[card]}; }

 private:
  // One ip command (no shell); its exit status.
  static int ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return kit::run_program(std::move(args)).exit_code;
  }

  // Namespaces of this kind whose test process no longer runs.
  static void remove_orphans() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 4 || name.compare(0, 2, "tc") != 0 || std::string("MAB").find(name[2]) == std::string::npos ||
          name.find_first_not_of("0123456789", 3) != std::string::npos) {
        continue;
      }
      const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + 3, nullptr, 10));
      if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
        ip({"netns", "del", name});
      }
    }
  }

  std::string ns_[3];
  bool made_[3] = {false, false, false};
  bool ok_ = false;
};

}  // namespace two_cards
