// The parameter database client: one connection per call, one ParamPacket request, one reply.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "korv_istate.h"
#include "paramdb/packet.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

using paramdb::ParamPacket;

constexpr const char* kParamdSocket = "/tmp/.paramd";
constexpr int kConnectAttempts = 100;
// The name reply is read in one receive of at most this size; after the 16-byte header that leaves
// 239 bytes for the name, its NUL and the flags word.
constexpr std::size_t kNameReplyMax = 255;
// Bounds only the wait for the first readable byte; once the reply has begun, the reads run as in
// the untimed calls.
constexpr int kTmoMs = 3000;

// Passing the text as an argument to "%s" keeps a percent sign in it from being read as a
// conversion.
void log_line(const char* text) { plat::log_msg(plat::kLogLocal4Debug, "%s", text); }

// A request of this library: route 0, sender slot 0, status 0; the id and indexes as their low
// 16 bits. False when the value text is longer than a packet carries.
bool request(ParamPacket& pkt, paramdb::ParamCommand command, int id, int ind1, int ind2, int ind3,
             std::uint8_t priority, std::string_view text = {}) {
  // The casts wrap instead of failing: id 65537 goes out as 1, and index -1 as 65535.
  const bool fits =
      paramdb::make_param_request(pkt, command, static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(ind1),
                                  static_cast<std::uint16_t>(ind2), static_cast<std::uint16_t>(ind3), text);
  pkt.priority = priority;
  return fits;
}

// Encodes into a buffer of the largest packet size but sends only the encoded length, so a short
// request carries no padding.
bool send_request(int fd, const ParamPacket& pkt) {
  std::array<std::uint8_t, paramdb::kParamPacketMax> buf{};
  const std::size_t len = paramdb::encode_param_packet(pkt, buf);
  if (!plat::send_all(fd, std::span<const std::uint8_t>(buf.data(), len))) {
    log_line("Failed to send packet to paramd\n");
    return false;
  }
  return true;
}

// Shared body of SET and TEST, which differ only in the command. *status is cleared before the
// first possible return, so a caller never reads a stale verdict after a failure.
int set_or_test(paramdb::ParamCommand command, int id, int ind1, int ind2, int ind3, const char* value,
                uint8_t* status) {
  if (status != nullptr) {
    *status = 0;
  }
  // A value is at most what one packet carries: the daemon refuses a longer packet, and a
  // caller's 500-byte buffer then always holds a value read back with its NUL.
  ParamPacket pkt;
  // A string_view must not be built from a null pointer, so NULL becomes an empty view here.
  // Checking the length before connecting means an oversized value costs no connection.
  if (!request(pkt, command, id, ind1, ind2, ind3, 0,
               value != nullptr ? std::string_view(value) : std::string_view())) {
    log_line("Value too long for paramd\n");
    return -1;
  }
  // Takes ownership of the raw descriptor, so every return below closes the connection.
  plat::UniqueFd fd(istate_get_socket());
  if (!fd) {
    return -1;
  }
  if (!send_request(fd.get(), pkt)) {
    return -1;
  }
  std::array<std::uint8_t, paramdb::kParamHeaderSize> bytes{};
  ParamPacket reply;
  // Only the header is read, since the verdict is in it. The size is cast to signed because a
  // negative result compared with an unsigned size would turn huge and pass as a full read.
  if (plat::recv_exact(fd.get(), bytes, -1) < static_cast<ssize_t>(bytes.size()) ||
      !paramdb::decode_param_header(bytes, reply)) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  if (status != nullptr) {
    *status = reply.status;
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
  ParamPacket req;
  // The result can be ignored: a GET carries no text, so nothing can be too long.
  request(req, paramdb::GET_PARAM, id, ind1, ind2, ind3, priority);
  if (!send_request(fd.get(), req)) {
    return -1;
  }
  if (tmo) {
    pollfd p{fd.get(), POLLIN, 0};
    // Zero (time ran out) and -1 (poll error) both end as -2. A daemon that hangs up makes poll
    // return 1, so that case reaches the reads below and ends as -1.
    if (::poll(&p, 1, plat::scaled_ms(kTmoMs)) <= 0) {
      return -2;
    }
  }
  // The lead bytes, then as many as their length field counts.
  std::array<std::uint8_t, paramdb::kParamPacketMax> bytes{};
  const auto lead = std::span<std::uint8_t>(bytes).first(paramdb::kParamLeadSize);
  std::uint16_t length = 0;
  if (plat::recv_exact(fd.get(), lead, -1) < static_cast<ssize_t>(lead.size()) ||
      !paramdb::decode_param_length(lead, length)) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  // Must come before the subspan below, whose behaviour is undefined when the count runs past the
  // buffer.
  if (length < paramdb::kParamLengthBase || length > paramdb::kParamLengthMax) {
    log_line("Invalid packet from paramd\n");
    return -1;
  }
  const auto rest = std::span<std::uint8_t>(bytes).subspan(lead.size(), length);
  if (plat::recv_exact(fd.get(), rest, -1) < static_cast<ssize_t>(rest.size())) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  ParamPacket reply;
  // Decoding sees only the bytes received, not the zero fill behind them. A well-formed reply that
  // does not match the request is refused too, before anything reaches the caller.
  if (paramdb::decode_param_packet(std::span<const std::uint8_t>(bytes).first(lead.size() + rest.size()), reply) !=
          paramdb::ParamDecode::kOk ||
      !paramdb::param_reply_matches(req, reply, true)) {
    log_line("Invalid packet from paramd\n");
    return -1;
  }
  if (value != nullptr) {
    // A full value of 496 bytes puts the NUL at value[496], so the caller's buffer needs 497
    // bytes.
    std::memcpy(value, reply.value.data(), reply.value_len);
    value[reply.value_len] = '\0';
    if (status != nullptr) {
      *status = reply.status;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// The caller owns the returned descriptor and must close it.
int istate_get_socket(void) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    log_line("Failed to create socket\n");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = plat::card_path(kParamdSocket);
  // The strict comparison leaves at least one zero byte of the cleared address after the path. A
  // path that does not fit skips the loop and fails like a refused connection.
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The family and the path, without its NUL.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    // Attempts follow each other without a pause, so refused ones are used up quickly.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        // Without the release, the destructor would close the descriptor being returned.
        return fd.release();
      }
    }
  }
  log_line("Failed to connect to paramd socket\n");
  return -1;
}

