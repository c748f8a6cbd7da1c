// The request socket, the service thread with its admission rule, the three queue threads, and the
// start and stop of the whole server.
#include "paramdb/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "paramdb/daemon_state.h"
#include "paramdb/port_locks.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/daemon.h"
#include "platform/log.h"
#include "platform/mqueue.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "server_internal.h"

namespace paramdb {
namespace {

constexpr int kQueuePollMs = 100;  // how often a waiting queue thread looks for a stop
// Slept after each handled request, so one queue thread handles at most about 100 requests a
// second.
constexpr int kQueuePacingMs = 10;

}  // namespace

// The running server. The threads only read the pointers, which are set before they start and
// cleared after they ended.
struct ParamServer::Running {
  explicit Running(Database& database) : db(database) {}
  Database& db;
  ServerEnv env;
  std::unique_ptr<plat::MessageQueue> ext_pkt_mq;
  std::unique_ptr<plat::MessageQueue> int_pkt_mq;
  std::unique_ptr<plat::MessageQueue> read_pkt_mq;
  std::atomic<bool> stopping{false};
  // Both descriptors stay -1 until the service thread has opened its sockets; stop_locked() closes
  // only values of 0 or more.
  std::atomic<int> request_fd{-1};
  std::atomic<int> reply_fd{-1};
  pthread_t threads[4]{};
  // How many leading entries of threads hold a started thread. stop_locked() joins exactly these,
  // so the count may be raised only after a successful start.
  int thread_count = 0;
  // Carries the outcome of opening both sockets from the service thread to start(), which blocks
  // on it before it starts the queue threads.
  std::promise<bool> sockets_ready;
  // The service thread's loop: the request socket and every accepted connection that has not yet
  // delivered its request, each with its own deadline.
  plat::EventLoop loop;
  // SETs whose packet port was being rebuilt when their turn came, in arrival order; the
  // internal-queue thread applies each once its ports are free (port_locks.h).
  struct SetAside {
    int conn;
    ParamPacket pkt;
    PortMask ports;
  };
  // Only the internal-queue thread touches this list, also during the stop, so it needs no lock.
  std::deque<SetAside> set_aside;
};

namespace {

using Server = ParamServer::Running;

plat::MessageQueue& queue_of(Server& s, PktQueue which) {
  switch (which) {
    case PktQueue::kExt:
      return *s.ext_pkt_mq;
    case PktQueue::kInt:
      return *s.int_pkt_mq;
    case PktQueue::kRead:
      break;
  }
  return *s.read_pkt_mq;
}

const char* queue_thread_name(PktQueue which) {
  switch (which) {
    case PktQueue::kExt:
      return "process_ext_queued_packet";
    case PktQueue::kInt:
      return "process_int_queued_packet";
    case PktQueue::kRead:
      break;
  }
  return "process_read_queued_packet";
}

// A failed attribute read also returns 0, so callers must look at ok before they trust the count.
long queued(const plat::MessageQueue& q, bool& ok) {
  plat::MqAttributes attr;
  ok = q.attributes(attr) == 0;
  return ok ? attr.count : 0;
}

// The one receive of a request, made once the connection is readable (its bytes, or its end).
bool read_request(int conn, QueueMessage& msg, std::size_t& got_bytes) {
  const ssize_t got = plat::recv_some(conn, msg.image, 0);
  if (got <= 0) {
    return false;
  }
  got_bytes = static_cast<std::size_t>(got);
  return true;
}

// Answers with a failed status but leaves the connection open; closing it stays with the caller.
void refuse(Database& db, int conn, const ParamPacket& pkt) {
  send_param_reply(db, conn, pkt, make_param_reply(pkt, kParamStatusFailed), 1);
}

// Owns conn from here on. A path either closes it, leaves it to process_non_queuing_packet() when
// that returns 0, or passes it to a queue thread inside a queue message.
void serve_connection(Server& s, int conn) {
  QueueMessage msg;
  ParamPacket pkt;
  std::size_t got = 0;
  if (!read_request(conn, msg, got)) {
    ::close(conn);
    return;
  }
  const std::span<const std::uint8_t> bytes(msg.image.data(), got);
  const ParamDecode decoded = decode_param_packet(bytes, pkt);
  // A packet whose header decodes but whose rest does not still goes on, because the header gives
  // refuse() enough to build an answer.
  if (decoded != ParamDecode::kOk && !decode_param_header(bytes, pkt)) {
    // Not even a header: nobody to answer.
    plat::log_msg(plat::kLogLocal4Debug, "Dropped a packet of %zu bytes", got);
    ::close(conn);
    return;
  }
  if (pkt.route != kRouteLocal && !is_card_link_peer(conn, s.env.card_link_peer_check)) {
    plat::log_msg(plat::kLogLocal4Debug, "Route %d of id %d from a local process taken as 0", pkt.route, pkt.id);
    pkt.route = kRouteLocal;
    // The queue carries the raw image and the queue thread decodes it again, so the route must be
    // changed there as well as in pkt. Otherwise the route the client claimed would come back
    // after the queue.
    msg.image[kParamRouteOffset] = kRouteLocal;
  }
  if (decoded != ParamDecode::kOk) {
    plat::log_msg(plat::kLogLocal4Debug, "Refused a malformed packet: id= %d length= %zu", pkt.id, got);
    refuse(s.db, conn, pkt);
    ::close(conn);
    return;
  }
  if (process_non_queuing_packet(s.db, conn, pkt) == 0) {
    return;
  }
  const QueueChoice choice = choose_queue(pkt, s.db.state);
  plat::MessageQueue& q = queue_of(s, choice.queue);
  bool attr_ok = false;
  const long count = queued(q, attr_ok);
  int status = 0;
  int q_full = 0;
  if (!attr_ok) {
    status = -1;
    if (choice.queue == PktQueue::kExt) {
      plat::log_msg(plat::kLogLocal4Debug, "Failed to get queue attribute");
    }
  } else if (count > choice.limit) {
    q_full = 1;
    plat::log_msg(plat::kLogLocal4Debug, "%s", choice.full_text);
  } else {
    msg.conn = conn;
    msg.reply_sock = s.reply_fd.load();
    std::array<std::uint8_t, kPktQueueMsgSize> wire{};
    (void)encode_queue_message(msg, wire);  // sized for the message
    status = q.send(wire, choice.priority, 0);
    if (status == 0) {
      return;  // the queue thread owns the connection now
    }
  }
  // Reached when the queue could not be examined, was over the limit or did not take the message.
  // The connection is still owned here in all three cases, so it is answered and closed.
  plat::log_msg(plat::kLogLocal4Debug, "Failed to send packet to queue (status = %d, q_full = %d)", status, q_full);
  refuse(s.db, conn, pkt);
  ::close(conn);
}

// Takes one connection off the request socket and waits for its request beside the others: a
// client that sends nothing is closed at its own deadline and delays nobody. When the most
// connections already wait, the one that has waited longest is given up to make room.
void accept_connection(Server& s) {
  const int conn = ::accept(s.request_fd.load(), nullptr, nullptr);
  if (conn < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to accept incoming connection");
    if (errno == EMFILE || errno == ENFILE) {
      plat::sleep_ms(10);  // out of descriptors: let the queue threads close some
    }
    return;
  }
  if (s.loop.pending_connections() >= kMaxPendingConnections) {
    s.loop.expire_earliest();
  }
  // Given up unanswered at the deadline.
  (void)s.loop.watch_once(plat::UniqueFd(conn), kRequestReceiveTimeoutMs,
                          [&s](plat::UniqueFd ready) { serve_connection(s, ready.release()); });
}

void service_loop(Server& s) {
  const int request_fd = create_socket(kParamdSocketPath, kParamdBacklog, false);
  if (request_fd < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to create socket");
    plat::exit_process(1);
    // Should exit_process() return, start() would wait forever without this value.
    s.sockets_ready.set_value(false);
    return;
  }
  const int reply_fd = create_socket(kParamdReplySocketPath, kParamdBacklog, true);
  if (reply_fd < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to create response socket");
    ::close(request_fd);
    plat::exit_process(1);
    s.sockets_ready.set_value(false);
    return;
  }
  // Stored before the promise is fulfilled, so that start(), and a later stop_locked(), find both
  // descriptors.
  s.request_fd.store(request_fd);
  s.reply_fd.store(reply_fd);
  s.db.state.reply_sock_fd.store(reply_fd);
  if (!s.loop.watch(request_fd, EPOLLIN, [&s](std::uint32_t) { accept_connection(s); })) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to accept incoming connection");
  }
  s.sockets_ready.set_value(true);
  s.loop.run();
}

// The dispatcher for one request of the internal queue. A SET that reconfigures a packet port
// runs holding that port; while the port is rebuilt (or an earlier SET of it waits), the SET is
// set aside and the next request is taken.
void dispatch(Server& s, int conn, const ParamPacket& pkt) {
  // A mask of 0 means the request touches no packet port. It then runs at once, even while SETs of
  // other requests are set aside.
  const PortMask ports = pkt.command == SET_PARAM ? ports_reconfigured_by(pkt.id, pkt.ind2) : PortMask{0};
  if (ports == 0) {
    process_ioc_packet(s.db, conn, pkt, s.env);
    return;
  }
  // The ports of all waiting SETs are joined so that a new SET cannot overtake an earlier one on
  // the same port, even if that port has just become free. With mask 1 waiting, a SET of mask 1 or
  // 3 waits too, while one of mask 2 may try its lock.
  PortMask waiting = 0;
  for (const Server::SetAside& a : s.set_aside) {
    waiting |= a.ports;
  }
  if ((waiting & ports) == 0) {
    // The locks live as long as held, so they cover the whole call below and are released on
    // return.
    if (const std::optional<PortLocks> held = PortLocks::try_hold(s.db.state, ports)) {
      process_ioc_packet(s.db, conn, pkt, s.env);
      return;
    }
  }
  plat::log_msg(plat::kLogLocal4Debug, "SET id= %d ind1= %d ind2= %d waits for its port's rebuild", pkt.id, pkt.ind1,
                pkt.ind2);
  s.set_aside.push_back({conn, pkt, ports});
}

// Applies the SETs set aside whose ports are free now, in arrival order per port.
void apply_set_aside(Server& s) {
  // Collects the ports of the entries passed over so far, which later entries must not overtake.
  // Take masks 1, 3 and 2 with port bit 1 busy: the first stays, the second shares bit 1 and
  // stays, and its bit 2 then holds back the third although that port is free.
  PortMask still_waiting = 0;
  for (auto it = s.set_aside.begin(); it != s.set_aside.end();) {
    if ((it->ports & still_waiting) == 0) {
      if (const std::optional<PortLocks> held = PortLocks::try_hold(s.db.state, it->ports)) {
        process_ioc_packet(s.db, it->conn, it->pkt, s.env);
        it = s.set_aside.erase(it);
        continue;
      }
    }
    still_waiting |= it->ports;
    ++it;
  }
}

// Body of the three queue threads. The internal-queue thread also retries the set-aside SETs
// before each receive, so on an idle queue they are tried again about every kQueuePollMs.
void queue_loop(Server& s, PktQueue which) {
  const char* name = queue_thread_name(which);
  plat::MessageQueue& q = queue_of(s, which);
  std::array<std::uint8_t, kPktQueueMsgSize> wire{};
  while (true) {
    if (which == PktQueue::kInt && !s.stopping.load()) {
      apply_set_aside(s);
    }
    const ssize_t got = q.receive(wire, nullptr, kQueuePollMs);
    QueueMessage msg;
    // msg is filled only when whole is true; a timeout, an error or a message of another size
    // leaves nothing in it to use or close.
    const bool whole = got == static_cast<ssize_t>(kPktQueueMsgSize) && decode_queue_message(wire, msg);
    // Tested after the receive because a queued message holds an open connection. Each pass closes
    // one, and the first receive that yields no whole message ends the thread.
    if (s.stopping.load()) {
      if (whole) {
        ::close(msg.conn);
        continue;  // drain what is left without handling it
      }
      if (which == PktQueue::kInt) {  // the internal-queue thread's own list
        for (const Server::SetAside& a : s.set_aside) {
          ::close(a.conn);
        }
        s.set_aside.clear();
      }
      break;
    }
    // An empty queue is the normal case here and is not logged.
    if (got < 0 && errno == ETIMEDOUT) {
      continue;
    }
    if (!whole) {
      plat::log_msg(plat::kLogLocal4Debug, "Failed receiving packeg from queue");
      continue;
    }
    ParamPacket pkt;
    // The queue message has no byte count, so the full image is decoded, not just the bytes that
    // were received.
    if (decode_param_packet(msg.image, pkt) != ParamDecode::kOk) {
      ::close(msg.conn);  // the service thread queues only packets that decode
      continue;
    }
    if (istate_debug_enabled()) {
      plat::log_msg(plat::kLogLocal4Debug, "%s: id %d ind1 %d ind2 %d ind3 %d", name, pkt.id, pkt.ind1, pkt.ind2,
                    pkt.ind3);
    }
    switch (which) {
      case PktQueue::kInt:
        dispatch(s, msg.conn, pkt);
        break;
      case PktQueue::kExt:
        forward_imc_packet(s.db, msg.reply_sock, msg.conn, pkt, s.env);
        break;
      case PktQueue::kRead: {
        // The view lasts for this one request and is gone before the pacing sleep.
        const PendingSetView view(s.db);
        process_ioc_packet(s.db, msg.conn, pkt, s.env);
        break;
      }
    }
    plat::sleep_ms(kQueuePacingMs);
  }
}

// Returns an empty string when the process has already ended and its file cannot be opened, which
// matches no expected name.
std::string proc_comm(pid_t pid) {
  // The kernel's name of a live process of this machine (not a card file).
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

// Returns a listening Unix socket that the caller must close, or -1. Until release() at the end,
// the guard closes the descriptor on each early return.
int create_socket(const char* path, int backlog, bool non_blocking) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    plat::log_msg(plat::kLogLocal4Debug, "Socket failed in create_socket");
    return -1;
  }
  // The path is unlinked before the bind, since bind() fails on a name that exists, such as a
  // socket file left by an earlier run.
  const std::string host = plat::card_path(path);
  ::unlink(host.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, so the zeroed address keeps a NUL behind
  // the name. With the 108 bytes of Linux, 107 characters fit and 108 do not.
  if (host.size() >= sizeof addr.sun_path) {
    plat::log_msg(plat::kLogLocal4Debug, "Bind failed in create_socket");
    return -1;
  }
  std::memcpy(addr.sun_path, host.data(), host.size());
  // The family and the path, without its NUL.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + host.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Bind failed in create_socket");
    return -1;
  }
  ::chmod(host.c_str(), kParamdSocketMode);
  if (::listen(fd.get(), backlog) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Listen failed in create_socket");
    return -1;
  }
  if (non_blocking) {
    // The present flags are read first so that O_NONBLOCK is added to them and does not replace
    // them.
    int flags = ::fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0) {
      flags = 0;
    }
    if (::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      plat::log_msg(plat::kLogLocal4Debug, "Set non-blocking failed in create_socket");
      return -1;
    }
  }
  return fd.release();
}

