/*
 * Drives request handling and routing between cards against real loopback sockets, with a fake
 * environment, a temporary card root and captured logs. Requests enter through the service
 * dispatcher as hex text; what leaves for another card is read back from the far end of a channel.
 * Answers from that card skip the socket and are given straight to the channel dispatcher. A
 * channel must be opened before a test expects traffic on it, since a route needs the link bit and
 * the socket handle as well as the card's presence.
 */
#include "cardlink/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "cardlink/channels.h"
#include "cardlink/dispatch.h"
#include "cardlink/testing/fake_env.h"
#include "cardlink/testing/loopback.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "platform/clock.h"

namespace cardlink {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using testing::loopback_socket;

class ServiceTest : public ::testing::Test {
 protected:
  // Channel ch of this card gets a loopback socket whose peer is the test's far end.
  void open_channel(int ch) {
    sockaddr_in own{};
    own_[ch] = loopback_socket(own);
    far_[ch] = loopback_socket(far_addr_[ch]);
    ASSERT_TRUE(own_[ch] && far_[ch]);
    cl_.channels[ch].set_peer(far_addr_[ch]);
    cl_.channels[ch].handle.store(own_[ch].get());
    // The second argument is the mask to clear, the third the mask to set.
    cl_.state.ccom_set_link_bits(ch, 0, link_up_bit(ch));
  }
  // What the far end of channel ch received (empty when nothing came).
  std::string far_received(int ch) {
    std::array<std::uint8_t, kDatagramMax> buf{};
    const ssize_t n = ::recv(far_[ch].get(), buf.data(), buf.size(), MSG_DONTWAIT);
    // With MSG_DONTWAIT an empty queue gives -1 at once, so a test can check that nothing was sent
    // without blocking.
    return n > 0 ? hex_text(std::span(buf).first(static_cast<std::size_t>(n))) : "";
  }
  std::string request(std::string_view hex) { return hex_text(ccom_service_dispatch(cl_, hex_bytes(hex), true)); }

