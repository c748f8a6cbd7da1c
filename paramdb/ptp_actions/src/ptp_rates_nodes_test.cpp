// Message-rate limits, the lease, multicast intervals and static unicast nodes against fake
// grandmasters: the node intervals a raised limit pulls up, the all-or-nothing switch-on of a node
// with its refusals, and the identity rows frozen while a node is on.
#include "ptp_actions_fixture.h"

namespace paramdb::testing {
namespace {

// A node row of card 0, port 0.
struct Node {
  // Row 0 to 9 of the port. The alarm's index comes out as port * 10 + row, so on port 0 it equals
  // the row.
  std::uint16_t row;
  std::string address;
  std::string clock_id;
};

class PtpNodesTest : public PtpActionsTest {
 protected:
  // Writes the row straight into the store without running an action, so a node can be seeded as
  // already on with nothing sent to the daemon, and the freeze on a running node's identity does
  // not apply.
  void node(const Node& n, std::uint8_t on) {
    set_text(1041, 0, 0, n.row, n.address);
    set_text(1043, 0, 0, n.row, n.clock_id);
    set<std::uint8_t>(1040, 0, 0, n.row, on);
  }
  // PTP_setMessageInterval of a node: type, interval, all-ones duration, the address.
  static std::string interval(const char* type_and_interval, const std::string& address) {
    // The interval is a signed log2 value written as one two's complement byte, so "00 FC" is Sync
    // at -4 and "0B 00" is Announce at 0.
    return std::string("13 ") + type_and_interval + " FF FF FF FF " + address_hex(address);
  }
};

TEST_F(PtpNodesTest, RaisedLimitPullsUpFasterNodeIntervals) {
  // With the limit at -4, only values below it move: -7, -6 and -5 become -4, while -4, -3 and 0
  // stay.
  const std::int8_t before[10] = {-7, -6, -5, -4, -3, 0, -7, -7, -7, -7};
  for (std::uint16_t r = 0; r < 10; ++r) {
    set<std::int8_t>(1044, 0, 0, r, before[r]);
  }
  // Rows 0, 2 and 4 are on. Row 4 already sits at -3, so it needs no change and gets no message;
  // rows 1 and 6 to 9 are raised in the store alone because they are off.
  node({0, "10.0.0.10", "00:00:00:00:00:00:00:0A"}, 1);
  node({2, "10.0.0.12", "00:00:00:00:00:00:00:0C"}, 1);
  node({4, "10.0.0.14", "00:00:00:00:00:00:00:0E"}, 1);
  EXPECT_EQ(act_value<std::int8_t>(1031, 0, 0, 0, -4), 0);
  // The limit goes out before the nodes. FC is -4 and 03 E8 is the stored lease of 1000, which
  // travels with each limit.
  EXPECT_EQ(sent(gm2_), (Sent{"14 00 FC 00 00 03 E8", interval("00 FC", "10.0.0.10"), interval("00 FC", "10.0.0.12")}));
  const std::int8_t after[10] = {-4, -4, -4, -4, -3, 0, -4, -4, -4, -4};
  for (std::uint16_t r = 0; r < 10; ++r) {
    EXPECT_EQ(get<std::int8_t>(1044, 0, 0, r), after[r]) << r;
  }
  // Lowering the limit changes no row.
  clear_sent();
  // Each row is now at -4 or above, so a limit of -7 (F9) is sent alone. The rows do not return to
  // the values they had before the raise.
  EXPECT_EQ(act_value<std::int8_t>(1031, 0, 0, 0, -7), 0);
  EXPECT_EQ(sent(gm2_), (Sent{"14 00 F9 00 00 03 E8"}));
  EXPECT_EQ(get<std::int8_t>(1044, 0, 0, 0), -4);
}

TEST_F(PtpNodesTest, LimitsOfEachTypeAndTheirFailures) {
  set<std::int8_t>(1045, 0, 0, 1, -2);
  set<std::int8_t>(1046, 0, 0, 1, -6);
  node({1, "10.0.0.11", "00:00:00:00:00:00:00:0B"}, 1);
  // Each type has its own interval rows: the Announce limit 0 lifts -2 to 0, and the Delay_Resp
  // limit -5 lifts -6 to -5 (FB).
  EXPECT_EQ(act_value<std::int8_t>(1032, 0, 0, 0, 0), 0);
  EXPECT_EQ(act_value<std::int8_t>(1033, 0, 0, 0, -5), 0);
  EXPECT_EQ(sent(gm2_), (Sent{"14 0B 00 00 00 03 E8", interval("0B 00", "10.0.0.11"), "14 09 FB 00 00 03 E8",
                              interval("09 FB", "10.0.0.11")}));
  // The other card's rows: raised in the store, nobody told.
  set<std::int8_t>(1044, 1, 0, 0, -7);
  // The node is marked on, so the silence below comes from the card check and not from the node's
  // state.
  set<std::uint8_t>(1040, 1, 0, 0, 1);
  clear_sent();
  EXPECT_EQ(act_value<std::int8_t>(1031, 1, 0, 0, 0), 0);
  EXPECT_EQ(get<std::int8_t>(1044, 1, 0, 0), 0);
  EXPECT_TRUE(sent_all().empty());
  // A refused node interval stops the action; the rows raised so far stay raised.
  set<std::int8_t>(1044, 0, 0, 1, -7);
  set<std::int8_t>(1044, 0, 0, 2, -7);
  gm2_.clear_rules();
  gm2_.on(13, std::nullopt, MgmtAnswer::with_status(2));
  gm2_.on_any(MgmtAnswer::ok());
  EXPECT_EQ(act_value<std::int8_t>(1031, 0, 0, 0, -3), -1);
  EXPECT_EQ(get<std::int8_t>(1044, 0, 0, 0), -3);
  EXPECT_EQ(get<std::int8_t>(1044, 0, 0, 1), -3);
  EXPECT_EQ(get<std::int8_t>(1044, 0, 0, 2), -7);
  // Now the limit message fails too. The action returns before its loop, so the order of sending
  // first and raising afterwards keeps the store untouched.
  fail(gm2_);
  EXPECT_EQ(act_value<std::int8_t>(1031, 0, 0, 0, 2), -1);
  EXPECT_EQ(get<std::int8_t>(1044, 0, 0, 2), -7) << "nothing raised when the limit itself is refused";
}

TEST_F(PtpNodesTest, LeaseDurationResendsTheThreeLimits) {
  // A limit message carries both limit and lease, so a new lease has to repeat the stored limits.
  // Three different values show that each type is paired with its own row.
  set<std::int8_t>(1031, 0, 1, 0, -5);
  set<std::int8_t>(1032, 0, 1, 0, 1);
  set<std::int8_t>(1033, 0, 1, 0, -6);
  EXPECT_EQ(act_value<std::uint32_t>(1039, 0, 1, 0, 60), 0);
  // 3C is the new lease of 60, taken from the value being set and not from the store.
  EXPECT_EQ(sent(gm3_), (Sent{"14 00 FB 00 00 00 3C", "14 0B 01 00 00 00 3C", "14 09 FA 00 00 00 3C"}));
  // With another service on the port the action returns 0 without sending. The sent list was not
  // cleared, so its size stays at the earlier three.
  set<std::uint8_t>(1075, 0, 1, 0, 3);
  EXPECT_EQ(act_value<std::uint32_t>(1039, 0, 1, 0, 60), 0);
  EXPECT_EQ(sent(gm3_).size(), 3u);
  // The grandmaster service is put back, otherwise the guard would return 0 and the daemon's
  // refusal would never be seen.
  set<std::uint8_t>(1075, 0, 1, 0, 0);
  fail(gm3_);
  EXPECT_EQ(act_value<std::uint32_t>(1039, 0, 1, 0, 60), -1);
}

TEST_F(PtpNodesTest, MulticastIntervalsNotBelowTheLimitAndOnlyForMulticast) {
  // The limit is compared before the restore, card and profile checks, so -6 against a limit of -5
  // gives -3 even where nothing would be sent.
  set<std::int8_t>(1031, 1, 0, 0, -5);
  EXPECT_EQ(act_value<std::int8_t>(1035, 1, 0, 0, -6), -3) << "refused even for the other card's rows";
  EXPECT_EQ(act_value<std::int8_t>(1035, 0, 0, 0, -6), 0) << "a unicast profile only stores it";
  EXPECT_TRUE(sent_all().empty());
  set<std::uint8_t>(1024, 0, 0, 0, 4);
  EXPECT_EQ(act_value<std::int8_t>(1035, 0, 0, 0, -6), 0);
  EXPECT_EQ(act_value<std::int8_t>(1036, 0, 0, 0, 1), 0);
  EXPECT_EQ(act_value<std::int8_t>(1037, 0, 0, 0, -7), 0);
  EXPECT_EQ(sent(gm2_), (Sent{"46 00 FA", "46 0B 01", "46 09 F9"}));
}

TEST_F(PtpNodesTest, SwitchOnAddsTheNodeWithItsThreeIntervals) {
  node({3, "172.16.0.9", "00:1b:19:ff:fe:00:00:09"}, 0);
  set<std::int8_t>(1044, 0, 0, 3, -4);
  set<std::int8_t>(1045, 0, 0, 3, 0);
  set<std::int8_t>(1046, 0, 0, 3, -5);
  // VLAN 33 is stored while VLAN mode is off, so the add below carries 00 00 in its place.
  set<std::uint16_t>(1042, 0, 0, 3, 33);
  // The address travels as its dotted text, also to an IPv6 port's daemon.
  set<std::uint8_t>(1177, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 3, 1), 0);
  const std::string addr = address_hex("172.16.0.9");
  EXPECT_EQ(sent(gm2_), (Sent{"15 00 1B 19 FF FE 00 00 09 " + addr + " 00 00", interval("00 FC", "172.16.0.9"),
                              interval("0B 00", "172.16.0.9"), interval("09 FB", "172.16.0.9")}));
  // Alarm 43, index 0 * 10 + 3 = 3, and the address as a number with the first octet on top: AC 10
  // 00 09 is 172.16.0.9.
  EXPECT_EQ(alarms_, (std::vector<AlarmCall>{{43, 3, 0, 0xAC100009}}));
  // In VLAN mode the row's VLAN goes with it.
  set<std::uint8_t>(1009, 0, 0, 0, 1);
  clear_sent();
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 3, 1), 0);
  // 33 is 00 21 in hex. Only the first message, the add, carries the VLAN.
  EXPECT_EQ(sent(gm2_).front(), "15 00 1B 19 FF FE 00 00 09 " + addr + " 00 21");
  // Off: removed, the alarm cleared.
  clear_sent();
  set<std::uint8_t>(1040, 0, 0, 3, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 3, 0), 0);
  EXPECT_EQ(sent(gm2_), (Sent{"16 00 00 " + addr}));
  // Clearing the sent messages leaves the alarm list alone, so it holds two switch-ons and one
  // switch-off.
  EXPECT_EQ(alarms_.size(), 3u);
  fail(gm2_);
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 3, 0), -1);
  // The alarm is cleared only after the daemon has accepted the removal, so a failed one adds no
  // call.
  EXPECT_EQ(alarms_.size(), 3u);
}

