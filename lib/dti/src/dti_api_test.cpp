/*
 * Checks the client calls against a fake daemon, byte for byte on the wire and value by value in
 * the results. One table of calls, each with its expected request and sample answer, is run three
 * times: with the daemon answering, with the no-run flag file present, and with no daemon at all.
 * Results land in a struct filled with a pattern beforehand, so a value that was written, zeroed
 * or left alone can be told apart. The remaining tests replace the daemon with a bare listener or
 * a socket pair, or switch on the global trace flags. Answers must be registered before the call
 * that needs them.
 */
#include "dti/dti_api.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dti_test_util.h"
#include "fakes/fake_dtisrv.h"
#include "kit/wait.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

using dtitest::Bytes;
using dtitest::hex;
using dtitest::LogCapture;

// The out values of the calls, preset to a pattern before each call.
struct Outs {
  // Both words start at zero, which is also a legal result, so a test has to scramble them before
  // the call for the check to mean anything.
  std::uint32_t word = 0;
  std::uint32_t word2 = 0;
  std::uint8_t byte = 0;
  // Sized for the largest answer, the whole configuration image. Shorter answers fill only the
  // front, and the pattern behind them reveals a write past the answer's length.
  std::array<std::uint8_t, DTI_CFG_IMAGE_SIZE> raw{};

  // The pattern is neither 0, 255 nor all ones, the values the library itself stores on failure,
  // so an untouched output cannot be mistaken for one of those.
  void scramble() {
    word = 0xA5A5A5A5;
    word2 = 0xA5A5A5A5;
    byte = 0xA5;
    raw.fill(0xA5);
  }
};

// Names the member of Outs that a call writes, so the no-run test knows where to look for zeros.
// Rows that only send keep none.
enum class Out { none, word, word_pair, byte, raw };

// One row of the call table. The first four bytes of wire double as the command number, which the
// tests extract with command_of to register answers and to recognise the debug requests.
struct Case {
  const char* name;
  std::function<int(Outs&)> call;
  Bytes wire;                  // the request as the daemon receives it
  std::optional<Bytes> reply;  // what the daemon answers (gets only)
  Out out = Out::none;
  std::function<void(const Outs&)> check = nullptr;  // the decoded answer
};

// The values wrap at 256: index 0 gives 1, index 1 gives 8, index 36 gives 253 and index 37 gives
// 4. Since 7 is odd, no value repeats within 256 bytes, so a shifted or missing byte changes the
// comparison.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return b;
}

