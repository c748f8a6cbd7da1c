// DTI client calls: one DtiApiRequest per call over "/tmp/.dtisrv", built field by field in
// big-endian order, and raw replies of the size each command defines.
#include "dti/dti_api.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

extern "C" {
int g_dtiapi_dbg_flag = 0;
int g_dtiapi_dbg_fg = 0;
}

namespace dti {
namespace {

// How a command's arguments follow its id.
enum class Layout : std::uint8_t {
  id_only,    // the id alone (4 bytes)
  word,       // a 32-bit value (8 bytes)
  bytes,      // an 8-bit port or value and a second 8-bit value, two spare bytes (8 bytes)
  padded,     // four bytes without meaning (8 bytes)
  port_word,  // a 32-bit port and eight bytes without meaning (16 bytes)
  hop_path,   // an 8-bit port, three spare bytes, a 32-bit value (12 bytes)
  debug       // the 36-byte debug record (40 bytes)
};

struct Command {
  Layout layout;
  std::uint16_t reply_size;  // 0: the daemon never answers
};

constexpr std::array<Command, DTISRV_API_ID_MAX> kCommands = {{
    {Layout::word, 0},                                 // 0 SET_SHELFID
    {Layout::bytes, 0},                                // 1 SET_INPUTSTATE
    {Layout::bytes, 4},                                // 2 GET_INPUTSTATUS
    {Layout::bytes, 0},                                // 3 SET_OUTPUTSTATE
    {Layout::bytes, 4},                                // 4 GET_OUTPUTSTATUS
    {Layout::bytes, 0},                                // 5 SET_TODMSGMODE
    {Layout::bytes, 0},                                // 6 SET_ROOTPRIORITY
    {Layout::word, 0},                                 // 7 SET_TOD
    {Layout::word, 0},                                 // 8 SET_CLOCKTYPE
    {Layout::word, 0},                                 // 9 SET_CLOCKLOOPSTATUS
    {Layout::word, 0},                                 // 10 SET_IPV4
    {Layout::id_only, 1},                              // 11 GET_ACTIVE_INPUT
    {Layout::bytes, DTI_ROOT_SERVER_INFO_SIZE},        // 12 GET_ROOTSERVERINFO
    {Layout::bytes, DTI_UPSTREAM_SERVER_STATUS_SIZE},  // 13 GET_UPSTREAMSERVERSTATUS
    {Layout::bytes, 4},                                // 14 GET_CABLEDELAY
    {Layout::bytes, 4},                                // 15 GET_INPUTLEDCOLOR
    {Layout::bytes, 4},                                // 16 GET_OUTPUTLEDCOLOR
    {Layout::id_only, 4},                              // 17 GET_REFLEDCOLOR
    {Layout::id_only, DTI_CFG_IMAGE_SIZE},             // 18 GET_DEBUG
    {Layout::debug, 0},                                // 19 SET_DEBUG
    {Layout::port_word, 16},                           // 20 GET_INPUTLINKSTATUS
    {Layout::bytes, 4},                                // 21 GET_OUTPUTLINKSTATUS
    {Layout::word, 0},                                 // 22 SET_JAMSYNC
    {Layout::word, 0},                                 // 23 SET_LEAPSECONDS
    {Layout::word, 0},                                 // 24 SET_GPSSEC
    {Layout::id_only, 4},                              // 25 GET_DAEMONSTATUS
    {Layout::hop_path, 0},                             // 26 SET_HOPPATH
    {Layout::word, 4},                                 // 27 GET_FPGA_STATUS
    {Layout::word, 0},                                 // 28 SET_TRIGGERTIME
    {Layout::word, 0},                                 // 29 SET_FOREGROUND
    {Layout::word, 0},                                 // 30 SET_CURR_ACT_REF
    {Layout::padded, 4},                               // 31 GET_TOD
    {Layout::word, 0},                                 // 32 SET_INPSELTIMINGLOOPVAL
}};

constexpr std::size_t kMaxRequest = 4 + DTI_DEBUG_RECORD_SIZE;

// The arguments of one call: a (port or value), b (second value), or the debug record.
struct Args {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  const DtiApiDebugRecord* record = nullptr;
};

std::span<const std::uint8_t> build(DtiApiId id, const Args& args, std::array<std::uint8_t, kMaxRequest>& buf) {
  plat::BeWriter w(buf);
  w.u32(id);
  switch (kCommands[id].layout) {
    case Layout::id_only:
      break;
    case Layout::word:
      w.u32(args.a);
      break;
    case Layout::bytes:
      w.u8(static_cast<std::uint8_t>(args.a)).u8(static_cast<std::uint8_t>(args.b)).zeros(2);
      break;
    case Layout::padded:
      w.zeros(4);
      break;
    case Layout::port_word:
      w.u32(args.a).zeros(8);
      break;
    case Layout::hop_path:
      w.u8(static_cast<std::uint8_t>(args.a)).zeros(3).u32(args.b);
      break;
    case Layout::debug:
      w.u32(args.record->cmd).u32(args.record->value);
      for (std::uint32_t v : args.record->spare) {
        w.u32(v);
      }
      break;
  }
  return w.written();
}

// Build and send one command; the reply buffer is the command's reply size.
Outcome call(DtiApiId id, const Args& args, std::span<std::uint8_t> reply) {
  std::array<std::uint8_t, kMaxRequest> buf{};
  return send_request(build(id, args, buf), reply.first(kCommands[id].reply_size));
}

int result(Outcome o) { return o == Outcome::ok ? 0 : -1; }

// A command that answers one 32-bit word. The out word takes the answer, or the zeros of a
// refused request; after any other failure it keeps what it held (its preset, if any).
int get_word(DtiApiId id, const Args& args, std::uint32_t* out) {
  std::array<std::uint8_t, 4> reply{};
  Outcome o = call(id, args, reply);
  std::uint32_t word = 0;
  plat::BeReader r(reply);
  if (out != nullptr && o != Outcome::failed && r.u32(word)) {
    *out = word;
  }
  return result(o);
}

// A command that answers raw bytes, copied to out as for get_word.
int get_raw(DtiApiId id, const Args& args, std::uint8_t* out) {
  std::array<std::uint8_t, DTI_CFG_IMAGE_SIZE> reply{};
  const std::size_t size = kCommands[id].reply_size;
  Outcome o = call(id, args, reply);
  if (out != nullptr && o != Outcome::failed) {
    std::memcpy(out, reply.data(), size);
  }
  return result(o);
}

int set(DtiApiId id, std::uint32_t a, std::uint32_t b = 0) { return result(call(id, Args{a, b}, {})); }

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  char text[128];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (g_dtiapi_dbg_fg != 0) {
    std::printf("%s\n", text);
  } else {
    plat::log_text(LOG_DEBUG, text);
  }
}

}  // namespace