// Accepts root and the user this daemon runs as. The pid must be positive because the default
// check uses it to look up the process name.
bool is_card_process(const plat::PeerCred& cred) { return cred.pid > 0 && (cred.uid == 0 || cred.uid == ::geteuid()); }

bool default_card_link_peer_check(const plat::PeerCred& cred) {
  if (!is_card_process(cred)) {
    return false;
  }
  // The kernel cuts this name to 15 characters; the nine compared here fit whole.
  return proc_comm(cred.pid) == "cardlinkd";
}

// A supplied check replaces the default entirely, including its test of the user. A socket whose
// credentials cannot be read is not taken as the card link.
bool is_card_link_peer(int fd, const CardLinkPeerCheck& check) {
  plat::PeerCred cred;
  if (!plat::peer_credentials(fd, cred)) {
    return false;
  }
  return check ? check(cred) : default_card_link_peer_check(cred);
}

// These ids get the lowest priority and limit unless the packet asks for priority 1, and they are
// never moved to the read queue.
bool is_ptp_node_request(std::uint16_t id) {
  switch (id) {
    case 1079:
    case 1080:
    case 1081:
    case 1082:
    case 1091:
    case 1092:
      return true;
    default:
      return false;
  }
}

// Ids 1000 to 2999 go to the internal queue, all others to the external one. The staggered limits
// keep room for more urgent work: with 150 waiting, a low request (limit 109) is refused while a
// middle one (299) and a high one (389) still enter.
QueueChoice choose_queue(const ParamPacket& pkt) {
  if (pkt.id < 1000 || pkt.id > 2999) {
    return {PktQueue::kExt, 100, 389, "ext_pkt_mq PKT_MQ_HIGH_THRESHOLD"};
  }
  // Tested before the id, so id 1080 with priority 1 gets priority 100 and limit 389; with another
  // priority it gets 10 and 109.
  if (pkt.priority == 1) {
    return {PktQueue::kInt, 100, 389, "int_pkt_mq PKT_MQ_HIGH_THRESHOLD"};
  }
  if (is_ptp_node_request(pkt.id)) {
    return {PktQueue::kInt, 10, 109, "int_pkt_mq PKT_MQ_LOW_THRESHOLD"};
  }
  return {PktQueue::kInt, 50, 299, "int_pkt_mq PKT_MQ_MID_THRESHOLD"};
}

