/*
 * Drives the IPv6 probe path without a real neighbour table or real waiting: commands go to a
 * recording runner, time comes from a virtual clock, and produced lines land in a vector. The
 * lookup tests script what the ip command prints and count its runs. The answer tests hand
 * datagrams straight to takeAnswer after keepPortAddresses, with no socket. The last two go
 * through portItfInit with process exits caught.
 */
#include "ntp/probe_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/ipv6.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/daemon.h"

namespace ntp {
namespace {

using Address = std::array<std::uint8_t, 16>;
using Mac = std::array<std::uint8_t, 6>;

using kit::ipv6_address;

// Has to equal the argument list of lookupNeighbourMac word for word, because the scripted outputs
// are registered for this command.
const std::vector<std::string> kNeighCommand = {"ip", "-6", "neigh", "show", "dev", "eth2"};
// Holds both possible next hops, so the MAC returned shows which one was chosen. The server's
// entry is STALE, and that still counts as found.
constexpr const char* kTable =
    "fd00::1 lladdr 02:00:00:00:00:01 router REACHABLE\n"
    "fd00::999 lladdr 02:00:00:00:09:99 STALE\n";
constexpr Mac kGatewayMac = {0x02, 0, 0, 0, 0, 0x01};
constexpr Mac kServerMac = {0x02, 0, 0, 0, 0x09, 0x99};

// Each test gets a fresh state, clock and path, so neither a busy flag nor a remembered originate
// passes from one test to the next.
class ProbePathTest : public ::testing::Test {
 protected:
  // The /64 netmask puts fd00::999 on the port's own subnet fd00::/64 and leaves 2001:db8::5 to
  // the gateway.
  ProbePathTest() : scopedClock_(clock_) {
    s_.ntpMode = kNtpModeClient;
    s_.instance = 1;
    s_.probeFlowControl = 1;
    s_.streamCompact = 1;
    s_.probeInterval = 0;
    NtpPortRecord& p = s_.ports[0];
    std::strcpy(p.ifaceName.data(), "eth2");
    p.ipv6Address = ipv6_address("fd00::111");
    p.netmask = ipv6_address("ffff:ffff:ffff:ffff::");
    p.gateway = ipv6_address("fd00::1");
    p.probeServer = ipv6_address("fd00::999");
  }

  // Built on first use, so a test can alter s_ beforehand, and built anew after path_.reset(). The
  // callback stores each record and reports success with 0.
  NtpProbePath& path() {
    if (!path_) {
      path_ = std::make_unique<NtpProbePath>(s_, [this](std::uint8_t channel, std::span<const std::uint8_t> record) {
        sent_.push_back({channel, std::string(record.begin(), record.end())});
        return 0;
      });
    }
    return *path_;
  }
  // Reduces the recorded calls to their arguments and checks on the way that no output went to a
  // file.
  static std::vector<std::vector<std::string>> commands(const plat::RecordingRunner& runner) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner.calls()) {
      EXPECT_TRUE(c.stdout_file.empty()) << "the table is read through a pipe";
      out.push_back(c.argv);
    }
    return out;
  }

  struct Sent {
    std::uint8_t channel;
    std::string record;
  };
  // Declared before scopedClock_, which is constructed from it. Waits move this clock forward, so
  // tests can measure them exactly.
  plat::VirtualClock clock_{true};
  plat::ScopedClock scopedClock_;
  NtpServiceState s_;
  std::vector<Sent> sent_;
  // Declared last and so destroyed first, while the s_ and sent_ that it refers to still exist.
  std::unique_ptr<NtpProbePath> path_;
};

// The same table answers both cases; only the choice of next hop differs, and one run of the
// command is enough for each.
TEST_F(ProbePathTest, NextHopIsTheServerOnLinkElseTheGateway) {
  struct Case {
    const char* destination;
    Mac mac;
  };
  const Case cases[] = {{"fd00::999", kServerMac}, {"2001:db8::5", kGatewayMac}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    plat::RecordingRunner runner;
    plat::ScopedRunner scoped(runner);
    runner.on(kNeighCommand, 0, kTable);
    Mac mac{};
    EXPECT_EQ(path().getNextHopMac(ipv6_address(c.destination), mac), 0);
    EXPECT_EQ(mac, c.mac);
    EXPECT_EQ(commands(runner), std::vector<std::vector<std::string>>{kNeighCommand});
  }
}

