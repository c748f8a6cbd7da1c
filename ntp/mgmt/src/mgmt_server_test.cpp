/*
 * Runs the management thread over a fake environment and talks to it through its socket, with
 * client library calls for results and effects and with raw bytes for the exact replies. The
 * fixture fills the state, starts the thread and waits until it answers; at the end it raises the
 * stop flag, wakes the thread and joins it. In between both threads use the same state, so the
 * checks after the replies read it under its mutex. The cases of a table run in order on one
 * server, and later ones build on what earlier ones left.
 */
#include "ntp/mgmt_server.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "korv_ntp.h"
#include "ntp/sync.h"
#include "ntp/testing/fake_env.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/unix_socket.h"

namespace ntp {
namespace {

constexpr std::uint16_t kPort = 2;

// The management thread over a state of a locked NTP server, below a private card root.
class MgmtServerTest : public ::testing::Test {
 protected:
  // The fields are written without the lock, which is possible only because the thread does not
  // exist yet. The socket number must be set before the start, as the thread builds its path once,
  // and updateSyncState must follow the fields it derives from.
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    s.ifaceNumber = kPort;
    s.ntpMode = kNtpModeServer;
    s.ntpEnabled = 1;
    s.systemMode = 4;
    s.timeValid = 1;
    s.timeSource = 2;
    s.oscillatorType = 3;
    s.trafficClass = 184;
    s.maxRequests = 1000;
    s.alarmInstance = 0;
    s.rootDispersion = 0x00012345;
    updateSyncState(s);
    thread_ = std::thread([this] { managementThread(s, fake.env); });
    ASSERT_TRUE(waitForSocket());
  }
  void TearDown() override {
    // The flag goes up before the wake-up, because the server looks at it after serving a request;
    // in the other order the stop could be left to the periodic check. The join must come before
    // the members go, since the thread holds references to them.
    s.stopFlag = 1;
    (void)wakeManagementServer(s);
    thread_.join();
  }
  bool waitForSocket() {
    std::uint8_t status = 9;
    // Up to 2000 tries with a real 1 ms sleep between them, so about two seconds plus the calls'
    // own time. The status request suits polling because its get changes no state.
    for (int i = 0; i < 2000; ++i) {
      if (NTP_getDaemonStatus(kPort, &status) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // One raw request; the reply's bytes (none when the server closed without answering).
  std::vector<std::uint8_t> raw(std::vector<std::uint8_t> request) {
    plat::UniqueFd fd = plat::unix_connect(managementSocketPath(s));
    EXPECT_TRUE(fd);
    EXPECT_TRUE(plat::send_all(fd.get(), request));
    std::array<std::uint8_t, 32> buf{};
    // The buffer is larger than the 14-byte reply, so the read ends when the server closes the
    // connection, and surplus bytes would show up in the comparison. A negative result is raised
    // to 0 to keep the iterator range valid.
    const ssize_t n = plat::recv_exact(fd.get(), buf, 5000);
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + std::max<ssize_t>(n, 0));
  }
  std::vector<std::string> engineCalls() { return fake.engine.take(); }
  template <typename T>
  T locked(const std::function<T()>& read) {
    std::lock_guard<std::mutex> lock(s.mutex);
    return read();
  }

  plat::VirtualClock clock_{true};
  plat::ScopedClock scopedClock_{clock_};
  kit::ScopedCardRoot root_;
  testing::FakeNtpEnv fake;
  NtpServiceState s;

 private:
  std::thread thread_;
};

// Every request id through the client library: its result, and what it did to the state, the
// packet engine and the own client.
TEST_F(MgmtServerTest, EveryRequestThroughTheClientLibrary) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    std::vector<std::string> engine;
    std::function<void()> check;
  };
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  // The order matters: reference mode 1 is set back to 0 before the time source case, the gets
  // read what the sets before them stored, and the first engine case names engine 0, which is
  // already active, so no engine call is expected.
  const Case cases[] = {
      {"1 status", [&] { return NTP_getDaemonStatus(kPort, &u8); }, 0, {}, [&] { EXPECT_EQ(u8, 0); }},
      {"2 get", [&] { return NTP_isPortEnabled(kPort, &u8); }, 0, {}, [&] { EXPECT_EQ(u8, 1); }},
      {"2 set 0",
       [&] { return NTP_enablePort(kPort, 0); },
       0,
       {"pause"},
       [&] {
         EXPECT_EQ(fake.client.take(), std::vector<std::string>{"enableOwnClient 0"});
         EXPECT_EQ(s.ntpEnabled, 0);
       }},
      {"2 set 1",
       [&] { return NTP_enablePort(kPort, 1); },
       0,
       {"releasePause"},
       [&] { EXPECT_EQ(fake.client.take(), std::vector<std::string>{"enableOwnClient 1"}); }},
      {"3 mode", [&] { return NTP_getNTPMode(kPort, &u32); }, 0, {}, [&] { EXPECT_EQ(u32, 4u); }},
      {"4 stratum", [&] { return NTP_getStratum(kPort, &u8); }, 0, {}, [&] { EXPECT_EQ(u8, 1); }},
      {"5 set",
       [&] { return NTP_setRefMode(kPort, 1); },
       0,
       {"updateTemplate 0"},
       [&] {
         EXPECT_EQ(s.synchronised, 0);
         EXPECT_EQ(s.refId, kRefIdInit);
       }},
      {"5 get", [&] { return NTP_getRefMode(kPort, &u32); }, 0, {}, [&] { EXPECT_EQ(u32, 1u); }},
      {"5 set back",
       [&] { return NTP_setRefMode(kPort, 0); },
       0,
       {"updateTemplate 0"},
       [&] { EXPECT_EQ(s.synchronised, 1); }},
      {"6 set",
       [&] { return NTP_setTimeSource(kPort, 6); },
       0,
       {"updateTemplate 0"},
       [&] { EXPECT_EQ(s.dispersionGrowing, 1); }},
      {"6 get", [&] { return NTP_getTimeSource(kPort, &u32); }, 0, {}, [&] { EXPECT_EQ(u32, 6u); }},
      {"7 set 0 keeps the mode",
       [&] { return NTP_setSystemMode(kPort, 0); },
       0,
       {"updateTemplate 0"},
       [&] { EXPECT_EQ(s.systemMode, 4); }},
      {"7 set", [&] { return NTP_setSystemMode(kPort, 2); }, 0, {"updateTemplate 0"}, [&] { EXPECT_EQ(s.stratum, 0); }},
      {"7 get", [&] { return NTP_getSystemMode(kPort, &u32); }, 0, {}, [&] { EXPECT_EQ(u32, 2u); }},
      {"8 set",
       [&] { return NTP_setTimeValid(kPort, 7); },
       0,
       {"updateTemplate 0"},
       [&] { EXPECT_EQ(s.timeValid, 1); }},
      {"8 get", [&] { return NTP_getTimeValid(kPort, &u8); }, 0, {}, [&] { EXPECT_EQ(u8, 1); }},
      {"9 oscillator", [&] { return NTP_getOscType(kPort, &u32); }, 0, {}, [&] { EXPECT_EQ(u32, 3u); }},
      {"10 set",
       [&] { return NTP_setDiffServCodePoint(kPort, 40); },
       0,
       {"updateTemplate 0"},
       [&] { EXPECT_EQ(s.trafficClass, 40); }},
      {"10 get", [&] { return NTP_getDiffServCodePoint(kPort, &u8); }, 0, {}, [&] { EXPECT_EQ(u8, 40); }},
      {"11 set", [&] { return NTP_setTTLValue(kPort, 17); }, 0, {"updateTemplate 0"}, [&] { EXPECT_EQ(s.ttl, 17); }},
      {"11 get", [&] { return NTP_getTTLValue(kPort, &u8); }, 0, {}, [&] { EXPECT_EQ(u8, 17); }},
      {"12 root dispersion",
       [&] { return NTP_getRootDispersion(kPort, &u32); },
       0,
       {},
       [&] { EXPECT_EQ(u32, 0x00012345u); }},
      {"13 leap status", [&] { return NTP_getLeapStatus(kPort, &u32); }, 0, {}, [&] { EXPECT_EQ(u32, 0xC0u); }},
      {"14 insertion",
       [&] { return NTP_setLeapEvent(kPort, 1); },
       0,
       {"updateTemplate 1"},
       [&] { EXPECT_EQ(s.leapBits, kLeapInsert); }},
      {"14 a refused value: status 1, leap kept, templates rebuilt",
       [&] { return NTP_setLeapEvent(kPort, 2); },
       0,
       {"updateTemplate 1"},
       [&] { EXPECT_EQ(s.leapBits, kLeapInsert); }},
      {"15 set",
       [&] { return NTP_setMaxRequestsLimit(kPort, 24); },
       0,
       {"setResponseLimit 24"},
       [&] { EXPECT_EQ(s.maxRequests, 24u); }},
      {"15 get", [&] { return NTP_getMaxRequestsLimit(kPort, &u32); }, 0, {}, [&] { EXPECT_EQ(u32, 24u); }},
      {"16 load", [&] { return NTP_getRequestsLoad(kPort, &u8); }, 0, {"getResponseCount"}, [&] { EXPECT_EQ(u8, 50); }},
      {"17 the same engine", [&] { return NTP_setActivePort(kPort, 0); }, 0, {}, nullptr},
      {"17 another engine",
       [&] { return NTP_setActivePort(kPort, 1); },
       0,
       {"setActiveEngine 1"},
       [&] { EXPECT_EQ(s.activeEngine, 1); }},
      {"18 standby",
       [&] { return NTP_setCardRedundancy(kPort, 1); },
       0,
       {"pause"},
       [&] {
         EXPECT_EQ(s.standby.load(), 1);
         EXPECT_EQ(fake.client.take(), std::vector<std::string>{"enableOwnClient 0"});
         EXPECT_EQ(fake.alarms.take().size(), 2u + 2u + 10u);  // alarms 42, 41 and 43 cleared
       }},
      {"18 active",
       [&] { return NTP_setCardRedundancy(kPort, 0); },
       0,
       {"releasePause"},
       [&] {
         EXPECT_EQ(s.standby.load(), 0);
         // Going active passes on ntpEnabled, which is 1 since the "2 set 1" case; with the port
         // disabled the call would be enableOwnClient 0.
         EXPECT_EQ(fake.client.take(), std::vector<std::string>{"enableOwnClient 1"});
       }},
      {"19 threshold 5 is refused",
       [&] { return NTP_setLoadAlarmThreashold(kPort, 5); },
       -1,
       {},
       [&] { EXPECT_EQ(s.loadThreshold, 90); }},
      {"19 threshold 50",
       [&] { return NTP_setLoadAlarmThreashold(kPort, 50); },
       0,
       {},
       [&] { EXPECT_EQ(s.loadThreshold, 50); }},
      {"20 memory dump", [&] { return NTP_printFpgaMemory(kPort); }, 0, {"dumpMemory"}, nullptr},
  };
  // Counts against the limit that the id 15 case stores, not the 1000 of SetUp, so that case must
  // stay ahead of the load case.
  fake.engine.responseCount = 12;  // of 24: 50 %
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    // The server replies only after the handler has finished, so once the call has returned with
    // its reply the recorded calls are complete.
    EXPECT_EQ(engineCalls(), c.engine);
    if (c.check) {
      // A check must not call the client library or take the mutex again: the handler would wait
      // for this lock while the test waits for the reply.
      std::lock_guard<std::mutex> lock(s.mutex);
      c.check();
    }
  }
}

