// todd on the I/O cards of a chassis whose cards each run in a network namespace of this test,
// joined by their real card-communication daemons: the management card (imccard) with its
// scripted clock daemon, IOC1 the active card, IOC2 the standby card. Each I/O card's parameter
// daemon and its NTP and PTP daemons (instances 2, 3 and 255) are fakes that record what todd
// tells them. The cards' clocks, and the FPGA models' time of day, run kScale times faster; the
// tests set the model's clock near each moment of a leap second.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "card_procs.h"
#include "fake_mgmt_server/mgmt_server.h"
#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

using kit::ChildProgram;
using kit::program;
using kit::wait_until;
namespace fpga = plat::fpga;

constexpr int kScale = 10;
constexpr int kGenerous = 90000;
// 2027-01-01 00:00:00 UTC in GPS seconds (18 s GPS-UTC).
constexpr std::uint32_t kLeap = 1482796818;

// A leap request a protocol daemon received: the request id (NTP 14, PTP 24 and 25) and its
// pending value.
struct LeapPush {
  std::uint16_t id;
  int pending;
  int utc_offset;  // request 25 only
};

// The parameter daemon and the protocol daemons of one I/O card.
class CardPeers {
 public:
  explicit CardPeers(std::string root) : root_(std::move(root)) {
    params_.set(1053, 0, 0, 0, "0");
    params_.set(1000, 0, 0, 0, "37");
    params_.set(1021, 0, 0, 0, "0");
    params_.set(2025, 0, 0, 0, "4");
    for (int instance : {2, 3, 255}) {
      for (const char* base : {"/tmp/.ntpsrv4", "/tmp/.gmbase"}) {
        servers_.push_back(std::make_unique<fakes::MgmtServer>(base + std::to_string(instance)));
        servers_.back()->on_any(fakes::MgmtAnswer::ok());
      }
    }
  }
  ~CardPeers() {
    plat::set_card_root(root_);
    params_.stop();
    for (auto& s : servers_) {
      s->stop();
    }
    plat::set_card_root("");
  }
  bool start() {
    plat::set_card_root(root_);
    bool ok = params_.start();
    for (auto& s : servers_) {
      ok = ok && s->start();
    }
    plat::set_card_root("");
    return ok;
  }
  std::vector<std::string> sets(int id) const { return params_.sets(id); }

  // The leap requests of one daemon kind ("ntp" or "ptp") for one instance, in order.
  std::vector<LeapPush> pushes(const std::string& kind, int instance) const {
    const std::size_t index = (instance == 2 ? 0 : instance == 3 ? 1 : 2) * 2 + (kind == "ptp" ? 1 : 0);
    std::vector<LeapPush> out;
    for (const std::vector<std::uint8_t>& r : servers_[index]->requests()) {
      if (r.size() < 12) {
        continue;
      }
      // NTP carries the instance before the pending value, PTP the value alone.
      const std::uint16_t id = plat::get_be16(&r[0]);
      if (id == 14 && kind == "ntp" && r.size() >= 14) {
        out.push_back({id, static_cast<std::int32_t>(plat::get_be32(&r[10])), 0});
      } else if (id == 24 && kind == "ptp") {
        out.push_back({id, static_cast<std::int32_t>(plat::get_be32(&r[8])), 0});
      } else if (id == 25 && kind == "ptp") {
        out.push_back({id, static_cast<std::int8_t>(r[11]), plat::get_be16(&r[8])});
      }
    }
    return out;
  }
  // Whether every instance of the kind got request id with this pending value.
  bool told(const std::string& kind, std::uint16_t id, int pending) const {
    for (int instance : {2, 3, 255}) {
      bool seen = false;
      for (const LeapPush& p : pushes(kind, instance)) {
        seen = seen || (p.id == id && p.pending == pending);
      }
      if (!seen) {
        return false;
      }
    }
    return true;
  }

 private:
  std::string root_;
  fakes::FakeParamd params_;
  std::vector<std::unique_ptr<fakes::MgmtServer>> servers_;
};

