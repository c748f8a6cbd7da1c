// The IPv6 probe's interface table from the parameter daemon's texts, and the grandmaster's next
// hop from the neighbour table.
#include "probe/iface_select6.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kit/ipv6.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "probe/gm_address6.h"
#include "probe/testing/table_params.h"

namespace probe::testing {
namespace {

constexpr const char* kOwn = "20010db8000000000000000000000001";      // 2001:db8::1
constexpr const char* kGateway = "20010db8000000000000000000000ffe";  // 2001:db8::ffe
constexpr const char* kGm = "fd000001000000000000000000000100";       // fd00:1::100

Ipv6Bytes ip(const char* text) { return kit::ipv6_address(text); }

// Each text goes through the whole selection, not just the parser, so the cases also show what
// reaches row 0 and what the caller is told.
TEST(ProbeIfaceTable6, ConfigurationTexts) {
  struct Case {
    const char* what;
    std::string text;
    bool inUse;
    const char* address;
    int prefix;
    const char* netmask;
    const char* gateway;
  };
  // The accepted form is 32 hexadecimal digits, the prefix length and 32 digits for the gateway,
  // separated by commas.
  const std::string good = std::string(kOwn) + ",64," + kGateway;
  const Case cases[] = {
      {"address, prefix 64, gateway", good, true, "2001:db8::1", 64, "ffff:ffff:ffff:ffff::", "2001:db8::ffe"},
      {"more fields after the gateway", good + ",1", true, "2001:db8::1", 64, "ffff:ffff:ffff:ffff::", "2001:db8::ffe"},
      {"prefix 128", std::string(kOwn) + ",128," + kGateway, true, "2001:db8::1", 128,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::ffe"},
      {"prefix 0", std::string(kOwn) + ",0," + kGateway, true, "2001:db8::1", 0, "::", "2001:db8::ffe"},
      {"prefix 129", std::string(kOwn) + ",129," + kGateway, false, "::", 0, "::", "::"},
      {"a short address", std::string("20010db8,64,") + kGateway, false, "::", 0, "::", "::"},
      {"an address with a non-hexadecimal digit", std::string("2001zdb8000000000000000000000001,64,") + kGateway, false,
       "::", 0, "::", "::"},
      {"IPv6 text instead of digits", "2001:db8::1,64,2001:db8::ffe", false, "::", 0, "::", "::"},
      {"no gateway", std::string(kOwn) + ",64", false, "::", 0, "::", "::"},
      {"a prefix that is no number", std::string(kOwn) + ",6x4," + kGateway, false, "::", 0, "::", "::"},
      {"empty", "", false, "::", 0, "::", "::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams params;
    // IP state is on and the grandmaster readable in every case, which leaves the 1178 text as the
    // only thing that can take the row out of use.
    params.byId = {{1011, "1"}, {1178, c.text}, {1153, kGm}};
    ProbeIfaceTable6 t;
    std::string line;
    // The result is 0 even for a rejected text: the selection itself succeeds and only the row's
    // state tells that the address is unusable.
    ASSERT_EQ(t.selectProbeInterface(params, 2, 0, 0, false, false, &line), 0);
    const ProbeIfaceEntry6& row = t.rows[0];
    EXPECT_EQ(row.state, c.inUse ? 1 : 0);
    EXPECT_STREQ(row.name, "eth2");
    EXPECT_EQ(row.address, ip(c.address));
    // For a rejected text the prefix, masks and addresses stay zero. That covers texts with a good
    // address but a bad later field, such as prefix 129, of which no part may reach the row.
    EXPECT_EQ(row.prefixLength, c.prefix);
    EXPECT_EQ(row.netmask, ip(c.netmask));
    EXPECT_EQ(row.gateway, ip(c.gateway));
    EXPECT_EQ(row.grandmaster, ip("fd00:1::100"));
    // The line is produced only for an address that was accepted, and stays empty otherwise.
    EXPECT_EQ(line, c.inUse ? "M,,,,,,,INFO: ProbeIP 2001:db8::1,\n" : "");
    Ipv6Bytes active{};
    // The -1 also shows that row 1, used as scratch during parsing, does not count as an active
    // row.
    EXPECT_EQ(t.getActiveIfaceIpv6Addr(active), c.inUse ? 0 : -1);
  }
}

// Covers the port names, a failure of each single read and the VLAN search. State, name and
// grandmaster are checked after failures too, which pins down how far selection gets before it
// gives up.
TEST(ProbeIfaceTable6, SelectionAndItsFailures) {
  struct Case {
    const char* what;
    int portId;
    bool vlanMode;
    int failing;     // a parameter whose read fails (0: none)
    long ipState;    // 1011
    const char* gm;  // 1153
    int result;
    // Expected state of row 0, separate from result: when 1178 or 1153 cannot be read the call
    // fails, yet the row was already marked in use.
    bool inUse;
    const char* name;
    const char* grandmaster;
  };
  const Case cases[] = {
      {"eth1", 1, false, 0, 1, kGm, 0, true, "eth1", "fd00:1::100"},
      {"eth3", 3, false, 0, 1, kGm, 0, true, "eth3", "fd00:1::100"},
      {"bond0", 255, false, 0, 1, kGm, 0, true, "bond0", "fd00:1::100"},
      {"interface id 4", 4, false, 0, 1, kGm, -1, false, "", "::"},
      {"IP state off", 2, false, 0, 0, kGm, 0, false, "eth2", "fd00:1::100"},
      {"1011 unreadable", 2, false, 1011, 1, kGm, -1, false, "eth2", "::"},
      {"1178 unreadable", 2, false, 1178, 1, kGm, -1, true, "eth2", "::"},
      {"1153 unreadable", 2, false, 1153, 1, kGm, -1, true, "eth2", "::"},
      // The address bytes as far as the digit pairs go, the rest zero; none at all gives ::.
      {"a short grandmaster text", 2, false, 0, 1, "fd00", 0, true, "eth2", "fd00::"},
      {"an empty grandmaster text", 2, false, 0, 1, "", 0, true, "eth2", "::"},
      {"VLAN 100 in slot 7", 2, true, 0, 1, kGm, 0, true, "eth2", "fd00:1::100"},
      {"1089 unreadable", 2, true, 1089, 1, kGm, -1, false, "eth2", "::"},
      {"1183 unreadable", 2, true, 1183, 1, kGm, -1, false, "eth2", "::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableParams params;
    // These values hold for any index without an entry of its own below, so all VLAN slots but 3,
    // 5 and 7 are off.
    params.byId = {{1011, std::to_string(c.ipState)},
                   {1178, std::string(kOwn) + ",64," + kGateway},
                   {1153, c.gm},
                   {1089, "100"},
                   {1182, "0"}};
    // Slot 3 is on with another VLAN, slot 5 with VLAN 100 and a text that does not parse, slot 7
    // with VLAN 100 (priority 5) on 2001:db8:64::10/48.
    params.byIndex[{1182, 0, 0, 3}] = "1";
    // Slot 3 is valid but has VLAN 200, so it must be passed over although it comes first.
    params.byIndex[{1183, 0, 0, 3}] = std::string("200,1,") + kOwn + ",64," + kGateway;
    params.byIndex[{1182, 0, 0, 5}] = "1";
    // The VLAN matches but the address does not parse. The search has to go on to slot 7 instead
    // of failing or taking priority 2.
    params.byIndex[{1183, 0, 0, 5}] = "100,2,not an address";
    params.byIndex[{1182, 0, 0, 7}] = "1";
    // Prefix 48 covers three groups of 16 bits, hence the mask ffff:ffff:ffff:: expected below.
    params.byIndex[{1183, 0, 0, 7}] = "100,5,20010db8006400000000000000000010,48,20010db8006400000000000000000001";
    if (c.failing != 0) {
      params.failing.insert(c.failing);
    }
    // A new table for each case matters: selection does not clear names or addresses, so a shared
    // one would carry them into the failure cases.
    ProbeIfaceTable6 t;
    EXPECT_EQ(t.selectProbeInterface(params, c.portId, 0, 0, c.vlanMode), c.result);
    EXPECT_EQ(t.rows[0].state, c.inUse ? 1 : 0);
    EXPECT_STREQ(t.rows[0].name, c.name);
    EXPECT_EQ(t.rows[0].grandmaster, ip(c.grandmaster));
    // Slot 5 would give priority 2 and slot 3 VLAN 200, so VLAN 100 with priority 5 proves that
    // slot 7 was taken.
    if (c.vlanMode && c.result == 0) {
      EXPECT_EQ(t.rows[0].vlanId, 100);
      EXPECT_EQ(t.rows[0].vlanPriority, 5);
      EXPECT_EQ(t.rows[0].address, ip("2001:db8:64::10"));
      EXPECT_EQ(t.rows[0].netmask, ip("ffff:ffff:ffff::"));
      EXPECT_EQ(t.rows[0].gateway, ip("2001:db8:64::1"));
      // Starts at a number that is no row. The expected 0 shows that the VLAN's data is in row 0,
      // not in the scratch row.
      std::uint16_t row = 9;
      EXPECT_EQ(t.findIfaceByVlan(100, &row), 0);
      EXPECT_EQ(row, 0);
    }
  }
  // No slot with the wanted VLAN.
  TableParams params;
  // Every slot is on with a valid text for VLAN 100 while 300 is wanted, so the search runs
  // through all sixteen and finds nothing.
  params.byId = {{1089, "300"}, {1182, "1"}, {1183, std::string("100,5,") + kOwn + ",64," + kGateway}, {1153, kGm}};
  ProbeIfaceTable6 t;
  EXPECT_EQ(t.selectProbeInterface(params, 2, 0, 0, true), -1);
}

// ---- The grandmaster's next hop -----------------------------------------------------------------

struct Net6 : ::testing::Test {
  // The table is filled by hand, without selection: row 0 is eth2 with 2001:db8::1/64 and row 1
  // stays out of use. net already exists at this point, so it has to see these changes through a
  // reference.
  Net6() {
    table.rows[0].state = 1;
    std::snprintf(table.rows[0].name, sizeof table.rows[0].name, "eth2");
    table.rows[0].address = ip("2001:db8::1");
    table.rows[0].netmask = ip("ffff:ffff:ffff:ffff::");
    table.rows[0].gateway = ip("2001:db8::ffe");
    // Records the target and reports success, but adds nothing to the neighbour listing. An echo
    // therefore never resolves an address in these tests.
    net.echo = [this](const char* ifName, const Ipv6Bytes& address, std::uint16_t, bool) {
      echoes.push_back(std::string(ifName) + " " + ipv6Text(address));
      return 0;
    };
  }
  std::vector<std::string> echoes;
  ProbeIfaceTable6 table;
  bool debug = false;
  plat::RecordingRunner runner;
  plat::VirtualClock clock;
  // Declared last because it is built from the members above, which must exist before it and
  // outlive it.
  ProbeNet6 net{table, debug, &runner, &clock};
};

TEST_F(Net6, TheMacOfTheGrandmasterOrItsGatewayFromTheListing) {
  // "ip -6 neigh show dev eth2" as the kernel lists it.
  const std::string listing =
      "2001:db8::ffe lladdr 02:00:00:00:0f:fe router REACHABLE\n"
      "2001:db8::100 lladdr 02:00:00:00:01:00 STALE\n"
      "2001:db8::101 INCOMPLETE\n"
      "2001:db8::102 lladdr 02:00:00:00:01:02 FAILED\n"
      "2001:db8::103 lladdr 02:00:00:00:01:03 REACHABLE\n";
  struct Case {
    const char* what;
    const char* grandmaster;
    int result;
    std::array<std::uint8_t, 6> mac;
    std::uint8_t sameSubnet;
  };
  // fd00:1::100 differs from 2001:db8::1 within the first 64 bits, so the gateway's line answers
  // and sameSubnet is 0. The failed entry still shows a MAC, which must not be used.
  const Case cases[] = {
      {"on the subnet, stale entry", "2001:db8::100", 0, {2, 0, 0, 0, 1, 0}, 1},
      {"on the subnet, incomplete entry", "2001:db8::101", -1, {}, 1},
      {"on the subnet, failed entry with its old lladdr", "2001:db8::102", -1, {}, 1},
      {"on the subnet, no entry (another address's line is no answer)", "2001:db8::104", -1, {}, 1},
      {"off the subnet: the gateway's entry", "fd00:1::100", 0, {2, 0, 0, 0, 0x0F, 0xFE}, 0},
  };
  runner.on({"ip"}, 0, listing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the recorded commands but keeps the scripted listing, so each case counts its own
    // readings from zero.
    runner.clear();
    std::array<std::uint8_t, 6> mac{};
    // 9 is neither flag value, so the check below also proves that the flag is written when the
    // lookup fails.
    std::uint8_t same = 9;
    EXPECT_EQ(net.getGrandmasterMac(0, ip(c.grandmaster), mac.data(), &same), c.result);
    EXPECT_EQ(mac, c.mac);
    EXPECT_EQ(same, c.sameSubnet);
    // The table of the row's interface, without a shell; one retry when the entry is missing.
    const std::size_t attempts = c.result == 0 ? 1 : 2;
    // A hit is read once. A miss such as 2001:db8::101 reads the listing twice, and both commands
    // must be identical.
    EXPECT_EQ(runner.lines(), std::vector<std::string>(attempts, "ip -6 neigh show dev eth2"));
    // The engine's form: the address as text.
    std::array<std::uint8_t, 6> viaText{};
    EXPECT_EQ(net.grandmasterMacResolver(0, c.grandmaster, viaText.data(), &same), c.result);
    EXPECT_EQ(viaText, c.mac);
  }
  std::uint8_t same = 0;
  std::array<std::uint8_t, 6> mac{};
  // "zz" is not hexadecimal, so the text form fails before there is an address to look up.
  EXPECT_EQ(net.grandmasterMacResolver(0, "2001:db8::zz", mac.data(), &same), -1);
  EXPECT_EQ(net.getGrandmasterMac(1, ip("2001:db8::100"), mac.data(), &same), -1);  // row 1 not in use
}

TEST_F(Net6, ReachableWhenTheNextHopIsKnown) {
  // Only the gateway is listed: grandmasters off the subnet resolve, those on it do not.
  runner.on({"ip"}, 0, "2001:db8::ffe lladdr 02:00:00:00:0f:fe router REACHABLE\n");
  // Off the subnet the gateway's entry is enough; one reading settles it and no echo is needed.
  EXPECT_EQ(net.checkGrandmasterReachable(0, ip("fd00:1::100")), 0);
  EXPECT_EQ(runner.lines().size(), 1u);
  runner.clear();
  // Unknown on the subnet: a fresh reading, the echo, and a retried reading.
  EXPECT_EQ(net.checkGrandmasterReachable(0, ip("2001:db8::100")), -1);
  // One reading before the echo and two after it, as a miss is retried once.
  EXPECT_EQ(runner.lines().size(), 3u);
  EXPECT_EQ(echoes, std::vector<std::string>{"eth2 2001:db8::100"});
  EXPECT_EQ(net.checkGrandmasterReachable(0, "not an address"), -1);
  table.rows[0].state = 0;
  // The same address was reachable above with the same listing, so the -1 comes from the row being
  // out of use.
  EXPECT_EQ(net.checkGrandmasterReachable(0, ip("fd00:1::100")), -1);
}

// An unresolved grandmaster gets one echo on the active row's interface: to itself on the row's
// subnet, else to the gateway; without an active row none.
TEST_F(Net6, OneEchoForAnUnresolvedGrandmaster) {
  struct Case {
    const char* grandmaster;
    bool active;
    std::vector<std::string> echoes;
  };
  // Against the /64, 2001:db8::100 is on the subnet and gets the echo itself; fd00:1::100 is not,
  // so it goes to 2001:db8::ffe. Text that is no address gives no echo even with an active row.
  const Case cases[] = {
      {"2001:db8::100", true, {"eth2 2001:db8::100"}},
      {"fd00:1::100", true, {"eth2 2001:db8::ffe"}},
      {"fd00:1::100", false, {}},
      {"no address", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grandmaster);
    // Set anew in each case, since the inactive case would otherwise leave the row off for the one
    // after it.
    table.rows[0].state = c.active ? 1 : 0;
    echoes.clear();
    net.echoUnresolvedGrandmaster(c.grandmaster);
    // The full list is compared, so a second echo for the same grandmaster would fail as well.
    EXPECT_EQ(echoes, c.echoes);
  }
}

}  // namespace
}  // namespace probe::testing
