// The interface requests and commands of the network utility layer, as a recording NetIoctl and
// the recording command runner see them: the exact requests and command lines, the pauses after
// VLAN requests on the card's clock, the values refused before they reach a command, the saved
// gateway and the default-route parse.
#include "paramdb/net_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/clock.h"
#include "platform/cmd.h"

namespace paramdb {
namespace {

using testing::RecordingNetIoctl;
using Lines = std::vector<std::string>;

// Each scoped object is declared after the clock or runner it refers to. Members are destroyed in
// reverse order, so it is gone before its target; keep that order when adding members.
class NetUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without its card root.
    ASSERT_TRUE(root_.ok());
    net_.add_iface("eth2", "192.0.2.10", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    // eth3 is left without an address, for the tests of neutral values.
    net_.add_iface("eth3");
  }
  kit::ScopedCardRoot root_;
  plat::VirtualClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
  RecordingNetIoctl net_;
};

// Each operation with the requests it makes, its result and the card time it pauses.
TEST_F(NetUtilTest, InterfaceRequests) {
  struct Case {
    const char* what;
    std::function<int(NetIoctl&)> op;
    int result;
    Lines lines;
    std::int64_t pause_us;
  };
  // The cases share net_ and depend on their order: "VLAN add" creates the eth2.100 that "VLAN
  // delete" removes, and the second delete fails because the first one succeeded.
  const Case cases[] = {
      {"address",
       [](NetIoctl& n) { return iset_iface_addr(n, "eth2", "10.1.2.3"); },
       0,
       {"SIOCSIFADDR eth2 10.1.2.3"},
       0},
      {"address removed",
       [](NetIoctl& n) { return iset_iface_addr(n, "eth2", "0.0.0.0"); },
       0,
       {"SIOCSIFADDR eth2 0.0.0.0"},
       0},
      {"mask",
       [](NetIoctl& n) { return set_iface_mask(n, "eth2", "255.255.0.0"); },
       0,
       {"SIOCSIFNETMASK eth2 255.255.0.0"},
       0},
      {"address of a missing interface",
       [](NetIoctl& n) { return iset_iface_addr(n, "eth9", "10.1.2.3"); },
       -1,
       {"SIOCSIFADDR eth9 10.1.2.3"},
       0},
      {"down clears only the up flag",
       [](NetIoctl& n) { return iface_down(n, "eth2"); },
       0,
       {"SIOCGIFFLAGS eth2", "SIOCSIFFLAGS eth2 0x1042"},
       0},
      {"down without flags", [](NetIoctl& n) { return iface_down(n, "eth9"); }, -1, {"SIOCGIFFLAGS eth9"}, 0},
      {"VLAN add", [](NetIoctl& n) { return add_vlan(n, "eth2", 100); }, 0, {"SIOCSIFVLAN add eth2 100"}, 100},
      {"VLAN add on bond0 fails without bond0",
       [](NetIoctl& n) { return add_vlan(n, "bond0", 7); },
       -1,
       {"SIOCSIFVLAN add bond0 7"},
       100},
      {"VLAN egress priority",
       [](NetIoctl& n) { return set_vlan_qos(n, "eth2.100", 5); },
       0,
       {"SIOCSIFVLAN egress eth2.100 0 5"},
       100},
      {"VLAN delete", [](NetIoctl& n) { return del_vlan(n, "eth2", 100); }, 0, {"SIOCSIFVLAN del eth2.100"}, 2000},
      {"VLAN delete of one that is gone still pauses",
       [](NetIoctl& n) { return del_vlan(n, "eth2", 100); },
       -1,
       {"SIOCSIFVLAN del eth2.100"},
       2000},
  };
  // Bits 0x1000, 0x40, 0x2 and 0x1 make 0x1043. Taking the interface down must clear the last one
  // only, hence the 0x1042 expected above.
  net_.add_iface("eth2", "192.0.2.10").flags = 0x1043;  // up, broadcast, running, multicast
  for (const Case& c : cases) {
    // Forgets the recorded lines but not the interfaces, or the first VLAN delete would find
    // nothing to remove.
    net_.clear();
    const std::int64_t before = clock_.now_ns();
    EXPECT_EQ(c.op(net_), c.result) << c.what;
    EXPECT_EQ(net_.lines(), c.lines) << c.what;
    // The virtual clock moves only by the pauses asked for, so the match can be exact: 2 ms is
    // 2000000 ns, or 2000 us.
    EXPECT_EQ((clock_.now_ns() - before) / 1000, c.pause_us) << c.what;
  }
  // These operations work through NetIoctl alone and must not start a command.
  EXPECT_TRUE(runner_.lines().empty());
}

TEST_F(NetUtilTest, InterfaceReadsGiveNeutralValuesOnFailure) {
  // The last octet 0xAB shows that the hardware address is written in lower-case digits.
  RecordingNetIoctl::Iface& eth2 = net_.add_iface("eth2", "192.0.2.10", {0x00, 0x11, 0x22, 0x33, 0x44, 0xAB});
  (void)::inet_pton(AF_INET, "255.255.255.0", &eth2.mask);
  (void)::inet_pton(AF_INET, "192.0.2.255", &eth2.broadcast);

  IfaceInfo info;
  EXPECT_EQ(get_iface_info(net_, "eth2", info), 0);
  EXPECT_EQ(info.address, "192.0.2.10");
  EXPECT_EQ(info.broadcast, "192.0.2.255");
  EXPECT_EQ(info.mask, "255.255.255.0");
  EXPECT_EQ(info.hwaddr, "00:11:22:33:44:ab");
  // The order is fixed too, with the hardware address last; its failure can therefore not keep the
  // texts from being written.
  EXPECT_EQ(net_.lines(),
            (Lines{"SIOCGIFADDR eth2", "SIOCGIFBRDADDR eth2", "SIOCGIFNETMASK eth2", "SIOCGIFHWADDR eth2"}));
  // Built from bytes as they lie in memory, so the check holds on little-endian and big-endian
  // machines alike.
  const std::uint8_t first_octet_first[4] = {192, 0, 2, 10};
  std::uint32_t expected = 0;
  std::memcpy(&expected, first_octet_first, 4);
  EXPECT_EQ(get_iface_addr(net_, "eth2"), expected);

  // eth3 has no address: the texts are neutral, the hardware address is read.
  IfaceInfo none;
  // The result is 0 although the address request fails, because only the hardware address decides
  // it.
  EXPECT_EQ(get_iface_info(net_, "eth3", none), 0);
  EXPECT_EQ(none.address, "0.0.0.0");
  EXPECT_EQ(get_iface_addr(net_, "eth3"), 0u);
  // An interface that is not there: the texts stay written, the result is -1.
  IfaceInfo missing;
  EXPECT_EQ(get_iface_info(net_, "eth9", missing), -1);
  EXPECT_EQ(missing.mask, "0.0.0.0");
  // The single-value reads have no error result; 0 stands for a missing interface as well.
  EXPECT_EQ(get_iface_mask(net_, "eth9"), 0u);
}

// Gateways and routes: the exact command lines, nothing for the gateway 0.0.0.0.
TEST_F(NetUtilTest, CommandLines) {
  struct Case {
    const char* what;
    std::function<int()> op;
    Lines lines;
  };
  const Case cases[] = {
      {"up", [] { return iface_up("eth2.100"); }, {"ifconfig eth2.100 up"}},
      {"gateway", [] { return set_iface_gate("eth2", "192.0.2.1"); }, {"netifcfg -s eth2 gateway 192.0.2.1"}},
      {"no gateway", [] { return set_iface_gate("eth3", "0.0.0.0"); }, {"netifcfg -s eth3 gateway"}},
      {"routes", [] { return refresh_iface_routes("bond0"); }, {"netifcfg -R bond0"}},
      {"route add",
       [] { return add_iface_route("eth2.100", "10.0.0.1", "10.20.0.0/16"); },
       {"ip route add 10.20.0.0/16 via 10.0.0.1 dev eth2.100"}},
      {"route delete",
       [] { return del_iface_route("eth2", "10.0.0.1", "10.20.30.40"); },
       {"ip route del 10.20.30.40 via 10.0.0.1 dev eth2"}},
      {"route without gateway", [] { return add_iface_route("eth2", "0.0.0.0", "10.20.0.0/16"); }, {}},
      {"route delete without gateway", [] { return del_iface_route("eth2", "0.0.0.0", "10.20.0.0/16"); }, {}},
  };
  for (const Case& c : cases) {
    // The recorder collects across calls, so it is emptied before each case.
    runner_.clear();
    EXPECT_EQ(c.op(), 0) << c.what;
    EXPECT_EQ(runner_.lines(), c.lines) << c.what;
  }
}

// A command that exits non-zero fails; so does one that died of a signal (the runner gives exit
// code -1 then).
TEST_F(NetUtilTest, CommandFailures) {
  for (int exit_code : {1, 255, -1}) {
    // Takes the place of the fixture's runner for one pass of the loop, so each exit code starts
    // with a fresh recorder.
    plat::RecordingRunner failing;
    plat::ScopedRunner scoped(failing);
    // The empty pattern matches every command, so all four functions below meet the same exit
    // code.
    failing.on({}, exit_code);
    EXPECT_EQ(iface_up("eth2"), -1) << exit_code;
    EXPECT_EQ(set_iface_gate("eth2", "192.0.2.1"), -1) << exit_code;
    EXPECT_EQ(refresh_iface_routes("eth2"), -1) << exit_code;
    EXPECT_EQ(add_iface_route("eth2", "10.0.0.1", "10.20.0.0/16"), -1) << exit_code;
  }
}

// Values that do not read as what the command expects never reach it, whatever stored them.
TEST_F(NetUtilTest, ValuesCheckedAtThePointOfUse) {
  kit::LogCapture log;
  struct Case {
    const char* what;
    std::function<int()> op;
  };
  // Each case spoils one value and leaves the others good, so the refusal can come from that value
  // alone. The long name has 18 characters where 15 are allowed, and "10.1" is a short form that
  // inet_pton does not take.
  const Case cases[] = {
      {"gateway with a second command", [] { return set_iface_gate("eth2", "192.0.2.1;reboot"); }},
      {"gateway as an option", [] { return set_iface_gate("eth2", "-f"); }},
      {"short address form", [] { return set_iface_gate("eth2", "10.1"); }},
      {"name with a blank", [] { return iface_up("eth2 down"); }},
      {"name as an option", [] { return iface_up("-a"); }},
      {"name too long", [] { return iface_up("eth2.1000000000000"); }},
      {"name with a path", [] { return refresh_iface_routes("../eth2"); }},
      {"prefix above 32", [] { return add_iface_route("eth2", "10.0.0.1", "10.20.0.0/33"); }},
      {"prefix not a number", [] { return add_iface_route("eth2", "10.0.0.1", "10.20.0.0/1x"); }},
      {"destination word", [] { return add_iface_route("eth2", "10.0.0.1", "default"); }},
      {"gateway not an address", [] { return del_iface_route("eth2", "gw", "10.20.0.0/16"); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(), -1) << c.what;
  }
  // Looked at once after the loop: a command started by any of the cases would still be recorded
  // here.
  EXPECT_TRUE(runner_.lines().empty());
  // Addresses and masks take the request path rather than a command. A trailing blank or a
  // hexadecimal mask must be stopped before net_ sees a request.
  EXPECT_EQ(iset_iface_addr(net_, "eth2", "192.0.2.1 "), -1);
  EXPECT_EQ(set_iface_mask(net_, "eth2", "0xffffff00"), -1);
  EXPECT_TRUE(net_.lines().empty());
  // Shows that refusals leave something in the log, without fixing the wording.
  EXPECT_FALSE(log.texts().empty());
}

TEST_F(NetUtilTest, SavedGateway) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    const char* gateway;
  };
  const Case cases[] = {
      {"first word", "192.0.2.1 metric 5\nignored\n", "192.0.2.1"},
      {"leading blanks", "  10.0.0.254\n", "10.0.0.254"},
      {"empty first line", "\n192.0.2.1\n", "0.0.0.0"},
      {"empty file", "", "0.0.0.0"},
      {"missing file", nullptr, "0.0.0.0"},
  };
  // Must agree with the path that kSavedGatewayFormat yields under the card root, or every case
  // would see a missing file.
  const std::string dir = root_.path() + "/etc/config";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    // Removed before each case so that "missing file" does not find the content of the case before
    // it. Removing a file that is not there is no error.
    std::filesystem::remove(dir + "/.eth2.gateway");
    if (c.file != nullptr) {
      std::ofstream(dir + "/.eth2.gateway") << c.file;
    }
    EXPECT_EQ(read_saved_gateway("eth2"), c.gateway) << c.what;
  }
  // The name is refused before a path is made from it, and the answer is the same neutral value as
  // for a missing file.
  EXPECT_EQ(read_saved_gateway("../eth2"), "0.0.0.0");
}

