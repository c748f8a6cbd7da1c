/*
 * Keeps two redundant cards informed of each other. run_heartbeat sends this card's alarm mask and
 * flags to the peer at the pace heartbeat_round returns, while PeerServer::run accepts messages on
 * a local socket and passes their bytes to handle. A received heartbeat updates the shared status
 * block and may change kSwitchoverAllowed; a transfer reply is left in per-port atomics for the
 * transfer code, and a transfer request goes on to answer_ptp_xfer_request. Both loops end once
 * h.stopping is set.
 */
#include "redundancy/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "platform/clock.h"
#include "platform/daemon.h"
#include "platform/unix_socket.h"
#include "redundancy/ptp_xfer.h"

namespace hsbd {
namespace {

constexpr int kNoPeerMs = 30000;
constexpr int kHeartbeatMs = 500;
constexpr int kBacklog = 5;
// A connection that sends nothing is closed after this much card time.
constexpr int kReadMs = 1000;

}  // namespace

bool send_to_peer(Hsbd& h, const PeerMessage& msg, int& status, std::uint8_t& flag) {
  std::array<std::uint8_t, kHeartbeatSize> buf{};
  const std::size_t n = encode_peer_message(msg, buf);
  flag = 0;
  status = h.env.peer.forwardAck(h.peer_card(), kHsbdDaemonId, std::span(buf).first(n), flag);
  return status == 0 && flag == 0;
}

// Returns how long to sleep before the next round. Without a peer it sends nothing and waits 30000
// ms; a failed send is logged and keeps the 500 ms pace, so the next round serves as the retry.
int heartbeat_round(Hsbd& h) {
  const StatusBlock& b = h.block;
  if (b.byte(kPeerExists) == 0) {
    return kNoPeerMs;
  }
  // The two status bytes are ORed into one flags word, so they must use different bits: a request
  // of 1 and a disable of 2 travel as 3.
  PeerMessage hb{.type = static_cast<std::uint16_t>(PeerType::kHeartbeat),
                 .mask = b.word(kOwnAlarmMask),
                 .flags = static_cast<std::uint16_t>(b.byte(kOwnRubidiumRequest) | b.byte(kCardDisable))};
  int status = 0;
  std::uint8_t flag = 0;
  if (!send_to_peer(h, hb, status, flag)) {
    log_line("Failed sending heartbeat message (status %d, flag %d)", status, flag);
  }
  return kHeartbeatMs;
}

void run_heartbeat(Hsbd& h) {
  while (!h.stopping.load()) {
    plat::sleep_ms(heartbeat_round(h));
  }
}

void PeerServer::heartbeat(const PeerMessage& msg) {
  StatusBlock& b = h_.block;
  b.set_word(kPeerAlarmMask, msg.mask);
  if (b.byte(kRubidiumCard) == 0) {
    b.set_byte(kPeerRubidiumRequest, static_cast<std::uint8_t>(msg.flags & kFlagRubidiumRequest));
  }
  // Keeps the masked bit as it is, so flags of 2 store 2; readers have to test for non-zero, not
  // for 1.
  b.set_byte(kPeerDisabled, static_cast<std::uint8_t>(msg.flags & kFlagDisabled));
  b.add(kHeartbeatCount);
  // The stability rule.
  if (b.byte(kRedundancy) == 0 || b.byte(kPeerReady) == 0 || b.byte(kPeerDisabled) != 0) {
    b.set_byte(kSwitchoverAllowed, 0);
    return;
  }
  const std::uint32_t own = b.word(kOwnAlarmMask);
  const std::uint32_t peer = b.word(kPeerAlarmMask);
  const int decision = check_sw_condition(h_.imc, own, peer);
  // An empty result leaves the byte as it was.
  if (auto allow = stability_.apply(own, peer, decision, b.byte(kSwitchoverAllowed), h_.debug)) {
    b.set_byte(kSwitchoverAllowed, *allow);
  }
}

void PeerServer::handle(std::span<const std::uint8_t> bytes) {
  PeerMessage msg;
  if (!decode_peer_message(bytes, msg)) {
    return;  // unknown type, short, or for a port the cards do not have
  }
  switch (static_cast<PeerType>(msg.type)) {
    case PeerType::kHeartbeat:
      heartbeat(msg);
      break;
    case PeerType::kXferReply:
      // The result goes in before the received mark, because evaluate reads the mark first and the
      // result after it.
      h_.reply_result[msg.port].store(msg.result);
      h_.reply_received[msg.port].store(1);
      break;
    case PeerType::kXferRequest:
      answer_ptp_xfer_request(h_, msg.port);
      break;
  }
}

void PeerServer::run() {
  plat::UniqueFd listener = plat::unix_listen(kSocketPath, kBacklog, 0660);
  if (!listener) {
    log_line("Failed to create socket");
    plat::exit_process(1);
    return;
  }
  plat::EventLoop loop;
  // The callback holds listener by reference, which works because loop.run() below blocks while
  // this frame lives.
  loop.watch(listener.get(), EPOLLIN, [&](std::uint32_t) {
    plat::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      log_line("Unable to accept incoming connection");
      return;
    }
    // Messages to "/tmp/.hsbd" come from the local card-communication daemon, which runs as root;
    // other users are refused.
    if (!plat::peer_root_or_self(conn.get())) {
      return;
    }
    // One message per connection; the server never answers.
    loop.watch_once(std::move(conn), kReadMs, [this](plat::UniqueFd c) {
      std::array<std::uint8_t, kMaxPeerMessage> buf{};
      const ssize_t got = plat::recv_some(c.get(), buf, kReadMs);
      if (got > 0) {
        handle(std::span(buf).first(static_cast<std::size_t>(got)));
      }
    });
  });
  loop.every(200, [&] {
    if (h_.stopping.load()) {
      loop.stop();
    }
  });
  loop.run();
}

}  // namespace hsbd
