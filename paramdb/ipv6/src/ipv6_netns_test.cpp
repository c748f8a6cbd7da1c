// The recorded commands of an IPv6 port and of one of its VLANs, run with the real ip command in a
// network namespace of the test's own: they give the interfaces their addresses, the policy tables
// their routes and the source rules, so that traffic from each address really leaves through its
// own gateway; a re-apply takes the old routes and rule away first. The namespace has veths named
// as the card's port (eth2) and as a VLAN sub-interface of it (eth2.100; this kernel has no VLAN
// devices, so a veth carries the name). The thread that runs the commands also has a mount
// namespace of its own, in which the card root's routing-table name file (edited by the VLAN's
// table assignment) stands in for the system's, so ip knows the names cust2 and cust2.100.
// Both namespaces go with the thread, whatever the test's outcome.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipv6_fixture.h"
#include "kit/netns.h"
#include "kit/wait.h"

namespace paramdb::testing {
namespace {

constexpr const char* kSystemRtTables = "/etc/iproute2/rt_tables";

// Runs fn on a thread of its own in new network and mount namespaces, with the file rt_tables
// mounted over the system's routing-table name file: "" when it ran, else why it could not.
std::string in_private_network(const std::string& rt_tables, const std::function<void()>& fn) {
  std::string failed;
  std::thread([&] {
    if (::geteuid() != 0) {
      failed = "needs root for network and mount namespaces";
    } else if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      failed = std::string("namespaces not permitted: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(rt_tables.c_str(), kSystemRtTables, nullptr, MS_BIND, nullptr) != 0) {
      failed = std::string("cannot mount the routing-table names: ") + std::strerror(errno);
    } else {
      fn();
    }
  }).join();
  return failed;
}

// After "ip -6 addr add ADDRESS/PREFIX dev DEVICE": waits (bounded) until the address is no longer
// tentative. The kernel finishes even an address without duplicate detection from deferred work,
// which a busy machine runs late (and on a veth only once its peer's carrier is seen), and until
// then refuses a route naming it as source.
void wait_address_settled(const std::vector<std::string>& argv) {
  if (argv.size() != 7 || argv[1] != "-6" || argv[2] != "addr" || argv[3] != "add" || argv[5] != "dev") {
    return;
  }
  const std::string address = argv[4].substr(0, argv[4].find('/'));
  (void)kit::wait_until(
      [&] {
        const std::string tentative =
            plat::run_command({"ip", "-6", "addr", "show", "dev", argv[6], "tentative"}).output;
        return tentative.find(" " + address + "/") == std::string::npos;
      },
      10000);
}

// The recorded commands that ip runs, each run for real, in order: the texts of those that failed.
Lines run_ip_commands(const auto& recorded) {
  Lines failed;
  for (const auto& c : recorded) {
    if (c.argv.empty() || c.argv[0] != "ip") {
      continue;
    }
    if (!plat::run_command(c.argv).ok()) {
      failed.push_back(plat::command_text(c.argv));
    } else {
      wait_address_settled(c.argv);
    }
  }
  return failed;
}

std::string shown(std::vector<std::string> argv) { return plat::run_command(std::move(argv)).output; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Ipv6NetnsTest : public Ipv6Test {};

TEST_F(Ipv6NetnsTest, RecordedCommandsGiveAddressesTablesAndRules) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for network namespaces";
  }
  Ipv6Control control(db_, env());
  port_config(0, 0, kPortAddr, 64, kPortGw);
  fixed_row(0, 0, 0, 100, 5, kVlanAddr, 64, kVlanGw, 1);
  db_.state.own_slot = 0;
  ASSERT_EQ(control.istate_ipv6_no_vlan_single_port(0, 0, 1), 0);
  bool recreate = false;
  ASSERT_EQ(control.add_ipv6_vlan_iface("eth2", 0, 0, 0, recreate), 0);
  const auto first = runner_.calls();
  runner_.clear();
  // The port's address changes: the routes and rule of the first go before the new ones come.
  port_config(0, 0, "20010DB8000200000000000000000020", 64, "20010DB8000200000000000000000001");
  ASSERT_EQ(control.istate_change_ipv6_port_ip("eth2", 0, 0), 0);
  const auto second = runner_.calls();
  plat::set_runner(nullptr);

