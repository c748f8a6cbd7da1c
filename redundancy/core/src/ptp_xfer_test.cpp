/*
 * Tests the state file transfer from both ends with a fake peer, a recorded tftp and a virtual
 * clock. StandbyCard sets up a card that is ready to request; XferRun runs the real thread loop on
 * it and, inside the clock's sleep hook, turns each request the fake caught into a reply that
 * enters through PeerServer::handle. Cases then compare the seconds of requests and fetches, the
 * counters, the events and the file in place. The active side is tested by handing a request
 * straight to the server.
 */
#include "redundancy/ptp_xfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "kit/stepping_clock.h"
#include "platform/cmd.h"
#include "platform/paths.h"
#include "redundancy/peer.h"
#include "redundancy/statemachine.h"
#include "test_card.h"

namespace hsbd {
namespace {

constexpr std::uint32_t kEth1Ioc = 0xAC10FA29;  // 172.16.250.41, the eth1 address of IOC1

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tftp that writes `content` to the local file it is given (the last argument).
std::function<void(const plat::CommandSpec&)> fetches(std::string content) {
  // content is captured by value because the returned handler outlives this call. argv.back() is
  // the path in the fetch folder, so the file lands where get_ptp_state_file looks for it.
  return [content](const plat::CommandSpec& c) { std::ofstream(c.argv.back(), std::ios::binary) << content; };
}

// A standby card in slot IOC1 below a private card root: redundancy on, the peer present, both
// ports enabled with their grandmaster up; tftp answered by the recording runner.
struct StandbyCard : TestCard {
  kit::ScopedCardRoot root;
  plat::RecordingRunner tftp;
  // Refers to tftp, so it has to be declared after it: members are built in this order and
  // destroyed in reverse, and tftp exists for as long as installed does.
  plat::ScopedRunner installed{tftp};

  StandbyCard() {
    b.set_byte(kState, RD_STBY);
    b.set_byte(kRedundancy, 1);
    b.set_byte(kPeerExists, 1);
    for (std::uint8_t port = 0; port < 2; ++port) {
      b.set_byte(kInterfaceEnable + port, 1);
      b.set_byte(kPtpUp + port, 1);
    }
    // Gives get_ptp_state_file the own address it looks up before anything else; first octet 172
    // and slot 0 make host 42 the peer.
    fake.addresses["eth1"] = kEth1Ioc;
  }
};

// The standby's transfer thread on the virtual clock against a fake peer: each request the
// thread sends is answered (or not) by `answer` before the thread's next second, through the
// server as the peer's reply would arrive. tftp writes `content`, or fails with `tftp_exit`.
struct XferRun {
  StandbyCard& card;
  kit::SteppingClock clock;
  PtpStateXfer xfer{card.h};
  PeerServer server{card.h};
  // Index of the first peer message not yet answered; it lasts across calls of seconds.
  std::size_t seen = 0;
  // Per port: the seconds at which requests were sent and at which tftp ran.
  std::map<int, std::vector<int>> requested;
  std::map<int, std::vector<int>> fetched;
  // The answer to the n-th request (from 0) of a port: a result, or -1 for none.
  std::function<int(int port, int n)> answer = [](int, int) { return kXferReady; };

  explicit XferRun(StandbyCard& c, std::string content = "state", int tftp_exit = 0) : card(c) {
    card.tftp.on({"tftp"}, tftp_exit, {}, [this, content](const plat::CommandSpec& cmd) {
      // argv[6] is the path on the peer, after tftp, the address, -m, binary, -c and get, and it
      // tells the ports apart.
      fetched[cmd.argv[6] == kStateFilePath[0] ? 0 : 1].push_back(now());
      fetches(content)(cmd);
    });
  }
  int now() const { return static_cast<int>(clock.slept_ms() / 1000); }
  bool raised(std::uint8_t port) const { return xfer.event_raised(port); }