// Every call of the library with its request bytes and, for gets, an answer and its decoding.
std::vector<Case> all_calls() {
  // Captured by value in the get_debug row, because that check runs after this function has
  // returned and its locals are gone.
  const Bytes image = counting(DTI_CFG_IMAGE_SIZE);
  return {
      {"set_shelfid", [](Outs&) { return dti_set_shelfid(0x01020304); }, hex("00000000 01020304")},
      {"set_input_state", [](Outs&) { return dti_set_input_state(1, 0x101); }, hex("00000001 01 01 0000")},
      {"get_input_status", [](Outs& o) { return dti_get_input_status(1, &o.word); }, hex("00000002 01 00 0000"),
       hex("80000001"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 0x80000001u); }},
      {"set_output_state", [](Outs&) { return dti_set_output_state(0, 1); }, hex("00000003 00 01 0000")},
      {"get_output_status", [](Outs& o) { return dti_get_output_status(0, &o.word); }, hex("00000004 00 00 0000"),
       hex("00000002"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 2u); }},
      {"set_tod_message_mode", [](Outs&) { return dti_set_tod_message_mode(1); }, hex("00000005 01 00 0000")},
      {"set_root_priority", [](Outs&) { return dti_set_root_priority(1, 127); }, hex("00000006 01 7f 0000")},
      {"set_tod", [](Outs&) { return dti_set_tod(2); }, hex("00000007 00000002")},
      {"set_clock_type", [](Outs&) { return dti_set_clock_type(3); }, hex("00000008 00000003")},
      {"set_clock_loop_status", [](Outs&) { return dti_set_clock_loop_status(5); }, hex("00000009 00000005")},
      {"set_dti_ipv4", [](Outs&) { return dti_set_dti_ipv4(0xC0A8FA0B); }, hex("0000000a c0a8fa0b")},
      {"get_active_input", [](Outs& o) { return dti_get_active_input(&o.byte); }, hex("0000000b"), hex("01"), Out::byte,
       [](const Outs& o) { EXPECT_EQ(o.byte, 1); }},
      {"get_root_server_info", [](Outs& o) { return dti_get_root_server_info(0, o.raw.data()); },
       hex("0000000c 00 00 0000"), counting(12), Out::raw,
       [](const Outs& o) {
         EXPECT_EQ(Bytes(o.raw.begin(), o.raw.begin() + 12), counting(12));
         EXPECT_EQ(o.raw[12], 0xA5);  // nothing past the 12 bytes
       }},
      {"get_upstream_server_status", [](Outs& o) { return dti_get_upstream_server_status(1, o.raw.data()); },
       hex("0000000d 01 00 0000"), hex("abcd"), Out::raw,
       [](const Outs& o) { EXPECT_EQ(Bytes(o.raw.begin(), o.raw.begin() + 3), hex("abcd a5")); }},
      {"get_cable_delay", [](Outs& o) { return dti_get_cable_delay(0, &o.word); }, hex("0000000e 00 00 0000"),
       hex("00001234"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 0x1234u); }},
      {"get_input_led_color", [](Outs& o) { return dti_get_input_led_color(1, &o.word); }, hex("0000000f 01 00 0000"),
       hex("00000003"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 3u); }},
      {"get_output_led_color", [](Outs& o) { return dti_get_output_led_color(0, &o.word); }, hex("00000010 00 00 0000"),
       hex("00000001"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 1u); }},
      {"get_ref_led_color", [](Outs& o) { return dti_get_ref_led_color(&o.word); }, hex("00000011"), hex("00000002"),
       Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 2u); }},
      {"get_debug", [](Outs& o) { return dti_get_debug(o.raw.data()); }, hex("00000012"), image, Out::raw,
       [image](const Outs& o) { EXPECT_EQ(Bytes(o.raw.begin(), o.raw.end()), image); }},
      {"set_sebug",
       [](Outs&) {
         // The request is the command word followed by the record's nine words, 40 bytes in all.
         // The 0x99 in the last element proves that the record is sent to its end.
         DtiApiDebugRecord rec{7, 0x11223344, {0, 0, 0, 0, 0, 0, 0x99}};
         return dti_set_sebug(&rec);
       },
       hex("00000013 00000007 11223344 00000000 00000000 00000000 00000000 00000000 00000000 00000099")},
      {"get_input_link_status_ex", [](Outs& o) { return dti_get_input_link_status_ex(1, &o.word, &o.word2); },
       hex("00000014 00000001 00000000 00000000"), hex("00000000 00000000 00000002 00000001"), Out::word_pair,
       [](const Outs& o) {
         // Only the last two words of the 16-byte answer are handed out: the third goes to word
         // and the fourth to word2. The row below fills the first two with 11111111 and 22222222
         // to show that they are skipped.
         EXPECT_EQ(o.word, 2u);
         EXPECT_EQ(o.word2, 1u);
       }},
      {"get_input_link_status", [](Outs& o) { return dti_get_input_link_status(0, &o.word); },
       hex("00000014 00000000 00000000 00000000"), hex("11111111 22222222 00000001 00000003"), Out::word,
       [](const Outs& o) { EXPECT_EQ(o.word, 1u); }},
      {"get_output_link_status", [](Outs& o) { return dti_get_output_link_status(1, &o.word); },
       hex("00000015 01 00 0000"), hex("00000002"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 2u); }},
      {"set_jamsync", [](Outs&) { return dti_set_jamsync(1); }, hex("00000016 00000001")},
      {"set_leapseconds", [](Outs&) { return dti_set_leapseconds(18); }, hex("00000017 00000012")},
      {"set_gpssec", [](Outs&) { return dti_set_gpssec(0x4D3C2B1A); }, hex("00000018 4d3c2b1a")},
      {"get_daemon_status", [](Outs& o) { return dti_get_daemon_status(&o.word); }, hex("00000019"), hex("00000001"),
       Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 1u); }},
      {"set_hop_count", [](Outs&) { return dti_set_hop_count(1, 0xFFFF); }, hex("0000001a 01 000000 0000ffff")},
      {"get_fpga_status_ex", [](Outs& o) { return dti_get_fpga_status_ex(3, &o.word); }, hex("0000001b 00000003"),
       hex("deadbeef"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 0xDEADBEEFu); }},
      {"get_fpga_status", [](Outs& o) { return dti_get_fpga_status(&o.word); }, hex("0000001b 00000000"),
       hex("00000010"), Out::word, [](const Outs& o) { EXPECT_EQ(o.word, 0x10u); }},
      {"set_triggertime", [](Outs&) { return dti_set_triggertime(0x10); }, hex("0000001c 00000010")},
      {"set_foreground", [](Outs&) { return dti_set_foreground(1); }, hex("0000001d 00000001")},
      {"set_curr_act_ref", [](Outs&) { return dti_set_curr_act_ref(-1); }, hex("0000001e ffffffff")},
      {"get_tod", [](Outs& o) { return dti_get_tod(&o.word); }, hex("0000001f 00000000"), hex("00000001"), Out::word,
       [](const Outs& o) { EXPECT_EQ(o.word, 1u); }},
      {"set_inpsel_timingloop_value", [](Outs&) { return dti_set_inpsel_timingloop_value(30); },
       hex("00000020 0000001e")},
      {"send_api_request_cmd_only", [](Outs& o) { return dti_send_api_request_cmd_only(25, o.raw.data(), 4); },
       hex("00000019"), hex("00000001"), Out::raw,
       [](const Outs& o) { EXPECT_EQ(Bytes(o.raw.begin(), o.raw.begin() + 5), hex("00000001 a5")); }},
  };
}

