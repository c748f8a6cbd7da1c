// The network utility layer on real interfaces: in a network namespace of the test's own, veths
// named as the card's port (eth2) and as a VLAN sub-interface of it (eth2.100; this kernel has no
// VLAN devices, so a veth carries the name) get their addresses through the kernel's requests,
// routes go in and out through the real ip command, and the gratuitous ARP frames, untagged and
// tagged, are captured on the far ends by tshark and decoded by its ARP dissector. The namespace
// goes with the test, whatever its outcome. Also here: a command killed by a signal is a failure.
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "paramdb/net_ioctl.h"
#include "paramdb/net_util.h"
#include "platform/cmd.h"

namespace paramdb {
namespace {

// The hardware address as the ip command shows it.
std::string mac(const std::string& ifname) {
  const std::string out = plat::run_command({"ip", "-o", "link", "show", "dev", ifname}).output;
  const std::size_t at = out.find("link/ether ");
  return at == std::string::npos ? "" : out.substr(at + 11, 17);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class NetconfNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) {
      GTEST_SKIP() << ns_.reason();
    }
    ASSERT_TRUE(root_.ok());
    const std::string failed = kit::run_commands({
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "far2"},
        {"ip", "link", "add", "eth2.100", "type", "veth", "peer", "name", "far100"},
        {"ip", "link", "set", "eth2", "up"},
        {"ip", "link", "set", "far2", "up"},
        {"ip", "link", "set", "eth2.100", "up"},
        {"ip", "link", "set", "far100", "up"},
    });
    ASSERT_EQ(failed, "");
  }
  kit::PrivateNetns ns_;
  kit::TempCardRoot root_;
  SystemNetIoctl net_;
};

TEST_F(NetconfNetnsTest, AddressMaskAndFlagsThroughTheKernel) {
  ASSERT_EQ(iset_iface_addr(net_, "eth2", "192.0.2.10"), 0);
  ASSERT_EQ(set_iface_mask(net_, "eth2", "255.255.255.0"), 0);
  IfaceInfo info;
  EXPECT_EQ(get_iface_info(net_, "eth2", info), 0);
  EXPECT_EQ(info.address, "192.0.2.10");
  EXPECT_EQ(info.mask, "255.255.255.0");
  EXPECT_EQ(info.hwaddr, mac("eth2"));
  const plat::CommandResult shown = plat::run_command({"ip", "-4", "addr", "show", "dev", "eth2"});
  EXPECT_NE(shown.output.find("inet 192.0.2.10/24"), std::string::npos) << shown.output;

  EXPECT_EQ(iset_iface_addr(net_, "eth2", "0.0.0.0"), 0);
  EXPECT_EQ(get_iface_addr(net_, "eth2"), 0u);

  ASSERT_EQ(iface_down(net_, "eth2"), 0);
  std::uint16_t flags = 0;
  ASSERT_EQ(net_.get_flags("eth2", &flags), 0);
  EXPECT_EQ(flags & IFF_UP, 0);

  IfaceInfo none;
  EXPECT_EQ(get_iface_info(net_, "eth7", none), -1);
  EXPECT_EQ(none.address, "0.0.0.0");
}

TEST_F(NetconfNetnsTest, RouteAddProbeAndDelete) {
  ASSERT_EQ(iset_iface_addr(net_, "eth2", "192.0.2.10"), 0);
  ASSERT_EQ(set_iface_mask(net_, "eth2", "255.255.255.0"), 0);
  ASSERT_EQ(iset_iface_addr(net_, "eth2.100", "198.51.100.10"), 0);
  ASSERT_EQ(set_iface_mask(net_, "eth2.100", "255.255.255.0"), 0);

  // The VLAN's route comes first in the table and mentions "eth2": the probe of eth2 gives the
  // defaults then.
  ASSERT_EQ(add_iface_route("eth2.100", "198.51.100.1", "10.7.0.0/16"), 0);
  ASSERT_EQ(add_iface_route("eth2", "192.0.2.254", "10.9.0.0/16"), 0);
  std::string gw;
  std::string dst;
  get_iface_default_route("eth2", gw, dst);
  EXPECT_EQ(gw, "0.0.0.0");
  EXPECT_EQ(dst, "0.0.0.0/0");
  get_iface_default_route("eth2.100", gw, dst);
  EXPECT_EQ(gw, "198.51.100.1");
  EXPECT_EQ(dst, "10.7.0.0/16");

  ASSERT_EQ(del_iface_route("eth2.100", "198.51.100.1", "10.7.0.0/16"), 0);
  get_iface_default_route("eth2", gw, dst);
  EXPECT_EQ(gw, "192.0.2.254");
  EXPECT_EQ(dst, "10.9.0.0/16");
  // A route that is not there cannot be deleted.
  EXPECT_EQ(del_iface_route("eth2", "192.0.2.254", "10.8.0.0/16"), -1);
}