class ToddChassis : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nets_.usable()) {
      GTEST_SKIP() << "the cards' inter-card links need network namespaces (root)";
    }
    ASSERT_TRUE(base_.ok());
    for (int c = 0; c < 3; ++c) {
      root_[c] = base_.path() + "/" + "mab"[c];
      std::filesystem::create_directories(root_[c] + "/tmp");
    }
    for (int c = 1; c <= 2; ++c) {
      // IOC1 active, IOC2 standby; the management card present; the card's time valid.
      fpga::Model* m = model(c);
      ASSERT_NE(m, nullptr);
      m->set_status_word(c == 1 ? fpga::kStatusActive : fpga::kStatusSlotIoc2);
      m->set_time_status(0x24);
      m->set_gps_seconds(kLeap - 30 * 3600, kScale);
      peers_[c - 1] = std::make_unique<CardPeers>(root_[c]);
      ASSERT_TRUE(peers_[c - 1]->start());
    }
  }

  void TearDown() override {
    for (ChildProgram& p : todd_) {
      p.stop(5000);
    }
    for (ChildProgram& p : links_) {
      p.stop(5000);
    }
  }

  fpga::Model* model(int card) {
    plat::set_card_root(root_[card]);
    fpga::Model* m = fpga::Model::attach();
    plat::set_card_root("");
    return m;
  }
  void start(ChildProgram& p, int card, std::vector<std::string> argv, const std::string& log) {
    std::vector<std::string> full = nets_.prefix(card);
    full.insert(full.end(), argv.begin(), argv.end());
    ASSERT_TRUE(p.start(full,
                        {{"CARD_ROOT", root_[card]},
                         {"CARD_BIN_DIR", kit::build_dir() + "/bin"},
                         {"CARD_TIME_SCALE", std::to_string(kScale)}},
                        base_.path() + "/" + log));
  }
  void start_links() {
    start(links_[0], 0, {program("imccard"), "-f", "1", "12"}, "imc.out");
    for (int c = 1; c <= 2; ++c) {
      start(links_[c], c, {program("cardlinkd"), "-f", std::to_string(c)}, "cardlinkd" + std::to_string(c) + ".out");
    }
  }
  void start_todd(int card) {
    start(todd_[card - 1], card, {program("todd"), "-d"}, "todd" + std::to_string(card) + ".out");
  }
  void script(const std::string& text) { std::ofstream(root_[0] + "/tmp/imc_clock.conf") << text; }
  std::string log(const std::string& name) const { return kit::read_file(base_.path() + "/" + name); }
  std::string todd_log(int card) const { return log("todd" + std::to_string(card) + ".out"); }
  bool todd_said(int card, const std::string& text) {
    return wait_until([&] { return todd_log(card).find(text) != std::string::npos; }, kGenerous);
  }
  // The messages the management card's clock daemon received, as hex lines.
  std::vector<std::string> imc_received() const {
    std::vector<std::string> out;
    std::istringstream in(kit::read_file(root_[0] + "/tmp/.imc_clock_received"));
    std::string line;
    while (std::getline(in, line)) {
      out.push_back(line);
    }
    return out;
  }
  std::size_t imc_count(const std::string& hex) const {
    std::size_t n = 0;
    for (const std::string& l : imc_received()) {
      n += l == hex ? 1 : 0;
    }
    return n;
  }
  // Waits until the card's todd has waited for this many more pulses.
  bool pulses(int card, std::uint32_t more) {
    const std::uint32_t from = model(card)->request_count(fpga::kTickWait);
    return wait_until([&] { return model(card)->request_count(fpga::kTickWait) >= from + more; }, kGenerous);
  }

  // The leap count was written in the daemon's first pulse pass whose GPS second reached this
  // one. Judged on the second the daemon read at its pulse, not on the card's clock at the write:
  // on a loaded machine a pass may miss pulses, and the card's clock then runs on while the
  // daemon waits for the processor, a card second being a tenth of a real one here.
  void written_in_first_pass_from(std::uint32_t second) {
    const fpga::GpsReads reads = model(1)->leap_written_after();
    EXPECT_GE(reads.last, second);
    EXPECT_LT(reads.before, second);
    EXPECT_GE(model(1)->leap_written_at(), reads.last);
  }

  two_cards::ChassisNetworks nets_{"td" + std::to_string(::getpid())};
  kit::TempCardRoot base_;
  std::string root_[3];
  std::unique_ptr<CardPeers> peers_[2];
  ChildProgram links_[3];
  ChildProgram todd_[2];
};