// Lets local GETs pass a long-running SET: while a set action runs, they go to the read queue and
// its own thread instead of waiting behind it. During a restore they stay on the internal queue,
// in order with the rest.
QueueChoice choose_queue(const ParamPacket& pkt, const DaemonState& st) {
  const QueueChoice choice = choose_queue(pkt);
  if (choice.queue != PktQueue::kInt || pkt.command != GET_PARAM || pkt.route != kRouteLocal ||
      is_ptp_node_request(pkt.id) || !st.set_action_running.load() || st.restore_running.load()) {
    return choice;
  }
  // The priority class chosen above is kept on the read queue; the low class cannot get here,
  // because its ids were returned before.
  if (choice.priority == 100) {
    return {PktQueue::kRead, 100, 389, "read_pkt_mq PKT_MQ_HIGH_THRESHOLD"};
  }
  return {PktQueue::kRead, 50, 299, "read_pkt_mq PKT_MQ_MID_THRESHOLD"};
}

// Writes the two descriptor numbers and then the packet image, big-endian. The numbers mean
// something only inside this process, which both fills and drains the queues. False means the
// buffer was too small.
bool encode_queue_message(const QueueMessage& msg, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  w.i32(msg.conn).i32(msg.reply_sock).bytes(msg.image);
  return w.ok();
}

