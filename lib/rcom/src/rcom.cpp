// Requests to the timing-engine link daemon.
//
// Requests and replies are laid out in korv_rcom_wire.h: GET 102, SET 103, raw message 104 and
// file 105. A reply is recognised by its size and its sequence number; its type field is not
// looked at.
//
// A sequence number is a process-wide counter running 1..15, 0, 1, ... in its low bits and the
// caller's thread id in the upper 24 bits, which is how the daemon finds the reply endpoint.
// The low bits tell this call's reply from a late reply to an earlier call of the same thread.
#include "korv_rcom.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "korv_rcom_wire.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

using namespace rcom_wire;

constexpr std::size_t kReceiveBuffer = 1066;

constexpr int kReplyWaitMs = 3000;      // per GET or SET request sent
constexpr int kDownloadWaitMs = 18000;  // per download reply
constexpr int kMaxResends = 3;
constexpr int kMaxMisaligned = 3;
constexpr std::int32_t kDownloadInProgress = 100;

constexpr const char* kServerPath = "/tmp/udpScomServer";
constexpr const char* kReplyPathPrefix = "/tmp/udpToScom";
constexpr const char* kRawSenderPath = "/tmp/udpToScom00";

std::atomic<std::uint32_t> request_counter{0};

std::uint32_t next_sequence(int thread_id) {
  std::uint32_t counter = (request_counter.fetch_add(1) + 1) % 16;
  return counter | (static_cast<std::uint32_t>(thread_id) << 8);
}

int masked_task_id() { return get_task_id() & 0xFFFFFF; }

// A call's reply endpoint: deleting it closes the socket and removes its path.
using Endpoint = std::unique_ptr<CLocalUdp>;

int send_request(CLocalUdp& ep, std::span<const std::uint8_t> request) {
  std::string server = plat::card_path(kServerPath);
  return ep.SendTo(request.data(), static_cast<int>(request.size()), server.c_str());
}

// One GET or SET exchange: sends the request and resends it (up to three times) on each reply
// that carries another sequence number. Returns 0 when the reply holds exactly reply_size bytes
// with the request's sequence number (reply then holds those bytes), otherwise the library's
// result code.
int exchange(CLocalUdp& ep, std::span<const std::uint8_t> request, std::uint32_t seq, std::size_t reply_size,
             std::array<std::uint8_t, kReceiveBuffer>& buf, std::span<const std::uint8_t>& reply) {
  int resends = 0;
  send_request(ep, request);
  for (;;) {
    int n = ep.RecvFrom(buf.data(), static_cast<int>(buf.size()), nullptr, plat::scaled_ms(kReplyWaitMs));
    if (n != static_cast<int>(reply_size)) {
      return RCOM_NO_REPLY;
    }
    reply = std::span<const std::uint8_t>(buf.data(), reply_size);
    Head head;
    if (decode_head(reply, head) && head.sequence == seq) {
      return 0;
    }
    if (resends >= kMaxResends) {
      return RCOM_BAD_SEQUENCE;
    }
    ++resends;
    send_request(ep, request);
  }
}

}  // namespace

extern "C" int get_task_id(void) { return static_cast<int>(::syscall(SYS_gettid)); }

CLocalUdp* CreateDynamicSocket(int* thread_id) {
  int id = masked_task_id();
  if (thread_id != nullptr) {
    *thread_id = id;
  }
  std::string path = plat::card_path(kReplyPathPrefix + std::to_string(id));
  auto* ep = new (std::nothrow) CLocalUdp(path.c_str());
  if (ep != nullptr) {
    ep->Bind();
  }
  return ep;
}

extern "C" int rcom_get_value(int16_t id, int16_t index1, int16_t index2, uint32_t* value) {
  int thread_id = 0;
  Endpoint ep(CreateDynamicSocket(&thread_id));
  if (!ep) {
    return RCOM_NO_REPLY;
  }
  std::uint32_t seq = next_sequence(thread_id);
  std::array<std::uint8_t, kGetRequestSize> req{};
  const std::size_t len = encode_value_request(ValueRequest{kTypeGet, seq, id, index1, index2, 0}, req);

  std::array<std::uint8_t, kReceiveBuffer> buf{};
  std::span<const std::uint8_t> bytes;
  int result = exchange(*ep, std::span(req).first(len), seq, kGetReplySize, buf, bytes);
  GetReply reply;
  if (result != 0 || !decode_get_reply(bytes, reply)) {
    return result != 0 ? result : RCOM_NO_REPLY;
  }
  if (reply.id != id) {
    return RCOM_BAD_ID;
  }
  if (reply.index1 != index1) {
    return RCOM_BAD_INDEX1;
  }
  if (reply.index2 != index2) {
    return RCOM_BAD_INDEX2;
  }
  if (value != nullptr) {
    *value = reply.value;
  }
  return reply.status;
}

