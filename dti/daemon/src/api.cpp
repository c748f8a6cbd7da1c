// The request server on "/tmp/.dtisrv": one request per connection, dispatched through the
// table of 33 commands, the reply (when the command has one) as raw bytes on the connection.
#include <sys/socket.h>
#include <syslog.h>

#include <array>
#include <cstdio>

#include "dtisrv/daemon.h"
#include "platform/codec.h"
#include "platform/daemon.h"
#include "platform/unix_socket.h"

namespace dtisrv {

// Request layout (big-endian): 0 u32 command id; port commands 4 u8 port, 5 u8 value; value
// commands 4 u32 value; request 20 4 u32 port; request 26 4 u8 port, 8 u32 hop mask; request
// 19 4 u32 sub-command, 8 u32 value (40 bytes). The client library always sends the command's
// whole layout; a shorter request is ignored like a bad port.
inline constexpr std::size_t kRequestMax = 100;
// The connection's socket file is for root only: the commands reach the FPGA and stop the
// daemon.
inline constexpr mode_t kSocketMode = 0600;
// A client that connects and sends nothing is dropped after this long (card time).
inline constexpr int kRequestWaitMs = 2000;

// The command handlers and the table that maps ids to them. A row's position in kTable is its
// command id, so rows must not be reordered or removed; request 25, for example, is the daemon
// status row. process_packet checks the length against the row and takes the guard before it calls
// a handler, so the handlers read their fixed offsets without checking the size again.
struct ApiHandlers {
  using Fn = void (*)(Dtisrv&, int conn, std::span<const std::uint8_t> req);
  struct Row {
    const char* name;
    Fn handler;
    // The fewest bytes the handler may be called with. It must cover the highest offset the
    // handler reads: the hop count handler reads a word at 8, so its row says 12.
    std::uint8_t min_length;
  };

  static std::uint8_t port(std::span<const std::uint8_t> r) { return r[4]; }
  static std::uint8_t byte_value(std::span<const std::uint8_t> r) { return r[5]; }
  // The offset defaults to 4, the first byte after the command id.
  static std::uint32_t word(std::span<const std::uint8_t> r, std::size_t at = 4) {
    return plat::get_be32(r.data() + at);
  }

  // A null fail_text means that a failed send is dropped without a log line.
  static void send(Dtisrv& s, int conn, std::span<const std::uint8_t> bytes, const char* fail_text) {
    if (!plat::send_all(conn, bytes) && fail_text != nullptr) {
      s.log("%s", fail_text);
    }
  }
  static void send_u32(Dtisrv& s, int conn, std::uint32_t v, const char* fail_text) {
    std::array<std::uint8_t, 4> b{};
    plat::put_be32(b.data(), v);
    send(s, conn, b, fail_text);
  }