  struct Seen {
    std::string setup;
    Lines first, second;
    std::string addr, rules, cust2, vlan_table, main, via_port, via_vlan;
    std::string rules_after, cust2_after, addr_after, via_port_after;
  } seen;
  const std::string why = in_private_network(rt_tables_path(), [&] {
    seen.setup = kit::run_commands({
        {"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "far2"},
        {"ip", "link", "add", "eth2.100", "type", "veth", "peer", "name", "far100"},
        {"ip", "link", "set", "eth2", "up"},
        {"ip", "link", "set", "far2", "up"},
        {"ip", "link", "set", "eth2.100", "up"},
        {"ip", "link", "set", "far100", "up"},
    });
    if (!seen.setup.empty()) {
      return;
    }
    seen.first = run_ip_commands(first);
    seen.addr = shown({"ip", "-6", "addr", "show"});
    seen.rules = shown({"ip", "-6", "rule", "show"});
    seen.cust2 = shown({"ip", "-6", "route", "show", "table", "cust2"});
    seen.vlan_table = shown({"ip", "-6", "route", "show", "table", "cust2.100"});
    seen.main = shown({"ip", "-6", "route", "show"});
    seen.via_port = shown({"ip", "-6", "route", "get", "2001:db8:ff::1", "from", "2001:db8:1::10"});
    seen.via_vlan = shown({"ip", "-6", "route", "get", "2001:db8:ff::1", "from", "2001:db8:64::10"});
    seen.second = run_ip_commands(second);
    seen.addr_after = shown({"ip", "-6", "addr", "show", "dev", "eth2"});
    seen.rules_after = shown({"ip", "-6", "rule", "show"});
    seen.cust2_after = shown({"ip", "-6", "route", "show", "table", "cust2"});
    seen.via_port_after = shown({"ip", "-6", "route", "get", "2001:db8:ff::1", "from", "2001:db8:2::20"});
  });
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(seen.setup, "");
  // The main table holds one default route: the port's, added first; the VLAN's default is in its
  // own table only.
  EXPECT_EQ(seen.first, (Lines{"ip -6 route add default via 2001:db8:64::1 dev eth2.100"}));
  EXPECT_TRUE(has(seen.addr, "inet6 2001:db8:1::10/64 scope global")) << seen.addr;
  EXPECT_TRUE(has(seen.addr, "inet6 2001:db8:64::10/64 scope global")) << seen.addr;
  EXPECT_TRUE(has(seen.rules, "from 2001:db8:1::10 lookup cust2")) << seen.rules;
  EXPECT_TRUE(has(seen.rules, "from 2001:db8:64::10 lookup cust2.100")) << seen.rules;
  EXPECT_TRUE(has(seen.cust2, "2001:db8:1::/64 dev eth2")) << seen.cust2;
  EXPECT_TRUE(has(seen.cust2, "src 2001:db8:1::10")) << seen.cust2;
  EXPECT_TRUE(has(seen.cust2, "default via 2001:db8:1::1 dev eth2")) << seen.cust2;
  EXPECT_TRUE(has(seen.vlan_table, "default via 2001:db8:64::1 dev eth2.100")) << seen.vlan_table;
  EXPECT_TRUE(has(seen.main, "default via 2001:db8:1::1 dev eth2")) << seen.main;
  // Traffic from each address leaves through its own interface and gateway.
  EXPECT_TRUE(has(seen.via_port, "via 2001:db8:1::1 dev eth2 table cust2")) << seen.via_port;
  EXPECT_TRUE(has(seen.via_vlan, "via 2001:db8:64::1 dev eth2.100 table cust2.100")) << seen.via_vlan;

  EXPECT_EQ(seen.second, Lines{});
  EXPECT_FALSE(has(seen.rules_after, "from 2001:db8:1::10 lookup")) << seen.rules_after;
  EXPECT_TRUE(has(seen.rules_after, "from 2001:db8:2::20 lookup cust2")) << seen.rules_after;
  EXPECT_TRUE(has(seen.rules_after, "from 2001:db8:64::10 lookup cust2.100")) << seen.rules_after;
  EXPECT_FALSE(has(seen.cust2_after, "2001:db8:1::")) << seen.cust2_after;
  EXPECT_TRUE(has(seen.cust2_after, "default via 2001:db8:2::1 dev eth2")) << seen.cust2_after;
  // The old address stays on the interface; only its routes and rule went.
  EXPECT_TRUE(has(seen.addr_after, "inet6 2001:db8:1::10/64")) << seen.addr_after;
  EXPECT_TRUE(has(seen.addr_after, "inet6 2001:db8:2::20/64")) << seen.addr_after;
  EXPECT_TRUE(has(seen.via_port_after, "via 2001:db8:2::1 dev eth2 table cust2")) << seen.via_port_after;
}

}  // namespace
}  // namespace paramdb::testing
