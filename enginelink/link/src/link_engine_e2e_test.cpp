#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "enginelink/manager.h"
#include "enginelink/runtime.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/alarm_store.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

namespace enginelink {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ClientThread : public CBaseThread {
 public:
  ClientThread(Runtime& runtime, const char* name) : CBaseThread(runtime, name, 0) {
    SetBarrierPassed(1);
    SetCreated();
  }
  int OnFrame(CMemBlock* block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.emplace_back(block->Data() + block->Offset(), block->Data() + block->Offset() + block->Length());
    block->Release();
    return 0;
  }
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> received_;
};

// The serial stack with its two threads against rtesim's engine on a pseudo-terminal. The
// manager's one-second ticks run on a virtual clock that the test moves; the engine runs on real
// time, answering at once.
class LinkEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        engine.start({kit::program("rtesim"), "--engine"}, {{"CARD_ROOT", root.path()}}, root.path() + "/rtesim.log"));
    ASSERT_TRUE(engine.wait_for_log("ready", 10000)) << engine.log();
    manager = CreateSerialLink(runtime, "/dev/ttyS1", 60);
    link = manager->GetLink();
    manager->GetPort()->SetTimeout(50);
    manager->SetDetached(0);
    manager->GetReceiver()->SetDetached(0);
    ASSERT_EQ(link->RegisterClient(48, &route), 1);
    ASSERT_EQ(link->RegisterClient(33, &tunnel), 1);
    ASSERT_EQ(manager->Start(), 1);
    // A thread that reaches the start barrier first sleeps a second of card time there.
    for (int i = 0; i < 50 && !kit::wait_until([&] { return manager->GetRunning() == 3; }, 100); ++i) {
      clock.advance_ms(1000);
    }
    ASSERT_EQ(manager->GetRunning(), 3);
  }
  void TearDown() override {
    runtime.RequestStop();
    clock.advance_ms(2000);  // a thread still asleep at the start barrier wakes and sees the stop
    if (manager) {
      manager->Join();
      manager->GetReceiver()->Join();
    }
  }

  // One tick of the manager: the clock moves to the end of its current wait. When a message
  // comes first, the wait starts again from it, and the clock moves to the new end.
  void Tick() {
    const int before = manager->GetTimeoutCount();
    for (int attempt = 0; attempt < 20; ++attempt) {
      ASSERT_TRUE(kit::wait_until([&] { return manager->WaitDeadlineNs() != 0; }, 5000));
      const std::int64_t left = manager->WaitDeadlineNs() - clock.now_ns();
      clock.advance_ns(left > 0 ? left : 0);
      if (kit::wait_until([&] { return manager->GetTimeoutCount() > before; }, 2000)) {
        // The tick's work is done once the manager waits again.
        ASSERT_TRUE(kit::wait_until([&] { return manager->WaitDeadlineNs() != 0; }, 5000));
        EXPECT_EQ(manager->GetTimeoutCount(), before + 1);
        return;
      }
    }
    FAIL() << "the manager never timed out";
  }
  std::string Control(const std::string& line) {
    plat::UniqueFd fd = plat::unix_connect("/tmp/.rtesim_ctl", 50);
    if (!fd.valid()) {
      return "no engine";
    }
    const std::string text = line + "\n";
    plat::send_all(fd.get(),
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string answer;
    std::uint8_t buf[4096];
    ssize_t n = 0;
    while ((n = plat::recv_some(fd.get(), buf, 5000)) > 0) {
      answer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return answer;
  }
  void Connect() {
    for (int t = 0; t < 20 && link->GetState() != CSPtpLink::kConn; ++t) {
      Tick();
      kit::wait_until([&] { return link->GetState() == CSPtpLink::kConn; }, 200);
    }
    ASSERT_EQ(link->GetState(), CSPtpLink::kConn);
    ASSERT_TRUE(kit::wait_until([&] { return Control("status").rfind("state CONN", 0) == 0; }, 5000));
  }
  bool Send(std::uint8_t port, const Bytes& payload) {
    return link->SendMessage(port, payload.data(), static_cast<int>(payload.size())) == 1;
  }

  kit::ScopedCardRoot root;
  kit::ChildProgram engine;
  plat::VirtualClock clock{false};
  plat::ScopedClock scoped{clock};
  svc::AlarmSink& alarms = svc::libraryAlarmSink();
  Runtime runtime{&alarms};
  std::unique_ptr<CSPtpManager> manager;
  CSPtpLink* link = nullptr;
  ClientThread route{runtime, "RouteThread"};
  ClientThread tunnel{runtime, "TUNNEL"};
};

TEST_F(LinkEngineTest, ConnectsAndCarriesPayloadsOnSeveralPortsBothWays) {
  Connect();
  EXPECT_TRUE(plat::alarm::events().size() >= 2);
  EXPECT_FALSE(plat::alarm::is_raised(19, 0));

  // Daemon to engine: eight messages on three ports, so the sequence runs through 7 and on to 4.
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t port = i % 3 == 0 ? 64 : i % 3 == 1 ? 96 : 120;
    ASSERT_TRUE(Send(port, {static_cast<std::uint8_t>(i), 0x7E, 0x7D}));
    char line[32];
    std::snprintf(line, sizeof(line), "%d %02x7e7d\n", port, i);
    expected += line;
  }
  ASSERT_TRUE(kit::wait_until([&] { return Control("received") == expected + "end\n"; }, 10000)) << Control("received");

  // Engine to daemon, to two registered ports.
  EXPECT_EQ(Control("send 48 abcd"), "ok\n");
  EXPECT_EQ(Control("send 33 0102"), "ok\n");
  EXPECT_EQ(Control("send 48 ff"), "ok\n");
  ASSERT_TRUE(kit::wait_until([&] { return route.Received().size() == 2 && tunnel.Received().size() == 1; }, 10000));
  EXPECT_EQ(route.Received(), (std::vector<Bytes>{{0xAB, 0xCD}, {0xFF}}));
  EXPECT_EQ(tunnel.Received(), (std::vector<Bytes>{{0x01, 0x02}}));
  EXPECT_EQ(link->GetState(), CSPtpLink::kConn);
}

