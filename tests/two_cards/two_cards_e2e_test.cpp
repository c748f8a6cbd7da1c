// Two simulated I/O cards (IOC1 and IOC2, each a paramd below its own root, started by
// scripts/card-sim) and a simulated management card, each in a network namespace of its own,
// joined by their card-communication daemons over the chassis' inter-card links. The test plays
// the management card's parameter daemon, or a peer card's, where it checks what reaches them.
// The cards' clocks run CARD_TIME_SCALE times faster, so the minute-long rules take seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "card_procs.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "paramdb/packet.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

using namespace two_cards;
using kit::build_dir;
using kit::ChildProgram;
using kit::program;
using kit::read_file;
using kit::source_dir;
using kit::wait_until;
using paramdb::ParamPacket;

constexpr char kScaleText[] = "20";
// A bound for waits on rules of up to a few card minutes at that scale, with room for a loaded
// machine.
constexpr int kGenerous = 120000;

std::vector<std::uint8_t> encode(const ParamPacket& p) {
  std::vector<std::uint8_t> b(paramdb::kParamPacketMax);
  b.resize(paramdb::encode_param_packet(p, b));
  return b;
}

// A card of the test itself: it listens on its root's "/tmp/.paramd" (and "/tmp/.paramd_r") for
// what the fake card-communication daemon delivers there, records every packet and may answer.
// Everything this process sends goes through the card-communication daemon of this root.
class TestCard {
 public:
  using Handler = std::function<void(TestCard&, const ParamPacket&)>;

  explicit TestCard(std::string root) : root_(std::move(root)) {}
  ~TestCard() { stop(); }

  bool start(Handler handler = {}) {
    handler_ = std::move(handler);
    for (const char* path : {"/tmp/.paramd", "/tmp/.paramd_r"}) {
      plat::UniqueFd fd = plat::unix_listen(root_ + path, 16, 0600);
      if (!fd) {
        return false;
      }
      listen_.push_back(std::move(fd));
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Sends payload to daemon_id of card (through this root's card-communication daemon).
  bool send(std::uint8_t card, std::uint8_t daemon_id, const ParamPacket& p) {
    const std::vector<std::uint8_t> bytes = encode(p);
    std::lock_guard<std::mutex> lock(send_mutex_);
    plat::set_card_root(root_);
    std::uint8_t result = 0xFF;
    const int r = ccom_forward(card, daemon_id, bytes.data(), static_cast<int>(bytes.size()), &result);
    return r == 0 && result == 0;
  }

  std::vector<ParamPacket> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::size_t count(std::uint8_t command, std::uint16_t id) {
    std::size_t n = 0;
    for (const ParamPacket& p : received()) {
      n += (p.command == command && p.id == id) ? 1 : 0;
    }
    return n;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{listen_[0].get(), POLLIN, 0}, {listen_[1].get(), POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) {
        continue;
      }
      for (const pollfd& f : fds) {
        if ((f.revents & POLLIN) == 0) {
          continue;
        }
        plat::UniqueFd conn(::accept(f.fd, nullptr, nullptr));
        if (!conn) {
          continue;
        }
        std::array<std::uint8_t, paramdb::kParamPacketMax> buf{};
        const ssize_t n = plat::recv_some(conn.get(), buf, 2000);
        ParamPacket p;
        if (n <= 0 ||
            paramdb::decode_param_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), p) !=
                paramdb::ParamDecode::kOk) {
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          packets_.push_back(p);
        }
        if (handler_) {
          handler_(*this, p);
        }
      }
    }
  }

  std::string root_;
  Handler handler_;
  std::vector<plat::UniqueFd> listen_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::mutex send_mutex_;
  std::vector<ParamPacket> packets_;
};