// Reads the big-endian command word, so 00 00 00 14 gives 20. The request must hold at least four
// bytes; the shortest rows in the table have exactly four.
std::uint32_t command_of(const Bytes& wire) {
  return (std::uint32_t{wire[0]} << 24) | (std::uint32_t{wire[1]} << 16) | (std::uint32_t{wire[2]} << 8) | wire[3];
}

class DtiApiTest : public dtitest::CardRootTest {
 protected:
  // The trace flags are globals of the library. Left set by one test, they would add trace lines
  // to the log that a later test compares exactly. The stop also runs after tests that never
  // started the daemon.
  void TearDown() override {
    daemon_.stop();
    g_dtiapi_dbg_flag = 0;
    g_dtiapi_dbg_fg = 0;
  }

  // The stream is a temporary, so the file is written and closed before this returns and the next
  // call already finds it.
  void create_no_run_flag() { std::ofstream(plat::card_path("/tmp/dtisrv_api_norun")).put('\n'); }

  // Not started by the fixture: a test that wants an absent daemon simply leaves out start().
  fakes::FakeDtiDaemon daemon_;
};

// One daemon serves the whole table and its request list keeps growing, so n counts the calls made
// so far and the newest request is the one to compare.
TEST_F(DtiApiTest, EveryCallSendsItsRequestAndDecodesItsReply) {
  ASSERT_TRUE(daemon_.start());
  std::size_t n = 0;
  for (const Case& c : all_calls()) {
    SCOPED_TRACE(c.name);
    // Registered right before its own call because some rows share a command number but expect
    // different answers, such as the two input link status rows with 0x14.
    if (c.reply) {
      daemon_.set_reply(command_of(c.wire), *c.reply);
    }
    Outs outs;
    outs.scramble();
    EXPECT_EQ(c.call(outs), 0);
    // A set has no answer to wait for, so it can return before the daemon has recorded the
    // request. Without this wait, back() could still be the previous row's request.
    ASSERT_TRUE(daemon_.wait_for_requests(++n));
    EXPECT_EQ(daemon_.requests().back(), c.wire);
    if (c.check) {
      c.check(outs);
    }
  }
}

