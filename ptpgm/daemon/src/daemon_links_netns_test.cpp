// The interface lookup of the start-up on real interfaces: the test thread moves into a network
// namespace of its own with veth pairs named as on the card, so nothing outside it is touched.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/netns.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "ptpgm/daemon_links.h"

namespace ptpgm {
namespace {

using Mac = std::array<std::uint8_t, 6>;

class InterfaceLookupNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<kit::PrivateNetns>();
    if (!netns_->ok()) {
      GTEST_SKIP() << netns_->reason();
    }
    // A pair made and deleted first leaves a gap in the interface indexes before the card's.
    if (const std::string failed = kit::run_commands({
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "gone1", "type", "veth", "peer", "name", "gone2"},
            {"ip", "link", "del", "gone1"},
            {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "eth3"},
            {"ip", "link", "set", "eth2", "address", "02:11:22:33:44:55"},
            {"ip", "link", "set", "eth3", "address", "02:11:22:33:44:66"},
            {"ip", "link", "add", "eth2.100", "type", "veth", "peer", "name", "far100"},
            {"ip", "link", "set", "eth2.100", "address", "02:11:22:33:44:77"},
            {"ip", "-6", "addr", "add", "fd00:21::1/64", "dev", "eth2", "nodad"},
            {"ip", "link", "set", "eth2", "up"},
        });
        !failed.empty()) {
      GTEST_SKIP() << "cannot build the test network: " << failed;
    }
  }
  void TearDown() override {
    // Leaving drops the namespace's last reference: it goes with its interfaces.
    netns_.reset();
  }

  std::unique_ptr<kit::PrivateNetns> netns_;
};

TEST_F(InterfaceLookupNetns, MacByName) {
  const struct {
    const char* name;
    int result;
    Mac mac;
  } cases[] = {
      {"eth2", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"eth3", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x66}},
      {"eth2.100", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x77}},
      {"eth2.200", -1, {}},
      {"bond0", -1, {}},
      {"gone1", -1, {}},
      {"", -1, {}},
  };
  for (const auto& c : cases) {
    Mac mac{};
    EXPECT_EQ(systemInterfaceMac(c.name, mac), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(mac, c.mac) << c.name;
    }
  }
}

}  // namespace
}  // namespace ptpgm
