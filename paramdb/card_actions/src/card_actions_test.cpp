// The card actions against fakes of the daemons they tell: the time-of-day daemon, the DTI
// daemon, the timing-engine link, the PTP and NTP daemons of both ports and the bonded pair,
// the redundancy status block and the card link with a management card behind it. The image
// action and the reboot command run on a scripted command runner.
#include "paramdb/card_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "fakes/cardlinkd.h"
#include "fakes/enginelinkd.h"
#include "fakes/fake_dtisrv.h"
#include "fakes/hsbd_block.h"
#include "fakes/todd.h"
#include "kit/card_root.h"
#include "kit/program_wide.h"
#include "kit/wait.h"
#include "korv_hsbd_block.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "platform/alarm_store.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"

// The PTP, NTP and SyncE client libraries each export a packet pointer of the same name; a
// program that links several of them (as paramd does) has one name in two libraries, which the
// address sanitizer reports unless the two definitions differ in size.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=1"; }

namespace paramdb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The file names end in the instance numbers the action passes to the client libraries: 2 and 3
// for ports 0 and 1, 255 for the bonded pair. The NTP names put a 4 in front of that number.
constexpr const char* kPtpSockets[] = {"/tmp/.gmbase2", "/tmp/.gmbase3", "/tmp/.gmbase255"};
constexpr const char* kNtpSockets[] = {"/tmp/.ntpsrv42", "/tmp/.ntpsrv43", "/tmp/.ntpsrv4255"};

// The defaulted equality lets a test compare whole lists, so an extra, missing, reordered or
// misaddressed message fails the same check as a wrong byte.
struct ImcMessage {
  std::uint8_t from;
  std::uint8_t daemon_id;
  // The short service message with its two header bytes, for example {6, 4, 36, 0} for 36 leap
  // seconds.
  Bytes payload;
  bool operator==(const ImcMessage&) const = default;
};

// The daemons around the card, started once for the program and stopped after its last test:
// the client libraries read the card root once, and the redundancy library keeps its
// attachment to the status block.
struct World {
  // Must stay the first member: members are built in declaration order and destroyed in reverse,
  // so the root exists before the fakes and outlasts them.
  kit::ScopedCardRoot root;  // the card root of the whole program: the fakes read it at start
  // What the management card was sent, by the bridge's threads (so kept until they end).
  std::mutex mutex;
  std::vector<ImcMessage> to_imc;
  fakes::FakeTodd todd;
  fakes::FakeDtiDaemon dti;
  fakes::FakeEngineLinkd engine;
  // Keyed by socket path, the same key that FanOutCase::told and packet_daemon_calls() use.
  std::map<std::string, std::unique_ptr<fakes::MgmtServer>> packet_daemons;
  std::unique_ptr<fakes::HsbdBlock> hsbd;
  fake::CardLinkBridge bridge;
  fake::FakeCardLinkd* link = nullptr;

  // The flush brings forwards still on their way into to_imc. It comes before the lock because the
  // bridge's handler needs the same mutex to record a message, so flushing with the mutex held
  // could block.
  std::vector<ImcMessage> imc_messages() {
    EXPECT_TRUE(bridge.flush());
    std::lock_guard<std::mutex> lock(mutex);
    return to_imc;
  }
};

World& world() {
  return kit::program_wide<World>([](World& made) {
    EXPECT_TRUE(made.todd.start());
    EXPECT_TRUE(made.dti.start());
    EXPECT_TRUE(made.engine.start());
    for (const auto* list : {&kPtpSockets, &kNtpSockets}) {
      for (const char* path : *list) {
        auto srv = std::make_unique<fakes::MgmtServer>(path);
        // Without a rule of its own a daemon accepts whatever it is sent; SetUp puts this rule
        // back after a test that made one refuse.
        srv->on_any(fakes::MgmtAnswer::ok());
        EXPECT_TRUE(srv->start());
        made.packet_daemons[path] = std::move(srv);
      }
    }
    made.hsbd = std::make_unique<fakes::HsbdBlock>();
    EXPECT_TRUE(made.hsbd->ok());
    made.bridge.set_mgmt_handler([&made](std::uint8_t from, std::uint8_t daemon_id, Bytes payload) {
      std::lock_guard<std::mutex> lock(made.mutex);
      made.to_imc.push_back({from, daemon_id, std::move(payload)});
    });
    // The card joins as kCardIoc2, which agrees with the own_slot of 1 that SetUp stores. The
    // tests therefore expect kCardIoc2 as the sender of each message to the management card.
    made.link = made.bridge.add_card(fake::kCardIoc2, plat::card_root());
    EXPECT_NE(made.link, nullptr);
  });
}

