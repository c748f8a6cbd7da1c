// The route thread with the link and its threads against rtesim's engine on a pseudo-terminal,
// driven by the card's client library (libkorv_rcom). The manager's ticks and the download's
// watchdog run on a virtual clock that the test moves; the engine and the clients run on real
// time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "enginelink/manager.h"
#include "enginelink/route.h"
#include "enginelink/runtime.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_rcom.h"
#include "korv_rcom_wire.h"
#include "platform/alarm_store.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/unix_socket.h"
#include "rtesim/image.h"

namespace enginelink {
namespace {

// Runs the serial link and the route thread inside the test process, with the engine as a child
// process under a temporary card root. The fixture starts them all, and each test calls Connect,
// which steps the virtual clock through the manager's timeouts until the link is up. Requests then
// pass from the client library or a raw socket to the route thread, over the link to the engine
// and back. Control talks to the engine beside the link, to ask what it received or to change how
// it answers.
constexpr const char* kImage = "/active/appl/rte.dld";

// Members are destroyed in reverse order: the route thread goes before the manager whose link it
// uses, and both go before the runtime, the clock and the card root.
class RouteEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.start({kit::program("rtesim"), "--engine", "5.3.20"}, {{"CARD_ROOT", root.path()}},
                             root.path() + "/rtesim.log"));
    ASSERT_TRUE(engine.wait_for_log("ready", 10000)) << engine.log();
    std::filesystem::create_directories(root.path() + "/active/appl");
    manager = CreateSerialLink(runtime, "/dev/ttyS1", 60);
    link = manager->GetLink();
    manager->GetPort()->SetTimeout(50);
    // The threads stay joinable, because TearDown joins them before the fixture's members go away.
    manager->SetDetached(0);
    manager->GetReceiver()->SetDetached(0);
    route = std::make_unique<CRouteThread>(runtime, link, 58, &targets);
    route->SetDetached(0);
    ASSERT_EQ(manager->Start(), 1);
    ASSERT_EQ(route->Start(), 1);
    // A thread that reaches the start barrier first sleeps a second of card time there.
    const auto started = [&] { return route->GetMessageCount() == 0 && manager->GetRunning() == 3; };
    // Each round gives the threads 100 ms of real time and then moves the card clock by a second,
    // which wakes a thread asleep at the barrier.
    for (int i = 0; i < 50 && !kit::wait_until(started, 100); ++i) {
      clock.advance_ms(1000);
    }
    ASSERT_TRUE(started());
    // The engine's replies find the route thread through this port registration, so no test may
    // start before it is in place.
    ASSERT_TRUE(kit::wait_until([&] { return link->FindClient(kPortEngineReply) == route.get(); }, 5000));
  }
  // The clock must move after the stop request, since a thread waiting on virtual time would
  // otherwise not wake and its join would hang. gtest also calls this after a failed SetUp, when
  // manager or route may still be null.
  void TearDown() override {
    runtime.RequestStop();
    clock.advance_ms(2000);
    if (manager) {
      manager->Join();
      manager->GetReceiver()->Join();
    }
    if (route) {
      route->Join();
    }
  }

  // Moves the clock exactly to the manager's deadline and waits for its timeout count to rise. If
  // the count stays, the manager may have begun a new wait, so the deadline is read afresh, up to
  // 20 times.
  void Tick() {
    const int before = manager->GetTimeoutCount();
    for (int attempt = 0; attempt < 20; ++attempt) {
      ASSERT_TRUE(kit::wait_until([&] { return manager->WaitDeadlineNs() != 0; }, 5000));
      const std::int64_t left = manager->WaitDeadlineNs() - clock.now_ns();
      clock.advance_ns(left > 0 ? left : 0);
      if (kit::wait_until([&] { return manager->GetTimeoutCount() > before; }, 2000)) {
        return;
      }
    }
    FAIL() << "the manager never timed out";
  }
  // Each tick is followed by up to 200 ms of real time, because the engine's side of the handshake
  // does not follow the virtual clock.
  void Connect() {
    for (int t = 0; t < 20 && link->GetState() != CSPtpLink::kConn; ++t) {
      Tick();
      kit::wait_until([&] { return link->GetState() == CSPtpLink::kConn; }, 200);
    }
    ASSERT_EQ(link->GetState(), CSPtpLink::kConn);
  }
  // Reads until the engine closes the connection or stays quiet for 5 s, so the result holds the
  // whole answer with its newline, as in "ok\n".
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
  // Every status a download request is answered with, from a client socket of this thread.
  std::vector<std::int32_t> Download(const std::string& path) {
    int thread = 0;
    std::unique_ptr<CLocalUdp> ep(CreateDynamicSocket(&thread));
    // The upper 24 bits name the client's thread and so the socket the answer goes to; the low
    // byte, 9 here, is free for the client.
    const std::uint32_t seq = static_cast<std::uint32_t>(thread) << 8 | 9;
    std::uint8_t req[rcom_wire::kFileRequestSize];
    rcom_wire::encode_file_request(rcom_wire::FileRequest{seq, path}, req);
    const std::string server = plat::card_path(kRouteServerPath);
    ep->SendTo(req, sizeof(req), server.c_str());
    std::vector<std::int32_t> out;
    std::uint8_t buf[64];
    for (;;) {
      const int n = ep->RecvFrom(buf, sizeof(buf), nullptr, 10000);
      rcom_wire::StatusReply r;
      if (n <= 0 ||
          !rcom_wire::decode_status_reply(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), r)) {
        out.push_back(-12345);  // no answer
        return out;
      }
      // Each acknowledged block brings one kDownloadMore; the first other status is the last one
      // and ends the list.
      out.push_back(r.status);
      if (r.status != kDownloadMore) {
        return out;
      }
    }
  }

  kit::ScopedCardRoot root;
  kit::ChildProgram engine;
  plat::VirtualClock clock{false};
  plat::ScopedClock scoped{clock};
  svc::AlarmSink& alarms = svc::libraryAlarmSink();
  Runtime runtime{&alarms};
  KorvNoticeTargets targets;
  std::unique_ptr<CSPtpManager> manager;
  CSPtpLink* link = nullptr;
  std::unique_ptr<CRouteThread> route;
};