bool no_run_flag_present() {
  struct stat st {};
  if (::lstat(plat::card_path(kNoRunFlagPath).c_str(), &st) != 0) {
    return false;
  }
  // The flag lives in a world-writable folder: only root's (or our own user's) counts.
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

Outcome exchange(int fd, std::span<const std::uint8_t> request, std::span<std::uint8_t> reply, int wait_ms) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    plat::log_msg(LOG_DEBUG, "Failed to send packet to dtisrv");
    return Outcome::failed;
  }
  if (!reply.empty() && plat::recv_some(fd, reply, wait_ms) != static_cast<ssize_t>(reply.size())) {
    plat::log_msg(LOG_DEBUG, "Failed to receive packet from dtisrv");
    return Outcome::failed;
  }
  return Outcome::ok;
}

Outcome send_request(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply) {
  // Every request starts with its command id (32 bits).
  std::uint32_t cmd = 0;
  plat::BeReader head(request);
  if (!head.u32(cmd)) {
    return Outcome::failed;
  }
  if (cmd != DTISRV_API_ID_GET_DEBUG && cmd != DTISRV_API_ID_SET_DEBUG && no_run_flag_present()) {
    std::fill(reply.begin(), reply.end(), std::uint8_t{0});
    return Outcome::refused;
  }
  const bool tracing = g_dtiapi_dbg_flag != 0;
  if (tracing) {
    trace("dti_send_api_request(insize=%d, outsize=%d)", static_cast<int>(request.size()),
          static_cast<int>(reply.size()));
    for (std::size_t i = 0; i < request.size(); ++i) {
      trace("in[%d]=0x%x", static_cast<int>(i), request[i]);
    }
  }
  plat::UniqueFd fd(dti_get_client_socket());
  if (!fd) {
    plat::log_msg(LOG_DEBUG, "dti_send_api_request: dti_get_client_socket=-1");
    return Outcome::failed;
  }
  if (exchange(fd.get(), request, reply, kReplyWaitMs) != Outcome::ok) {
    return Outcome::failed;
  }
  fd.reset();
  if (tracing) {
    trace("dti_send_api_request done ok");
    for (std::size_t i = 0; i < reply.size(); ++i) {
      trace("out[%d]=0x%x", static_cast<int>(i), reply[i]);
    }
  }
  return Outcome::ok;
}

}  // namespace dti

using dti::Args;

