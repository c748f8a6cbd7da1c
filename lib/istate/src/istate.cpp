// The parameter database client: one connection per call, one ParamPacket request, one reply.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#include "korv_istate.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

constexpr const char* kParamdSocket = "/tmp/.paramd";
constexpr int kConnectAttempts = 100;
constexpr std::size_t kHeader = 16;
constexpr std::size_t kBufferSize = 516;  // header and up to 500 value bytes
constexpr std::size_t kNameReplyMax = 255;
constexpr std::uint8_t kSet = 0;
constexpr std::uint8_t kGet = 2;
constexpr std::uint8_t kGetResp = 3;
constexpr std::uint8_t kTest = 4;
constexpr std::uint8_t kGetName = 6;
constexpr std::uint8_t kRouteIoc = 2;
constexpr int kTmoMs = 3000;

void log_line(const char* text) { plat::log_msg(plat::kLogLocal4Debug, "%s", text); }

// The request header (route 0, sender slot 0, status 0) and value into buf; the byte count.
std::size_t build_request(std::span<std::uint8_t> buf, std::uint8_t command, int id, int ind1, int ind2, int ind3,
                          std::uint8_t priority, const char* value, std::size_t value_len) {
  plat::BeWriter w(buf);
  w.u8(command).u8(0).u16(static_cast<std::uint16_t>(10 + value_len)).u8(0).u8(0);
  w.u16(static_cast<std::uint16_t>(id)).u16(static_cast<std::uint16_t>(ind1));
  w.u16(static_cast<std::uint16_t>(ind2)).u16(static_cast<std::uint16_t>(ind3));
  w.u8(priority).u8(0);
  if (value_len > 0) {
    w.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value), value_len));
  }
  return w.size();
}

bool send_request(int fd, std::span<const std::uint8_t> bytes) {
  if (!plat::send_all(fd, bytes)) {
    log_line("Failed to send packet to paramd\n");
    return false;
  }
  return true;
}

int set_or_test(std::uint8_t command, int id, int ind1, int ind2, int ind3, const char* value, uint8_t* status) {
  if (status != nullptr) {
    *status = 0;
  }
  const std::size_t n = value != nullptr ? std::strlen(value) : 0;
  if (n > kBufferSize - kHeader) {
    log_line("Value too long for paramd\n");
    return -1;
  }
  plat::UniqueFd fd(istate_get_socket());
  if (!fd) {
    return -1;
  }
  std::array<std::uint8_t, kBufferSize> buf{};
  const std::size_t len = build_request(buf, command, id, ind1, ind2, ind3, 0, value, n);
  if (!send_request(fd.get(), std::span<const std::uint8_t>(buf.data(), len))) {
    return -1;
  }
  std::array<std::uint8_t, kHeader> reply{};
  if (plat::recv_exact(fd.get(), reply, -1) < static_cast<ssize_t>(kHeader)) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  if (status != nullptr) {
    *status = reply[15];
  }
  return 0;
}

int get(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status, std::uint8_t priority, bool tmo) {
  if (status != nullptr) {
    *status = 0;
  }
  plat::UniqueFd fd(istate_get_socket());
  if (!fd) {
    return -1;
  }
  std::array<std::uint8_t, kBufferSize> buf{};
  const std::size_t len = build_request(buf, kGet, id, ind1, ind2, ind3, priority, nullptr, 0);
  if (!send_request(fd.get(), std::span<const std::uint8_t>(buf.data(), len))) {
    return -1;
  }
  if (tmo) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, plat::scaled_ms(kTmoMs)) <= 0) {
      return -2;
    }
  }
  std::array<std::uint8_t, kBufferSize> reply{};
  if (plat::recv_exact(fd.get(), std::span<std::uint8_t>(reply.data(), 6), -1) < 6) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  const std::size_t length = plat::get_be16(reply.data() + 2);
  if (length < 10 || 6 + length > kBufferSize) {
    log_line("Invalid packet from paramd\n");
    return -1;
  }
  if (plat::recv_exact(fd.get(), std::span<std::uint8_t>(reply.data() + 6, length), -1) <
      static_cast<ssize_t>(length)) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  if (reply[0] != kGetResp || reply[1] != kRouteIoc || plat::get_be16(reply.data() + 6) != static_cast<std::uint16_t>(id) ||
      plat::get_be16(reply.data() + 8) != static_cast<std::uint16_t>(ind1) ||
      plat::get_be16(reply.data() + 10) != static_cast<std::uint16_t>(ind2) ||
      plat::get_be16(reply.data() + 12) != static_cast<std::uint16_t>(ind3)) {
    log_line("Invalid packet from paramd\n");
    return -1;
  }
  if (value != nullptr) {
    const std::size_t n = length - 10;
    std::memcpy(value, reply.data() + kHeader, n);
    value[n] = '\0';
    if (status != nullptr) {
      *status = reply[15];
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int istate_get_socket(void) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    log_line("Failed to create socket\n");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = plat::card_path(kParamdSocket);
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The family and the path, without its NUL.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        return fd.release();
      }
    }
  }
  log_line("Failed to connect to paramd socket\n");
  return -1;
}

int istate_set_param(int id, int ind1, int ind2, int ind3, const char* value, uint8_t* status) {
  return set_or_test(kSet, id, ind1, ind2, ind3, value, status);
}

int istate_test_param(int id, int ind1, int ind2, int ind3, const char* value, uint8_t* status) {
  return set_or_test(kTest, id, ind1, ind2, ind3, value, status);
}

int istate_get_param(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status) {
  return get(id, ind1, ind2, ind3, value, status, 0, false);
}

int istate_get_param_hi_pri(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status) {
  return get(id, ind1, ind2, ind3, value, status, 1, false);
}

int istate_get_param_tmo(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status) {
  return get(id, ind1, ind2, ind3, value, status, 0, true);
}

int istate_get_param_name(int id, char* name, uint16_t* flags) {
  plat::UniqueFd fd(istate_get_socket());
  if (!fd) {
    return -1;
  }
  std::array<std::uint8_t, kBufferSize> buf{};
  const std::size_t len = build_request(buf, kGetName, id, 0, 0, 0, 0, nullptr, 0);
  if (!send_request(fd.get(), std::span<const std::uint8_t>(buf.data(), len))) {
    return -1;
  }
  std::array<std::uint8_t, kNameReplyMax> reply{};
  const ssize_t got = plat::recv_some(fd.get(), reply, -1);
  if (got < static_cast<ssize_t>(kHeader)) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  // The name ends at its NUL, or at the last byte received when none came.
  const std::size_t avail = static_cast<std::size_t>(got) - kHeader;
  const char* text = reinterpret_cast<const char*>(reply.data() + kHeader);
  const std::size_t name_len = strnlen(text, avail);
  if (name != nullptr) {
    std::memcpy(name, text, name_len);
    name[name_len] = '\0';
    if (flags != nullptr && name_len + 3 <= avail) {
      *flags = plat::get_be16(reply.data() + kHeader + name_len + 1);
    }
  }
  return 0;
}

const char* istate_get_card_name(void) { return "IOC"; }

}  // extern "C"
