// Node management against fake grandmasters: where a target node may be set, the acceptable-master
// table, upgrade and reboot requests with their refusals, and dropping a client by clock identity.
#include <cstring>

#include "paramdb/records.h"
#include "ptp_actions_fixture.h"

namespace paramdb::testing {
namespace {

// Runs the node actions through their parameter rows and compares each result with the requests
// the fake grandmasters recorded. Records are filled by a helper that zeroes a text field and
// copies into it without checking the length, so the text must fit the field. A test changes port
// rows or records, calls the action, then reads what was sent. Recorded requests pile up until
// they are cleared, so a later expectation also counts the earlier requests of the same test.
void put(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
}

// One port setup and the result that all four actions must give for it. The service, bonded and
// ip_up bytes go into rows 1075, 1050 and 1011; -3 is the refusal of the port check.
struct NodePortCase {
  const char* what;
  std::uint16_t card;
  std::uint16_t port;
  std::uint8_t service;
  std::uint8_t bonded;
  std::uint8_t ip_up;
  int result;
};
// clang-format off
constexpr NodePortCase kNodePortCases[] = {
    {"an up grandmaster port",         0, 1, 0, 0, 1, 0},
    {"the other card's row is stored", 1, 1, 2, 0, 0, 0},
    {"an NTP port",                    0, 1, 2, 0, 1, -3},
    {"a probe port",                   0, 0, 1, 0, 1, -3},
    {"a port that is down",            0, 1, 0, 0, 0, -3},
    {"bonded, port 0",                 0, 0, 0, 1, 0, 0},
    {"bonded, port 1",                 0, 1, 0, 1, 1, -3},
};
// clang-format on

TEST_F(PtpActionsTest, NodeTargetAndRequestsShareThePortRules) {
  AccMasterRecord acc{};
  put(acc.node_address, sizeof(acc.node_address), "10.0.0.5");
  put(acc.master[0].address, sizeof(acc.master[0].address), "10.0.0.1");
  put(acc.master[1].address, sizeof(acc.master[1].address), "0.0.0.0");
  NodeRebootRecord reboot{};
  put(reboot.node_address, sizeof(reboot.node_address), "10.0.0.5");
  const char target[] = "10.0.0.5";
  for (const NodePortCase& n : kNodePortCases) {
    SCOPED_TRACE(n.what);
    set<std::uint8_t>(1075, n.card, n.port, 0, n.service);
    set<std::uint8_t>(1050, n.card, 0, 0, n.bonded);
    set<std::uint8_t>(1011, n.card, n.port, 0, n.ip_up);
    clear_sent();
    EXPECT_EQ(act(1077, n.card, n.port, 0, target), n.result);
    EXPECT_EQ(act_value<std::uint16_t>(1078, n.card, n.port, 0, 12), n.result);
    EXPECT_TRUE(sent_all().empty()) << "setting the target sends nothing";
    EXPECT_EQ(act(1082, n.card, n.port, 0, &acc), n.result);
    EXPECT_EQ(act(1092, n.card, n.port, 0, &reboot), n.result);
    // Card 1 also gets 0, but its guard ends the action before the port check, so nothing goes
    // out. Only an accepted case on card 0 sends two requests: the master table and the reboot.
    const std::size_t expected = n.result == 0 && n.card == 0 ? 2 : 0;
    EXPECT_EQ(sent_all().size(), expected);
    // Puts the port back to an unbonded grandmaster port that is up, because the next cases and
    // the checks after the loop share this database.
    set<std::uint8_t>(1075, n.card, n.port, 0, 0);
    set<std::uint8_t>(1050, n.card, 0, 0, 0);
    set<std::uint8_t>(1011, n.card, n.port, 0, 1);
  }
  // A restore sends nothing, but the target checks take no notice of it.
  db_.state.restore_running = true;
  EXPECT_EQ(act(1082, 0, 0, 0, &acc), 0);
  // With another service on the port, -3 shows that the target check still looks at the port
  // during a restore, where a request would end early with 0.
  set<std::uint8_t>(1075, 0, 0, 0, 2);
  EXPECT_EQ(act(1077, 0, 0, 0, target), -3);
  EXPECT_TRUE(sent_all().empty());
}

TEST_F(PtpActionsTest, AcceptableMasterTableWithOneOrTwoMasters) {
  AccMasterRecord acc{};
  put(acc.node_address, sizeof(acc.node_address), "192.168.10.20");
  acc.vlan_id = 300;
  put(acc.master[0].address, sizeof(acc.master[0].address), "192.168.10.1");
  acc.master[0].priority = 5;
  put(acc.master[1].address, sizeof(acc.master[1].address), "0.0.0.0");
  acc.master[1].priority = 9;
  EXPECT_EQ(act(1082, 0, 0, 0, &acc), 0);
  put(acc.master[1].address, sizeof(acc.master[1].address), "192.168.10.2");
  EXPECT_EQ(act(1082, 0, 0, 0, &acc), 0);
  // The VLAN follows the address in big-endian order: 300 is 01 2C.
  const std::string client = address_hex("192.168.10.20") + " 01 2C";
  const std::string first = address_hex("192.168.10.1") + " 05";
  const std::string zero_entry = kit::hex_text(std::vector<std::uint8_t>(21, 0));
  // After the client come the table's maximum size, 2 in both requests, and its actual size, 1 and
  // then 2.
  EXPECT_EQ(sent(gm2_), (Sent{"37 " + client + " 00 02 00 01 " + first + " " + zero_entry,
                              "37 " + client + " 00 02 00 02 " + first + " " + address_hex("192.168.10.2") + " 09"}));
  fail(gm2_);
  EXPECT_EQ(act(1082, 0, 0, 0, &acc), -1);
}

TEST_F(PtpActionsTest, UpgradeAndRebootReachTheNode) {
  NodeUpgradeRecord up{};
  put(up.node_address, sizeof(up.node_address), "10.1.1.9");
  up.vlan_id = 7;
  put(up.arguments, sizeof(up.arguments), "tftp 10.1.1.1 image.bin");
  EXPECT_EQ(act(1091, 0, 1, 0, &up), 0);
  NodeRebootRecord reboot{};
  put(reboot.node_address, sizeof(reboot.node_address), "10.1.1.9");
  reboot.vlan_id = 7;
  EXPECT_EQ(act(1092, 0, 1, 0, &reboot), 0);
  const Sent got = sent(gm3_);
  ASSERT_EQ(got.size(), 2u);
  const std::string node = address_hex("10.1.1.9") + " 00 07";
  const std::string command = kit::hex_text(std::vector<std::uint8_t>(up.arguments, up.arguments + 23));
  // Only the start is compared, up to the command's first terminator; what follows it in the
  // request is left open.
  EXPECT_EQ(got[0].rfind("39 " + node + " " + command + " 00", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "38 " + node);
  // Commands of 255 and 256 characters pass the row's check but the library refuses them.
  for (std::size_t n : {255u, 256u}) {
    put(up.arguments, sizeof(up.arguments), std::string(n, 'x'));
    EXPECT_EQ(act(1091, 0, 1, 0, &up), -1) << n;
  }
  put(up.arguments, sizeof(up.arguments), std::string(254, 'x'));
  EXPECT_EQ(act(1091, 0, 1, 0, &up), 0);
  // The two refused commands never reached the server: the upgrade and reboot from above plus the
  // 254-character command make three.
  EXPECT_EQ(sent(gm3_).size(), 3u);
}

TEST_F(PtpActionsTest, ClientDisconnectByClockIdentity) {
  EXPECT_EQ(act(1132, 0, 1, 0, "00:1b:19:FF:FE:0A:0B:0C"), 0);
  EXPECT_EQ(sent_all(), (Sent{"3: 51 00 1B 19 FF FE 0A 0B 0C"}));
  // Bonded: bond0 hears of it for either port index.
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  clear_sent();
  EXPECT_EQ(act(1132, 0, 1, 0, "00:1b:19:FF:FE:0A:0B:0C"), 0);
  EXPECT_EQ(sent_all(), (Sent{"255: 51 00 1B 19 FF FE 0A 0B 0C"}));
  // Accepted without effect on a port that is no grandmaster; an identity short of eight fields
  // fails; so does a refusing daemon.
  set<std::uint8_t>(1075, 0, 1, 0, 2);
  EXPECT_EQ(act(1132, 0, 1, 0, "00:1b:19:FF:FE:0A:0B:0C"), 0);
  // The service has to be restored first, since its guard runs before the identity is parsed and
  // would turn the expected -1 into 0.
  set<std::uint8_t>(1075, 0, 1, 0, 0);
  EXPECT_EQ(act(1132, 0, 1, 0, "00:1b:19:FF:FE:0A:0B"), -1);
  fail(gm255_);
  EXPECT_EQ(act(1132, 0, 1, 0, "00:1b:19:FF:FE:0A:0B:0C"), -1);
  // The fake records a request even when it answers with a failure, so the count is the bonded
  // disconnect plus the refused one; the short identity sent nothing.
  EXPECT_EQ(sent(gm255_).size(), 2u);
}

}  // namespace
}  // namespace paramdb::testing