// The management card: answers the cards' GETs of its parameters 92 and 112 with "0".
void imc_answers(TestCard& imc, const ParamPacket& p) {
  if (p.command != paramdb::GET_PARAM) {
    return;
  }
  ParamPacket reply = p;
  reply.command = paramdb::GET_PARAM_RESP;
  reply.route = paramdb::kRouteImc;
  reply.status = 0;
  paramdb::set_text_reply_value(reply, "0");
  imc.send(static_cast<std::uint8_t>(p.sender_slot + 1), CCOM_DAEMON_PARAMD_REPLY, reply);
}

class TwoCardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("CARD_BUILD_DIR") != nullptr && std::getenv("CARD_SOURCE_DIR") != nullptr);
    if (!nets_.usable()) {
      GTEST_SKIP() << "the cards' inter-card links need network namespaces (root)";
    }
    ASSERT_TRUE(base_dir_.ok());
    base_ = base_dir_.path();
    for (const char* d : {"/m", "/a", "/b"}) {
      std::filesystem::create_directories(base_ + d + "/tmp");
    }
  }
  void TearDown() override {
    for (auto& c : cards_) {
      c.stop();
    }
    for (auto& l : links_) {
      l.stop();
    }
    plat::set_card_root("");
  }

  std::string root(int card) const { return base_ + (card == 0 ? "/m" : card == 1 ? "/a" : "/b"); }
  kit::Env card_env(int card) const {
    return {{"CARD_ROOT", root(card)}, {"CARD_BIN_DIR", build_dir() + "/bin"}, {"CARD_TIME_SCALE", kScaleText}};
  }

  // The management card with both I/O cards present; its parameter daemon is this test's when
  // test_params is set, else the simulator's stand-in.
  void start_imc(bool test_params) {
    std::vector<std::string> argv = nets_.prefix(0);
    argv.insert(argv.end(), {program("imccard"), "-f", "1", "12"});
    if (test_params) {
      argv.push_back("none");
    }
    ASSERT_TRUE(links_[0].start(argv, card_env(0), base_ + "/imc.out"));
  }

  // The card-communication daemon of an I/O card that this test plays (no simulated card
  // below its root), with the card's FPGA model in its slot and the peer card present.
  void start_link_only(int card) {
    ASSERT_EQ(kit::run_program({program("fpgasim"), "--root", root(card), "bit", "peer-present", "on"}).exit_code, 0);
    ASSERT_EQ(kit::run_program({program("fpgasim"), "--root", root(card), "bit", "slot-ioc2", card == 2 ? "on" : "off"})
                  .exit_code,
              0);
    std::vector<std::string> argv = nets_.prefix(card);
    argv.insert(argv.end(), {program("cardlinkd"), "-f", std::to_string(card)});
    ASSERT_TRUE(links_[card].start(argv, card_env(card), base_ + "/cardlinkd" + std::to_string(card) + ".out"));
  }

  // One simulated card, slot 1 or 2, with its own card-communication daemon in its namespace and
  // its FPGA status bits once its model exists.
  void start_card(int card, std::uint32_t status_bits, const std::string& tftp_hosts = "") {
    std::vector<std::string> argv = nets_.prefix(card);
    argv.insert(argv.end(), {"/bin/bash", source_dir() + "/scripts/card-sim", "--root", root(card), "--slot",
                             std::to_string(card)});
    ChildProgram& p = cards_[card - 1];
    ASSERT_TRUE(p.start(argv,
                        {{"CARD_BUILD_DIR", build_dir()},
                         {"CARD_TIME_SCALE", kScaleText},
                         {"CARD_TFTP_HOSTS", tftp_hosts},
                         {"CARD_SIM_CARD_LINK", "cardlinkd"}},
                        base_ + "/card" + std::to_string(card) + ".out"));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(root(card) + "/tmp/.paramd"); }, kGenerous)) << p.log();
    for (const char* bit : {"active", "peer-active", "peer-present", "imc-absent"}) {
      const std::uint32_t mask = std::string(bit) == "active"         ? 0x8
                                 : std::string(bit) == "peer-active"  ? 0x20
                                 : std::string(bit) == "peer-present" ? 0x80
                                                                      : 0x10000000;
      ASSERT_EQ(kit::run_program(
                    {program("fpgasim"), "--root", root(card), "bit", bit, (status_bits & mask) ? "on" : "off"})
                    .exit_code,
                0);
    }
    ASSERT_TRUE(wait_until([&] { return get_param(root(card), 1071).has_value(); }, kGenerous)) << p.log();
  }

  // A SET from the management card (route 1) to a card.
  static ParamPacket imc_set(std::uint16_t id, const char* text) {
    ParamPacket p;
    paramdb::make_param_request(p, paramdb::SET_PARAM, id, 0, 0, 0, text);
    p.route = paramdb::kRouteImc;
    return p;
  }

  ChassisNetworks nets_;
  kit::TempCardRoot base_dir_;
  std::string base_;
  ChildProgram links_[3];  // the management card, and the I/O cards this test plays
  ChildProgram cards_[2];
};