// An IPv6 node goes to the IPv6 grandmaster as protocol 2 with the address's 16 bytes.
TEST_F(PtpNodesTest, IpV6NodeTravelsInBinary) {
  set<std::uint8_t>(1177, 0, 0, 0, 1);
  node({5, "fd00:1::100", "00:1b:19:ff:fe:00:00:05"}, 0);
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 5, 1), 0);
  const std::string addr = "00 02 00 10 FD 00 00 01 00 00 00 00 00 00 00 00 00 00 01 00";
  const std::vector<std::string> got = sent(gm2_);
  // One add and three intervals. The assertion stops the test here on a shorter list, before it is
  // indexed.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "15 00 1B 19 FF FE 00 00 05 " + addr + " 00 00");
  // The row's Sync interval was not set in this test, so FD shows the default of -3.
  EXPECT_EQ(got[1], "13 00 FD FF FF FF FF " + addr);
  clear_sent();
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 5, 0), 0);
  EXPECT_EQ(sent(gm2_), (Sent{"16 00 00 " + addr}));
}

TEST_F(PtpNodesTest, SwitchOnIsAllOrNothing) {
  node({5, "10.9.9.9", "00:00:00:00:00:00:00:05"}, 0);
  gm2_.clear_rules();
  // The first interval is accepted once and the next refused, which fails the switch-on midway:
  // add, accepted interval, refused interval, removal. The third interval is never sent.
  gm2_.on(13, std::nullopt, MgmtAnswer::ok(), 1);
  gm2_.on(13, std::nullopt, MgmtAnswer::with_status(2));
  gm2_.on_any(MgmtAnswer::ok());
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 5, 1), -1);
  const Sent got = sent(gm2_);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].substr(0, 3), "15 ");
  EXPECT_EQ(got[3], "16 00 00 " + address_hex("10.9.9.9")) << "the half-added node is removed again";
  // A refused add sends no interval.
  clear_sent();
  gm2_.clear_rules();
  gm2_.on(15, std::nullopt, MgmtAnswer::with_status(2));
  gm2_.on_any(MgmtAnswer::ok());
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 5, 1), -1);
  // Nothing was added, so there is nothing to take out and the add stays the only message.
  EXPECT_EQ(sent(gm2_).size(), 1u);
}

