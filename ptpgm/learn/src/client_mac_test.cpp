#include "ptpgm/client_mac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "kit/wait.h"
#include "platform/codec.h"
#include "platform/thread.h"
#include "ptpgm/icmp_echo.h"
#include "testing/fake_learn_env.h"

namespace ptpgm::test {
namespace {

using Mac = std::array<std::uint8_t, 6>;

// Answers "ip -6 neigh show ..." with whatever the test's function gives at that moment.
class TableRunner : public plat::CommandRunner {
 public:
  explicit TableRunner(std::function<std::string()> table) : table_(std::move(table)) {}
  plat::CommandResult run(const plat::CommandSpec& cspec) override {
    lines.push_back(plat::command_text(cspec.argv));
    plat::CommandResult r;
    r.wait_status = 0;
    r.exit_code = 0;
    r.output = table_();
    return r;
  }
  std::vector<std::string> lines;

 private:
  std::function<std::string()> table_;
};

TEST(IsSameSubnet, ComparesUnderTheMask) {
  const auto mask64 = [] {
    std::array<std::uint8_t, 16> m{};
    std::fill(m.begin(), m.begin() + 8, 0xFF);
    return m;
  }();
  const auto own = addr("fd00:1::5");
  EXPECT_EQ(isSameSubnet(own.data(), mask64.data(), addr("fd00:1::99").data()), 1);
  EXPECT_EQ(isSameSubnet(own.data(), mask64.data(), addr("fd00:2::99").data()), 0);
  EXPECT_EQ(isSameSubnet(own.data(), mask64.data(), addr("ff02::181").data()), 1);
}

class GetClientMacTest : public ::testing::Test {
 protected:
  GetClientMacTest() : learner_(env_) {
    env_.setRow(1, "eth2", "fd00:1::5", 64, "fd00:1::1");
    env_.setRow(2, "eth2.100", "fd00:64::5", 64, "fd00:64::1", 100);
  }
  FakeLearnEnv env_;
  ClientMacLearner learner_;
};

TEST_F(GetClientMacTest, SpecialAddressesNeedNoLearning) {
  Mac mac{};
  std::uint8_t local = 0;
  EXPECT_EQ(learner_.getClientMac(1, addr("ff02::181").data(), mac.data(), &local), 0);
  EXPECT_EQ(mac, (Mac{0x33, 0x33, 0, 0, 1, 0x81}));
  EXPECT_EQ(local, 1);
  env_.mode = 2;  // Hybrid: row 0's address is the own one
  env_.setRow(0, "eth2", "fd00:1::5", 64, "fd00:1::1");
  EXPECT_EQ(learner_.getClientMac(1, addr("fd00:1::5").data(), mac.data(), &local), 0);
  EXPECT_TRUE(env_.pings.empty());
  EXPECT_EQ(learner_.getClientMac(7, addr("fd00:1::20").data(), mac.data(), &local), -1);  // no such row
}

TEST_F(GetClientMacTest, LocalClientFromTheCacheOrAfterItsEchoReply) {
  const Mac clientMac{0x02, 1, 2, 3, 4, 5};
  const auto client = addr("fd00:1::20");
  Mac mac{};
  std::uint8_t local = 0;
  const std::int64_t start = env_.clock().now_ns();

  // Known from its Signaling frame: no ping, no wait.
  ASSERT_EQ(learner_.cache().add(client.data(), clientMac.data(), 0), 0);
  EXPECT_EQ(learner_.getClientMac(1, client.data(), mac.data(), &local), 0);
  EXPECT_EQ(mac, clientMac);
  EXPECT_EQ(local, 1);
  EXPECT_TRUE(env_.pings.empty());
  EXPECT_EQ(env_.clock().now_ns(), start);

  // Unknown: one Echo Request; the reply arrives and the wait ends with it.
  const auto other = addr("fd00:1::21");
  env_.onPing = [&](const std::uint8_t* a) { (void)learner_.cache().add(a, clientMac.data(), 0); };
  EXPECT_EQ(learner_.getClientMac(1, other.data(), mac.data(), &local), 0);
  EXPECT_EQ(env_.pings, std::vector<std::string>{"eth2 fd00:1::21"});
  EXPECT_LT(env_.clock().now_ns() - start, 10'000'000);

  // Silent: given up after 10 ms.
  env_.onPing = nullptr;
  const std::int64_t before = env_.clock().now_ns();
  EXPECT_EQ(learner_.getClientMac(1, addr("fd00:1::22").data(), mac.data(), &local), -1);
  EXPECT_EQ(env_.clock().now_ns() - before, 10'000'000);
}

TEST_F(GetClientMacTest, TaggedEchoReplyResolvesOnTheRowOfItsVlan) {
  std::vector<std::uint8_t> f(80, 0);
  const Mac clientMac{0x02, 9, 9, 9, 9, 9};
  std::copy(clientMac.begin(), clientMac.end(), f.begin() + 6);
  plat::put_be16(&f[12], 0x8100);
  plat::put_be16(&f[14], 100);
  plat::put_be16(&f[16], 0x86DD);
  f[18 + 6] = 58;
  const auto client = addr("fd00:64::30");
  std::copy(client.begin(), client.end(), f.begin() + 18 + 8);
  f[58] = 129;
  const auto learned = classifyFrame(f, true);
  ASSERT_TRUE(learned.has_value());
  learner_.cache().record(*learned);
  EXPECT_EQ(learner_.cache().stats().echoReplies, 1u);

  Mac mac{};
  std::uint8_t local = 0;
  EXPECT_EQ(learner_.getClientMac(2, client.data(), mac.data(), &local), 0);
  EXPECT_EQ(mac, clientMac);
  EXPECT_TRUE(env_.pings.empty());
}

// First contacts handed to the resolver thread: the caller never sends an echo or waits; the
// resolver does both as getClientMac would and tells the waiting clients once the MAC is in.
class ResolverTest : public GetClientMacTest {
 protected:
  ResolverTest() {
    resolver_.start("resolver", [this] { learner_.resolverThread(); });
    EXPECT_TRUE(kit::wait_until([this] { return learner_.resolverRunning(); }, 5000));
  }
  ~ResolverTest() override {
    learner_.stopResolver();
    resolver_.join();
  }