constexpr std::uint32_t kActive = 0x8;
constexpr std::uint32_t kPeerActive = 0x20;
constexpr std::uint32_t kPeerPresent = 0x80;
constexpr std::uint32_t kImcAbsent = 0x10000000;

TEST_F(TwoCardsTest, CardsBecomeCompatibleAndTheActiveCardMirrorsManagementSets) {
  start_imc(true);
  TestCard imc(root(0));
  ASSERT_TRUE(imc.start(imc_answers));
  // No transfer host is known: a value can reach IOC2 only as a mirrored SET.
  start_card(1, kActive | kPeerPresent);
  start_card(2, kPeerPresent | kPeerActive);

  // The active card tells the management card its compatibility every second.
  ASSERT_TRUE(wait_until([&] { return imc.count(paramdb::NOTIFY_PARAM, 1) >= 2; }, kGenerous));

  // Once IOC1 has heard IOC2's level, a SET from the management card reaches both cards.
  long value = 20;
  const bool mirrored = wait_until(
      [&] {
        ++value;
        const std::string text = std::to_string(value);
        imc.send(1, CCOM_DAEMON_PARAMD, imc_set(1071, text.c_str()));
        return wait_until([&] { return get_param(root(2), 1071) == value; }, 1000);
      },
      kGenerous);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(get_param(root(1), 1071), value);
  // IOC1 answered the management card on its reply socket.
  EXPECT_TRUE(wait_until([&] { return imc.count(paramdb::SET_PARAM_RESP, 1071) >= 1; }, kGenerous))
      << "IOC1 alarms (a link to the management card lost shows as \"event 0 0 1\"):\n"
      << read_file(root(1) + "/tmp/.alarm_log");
  // The peers were compatible all along.
  EXPECT_EQ(alarm_calls(root(1), 46, 1), 0);
  EXPECT_EQ(alarm_calls(root(2), 46, 1), 0);
  // The timed save of the stored SET tells the management card (117 := "1").
  EXPECT_TRUE(wait_until([&] { return imc.count(paramdb::SET_PARAM, 117) >= 1; }, kGenerous));
}

TEST_F(TwoCardsTest, StandbyPullsTheActiveConfigurationAfterThirtyDifferingCrcs) {
  start_imc(false);
  // The peer's saved archive is fetched by tftp from its inter-card address.
  const std::string hosts = "172.16.250.41=" + root(1) + ",172.16.250.42=" + root(2);
  start_card(1, kActive | kPeerPresent | kImcAbsent, hosts);
  start_card(2, kPeerPresent | kPeerActive | kImcAbsent, hosts);

  // A local SET on the active card is not mirrored. The standby's paramd answers once ready, but
  // can be busy with its peer's first messages for a moment after: the value is read once it
  // answers again.
  // The same holds for each read below: on a loaded machine a read can go unanswered within
  // paramcli's wait (the active card's once came back empty right after its own SET).
  const auto answered = [&](int card) {
    std::optional<long> value;
    EXPECT_TRUE(wait_until(
        [&] {
          value = get_param(root(card), 1071);
          return value.has_value();
        },
        kGenerous))
        << "card " << card << " did not answer";
    return value;
  };
  const std::optional<long> before = answered(2);
  ASSERT_TRUE(before.has_value());
  ASSERT_NE(before, 777);
  ASSERT_NE(paramcli(root(1), "1 1071 0 0 0 777").find("Param set to: 777"), std::string::npos);
  ASSERT_EQ(answered(1), 777);
  EXPECT_EQ(answered(2), before);
  // 60 s later IOC1 saves and announces its new CRC; 30 differing comparisons later IOC2 pulls.
  ASSERT_TRUE(wait_until([&] { return get_param(root(2), 1071) == 777; }, kGenerous));
  // Once the pull is over, IOC2 knows its configuration matches the active card's.
  EXPECT_TRUE(wait_until([&] { return get_param(root(2), 1085) == 1; }, kGenerous));  // Istate State Sync
}

