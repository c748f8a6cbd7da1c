// The time-valid event reaches each packet port's protocol daemon by the port's service: fake PTP
// and NTP management servers record the requests the real client libraries send.
#include "paramdb/daemon_event_actions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"

namespace paramdb {
namespace {

using fakes::MgmtAnswer;
using fakes::MgmtServer;

class TimeValidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(register_daemon_event_actions(db_), 0);
    for (MgmtServer* s : {&gm2_, &gm3_, &gm255_, &ntp2_, &ntp3_, &ntp255_}) {
      s->on_any(MgmtAnswer::ok());
      ASSERT_TRUE(s->start());
    }
  }
  void TearDown() override {
    for (MgmtServer* s : {&gm2_, &gm3_, &gm255_, &ntp2_, &ntp3_, &ntp255_}) {
      s->stop();
    }
  }
  void set(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint8_t v) {
    std::uint8_t* p = param_element_as<std::uint8_t>(db_, id, ind1, ind2);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  int act(std::uint8_t valid) {
    const ParamDescriptor* row = find_param(1119);
    EXPECT_NE(row, nullptr);
    return db_.callbacks.action(*row)(0, 0, 0, &valid);
  }
  // The value byte of every request a server received (after its 8-byte header, at 8 for the
  // PTP daemons' packets and at 10 for the NTP daemons').
  static std::vector<int> values(MgmtServer& s, std::size_t at) {
    s.wait_idle();
    std::vector<int> out;
    for (const auto& r : s.requests()) {
      out.push_back(r.size() > at ? r[at] : -1);
    }
    return out;
  }

  kit::ScopedCardRoot root_;
  Database db_;
  MgmtServer gm2_{"/tmp/.gmbase2"};
  MgmtServer gm3_{"/tmp/.gmbase3"};
  MgmtServer gm255_{"/tmp/.gmbase255"};
  MgmtServer ntp2_{"/tmp/.ntpsrv42"};
  MgmtServer ntp3_{"/tmp/.ntpsrv43"};
  MgmtServer ntp255_{"/tmp/.ntpsrv4255"};
};

TEST_F(TimeValidTest, EachPortsDaemonByItsServiceOrTheBondOnce) {
  // Port 0 the PTP grandmaster, port 1 the NTP server, both up.
  set(1075, 0, 0, 0);
  set(1075, 0, 1, 2);
  set(1011, 0, 0, 1);
  set(1011, 0, 1, 1);
  EXPECT_EQ(act(1), 0);
  EXPECT_EQ(values(gm2_, 8), std::vector<int>{1});
  EXPECT_EQ(values(ntp3_, 10), std::vector<int>{1});
  EXPECT_TRUE(values(gm3_, 8).empty());
  EXPECT_TRUE(values(ntp2_, 10).empty());

  // A port whose IP state is off hears nothing; a probe service (3) is nobody's business here.
  set(1011, 0, 1, 0);
  EXPECT_EQ(act(0), 0);
  EXPECT_EQ(values(gm2_, 8), (std::vector<int>{1, 0}));
  EXPECT_EQ(values(ntp3_, 10), std::vector<int>{1});
  set(1011, 0, 1, 1);
  set(1075, 0, 1, 3);
  EXPECT_EQ(act(1), 0);
  EXPECT_EQ(values(ntp3_, 10), std::vector<int>{1});

  // Bonded: once, to instance 255, by port 0's service.
  set(1050, 0, 0, 1);
  set(1075, 0, 0, 2);
  EXPECT_EQ(act(1), 0);
  EXPECT_EQ(values(ntp255_, 10), std::vector<int>{1});
  EXPECT_TRUE(values(gm255_, 8).empty());
}

TEST_F(TimeValidTest, AFailedCallOrSettlingServicesFailTheAction) {
  set(1075, 0, 0, 2);
  set(1075, 0, 1, 0);
  set(1011, 0, 0, 1);
  set(1011, 0, 1, 1);
  // The NTP server of port 0 refuses; port 1's grandmaster is still told.
  ntp2_.clear_rules();
  ntp2_.on_any(MgmtAnswer::with_status(2));
  EXPECT_EQ(act(1), -1);
  EXPECT_EQ(values(gm3_, 8), std::vector<int>{1});

  db_.state.services_settling = true;
  EXPECT_EQ(act(1), -1);
  EXPECT_EQ(values(gm3_, 8), std::vector<int>{1}) << "nothing is sent while the services settle";
}

}  // namespace
}  // namespace paramdb
