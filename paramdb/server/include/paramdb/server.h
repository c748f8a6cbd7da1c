// The request server of paramd.
//
// Local programs, and the card-communication daemon on behalf of the management card and the
// peer card, connect to "/tmp/.paramd" and send one ParamPacket per connection. The service
// thread accepts, waits for the requests of many connections at once (one receive each, within
// kRequestReceiveTimeoutMs of its own, so a silent client delays nobody else), handles a SET of the satellite
// receiver's data (2026) at once, and sorts every other request into one of two message queues: ids 1000-2999 go to the
// internal queue, whose thread runs the dispatcher one request at a time; every other id goes to the external queue,
// whose thread forwards it to the management card and relays the answer. While a SET's action runs, a local
// program's GET of the card's own rows goes to the read queue instead, whose thread answers it beside the action:
// the action may start or call a protocol daemon that reads its start-up values from here, and those reads must
// not wait behind the action that waits for the daemon. They see the value being set as the SET will store it
// (PendingSetView, database.h). The connection travels with the request: whichever thread takes it answers on it
// and closes it.
//
// Senders. Only the card-communication daemon may speak for another card: a packet that says it
// comes from the management card or the peer card (route 1 or 2), a notification, and anything
// on the reply socket "/tmp/.paramd_r" count only when the connecting process passes the
// card-link peer check (its credentials, ServerEnv). Other local senders are local clients: their
// route is taken as 0 and their notifications are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "paramdb/database.h"
#include "paramdb/packet.h"
#include "platform/unix_socket.h"

