/*
 * Checks the management requests byte for byte, first by calling processManagementPacket directly
 * and then through managementThread on its real socket. The base fixture fills a fake environment
 * and lets PreParam build the daemon state from it; the tables then send hex requests with ask()
 * and look at both the reply and the state left behind. The socket fixture runs the server on a
 * second thread over that same state, so it must be stopped and joined before the state goes away.
 * Rows in a table share one state, which makes their order part of the test.
 */
#include "synce/mgmt_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "kit/program.h"
#include "kit/stepping_clock.h"
#include "korv_se.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "svc/stop_helpers.h"
#include "synce/startup.h"
#include "synce/testing/fake_env.h"

namespace synce {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using testing::FakeEnv;

// Option I, oscillator 1, reference 0, Normal, output PQL 1 (QL-PRC, SSM 2); port 0 with ESMC
// on an optical SFP, QL state and mode on; port 1 with ESMC off.
class MgmtTest : public ::testing::Test {
 protected:
  // The parameters have to be in the fake before PreParam runs, because PreParam turns them into
  // the state that the GET rows read back. Setting one after that call would leave the state on
  // the old value.
  void SetUp() override {
    for (const auto& [id, value] : std::map<int, std::string>{{kParamSsmOption, "1"},
                                                              {kParamOscType, "1"},
                                                              {kParamCurrentRef, "0"},
                                                              {kParamLoopState, "4"},
                                                              {kParamOutputPql, "1"},
                                                              {kParamPtpPort, "2"},
                                                              {kParamIocStandby, "0"}}) {
      fake_.params.set(id, 0, value);
    }
    fake_.params.set(kParamEsmcState, 0, "1");
    // Port 1 starts disabled so that the tables can show both cases: its transmit GET answers PQL
    // 9 with SSM 15, while port 0 follows the system quality with PQL 1 and SSM 2.
    fake_.params.set(kParamEsmcState, 1, "0");
    fake_.params.set(kParamSfpType, 0, "2");
    for (int port : {0, 1}) {
      fake_.params.set(kParamQlState, port, "1");
      fake_.params.set(kParamQlMode, port, "1");
    }
    fake_.link.setMac("eth2", {2, 0, 0, 0, 0, 2});
    ASSERT_EQ(PreParam(s_), 0);
  }

  // The reply to a request ("" when none is sent).
  std::string ask(const std::string& request) {
    // Request and reply share one buffer, as in the server, so bytes that a handler leaves alone
    // come back as they were sent: the spare 5A in the GET of id 2 returns in the reply. The real
    // byte count is passed on, which is how a 7-byte request is seen as too short even though the
    // array is larger.
    std::vector<std::uint8_t> bytes = hex_bytes(request);
    std::array<std::uint8_t, kSsmdPacketSize> packet{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), packet.size()), packet.begin());
    if (!processManagementPacket(s_, packet, bytes.size())) {
      return "";
    }
    // The reply length comes from the big-endian payload length in bytes 6 and 7. With 00 04
    // there, 8 + 4 = 12 bytes are compared; after a SET it is 00 00, so only the header is
    // compared and the value bytes still in the buffer are cut off.
    const std::size_t length = 8 + ((packet[6] << 8) | packet[7]);
    return hex_text(std::span<const std::uint8_t>(packet).first(length));
  }

  // Must stay declared before s_, which is constructed from fake_.env; members are built in
  // declaration order and destroyed in reverse.
  FakeEnv fake_;
  SsmdState s_{fake_.env};
};

// The reply is compared first and check then inspects the state, so a row can prove that a refused
// request changed nothing, or that an accepted one did. Rows without a check compare the reply
// alone.
struct RequestCase {
  const char* name;
  const char* request;
  const char* reply;  // "" : no reply
  std::function<void(const SsmdState&)> check = nullptr;
};

