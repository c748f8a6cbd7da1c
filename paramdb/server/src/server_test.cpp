// The request server's parts that need no running server: the admission table, the queue
// message, the sender rule, and the dispatcher answering on a socket pair.
#include "paramdb/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "platform/daemon.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

TEST(ServerTest, QueueChoiceByIdAndPriority) {
  struct Case {
    std::uint16_t id;
    std::uint8_t priority;
    PktQueue queue;
    unsigned prio;
    long limit;
  } cases[] = {
      {0, 0, PktQueue::kExt, 100, 389},     {999, 1, PktQueue::kExt, 100, 389},  {3000, 0, PktQueue::kExt, 100, 389},
      {65535, 0, PktQueue::kExt, 100, 389}, {1000, 0, PktQueue::kInt, 50, 299},  {2999, 0, PktQueue::kInt, 50, 299},
      {1500, 0, PktQueue::kInt, 50, 299},   {1026, 1, PktQueue::kInt, 100, 389}, {1079, 0, PktQueue::kInt, 10, 109},
      {1082, 0, PktQueue::kInt, 10, 109},   {1091, 0, PktQueue::kInt, 10, 109},  {1092, 0, PktQueue::kInt, 10, 109},
      {1083, 0, PktQueue::kInt, 50, 299},   {1092, 1, PktQueue::kInt, 100, 389},
  };
  for (const Case& c : cases) {
    ParamPacket p;
    p.id = c.id;
    p.priority = c.priority;
    const QueueChoice q = choose_queue(p);
    EXPECT_EQ(q.queue, c.queue) << c.id;
    EXPECT_EQ(q.priority, c.prio) << c.id;
    EXPECT_EQ(q.limit, c.limit) << c.id;
  }
}

// While a SET's action runs, a local program's reads of the card's rows are answered beside it; every
// other request, and every request while no action runs or during a restore, keeps its queue.
TEST(ServerTest, QueueChoiceBesideASetsAction) {
  struct Case {
    const char* what;
    std::uint16_t id;
    std::uint8_t priority;
    std::uint8_t command;
    std::uint8_t route;
    bool action_running;
    bool restore_running;
    PktQueue queue;
    unsigned prio;
    long limit;
  } cases[] = {
      {"read", 1026, 0, GET_PARAM, kRouteLocal, true, false, PktQueue::kRead, 50, 299},
      {"high-priority read", 2999, 1, GET_PARAM, kRouteLocal, true, false, PktQueue::kRead, 100, 389},
      {"read, no action", 1026, 0, GET_PARAM, kRouteLocal, false, false, PktQueue::kInt, 50, 299},
      {"read during a restore", 1026, 0, GET_PARAM, kRouteLocal, true, true, PktQueue::kInt, 50, 299},
      {"PTP node read", 1079, 0, GET_PARAM, kRouteLocal, true, false, PktQueue::kInt, 10, 109},
      {"high-priority PTP node read", 1092, 1, GET_PARAM, kRouteLocal, true, false, PktQueue::kInt, 100, 389},
      {"read of the management card's rows", 700, 0, GET_PARAM, kRouteLocal, true, false, PktQueue::kExt, 100, 389},
      {"read from the management card", 1026, 0, GET_PARAM, kRouteImc, true, false, PktQueue::kInt, 50, 299},
      {"read from the peer card", 1026, 1, GET_PARAM, kRouteIoc, true, false, PktQueue::kInt, 100, 389},
      {"SET", 1026, 0, SET_PARAM, kRouteLocal, true, false, PktQueue::kInt, 50, 299},
      {"TEST", 1026, 0, TEST_PARAM, kRouteLocal, true, false, PktQueue::kInt, 50, 299},
      {"name query", 1026, 0, GET_PARAM_NAME, kRouteLocal, true, false, PktQueue::kInt, 50, 299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonState st;
    st.set_action_running = c.action_running;
    st.restore_running = c.restore_running;
    ParamPacket p;
    p.id = c.id;
    p.priority = c.priority;
    p.command = c.command;
    p.route = c.route;
    const QueueChoice q = choose_queue(p, st);
    EXPECT_EQ(q.queue, c.queue);
    EXPECT_EQ(q.priority, c.prio);
    EXPECT_EQ(q.limit, c.limit);
  }
}

TEST(ServerTest, QueueMessageGoldenBytes) {
  QueueMessage m;
  m.conn = 0x01020304;
  m.reply_sock = -1;
  const std::uint8_t packet[] = {2, 1, 0, 10, 0, 0, 0x04, 0x02, 0, 9};
  std::copy(std::begin(packet), std::end(packet), m.image.begin());
  m.image[511] = 0xAA;
  // conn, reply socket, the packet, then its zero fill and the image's last byte.
  std::vector<std::uint8_t> golden = kit::hex_bytes("01 02 03 04  FF FF FF FF  02 01 00 0A 00 00 04 02 00 09");
  golden.resize(kPktQueueMsgSize - 1, 0);
  golden.push_back(0xAA);

  std::array<std::uint8_t, kPktQueueMsgSize> wire{};
  ASSERT_TRUE(encode_queue_message(m, wire));
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.end()), golden);
  QueueMessage back;
  ASSERT_TRUE(decode_queue_message(golden, back));
  EXPECT_EQ(back.conn, m.conn);
  EXPECT_EQ(back.reply_sock, -1);
  EXPECT_EQ(back.image, m.image);

  // Short buffers fail cleanly and leave the message untouched.
  std::array<std::uint8_t, kPktQueueMsgSize - 1> short_out{};
  EXPECT_FALSE(encode_queue_message(m, short_out));
  QueueMessage untouched;
  EXPECT_FALSE(decode_queue_message(std::span(golden).first(kPktQueueMsgSize - 1), untouched));
  EXPECT_EQ(untouched.conn, -1);
}