TEST_F(MgmtServerTest, FailuresOfTheEngineAnswerStatusTwo) {
  fake.engine.setResult("updateTemplate", -1);
  fake.engine.setResult("setResponseLimit", -1);
  fake.engine.setResult("getResponseCount", -1);
  fake.engine.setResult("setActiveEngine", -1);
  fake.engine.setResult("dumpMemory", -1);
  // This failure is not passed on: the redundancy handler discards the result of pause, unlike
  // those of the five calls above.
  fake.engine.setResult("pause", -1);
  std::uint8_t u8 = 0;
  EXPECT_EQ(NTP_setTTLValue(kPort, 9), -1);
  EXPECT_EQ(NTP_setMaxRequestsLimit(kPort, 5), -1);
  EXPECT_EQ(NTP_getRequestsLoad(kPort, &u8), -1);
  EXPECT_EQ(NTP_setActivePort(kPort, 1), -1);
  EXPECT_EQ(NTP_printFpgaMemory(kPort), -1);
  EXPECT_EQ(NTP_setCardRedundancy(kPort, 1), 0);  // always status 1
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_EQ(s.ttl, 9);  // the change made before the failure stays
  // Unlike the TTL and the engine number, which are stored before the engine is asked, the limit
  // is not kept when the engine refuses it.
  EXPECT_EQ(s.maxRequests, 1000u);
  EXPECT_EQ(s.activeEngine, 1);
}

