#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/cardlinkd.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

using fake::Bytes;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A private card root with the fake daemon of IOC1 and a management card that records what
// it is sent.
class CcomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_unique<fake::CardLinkBridge>();
    bridge_->set_mgmt_handler([this](std::uint8_t from, std::uint8_t daemon_id, Bytes payload) {
      std::lock_guard<std::mutex> lock(mgmt_mutex_);
      to_mgmt_.push_back({from, daemon_id, std::move(payload)});
    });
    card_ = bridge_->add_card(fake::kCardIoc1, root_.path());
    ASSERT_NE(card_, nullptr);
  }
  void TearDown() override { bridge_.reset(); }

  // The one request the last call sent.
  Bytes last_request() {
    EXPECT_TRUE(card_->wait_requests(1));
    auto reqs = card_->requests();
    card_->clear_requests();
    return reqs.empty() ? Bytes{} : reqs.back();
  }

  bool logged(std::string_view text) {
    for (const kit::LogCapture::Line& l : logs_.lines()) {
      if (l.text == text && l.priority == plat::kLogLocal4Debug) {
        return true;
      }
    }
    return false;
  }
  void clear_logs() { logs_.clear(); }

  struct Sent {
    std::uint8_t from;
    std::uint8_t daemon_id;
    Bytes payload;
  };

  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  std::unique_ptr<fake::CardLinkBridge> bridge_;
  fake::FakeCardLinkd* card_ = nullptr;
  std::mutex mgmt_mutex_;
  std::vector<Sent> to_mgmt_;
};

TEST_F(CcomTest, EveryCallSendsItsRequestBytes) {
  const Bytes payload = {0x11, 0x22, 0x33};
  struct Case {
    const char* name;
    std::function<int()> call;
    Bytes request;
    int rc;
  };
  std::uint8_t out = 0;
  std::uint8_t record[CCOM_STATISTICS_SIZE];
  const std::vector<Case> cases = {
      // A path of 7 characters: length 8 (daemon id and path), 11 bytes in all, no terminator.
      {"register", [&] { return ccom_register(3, "/tmp/.t", &out); },
       concat({0xB0, 0x00, 0x08, 0x03}, text_bytes("/tmp/.t")), 0},
      {"get_status", [&] { return ccom_get_status(2, &out); }, {0xB1, 0x00, 0x01, 0x02}, 0},
      {"get_statistic", [&] { return ccom_get_statistic(1, record); }, {0xB2, 0x00, 0x01, 0x01}, 0},
      {"get_ipaddr_set", [&] { return ccom_get_ipaddr_set(&out); }, {0xB3, 0x00, 0x01, 0x00}, 0},
      {"set_ipaddr_set", [&] { return ccom_set_ipaddr_set(2, &out); }, {0xB4, 0x00, 0x01, 0x02}, 0},
      {"forward",
       [&] { return ccom_forward(0, 3, payload.data(), 3, &out); },
       {0xB6, 0x00, 0x05, 0x00, 0x03, 0x11, 0x22, 0x33},
       0},
      {"forward_ack",
       [&] { return ccom_forward_ack(0, 6, payload.data(), 3, &out); },
       {0xB6, 0x00, 0x05, 0x00, 0x06, 0x11, 0x22, 0x33},
       0},
      // The channel goes in byte 3 and the daemon id in byte 4, the reverse of the arguments.
      {"forward_probe",
       [&] { return ccom_forward_probe(8, 2, payload.data(), 3); },
       {0xB6, 0x00, 0x05, 0x02, 0x08, 0x11, 0x22, 0x33},
       0},
      {"probe_enable", [&] { return ccom_probe_enable(1); }, {0xB8, 0x00, 0x01, 0x01}, 0},
      {"probe_disable", [&] { return ccom_probe_disable(2); }, {0xB9, 0x00, 0x01, 0x02}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_EQ(last_request(), c.request);
  }
}

TEST_F(CcomTest, SizeLimitsOfRegisterAndForward) {
  std::uint8_t out = 0;
  // The longest path, 60 characters, makes the longest register frame: 64 bytes.
  std::string path60 = "/tmp/" + std::string(55, 'p');
  ASSERT_EQ(ccom_register(12, path60.c_str(), &out), 0);
  Bytes req = last_request();
  ASSERT_EQ(req.size(), 64u);
  EXPECT_EQ((Bytes{req.begin(), req.begin() + 4}), (Bytes{0xB0, 0x00, 61, 12}));

  // The largest payload, 1014 bytes: a frame of 1019 bytes with length field 1016 (0x03F8).
  Bytes big(1014);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>(i * 7);
  }
  for (auto* fn : {&ccom_forward, &ccom_forward_ack}) {
    ASSERT_EQ(fn(0, 3, big.data(), 1014, &out), 0);
    req = last_request();
    ASSERT_EQ(req.size(), 1019u);
    EXPECT_EQ((Bytes{req.begin(), req.begin() + 5}), (Bytes{0xB6, 0x03, 0xF8, 0x00, 0x03}));
    EXPECT_EQ((Bytes{req.begin() + 5, req.end()}), big);
  }

  // One byte more, or a path one character longer, is refused without a request.
  big.push_back(0);
  std::string path61 = path60 + "q";
  EXPECT_EQ(ccom_forward(0, 3, big.data(), 1015, &out), -1);
  EXPECT_EQ(ccom_forward_ack(0, 3, big.data(), 1015, &out), -1);
  EXPECT_TRUE(logged("ccom_forward_ack, failed length, 1015\n"));
  EXPECT_EQ(ccom_forward_probe(8, 1, big.data(), 1015), -1);
  EXPECT_EQ(ccom_forward(0, 3, big.data(), -1, &out), -1);
  EXPECT_EQ(ccom_register(12, path61.c_str(), &out), -1);
  EXPECT_FALSE(card_->wait_requests(1, 200));
}

