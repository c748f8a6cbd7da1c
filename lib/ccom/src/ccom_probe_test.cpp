// The probe channels: the kept connection per channel, its loss on a receive error or a
// disable, and a probe record from an I/O card reaching the reader on the management card.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/cardlinkd.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "korv_ccom.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

// The probe receive time-out (5 s of card time) passes in 1 s here.
const bool kFastClock = [] { return setenv("CARD_TIME_SCALE", "5", 1) == 0; }();

using fake::Bytes;

class CcomProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    plat::set_card_root(mgmt_root_);
    bridge_ = std::make_unique<fake::CardLinkBridge>();
    mgmt_ = bridge_->add_card(fake::kCardImc, mgmt_root_);
    ASSERT_NE(mgmt_, nullptr);
    ASSERT_TRUE(mgmt_->serve_probes());
  }
  void TearDown() override {
    // The kept connections live for the process: leave none behind for the next test.
    plat::set_card_root(mgmt_root_);
    ccom_probe_disable(1);
    ccom_probe_disable(2);
    bridge_.reset();
    plat::set_card_root("");
  }

  bool logged(std::string_view text) { return log_.contains(text); }

  // One block from the channel, as text ("" with rc -1).
  std::string read_block(int channel, int& rc) {
    char buf[CCOM_PROBE_BLOCK_SIZE];
    std::int32_t len = -7;
    rc = ccom_get_probe_data(channel, buf, &len);
    return rc == 0 ? std::string(buf, static_cast<std::size_t>(len)) : std::string();
  }

  void push(int channel, std::string_view text) {
    ASSERT_TRUE(mgmt_->push_probe(channel, Bytes(text.begin(), text.end())));
  }

  kit::TempCardRoot mgmt_card_{kit::Folders::kNone};
  kit::TempCardRoot ioc_card_{kit::Folders::kNone};
  const std::string mgmt_root_ = mgmt_card_.path();
  const std::string ioc_root_ = ioc_card_.path();
  std::unique_ptr<fake::CardLinkBridge> bridge_;
  fake::FakeCardLinkd* mgmt_ = nullptr;
  kit::LogCapture log_;
};

TEST_F(CcomProbeTest, ConnectionIsKeptBetweenReads) {
  int rc = 0;
  push(1, "first");  // held until a reader connects
  EXPECT_EQ(read_block(1, rc), "first");
  ASSERT_TRUE(mgmt_->wait_probe_reader(1, 1));
  push(1, "second");
  EXPECT_EQ(read_block(1, rc), "second");
  push(2, "other channel");
  EXPECT_EQ(read_block(2, rc), "other channel");
  EXPECT_EQ(mgmt_->probe_accepts(1), 1);
  EXPECT_EQ(mgmt_->probe_accepts(2), 1);

  // A channel other than 1 and 2 fails and leaves both kept connections alone.
  EXPECT_EQ(read_block(3, rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(logged("Wrong connect service probe name \n"));
  EXPECT_EQ(read_block(0, rc), "");
  EXPECT_EQ(rc, -1);
  push(1, "third");
  EXPECT_EQ(read_block(1, rc), "third");
  EXPECT_EQ(mgmt_->probe_accepts(1), 1);
  EXPECT_TRUE(mgmt_->probe_connected(2));
}

TEST_F(CcomProbeTest, ReceiveErrorDropsTheConnectionAndTheNextReadConnectsAnew) {
  int rc = 0;
  push(2, "a");
  EXPECT_EQ(read_block(2, rc), "a");
  // Nothing within the receive time-out.
  EXPECT_EQ(read_block(2, rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(logged("Failed to receive probe packet from probe service\n"));
  ASSERT_TRUE(mgmt_->wait_probe_gone(2));
  push(2, "b");
  EXPECT_EQ(read_block(2, rc), "b");
  EXPECT_EQ(mgmt_->probe_accepts(2), 2);
}

// The daemon closes a reader's connection when another program disables the channel: the
// reader's call finds it closed (nothing to read, not a failure) and the next call connects
// anew, so the reader is served again.
TEST_F(CcomProbeTest, ConnectionClosedByTheDaemonIsDroppedAndTheNextReadConnectsAnew) {
  int rc = 0;
  push(1, "a");
  EXPECT_EQ(read_block(1, rc), "a");
  ASSERT_TRUE(mgmt_->wait_probe_reader(1, 1));
  {
    plat::UniqueFd other(service_get_socket());
    ASSERT_TRUE(other);
    const std::uint8_t disable[] = {0xB9, 0x00, 0x01, 0x01};
    ASSERT_EQ(::send(other.get(), disable, sizeof disable, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof disable));
    ASSERT_TRUE(mgmt_->wait_probe_gone(1));
  }
  EXPECT_EQ(read_block(1, rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(logged("Failed to receive probe packet from probe service\n"));
  push(1, "b");
  EXPECT_EQ(read_block(1, rc), "b");
  EXPECT_EQ(mgmt_->probe_accepts(1), 2);
}

TEST_F(CcomProbeTest, DisableClosesTheKeptConnectionEvenWithoutAnAnswer) {
  int rc = 0;
  push(1, "a");
  EXPECT_EQ(read_block(1, rc), "a");
  mgmt_->set_reply_hook([](std::span<const std::uint8_t> req) -> std::optional<Bytes> {
    if (req[0] == 0xB9) {
      return Bytes{};  // closed without a reply
    }
    return std::nullopt;
  });
  EXPECT_EQ(ccom_probe_disable(1), -1);
  EXPECT_TRUE(mgmt_->wait_probe_gone(1));
  mgmt_->set_reply_hook(nullptr);
  // A wrong channel is refused before anything is sent.
  mgmt_->clear_requests();
  EXPECT_EQ(ccom_probe_disable(3), -1);
  EXPECT_FALSE(mgmt_->wait_requests(1, 100));

  push(1, "b");
  EXPECT_EQ(read_block(1, rc), "b");
  EXPECT_EQ(mgmt_->probe_accepts(1), 2);
}

TEST_F(CcomProbeTest, NoProbeServiceFailsTheRead) {
  bridge_.reset();
  int rc = 0;
  EXPECT_EQ(read_block(1, rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(logged("Failed to connect to probe socket, probe_get_socket\n"));
  EXPECT_TRUE(logged("Can not connect service probe \n"));
  EXPECT_EQ(probe_get_socket("/tmp/.ccom_eth0_probe1"), -1);
}

TEST_F(CcomProbeTest, RecordOfAnIoCardReachesTheManagementCardReader) {
  ASSERT_NE(bridge_->add_card(fake::kCardIoc1, ioc_root_), nullptr);
  const char line[] = "tsmon record";
  plat::set_card_root(ioc_root_);
  ASSERT_EQ(ccom_forward_probe(8, 2, line, sizeof line), 0);
  ASSERT_TRUE(bridge_->card(fake::kCardIoc1)->wait_requests(1));
  ASSERT_TRUE(bridge_->flush());
  plat::set_card_root(mgmt_root_);
  int rc = 0;
  EXPECT_EQ(read_block(2, rc), std::string(line, sizeof line));  // the bare record, its NUL too
}

}  // namespace
