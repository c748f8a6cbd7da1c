// The PTP state transfer between a chassis' two I/O cards, end to end: IOC1 (active) and IOC2
// (standby), each with its card-communication daemon (cardlinkd), redundancy daemon (hsbd) and
// grandmaster of port 0 in a network namespace of its own, the simulated management card in a
// third, joined by the inter-card links. The hand-over runs for each grandmaster build: ucgm6
// with its IPv6 clients in 92-byte records, ucgm4 with its IPv4 clients in 88-byte records.
// IOC1's card root is served by tftpd-hpa (--secure) in its namespace; IOC2's hsbd fetches the
// state files with tftp-hpa's client over eth1 and its grandmaster loads them. The test plays the
// parameter daemon of both cards (one request server, IOC2's socket a link to IOC1's) and the
// daemons of the other ports. The cards' clocks run CARD_TIME_SCALE times faster.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "card_procs.h"
#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "korv_hsbd_block.h"
#include "korv_ptp.h"
#include "paramdb/testing/in_process_paramd.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

using kit::ChildProgram;
using kit::program;
using kit::wait_until;
using paramdb::testing::InProcessParamd;
namespace block = korv::hsbd;
namespace fpga = plat::fpga;

constexpr int kScale = 10;
constexpr int kGenerous = 90000;
constexpr std::uint16_t kPort = 2;  // the grandmaster of eth2
constexpr std::uint32_t kStandby = 1;
constexpr std::uint32_t kActiveWarmUp = 3;
constexpr std::uint32_t kStandbyReady = 4;
constexpr std::uint32_t kActiveReady = 6;

// The cards' live rows, answered alike on both: card 0 by configuration, engine 0 on eth2.
constexpr InProcessParamd::Row kLiveRows[] = {
    {"istate_read_effective_card_id", 1057},    {"istate_read_ptp_port", 1047},
    {"istate_read_active_packet_engine", 1058}, {"istate_read_ioc_standby", 1006},
    {"istate_read_holdover_time", 2038},        {"istate_read_oscillator_type", 2037},
    {"istate_read_shifted_ptp_dscp", 1096},     {"istate_read_ptp_ovrd_config_items", 1198},
    {"istate_read_curr_link_speed", 1067},      {"istate_read_current_ip_config", 1094},
};
constexpr InProcessParamd::Row kStoredRows[] = {
    {"istate_read_leap_sec", 1000},
    {"istate_read_ptp_max_clients", 1023},
    {"clock_id_from_mac", 1025},
    {"istate_read_current_timescale", 1060},
    {"istate_read_ptp_reflector_vlanid", 1160},
    {"istate_read_ptp_unicast_lease_extension", 1163},
    {"istate_read_current_ipv6_vlan_config", 1183},
    {"istate_read_ptp_padded_frame", 1158},
};
const std::map<int, std::string> kCardValues = {
    {1057, "0"}, {1047, "2"},
    {1058, "0"}, {1006, "0"},
    {2038, "0"}, {2037, "1"},
    {1096, "0"}, {1198, "6,33,25600,32,1,1,1,1"},
    {1067, "2"}, {1094, "192.168.1.11,255.255.240.0,0.0.0.0"},
};
// Redundancy on, ports not bonded and enabled, port 0 a PTP grandmaster, port 1 an NTP server;
// the build's rows follow.
constexpr char kConfiguration[] =
    "1049\t0\t0\t0\t1\n"
    "1075\t0\t1\t0\t2\n";

std::string ipv6Client(int i) {
  char text[48];
  std::snprintf(text, sizeof text, "fd00::1:%x", i);
  return text;
}
// On the port's /20, clear of its own 192.168.1.0/24.
std::string ipv4Client(int i) { return "192.168." + std::to_string(2 + i / 250) + "." + std::to_string(i % 250 + 1); }