extern "C" {

int dti_get_client_socket(void) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    plat::log_msg(LOG_DEBUG, "dti_get_client_socket: failed to create socket");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (plat::card_path_into(dti::kSocketPath, addr.sun_path, sizeof addr.sun_path)) {
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
    // Refused attempts follow each other without pause. A full backlog (the daemon has not yet
    // taken the connections of a burst of requests) is waited out a millisecond at a time, up
    // to the reply bound: a burst loses no request, and a daemon that takes no connections
    // fails the call instead of stalling it for good.
    const std::int64_t give_up_ns = plat::clock().now_ns() + std::int64_t{dti::kReplyWaitMs} * 1000000;
    for (int i = 0; i < dti::kConnectAttempts;) {
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd.release();
      }
      if (errno == EAGAIN && plat::clock().now_ns() < give_up_ns) {
        plat::sleep_ms(1);
        continue;
      }
      ++i;
    }
  }
  plat::log_msg(LOG_DEBUG, "dti_get_client_socket: failed to connect to socket");
  return -1;
}

int dti_send_api_request(const void* request, int request_len, void* reply, int reply_len) {
  if (request == nullptr || request_len < 4) {
    return -1;
  }
  std::span<const std::uint8_t> req(static_cast<const std::uint8_t*>(request), static_cast<std::size_t>(request_len));
  std::span<std::uint8_t> rep;
  if (reply != nullptr && reply_len > 0) {
    rep = std::span<std::uint8_t>(static_cast<std::uint8_t*>(reply), static_cast<std::size_t>(reply_len));
  }
  return dti::result(dti::send_request(req, rep));
}

int dti_send_api_request_cmd_only(int cmd, void* reply, int reply_len) {
  std::array<std::uint8_t, 4> req{};
  plat::BeWriter(req).u32(static_cast<std::uint32_t>(cmd));
  return dti_send_api_request(req.data(), static_cast<int>(req.size()), reply, reply_len);
}

int dti_set_shelfid(int shelfid) { return dti::set(DTISRV_API_ID_SET_SHELFID, shelfid); }

int dti_set_input_state(int port, int state) { return dti::set(DTISRV_API_ID_SET_INPUTSTATE, port, state); }

int dti_get_input_status(int port, uint32_t* status) {
  return dti::get_word(DTISRV_API_ID_GET_INPUTSTATUS, Args{static_cast<std::uint32_t>(port)}, status);
}

int dti_set_output_state(int port, int state) { return dti::set(DTISRV_API_ID_SET_OUTPUTSTATE, port, state); }

int dti_get_output_status(int port, uint32_t* status) {
  return dti::get_word(DTISRV_API_ID_GET_OUTPUTSTATUS, Args{static_cast<std::uint32_t>(port)}, status);
}

int dti_set_tod_message_mode(int mode) { return dti::set(DTISRV_API_ID_SET_TODMSGMODE, mode); }

int dti_set_root_priority(int port, int priority) { return dti::set(DTISRV_API_ID_SET_ROOTPRIORITY, port, priority); }

int dti_set_tod(int tod_source) { return dti::set(DTISRV_API_ID_SET_TOD, tod_source); }

int dti_set_clock_type(int type) { return dti::set(DTISRV_API_ID_SET_CLOCKTYPE, type); }

int dti_set_clock_loop_status(int state) { return dti::set(DTISRV_API_ID_SET_CLOCKLOOPSTATUS, state); }

int dti_set_dti_ipv4(uint32_t address) { return dti::set(DTISRV_API_ID_SET_IPV4, address); }

int dti_get_active_input(uint8_t* input) {
  if (input != nullptr) {
    *input = 255;
  }
  return dti::get_raw(DTISRV_API_ID_GET_ACTIVE_INPUT, Args{}, input);
}

int dti_get_root_server_info(int port, uint8_t info[DTI_ROOT_SERVER_INFO_SIZE]) {
  return dti::get_raw(DTISRV_API_ID_GET_ROOTSERVERINFO, Args{static_cast<std::uint32_t>(port)}, info);
}

int dti_get_upstream_server_status(int port, uint8_t status[DTI_UPSTREAM_SERVER_STATUS_SIZE]) {
  return dti::get_raw(DTISRV_API_ID_GET_UPSTREAMSERVERSTATUS, Args{static_cast<std::uint32_t>(port)}, status);
}

int dti_get_cable_delay(int port, uint32_t* delay) {
  return dti::get_word(DTISRV_API_ID_GET_CABLEDELAY, Args{static_cast<std::uint32_t>(port)}, delay);
}

int dti_get_input_led_color(int port, uint32_t* color) {
  return dti::get_word(DTISRV_API_ID_GET_INPUTLEDCOLOR, Args{static_cast<std::uint32_t>(port)}, color);
}