TEST(ServerTest, OnlyTheCardLinkDaemonSpeaksForOtherCards) {
  plat::PeerCred me{::getpid(), ::geteuid(), ::getegid()};
  EXPECT_FALSE(default_card_link_peer_check(me));  // this test program is not cardlinkd
  plat::PeerCred unknown;
  EXPECT_FALSE(default_card_link_peer_check(unknown));
}

// The card's own processes run as root or as the daemon's user.
TEST(ServerTest, CardProcessesByTheirUser) {
  const uid_t me = ::geteuid();
  struct Case {
    plat::PeerCred cred;
    bool card;
  } cases[] = {
      {{::getpid(), me, ::getegid()}, true},
      {{1, 0, 0}, true},
      {{::getpid(), me == 0 ? 65534u : me + 1, 0}, false},  // another user
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_card_process(c.cred), c.card) << c.cred.pid << " " << c.cred.uid;
  }
}

// The satellite receiver's data is run at once with its raw bytes: those that arrived, binary
// zeros included, and zeros after them; nothing is answered.
TEST(ServerTest, ReceiverDataRunsAtOnceWithItsRawBytes) {
  Database db;
  std::vector<std::uint8_t> seen;
  ASSERT_EQ(register_param_action(db, "istate_act_gps_rgp_data",
                                  [&seen](std::uint16_t, std::uint16_t, std::uint16_t, const void* v) {
                                    const auto* b = static_cast<const std::uint8_t*>(v);
                                    seen.assign(b, b + 14);
                                    return 0;
                                  }),
            1);
  ParamPacket req;
  req.command = SET_PARAM;
  req.id = 2026;
  const std::uint8_t data[] = {0x41, 0x00, 0x7F, 0xFF, 0x10};
  std::copy(std::begin(data), std::end(data), req.value.begin());
  req.value[5] = 0xEE;  // beyond the value's length: not the receiver's
  req.value_len = sizeof data;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(process_non_queuing_packet(db, sv[0], req), 0);  // closes sv[0]
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(sv[1], &byte, 1, 0), 0) << "closed without an answer";
  ::close(sv[1]);
  EXPECT_EQ(kit::hex_text(seen), "41 00 7F FF 10 00 00 00 00 00 00 00 00 00");

  // Any other request is left for the queues.
  req.id = 2027;
  EXPECT_EQ(process_non_queuing_packet(db, -1, req), -1);
}