TEST_F(NetconfNetnsTest, GratuitousArpDecodedByTshark) {
  ASSERT_EQ(iset_iface_addr(net_, "eth2", "192.0.2.10"), 0);
  ASSERT_EQ(iset_iface_addr(net_, "eth2.100", "198.51.100.10"), 0);
  const std::string pcap = root_.path() + "/arp.pcapng";
  kit::ChildProgram tshark;
  ASSERT_TRUE(tshark.start({kit::find_program("tshark"), "-n", "-l", "-P", "-i", "far2", "-i", "far100", "-f",
                            "arp or (vlan and arp)", "-w", pcap},
                           {}, root_.path() + "/tshark.log"));
  ASSERT_TRUE(tshark.wait_for_log("Capture started", 30000)) << tshark.log();

  // The capture may open its second interface a moment after it reports the start: the frames
  // are sent again each second until all three have been seen; the decode keeps the first of each.
  EXPECT_TRUE(kit::wait_until(
      [&] {
        EXPECT_EQ(send_gratuitous_arp(net_, "eth2"), 0);
        return kit::wait_until([&] { return count(tshark.log(), "Gratuitous ARP for") >= 3; }, 1000);
      },
      20000))
      << tshark.log();
  tshark.stop();

  const plat::CommandResult decoded = kit::run_program({kit::find_program("tshark"),
                                                        "-n",
                                                        "-r",
                                                        pcap,
                                                        "-Y",
                                                        "arp",
                                                        "-T",
                                                        "fields",
                                                        "-E",
                                                        "separator=|",
                                                        "-e",
                                                        "frame.interface_name",
                                                        "-e",
                                                        "frame.len",
                                                        "-e",
                                                        "eth.dst",
                                                        "-e",
                                                        "eth.src",
                                                        "-e",
                                                        "vlan.id",
                                                        "-e",
                                                        "arp.opcode",
                                                        "-e",
                                                        "arp.src.hw_mac",
                                                        "-e",
                                                        "arp.src.proto_ipv4",
                                                        "-e",
                                                        "arp.dst.hw_mac",
                                                        "-e",
                                                        "arp.dst.proto_ipv4"});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
  const std::string m2 = mac("eth2");
  const std::string m100 = mac("eth2.100");
  // The two interfaces are captured side by side, so the order between them is not fixed.
  std::vector<std::string> want = {
      "far2|60|ff:ff:ff:ff:ff:ff|" + m2 + "||2|" + m2 + "|192.0.2.10|00:00:00:00:00:00|192.0.2.10",
      "far100|60|ff:ff:ff:ff:ff:ff|" + m100 + "||2|" + m100 + "|198.51.100.10|00:00:00:00:00:00|198.51.100.10",
      "far100|60|ff:ff:ff:ff:ff:ff|" + m100 + "|100|2|" + m100 + "|198.51.100.10|00:00:00:00:00:00|198.51.100.10",
  };
  std::vector<std::string> got;
  std::istringstream lines(decoded.output);
  for (std::string line; std::getline(lines, line);) {
    if (std::find(got.begin(), got.end(), line) == got.end()) {
      got.push_back(line);
    }
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << decoded.output;
}

// The real runner: a command is a success only when it exits with status 0.
TEST(NetconfCommandStatus, KilledBySignalIsAFailure) {
  kit::TempCardRoot bin;
  ASSERT_TRUE(bin.ok());
  ::setenv("CARD_BIN_DIR", bin.path().c_str(), 1);
  struct Case {
    const char* body;
    int result;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", -1}, {"kill -KILL $$", -1}, {"kill -TERM $$", -1}};
  for (const Case& c : cases) {
    const std::string tool = bin.path() + "/netifcfg";
    std::ofstream(tool) << "#!/bin/sh\n" << c.body << "\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    EXPECT_EQ(set_iface_gate("eth2", "192.0.2.1"), c.result) << c.body;
  }
  ::unsetenv("CARD_BIN_DIR");
}

}  // namespace
}  // namespace paramdb
