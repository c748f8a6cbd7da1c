/*
 * Drives the link, IGMP, address-set and ping acts directly with a value and checks the result
 * code together with the exact trace of commands and kernel requests each act causes. Settings
 * that an act reads from the database are put there first, by row number. The tests that loop over
 * a table of cases clear the recorded state before each one, so a trace holds that case's steps
 * alone. An empty expected trace stands for a refusal or for an act that leaves the card as it is.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "paramdb/port_redundancy.h"
#include "portred_fixture.h"

namespace paramdb::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class LinkSettingsTest : public PortRedTest {};

// Each act takes its own setting from the value passed in and the other one from the stored rows,
// since ethtool gets both in one command. In the first case code 2 becomes 1000 Mb/s and the
// stored 1 becomes "autoneg on".
TEST_F(LinkSettingsTest, EthtoolCommands) {
  enum Act { kAutoNeg, kSpeed };
  struct Case {
    const char* name;
    Act act;
    std::uint16_t port;
    std::uint8_t stored_speed, stored_auto_neg;  // the other setting, as stored
    std::uint8_t value;
    std::uint8_t bonded;
    const char* command;
  };
  const Case cases[] = {
      {"speed 1000 with auto-negotiation on", kSpeed, 0, 0, 1, 2, 0, "ethtool -s eth2 speed 1000 autoneg on"},
      {"the defaults", kAutoNeg, 0, 0, 1, 1, 0, "ethtool -s eth2 speed 10 autoneg on"},
      {"auto-negotiation off at 100", kAutoNeg, 1, 1, 1, 0, 0, "ethtool -s eth3 speed 100 autoneg off"},
      {"speed 100 with auto-negotiation off", kSpeed, 1, 2, 0, 1, 0, "ethtool -s eth3 speed 100 autoneg off"},
      {"port 1 of a bonded card sets eth3 alone", kAutoNeg, 1, 2, 0, 1, 1, "ethtool -s eth3 speed 1000 autoneg on"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear();
    // Both settings are stored, although the act replaces one of them with its value: the first
    // case stores speed code 0, and the command must still say 1000, not 10.
    set<std::uint8_t>(1066, 0, k.port, k.stored_speed);
    set<std::uint8_t>(1065, 0, k.port, k.stored_auto_neg);
    set<std::uint8_t>(1050, 0, 0, k.bonded);
    std::uint8_t v = k.value;
    const int r =
        k.act == kSpeed ? pr_.istate_act_link_speed(0, k.port, 0, &v) : pr_.istate_act_link_auto_neg(0, k.port, 0, &v);
    EXPECT_EQ(r, 0);
    EXPECT_THAT(trace(), ElementsAreArray({std::string("run ") + k.command}));
  }
}

// The log line must carry the speed in Mb/s, not the stored code: code 1 shows as speed=100 and
// stored code 2 as speed=1000.
TEST_F(LinkSettingsTest, EthtoolFailureIsLoggedWithTheSpeed) {
  runner_.on({"ethtool"}, 1);
  set<std::uint8_t>(1065, 0, 1, 0);
  std::uint8_t code = 1;
  EXPECT_EQ(pr_.istate_act_link_speed(0, 1, 0, &code), -1);
  EXPECT_TRUE(log_.contains("istate_act_link_speed, failed, ind=0,1, speed=100, state=0"));
  std::uint8_t on = 1;
  set<std::uint8_t>(1066, 0, 0, 2);
  EXPECT_EQ(pr_.istate_act_link_auto_neg(0, 0, 0, &on), -1);
  EXPECT_TRUE(log_.contains("istate_act_link_auto_neg, failed, ind=0,0, speed=1000, state=1"));
}

TEST_F(LinkSettingsTest, OtherCardIndexIsStoredWithoutEffect) {
  // Card redundancy on (the default): card index 1 does nothing.
  std::uint8_t v = 1;
  EXPECT_EQ(pr_.istate_act_link_auto_neg(1, 0, 0, &v), 0);
  EXPECT_EQ(pr_.istate_act_link_speed(1, 1, 0, &v), 0);
  EXPECT_EQ(pr_.istate_act_ping(1, 0, 0, "192.0.2.1"), 0);
  EXPECT_THAT(trace(), IsEmpty());
}

TEST_F(LinkSettingsTest, IgmpVersion) {
  struct Case {
    std::uint8_t version;
    int exit_code;
    int expect;
  };
  const Case cases[] = {{2, 0, 0}, {3, 0, 0}, {3, 1, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.version));
    clear();
    if (k.exit_code != 0) {
      runner_.on({"sysctl"}, k.exit_code, {}, {}, 1);
    }
    std::uint8_t v = k.version;
    EXPECT_EQ(pr_.istate_act_igmp_rev(0, 0, 0, &v), k.expect);
    EXPECT_THAT(trace(),
                ElementsAreArray({"run sysctl -w net.ipv4.conf.all.force_igmp_version=" + std::to_string(k.version)}));
  }
}

TEST_F(LinkSettingsTest, IntraComm) {
  struct Case {
    int status;
    std::uint8_t flag;
    int expect;
  };
  // Success needs both a call status of 0 and a result byte of 0; either one being different gives
  // -1.
  const Case cases[] = {{0, 0, 0}, {0, 1, -1}, {-1, 0, -1}};
  for (const Case& k : cases) {
    clear();
    ccom_status_ = k.status;
    ccom_flag_ = k.flag;
    std::uint8_t set = 2;
    EXPECT_EQ(pr_.istate_act_intra_comm(0, 0, 0, &set), k.expect);
    EXPECT_THAT(trace(), ElementsAreArray({"ccom_set_ipaddr_set 2"}));
  }
}

TEST_F(LinkSettingsTest, PingDestinations) {
  struct Case {
    const char* destination;
    std::uint8_t ipv6;
    Lines trace;  // ping's argument vector, when it runs
  };
  const Case cases[] = {
      {"-x", 0, {}},
      {";", 0, {}},
      {"", 0, {}},
      {"192.0.2.1;reboot", 0, {}},
      {"192.0.2.1 -f", 0, {}},
      {"$(reboot)", 0, {}},
      {"192.0.2.1", 0, {"SIOCGIFADDR eth2", "run ping -I eth2 -c 1 192.0.2.1"}},
      {"timing-host.example", 0, {"SIOCGIFADDR eth2", "run ping -I eth2 -c 1 timing-host.example"}},
      {"fd00::1", 1, {"run ping6 -I eth2 -c 1 fd00::1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.destination);
    clear();
    // Empties the list of commands run, so that the loop below looks at this case's runs alone.
    runner_.clear();
    set<std::uint8_t>(1177, 0, 0, k.ipv6);
    // An empty expected trace doubles as the expected -1: the text is checked before the interface
    // address is read, so a refused destination causes neither a request nor a command.
    EXPECT_EQ(pr_.istate_act_ping(0, 0, 0, k.destination), k.trace.empty() ? -1 : 0);
    EXPECT_THAT(trace(), ElementsAreArray(k.trace));
    for (const plat::CommandSpec& c : runner_.calls()) {
      EXPECT_TRUE(c.discard_output);
      EXPECT_EQ(c.argv.back(), k.destination);  // one argument, as given
    }
  }
}

TEST_F(LinkSettingsTest, PingInterface) {
  struct Case {
    const char* name;
    std::uint8_t vlan_mode, bonded;
    std::uint16_t port, vlan_id;
    const char* address;  // of the interface pinged through, "" none
    int first_ping_exit;
    int expect;
    Lines trace;
  };
  // An IPv4 ping goes out by the interface's address first, if it has one, and then by its name.
  // VLAN 100 on port 0 is eth2.100; with the bond on, port 1 is tested through bond0.
  const Case cases[] = {
      {"VLAN mode without a VLAN id", 1, 0, 0, 0, "", 0, -1, {}},
      {"VLAN 100 of eth2 by its address",
       1,
       0,
       0,
       100,
       "192.0.2.5",
       0,
       0,
       {"SIOCGIFADDR eth2.100", "run ping -I 192.0.2.5 -c 1 192.0.2.1"}},
      {"the address fails, then the name",
       0,
       0,
       0,
       100,
       "192.0.2.5",
       1,
       0,
       {"SIOCGIFADDR eth2.100", "run ping -I 192.0.2.5 -c 1 192.0.2.1", "run ping -I eth2.100 -c 1 192.0.2.1"}},
      {"no address: the name", 0, 0, 1, 0, "", 0, 0, {"SIOCGIFADDR eth3", "run ping -I eth3 -c 1 192.0.2.1"}},
      {"bonded", 0, 1, 1, 0, "", 0, 0, {"SIOCGIFADDR bond0", "run ping -I bond0 -c 1 192.0.2.1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear();
    // Fails the first ping alone, so the second try, by interface name, succeeds and the act
    // returns 0.
    if (k.first_ping_exit != 0) {
      runner_.on({"ping"}, k.first_ping_exit, {}, {}, 1);
    }
    set<std::uint8_t>(1009, 0, k.port, k.vlan_mode);
    set<std::uint8_t>(1050, 0, 0, k.bonded);
    rec_.add_iface("eth2.100", k.address);
    EXPECT_EQ(pr_.istate_act_ping(0, k.port, k.vlan_id, "192.0.2.1"), k.expect);
    EXPECT_THAT(trace(), ElementsAreArray(k.trace));
  }
}

}  // namespace
}  // namespace paramdb::testing
