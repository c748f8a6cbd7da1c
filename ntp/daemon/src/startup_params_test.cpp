/*
 * Checks the service state that DB_Init builds when addresses are written as 32 hex digits with a
 * prefix length, and the parameter or device failures that stop the start. The tests share one
 * base set of server rows; a case overrides some of them, may make a parameter read or the FPGA
 * fail, and then runs DB_Init on a new state. Overrides must follow plainServer, because the last
 * value set for a row is the one read. VLAN cases go through the fixture's common loop, which
 * makes the checks that hold in both builds before this one's. The remaining tests call the
 * configuration parser and the interface name builder on their own.
 */
#include "ntp/startup_params.h"

#include <gtest/gtest.h>

#include <functional>

#include "startup_test_fixture.h"

namespace ntp {
namespace {

using namespace testing;  // the start-up tests' rows, MACs and fixture
using StartupParamsTest = StartupTest;
using Bytes16 = std::array<std::uint8_t, 16>;

// Byte form of the address in kPlainConfig: the final digits 0111 are the bytes 0x01, 0x11. The
// two have to be changed together.
constexpr Bytes16 kPortAddress = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x11};
constexpr Bytes16 kGateway = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
// Ends in 0222, unlike the plain port's 0111, so a test can tell which configuration reached the
// port record.
constexpr Bytes16 kVlanAddress = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x22};
constexpr Bytes16 kServer = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x99};
constexpr Bytes16 kMask64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};

// Address, prefix length and gateway, separated by commas; the hex has no colons and both
// addresses need all 32 digits.
constexpr const char* kPlainConfig = "FD000000000000000000000000000111,64,FD000000000000000000000000000001";
constexpr const char* kServerHex = "FD000000000000000000000000000999";

// A plain NTP server card: card 0, this instance's engine on its port, active, locked to GPS; the
// probe's rows are there for a case that changes the service.
void plainServer(testing::FakeNtpEnv& f, int instance = 0) {
  // Second index of the rows that belong to one engine. Rows of the card itself keep 0 there, so
  // instance 1 shares them with instance 0.
  const int i = instance;
  set(f, {
             {1057, 0, 0, 0, "0"},   {1047, 0, 0, 0, "2"},   {1058, 0, i, 0, "0"},     {1006, 0, 0, 0, "0"},
             {1009, 0, i, 0, "0"},   {1075, 0, i, 0, "2"},   {1011, 0, i, 0, "1"},     {1178, 0, i, 0, kPlainConfig},
             {1120, 0, i, 0, "1"},   {1123, 0, i, 0, "64"},  {1122, 0, i, 0, "1"},     {1121, 0, i, 0, "46"},
             {2037, 0, 0, 0, "1"},   {115, 0, 0, 0, "0"},    {1053, 0, 0, 0, "0"},     {2002, 0, 0, 0, "0"},
             {2025, 0, 0, 0, "4"},   {1119, 0, 0, 0, "1"},   {1126, 0, 0, 0, "20000"}, {1155, 0, i, 0, "90"},
             {1129, 0, i, 0, "0"},   {1128, 0, i, 0, "2"},   {1134, 0, i, 0, "1"},     {1152, 0, i, 0, kServerHex},
             {1140, 0, i, 0, "100"}, {1130, 0, i, 0, "200"},
         });
  for (int row = 0; row < kFixedVlanRows; ++row) {
    f.params.set(1182, 0, i, row, "0");
  }
  // A non-fixed row whose text ends in '0' is skipped, so a bare "0" is enough to mark it unused.
  for (int row = 0; row < kDynamicVlanRows; ++row) {
    f.params.set(1193, 0, i, row, "0");
  }
  // The interfaces the cases can end up on: eth2 for instance 0, eth3 for instance 1 and bond0
  // when bonded.
  f.net.macs["eth2"] = kEth2Mac;
  f.net.macs["eth3"] = kEth2Mac;
  f.net.macs["bond0"] = kEth2Mac;
}

