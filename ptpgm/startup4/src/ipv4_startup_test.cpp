/*
 * Drives the IPv4 start-up on a test rig and checks what it leaves behind. A start-up test builds
 * a fresh rig, sets its parameters, then calls PreParam and, where clients or the engine matter,
 * PostParam or PostParam_addClients. Parameters have to be set before PreParam, because that step
 * already reads the profile and the intervals. Results are read back from the rig as parameter
 * read counts, engine calls, injected command lines, reachability probes and raised alarms. The
 * last test needs no rig and tries the value parsers directly.
 */
#include "ptpgm/ipv4_startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ptpgm/testing/ipv4_startup_rig.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

using testing::Ipv4StartupRig;
using T = Ipv4IfaceTable;

TEST(Ipv4Startup, ProfileGivesTheAddressingMode) {
  const struct {
    const char* profile;
    int result;
    std::uint8_t addressing;
    int intervalReads;  // reads of each multicast interval
  } cases[] = {
      {"0", 0, kAddressingUnicast, 0},
      {"1", 0, kAddressingMulticast, 1},
      {"2", 0, kAddressingHybrid, 1},
      {"3", 0, kAddressingUnicast, 0},
      {"6", 0, kAddressingUnicast, 0},
      {"99", 0, kAddressingUnicast, 0},
      {"4", -1, 0, 0},
      {"5", -1, 0, 0},
      {"7", -1, 0, 0},
  };
  // The read counts tell the modes apart: profiles 1 and 2 read each multicast interval exactly
  // once, the unicast ones leave them alone. A refused profile must not read them either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    Ipv4StartupRig r;
    r.params.set(kParamProfile, c.profile);
    // The domain within the telecom profiles' ranges.
    r.params.set(kParamDomain, c.profile == std::string("6") ? "44" : "4");
    ASSERT_EQ(r.startup->PreParam(), c.result);
    EXPECT_EQ(r.params.reads(kParamMcastAnnounceIntv), c.intervalReads);
    EXPECT_EQ(r.params.reads(kParamMcastSyncIntv), c.intervalReads);
    EXPECT_EQ(r.params.reads(kParamMcastDelayIntv), c.intervalReads);
    // A refused profile ends PreParam before the interface configuration is read, so there is no
    // addressing mode to compare; the 0 in those rows is only a filler.
    if (c.result != 0) {
      EXPECT_EQ(r.params.reads(T::kParamIpConfig), 0);
      continue;
    }
    EXPECT_EQ(r.startup->state().addressingMode, c.addressing);
    // This getter takes no object: the mode is shared by the whole process and outlives the rig,
    // so each row has to see its own value written over the previous one.
    EXPECT_EQ(PTP2_ClockItf_T_getAddressingMode(), c.addressing);
    EXPECT_EQ(r.shell.reflectorMode, 0);
    // The intervals are powers of two in seconds: 1 is 2 s, -2 is 0.25 s and -7 is 1/128 s.
    if (c.intervalReads != 0) {
      EXPECT_EQ(PTP2_ClockItf_T_getMcastAnnounceInterval(), 1);
      EXPECT_EQ(PTP2_ClockItf_T_getMcastSyncInterval(), -2);
      EXPECT_EQ(PTP2_ClockItf_T_getMcastDelayRespInterval(), -7);
    }
  }
}

// The engine starts without extended or reflector mode, even where the configuration asks for a
// client limit of the reflector's size; the padded-frame switch is read last.
TEST(Ipv4Startup, EngineStartAndPaddedFrames) {
  Ipv4StartupRig r;
  r.params.set(kParamMaxClients, "1500");
  r.params.set(kParamPaddedFrame, "1");
  ASSERT_EQ(r.startup->PreParam(), 0);
  EXPECT_EQ(r.startup->getJumboPktEnable(), 1);
  // Comparing the whole list shows that PreParam leaves the engine uninitialised; init and start
  // come only with PostParam.
  EXPECT_EQ(r.fake.engine.calls(), (std::vector<std::string>{"updateTemplate 0"}));
  ASSERT_EQ(r.startup->PostParam(), 0);
  const std::vector<std::string> calls = r.fake.engine.calls();
  // Guards the two indexed reads below. More engine calls may follow the start, so only a minimum
  // is asked for.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "init 0 0 0");
  EXPECT_EQ(calls[2], "start 1 0 0 0");
}

