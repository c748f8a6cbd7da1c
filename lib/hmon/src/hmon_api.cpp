// Health-monitor client calls: one connection per call, raw command bytes, and the 92-byte
// statistics record decoded word by word from big-endian.
#include "hmon/hmon_api.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace hmon {
namespace {

// The record's words in wire order.
constexpr std::array<std::int32_t HealthMonitorStats::*, 23> kStatsFields = {
    &HealthMonitorStats::fpga_temp_cur,     &HealthMonitorStats::fpga_temp_max,    &HealthMonitorStats::fpga_temp_min,
    &HealthMonitorStats::vccint_cur,        &HealthMonitorStats::vccint_max,       &HealthMonitorStats::vccint_min,
    &HealthMonitorStats::vccaux_cur,        &HealthMonitorStats::vccaux_max,       &HealthMonitorStats::vccaux_min,
    &HealthMonitorStats::eth2_link,         &HealthMonitorStats::eth3_link,        &HealthMonitorStats::dti_out1_state,
    &HealthMonitorStats::dti_out2_state,    &HealthMonitorStats::kills_dtisrv,     &HealthMonitorStats::kills_paramd,
    &HealthMonitorStats::kills_alarmd,      &HealthMonitorStats::kills_cardlinkd,  &HealthMonitorStats::kills_todd,
    &HealthMonitorStats::kills_enginelinkd, &HealthMonitorStats::kills_ptp_port0,  &HealthMonitorStats::kills_ptp_port1,
    &HealthMonitorStats::kills_hsbd,        &HealthMonitorStats::watchdog_timeout,
};
// Both codec functions walk this table, so its order is the wire format: 23 words of 4 bytes make
// 92. The assert checks the length alone; two swapped entries would still compile.
static_assert(kStatsFields.size() * 4 == HMON_STATS_SIZE);

// One connect attempt to the monitor. The connect does not wait for room in a full backlog:
// a monitor that takes no connections counts as absent instead of stalling the caller.
plat::UniqueFd connect_monitor() {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return fd;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool named = plat::card_path_into(kSocketPath, addr.sun_path, sizeof addr.sun_path);
  // The length covers the family field and the path without its terminating NUL.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
  if (!named || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to connect to hmonsrv socket\n");
    return plat::UniqueFd();
  }
  // Non-blocking mode was needed for the connect alone. From here exchange_stats waits with poll
  // and then sends in blocking mode, while send_port_request asks not to wait through
  // MSG_DONTWAIT.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Adds the second of the two log lines that a failed connect leaves; when socket() itself fails,
// this is the sole line.
plat::UniqueFd connect_or_log() {
  plat::UniqueFd fd = connect_monitor();
  if (!fd) {
    plat::log_msg(plat::kLogLocal4Debug, "hmon_api (send_msg): Unable to connect to HMONsrv.\n");
  }
  return fd;
}

// True when the socket takes data within the wait. A timeout, a poll error or an event without
// POLLOUT gives false, and a poll cut short by a signal starts again with the full t.
bool wait_writable(int fd, int wait_ms) {
  pollfd p{fd, POLLOUT, 0};
  int t = plat::scaled_ms(wait_ms);
  for (;;) {
    int rc = ::poll(&p, 1, t);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    return rc > 0 && (p.revents & POLLOUT) != 0;
  }
}

// The range check works on the narrowed bytes and comes before the connect: port 0x101 becomes 1
// and passes, -1 becomes 255 and is refused with no connection made.
int port_call(std::uint8_t cmd, int port, int value) {
  auto p = static_cast<std::uint8_t>(port);
  auto v = static_cast<std::uint8_t>(value);
  if (p > 1 || v > 1) {
    return HMON_ERR_ARG;
  }
  plat::UniqueFd fd = connect_or_log();
  if (!fd) {
    return HMON_ERR_CONNECT;
  }
  return send_port_request(fd.get(), cmd, p, v);
}

}  // namespace

void encode_stats(const HealthMonitorStats& stats, std::span<std::uint8_t, HMON_STATS_SIZE> out) {
  plat::BeWriter w(out);
  for (auto field : kStatsFields) {
    w.i32(stats.*field);
  }
}

void decode_stats(std::span<const std::uint8_t, HMON_STATS_SIZE> in, HealthMonitorStats& stats) {
  plat::BeReader r(in);
  for (auto field : kStatsFields) {
    r.i32(stats.*field);
  }
}

// Makes one non-blocking send and reads no reply, so 0 means the bytes were queued on the socket,
// not that the monitor acted on them. A full send buffer fails at once, and MSG_NOSIGNAL turns a
// closed far end into an error return instead of SIGPIPE.
int send_port_request(int fd, std::uint8_t cmd, std::uint8_t port, std::uint8_t value) {
  const std::array<std::uint8_t, 3> req = {cmd, port, value};
  ssize_t n = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(req.size())) {
    plat::log_msg(plat::kLogLocal4Debug, "hmon_api (send_msg): Unable to send message.\n");
    return HMON_ERR_SEND;
  }
  return HMON_OK;
}

int exchange_stats(int fd, HealthMonitorStats& stats, int wait_ms) {
  const std::uint8_t req = HMON_CMD_GET_STATS;
  if (!wait_writable(fd, wait_ms) || ::send(fd, &req, 1, MSG_NOSIGNAL) != 1) {
    plat::log_msg(plat::kLogLocal4Debug, "hmon_api (set_value): Unable to send set command.\n");
    return HMON_ERR_SEND;
  }
  // The reply lands on the record's wire image, so a short reply replaces exactly the bytes it
  // carries and the rest of the record keeps its value.
  std::array<std::uint8_t, HMON_STATS_SIZE> image{};
  // A 6-byte reply 00 00 00 2D 00 00 over a maximum of 71 (00 00 00 47) sets fpga_temp_cur to 45
  // and leaves fpga_temp_max at 71, because its two low bytes come from this image.
  encode_stats(stats, image);
  // Zero and negative results return before the decode, so the caller's record is untouched then.
  // A positive count is not compared with 92.
  if (plat::recv_some(fd, image, wait_ms) <= 0) {
    plat::log_msg(plat::kLogLocal4Debug, "hmon_api (set_value): Unable to receive set command response.\n");
    return HMON_ERR_RECV;
  }
  decode_stats(image, stats);
  return HMON_OK;
}

}  // namespace hmon

extern "C" {

int hmon_set_eth_state(int port, int state) { return hmon::port_call(HMON_CMD_ETH_STATE, port, state); }

int hmon_eth_in_config(int port, int flag) { return hmon::port_call(HMON_CMD_ETH_IN_CONFIG, port, flag); }

int hmon_get_stats(HealthMonitorStats* stats) {
  if (stats == nullptr) {
    return HMON_ERR_ARG;
  }
  plat::UniqueFd fd = hmon::connect_or_log();
  if (!fd) {
    return HMON_ERR_CONNECT;
  }
  return hmon::exchange_stats(fd.get(), *stats, hmon::kWaitMs);
}

}  // extern "C"
