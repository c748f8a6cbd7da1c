// ntpsrv6 as a program: the start-up parameter sets that start it or stop it with its message,
// the idle second instance of bonded ports, the root check, and the shutdown on SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "platform/alarm_store.h"
#include "platform/unix_socket.h"

#include "kit/program.h"
#include "kit/unprivileged.h"
#include "ntpsrv6_fixture.h"

namespace ntpsrv6_test {
namespace {

// The daemon's instance plus 2, as ready() computes it: instance 0 answers requests for 2 and
// listens on /tmp/.ntpsrv42.
constexpr std::uint16_t kPort = 2;

// Each case is a full run of the program: the table goes back to the plain server, the case's rows
// overwrite it, the time status goes into the FPGA model, and only then does the daemon start, so
// it meets these values at start-up.
TEST_F(Ntpsrv6Test, ParameterSetsStartTheDaemonOrStopItWithTheirMessage) {
  // Differs from kVlanConfig where it matters: the last digit is 0 instead of 1. Its case stores
  // it at index 3 of parameter 1193, whereas the VLAN case before it uses index 0.
  const std::string dynamicOff = "100,6,FD000000000000000000000000000222,64,FD000000000000000000000000000010";
  struct Case {
    const char* what;
    std::vector<Row> rows;
    // Status word given to the FPGA model before the start. The cases trace it to the leap answer:
    // 0x100 gives 0x40, 0x200 gives 0x80, and both together give 0.
    std::uint32_t timeStatus;
    // False means the program must end by itself with status 1 and print the abort message.
    bool starts;
    // Runs while the daemon is still up, because the NTP_ calls need its socket. It may be null.
    std::function<void(const std::string& log)> check;
  };
  const Case cases[] = {
      {"server",
       {},
       0,
       true,
       [](const std::string&) {
         std::uint32_t mode = 0;
         std::uint8_t dscp = 0;
         // Starts at a value other than the expected 1, so a call that returns 0 without filling
         // in the stratum fails the test.
         std::uint8_t stratum = 9;
         EXPECT_EQ(NTP_getNTPMode(kPort, &mode), 0);
         EXPECT_EQ(mode, 4u);
         EXPECT_EQ(NTP_getDiffServCodePoint(kPort, &dscp), 0);
         // The answer is the whole traffic class byte, with the code point in its upper six bits:
         // parameter 1121 holds 46, and 46 << 2 is 184.
         EXPECT_EQ(dscp, 184);  // DSCP 46
         EXPECT_EQ(NTP_getStratum(kPort, &stratum), 0);
         EXPECT_EQ(stratum, 1);
       }},
      {"probe",
       {{1075, 0, 0, 0, "3"}, {1120, 0, 0, 0, "0"}},
       0,
       true,
       [](const std::string& log) {
         std::uint32_t mode = 0;
         std::uint8_t enabled = 0;
         EXPECT_EQ(NTP_getNTPMode(kPort, &mode), 0);
         EXPECT_EQ(mode, 3u);
         EXPECT_EQ(NTP_isPortEnabled(kPort, &enabled), 0);
         // This case sets parameter 1120 to "0", yet the get must answer 1 in probe mode.
         EXPECT_EQ(enabled, 1);
         // The address comes from parameter 1152, stored as 32 hex digits and printed here in the
         // short IPv6 form.
         EXPECT_NE(log.find("M,,,,,,,INFO: Server IP Address fd00::999,"), std::string::npos);
       }},
      {"probe on a standby card: no result lines",
       {{1075, 0, 0, 0, "3"}, {1129, 0, 0, 0, "1"}, {1006, 0, 0, 0, "1"}},
       0,
       true,
       [](const std::string& log) { EXPECT_NE(log.find("Probe Flow-Control: Disabled"), std::string::npos); }},
      {"insertion pending",
       {},
       0x100,
       true,
       [](const std::string&) {
         std::uint32_t leap = 0;
         EXPECT_EQ(NTP_getLeapStatus(kPort, &leap), 0);
         EXPECT_EQ(leap, 0x40u);
       }},
      {"deletion pending",
       {},
       0x200,
       true,
       [](const std::string&) {
         std::uint32_t leap = 0;
         EXPECT_EQ(NTP_getLeapStatus(kPort, &leap), 0);
         EXPECT_EQ(leap, 0x80u);
       }},
      {"both leap bits: none",
       {},
       0x300,
       true,
       [](const std::string&) {
         // The expected answer is 0, so the variable starts at 9 to show that the call really
         // wrote it.
         std::uint32_t leap = 9;
         EXPECT_EQ(NTP_getLeapStatus(kPort, &leap), 0);
         EXPECT_EQ(leap, 0u);
       }},
      {"VLAN: the fixed row wins",
       {{1009, 0, 0, 0, "1"},
        {1182, 0, 0, 2, "1"},
        {1183, 0, 0, 2, std::string("100,5,") + kVlanConfig},
        {1193, 0, 0, 0, std::string("100,6,") + kVlanConfig}},
       0,
       true,
       [](const std::string& log) {
         EXPECT_NE(log.find("DB_Init: S_VLAN List: Iface Name: eth2.100"), std::string::npos);
         // The priority tells which row was taken: the 1183 row says "100,5," and the 1193 row
         // "100,6,", with the same addresses after it.
         EXPECT_NE(log.find("DB_Init: S_VLAN List: Iface Vlan Priority: 5"), std::string::npos);
         // This is the MAC the fixture gives eth2. The interface eth2.100 has its own, ending in
         // 66, so the list must report the port's address.
         EXPECT_NE(log.find("DB_Init: S_VLAN List: Iface MAC: 02:11:22:33:44:55"), std::string::npos);
       }},
      {"VLAN: a non-fixed row ending in '0' is skipped, no row matches",
       {{1009, 0, 0, 0, "1"}, {1193, 0, 0, 3, dynamicOff}},
       0,
       true,
       [](const std::string& log) { EXPECT_EQ(log.find("D_VLAN List"), std::string::npos); }},
      {"unknown packet service", {{1075, 0, 0, 0, "1"}}, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed because the table outlives each case. It restores only the rows it lists: row 2 of
    // 1183 from the VLAN case stays, but its 1182 row returns to "0".
    plainServer();
    set(c.rows);
    model_->set_time_status(c.timeStatus);
    ASSERT_TRUE(start());
    if (c.starts) {
      ASSERT_TRUE(ready()) << daemon_.log();
      if (c.check) {
        c.check(daemon_.log());
      }
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.log();
    } else {
      // ended() gives -1 if the program is still running after the wait, so a daemon that wrongly
      // starts fails here too.
      EXPECT_EQ(ended(), 1);
      EXPECT_NE(daemon_.log().find("NTP: Can't initialize pre-parameters, abort"), std::string::npos);
    }
  }
}

// Every request id through the client library against the running program: each answers with
// its status; the sets leave their effect where the gets, the FPGA model and the alarms show it.
TEST_F(Ntpsrv6Test, EveryRequestAgainstTheRunningDaemon) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(ready()) << daemon_.log();
  // Shared by the lambdas below through reference capture: a get writes its answer here and the
  // check of the same case reads it before the next call.
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"1", [&] { return NTP_getDaemonStatus(kPort, &u8); }, 0, [&] { EXPECT_EQ(u8, 0); }},
      {"2 set", [&] { return NTP_enablePort(kPort, 1); }, 0, nullptr},
      {"2 get", [&] { return NTP_isPortEnabled(kPort, &u8); }, 0, [&] { EXPECT_EQ(u8, 1); }},
      {"3", [&] { return NTP_getNTPMode(kPort, &u32); }, 0, [&] { EXPECT_EQ(u32, 4u); }},
      {"4", [&] { return NTP_getStratum(kPort, &u8); }, 0, [&] { EXPECT_EQ(u8, 1); }},
      {"5", [&] { return NTP_setRefMode(kPort, 0); }, 0, nullptr},
      {"6", [&] { return NTP_setTimeSource(kPort, 2); }, 0, nullptr},
      {"7", [&] { return NTP_setSystemMode(kPort, 5); }, 0, nullptr},
      {"7 get", [&] { return NTP_getSystemMode(kPort, &u32); }, 0, [&] { EXPECT_EQ(u32, 5u); }},
      {"8", [&] { return NTP_setTimeValid(kPort, 1); }, 0, nullptr},
      {"9", [&] { return NTP_getOscType(kPort, &u32); }, 0, [&] { EXPECT_EQ(u32, 1u); }},
      {"10", [&] { return NTP_setDiffServCodePoint(kPort, 40); }, 0, nullptr},
      {"11", [&] { return NTP_setTTLValue(kPort, 17); }, 0, nullptr},
      {"11 get", [&] { return NTP_getTTLValue(kPort, &u8); }, 0, [&] { EXPECT_EQ(u8, 17); }},
      {"12 holdover: at least 1", [&] { return NTP_getRootDispersion(kPort, &u32); }, 0, [&] { EXPECT_EQ(u32, 1u); }},
      {"13", [&] { return NTP_getLeapStatus(kPort, &u32); }, 0, [&] { EXPECT_EQ(u32, 0u); }},
      {"14", [&] { return NTP_setLeapEvent(kPort, -1); }, 0, nullptr},
      {"13 after 14", [&] { return NTP_getLeapStatus(kPort, &u32); }, 0, [&] { EXPECT_EQ(u32, 0x80u); }},
      {"15", [&] { return NTP_setMaxRequestsLimit(kPort, 1000); }, 0,
       [&] { EXPECT_EQ(model_->engine_word(plat::fpga::kResponseLimitOffset), 1040u); }},
      {"15 get", [&] { return NTP_getMaxRequestsLimit(kPort, &u32); }, 0, [&] { EXPECT_EQ(u32, 1000u); }},
      {"16", [&] { return NTP_getRequestsLoad(kPort, &u8); }, 0, [&] { EXPECT_EQ(u8, 0); }},
      {"17", [&] { return NTP_setActivePort(kPort, 0); }, 0, nullptr},
      {"18 standby: the engine paused, the client alarms cleared", [&] { return NTP_setCardRedundancy(kPort, 1); }, 0,
       [&] {
         EXPECT_EQ(model_->engine_word(0) & 0x40000000u, 0u);
         std::vector<plat::alarm::Event> events = plat::alarm::events();
         EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const plat::alarm::Event& e) {
           return e.id == 43 && e.instance == 9 && e.state == 0;
         }));
       }},
      {"18 active", [&] { return NTP_setCardRedundancy(kPort, 0); }, 0,
       [&] { EXPECT_EQ(model_->engine_word(0) & 0x40000000u, 0x40000000u); }},
      {"19 refused", [&] { return NTP_setLoadAlarmThreashold(kPort, 5); }, -1, nullptr},
      {"19", [&] { return NTP_setLoadAlarmThreashold(kPort, 80); }, 0, nullptr},
      {"20", [&] { return NTP_printFpgaMemory(kPort); }, 0, nullptr},
  };
  // The order of the cases matters, since one daemon serves them all: "11 get" expects the 17 set
  // just before, and "13 after 14" expects 0x80 where the earlier "13" saw 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    if (c.check) {
      c.check();
    }
  }
  // Raw requests: id 12 answers 14 bytes, id 2 keeps the instance, action 7 is a get, a 6-byte
  // request gets no answer.
  const struct {
    // Byte 1 is the request id, byte 3 the action and byte 9 the instance. The 8-byte request ends
    // before the instance and is still answered.
    std::vector<std::uint8_t> request;
    std::size_t replyBytes;
  } raws[] = {
      {{0, 12, 0, 0, 0, 0, 0, 0, 0, 2}, 14},
      {{0, 2, 0, 0, 0, 0, 0, 0, 0, 3}, 12},
      {{0, 4, 0, 7, 0, 0, 0, 0}, 12},
      {{0, 4, 0, 0, 0, 0}, 0},
  };
  for (const auto& r : raws) {
    plat::UniqueFd fd = plat::unix_connect("/tmp/.ntpsrv42");
    ASSERT_TRUE(fd);
    ASSERT_TRUE(plat::send_all(fd.get(), r.request));
    // Larger than the longest expected reply of 14 bytes, so surplus bytes would show up in the
    // count.
    std::array<std::uint8_t, 32> buf{};
    const ssize_t n = plat::recv_exact(fd.get(), buf, 5000);
    // A negative result counts as 0 bytes, which is what the 6-byte request expects.
    EXPECT_EQ(static_cast<std::size_t>(std::max<ssize_t>(n, 0)), r.replyBytes) << int(r.request[1]);
    if (r.request[1] == 2) {
      EXPECT_EQ(buf[9], 3);  // the instance sent
    }
    // The 6-byte request also has id 4 but gets no reply, so n > 0 keeps its empty buffer out of
    // this check.
    if (r.request[1] == 4 && n > 0) {
      EXPECT_EQ(buf[5], 1);  // status ok: served as a get
    }
  }
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(Ntpsrv6Test, WithoutTheManagementCardsHoldoverTimeTheDaemonStops) {
  // SetUp has already filled the table with a valid server, so this missing row is the only
  // difference from a configuration that starts.
  params_.erase(115, 0, 0, 0);
  ASSERT_TRUE(start());
  EXPECT_EQ(ended(), 1);
  EXPECT_NE(daemon_.log().find("NTP: Can't initialize pre-parameters, abort"), std::string::npos);
}

