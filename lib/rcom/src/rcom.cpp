// Requests to the timing-engine link daemon.
//
// Requests (big-endian, packed):
//   GET  102: type u16, sequence u32, id i16, index1 i16, index2 i16          (12 bytes)
//   SET  103: as GET, then value u32                                          (16 bytes)
//   raw  104: type u16, data length u16, link port u8, data                   (5 + n bytes)
//   file 105: type u16, sequence u32, path char[100] NUL-terminated           (106 bytes)
// Replies: GET 20 bytes (type, sequence, id, index1, index2, status i32, value u32); SET and
// file 10 bytes (type, sequence, status i32). A reply is recognised by its size and its
// sequence number; its type field is not looked at.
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

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

constexpr std::uint16_t kTypeGet = 102;
constexpr std::uint16_t kTypeSet = 103;
constexpr std::uint16_t kTypeMsg = 104;
constexpr std::uint16_t kTypeFile = 105;

constexpr std::size_t kGetRequestSize = 12;
constexpr std::size_t kSetRequestSize = 16;
constexpr std::size_t kFileRequestSize = 106;
constexpr std::size_t kFilePathField = 100;
constexpr int kGetReplySize = 20;
constexpr int kSetReplySize = 10;
constexpr int kFileReplySize = 10;
constexpr std::size_t kMsgHeaderSize = 5;
constexpr std::size_t kReceiveBuffer = 1066;

constexpr int kReplyWaitMs = 3000;     // per GET or SET request sent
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

int send_request(CLocalUdp& ep, const plat::BeWriter& w) {
  std::string server = plat::card_path(kServerPath);
  return ep.SendTo(w.written().data(), static_cast<int>(w.size()), server.c_str());
}

// One GET or SET exchange: sends the request and resends it (up to three times) on each reply
// that carries another sequence number. Returns 0 when reply holds exactly reply_size bytes
// with the request's sequence number, otherwise the library's result code.
int exchange(CLocalUdp& ep, const plat::BeWriter& request, std::uint32_t seq, int reply_size,
             std::array<std::uint8_t, kReceiveBuffer>& reply) {
  int resends = 0;
  send_request(ep, request);
  for (;;) {
    int n = ep.RecvFrom(reply.data(), static_cast<int>(reply.size()), nullptr,
                        plat::scaled_ms(kReplyWaitMs));
    if (n != reply_size) {
      return RCOM_NO_REPLY;
    }
    if (plat::get_be32(reply.data() + 2) == seq) {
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
  plat::BeWriter w(req);
  w.u16(kTypeGet).u32(seq).i16(id).i16(index1).i16(index2);

  std::array<std::uint8_t, kReceiveBuffer> reply{};
  int result = exchange(*ep, w, seq, kGetReplySize, reply);
  if (result != 0) {
    return result;
  }
  plat::BeReader r(std::span<const std::uint8_t>(reply.data(), kGetReplySize));
  std::int16_t r_id = 0;
  std::int16_t r_index1 = 0;
  std::int16_t r_index2 = 0;
  std::int32_t status = 0;
  std::uint32_t r_value = 0;
  r.skip(6);
  r.i16(r_id);
  r.i16(r_index1);
  r.i16(r_index2);
  r.i32(status);
  r.u32(r_value);
  if (r_id != id) {
    return RCOM_BAD_ID;
  }
  if (r_index1 != index1) {
    return RCOM_BAD_INDEX1;
  }
  if (r_index2 != index2) {
    return RCOM_BAD_INDEX2;
  }
  if (value != nullptr) {
    *value = r_value;
  }
  return status;
}

extern "C" int rcom_set_value(int16_t id, int16_t index1, int16_t index2, uint32_t value) {
  int thread_id = 0;
  Endpoint ep(CreateDynamicSocket(&thread_id));
  if (!ep) {
    return RCOM_NO_REPLY;
  }
  std::uint32_t seq = next_sequence(thread_id);
  std::array<std::uint8_t, kSetRequestSize> req{};
  plat::BeWriter w(req);
  w.u16(kTypeSet).u32(seq).i16(id).i16(index1).i16(index2).u32(value);

  std::array<std::uint8_t, kReceiveBuffer> reply{};
  int result = exchange(*ep, w, seq, kSetReplySize, reply);
  if (result != 0) {
    return result;
  }
  return static_cast<std::int32_t>(plat::get_be32(reply.data() + 6));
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
  plat::BeWriter w(req);
  w.u16(kTypeFile).u32(seq).fixed_string(path, kFilePathField);
  send_request(*ep, w);

  std::array<std::uint8_t, kReceiveBuffer> reply{};
  int tries = 0;
  int misaligned = 0;
  for (;;) {
    int n = ep->RecvFrom(reply.data(), static_cast<int>(reply.size()), nullptr,
                         plat::scaled_ms(kDownloadWaitMs));
    ++tries;
    if (n != kFileReplySize) {
      plat::log_msg(LOG_DEBUG, "dld size not equal, ret=%d, req_size=%d, nTry=%d", n, kFileReplySize,
                    tries);
      return RCOM_NO_REPLY;
    }
    if (plat::get_be32(reply.data() + 2) != seq) {
      if (misaligned >= kMaxMisaligned) {
        plat::log_msg(LOG_DEBUG, "dld internal error, exit");
        return RCOM_BAD_SEQUENCE;
      }
      ++misaligned;
      plat::log_msg(LOG_DEBUG, "dld nMisAlign=%d, nTry=%d", misaligned, tries);
      continue;
    }
    auto status = static_cast<std::int32_t>(plat::get_be32(reply.data() + 6));
    if (status == kDownloadInProgress) {
      continue;
    }
    plat::log_msg(LOG_DEBUG, "dld exit, status=%d", status);
    return status;
  }
}

extern "C" int rcom_send_msg(int link_port, const void* data, unsigned length) {
  if (length > RCOM_MAX_MSG_DATA || (data == nullptr && length > 0)) {
    return -1;
  }
  std::array<std::uint8_t, kMsgHeaderSize + RCOM_MAX_MSG_DATA> msg{};
  plat::BeWriter w(msg);
  w.u16(kTypeMsg).u16(static_cast<std::uint16_t>(length)).u8(static_cast<std::uint8_t>(link_port));
  w.bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length));

  std::string sender = plat::card_path(kRawSenderPath);
  Endpoint ep(new (std::nothrow) CLocalUdp(sender.c_str()));
  if (ep) {
    ep->Bind();
    send_request(*ep, w);
  }
  return 1;
}
