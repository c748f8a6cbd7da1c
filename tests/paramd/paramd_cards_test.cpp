// The server between the cards: forwarding to the management card, replies to requests of the
// management card and the peer card through the fake card-communication daemons, the sender
// check, and the queues' admission limits.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "fakes/cardlinkd.h"
#include "kit/log_capture.h"
#include "kit/wait.h"
#include "korv_istate.h"
#include "paramd_fixture.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fpga.h"

namespace paramd_test {
namespace {

using paramdb::ParamPacket;

// A listening socket at a path of the machine (below another card's root).
plat::UniqueFd listen_at(const std::string& path) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd || path.size() >= sizeof addr.sun_path) {
    return {};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 5) != 0) {
    return {};
  }
  return fd;
}

struct Delivered {
  std::uint8_t from;
  std::uint8_t daemon;
  ParamPacket pkt;
};

// This card (IOC1) beside a scripted management card and, below a second root, the peer IOC2.
class ParamdCardsTest : public ParamdTest {
 protected:
  void SetUp() override {
    ParamdTest::SetUp();
    ASSERT_NE(bridge_.add_card(fake::kCardIoc1, root_), nullptr);
    ASSERT_TRUE(peer_card_.ok());
    ASSERT_NE(bridge_.add_card(fake::kCardIoc2, peer_root_), nullptr);
    peer_listen_ = listen_at(peer_root_ + "/tmp/.paramd");  // the peer's request socket
    ASSERT_TRUE(peer_listen_.valid());
    bridge_.set_mgmt_handler([this](std::uint8_t from, std::uint8_t daemon, fake::Bytes payload) {
      on_mgmt(from, daemon, std::move(payload));
    });
    db().state.own_slot = 0;
    db().state.peer_slot = 1;
    db().state.imc_present = true;
  }
  void TearDown() override {
    server().stop();
    bridge_.stop();
    peer_listen_.reset();
    if (fpga_fd_ >= 0) {
      plat::fpga::close_device(fpga_fd_);
    }
    ParamdTest::TearDown();
  }

  // The management card: records what reaches it and answers forwarded requests of ids below
  // 500 with the value "imc<id>" (status 0); ids 500-999 get no answer.
  void on_mgmt(std::uint8_t from, std::uint8_t daemon, fake::Bytes payload) {
    ParamPacket pkt;
    if (paramdb::decode_param_packet(payload, pkt) != paramdb::ParamDecode::kOk) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mgmt_seen_.push_back({from, daemon, pkt});
    }
    changed_.notify_all();
    if (daemon != 3 || pkt.command == paramdb::NOTIFY_PARAM || pkt.id >= 500 || pkt.route != paramdb::kRouteIoc ||
        pkt.command % 2 != 0) {
      return;
    }
    // A stray answer first: the server must drop it and keep waiting for the right one.
    ParamPacket stray = paramdb::make_param_reply(pkt, 0);
    stray.route = paramdb::kRouteImc;
    stray.ind1 = static_cast<std::uint16_t>(pkt.ind1 + 1);
    bridge_.send_from_mgmt(from, 6, encode(stray));
    ParamPacket reply = paramdb::make_param_reply(pkt, 0);
    reply.route = paramdb::kRouteImc;
    if (pkt.command == paramdb::GET_PARAM) {
      paramdb::set_text_reply_value(reply, "imc" + std::to_string(pkt.id));
    }
    bridge_.send_from_mgmt(from, 6, encode(reply));
  }

  bool wait_mgmt(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return mgmt_seen_.size() >= n; });
  }
  std::vector<Delivered> mgmt_seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mgmt_seen_;
  }

  // One packet that the peer card's paramd received, or nothing within the wait.
  std::optional<ParamPacket> peer_received(int timeout_ms) {
    pollfd p{peer_listen_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return std::nullopt;
    }
    plat::UniqueFd c(::accept(peer_listen_.get(), nullptr, nullptr));
    std::array<std::uint8_t, paramdb::kParamPacketMax> buf{};
    const ssize_t n = plat::recv_some(c.get(), buf, 5000);
    ParamPacket pkt;
    if (n <= 0 || paramdb::decode_param_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                                               pkt) != paramdb::ParamDecode::kOk) {
      return std::nullopt;
    }
    return pkt;
  }

  void peer_present_and_linked() {
    plat::fpga::Model* model = plat::fpga::Model::attach();
    ASSERT_NE(model, nullptr);
    model->set_status_bits(plat::fpga::kStatusPeerPresent, true);
    fpga_fd_ = plat::fpga::open_device();
    ASSERT_GE(fpga_fd_, 0);
    db().state.fpga_fd = fpga_fd_;
    db().state.peer_link_up = true;
  }

  fake::CardLinkBridge bridge_;
  kit::TempCardRoot peer_card_;
  const std::string peer_root_ = peer_card_.path();
  plat::UniqueFd peer_listen_;
  int fpga_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> mgmt_seen_;
};

