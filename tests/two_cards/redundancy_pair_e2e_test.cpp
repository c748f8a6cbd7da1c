// The redundancy daemons of a chassis' two I/O cards as a pair: IOC1 and IOC2, each with its
// card-communication daemon (cardlinkd) and redundancy daemon (hsbd) in a network namespace of
// its own, the simulated management card in a third, joined by the inter-card links. The cards'
// FPGA models are paired as a chassis (request 8 moves the commanded-active bit to the other
// card; peer present and ready follow the other card). This test plays the rest of each card:
// its parameter daemon and the PTP, NTP and SyncE daemons, whose role requests it records. The
// cards' clocks run CARD_TIME_SCALE times faster.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card_procs.h"
#include "fake_mgmt_server/mgmt_server.h"
#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "korv_hsbd_block.h"
#include "platform/alarm_store.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

using kit::ChildProgram;
using kit::program;
using kit::wait_until;
namespace block = korv::hsbd;
namespace fpga = plat::fpga;

constexpr int kScale = 10;
constexpr int kGenerous = 90000;

// The redundancy states the test waits for.
constexpr int kActiveStart = 5;
constexpr int kActiveReady = 6;
constexpr int kStandbyReady = 4;
constexpr int kFailed = 7;

// One role request a card's daemon received: which daemon, its instance, the role (0 active,
// 1 standby).
struct Push {
  std::string daemon;
  int instance = 0;
  int role = 0;
};

// What the test plays on one I/O card: the parameter daemon (redundancy on, ports not bonded
// and enabled, port 0 a PTP grandmaster, port 1 an NTP server, the card's loop locked and its
// configuration in step) and the packet ports' daemons, which accept every request.
class CardPeers {
 public:
  explicit CardPeers(std::string root) : root_(std::move(root)) {
    for (const auto& [id, i2, value] : std::vector<std::tuple<int, int, const char*>>{
             {1049, 0, "1"}, {1050, 0, "0"}, {1011, 0, "1"}, {1011, 1, "1"}, {1075, 0, "0"}, {1075, 1, "2"}}) {
      params_.set(id, 0, i2, 0, value);
    }
    params_.set(2025, 0, 0, 0, "4");
    params_.set(1085, 0, 0, 0, "1");
    for (const char* path : {"/tmp/.gmbase2", "/tmp/.gmbase3", "/tmp/.ntpsrv42", "/tmp/.ntpsrv43", "/tmp/.ssmd"}) {
      servers_.push_back(std::make_unique<fakes::MgmtServer>(path));
      servers_.back()->on_any(fakes::MgmtAnswer::ok());
    }
  }
  ~CardPeers() { stop(); }

  bool start() {
    plat::set_card_root(root_);
    bool ok = params_.start();
    for (auto& s : servers_) {
      ok = ok && s->start();
    }
    plat::set_card_root("");
    return ok;
  }
  void stop() {
    plat::set_card_root(root_);
    params_.stop();
    for (auto& s : servers_) {
      s->stop();
    }
    plat::set_card_root("");
  }

  // Every role request received, by daemon, in order.
  std::vector<Push> pushes() const {
    std::vector<Push> out;
    const struct {
      const char* daemon;
      int instance;  // the socket's, for PTP
      std::uint16_t id;
    } sources[] = {{"ptp", 2, 32}, {"ptp", 3, 32}, {"ntp", 2, 18}, {"ntp", 3, 18}, {"synce", 0, 14}};
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      for (const std::vector<std::uint8_t>& r : servers_[i]->requests()) {
        if (r.size() < 10 || plat::get_be16(&r[0]) != sources[i].id || plat::get_be16(&r[2]) != 1) {
          continue;
        }
        // PTP carries the role in a byte, NTP and SyncE the instance and the role in 16-bits.
        if (sources[i].daemon == std::string("ptp")) {
          out.push_back({"ptp", sources[i].instance, r[8]});
        } else if (r.size() >= 12) {
          out.push_back({sources[i].daemon, plat::get_be16(&r[8]), plat::get_be16(&r[10])});
        }
      }
    }
    return out;
  }

 private:
  std::string root_;
  fakes::FakeParamd params_;
  std::vector<std::unique_ptr<fakes::MgmtServer>> servers_;
};

// The roles one daemon instance of a card was told, in order.
std::vector<int> roles(const std::vector<Push>& pushes, const std::string& daemon, int instance) {
  std::vector<int> out;
  for (const Push& p : pushes) {
    if (p.daemon == daemon && p.instance == instance) {
      out.push_back(p.role);
    }
  }
  return out;
}