// In each header, bytes 0-1 are the id, 2-3 tell GET (0) from SET (1), 4-5 hold the status and 6-7
// the payload length. Replies use status 1 for done, 2 for failed and 3 for not allowed. For
// example, 00 03 00 01 00 00 00 02 06 00 is a SET of id 3 with value 6, and its answer carries
// status 2 with no payload.
TEST_F(MgmtTest, RequestTable) {
  // Run in order on one daemon state: later rows see the settings earlier rows made.
  const RequestCase cases[] = {
      {"1 get: status 1, two zero bytes", "00 01 00 00 00 00 00 00", "00 01 00 00 00 01 00 02 00 00"},
      {"1 set: not allowed", "00 01 00 01 00 00 00 00", "00 01 00 01 00 03 00 00"},
      {"2 get port 0", "00 02 00 00 00 00 00 04 00 00 00 5A", "00 02 00 00 00 01 00 04 00 00 01 5A"},
      {"2 get port 1 (off)", "00 02 00 00 00 00 00 04 00 01 00 00", "00 02 00 00 00 01 00 04 00 01 00 00"},
      {"2 get another port", "00 02 00 00 00 00 00 04 00 07 00 00", "00 02 00 00 00 01 00 04 00 07 00 00"},
      {"3 get: not allowed", "00 03 00 00 00 00 00 00", "00 03 00 00 00 03 00 00"},
      {"3 set code 2", "00 03 00 01 00 00 00 02 02 00", "00 03 00 01 00 01 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.esmcPeriodTicks, 10u); }},
      {"3 set code 6: refused", "00 03 00 01 00 00 00 02 06 00", "00 03 00 01 00 02 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.esmcPeriodTicks, 10u); }},
      {"4 get", "00 04 00 00 00 00 00 00", "00 04 00 00 00 01 00 02 01 00"},
      {"5 get port 0: nothing received", "00 05 00 00 00 00 00 04 00 00 00 00", "00 05 00 00 00 01 00 04 00 00 0F 00"},
      {"5 get another port: refused", "00 05 00 00 00 00 00 04 00 02 00 00", "00 05 00 00 00 02 00 04 00 02 0F 00"},
      {"5 set: not allowed", "00 05 00 01 00 00 00 04 00 00 00 00", "00 05 00 01 00 03 00 00"},
      {"6 get port 0", "00 06 00 00 00 00 00 04 00 00 00 00", "00 06 00 00 00 01 00 04 00 00 01 02"},
      {"6 get port 1: DNU", "00 06 00 00 00 00 00 04 00 01 00 00", "00 06 00 00 00 01 00 04 00 01 09 0F"},
      {"6 get another port: refused", "00 06 00 00 00 00 00 04 00 05 00 00", "00 06 00 00 00 02 00 04 00 05 0F FF"},
      {"6 set: not allowed", "00 06 00 01 00 00 00 00", "00 06 00 01 00 03 00 00"},
      {"7 get", "00 07 00 00 00 00 00 00", "00 07 00 00 00 01 00 02 20 00"},
      {"8 get", "00 08 00 00 00 00 00 00", "00 08 00 00 00 01 00 02 04 00"},
      {"9 get", "00 09 00 00 00 00 00 00", "00 09 00 00 00 01 00 02 01 00"},
      {"10 get", "00 0A 00 00 00 00 00 00", "00 0A 00 00 00 01 00 02 01 00"},
      {"11 get port 0", "00 0B 00 00 00 00 00 04 00 00 00 00", "00 0B 00 00 00 01 00 04 00 00 02 00"},
      {"11 get another port", "00 0B 00 00 00 00 00 04 00 09 00 00", "00 0B 00 00 00 01 00 04 00 09 00 00"},
      {"12 get port 0", "00 0C 00 00 00 00 00 04 00 00 00 00", "00 0C 00 00 00 01 00 04 00 00 01 00"},
      {"13 get port 1", "00 0D 00 00 00 00 00 04 00 01 00 00", "00 0D 00 00 00 01 00 04 00 01 01 00"},
      {"14 get: not allowed", "00 0E 00 00 00 00 00 00", "00 0E 00 00 00 03 00 00"},
      {"0: the wake-up, no reply", "00 00 00 00 00 00 00 00", ""},
      {"15: unknown, no reply", "00 0F 00 00 00 00 00 04 00 00 00 00", ""},
      {"7 bytes: no reply", "00 01 00 00 00 00 00", ""},

      {"8 set Holdover: QL-SSU-A and an event", "00 08 00 01 00 00 00 02 05 00", "00 08 00 01 00 01 00 00",
       [](const SsmdState& s) {
         // Value 5 in the request is the number behind kHoldover. Leaving Normal moves the system
         // SSM from 2 to 4, and port 0 takes over the new value within the same request, with no
         // timer period in between.
         EXPECT_EQ(s.quality.systemMode, kHoldover);
         EXPECT_EQ(s.quality.systemSsm, 4);
         // The flag describes the latest recomputation and does not accumulate: the next row
         // recomputes without a change and expects 0 again.
         EXPECT_EQ(s.qlChangedEvent, 1);
         EXPECT_EQ(s.quality.ports[0].txSsm, 4);
       }},
      {"8 set 0 keeps the mode, recomputes, no change", "00 08 00 01 00 00 00 02 00 00", "00 08 00 01 00 01 00 00",
       [](const SsmdState& s) {
         // Zero means "keep" for this setting, yet the handler still recomputes and answers status
         // 1.
         EXPECT_EQ(s.quality.systemMode, kHoldover);
         EXPECT_EQ(s.qlChangedEvent, 0);
       }},
      {"4 get outside Normal: the PQL of the system SSM", "00 04 00 00 00 00 00 00", "00 04 00 00 00 01 00 02 04 00"},
      {"10 set 2: oscillator 2", "00 0A 00 01 00 00 00 02 02 00", "00 0A 00 01 00 01 00 00"},
      {"4 get with oscillator 2", "00 04 00 00 00 00 00 00", "00 04 00 00 00 01 00 02 03 00"},
      {"10 set 0 keeps it", "00 0A 00 01 00 00 00 02 00 00", "00 0A 00 01 00 01 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.quality.oscType, 2); }},
      {"7 set 0x60", "00 07 00 01 00 00 00 02 60 00", "00 07 00 01 00 01 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.quality.timeSource, 0x60); }},
      {"8 set Normal", "00 08 00 01 00 00 00 02 04 00", "00 08 00 01 00 01 00 00"},
      {"4 set 8", "00 04 00 01 00 00 00 02 08 00", "00 04 00 01 00 01 00 00",
       [](const SsmdState& s) {
         EXPECT_EQ(s.quality.pqlValue, 8);
         EXPECT_EQ(s.quality.systemSsm, 15);
       }},
      {"4 get in Normal: the configured value", "00 04 00 00 00 00 00 00", "00 04 00 00 00 01 00 02 08 00"},
      {"9 set option II", "00 09 00 01 00 00 00 02 02 00", "00 09 00 01 00 01 00 00",
       [](const SsmdState& s) {
         // Changing the option translates the stored PQL 8 again, so no new SET of id 4 is needed
         // for the SSM to follow.
         EXPECT_EQ(s.quality.ssmOption, 2);
         EXPECT_EQ(s.quality.pqlSsm, 12);  // PQL 8 is QL-SMC in option II
         EXPECT_EQ(s.quality.systemSsm, 12);
       }},
      {"2 set port 1 on", "00 02 00 01 00 00 00 04 00 01 01 00", "00 02 00 01 00 01 00 00",
       [](const SsmdState& s) {
         // Enabling a port has to change two things: the setting that GETs report and the receive
         // flag that the receiver and transmit loops look at.
         EXPECT_EQ(s.quality.ports[1].esmcEnabled, 1);
         EXPECT_EQ(s.portReceiveActive[1], 1);
       }},
      {"2 set another port: refused", "00 02 00 01 00 00 00 04 00 02 01 00", "00 02 00 01 00 02 00 00"},
      {"11 set port 1 optical: two recomputations", "00 0B 00 01 00 00 00 04 00 01 02 00", "00 0B 00 01 00 01 00 00",
       [](const SsmdState& s) {
         // The SFP type is stored at once but the quality is left to the timer thread. No timer
         // runs in this test, so the count stays at the full 2.
         EXPECT_EQ(s.quality.ports[1].sfpType, 2);
         EXPECT_EQ(s.reevaluationCount, 2);
       }},
      {"11 set another port: refused", "00 0B 00 01 00 00 00 04 00 03 02 00", "00 0B 00 01 00 02 00 00"},
      {"12 set port 0 off: DNU at once", "00 0C 00 01 00 00 00 04 00 00 00 00", "00 0C 00 01 00 01 00 00",
       [](const SsmdState& s) {
         // The handler selects the transmit quality right after storing the state, so SSM 15 is
         // visible here without a timer period.
         EXPECT_EQ(s.quality.ports[0].qlState, 0);
         EXPECT_EQ(s.quality.ports[0].txSsm, 15);
       }},
      {"13 set port 0 off", "00 0D 00 01 00 00 00 04 00 00 00 00", "00 0D 00 01 00 01 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.quality.ports[0].qlMode, 0); }},
      {"13 set another port: refused", "00 0D 00 01 00 00 00 04 01 00 00 00", "00 0D 00 01 00 02 00 00"},
      {"14 set standby", "00 0E 00 01 00 00 00 04 00 02 00 01", "00 0E 00 01 00 01 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.cardStandby, 1); }},
      {"14 set active: the first word is not read", "00 0E 00 01 00 00 00 04 FF FF 00 00", "00 0E 00 01 00 01 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.cardStandby, 0); }},
  };
  // Created ahead of the loop so that it collects the log of the whole table.
  kit::LogCapture log;
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A mismatch does not end the loop, so the remaining rows still run; since they build on
    // earlier settings, look at the first failing row before the later ones.
    EXPECT_EQ(ask(c.request), c.reply);
    if (c.check) {
      c.check(s_);
    }
  }
  // The 7-byte request leaves no entry, because the "incomplete packet" message is written by the
  // socket code, which ask() does not go through. The wake-up is a known id and is silent as well.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Received unknown packet id: 15 from socket"}));
}

// Shows what a refusal leaves behind, which differs by id. Ids 4, 7, 8, 9 and 10 store their value
// before they try to recompute, so status 2 does not mean the old value is still there; ids 2 and
// 11 keep the old one.
TEST_F(MgmtTest, HeldLockRefusesEverySettingChange) {
  kit::SteppingClock clock;
  plat::ScopedClock scoped(clock);
  // The test holds the lock on the very thread that then runs the handlers, so the table also
  // relies on the lock refusing a second take by its holder.
  ASSERT_EQ(lockSsm(s_), 0);
  const RequestCase cases[] = {
      {"2", "00 02 00 01 00 00 00 04 00 01 01 00", "00 02 00 01 00 02 00 00",
       [](const SsmdState& s) { EXPECT_EQ(s.quality.ports[1].esmcEnabled, 0); }},
      {"4", "00 04 00 01 00 00 00 02 07 00", "00 04 00 01 00 02 00 00"},
      {"7", "00 07 00 01 00 00 00 02 60 00", "00 07 00 01 00 02 00 00"},
      // The value is stored; only the recomputation is missed.
      {"8", "00 08 00 01 00 00 00 02 05 00", "00 08 00 01 00 02 00 00",
       [](const SsmdState& s) {
         // The new mode sits beside the SSM 2 computed at startup; with the lock free, the same
         // request gave 4 in the table above.
         EXPECT_EQ(s.quality.systemMode, kHoldover);
         EXPECT_EQ(s.quality.systemSsm, 2);
       }},
      {"9", "00 09 00 01 00 00 00 02 02 00", "00 09 00 01 00 02 00 00"},
      {"10", "00 0A 00 01 00 00 00 02 02 00", "00 0A 00 01 00 02 00 00"},
      {"11", "00 0B 00 01 00 00 00 04 00 00 01 00", "00 0B 00 01 00 02 00 00",
       [](const SsmdState& s) {
         // A failed store returns before the handler sets the count, so no later recomputation is
         // requested for a type that was not taken.
         EXPECT_EQ(s.quality.ports[0].sfpType, 2);
         EXPECT_EQ(s.reevaluationCount, 0);
       }},
      {"12", "00 0C 00 01 00 00 00 04 00 00 00 00", "00 0C 00 01 00 02 00 00"},
      {"13", "00 0D 00 01 00 00 00 04 00 00 00 00", "00 0D 00 01 00 02 00 00"},
      // An unchanged value needs no lock.
      {"12 unchanged", "00 0C 00 01 00 00 00 04 00 00 01 00", "00 0C 00 01 00 01 00 00"},
      // Gets and the role never wait for it. Option II, stored by the refused row 9, has no PQL
      // for the port's SSM 2.
      {"6 get", "00 06 00 00 00 00 00 04 00 00 00 00", "00 06 00 00 00 01 00 04 00 00 0F 02"},
      {"14 set", "00 0E 00 01 00 00 00 04 00 00 00 01", "00 0E 00 01 00 01 00 00"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.reply);
    if (c.check) {
      c.check(s_);
    }
  }
  // Once the lock is free, the request refused in row 12 succeeds on the same state, which ties
  // the refusal to the lock and not to the request.
  unlockSsm(s_);
  EXPECT_EQ(ask("00 0C 00 01 00 00 00 04 00 00 00 00"), "00 0C 00 01 00 01 00 00");
}

TEST_F(MgmtTest, WithoutItsSocketTheDaemonGoesOnWithoutManagement) {
  // No /tmp below the card root: the socket cannot be bound and the thread ends at once.
  kit::ScopedCardRoot root(kit::Folders::kNone);
  kit::LogCapture log;
  ::testing::internal::CaptureStderr();
  // Called directly on the test's own thread: it returns because the listener is invalid, before
  // the event loop that would otherwise block here.
  managementThread(s_);
  // The first message is written with an empty line ending and the second with the default one, so
  // they run together on stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SyncE: bind failed on createManagementSocket"
            "Failed to create management socket, abort\n");
  // In the log the same two messages remain separate entries.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"SyncE: bind failed on createManagementSocket",
                                                   "Failed to create management socket, abort"}));
}

// The server itself on its socket below a private card root.
class MgmtSocketTest : public MgmtTest {
 protected:
  // The base SetUp has to finish first, since the server thread works on s_ as soon as it starts.
  // The socket is created on that thread, so connecting is retried until it succeeds; without this
  // wait a test could connect too early.
  void SetUp() override {
    MgmtTest::SetUp();
    thread_ = std::thread([this] { managementThread(s_); });
    ASSERT_TRUE(kit::wait_until([] { return plat::unix_connect(kSsmdSocket).valid(); }, 10000));
  }
  void TearDown() override {
    // The flag goes up before the wake-up because the server looks at it after serving a request.
    // If the wake-up does not get through, the loop's periodic check still finds the flag.
    s_.stopRequested = 1;
    (void)svc::wakeManagementServer(kSsmdSocket);
    // The thread uses s_ and the card root, so it must have ended before either is destroyed;
    // destroying a std::thread that is still joinable would also terminate the program.
    thread_.join();
  }
  // Sends bytes on a new connection; the reply ("" when the server closed without one).
  static std::string exchange(const std::string& request) {
    plat::UniqueFd fd = plat::unix_connect(kSsmdSocket);
    if (!fd) {
      // A text of its own keeps a failed connect apart from "", which the tests expect for
      // requests that are closed unanswered.
      return "no connection";
    }
    const std::vector<std::uint8_t> bytes = hex_bytes(request);
    EXPECT_TRUE(plat::send_all(fd.get(), bytes));
    std::array<std::uint8_t, 16> reply{};
    // Asks for 16 bytes while the longest reply has 12, so the read ends when the server closes
    // the connection. Anything sent beyond the expected reply would therefore show up in the
    // comparison.
    const ssize_t n = plat::recv_exact(fd.get(), reply, 5000);
    return n <= 0 ? "" : hex_text(std::span<const std::uint8_t>(reply).first(static_cast<std::size_t>(n)));
  }

  // Built with the fixture and so in place before SetUp starts the server, which resolves its
  // socket path below this root.
  kit::ScopedCardRoot root_;
  std::thread thread_;
};

TEST_F(MgmtSocketTest, OneRequestPerConnectionAndShortOnesUnanswered) {
  kit::LogCapture log;
  // A silent client costs only itself.
  plat::UniqueFd silent = plat::unix_connect(kSsmdSocket);
  // This connection stays open to the end of the test, so every exchange below has to be answered
  // while the server still has a client that sent nothing.
  ASSERT_TRUE(silent.valid());
  EXPECT_EQ(exchange("00 01 00 00 00 00 00 00"), "00 01 00 00 00 01 00 02 00 00");
  EXPECT_EQ(exchange("00 01 00 00 00 00 00"), "");
  EXPECT_EQ(exchange("00 0F 00 00 00 00 00 04 00 00 00 00"), "");
  // Bytes past the twelfth are not read; the request is answered as usual.
  EXPECT_EQ(exchange("00 06 00 00 00 00 00 04 00 00 00 00 EE EE"), "00 06 00 00 00 01 00 04 00 00 01 02");
  // A short request after a long one does not see its bytes.
  EXPECT_EQ(exchange("00 02 00 00 00 00 00 04 00 00 00 77"), "00 02 00 00 00 01 00 04 00 00 01 77");
  // The payload stops after the first word, 00 01; the role belongs in bytes 10 and 11 and counts
  // as 0 when absent. The card is thus commanded active, and the 1 that was sent is not taken for
  // the role.
  EXPECT_EQ(exchange("00 0E 00 01 00 00 00 02 00 01"), "00 0E 00 01 00 01 00 00");
  EXPECT_EQ(s_.cardStandby, 0);
  const std::vector<std::string> texts = log.texts();
  // Looks for the entries anywhere in the list, so other messages and their order do not matter.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Received incomplete packet from socket"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Received unknown packet id: 15 from socket"), texts.end());
}

TEST_F(MgmtSocketTest, ClientLibraryIsRefusedWhileTheLockIsHeld) {
  // The card's clock twenty times faster: the server's 3-second wait for the lock takes 150 ms.
  plat::RealClock fast(20.0);
  plat::ScopedClock scoped(fast);
  // Held by the test thread while the server thread tries to take it, so the refusal crosses both
  // the thread and the socket.
  ASSERT_EQ(lockSsm(s_), 0);
  EXPECT_EQ(SyncE_setPQLValue(6), -1);
  // The client call returns just -1; the status in bytes 4 and 5 of its packet shows that the
  // server did answer, with 00 02 for failed, and that the call did not fail on the connection.
  EXPECT_EQ((pPacket[4] << 8) | pPacket[5], 2);
  EXPECT_EQ(SyncE_setQLMode(2, 0), -1);
  EXPECT_EQ((pPacket[4] << 8) | pPacket[5], 2);
  // Reading never waits for it.
  std::uint8_t pql = 0;
  EXPECT_EQ(SyncE_getPQLValue(&pql), 0);
  EXPECT_EQ(pql, 6);  // stored; only the recomputation was missed
  unlockSsm(s_);
  // The client's port number 2 ends up in record 0 of the daemon, as the next expectation shows.
  EXPECT_EQ(SyncE_setQLMode(2, 0), 0);
  EXPECT_EQ(s_.quality.ports[0].qlMode, 0);
}

TEST_F(MgmtSocketTest, ServesOnlyRootAndItsOwnUser) {
  // Changing to another user id needs root, so the test is skipped for everyone else.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  struct stat st {};
  ASSERT_EQ(::stat(plat::card_path(kSsmdSocket).c_str(), &st), 0);
  // Checked before the modes are widened below, as this is the mode the server itself gave the
  // socket.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Another user that could reach the socket (were its mode and folders wider) is closed
  // unanswered.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  // With folders and socket open to everybody, the file system no longer stops the other user, and
  // a refusal must come from the server's check of the peer.
  ASSERT_EQ(::chmod((root_.path() + "/tmp").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(plat::card_path(kSsmdSocket).c_str(), 0666), 0);
  // The exit code carries the result: 2 or 3 when the socket or the connect fails, otherwise the
  // number of reply bytes. The six 16-bit words are a SET of id 14 with role 1, so a served
  // request leaves a trace in cardStandby. SIGPIPE is ignored because the server may close before
  // the write.
  const std::string client =
      "use Socket; $SIG{PIPE} = 'IGNORE'; socket(S, PF_UNIX, SOCK_STREAM, 0) or exit 2; connect(S, "
      "pack_sockaddr_un($ARGV[0])) or exit 3;"
      "syswrite(S, pack('n6', 14, 1, 0, 4, 0, 1)); my $r = ''; sysread(S, $r, 16); exit(length($r));";
  const auto asNobody = kit::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "perl", "-e",
                                          client, plat::card_path(kSsmdSocket)});
  // Zero means connected but unanswered, and the role is untouched.
  EXPECT_EQ(asNobody.exit_code, 0);
  EXPECT_EQ(s_.cardStandby, 0);
  const auto asRoot = kit::run_program({"perl", "-e", client, plat::card_path(kSsmdSocket)});
  // The same bytes sent by root get the 8-byte header-only reply, which shows that the request
  // itself was valid.
  EXPECT_EQ(asRoot.exit_code, 8);
  EXPECT_EQ(s_.cardStandby, 1);
}

}  // namespace
}  // namespace synce