bool decode_queue_message(std::span<const std::uint8_t> in, QueueMessage& msg) {
  plat::BeReader r(in);
  // Decoded into a local copy, so a message that is too short leaves the caller's msg unchanged.
  QueueMessage m;
  if (!r.i32(m.conn) || !r.i32(m.reply_sock) || !r.bytes(m.image)) {
    return false;
  }
  msg = m;
  return true;
}

ParamServer::ParamServer(Database& db) : db_(db) {}

ParamServer::~ParamServer() { stop(); }

// The caller must hold mutex_. Does nothing if no server runs, so stop() can be repeated and the
// destructor may follow it.
void ParamServer::stop_locked() {
  if (running_ == nullptr) {
    return;
  }
  std::unique_ptr<Running> s = std::move(running_);
  // Set before the joins, since the queue threads leave their loops only once they see it; the
  // service thread is ended by stopping its loop.
  s->stopping.store(true);
  s->loop.stop();
  const int request_fd = s->request_fd.load();
  // The sockets are closed only after the joins. Closed earlier, their descriptor numbers could be
  // reused for something else while a thread still used them.
  for (int i = 0; i < s->thread_count; ++i) {
    pthread_join(s->threads[i], nullptr);
  }
  if (request_fd >= 0) {
    ::close(request_fd);
  }
  if (s->reply_fd.load() >= 0) {
    ::close(s->reply_fd.load());
  }
  db_.state.reply_sock_fd.store(-1);
  ::unlink(plat::card_path(kParamdSocketPath).c_str());
  ::unlink(plat::card_path(kParamdReplySocketPath).c_str());
}

