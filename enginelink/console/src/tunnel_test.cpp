// The tunnel thread between a client's datagrams and the engine's messages, on a connected link
// without a port (what goes to the engine stays queued there) and a client socket of the test.
// The exact bytes on the link are checked against rtesim in the daemon's end-to-end test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enginelink/link.h"
#include "enginelink/mem_loop.h"
#include "enginelink/runtime.h"
#include "enginelink/tunnel.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/wait.h"
#include "platform/paths.h"

namespace enginelink {
namespace {

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.trace.SetDebugLog(&log);
    link.EnterConn();
    ASSERT_EQ(client.Bind(), CLocalUdp::kBound);
    tunnel.SetDetached(0);
    ASSERT_EQ(tunnel.Start(), 1);
    ASSERT_TRUE(kit::wait_until([&] { return link.FindClient(kPortTunnelFromEngine) == &tunnel; }, 5000));
  }
  void TearDown() override {
    runtime.RequestStop();
    tunnel.Join();
  }
  void Send(const std::string& text) {
    client.SendTo(text.data(), static_cast<int>(text.size()), plat::card_path(kTunnelServerPath).c_str());
  }
  std::string Received(int wait_ms = 300) {
    char buf[2048];
    const int n = client.RecvFrom(buf, sizeof(buf), nullptr, wait_ms);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  std::string Log() {
    std::string text(8192, '\0');
    log.SetPeek(0);
    text.resize(static_cast<std::size_t>(log.Read(text.data(), static_cast<int>(text.size()), false)));
    return text;
  }

  kit::ScopedCardRoot root;
  CMemLoop log{8192};
  Runtime runtime;
  CSPtpLink link{runtime, nullptr, nullptr};
  CTunnelThread tunnel{runtime, kTunnelServerPath, &link};
  const std::string clientPath = plat::card_path("/tmp/udpTunnelClient7");
  CLocalUdp client{clientPath.c_str()};
};

TEST_F(TunnelTest, ClientTextToTheEngineAndBack) {
  Send("\n");
  ASSERT_TRUE(kit::wait_until([&] { return link.QueuedToSend() == 1; }, 5000));
  EXPECT_EQ(tunnel.Client(), clientPath);
  Send(std::string(150, 'x'));
  ASSERT_TRUE(kit::wait_until([&] { return link.QueuedToSend() == 2; }, 5000));

  // The engine's text goes to the client; a wrong type or size is traced and dropped.
  EXPECT_EQ(tunnel.HandleEngineText(kit::hex_bytes("0280 000000000000 6f6b0a")), 1);
  EXPECT_EQ(Received(), "ok\n");
  EXPECT_EQ(tunnel.HandleEngineText(kit::hex_bytes("0281 000000000000 6f6b0a")), -2);
  EXPECT_EQ(tunnel.HandleEngineText(std::vector<std::uint8_t>(1034, 0x02)), -1);
  EXPECT_EQ(Received(100), "");
  EXPECT_NE(Log().find("Invalid debug tunnel message -2\n"), std::string::npos);
  EXPECT_NE(Log().find("Invalid debug tunnel message -1\n"), std::string::npos);

  // quit is not forwarded and ends the session: the engine's text is dropped from then on.
  Send("Quit\n");
  ASSERT_TRUE(kit::wait_until([&] { return tunnel.Client().empty(); }, 5000));
  EXPECT_EQ(link.QueuedToSend(), 2);
  EXPECT_EQ(tunnel.HandleEngineText(kit::hex_bytes("0280 000000000000 6f6b0a")), 1);
  EXPECT_EQ(Received(100), "");
}

}  // namespace
}  // namespace enginelink