TEST_F(TwoCardsTest, PeerAnnouncingAnotherLevelRaisesAlarm46AndTwelveClearsIt) {
  start_imc(false);
  start_link_only(2);
  TestCard peer(root(2));
  ASSERT_TRUE(peer.start());
  start_card(1, kPeerPresent | kImcAbsent);
  ASSERT_TRUE(wait_until([&] { return peer.count(paramdb::NOTIFY_PARAM, 1087) >= 1; }, kGenerous));

  auto announce = [&](std::int32_t level) {
    peer.send(1, CCOM_DAEMON_PARAMD, paramdb::make_notify_compat(1087, level));
  };
  // 30 card seconds of level 11 after the wait ended (the announcement ends it).
  ASSERT_TRUE(wait_until(
      [&] {
        announce(11);
        return alarm_calls(root(1), 46, 1) == 1;
      },
      kGenerous));
  ASSERT_TRUE(wait_until(
      [&] {
        announce(12);
        return alarm_calls(root(1), 46, 0) == 2;  // cleared at start-up and now
      },
      kGenerous));
  EXPECT_FALSE(alarm_raised(root(1), 46));
  EXPECT_EQ(alarm_calls(root(1), 46, 1), 1);
}

TEST_F(TwoCardsTest, MalformedCrcFromTheActivePeerRaisesAlarm76AndAValidOneClearsIt) {
  start_imc(false);
  start_link_only(2);
  TestCard peer(root(2));
  ASSERT_TRUE(peer.start());
  start_card(1, kPeerPresent | kPeerActive | kImcAbsent);

  auto crc = [&](const std::string& text) {
    ParamPacket p = paramdb::make_notify_config_crc("");
    p.value_len = 0;
    std::memcpy(p.value.data(), text.data(), text.size());
    p.value_len = static_cast<std::uint16_t>(text.size());
    peer.send(1, CCOM_DAEMON_PARAMD, p);
  };
  // Compatible, then CRC texts shorter than 32 characters (one without its NUL). A longer text
  // is cut to its first 32 characters and counts as a CRC, so it must not be among them: a
  // comparison falling between it and the next would reset the count of missing CRCs. The
  // notifications are resent until they take effect, so under load several rounds may still be
  // on their way when the wait ends: the checks look at the alarm's state, not at exact counts.
  ASSERT_TRUE(wait_until(
      [&] {
        peer.send(1, CCOM_DAEMON_PARAMD, paramdb::make_notify_compat(1087, 12));
        crc(std::string(31, 'a'));
        crc("0123");
        return alarm_raised(root(1), 76);
      },
      kGenerous));
  // A valid CRC clears it; malformed ones still in flight may raise it again in between, and
  // the next valid one clears it again.
  const std::string valid(32, 'b');
  ASSERT_TRUE(wait_until(
      [&] {
        peer.send(1, CCOM_DAEMON_PARAMD, paramdb::make_notify_compat(1087, 12));
        crc(valid + '\0');
        return !alarm_raised(root(1), 76) && alarm_calls(root(1), 76, 0) >= 2;  // start-up and now
      },
      kGenerous));
  EXPECT_GE(alarm_calls(root(1), 76, 1), 1);
}

}  // namespace