// While the flag file exists only the debug requests reach the daemon; every other call
// fails at once and hands out zeros.
TEST_F(DtiApiTest, NoRunFlagRefusesAllButTheDebugRequests) {
  // The daemon is running here, so a result of -1 comes from the flag file and not from a failed
  // connection.
  ASSERT_TRUE(daemon_.start());
  create_no_run_flag();
  std::vector<Bytes> reached;
  for (const Case& c : all_calls()) {
    SCOPED_TRACE(c.name);
    const std::uint32_t cmd = command_of(c.wire);
    // The command number decides, not the row's name, so this is the same distinction the wire
    // shows.
    const bool debug = cmd == DTISRV_API_ID_GET_DEBUG || cmd == DTISRV_API_ID_SET_DEBUG;
    Outs outs;
    outs.scramble();
    EXPECT_EQ(c.call(outs), debug ? 0 : -1);
    if (debug) {
      reached.push_back(c.wire);
      continue;
    }
    // Zeros are expected even from calls that store something else when the daemon is absent: the
    // active input is 0 here but 255 in the AbsentDaemon test.
    switch (c.out) {
      case Out::word:
        EXPECT_EQ(outs.word, 0u);
        break;
      case Out::word_pair:
        EXPECT_EQ(outs.word, 0u);
        EXPECT_EQ(outs.word2, 0u);
        break;
      case Out::byte:
        EXPECT_EQ(outs.byte, 0);
        break;
      // Only the first byte is compared, since the length of the answer differs between the raw
      // rows.
      case Out::raw:
        EXPECT_EQ(outs.raw[0], 0);
        break;
      case Out::none:
        break;
    }
  }
  ASSERT_TRUE(daemon_.wait_for_requests(reached.size()));
  // One more request after removing the flag proves nothing else was queued before it.
  std::remove(plat::card_path("/tmp/dtisrv_api_norun").c_str());
  // This must come after the flag is removed, as it would be refused otherwise. It acts as an end
  // marker in the daemon's request list.
  EXPECT_EQ(dti_set_tod(1), 0);
  reached.push_back(hex("00000007 00000001"));
  ASSERT_TRUE(daemon_.wait_for_requests(reached.size()));
  // Comparing the full list in order covers both directions: the debug requests arrived, and no
  // refused call slipped in between them or before the marker.
  EXPECT_EQ(daemon_.requests(), reached);
}

TEST_F(DtiApiTest, NoRunFlagOfAnotherUserIsIgnored) {
  // Giving a file to another user takes root rights, so the test is skipped for ordinary users
  // instead of failing at chown.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the flag file away";
  }
  ASSERT_TRUE(daemon_.start());
  create_no_run_flag();
  ASSERT_EQ(::chown(plat::card_path("/tmp/dtisrv_api_norun").c_str(), 65534, 65534), 0);
  // Starts at 0, the value a failed call would leave, so the 1 checked below can only come from
  // the daemon's answer.
  std::uint32_t status = 0;
  EXPECT_EQ(dti_get_daemon_status(&status), 0);
  EXPECT_EQ(status, 1u);
}

// Without a daemon every call fails; the out values keep their presets.
TEST_F(DtiApiTest, AbsentDaemon) {
  for (const Case& c : all_calls()) {
    SCOPED_TRACE(c.name);
    Outs outs;
    outs.scramble();
    LogCapture log;
    EXPECT_EQ(c.call(outs), -1);
    const std::vector<std::string> lines = log.texts();
    // Guards the index size() - 2 below, which would wrap around on a shorter list. Only the last
    // two lines are compared because a call may log something of its own first, as dti_set_sebug
    // does with its sub-command.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "dti_get_client_socket: failed to connect to socket");
    EXPECT_EQ(lines.back(), "dti_send_api_request: dti_get_client_socket=-1");
  }
  // Expected output after a failed connection. Some calls store a failure value of their own
  // before asking the daemon, which replaces the scramble pattern; the last row shows a call that
  // stores none.
  struct Preset {
    const char* name;
    std::function<int(Outs&)> call;
    std::function<void(const Outs&)> check;
  };
  const Preset presets[] = {
      {"active input 255", [](Outs& o) { return dti_get_active_input(&o.byte); },
       [](const Outs& o) { EXPECT_EQ(o.byte, 255); }},
      {"daemon status 0", [](Outs& o) { return dti_get_daemon_status(&o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0u); }},
      {"fpga status 0", [](Outs& o) { return dti_get_fpga_status(&o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0u); }},
      {"time-of-day source all ones", [](Outs& o) { return dti_get_tod(&o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0xFFFFFFFFu); }},
      {"input link status outputs 0", [](Outs& o) { return dti_get_input_link_status_ex(0, &o.word, &o.word2); },
       [](const Outs& o) {
         EXPECT_EQ(o.word, 0u);
         EXPECT_EQ(o.word2, 0u);
       }},
      {"no preset: untouched", [](Outs& o) { return dti_get_output_link_status(0, &o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0xA5A5A5A5u); }},
  };
  for (const Preset& p : presets) {
    SCOPED_TRACE(p.name);
    Outs outs;
    outs.scramble();
    EXPECT_EQ(p.call(outs), -1);
    p.check(outs);
  }
}

