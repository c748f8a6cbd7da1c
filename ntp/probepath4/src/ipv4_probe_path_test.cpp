/*
 * Checks the IPv4 probe path against a fake kernel that answers ARP lookups and echo requests from
 * maps, while the lines the path sends out are collected in a vector. The fixture fills port 0 of
 * the service state and builds the path at its first use, so a test can still change the state
 * before that. The answer tests call keepPortAddresses and then feed datagrams to takeAnswer; the
 * next-hop tests fill the fake's maps and compare the lookups and echoes it recorded. The rest
 * covers the parsing of address texts and the process exit after a failed socket set-up.
 */
#include "ntp/ipv4_probe_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/daemon.h"

namespace ntp {
namespace {

using Mac = std::array<std::uint8_t, 6>;

// The kernel as the resolution sees it: an ARP cache of address texts, and the echo requests and
// lookups asked of it.
class FakeNet final : public svc::Ipv4NetSystem {
 public:
  // One recorded lookup. The defaulted equality lets a test compare whole vectors of them, so
  // order, interface and retry count are checked together.
  struct Lookup {
    std::string iface;
    std::string address;
    int retries;
    bool operator==(const Lookup&) const = default;
  };
  // The address arrives in network byte order, as inet_ntop expects it. The retry count is
  // recorded but not acted on: a miss returns -1 at once and leaves mac untouched.
  int arpLookup(const char* ifName, std::uint32_t address, std::uint8_t* mac, int retries) override {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    // Recorded before the search, so that misses show up in the list too.
    lookups.push_back({ifName, text, retries});
    const auto it = cache.find(text);
    if (it == cache.end()) {
      return -1;
    }
    std::memcpy(mac, it->second.data(), 6);
    return 0;
  }
  // An echo to a host in answering puts its MAC into the cache, so the next lookup finds it. The
  // result is 0 for a silent host as well; silence shows only in the lookup that follows.
  int icmpEcho(const char* host) override {
    echoes.push_back(host);
    // The neighbour answers: the kernel knows it from now on.
    if (const auto it = answering.find(host); it != answering.end()) {
      cache[host] = it->second;
    }
    return 0;
  }
  std::map<std::string, Mac> cache;
  std::map<std::string, Mac> answering;
  std::vector<Lookup> lookups;
  std::vector<std::string> echoes;
};

// Clears the whole field before the four address bytes are written into it, so nothing of an
// earlier address stays. It returns void because ASSERT_TRUE can be used only in such a function;
// a failure ends this helper, not the test that called it.
void setAddress(std::array<std::uint8_t, kIpv6Bytes>& field, const char* text) {
  field.fill(0);
  ASSERT_TRUE(parseDottedQuad(text, ipv4Of(field))) << text;
}

std::array<std::uint8_t, kIpv6Bytes> address(const char* text) {
  std::array<std::uint8_t, kIpv6Bytes> a{};
  setAddress(a, text);
  return a;
}

constexpr Mac kServerMac = {0x02, 0, 0, 0, 0, 0x64};
constexpr Mac kGatewayMac = {0x02, 0, 0, 0, 0, 0x01};

class Ipv4ProbePathTest : public ::testing::Test {
 protected:
  Ipv4ProbePathTest() {
    s_.ntpMode = kNtpModeClient;
    s_.instance = 0;
    s_.probeFlowControl = 1;
    s_.streamCompact = 1;
    NtpPortRecord& p = s_.ports[0];
    std::strcpy(p.ifaceName.data(), "eth2");
    setAddress(p.ipv6Address, "192.168.1.11");
    setAddress(p.netmask, "255.255.255.0");
    setAddress(p.gateway, "192.168.1.1");
    setAddress(p.probeServer, "192.168.1.100");
  }

  // Builds the path on the first call and returns the same one until path_ is reset. The callback
  // copies each record whole, a trailing NUL included, and expects channel 1 with the instance 0
  // set above.
  Ipv4ProbePath& path() {
    if (!path_) {
      path_ = std::make_unique<Ipv4ProbePath>(s_, net_, [this](std::uint8_t channel, std::span<const std::uint8_t> r) {
        EXPECT_EQ(channel, 1);
        sent_.emplace_back(r.begin(), r.end());
        return 0;
      });
    }
    return *path_;
  }

