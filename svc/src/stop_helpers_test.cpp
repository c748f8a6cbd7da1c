/*
 * Checks the stop path piece by piece: the flag and debug text of the signal handler, the end of
 * the waiting thread, and the wake-up message with and without a listening server.
 */
#include "svc/stop_helpers.h"

#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

namespace svc {
namespace {

TEST(StopSignalHandler, EverySignalSetsTheFlagAndDebugModeSaysWhich) {
  struct Case {
    int signo;
    bool debug;
    const char* printed;
  };
  // Only the text for other signals ends in a newline; SIGINT is number 2.
  const Case cases[] = {
      {SIGTERM, false, ""},
      {SIGTERM, true, "Received SIGTERM signal. Exiting...."},
      {SIGINT, true, "Received Unknown signal: 2 !!! Exiting....\n"},
  };
  for (const Case& c : cases) {
    StopFlag stop{0};
    testing::internal::CaptureStdout();
    stopSignalHandler(c.signo, c.debug, stop);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.signo;
    EXPECT_EQ(stop.load(), 1) << c.signo;
  }
}

TEST(StopWaitThread, ReturnsOnceTheFlagIsSet) {
  plat::VirtualClock clock(true);
  plat::ScopedClock scoped(clock);
  StopFlag stop{0};
  int result = -1;
  // The result is read only after join, so it needs no lock.
  std::thread waiter([&] { result = stopWaitThread(stop); });
  stop = 1;
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(WakeManagementServer, SendsEightZeroBytesToTheOwnSocket) {
  kit::ScopedCardRoot root;
  // Listening comes first: the connection then waits in the backlog, and accept can follow on the
  // same thread.
  plat::UniqueFd listener = plat::unix_listen("/tmp/.ntpsrv42", 5);
  ASSERT_TRUE(listener);
  ASSERT_EQ(wakeManagementServer("/tmp/.ntpsrv42"), 0);
  plat::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(conn);
  std::array<std::uint8_t, 16> buf{};
  // The non-zero fill proves that the zeros came from the socket.
  buf.fill(0xAA);
  ASSERT_EQ(plat::recv_exact(conn.get(), buf, 1000), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(buf[i], 0) << i;
  }
}

TEST(WakeManagementServer, NoServerIsAFailureWithItsLine) {
  kit::ScopedCardRoot root;
  kit::LogCapture log;
  // Nothing listens on this path, so every connection attempt fails.
  EXPECT_EQ(wakeManagementServer("/tmp/.ntpsrv43"), -1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "Failed to connect to socket");
  EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
}

}  // namespace
}  // namespace svc
