// The guards every pushed setting passes, walked through "PTP Priority 1" (the plainest direct
// action): which card acts on which card index, the restore, the port's service and bonding, and
// the daemon instance that hears of it.
#include "paramdb/daemon_action_guards.h"

#include "ptp_actions_fixture.h"

namespace paramdb::testing {
namespace {

struct GuardCase {
  const char* what;
  std::uint8_t redundancy;  // 1049
  std::uint8_t own_slot;
  std::uint8_t bonded;   // 1050 of the request's card
  std::uint8_t service;  // 1075 of the request's card and port
  std::uint8_t ip_up;    // 1011 of the request's card and port
  bool restore;
  std::uint16_t card;
  std::uint16_t port;
  int result;
  const char* reached;  // the instance that hears of it, or "" for none
};

// clang-format off
constexpr GuardCase kGuardCases[] = {
    {"redundancy on: card index 0 acts, port 0",       1, 0, 0, 0, 1, false, 0, 0, 0, "2"},
    {"redundancy on: card index 0 acts, port 1",       1, 0, 0, 0, 1, false, 0, 1, 0, "3"},
    {"redundancy on: IOC2 acts on card index 0 too",   1, 1, 0, 0, 1, false, 0, 0, 0, "2"},
    {"redundancy on: card index 1 is only stored",     1, 0, 0, 0, 1, false, 1, 0, 0, ""},
    {"redundancy off: own slot 1 acts on its rows",    0, 1, 0, 0, 1, false, 1, 1, 0, "3"},
    {"redundancy off: the peer's rows are a copy",     0, 1, 0, 0, 1, false, 0, 0, 0, ""},
    {"a restore only stores",                          1, 0, 0, 0, 1, true,  0, 0, 0, ""},
    {"NTP server port",                                1, 0, 0, 2, 1, false, 0, 0, 0, ""},
    {"PTP probe port",                                 1, 0, 0, 1, 1, false, 0, 0, 0, ""},
    {"bonded: port 0 reaches bond0",                   1, 0, 1, 0, 1, false, 0, 0, 0, "255"},
    {"bonded: port 1 is configured through port 0",    1, 0, 1, 0, 1, false, 0, 1, 0, ""},
    {"port down: no daemon answers, refused",          1, 0, 0, 0, 0, false, 0, 1, -1, ""},
};
// clang-format on

TEST_F(PtpActionsTest, GuardTable) {
  for (const GuardCase& g : kGuardCases) {
    SCOPED_TRACE(g.what);
    set<std::uint8_t>(1049, 0, 0, 0, g.redundancy);
    db_.state.own_slot = g.own_slot;
    db_.state.restore_running = g.restore;
    set<std::uint8_t>(1050, g.card, 0, 0, g.bonded);
    set<std::uint8_t>(1075, g.card, g.port, 0, g.service);
    set<std::uint8_t>(1011, g.card, g.port, 0, g.ip_up);
    // A port that is down has no daemon: its server is not there.
    if (g.ip_up == 0) {
      (g.port == 0 ? gm2_ : gm3_).stop();
    }
    clear_sent();
    EXPECT_EQ(act_value<std::uint8_t>(1026, g.card, g.port, 0, 77), g.result);
    const Sent expected = std::string(g.reached).empty() ? Sent{} : Sent{std::string(g.reached) + ": 7 4D 00"};
    EXPECT_EQ(sent_all(), expected);
    EXPECT_EQ(api_port_number(db_, g.card, g.port), g.bonded != 0 ? 255 : g.port + 2);
    if (g.ip_up == 0) {
      ASSERT_TRUE((g.port == 0 ? gm2_ : gm3_).start());
    }
    // Back to the defaults for the next case.
    set<std::uint8_t>(1050, g.card, 0, 0, 0);
    set<std::uint8_t>(1075, g.card, g.port, 0, 0);
    set<std::uint8_t>(1011, g.card, g.port, 0, 1);
  }
}

TEST(ProfileKinds, UnicastMulticastAndNeither) {
  const bool unicast[7] = {true, false, false, true, false, false, false};
  const bool multicast[7] = {false, true, true, false, true, true, false};
  for (std::uint8_t p = 0; p < 7; ++p) {
    EXPECT_EQ(is_unicast_profile(p), unicast[p]) << int(p);
    EXPECT_EQ(is_multicast_profile(p), multicast[p]) << int(p);
  }
}

}  // namespace
}  // namespace paramdb::testing
