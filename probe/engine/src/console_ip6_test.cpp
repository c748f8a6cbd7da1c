// The IPv6 probe's console "s" command: the grandmaster's clock identity and IPv6 address, parsed
// before use, and the lines the port forwards when the grandmaster cannot be served.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "probe/console.h"
#include "ptpstack/debug.h"

namespace probe {
namespace {

// The engine is started in the constructor, so every test begins with a running port and can send
// commands straight away.
struct Console6 : testing::EngineFixture {
  Console6() { start(); }
  std::string run(const std::string& line) {
    ::testing::internal::CaptureStdout();
    // The length goes along explicitly, and process() runs before the capture ends, so the
    // returned text and the port's state both include what the command queued.
    executeCommandLine(*api, line.c_str(), static_cast<std::uint32_t>(line.size()));
    process();
    return ::testing::internal::GetCapturedStdout();
  }
  const PTP2_GmSignalingDS_T& gm() { return port()->gm; }
};

TEST_F(Console6, TheGrandmasterCommandTakesAnIpv6Address) {
  struct Case {
    const char* line;
    const char* output;  // "" when the command prints nothing
    const char* set;     // the grandmaster address set, nullptr when nothing is set
  };
  const Case cases[] = {
      {"s 0:1b:19:ff:fe:0:0:1 2001:db8::1", "", "2001:db8::1"},
      {"s 0:1b:19:ff:fe:0:0:1 2001:DB8:0:0::100", "", "2001:db8::100"},
      {"s 0:1b:19:ff:fe:0:0:1 ::", "", "::"},
      {"s 0:1b:19:ff:fe:0:0:1 2001:db8::zz", "Error parsing IPv6 address, return 0\n", nullptr},
      {"s 0:1b:19:ff:fe:0:0:1 192.168.1.100", "Error parsing IPv6 address, return 0\n", nullptr},
      {"s 0:1b:19:ff:fe:0:0:1", "Syntax error, can't find IPv6 address\n", nullptr},
      {"s 0:1b:19 2001:db8::1", "<clock_id> too short\n", nullptr},
      {"s", "Syntax error\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Address and recorded checks are wiped for each case. Otherwise a refused line could appear
    // to have set the address that an earlier line left behind.
    port()->gm.address = PortAddress{};
    fake.net.checked.clear();
    EXPECT_EQ(run(c.line), c.output);
    if (c.set == nullptr) {
      // Zero is what the wipe above left, so this shows that a refused line wrote no address, and
      // the empty list shows that no resolution was started.
      EXPECT_EQ(gm().address.networkProtocol, 0);
      EXPECT_TRUE(fake.net.checked.empty());
      continue;
    }
    std::uint8_t bytes[16];
    // Expected bytes come from inet_pton, so the spelling of the command does not matter:
    // 2001:DB8:0:0::100 must store the same 16 bytes as 2001:db8::100.
    ASSERT_EQ(::inet_pton(AF_INET6, c.set, bytes), 1);
    EXPECT_EQ(gm().address.networkProtocol, 2);
    EXPECT_EQ(gm().address.addressLength, 16);
    EXPECT_EQ(std::memcmp(gm().address.address, bytes, 16), 0);
    // Groups may have one digit: 0:1b:19:ff:fe:0:0:1 fills all eight bytes, while 0:1b:19 is
    // refused as too short.
    const std::uint8_t id[8] = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0, 0, 1};
    EXPECT_EQ(std::memcmp(gm().clockIdentity, id, 8), 0);
    // The resolution gets the address as IPv6 text.
    EXPECT_EQ(fake.net.checked, std::vector<std::string>{c.set});
  }
  (void)run("s 0:1b:19:ff:fe:0:0:1 fd00:1::100");
  const std::string out = run("m");
  EXPECT_NE(out.find("*** Grandmaster signaling dataset ***"), std::string::npos) << out;
  EXPECT_NE(out.find("\n IP address: fd00:1::100\n"), std::string::npos) << out;
}

TEST_F(Console6, AGrandmasterThatCannotBeServedIsForwarded) {
  struct Case {
    const char* what;
    // In iface, reachable and vlan, -1 makes that step fail. Each failing row breaks a single
    // step, so the forwarded line can be tied to it.
    int iface;
    int reachable;
    int vlan;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {
      {"no active interface", -1, 0, 0, "M,,,,,,,ERROR: Probe ethernet interface is disabled,\n"},
      {"unreachable", 0, -1, 0, "M,,,,,,,ERROR: Grandmaster is unreachable,\n"},
      {"VLAN unknown", 0, 0, -1, "M,,,,,,,ERROR: Grandmaster VLAN ID is invalid,\n"},
      {"served", 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.net.iface = c.iface;
    fake.net.reachable = c.reachable;
    fake.net.vlanResult = c.vlan;
    // Cleared for each case because the fake keeps collecting; the comparison below then demands
    // exactly one forwarded line, or none when served.
    fake.report.lines.clear();
    (void)run("s 0:1b:19:ff:fe:0:0:1 fd00:1::100");
    if (c.line == nullptr) {
      EXPECT_TRUE(fake.report.lines.empty());
    } else {
      EXPECT_EQ(fake.report.lines, std::vector<std::string>{c.line});
    }
  }
}

}  // namespace
}  // namespace probe