// Writes through the returned reference go straight into the stored element, so no row action
// runs. When the element does not exist the test fails, and the caller gets a dummy byte so that
// its assignment does not go through a null pointer.
std::uint8_t& store_u8(Database& db, std::uint16_t id, std::uint16_t ind1 = 0, std::uint16_t ind2 = 0) {
  std::uint8_t* v = param_element_as<std::uint8_t>(db, id, ind1, ind2, 0);
  EXPECT_NE(v, nullptr) << id;
  static std::uint8_t dummy = 0;
  return v != nullptr ? *v : dummy;
}

// The fakes live as long as the program, so SetUp has to undo whatever an earlier test left in
// them. The table tests call TearDown and SetUp again for each case while keeping the same db_.
// Stored rows and restore_running are not reset there, so a case must set those it depends on.
class CardActionsTest : public ::testing::Test {
 protected:
  Database db_;
  void SetUp() override {
    World& w = world();
    db_.state.startup_loading = 0;
    db_.state.own_slot = 1;  // IOC2
    db_.state.peer_slot = 0;
    db_.state.card_active = true;

    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    model_->reset();
    // kStatusImcAbsent is left out, so the actions see the management card as present unless a
    // test sets that bit.
    model_->set_status_word(plat::fpga::kStatusActive | plat::fpga::kStatusSlotIoc2);
    fpga_fd_ = plat::fpga::open_device();
    ASSERT_GE(fpga_fd_, 0);
    db_.state.fpga_fd = fpga_fd_;

    plat::alarm::reset();
    w.hsbd->clear();
    w.todd.set_state(fakes::TodState{});
    w.engine.set_handler({});
    // 99 is a value the time-of-day action cannot write, since it accepts 0 and 1 alone. A 1 found
    // here later must come from the test that is running.
    w.engine.set_value(9, 0, 0, 99);
    w.engine.set_value(38, 0, 0, 0);
    for (auto& [path, srv] : w.packet_daemons) {
      srv->clear_rules();
      srv->on_any(fakes::MgmtAnswer::ok());
      srv->clear_requests();
    }
    // An earlier case may have left a refusing hook or a broken link behind, so both are put back
    // before the bridge is flushed.
    w.link->set_reply_hook({});
    w.bridge.set_link(fake::kCardIoc2, fake::kCardImc, true);
    // Late messages of the previous case have to arrive before the list is cleared, or they would
    // be counted as this one's.
    w.bridge.flush();
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.to_imc.clear();
    }
    // These three fakes keep their message history from test to test. The sizes are remembered
    // here so that the helpers below can leave out what came earlier.
    todd_before_ = w.todd.messages().size();
    dti_before_ = w.dti.requests().size();
    engine_before_ = w.engine.requests().size();