// The daemon's own answers, through the fake.
TEST_F(CcomTest, AnswersOfTheDaemon) {
  std::uint8_t out = 0xEE;
  // A new row is added; the same id and path again is refused.
  EXPECT_EQ(ccom_register(20, "/tmp/.mine", &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(ccom_register(20, "/tmp/.mine", &out), 0);
  EXPECT_EQ(out, 255);
  EXPECT_EQ(card_->lookup(20), "/tmp/.mine");

  // This card: channel 0 to the management card is up, channel 1 has no peer card.
  EXPECT_EQ(ccom_get_status(1, &out), 0);
  EXPECT_EQ(out, 0x02);
  // Another card whose channel is down: the call succeeds and hands back the result byte.
  clear_logs();
  EXPECT_EQ(ccom_get_status(2, &out), 0);
  EXPECT_EQ(out, 255);
  EXPECT_TRUE(logged("CCOM::Inter channel is down\n"));

  std::array<std::uint32_t, fake::kStatisticsWords> counters{};
  for (std::size_t i = 0; i < counters.size(); ++i) {
    counters[i] = 0x01020300u + static_cast<std::uint32_t>(i);
  }
  card_->set_statistics(counters);
  std::uint8_t record[CCOM_STATISTICS_SIZE] = {};
  ASSERT_EQ(ccom_get_statistic(1, record), 0);
  EXPECT_EQ(Bytes(record, record + sizeof record), card_->statistics_record());
  EXPECT_EQ(record[0], 0x01);  // big-endian counters
  EXPECT_EQ(record[75], 0x12);
  EXPECT_EQ(ccom_get_statistic(2, record), -1);

  EXPECT_EQ(ccom_get_ipaddr_set(&out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(ccom_set_ipaddr_set(2, &out), 0);  // the daemon answers [B7 00 02 02 00]
  EXPECT_EQ(out, 0);
  EXPECT_EQ(ccom_get_ipaddr_set(&out), 0);
  EXPECT_EQ(out, 2);
}

TEST_F(CcomTest, ForwardIsAcceptedOnlyForAReachableOtherCard) {
  const Bytes payload = {0x42};
  struct Case {
    const char* name;
    std::uint8_t card;
    bool link_to_mgmt;
    int rc;
  };
  const Case cases[] = {
      {"management card", 0, true, 0}, {"this card itself", 1, true, -1}, {"peer card not present", 2, true, -1},
      {"bad card id", 3, true, -1},    {"channel down", 0, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->set_link(1, 0, c.link_to_mgmt);
    std::uint8_t out = 0xEE;
    EXPECT_EQ(ccom_forward(c.card, 3, payload.data(), 1, &out), c.rc);
    EXPECT_EQ(out, c.rc == 0 ? 0 : 0xEE);
    EXPECT_EQ(ccom_forward_ack(c.card, 3, payload.data(), 1, &out), c.rc);
  }
  ASSERT_TRUE(bridge_->flush());
  ASSERT_EQ(to_mgmt_.size(), 2u);
  EXPECT_EQ(to_mgmt_[0].from, 1);
  EXPECT_EQ(to_mgmt_[0].daemon_id, 3);
  EXPECT_EQ(to_mgmt_[0].payload, payload);
}

// Replies that the fake is told to give: which byte each call reads, and the short or
// missing replies that fail every call with its own log line.
TEST_F(CcomTest, ReplyHandling) {
  const Bytes payload = {1, 2};
  struct Call {
    const char* name;
    std::function<int(std::uint8_t*)> call;
    const char* short_reply_log;
  };
  const std::vector<Call> calls = {
      {"register", [](std::uint8_t* o) { return ccom_register(5, "/tmp/.r", o); },
       "CCOM::Register Daemon:: Failed to response packet from CCOM service\n"},
      {"get_status", [](std::uint8_t* o) { return ccom_get_status(0, o); },
       "CCOM::Get Status::Failed to response packet from CCOM service\n"},
      {"get_ipaddr_set", [](std::uint8_t* o) { return ccom_get_ipaddr_set(o); },
       "CCOM::Get IP Set:: Failed to response packet from CCOM service\n"},
      {"set_ipaddr_set", [](std::uint8_t* o) { return ccom_set_ipaddr_set(1, o); },
       "CCOM::Set IP Set:: Failed to response packet from CCOM service\n"},
      {"forward", [&](std::uint8_t* o) { return ccom_forward(0, 3, payload.data(), 2, o); },
       "Failed to receive packet from cardlinkd\n"},
      {"forward_ack", [&](std::uint8_t* o) { return ccom_forward_ack(0, 3, payload.data(), 2, o); },
       "ccom_forward_ack, failed to recv, 4\n"},
      {"probe_enable", [](std::uint8_t*) { return ccom_probe_enable(1); },
       "CCOM::ccom_probe_enable:: Failed to response packet from ccom_probe_enable\n"},
      {"probe_disable", [](std::uint8_t*) { return ccom_probe_disable(1); },
       "CCOM::ccom_probe_disable:: Failed to response packet from ccom_probe_disable \n"},
  };
  Bytes reply;
  card_->set_reply_hook([&](std::span<const std::uint8_t>) { return std::optional<Bytes>(reply); });

  // A good reply with result 0 and value 7: every call succeeds and reads the value.
  reply = {0xB7, 0x00, 0x02, 0x00, 0x07};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    std::uint8_t out = 0xEE;
    EXPECT_EQ(c.call(&out), 0);
    if (std::string_view(c.name).starts_with("probe")) {
      EXPECT_EQ(out, 0xEE);
    } else {
      EXPECT_EQ(out, 7);
    }
  }

  // A non-zero result byte: only status and the forwards look at it.
  struct NonZero {
    const char* name;
    int rc;
    std::uint8_t out;
  };
  const NonZero nonzero[] = {
      {"register", 0, 7},    {"get_status", 0, 9},      {"get_ipaddr_set", 0, 7},  {"set_ipaddr_set", 0, 7},
      {"forward", -1, 0xEE}, {"forward_ack", -1, 0xEE}, {"probe_enable", 0, 0xEE}, {"probe_disable", 0, 0xEE},
  };
  reply = {0xB7, 0x00, 0x02, 0x09, 0x07};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    ASSERT_STREQ(calls[i].name, nonzero[i].name);
    std::uint8_t out = 0xEE;
    EXPECT_EQ(calls[i].call(&out), nonzero[i].rc);
    EXPECT_EQ(out, nonzero[i].out);
  }
  EXPECT_TRUE(logged("ccom_forward_ack, communication channel is down, local_data=9\n"));

  // Four bytes are not a reply; nor is a connection closed without one.
  for (const Bytes& bad : {Bytes{0xB7, 0x00, 0x02, 0x00}, Bytes{}}) {
    reply = bad;
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.name) + " with a reply of " + std::to_string(bad.size()) + " bytes");
      clear_logs();
      std::uint8_t out = 0xEE;
      EXPECT_EQ(c.call(&out), -1);
      EXPECT_EQ(out, 0xEE);
      // A failed receive counts as a short reply; forward_ack logs the count it got.
      if (bad.empty() && std::string_view(c.name) == "forward_ack") {
        EXPECT_TRUE(logged("ccom_forward_ack, failed to recv, 0\n"));
      } else {
        EXPECT_TRUE(logged(c.short_reply_log));
      }
    }
  }

  // The statistics reply must be 81 bytes: 80 fail; result 255 fails however long.
  Bytes stats = {0xB7, 0x00, 0x4E, 0x00, 0x00};
  for (int i = 0; i < 76; ++i) {
    stats.push_back(static_cast<std::uint8_t>(i + 1));
  }
  std::uint8_t record[CCOM_STATISTICS_SIZE] = {};
  reply = stats;
  ASSERT_EQ(ccom_get_statistic(0, record), 0);
  EXPECT_EQ(Bytes(record, record + 76), Bytes(stats.begin() + 5, stats.end()));
  std::uint8_t untouched[CCOM_STATISTICS_SIZE] = {};
  reply = Bytes(stats.begin(), stats.end() - 1);
  clear_logs();
  EXPECT_EQ(ccom_get_statistic(0, untouched), -1);
  EXPECT_TRUE(logged("CCOM::Get Statistics::Failed to response packet from CCOM service\n"));
  reply = stats;
  reply[3] = 255;
  EXPECT_EQ(ccom_get_statistic(0, untouched), -1);
  EXPECT_EQ(Bytes(untouched, untouched + 76), Bytes(76, 0));
}