  // Called from the clock's sleep hook, when the sleep has already been added: a request sent in
  // second 0 is seen at slept 1000, so one is taken off to get 0. Replies go in here, before the
  // thread's next second.
  void on_second(std::int64_t slept) {
    const auto msgs = card.fake.peer_messages();
    for (; seen < msgs.size(); ++seen) {
      PeerMessage m;
      ASSERT_TRUE(decode_peer_message(msgs[seen], m));
      ASSERT_EQ(m.type, static_cast<std::uint16_t>(PeerType::kXferRequest));
      requested[m.port].push_back(static_cast<int>(slept / 1000) - 1);
      const int result = answer(m.port, static_cast<int>(requested[m.port].size()) - 1);
      // A negative answer plays a peer that stays silent.
      if (result >= 0) {
        std::array<std::uint8_t, kXferMessageSize> reply{};
        encode_peer_message({.type = static_cast<std::uint16_t>(PeerType::kXferReply),
                             .port = m.port,
                             .result = static_cast<std::uint8_t>(result)},
                            reply);
        // Encoded and then decoded like a real reply, so the codec and the per-port atomics take
        // part in the run.
        server.handle(reply);
      }
    }
  }

  // Runs the thread for n more seconds.
  void seconds(int n) {
    plat::set_clock(&clock);
    // n seconds run second() n times: with n = 20 from the start it runs at 0 to 19, and the hook
    // sets stopping when slept reaches 20000.
    const std::int64_t end = clock.slept_ms() + n * 1000;
    clock.on_sleep([&](std::int64_t slept) {
      on_second(slept);
      if (slept >= end) {
        card.h.stopping.store(true);
      }
    });
    // Blocks until the hook has set stopping. run starts again at REQ_PTP0 each time, while
    // failure counts and raised events carry over, as xfer lives on.
    xfer.run();
    // Reset so that seconds can be called again.
    card.h.stopping.store(false);
    plat::set_clock(nullptr);
  }
};

bool has(const kit::LogCapture& log, const std::string& part) {
  for (const std::string& t : log.texts()) {
    if (t.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string joined(const kit::LogCapture& log) {
  std::string out;
  for (const std::string& t : log.texts()) {
    out += t + "\n";
  }
  return out;
}

std::vector<std::string> events(const Calls& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c.rfind("event ", 0) == 0) {
      out.push_back(c);
    }
  }
  return out;
}

// Twenty seconds hold two full cycles of ten. Port 0 is requested at 0, its wait counts 3 down to
// 0 in seconds 1 to 3, port 1 is requested at 4, port 0 is read at 5, and after the wait in
// seconds 6 to 8 port 1 is read at 9.
TEST(PtpStateXfer, CycleRequestsAtZeroAndFourAndEvaluatesAtFiveAndNine) {
  StandbyCard card;
  XferRun run(card, "clients of the active card");
  run.seconds(20);
  EXPECT_EQ(run.requested[0], (std::vector<int>{0, 10}));
  EXPECT_EQ(run.requested[1], (std::vector<int>{4, 14}));
  EXPECT_EQ(run.fetched[0], (std::vector<int>{5, 15}));
  EXPECT_EQ(run.fetched[1], (std::vector<int>{9, 19}));
  // Each file came from the peer of IOC1 and was handed to the port's grandmaster in place.
  for (const plat::CommandSpec& c : card.tftp.calls()) {
    ASSERT_EQ(c.argv.size(), 8u);
    // The eighth argument, the local file, is left out because its folder name is random on each
    // fetch.
    EXPECT_EQ(std::vector<std::string>(c.argv.begin(), c.argv.begin() + 7),
              (std::vector<std::string>{"tftp", "172.16.250.42", "-m", "binary", "-c", "get", c.argv[6]}));
    EXPECT_EQ(c.file_size_limit, kMaxStateFileBytes);
  }
  EXPECT_EQ(read_file(plat::card_path(kStateFilePath[1])), "clients of the active card");
  const Calls calls = card.fake.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "standby 2 /tmp/.ptp0_state_xfer"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "standby 3 /tmp/.ptp1_state_xfer"), 2);
  for (std::uint8_t port = 0; port < 2; ++port) {
    EXPECT_EQ(card.b.word(kXferRequests + 4 * port), 2u);
    EXPECT_EQ(card.b.word(kXferDone + 4 * port), 2u);
    EXPECT_EQ(card.b.word(kXferFailed + 4 * port), 0u);
  }
  // No fetch folder is left behind.
  for (const auto& e : std::filesystem::directory_iterator(card.root.path() + "/tmp")) {
    // rfind with start 0 matches at the beginning alone, so npos means that the name doesn't start
    // with the prefix.
    EXPECT_EQ(e.path().filename().string().rfind(".hsbd_xfer", 0), std::string::npos) << e.path();
  }
}

// The raise is expected once, at the fourth failure, and not again. In the recovery rows four
// failures leave the count at 4: three successes bring it to 1 with the event still up, and a
// fourth to 0, which clears it.
TEST(PtpStateXfer, OutcomesCountAndRaiseTheEventAtTheFourthFailureInARow) {
  // One port takes part; its counters, its event (67/2 for port 0, 67/3 for port 1).
  struct Case {
    const char* what;
    std::uint8_t port;
    std::function<int(int port, int n)> answer;
    int tftp_exit;
    int cycles;
    std::uint32_t ok, fail;
    bool raised;
    int fetches;
  };
  const auto none = [](int, int) { return -1; };
  const Case cases[] = {
      {"result 2 is neither", 0, [](int, int) { return kXferNone; }, 0, 5, 0, 0, false, 0},
      {"the peer never answers", 0, none, 0, 3, 0, 3, false, 0},
      {"... the fourth cycle raises 67/2", 0, none, 0, 4, 0, 4, true, 0},
      {"... and 67/3 for port 1", 1, none, 0, 4, 0, 4, true, 0},
      {"refused by the active grandmaster", 0, [](int, int) { return kXferRefused; }, 0, 4, 0, 4, true, 0},
      {"the fetch fails", 0, [](int, int) { return kXferReady; }, 1, 4, 0, 4, true, 4},
      // Four failures, then successes: each lowers the count by one, the fourth clears the event.
      {"three successes after four failures", 0, [](int, int n) { return n < 4 ? -1 : kXferReady; }, 0, 7, 3, 4, true,
       3},
      {"four successes after four failures", 0, [](int, int n) { return n < 4 ? -1 : kXferReady; }, 0, 8, 4, 4, false,
       4},
      {"... on port 1", 1, [](int, int n) { return n < 4 ? -1 : kXferReady; }, 0, 8, 4, 4, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandbyCard card;
    // Takes the other port out: for port 0 this clears kPtpUp + 1, for port 1 kPtpUp + 0.
    card.b.set_byte(kPtpUp + 1 - c.port, 0);
    XferRun run(card, "state", c.tftp_exit);
    run.answer = c.answer;
    kit::LogCapture log;
    // Port 1 alone: a cycle of 8 s, port 0's evaluation and wait passing at once.
    run.seconds((c.port == 0 ? 10 : 8) * c.cycles);
    EXPECT_EQ(run.requested[c.port].size(), static_cast<std::size_t>(c.cycles));
    EXPECT_TRUE(run.requested[1 - c.port].empty());
    EXPECT_EQ(card.b.word(kXferDone + 4 * c.port), c.ok);
    EXPECT_EQ(card.b.word(kXferFailed + 4 * c.port), c.fail);
    EXPECT_EQ(run.raised(c.port), c.raised);
    EXPECT_EQ(static_cast<int>(card.tftp.calls().size()), c.fetches);
    const std::string event = "event 67/" + std::to_string(2 + c.port);
    // The whole list is compared, so an event sent twice would fail as well.
    std::vector<std::string> expected_events;
    if (c.fail >= 4) {
      expected_events.push_back(event + " 1");
    }
    if (c.fail >= 4 && !c.raised) {
      expected_events.push_back(event + " 0");
    }
    EXPECT_EQ(events(card.fake.calls()), expected_events);
    if (c.tftp_exit != 0) {
      EXPECT_TRUE(has(log, "tftp 172.16.250.42 -m binary -c get /tmp/.ptp0_state_xfer")) << joined(log);
      EXPECT_TRUE(has(log, "failed, status= 1"));
      // A failed fetch returns before the rename, so nothing appears at the final path.
      EXPECT_FALSE(std::filesystem::exists(plat::card_path(kStateFilePath[0])));
    }
  }
}

// Ten seconds make one full cycle. Port 1 is enabled and up here, yet bonding alone keeps it out,
// and the file goes to the grandmaster as instance 255 rather than 2.
TEST(PtpStateXfer, BondedPortsTransferPortZeroAsInstance255) {
  StandbyCard card;
  card.b.set_byte(kBonding, 1);
  card.b.set_byte(kInterfaceEnable, 0);  // bonded, port 0 takes part whatever its own setting
  XferRun run(card);
  run.seconds(10);
  EXPECT_EQ(run.requested[0], (std::vector<int>{0}));
  EXPECT_TRUE(run.requested[1].empty());
  EXPECT_EQ(run.fetched[0], (std::vector<int>{5}));
  const Calls calls = card.fake.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "standby 255 /tmp/.ptp0_state_xfer"), calls.end());
}