// Each case spoils one condition of a switch. -3 comes from the card and profile check, which runs
// before the on/off split and so also refuses switching off; -1 comes from the node's own address,
// clock identity or VLAN.
struct SwitchOnRefusal {
  const char* what;
  const char* address;
  const char* clock_id;
  std::uint8_t vlan_mode;
  std::uint16_t vlan;
  std::uint8_t profile;
  std::uint16_t card;
  std::uint8_t on;
  int result;
};
// clang-format off
constexpr SwitchOnRefusal kRefusals[] = {
    {"no address",                    "0.0.0.0",  "00:00:00:00:00:00:00:01", 0, 0,  0, 0, 1, -1},
    {"no clock identity",             "10.0.0.1", "FF:FF:FF:FF:FF:FF:FF:FF", 0, 0,  0, 0, 1, -1},
    {"VLAN mode without a VLAN",      "10.0.0.1", "00:00:00:00:00:00:00:01", 1, 0,  0, 0, 1, -1},
    {"clock identity short a field",  "10.0.0.1", "00:00:00:00:00:00:01",    0, 0,  3, 0, 1, -1},
    {"multicast profile, on",         "10.0.0.1", "00:00:00:00:00:00:00:01", 0, 0,  1, 0, 1, -3},
    {"multicast profile, off",        "10.0.0.1", "00:00:00:00:00:00:00:01", 0, 0,  5, 0, 0, -3},
    {"G.8275.2 is no unicast profile","10.0.0.1", "00:00:00:00:00:00:00:01", 0, 0,  6, 0, 1, -3},
    {"the other card's row",          "10.0.0.1", "00:00:00:00:00:00:00:01", 0, 0,  0, 1, 1, -3},
};
// clang-format on