// A count of runs and the clock's advance together show both the number of attempts and the wait
// between them.
TEST_F(ProbePathTest, LookupTriesTwiceTwentyMillisecondsApart) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> answers;  // exit status and output, in order
    int result;
    std::size_t runs;
  };
  const Case cases[] = {
      {"found at once", {{0, kTable}}, 0, 1},
      {"found on the second try", {{0, "fd00::2 lladdr 02:00:00:00:00:02 STALE\n"}, {0, kTable}}, 0, 2},
      {"ip failed once", {{1, ""}, {0, kTable}}, 0, 2},
      {"never there", {{0, ""}, {0, ""}}, -1, 2},
      {"a line that is no address ends the lookup", {{0, "Device \"eth2\" does not exist.\n"}}, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::RecordingRunner runner;
    plat::ScopedRunner scoped(runner);
    for (const auto& [status, output] : c.answers) {
      // The final 1 limits an output to one run, so successive reads see the list in order.
      runner.on(kNeighCommand, status, output, {}, 1);
    }
    const std::int64_t before = clock_.now_ns();
    Mac mac{};
    EXPECT_EQ(path().getNextHopMac(ipv6_address("fd00::999"), mac), c.result);
    EXPECT_EQ(runner.calls().size(), c.runs);
    // Two runs have one wait between them, 1 * 20 ms = 20000000 ns. A lookup that ends on its
    // first read does not wait, and no wait follows the second.
    EXPECT_EQ(clock_.now_ns() - before, c.runs == 2 ? 20000000 : 0);
  }
}

