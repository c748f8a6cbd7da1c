// The address announcements on real interfaces: a network namespace of the test's own holds veths
// named as the card's interfaces (eth3, eth3.25 standing for the VLAN interface, eth3.7 without
// an IPv4 address, bond0), their far ends in a second namespace, where tshark records and decodes
// what the announcements put on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "kit/capture.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/stepping_clock.h"
#include "kit/wait.h"
#include "redundancy/announce.h"
#include "redundancy/testing/fake_env.h"

namespace hsbd {
namespace {

constexpr int kGenerous = 30000;

// The FPGA handle the announcement opens: the fake environment's.
class FpgaOf : public FpgaDevice {
 public:
  explicit FpgaOf(FpgaDevice& f) : f_(f) {}
  int request(unsigned req, void* arg) override { return f_.request(req, arg); }

 private:
  FpgaDevice& f_;
};

const std::vector<std::string> kFields = {"frame.interface_name",
                                          "frame.len",
                                          "eth.dst",
                                          "eth.src",
                                          "vlan.id",
                                          "arp.opcode",
                                          "arp.src.hw_mac",
                                          "arp.src.proto_ipv4",
                                          "arp.dst.hw_mac",
                                          "arp.dst.proto_ipv4",
                                          "ipv6.dst",
                                          "ipv6.hlim",
                                          "icmpv6.type",
                                          "icmpv6.checksum.status",
                                          "icmpv6.nd.na.flag.r",
                                          "icmpv6.nd.na.flag.s",
                                          "icmpv6.nd.na.flag.o",
                                          "icmpv6.nd.na.target_address",
                                          "icmpv6.opt.type",
                                          "icmpv6.opt.linkaddr"};

using Frame = std::map<std::string, std::string>;

class AnnounceNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for network namespaces";
    }
    ns_ = "ann" + std::to_string(::getpid());
    far_ = ns_ + "f";
    made_ = true;
    std::vector<std::vector<std::string>> cmds = {{"ip", "netns", "add", ns_}, {"ip", "netns", "add", far_}};
    // name, MAC, far end, IPv4, IPv6 addresses.
    struct Link {
      const char* name;
      const char* mac;
      const char* far;
      const char* v4;
      std::vector<const char*> v6;
    };
    const Link links[] = {
        {"eth3", "02:00:00:00:00:03", "f3", "192.0.2.3/24", {}},
        {"eth3.25", "02:00:00:00:00:25", "f325", "198.51.100.25/24", {}},
        {"eth3.7", "02:00:00:00:00:07", "f37", nullptr, {}},
        {"bond0", "02:00:00:00:00:b0", "fb0", "203.0.113.1/24", {"fe80::b0/64", "fd00::b0/64"}},
    };
    for (const Link& l : links) {
      cmds.push_back({"ip", "-n", ns_, "link", "add", l.name, "type", "veth", "peer", "name", l.far, "netns", far_});
      cmds.push_back({"ip", "-n", ns_, "link", "set", l.name, "address", l.mac, "addrgenmode", "none"});
      cmds.push_back({"ip", "-n", far_, "link", "set", l.far, "addrgenmode", "none"});
      if (l.v4 != nullptr) {
        cmds.push_back({"ip", "-n", ns_, "addr", "add", l.v4, "dev", l.name});
      }
      for (const char* a : l.v6) {
        cmds.push_back({"ip", "-n", ns_, "addr", "add", a, "dev", l.name, "nodad"});
      }
      cmds.push_back({"ip", "-n", ns_, "link", "set", l.name, "up"});
      cmds.push_back({"ip", "-n", far_, "link", "set", l.far, "up"});
      fars_.push_back(l.far);
    }
    const std::string failed = kit::run_commands(cmds);
    ASSERT_EQ(failed, "");
    pcap_ = "/tmp/" + ns_ + ".pcapng";
  }
  void TearDown() override {
    capture_.stop();
    if (made_) {
      (void)kit::run_program({"ip", "netns", "del", ns_});
      (void)kit::run_program({"ip", "netns", "del", far_});
      ::unlink(pcap_.c_str());
      ::unlink((pcap_ + ".log").c_str());
    }
  }

  void start_capture() {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", far_, "/usr/bin/tshark", "-n", "-l", "-P"};
    for (const std::string& f : fars_) {
      argv.insert(argv.end(), {"-i", f});
    }
    argv.insert(argv.end(), {"-f", "arp or icmp6 or vlan", "-w", pcap_});
    ASSERT_TRUE(capture_.start(argv, {}, pcap_ + ".log"));
    ASSERT_TRUE(capture_.wait_for_log("File: ", kit::kToolStartMs)) << capture_.log();
  }

  // The announcements captured so far (tshark's summary lines).
  std::size_t captured() const {
    std::size_t n = 0;
    std::istringstream lines(capture_.log());
    std::string line;
    while (std::getline(lines, line)) {
      n += line.find("Neighbor Advertisement") != std::string::npos || line.find(" ARP ") != std::string::npos;
    }
    return n;
  }

  // Ends the capture and decodes the announcements recorded, in order.
  std::vector<Frame> decode() {
    capture_.stop();
    std::vector<std::string> argv = {"/usr/bin/tshark", "-r", pcap_,        "-Y", "arp or icmpv6.type == 136", "-T",
                                     "fields",          "-E", "separator=|"};
    for (const std::string& f : kFields) {
      argv.insert(argv.end(), {"-e", f});
    }
    const auto out = kit::run_program(argv);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    std::vector<Frame> frames;
    std::istringstream lines(out.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) {
        continue;
      }
      Frame f;
      std::istringstream cells(line);
      std::string cell;
      for (const std::string& name : kFields) {
        std::getline(cells, cell, '|');
        f[name] = cell;
      }
      frames.push_back(f);
    }
    return frames;
  }

  // hsbd_send_arp on the card's side, with the port settings given.
  int announce(const char* name, testing::FakeEnv& fake) {
    int result = -2;
    EXPECT_TRUE(kit::in_netns(ns_, [&] {
      AnnounceEnv env{fake, [&fake] { return std::unique_ptr<FpgaDevice>(new FpgaOf(fake)); },
                      "/proc/thread-self/net/if_inet6"};
      result = hsbd_send_arp(env, name);
    }));
    return result;
  }

  std::string ns_;
  std::string far_;
  std::vector<std::string> fars_;
  bool made_ = false;
  std::string pcap_;
  kit::ChildProgram capture_;
};