// The real clock, counting the sleeps taken on it.
class CountingClock : public plat::RealClock {
 public:
  // Counts before sleeping, so a watching thread notices the wait while it is still going on. The
  // real sleep follows, which keeps the timing of the retry unchanged.
  void sleep_ns(std::int64_t ns) override {
    ++sleeps;
    plat::RealClock::sleep_ns(ns);
  }
  // Atomic because the burst thread increments it while the test thread polls it.
  std::atomic<int> sleeps{0};
};

// A burst of requests that fills the daemon's backlog before it takes any: each call waits for
// room instead of failing, and every request arrives.
TEST_F(DtiApiTest, BurstBeyondTheBacklogLosesNoRequest) {
  // The test plays the daemon itself: it listens with a backlog of 1 and accepts nothing yet, so a
  // burst of eight soon finds the queue full.
  plat::UniqueFd listener = plat::unix_listen(dti::kSocketPath, 1, 0600);
  ASSERT_TRUE(listener);
  // A call sleeps only while the backlog is full, waiting for room.
  CountingClock clock;
  // Must be installed before the burst thread starts, or its first sleeps would go uncounted. It
  // is declared after the clock so that it is destroyed first.
  plat::ScopedClock scoped(clock);
  constexpr int kRequests = 8;
  std::atomic<int> failed{0};
  // The calls need a thread of their own because they block once the backlog is full, and only the
  // accept loop below makes room. The loop index is sent as the shelf number, which lets the
  // arrival order be checked.
  std::thread burst([&] {
    for (int i = 0; i < kRequests; ++i) {
      failed += dti_set_shelfid(i) != 0 ? 1 : 0;
    }
  });
  // Nothing is taken before the burst has run into the full backlog.
  EXPECT_TRUE(kit::wait_until([&] { return clock.sleeps.load() > 0; }, 20000)) << "the backlog never filled";
  std::vector<std::uint32_t> shelves;
  for (int i = 0; i < kRequests; ++i) {
    // Bounds the wait to five seconds per connection. A plain accept would hang forever if a call
    // in the burst had given up.
    pollfd pfd{listener.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) {
      break;  // the rest of the burst gave up
    }
    plat::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(conn);
    std::array<std::uint8_t, 8> req{};
    // A complete request is the four-byte command plus its four-byte argument; the shelf number is
    // read from offset 4.
    ASSERT_EQ(plat::recv_some(conn.get(), req, 5000), 8);
    shelves.push_back(plat::get_be32(req.data() + 4));
  }
  // Joined before the failure count is read, so the count is final, and before the clock used by
  // the thread goes out of scope.
  burst.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(shelves, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Gets the daemon does not answer, or answers short: -1, presets kept.
TEST_F(DtiApiTest, MissingOrShortReply) {
  ASSERT_TRUE(daemon_.start());
  // Both answers are shorter than the four bytes these calls need, so they must count as failures
  // and not be decoded in part.
  daemon_.set_reply(DTISRV_API_ID_GET_DAEMONSTATUS, hex("0000"));
  daemon_.set_reply(DTISRV_API_ID_GET_TOD, hex("000000"));
  struct Failing {
    const char* name;
    std::function<int(Outs&)> call;
    std::function<void(const Outs&)> check;
  };
  // In the row with port 2 the failure is one of receiving, not of sending: the library passes the
  // port on, and it is the daemon that stays silent.
  const Failing cases[] = {
      {"cable delay is never answered", [](Outs& o) { return dti_get_cable_delay(0, &o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0xA5A5A5A5u); }},
      {"port above 1 gets no answer", [](Outs& o) { return dti_get_input_status(2, &o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0xA5A5A5A5u); }},
      {"2 of 4 status bytes", [](Outs& o) { return dti_get_daemon_status(&o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0u); }},
      {"3 of 4 source bytes", [](Outs& o) { return dti_get_tod(&o.word); },
       [](const Outs& o) { EXPECT_EQ(o.word, 0xFFFFFFFFu); }},
      {"no active input", [](Outs& o) { return dti_get_active_input(&o.byte); },
       [](const Outs& o) { EXPECT_EQ(o.byte, 255); }},
  };
  daemon_.set_no_reply(DTISRV_API_ID_GET_ACTIVE_INPUT);
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.name);
    Outs outs;
    outs.scramble();
    LogCapture log;
    EXPECT_EQ(c.call(outs), -1);
    // Exactly one line is expected. Connecting and sending succeeded, so the messages seen with an
    // absent daemon must not appear.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to receive packet from dtisrv"});
    c.check(outs);
  }
}

