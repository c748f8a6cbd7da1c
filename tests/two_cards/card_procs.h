// Helpers of the end-to-end tests that run simulated cards as programs (started, waited for and
// stopped through the test kit): paramcli as a program, the alarm stand-in's state of a card,
// and network namespaces that give each card its inter-card interfaces.
#pragma once

#include <unistd.h>

#include <cstdlib>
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

// Two network namespaces joined by two veth pairs named as the card's inter-card links (eth0 and
// eth1), with the chassis network's addresses: the first card .21 / .41, the second .22 / .42.
// Only root can make them; usable() says whether they exist.
class CardNetworks {
 public:
  explicit CardNetworks(const std::string& tag) : a_("tcA" + tag), b_("tcB" + tag) {
    if (::geteuid() != 0 || ip({"netns", "add", a_}) != 0) {
      return;
    }
    if (ip({"netns", "add", b_}) != 0) {
      ip({"netns", "del", a_});
      return;
    }
    ok_ = true;
    const char* nets[2][3] = {{"eth0", "172.16.250.21/24", "172.16.250.22/24"},
                              {"eth1", "172.16.250.41/24", "172.16.250.42/24"}};
    for (const auto& n : nets) {
      ok_ = ok_ && ip({"link", "add", n[0], "netns", a_, "type", "veth", "peer", "name", n[0], "netns", b_}) == 0;
      ok_ = ok_ && ip({"-n", a_, "addr", "add", n[1], "dev", n[0]}) == 0;
      ok_ = ok_ && ip({"-n", b_, "addr", "add", n[2], "dev", n[0]}) == 0;
      ok_ = ok_ && ip({"-n", a_, "link", "set", n[0], "up"}) == 0;
      ok_ = ok_ && ip({"-n", b_, "link", "set", n[0], "up"}) == 0;
    }
  }
  ~CardNetworks() {
    ip({"netns", "del", a_});
    ip({"netns", "del", b_});
  }
  CardNetworks(const CardNetworks&) = delete;
  CardNetworks& operator=(const CardNetworks&) = delete;

  bool usable() const { return ok_; }
  // The command prefix that runs a program in the namespace of card 1 or 2.
  std::vector<std::string> prefix(int card) const {
    if (!ok_) {
      return {};
    }
    return {"/usr/bin/env", "ip", "netns", "exec", card == 1 ? a_ : b_};
  }

 private:
  // One ip command (no shell); its exit status.
  static int ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return kit::run_program(std::move(args)).exit_code;
  }

  std::string a_;
  std::string b_;
  bool ok_ = false;
};

}  // namespace two_cards
