// The IPv4 reachability helpers over a kernel double: the address tests, the subnet test and
// which lookups and echoes reach the kernel.
#include "svc/ipv4_reach.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svc {
namespace {

// Takes the kernel's place: every call succeeds and is noted, so a test can tell which requests
// got past Ipv4Reach.
class RecordingSystem : public Ipv4NetSystem {
 public:
  int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) override {
    char text[INET_ADDRSTRLEN];
    // address is in network order, just what in_addr holds, so it turns back into text without a
    // swap.
    const in_addr a{address};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    lookups.push_back(std::string(ifName) + " " + text + " " + std::to_string(retries));
    // One byte is enough here, as the tests check the recorded lookups and not the MAC.
    mac[0] = 0x02;
    return 0;
  }
  int icmpEcho(const char* host) override {
    echoes.emplace_back(host);
    return 0;
  }
  std::vector<std::string> lookups;
  std::vector<std::string> echoes;
};

// Knows a single own address; text that does not parse counts as not own.
class OwnIs : public OwnAddressTest {
 public:
  explicit OwnIs(const char* own) : own_(own) {}
  int isOwnIpAddress(const char* text) override { return isSameIpv4Address(text, own_); }

 private:
  // Keeps the pointer and not the text, so the string must outlive the object; the tests pass
  // literals.
  const char* own_;
};

TEST(Ipv4Address, MulticastAndSameAddressTests) {
  struct Case {
    const char* text;
    int multicast;
    int sameAsOwn;  // against 10.0.0.5
  };
  // The last two texts both fail to parse and must give 0 in both columns.
  const Case cases[] = {
      {"224.0.1.129", 1, 0}, {"224.0.1.130", 0, 0}, {"10.0.0.5", 0, 1},
      {"10.0.0.6", 0, 0},    {"bad", 0, 0},         {"255.255.255.255", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isPtpMulticastAddress(c.text), c.multicast);
    EXPECT_EQ(isSameIpv4Address(c.text, "10.0.0.5"), c.sameAsOwn);
  }
}

TEST(Ipv4Reach, SubnetTest) {
  RecordingSystem system;
  OwnIs own("10.0.0.5");
  Ipv4Reach reach(system, own);
  struct Case {
    const char* local;
    const char* mask;
    const char* target;
    int result;
  };
  const Case cases[] = {
      {"10.0.0.5", "255.255.255.0", "10.0.0.200", 1},
      {"10.0.0.5", "255.255.255.0", "10.0.1.7", 0},
      {"10.0.0.5", "255.255.0.0", "10.0.1.7", 1},
      {"10.0.0.5", "255.255.255.0", "224.0.1.129", 1},  // the PTP group is always local
      {"10.0.0.5", "255.255.255.255", "10.0.0.5", 1},   // so is the own address
      {"10.0.0.5", "255.255.255.255", "10.0.0.6", -1},  // a /32 mask does not parse
      {"10.0.0.5", "255.255.255.0", "10.0.0", 1},       // inet_addr reads 10.0.0 as 10.0.0.0
      {"10.0.0.5", "255.255.255.0", "not an address", -1},
      {"10.0.0.x", "255.255.255.0", "10.0.0.7", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " " + c.target);
    EXPECT_EQ(reach.isSameSubnet(c.local, c.mask, c.target), c.result);
  }
}

TEST(Ipv4Reach, MulticastAndOwnAddressesNeverReachTheKernel) {
  RecordingSystem system;
  OwnIs own("10.0.0.5");
  Ipv4Reach reach(system, own);
  EXPECT_EQ(reach.sendIcmpEcho("224.0.1.129"), 0);
  EXPECT_EQ(reach.sendIcmpEcho("10.0.0.5"), 0);
  EXPECT_EQ(reach.sendIcmpEcho("10.0.0.7"), 0);
  // All three sends returned 0, so only this record shows that the first two stopped short of the
  // system.
  EXPECT_EQ(system.echoes, std::vector<std::string>{"10.0.0.7"});

  std::uint8_t mac[6] = {};
  EXPECT_EQ(reach.lookupArp("eth2", "10.0.0.7", mac, 300), 0);
  // 300 is no valid octet, so the text is refused before the system is asked and the record below
  // keeps one entry.
  EXPECT_EQ(reach.lookupArp("eth2", "10.0.0.300", mac, 0), -1);
  // The retry count arrives as given, because the retrying is the system's part.
  EXPECT_EQ(system.lookups, std::vector<std::string>{"eth2 10.0.0.7 300"});
}

}  // namespace
}  // namespace svc