int dti_get_output_led_color(int port, uint32_t* color) {
  return dti::get_word(DTISRV_API_ID_GET_OUTPUTLEDCOLOR, Args{static_cast<std::uint32_t>(port)}, color);
}

int dti_get_ref_led_color(uint32_t* color) { return dti::get_word(DTISRV_API_ID_GET_REFLEDCOLOR, Args{}, color); }

int dti_get_debug(uint8_t image[DTI_CFG_IMAGE_SIZE]) { return dti::get_raw(DTISRV_API_ID_GET_DEBUG, Args{}, image); }

int dti_set_sebug(const DtiApiDebugRecord* record) {
  if (record == nullptr) {
    return -1;
  }
  plat::log_msg(LOG_DEBUG, "dti_set_sebug called(cmd=%d)", static_cast<int>(record->cmd));
  return dti::result(dti::call(DTISRV_API_ID_SET_DEBUG, Args{0, 0, record}, {}));
}

int dti_get_input_link_status_ex(int port, uint32_t* link_status, uint32_t* upstream_kind) {
  // The reply: 8 bytes the call does not read, the link status (32 bits), the upstream kind (32
  // bits). The outputs are taken from the reply buffer whatever happened: zeros unless an answer
  // came.
  std::array<std::uint8_t, 16> reply{};
  int rc = dti::result(dti::call(DTISRV_API_ID_GET_INPUTLINKSTATUS, Args{static_cast<std::uint32_t>(port)}, reply));
  plat::BeReader r(reply);
  std::uint32_t status = 0;
  std::uint32_t kind = 0;
  r.skip(8);
  r.u32(status);
  r.u32(kind);
  if (link_status != nullptr) {
    *link_status = status;
  }
  if (upstream_kind != nullptr) {
    *upstream_kind = kind;
  }
  return rc;
}

int dti_get_input_link_status(int port, uint32_t* link_status) {
  return dti_get_input_link_status_ex(port, link_status, nullptr);
}

int dti_get_output_link_status(int port, uint32_t* status) {
  return dti::get_word(DTISRV_API_ID_GET_OUTPUTLINKSTATUS, Args{static_cast<std::uint32_t>(port)}, status);
}

int dti_set_jamsync(uint32_t value) { return dti::set(DTISRV_API_ID_SET_JAMSYNC, value); }

int dti_set_leapseconds(int leapseconds) { return dti::set(DTISRV_API_ID_SET_LEAPSECONDS, leapseconds); }

int dti_set_gpssec(uint32_t seconds) { return dti::set(DTISRV_API_ID_SET_GPSSEC, seconds); }

int dti_get_daemon_status(uint32_t* status) {
  if (status != nullptr) {
    *status = 0;
  }
  return dti::get_word(DTISRV_API_ID_GET_DAEMONSTATUS, Args{}, status);
}

int dti_set_hop_count(int port, uint32_t hop_mask) { return dti::set(DTISRV_API_ID_SET_HOPPATH, port, hop_mask); }

int dti_get_fpga_status_ex(uint32_t which, uint32_t* status) {
  if (status != nullptr) {
    *status = 0;
  }
  return dti::get_word(DTISRV_API_ID_GET_FPGA_STATUS, Args{which}, status);
}

int dti_get_fpga_status(uint32_t* status) { return dti_get_fpga_status_ex(0, status); }

int dti_set_triggertime(uint32_t time) { return dti::set(DTISRV_API_ID_SET_TRIGGERTIME, time); }

int dti_set_foreground(int flag) { return dti::set(DTISRV_API_ID_SET_FOREGROUND, flag); }

int dti_set_curr_act_ref(int reference) { return dti::set(DTISRV_API_ID_SET_CURR_ACT_REF, reference); }

int dti_get_tod(uint32_t* tod_source) {
  if (tod_source != nullptr) {
    *tod_source = 0xFFFFFFFFu;
  }
  return dti::get_word(DTISRV_API_ID_GET_TOD, Args{}, tod_source);
}

int dti_set_inpsel_timingloop_value(uint32_t ticks) { return dti::set(DTISRV_API_ID_SET_INPSELTIMINGLOOPVAL, ticks); }

char* dti_get_devicename(char* out) {
  if (out != nullptr) {
    std::memcpy(out, plat::fpga::kDevicePath, std::strlen(plat::fpga::kDevicePath) + 1);
  }
  return out;
}

char* dti_get_devprocname(char* out) {
  if (out != nullptr) {
    std::memcpy(out, plat::fpga::kProcPath, std::strlen(plat::fpga::kProcPath) + 1);
  }
  return out;
}

}  // extern "C"