  // path_ comes last so that it is destroyed first, while the vector its callback writes to still
  // exists.
  NtpServiceState s_;
  FakeNet net_;
  std::vector<std::string> sent_;
  std::unique_ptr<Ipv4ProbePath> path_;
};

sockaddr_in sender(const char* text, std::uint16_t port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(port);
  (void)::inet_pton(AF_INET, text, &from.sin_addr);
  return from;
}

std::vector<std::uint8_t> answerBytes(const NtpAnswer& answer) {
  std::array<std::uint8_t, kNtpAnswerMinBytes> bytes{};
  encodeNtpAnswer(answer, bytes);
  return {bytes.begin(), bytes.end()};
}

// 2023-11-14 22:13:20 UTC: Unix 1700000000, NTP 3908988800.
constexpr std::uint32_t kT = 3908988800u;

TEST_F(Ipv4ProbePathTest, AnswersBecomeLinesWithTheIpv4Texts) {
  struct Case {
    const char* what;
    std::uint8_t compact;
    NtpAnswer answer;
    KernelRxTime rx;
    const char* line;
  };
  const Case cases[] = {
      {"Compact: T4 1700000000.25 s gives 6553F100 and 0003D090",
       1,
       {{kT, 0x40000000u}, {kT, 0x50000000u}, {kT, 0x60000000u}},
       {1700000000u, 250000u},
       "N,E8FE6F80,40000000,E8FE6F80,50000000,E8FE6F80,60000000,6553F100,0003D090\n"},
      {"RAWSTATS: a T1 fraction of 0xFFFFFFFF gives 1000 ms; the server's and the port's texts",
       0,
       {{kT, 0xFFFFFFFFu}, {kT + 1, 0}, {kT + 1, 0}},
       {1700000000u, 250000u},
       "60262 80000.1000 192.168.1.100 192.168.1.11 1700000001.000000000 1700000001.000000000 "
       "1700000001.000000000 1700000000.250000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_.streamCompact = c.compact;
    // A new path for each case, so nothing kept from the previous one plays a part; the port
    // addresses must therefore be kept again before an answer is fed in.
    path_.reset();
    sent_.clear();
    ASSERT_EQ(path().keepPortAddresses(), 0);
    EXPECT_TRUE(path().takeAnswer(answerBytes(c.answer), sender("192.168.1.100", 123), c.rx));
    ASSERT_EQ(sent_.size(), 1u);
    // The record ends with a NUL that belongs to its length, hence the extra character.
    EXPECT_EQ(sent_[0], std::string(c.line) + '\0');
  }
}

// The steps share one path and their order matters. The 47 bytes are the good answer cut short:
// had that refusal left a trace, the full answer two steps later would count as a repeat. The last
// step is refused just because the one before it was taken.
TEST_F(Ipv4ProbePathTest, OnlyTheServersModeFourAnswersOfFullLengthAreTaken) {
  ASSERT_EQ(path().keepPortAddresses(), 0);
  const std::vector<std::uint8_t> good = answerBytes({{kT, 1}, {kT, 2}, {kT, 3}});
  NtpAnswer client{{kT + 1, 0}, {kT + 1, 0}, {kT + 1, 0}};
  client.mode = kNtpModeClient;
  struct Step {
    const char* what;
    std::vector<std::uint8_t> datagram;
    sockaddr_in from;
    bool taken;
  };
  const Step steps[] = {
      {"from another host", answerBytes({{kT + 1, 0}, {}, {}}), sender("192.168.1.101", 123), false},
      {"from another port", answerBytes({{kT + 1, 0}, {}, {}}), sender("192.168.1.100", 1123), false},
      {"47 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1), sender("192.168.1.100", 123), false},
      {"a request (mode 3), not an answer", answerBytes(client), sender("192.168.1.100", 123), false},
      {"the server's answer", good, sender("192.168.1.100", 123), true},
      {"the same answer again", good, sender("192.168.1.100", 123), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    sent_.clear();
    EXPECT_EQ(path().takeAnswer(step.datagram, step.from, {1700000000u, 0}), step.taken);
    EXPECT_EQ(sent_.size(), step.taken ? 1u : 0u);
  }
}

TEST_F(Ipv4ProbePathTest, NextHopIsTheServerOnTheSubnetElseTheGateway) {
  net_.cache = {{"192.168.1.100", kServerMac}, {"192.168.1.1", kGatewayMac}};
  struct Case {
    const char* what;
    const char* netmask;
    const char* target;
    int rc;
    Mac mac;
    std::vector<FakeNet::Lookup> lookups;
  };
  const Case cases[] = {
      {"on the subnet", "255.255.255.0", "192.168.1.100", 0, kServerMac, {{"eth2", "192.168.1.100", 300}}},
      {"elsewhere: the gateway", "255.255.255.0", "10.1.2.3", 0, kGatewayMac, {{"eth2", "192.168.1.1", 300}}},
      {"a netmask of 255.255.255.255 is refused", "255.255.255.255", "192.168.1.100", -1, {}, {}},
      {"a host name is refused", "255.255.255.0", "ntp.example", -1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The path was built in the first round, so this works because the netmask is read at each
    // call.
    setAddress(s_.ports[0].netmask, c.netmask);
    net_.lookups.clear();
    Mac mac{};
    EXPECT_EQ(path().getNextHopMac(c.target, mac), c.rc);
    EXPECT_EQ(mac, c.mac);
    EXPECT_EQ(net_.lookups, c.lookups);
    EXPECT_TRUE(net_.echoes.empty());
  }
}

// The first lookup has no retries, so a known neighbour costs no wait. After a miss comes one echo
// and then a lookup with 300 retries; the fake fills its cache on that echo, so the second lookup
// succeeds when the gateway answers.
TEST_F(Ipv4ProbePathTest, AnUnknownNextHopIsPingedOnceAndWaitedFor) {
  struct Case {
    const char* what;
    bool cached;
    bool answers;
    int rc;
    std::vector<std::string> echoes;
    std::vector<int> retries;
  };
  const Case cases[] = {
      {"known: one read of the cache", true, true, 0, {}, {0}},
      {"unknown, answers the echo", false, true, 0, {"192.168.1.1"}, {0, 300}},
      {"unknown and silent", false, false, -1, {"192.168.1.1"}, {0, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned in place, because the path from the first round goes on using this same object.
    net_ = FakeNet{};
    if (c.cached) {
      net_.cache["192.168.1.1"] = kGatewayMac;
    }
    if (c.answers) {
      net_.answering["192.168.1.1"] = kGatewayMac;
    }
    // Through the seam, as the start-up asks it: the server 10.1.2.3 lies behind the gateway.
    EXPECT_EQ(path().resolveServerMac(address("10.1.2.3")), c.rc);
    EXPECT_EQ(net_.echoes, c.echoes);
    std::vector<int> retries;
    for (const FakeNet::Lookup& l : net_.lookups) {
      EXPECT_EQ(l.address, "192.168.1.1");
      retries.push_back(l.retries);
    }
    EXPECT_EQ(retries, c.retries);
  }
}

TEST(Ipv4Text, ServerAddressAndReferenceIdentifier) {
  struct Case {
    const char* text;
    int rc;
    std::uint32_t refId;
  };
  const Case cases[] = {
      {"10.1.2.3", 0, 0x0A010203u},
      {"192.168.1.100", 0, 0xC0A80164u},
      {"255.255.255.255", -1, 0},   // inet_addr's error value
      {"ntp.example", -1, 0},       // a name is no address
      {"010.001.002.0003", -1, 0},  // 16 characters
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Preset to a value no case expects, so a 0 after a refusal proves that the function wrote it.
    std::uint32_t refId = 0xFFFFFFFFu;
    EXPECT_EQ(parseServerAddress(c.text, &refId), c.rc);
    EXPECT_EQ(refId, c.refId);
  }
}

TEST_F(Ipv4ProbePathTest, AFailedSocketSetUpEndsTheProcessWith255) {
  setAddress(s_.ports[0].ipv6Address, "192.0.2.77");  // no address of this machine
  // Records the exit status and lets the call return, so the test process survives and can check
  // both.
  plat::ScopedExitCatcher exits;
  EXPECT_EQ(path().portItfInit(), -1);
  EXPECT_EQ(exits.statuses(), std::vector<int>{255});
}

}  // namespace
}  // namespace ntp