TEST_F(StartupParamsTest, ParameterSetsGiveTheirStateOrRefuseTheStart) {
  struct Case {
    const char* what;
    // Used twice, for the index of the engine's rows and for the state passed to DB_Init; the two
    // must agree or the start would look for rows that were not set.
    int instance;
    std::vector<Row> rows;
    int failing;  // a parameter whose read fails (0: none)
    // Leap bits as the FPGA reports them: 0x100 announces an insertion and 0x200 a deletion. 0x325
    // contains both, 0x300 plus 0x25, and the two together count as no leap.
    std::uint32_t timeStatus;
    int result;
    // Null for the cases that expect -1, where the state is not looked at after the refused start.
    std::function<void(const NtpServiceState&)> check;
  };
  const Case cases[] = {
      {"plain server",
       0,
       {},
       0,
       0,
       0,
       [](const NtpServiceState& st) {
         EXPECT_EQ(st.ntpMode, kNtpModeServer);
         EXPECT_EQ(st.ntpEnabled, 1);
         EXPECT_EQ(st.ifaceNumber, 2);
         EXPECT_EQ(st.alarmInstance, 0);
         EXPECT_EQ(st.stratum, 1);
         EXPECT_EQ(st.refId, kRefIdGps);
         EXPECT_EQ(st.synchronised, 1);
         // The DSCP fills the upper six bits of the traffic class: 46 * 4 = 184. With row 1122 at
         // "0" the class is 0, although 1121 still holds 46.
         EXPECT_EQ(st.trafficClass, 184);  // DSCP 46
         EXPECT_EQ(st.ttl, 64);
         EXPECT_EQ(st.timeSource, 2);
         EXPECT_EQ(st.maxRequests, 20000u);
         EXPECT_EQ(st.leapBits, kLeapNone);
         EXPECT_EQ(name(st.ports[0]), "eth2");
         EXPECT_EQ(st.ports[0].enabled, 1);
         EXPECT_EQ(st.ports[0].ipv6Address, kPortAddress);
         EXPECT_EQ(st.ports[0].prefixLength, 64);
         // Not stored as a parameter but worked out from the prefix length 64: eight bytes of
         // 0xFF, then zeros.
         EXPECT_EQ(st.ports[0].netmask, kMask64);
         EXPECT_EQ(st.ports[0].gateway, kGateway);
         EXPECT_EQ(st.ports[0].mac, kEth2Mac);
         // Row 1152 does hold a server address here, so the zero field shows that server mode left
         // it alone.
         EXPECT_EQ(st.ports[0].probeServer, Bytes16{});  // a server reads no probe server
       }},
      {"probe",
       0,
       {{1075, 0, 0, 0, "3"}, {1120, 0, 0, 0, "0"}, {1129, 0, 0, 0, "1"}},
       0,
       0,
       0,
       [](const NtpServiceState& st) {
         EXPECT_EQ(st.ntpMode, kNtpModeClient);
         // Row 1120 is "0" in this case, so the 1 cannot come from the parameter.
         EXPECT_EQ(st.ntpEnabled, 1);  // forced in probe mode
         EXPECT_EQ(st.probeFlowControl, 1);
         EXPECT_EQ(st.probeInterval, 2);
         EXPECT_EQ(st.streamCompact, 1);
         EXPECT_EQ(st.stratum, 2);
         // An IPv6 server address does not become the reference identifier, unlike in the IPv4
         // build, where its four bytes do.
         EXPECT_EQ(st.refId, 0u);
         EXPECT_EQ(st.ports[0].probeServer, kServer);
       }},
      {"probe on a standby card",
       0,
       {{1075, 0, 0, 0, "3"}, {1129, 0, 0, 0, "1"}, {1006, 0, 0, 0, "4"}},
       0,
       0,
       0,
       [](const NtpServiceState& st) {
         // Row 1006 at "4" makes the card a standby. Its flow control is then held at 0 even
         // though row 1129 asks for 1.
         EXPECT_EQ(st.standby.load(), 1);
         EXPECT_EQ(st.probeFlowControl, 0);
       }},
      {"DSCP off",
       0,
       {{1122, 0, 0, 0, "0"}},
       0,
       0,
       0,
       [](const NtpServiceState& st) { EXPECT_EQ(st.trafficClass, 0); }},
      {"leap insertion pending",
       0,
       {},
       0,
       0x100,
       0,
       [](const NtpServiceState& st) { EXPECT_EQ(st.leapBits, kLeapInsert); }},
      {"leap deletion pending",
       0,
       {},
       0,
       0x200,
       0,
       [](const NtpServiceState& st) { EXPECT_EQ(st.leapBits, kLeapDelete); }},
      {"both leap bits: no leap",
       0,
       {},
       0,
       0x325,
       0,
       [](const NtpServiceState& st) { EXPECT_EQ(st.leapBits, kLeapNone); }},
      {"another time source, not valid",
       0,
       {{2002, 0, 0, 0, "1"}, {1119, 0, 0, 0, "0"}},
       0,
       0,
       0,
       [](const NtpServiceState& st) {
         EXPECT_EQ(st.timeSource, 6);
         EXPECT_EQ(st.synchronised, 0);
         // Without a valid time source the server does not claim stratum 1 or the GPS identifier,
         // but the start itself succeeds.
         EXPECT_EQ(st.stratum, 0);
         EXPECT_EQ(st.refId, kRefIdInit);
       }},
      {"second port",
       1,
       {},
       0,
       0,
       0,
       [](const NtpServiceState& st) {
         // Row 1047 gives 2 for the card and the instance is added to it: 2 + 1 = 3, hence eth3.
         EXPECT_EQ(st.ifaceNumber, 3);
         EXPECT_EQ(st.alarmInstance, 1);
         EXPECT_EQ(name(st.ports[0]), "eth3");
       }},
      {"bonded",
       0,
       {{1047, 0, 0, 0, "255"}},
       0,
       0,
       0,
       [](const NtpServiceState& st) {
         EXPECT_EQ(st.bonded, 1);
         // 255 in row 1047 stands for the bonded interface: the number is kept as it is, serves as
         // the alarm instance too, and the name becomes bond0 instead of eth255.
         EXPECT_EQ(st.ifaceNumber, 255);
         EXPECT_EQ(st.alarmInstance, 255);
         EXPECT_EQ(name(st.ports[0]), "bond0");
       }},
      {"a port without its address still starts",
       0,
       {{1178, 0, 0, 0, "FD00,64,"}},
       0,
       0,
       0,
       [](const NtpServiceState& st) { EXPECT_EQ(st.ports[0].enabled, 0); }},
      {"unknown packet service", 0, {{1075, 0, 0, 0, "1"}}, 0, 0, -1, nullptr},
      {"no card index", 0, {}, 1057, 0, -1, nullptr},
      {"no holdover time of the management card", 0, {}, 115, 0, -1, nullptr},
      {"no load threshold", 0, {}, 1155, 0, -1, nullptr},
      {"no probe interval", 0, {{1075, 0, 0, 0, "3"}}, 1128, 0, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeNtpEnv f;
    plainServer(f, c.instance);
    set(f, c.rows);
    // Must come before DB_Init. The failing ids are set in the base rows, so it is the failed
    // read, not a missing row, that gives -1.
    if (c.failing != 0) {
      f.params.fail(c.failing);
    }
    f.fpga.timeStatus = c.timeStatus;
    NtpServiceState st;
    st.instance = static_cast<std::uint16_t>(c.instance);
    EXPECT_EQ(DB_Init(st, f.env), c.result);
    if (c.check) {
      c.check(st);
    }
  }
}

// The base rows leave 1129 at "0", so this also shows that a probe sends its two address lines
// with flow control off.
TEST_F(StartupParamsTest, ProbeStartResolvesItsServerAndReportsBothAddresses) {
  testing::FakeNtpEnv f;
  plainServer(f);
  set(f, {{1075, 0, 0, 0, "3"}});
  NtpServiceState st;
  ASSERT_EQ(DB_Init(st, f.env), 0);
  // Three tries, each failed one followed by an echo request; the start goes on without it.
  EXPECT_EQ(f.probe.take(), (std::vector<std::string>{"resolveServerMac", "pingAddress", "resolveServerMac",
                                                      "pingAddress", "resolveServerMac", "pingAddress"}));
  // The lines carry the usual short form in lower case, with the run of zeros as "::": the stored
  // FD00...0999 is printed as fd00::999.
  EXPECT_EQ(f.probe.lines, (std::vector<std::string>{"M,,,,,,,INFO: Server IP Address fd00::999,\n",
                                                     "M,,,,,,,INFO: Probe IP Address fd00::111,\n"}));
}

TEST_F(StartupParamsTest, FpgaAndAlarms) {
  {
    testing::FakeNtpEnv f;  // no FPGA device: the start stops
    plainServer(f);
    f.fpga.unavailable = true;
    NtpServiceState st;
    EXPECT_EQ(DB_Init(st, f.env), -1);
  }
  {
    testing::FakeNtpEnv f;  // a failed request counts as no leap
    plainServer(f);
    f.fpga.timeStatus = 0x100;
    f.fpga.failTimeStatus = true;
    NtpServiceState st;
    // Both the state and the FPGA value say insertion beforehand, so kLeapNone proves that the
    // failed request cleared the old value and that the status was not used.
    st.leapBits = kLeapInsert;
    EXPECT_EQ(DB_Init(st, f.env), 0);
    EXPECT_EQ(st.leapBits, kLeapNone);
    // The start ends by clearing the instance's client alarms.
    ASSERT_FALSE(f.alarms.events().empty());
    // Compares just the first recorded event; the check above keeps front() from being called on
    // an empty list.
    EXPECT_EQ(f.alarms.events().front(), (testing::AlarmEvent{42, 0, 0, 0}));
  }
}

// VLAN mode: the port record comes from the first row of the fixed list, then of the non-fixed
// list, that carries the wanted VLAN.
TEST_F(StartupParamsTest, VlanRows) {
  // Ends in '1' on purpose: in the non-fixed list a final '0' would make the scan skip the row.
  // One case below uses a gateway ending in 10 to show exactly that.
  const std::string vlanConfig = "FD000000000000000000000000000222,64,FD000000000000000000000000000001";
  // The wanted VLAN is 100, from row 1140. Priorities differ between competing rows, so the
  // expected priority tells which row was taken: 5 for the fixed one, 6 for its rival. After a
  // malformed row the scan stops, so the good row 2 behind it is not used.
  const VlanCase cases[] = {
      {"fixed row", {{1182, 0, 0, 3, "1"}, {1183, 0, 0, 3, "100,5," + vlanConfig}}, true, true, "eth2.100", 5},
      {"the fixed row wins over a non-fixed one",
       {{1182, 0, 0, 3, "1"},
        {1183, 0, 0, 3, "100,5," + vlanConfig},
        {1193, 0, 0, 0, "100,6,FD000000000000000000000000000333,64,FD000000000000000000000000000001"}},
       true,
       true,
       "eth2.100",
       5},
      {"a fixed row that is off is not read", {{1183, 0, 0, 3, "100,5," + vlanConfig}}, true, false, "eth2", 0},
      {"another VLAN in the fixed list, ours in the non-fixed list",
       {{1182, 0, 0, 0, "1"}, {1183, 0, 0, 0, "101,5," + vlanConfig}, {1193, 0, 0, 9, "100,7," + vlanConfig}},
       true,
       true,
       "eth2.100",
       7},
      {"a non-fixed row ending in '0' is skipped",
       {{1193, 0, 0, 9, "100,7,FD000000000000000000000000000222,64,FD000000000000000000000000000010"}},
       true,
       false,
       "eth2",
       0},
      {"the VLAN interface's MAC when the base has none",
       {{1193, 0, 0, 481, "100,7," + vlanConfig}},
       false,
       true,
       "eth2.100",
       7},
      {"the number as parsed, not as written", {{1193, 0, 0, 2, "0100,1," + vlanConfig}}, true, true, "eth2.100", 1},
      {"a malformed row ends the scan",
       {{1193, 0, 0, 1, "100,x," + vlanConfig}, {1193, 0, 0, 2, "100,1," + vlanConfig}},
       true,
       false,
       "eth2",
       0},
      {"a name with text in it is no VLAN number", {{1193, 0, 0, 1, "100;rm,1," + vlanConfig}}, true, false, "eth2", 0},
      {"no row of the wanted VLAN", {{1193, 0, 0, 4, "101,1," + vlanConfig}}, true, false, "eth2", 0},
  };
  // The lambda is needed because plainServer has a defaulted second parameter: a function passed
  // as a template argument loses its default and could not be called with the environment alone.
  startEachInVlanMode(
      cases, [](testing::FakeNtpEnv& f) { plainServer(f); },
      [](const VlanCase& c, const NtpServiceState& st, testing::FakeNtpEnv&) {
        EXPECT_EQ(st.vlanMode, 1);
        const NtpPortRecord& r = st.ports[0];
        // When no row fits, the address stays zero; the plain configuration in row 1178 does not
        // step in for it.
        EXPECT_EQ(r.ipv6Address, c.built ? kVlanAddress : Bytes16{});
        if (c.built) {
          EXPECT_EQ(r.netmask, kMask64);
        }
      });
}

// Both rows carry the same address, so the interface name is what shows which one was chosen. The
// row for VLAN 100 comes first and would win if the probe used the server's VLAN.
TEST_F(StartupParamsTest, VlanProbeReadsItsOwnVlanAndTheServer) {
  testing::FakeNtpEnv f;
  plainServer(f);
  set(f, {{1009, 0, 0, 0, "1"},
          {1075, 0, 0, 0, "3"},
          {1193, 0, 0, 0, "100,1,FD000000000000000000000000000222,64,FD000000000000000000000000000001"},
          {1193, 0, 0, 1, "200,2,FD000000000000000000000000000222,64,FD000000000000000000000000000001"}});
  NtpServiceState st;
  ASSERT_EQ(DB_Init(st, f.env), 0);
  EXPECT_EQ(name(st.ports[0]), "eth2.200");  // the probe's VLAN (1130), not the server's (1140)
  EXPECT_EQ(st.ports[0].probeServer, kServer);
}

// The parts are stored in order until one fails, and what was stored remains: a bad gateway leaves
// address and prefix in place. A prefix of "6x" is stored as 0, not 6, and a short address or a
// digit G stores nothing. Lower-case digits and text after a third comma are accepted.
TEST(ParseIpv6Config, PartsAreStoredUpToTheFirstMalformedOne) {
  struct Case {
    const char* text;
    int result;
    bool address;
    std::uint16_t prefix;
    bool gateway;
  };
  const Case cases[] = {
      {"FD000000000000000000000000000111,64,FD000000000000000000000000000001", 0, true, 64, true},
      {"fd000000000000000000000000000111,64,fd000000000000000000000000000001,extra", 0, true, 64, true},
      {"FD000000000000000000000000000111,64", -1, true, 64, false},
      {"FD000000000000000000000000000111,64,FD00", -1, true, 64, false},
      {"FD000000000000000000000000000111,6x,FD000000000000000000000000000001", -1, true, 0, false},
      {"FD0000000000000000000000000001,64,FD000000000000000000000000000001", -1, false, 0, false},
      {"FD00000000000000000000000000011G,64,FD000000000000000000000000000001", -1, false, 0, false},
      {"", -1, false, 0, false},
  };
  for (const Case& c : cases) {
    NtpPortRecord r;
    EXPECT_EQ(parseIpv6Config(c.text, r), c.result) << c.text;
    EXPECT_EQ(r.ipv6Address, c.address ? kPortAddress : Bytes16{}) << c.text;
    EXPECT_EQ(r.prefixLength, c.prefix) << c.text;
    EXPECT_EQ(r.gateway, c.gateway ? kGateway : Bytes16{}) << c.text;
  }
}

// The mask is filled from the highest bit: 13 is one full byte plus five bits, 0xFF and 0xF8. A
// prefix beyond 128 is not an error; the mask is simply full.
TEST(ParseIpv6Config, TheMaskHasThePrefixsLeadingBits) {
  struct Case {
    const char* prefix;
    Bytes16 mask;
  };
  Bytes16 all;
  all.fill(0xFF);
  const Case cases[] = {
      {"0", {}}, {"64", kMask64}, {"13", {0xFF, 0xF8}}, {"128", all}, {"200", all},  // beyond 128: every bit
  };
  for (const Case& c : cases) {
    NtpPortRecord r;
    const std::string text =
        std::string("FD000000000000000000000000000111,") + c.prefix + ",FD000000000000000000000000000001";
    // Stops the test on failure, since the mask of a configuration that did not parse would say
    // nothing.
    ASSERT_EQ(parseIpv6Config(text, r), 0) << c.prefix;
    EXPECT_EQ(r.netmask, c.mask) << c.prefix;
  }
}

// Joins base name and number with a dot and returns no value when the result cannot be an
// interface name. The number may use all 16 bits, so 65535 passes. The long name gives 12 + 1 + 4
// = 17 characters, more than the 15 Linux allows.
TEST(VlanIfaceName, BuiltFromTheNumberAndChecked) {
  EXPECT_EQ(vlanIfaceName("eth2", 100), "eth2.100");
  EXPECT_EQ(vlanIfaceName("bond0", 65535), "bond0.65535");
  EXPECT_EQ(vlanIfaceName("verylongname", 4094), std::nullopt);  // 17 characters
  // A space or a slash in the base name is refused as well, however short the result.
  EXPECT_EQ(vlanIfaceName("eth 2", 1), std::nullopt);
  EXPECT_EQ(vlanIfaceName("eth2/x", 1), std::nullopt);
}

}  // namespace
}  // namespace ntp
