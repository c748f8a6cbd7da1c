// The console's interpreter on a collecting output, and the console thread's session rules over
// its real socket.
#include <gtest/gtest.h>

#include <string>

#include "enginelink/console.h"
#include "enginelink/link.h"
#include "enginelink/manager.h"
#include "enginelink/runtime.h"
#include "enginelink/testing/string_comm.h"
#include "kit/card_root.h"
#include "kit/wait.h"
#include "platform/paths.h"

namespace enginelink {
namespace {

// Counts the waits for RETURN of a paged TRACE.
class PagedComm : public testing::StringComm {
 public:
  int WaitInput() override {
    ++waits;
    return 1;
  }
  int waits = 0;
};

class InterpreterTest : public ::testing::Test {
 protected:
  std::string Run(const std::string& line) {
    out.Clear();
    interpreter.ProcessLine(line.c_str(), out);
    return out.Text();
  }

  Runtime runtime;
  CMemLoop log{8192};
  std::unique_ptr<CSPtpManager> manager = CreateSerialLink(runtime, "/dev/null-not-opened", 60);
  CDebugBase interpreter{&log, &runtime.threads};
  PagedComm out;
};

TEST_F(InterpreterTest, CommandsAndWhatTheyPrint) {
  struct Case {
    const char* line;
    const char* expected;  // the whole output, prompt included
  };
  const Case cases[] = {
      {"", "\nDEBUG> \nDEBUG> "},
      {"  \t\r\n", "\nDEBUG> \nDEBUG> "},
      {"help",
       "\r\nCommand Defined in CDebugBase:\nHELP:\tor (?) Print help information\r\nTRACE:\tPrint debug log\r\n"
       "TESTPARSE:\tTest this parser\r\nALL:\tDebug Thread\r\nONE:\t<threadIndex> : Debug One Thread\r\n\nDEBUG> "},
      {"TESTPARSE 0x1F -12 \"a\\\"b\" zz9",
       "\r\nTotal parameter: 4\nToken[0]: [31] Integer\nToken[1]: [-12] Integer\nToken[2]: [3][a\"b] String\n"
       "Token[3]: [zz9] Unknown type\n\nDEBUG> "},
      {"testparse 012 0X 0xFFFFFFFF 0x123456789 1234567890 \"\" \"x\"y 12a",
       "\r\nTotal parameter: 8\nToken[0]: [12] Integer\nToken[1]: [0X] Unknown type\nToken[2]: [-1] Integer\n"
       "Token[3]: [0x123456789] Unknown type\nToken[4]: [1234567890] Unknown type\nToken[5]: [\"\"] Unknown type\n"
       "Token[6]: [\"x\"y] Unknown type\nToken[7]: [130] Integer\n\nDEBUG> "},
      {"ONE 0", "\r\n0: 1..10 print Serial PTP info\n\nDEBUG> "},
      {"ONE 9", "\r\nInvalid task picked 9\n\nDEBUG> "},
      {"one x", "\r\nNo valid valid task\n\nDEBUG> "},
      {"nosuch 1", "\nInvalid Command: nosuch\n\nDEBUG> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(c.line), c.expected);
  }
  // ONE 0 1: the link manager's status of its link.
  const std::string status = Run("ONE 0 1");
  EXPECT_EQ(status.rfind("\r\nLink State: UNKNOWN Cnt: 0\n", 0), 0u) << status;
  EXPECT_NE(status.find("Sender Memory Heap:"), std::string::npos);
  // ALL: every registered thread's line.
  const std::string all = Run("ALL");
  EXPECT_NE(all.find("****Thread(0) sptpManager"), std::string::npos) << all;
  EXPECT_NE(all.find("****Thread(1) sptpReceiver"), std::string::npos);
}

TEST_F(InterpreterTest, TraceShowsTheLogInPagesAndLeavesItInPlace) {
  for (int i = 1; i <= 25; ++i) {
    log.Printf("line %02d\n", i);
  }
  log.Printf("no end");
  const std::string text = Run("TRACE");
  EXPECT_EQ(out.waits, 2);
  EXPECT_EQ(text.rfind("\r\nDebug Log:\nTotal len: 206\nline 01\n", 0), 0u) << text;
  EXPECT_NE(text.find("line 10\nPress RETURN key to continueContinue next block             \nline 11\n"),
            std::string::npos);
  EXPECT_NE(text.find("line 25\nno end\n\nDEBUG> "), std::string::npos) << text;
  EXPECT_EQ(log.Used(), 206);
  // A log without any line end: its chunks as they are.
  log.Reset();
  log.Write(std::string(300, 'x').data(), 300);
  EXPECT_EQ(Run("trace"), "\r\nDebug Log:\nTotal len: 300\n" + std::string(300, 'x') + "\nDEBUG> ");
}

// The console thread on its socket, with a client socket of the test.
class ConsoleThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client.Bind(), CLocalUdp::kBound);
    console.SetDetached(0);
    ASSERT_EQ(console.Start(), 1);
    ASSERT_TRUE(kit::wait_until([&] { return console.GetMessageCount() == 0; }, 5000));
  }
  void TearDown() override {
    runtime.RequestStop();
    console.Join();
  }
  void Send(const std::string& text) {
    client.SendTo(text.data(), static_cast<int>(text.size()), plat::card_path(kDebugServerPath).c_str());
  }
  // Everything the console sends until it has been quiet for quiet_ms.
  std::string Receive(int quiet_ms = 300) {
    std::string text;
    char buf[4096];
    int n = 0;
    while ((n = client.RecvFrom(buf, sizeof(buf), nullptr, quiet_ms)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  kit::ScopedCardRoot root;
  Runtime runtime;
  CDebugThread console{runtime};
  const std::string clientPath = plat::card_path("/tmp/udpScomDebugClient1");
  CLocalUdp client{clientPath.c_str()};
};

TEST_F(ConsoleThreadTest, SessionLinesAndTraceForwarding) {
  // Without a session no trace text is kept.
  runtime.trace.Text("before the session\n");
  console.Flush();
  EXPECT_EQ(console.Output().Used(), 0);

  Send("\n");
  EXPECT_EQ(Receive(), "\nDEBUG> \nDEBUG> ");
  EXPECT_EQ(console.Client(), clientPath);
  runtime.trace.Text("during the session\n");
  Send("ONE 9\r");
  const std::string text = Receive();
  EXPECT_NE(text.find("during the session\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Invalid task picked 9"), std::string::npos);

  // A 300-character datagram without a line end is cut to 256 characters and runs when the next
  // datagram comes.
  Send(std::string(300, 'A'));
  EXPECT_EQ(Receive(), "");
  Send("ONE 9\n");
  EXPECT_EQ(Receive(),
            "\nInvalid Command: " + std::string(256, 'A') + "\n\nDEBUG> \r\nInvalid task picked 9\n\nDEBUG> ");
  EXPECT_EQ(console.GetMessageCount(), 4);

  // quit ends the session: trace text is dropped again.
  Send("QUIT\n");
  Receive();
  EXPECT_EQ(console.Client(), "");
  runtime.trace.Text("after the session\n");
  console.Flush();
  EXPECT_EQ(console.Output().Used(), 0);
}

TEST(ConsoleIdle, HourlyTimestampInTheDebugLog) {
  kit::ScopedCardRoot root;
  Runtime runtime;
  CDebugThread console{runtime};  // not started: the test takes the idle steps itself
  CMemLoop* log = runtime.trace.DebugLog();
  ASSERT_NE(log, nullptr);
  log->Reset();
  for (int step = 0; step < 1799; ++step) {
    console.IdleStep();
  }
  EXPECT_EQ(log->Used(), 0);
  console.IdleStep();
  char text[64] = {};
  log->SetPeek(0);
  const int n = log->Read(text, sizeof(text) - 1, false);
  ASSERT_EQ(n, 29) << text;  // "TS: " and the 24-character calendar time and its line end
  EXPECT_EQ(std::string(text, 4), "TS: ");
}

}  // namespace
}  // namespace enginelink