// Each row's values are parsed and the lines printed from them; rows that cannot be added still
// get their grants (when their identity parses), rows that do not parse raise their alarm.
TEST(Ipv4Startup, UnicastStaticClients) {
  Ipv4StartupRig r;
  // Written with single digits and capitals on purpose: the injected line shows
  // 00:11:22:ff:fe:00:00:05, so the identity is rebuilt from its parsed bytes and not copied.
  r.staticClient(0, "10.0.0.5", "0:11:22:FF:FE:0:0:5");
  r.staticClient(1, "10.0.0.300", "00:11:22:ff:fe:00:00:01");    // no address
  r.staticClient(2, "10.0.0.7 v 9", "00:11:22:ff:fe:00:00:02");  // extra words
  // Here the identity is what fails to parse, so the row gets no grants at all, while its good
  // address still becomes the alarm value 0x0A000008.
  r.staticClient(3, "10.0.0.8", "00:11:22:ff:fe:00:00:03 r c");  // extra words
  r.staticClient(4, "10.0.0.9", "00:11:22:ff:fe:00:00:04");      // listed already
  r.staticClient(6, "10.0.0.11", "00:11:22:ff:fe:00:00:06");
  // One bad interval costs row 6 its Announce grant and raises the alarm, but the client is still
  // added and keeps its Sync grant at -4 and its Delay_Resp grant.
  r.params.set(kParamUnicastAnnounceIntv, 0, 0, 6, "1 315 d");  // bad interval
  r.params.set(kParamUnicastSyncIntv, 0, 0, 6, "-4");
  r.links.clientsInList = {"10.0.0.9"};
  ASSERT_EQ(r.startup->PreParam(), 0);
  // Drops whatever PreParam raised, so that the alarms compared below come from PostParam alone.
  r.fake.alarms.clear();
  ASSERT_EQ(r.startup->PostParam(), 0);
  // The order is part of the check: first the clients are added, then the grants follow by message
  // type (a, s, d), with the rows ascending inside each type. Row 4 is in the list already, so it
  // has grants but no add line and no alarm.
  EXPECT_EQ(r.injected(), (std::vector<std::string>{
                              "inject s 00:11:22:ff:fe:00:00:05 a 10.0.0.5 v 0 n",
                              "inject s 00:11:22:ff:fe:00:00:06 a 10.0.0.11 v 0 n",
                              "inject u 00:11:22:ff:fe:00:00:05 a s 1 315360000",
                              "inject u 00:11:22:ff:fe:00:00:01 a s 1 315360000",
                              "inject u 00:11:22:ff:fe:00:00:02 a s 1 315360000",
                              "inject u 00:11:22:ff:fe:00:00:04 a s 1 315360000",
                              "inject u 00:11:22:ff:fe:00:00:05 s s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:01 s s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:02 s s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:04 s s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:06 s s -4 315360000",
                              "inject u 00:11:22:ff:fe:00:00:05 d s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:01 d s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:02 d s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:04 d s -3 315360000",
                              "inject u 00:11:22:ff:fe:00:00:06 d s -3 315360000",
                          }));
  // Alarm 43: instance the row, value the address (0 when it does not parse).
  EXPECT_EQ(r.raised(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {2, 0}, {3, 0x0A000008}, {6, 0x0A00000B}}));
  // Only rows that reach the add step are probed, here 0 and 6; the listed row 4 is not probed
  // again.
  EXPECT_EQ(r.links.callsStartingWith("reachable "),
            (std::vector<std::string>{"reachable 1 10.0.0.5 300", "reachable 1 10.0.0.11 300"}));
  EXPECT_EQ(r.startup->state().refreshPending.load(), 1);
}

// The second port's static clients: alarm 43 at instance 10 + row with the address as value.
TEST(Ipv4Startup, UnreachableStaticClientsOnTheSecondPort) {
  Ipv4StartupRig r(1);
  r.params.set(kParamVlanMode, "1");
  r.params.set(T::kParamVlanState, 0, 1, 0, "1");
  r.params.set(T::kParamVlanConfig, 0, 1, 0, "100,3,10.1.0.1,255.255.0.0,10.1.0.254");
  r.staticClient(0, "10.9.8.7", "00:11:22:ff:fe:00:00:00", "300");    // no interface on VLAN 300
  r.staticClient(1, "10.1.0.9", "00:11:22:ff:fe:00:00:01", "100");    // no answer
  r.staticClient(2, "10.1.0.10", "00:11:22:ff:fe:00:00:02", "4095");  // no VLAN id
  // Makes the probe fail, so row 1 is refused although VLAN 100 has an interface.
  r.links.reachableResult = -1;
  ASSERT_EQ(r.startup->PreParam(), 0);
  r.fake.alarms.clear();
  ASSERT_EQ(r.startup->PostParam(), 0);
  EXPECT_EQ(r.raised(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 0x0A090807},
                                                                              {11, 0x0A010009},
                                                                              {12, 0x0A01000A}}));
  EXPECT_TRUE(r.links.callsStartingWith("inject s ").empty());
  // Three rows with three message types each give 9 grants, even though none of the clients could
  // be added.
  EXPECT_EQ(r.links.callsStartingWith("inject u ").size(), 9u);
  // Rows 0 and 2 fail on their VLAN before any probe. Row 1 is probed before its add line would be
  // written, which is why a failed probe leaves no such line.
  EXPECT_EQ(r.links.callsStartingWith("reachable "), (std::vector<std::string>{"reachable 2 10.1.0.9 300"}));
}