TEST_F(CcomTest, ForwardProbeReadsNoReply) {
  // The fake answers nothing to a probe record; the call returns once the request is sent.
  const char line[] = "probe line";
  EXPECT_EQ(ccom_forward_probe(8, 1, line, sizeof line), 0);
  Bytes req = last_request();
  EXPECT_EQ(req.size(), 5 + sizeof line);
}

TEST_F(CcomTest, AbsentDaemonFailsEveryCall) {
  bridge_.reset();  // nothing listens on "/tmp/.cardlinkd" any more
  const Bytes payload = {1};
  std::uint8_t record[CCOM_STATISTICS_SIZE];
  struct Case {
    const char* name;
    std::function<int(std::uint8_t*)> call;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"register", [](std::uint8_t* o) { return ccom_register(5, "/tmp/.r", o); }, "Failed to send packet to socket\n"},
      {"get_status", [](std::uint8_t* o) { return ccom_get_status(0, o); }, "Failed to send packet to socket\n"},
      {"get_statistic", [&](std::uint8_t*) { return ccom_get_statistic(0, record); },
       "Failed to send packet to socket\n"},
      {"get_ipaddr_set", [](std::uint8_t* o) { return ccom_get_ipaddr_set(o); },
       "Failed to receive packet from cardlinkd\n"},
      {"set_ipaddr_set", [](std::uint8_t* o) { return ccom_set_ipaddr_set(1, o); },
       "Failed to send packet to socket\n"},
      {"forward", [&](std::uint8_t* o) { return ccom_forward(0, 3, payload.data(), 1, o); },
       "Failed to send packet to socket\n"},
      {"forward_ack", [&](std::uint8_t* o) { return ccom_forward_ack(0, 3, payload.data(), 1, o); },
       "ccom_forward_ack, failed to get socket\n"},
      {"forward_probe", [&](std::uint8_t*) { return ccom_forward_probe(8, 1, payload.data(), 1); },
       "Failed to send packet to socket\n"},
      {"probe_enable", [](std::uint8_t*) { return ccom_probe_enable(1); },
       "Failed to send packet to service socket in ccom_probe_enable\n"},
      {"probe_disable", [](std::uint8_t*) { return ccom_probe_disable(1); },
       "CCOM::Failed to get handle to service socket ccom_probe_disable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    std::uint8_t out = 0xEE;
    EXPECT_EQ(c.call(&out), -1);
    EXPECT_EQ(out, 0xEE);
    EXPECT_TRUE(logged("Failed to connect to CCOM service socket, service_get_socket\n"));
    EXPECT_TRUE(logged(c.log));
  }
  EXPECT_EQ(service_get_socket(), -1);
}