TEST_F(RouteEngineTest, ValuesTravelToTheEngineAndBack) {
  // Not connected yet: the daemon answers at once (a client that heard nothing in its 3 s would
  // return its own no-reply code).
  std::uint32_t value = 77;
  EXPECT_EQ(rcom_get_value(1, 0, 0, &value), kStatusLinkRefused);
  EXPECT_EQ(value, 0u);  // the daemon's answer carries value 0
  EXPECT_EQ(rcom_set_value(7, 0, 0, 5), kStatusLinkRefused);

  Connect();
  EXPECT_EQ(rcom_get_value(1, 0, 0, &value), 0);
  // The engine was started as 5.3.20, one byte per part: 5, 3 and 20 (0x14) give 0x050314.
  EXPECT_EQ(value, 0x050314u);
  EXPECT_EQ(rcom_set_value(7, 1, 2, 0xCAFE), 0);
  EXPECT_EQ(Control("value 7 1 2"), "51966\n");
  EXPECT_EQ(rcom_get_value(7, 1, 2, &value), 0);
  EXPECT_EQ(value, 0xCAFEu);
  // From here the engine answers requests for id 9 with -5, which must reach the client unchanged
  // for a get and a set alike.
  EXPECT_EQ(Control("reply-status 9 -5"), "ok\n");
  EXPECT_EQ(rcom_get_value(9, 0, 0, &value), -5);
  EXPECT_EQ(rcom_set_value(9, 0, 0, 1), -5);

  // Thread part 0: forwarded to the engine, never answered.
  CLocalUdp zero(plat::card_path("/tmp/udpToScom0").c_str());
  ASSERT_EQ(zero.Bind(), CLocalUdp::kBound);
  std::uint8_t req[rcom_wire::kGetRequestSize];
  rcom_wire::encode_value_request(rcom_wire::ValueRequest{rcom_wire::kTypeGet, 0x03, 1, 0, 0, 0}, req);
  zero.SendTo(req, sizeof(req), plat::card_path(kRouteServerPath).c_str());
  // The engine lists each message as its port and bytes in hex; the bytes searched for end in the
  // sequence 00000003, whose upper 24 bits are 0.
  ASSERT_TRUE(kit::wait_until([&] { return Control("received").find("64 013000000003") != std::string::npos; }, 5000));
  std::uint8_t buf[64];
  EXPECT_EQ(zero.RecvFrom(buf, sizeof(buf), nullptr, 500), 0);

  // Raw messages reach any port unchanged.
  EXPECT_EQ(rcom_send_msg(120, "\x02\x80hi", 4), 1);
  ASSERT_TRUE(kit::wait_until([&] { return Control("received").find("120 02806869") != std::string::npos; }, 5000));
}

