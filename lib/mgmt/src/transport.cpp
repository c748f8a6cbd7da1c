/*
 * Carries one request and its reply over a Unix socket to a daemon, and reports failures in the
 * wording of the chosen dialect. A Call is opened first, then exchange() sends the request from
 * the call's own buffer, receives into that same buffer and accepts the reply only if its status
 * is kStatusOk. When the Call ends, its destructor copies the buffer into the Library's shared one
 * under a mutex. The free functions do the socket work and can also be used without a Call.
 */
#include "mgmt/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/unix_socket.h"

namespace mgmt {
namespace {

// The SyncE library prints each of its messages on standard output as well.
void print_copy(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print_copy(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  // Flushed at once so the line shows up promptly even when standard output is a buffered pipe or
  // file.
  std::fflush(stdout);
}

// Errors of socket() itself, as opposed to those of the connect attempts.
bool is_creation_error(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAFNOSUPPORT || e == EPROTONOSUPPORT;
}

void log_create_failed(Dialect d) {
  switch (d) {
    case Dialect::kPtp:
      plat::log_msg(LOG_ERR, "Failed to create socket");
      break;
    case Dialect::kNtp:
      plat::log_msg(LOG_ERR, "NTP: Failed to create socket");
      break;
    case Dialect::kSyncE:
      plat::log_msg(LOG_ERR, "Failed to create socket");
      print_copy("ERR: Failed to create socket \n");
      break;
  }
}

void log_connect_failed(Dialect d, const std::string& path) {
  switch (d) {
    case Dialect::kPtp:
      plat::log_msg(LOG_ERR, "PTP: Failed to connect to socket");
      break;
    case Dialect::kNtp:
      plat::log_msg(LOG_ERR, "NTP: Failed to connect to socket");
      break;
    case Dialect::kSyncE:
      plat::log_msg(LOG_ERR, "Failed to connect to socket");
      print_copy("ERR: Failed to connect to socket: %s \n", path.c_str());
      break;
  }
}

void log_send_failed(Dialect d, int id, int action) {
  switch (d) {
    case Dialect::kPtp:
      plat::log_msg(LOG_ERR, "Failed to send packet. ID: %d Action: %d", id, action);
      break;
    case Dialect::kNtp:
      plat::log_msg(LOG_ERR, "NTP: Failed to send packet. ID: %d Action: %d", id, action);
      break;
    case Dialect::kSyncE:
      plat::log_msg(LOG_ERR, "Failed to send packet. ID: %d Action: %d", id, action);
      print_copy("ERR: Failed to send packet. ID: %d Action: %d \n", id, action);
      break;
  }
}

void log_short_reply(Dialect d, int count) {
  switch (d) {
    case Dialect::kPtp:
      plat::log_msg(LOG_ERR, "receive packet length failed. Length: %d", count);
      break;
    case Dialect::kNtp:
      plat::log_msg(LOG_ERR, "NTP: Receive packet length failed. Length: %d", count);
      break;
    case Dialect::kSyncE:
      plat::log_msg(LOG_ERR, "receive packet length failed. Length: %d", count);
      print_copy("ERR: receive packet length failed. Length: %d \n", count);
      break;
  }
}

// Adds the line for the call as a whole, after any send or receive line already logged. kNone
// silences both outputs; the other kinds differ only in the SyncE print, where kTightStdout drops
// the blank after "ERR:".
void log_call_failed(Dialect d, const CallSpec& cspec, int status) {
  if (cspec.failure_log == FailureLog::kNone) {
    return;
  }
  int id = cspec.id;
  int action = static_cast<int>(cspec.action);
  plat::log_msg(LOG_ERR, "receive packet failed. ID: %d Action: %d Status: %d", id, action, status);
  if (d != Dialect::kSyncE) {
    return;
  }
  if (cspec.failure_log == FailureLog::kTightStdout) {
    print_copy("ERR:receive packet failed. ID: %d Action: %d Status: %d\n", id, action, status);
  } else {
    print_copy("ERR: receive packet failed. ID: %d Action: %d Status: %d\n", id, action, status);
  }
}

}  // namespace

std::string socket_path(Dialect dialect, std::uint16_t instance) {
  switch (dialect) {
    case Dialect::kPtp:
      return "/tmp/.gmbase" + std::to_string(instance);
    case Dialect::kNtp:
      return "/tmp/.ntpsrv4" + std::to_string(instance);
    case Dialect::kSyncE:
      // SyncE has a single path, so the instance number is ignored.
      break;
  }
  return "/tmp/.ssmd";
}

plat::UniqueFd openRequestSocket(Dialect dialect, std::uint16_t instance) {
  std::string path = socket_path(dialect, instance);
  // Cleared so that an old EMFILE or similar is not mistaken for the cause of this failure when
  // errno is examined below.
  errno = 0;
  plat::UniqueFd fd = plat::unix_connect(path, kConnectAttempts);
  if (!fd) {
    if (is_creation_error(errno)) {
      log_create_failed(dialect);
    } else {
      log_connect_failed(dialect, path);
    }
  }
  return fd;
}

// Writes the header over the first 8 bytes of packet, so the caller must have put any payload
// behind them already. Lengths that do not fit the buffer are refused before anything is sent.
int sendRequest(Dialect dialect, int fd, std::span<std::uint8_t> packet, std::uint8_t id, MgmtAction action,
                std::uint32_t total_length) {
  auto action_code = static_cast<std::uint16_t>(static_cast<std::uint16_t>(action) & 0xFF);
  if (total_length < kHeaderSize || total_length > packet.size()) {
    log_send_failed(dialect, id, action_code);
    return -1;
  }
  // The field counts payload only: a total of 10 is sent as 2.
  MgmtHeader header{id, action_code, kStatusNone, static_cast<std::uint16_t>(total_length - kHeaderSize)};
  encode_header(packet, header);
  if (!plat::send_all(fd, packet.first(total_length))) {
    log_send_failed(dialect, id, action_code);
    return -1;
  }
  return 0;
}

int recvReply(Dialect dialect, int fd, std::span<std::uint8_t> packet, std::int32_t length) {
  if (length < 0 || static_cast<std::size_t>(length) > packet.size()) {
    log_short_reply(dialect, 0);
    return -1;
  }
  auto reply = packet.first(static_cast<std::size_t>(length));
  // Zeroed first because in exchange() this buffer held the request: after a failed receive a
  // status is still decoded from it, and it then reads 0 unless reply bytes arrived.
  std::fill(reply.begin(), reply.end(), std::uint8_t{0});
  // One receive: the whole reply must come in one read. A wait that runs out counts as no reply.
  ssize_t n = plat::recv_some(fd, reply, kReplyWaitMs);
  if (n >= length) {
    return 0;
  }
  // n tells the cases apart in the log: 0 for a closed connection, -1 for a wait that ran out, 9
  // for a reply one byte short of 10.
  log_short_reply(dialect, static_cast<int>(n));
  return -1;
}

// Polls up to kNonBlockReads times and succeeds only when a single read returns exactly length
// bytes. The socket is left in non-blocking mode.
int recvPacketNonBlock(int fd, std::span<std::uint8_t> packet, std::uint32_t length) {
  if (length > packet.size()) {
    return -1;
  }
  std::fill(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length), std::uint8_t{0});
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "recvPacketNonBlock fctl failed %s", std::strerror(errno));
    return -1;
  }
  for (int read = 0; read < kNonBlockReads; ++read) {
    ssize_t n = ::recv(fd, packet.data(), length, MSG_NOSIGNAL);
    if (n == 0) {
      plat::log_msg(plat::kLogLocal4Debug, "recvPacketNonBlock Socket went away");
      return -1;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing there yet: the sleep spaces out the polls, and this attempt still counts towards
        // the limit.
        plat::sleep_ms(kNonBlockSleepMs);
        continue;
      }
      int e = errno;
      plat::log_msg(plat::kLogLocal4Debug, "recvPacketNonBlock Socket Error %d errno %s", static_cast<int>(n),
                    std::strerror(e));
      return -1;
    }
    if (static_cast<std::uint32_t>(n) == length) {
      return 0;
    }
    // A part of a reply: this read counts, the next one starts at the buffer start again.
  }
  plat::log_msg(plat::kLogLocal4Debug, "recvPacketNonBlock Count expired,giving up.");
  return -1;
}

