// The fake card-communication daemon as later tests rely on it: forwards between two private
// card roots land on the registered sockets of the far card, the management card answers
// through the bridge, and refused forwards deliver nothing.
#include "fakes/cardlinkd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "kit/card_root.h"
#include "korv_ccom.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace fake {
namespace {

class CardLinkBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ioc1_ = bridge_.add_card(kCardIoc1, root1_);
    ioc2_ = bridge_.add_card(kCardIoc2, root2_);
    ASSERT_NE(ioc1_, nullptr);
    ASSERT_NE(ioc2_, nullptr);
  }
  void TearDown() override {
    bridge_.stop();
    plat::set_card_root("");
  }

  // Listen on a card path below a card's root.
  plat::UniqueFd listen_on(const std::string& root, std::string_view path) {
    plat::set_card_root(root);
    return plat::unix_listen(path, 5, 0600);
  }

  // What one connection to the listener carried (empty when none came).
  static Bytes take_delivery(const plat::UniqueFd& listener, int timeout_ms = 5000) {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return {};
    }
    plat::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    std::array<std::uint8_t, 2048> buf{};
    ssize_t n = plat::recv_exact(conn.get(), buf, 5000);  // until the daemon closes
    return n > 0 ? Bytes(buf.begin(), buf.begin() + n) : Bytes{};
  }

  // ccom_forward as a client of the card under root.
  static int forward_from(const std::string& root, std::uint8_t card, std::uint8_t daemon_id, const Bytes& payload) {
    plat::set_card_root(root);
    std::uint8_t out = 0xEE;
    return ccom_forward_ack(card, daemon_id, payload.data(), static_cast<int>(payload.size()), &out);
  }

  kit::TempCardRoot card1_;
  kit::TempCardRoot card2_;
  const std::string root1_ = card1_.path();
  const std::string root2_ = card2_.path();
  CardLinkBridge bridge_;
  FakeCardLinkd* ioc1_ = nullptr;
  FakeCardLinkd* ioc2_ = nullptr;
};