  void TearDown() override {
    // The sockets belong to the test.
    for (CardLinkChannel& c : cl_.channels) {
      // own_ is declared after cl_ and closes first, so without this the channels would hold
      // closed descriptor numbers while cl_ is destroyed.
      c.handle.store(-1);
    }
  }

  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  testing::FakeEnv fake_;
  CardLink cl_{fake_.env};
  plat::UniqueFd own_[2];
  plat::UniqueFd far_[2];
  sockaddr_in far_addr_[2]{};
};

// A request for another card goes out only when every condition of its row holds.
TEST_F(ServiceTest, RoutingConditions) {
  // Roles and destinations are 0 for IMC, 1 for IOC1 and 2 for IOC2. Either IOC reaches IMC on
  // channel 0 and the other IOC on channel 1; IMC uses 0 for IOC1 and 1 for IOC2. Channel -1 means
  // no route, and a null log means no line at all may be written.
  struct Case {
    int role;
    std::uint8_t dest;
    bool up;
    bool socket;
    bool present;
    int channel;
    const char* log;
  };
  // clang-format off
  const Case cases[] = {
      {1, 0, true,  true,  true,  0,  nullptr},
      {2, 0, true,  true,  true,  0,  nullptr},
      {1, 0, false, true,  true,  -1, "CCOM::Failed to send to other CCOM, connection down, card_id=IMC"},
      {1, 0, true,  false, true,  -1, "CCOM::Failed to send to other CCOM, connection down, card_id=IMC"},
      {1, 0, true,  true,  false, -1, "CCOM::Failed to send to other CCOM, connection down, card_id=IMC"},
      {0, 1, true,  true,  true,  0,  nullptr},
      {0, 1, true,  true,  false, -1, "CCOM::Failed to send to other CCOM, connection down, card_id=IOC1,local=IMC"},
      {2, 1, true,  true,  true,  1,  nullptr},
      {2, 1, false, true,  true,  -1, "CCOM::Failed to send to other CCOM, connection down, card_id=IOC1,local=IOC2"},
      {0, 2, true,  true,  true,  1,  nullptr},
      {1, 2, true,  true,  true,  1,  nullptr},
      {1, 2, true,  true,  false, -1, "CCOM::Failed to send to other CCOM, connection down, card_id=IOC2"},
      {1, 3, true,  true,  true,  -1, "CCOM::Failed to send status query, wrong card_id"},
  };
  // clang-format on
  open_channel(0);
  open_channel(1);
  for (const Case& c : cases) {
    cl_.role = c.role;
    cl_.imc_present = c.present ? 1 : 0;
    cl_.ioc1_present = c.present ? 1 : 0;
    cl_.ioc2_present = c.present ? 1 : 0;
    for (int ch = 0; ch < 2; ++ch) {
      // Clearing before setting keeps a case from inheriting the previous one's link state.
      cl_.state.ccom_set_link_bits(ch, link_up_bit(ch), c.up ? link_up_bit(ch) : 0);
      cl_.channels[ch].handle.store(c.socket ? own_[ch].get() : -1);
    }
    logs_.clear();
    EXPECT_EQ(ccom_route(cl_, c.dest, RouteFor::kStatus), c.channel) << "role " << c.role << " to " << int{c.dest};
    if (c.log != nullptr) {
      EXPECT_TRUE(logs_.contains(c.log)) << c.log;
    } else {
      EXPECT_TRUE(logs_.lines().empty());
    }
  }
  // The forward's own line for the management card names the values it tested.
  cl_.role = 1;
  cl_.imc_present = 1;
  // Only the link bit blocks the route here: the socket and the presence flag are good.
  cl_.state.ccom_set_link_bits(0, kEth0Up, kEth0Restart);
  cl_.channels[0].handle.store(own_[0].get());
  logs_.clear();
  EXPECT_EQ(ccom_route(cl_, 0, RouteFor::kForward), -1);
  EXPECT_TRUE(logs_.contains("ccom_service_send, connect down, card_id=IMC, eth0_sta=0, sock=" +
                             std::to_string(own_[0].get()) + ", imc_exist=1, flag=$40"));
}

TEST_F(ServiceTest, ForwardGoesOutAsTheChannelFrameAndIsAnsweredOnceSent) {
  cl_.role = 1;
  open_channel(0);
  // Bytes 1-2 count what follows: 00 05 covers the destination 00 and four more bytes. Only the
  // first byte changes on the way out, B6 to E5.
  EXPECT_EQ(request("B6 00 05 00 03 41 42 43"), "B7 00 02 00 00");
  EXPECT_EQ(far_received(0), "E5 00 05 00 03 41 42 43");
  EXPECT_EQ(request("B5 00 03 00 07 09"), "B7 00 02 00 00");
  EXPECT_EQ(far_received(0), "E6 00 03 00 07 09");
  // To the own card nothing is sent.
  EXPECT_EQ(request("B6 00 03 01 03 41"), "B7 00 02 FF 00");
  EXPECT_EQ(far_received(0), "");
  EXPECT_EQ(cl_.state.ccom_stat_snapshot().counters[kEth0Sent], 2u);
}

TEST_F(ServiceTest, RemoteStatusAndStatisticsWaitForTheFarCardsAnswer) {
  cl_.role = 2;
  cl_.ioc1_present = 1;
  open_channel(1);
  // The request blocks until its answer is dispatched, so the far card needs its own thread.
  std::thread far([&] {
    // The far card (IOC1) answers the query as its receive thread would hand it over.
    std::array<std::uint8_t, 16> buf{};
    if (::recv(far_[1].get(), buf.data(), buf.size(), 0) == 4) {
      ccom_channel_dispatch(cl_, 1, own_[1].get(), hex_bytes("E3 00 02 B1 07"));
    }
  });
  EXPECT_EQ(request("B1 00 01 01"), "B7 00 02 00 07");
  far.join();

  // Installed only after the join; the 6000 ms timeout then passes in virtual time.
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  const std::int64_t before = plat::mono_ms();
  EXPECT_EQ(request("B1 00 01 01"), "B7 00 02 FF 00");
  EXPECT_EQ(plat::mono_ms() - before, 6000);
  EXPECT_TRUE(logs_.contains("CCOM::Failed to send to other CCOM, connection down"));
  const std::string silent = request("B2 00 01 01");
  EXPECT_EQ(silent, hex_text(encode_statistic_reply(255, 0, {})));

  CardLinkStatistics far_stats;
  far_stats.counters[kEth1Rcv] = 5;
  StatisticReply r = encode_statistic_reply(0, 0, far_stats);
  // Bytes 0 and 3 are where E3 and B1 stood in the status answer above.
  r[0] = kQueryReply;
  r[3] = kStatistic;
  ccom_channel_dispatch(cl_, 1, own_[1].get(), r);
  // The value is the far card's status byte as last received (here from the status answer).
  EXPECT_EQ(request("B2 00 01 01"), hex_text(encode_statistic_reply(0, 7, far_stats)));
}

}  // namespace
}  // namespace cardlink