TEST_F(PtpNodesTest, SwitchOnRefusalsSendNothing) {
  for (const SwitchOnRefusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    // Each setting the cases vary is rewritten every time, so no case inherits a value from the
    // one before on the same card.
    set_text(1041, r.card, 0, 0, r.address);
    set_text(1043, r.card, 0, 0, r.clock_id);
    set<std::uint8_t>(1009, r.card, 0, 0, r.vlan_mode);
    set<std::uint16_t>(1042, r.card, 0, 0, r.vlan);
    set<std::uint8_t>(1024, r.card, 0, 0, r.profile);
    EXPECT_EQ(act_value<std::uint8_t>(1040, r.card, 0, 0, r.on), r.result);
    EXPECT_TRUE(sent_all().empty());
    EXPECT_TRUE(alarms_.empty());
  }
  // A restore, an NTP port, port 1 of a bonded card: only stored.
  db_.state.restore_running = true;
  // Card 0 still has profile 6 from the table, which alone would give -3. The 0 shows that the
  // restore guard is asked first.
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 0, 1), 0);
  db_.state.restore_running = false;
  set<std::uint8_t>(1075, 0, 0, 0, 2);
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 0, 0, 1), 0);
  // The service changed above belongs to port 0 only, so on port 1 it is the bonding guard that
  // returns 0.
  set<std::uint8_t>(1050, 0, 0, 0, 1);
  EXPECT_EQ(act_value<std::uint8_t>(1040, 0, 1, 0, 1), 0);
}

