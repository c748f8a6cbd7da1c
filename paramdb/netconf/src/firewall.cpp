/*
 * Expands constant tables of script arguments and module names into argument vectors and runs them
 * one after another through the platform's command runner. The two rule lists share one loop, and
 * the module list has its own. Ipv6Support chains the modules and the IPv6 rules under a mutex and
 * publishes completion through an atomic flag.
 */
#include "paramdb/firewall.h"

#include <array>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/log.h"

namespace paramdb {

namespace {

// The rule arguments after the script's name, in order; the IPv4 list alone starts the filter.
constexpr std::array<const char*, 8> kRulesV4 = {"start",  "restart", "accept eth0", "accept eth1",
                                                 "-A ptp", "-A ntp",  "-A icmp",     "-A igmp"};
constexpr std::array<const char*, 7> kRulesV6 = {"restart", "accept eth0", "accept eth1", "-A ptp",
                                                 "-A ntp",  "-A icmp",     "-A igmp"};

// Both ip6t_HL and ip6t_hl are loaded.
constexpr std::array<const char*, 20> kIpv6Modules = {
    "ipv6",      "sit",         "ip6_tables",      "nf_conntrack_ipv6", "ip6t_LOG",
    "ip6t_HL",   "ip6t_ah",     "ip6t_rt",         "ip6t_frag",         "ip6t_ipv6header",
    "ip6t_hl",   "ip6t_REJECT", "ip6table_filter", "ip6table_raw",      "ip6table_mangle",
    "ip6_queue", "ip6t_hbh",    "ip6t_owner",      "ip6t_eui64",        "xt_hashlimit"};

// A script's argument text as its argument vector.
std::vector<std::string> words(const char* program, const char* args) {
  std::vector<std::string> argv{program};
  std::string w;
  // The terminator is handled inside the body so that the last word is pushed too: "accept eth0"
  // gives program, "accept", "eth0". Empty words are dropped, so repeated spaces add no blank
  // argument.
  for (const char* p = args;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!w.empty()) {
        argv.push_back(w);
        w.clear();
      }
      if (*p == '\0') {
        break;
      }
    } else {
      w += *p;
    }
  }
  return argv;
}

template <std::size_t N>
int run_rules(const char* program, const std::array<const char*, N>& rules) {
  int status = 0;
  for (const char* r : rules) {
    // Overwritten on each pass: a failed "restart" followed by a successful "-A igmp" still gives
    // 0.
    status = plat::run_command(words(program, r)).ok() ? 0 : -1;
  }
  return status;
}

}  // namespace

int apply_firewall_rules(int family) {
  return family == 0 ? run_rules("firewall_ipv4", kRulesV4) : run_rules("firewall_ipv6", kRulesV6);
}

int load_ipv6_modules() {
  int status = plat::run_command({"depmod", "-a"}).ok() ? 0 : -1;
  for (const char* m : kIpv6Modules) {
    status = plat::run_command({"modprobe", m}).ok() ? 0 : -1;
  }
  return status;
}

int Ipv6Support::load_ipv6_support(int request) {
  // Checked before locking, so requests after the load never wait on the mutex; a request of 0
  // before it returns 0.
  if (loaded_.load() || request < 1) {
    return is_ipv6_support_loaded();
  }
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (loaded_.load()) {
    return 1;  // another thread loaded it meanwhile
  }
  plat::log_msg(plat::kLogLocal4Debug, "***load ipv6 module");
  (void)load_ipv6_modules();
  plat::sleep_ms(1000);
  const int status = apply_firewall_rules(1);
  // Set only after the rules have run, because the unlocked check above trusts it, and set
  // whatever the status: a -1 is returned once, later requests get 1.
  loaded_ = true;
  return status;
}

}  // namespace paramdb