class RedundancyPair : public ::testing::Test {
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
      // The packet ports' driver, transmission on.
      for (const char* port : {"eth2", "eth3"}) {
        std::filesystem::create_directories(root_[c] + "/sys/class/net/" + port);
        std::ofstream(tx_file(c, port)) << "1\n";
      }
      // The FPGA model: its slot, time valid, the management card present; IOC1 is the active
      // card; both are the chassis' pair.
      fpga::Model* m = model(c);
      ASSERT_NE(m, nullptr);
      m->set_status_word((c == 1 ? fpga::kStatusActive : fpga::kStatusSlotIoc2));
      m->set_time_status(0x4);
      ASSERT_TRUE(m->pair_with(root_[3 - c]));
      peers_[c - 1] = std::make_unique<CardPeers>(root_[c]);
      ASSERT_TRUE(peers_[c - 1]->start());
    }
  }

  void TearDown() override {
    for (ChildProgram& p : hsbd_) {
      p.stop(5000);
    }
    for (ChildProgram& p : links_) {
      p.stop(5000);
    }
    for (auto& p : peers_) {
      p.reset();
    }
    // The status blocks outlive the daemons: this run leaves none behind.
    for (int c = 1; c <= 2; ++c) {
      plat::set_card_root(root_[c]);
      const int id = ::shmget(plat::ipc_key(block::kBlockKey), 0, 0);
      if (id >= 0) {
        ::shmctl(id, IPC_RMID, nullptr);
      }
    }
    plat::set_card_root("");
  }

  fpga::Model* model(int card) {
    plat::set_card_root(root_[card]);
    fpga::Model* m = fpga::Model::attach();
    plat::set_card_root("");
    return m;
  }
  std::string tx_file(int card, const char* port) const {
    return root_[card] + "/sys/class/net/" + port + "/private_89f1";
  }
  kit::Env env(int card) const {
    return {{"CARD_ROOT", root_[card]},
            {"CARD_BIN_DIR", kit::build_dir() + "/bin"},
            {"CARD_TIME_SCALE", std::to_string(kScale)}};
  }
  void start(ChildProgram& p, int card, std::vector<std::string> argv, const std::string& log) {
    std::vector<std::string> full = nets_.prefix(card);
    full.insert(full.end(), argv.begin(), argv.end());
    ASSERT_TRUE(p.start(full, env(card), base_.path() + "/" + log));
  }
  std::string log(const std::string& name) const { return kit::read_file(base_.path() + "/" + name); }

  // A byte or 32-bit field of a card's status block; nullopt while hsbd has not made it.
  std::optional<std::uint32_t> field(int card, std::size_t offset, bool word = false) {
    plat::set_card_root(root_[card]);
    const int id = ::shmget(plat::ipc_key(block::kBlockKey), 0, 0);
    plat::set_card_root("");
    if (id < 0) {
      return std::nullopt;
    }
    void* at = ::shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
      return std::nullopt;
    }
    const auto* b = static_cast<const std::uint8_t*>(at);
    const std::uint32_t v = word ? block::load_word(b, offset) : block::load_byte(b, offset);
    ::shmdt(at);
    return v;
  }
  bool reaches_state(int card, int state) {
    return wait_until([&] { return field(card, block::kState) == static_cast<std::uint32_t>(state); }, kGenerous);
  }
  bool raised(int card, std::uint32_t id, std::uint32_t instance) {
    plat::set_card_root(root_[card]);
    const bool r = plat::alarm::is_raised(id, instance);
    plat::set_card_root("");
    return r;
  }

  two_cards::ChassisNetworks nets_;
  kit::TempCardRoot base_;
  std::string root_[3];
  std::unique_ptr<CardPeers> peers_[2];
  ChildProgram links_[3];
  ChildProgram hsbd_[2];
};

