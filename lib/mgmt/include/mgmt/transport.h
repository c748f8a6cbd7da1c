// How the PTP, NTP and SyncE client libraries carry one MgmtPacket request and its reply.
//
// Every call opens a new AF_UNIX stream connection to its daemon (up to 100 attempts back to
// back), sends one request, reads one reply of the size the call expects and closes the
// connection on every path. A reply is judged by its length and by its status field alone.
//
// Each library keeps one packet buffer that its exported pPacket shows. Calls of one library
// may overlap (the parameter daemon calls them from its supervision loop and its dispatcher),
// so a call builds its request and reads its reply in a buffer of its own and only copies the
// finished packet into the library's buffer when it ends: the shared buffer still holds what
// the last call left in it, and no call ever sees another call's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "mgmt/packet.h"
#include "platform/codec.h"
#include "platform/fd.h"

namespace mgmt {

// The library that speaks: its socket path and its own message texts.
enum class Dialect : std::uint8_t {
  kPtp,    // "/tmp/.gmbase<N>"
  kNtp,    // "/tmp/.ntpsrv4<N>", texts prefixed "NTP: "
  kSyncE,  // "/tmp/.ssmd", every text also printed on standard output
};

inline constexpr int kConnectAttempts = 100;
inline constexpr int kNonBlockReads = 10;
inline constexpr int kNonBlockSleepMs = 1000;
// The longest a blocking receive waits for its reply (card time). A daemon answers within
// seconds (its slowest requests wait up to 3 s); one that is still starting holds callers in its
// listen backlog until it has read its start-up values (the parameter daemon answers those reads
// while one of its actions waits here), and one that never answers must not hold its caller for
// good.
inline constexpr int kReplyWaitMs = 20000;

// The card path of the daemon's socket: the base path followed by the instance in decimal
// (PTP, NTP), or the one SyncE path.
std::string socket_path(Dialect dialect, std::uint16_t instance);

// The transport steps. Each logs its own failure with the dialect's texts.
// A connected socket, or an invalid descriptor.
plat::UniqueFd openRequestSocket(Dialect dialect, std::uint16_t instance);
// Write the header (low 8 bits of id and action, status 0, payload length total - 8) and send
// the first total_length bytes of the packet. 0 or -1.
int sendRequest(Dialect dialect, int fd, std::span<std::uint8_t> packet, std::uint8_t id, MgmtAction action,
                std::uint32_t total_length);
// Clear length bytes, then one blocking receive of at most length bytes (waiting at most
// kReplyWaitMs): 0 when exactly length bytes came, else -1.
int recvReply(Dialect dialect, int fd, std::span<std::uint8_t> packet, std::int32_t length);
// Clear length bytes, switch the socket to non-blocking and try up to 10 reads of at most
// length bytes, sleeping 1 s (card clock) after each read that finds nothing. 0 or -1.
int recvPacketNonBlock(int fd, std::span<std::uint8_t> packet, std::uint32_t length);

// What a call logs of its own when the reply is short or its status is not 1.
enum class FailureLog : std::uint8_t {
  kStandard,     // "receive packet failed. ID: %d Action: %d Status: %d"
  kNone,         // nothing of its own (the transport's messages still appear)
  kTightStdout,  // SyncE: the standard text, its stdout copy without the blank after "ERR:"
};

enum class Receive : std::uint8_t { kBlocking, kNonBlocking };

// The fixed shape of one library call.
struct CallSpec {
  std::uint8_t id;
  MgmtAction action;
  std::uint16_t request_length;  // total bytes sent
  std::uint16_t reply_length;    // total bytes read
  FailureLog failure_log = FailureLog::kStandard;
  Receive receive = Receive::kBlocking;
};

inline constexpr CallSpec get_call(std::uint8_t id, std::uint16_t request_length, std::uint16_t reply_length) {
  return CallSpec{id, MgmtAction::kGet, request_length, reply_length};
}
inline constexpr CallSpec set_call(std::uint8_t id, std::uint16_t request_length) {
  return CallSpec{id, MgmtAction::kSet, request_length, kHeaderSize};
}

// One library's state: its dialect and the packet buffer that its pPacket points to.
class Library {
 public:
  constexpr Library(Dialect dialect, std::span<std::uint8_t> shared) : dialect_(dialect), shared_(shared) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  Dialect dialect() const { return dialect_; }
  std::size_t packet_size() const { return shared_.size(); }
  // Copy a finished call's packet into the shared buffer.
  void publish(std::span<const std::uint8_t> packet);

 private:
  Dialect dialect_;
  std::span<std::uint8_t> shared_;
  std::mutex mutex_;
};

// One library call: owns its connection and its packet from open to close.
class Call {
 public:
  Call(Library& lib, const CallSpec& cspec);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Connect to the daemon of this instance (logs its failure).
  bool open(std::uint16_t instance);
  // The request's payload (the bytes after the header, up to the call's request length) and
  // the reply's (up to the call's reply length). A call starts from a zeroed packet, so the
  // payload bytes a call does not write go out as 0.
  std::span<std::uint8_t> request_payload() { return payload(packet(), spec_.request_length); }
  std::span<const std::uint8_t> reply_payload() { return payload(packet(), spec_.reply_length); }
  // Send the request, receive the reply and judge it: true when the reply arrived whole and
  // its status is 1; otherwise logs as its CallSpec says and returns false.
  bool exchange();

 private:
  std::span<std::uint8_t> packet() { return std::span(buf_).first(lib_.packet_size()); }

  Library& lib_;
  const CallSpec spec_;
  plat::UniqueFd fd_;
  std::array<std::uint8_t, kMaxPacket> buf_{};
};

// The common call: open, encode the request's payload (fill gets a plat::BeWriter over it),
// exchange, decode the reply's payload (read gets a plat::BeReader over it). 0 or -1; read runs
// only on success, so out-parameters stay untouched on every failure.
template <class Fill, class Read>
int transact(Library& lib, std::uint16_t instance, const CallSpec& cspec, Fill&& fill, Read&& read) {
  Call call(lib, cspec);
  if (!call.open(instance)) {
    return -1;
  }
  plat::BeWriter request(call.request_payload());
  fill(request);
  if (!call.exchange()) {
    return -1;
  }
  plat::BeReader reply(call.reply_payload());
  read(reply);
  return 0;
}

}  // namespace mgmt