// The standby card sends nothing to the management card; the active card repeats its sync
// request until the management card's clock daemon opens the sync window, asks for the
// configuration until it is done, reports the valid time and keeps the PTP clock in step with
// the GPS seconds. The machine's clock is never set: the card's Linux time is only recorded.
TEST_F(ToddChassis, StandbyIsSilentActiveSynchronisesWithTheManagementCard) {
  const time_t host_before = ::time(nullptr);
  start_links();
  start_todd(2);
  ASSERT_TRUE(todd_said(2, "Not sync with IMC on standby IOC")) << todd_log(2);
  ASSERT_TRUE(pulses(2, 30)) << todd_log(2);
  EXPECT_TRUE(imc_received().empty());

  start_todd(1);
  ASSERT_TRUE(todd_said(1, "Sync with IMC on active IOC")) << todd_log(1);
  ASSERT_TRUE(todd_said(1, "todd: imc acknowledged sync ioc time")) << todd_log(1) << log("imc.out");
  EXPECT_NE(todd_log(1).find("Sync window opened"), std::string::npos);
  ASSERT_TRUE(todd_said(1, "todd: received CMD_UPDATE_CONFIG_DONE")) << todd_log(1);
  const std::size_t syncs = imc_count("64 06 00 00 00 00");
  const std::size_t updates = imc_count("67 02");
  EXPECT_GE(syncs, 1u);
  EXPECT_GE(updates, 1u);
  ASSERT_TRUE(pulses(1, 30));
  EXPECT_EQ(imc_count("64 06 00 00 00 00"), syncs);
  EXPECT_EQ(imc_count("67 02"), updates);
  EXPECT_EQ(model(1)->tod_word(fpga::kSyncWindow), 0u);  // closed again after 10 pulses

  // Time valid: "Time Valid" set, the automatic timescale the PTP one.
  EXPECT_EQ(peers_[0]->sets(1119), std::vector<std::string>{"1"});
  const std::vector<std::string> timescales = peers_[0]->sets(1060);
  ASSERT_FALSE(timescales.empty());
  EXPECT_EQ(timescales.back(), "0");

  // The PTP seconds drift: four checks in a row that disagree jam the clock.
  model(1)->set_ptp_seconds_error(7);
  ASSERT_TRUE(wait_until([&] { return model(1)->ptp_seconds_error() == 0; }, kGenerous)) << todd_log(1);
  // todd logs an action after taking it: the line may come a moment after the model shows it.
  EXPECT_TRUE(todd_said(1, "Jam PTP clock for PTP sec out of sync")) << todd_log(1);

  // The Linux time: the floor first, then the card's time, recorded under the card's root.
  std::istringstream times(kit::read_file(root_[1] + plat::kSystemTimeRecord));
  long long first = 0;
  long long micro = -1;
  ASSERT_TRUE(times >> first >> micro);
  EXPECT_EQ(first, 1199145599);
  long long later = 0;
  ASSERT_TRUE(times >> later >> micro);
  EXPECT_GT(later, 1798761600 - 30 * 3600 - 60);
  EXPECT_GE(::time(nullptr), host_before);
}