TEST_F(ProbePathTest, ResolvingSendsAnEchoAndLooksAgain) {
  struct Case {
    const char* what;
    int tablesWithout;  // lookups that find nothing before the table holds the server
    int result;
    std::size_t runs;
  };
  // Each lookup reads twice. Two empty tables use up the first lookup, so the read after the echo
  // is the third and succeeds; four empty tables use up both lookups. The echo's result is
  // ignored, so the outcome does not depend on whether this machine can send one.
  const Case cases[] = {
      {"known at once", 0, 0, 1},
      {"known after the echo", 2, 0, 3},
      {"never known", 4, -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::RecordingRunner runner;
    plat::ScopedRunner scoped(runner);
    for (int i = 0; i < c.tablesWithout; ++i) {
      runner.on(kNeighCommand, 0, "", {}, 1);
    }
    // Answers every read after the empty ones; in the last case the fourth read ends the search
    // before this table is reached.
    runner.on(kNeighCommand, 0, kTable);
    EXPECT_EQ(path().resolveServerMac(ipv6_address("fd00::999")), c.result);
    EXPECT_EQ(runner.calls().size(), c.runs);
  }
}

// The inner lookup starts from within the outer one's command, on the same thread, while the busy
// flag is set. A blocking lock would hang here; the flag makes the inner call return -1.
TEST_F(ProbePathTest, ASecondLookupWhileOneRunsFailsAtOnce) {
  int inner = 0;
  plat::RecordingRunner runner;
  plat::ScopedRunner scoped(runner);
  runner.on(kNeighCommand, 0, kTable, [&](const auto&) {
    Mac mac{};
    inner = path().getNextHopMac(ipv6_address("fd00::999"), mac);
  });
  Mac mac{};
  EXPECT_EQ(path().getNextHopMac(ipv6_address("fd00::999"), mac), 0);
  EXPECT_EQ(inner, -1);
  // One run: the inner lookup gave up before it started a command.
  EXPECT_EQ(runner.calls().size(), 1u);
  // The flag is cleared again: the next lookup runs.
  EXPECT_EQ(path().getNextHopMac(ipv6_address("fd00::999"), mac), 0);
}

sockaddr_in6 sender(const char* address, std::uint16_t port) {
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  from.sin6_port = htons(port);
  (void)::inet_pton(AF_INET6, address, &from.sin6_addr);
  return from;
}

// Receive and transmit share the originate's second, with fractions 0x10 and 0x20 that are easy to
// recognise in a compact line.
std::vector<std::uint8_t> answerBytes(std::uint32_t originateSeconds, std::uint32_t originateFraction) {
  std::array<std::uint8_t, kNtpAnswerMinBytes> bytes{};
  encodeNtpAnswer({{originateSeconds, originateFraction}, {originateSeconds, 0x10}, {originateSeconds, 0x20}}, bytes);
  return {bytes.begin(), bytes.end()};
}

// The steps run in order on one path, and each depends on which answers were taken before it.
TEST_F(ProbePathTest, AnswerFiltering) {
  // Stores the server address that the senders are compared with.
  ASSERT_EQ(path().keepPortAddresses(), 0);

  const std::uint32_t t = 3913056000u;
  struct Step {
    const char* what;
    std::vector<std::uint8_t> datagram;
    sockaddr_in6 from;
    std::uint32_t rxSeconds;
    bool taken;
  };
  const std::vector<std::uint8_t> first = answerBytes(t, 0x80000000u);
  std::array<std::uint8_t, kNtpAnswerMinBytes> request{};
  // The request carries a newer originate and comes from the right address and port, so its mode
  // alone rejects it. A later step sends an answer with the same originate t + 1 and is taken,
  // which shows that a rejected datagram leaves no trace.
  NtpAnswer client{{t + 1, 0}, {t + 1, 0x10}, {t + 1, 0x20}};
  client.mode = kNtpModeClient;
  encodeNtpAnswer(client, request);
  std::vector<std::uint8_t> longer = answerBytes(t + 2, 0);
  // 48 bytes of answer plus 20 more; the length is a minimum, not an exact size.
  longer.resize(68, 0xEE);  // with a MAC or an extension field after it
  // The older originate t + 0.5625 s is newer than the first answer but behind t + 1, taken one
  // second earlier, so it is dropped. The last step is 102 s behind the newest originate, yet 5 s
  // have passed since the line at 1704067202, so it is accepted as a new start.
  const Step steps[] = {
      {"the first answer", first, sender("fd00::999", 123), 1704067200, true},
      {"the same answer again", first, sender("fd00::999", 123), 1704067200, false},
      {"47 bytes", std::vector<std::uint8_t>(first.begin(), first.end() - 1), sender("fd00::999", 123), 1704067201,
       false},
      {"from another address", answerBytes(t + 1, 0), sender("fd00::998", 123), 1704067201, false},
      {"from another port", answerBytes(t + 1, 0), sender("fd00::999", 1123), 1704067201, false},
      {"a request (mode 3), not an answer",
       {request.begin(), request.end()},
       sender("fd00::999", 123),
       1704067201,
       false},
      {"the next request's answer", answerBytes(t + 1, 0), sender("fd00::999", 123), 1704067201, true},
      {"an older originate", answerBytes(t, 0x90000000u), sender("fd00::999", 123), 1704067202, false},
      {"a longer answer", longer, sender("fd00::999", 123), 1704067202, true},
      {"an older originate after 4 s without a line: the card's clock stepped back", answerBytes(t - 100, 0),
       sender("fd00::999", 123), 1704067207, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Only the records are cleared; the path keeps its memory of earlier answers.
    sent_.clear();
    EXPECT_EQ(path().takeAnswer(step.datagram, step.from, {step.rxSeconds, 0}), step.taken);
    EXPECT_EQ(sent_.size(), step.taken ? 1u : 0u);
  }
}

TEST_F(ProbePathTest, LinesGoToTheProbeChannelOnlyWhileActiveAndFlowing) {
  struct Case {
    const char* what;
    std::uint8_t standby;
    std::uint8_t flow;
    std::uint8_t compact;
    std::uint32_t debug;
    const char* record;  // sent to channel 2 (instance 1), NUL included; null: nothing sent
    const char* printed;
  };
  // Fractions 0x10 and 0x20 are about 3.7 and 7.5 ns; the compact line shows them exactly, the
  // RAWSTATS line as zeros.
  const Case cases[] = {
      {"Compact", 0, 1, 1, 0, "N,E93C7F00,80000000,E93C7F00,00000010,E93C7F00,00000020,65920080,0003D090\n", ""},
      {"RAWSTATS", 0, 1, 0, 0,
       "60310 0.500 fd00::999 fd00::111 1704067200.500000000 1704067200.000000000 1704067200.000000000 "
       "1704067200.250000000\n",
       ""},
      {"standby card", 1, 1, 1, 0, nullptr, ""},
      {"flow control off", 0, 0, 1, 0, nullptr, ""},
      {"debug mode: printed instead", 0, 1, 1, 1, nullptr,
       "N,E93C7F00,80000000,E93C7F00,00000010,E93C7F00,00000020,65920080,0003D090\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_.standby = c.standby;
    s_.probeFlowControl = c.flow;
    s_.streamCompact = c.compact;
    s_.debugMode = c.debug;
    sent_.clear();
    path_.reset();  // each case's answer is the first of its path
    ASSERT_EQ(path().keepPortAddresses(), 0);
    ::testing::internal::CaptureStdout();
    (void)path().takeAnswer(answerBytes(3913056000u, 0x80000000u), sender("fd00::999", 123), {1704067200, 250000});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    if (c.record == nullptr) {
      EXPECT_TRUE(sent_.empty());
    } else {
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(sent_[0].channel, 2);
      // The record is the line plus one NUL byte. Building a string from the literal stops before
      // that byte, so it is appended here.
      EXPECT_EQ(sent_[0].record, std::string(c.record) + '\0');
    }
  }
}

// In server mode portItfInit succeeds before it touches any address or socket, and closing a path
// that was never opened does nothing.
TEST_F(ProbePathTest, ServerModeOpensNothing) {
  s_.ntpMode = kNtpModeServer;
  plat::ScopedExitCatcher exits;
  EXPECT_EQ(path().portItfInit(), 0);
  path().portItfClose();
  EXPECT_TRUE(exits.statuses().empty());
}

// The catcher records the status and lets exit_process return, which is why the -1 behind it can
// be seen. One failure must give exactly one exit.
TEST_F(ProbePathTest, AFailedSocketSetUpEndsTheProcessWith255) {
  plat::ScopedExitCatcher exits;
  EXPECT_EQ(path().portItfInit(), -1);  // fd00::111 is no address of this machine
  EXPECT_EQ(exits.statuses(), std::vector<int>{255});
}

}  // namespace
}  // namespace ntp
