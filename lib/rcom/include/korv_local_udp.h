// CLocalUdp: an AF_UNIX datagram socket bound to a file-system path.
//
// It sends one datagram to a path and receives one, with or without a time limit, together
// with the sender's path. The timing-engine link calls create one per call as their reply
// endpoint; the timing-engine link daemon and the link tools build their endpoints on it.
//
// Paths are file-system paths exactly as given: callers pass card paths through
// plat::card_path() ("/tmp/udpScomServer" under the card root). Every path the class handles,
// its own, a destination or a sender's, is at most 107 characters.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

class CLocalUdp {
 public:
  // Longest path the class accepts (sun_path less its terminating NUL).
  static constexpr int kMaxPath = 107;

  // Bind results.
  static constexpr int kBound = 1;
  static constexpr int kAlreadyBound = 100;
  static constexpr int kSocketFailed = -1;
  static constexpr int kBindFailed = -2;

  // Keeps at most 107 characters of path and removes any stale file at that path. Creates no
  // socket.
  explicit CLocalUdp(const char* path);
  // Closes an open socket and removes the own path; an endpoint that was never bound leaves
  // the file system alone.
  virtual ~CLocalUdp();

  CLocalUdp(const CLocalUdp&) = delete;
  CLocalUdp& operator=(const CLocalUdp&) = delete;

  // 1 bound, 100 a socket is already open (nothing done), -1 the socket cannot be created,
  // -2 bind failed (the socket is closed again).
  int Bind();

  // Sends one datagram of len bytes to dest. Returns len when all of it was sent, else -1
  // (also without an open socket or with a destination longer than 107 characters).
  int SendTo(const void* buf, int len, const char* dest);

  // Blocks until one datagram arrives and keeps up to len bytes of it. Returns the byte count
  // or the receive's negative result. On success the sender's path ("" for an unnamed sender)
  // goes to sender (when non-null; at least 108 bytes) and to the last-sender member.
  int RecvFrom(void* buf, int len, char* sender);

  // Waits up to timeout_ms for a datagram: 0 when the time ran out, the negative result when
  // the wait failed, otherwise the result of the blocking RecvFrom.
  int RecvFrom(void* buf, int len, char* sender, int timeout_ms);

 protected:
  sockaddr_un own_addr_;                 // family AF_UNIX once bound; path NUL-padded
  int socket_ = -1;                      // -1 while there is none
  char last_sender_[kMaxPath + 1] = {};  // path of the latest datagram's sender
};