// One grandmaster build's hand-over: the program, the port's address on eth2 and in the
// configuration, the full client table it hands over.
struct GmBuild {
  const char* program;
  std::vector<std::string> portAddress;  // the rest of "ip addr add"
  const char* configuration;
  int clients;
  // The client limit set through the management request before the clients are added (above
  // what the configuration's row takes); 0 keeps the configuration's.
  std::uint32_t clientLimit;
  std::string (*clientAddress)(int i);
  // Each client is granted Announce and paused through the console. Only paused clients and those
  // the packet engine serves cross; a configured client is paused on its own in Unicast addressing
  // only, and the IPv4 engine's client memory holds fewer records than the table has clients, so
  // these are paused, keeping their grant for the card that resumes them.
  bool grantedAndPaused;
};
const GmBuild kBuilds[] = {
    // fd00::111 in Unicast addressing, a full table of 1005.
    {"ucgm6",
     {"fd00::111/64", "dev", "eth2", "nodad"},
     "1023\t0\t0\t0\t1005\n"
     "1178\t0\t0\t0\tFD000000000000000000000000000111,64,00000000000000000000000000000000\n",
     1005,
     0,
     ipv6Client,
     false},
    // 192.168.1.11 (the card's live IP configuration) in Multicast addressing, where the client
    // limit goes up to 1505. A file carries at most 1504 records and the multicast entry is one of
    // them: a full copy is the entry and 1503 clients.
    {"ucgm4",
     {"192.168.1.11/20", "dev", "eth2"},
     "1024\t0\t0\t0\t1\n"
     "1023\t0\t0\t0\t1500\n",
     1503,
     1505,
     ipv4Client,
     true},
};

// A client record as the list shows it, for comparing the two cards' lists: address, identity,
// VLAN, static, paused, Announce granted.
using ClientKey = std::tuple<std::string, std::string, int, int, int, int>;

// A client's address as text: UDP/IPv6's bytes, or UDP/IPv4's zero-padded dotted text.
std::string addressText(const PortAddress& a) {
  if (a.networkProtocol == 2) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a.address, text, sizeof text);
    return text;
  }
  const auto* text = reinterpret_cast<const char*>(a.address);
  return std::string(text, ::strnlen(text, std::min<std::size_t>(a.addressLength, sizeof a.address)));
}

class StateXferPair : public ::testing::TestWithParam<GmBuild> {
 protected:
  // fn's result with the process's card root at a card's (the client libraries' sockets).
  template <typename Fn>
  static auto on_card(const std::string& root, Fn fn) {
    plat::set_card_root(root);
    auto r = fn();
    plat::set_card_root("");
    return r;
  }
  template <typename Fn>
  auto on_card(int card, Fn fn) {
    return on_card(root_[card], fn);
  }

  void SetUp() override {
    if (!nets_.usable()) {
      GTEST_SKIP() << "the cards' inter-card links need network namespaces (root)";
    }
    ASSERT_TRUE(base_.ok());
    for (int c = 0; c < 3; ++c) {
      root_[c] = base_.path() + "/" + "mab"[c];
      std::filesystem::create_directories(root_[c] + "/tmp");
      std::filesystem::create_directories(root_[c] + "/dev");
    }
    // The file server reads IOC1's root as an unprivileged user.
    ASSERT_EQ(::chmod(root_[1].c_str(), 0755), 0);
    plat::set_card_root(root_[1]);
    paramd_ = std::make_unique<InProcessParamd>(kLiveRows, kStoredRows, kCardValues);
    plat::set_card_root("");
    ASSERT_TRUE(paramd_->started());
    ASSERT_EQ(paramd_->configure(std::string(kConfiguration) + GetParam().configuration), paramdb::kConfigLoaded);
    std::filesystem::create_symlink(root_[1] + "/tmp/.paramd", root_[2] + "/tmp/.paramd");
    for (int c = 1; c <= 2; ++c) {
      for (const char* port : {"eth2", "eth3"}) {
        std::filesystem::create_directories(root_[c] + "/sys/class/net/" + port);
        std::ofstream(root_[c] + "/sys/class/net/" + port + "/private_89f1") << "1\n";
      }
      fpga::Model* m = model(c);
      ASSERT_NE(m, nullptr);
      m->set_status_word(c == 1 ? fpga::kStatusActive : fpga::kStatusSlotIoc2);
      m->set_time_status(0x4);
      ASSERT_TRUE(m->pair_with(root_[3 - c]));
      // The daemons of the ports this test does not run: port 1's grandmaster and NTP server,
      // SyncE.
      plat::set_card_root(root_[c]);
      for (const char* path : {"/tmp/.gmbase3", "/tmp/.ntpsrv43", "/tmp/.ssmd"}) {
        others_.push_back(std::make_unique<fakes::MgmtServer>(path));
        others_.back()->on_any(fakes::MgmtAnswer::ok());
        ASSERT_TRUE(others_.back()->start());
      }
      plat::set_card_root("");
      // Port 0 of the card: eth2 at the port's address, its far end idle.
      const std::string ns = nets_.prefix(c).back();
      std::vector<std::string> address = {"ip", "-n", ns, "addr", "add"};
      address.insert(address.end(), GetParam().portAddress.begin(), GetParam().portAddress.end());
      ASSERT_EQ(kit::run_commands({
                    {"ip", "-n", ns, "link", "add", "eth2", "type", "veth", "peer", "name", "far2"},
                    address,
                    {"ip", "-n", ns, "link", "set", "eth2", "up"},
                    {"ip", "-n", ns, "link", "set", "far2", "up"},
                }),
                "");
    }
  }

