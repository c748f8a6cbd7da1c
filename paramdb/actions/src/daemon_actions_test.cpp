// The NTP, SyncE and DTI settings reach their daemons through the real client libraries: fake
// management servers and a fake DTI daemon record what arrives.
#include "paramdb/daemon_actions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "fakes/fake_dtisrv.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "kit/program_wide.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

using fakes::MgmtAnswer;
using fakes::MgmtServer;

// Short names of the daemons' sockets, and where each request carries its value byte.
struct Socket {
  const char* name;
  const char* path;
  std::size_t value_at;
};
constexpr Socket kSockets[] = {
    {"gm2", "/tmp/.gmbase2", 8},    {"gm3", "/tmp/.gmbase3", 8},    {"gm255", "/tmp/.gmbase255", 8},
    {"ntp2", "/tmp/.ntpsrv42", 10}, {"ntp3", "/tmp/.ntpsrv43", 10}, {"ntp255", "/tmp/.ntpsrv4255", 10},
    {"se", "/tmp/.ssmd", 8},
};

// The daemons around the card, started once for the program and stopped after its last test.
struct World {
  kit::ScopedCardRoot root;
  std::map<std::string, std::unique_ptr<MgmtServer>> daemons;
  fakes::FakeDtiDaemon dti;
};

World& world() {
  return kit::program_wide<World>([](World& made) {
    for (const Socket& s : kSockets) {
      auto srv = std::make_unique<MgmtServer>(s.path);
      EXPECT_TRUE(srv->start());
      made.daemons[s.name] = std::move(srv);
    }
    EXPECT_TRUE(made.dti.start());
  });
}

class DaemonActionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    World& w = world();
    for (auto& [name, srv] : w.daemons) {
      srv->clear_rules();
      srv->on_any(MgmtAnswer::ok());
      srv->clear_requests();
    }
    dti_before_ = w.dti.requests().size();
    ASSERT_EQ(register_daemon_actions(db_), 0);
    arrange_card();
  }

  // Card redundancy on: both cards act on card index 0. Port 0 NTP server, port 1 PTP, both up,
  // not bonded.
  void arrange_card() {
    db_.state.startup_loading = 0;
    db_.state.restore_running = false;
    db_.state.own_slot = 0;
    set(1049, 0, 0, 1);
    set(1050, 0, 0, 0);
    set(1075, 0, 0, 2);
    set(1075, 0, 1, 0);
    set(1011, 0, 0, 1);
    set(1011, 0, 1, 1);
  }

  void set(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint8_t v) {
    std::uint8_t* p = param_element_as<std::uint8_t>(db_, id, ind1, ind2);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  int act(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint8_t v) {
    const ParamDescriptor* row = find_param(id);
    EXPECT_NE(row, nullptr) << id;
    return run_param_action(db_, *row, ind1, ind2, 0, &v);
  }
  // Every request the daemons received since the last call: "<daemon> <request id>:<value byte>"
  // (for the SyncE daemon's per-port requests "<request id>:<port index>:<value>").
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const Socket& s : kSockets) {
      MgmtServer& srv = *world().daemons[s.name];
      srv.wait_idle();
      for (const auto& r : srv.requests()) {
        std::string line = std::string(s.name) + " " + std::to_string(r.size() > 1 ? r[1] : -1) + ":";
        if (std::string(s.name) == "se" && r.size() == 12) {
          line += std::to_string(r[9]) + ":" + std::to_string(r[10]);
        } else {
          line += std::to_string(r.size() > s.value_at ? r[s.value_at] : -1);
        }
        out.push_back(line);
      }
      srv.clear_requests();
    }
    return out;
  }
  MgmtServer& daemon(const char* name) { return *world().daemons[name]; }
  std::vector<std::string> dti_sent() {
    std::vector<std::string> out;
    const auto all = world().dti.requests();
    for (std::size_t i = dti_before_; i < all.size(); ++i) {
      out.push_back(kit::hex_text(all[i]));
    }
    dti_before_ = all.size();
    return out;
  }

  Database db_;
  kit::LogCapture logs_;
  std::size_t dti_before_ = 0;
};