  static void set_shelfid(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    // The wire word is unsigned; the cast keeps its bits, so 0xFFFFFFFF is stored as -1.
    const auto id = static_cast<std::int32_t>(word(r));
    s.cfg_.shelfid = id;
    // The address follows the shelf id, so this replaces a value set earlier by set_ipv4, and a
    // later set_ipv4 replaces this one.
    s.cfg_.ipv4 = dti_address(id);
    s.log("_dti_set_shelfid(%d)", id);
  }
  static void set_input_state(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    // The per-port arrays are indexed with this byte, and only 0 and 1 are ports. A bad port is
    // dropped with no reply and no log line.
    if (port(r) > 1) {
      return;
    }
    s.log("_dti_set_input_state(%d)=%d", port(r), byte_value(r));
    s.cfg_.inputportstate[port(r)] = byte_value(r);
  }
  static void get_input_status(Dtisrv& s, int conn, std::span<const std::uint8_t> r) {
    if (port(r) <= 1) {
      send_u32(s, conn, s.cfg_.inputportstatus[port(r)], "_dti_get_input_status: unable to send");
    }
  }
  static void set_output_state(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    if (port(r) > 1) {
      return;
    }
    s.cfg_.outputportstate[port(r)] = byte_value(r);
    s.log("_dti_set_output_state(%d)=%d", port(r), byte_value(r));
    // The device request takes both values as 32-bit words in host order, unlike the big-endian
    // bytes of the connection. Its result is ignored, so the record keeps the new state even if
    // the request fails.
    struct {
      std::uint32_t port;
      std::uint32_t state;
    } arg{port(r), byte_value(r)};
    (void)s.fpga(118, &arg);
  }
  static void get_output_status(Dtisrv& s, int conn, std::span<const std::uint8_t> r) {
    if (port(r) <= 1) {
      send_u32(s, conn, s.cfg_.outputportstatus[port(r)], "_dti_get_output_status: unable to send");
    }
  }
  static void set_tod_message_mode(Dtisrv& s, int, std::span<const std::uint8_t> r) { s.cfg_.todmessagemode = r[4]; }
  static void set_root_priority(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    // Logged before the port check, so a request with a bad port leaves a line but changes
    // nothing.
    s.log("_dti_set_root_priority(%d, %d)", port(r), byte_value(r));
    if (port(r) <= 1) {
      s.cfg_.rootpriority[port(r)] = byte_value(r);
    }
  }
  static void set_tod(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    s.log("_dti_set_tod(%d)", static_cast<int>(word(r)));
    // The value lands in input_ref, the same field get_tod reads back.
    s.cfg_.istate_cur.input_ref = static_cast<std::int32_t>(word(r));
  }
  // Changes nothing, but its row has to stay so that the ids after it keep their positions in the
  // table.
  static void set_clock_type(Dtisrv&, int, std::span<const std::uint8_t>) {}
  static void set_clock_loop_status(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    s.cfg_.istate_cur.clock_state = static_cast<std::int32_t>(word(r));
    s.log("_dti_set_clock_loop_status(%d)", static_cast<int>(word(r)));
  }
  static void set_ipv4(Dtisrv& s, int, std::span<const std::uint8_t> r) { s.cfg_.ipv4 = word(r); }
  static void get_active_input(Dtisrv& s, int conn, std::span<const std::uint8_t>) {
    // This reply is a single byte, so only the low 8 bits of activeinput reach the client.
    const std::array<std::uint8_t, 1> b{static_cast<std::uint8_t>(s.cfg_.activeinput)};
    send(s, conn, b, nullptr);  // a failed send of this reply is not logged
  }
  static void get_root_server_info(Dtisrv& s, int conn, std::span<const std::uint8_t> r) {
    if (port(r) > 1) {
      s.log("_dti_get_root_server_info: invalid port %d", port(r));
      return;
    }
    // The reply is twelve zero bytes for either port; nothing from the record goes into it.
    const std::array<std::uint8_t, 12> zeros{};
    send(s, conn, zeros, "_dti_get_root_server_info: unable to send");
  }
  static void get_upstream_server_info(Dtisrv& s, int conn, std::span<const std::uint8_t> r) {
    if (port(r) > 1) {
      s.log("_dti_get_upstream_server_info: invalid port %d", port(r));
      return;
    }
    const std::array<std::uint8_t, 2> zeros{};
    send(s, conn, zeros, "_dti_get_upstream_server_info: unable to send");
  }
  static void get_cable_delay(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    if (port(r) > 1) {
      s.log("_dti_get_cable_delay: invalid port %d", port(r));
    }
  }
  static void get_input_led_color(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    if (port(r) > 1) {
      s.log("_dti_get_input_led_color: invalid port %d", port(r));
    }
  }
  static void get_output_led_color(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    if (port(r) > 1) {
      s.log("_dti_get_output_led_color: invalid port %d", port(r));
    }
  }
  static void get_ref_led_color(Dtisrv&, int, std::span<const std::uint8_t>) {}
  static void get_debug(Dtisrv& s, int conn, std::span<const std::uint8_t>) {
    s.log("_dti_get_debug");
    // The record is sent as its encoded image, not as the struct in memory. The encoding runs
    // under the guard taken by process_packet, so the image is of one moment.
    std::array<std::uint8_t, kCfgImageSize> image{};
    encode_cfg_image(s.cfg_, image);
    send(s, conn, image, "_dti_get_debug: unable to send");
  }
  static void set_debug(Dtisrv& s, int conn, std::span<const std::uint8_t> r);
  static void get_input_link_status(Dtisrv& s, int conn, std::span<const std::uint8_t> r) {
    // The port is a whole word here, not the single byte at offset 4 that most port commands use.
    // Reading it with port() would give the top byte of the big-endian word, which is 0 for port 1
    // as well.
    const std::uint32_t p = word(r);
    if (p > 1) {
      return;
    }
    const InputGetAll& in = s.cfg_.input_getall[p];
    // The tests run in order and the first match wins: the port's own address is looked at before
    // the root address, so a record that fits both gets 2. The range excludes both of its ends. 3
    // stays when nothing matches.
    std::uint32_t kind = 3;
    if (in.path.myIpFour > 0xC0A8F9FF && in.path.myIpFour < dti_address(10)) {
      kind = 2;
    } else if (in.path.rootIpFour == dti_address(50)) {
      kind = 0;
    } else if (in.path.rootIpFour == dti_address(11) || in.path.rootIpFour == dti_address(22)) {
      kind = 1;
    }
    // The reply is 16 bytes: the first eight stay zero, the link status is at 8 and the kind at
    // 12.
    std::array<std::uint8_t, 16> b{};
    plat::put_be32(b.data() + 8, s.cfg_.inputlinkstatus[p]);
    plat::put_be32(b.data() + 12, kind);
    send(s, conn, b, "_dti_get_input_link_status: unable to send");
  }
  static void get_output_link_status(Dtisrv& s, int conn, std::span<const std::uint8_t> r) {
    if (port(r) <= 1) {
      send_u32(s, conn, s.cfg_.outputlinkstatus[port(r)], "_dti_get_output_link_status: unable to send");
    }
  }
  static void set_jamsync(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    std::uint32_t v = word(r);
    s.log("_dti_set_jamsync(%d)", static_cast<int>(v));
    // The descriptor is -1 while the device is closed; the request is then skipped and only the
    // log line remains.
    if (s.cfg_.fd != -1) {
      (void)s.fpga(111, &v);
    }
  }
  static void set_leapseconds(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    s.log("_dti_set_leapseconds(%d)", static_cast<int>(word(r)));
    s.cfg_.leapseconds = static_cast<std::int32_t>(word(r));
  }
  static void set_gpssec(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    std::uint32_t v = word(r);
    // Here the log line is inside the check too, so with the device closed the command leaves no
    // trace.
    if (s.cfg_.fd != -1) {
      s.log("_dti_set_gpssec(%d)", static_cast<int>(v));
      (void)s.fpga(112, &v);
    }
  }
  static void get_daemon_status(Dtisrv& s, int conn, std::span<const std::uint8_t>) {
    // The answer is the constant 1: that a reply comes at all is what tells the client the daemon
    // is running.
    send_u32(s, conn, 1, "_dti_get_daemon_status: unable to send");
  }
  static void set_hop_count(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    if (port(r) <= 1) {
      // The port is the byte at 4 but the mask is the word at 8; bytes 5 to 7 are skipped.
      s.cfg_.hopcount[port(r)] = word(r, 8);
    }
  }
  static void get_fpga_status(Dtisrv& s, int conn, std::span<const std::uint8_t> r) {
    // v carries the request's word to the device and is then sent back as the reply. With the
    // device closed the reply is 0, so the client still gets its four bytes.
    std::uint32_t v = 0;
    if (s.cfg_.fd != -1) {
      v = word(r);
      (void)s.fpga(113, &v);
    }
    send_u32(s, conn, v, "_dti_get_fpga_status: unable to send");
  }
  static void set_trigger_time(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    std::uint32_t v = word(r);
    // Traced before the descriptor check, so the line can appear even when no request is issued.
    s.trace(kDbgTriggerTime, "dti_set_trigger_time(0x%x,gps=0x%x)", v, s.cfg_.gpssec);
    if (s.cfg_.fd != -1) {
      (void)s.fpga(114, &v);
    }
  }
  static void set_foreground(Dtisrv& s, int, std::span<const std::uint8_t> r) { s.cfg_.foreground = word(r); }
  static void set_curr_act_ref(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    s.cfg_.istate_cur.curr_act_ref = static_cast<std::int32_t>(word(r));
    s.log("_dti_set_curr_act_ref(%d)", static_cast<int>(word(r)));
  }
  static void get_tod(Dtisrv& s, int conn, std::span<const std::uint8_t>) {
    send_u32(s, conn, static_cast<std::uint32_t>(s.cfg_.istate_cur.input_ref), "_dti_get_tod: unable to send");
  }
  static void set_inpsel_timingloop_value(Dtisrv& s, int, std::span<const std::uint8_t> r) {
    s.cfg_.inputseltimeout_loop_default = word(r);
    s.log("_dti_set_inpsel_timingloop_value(%d)", static_cast<int>(word(r)));
  }

