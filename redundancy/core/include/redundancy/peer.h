// Heartbeats to the peer card (hsbd_heartbeat) and the peer-message server (hsbd_server) on
// "/tmp/.hsbd".
#pragma once

#include <span>

#include "redundancy/conditions.h"
#include "redundancy/hsbd.h"
#include "redundancy/peer_message.h"

namespace hsbd {

// Sends one message to the peer's hsbd; true when the card-communication daemon took it.
bool send_to_peer(Hsbd& h, const PeerMessage& msg, int& status, std::uint8_t& flag);

// One round of the heartbeat sender; returns the card milliseconds to sleep before the next.
int heartbeat_round(Hsbd& h);
void run_heartbeat(Hsbd& h);

class PeerServer {
 public:
  explicit PeerServer(Hsbd& h) : h_(h) {}
  // One received message (the bytes one connection gave).
  void handle(std::span<const std::uint8_t> bytes);
  // The thread: makes the socket (exit status 1 when it cannot) and serves it until the daemon stops.
  void run();

 private:
  void heartbeat(const PeerMessage& msg);

  Hsbd& h_;
  Stability stability_;
};

}  // namespace hsbd