extern "C" int rcom_set_value(int16_t id, int16_t index1, int16_t index2, uint32_t value) {
  int thread_id = 0;
  Endpoint ep(CreateDynamicSocket(&thread_id));
  if (!ep) {
    return RCOM_NO_REPLY;
  }
  std::uint32_t seq = next_sequence(thread_id);
  std::array<std::uint8_t, kSetRequestSize> req{};
  const std::size_t len = encode_value_request(ValueRequest{kTypeSet, seq, id, index1, index2, value}, req);

  std::array<std::uint8_t, kReceiveBuffer> buf{};
  std::span<const std::uint8_t> bytes;
  int result = exchange(*ep, std::span(req).first(len), seq, kStatusReplySize, buf, bytes);
  StatusReply reply;
  if (result != 0 || !decode_status_reply(bytes, reply)) {
    return result != 0 ? result : RCOM_NO_REPLY;
  }
  return reply.status;
}

extern "C" int rcom_send_file(const char* path) {
  // The request's path field holds 99 characters and the NUL: a longer path cannot be named.
  if (path == nullptr || strnlen(path, kFilePathField) >= kFilePathField) {
    return -1;
  }
  int thread_id = 0;
  Endpoint ep(CreateDynamicSocket(&thread_id));
  if (!ep) {
    return RCOM_NO_REPLY;
  }
  std::uint32_t seq = next_sequence(thread_id);
  std::array<std::uint8_t, kFileRequestSize> req{};
  const std::size_t len = encode_file_request(FileRequest{seq, path}, req);
  send_request(*ep, std::span(req).first(len));

  std::array<std::uint8_t, kReceiveBuffer> buf{};
  int tries = 0;
  int misaligned = 0;
  for (;;) {
    int n = ep->RecvFrom(buf.data(), static_cast<int>(buf.size()), nullptr, plat::scaled_ms(kDownloadWaitMs));
    ++tries;
    StatusReply reply;
    if (n != static_cast<int>(kStatusReplySize) ||
        !decode_status_reply(std::span<const std::uint8_t>(buf.data(), kStatusReplySize), reply)) {
      plat::log_msg(LOG_DEBUG, "dld size not equal, ret=%d, req_size=%d, nTry=%d", n,
                    static_cast<int>(kStatusReplySize), tries);
      return RCOM_NO_REPLY;
    }
    if (reply.sequence != seq) {
      if (misaligned >= kMaxMisaligned) {
        plat::log_msg(LOG_DEBUG, "dld internal error, exit");
        return RCOM_BAD_SEQUENCE;
      }
      ++misaligned;
      plat::log_msg(LOG_DEBUG, "dld nMisAlign=%d, nTry=%d", misaligned, tries);
      continue;
    }
    if (reply.status == kDownloadInProgress) {
      continue;
    }
    plat::log_msg(LOG_DEBUG, "dld exit, status=%d", reply.status);
    return reply.status;
  }
}

extern "C" int rcom_send_msg(int link_port, const void* data, unsigned length) {
  if (length > RCOM_MAX_MSG_DATA || (data == nullptr && length > 0)) {
    return -1;
  }
  std::array<std::uint8_t, kMsgHeaderSize + RCOM_MAX_MSG_DATA> msg{};
  const std::size_t len = encode_msg_request(MsgRequest{static_cast<std::uint8_t>(link_port),
                                                        std::span(static_cast<const std::uint8_t*>(data), length)},
                                             msg);

  std::string sender = plat::card_path(kRawSenderPath);
  Endpoint ep(new (std::nothrow) CLocalUdp(sender.c_str()));
  if (ep) {
    ep->Bind();
    send_request(*ep, std::span(msg).first(len));
  }
  return 1;
}