  void TearDown() override {
    for (int c : {2, 1}) {
      hsbd_[c].stop(5000);
      gm_[c].stop(5000);
      if (console_[c] >= 0) {
        ::close(console_[c]);
      }
    }
    tftpd_.stop(5000);
    for (ChildProgram& p : links_) {
      p.stop(5000);
    }
    for (auto& s : others_) {
      s->stop();
    }
    paramd_.reset();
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
  kit::Env env(int card, bool bin_dir) const {
    kit::Env e = {{"CARD_ROOT", root_[card]}, {"CARD_TIME_SCALE", std::to_string(kScale)}};
    e.push_back({"CARD_BIN_DIR", bin_dir ? kit::build_dir() + "/bin" : ""});
    return e;
  }
  // A card's program in its namespace. Only the card-communication daemons use the simulator's
  // stand-ins of the card's tools: hsbd finds the real tftp client.
  void start(ChildProgram& p, int card, std::vector<std::string> argv, const std::string& log, bool bin_dir) {
    std::vector<std::string> full = nets_.prefix(card);
    full.insert(full.end(), argv.begin(), argv.end());
    ASSERT_TRUE(p.start(full, env(card, bin_dir), base_.path() + "/" + log));
  }
  std::string log(const std::string& name) const { return kit::read_file(base_.path() + "/" + name); }

  // The grandmaster's output of a card.
  static std::string gm_log(int card) { return std::string(GetParam().program) + "_" + std::to_string(card) + ".out"; }

  // The build's grandmaster, -d, of a card with its console on a FIFO.
  void start_grandmaster(int card) {
    const std::string fifo = base_.path() + "/console" + std::to_string(card);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start(gm_[card], card, {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + fifo, program(GetParam().program), "-d"},
          gm_log(card), false);
    ASSERT_TRUE(
        wait_until([&] { return (console_[card] = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                   kGenerous));
    ASSERT_TRUE(wait_until([&] { return on_card(card, [] { return PTP_getPtpDaemonStatus(kPort) == 0; }); }, kGenerous))
        << log(gm_log(card));
  }
  void type(int card, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          const ssize_t n = ::write(console_[card], text.data() + done, text.size() - done);
          done += n > 0 ? static_cast<std::size_t>(n) : 0;
          return done == text.size() || (n < 0 && errno != EAGAIN);
        },
        kGenerous));
    ASSERT_EQ(done, text.size());
  }

  // A byte or 32-bit field of a card's status block, read or (value given) written; nullopt
  // while hsbd has not made the block.
  std::optional<std::uint32_t> field(int card, std::size_t offset, bool word = false,
                                     std::optional<std::uint8_t> set = std::nullopt) {
    const int id = on_card(card, [] { return ::shmget(plat::ipc_key(block::kBlockKey), 0, 0); });
    if (id < 0) {
      return std::nullopt;
    }
    void* at = ::shmat(id, nullptr, set ? 0 : SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
      return std::nullopt;
    }
    auto* b = static_cast<std::uint8_t*>(at);
    if (set) {
      block::store_byte(b, offset, *set);
    }
    const std::uint32_t v = word ? block::load_word(b, offset) : block::load_byte(b, offset);
    ::shmdt(at);
    return v;
  }
  bool reaches_state(int card, std::initializer_list<std::uint32_t> states) {
    return wait_until(
        [&] {
          const std::optional<std::uint32_t> s = field(card, block::kState);
          return s && std::find(states.begin(), states.end(), *s) != states.end();
        },
        kGenerous);
  }