    runner_ = std::make_unique<plat::RecordingRunner>();
    // From here commands go to the recording runner, so "reboot" and "swapimage" are recorded and
    // answered from the script, not run on the host.
    plat::set_runner(runner_.get());
  }

  void TearDown() override {
    // This wait must come first: a reboot thread still running uses db_, the FPGA descriptor, the
    // clock and the runner, which the next lines withdraw.
    EXPECT_TRUE(db_.workers.wait_idle(20000));
    plat::set_runner(nullptr);
    plat::set_clock(nullptr);
    db_.workers.set_starter({});
    plat::fpga::close_device(fpga_fd_);
  }

  // The messages since SetUp, in order of arrival. The copy is made once and then sliced, so both
  // iterators belong to the same vector.
  std::vector<Bytes> todd_messages() const {
    auto all = world().todd.messages();
    return {all.begin() + static_cast<std::ptrdiff_t>(todd_before_), all.end()};
  }
  std::size_t dti_requests() const { return world().dti.requests().size() - dti_before_; }
  std::vector<std::vector<std::uint8_t>> engine_requests() const {
    auto all = world().engine.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(engine_before_), all.end()};
  }

  // The packet daemons that were called, with the reference mode each was given (at byte 8 of
  // a PTP request, after the 16-bit field at 8 of an NTP one).
  std::map<std::string, std::uint8_t> packet_daemon_calls() const {
    std::map<std::string, std::uint8_t> out;
    for (auto& [path, srv] : world().packet_daemons) {
      srv->wait_idle();
      const std::size_t at = path.find("ntpsrv") != std::string::npos ? 10 : 8;
      for (const auto& req : srv->requests()) {
        // A later request to the same socket replaces an earlier one, so the map shows who was
        // told and the last value, not how often. 0xFF marks a request too short to hold a mode,
        // which cannot match the expected 0 or 1.
        out[path] = req.size() > at ? req[at] : 0xFF;
      }
    }
    return out;
  }

  std::unique_ptr<plat::RecordingRunner> runner_;
  plat::fpga::Model* model_ = nullptr;
  int fpga_fd_ = -1;
  std::size_t todd_before_ = 0;
  std::size_t dti_before_ = 0;
  std::size_t engine_before_ = 0;
};

// Answers every forward with a reply whose value byte is not 0.
std::optional<Bytes> refusing_hook(std::span<const std::uint8_t> request) {
  // The emptiness test guards the read of the first byte.
  if (!request.empty() && (request[0] == 0xB5 || request[0] == 0xB6)) {
    return Bytes{0xB7, 0x00, 0x02, 0x00, 0x05};
  }
  return std::nullopt;
}

// The length byte counts the header too: two payload bytes give 4 and none gives 2. A payload of
// 254 bytes would need 256, one more than the byte can hold, so the result is empty; 253 is the
// largest that fits.
TEST(ShortServiceMessage, CommandTotalLengthAndPayload) {
  const std::uint8_t payload[] = {37, 0};
  EXPECT_EQ(short_service_message(kSsmLeapSeconds, payload), (Bytes{6, 4, 37, 0}));
  EXPECT_EQ(short_service_message(kSsmIocReboot, {}), (Bytes{15, 2}));
  std::vector<std::uint8_t> too_long(254);
  EXPECT_TRUE(short_service_message(1, too_long).empty());
}

// The check goes from the row back to the function, so it catches two actions bound to each
// other's rows, which the return value of 0 alone would not show.
TEST_F(CardActionsTest, EveryActionIsBoundToItsRow) {
  ASSERT_EQ(register_card_actions(db_), 0);
  EXPECT_EQ(bound_db_action(param_action(db_, *find_param(1000))), &istate_act_leap_sec);
  EXPECT_EQ(bound_db_action(param_action(db_, *find_param(1005))), &istate_act_ioc_state);
  EXPECT_EQ(bound_db_action(param_action(db_, *find_param(1006))), &istate_act_ioc_standby);
  EXPECT_EQ(bound_db_action(param_action(db_, *find_param(1007))), &istate_act_image);
  EXPECT_EQ(bound_db_action(param_action(db_, *find_param(1048))), &istate_act_reboot);
  EXPECT_EQ(bound_db_action(param_action(db_, *find_param(1053))), &istate_act_ioc_tod_source);
}

// ---- leap seconds ----

enum class Imc { kPresent, kAbsent, kLinkDown, kRefuses };

// One row of the leap-second table: the conditions first, then from result on what must be seen
// afterwards.
struct LeapCase {
  const char* name;
  bool startup_loading;
  bool restore;
  // Stored in row 1053: 1 lets the user set the leap seconds, while with 0 the satellite receiver
  // supplies them.
  std::uint8_t tod_source;
  bool active;
  Imc imc;
  bool todd_up;
  int result;
  std::uint32_t fpga_leap;  // count in the FPGA afterwards (0: untouched)
  bool todd_told;
  // Whether the management card recorded the message. It is false for a refused forward too,
  // because the hook's answer takes the place of delivery.
  bool imc_told;
};