TEST(DefaultRouteParse, FirstRouteViaAGatewayThatNamesTheInterface) {
  struct Case {
    const char* what;
    const char* output;
    const char* ifname;
    const char* gateway;
    const char* destination;
  };
  // The first line of "default route" lacks "via" and is passed over. In the VLAN case the search
  // ends at eth2.100, so the eth2 route on the next line is not used. "via eth2" gets past the
  // substring filter but has only two of the five words needed.
  const Case cases[] = {
      {"default route", "192.0.2.0/24 dev eth2 scope link\ndefault via 192.0.2.1 dev eth2 metric 5\n", "eth2",
       "192.0.2.1", "default"},
      {"network route", "10.20.0.0/16 via 10.0.0.1 dev eth3 proto static\n", "eth3", "10.0.0.1", "10.20.0.0/16"},
      {"first match is a VLAN of the interface", "default via 10.0.0.1 dev eth2.100\ndefault via 192.0.2.1 dev eth2\n",
       "eth2", "0.0.0.0", "0.0.0.0/0"},
      {"other interface only", "default via 10.0.0.1 dev eth3\n", "eth2", "0.0.0.0", "0.0.0.0/0"},
      {"no routes", "", "eth2", "0.0.0.0", "0.0.0.0/0"},
      {"malformed", "via eth2\n", "eth2", "0.0.0.0", "0.0.0.0/0"},
  };
  for (const Case& c : cases) {
    // Both start empty, so the neutral values expected in several cases must have been written by
    // the parser.
    std::string gw;
    std::string dst;
    parse_default_route(c.output, c.ifname, gw, dst);
    EXPECT_EQ(gw, c.gateway) << c.what;
    EXPECT_EQ(dst, c.destination) << c.what;
  }
}

TEST_F(NetUtilTest, DefaultRouteProbeReadsIpRouteThroughAPipe) {
  runner_.on({"ip", "route"}, 0, "default via 192.0.2.1 dev eth2\n");
  std::string gw;
  std::string dst;
  get_iface_default_route("eth2", gw, dst);
  EXPECT_EQ(gw, "192.0.2.1");
  EXPECT_EQ(dst, "default");
  // One probe runs the command exactly once.
  ASSERT_EQ(runner_.calls().size(), 1u);
  // No output file is asked for, and the check below confirms that none is left under the card
  // root.
  EXPECT_EQ(runner_.calls()[0].stdout_file, "");
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/tmp/.ip_route"));

  plat::RecordingRunner failing;
  plat::ScopedRunner scoped(failing);
  // The output would parse, but the exit code is 1, so it must be ignored. gw and dst still hold
  // the first probe's answer, which makes the checks below show that old values are reset as well.
  failing.on({"ip"}, 1, "default via 192.0.2.1 dev eth2\n");
  get_iface_default_route("eth2", gw, dst);
  EXPECT_EQ(gw, "0.0.0.0");
  EXPECT_EQ(dst, "0.0.0.0/0");
}

}  // namespace
}  // namespace paramdb