TEST_F(ParamdCardsTest, ForwardedIdsAreRelayedOrAnsweredFourOrFive) {
  plat::RealClock fast(50);  // the 5 s wait for a silent management card takes 0.1 s
  plat::ScopedClock scoped(fast);
  struct Case {
    const char* what;
    int id;
    bool imc_present;
    std::uint8_t status;
    const char* value;
  } cases[] = {
      {"answered", 117, true, 0, "imc117"},
      {"silent management card", 600, true, 5, ""},
      {"high ids forwarded too", 3000, true, 5, ""},
      {"no management card", 117, false, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().state.imc_present = c.imc_present;
    std::uint8_t status = 0xEE;
    char value[ISTATE_VALUE_MAX + 1] = "junk";
    ASSERT_EQ(istate_get_param(c.id, 2, 0, 0, value, &status), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(value, c.value);
  }
  // What reached the management card: route 2, this card's slot, daemon id 3, from card 1.
  const auto seen = mgmt_seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].from, fake::kCardIoc1);
  EXPECT_EQ(seen[0].daemon, 3);
  EXPECT_EQ(seen[0].pkt.route, paramdb::kRouteIoc);
  EXPECT_EQ(seen[0].pkt.id, 117);
  // A SET forwarded is answered on its connection as well.
  db().state.imc_present = true;
  std::uint8_t status = 0xEE;
  ASSERT_EQ(istate_set_param(42, 0, 0, 0, "7", &status), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(ParamdCardsTest, RepliesToTheManagementCardAndThePeerGoToDaemonIdsSixAndThree) {
  // A GET from the management card (route 1) is answered to card 0, daemon id 6.
  auto get = request(paramdb::GET_PARAM, 1026, 1, 0, 0, {}, paramdb::kRouteImc);
  bridge_.send_from_mgmt(fake::kCardIoc1, 3, encode(get));
  ASSERT_TRUE(wait_mgmt(1));
  auto seen = mgmt_seen();
  EXPECT_EQ(seen[0].daemon, 6);
  EXPECT_EQ(seen[0].pkt.command, paramdb::GET_PARAM_RESP);
  EXPECT_EQ(seen[0].pkt.route, paramdb::kRouteIoc);
  EXPECT_EQ(paramdb::param_value_text(seen[0].pkt), "128");

  // A SET from the peer card (route 2) is answered to the peer, daemon id 3.
  auto set = request(paramdb::SET_PARAM, 1026, 1, 0, 0, "77", paramdb::kRouteIoc);
  ASSERT_EQ(bridge_.forward(fake::kCardIoc2, fake::kCardIoc1, 3, encode(set)), 0);
  auto answer = peer_received(10000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->command, paramdb::SET_PARAM_RESP);
  EXPECT_EQ(answer->status, 0);
  EXPECT_EQ(answer->route, paramdb::kRouteIoc);
  std::uint8_t status = 0;
  char value[ISTATE_VALUE_MAX + 1] = {};
  ASSERT_EQ(istate_get_param(1026, 1, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "77");
}

TEST_F(ParamdCardsTest, SetFromTheManagementCardIsMirroredBeforeTheAction) {
  peer_present_and_linked();
  db().state.peer_compat_level = 12;
  calls().act_result = -1;  // the action fails: the mirror has gone out all the same
  auto set = request(paramdb::SET_PARAM, 1026, 0, 1, 0, "90", paramdb::kRouteImc);
  bridge_.send_from_mgmt(fake::kCardIoc1, 3, encode(set));
  auto mirrored = peer_received(10000);
  ASSERT_TRUE(mirrored.has_value());
  EXPECT_EQ(mirrored->command, paramdb::SET_PARAM);
  EXPECT_EQ(mirrored->route, paramdb::kRouteIoc);
  EXPECT_EQ(mirrored->ind2, 1);
  EXPECT_EQ(paramdb::param_value_text(*mirrored), "90");
  ASSERT_TRUE(wait_mgmt(1));
  EXPECT_EQ(mgmt_seen()[0].pkt.status, 10);

  // Without an announced peer, or from a local client, nothing is mirrored.
  db().state.peer_compat_level = 0;
  bridge_.send_from_mgmt(fake::kCardIoc1, 3, encode(set));
  ASSERT_TRUE(wait_mgmt(2));
  db().state.peer_compat_level = 12;
  std::uint8_t status = 0;
  ASSERT_EQ(istate_set_param(1026, 0, 1, 0, "91", &status), 0);
  EXPECT_FALSE(peer_received(300).has_value());
}

TEST_F(ParamdCardsTest, NotificationsChangeStateOnlyFromTheCardLinkDaemon) {
  // From the card-communication daemon: honoured, never answered.
  bridge_.forward(fake::kCardIoc2, fake::kCardIoc1, 3, encode(paramdb::make_notify_compat(1087, 12)));
  bridge_.forward(fake::kCardIoc2, fake::kCardIoc1, 3,
                  encode(paramdb::make_notify_config_crc("0123456789abcdef0123456789abcdef")));
  ASSERT_TRUE(bridge_.flush());
  (void)kit::wait_until([this] { return !db().state.peer_config_crc.get().empty(); }, 5000);
  EXPECT_EQ(db().state.peer_compat_level.load(), 12);
  EXPECT_EQ(db().state.peer_compat_wait.load(), 0);
  EXPECT_EQ(db().state.peer_config_crc.get(), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(peer_received(200).has_value());

  // From any other local process: ignored, and a route-1 SET is served as a local request
  // (answered on its connection, not mirrored).
  peer_present_and_linked();
  EXPECT_TRUE(exchange_from_other_process(encode(paramdb::make_notify_reset_compat())).empty());
  auto forged = request(paramdb::SET_PARAM, 1026, 0, 0, 0, "55", paramdb::kRouteImc);
  auto reply = exchange_from_other_process(encode(forged));
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[0], paramdb::SET_PARAM_RESP);
  EXPECT_EQ(reply[15], 0);
  EXPECT_EQ(db().state.peer_compat_level.load(), 12);
  EXPECT_FALSE(peer_received(300).has_value());
  EXPECT_TRUE(mgmt_seen().empty());
}

TEST_F(ParamdCardsTest, AnswersOnTheReplySocketCountOnlyFromTheCardLinkDaemon) {
  // The management card stays silent (id 600); a local process has sent a matching answer to the
  // reply socket, where it waits for the server's first look once the request has gone out: it
  // is dropped and the client gets 5.
  plat::RealClock fast(20);
  plat::ScopedClock scoped(fast);
  kit::LogCapture log;
  ParamPacket get = request(paramdb::GET_PARAM, 600);
  ParamPacket fake_answer = paramdb::make_param_reply(get, 0);
  fake_answer.route = paramdb::kRouteImc;
  paramdb::set_text_reply_value(fake_answer, "forged");
  const std::vector<std::uint8_t> bytes = encode(fake_answer);
  const std::string path = plat::card_path(paramdb::kParamdReplySocketPath);
  const pid_t forger = ::fork();
  if (forger == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::_exit(sent ? 0 : 1);
  }
  ASSERT_GT(forger, 0);
  int forged = -1;
  ASSERT_EQ(::waitpid(forger, &forged, 0), forger);
  ASSERT_TRUE(WIFEXITED(forged) && WEXITSTATUS(forged) == 0) << "the forged answer was not sent";
  std::uint8_t status = 0xEE;
  char value[ISTATE_VALUE_MAX + 1] = {};
  ASSERT_EQ(istate_get_param(600, 0, 0, 0, value, &status), 0);
  EXPECT_EQ(status, 5);
  EXPECT_STREQ(value, "");
  EXPECT_TRUE(log.contains("Dropped a reply from a process other than cardlinkd"));
}

TEST_F(ParamdCardsTest, ForwardingLooksForTheDebugFileAtEachLogLine) {
  // The operator turns the debug lines on while the forwarded request waits for its answer.
  kit::LogCapture log;
  bridge_.set_mgmt_handler([this](std::uint8_t from, std::uint8_t daemon, fake::Bytes payload) {
    std::ofstream(plat::card_path(paramdb::kIstateDebugFile)) << "";
    on_mgmt(from, daemon, std::move(payload));
  });
  std::uint8_t status = 0xEE;
  char value[ISTATE_VALUE_MAX + 1] = {};
  ASSERT_EQ(istate_get_param(117, 0, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "imc117");
  // The closing line follows the answer.
  EXPECT_TRUE(kit::wait_until([&log] { return log.contains("Forwarded IMC packet id= 117 status= 0"); }, 10000));
  EXPECT_FALSE(log.contains("Forwarding IMC packet cmd= 2 id= 117"));
}

// Holds the dispatcher inside an action until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};
Gate& gate() {
  static Gate g;
  return g;
}
int gated_action(std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  std::unique_lock<std::mutex> lock(gate().m);
  gate().entered = true;
  gate().cv.notify_all();
  gate().cv.wait(lock, [] { return gate().open; });
  return 0;
}

// A request sent on its own connection, left open; the server queues it or refuses it at once.
plat::UniqueFd send_open(const ParamPacket& pkt) {
  plat::UniqueFd fd = plat::unix_connect(paramdb::kParamdSocketPath, 100);
  std::array<std::uint8_t, paramdb::kParamPacketMax> buf{};
  const std::size_t n = paramdb::encode_param_packet(pkt, buf);
  EXPECT_TRUE(plat::send_all(fd.get(), std::span<const std::uint8_t>(buf.data(), n)));
  return fd;
}

// Sends a request on a connection left open and waits until the server has either queued it
// (-1) or refused it (the status of its reply).
int offer(const paramdb::ParamServer& server, std::vector<plat::UniqueFd>& held, const ParamPacket& pkt,
          paramdb::PktQueue queue) {
  const long before = server.queue_count(queue);
  held.push_back(send_open(pkt));
  const int fd = held.back().get();
  for (int i = 0; i < 10000; ++i) {
    if (server.queue_count(queue) > before) {
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      std::array<std::uint8_t, 16> reply{};
      return plat::recv_exact(fd, reply, 2000) == 16 ? reply[15] : -2;
    }
  }
  return -3;
}

TEST_F(ParamdCardsTest, InternalQueueAdmissionLimits) {
  {
    std::lock_guard<std::mutex> lock(gate().m);
    gate().entered = false;
    gate().open = false;
  }
  paramdb::register_param_action(db(), "istate_act_leap_sec", gated_action);
  // A failed step still lets the held action end, so that the server can stop.
  struct OpenGateAtEnd {
    ~OpenGateAtEnd() {
      {
        std::lock_guard<std::mutex> lock(gate().m);
        gate().open = true;
      }
      gate().cv.notify_all();
    }
  } open_gate_at_end;
  std::vector<plat::UniqueFd> held;
  held.push_back(send_open(request(paramdb::SET_PARAM, 1000, 0, 0, 0, "30")));
  {
    std::unique_lock<std::mutex> lock(gate().m);
    ASSERT_TRUE(gate().cv.wait_for(lock, std::chrono::seconds(10), [] { return gate().entered; }));
  }
  // The dispatcher is held: fill the queue with PTP node requests up to their limit (110
  // queued), then ordinary ones up to theirs (300), then high-priority ones up to 390 (checks of
  // a value: a local program's reads of other rows are answered beside the held action).
  struct Fill {
    ParamPacket pkt;
    int queued_before_refusal;
  };
  ParamPacket node = request(paramdb::GET_PARAM, 1079);
  ParamPacket normal = request(paramdb::TEST_PARAM, 1026, 0, 0, 0, "7");
  ParamPacket high = request(paramdb::TEST_PARAM, 1026, 0, 0, 0, "7");
  high.priority = 1;
  const Fill fills[] = {{node, 110}, {normal, 300}, {high, 390}};
  for (const Fill& f : fills) {
    while (server().queue_count(paramdb::PktQueue::kInt) < f.queued_before_refusal) {
      ASSERT_EQ(offer(server(), held, f.pkt, paramdb::PktQueue::kInt), -1)
          << "refused early at " << server().queue_count(paramdb::PktQueue::kInt);
    }
    EXPECT_EQ(offer(server(), held, f.pkt, paramdb::PktQueue::kInt), 10) << "at " << f.queued_before_refusal;
    held.pop_back();
  }
  EXPECT_EQ(server().queue_count(paramdb::PktQueue::kInt), 390);
  {
    std::lock_guard<std::mutex> lock(gate().m);
    gate().open = true;
  }
  gate().cv.notify_all();
  // High-priority requests are answered before the ordinary ones queued earlier.
  std::array<std::uint8_t, 16> reply{};
  EXPECT_EQ(plat::recv_exact(held.back().get(), reply, 20000), 16);
  server().stop();
}

TEST_F(ParamdCardsTest, ExternalQueueAdmissionLimit) {
  // The management card stays silent for ids 500-999, so the forwarding thread waits on the
  // first request while the others queue up to 390.
  std::vector<plat::UniqueFd> held;
  ParamPacket silent = request(paramdb::GET_PARAM, 700);
  held.push_back(send_open(silent));
  ASSERT_TRUE(wait_mgmt(1));
  while (server().queue_count(paramdb::PktQueue::kExt) < 390) {
    ASSERT_EQ(offer(server(), held, silent, paramdb::PktQueue::kExt), -1);
  }
  EXPECT_EQ(offer(server(), held, silent, paramdb::PktQueue::kExt), 10);
  // A card request still passes meanwhile.
  std::uint8_t status = 0xEE;
  char value[ISTATE_VALUE_MAX + 1] = {};
  ASSERT_EQ(istate_get_param(1026, 0, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "128");
}

}  // namespace
}  // namespace paramd_test