TEST_F(PtpNodesTest, IdentityIsFrozenWhileTheNodeIsOn) {
  // The freeze needs both the node on and the grandmaster service on the port; the second half of
  // the test removes only the service.
  node({6, "10.0.0.6", "00:00:00:00:00:00:00:06"}, 1);
  const char addr[] = "10.0.0.7";
  EXPECT_EQ(act(1041, 0, 0, 6, addr), -3);
  EXPECT_EQ(act_value<std::uint16_t>(1042, 0, 0, 6, 5), -3);
  EXPECT_EQ(act(1043, 0, 0, 6, "00:00:00:00:00:00:00:07"), -3);
  // Another service on the port: the node is not running, its identity may change.
  set<std::uint8_t>(1075, 0, 0, 0, 2);
  EXPECT_EQ(act(1041, 0, 0, 6, addr), 0);
  EXPECT_EQ(act_value<std::uint16_t>(1042, 0, 0, 6, 5), 0);
  EXPECT_TRUE(sent_all().empty());
}

TEST_F(PtpNodesTest, EmptiedAddressResetsTheRow) {
  // The node has to be off, or the address change would be refused with -3 before any reset.
  node({8, "10.0.0.8", "00:00:00:00:00:00:00:08"}, 0);
  set<std::uint16_t>(1042, 0, 0, 8, 44);
  set<std::int8_t>(1044, 0, 0, 8, -7);
  set<std::int8_t>(1045, 0, 0, 8, -2);
  set<std::int8_t>(1046, 0, 0, 8, 2);
  EXPECT_EQ(act(1041, 0, 0, 8, "0.0.0.0"), 0);
  EXPECT_EQ(get<std::uint16_t>(1042, 0, 0, 8), 0);
  // This all-FF identity counts as none at switch-on, so the emptied row cannot be switched on
  // until it gets a new one.
  EXPECT_EQ(text(1043, 0, 0, 8), "FF:FF:FF:FF:FF:FF:FF:FF");
  EXPECT_EQ(get<std::int8_t>(1044, 0, 0, 8), -3);
  EXPECT_EQ(get<std::int8_t>(1045, 0, 0, 8), 1);
  EXPECT_EQ(get<std::int8_t>(1046, 0, 0, 8), -3);
  // Any other address leaves the row's settings alone.
  set<std::uint16_t>(1042, 0, 0, 8, 44);
  EXPECT_EQ(act(1041, 0, 0, 8, "10.0.0.80"), 0);
  EXPECT_EQ(get<std::uint16_t>(1042, 0, 0, 8), 44);
}

TEST_F(PtpNodesTest, NodeIntervalGoesToTheDaemonOnlyWhileTheNodeIsOn) {
  node({9, "10.0.0.9", "00:00:00:00:00:00:00:09"}, 0);
  EXPECT_EQ(act_value<std::int8_t>(1045, 0, 0, 9, 2), 0);
  EXPECT_TRUE(sent_all().empty());
  set<std::uint8_t>(1040, 0, 0, 9, 1);
  EXPECT_EQ(act_value<std::int8_t>(1044, 0, 0, 9, -6), 0);
  EXPECT_EQ(act_value<std::int8_t>(1046, 0, 0, 9, 3), 0);
  EXPECT_EQ(sent(gm2_), (Sent{interval("00 FA", "10.0.0.9"), interval("09 03", "10.0.0.9")}));
  // The grandmaster refuses an interval below its limit: the SET fails.
  fail(gm2_);
  // The action does not compare with the limit itself, unlike the multicast one; the -1 is the
  // daemon's refusal passed on.
  EXPECT_EQ(act_value<std::int8_t>(1044, 0, 0, 9, -7), -1);
}

}  // namespace
}  // namespace paramdb::testing
