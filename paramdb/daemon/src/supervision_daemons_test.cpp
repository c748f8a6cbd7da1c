// The supervision loop against stand-ins of the daemons it feeds, through the real client
// libraries: a timing engine behind its link daemon's socket, a PTP grandmaster on port 0, an NTP
// server on port 1, the SyncE daemon and the DTI daemon.
#include <set>

#include "fake_mgmt_server/mgmt_server.h"
#include "fakes/enginelinkd.h"
#include "fakes/fake_dtisrv.h"
#include "paramdb/supervision.h"
#include "paramdb/testing/supervision_fixture.h"

namespace {

using namespace paramdb;
using fakes::MgmtAnswer;
using fakes::MgmtServer;

class SupervisionDaemonsTest : public sup_test::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    // The real libraries, except for the card link and the alarms.
    const DaemonIo recorders = env_.io;
    env_.io = default_daemon_io();
    env_.io.forward_ack = recorders.forward_ack;
    env_.io.send_event = recorders.send_event;
    // Port 0 runs the PTP grandmaster, port 1 the NTP server.
    set_row<std::uint8_t>(1075, 0, effective_card(db_), 0);
    set_row<std::uint8_t>(1075, 2, effective_card(db_), 1);
    // The engine's values equal the database's, but for the loop state.
    engine_.set_value(kRteLoopState, 0, 0, 3);
    engine_.set_value(kRteCurrentRef, 0, 0, row<std::uint8_t>(2002));
    engine_.set_value(kRtePql, 0, 0, row<std::uint8_t>(2033));
    engine_.set_value(kRteOscReady, 0, 0, row<std::uint8_t>(2031));
    ASSERT_TRUE(engine_.start());
    for (MgmtServer* s : {&ptp_, &ntp_, &se_}) {
      s->on_any(MgmtAnswer::ok());
    }
    ASSERT_TRUE(ptp_.start());
    ASSERT_TRUE(ntp_.start());
    ASSERT_TRUE(se_.start());
    ASSERT_TRUE(dti_.start());
  }
  void TearDown() override {
    for (MgmtServer* s : {&ptp_, &ntp_, &se_}) {
      s->stop();
    }
    dti_.stop();
    engine_.stop();
    SupervisionTest::TearDown();
  }

  // Requests each daemon received so far, once its server has finished with them.
  std::size_t ptp() { return settle(ptp_); }
  std::size_t ntp() { return settle(ntp_); }
  std::size_t se() { return settle(se_); }
  std::size_t dti() { return dti_.requests().size(); }
  static std::size_t settle(MgmtServer& s) {
    s.wait_idle();
    return s.requests().size();
  }

  fakes::FakeEngineLinkd engine_;
  MgmtServer ptp_{"/tmp/.gmbase2"};
  MgmtServer ntp_{"/tmp/.ntpsrv43"};
  MgmtServer se_{"/tmp/.ssmd"};
  fakes::FakeDtiDaemon dti_;
};

TEST_F(SupervisionDaemonsTest, EngineValuesReachTheDaemonsOnlyOnChangeAndUntilAccepted) {
  Supervisor s(db_, env_);
  // The PTP daemon refuses the loop state twice (status 2, failed).
  ptp_.clear_rules();
  ptp_.on_any(MgmtAnswer::with_status(2), 2);
  ptp_.on_any(MgmtAnswer::ok());
  s.pass();  // also pushes the NTP request limit once
  const std::size_t ntp_first = ntp();
  EXPECT_EQ(ptp(), 1u);
  EXPECT_EQ(se(), 1u);
  EXPECT_TRUE(dti_.wait_for_requests(1));
  s.pass();
  s.pass();  // accepted
  EXPECT_TRUE(logged("Update daemon loop state 3"));
  EXPECT_EQ(ptp(), 3u);
  EXPECT_EQ(ntp(), ntp_first + 2);
  EXPECT_EQ(se(), 3u);
  EXPECT_TRUE(dti_.wait_for_requests(3));

  // Unchanged: nobody is asked again.
  for (int i = 0; i < 5; ++i) {
    s.pass();
  }
  EXPECT_EQ(ptp(), 3u);
  EXPECT_EQ(se(), 3u);
  EXPECT_EQ(dti(), 3u);

  // A new loop state, a new reference and a new quality level: each pushed once.
  engine_.set_value(kRteLoopState, 0, 0, 5);
  engine_.set_value(kRteCurrentRef, 0, 0, 0);
  engine_.set_value(kRtePql, 0, 0, 4);
  s.pass();
  s.pass();
  EXPECT_EQ(ptp(), 6u);  // system mode, time source, PQL
  EXPECT_EQ(se(), 6u);
  EXPECT_TRUE(dti_.wait_for_requests(4));  // sent without an answer: read by the fake after the pass
  EXPECT_EQ(dti(), 4u);                    // the DTI daemon takes only the loop state
  EXPECT_EQ(row<std::uint8_t>(2025), 5);
  EXPECT_EQ(row<std::uint8_t>(2002), 0);
  EXPECT_EQ(row<std::uint8_t>(2033), 4);
}

TEST_F(SupervisionDaemonsTest, AbsentDaemonIsAskedEveryPassUntilItAppears) {
  Supervisor s(db_, env_);
  dti_.stop();
  s.pass();
  s.pass();
  EXPECT_EQ(se(), 2u);  // asked again with the DTI daemon
  EXPECT_EQ(log_count("Update DTI daemon loop state failed"), 2u);
  ASSERT_TRUE(dti_.start());
  s.pass();
  EXPECT_TRUE(logged("Update daemon loop state 3"));
  s.pass();
  EXPECT_EQ(se(), 3u);
  EXPECT_TRUE(dti_.wait_for_requests(1));
  EXPECT_EQ(dti(), 1u);
}

TEST_F(SupervisionDaemonsTest, SilentEngineEndsEveryPassBeforeItsPushes) {
  engine_.set_handler([](std::span<const std::uint8_t>) { return std::vector<fakes::FakeEngineLinkd::Datagram>{}; });
  Supervisor s(db_, env_);
  s.pass();
  EXPECT_EQ(ptp(), 0u);
  EXPECT_EQ(se(), 0u);
  engine_.set_handler(nullptr);
  s.pass();
  EXPECT_EQ(ptp(), 1u);
}

}  // namespace
