// The probe's management server: the socket "/tmp/.gmbase<N>" (N the socket port: 2, 3 or 255)
// that libkorv_ptp talks to, with the grandmaster's request ids, so that the parameter daemon
// and the tools reach whichever PTP service runs on a port. Most requests mean nothing to a
// probe: it answers them with fixed values, accepts them without effect or refuses them. The
// card's role change (32), the engine switch (31), the dithering switch (41) and the state-file
// hand-over (34) act.
//
// One request per connection: at most 418 bytes (id, action, status, payload length, 16-bit
// big-endian each, then the payload), answered in place (8 + payload length bytes) or closed
// without a reply (id 0, unknown ids, fewer than 8 bytes). After the leap-second request the
// server pauses 1 s before the next connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/unix_socket.h"
#include "probe/daemon.h"

namespace probe {

inline constexpr std::size_t kProbeMgmtPacket = 418;

// Who may drive the probe: root and the daemon's own user.
bool mgmtPeerAllowed(const plat::PeerCred& cred);

class ProbeMgmtServer {
 public:
  // A connection that sends no request within this card time is closed.
  static constexpr int kConnectionDeadlineMs = 2000;

  ProbeMgmtServer(ProbeDaemonState& state, StartupSystem& system) : s_(state), system_(system) {}
  ProbeMgmtServer(const ProbeMgmtServer&) = delete;
  ProbeMgmtServer& operator=(const ProbeMgmtServer&) = delete;

  // "/tmp/.gmbase<socketPort>" (a card path).
  std::string socketPath() const;

  // The management thread: serves until the daemon's stop flag is set.
  void run();
  // Shutdown: connects to the own socket and sends the 8 zero bytes of request 0.
  void wake();

  // One received request (its bytes at the front of buf, the rest zero): 0 no reply, 1 reply,
  // 2 reply and then the 1 s pause. The reply is in buf.
  int handle(std::span<std::uint8_t, kProbeMgmtPacket> buf, std::size_t received);

 private:
  void serve(int conn);

  ProbeDaemonState& s_;
  StartupSystem& system_;
  std::uint8_t buffer_[kProbeMgmtPacket] = {};
};

}  // namespace probe
