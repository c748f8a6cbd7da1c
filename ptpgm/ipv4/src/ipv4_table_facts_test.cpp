// The IPv4 interface table as the stack and client address learning read it: the stack's plain
// hooks (getIfaceIpv4Addr and the others, through StackHooks as the daemon binds them) and the
// learning's rows, both over one table read from its parameters.
#include "ptpgm/ipv4_table_facts.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ptpgm/api.h"
#include "ptpgm/learn_rows.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/table_params.h"
#include "ptpgm/unicast_modules.h"
#include "ptpstack/daemon_api.h"

namespace ptpgm {
namespace {

using T = Ipv4IfaceTable;
using testing::kCard;
using testing::kEngine;

// The start-up's facts: the PTP interface it chose.
class StartupFacts : public DaemonFacts {
 public:
  const char* ptpIfaceName() override { return "eth2.100"; }
  std::uint8_t linkSpeedCode() override { return 2; }
};

// Port 2 in VLAN mode and Unicast addressing: fixed VLAN 100 in row 2, row 3 off, non-fixed
// VLAN 101 in row 18; rows 0 and 1 unused.
class Ipv4TableFactsTest : public ::testing::Test {
 protected:
  Ipv4TableFactsTest() {
    testing::TableParams p;
    p.set(T::kParamMcastVlanId, "0");
    p.set(T::kParamVlanState, "0");
    p.set(T::kParamVlanState, kCard, kEngine, 0, "1");
    p.set(T::kParamVlanConfig, kCard, kEngine, 0, "100,3,10.1.0.1,255.255.0.0,10.1.0.254");
    p.set(T::kParamNonFixedVlanCount, "1");
    p.set(T::kParamNonFixedVlanConfig, kCard, kEngine, 0, "101,1,10.3.1.1,255.255.255.128,10.3.1.126,1");
    EXPECT_EQ(table.readIfaceConfig(p, 2, kCard, kEngine, 1, {0, false}), 0);
  }

  T table;
  StartupFacts startup;
  Ipv4TableFacts facts{table, startup};
  testing::FakeEnv fake;
  GmShellState shell;
  UnicastModules modules;
  PTP2_ApiState api{fake.env, shell, modules};
  StackHooks hooks{api, facts};
  ptp2::ScopedDaemonApi bound{hooks};
};

struct RowCase {
  std::uint16_t row;
  int result;  // of the text and row accessors
  const char* name;
  const char* address;
  const char* netmask;
  const char* gateway;
  std::uint16_t vlanId;
  std::uint16_t priority;
  int vlanResult;
};

TEST_F(Ipv4TableFactsTest, StackHooksAndLearningRowsReadTheTable) {
  // clang-format off
  const RowCase cases[] = {
      {0, -1, "", "", "", "", 0, 0, 0},
      {1, -1, "", "", "", "", 0, 0, 0},
      {2, 0, "eth2.100", "10.1.0.1", "255.255.0.0", "10.1.0.254", 100, 3, 0},
      {3, -1, "", "", "", "", 0, 0, 0},
      {18, 0, "eth2.101", "10.3.1.1", "255.255.255.128", "10.3.1.126", 101, 1, 0},
      {T::kRows, -1, "", "", "", "", 0, 0, -1},
  };
  // clang-format on
  for (const RowCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row);
    std::array<char, 16> text{};
    EXPECT_EQ(::getIfaceIpv4Addr(c.row, text), c.result);
    EXPECT_STREQ(text.data(), c.address);
    std::array<char, 16> name{};
    EXPECT_EQ(::getIfaceName(c.row, name), c.result);
    EXPECT_STREQ(name.data(), c.name);
    std::uint16_t vlanId = 99;
    std::uint16_t priority = 99;
    EXPECT_EQ(::getIfaceVlan(c.row, &vlanId, &priority), c.vlanResult);
    if (c.vlanResult == 0) {
      EXPECT_EQ(vlanId, c.vlanId);
      EXPECT_EQ(priority, c.priority);
    }

    LearnIfaceRow row;
    ASSERT_EQ(readLearnIfaceRow(facts, c.row, row), c.result);
    if (c.result == 0) {
      Address::Text address{};
      Address::Text netmask{};
      Address::Text gateway{};
      EXPECT_STREQ(row.name.data(), c.name);
      EXPECT_STREQ(Address::toText(row.address, address), c.address);
      EXPECT_STREQ(Address::toText(row.netmask, netmask), c.netmask);
      EXPECT_STREQ(Address::toText(row.gateway, gateway), c.gateway);
    }
  }
  std::uint16_t count = 0;
  EXPECT_EQ(::getIfaceCount(&count), 0);
  EXPECT_EQ(count, 4);
  std::uint16_t row = 0;
  EXPECT_EQ(facts.findIfaceByVlan(101, &row), 0);
  EXPECT_EQ(row, 18);
  EXPECT_STREQ(::ptpIfaceName(), "eth2.100");
  EXPECT_EQ(facts.linkSpeedCode(), 2);
}

}  // namespace
}  // namespace ptpgm
