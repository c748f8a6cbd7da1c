/*
 * Checks which ports a row's SET locks and that try_hold is all or nothing. The first test runs a
 * table of row ids and port indexes against the expected masks, the second takes and drops locks
 * on one Database.
 */
#include "paramdb/port_locks.h"

#include <gtest/gtest.h>

#include "paramdb/daemon_state.h"

namespace paramdb {
namespace {

TEST(PortLocksTest, PortsOfARow) {
  struct Case {
    std::uint16_t id;
    std::uint16_t ind2;
    PortMask ports;
  } cases[] = {
      {1015, 0, 0x1},
      {1015, 1, 0x2},
      {1059, 1, 0x2},
      {1012, 0, 0x1},
      {1196, 1, 0x2},
      {1075, 0, 0x1},
      {1177, 1, 0x2},
      {1049, 0, 0x3},
      {1050, 0, 0x3},
      {1151, 0, 0x3},
      {1015, 2, 0x0},  // no such port: the dispatcher
                       // refuses the index
      {1026, 0, 0x0},
      {1141, 0, 0x0},
      {1016, 0, 0x0},
      {2000, 0, 0x0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ports_reconfigured_by(c.id, c.ind2), c.ports) << c.id << "/" << c.ind2;
  }
}

TEST(PortLocksTest, TryHoldTakesAllPortsOrNone) {
  Database db;
  DaemonState& st = db.state;
  {
    const PortLocks rebuild = PortLocks::hold(st, port_bit(1));
    EXPECT_FALSE(PortLocks::try_hold(st, port_bit(1)).has_value());
    // Both ports asked, the second held: the first is left free.
    EXPECT_FALSE(PortLocks::try_hold(st, kPortMaskBoth).has_value());
    // Succeeds only if the failed attempt above gave port 0 back. The temporary result releases
    // the port again at the end of the statement.
    EXPECT_TRUE(PortLocks::try_hold(st, port_bit(0)).has_value());
  }
  std::optional<PortLocks> both = PortLocks::try_hold(st, kPortMaskBoth);
  ASSERT_TRUE(both.has_value());
  EXPECT_FALSE(PortLocks::try_hold(st, port_bit(0)).has_value());
  // Dropping the holder frees both ports, which the last line proves by taking them again.
  both.reset();
  EXPECT_TRUE(PortLocks::try_hold(st, kPortMaskBoth).has_value());
}

}  // namespace
}  // namespace paramdb