// A leap second announced by the management card 30 hours ahead: NTP is told only within the
// last day, PTP only within the last 12 hours, and the card's offset moves one second before an
// insertion and two before a deletion.
TEST_F(ToddChassis, LeapFromTheManagementCardReachesNtpThenPtpAndIsApplied) {
  script("leap +1 " + std::to_string(kLeap) + "\n");
  start_links();
  start_todd(1);
  ASSERT_TRUE(todd_said(1, "todd: +1 sec pending on 2027-01-01 00:00:00")) << todd_log(1) << log("imc.out");
  ASSERT_TRUE(pulses(1, 5));
  CardPeers& peers = *peers_[0];
  EXPECT_FALSE(peers.told("ntp", 14, 1));
  EXPECT_FALSE(peers.told("ptp", 24, 1));

  model(1)->set_gps_seconds(kLeap - 86400 - 3, kScale);
  ASSERT_TRUE(wait_until([&] { return peers.told("ntp", 14, 1); }, kGenerous)) << todd_log(1);
  EXPECT_GE(model(1)->gps_seconds(), kLeap - 86399);
  EXPECT_EQ(model(1)->tod_word(fpga::kNtpLeapIndicator), 1u);
  ASSERT_TRUE(pulses(1, 5));
  EXPECT_FALSE(peers.told("ptp", 24, 1));

  model(1)->set_gps_seconds(kLeap - 43200 - 3, kScale);
  ASSERT_TRUE(wait_until([&] { return peers.told("ptp", 24, 1); }, kGenerous)) << todd_log(1);
  EXPECT_GE(model(1)->gps_seconds(), kLeap - 43199);
  EXPECT_EQ(model(1)->tod_word(fpga::kPtpLeapIndicator), 1u);

  EXPECT_EQ(model(1)->leap_count(), 18u);
  // The pass that told them has ended before the clock is moved: the leap meets a plain pass.
  ASSERT_TRUE(pulses(1, 5));
  model(1)->set_gps_seconds(kLeap - 5, kScale);
  ASSERT_TRUE(wait_until([&] { return model(1)->leap_count() == 19; }, kGenerous)) << todd_log(1);
  written_in_first_pass_from(kLeap - 1);
  EXPECT_EQ(model(1)->request_count(fpga::kLeapApplied), 1u);
  ASSERT_TRUE(wait_until([&] { return peers.told("ptp", 25, 0) && peers.told("ntp", 14, 0); }, kGenerous));
  bool new_offset = false;
  for (const LeapPush& p : peers.pushes("ptp", 2)) {
    new_offset = new_offset || (p.id == 25 && p.utc_offset == 38);
  }
  EXPECT_TRUE(new_offset);
  EXPECT_TRUE(todd_said(1, "Adjust leap pending. New leap sec= 19")) << todd_log(1);

  // A deletion, announced the same way after a restart of the daemon.
  todd_[0].stop(5000);
  script("leap -1 " + std::to_string(kLeap) + "\n");
  model(1)->set_gps_seconds(kLeap - 30 * 3600, kScale);
  start_todd(1);
  ASSERT_TRUE(todd_said(1, "todd: -1 sec pending on 2027-01-01 00:00:00")) << todd_log(1);
  // The correction may arrive while the daemon still settles: its pulse passes must run before
  // the card's clock is moved. The deletion is announced first, as the insertion was: a pass that
  // tells all six protocol daemons is slow on a loaded machine, and must not be the pass that
  // meets the leap.
  ASSERT_TRUE(pulses(1, 5));
  EXPECT_EQ(model(1)->leap_count(), 18u);
  model(1)->set_gps_seconds(kLeap - 43200 - 3, kScale);
  ASSERT_TRUE(wait_until([&] { return peers.told("ntp", 14, -1) && peers.told("ptp", 24, -1); }, kGenerous))
      << todd_log(1);
  ASSERT_TRUE(pulses(1, 5));
  model(1)->set_gps_seconds(kLeap - 6, kScale);
  ASSERT_TRUE(wait_until([&] { return model(1)->leap_count() == 17; }, kGenerous)) << todd_log(1);
  written_in_first_pass_from(kLeap - 2);
}

}  // namespace