// Requests as bytes: what each answers, byte for byte.
TEST_F(MgmtServerTest, RawRequests) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;
  };
  // In the id 2 row the get overwrites only byte 10, so 9 becomes 1 while the instance 3 and the
  // trailing 7 stay. The set without its value gets status 2 and payload length 0, so just the 8
  // header bytes come back.
  const Case cases[] = {
      {"id 12 answers 14 bytes, instance cleared",
       {0, 12, 0, 0, 0, 0, 0, 0, 0, 3},
       {0, 12, 0, 0, 0, 1, 0, 6, 0, 0, 0, 1, 0x23, 0x45}},
      {"id 2 keeps the instance and the byte after the value",
       {0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 9, 7},
       {0, 2, 0, 0, 0, 1, 0, 4, 0, 3, 1, 7}},
      {"id 4 clears the instance", {0, 4, 0, 0, 0, 0, 0, 0, 0, 3}, {0, 4, 0, 0, 0, 1, 0, 4, 0, 0, 1, 0}},
      {"action 7 is a get", {0, 11, 0, 7, 0, 0, 0, 0, 0, 2, 99}, {0, 11, 0, 7, 0, 1, 0, 4, 0, 0, 64, 0}},
      {"a get of a set-only id", {0, 19, 0, 0, 0, 0, 0, 0}, {0, 19, 0, 0, 0, 3, 0, 0}},
      {"a set of a get-only id", {0, 12, 0, 1, 0, 0, 0, 0}, {0, 12, 0, 1, 0, 3, 0, 0}},
      {"a set without its value changes nothing", {0, 11, 0, 1, 0, 0, 0, 0, 0, 2}, {0, 11, 0, 1, 0, 2, 0, 0}},
      {"6 bytes: no reply", {0, 1, 0, 0, 0, 0}, {}},
      {"id 21: no reply", {0, 21, 0, 0, 0, 0, 0, 0}, {}},
      {"id 0: no reply", {0, 0, 0, 0, 0, 0, 0, 0}, {}},
  };
  kit::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(raw(c.request), c.reply) << c.what;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  // Still the default: the action 7 row carried 99 but counts as a get, and the set without a
  // value was refused.
  EXPECT_EQ(s.ttl, 64);
  // Both messages are logged before the server closes the connection, and raw() waits for that
  // close, so they are present by now.
  const auto lines = log.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "NTP: Received incomplete packet from socket"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "NTP: Received unknown packet id: 21 from socket"), lines.end());
}