TEST(Ipv4Startup, MulticastAndHybridEntries) {
  const struct {
    const char* what;
    const char* profile;
    int flag;
    std::vector<std::string> listed;
    std::vector<std::string> injected;
  } cases[] = {
      {"Multicast",
       "1",
       1,
       {},
       {"inject s 02:11:22:ff:fe:33:44:55 a 224.0.1.129 v 0 n", "inject u 2:11:22:ff:fe:33:44:55 a p",
        "inject u 02:11:22:ff:fe:33:44:55 a s 1 946080000", "inject u 02:11:22:ff:fe:33:44:55 s s -2 946080000",
        "inject u 02:11:22:ff:fe:33:44:55 d s -7 946080000"}},
      {"Multicast with the entry listed",
       "1",
       1,
       {"224.0.1.129"},
       {"inject u 2:11:22:ff:fe:33:44:55 a p", "inject u 02:11:22:ff:fe:33:44:55 a s 1 946080000",
        "inject u 02:11:22:ff:fe:33:44:55 s s -2 946080000", "inject u 02:11:22:ff:fe:33:44:55 d s -7 946080000"}},
      {"Hybrid: its entry has the identity's fifth byte plus one",
       "2",
       1,
       {},
       {"inject s 02:11:22:ff:fe:33:44:55 a 224.0.1.129 v 0 n", "inject u 2:11:22:ff:fe:33:44:55 a p",
        "inject u 02:11:22:ff:fe:33:44:55 a s 1 946080000", "inject u 02:11:22:ff:fe:33:44:55 s s -2 946080000",
        "inject s 02:11:22:ff:ff:33:44:55 a 10.0.0.1 v 0 n", "inject u 02:11:22:ff:ff:33:44:55 d s -7 946080000"}},
      {"Hybrid with its entry listed",
       "2",
       1,
       {"10.0.0.1"},
       {"inject s 02:11:22:ff:fe:33:44:55 a 224.0.1.129 v 0 n", "inject u 2:11:22:ff:fe:33:44:55 a p",
        "inject u 02:11:22:ff:fe:33:44:55 a s 1 946080000", "inject u 02:11:22:ff:fe:33:44:55 s s -2 946080000"}},
      {"Multicast after a role change", "1", 0, {}, {}},
  };
  // A listed group address drops only the add line, and its grants are sent again. A listed Hybrid
  // entry drops both its add line and its Delay_Resp grant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ipv4StartupRig r;
    r.params.set(kParamProfile, c.profile);
    r.staticClient(0, "10.0.0.5", "00:11:22:ff:fe:00:00:05");  // not for these modes
    r.links.clientsInList = c.listed;
    ASSERT_EQ(r.startup->PreParam(), 0);
    // Called directly and not through PostParam, so that the row chooses the flag: 0 injects
    // nothing and leaves refreshPending at 0.
    ASSERT_EQ(r.startup->PostParam_addClients(c.flag), 0);
    EXPECT_EQ(r.injected(), c.injected);
    EXPECT_EQ(r.startup->state().refreshPending.load(), c.flag);
    std::uint8_t timeout = 0;
    EXPECT_NE(PTP2_Api_getAnnounceTimeout(r.api.get(), &timeout), 0);
  }
}

TEST(Ipv4Startup, ParsedValues) {
  std::array<std::uint8_t, 8> id{};
  EXPECT_TRUE(parseClockIdentity("0:1:22:aB:FE:0:ff:9", id));
  EXPECT_EQ(id, (std::array<std::uint8_t, 8>{0, 1, 0x22, 0xAB, 0xFE, 0, 0xFF, 9}));
  // Exactly eight parts of one or two hex digits are accepted; a missing, empty or three-digit
  // part, a blank at either end or a 0x prefix fails the whole text.
  for (const char* bad : {"", "0:1:2:3:4:5:6", "0:1:2:3:4:5:6:7:8", "0:1:2:3:4:5:6:100", "0:1:2:3:4:5:6:7 ",
                          " 0:1:2:3:4:5:6:7", "0:1:2:3::5:6:7", "0x1:1:2:3:4:5:6:7", "g:1:2:3:4:5:6:7"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseClockIdentity(bad, id));
  }
  std::array<std::uint8_t, 4> a{};
  EXPECT_TRUE(parseIpv4("192.168.1.11", a));
  EXPECT_EQ(a, (std::array<std::uint8_t, 4>{192, 168, 1, 11}));
  for (const char* bad : {"", "192.168.1", "192.168.1.256", "192.168.1.11 ", "192.168.1.11 v 4", "::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseIpv4(bad, a));
  }
  long v = 0;
  EXPECT_TRUE(parseNumber("-7", -128, 127, v));
  EXPECT_EQ(v, -7);
  // The upper bound itself is allowed, and so is a leading plus sign.
  EXPECT_TRUE(parseNumber("+4094", 0, 4094, v));
  EXPECT_EQ(v, 4094);
  // 128 is one above the bound of 127. Trailing text fails the number as a whole, so "3x" is not
  // taken as 3.
  for (const char* bad : {"", "-", "128", "1 2", "3x", " 3", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseNumber(bad, -128, 127, v));
  }
}

}  // namespace
}  // namespace ptpgm
