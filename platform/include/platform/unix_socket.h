// AF_UNIX sockets at card paths, as the card's daemons and client libraries use them: one
// stream connection per request, sends that never raise SIGPIPE, reads of an exact size with
// a time-out, and server sockets created with a restrictive mode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/fd.h"

namespace plat {

// Connect a stream socket to the card path, trying up to `attempts` times back to back.
// Returns an invalid descriptor when every attempt failed.
UniqueFd unix_connect(std::string_view card_path, int attempts = 1);

// Create, bind (after removing a stale socket file) and listen on a stream socket at the card
// path; the socket file gets `mode`. Returns an invalid descriptor on failure.
UniqueFd unix_listen(std::string_view card_path, int backlog, mode_t mode = 0660);

// Bind a datagram socket at the card path (stale file removed, `mode` applied).
UniqueFd unix_dgram_bind(std::string_view card_path, mode_t mode = 0660);
// An unbound datagram socket.
UniqueFd unix_dgram_socket();
// Send one datagram to the card path. Returns bytes sent or -1.
ssize_t unix_dgram_send(int fd, std::string_view card_path, std::span<const std::uint8_t> data);

// Send the whole buffer with MSG_NOSIGNAL. Returns false on any failure or short send.
bool send_all(int fd, std::span<const std::uint8_t> data);

// Read until `buf` is full, the peer closes, or timeout_ms (card time, scaled; -1 waits for
// ever) passes. Returns the bytes read (possibly fewer than asked) or -1 on an error before
// anything arrived.
ssize_t recv_exact(int fd, std::span<std::uint8_t> buf, int timeout_ms);

// Read whatever one read gives (at most buf.size()), waiting up to timeout_ms (-1: for ever).
// Returns bytes read, 0 when the peer closed, -1 on error or time-out.
ssize_t recv_some(int fd, std::span<std::uint8_t> buf, int timeout_ms);

// Peer credentials of a connected AF_UNIX socket.
struct PeerCred {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
bool peer_credentials(int fd, PeerCred& out);

// Whom the card's daemons serve on their local sockets: a peer running as root or as this
// process's own user. The socket form is false too when the peer's credentials cannot be read.
bool peer_root_or_self(const PeerCred& cred);
bool peer_root_or_self(int fd);

}  // namespace plat