int istate_set_param(int id, int ind1, int ind2, int ind3, const char* value, uint8_t* status) {
  return set_or_test(paramdb::SET_PARAM, id, ind1, ind2, ind3, value, status);
}

int istate_test_param(int id, int ind1, int ind2, int ind3, const char* value, uint8_t* status) {
  return set_or_test(paramdb::TEST_PARAM, id, ind1, ind2, ind3, value, status);
}

int istate_get_param(int id, int ind1, int ind2, int ind3, char* value, uint8_t* status) {
  return get(id, ind1, ind2, ind3, value, status, 0, false);
}

// Differs from the plain GET only in priority 1 instead of 0.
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
  ParamPacket req;
  request(req, paramdb::GET_PARAM_NAME, id, 0, 0, 0, 0);
  if (!send_request(fd.get(), req)) {
    return -1;
  }
  std::array<std::uint8_t, kNameReplyMax> bytes{};
  // One receive takes whatever has arrived, up to the buffer size; unlike in get(), the length
  // field is not used to read the rest.
  const ssize_t got = plat::recv_some(fd.get(), bytes, -1);
  ParamPacket header;
  // The sign test must come first, as the cast would turn -1 into a huge count. The subtraction
  // below relies on the header decode having refused fewer than 16 bytes; with 40 received, 24
  // remain for name and flags.
  if (got < 0 || !paramdb::decode_param_header(std::span(bytes).first(static_cast<std::size_t>(got)), header)) {
    log_line("Failed to receive packet from paramd\n");
    return -1;
  }
  if (name != nullptr) {
    // The name ends at its NUL, or at the last byte received when none came; the flags word
    // follows the NUL.
    const paramdb::NameReply reply = paramdb::read_name_reply_value(
        std::span<const std::uint8_t>(bytes).subspan(paramdb::kParamHeaderSize,
                                                     static_cast<std::size_t>(got) - paramdb::kParamHeaderSize));
    // Without a NUL in a full reply the name is 239 bytes long, so the caller's buffer may need
    // 240.
    std::memcpy(name, reply.name.data(), reply.name.size());
    name[reply.name.size()] = '\0';
    // *flags keeps its old value when the reply carries no flags word.
    if (flags != nullptr && reply.flags) {
      *flags = *reply.flags;
    }
  }
  return 0;
}

const char* istate_get_card_name(void) { return "IOC"; }

}  // extern "C"