  // Both cards' redundancy states and readiness, for a failure's message.
  std::string states() {
    std::string out;
    for (int c = 1; c <= 2; ++c) {
      out += "IOC" + std::to_string(c) + ": state " + std::to_string(field(c, block::kState).value_or(99)) + " ready " +
             std::to_string(field(c, block::kReady).value_or(99)) + " time " +
             std::to_string(field(c, block::kTimeValid, true).value_or(99)) + " loop " +
             std::to_string(field(c, block::kLoopState, true).value_or(99)) + " sync " +
             std::to_string(field(c, block::kDatabaseSync, true).value_or(99)) + " peer " +
             std::to_string(field(c, block::kPeerExists).value_or(99)) + " ptp up " +
             std::to_string(field(c, block::kPtpUp).value_or(99)) + " transfer step " +
             std::to_string(field(c, block::kXferState).value_or(99)) + " requests " +
             std::to_string(field(c, block::kXferRequests, true).value_or(99)) + " received " +
             std::to_string(field(c, block::kXferReceived, true).value_or(99)) + " done " +
             std::to_string(field(c, block::kXferDone, true).value_or(99)) + " failed " +
             std::to_string(field(c, block::kXferFailed, true).value_or(99)) + "\n";
    }
    return out;
  }

  // The card's client list through the PTP library; nullopt when it could not be walked whole.
  std::optional<std::vector<ClientKey>> clients(int card) {
    return on_card(card, []() -> std::optional<std::vector<ClientKey>> {
      std::uint32_t n = 0;
      if (PTP_lockClientList(kPort) != 0) {
        return std::nullopt;
      }
      std::vector<ClientKey> out;
      bool whole = PTP_getCurrentAssocClientsNum(kPort, &n) == 0;
      for (std::uint32_t i = 1; whole && i <= n; ++i) {
        PtpClientRecord r{};
        whole = PTP_getClientListByIndex(kPort, i, &r) == 0;
        char id[24];
        std::snprintf(id, sizeof id, "%02x%02x%02x%02x%02x%02x%02x%02x", r.clockIdentity[0], r.clockIdentity[1],
                      r.clockIdentity[2], r.clockIdentity[3], r.clockIdentity[4], r.clockIdentity[5],
                      r.clockIdentity[6], r.clockIdentity[7]);
        out.emplace_back(addressText(r.address), id, r.vlanTag, r.isStatic, r.isPaused, r.announceGranted);
      }
      (void)PTP_unlockClientList(kPort);
      if (!whole) {
        return std::nullopt;
      }
      std::sort(out.begin(), out.end());
      return out;
    });
  }

  two_cards::ChassisNetworks nets_{std::to_string(::getpid())};
  kit::TempCardRoot base_;
  std::string root_[3];
  std::unique_ptr<InProcessParamd> paramd_;
  std::vector<std::unique_ptr<fakes::MgmtServer>> others_;
  ChildProgram links_[3];
  ChildProgram tftpd_;
  ChildProgram gm_[3];
  ChildProgram hsbd_[3];
  int console_[3] = {-1, -1, -1};
};