// Each NTP row's call and the byte it carries, to the NTP server of port 0 (instance 2).
TEST_F(DaemonActionsTest, NtpRowsReachThePortsNtpServer) {
  set(1122, 0, 0, 1);  // DSCP state on
  struct Row {
    std::uint16_t id;
    std::uint8_t value;
    const char* sent;
  };
  for (const Row& r : {Row{1120, 1, "ntp2 2:1"}, Row{1121, 46, "ntp2 10:184"}, Row{1121, 63, "ntp2 10:252"},
                       Row{1123, 200, "ntp2 11:200"}, Row{1155, 80, "ntp2 19:80"}}) {
    EXPECT_EQ(act(r.id, 0, 0, r.value), 0) << r.id;
    EXPECT_EQ(sent(), std::vector<std::string>{r.sent}) << r.id;
  }
  // A refused request fails the action.
  daemon("ntp2").clear_rules();
  daemon("ntp2").on_any(MgmtAnswer::with_status(2));
  EXPECT_EQ(act(1123, 0, 0, 64), -1);
}

// The DSCP is only stored while its state is off; the state sends the stored DSCP shifted, or 0.
TEST_F(DaemonActionsTest, DscpWaitsForItsState) {
  set(1122, 0, 0, 0);
  EXPECT_EQ(act(1121, 0, 0, 46), 0);
  EXPECT_TRUE(sent().empty());
  set(1121, 0, 0, 46);  // the dispatcher stored it
  EXPECT_EQ(act(1122, 0, 0, 1), 0);
  EXPECT_EQ(act(1122, 0, 0, 0), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"ntp2 10:184", "ntp2 10:0"}));
}

// The guards before an NTP call: each case is stored without a call (0).
TEST_F(DaemonActionsTest, NtpGuardsLeaveTheDaemonAlone) {
  struct Case {
    const char* what;
    std::function<void(DaemonActionsTest&)> arrange;
    std::uint16_t id;
    std::uint16_t card;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"the other card's row", [](DaemonActionsTest&) {}, 1120, 1, 0},
      {"redundancy off, the peer's slot",
       [](DaemonActionsTest& t) {
         t.set(1049, 0, 0, 0);
         t.db_.state.own_slot = 1;
       },
       1120, 0, 0},
      {"a restore", [](DaemonActionsTest& t) { t.db_.state.restore_running = true; }, 1123, 0, 0},
      {"a PTP port", [](DaemonActionsTest&) {}, 1120, 0, 1},
      {"an NTP probe port", [](DaemonActionsTest& t) { t.set(1075, 0, 0, 3); }, 1120, 0, 0},
      {"port 1 of a bonded card",
       [](DaemonActionsTest& t) {
         t.set(1050, 0, 0, 1);
         t.set(1075, 0, 1, 2);
       },
       1120, 0, 1},
      {"the load threshold at start-up", [](DaemonActionsTest& t) { t.db_.state.startup_loading = 1; }, 1155, 0, 0},
  };
  for (const Case& c : cases) {
    arrange_card();
    c.arrange(*this);
    EXPECT_EQ(act(c.id, c.card, c.port, 1), 0) << c.what;
    EXPECT_TRUE(sent().empty()) << c.what;
  }
  arrange_card();
  // A bonded card's NTP server is instance 255, configured through port 0.
  set(1050, 0, 0, 1);
  EXPECT_EQ(act(1123, 0, 0, 9), 0);
  EXPECT_EQ(sent(), std::vector<std::string>{"ntp255 11:9"});
}