  // clang-format off
  static constexpr std::array<Row, Dtisrv::kApiIds> kTable = {{
      {"DTISRV_API_ID_SET_SHELFID", set_shelfid, 8},
      {"DTISRV_API_ID_SET_INPUTSTATE", set_input_state, 8},
      {"DTISRV_API_ID_GET_INPUTSTATUS", get_input_status, 8},
      {"DTISRV_API_ID_SET_OUTPUTSTATE", set_output_state, 8},
      {"DTISRV_API_ID_GET_OUTPUTSTATUS", get_output_status, 8},
      {"DTISRV_API_ID_SET_TODMSGMODE", set_tod_message_mode, 8},
      {"DTISRV_API_ID_SET_ROOTPRIORITY", set_root_priority, 8},
      {"DTISRV_API_ID_SET_TOD", set_tod, 8},
      {"DTISRV_API_ID_SET_CLOCKTYPE", set_clock_type, 8},
      {"DTISRV_API_ID_SET_CLOCKLOOPSTATUS", set_clock_loop_status, 8},
      {"DTISRV_API_ID_SET_IPV4", set_ipv4, 8},
      {"DTISRV_API_ID_GET_ACTIVE_INPUT", get_active_input, 4},
      {"DTISRV_API_ID_GET_ROOTSERVERINFO", get_root_server_info, 8},
      {"DTISRV_API_ID_GET_UPSTREAMSERVERSTATUS", get_upstream_server_info, 8},
      {"DTISRV_API_ID_GET_CABLEDELAY", get_cable_delay, 8},
      {"DTISRV_API_ID_GET_INPUTLEDCOLOR", get_input_led_color, 8},
      {"DTISRV_API_ID_GET_OUTPUTLEDCOLOR", get_output_led_color, 8},
      {"DTISRV_API_ID_GET_REFLEDCOLOR", get_ref_led_color, 4},
      {"DTISRV_API_ID_GET_DEBUG", get_debug, 4},
      {"DTISRV_API_ID_SET_DEBUG", set_debug, 40},
      {"DTISRV_API_ID_GET_INPUTLINKSTATUS", get_input_link_status, 16},
      {"DTISRV_API_ID_GET_OUTPUTLINKSTATUS", get_output_link_status, 8},
      {"DTISRV_API_ID_SET_JAMSYNC", set_jamsync, 8},
      {"DTISRV_API_ID_SET_LEAPSECONDS", set_leapseconds, 8},
      {"DTISRV_API_ID_SET_GPSSEC", set_gpssec, 8},
      {"DTISRV_API_ID_GET_DAEMONSTATUS", get_daemon_status, 4},
      {"DTISRV_API_ID_SET_HOPPATH", set_hop_count, 12},
      {"DTISRV_API_ID_GET_FPGA_STATUS", get_fpga_status, 8},
      {"DTISRV_API_ID_SET_TRIGGERTIME", set_trigger_time, 8},
      {"DTISRV_API_ID_SET_FOREGROUND", set_foreground, 8},
      {"DTISRV_API_ID_SET_CURR_ACT_REF", set_curr_act_ref, 8},
      {"DTISRV_API_ID_GET_TOD", get_tod, 8},
      {"DTISRV_API_ID_SET_INPSELTIMINGLOOPVAL", set_inpsel_timingloop_value, 8},
  }};
  // clang-format on
};

// Runs one debug sub-command, chosen by the word at 4 with its argument at 8. The table asks for
// 40 bytes, the size of the client's layout, though only the first 12 are read. No sub-command
// sends a reply, and an unknown one is logged and changes nothing else.
void ApiHandlers::set_debug(Dtisrv& s, int, std::span<const std::uint8_t> r) {
  const std::uint32_t cmd = word(r);
  const std::uint32_t value = word(r, 8);
  DtisrvCfg& c = s.cfg_;
  s.log("_dti_set_debug: cmd=%d", static_cast<int>(cmd));
  switch (cmd) {
    case 1:
      s.log("SET_DBG_FLAG(0x%x)", value);
      c.debug = value;
      break;
    case 2: {
      s.log("SET_DBG_DUMP");
      // dump_cfg gets a writable pointer, so it works on this encoded copy and cannot alter the
      // record.
      std::array<std::uint8_t, kCfgImageSize> image{};
      encode_cfg_image(c, image);
      s.env_.dump_cfg(image.data());
      // The request being handled is not in these numbers yet, because process_packet counts it
      // after the handler returns.
      for (std::uint32_t id = 0; id < Dtisrv::kApiIds; ++id) {
        s.log("cmd=%s, calls_cnt=%u", kTable[id].name, s.calls_[id].load());
      }
      break;
    }
    case 3:
      s.log("SET_DBG_TOD_VALID(%d)", static_cast<int>(value));
      // Any nonzero value is stored as 1.
      c.todvalid = value != 0 ? 1 : 0;
      break;
    case 4:
      s.log("SET_DBG_SERVER_DEV_TYPE");
      // Only the low byte is kept: 0x102 is stored as 2.
      c.serverdevicetype = static_cast<std::uint8_t>(value);
      break;
    case 5:
      s.log("SET_DBG_SERVER_STS_FLAG");
      c.serverstatusflag = static_cast<std::uint8_t>(value);
      break;
    case 6: {
      s.log("SET_DBG_DUMP2FILE");
      s.log("DTISRV_CFG_DBG_MAGIC=0x%x", kCfgDebugMagic);
      s.log("debuggetmarker=0x%x", c.debuggetmarker);
      std::array<std::uint8_t, kCfgImageSize> image{};
      encode_cfg_image(c, image);
      s.env_.write_file(kCfgDumpFile, image.data(), image.size());
      s.log("DTISRV_CFG_DBG_MAGIC=0x%x", kCfgDebugMagic);
      s.log("debuggetmarker=0x%x", c.debuggetmarker);
      break;
    }
    case 7:
      s.log("SET_DBG_CLEARSTATCOUNTER");
      // This request is counted after the handler returns, so the set-debug counter ends at 1 and
      // not 0.
      for (auto& n : s.calls_) {
        n = 0;
      }
      clear_statistics(c);
      break;
    case 8:
      s.log("SET_DBG_EXIT");
      // Only clears the flag. process_packet sees it once the guard is released and calls stop()
      // from there.
      c.keep_running = 0;
      break;
    default:
      break;
  }
}

// Checks a request step by step and then runs its handler. The order matters: four bytes must be
// there before the id is read, the id must be below 33 before it indexes the table, and the row's
// length must be met before the handler reads its arguments. A request that fails a check gets no
// reply and is not counted; five bytes with id 1, for example, stop at the length check because
// that row needs 8.
void Dtisrv::process_packet(int conn, std::span<const std::uint8_t> request) {
  if (cfg_.debug_on(kDbgRequestBytes)) {
    log("process_packet:");
    for (std::size_t i = 0; i < request.size(); ++i) {
      log("buff[%d]=0x%x", static_cast<int>(i), request[i]);
    }
  }
  if (request.size() < 4) {
    return;
  }
  const std::uint32_t id = plat::get_be32(request.data());
  if (id >= kApiIds) {
    return;
  }
  const ApiHandlers::Row& row = ApiHandlers::kTable[id];
  if (cfg_.debug_on(kDbgRequestBytes | kDbgRequestName)) {
    // The count shown is the one before this request.
    log("cmd=%s, cmdid=%d, calls_cnt=%u", row.name, static_cast<int>(id), calls_[id].load());
  }
  if (request.size() < row.min_length) {
    return;
  }
  {
    // The handlers run under the guard: a request never sees or leaves half a cycle.
    std::lock_guard<std::mutex> lock(cfg_.guard);
    // A handler must not lock the guard itself, since a std::mutex cannot be taken twice by one
    // thread. A reply is also sent with the guard held.
    row.handler(*this, conn, request);
  }
  // The counters are atomic, so they can be raised here and read by call_count without the guard.
  calls_[id].fetch_add(1);
  if (!cfg_.running()) {
    stop();
  }
}

// Listens on the socket and serves connections from one event loop until it is stopped. Requests
// run one after another on this thread, so a slow handler holds up the next client.
void Dtisrv::dti_api_thread_handler() {
  plat::UniqueFd listener = plat::unix_listen(kSocketPath, 5, kSocketMode);
  if (!listener) {
    log("Socket failed in dtisrv_create_server_socket");
    log("Failed to create socket");
    plat::exit_process(1);
    // Keeps the thread from going on without a listener if exit_process comes back.
    return;
  }
  log("dti_api_thread_handler started:");
  plat::EventLoop loop;
  // Published before running() is checked. A stop that came earlier had no loop to reach, but the
  // check below catches it; in the other order a stop between the two steps would be missed.
  api_loop_ = &loop;
  if (!cfg_.running()) {
    loop.stop();
  }
  (void)loop.watch(listener.get(), EPOLLIN, [&](std::uint32_t) {
    // The descriptor is taken with close-on-exec, so a program started by the daemon does not
    // inherit the connection.
    plat::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      log("Unable to accept incoming connection");
      return;
    }
    (void)loop.watch_once(std::move(conn), kRequestWaitMs, [this](plat::UniqueFd c) {
      std::array<std::uint8_t, kRequestMax> buf{};
      // One read takes the request, and bytes after the first 100 are left unread. MSG_DONTWAIT
      // keeps a connection with nothing to read from blocking the loop and with it the other
      // clients.
      const ssize_t n = ::recv(c.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      // 0 means the client closed and -1 that the read failed; both end the connection without a
      // reply.
      if (n >= 1) {
        process_packet(c.get(), std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      }
    });
  });
  // Blocks until the loop is stopped. The callbacks refer to listener and loop by reference, so
  // both have to outlive this call.
  loop.run();
  // The loop is a local object, so the shared pointer to it is cleared before the function
  // returns.
  api_loop_ = nullptr;
}

}  // namespace dtisrv