namespace {

// The README's run command: one simulated card, read and written with paramcli.
TEST(CardSim, ParamcliGetsAndSetsAParameterOfTheSimulatedCard) {
  kit::TempCardRoot base;
  const std::string root = base.path() + "/card";
  {
    ChildProgram sim;
    ASSERT_TRUE(sim.start({"/bin/bash", source_dir() + "/scripts/card-sim", "--root", root, "--slot", "2"},
                          {{"CARD_BUILD_DIR", build_dir()}, {"CARD_TIME_SCALE", kScaleText}},
                          base.path() + "/card-sim.out"));
    ASSERT_TRUE(wait_until([&] { return get_param(root, 1071).has_value(); }, kGenerous)) << sim.log();
    EXPECT_NE(sim.log().find(root + "/tmp/.paramd"), std::string::npos) << sim.log();
    EXPECT_NE(paramcli(root, "1 1071 0 0 0 555").find("Param set to: 555"), std::string::npos);
    EXPECT_EQ(get_param(root, 1071), 555);
    EXPECT_NE(paramcli(root, "1 1071 0 0 0 5").find("Invalid value"), std::string::npos);
    // The card's commands went to the simulator's stand-ins, and the card sits in slot IOC2.
    EXPECT_NE(read_file(root + "/tmp/.sim_commands").find("service start extra"), std::string::npos);
    EXPECT_NE(read_file(root + "/tmp/.sim_commands").find("ifconfig eth2 up"), std::string::npos);
    EXPECT_NE(kit::run_program({program("fpgasim"), "--root", root, "show"}).output.find("slot-ioc2"),
              std::string::npos);
    sim.stop();
    EXPECT_NE(sim.log().find("card-sim: stopped"), std::string::npos) << sim.log();
    // paramd went with it, and so did the redundancy daemon's status block.
    EXPECT_FALSE(plat::unix_connect(root + "/tmp/.paramd"));
    plat::set_card_root(root);
    const int block = ::shmget(plat::ipc_key(12345), 0, 0);
    const int gone = errno;
    plat::set_card_root("");
    EXPECT_EQ(block, -1);
    EXPECT_EQ(gone, ENOENT);
  }
}

}  // namespace

namespace {

// Without -d or -f paramd detaches: the started process ends with status 0 and the daemon goes
// on serving in a session of its own.
TEST(Paramd, DetachesWithoutOptions) {
  kit::TempCardRoot card;
  const std::string root = card.path();
  for (const char* d : {"/tmp", "/dev", "/pst", "/etc", "/active/config", "/active/appl"}) {
    std::filesystem::create_directories(root + d);
  }
  ChildProgram starter;
  ASSERT_TRUE(
      starter.start({program("paramd")},
                    {{"CARD_ROOT", root}, {"CARD_BIN_DIR", build_dir() + "/bin"}, {"CARD_TIME_SCALE", kScaleText}},
                    root + "/paramd.out"));
  ASSERT_TRUE(wait_until([&] { return !starter.running(); }, kGenerous));
  EXPECT_EQ(starter.exit_status(), 0);

  // The daemon is whoever listens on the request socket.
  pid_t daemon = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        plat::UniqueFd c = plat::unix_connect(root + "/tmp/.paramd");
        plat::PeerCred cred;
        if (c && plat::peer_credentials(c.get(), cred)) {
          daemon = cred.pid;
        }
        return daemon > 0;
      },
      kGenerous));
  EXPECT_NE(daemon, starter.pid());
  EXPECT_EQ(getsid(daemon), daemon);
  EXPECT_TRUE(wait_until([&] { return get_param(root, 1071).has_value(); }, kGenerous));
  ::kill(daemon, SIGTERM);
  wait_until([&] { return ::kill(daemon, 0) != 0; }, kGenerous);
}

}  // namespace