namespace paramdb {

inline constexpr const char* kParamdSocketPath = "/tmp/.paramd";
inline constexpr const char* kParamdReplySocketPath = "/tmp/.paramd_r";
inline constexpr const char* kIstateDebugFile = "/tmp/istate_debug_enable";
inline constexpr const char* kExtPktQueueName = "/IstateExtPktQueue";
inline constexpr const char* kIntPktQueueName = "/IstateIntPktQueue";
// Only the server's own threads use it: always the in-process queue.
inline constexpr const char* kReadPktQueueName = "/IstateReadPktQueue";

inline constexpr int kParamdBacklog = 5;
inline constexpr long kPktQueueDepth = 400;
inline constexpr std::size_t kPktQueueMsgSize = 520;  // connection, reply socket, packet image
// Both server sockets are reachable by root and the card's daemon group only.
inline constexpr unsigned kParamdSocketMode = 0660;
// How long the service thread waits for the request of an accepted connection before it gives
// the connection up (card time). Connections wait side by side, each with its own deadline.
inline constexpr int kRequestReceiveTimeoutMs = 1000;
// The most accepted connections that wait for their request at once; a further one makes the
// service thread give up the connection that has waited longest.
inline constexpr std::size_t kMaxPendingConnections = 256;

// ---- sockets ----------------------------------------------------------------------------------

// A listening AF_UNIX stream socket at the card path (stale file removed, mode 0660), optionally
// non-blocking. The descriptor, or -1 with the failure logged.
int create_socket(const char* path, int backlog, bool non_blocking);

// ---- who may speak for another card -----------------------------------------------------------

using CardLinkPeerCheck = std::function<bool(const plat::PeerCred&)>;
// A process of this card: it runs as root or as this daemon's user.
bool is_card_process(const plat::PeerCred& cred);
// The rule for the card-communication daemon: the peer runs as root or as this daemon's user, and
// its process is named "cardlinkd".
bool default_card_link_peer_check(const plat::PeerCred& cred);
// Whether the process at the other end of the connection passes the check (empty: the rule
// above).
bool is_card_link_peer(int fd, const CardLinkPeerCheck& check);

// What the request server needs from outside the database, handed in by whoever starts it (paramd's
// main; tests pass their own).
struct ServerEnv {
  // Who may speak for another card (empty: default_card_link_peer_check; tests name their fake).
  CardLinkPeerCheck card_link_peer_check;
  // The configuration archive writer that a SET of IOC Reboot (1048) runs before the reboot
  // action, under db_mutex (empty: nothing is written).
  std::function<int()> reboot_config_writer;
};

// ---- queues -----------------------------------------------------------------------------------

enum class PktQueue { kExt, kInt, kRead };
struct QueueChoice {
  PktQueue queue;
  unsigned priority;
  long limit;             // refused when more than this many messages are queued
  const char* full_text;  // the log line of a refusal
};
// The PTP node requests (1079-1082, 1091, 1092): their getters wait for a PTP client on the network.
bool is_ptp_node_request(std::uint16_t id);
// The queue, priority and admission limit of a request.
QueueChoice choose_queue(const ParamPacket& pkt);
// The same, with the daemon's state: while a SET's action runs (set_action_running) outside a restore, a GET of
// the card's own rows with route 0, other than the PTP node requests, goes to the read queue with the priority and
// limit it would have on the internal queue.
QueueChoice choose_queue(const ParamPacket& pkt, const DaemonState& st);

// The queue message, what the service thread puts into a queue for the queue threads:
//
//   offset  size  field
//        0     4  conn        the accepted connection's descriptor (signed)
//        4     4  reply_sock  the reply socket's descriptor (signed)
//        8   512  image       the packet as received, zero-filled to its full size
inline constexpr std::size_t kQueueMsgHeaderSize = 8;
static_assert(kPktQueueMsgSize == kQueueMsgHeaderSize + kParamPacketMax);
struct QueueMessage {
  int conn = -1;
  int reply_sock = -1;
  std::array<std::uint8_t, kParamPacketMax> image{};
};
// Writes the kPktQueueMsgSize bytes; false when `out` is shorter.
bool encode_queue_message(const QueueMessage& msg, std::span<std::uint8_t> out);
// Reads one message; false when `in` holds fewer than kPktQueueMsgSize bytes.
bool decode_queue_message(std::span<const std::uint8_t> in, QueueMessage& msg);

// ---- request handling -------------------------------------------------------------------------

// SET of id 2026 (the satellite receiver's data): runs the row's action at once with the value's
// raw bytes, zero-filled past those that arrived, closes the connection, answers nothing; 0. Data
// from a process that is not the card's own is dropped.
// Any other packet: -1 (to be queued).
int process_non_queuing_packet(Database& db, int conn, const ParamPacket& pkt);

// The dispatcher: answers the request (on conn or through the card link) and closes conn.
void process_ioc_packet(Database& db, int conn, const ParamPacket& pkt, const ServerEnv& env);

// Forwards one request to the management card, relays its answer (or status 4 or 5) on conn and
// closes conn. Answers on the reply socket count only from the card-link peer.
void forward_imc_packet(Database& db, int reply_sock, int conn, const ParamPacket& pkt, const ServerEnv& env);

// Sends a reply that this card built by the request's route: route 1 to the management card's
// daemon id 6, route 2 to the peer card's daemon id 3, otherwise on conn (up to `attempts` sends
// one second apart, none after a broken pipe). Does not close conn.
void send_param_reply(Database& db, int conn, const ParamPacket& request, const ParamPacket& reply, int attempts);

// ---- the server as a whole --------------------------------------------------------------------

struct ParamServerOptions {
  ServerEnv env;
  // Real-time priority of the server's threads (0: normal scheduling).
  int fifo_priority = 20;
};

enum class ServerStart { kStarted, kQueueFailed, kThreadFailed, kSocketFailed };

// The request server of one database. start() creates the queues (the in-process fallback where
// the system refuses 400 messages), starts the service, external-queue, internal-queue and
// read-queue threads and waits until the sockets are listening. A socket that cannot be created ends
// the process with status 1 (plat::exit_process; caught in tests, where the start then fails with
// kSocketFailed). Each failure is logged ("Can not open external message queue", "Unable to
// create service thread", ...) and leaves nothing running. stop() (also when the object goes)
// stops the four threads, closes both sockets and every connection still queued and removes the
// queues; the daemon itself never stops its server.
class ParamServer {
 public:
  explicit ParamServer(Database& db);
  ~ParamServer();
  ParamServer(const ParamServer&) = delete;
  ParamServer& operator=(const ParamServer&) = delete;

  ServerStart start(const ParamServerOptions& options = {});
  void stop();
  // Number of messages waiting in a queue (-1 while the server is not running).
  long queue_count(PktQueue queue) const;

  struct Running;

 private:
  void stop_locked();

  Database& db_;
  mutable std::mutex mutex_;
  std::unique_ptr<Running> running_;
};

}  // namespace paramdb