// The cases follow the action's decisions in order: start-up load, source, time-of-day daemon,
// card role, management card. With a count of 36 the start-up load must write 36 - 19 = 17 to the
// FPGA and tell no daemon. Where the link is down or refuses, the result is -1 although the
// time-of-day daemon already has the new count: the action does not take it back.
TEST_F(CardActionsTest, LeapSecondsGoWhereTheSourceAndRoleSay) {
  const LeapCase cases[] = {
      {"start-up load", true, false, 1, true, Imc::kPresent, true, 0, 17, false, false},
      {"receiver source", false, false, 0, true, Imc::kPresent, true, -3, 0, false, false},
      {"receiver source in a restore", false, true, 0, true, Imc::kPresent, true, 0, 0, false, false},
      {"user source, active", false, false, 1, true, Imc::kPresent, true, 0, 0, true, true},
      {"user source, standby", false, false, 1, false, Imc::kPresent, true, 0, 0, true, false},
      {"user source, management card absent", false, false, 1, true, Imc::kAbsent, true, 0, 0, true, false},
      {"user source, link down", false, false, 1, true, Imc::kLinkDown, true, -1, 0, true, false},
      {"user source, forward refused", false, false, 1, true, Imc::kRefuses, true, -1, 0, true, false},
      {"time-of-day daemon gone", false, false, 1, true, Imc::kPresent, false, -1, 0, false, false},
  };
  World& w = world();
  for (const LeapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case, or on the first pass the fixture's own SetUp, so that the FPGA
    // descriptor is closed before SetUp opens another.
    TearDown();
    SetUp();
    // Starting from 0 makes a write visible: 0 afterwards means that the action left the FPGA
    // count alone.
    model_->set_leap_count(0);
    db_.state.startup_loading = c.startup_loading ? 1 : 0;
    db_.state.restore_running = c.restore;
    db_.state.card_active = c.active;
    store_u8(db_, 1053) = c.tod_source;
    model_->set_status_bits(plat::fpga::kStatusImcAbsent, c.imc == Imc::kAbsent);
    if (c.imc == Imc::kLinkDown) {
      w.bridge.set_link(fake::kCardIoc2, fake::kCardImc, false);
    }
    if (c.imc == Imc::kRefuses) {
      w.link->set_reply_hook(refusing_hook);
    }
    if (!c.todd_up) {
      w.todd.stop();
    }

    const std::uint32_t leap = 36;
    EXPECT_EQ(istate_act_leap_sec(db_, 0, 0, 0, &leap), c.result);

    // The daemon is shared by later cases and tests, so it is started again before an expectation
    // can end this one.
    if (!c.todd_up) {
      ASSERT_TRUE(w.todd.start());
    }
    EXPECT_EQ(model_->leap_count(), c.fpga_leap);
    if (c.todd_told) {
      // The wait counts messages since the program began, hence the offset. It is needed because
      // the fake may record a message after the action has returned.
      ASSERT_TRUE(w.todd.wait_messages(todd_before_ + 1, 5000));
      EXPECT_EQ(todd_messages().back()[0], 6);
      EXPECT_EQ(todd_messages().back()[2], 36);
    }
    EXPECT_EQ(todd_messages().size(), c.todd_told ? 1u : 0u);
    const std::vector<ImcMessage> expected_imc =
        c.imc_told ? std::vector<ImcMessage>{{fake::kCardIoc2, kImcTodDaemon, {6, 4, 36, 0}}}
                   : std::vector<ImcMessage>{};
    EXPECT_EQ(w.imc_messages(), expected_imc);
  }
}

// The action looks at neither the value nor the index; restore_running alone decides between 0 and
// -2.
TEST_F(CardActionsTest, IocStateIsTakenOnlyFromARestore) {
  const std::uint8_t one = 1;
  EXPECT_EQ(istate_act_ioc_state(db_, 0, 0, 0, &one), -2);
  db_.state.restore_running = true;
  EXPECT_EQ(istate_act_ioc_state(db_, 1, 0, 0, &one), 0);
}