TEST_F(AnnounceNet, GratuitousArpUntaggedAndOnTheVlanAndNeighbourAdvertisementsOnBond0) {
  start_capture();
  testing::FakeEnv fake;
  // Card 0: eth3 (port 1) IPv4; bond0 through port 0, IPv6.
  fake.params = {{{1057, 0, 0}, "0"}, {{1177, 0, 1}, "0"}, {{1051, 0, 0}, "0"}, {{1177, 0, 0}, "1"}};
  // eth3 and eth3.25; eth3.7 has no IPv4 address: skipped and not counted.
  EXPECT_EQ(announce("eth3", fake), 2);
  // Two addresses on bond0, one interface.
  EXPECT_EQ(announce("bond0", fake), 1);
  // With port 1 active bond0 takes port 1's IP version: IPv4.
  fake.params[{1051, 0, 0}] = "1";
  EXPECT_EQ(announce("bond0", fake), 1);
  ASSERT_TRUE(kit::wait_until([&] { return captured() >= 5; }, kGenerous)) << capture_.log();

  const std::vector<Frame> frames = decode();
  ASSERT_EQ(frames.size(), 5u);
  struct Arp {
    const char* iface;
    const char* len;
    const char* vlan;
    const char* mac;
    const char* ip;
  };
  const Arp arps[] = {
      {"f3", "60", "", "02:00:00:00:00:03", "192.0.2.3"},
      {"f325", "60", "25", "02:00:00:00:00:25", "198.51.100.25"},
      {"fb0", "60", "", "02:00:00:00:00:b0", "203.0.113.1"},
  };
  // The capture file holds each interface's frames in the order they were sent, but frames of
  // different interfaces in whatever order their capture buffers were read: the ARPs are found by
  // their interface, the advertisements by their type.
  std::vector<const Frame*> arp_frames;
  std::vector<const Frame*> na_frames;
  for (const Frame& f : frames) {
    (f.at("icmpv6.type") == "136" ? na_frames : arp_frames).push_back(&f);
  }
  ASSERT_EQ(arp_frames.size(), 3u);
  ASSERT_EQ(na_frames.size(), 2u);
  for (const Arp& a : arps) {
    SCOPED_TRACE(a.iface);
    const auto at = std::find_if(arp_frames.begin(), arp_frames.end(),
                                 [&](const Frame* f) { return f->at("frame.interface_name") == a.iface; });
    ASSERT_NE(at, arp_frames.end());
    const Frame& f = **at;
    EXPECT_EQ(f.at("frame.interface_name"), a.iface);
    EXPECT_EQ(f.at("frame.len"), a.len);
    EXPECT_EQ(f.at("eth.dst"), "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(f.at("eth.src"), a.mac);
    EXPECT_EQ(f.at("vlan.id"), a.vlan);
    EXPECT_EQ(f.at("arp.opcode"), "2");
    EXPECT_EQ(f.at("arp.src.hw_mac"), a.mac);
    EXPECT_EQ(f.at("arp.src.proto_ipv4"), a.ip);
    EXPECT_EQ(f.at("arp.dst.hw_mac"), "00:00:00:00:00:00");
    EXPECT_EQ(f.at("arp.dst.proto_ipv4"), a.ip);
  }
  // One advertisement per address, in the kernel's order of its address list.
  std::set<std::string> targets;
  for (const Frame* na : na_frames) {
    const Frame& f = *na;
    SCOPED_TRACE(f.at("icmpv6.nd.na.target_address"));
    targets.insert(f.at("icmpv6.nd.na.target_address"));
    EXPECT_EQ(f.at("frame.interface_name"), "fb0");
    EXPECT_EQ(f.at("ipv6.dst"), "ff02::1");
    EXPECT_EQ(f.at("ipv6.hlim"), "255");
    EXPECT_EQ(f.at("icmpv6.type"), "136");
    EXPECT_EQ(f.at("icmpv6.checksum.status"), "1");  // good
    EXPECT_EQ(f.at("icmpv6.nd.na.flag.r"), "0");
    EXPECT_EQ(f.at("icmpv6.nd.na.flag.s"), "0");
    EXPECT_EQ(f.at("icmpv6.nd.na.flag.o"), "1");
    EXPECT_EQ(f.at("icmpv6.opt.type"), "2");
    EXPECT_EQ(f.at("icmpv6.opt.linkaddr"), "02:00:00:00:00:b0");
  }
  EXPECT_EQ(targets, (std::set<std::string>{"fe80::b0", "fd00::b0"}));
}

// A port with many VLAN interfaces keeps the card-healthy signal fresh: FPGA request 6 with 1
// after every 100th interface announced, through the routine's own device handle.
TEST(AnnounceMany, HealthySignalAfterEveryHundredInterfaces) {
  kit::PrivateNetns net;
  if (!net.ok()) {
    GTEST_SKIP() << net.reason();
  }
  std::string batch;
  for (int i = 1; i <= 201; ++i) {
    const std::string name = "eth2." + std::to_string(i);
    batch += "link add " + name + " type veth peer name p" + std::to_string(i) + "\n";
    batch += "addr add 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1/24 dev " + name + "\n";
  }
  ASSERT_EQ(kit::run_program({"ip", "-batch", "-"}, {}, batch).exit_code, 0);
  testing::FakeEnv fake;
  fake.params = {{{1057, 0, 0}, "0"}, {{1177, 0, 0}, "0"}};
  int opened = 0;
  AnnounceEnv env{fake, [&] {
                    ++opened;
                    return std::unique_ptr<FpgaDevice>(new FpgaOf(fake));
                  }};
  kit::SteppingClock clock;  // the 10 ms pauses pass at once
  plat::set_clock(&clock);
  const int announced = hsbd_send_arp(env, "eth2");
  plat::set_clock(nullptr);
  EXPECT_EQ(announced, 201);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(fake.calls(), (testing::Calls{"fpga 6 1", "fpga 6 1"}));
  EXPECT_EQ(clock.sleeps(), 201);
}

}  // namespace
}  // namespace hsbd