TEST_F(RouteEngineTest, DownloadsAProgramAndTheEngineStartsIt) {
  Connect();
  const auto image = rtesim::MakeProgramImage(0x050315);
  ASSERT_TRUE(rtesim::WriteImageWithDigest(plat::card_path(kImage), image));
  // With the file's version already running, the first request is skipped; the second, made by
  // Download, transfers the file all the same.
  route->SetRunningVersion(0x050315);
  EXPECT_EQ(rcom_send_file(kImage), kDownloadSkipped);

  // The 100000 bytes travel in 98 blocks: 97 acks report more to come and the last reports the
  // end.
  std::vector<std::int32_t> expected(97, kDownloadMore);
  expected.push_back(kDownloadDone);
  EXPECT_EQ(Download(kImage), expected);
  EXPECT_EQ(Control("image"), "blocks 98 bytes 100000 sha256 " + plat::digest_hex(plat::Sha256::of(image)) +
                                  " version " + std::to_string(0x050315) + "\n");
  std::uint32_t value = 0;
  // This set makes the engine run the downloaded program, so value 1 then reads as the new
  // version.
  EXPECT_EQ(rcom_set_value(3, 0, 0, 2), 0);
  EXPECT_EQ(rcom_get_value(1, 0, 0, &value), 0);
  EXPECT_EQ(value, 0x050315u);
}

TEST_F(RouteEngineTest, RefusedOrUnacknowledgedBlocksEndTheDownload) {
  Connect();
  ASSERT_TRUE(rtesim::WriteImageWithDigest(plat::card_path(kImage), rtesim::MakeProgramImage(0x050315)));
  EXPECT_EQ(Control("refuse-block 3"), "ok\n");
  // Blocks 1 and 2 are accepted, hence two kDownloadMore before the refusal.
  EXPECT_EQ(Download(kImage), (std::vector<std::int32_t>{kDownloadMore, kDownloadMore, kDownloadRefused}));

  // A silent engine, while other requests keep the route thread's socket busy: the silence is
  // measured on the card clock all the same.
  EXPECT_EQ(Control("silent-blocks on"), "ok\n");
  std::atomic<bool> done{false};
  std::vector<std::int32_t> statuses;
  std::thread downloader([&] {
    statuses = Download(kImage);
    done = true;
  });
  // The clock may move only once the download runs; time that passes earlier would not count as
  // the engine's silence.
  ASSERT_TRUE(kit::wait_until([&] { return route->Downloading(); }, 5000));
  std::uint32_t value = 0;
  // Up to 40 s of card time pass in steps of one second, and the get in each step must still
  // succeed while the download waits.
  for (int step = 0; step < 40 && !done; ++step) {
    clock.advance_ms(1000);
    EXPECT_EQ(rcom_get_value(1, 0, 0, &value), 0);
  }
  // The join comes before statuses is read, since the other thread writes it without a lock.
  downloader.join();
  EXPECT_EQ(statuses, std::vector<std::int32_t>{kDownloadRefused});
}

TEST_F(RouteEngineTest, EngineNoticesRaiseAlarms) {
  Connect();
  EXPECT_EQ(Control("notice 8 1 2"), "ok\n");
  ASSERT_TRUE(kit::wait_until([] { return plat::alarm::is_raised(24, 2); }, 5000));
  EXPECT_EQ(Control("send 64 01000008"), "ok\n");  // a 4-byte notice: dropped
  EXPECT_EQ(Control("notice 8 0 2"), "ok\n");
  ASSERT_TRUE(kit::wait_until([] { return !plat::alarm::is_raised(24, 2); }, 5000));
  // One raise and one clear make two events with id 24, so the short notice sent between them
  // added none.
  int notices = 0;
  for (const auto& e : plat::alarm::events()) {
    notices += e.id == 24 ? 1 : 0;
  }
  EXPECT_EQ(notices, 2);
}

}  // namespace
}  // namespace enginelink