TEST_F(Ntpsrv6Test, SigtermShutsDownInOrderAndStopsTheEngine) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(ready()) << daemon_.log();
  // Started: transmit and receive on.
  EXPECT_EQ(model_->engine_word(0) & 0x60000000u, 0x60000000u);
  EXPECT_EQ(daemon_.stop(), 0);
  const std::string log = daemon_.log();
  const std::vector<std::string> order = {"Received SIGTERM signal. Exiting....", "Debug: Timer thread finished",
                                          "Debug: Exiting....", "Shutting down the Packet Engine."};
  std::size_t at = 0;
  for (const std::string& line : order) {
    // Each search begins where the previous line was found, so a line printed too early is not
    // found and the order is proved, not just the presence.
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // The model is attached in the test's own process, so its words can still be read after the
  // daemon has ended.
  EXPECT_EQ(model_->engine_word(0) & 0x40000000u, 0u);  // transmit off
}

TEST_F(Ntpsrv6Test, BondedSecondInstanceIdlesUntilSigterm) {
  // Replaces the plain server's "2" and is the only row changed, so the idling follows from this
  // value.
  params_.set(1047, 0, 0, 0, "255");
  // Clears what was counted before the start, so the zero counts checked below belong to this run.
  model_->reset_counts();
  // In the foreground: without -f the idle instance detaches once more.
  ASSERT_TRUE(start("ntpsrv61", "-f"));
  // ready() is no use here, because the idle instance opens no management socket. The first read
  // of the parameter shows that the program has got going.
  ASSERT_TRUE(kit::wait_until([&] { return params_.reads(1047) > 0; }, kReadyMs));
  // It idles, catching SIGTERM (until then the signal ends it at once), and stays up.
  ASSERT_TRUE(kit::wait_until([&] { return daemon_.catches(SIGTERM) || !daemon_.running(); }, kReadyMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(daemon_.running()) << daemon_.log();
  EXPECT_EQ(daemon_.stop(), 0);
  EXPECT_EQ(params_.reads(1057), 0);  // nothing but the bonding parameter read
  for (unsigned req : {3u, 4u, 18u}) {
    EXPECT_EQ(model_->request_count(req), 0u) << req;
  }
  // Instance 1 would use number 3, by the same plus 2 rule that gives instance 0 its .ntpsrv42.
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/tmp/.ntpsrv43"));
}

TEST_F(Ntpsrv6Test, NonRootStopsBeforeAnythingElse) {
  // The test itself must run as root for the fixture's namespaces, so only the program under test
  // is run without privileges.
  const kit::Unprivileged nobody("ntpsrv6");
  std::vector<std::string> argv = nobody.argv();
  argv.push_back("-f");
  const plat::CommandResult r = kit::run_program(argv, {{"CARD_ROOT", root_.path()}});
  EXPECT_EQ(r.exit_code, 1);
  // The bonding parameter is the one even an idle second instance reads, so zero reads show that
  // the root check comes before the configuration.
  EXPECT_EQ(params_.reads(1047), 0);
}

}  // namespace
}  // namespace ntpsrv6_test
