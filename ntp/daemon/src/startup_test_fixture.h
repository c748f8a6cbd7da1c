// What the start-up tests of every build share: the parameter rows a case sets in the fake
// environment, the port's MACs, the interface name of a port record, and the fixture that runs
// the start-up on a virtual clock (the probe's server is looked for a second apart), with the
// checks of a VLAN-mode start that hold in every build.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ntp/service_state.h"
#include "ntp/startup_params.h"
#include "ntp/testing/fake_env.h"
#include "platform/clock.h"

namespace ntp::testing {

// One row: (id, ind1, ind2, ind3) = value.
struct Row {
  int id, ind1, ind2, ind3;
  std::string value;
};

inline void set(FakeNtpEnv& f, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    f.params.set(r.id, r.ind1, r.ind2, r.ind3, r.value);
  }
}

inline std::string name(const NtpPortRecord& r) { return r.ifaceName.data(); }

// The MACs of the port's interface and of its VLAN interface.
inline constexpr std::array<std::uint8_t, 6> kEth2Mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr std::array<std::uint8_t, 6> kVlanMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};

// A VLAN-mode case of either build: its rows over the build's server, whether eth2 has a MAC (else
// only eth2.100 has one), and port record 0 as the start-up builds it: from the row of VLAN 100
// (its interface and priority), or not at all (eth2, off).
struct VlanCase {
  const char* what;
  std::vector<Row> rows;
  bool eth2HasMac;
  bool built;
  const char* ifaceName;
  std::uint16_t priority;
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : scoped_(clock_) {}

  // Starts each case in VLAN mode over the build's server (server(f) sets its rows) with the
  // case's rows, checks that the daemon starts either way and port record 0's VLAN, interface and
  // MAC, and hands the case, the state and the environment to check for the build's own checks.
  template <typename Server, typename Check>
  static void startEachInVlanMode(std::span<const VlanCase> cases, Server server, Check check) {
    for (const VlanCase& c : cases) {
      SCOPED_TRACE(c.what);
      FakeNtpEnv f;
      server(f);
      set(f, {{1009, 0, 0, 0, "1"}});
      set(f, c.rows);
      if (!c.eth2HasMac) {
        f.net.macs.erase("eth2");
        f.net.macs["eth2.100"] = kVlanMac;
      }
      NtpServiceState st;
      EXPECT_EQ(DB_Init(st, f.env), 0);
      const NtpPortRecord& r = st.ports[0];
      EXPECT_EQ(r.enabled, c.built ? 1 : 0);
      EXPECT_EQ(name(r), c.ifaceName);
      EXPECT_EQ(r.vlanPriority, c.priority);
      EXPECT_EQ(r.vlanId, c.built ? 100 : 0);
      if (c.built) {
        EXPECT_EQ(r.mac, c.eth2HasMac ? kEth2Mac : kVlanMac);
      }
      check(c, st, f);
    }
  }

  plat::VirtualClock clock_{true};
  plat::ScopedClock scoped_;
};

}  // namespace ntp::testing