TEST_F(LinkEngineTest, RecoversFromInjectedFaults) {
  Connect();
  // A corrupted frame from the engine: the daemon answers with a NAK and the engine sends it again.
  EXPECT_EQ(Control("corrupt-crc 1"), "ok\n");
  EXPECT_EQ(Control("send 48 0a0b"), "ok\n");
  ASSERT_TRUE(kit::wait_until([&] { return route.Received().size() == 1; }, 10000));
  EXPECT_EQ(link->Receiver().crcErrors, 1);
  EXPECT_GE(link->Count().nakSent.load(), 1);

  // A lost acknowledgement: the daemon resends at its next tick and the engine takes it once.
  EXPECT_EQ(Control("drop-acks 1"), "ok\n");
  ASSERT_TRUE(Send(64, {0x55}));
  ASSERT_TRUE(kit::wait_until([&] { return Control("received") == "64 55\nend\n"; }, 10000));
  EXPECT_TRUE(link->AwaitingAck());
  Tick();
  ASSERT_TRUE(kit::wait_until([&] { return !link->AwaitingAck(); }, 10000));
  EXPECT_EQ(Control("received"), "64 55\nend\n");
  EXPECT_EQ(link->Retries(), 1);

  // A RESET from the engine drops the link, which comes straight back.
  EXPECT_EQ(Control("reset"), "ok\n");
  ASSERT_TRUE(kit::wait_until([&] { return link->Count().connectCount.load() == 2; }, 10000));
  EXPECT_EQ(link->GetState(), CSPtpLink::kConn);

  // A silent engine: pings, then the link drops at the 16th idle tick and the alarm is raised.
  EXPECT_EQ(Control("silent on"), "ok\n");
  for (int t = 0; t < 16; ++t) {
    Tick();
  }
  EXPECT_EQ(link->GetState(), CSPtpLink::kDisc);
  EXPECT_EQ(link->Count().pingSent.load(), 5);
  EXPECT_TRUE(plat::alarm::is_raised(19, 0));
  EXPECT_EQ(Control("silent off"), "ok\n");
  Connect();
  EXPECT_FALSE(plat::alarm::is_raised(19, 0));
}

}  // namespace
}  // namespace enginelink
