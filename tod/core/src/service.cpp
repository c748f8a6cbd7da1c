/*
 * Answers clock requests on a Unix socket, one request per connection. The event loop accepts a
 * client, checks its user, reads the bytes once and passes them to the request handler, and a
 * non-empty result is sent back before the connection closes. The handler refuses a message too
 * short for its command, then either encodes a reply from the shared Todd state or changes that
 * state. Changes are mostly left as values and pending flags in Todd rather than carried out here.
 */
#include "tod/service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "korv_clock_wire.h"
#include "platform/daemon.h"
#include "platform/unix_socket.h"
#include "tod/leap.h"

namespace tod {
namespace {

using namespace todd_wire;

// A connection that sends nothing is closed after this much card time.
constexpr int kReadMs = 1000;

// Copies the first n bytes of the reply buffer, where n is the encoder's result and must not
// exceed the buffer. The span is only a view, so callers may run the encoder in the same call
// expression: the bytes are in place before this body copies them.
std::vector<std::uint8_t> reply_of(std::span<std::uint8_t> buf, std::size_t n) {
  return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

void set_tod_source(Todd& t, std::uint32_t source) {
  // Repeating the current source must have no effect, otherwise it would drop a pending leap and
  // send another alarm event.
  if (source == t.tod_source) {
    return;
  }
  t.tod_source = source;
  // Only source 1 keeps the present validity. For any other source the time is marked invalid here
  // and in the FPGA before the FPGA is told of the new source.
  if (source != 1) {
    t.time_valid = 0;
    t.fpga_word(kReqTimeValid, 0);
  }
  (void)t.env.alarms.sendEvent(3, 0, 0, 0);
  t.fpga_word(kReqTodSource, source);
  // A change selects 1 whatever the new source is, unlike set_auto_timescale, which can select 0
  // for source 0.
  if (t.auto_timescale != 0) {
    t.timescale_value = 1;
    t.timescale_pending = 1;
  }
  drop_leap_announcements(t);
}

void set_leap_sec_from_user(Todd& t, std::uint8_t tai_utc) {
  if (t.tod_source != 1) {
    return;
  }
  // The user gives TAI-UTC while Todd keeps GPS-UTC, so 38 becomes 38 - 19 = 19. The subtraction
  // is unsigned, and the log casts the result back to signed.
  const std::uint32_t offset = std::uint32_t{tai_utc} - kTaiMinusGps;
  t.new_offset_request = offset;
  // Only the step from invalid to valid raises the change flag here. With an offset already valid,
  // just the request is stored.
  if (t.leap_valid == 0) {
    t.leap_valid = 1;
    t.ptp_leap_sec_change = 1;
  }
  log_line("New leap sec %ld from user", static_cast<long>(static_cast<std::int32_t>(offset)));
}

void set_auto_timescale(Todd& t, std::uint8_t on) {
  t.auto_timescale = on;
  // Switching off leaves the timescale value and its pending flag as they were.
  if (on != 0) {
    t.timescale_value = (t.tod_source == 0 && t.time_valid_reported != 0) ? 0 : 1;
    t.timescale_pending = 1;
  }
}

}  // namespace

// Smallest message accepted for a command, counted with the command byte itself. Unknown commands
// get 1, so they pass the length check and reach the log line for unknown services.
std::size_t command_min_length(std::uint8_t command) {
  switch (command) {
    case kSetLeapSecCorr:
    case kImcLeapSecCorr:
      return kCorrectionSize;
    case kSetTodSource:
    case kSetLeapSecFromUser:
    case kAutoTimescale:
    case kForwardLeapSec:
      return kBytePairSize;
    default:
      return 1;
  }
}

// Runs one request against Todd and returns the reply bytes. An empty vector means that nothing is
// to be sent, which covers setters, refused messages and unknown commands alike.
std::vector<std::uint8_t> todd_handle_request(Todd& t, std::span<const std::uint8_t> msg) {
  if (msg.empty()) {
    return {};
  }
  const std::uint8_t command = msg[0];
  // This check has to come before the switch: the decoders' results are ignored below because the
  // length is already known to suffice.
  if (msg.size() < command_min_length(command)) {
    log_line("Clock service (%d) too short: %zu bytes", command, msg.size());
    return {};
  }
  std::array<std::uint8_t, kMaxReplySize> buf{};
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  LeapCorrection c;
  switch (command) {
    case kGetTodSource:
      return reply_of(buf, encode_source_reply(static_cast<std::uint8_t>(t.tod_source.load()), buf));
    case kSetTodSource:
      (void)decode_byte_pair(msg, a, b);
      set_tod_source(t, a);
      return {};
    case kGetSysTime: {
      // GPS second 1000000000 with offset 18 becomes Unix second 1315964782, that is 1000000000 +
      // 315964800 - 18.
      const TimeReply r{unix_of_gps(t.gps_sec, t.offset_snapshot), t.time_valid_reported};
      return reply_of(buf, encode_time_reply(r, buf, kTimeReplySize));
    }
    case kGetLeapSec: {
      // Turns GPS-UTC back into TAI-UTC for the client: 18 + 19 = 37, sent as one byte.
      const LeapReply r{static_cast<std::uint8_t>(t.offset_snapshot + kTaiMinusGps), t.leap_valid};
      return reply_of(buf, encode_leap_reply(r, buf));
    }
    case kSetLeapSecFromUser:
      (void)decode_byte_pair(msg, a, b);
      set_leap_sec_from_user(t, a);
      return {};
    case kGetLeapSecCorr: {
      const CorrectionReply r{t.pending_snapshot, unix_of_gps(t.leap_time, t.offset_snapshot)};
      return reply_of(buf, encode_correction_reply(r, buf));
    }
    // This command carries the leap time in Unix seconds: 1316064782 + 18 - 315964800 gives GPS
    // second 1000100000. kImcLeapSecCorr shares the layout but passes its time on unconverted.
    case kSetLeapSecCorr:
      (void)decode_correction(msg, c);
      (void)take_leap_correction(t, c.correction, c.source,
                                 c.leap_time + t.gps_utc_offset - kGpsToUnix);  // Unix to GPS seconds
      return {};
    case kReqTimeSync:
      (void)send_imc_sync_request(t);
      return {};
    case kAutoTimescale:
      (void)decode_byte_pair(msg, a, b);
      set_auto_timescale(t, a);
      return {};
    case kGetHoldoverTime:
      return reply_of(buf, encode_holdover_reply(t.holdover_sec, buf));
    case kSyncWindowOpen:
      open_sync_window(t);
      return {};
    case kImcLeapSecCorr:
      (void)decode_correction(msg, c);
      (void)take_leap_correction(t, c.correction, c.source, c.leap_time);
      return {};
    case kUpdateConfigDone:
      update_config_done(t);
      return {};
    case kForwardLeapSec:
      (void)decode_byte_pair(msg, a, b);
      forward_leap_sec(t, a, b);
      return {};
    default:
      log_line("Unknown clock service (%d)", command);
      return {};
  }
}

void todd_service(Todd& t) {
  plat::UniqueFd listener = plat::unix_listen(kServiceSocketPath, kServiceBacklog, 0660);
  if (!listener) {
    log_line("Failed to create socket");
    plat::exit_process(1);
    // Reached when exit_process returns, as under the tests' exit catcher. The loop must not start
    // without a listener.
    return;
  }
  plat::EventLoop loop;
  loop.watch(listener.get(), EPOLLIN, [&](std::uint32_t) {
    plat::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      log_line("Unable to accept incoming connection");
      return;
    }
    // Only root and this daemon's own user may use the service.
    if (!plat::peer_root_or_self(conn.get())) {
      return;
    }
    // Waiting for the request happens in the loop, so a silent client doesn't hold up others. The
    // handler owns the descriptor, and leaving it on any path closes the connection.
    loop.watch_once(std::move(conn), kReadMs, [&t](plat::UniqueFd c) {
      // Each request starts from a cleared buffer: nothing of an earlier request is read.
      std::array<std::uint8_t, kServiceReadMax> buf{};
      const ssize_t got = plat::recv_some(c.get(), buf, kReadMs);
      // Zero means the client closed and a negative value a failed read. Past this point buf[0] is
      // a received byte.
      if (got <= 0) {
        return;
      }
      const std::uint8_t command = buf[0];
      const std::vector<std::uint8_t> reply =
          todd_handle_request(t, std::span(buf).first(static_cast<std::size_t>(got)));
      if (!reply.empty() && !plat::send_all(c.get(), reply)) {
        log_line(command == kGetSysTime || command == kGetLeapSec ? "Failed to send packet to client"
                                                                  : "Failed to send packet to client\n");
      }
    });
  });
  // Polls the stop flag, so todd_service returns roughly 200 ms after stopping is set at the
  // latest, unless a handler is still busy.
  loop.every(200, [&] {
    if (t.stopping) {
      loop.stop();
    }
  });
  loop.run();
}

}  // namespace tod