TEST_F(CardLinkBridgeTest, ForwardDeliversTheBarePayloadToThePeerCardsRegisteredSocket) {
  struct Case {
    const char* name;
    bool from_ioc1;
    std::uint8_t daemon_id;
    const char* path;
  };
  const Case cases[] = {
      {"IOC1 to the peer's parameter daemon", true, 3, "/tmp/.paramd"},
      {"IOC1 to the peer's reply socket", true, 6, "/tmp/.paramd_r"},
      {"IOC2 to the peer's parameter daemon", false, 3, "/tmp/.paramd"},
      {"IOC2 to the peer's redundancy daemon", false, 4, "/tmp/.hsbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& from = c.from_ioc1 ? root1_ : root2_;
    const std::string& to = c.from_ioc1 ? root2_ : root1_;
    std::uint8_t to_card = c.from_ioc1 ? kCardIoc2 : kCardIoc1;
    plat::UniqueFd listener = listen_on(to, c.path);
    ASSERT_TRUE(listener);
    // A socket of the same name on the sending card must stay silent.
    plat::UniqueFd own = listen_on(from, c.path);
    const Bytes payload = {0x00, 0x01, c.daemon_id, 0xFE, 0x7F};
    ASSERT_EQ(forward_from(from, to_card, c.daemon_id, payload), 0);
    EXPECT_EQ(take_delivery(listener), payload);
    ASSERT_TRUE(bridge_.flush());
    EXPECT_EQ(take_delivery(own, 0), Bytes{});
  }
}

TEST_F(CardLinkBridgeTest, RegisteredIdsAreDeliveredAndTheFirstRowOfAnIdWins) {
  std::uint8_t out = 0xEE;
  plat::set_card_root(root2_);
  ASSERT_EQ(ccom_register(40, "/tmp/.extra", &out), 0);
  ASSERT_EQ(out, 0);
  ASSERT_EQ(ccom_register(3, "/tmp/.other", &out), 0);  // added, but id 3 keeps its first row
  ASSERT_EQ(out, 0);

  plat::UniqueFd extra = listen_on(root2_, "/tmp/.extra");
  plat::UniqueFd paramd = listen_on(root2_, "/tmp/.paramd");
  plat::UniqueFd other = listen_on(root2_, "/tmp/.other");
  ASSERT_EQ(forward_from(root1_, kCardIoc2, 40, {1, 2, 3}), 0);
  EXPECT_EQ(take_delivery(extra), (Bytes{1, 2, 3}));
  ASSERT_EQ(forward_from(root1_, kCardIoc2, 3, {4}), 0);
  EXPECT_EQ(take_delivery(paramd), (Bytes{4}));
  ASSERT_TRUE(bridge_.flush());
  EXPECT_EQ(take_delivery(other, 0), Bytes{});

  // An id without a row, or a row whose socket is missing, is accepted and lost on the far card.
  EXPECT_EQ(ioc2_->deliver(77, Bytes{1}), kNoRegistryRow);
  EXPECT_EQ(ioc2_->deliver(7, Bytes{1}), kNotDelivered);
}

TEST_F(CardLinkBridgeTest, RefusedForwardsDeliverNothing) {
  plat::UniqueFd peer = listen_on(root2_, "/tmp/.paramd");
  plat::UniqueFd own = listen_on(root1_, "/tmp/.paramd");
  bridge_.set_link(kCardIoc1, kCardIoc2, false);
  EXPECT_EQ(forward_from(root1_, kCardIoc2, 3, {1}), -1);  // channel down
  EXPECT_EQ(forward_from(root1_, kCardIoc1, 3, {1}), -1);  // this card itself
  EXPECT_EQ(forward_from(root1_, 3, 3, {1}), -1);          // no such card
  EXPECT_EQ(forward_from(root1_, kCardImc, 3, {1}), -1);   // no management card here
  ASSERT_TRUE(bridge_.flush());
  EXPECT_EQ(take_delivery(peer, 0), Bytes{});
  EXPECT_EQ(take_delivery(own, 0), Bytes{});

  // The link comes back.
  bridge_.set_link(kCardIoc2, kCardIoc1, true);
  EXPECT_EQ(forward_from(root1_, kCardIoc2, 3, {2}), 0);
  EXPECT_EQ(take_delivery(peer), (Bytes{2}));
}

TEST_F(CardLinkBridgeTest, ManagementCardHandlerAnswersToTheSendingCard) {
  // The management card answers each request on daemon id 3 with the request reversed, to
  // the sender's daemon id 6.
  bridge_.set_mgmt_handler([this](std::uint8_t from, std::uint8_t daemon_id, Bytes payload) {
    if (daemon_id == 3) {
      bridge_.send_from_mgmt(from, 6, Bytes(payload.rbegin(), payload.rend()));
    }
  });
  plat::UniqueFd reply1 = listen_on(root1_, "/tmp/.paramd_r");
  plat::UniqueFd reply2 = listen_on(root2_, "/tmp/.paramd_r");
  ASSERT_EQ(forward_from(root1_, kCardImc, 3, {1, 2, 3}), 0);
  EXPECT_EQ(take_delivery(reply1), (Bytes{3, 2, 1}));
  ASSERT_EQ(forward_from(root2_, kCardImc, 3, {4, 5}), 0);
  EXPECT_EQ(take_delivery(reply2), (Bytes{5, 4}));
  ASSERT_TRUE(bridge_.flush());
  EXPECT_EQ(take_delivery(reply1, 0), Bytes{});

  // With its channel down the management card can neither be reached nor answer.
  bridge_.set_link(kCardIoc1, kCardImc, false);
  EXPECT_EQ(forward_from(root1_, kCardImc, 3, {1}), -1);
  bridge_.send_from_mgmt(kCardIoc1, 6, {9});
  ASSERT_TRUE(bridge_.flush());
  EXPECT_EQ(take_delivery(reply1, 0), Bytes{});
}

TEST_F(CardLinkBridgeTest, StatusAndStatisticsOfThePeerCard) {
  std::array<std::uint32_t, kStatisticsWords> counters{};
  counters[1] = 0xA1B2C3D4u;
  ioc2_->set_statistics(counters);
  plat::set_card_root(root1_);
  std::uint8_t status = 0xEE;
  // No management card: only channel 1, to the peer, is up.
  EXPECT_EQ(ccom_get_status(kCardIoc1, &status), 0);
  EXPECT_EQ(status, 0x04);
  EXPECT_EQ(ccom_get_status(kCardIoc2, &status), 0);
  EXPECT_EQ(status, 0);
  std::uint8_t record[CCOM_STATISTICS_SIZE] = {};
  ASSERT_EQ(ccom_get_statistic(kCardIoc2, record), 0);
  EXPECT_EQ((Bytes{record[4], record[5], record[6], record[7]}), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  bridge_.set_link(kCardIoc1, kCardIoc2, false);
  EXPECT_EQ(ccom_get_status(kCardIoc2, &status), 0);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(ccom_get_statistic(kCardIoc2, record), -1);
}

TEST_F(CardLinkBridgeTest, SilentOrUnknownRequestsAreClosedWithoutAReply) {
  plat::set_card_root(root1_);
  for (const Bytes& req : {Bytes{}, Bytes{0xB7, 0x00, 0x02, 0x00, 0x00}, Bytes{0xC0, 0x00, 0x01, 0x00}}) {
    plat::UniqueFd c = plat::unix_connect("/tmp/.cardlinkd", 3);
    ASSERT_TRUE(c);
    if (!req.empty()) {
      ASSERT_TRUE(plat::send_all(c.get(), req));
    } else {
      ::shutdown(c.get(), SHUT_WR);
    }
    std::array<std::uint8_t, 8> buf{};
    EXPECT_EQ(plat::recv_exact(c.get(), buf, 5000), 0);
  }
  // The daemon still serves the next client.
  std::uint8_t set = 0xEE;
  EXPECT_EQ(ccom_get_ipaddr_set(&set), 0);
  EXPECT_EQ(set, 1);
}

TEST(CardLinkBridge, RefusesAnEmptyRootAndATakenCard) {
  CardLinkBridge bridge;
  EXPECT_EQ(bridge.add_card(kCardIoc1, ""), nullptr);
  kit::TempCardRoot root;
  EXPECT_NE(bridge.add_card(kCardIoc1, root.path()), nullptr);
  EXPECT_EQ(bridge.add_card(kCardIoc1, root.path()), nullptr);
  EXPECT_EQ(bridge.add_card(3, root.path()), nullptr);
  bridge.stop();
}

}  // namespace
}  // namespace fake
