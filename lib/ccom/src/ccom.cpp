// libkorv_ccom: the client side of the card-communication daemon's service socket.

#include "korv_ccom.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "card_link_frame.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace ccom {
namespace {

constexpr int kConnectAttempts = 200;
constexpr int kSocketBufferBytes = 64000;
constexpr int kProbeReceiveTimeoutMs = 5000;
constexpr std::size_t kProbeBlockSize = 1024;

// Receive sizes: one receive of at most this many bytes per request type.
constexpr std::size_t kShortReceive = 5;        // set address set, probe enable and disable
constexpr std::size_t kStatusReceive = 8;       // status, get address set, forwarding
constexpr std::size_t kRegisterReceive = 16;    // register
constexpr std::size_t kStatisticReceive = 128;  // statistics

constexpr std::string_view kServicePath = "/tmp/.cardlinkd";
constexpr std::array<std::string_view, 2> kProbePaths = {"/tmp/.ccom_eth0_probe1", "/tmp/.ccom_eth0_probe2"};

// The kept probe connections, one per probe channel, -1 while there is none.
std::atomic<int> probe_fds[2] = {-1, -1};

void log_line(const char* text) { plat::log_text(plat::kLogLocal4Debug, text); }

struct SocketTexts {
  const char* create_failed;
  const char* connect_failed;
};
constexpr SocketTexts kServiceSocketTexts{
    "Failed to create CCOM service socket\n",
    "Failed to connect to CCOM service socket, service_get_socket\n",
};
constexpr SocketTexts kProbeSocketTexts{
    "Failed to create probe service socket\n",
    "Failed to connect to probe socket, probe_get_socket\n",
};

int connect_socket(std::string_view path, const SocketTexts& texts, bool probe) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  bool fits = plat::card_path_into(path, addr.sun_path, sizeof addr.sun_path);
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    log_line(texts.create_failed);
    return -1;
  }
  // The family field and the path without its terminator.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  bool connected = false;
  // Back to back: a daemon that is not running costs the failed tries, not a delay. A full
  // backlog (the daemon has not taken the connections before this one, or holds the one probe
  // reader it serves) is waited out a millisecond at a time, up to the probe receive bound: the
  // connect does not block for good on a daemon that takes no connection.
  const std::int64_t give_up_ns = plat::clock().now_ns() + std::int64_t{kProbeReceiveTimeoutMs} * 1000000;
  for (int i = 0; fits && !connected && i < kConnectAttempts;) {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    if (!connected && errno == EAGAIN && plat::clock().now_ns() < give_up_ns) {
      plat::sleep_ms(1);
      continue;
    }
    ++i;
  }
  if (!connected) {
    log_line(texts.connect_failed);
    return -1;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (probe) {
    int ms = plat::scaled_ms(kProbeReceiveTimeoutMs);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int size = kSocketBufferBytes;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd.release();
}

int get_service_socket() { return connect_socket(kServicePath, kServiceSocketTexts, false); }

// One send of the whole request; false when it failed or was cut short.
bool send_request(int fd, std::span<const std::uint8_t> request) {
  ssize_t sent;
  do {
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(request.size());
}

// One receive of at most buf.size() bytes: the count, or -1 when the receive failed.
ssize_t receive_reply(int fd, std::span<std::uint8_t> buf) {
  ssize_t got;
  do {
    got = ::recv(fd, buf.data(), buf.size(), 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The bytes that arrived: none after a failed receive.
std::size_t received(ssize_t got) { return got > 0 ? static_cast<std::size_t>(got) : 0; }

// Log texts of a request call that only queries or sets a value.
struct QueryTexts {
  const char* no_socket;
  const char* send_failed;
  const char* bad_reply;
};

constexpr const char* kSendToService = "CCOM::Failed to send packet to service socket\n";
constexpr const char* kNoSocketGeneric = "Failed to send packet to socket\n";
constexpr const char* kChannelDown = "CCOM::Inter channel is down\n";

constexpr QueryTexts kRegisterTexts{kNoSocketGeneric, kSendToService,
                                    "CCOM::Register Daemon:: Failed to response packet from CCOM service\n"};
constexpr QueryTexts kStatusTexts{kNoSocketGeneric, kSendToService,
                                  "CCOM::Get Status::Failed to response packet from CCOM service\n"};
constexpr QueryTexts kStatisticTexts{kNoSocketGeneric, kSendToService,
                                     "CCOM::Get Statistics::Failed to response packet from CCOM service\n"};
constexpr QueryTexts kGetIpSetTexts{"Failed to receive packet from cardlinkd\n", kSendToService,
                                    "CCOM::Get IP Set:: Failed to response packet from CCOM service\n"};
constexpr QueryTexts kSetIpSetTexts{kNoSocketGeneric, kSendToService,
                                    "CCOM::Set IP Set:: Failed to response packet from CCOM service\n"};
constexpr QueryTexts kProbeEnableTexts{"Failed to send packet to service socket in ccom_probe_enable\n",
                                       "CCOM::Failed to send packet to service socket ccom_probe_enable\n",
                                       "CCOM::ccom_probe_enable:: Failed to response packet from ccom_probe_enable\n"};
constexpr QueryTexts kProbeDisableTexts{
    "CCOM::Failed to get handle to service socket ccom_probe_disable\n",
    "CCOM::Failed to send packet to service socket ccom_probe_disable\n",
    "CCOM::ccom_probe_disable:: Failed to response packet from ccom_probe_disable \n"};

// One request on its own connection: connect, send, one receive, decode. False (after the
// call's log line) on any failure or a reply shorter than min_reply. The connection is closed
// on every path.
bool transact(std::span<const std::uint8_t> request, std::size_t receive_size, std::size_t min_reply,
              const QueryTexts& texts, Reply& reply) {
  plat::UniqueFd fd(get_service_socket());
  if (!fd) {
    log_line(texts.no_socket);
    return false;
  }
  if (!send_request(fd.get(), request)) {
    log_line(texts.send_failed);
    return false;
  }
  std::array<std::uint8_t, kStatisticReceive> buf{};
  std::size_t got = received(receive_reply(fd.get(), std::span(buf).first(receive_size)));
  if (!decode_reply(std::span(buf).first(got), min_reply, reply)) {
    log_line(texts.bad_reply);
    return false;
  }
  return true;
}

bool query(FrameType type, std::uint8_t target, std::size_t receive_size, const QueryTexts& texts, Reply& reply) {
  std::array<std::uint8_t, 4> req{};
  std::size_t n = encode_query(req, type, target);
  return transact(std::span(req).first(n), receive_size, kReplySize, texts, reply);
}

template <typename T>
void put(T* out, T value) {
  if (out != nullptr) {
    *out = value;
  }
}

int do_register(std::uint8_t daemon_id, const char* path, std::uint8_t* result) {
  if (path == nullptr) {
    return -1;
  }
  std::string_view p(path);
  if (p.size() > kMaxRegisterPath) {
    // The frame holds at most 64 bytes: a longer path would not fit the request.
    log_line("CCOM::Register Daemon:: socket path too long\n");
    return -1;
  }
  std::array<std::uint8_t, 4 + kMaxRegisterPath> req{};
  std::size_t n = encode_register(req, daemon_id, p);
  Reply reply;
  if (!transact(std::span(req).first(n), kRegisterReceive, kReplySize, kRegisterTexts, reply)) {
    return -1;
  }
  put(result, reply.value);
  return 0;
}

int do_get_status(std::uint8_t card_id, std::uint8_t* status) {
  Reply reply;
  if (!query(kGetStatus, card_id, kStatusReceive, kStatusTexts, reply)) {
    return -1;
  }
  if (reply.result != 0) {
    log_line(kChannelDown);
    put(status, reply.result);
  } else {
    put(status, reply.value);
  }
  return 0;
}

int do_get_statistic(std::uint8_t card_id, std::uint8_t* record) {
  std::array<std::uint8_t, 4> req{};
  std::size_t n = encode_query(req, kGetStatistic, card_id);
  Reply reply;
  if (!transact(std::span(req).first(n), kStatisticReceive, kStatisticReplySize, kStatisticTexts, reply)) {
    return -1;
  }
  if (reply.result != 0) {
    log_line(kChannelDown);
    return -1;
  }
  if (record != nullptr) {
    std::memcpy(record, reply.statistics.data(), reply.statistics.size());
  }
  return 0;
}

int do_get_ipaddr_set(std::uint8_t* ip_set) {
  Reply reply;
  if (!query(kGetIpSet, 0, kStatusReceive, kGetIpSetTexts, reply)) {
    return -1;
  }
  put(ip_set, reply.value);
  return 0;
}

int do_set_ipaddr_set(std::uint8_t ip_set, std::uint8_t* result) {
  Reply reply;
  if (!query(kSetIpSet, ip_set, kShortReceive, kSetIpSetTexts, reply)) {
    return -1;
  }
  put(result, reply.value);
  return 0;
}

bool payload_fits(const void* payload, int length) {
  return length >= 0 && static_cast<std::size_t>(length) <= kMaxPayload && (payload != nullptr || length == 0);
}

std::span<const std::uint8_t> payload_bytes(const void* payload, int length) {
  return {static_cast<const std::uint8_t*>(payload), static_cast<std::size_t>(length)};
}

// ccom_forward and ccom_forward_ack: the same request, each with its own log lines.
int do_forward(bool ack, std::uint8_t card_id, std::uint8_t daemon_id, const void* payload, int length,
               std::uint8_t* result) {
  plat::UniqueFd fd(get_service_socket());
  if (!fd) {
    log_line(ack ? "ccom_forward_ack, failed to get socket\n" : kNoSocketGeneric);
    return -1;
  }
  if (!payload_fits(payload, length)) {
    if (ack) {
      plat::log_msg(plat::kLogLocal4Debug, "ccom_forward_ack, failed length, %d\n", length);
    } else {
      log_line(kNoSocketGeneric);
    }
    return -1;
  }
  RequestBuffer req{};
  std::size_t n = encode_forward(req, card_id, daemon_id, payload_bytes(payload, length));
  if (!send_request(fd.get(), std::span(req).first(n))) {
    log_line(ack ? "ccom_forward_ack, failed to send\n" : kNoSocketGeneric);
    return -1;
  }
  std::array<std::uint8_t, kStatusReceive> buf{};
  ssize_t got = receive_reply(fd.get(), buf);
  Reply reply;
  if (!decode_reply(std::span(buf).first(received(got)), kReplySize, reply)) {
    if (ack) {
      // The receive's own result: the bytes that came, 0 for a closed connection, -1 an error.
      plat::log_msg(plat::kLogLocal4Debug, "ccom_forward_ack, failed to recv, %d\n", static_cast<int>(got));
    } else {
      log_line("Failed to receive packet from cardlinkd\n");
    }
    return -1;
  }
  if (reply.result != 0) {
    if (ack) {
      plat::log_msg(plat::kLogLocal4Debug, "ccom_forward_ack, communication channel is down, local_data=%d\n",
                    reply.result);
    } else {
      log_line("Failed to receive packet from cardlinkd\n");
    }
    return -1;
  }
  put(result, reply.value);
  return 0;
}

// A probe record: the channel goes in the target byte, the daemon id after it. No reply.
int do_forward_probe(std::uint8_t daemon_id, std::uint8_t channel, const void* payload, int length) {
  plat::UniqueFd fd(get_service_socket());
  if (!fd || !payload_fits(payload, length)) {
    log_line(kNoSocketGeneric);
    return -1;
  }
  RequestBuffer req{};
  std::size_t n = encode_forward(req, channel, daemon_id, payload_bytes(payload, length));
  if (!send_request(fd.get(), std::span(req).first(n))) {
    log_line(kNoSocketGeneric);
    return -1;
  }
  return 0;
}

constexpr const char* kWrongProbe = "Wrong connect service probe name \n";

bool valid_probe_channel(int channel) { return channel == 1 || channel == 2; }

// Close the kept connection of a probe channel (1 or 2), if any.
void drop_probe_connection(int channel) {
  int fd = probe_fds[channel - 1].exchange(-1);
  if (fd >= 0) {
    ::close(fd);
  }
}

int do_get_probe_data(int channel, void* buffer, std::int32_t* length) {
  if (!valid_probe_channel(channel)) {
    log_line(kWrongProbe);
    return -1;
  }
  if (buffer == nullptr) {
    return -1;
  }
  std::atomic<int>& cached = probe_fds[channel - 1];
  int fd = cached.load();
  if (fd < 0) {
    fd = connect_socket(kProbePaths[static_cast<std::size_t>(channel - 1)], kProbeSocketTexts, true);
    cached.store(fd);
    if (fd < 0) {
      log_line("Can not connect service probe \n");
      return -1;
    }
  }
  ssize_t got;
  do {
    got = ::recv(fd, buffer, kProbeBlockSize, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // An error or no data within the receive time-out: the next call connects anew.
    log_line("Failed to receive probe packet from probe service\n");
    drop_probe_connection(channel);
    return -1;
  }
  if (got == 0) {
    // The daemon closed the connection (a write to it failed, or a disable of this channel
    // came from any program): nothing to read now, and the next call connects anew. Kept, the
    // closed connection would give 0 bytes at once for ever and the daemon would never serve
    // this reader again.
    drop_probe_connection(channel);
  }
  put(length, static_cast<std::int32_t>(got));
  return 0;
}

int do_probe_enable(std::uint8_t channel) {
  Reply reply;
  return query(kProbeEnable, channel, kShortReceive, kProbeEnableTexts, reply) ? 0 : -1;
}

int do_probe_disable(int channel) {
  if (!valid_probe_channel(channel)) {
    log_line(kWrongProbe);
    return -1;
  }
  drop_probe_connection(channel);
  Reply reply;
  return query(kProbeDisable, static_cast<std::uint8_t>(channel), kShortReceive, kProbeDisableTexts, reply) ? 0 : -1;
}

// No exception leaves the library: a failure inside (out of memory) is a failed call.
template <typename F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return -1;
  }
}

}  // namespace
}  // namespace ccom

extern "C" {

int service_get_socket(void) {
  return ccom::guarded([] { return ccom::get_service_socket(); });
}

int probe_get_socket(const char* path) {
  return ccom::guarded(
      [&] { return path == nullptr ? -1 : ccom::connect_socket(path, ccom::kProbeSocketTexts, true); });
}

int ccom_register(uint8_t daemon_id, const char* path, uint8_t* result) {
  return ccom::guarded([&] { return ccom::do_register(daemon_id, path, result); });
}

int ccom_get_status(uint8_t card_id, uint8_t* status) {
  return ccom::guarded([&] { return ccom::do_get_status(card_id, status); });
}

int ccom_get_statistic(uint8_t card_id, uint8_t* record) {
  return ccom::guarded([&] { return ccom::do_get_statistic(card_id, record); });
}

int ccom_get_ipaddr_set(uint8_t* ip_set) {
  return ccom::guarded([&] { return ccom::do_get_ipaddr_set(ip_set); });
}

int ccom_set_ipaddr_set(uint8_t ip_set, uint8_t* result) {
  return ccom::guarded([&] { return ccom::do_set_ipaddr_set(ip_set, result); });
}

int ccom_forward(uint8_t card_id, uint8_t daemon_id, const void* payload, int length, uint8_t* result) {
  return ccom::guarded([&] { return ccom::do_forward(false, card_id, daemon_id, payload, length, result); });
}

int ccom_forward_ack(uint8_t card_id, uint8_t daemon_id, const void* payload, int length, uint8_t* result) {
  return ccom::guarded([&] { return ccom::do_forward(true, card_id, daemon_id, payload, length, result); });
}

int ccom_forward_probe(uint8_t daemon_id, uint8_t channel, const void* payload, int length) {
  return ccom::guarded([&] { return ccom::do_forward_probe(daemon_id, channel, payload, length); });
}

int ccom_get_probe_data(int channel, void* buffer, int32_t* length) {
  return ccom::guarded([&] { return ccom::do_get_probe_data(channel, buffer, length); });
}

int ccom_probe_enable(uint8_t channel) {
  return ccom::guarded([&] { return ccom::do_probe_enable(channel); });
}

int ccom_probe_disable(int channel) {
  return ccom::guarded([&] { return ccom::do_probe_disable(channel); });
}

}  // extern "C"