TEST_F(DaemonActionsTest, SsmOptionToSyncEAndThePtpPorts) {
  set(1075, 0, 0, 0);  // both ports PTP
  EXPECT_EQ(act(1131, 0, 0, 2), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"gm2 53:2", "gm3 53:2", "se 9:2"}));

  // A port that is down hears nothing; bonded, instance 255 once.
  set(1011, 0, 1, 0);
  EXPECT_EQ(act(1131, 0, 0, 1), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"gm2 53:1", "se 9:1"}));
  set(1050, 0, 0, 1);
  EXPECT_EQ(act(1131, 0, 0, 1), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"gm255 53:1", "se 9:1"}));

  // Without the SyncE daemon the grandmasters are still told, and the SET is refused.
  set(1050, 0, 0, 0);
  daemon("se").clear_rules();
  daemon("se").on_any(MgmtAnswer::close());
  EXPECT_EQ(act(1131, 0, 0, 2), -1);
  EXPECT_EQ(sent(), (std::vector<std::string>{"gm2 53:2", "se 9:2"}));
  EXPECT_TRUE(logs_.contains("SyncE_setSSMOption, failed (-1)"));

  // IOC2 with card redundancy off: the row is only stored.
  set(1049, 0, 0, 0);
  db_.state.own_slot = 1;
  EXPECT_EQ(act(1131, 0, 0, 2), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(DaemonActionsTest, SyncEPortRowsByPortIndexOrTheBond) {
  // Any packet service: port 1 (PTP) as the daemon's port 1.
  EXPECT_EQ(act(1168, 0, 1, 0), 0);
  EXPECT_EQ(act(1169, 0, 1, 1), 0);
  EXPECT_EQ(act(1170, 0, 0, 1), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"se 2:1:0", "se 12:1:1", "se 13:0:1"}));

  // Bonded: port index 1 reaches the daemon as port 0, as port index 0 does.
  set(1050, 0, 0, 1);
  EXPECT_EQ(act(1169, 0, 1, 0), 0);
  EXPECT_EQ(act(1169, 0, 0, 0), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"se 12:0:0", "se 12:0:0"}));
  EXPECT_TRUE(logs_.contains("istate_act_synce_ql_state: redundant port..   setting port to 255"));

  // Guards, then a failed call.
  db_.state.restore_running = true;
  EXPECT_EQ(act(1168, 0, 0, 1), 0);
  db_.state.restore_running = false;
  EXPECT_EQ(act(1168, 1, 0, 1), 0);
  EXPECT_TRUE(sent().empty());
  daemon("se").clear_rules();
  daemon("se").on_any(MgmtAnswer::with_status(2));
  EXPECT_EQ(act(1170, 0, 0, 0), -1);
  EXPECT_TRUE(logs_.contains("istate_act_synce_out_ql_mode: exit with -1"));
}

// The DTI rows reach the daemon whatever the card's role and restore state; the operator's no-run
// flag refuses them.
TEST_F(DaemonActionsTest, DtiRowsWithoutGuards) {
  set(1049, 0, 0, 0);
  db_.state.own_slot = 1;
  db_.state.restore_running = true;
  EXPECT_EQ(act(1113, 1, 0, 127), 0);
  EXPECT_EQ(act(1114, 0, 0, 1), 0);
  ASSERT_TRUE(world().dti.wait_for_requests(dti_before_ + 2));
  EXPECT_EQ(dti_sent(), (std::vector<std::string>{"00 00 00 06 01 7F 00 00", "00 00 00 03 00 01 00 00"}));

  const std::string norun = plat::card_path("/tmp/dtisrv_api_norun");
  std::ofstream(norun).put('\n');
  EXPECT_EQ(act(1114, 1, 0, 0), -1);
  std::remove(norun.c_str());
  EXPECT_TRUE(dti_sent().empty());
}

TEST_F(DaemonActionsTest, ActiveRefCardIsOnlyStored) {
  for (std::uint8_t v = 0; v <= 3; ++v) {
    EXPECT_EQ(act(1118, 0, 0, v), 0);
  }
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace paramdb