// The exchange on a connected socket whose far end is gone or never answers (the wait is
// shortened here; the calls wait 15 s).
TEST(DtiExchange, FailedSendAndSilentDaemon) {
  struct Case {
    const char* name;
    // False closes the far end before the exchange, which makes the send fail; true keeps it open
    // but unread, so the send succeeds and the wait for the answer runs out.
    bool far_open;
    const char* log;
  };
  const Case cases[] = {
      {"far end gone", false, "Failed to send packet to dtisrv"},
      {"far end silent", true, "Failed to receive packet from dtisrv"},
  };
  const Bytes request = hex("00000019");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    // Both ends live in this process, so the exchange can be tested without a listener, a socket
    // path or a card root.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    plat::UniqueFd mine(sv[0]);
    plat::UniqueFd far(sv[1]);
    // Writing to a stream whose peer has closed can also raise SIGPIPE, so this row needs the send
    // to report an error without ending the process.
    if (!c.far_open) {
      far.reset();
    }
    std::array<std::uint8_t, 4> reply{};
    LogCapture log;
    EXPECT_EQ(dti::exchange(mine.get(), request, reply, 50), dti::Outcome::failed);
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.log});
  }
}

TEST_F(DtiApiTest, TraceOfRequestAndReply) {
  ASSERT_TRUE(daemon_.start());
  daemon_.set_reply(DTISRV_API_ID_GET_ACTIVE_INPUT, hex("02"));
  // The active input request is a bare command word, hence four bytes in with 0xb last, and one
  // byte out. The order matters too: the answer's bytes follow the line that reports success.
  const std::vector<std::string> expected = {
      "dti_send_api_request(insize=4, outsize=1)",
      "in[0]=0x0",
      "in[1]=0x0",
      "in[2]=0x0",
      "in[3]=0xb",
      "dti_send_api_request done ok",
      "out[0]=0x2",
  };
  // This flag alone sends the trace to the log at debug priority. With the second flag set further
  // down, the same lines go to standard output and the log stays empty.
  g_dtiapi_dbg_flag = 1;
  {
    LogCapture log;
    std::uint8_t input = 0;
    ASSERT_EQ(dti_get_active_input(&input), 0);
    EXPECT_EQ(log.texts(), expected);
    EXPECT_EQ(log.priorities(), std::vector<int>(expected.size(), LOG_DEBUG));
  }
  g_dtiapi_dbg_fg = 1;
  {
    LogCapture log;
    std::uint8_t input = 0;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(dti_get_active_input(&input), 0);
    // The lines may still sit in the stdio buffer; flushing makes sure that the captured text
    // includes them.
    std::fflush(stdout);
    std::string printed = ::testing::internal::GetCapturedStdout();
    std::string want;
    for (const auto& l : expected) {
      want += l + "\n";
    }
    EXPECT_EQ(printed, want);
    EXPECT_TRUE(log.texts().empty());
  }
}

// The trace flag is off here, so this line is logged regardless of it, and it is the only one.
TEST_F(DtiApiTest, DebugRecordCallLogsItsSubCommand) {
  ASSERT_TRUE(daemon_.start());
  DtiApiDebugRecord rec{};
  rec.cmd = 2;
  LogCapture log;
  ASSERT_EQ(dti_set_sebug(&rec), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"dti_set_sebug called(cmd=2)"});
  EXPECT_EQ(log.priorities(), std::vector<int>{LOG_DEBUG});
}

TEST(DtiDeviceNames, CopyTheNameWithItsTerminatorAndNothingMore) {
  struct Case {
    std::function<char*(char*)> fn;
    std::string name;
  };
  const Case cases[] = {{dti_get_devicename, "/dev/fpga_pci"}, {dti_get_devprocname, "/proc/fpga_pci"}};
  for (const Case& c : cases) {
    std::array<char, 32> buf;
    // Filled without a terminator, so reading the buffer as a string works only if the call wrote
    // its own NUL.
    buf.fill('x');
    EXPECT_EQ(c.fn(buf.data()), buf.data());
    EXPECT_EQ(std::string(buf.data()), c.name);
    // The terminator sits at index size() and the next byte must be untouched. For /dev/fpga_pci,
    // 13 characters long, that means a NUL at 13 and the filler at 14.
    EXPECT_EQ(buf[c.name.size() + 1], 'x');
  }
}

}  // namespace