TEST_F(CardActionsTest, StandbyAsksTheRedundancyDaemonOnlyWithCardRedundancyOn) {
  namespace blk = korv::hsbd;
  World& w = world();
  store_u8(db_, 1049) = 0;
  // The block already permits a switchover, so the -3 below can come from nothing but the
  // redundancy row, and the untouched request byte shows that the library was not asked.
  w.hsbd->set_byte(blk::kSwitchoverAllowed, 1);
  model_->set_status_bits(plat::fpga::kStatusPeerReady, true);
  EXPECT_EQ(istate_act_ioc_standby(db_, 0, 0, 0, nullptr), -3);
  EXPECT_EQ(w.hsbd->byte(blk::kManualSwitchover), 0);

  store_u8(db_, 1049) = 1;
  EXPECT_EQ(istate_act_ioc_standby(db_, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(w.hsbd->byte(blk::kManualSwitchover), 1);

  // Row 1049 still holds 1, so this -3 is the library's own answer, which the action passes on
  // unchanged.
  w.hsbd->clear();  // the daemon does not allow a switchover now
  EXPECT_EQ(istate_act_ioc_standby(db_, 0, 0, 0, nullptr), -3);
}

// ---- time-of-day source ----

struct FanOutCase {
  const char* name;
  std::uint8_t bonded;
  // Row 1011 by port; a port counts as running when the value is 1. Bonded cases ignore it.
  std::uint8_t ip_state[2];
  // Row 1075 by port: 0 is the PTP grandmaster and 2 the NTP server. The probes, 1 and 3 in the
  // table, have no daemon to tell.
  std::uint8_t service[2];
  bool restore;
  std::map<std::string, std::uint8_t> told;  // socket -> value
};

// Separate ports are judged one by one, while a bonded pair follows port 0's service on instance
// 255 whatever the port states are. "bonded, grandmaster, port 0 down" therefore still reaches
// /tmp/.gmbase255, and {2, 0} bonded reaches the NTP server alone. A restore skips the packet
// daemons, but the other four receivers are still told.
TEST_F(CardActionsTest, TodSourceReachesEveryDaemonOfTheCard) {
  const FanOutCase cases[] = {
      {"separate, grandmaster and NTP server", 0, {1, 1}, {0, 2}, false, {{"/tmp/.gmbase2", 1}, {"/tmp/.ntpsrv43", 1}}},
      {"separate, NTP server and grandmaster", 0, {1, 1}, {2, 0}, false, {{"/tmp/.ntpsrv42", 1}, {"/tmp/.gmbase3", 1}}},
      {"separate, port 1 down", 0, {1, 0}, {0, 0}, false, {{"/tmp/.gmbase2", 1}}},
      {"separate, both down", 0, {0, 0}, {0, 2}, false, {}},
      {"separate, probes", 0, {1, 1}, {1, 3}, false, {}},
      {"bonded, NTP server", 1, {1, 1}, {2, 0}, false, {{"/tmp/.ntpsrv4255", 1}}},
      {"bonded, grandmaster, port 0 down", 1, {0, 0}, {0, 2}, false, {{"/tmp/.gmbase255", 1}}},
      {"bonded, probe", 1, {1, 1}, {1, 0}, false, {}},
      {"restore", 0, {1, 1}, {0, 2}, true, {}},
  };
  World& w = world();
  for (const FanOutCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    store_u8(db_, 1050, 0) = c.bonded;
    // The first index is the card and must equal the ind1 of 0 passed to the action below; the
    // port is the second.
    for (std::uint16_t port = 0; port < 2; ++port) {
      store_u8(db_, 1011, 0, port) = c.ip_state[port];
      store_u8(db_, 1075, 0, port) = c.service[port];
    }
    db_.state.restore_running = c.restore;

    const std::uint8_t source = 1;
    EXPECT_EQ(istate_act_ioc_tod_source(db_, 0, 0, 0, &source), 0);

    ASSERT_TRUE(w.todd.wait_messages(todd_before_ + 1, 5000));
    EXPECT_EQ(w.todd.state().source, 1);
    ASSERT_TRUE(w.dti.wait_for_requests(dti_before_ + 1, 5000));
    EXPECT_EQ(dti_requests(), 1u);
    EXPECT_EQ(w.engine.value(9, 0, 0), 1u);
    EXPECT_EQ(packet_daemon_calls(), c.told);
    EXPECT_EQ(w.imc_messages(), (std::vector<ImcMessage>{{fake::kCardIoc2, kImcTodDaemon, {1, 4, 1, 0}}}));
  }
}

// The faults stand in the order in which the action reaches the receivers, so the position of a
// fault tells which of them have been told by then.
enum class Fault { kNone, kTodd, kDti, kEngine, kPacketDaemon, kImcRefuses, kImcAbsent };

struct TodFaultCase {
  const char* name;
  std::uint8_t source;
  Fault fault;
  int result;
  // False means that no request may reach the DTI daemon, except in the case that stops this
  // daemon, where its requests are not counted.
  bool dti_told;
  bool imc_told;
};

// The first failure ends the action with -1 and what was already sent stays sent: with the engine
// refusing, the DTI daemon has the new source but the management card does not. A source above 1
// is turned down with -2 before anything is sent. An absent management card is no failure, so the
// result is 0.
TEST_F(CardActionsTest, TodSourceStopsAtTheFirstRefusal) {
  const TodFaultCase cases[] = {
      {"source 2", 2, Fault::kNone, -2, false, false},
      {"source 0", 0, Fault::kNone, 0, true, true},
      {"time-of-day daemon gone", 1, Fault::kTodd, -1, false, false},
      {"DTI daemon gone", 1, Fault::kDti, -1, false, false},
      {"engine refuses", 1, Fault::kEngine, -1, true, false},
      {"grandmaster refuses", 1, Fault::kPacketDaemon, -1, true, false},
      {"management card refuses", 1, Fault::kImcRefuses, -1, true, false},
      {"management card absent", 1, Fault::kImcAbsent, 0, true, false},
  };
  World& w = world();
  for (const TodFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Unbonded, with port 0 running as grandmaster, the action has to call /tmp/.gmbase2, the
    // daemon that the packet fault makes refuse.
    store_u8(db_, 1050, 0) = 0;
    store_u8(db_, 1011, 0, 0) = 1;
    store_u8(db_, 1075, 0, 0) = 0;
    switch (c.fault) {
      case Fault::kTodd:
        w.todd.stop();
        break;
      case Fault::kDti:
        w.dti.stop();
        break;
      case Fault::kEngine:
        // The reply repeats the sequence number of the request it answers. Its negative status is
        // what the action takes as a refusal.
        w.engine.set_handler([](std::span<const std::uint8_t> req) {
          return std::vector<fakes::FakeEngineLinkd::Datagram>{
              {fakes::FakeEngineLinkd::status_reply(103, fakes::FakeEngineLinkd::sequence(req), -1)}};
        });
        break;
      case Fault::kPacketDaemon:
        w.packet_daemons["/tmp/.gmbase2"]->clear_rules();
        // The action joins the ports' results with a bitwise or, which keeps the sign bit: one
        // negative result makes the sum of them negative whatever the other port returned.
        w.packet_daemons["/tmp/.gmbase2"]->on_any(fakes::MgmtAnswer::with_status(2));
        break;
      case Fault::kImcRefuses:
        w.link->set_reply_hook(refusing_hook);
        break;
      case Fault::kImcAbsent:
        model_->set_status_bits(plat::fpga::kStatusImcAbsent, true);
        break;
      case Fault::kNone:
        break;
    }

    EXPECT_EQ(istate_act_ioc_tod_source(db_, 0, 0, 0, &c.source), c.result);

    if (c.fault == Fault::kTodd) {
      ASSERT_TRUE(w.todd.start());
    }
    // A stopped daemon must run again for the next case. The other branches wait for the request
    // that is due, or check that none came.
    if (c.fault == Fault::kDti) {
      ASSERT_TRUE(w.dti.start());
    } else if (c.dti_told) {
      EXPECT_TRUE(w.dti.wait_for_requests(dti_before_ + 1, 5000));
    } else {
      EXPECT_EQ(dti_requests(), 0u);
    }
    const std::vector<ImcMessage> expected_imc =
        c.imc_told ? std::vector<ImcMessage>{{fake::kCardIoc2, kImcTodDaemon, {1, 4, c.source, 0}}}
                   : std::vector<ImcMessage>{};
    EXPECT_EQ(w.imc_messages(), expected_imc);
  }
}

// ---- image ----

struct ImageCase {
  const char* name;
  std::uint8_t image;
  const char* dmesg;
  int getbackup_exit;
  const char* getbackup_output;
  // Whether /backup/os/build exists, which the action takes as the sign that the backup image
  // holds a system.
  bool backup_build;
  int swap_exit;
  int result;
  // Whether swapimage was called, not whether it worked: the case in which it fails expects true
  // here and -1 as the result.
  bool swapped;
};

// The action checks for a kernel exception, then asks for the backup number, then looks for the
// build file, and swaps last. The file matters just when the wanted image is the backup one: with
// backup 2, image 1 is swapped in although the file is missing, while image 2 is refused. Output
// without a number counts as failure even with exit status 0.
TEST_F(CardActionsTest, ImageIsSwappedOnlyToAnImageThatHoldsASystem) {
  const ImageCase cases[] = {
      {"the active image", 1, "", 0, "2\n", false, 0, 0, true},
      {"the backup image with a system", 2, "", 0, "2\n", true, 0, 0, true},
      {"the backup image without a system", 2, "", 0, "2\n", false, 0, -1, false},
      {"swapimage fails", 1, "", 0, "2\n", true, 1, -1, true},
      {"no number from getbackup", 2, "", 0, "\n", true, 0, -1, false},
      {"getbackup fails", 2, "", 1, "", true, 0, -1, false},
      {"kernel exception", 1, "Exception in kernel mode\n", 0, "2\n", true, 0, -1, false},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The card root is shared by the whole program and SetUp does not empty it, so a build file
    // from an earlier case would otherwise remain.
    fs::remove_all(plat::card_path("/backup"));
    if (c.backup_build) {
      plat::make_dirs(plat::card_path("/backup/os"));
      std::ofstream(plat::card_path("/backup/os/build")) << "os_4.1\n";
    }
    runner_->on({"dmesg"}, 0, c.dmesg);
    runner_->on({"getbackup"}, c.getbackup_exit, c.getbackup_output);
    runner_->on({"swapimage"}, c.swap_exit);

    EXPECT_EQ(istate_act_image(db_, 0, 0, 0, &c.image), c.result);
    bool swapped = false;
    for (const plat::CommandSpec& s : runner_->calls()) {
      if (s.argv[0] == "swapimage") {
        EXPECT_EQ(s.argv, (std::vector<std::string>{"swapimage", std::to_string(c.image)}));
        swapped = true;
      }
    }
    EXPECT_EQ(swapped, c.swapped);
  }
}

// ---- reboot ----

// Runs the reboot action on a virtual clock that the test moves in half-second steps; returns
// the action's result and the card time (from the action's start) at which "reboot" ran.
struct RebootRun {
  int result = 0;
  // Stays -1 when "reboot" did not run, which no expected time can equal.
  std::int64_t reboot_after_ms = -1;
};

// The action sleeps on the virtual clock, so it needs a thread of its own while this one moves the
// time. It sleeps 2 s and then 1 s after each engine try, so it ends at 3 s with one try and at 5
// s with three, well before the reboot at 10 s.
RebootRun run_reboot(Database& db, plat::RecordingRunner& runner) {
  plat::VirtualClock clock(false);
  plat::ScopedClock use_clock(clock);
  std::atomic<std::int64_t> reboot_at{-1};
  // The callback runs in the reboot thread, so the time is handed over in an atomic.
  runner.on({"reboot"}, 0, {}, [&](const plat::CommandSpec&) { reboot_at = plat::mono_ms(); });

  const std::int64_t start = plat::mono_ms();
  RebootRun run;
  std::atomic<bool> done{false};
  std::thread action([&] {
    run.result = istate_act_reboot(db, 1, 0, 0, nullptr);
    done = true;
  });
  // The clock moves only once the reboot thread and the action both sleep: both started at 0.
  clock.wait_for_sleepers(2);
  // Ends when the action has returned and "reboot" has run. The limit of 100 steps, 50 s of card
  // time, keeps a reboot that does not come from looping forever.
  for (int step = 0; step < 100 && !(done && reboot_at >= 0); ++step) {
    // One sleeper is enough, since the action finishes first and leaves the reboot thread sleeping
    // alone. That thread sleeps its 10 s in one piece, so the measured time stays exact even if
    // the action is between two sleeps when the clock moves.
    clock.wait_for_sleepers(1);
    const std::int64_t now = plat::mono_ms() - start;
    // Half-second steps, with one stop exactly at 10 s.
    const std::int64_t next = now < 10000 ? std::min<std::int64_t>(now + 500, 10000) : now + 500;
    clock.advance_ms(next - now);
    if (next < 10000) {
      // Real time, not card time: a thread woken too early gets the chance to run "reboot" before
      // the expectation looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_LT(reboot_at.load(), 0) << "reboot before 10 s, at " << next;
    } else if (next == 10000) {
      (void)kit::wait_until([&reboot_at] { return reboot_at >= 0; }, 5000);
    }
  }
  action.join();
  // The reboot thread uses this function's clock and reboot_at, so it must have ended before they
  // go out of scope.
  EXPECT_TRUE(db.workers.wait_idle(20000));
  if (reboot_at >= 0) {
    run.reboot_after_ms = reboot_at - start;
  }
  return run;
}

TEST_F(CardActionsTest, RebootTellsEveryoneAndRebootsTenSecondsLater) {
  namespace blk = korv::hsbd;
  World& w = world();
  RebootRun run = run_reboot(db_, *runner_);

  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.reboot_after_ms, 10000);
  EXPECT_EQ(model_->request_count(plat::fpga::kPreReboot), 1u);
  EXPECT_EQ(w.hsbd->byte(blk::kCardDisable), 2);
  EXPECT_EQ(w.engine.value(38, 0, 0), 3u);
  // The action leaves its retry loop on the first result that is not negative.
  EXPECT_EQ(engine_requests().size(), 1u);  // taken at the first try
  // The payload names the card by slot plus one: own_slot 1 gives id 2. It goes to the alarm
  // daemon, not to the time-of-day daemon that the other actions address.
  EXPECT_EQ(w.imc_messages(), (std::vector<ImcMessage>{{fake::kCardIoc2, kImcAlarmDaemon, {15, 4, 2, 0}}}));
  EXPECT_TRUE(plat::alarm::is_raised(22, 0));
}

// Once the reboot thread has started, the later steps cannot stop it or change the result. The
// engine is tried three times and the forward fails, yet the action returns 0, raises the alarm
// and the reboot comes at 10 s as before.
TEST_F(CardActionsTest, RebootGoesAheadWhenTheEngineAndTheLinkRefuse) {
  World& w = world();
  w.engine.set_handler([](std::span<const std::uint8_t> req) {
    return std::vector<fakes::FakeEngineLinkd::Datagram>{
        {fakes::FakeEngineLinkd::status_reply(103, fakes::FakeEngineLinkd::sequence(req), -5)}};
  });
  w.bridge.set_link(fake::kCardIoc2, fake::kCardImc, false);

  RebootRun run = run_reboot(db_, *runner_);

  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.reboot_after_ms, 10000);
  EXPECT_EQ(engine_requests().size(), 3u);
  EXPECT_TRUE(w.imc_messages().empty());
  EXPECT_TRUE(plat::alarm::is_raised(22, 0));
}

TEST_F(CardActionsTest, RebootThreadThatCannotStartStopsTheAction) {
  namespace blk = korv::hsbd;
  // Returns false without calling the function it is given, so ioc_reboot_thread does not run at
  // all.
  db_.workers.set_starter([](const std::string&, std::function<void()>) { return false; });
  std::vector<std::string> lines;
  std::mutex m;
  // The sink refers to two locals of this test, so it is removed again before they go out of
  // scope.
  plat::set_log_sink([&](int, std::string_view text) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(text);
  });
  EXPECT_EQ(istate_act_reboot(db_, 0, 0, 0, nullptr), -1);
  plat::set_log_sink(nullptr);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Unable to create reboot thread"), lines.end());
  // The thread is started before anything else, so when that fails the card is not disabled, no
  // alarm is raised and no command runs. A card that will not reboot is left in service.
  EXPECT_EQ(world().hsbd->byte(blk::kCardDisable), 0);
  EXPECT_FALSE(plat::alarm::is_raised(22, 0));
  EXPECT_TRUE(runner_->calls().empty());
}

}  // namespace
}  // namespace paramdb