TEST_F(RedundancyPair, FailingActiveCardHandsOverAndItsSilenceRaisesTheHeartbeatAlarm) {
  start(links_[0], 0, {program("imccard"), "-f", "1", "12"}, "imc.out");
  for (int c = 1; c <= 2; ++c) {
    start(links_[c], c, {program("cardlinkd"), "-f", std::to_string(c)}, "cardlinkd" + std::to_string(c) + ".out");
  }
  // The cards' own link is up.
  ASSERT_TRUE(wait_until(
      [&] {
        plat::set_card_root(root_[1]);
        std::uint8_t status = 0xFF;
        const bool up = ccom_get_status(2, &status) == 0 && status == 0;
        plat::set_card_root("");
        return up;
      },
      kGenerous))
      << log("cardlinkd1.out");
  for (int c = 1; c <= 2; ++c) {
    start(hsbd_[c - 1], c, {program("hsbd"), "-f"}, "hsbd" + std::to_string(c) + ".out");
  }

  // IOC1 becomes the active card and IOC2 the standby, both ready; each told its daemons.
  ASSERT_TRUE(reaches_state(1, kActiveReady)) << log("hsbd1.out");
  ASSERT_TRUE(reaches_state(2, kStandbyReady)) << log("hsbd2.out");
  // Heartbeats flow both ways: IOC2 counts IOC1's, and any early alarm about missing ones (IOC1's
  // sender starts only once it has seen its peer) has been cleared.
  const std::uint32_t heard = field(2, block::kHeartbeatCount, true).value_or(0);
  ASSERT_TRUE(
      wait_until([&] { return field(2, block::kHeartbeatCount, true).value_or(0) > heard + 4 && !raised(2, 67, 1); },
                 kGenerous));
  EXPECT_EQ(model(1)->switchovers(), 0u);

  // A failure alarm on the active card: it hands activity over (request 8) and fails; the
  // standby card, ready, becomes active.
  plat::set_card_root(root_[1]);
  ASSERT_EQ(plat::alarm::send(9, 0, 1, 0, {}, false), 0);
  plat::set_card_root("");
  ASSERT_TRUE(reaches_state(1, kFailed)) << log("hsbd1.out");
  EXPECT_GE(model(1)->switchovers(), 1u);
  ASSERT_TRUE(wait_until(
      [&] {
        const std::optional<std::uint32_t> s = field(2, block::kState);
        return s == static_cast<std::uint32_t>(kActiveStart) || s == static_cast<std::uint32_t>(kActiveReady);
      },
      kGenerous))
      << log("hsbd2.out");
  EXPECT_EQ(model(2)->status_word() & fpga::kStatusActive, fpga::kStatusActive);
  EXPECT_EQ(model(1)->status_word() & fpga::kStatusActive, 0u);
  EXPECT_TRUE(raised(1, 51, 0));  // IOC1 stopped being active
  EXPECT_TRUE(raised(2, 50, 0));  // IOC2 became active
  // The packet ports follow: IOC1's switched off, IOC2's on.
  for (const char* port : {"eth2", "eth3"}) {
    EXPECT_EQ(kit::read_file(tx_file(1, port)).substr(0, 1), "0") << port;
    EXPECT_EQ(kit::read_file(tx_file(2, port)).substr(0, 1), "1") << port;
  }

  // Each card's daemons heard both roles: IOC1 active, then the standby order of a failing card
  // to every daemon of both ports; IOC2 standby, then active. Port 0's service is PTP, port 1's
  // NTP; SyncE runs on both.
  ASSERT_TRUE(wait_until([&] { return roles(peers_[1]->pushes(), "ntp", 3).size() >= 2; }, kGenerous));
  const std::vector<Push> ioc1 = peers_[0]->pushes();
  const std::vector<Push> ioc2 = peers_[1]->pushes();
  const struct {
    const std::vector<Push>& pushes;
    const char* card;
    const char* daemon;
    int instance;
    std::vector<int> told;
  } cases[] = {
      {ioc1, "IOC1", "ptp", 2, {0, 1}}, {ioc1, "IOC1", "synce", 2, {0, 1}}, {ioc1, "IOC1", "synce", 3, {0, 1}},
      {ioc1, "IOC1", "ntp", 3, {0, 1}}, {ioc1, "IOC1", "ptp", 3, {1}},      {ioc1, "IOC1", "ntp", 2, {1}},
      {ioc2, "IOC2", "ptp", 2, {1, 0}}, {ioc2, "IOC2", "synce", 2, {1, 0}}, {ioc2, "IOC2", "synce", 3, {1, 0}},
      {ioc2, "IOC2", "ntp", 3, {1, 0}}, {ioc2, "IOC2", "ptp", 3, {}},       {ioc2, "IOC2", "ntp", 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roles(c.pushes, c.daemon, c.instance), c.told) << c.card << " " << c.daemon << " " << c.instance;
  }

  // IOC1's redundancy daemon goes silent while its card stays present and the link up: about 12
  // card seconds later (one missed check a second, the event at the 12th) IOC2 raises event 67/1.
  ASSERT_TRUE(wait_until([&] { return !raised(2, 67, 1); }, kGenerous));
  const std::uint32_t missed_before = field(2, block::kHeartbeatMissed, true).value_or(0);
  // Its heartbeats may end as soon as it is told to stop, and its exit may come much later on a
  // loaded machine: the silence is timed from the order, so a slow exit cannot shorten it.
  const auto silent_since = std::chrono::steady_clock::now();
  hsbd_[0].stop(5000);
  ASSERT_TRUE(wait_until([&] { return raised(2, 67, 1); }, kGenerous)) << log("hsbd2.out");
  const double card_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - silent_since).count() * kScale;
  // Not before 11 further checks of the monitor, each a card second apart; the upper bound
  // leaves room for a loaded machine.
  EXPECT_GE(card_seconds, 11.0);
  EXPECT_LE(card_seconds, 40.0);
  EXPECT_GE(field(2, block::kHeartbeatMissed, true).value_or(0), missed_before + 11);
}

}  // namespace