// Starts in a fixed order: queues, service thread with its sockets, then the queue threads. mutex_
// is held throughout, so a stop() from another thread waits until the start has finished or
// failed. A second start of a running server reports kSocketFailed.
ServerStart ParamServer::start(const ParamServerOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ != nullptr) {
    return ServerStart::kSocketFailed;
  }
  auto s = std::make_unique<Running>(db_);
  s->env = options.env;
  plat::MessageQueue::Options qopt;
  qopt.mode = 0;
  qopt.unlink_on_close = true;
  s->ext_pkt_mq = plat::MessageQueue::open(kExtPktQueueName, kPktQueueDepth, kPktQueueMsgSize, qopt);
  if (!s->ext_pkt_mq) {
    plat::log_msg(plat::kLogLocal4Debug, "Can not open external message queue");
    return ServerStart::kQueueFailed;
  }
  s->int_pkt_mq = plat::MessageQueue::open(kIntPktQueueName, kPktQueueDepth, kPktQueueMsgSize, qopt);
  if (!s->int_pkt_mq) {
    plat::log_msg(plat::kLogLocal4Debug, "Can not open internal message queue");
    return ServerStart::kQueueFailed;
  }
  plat::MessageQueue::Options read_opt = qopt;
  read_opt.force_in_process = true;
  s->read_pkt_mq = plat::MessageQueue::open(kReadPktQueueName, kPktQueueDepth, kPktQueueMsgSize, read_opt);
  if (!s->read_pkt_mq) {
    plat::log_msg(plat::kLogLocal4Debug, "Can not open read message queue");
    return ServerStart::kQueueFailed;
  }
  // Moving the unique_ptr into running_ later does not move the object, so the threads can keep
  // this pointer.
  Running* raw = s.get();
  std::future<bool> ready = raw->sockets_ready.get_future();
  if (!plat::start_thread(
          "service_thread", options.fifo_priority, [raw] { service_loop(*raw); }, false, &raw->threads[0])) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create service thread");
    return ServerStart::kThreadFailed;
  }
  raw->thread_count = 1;
  // running_ is not set yet, so stop_locked() would do nothing. The service thread must be joined
  // here, before s goes out of scope and frees the state it uses.
  if (!ready.get()) {
    pthread_join(raw->threads[0], nullptr);
    return ServerStart::kSocketFailed;
  }
  running_ = std::move(s);
  if (!plat::start_thread(
          "process_ext_queued_packet", options.fifo_priority, [raw] { queue_loop(*raw, PktQueue::kExt); }, false,
          &raw->threads[1])) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create external queue thread");
    // stop() would lock mutex_ again and deadlock, so the locked form is called. thread_count is
    // still 1 here, which makes it join just the service thread.
    stop_locked();
    return ServerStart::kThreadFailed;
  }
  raw->thread_count = 2;
  if (!plat::start_thread(
          "process_int_queued_packet", options.fifo_priority, [raw] { queue_loop(*raw, PktQueue::kInt); }, false,
          &raw->threads[2])) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create internal queue thread");
    stop_locked();
    return ServerStart::kThreadFailed;
  }
  raw->thread_count = 3;
  if (!plat::start_thread(
          "process_read_queued_packet", options.fifo_priority, [raw] { queue_loop(*raw, PktQueue::kRead); }, false,
          &raw->threads[3])) {
    plat::log_msg(plat::kLogLocal4Debug, "Unable to create read queue thread");
    stop_locked();
    return ServerStart::kThreadFailed;
  }
  raw->thread_count = 4;
  return ServerStart::kStarted;
}

void ParamServer::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
}

// Returns -1 both when no server runs and when the queue cannot be examined, so 0 always means an
// empty queue. The lock keeps the queues from being freed during the read.
long ParamServer::queue_count(PktQueue queue) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ == nullptr) {
    return -1;
  }
  bool ok = false;
  const long n = queued(queue_of(*running_, queue), ok);
  return ok ? n : -1;
}

}  // namespace paramdb