TEST(ServerTest, DispatcherAnswersOnTheConnection) {
  Database db;
  struct Case {
    ParamCommand cmd;
    std::uint16_t id, ind1;
    const char* text;
    std::vector<std::uint8_t> reply;
  } cases[] = {
      {GET_PARAM, 1026, 0, "", {3, 2, 0, 14, 0, 0, 0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, '1', '2', '8', 0}},
      {SET_PARAM, 1085, 0, "1", {1, 2, 0, 10, 0, 0, 0x04, 0x3D, 0, 0, 0, 0, 0, 0, 0, 14}},
      {TEST_PARAM, 1026, 9, "1", {5, 2, 0, 10, 0, 0, 0x04, 0x02, 0, 9, 0, 0, 0, 0, 0, 3}},
      {GET_PARAM, 2100, 0, "", {3, 2, 0, 10, 0, 0, 0x08, 0x34, 0, 0, 0, 0, 0, 0, 0, 2}},
      {GET_PARAM_NAME, 1055, 0, "", {7,   2,   0,   27,  0,   0,   0x04, 0x1F, 0,   0,    0,
                                     0,   0,   0,   0,   0,   'U', 'p',  'g',  'r', 'a',  'd',
                                     'e', ' ', 'S', 't', 'a', 't', 'u',  's',  0,   0x00, 0x18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ParamPacket req;
    ASSERT_TRUE(make_param_request(req, c.cmd, c.id, c.ind1, 0, 0, c.text));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    process_ioc_packet(db, sv[0], req, ServerEnv{});  // closes sv[0]
    std::vector<std::uint8_t> got(kParamPacketMax);
    const ssize_t n = plat::recv_exact(sv[1], got, 5000);
    ::close(sv[1]);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, c.reply);
  }
}

// A configuration pull holds the dispatch lock while it reloads the stores: a SET or TEST that
// arrives meanwhile waits for it, while a GET is answered at once.
TEST(ServerTest, SetAndTestWaitForAConfigurationPull) {
  Database db;
  struct Case {
    ParamCommand cmd;
    const char* text;
    bool waits;
  } cases[] = {{SET_PARAM, "100", true}, {TEST_PARAM, "100", true}, {GET_PARAM, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cmd));
    ParamPacket req;
    ASSERT_TRUE(make_param_request(req, c.cmd, 1026, 0, 0, 0, c.text));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::unique_lock<std::mutex> pull(db.state.dispatch_mutex);
    std::thread dispatcher([&] { process_ioc_packet(db, sv[0], req, ServerEnv{}); });
    std::vector<std::uint8_t> got(kParamPacketMax);
    const ssize_t early = plat::recv_some(sv[1], got, 300);
    EXPECT_EQ(early > 0, !c.waits);
    pull.unlock();
    dispatcher.join();
    if (early <= 0) {
      EXPECT_GT(plat::recv_some(sv[1], got, 5000), 0);
    }
    ::close(sv[1]);
  }
}

// A request socket that cannot be bound (its path is too long for a socket address) ends the
// daemon with status 1; caught here, the start fails and leaves nothing running.
TEST(ServerTest, ASocketThatCannotBeCreatedEndsTheProcessWithStatusOne) {
  Database db;
  kit::TempCardRoot dir;
  ASSERT_TRUE(dir.ok());
  plat::set_card_root(dir.path() + "/" + std::string(120, 'r'));
  plat::ScopedExitCatcher exits;
  ParamServerOptions opt;
  opt.fifo_priority = 0;
  ParamServer server(db);
  EXPECT_EQ(server.start(opt), ServerStart::kSocketFailed);
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
  EXPECT_EQ(server.queue_count(PktQueue::kInt), -1);
  plat::set_card_root("");
}

TEST(ServerTest, DebugFileIsLookedForAtEachLogLine) {
  Database db;
  kit::ScopedCardRoot root;
  ASSERT_TRUE(root.ok());
  static std::mutex log_mutex;
  static std::vector<std::string> lines;
  lines.clear();
  plat::set_log_sink([](int, std::string_view text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    lines.emplace_back(text);
  });
  // The operator turns the debug lines on while the request is in the action.
  register_param_action(db, "istate_act_leap_sec", [](std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
    std::ofstream(plat::card_path(kIstateDebugFile)) << "";
    return 0;
  });
  ParamPacket req;
  ASSERT_TRUE(make_param_request(req, SET_PARAM, 1000, 0, 0, 0, "30"));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  process_ioc_packet(db, sv[0], req, ServerEnv{});
  std::array<std::uint8_t, kParamHeaderSize> reply{};
  const ssize_t n = plat::recv_exact(sv[1], reply, 5000);
  ::close(sv[1]);
  plat::set_log_sink(nullptr);
  ASSERT_EQ(n, static_cast<ssize_t>(kParamHeaderSize));
  const std::string processed = "Processed IOC packet id= 1000 to= 0 status= " + std::to_string(reply[15]);
  std::lock_guard<std::mutex> lock(log_mutex);
  EXPECT_NE(std::find(lines.begin(), lines.end(), processed), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Processing IOC packet cmd= 0 id= 1000"), lines.end());
}

}  // namespace
}  // namespace paramdb
