// The client-MAC cycle of the IPv4 build on the virtual clock, over a resolver whose cache the
// test writes: snapshots, passes, pause at the fifth miss, one echo per gateway and pass, local
// clients watched too, resume and the MAC update once.
#include "ptpgm/client_mac_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ptpgm/testing/learn_env_double.h"

namespace ptpgm::testing {
namespace {

using Mac = std::array<std::uint8_t, 6>;
constexpr std::int64_t kS = 1'000'000'000;

// The kernel's cache as a function of the target's text: the MAC or nothing.
class FakeResolver : public MacResolver {
 public:
  int cachedMac(const char* ifName, ConstAddressSpan target, std::uint8_t* mac) override {
    Address::Text text{};
    const std::string t = Address::toText(target, text);
    lookups.push_back(std::string(ifName) + " " + t);
    const auto found = cache ? cache(t) : std::optional<Mac>{};
    if (!found) {
      return -1;
    }
    std::copy(found->begin(), found->end(), mac);
    return 0;
  }
  void ping(const char* ifName, ConstAddressSpan target) override {
    Address::Text text{};
    pings.push_back(std::string(ifName) + " " + Address::toText(target, text));
  }
  std::function<std::optional<Mac>(const std::string&)> cache;
  std::vector<std::string> lookups;
  std::vector<std::string> pings;
};

ClientMacRecord node(std::uint8_t id, const char* address, std::uint16_t slot, std::uint8_t local, Mac mac) {
  ClientMacRecord r;
  r.clockIdentity = {0, 1, 2, 3, 4, 5, 6, id};
  r.address = addr(address);
  r.ifIndex = slot;
  r.local = local;
  r.mac = mac;
  return r;
}

TEST(ClientMacCycle, SilentNeighboursPauseAtTheFifthPassAndTheirAnswerResumes) {
  LearnEnvDouble env;
  env.setRow(1, "eth2", "10.0.0.5", "255.255.255.0", "10.0.0.1");
  env.setRow(2, "eth2.100", "10.1.0.5", "255.255.255.0", "10.1.0.1");
  FakeResolver resolver;
  ClientMacCycle cycle(env, resolver);
  const std::int64_t start = env.clock().now_ns();
  const Mac oldGateway{0x52, 0x54, 0, 0, 0, 1};
  const Mac newGateway{0x52, 0x54, 0, 0xa, 0xb, 0xc};
  const Mac localMac{0x02, 0, 0, 0, 0, 0x20};
  const Mac otherGateway{0x52, 0x54, 0, 0, 0, 2};
  // The first row's gateway and the local client are silent until second 40; the gateway then
  // answers with a new MAC, the local client with the one it had. The second row's gateway always
  // answers with the MAC its client has.
  resolver.cache = [&](const std::string& target) -> std::optional<Mac> {
    const bool late = env.clock().now_ns() - start >= 40 * kS;
    if (target == "10.1.0.1") {
      return otherGateway;
    }
    if (late && target == "10.0.0.1") {
      return newGateway;
    }
    if (late && target == "10.0.0.20") {
      return localMac;
    }
    return std::nullopt;
  };
  std::vector<ClientMacRecord> nodes = {
      node(1, "10.9.0.10", 1, 0, oldGateway),   node(2, "10.9.0.11", 1, 0, oldGateway),
      node(3, "10.0.0.20", 1, 1, localMac),     node(4, "224.0.1.129", 1, 1, {}),
      node(5, "10.9.0.12", 2, 0, otherGateway),
  };
  nodes[3].multicast = 1;
  std::vector<std::int64_t> snapshotTimes;
  env.onSnapshot = [&] {
    // The dispatcher has run the command lines by now: paused clients are recorded so.
    for (ClientMacRecord& n : nodes) {
      for (const std::string& line : env.commands) {
        if (line == "u 0:1:2:3:4:5:6:" + std::to_string(n.clockIdentity[7]) + " a p") {
          n.paused = 1;
        }
      }
    }
    snapshotTimes.push_back((env.clock().now_ns() - start) / kS);
    cycle.fillSnapshot(nodes);
  };
  env.stopAtNs = start + 60 * kS;
  cycle.run();

  EXPECT_EQ(snapshotTimes, (std::vector<std::int64_t>{25, 55}));
  // Passes 26..30: one echo to the shared gateway and one to the local client each; the fifth
  // pass pauses them and ends the cycle.
  std::vector<std::string> pings;
  for (int pass = 0; pass < 5; ++pass) {
    pings.insert(pings.end(), {"eth2 10.0.0.1", "eth2 10.0.0.20"});
  }
  EXPECT_EQ(resolver.pings, pings);
  EXPECT_EQ(env.commands, (std::vector<std::string>{
                              "u 0:1:2:3:4:5:6:1 a p",
                              "u 0:1:2:3:4:5:6:2 a p",
                              "u 0:1:2:3:4:5:6:3 a p",
                              "u 0:1:2:3:4:5:6:1 a r",
                              "u 0:1:2:3:4:5:6:1 a m 52:54:0:a:b:c",
                              "u 0:1:2:3:4:5:6:2 a r",
                              "u 0:1:2:3:4:5:6:2 a m 52:54:0:a:b:c",
                              "u 0:1:2:3:4:5:6:3 a r",
                          }));
  // The multicast entry is never looked up; the second row's gateway once a cycle.
  EXPECT_EQ(std::count(resolver.lookups.begin(), resolver.lookups.end(), "eth2 224.0.1.129"), 0);
  EXPECT_EQ(std::count(resolver.lookups.begin(), resolver.lookups.end(), "eth2.100 10.1.0.1"), 2);
}

TEST(ClientMacCycle, NoSnapshotOrPauseOutsideUnicastAddressing) {
  for (const std::uint8_t mode : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    LearnEnvDouble env;
    env.mode = mode;
    env.setRow(1, "eth2", "10.0.0.5", "255.255.255.0", "10.0.0.1");
    FakeResolver resolver;
    ClientMacCycle cycle(env, resolver);
    env.stopAtNs = env.clock().now_ns() + 120 * kS;
    cycle.run();
    EXPECT_EQ(env.snapshotRequests, 0);
    EXPECT_TRUE(env.commands.empty());
    EXPECT_TRUE(resolver.lookups.empty());
    EXPECT_EQ(cycle.loops(), 0u);
  }
}

TEST(ClientMacCycle, PassesWaitForTheSnapshotAndARowThatCannotBeReadIsLeftOut) {
  LearnEnvDouble env;
  env.setRow(1, "eth2", "10.0.0.5", "255.255.255.0", "10.0.0.1");
  FakeResolver resolver;
  ClientMacCycle cycle(env, resolver);
  EXPECT_TRUE(cycle.isSnapshotPending());
  EXPECT_EQ(cycle.pass(), -1);
  cycle.fillSnapshot({node(1, "10.9.0.10", 1, 0, {}), node(2, "10.9.0.11", 7, 0, {})});
  ASSERT_EQ(cycle.snapshot().size(), 1u);
  EXPECT_EQ(cycle.snapshot()[0].gateway, addr("10.0.0.1"));
  EXPECT_STREQ(cycle.snapshot()[0].ifName.data(), "eth2");
  // A fill nobody asked for changes nothing.
  cycle.fillSnapshot({});
  EXPECT_EQ(cycle.snapshot().size(), 1u);
}

}  // namespace
}  // namespace ptpgm::testing
