/*
 * Exercises the serial receive path and the port itself against a pseudo-terminal peer. The first
 * test runs a real receiver thread and link, but replaces the manager with one that records posts,
 * so each message can be checked without being handled. The second calls the port directly, first
 * without a peer and then with one. Both use short read time-outs to keep the waits brief.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "enginelink/manager.h"
#include "enginelink/runtime.h"
#include "enginelink/testing/pty_peer.h"
#include "kit/card_root.h"
#include "kit/wait.h"

namespace enginelink {
namespace {

// A manager that only records what is posted to it.
class PostRecorder : public CSPtpManager {
 public:
  using CSPtpManager::CSPtpManager;
  void PostMessage(const ThreadMessage& m) override {
    // The receiver thread appends while the test thread polls, so both sides lock; Posted returns
    // a copy that can be read without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(m.word[0]);
  }
  std::vector<std::uint32_t> Posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> posted_;
};

TEST(SerialReceiver, PostsFramesReadyAndReceiverErrorFromThePort) {
  kit::ScopedCardRoot root;
  testing::PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  Runtime runtime;
  auto port = std::make_unique<CSerialPtp>("/dev/ttyS1");
  CSerialPtp* raw = port.get();
  raw->SetTimeout(50);
  PostRecorder manager(runtime, 59, std::move(port));
  auto link = std::make_unique<CSPtpLink>(runtime, &manager, raw);
  CSPtpLink* linkRaw = link.get();
  auto receiver = std::make_unique<CSPtpReceiver>(runtime, 0, raw, &manager, linkRaw);
  CSPtpReceiver* receiverRaw = receiver.get();
  manager.SetParts(std::move(link), std::move(receiver));
  // The manager's ThreadMain would open the port, but it does not run here.
  ASSERT_EQ(raw->Open(), 1);
  manager.SetBarrierPassed(1);  // the manager thread is not started here
  receiverRaw->SetDetached(0);
  ASSERT_EQ(receiverRaw->Start(), 1);

  // One read may hold several frames: one post for them; a bad CRC alone: the error post.
  testing::Bytes two = testing::PtyPeer::Encode({0xD3, 0x20});
  const testing::Bytes second = testing::PtyPeer::Encode({0xD3, 0x23});
  two.insert(two.end(), second.begin(), second.end());
  peer.WriteRaw(two);
  // Waiting for both frames first keeps the damaged one out of the same read.
  ASSERT_TRUE(kit::wait_until([&] { return linkRaw->Receiver().receivedFrames == 2; }, 5000));
  testing::Bytes bad = testing::PtyPeer::Encode({0xD3, 0x20});
  // Flipping all eight bits of one encoded byte spoils the frame.
  bad[3] ^= 0xFF;
  peer.WriteRaw(bad);
  ASSERT_TRUE(kit::wait_until([&] { return manager.Posted().size() >= 2; }, 5000));
  const auto posted = manager.Posted();
  EXPECT_EQ(posted.front(), kMsgFramesReady);
  EXPECT_EQ(posted.back(), kMsgReceiverError);
  EXPECT_EQ(linkRaw->Receiver().crcErrors, 1);

  // The receiver's loop ends only once a stop is requested, so this must come before Join.
  runtime.RequestStop();
  EXPECT_EQ(receiverRaw->Join(), 1);
}

TEST(SerialPort, OpenReadWriteAndClose) {
  kit::ScopedCardRoot root;
  CSerialPtp missing("/dev/ttyS1");
  EXPECT_EQ(missing.Open(), -1);
  std::uint8_t buf[8];
  EXPECT_EQ(missing.Read(buf, 8, 1), 0) << "a closed port reads nothing at once";
  EXPECT_EQ(missing.Write(buf, 8), 0);
  EXPECT_EQ(missing.Close(), 0);

  testing::PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  CSerialPtp port("/dev/ttyS1");
  // The refused 12345 comes last and leaves the speed code of 38400 in place for Open.
  for (const auto& [rate, result] : std::vector<std::pair<int, int>>{{9600, 1}, {115200, 1}, {38400, 1}, {12345, 0}}) {
    EXPECT_EQ(port.SetBaudRate(rate), result) << rate;
  }
  port.SetTimeout(50);
  ASSERT_EQ(port.Open(), 1);
  EXPECT_EQ(port.Open(), 1) << "open again: flushed";
  EXPECT_EQ(port.Read(buf, 8, 1), 0) << "nothing within the time-out";
  EXPECT_EQ(port.Read(buf, 0, 1), 0);
  peer.WriteRaw({1, 2, 3, 0x7E, 0x0A, 0x0D});
  int got = 0;
  // Read may return fewer bytes than its minimum: after 4 bytes the next call asks for the missing
  // 2. A silent time-out ends the loop, so lost bytes fail the assertion instead of hanging the
  // test.
  while (got < 6) {
    const int n = port.Read(buf + got, 8 - got, 6 - got);
    if (n == 0) {
      break;
    }
    got += n;
  }
  ASSERT_EQ(got, 6) << "raw: no line processing of newline or carriage return";
  EXPECT_EQ(buf[4], 0x0A);
  EXPECT_EQ(buf[5], 0x0D);
  EXPECT_EQ(port.Close(), 1);
  EXPECT_EQ(port.Close(), 0);
}

}  // namespace
}  // namespace enginelink
