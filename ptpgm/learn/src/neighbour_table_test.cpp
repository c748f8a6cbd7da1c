#include "ptpgm/neighbour_table.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_learn_env.h"

namespace ptpgm::test {
namespace {

// "ip -6 neigh show dev eth2" as a host prints it: resolved, failed and incomplete entries, a
// router, a link-local neighbour.
constexpr const char* kTable =
    "fd00::1 lladdr 52:54:0:a:b:c router REACHABLE\n"
    "fd00::20 lladdr 02:aa:BB:cc:00:01 STALE\n"
    "fd00::21 FAILED\n"
    "fd00::22 INCOMPLETE\n"
    "fe80::1 lladdr 02:00:00:00:00:fe router STALE\n";

TEST(IfaceName, OnlyPlainNamesReachTheCommand) {
  for (const char* good : {"eth2", "eth2.100", "bond0", "veth_a-1"}) {
    EXPECT_TRUE(isValidIfaceName(good)) << good;
  }
  for (const char* bad : {"", "-h", "eth2;reboot", "eth2 x", "eth2/..", "a234567890123456", "$(x)"}) {
    EXPECT_FALSE(isValidIfaceName(bad)) << bad;
  }
}

TEST(NeighbourTable, RefreshPointsRetriesAndWaits) {
  FakeLearnEnv env;
  NeighbourTable table(env);
  std::array<std::uint8_t, 6> mac{};
  const auto gw = addr("fd00::1");

  // No reading yet: retries 0 and refresh 0 read without running "ip", and fail.
  EXPECT_EQ(table.lookup("eth2", gw.data(), mac.data(), 0, 0), -1);
  EXPECT_TRUE(env.runner_.lines().empty());

  env.runner_.on({"ip"}, 0, kTable);
  EXPECT_EQ(table.lookup("eth2", gw.data(), mac.data(), 0, 1), 0);
  EXPECT_EQ(env.runner_.lines(), std::vector<std::string>{"ip -6 neigh show dev eth2"});
  // The reading stays for the lookups that do not refresh.
  env.runner_.clear();
  EXPECT_EQ(table.lookup("eth2", addr("fd00::20").data(), mac.data(), 0, 0), 0);
  EXPECT_TRUE(env.runner_.lines().empty());

  // Three attempts for an entry that never resolves: 20 + 40 + 60 ms of waits.
  const std::int64_t before = env.clock().now_ns();
  EXPECT_EQ(table.lookup("eth2", addr("fd00::21").data(), mac.data(), 2, 1), -1);
  EXPECT_EQ(env.runner_.lines().size(), 3u);
  EXPECT_EQ(env.clock().now_ns() - before, 120'000'000);

  // A name that is not plain never reaches "ip".
  env.runner_.clear();
  EXPECT_EQ(table.lookup("eth2;x", gw.data(), mac.data(), 0, 1), -1);
  EXPECT_TRUE(env.runner_.lines().empty());

  // The multicast group needs no table.
  EXPECT_EQ(table.lookup("eth2", addr("ff02::181").data(), mac.data(), 0, 0), 0);
  EXPECT_EQ(mac, (std::array<std::uint8_t, 6>{0x33, 0x33, 0, 0, 1, 0x81}));
}

TEST(NeighbourTable, ACallerFindingTheTableBusyFailsAtOnce) {
  FakeLearnEnv env;
  NeighbourTable table(env);
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  env.runner_.on({"ip"}, 0, kTable, [&](const plat::CommandSpec&) {
    inside = true;
    while (!release) {
      std::this_thread::yield();
    }
  });
  std::array<std::uint8_t, 6> first{};
  std::thread holder([&] { EXPECT_EQ(table.lookup("eth2", addr("fd00::1").data(), first.data(), 0, 1), 0); });
  while (!inside) {
    std::this_thread::yield();
  }
  std::array<std::uint8_t, 6> mac{};
  EXPECT_EQ(table.lookup("eth2", addr("fd00::1").data(), mac.data(), 0, 0), -1);
  EXPECT_EQ(table.refreshAll(), -1);
  release = true;
  holder.join();
  EXPECT_EQ(table.lookup("eth2", addr("fd00::1").data(), mac.data(), 0, 0), 0);
}

}  // namespace
}  // namespace ptpgm::test