TEST_F(MgmtServerTest, ALeapRequestPausesTheServer) {
  const std::int64_t before = clock_.now_ns();
  // The reply goes out before the pause, so the wait falls on the next request. The -1 travels as
  // FF FF FF FF and the handler turns it back into a signed number.
  ASSERT_EQ(NTP_setLeapEvent(kPort, -1), 0);
  std::uint8_t u8 = 0;
  ASSERT_EQ(NTP_getDaemonStatus(kPort, &u8), 0);  // served once the pause is over
  // The pause of 1000 ms and a further 10 ms, in nanoseconds of the virtual clock.
  EXPECT_GE(clock_.now_ns() - before, 1010 * 1000000LL);
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_EQ(s.leapBits, kLeapDelete);
}

TEST_F(MgmtServerTest, SocketIsForRootAndTheDaemonsUserOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(plat::card_path(managementSocketPath(s)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// No fixture is needed: the path is built from the number alone, and no socket is opened.
TEST(ManagementSocketPath, ByTheRequestSocketsNumber) {
  NtpServiceState s;
  for (std::uint16_t n : {2, 3, 255}) {
    s.ifaceNumber = n;
    EXPECT_EQ(managementSocketPath(s), "/tmp/.ntpsrv4" + std::to_string(n));
  }
}

}  // namespace
}  // namespace ntp