  // Hands a first contact over, counting its calls under `name` in the order they come.
  int defer(std::uint16_t row, const char* address, const std::string& name) {
    return learner_.getClientMacOrDefer(row, addr(address).data(), mac_.data(), &local_, [this, name] {
      std::lock_guard<std::mutex> hold(lock_);
      known_.push_back(name);
    });
  }
  std::vector<std::string> known() {
    std::lock_guard<std::mutex> hold(lock_);
    return known_;
  }
  std::vector<std::string> pings() {
    std::lock_guard<std::mutex> hold(env_.lock);
    return env_.pings;
  }
  bool settled() { return learner_.resolving() == 0; }

  plat::JoinableThread resolver_;
  Mac mac_{};
  std::uint8_t local_ = 0;
  std::mutex lock_;
  std::vector<std::string> known_;
};

TEST_F(ResolverTest, LocalClientsAreResolvedOffTheCallersThread) {
  const Mac clientMac{0x02, 1, 2, 3, 4, 5};
  // The reply comes in while the echo is sent; the resolver is held there until released, so
  // that the test can hand more over while the target is still being worked on.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  env_.onPing = [&](const std::uint8_t* a) {
    if (std::memcmp(a, addr("fd00:1::21").data(), 16) != 0) {
      return;
    }
    (void)learner_.cache().add(a, clientMac.data(), 0);
    std::unique_lock<std::mutex> hold(gate);
    opened.wait(hold, [&] { return open; });
  };
  const std::int64_t start = env_.clock().now_ns();
  EXPECT_EQ(defer(1, "fd00:1::21", "first"), 1);
  EXPECT_TRUE(kit::wait_until([&] { return learner_.cache().contains(addr("fd00:1::21").data(), 0); }, 5000));
  // The MAC is in the cache, but a later request of the same client waits behind the first.
  EXPECT_EQ(defer(1, "fd00:1::21", "second"), 1);
  EXPECT_EQ(env_.clock().now_ns(), start);  // the caller never waited
  {
    std::lock_guard<std::mutex> hold(gate);
    open = true;
  }
  opened.notify_all();
  EXPECT_TRUE(kit::wait_until([&] { return known().size() == 2; }, 5000));
  EXPECT_EQ(known(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(pings(), std::vector<std::string>{"eth2 fd00:1::21"});  // one echo for both
  EXPECT_TRUE(kit::wait_until([&] { return settled(); }, 5000));
  // Known now: resolved at once.
  EXPECT_EQ(defer(1, "fd00:1::21", "third"), 0);
  EXPECT_EQ(mac_, clientMac);
  EXPECT_EQ(local_, 1);

  // A silent client: one echo, its wait, and it is dropped unanswered; a later contact asks again.
  EXPECT_EQ(defer(1, "fd00:1::22", "silent"), 1);
  EXPECT_TRUE(kit::wait_until([&] { return settled(); }, 5000));
  EXPECT_EQ(defer(1, "fd00:1::22", "silent again"), 1);
  EXPECT_TRUE(kit::wait_until([&] { return settled(); }, 5000));
  EXPECT_EQ(known().size(), 2u);
  EXPECT_EQ(pings(), (std::vector<std::string>{"eth2 fd00:1::21", "eth2 fd00:1::22", "eth2 fd00:1::22"}));
  // Looked for as getClientMac does: each contact one miss on the caller's side and one at the end of its wait.
  EXPECT_EQ(learner_.cache().stats().misses, 5u);

  // Special addresses and unknown rows answer at once.
  EXPECT_EQ(defer(1, "ff02::181", "multicast"), 0);
  EXPECT_EQ(defer(7, "fd00:1::20", "no row"), -1);
  EXPECT_EQ(pings().size(), 3u);
}

TEST_F(ResolverTest, ClientsBehindAGatewayWaitForItsAnswer) {
  struct Case {
    const char* name;
    int answerAfterEchoes;  // 0: never
    std::vector<std::string> commands;
    bool known;
  };
  const Case cases[] = {
      {"answers the first echo", 1, {"ip -6 neigh show dev eth2"}, true},
      {"answers the second echo", 2, {"ip -6 neigh show dev eth2", "ip -6 neigh show dev eth2"}, true},
      {"stays silent", 0, {"ip -6 neigh show dev eth2", "ip -6 neigh show dev eth2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> echoes{0};
    TableRunner runner([&]() -> std::string {
      return c.answerAfterEchoes != 0 && echoes.load() >= c.answerAfterEchoes
                 ? "fd00:1::1 lladdr 52:54:0:a:b:c router REACHABLE\n"
                 : "";
    });
    env_.runnerOverride = &runner;
    // The resolver is held at the first echo until the second client is handed over.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    env_.onPing = [&](const std::uint8_t*) {
      if (echoes.fetch_add(1) == 0) {
        std::unique_lock<std::mutex> hold(gate);
        opened.wait(hold, [&] { return open; });
      }
    };
    {
      std::lock_guard<std::mutex> hold(lock_);
      known_.clear();
    }
    // Two clients behind the same gateway share its echoes.
    EXPECT_EQ(defer(1, "2001:db8::10", "a"), 1);
    EXPECT_TRUE(kit::wait_until([&] { return echoes.load() == 1; }, 5000));
    EXPECT_EQ(defer(1, "2001:db8::11", "b"), 1);
    {
      std::lock_guard<std::mutex> hold(gate);
      open = true;
    }
    opened.notify_all();
    EXPECT_TRUE(kit::wait_until([&] { return settled(); }, 5000));
    EXPECT_EQ(known(), (c.known ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{}));
    EXPECT_EQ(echoes.load(), c.answerAfterEchoes == 1 ? 1 : 2);
    EXPECT_EQ(runner.lines, c.commands);
    if (c.known) {
      // The table read last holds the gateway: the next contact resolves at once.
      EXPECT_EQ(defer(1, "2001:db8::12", "c"), 0);
      EXPECT_EQ(local_, 0);
      EXPECT_EQ(mac_, (Mac{0x52, 0x54, 0, 0x0a, 0x0b, 0x0c}));
    }
    env_.runnerOverride = nullptr;
    env_.onPing = nullptr;
    // Forget the gateway for the next case.
    TableRunner empty([] { return std::string(); });
    env_.runnerOverride = &empty;
    std::uint8_t unused[6];
    (void)learner_.neighbours().lookup("eth2", addr("fd00:1::1").data(), unused, 0, 1);
    env_.runnerOverride = nullptr;
  }
}

TEST_F(GetClientMacTest, WithoutTheResolverAFirstContactWaitsAsBefore) {
  const Mac clientMac{0x02, 1, 2, 3, 4, 6};
  env_.onPing = [&](const std::uint8_t* a) { (void)learner_.cache().add(a, clientMac.data(), 0); };
  Mac mac{};
  std::uint8_t local = 0;
  bool called = false;
  EXPECT_EQ(learner_.getClientMacOrDefer(1, addr("fd00:1::23").data(), mac.data(), &local, [&] { called = true; }), 0);
  EXPECT_EQ(mac, clientMac);
  EXPECT_FALSE(called);
  EXPECT_EQ(env_.pings, std::vector<std::string>{"eth2 fd00:1::23"});
}

TEST_F(GetClientMacTest, RemoteClientGetsItsGatewaysMac) {
  bool answered = false;
  TableRunner runner(
      [&]() -> std::string { return answered ? "fd00:1::1 lladdr 52:54:0:a:b:c router REACHABLE\n" : ""; });
  env_.runnerOverride = &runner;
  env_.onPing = [&](const std::uint8_t*) { answered = true; };
  Mac mac{};
  std::uint8_t local = 1;
  EXPECT_EQ(learner_.getClientMac(1, addr("2001:db8::10").data(), mac.data(), &local), 0);
  EXPECT_EQ(local, 0);
  EXPECT_EQ(mac, (Mac{0x52, 0x54, 0, 0x0a, 0x0b, 0x0c}));
  EXPECT_EQ(env_.pings, std::vector<std::string>{"eth2 fd00:1::1"});
  EXPECT_EQ(runner.lines, std::vector<std::string>{"ip -6 neigh show dev eth2"});

  // Another client behind it is served from the reading without a command.
  EXPECT_EQ(learner_.getClientMac(1, addr("2001:db8::11").data(), mac.data(), &local), 0);
  EXPECT_EQ(runner.lines.size(), 1u);
}

TEST_F(GetClientMacTest, ReachabilityLooksAtTheClientOrItsGateway) {
  TableRunner runner([]() -> std::string { return "fd00:1::20 lladdr 2:1:2:3:4:5 REACHABLE\n"; });
  env_.runnerOverride = &runner;
  EXPECT_EQ(learner_.checkClientReachable(1, addr("fd00:1::20").data(), 300), 0);
  EXPECT_TRUE(env_.pings.empty());
  // Behind a silent gateway: one ping, then 3 attempts with waits of 20 + 40 + 60 ms.
  const std::int64_t before = env_.clock().now_ns();
  EXPECT_EQ(learner_.checkClientReachable(1, addr("2001:db8::10").data(), 2), -1);
  EXPECT_EQ(env_.pings, std::vector<std::string>{"eth2 fd00:1::1"});
  EXPECT_EQ(env_.clock().now_ns() - before, 120'000'000);
}

ClientMacRecord node(std::uint8_t id, const char* address, std::uint8_t local, Mac mac = {}) {
  ClientMacRecord r;
  r.clockIdentity = {0, 1, 2, 3, 4, 5, 6, id};
  r.address = addr(address);
  r.ifIndex = 1;
  r.local = local;
  r.mac = mac;
  return r;
}

TEST(ClientMacThread, SilentGatewayPausesAtTheFifthMissAndItsAnswerResumes) {
  FakeLearnEnv env;
  env.setRow(1, "eth2", "fd00:1::5", 64, "fd00:1::1");
  ClientMacLearner learner(env);
  constexpr std::int64_t kS = 1'000'000'000;
  const std::int64_t start = env.clock().now_ns();
  // The gateway answers from second 40 on, with a MAC other than the one the clients were given.
  TableRunner runner([&]() -> std::string {
    if (env.clock().now_ns() - start >= 40 * kS) {
      return "fd00:1::1 lladdr 52:54:0:a:b:c router REACHABLE\n";
    }
    return "fd00:1::1 FAILED\n";
  });
  env.runnerOverride = &runner;
  const Mac oldGateway{0x52, 0x54, 0, 0, 0, 1};
  std::vector<ClientMacRecord> nodes = {node(1, "2001:db8::10", 0, oldGateway), node(2, "2001:db8::11", 0, oldGateway),
                                        node(3, "fd00:1::20", 1)};
  std::vector<std::int64_t> snapshotTimes;
  env.onSnapshot = [&] {
    // The dispatcher has run the command lines by now: paused clients are recorded so.
    for (ClientMacRecord& n : nodes) {
      for (const std::string& line : env.commands) {
        if (line.find(std::string(":") + std::to_string(n.clockIdentity[7]) + " a p") != std::string::npos) {
          n.paused = 1;
        }
      }
    }
    snapshotTimes.push_back((env.clock().now_ns() - start) / kS);
    learner.fillSnapshot(nodes);
  };
  env.stopAtNs = start + 60 * kS;
  learner.clientMacThread();

  EXPECT_EQ(snapshotTimes, (std::vector<std::int64_t>{25, 55}));
  // One Echo Request to the gateway per pass (one interface), passes 26..30.
  EXPECT_EQ(env.pings, std::vector<std::string>(5, "eth2 fd00:1::1"));
  EXPECT_EQ(env.commands, (std::vector<std::string>{
                              "u 0:1:2:3:4:5:6:1 a p",
                              "u 0:1:2:3:4:5:6:2 a p",
                              "u 0:1:2:3:4:5:6:1 a r",
                              "u 0:1:2:3:4:5:6:1 a m 52:54:0:a:b:c",
                              "u 0:1:2:3:4:5:6:2 a r",
                              "u 0:1:2:3:4:5:6:2 a m 52:54:0:a:b:c",
                          }));
}

TEST(ClientMacThread, NoCheckBeforeTheFirstSnapshotAndNoneOutsideUnicast) {
  FakeLearnEnv env;
  ClientMacLearner learner(env);
  EXPECT_TRUE(learner.isSnapshotPending());
  EXPECT_EQ(learner.checkRemoteClientMacs(), -1);
  env.mode = 2;
  for (int i = 0; i < 30; ++i) {
    learner.clientMacSecond();
  }
  EXPECT_EQ(env.snapshotRequests, 0);
  EXPECT_EQ(learner.loops(), 0u);
}

}  // namespace
}  // namespace ptpgm::test
