#include "cardlink/dispatch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "cardlink/channels.h"
#include "cardlink/testing/fake_env.h"
#include "cardlink/testing/loopback.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"

namespace cardlink {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using testing::loopback_socket;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cl_.queues.ccom_open_queues(), 0);
    sockaddr_in own{};
    own_ = loopback_socket(own);
    far_ = loopback_socket(far_addr_);
    ASSERT_TRUE(own_ && far_);
    for (CardLinkChannel& c : cl_.channels) {
      c.set_peer(far_addr_);
    }
  }
  // The answer the far end got to one frame on a channel ("" for none).
  std::string dispatch(int ch, std::string_view hex) {
    ccom_channel_dispatch(cl_, ch, own_.get(), hex_bytes(hex));
    std::array<std::uint8_t, kDatagramMax> buf{};
    const ssize_t n = ::recv(far_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 ? hex_text(std::span(buf).first(static_cast<std::size_t>(n))) : "";
  }

  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  testing::FakeEnv fake_;
  CardLink cl_{fake_.env};
  plat::UniqueFd own_;
  plat::UniqueFd far_;
  sockaddr_in far_addr_{};
};

// Frame to answer, by kind, on an I/O card (role 1) whose IP set is 1.
TEST_F(DispatchTest, AnswersByKind) {
  cl_.role = 1;
  struct Case {
    const char* frame;
    const char* answer;
  };
  // clang-format off
  const Case cases[] = {
      {"E0 00 01 81", "E1 00 01 00"},
      {"E0 00 00", "E1 00 01 00"},                      // no IP set byte: answered, nothing adopted
      {"E1 00 01 00", ""},
      {"E2 00 01 B1", "E3 00 02 B1 00"},
      {"E2 00 01 B5", "E3 00 00"},
      {"E2 00 00", "E3 00 00"},
      {"E3 00 02 B1 07", ""},
      {"E4", ""},
      {"E5 00 05 01 06 41 42 43", "E7 00 02 B7 00 00"},   // queued for /tmp/.paramd_r
      {"E6 00 03 01 30 41", "E7 00 02 B7 00 EE"},         // no registry row
      {"E5 00 02 01 06", "E7 00 02 B7 00 FF"},            // no data
      {"E5 00 09 01 06 41 42", "E7 00 02 B7 00 FF"},      // promises more than arrived
      {"E5 00 01 01", "E7 00 02 B7 00 FF"},
      {"E5 04 03 01 06", "E7 00 02 B7 00 FF"},            // more than a record holds
      {"E7 00 02 B7 05 00", ""},
      {"A0 00 00", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch(0, c.frame), c.answer) << c.frame;
  }
  EXPECT_EQ(cl_.queues.waiting(QueueId::kIstate), 1u);
  EXPECT_EQ(cl_.queues.waiting(QueueId::kOthers), 0u);
  EXPECT_EQ(cl_.state.ccom_get_peer_status(0), 5);
  EXPECT_EQ(cl_.state.status_bits(0), kEth0Up);
  EXPECT_TRUE(logs_.contains("Failed to send packet to socket"));
}

TEST_F(DispatchTest, ForwardOfTheLargestRecordIsQueuedWhole) {
  std::vector<std::uint8_t> frame = hex_bytes("E5 04 02 01 07");
  frame.resize(5 + kForwardDataMax, 0x5A);
  ccom_channel_dispatch(cl_, 0, own_.get(), frame);
  EXPECT_EQ(cl_.queues.waiting(QueueId::kOthers), 1u);
}

// Keep-alives: an I/O card adopts an announced IP set (0 to 2) and asks for the IP-set lock; the
// management card never adopts one.
TEST_F(DispatchTest, KeepAliveAdoptsTheAnnouncedIpSetOnAnIoCardOnly) {
  struct Case {
    int role;
    int channel;
    const char* frame;
    int ip_set;
    int lock;
  };
  const Case cases[] = {
      {1, 0, "E0 00 01 80", 0, 1}, {2, 1, "E0 00 01 82", 2, 1}, {1, 0, "E0 00 01 81", 1, 0},
      {1, 0, "E0 00 01 02", 1, 0}, {1, 0, "E0 00 01 83", 1, 0}, {1, 0, "E0 00 01 FF", 1, 0},
      {0, 0, "E0 00 01 82", 1, 0},
  };
  for (const Case& c : cases) {
    cl_.role = c.role;
    cl_.state.ccom_set_ip_set(1);
    cl_.ip_lock_request = 0;
    cl_.state.set_keep_alive(c.channel, 3, 9);
    EXPECT_EQ(dispatch(c.channel, c.frame), "E1 00 01 00");
    EXPECT_EQ(cl_.state.ccom_get_ip_set(), c.ip_set) << c.frame;
    EXPECT_EQ(cl_.ip_lock_request.load(), c.lock) << c.frame;
    EXPECT_EQ(cl_.state.keep_alive_sent(c.channel), 9u);
  }
}

TEST_F(DispatchTest, QueryRepliesReleaseTheWaitingRequest) {
  EXPECT_EQ(dispatch(1, "E3 00 02 B2 00"), "");  // a cut statistics record is not taken
  EXPECT_EQ(cl_.state.ccom_reply_pending(1, kStatistic), 0u);
  EXPECT_EQ(dispatch(1, "E3 00 02 B1 03"), "");
  EXPECT_EQ(cl_.state.ccom_reply_pending(1, kStatus), 1u);
  EXPECT_EQ(cl_.state.ccom_get_peer_status(1), 3);
  EXPECT_EQ(dispatch(1, "E2 00 01 B2").substr(0, 14), "E3 00 4E B2 00");
}

}  // namespace
}  // namespace cardlink