TEST_P(StateXferPair, StandbyGrandmasterTakesOverTheActiveOnesClientsThroughTftp) {
  const GmBuild& build = GetParam();
  start(links_[0], 0, {program("imccard"), "-f", "1", "12"}, "imc.out", true);
  for (int c = 1; c <= 2; ++c) {
    start(links_[c], c, {program("cardlinkd"), "-f", std::to_string(c)}, "cardlinkd" + std::to_string(c) + ".out",
          true);
  }
  ASSERT_TRUE(wait_until(
      [&] {
        return on_card(1, [] {
          std::uint8_t status = 0xFF;
          return ccom_get_status(2, &status) == 0 && status == 0;
        });
      },
      kGenerous))
      << log("cardlinkd1.out");
  // IOC1's card root on TFTP, chrooted there, in IOC1's namespace.
  start(tftpd_, 1, {"/usr/sbin/in.tftpd", "--foreground", "--secure", root_[1]}, "tftpd.out", false);
  for (int c = 1; c <= 2; ++c) {
    start_grandmaster(c);
    start(hsbd_[c], c, {program("hsbd"), "-f"}, "hsbd" + std::to_string(c) + ".out", false);
  }
  // IOC1 active past its start (warm-up or ready), IOC2 standby.
  ASSERT_TRUE(reaches_state(1, {kActiveWarmUp, kActiveReady})) << states();
  ASSERT_TRUE(reaches_state(2, {kStandby, kStandbyReady})) << states();
  // The parameter daemon tells hsbd that the grandmaster of port 0 runs.
  for (int c = 1; c <= 2; ++c) {
    ASSERT_EQ(field(c, block::kPtpUp, false, 1), 1u);
  }

  // The build's client limit on both cards, where the configuration's row does not reach it.
  if (build.clientLimit != 0) {
    for (int c = 1; c <= 2; ++c) {
      ASSERT_EQ(on_card(c,
                        [&] {
                          std::uint32_t limit = 0;
                          std::uint32_t rate = 0;
                          return PTP_getMaxClientsLimits(kPort, &limit, &rate) == 0
                                     ? PTP_setMaxClientsLimits(kPort, build.clientLimit, rate)
                                     : -1;
                        }),
                0);
    }
  }
  // IOC1's clients, configured through its console.
  for (int i = 1; i <= build.clients; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0:15:12:ff:fe:%x:%x:%x", (i >> 8) & 0xFF, i & 0xFF, 1);
    type(1, std::string("s ") + id + " a " + build.clientAddress(i) + " v 0 y");
    if (build.grantedAndPaused) {
      type(1, std::string("u ") + id + " a s 1 3000");
      type(1, std::string("u ") + id + " a p");
    }
  }
  std::optional<std::vector<ClientKey>> active;
  ASSERT_TRUE(wait_until(
      [&] {
        active = clients(1);
        return active && active->size() == static_cast<std::size_t>(build.clients) &&
               std::all_of(active->begin(), active->end(),
                           [&](const ClientKey& k) { return std::get<5>(k) == (build.grantedAndPaused ? 1 : 0); });
      },
      kGenerous))
      << (active ? active->size() : 0) << " clients on IOC1\n"
      << log(gm_log(1));

  // A copy is an announce file, then chunks of 500 from the end; the standby's list is rebuilt
  // from the announce of the next copy.
  std::optional<std::vector<ClientKey>> standby;
  const bool taken_over = wait_until(
      [&] {
        standby = clients(2);
        return standby && *standby == *active;
      },
      kGenerous);
  ASSERT_TRUE(taken_over) << (standby ? standby->size() : 0) << " clients on IOC2\n"
                          << states() << log("hsbd1.out") << log("hsbd2.out") << log(gm_log(2));

  // Both cards counted the transfers, at least one whole copy (an announce file and three
  // chunks); each file the standby loaded was acquired by the active card first. The files came
  // whole, through no folder left behind.
  const std::uint32_t done = field(2, block::kXferDone, true).value_or(0);
  EXPECT_GE(done, 4u);
  EXPECT_GE(field(2, block::kXferRequests, true).value_or(0), done);
  EXPECT_GE(field(1, block::kXferReceived, true).value_or(0), done);
  EXPECT_GE(field(1, block::kXferAcquired, true).value_or(0), done);
  EXPECT_EQ(field(2, block::kXferRequests + 4, true), 0u);  // port 1's grandmaster does not run
  // A fetch in flight has its folder (the active card goes on sending copies); none outlives its
  // fetch.
  std::string fetch_folders;
  EXPECT_TRUE(wait_until(
      [&] {
        fetch_folders.clear();
        for (const auto& e : std::filesystem::directory_iterator(root_[2] + "/tmp")) {
          if (e.path().filename().string().rfind(".hsbd_xfer", 0) == 0) {
            fetch_folders += e.path().string() + "\n";
          }
        }
        return fetch_folders.empty();
      },
      kGenerous))
      << fetch_folders;
}

INSTANTIATE_TEST_SUITE_P(Builds, StateXferPair, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<GmBuild>& b) { return std::string(b.param.program); });

}  // namespace
