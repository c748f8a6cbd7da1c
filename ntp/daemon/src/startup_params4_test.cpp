/*
 * Checks how DB_Init fills the service state from stored parameters when addresses are dotted
 * quads, and which parameters make it refuse. A start-up test lays a plain server's rows into a
 * fake environment, puts the case's own rows on top, calls DB_Init and then compares the state
 * with the calls and lines the fakes recorded. Rows and fake results have to be in place before
 * DB_Init, which reads them during that call. The last two tests need no environment: they call
 * the configuration parser and the program name lookup directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ntp/daemon.h"
#include "ntp/ipv4_text.h"
#include "ntp/startup_params.h"
#include "startup_test_fixture.h"

namespace ntp {
namespace {

using namespace testing;  // the start-up tests' rows, MACs and fixture
using Ipv4StartupTest = StartupTest;
using Field = std::array<std::uint8_t, kIpv6Bytes>;

// Builds an expected address in the same 16-byte field a port record uses: ipv4Of picks the part
// that parseDottedQuad writes and the rest stays zero, so a comparison covers the whole field. A
// text that does not parse is reported as a failure but does not stop the test.
Field address(const char* text) {
  Field f{};
  EXPECT_TRUE(parseDottedQuad(text, ipv4Of(f))) << text;
  return f;
}

// An IPv4 NTP server on eth2 (card 0, engine 0, active, locked), with the probe's rows there for
// a case that changes the service, and every VLAN row unused.
void plainServer(testing::FakeNtpEnv& f) {
  set(f, {
             {1057, 0, 0, 0, "0"},        {1047, 0, 0, 0, "2"},
             {1058, 0, 0, 0, "0"},        {1006, 0, 0, 0, "0"},
             {1009, 0, 0, 0, "0"},        {1075, 0, 0, 0, "2"},
             {1011, 0, 0, 0, "1"},        {1094, 0, 0, 0, "192.168.1.11,255.255.255.0,192.168.1.1"},
             {1120, 0, 0, 0, "1"},        {1129, 0, 0, 0, "1"},
             {1127, 0, 0, 0, "10.1.2.3"}, {1128, 0, 0, 0, "-6"},
             {1134, 0, 0, 0, "1"},        {1123, 0, 0, 0, "64"},
             {1122, 0, 0, 0, "0"},        {1121, 0, 0, 0, "0"},
             {2037, 0, 0, 0, "1"},        {115, 0, 0, 0, "0"},
             {1053, 0, 0, 0, "0"},        {2002, 0, 0, 0, "0"},
             {2025, 0, 0, 0, "4"},        {1119, 0, 0, 0, "1"},
             {1126, 0, 0, 0, "20000"},    {1155, 0, 0, 0, "90"},
             {1140, 0, 0, 0, "100"},      {1130, 0, 0, 0, "200"},
         });
  // "0" marks a fixed row as not in use. A case that wants one sets it to "1" here and puts the
  // VLAN's text in the same row of 1095.
  for (int row = 0; row < 16; ++row) {
    f.params.set(1015, 0, 0, row, "0");
  }
  // The last field, 0, makes the scan skip a row. Rows 482 and 483 are filled as well, so a scan
  // that ran past 481 would show up as reads of them.
  for (int row = 0; row < 484; ++row) {
    f.params.set(1135, 0, 0, row, "1,0,0.0.0.0,0.0.0.0,0.0.0.0,0");
  }
  f.net.macs["eth2"] = kEth2Mac;
}

// Row 1075 selects the service: "2" starts a server, "3" a probe, and "5" makes the start return
// -1.
TEST_F(Ipv4StartupTest, ServiceModesGiveTheirReferenceAndProbeState) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    // Outcome of the fake's server lookup: 0 succeeds at the first try, -1 fails all three.
    int resolveResult;
    int result;
    std::function<void(const NtpServiceState&, testing::FakeNtpEnv&)> check;
  };
  const Case cases[] = {
      {"server: GPS, stratum 1, the probe's lines still sent with the flow control on",
       {},
       -1,
       0,
       [](const NtpServiceState& st, testing::FakeNtpEnv& f) {
         EXPECT_EQ(st.ntpMode, kNtpModeServer);
         EXPECT_EQ(st.refId, kRefIdGps);
         EXPECT_EQ(st.stratum, 1);
         // Row 1128 holds -6 in the base rows, yet a server's state keeps 0; the probe case below
         // expects the -6.
         EXPECT_EQ(st.probeInterval, 0);
         EXPECT_EQ(name(st.ports[0]), "eth2");
         EXPECT_EQ(st.ports[0].ipv6Address, address("192.168.1.11"));
         EXPECT_EQ(st.ports[0].netmask, address("255.255.255.0"));
         EXPECT_EQ(st.ports[0].gateway, address("192.168.1.1"));
         EXPECT_EQ(st.ports[0].mac, kEth2Mac);
         EXPECT_EQ(f.probe.lines, (std::vector<std::string>{"M,,,,,,,INFO: Server IP Address 10.1.2.3,\n",
                                                            "M,,,,,,,INFO: Probe IP Address 192.168.1.11,\n"}));
         EXPECT_TRUE(f.probe.take().empty());  // no server looked for
       }},
      {"probe of 10.1.2.3: its address is the reference identifier, stratum 2",
       {{1075, 0, 0, 0, "3"}},
       0,
       0,
       [](const NtpServiceState& st, testing::FakeNtpEnv& f) {
         EXPECT_EQ(st.ntpMode, kNtpModeClient);
         // One byte per octet, first octet highest: 10, 1, 2, 3 become 0x0A, 0x01, 0x02, 0x03.
         EXPECT_EQ(st.refId, 0x0A010203u);
         EXPECT_EQ(st.stratum, 2);
         EXPECT_EQ(st.probeInterval, -6);
         EXPECT_EQ(st.streamCompact, 1);
         EXPECT_EQ(st.ports[0].probeServer, address("10.1.2.3"));
         EXPECT_EQ(f.probe.take(), std::vector<std::string>{"resolveServerMac"});
       }},
      {"probe of a silent server: three tries, each followed by an echo request",
       {{1075, 0, 0, 0, "3"}},
       -1,
       0,
       [](const NtpServiceState& st, testing::FakeNtpEnv& f) {
         // The identifier comes from the configured text, so it is set even though the server did
         // not answer; the start still returns 0.
         EXPECT_EQ(st.refId, 0x0A010203u);
         EXPECT_EQ(f.probe.take(), (std::vector<std::string>{"resolveServerMac", "pingAddress", "resolveServerMac",
                                                             "pingAddress", "resolveServerMac", "pingAddress"}));
       }},
      {"probe of a name: reference identifier 0, nothing looked for",
       {{1075, 0, 0, 0, "3"}, {1127, 0, 0, 0, "ntp.example"}},
       0,
       0,
       [](const NtpServiceState& st, testing::FakeNtpEnv& f) {
         // A text that is not a dotted quad leaves the server field zero, and without an address
         // there is no lookup, even though the fake would have answered.
         EXPECT_EQ(st.refId, 0u);
         EXPECT_EQ(st.ports[0].probeServer, Field{});
         EXPECT_TRUE(f.probe.take().empty());
       }},
      {"probe of a text of 16 characters: refused",
       {{1075, 0, 0, 0, "3"}, {1127, 0, 0, 0, "010.001.002.0003"}},
       0,
       0,
       [](const NtpServiceState& st, testing::FakeNtpEnv& f) {
         EXPECT_EQ(st.refId, 0u);
         EXPECT_EQ(st.ports[0].probeServer, Field{});
         // The reported text is cut to 15 characters, the length of the longest plain dotted quad,
         // so the final 3 is missing. at(0) throws if no line was sent, which fails the test
         // instead of reading past the end.
         EXPECT_EQ(f.probe.lines.at(0), "M,,,,,,,INFO: Server IP Address 010.001.002.000,\n");
       }},
      {"RAWSTATS lines",
       {{1134, 0, 0, 0, "0"}},
       -1,
       0,
       [](const NtpServiceState& st, testing::FakeNtpEnv&) { EXPECT_EQ(st.streamCompact, 0); }},
      {"an unknown service", {{1075, 0, 0, 0, "5"}}, -1, -1, [](const NtpServiceState&, testing::FakeNtpEnv&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeNtpEnv f;
    plainServer(f);
    set(f, c.rows);
    f.probe.resolveResult = c.resolveResult;
    NtpServiceState st;
    EXPECT_EQ(DB_Init(st, f.env), c.result);
    // Called without a test for null, so a case with nothing to check needs an empty lambda; an
    // empty std::function would throw here.
    c.check(st, f);
  }
}

TEST_F(Ipv4StartupTest, ProbeParametersAreReadBeforeTheServiceInEitherMode) {
  testing::FakeNtpEnv f;
  plainServer(f);
  NtpServiceState st;
  ASSERT_EQ(DB_Init(st, f.env), 0);
  std::vector<int> order;
  for (const auto& key : f.params.reads()) {
    const int id = std::get<0>(key);
    // 1075 counts just when a probe parameter has been seen before it, which leaves out any
    // earlier read of the service. Repeated reads are kept, so reading one of these ids twice
    // would also fail the comparison.
    if (id == 1120 || id == 1129 || id == 1127 || id == 1128 || id == 1134 || id == 1123 ||
        (id == 1075 && !order.empty())) {
      order.push_back(id);
    }
  }
  EXPECT_EQ(order, (std::vector<int>{1120, 1129, 1127, 1128, 1134, 1075, 1123}));
  EXPECT_EQ(f.params.readsOf(1152), 0);  // the IPv6 build's server
  EXPECT_EQ(f.params.readsOf(1178), 0);
}

TEST_F(Ipv4StartupTest, VlanRowsAreScannedUpToNonFixedRow481) {
  // Differs from the base server's 192.168.1.x, so finding it in the port record proves that the
  // VLAN row was used. Fixed rows hold "VLAN,priority," and this text; non-fixed rows add a last
  // field that must not be 0.
  const std::string config = "192.168.5.11,255.255.255.0,192.168.5.1";
  const VlanCase cases[] = {
      {"a fixed row in use", {{1015, 0, 0, 3, "1"}, {1095, 0, 0, 3, "100,5," + config}}, true, true, "eth2.100", 5},
      {"a fixed row not in use is not read", {{1095, 0, 0, 3, "100,5," + config}}, true, false, "eth2", 0},
      {"non-fixed row 481", {{1135, 0, 0, 481, "100,7," + config + ",1"}}, true, true, "eth2.100", 7},
      {"non-fixed row 482 is not scanned", {{1135, 0, 0, 482, "100,7," + config + ",1"}}, true, false, "eth2", 0},
      {"non-fixed row 483 is not scanned", {{1135, 0, 0, 483, "100,7," + config + ",1"}}, true, false, "eth2", 0},
      {"a row ending in '0' is skipped", {{1135, 0, 0, 9, "100,7," + config + ",0"}}, true, false, "eth2", 0},
      {"the VLAN interface's MAC when the base has none",
       {{1135, 0, 0, 9, "100,7," + config + ",1"}},
       false,
       true,
       "eth2.100",
       7},
      {"a malformed address",
       {{1135, 0, 0, 9, "100,7,192.168.5.311,255.255.255.0,192.168.5.1,1"}},
       true,
       false,
       "eth2",
       0},
      {"another VLAN", {{1135, 0, 0, 9, "101,7," + config + ",1"}}, true, false, "eth2", 0},
  };
  startEachInVlanMode(cases, plainServer, [](const VlanCase& c, const NtpServiceState& st, testing::FakeNtpEnv& f) {
    const NtpPortRecord& r = st.ports[0];
    if (c.built) {
      EXPECT_EQ(r.ipv6Address, address("192.168.5.11"));
      EXPECT_EQ(r.gateway, address("192.168.5.1"));
    }
    // Held in one variable so that begin and end below belong to the same container.
    const auto reads = f.params.reads();
    for (int row : {482, 483}) {
      EXPECT_EQ(std::count(reads.begin(), reads.end(), testing::TableParams::Key{1135, 0, 0, row}), 0) << row;
    }
  });
}

// A null expectation means the field stays zero. Parsing stores as it goes: without a gateway the
// result is -1, but address and netmask are already in the record. Text after a third comma is
// ignored.
TEST(ParseIpv4Config, FieldsAreStoredUpToTheFirstMalformedOne) {
  struct Case {
    const char* text;
    int result;
    const char* address;
    const char* netmask;
    const char* gateway;
  };
  const Case cases[] = {
      {"192.168.1.11,255.255.255.0,192.168.1.1", 0, "192.168.1.11", "255.255.255.0", "192.168.1.1"},
      {"192.168.1.11,255.255.255.255,192.168.1.1,more", 0, "192.168.1.11", "255.255.255.255", "192.168.1.1"},
      {"192.168.1.11,255.255.255.0", -1, "192.168.1.11", "255.255.255.0", nullptr},
      {"192.168.1.11,255.255.255.0,gateway", -1, "192.168.1.11", "255.255.255.0", nullptr},
      {"0192.168.001.011,255.255.255.0,192.168.1.1", -1, nullptr, nullptr, nullptr},  // 16 characters
      {"", -1, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new record for each text, so a field stored by an earlier case cannot satisfy a later one.
    NtpPortRecord r;
    EXPECT_EQ(parseIpv4Config(c.text, r), c.result);
    EXPECT_EQ(r.ipv6Address, c.address ? address(c.address) : Field{});
    EXPECT_EQ(r.netmask, c.netmask ? address(c.netmask) : Field{});
    EXPECT_EQ(r.gateway, c.gateway ? address(c.gateway) : Field{});
  }
}

TEST(Ipv4Instance, TheSecondNameGivesInstanceOne) {
  // The directory part does not matter, just the name after it.
  EXPECT_EQ(instanceFromProgramName("/usr/bin/ntpsrv41"), 1);
  EXPECT_EQ(instanceFromProgramName("ntpsrv4"), 0);
  // A name this build does not know falls back to instance 0 instead of failing.
  EXPECT_EQ(instanceFromProgramName("ntpsrv61"), 0);
}

}  // namespace
}  // namespace ntp