void Library::publish(std::span<const std::uint8_t> packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The smaller size bounds the copy, so a packet longer than the shared buffer is cut off.
  std::size_t n = std::min(packet.size(), shared_.size());
  std::copy(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n), shared_.begin());
}

Call::Call(Library& lib, const CallSpec& cspec) : lib_(lib), spec_(cspec) {}

Call::~Call() {
  // Publishes after a failed exchange too, but not when the connection never opened; the shared
  // buffer then keeps its previous contents.
  if (fd_) {
    lib_.publish(std::span(buf_).first(lib_.packet_size()));
  }
}

bool Call::open(std::uint16_t instance) {
  fd_ = openRequestSocket(lib_.dialect(), instance);
  return fd_.valid();
}

bool Call::exchange() {
  auto packet = std::span(buf_).first(lib_.packet_size());
  if (sendRequest(lib_.dialect(), fd_.get(), packet, spec_.id, spec_.action, spec_.request_length) != 0) {
    return false;
  }
  int rc = spec_.receive == Receive::kNonBlocking ? recvPacketNonBlock(fd_.get(), packet, spec_.reply_length)
                                                  : recvReply(lib_.dialect(), fd_.get(), packet, spec_.reply_length);
  // Decoded even when the receive failed, so that the log can show the status: a 9-byte answer
  // with status 1 to a 10-byte call logs Status: 1 and still fails.
  MgmtHeader reply;
  decode_header(packet, reply);  // the packet is never shorter than a header
  if (rc == 0 && reply.status == kStatusOk) {
    return true;
  }
  log_call_failed(lib_.dialect(), spec_, reply.status);
  return false;
}

}  // namespace mgmt
