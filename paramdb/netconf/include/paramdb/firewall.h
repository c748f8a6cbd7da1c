// The card's packet filter and the kernel's IPv6 support: system commands of the operating system
// image (the firewall scripts, depmod and modprobe) run in a fixed order through the command
// runner. No status stops a list: a missing script or module is passed over.
//
// paramd's start-up applies the IPv4 rules and then loads the IPv6 support; the supervision loop
// and the extended-mode action ask for the IPv6 support again. Only the first request loads
// anything: the modules, a pause of 1 s, the IPv6 rules. The loaded flag lives in the daemon's
// Ipv6Support object; a request made while another thread loads waits for that load to end and
// then finds the support loaded, so the modules and rules are never loaded twice.
#pragma once

#include <atomic>
#include <mutex>

namespace paramdb {

// The rules of one family (0 IPv4, anything else IPv6): 0 when the last command succeeded, -1.
int apply_firewall_rules(int family);
// "depmod -a" and the module list: 0 when the last command succeeded, -1.
int load_ipv6_modules();

class Ipv6Support {
 public:
  // Once per daemon, for a request of at least 1: logs "***load ipv6 module", loads the modules,
  // pauses 1 s, applies the IPv6 rules and sets the loaded flag; the status of the last firewall
  // command. Otherwise nothing is run and the flag (0 or 1) is returned.
  int load_ipv6_support(int request);
  // 1 once the support has been loaded, else 0.
  int is_ipv6_support_loaded() const { return loaded_.load() ? 1 : 0; }

 private:
  std::mutex load_mutex_;
  std::atomic<bool> loaded_{false};
};

}  // namespace paramdb