// A probe socket whose daemon takes no connection (its backlog full): the reader's call fails
// after the probe receive bound instead of blocking in its connect for good.
TEST(CcomProbeConnect, FullBacklogFailsTheCallInsteadOfBlocking) {
  kit::ScopedCardRoot root;
  kit::LogCapture logs;
  plat::UniqueFd listener = plat::unix_listen("/tmp/.ccom_eth0_probe1", 1, 0600);
  ASSERT_TRUE(listener);
  // Fill the backlog with connections nobody takes.
  std::vector<plat::UniqueFd> waiting;
  for (int i = 0; i < 8; ++i) {
    plat::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_TRUE(plat::card_path_into("/tmp/.ccom_eth0_probe1", addr.sun_path, sizeof addr.sun_path));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      waiting.push_back(std::move(c));
    }
  }
  std::atomic<bool> returned{false};
  int rc = 0;
  std::thread reader([&] {
    char buf[1024];
    std::int32_t len = 0;
    rc = ccom_get_probe_data(1, buf, &len);
    returned = true;
  });
  // The bound is 5 s of card time; the call must be back well within a minute.
  const bool back = kit::wait_until([&] { return returned.load(); }, 60000);
  if (!back) {
    listener.reset();  // lets the blocked connect fail so that the thread can be joined
    waiting.clear();
  }
  reader.join();
  EXPECT_TRUE(back);
  EXPECT_EQ(rc, -1);
}

// A daemon that takes the request but drops the connection without reading it makes the
// receive fail (connection reset) rather than end: forward_ack logs that result, -1.
TEST(CcomReceiveError, ForwardAckLogsTheFailedReceive) {
  kit::ScopedCardRoot root;
  kit::LogCapture logs;
  plat::UniqueFd listener = plat::unix_listen("/tmp/.cardlinkd", 5, 0600);
  ASSERT_TRUE(listener.valid());
  std::thread daemon([&] {
    plat::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    if (conn) {
      // Wait for the request to arrive, then close with it unread.
      pollfd p{conn.get(), POLLIN, 0};
      ::poll(&p, 1, 10000);
    }
  });
  const std::uint8_t payload[] = {1, 2};
  std::uint8_t out = 0xEE;
  EXPECT_EQ(ccom_forward_ack(0, 3, payload, 2, &out), -1);
  daemon.join();
  EXPECT_EQ(out, 0xEE);
  bool found = false;
  for (const kit::LogCapture::Line& l : logs.lines()) {
    found = found || (l.text == "ccom_forward_ack, failed to recv, -1\n" && l.priority == plat::kLogLocal4Debug);
  }
  EXPECT_TRUE(found);
}

}  // namespace