// Each of the five rows without requests changes one value of the first row, so the conditions in
// second are tested one at a time.
TEST(PtpStateXfer, RunsOnlyOnAStandbyCardWithItsPeerAndPausesForARolePush) {
  struct Case {
    const char* what;
    std::uint8_t state, redundancy, peer;
    int pending;
    bool requests;
  };
  const Case cases[] = {
      {"standby", RD_STBY, 1, 1, 0, true},
      {"standby ready", RD_STBY_READY, 1, 1, 0, true},
      {"active", RD_ACT_READY, 1, 1, 0, false},
      {"starting", RD_INIT, 1, 1, 0, false},
      {"redundancy off", RD_STBY, 0, 1, 0, false},
      {"no peer", RD_STBY, 1, 0, 0, false},
      {"role push pending", RD_STBY, 1, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandbyCard card;
    card.b.set_byte(kState, c.state);
    card.b.set_byte(kRedundancy, c.redundancy);
    card.b.set_byte(kPeerExists, c.peer);
    card.h.push_pending.store(c.pending);
    XferRun run(card);
    // Seconds 0, 1 and 2: the request sets countdown_ to 3 and two steps bring it to 1, so the
    // state is still WAIT_PTP0. A fourth second would move it to REQ_PTP1.
    run.seconds(3);
    EXPECT_EQ(!run.requested[0].empty(), c.requests);
    // A pending push holds the step where it is; leaving standby starts over at step 0.
    EXPECT_EQ(card.b.byte(kXferState), c.requests ? RD_PTP_XFER_WAIT_PTP0 : RD_PTP_XFER_REQ_PTP0);
  }

  // Leaving standby clears a raised event.
  StandbyCard card;
  card.b.set_byte(kPtpUp + 1, 0);
  XferRun run(card);
  run.answer = [](int, int) { return -1; };
  // Four cycles of ten seconds, each without a reply, give the four failures that raise the event.
  run.seconds(40);
  ASSERT_TRUE(run.raised(0));
  card.fake.take_calls();
  card.b.set_byte(kState, RD_ACT_START);
  // One pass is enough, as second clears both events at once; port 1 was never raised, so it sends
  // nothing.
  run.seconds(1);
  EXPECT_FALSE(run.raised(0));
  EXPECT_EQ(events(card.fake.calls()), (std::vector<std::string>{"event 67/2 0"}));
}

// The joined string checks which calls were made and in what order. Rows with a successful
// hand-over end at active, since no reply is sent from here, while the others end in a reply:
// result 2 for nothing to give, 1 for a refusal.
TEST(PtpStateXfer, ActiveCardAnswersARequest) {
  struct Case {
    const char* what;
    std::uint8_t state, bonding, enable, ptp_up;
    int enabled_rc;
    std::uint8_t enabled;
    int active_rc;
    std::uint8_t port;
    std::string calls;  // PTP calls and the reply ("peer 2/4 <hex>"), in order
  };
  const std::string reply1 = "peer 2/4 00010002000000000001";
  const std::string reply2 = "peer 2/4 00010002000000000002";
  const Case cases[] = {
      {"starting", RD_ACT_START, 0, 1, 1, 0, 1, 0, 0, reply2},
      {"starting, ready", RD_ACT_START_READY, 0, 1, 1, 0, 1, 0, 0, reply2},
      {"warm-up", RD_ACT_WARMUP, 0, 1, 1, 0, 1, 0, 0, "enabled? 2; active 2 /tmp/.ptp0_state_xfer"},
      {"ready, port 1", RD_ACT_READY, 0, 1, 1, 0, 1, 0, 1, "enabled? 3; active 3 /tmp/.ptp1_state_xfer"},
      {"grandmaster not running", RD_ACT_READY, 0, 1, 0, 0, 1, 0, 0, reply2},
      {"port disabled", RD_ACT_READY, 0, 0, 1, 0, 1, 0, 0, reply2},
      {"port not enabled in the grandmaster", RD_ACT_READY, 0, 1, 1, 0, 0, 0, 0, "enabled? 2; " + reply2},
      {"grandmaster does not answer", RD_ACT_READY, 0, 1, 1, -1, 1, 0, 0, "enabled? 2; " + reply2},
      {"grandmaster refuses the file", RD_ACT_READY, 0, 1, 1, 0, 1, -1, 0,
       "enabled? 2; active 2 /tmp/.ptp0_state_xfer; " + reply1},
      {"bonded", RD_ACT_READY, 1, 0, 1, 0, 1, 0, 0, "enabled? 255; active 255 /tmp/.ptp0_state_xfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCard card;
    card.b.set_byte(kState, c.state);
    card.b.set_byte(kPeerExists, 1);
    card.b.set_byte(kBonding, c.bonding);
    card.b.set_byte(kInterfaceEnable + c.port, c.enable);
    card.b.set_byte(kPtpUp + c.port, c.ptp_up);
    card.b.set_byte(kPtpStateReady + c.port, 1);  // left from an earlier request
    // The row with -1 also has answer 1, which shows that the answer counts only when the call
    // returned 0.
    card.fake.port_enabled_result = c.enabled_rc;
    card.fake.port_enabled_answer = c.enabled;
    card.fake.active_result = c.active_rc;
    kit::LogCapture log;
    std::array<std::uint8_t, kXferMessageSize> request{};
    encode_peer_message({.type = static_cast<std::uint16_t>(PeerType::kXferRequest), .port = c.port}, request);
    PeerServer(card.h).handle(request);
    std::string got;
    for (const std::string& call : card.fake.calls()) {
      got += (got.empty() ? "" : "; ") + call;
    }
    EXPECT_EQ(got, c.calls);
    EXPECT_EQ(card.b.byte(kPtpStateReady + c.port), 0);
    EXPECT_EQ(card.b.word(kXferReceived + 4 * c.port), 1u);
    EXPECT_EQ(has(log, "PTP_activeCardRedundancyEvent failed (-1)"), c.active_rc != 0);
  }
}

// The row with first octet 127 falls to the 192.168 default, and its slot 1 gives host 41.
TEST(PtpStateXfer, PeerAddressFromTheInterCardAddressAndTheSlot) {
  struct Case {
    std::uint32_t eth1;
    int own_slot;
    const char* peer;
  };
  const Case cases[] = {
      {0xAC10FA29, 0, "172.16.250.42"},  // 172.16.250.41 in IOC1
      {0xAC10FA2A, 1, "172.16.250.41"},  // 172.16.250.42 in IOC2
      {0x0A00FA29, 0, "10.0.250.42"},    {0x0A00FA2A, 1, "10.0.250.41"},
      {0xC0A8FA29, 0, "192.168.250.42"}, {0x7F000001, 1, "192.168.250.41"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_xfer_address(c.eth1, c.own_slot), c.peer);
  }
}

// The failing rows stop get_ptp_state_file at different points: address, exit status, output, size
// and the grandmaster's answer. handed is true for the refusal row, because the file is already in
// place and offered when the grandmaster returns 3.
TEST(PtpStateXfer, FetchHandsOnOnlyAWholeFileFromThePeer) {
  struct Case {
    const char* what;
    bool eth1;
    int tftp_exit;
    std::string said;  // tftp's output
    std::string content;
    int standby_rc;
    int rc;
    bool handed;
    const char* log;
  };
  // Exactly the limit, which is already refused; a file must be smaller.
  const std::string too_large(kMaxStateFileBytes, 'x');
  const Case cases[] = {
      {"whole file", true, 0, "", "state", 0, 0, true, nullptr},
      {"no eth1 address", false, 0, "", "state", 0, -1, false, nullptr},
      {"tftp fails", true, 1, "", "half", 0, -1, false, "failed, status= 1"},
      // tftp-hpa ends with status 0 on a refused or timed-out transfer, leaving what it got.
      {"tftp reports an error", true, 0, "Error code 1: File not found\n", "", 0, -1, false,
       "failed, status= 0: Error code 1: File not found"},
      {"tftp times out", true, 0, "Transfer timed out.\n", "part", 0, -1, false,
       "failed, status= 0: Transfer timed out."},
      {"nothing fetched", true, 0, "", "", 0, -1, false, "fetched no state file (0 bytes)"},
      {"larger than a state file", true, 0, "", too_large, 0, -1, false, "fetched no state file"},
      {"grandmaster refuses it", true, 0, "", "state", 3, -1, true,
       "PTP_standbyCardRedundancyEvent, gmbase=0, failed (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandbyCard card;
    if (!c.eth1) {
      card.fake.addresses.clear();
    }
    card.fake.standby_result = c.standby_rc;
    // The handler offers content in failing rows too, half with status 1 and part after a timeout,
    // so leftovers of a broken transfer are covered.
    card.tftp.on({"tftp"}, c.tftp_exit, c.said, fetches(c.content));
    // What an earlier transfer (or anyone else) left at the file's place is a link to another
    // file: the fetch replaces the link and never writes through it.
    const std::string victim = card.root.path() + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), plat::card_path(kStateFilePath[0]).c_str()), 0);
    kit::LogCapture log;
    EXPECT_EQ(get_ptp_state_file(card.h, 0), c.rc);
    const Calls calls = card.fake.calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "standby 2 /tmp/.ptp0_state_xfer") != calls.end(), c.handed);
    if (c.handed) {
      struct stat st {};
      // lstat, because stat would follow a link left in place and report the victim as a regular
      // file.
      ASSERT_EQ(::lstat(plat::card_path(kStateFilePath[0]).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(plat::card_path(kStateFilePath[0])), c.content);
    }
    // Holds in each row, handed on or not: neither the fetch nor the rename goes through the link.
    EXPECT_EQ(read_file(victim), "keep");
    if (c.log != nullptr) {
      EXPECT_TRUE(has(log, c.log)) << joined(log);
    }
    EXPECT_EQ(card.tftp.calls().size(), c.eth1 ? 1u : 0u);
    std::size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(card.root.path() + "/tmp")) {
      left += e.path().filename().string().rfind(".hsbd_xfer", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(left, 0u);
  }
}

}  // namespace
}  // namespace hsbd
