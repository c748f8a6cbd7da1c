/*
 * Answers local clients on a Unix socket, one request per connection. ccom_serve_connection reads
 * the header, then as many bytes as its length field promises, and hands them to
 * ccom_service_dispatch, which checks kind and size before a handler reads fixed positions.
 * Requests about this card are answered from the shared CardLink state; those for another card go
 * through ccom_route to a channel and out as a datagram. Status and statistic queries then block,
 * polling the state until the far card's answer has been stored there, while a forward is answered
 * as soon as it is sent. An empty reply means that nothing is sent back.
 */
#include "cardlink/service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cardlink/channels.h"
#include "cardlink/probe.h"
#include "link_internal.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "platform/unix_socket.h"

namespace cardlink {
namespace {

using detail::log_line;

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> short_reply(std::uint8_t status, std::uint8_t value) {
  return bytes_of(encode_short_reply(status, value));
}

// One set of log lines for a destination; ccom_route picks the member by the purpose of the
// request.
struct RouteTexts {
  const char* status_down;
  const char* statistic_down;
  const char* forward_down;  // nullptr: the management card's own line with values
};

// The messages of a refused route, by own role and destination.
RouteTexts route_texts(int role, std::uint8_t dest) {
  constexpr const char* kStatisticDown = "CCOM::Failed to send statistic query to other CCOMs, connection down";
  switch (dest) {
    case 0:
      return {"CCOM::Failed to send to other CCOM, connection down, card_id=IMC", kStatisticDown, nullptr};
    case 1:
      return {role == 0 ? "CCOM::Failed to send to other CCOM, connection down, card_id=IOC1,local=IMC"
                        : "CCOM::Failed to send to other CCOM, connection down, card_id=IOC1,local=IOC2",
              kStatisticDown, "CCOM::Failed to forward packet to other CCOMs, connection down, card_id=IOC1"};
    case 2:
      return {"CCOM::Failed to send to other CCOM, connection down, card_id=IOC2", kStatisticDown,
              "CCOM::Failed to forward packet to other CCOMs, connection down, card_id=IOC2"};
    default:
      return {"CCOM::Failed to send status query, wrong card_id", "CCOM::Failed to send statistic query, wrong card_id",
              "CCOM:: Failed to forward packet, wrong card_id"};
  }
}

// Called only after ccom_route has found a channel, so dest is 0, 1 or 2 here and the default
// stands for 2.
const char* status_send_failed(int role, std::uint8_t dest) {
  switch (dest) {
    case 0:
      return "CCOM:: Failed to send status query to other CCOMs, card_id=IMC";
    case 1:
      return role == 0 ? "CCOM:: Failed to send status query to other CCOMs, card_id=IOC1,local=IMC"
                       : "CCOM:: Failed to send status query to other CCOMs, card_id=IOC1,local=IOC2";
    default:
      return "CCOM:: Failed to send status query to other CCOMs, card_id=IOC2";
  }
}

const char* forward_send_failed(std::uint8_t dest) {
  switch (dest) {
    case 0:
      return "CCOM:: Failed to forward packet to other CCOMs, card_id=IMC";
    case 1:
      return "CCOM:: Failed to forward packet to other CCOMs, card_id=IOC1";
    default:
      return "CCOM:: Failed to forward packet to other CCOMs,card_id=IOC2";
  }
}

// Sends a frame on the routed channel: counted, to the channel's peer. False when it failed.
bool send_on(CardLink& cl, int channel, std::span<const std::uint8_t> bytes) {
  const int fd = cl.channels[channel].handle.load();
  // Counted before the attempt, so frames that could not be sent are included.
  cl.state.ccom_stat_count(channel, kStatFrameSent);
  return fd >= 0 && channel_send(fd, cl.channels[channel].peer(), bytes) >= 0;
}

// Waits for the far card's answer to a query: true with the peer copies when it came.
bool wait_reply(CardLink& cl, int channel, std::uint8_t kind, std::uint8_t& status, StatisticsBytes* stats) {
  // Looks once before the first sleep and once after each, so kReplyWaits sleeps give kReplyWaits
  // + 1 looks. The calling thread is blocked for up to kReplyWaits seconds.
  for (int i = 0;; ++i) {
    if (cl.state.take_reply(channel, kind, status, stats)) {
      return true;
    }
    if (i == kReplyWaits) {
      return false;
    }
    plat::sleep_ms(1000);
  }
}

// Every failure gives the same refused reply with value 0; the log tells whether the route, the
// send or the answer was missing.
std::vector<std::uint8_t> query_status(CardLink& cl, std::uint8_t dest) {
  const int role = cl.ccom_get_card_id();
  if (dest == role) {
    // Each channel has its own bits, so the two are merged into the one byte a status reply has
    // room for.
    const auto bits = static_cast<std::uint8_t>(cl.state.status_bits(0) | cl.state.status_bits(1));
    return short_reply(0, bits);
  }
  const int channel = ccom_route(cl, dest, RouteFor::kStatus);
  // ccom_route has already logged the reason.
  if (channel < 0) {
    return short_reply(kRefused, 0);
  }
  if (!send_on(cl, channel, encode_query(kStatus))) {
    log_line(status_send_failed(role, dest));
    return short_reply(kRefused, 0);
  }
  std::uint8_t status = 0;
  if (!wait_reply(cl, channel, kStatus, status, nullptr)) {
    log_line("CCOM::Failed to send to other CCOM, connection down");
    return short_reply(kRefused, 0);
  }
  return short_reply(0, status);
}

std::vector<std::uint8_t> statistic_reply(std::uint8_t status, std::uint8_t value, const CardLinkStatistics& s) {
  return bytes_of(encode_statistic_reply(status, value, s));
}

std::vector<std::uint8_t> query_statistic(CardLink& cl, std::uint8_t dest) {
  if (dest == cl.ccom_get_card_id()) {
    return statistic_reply(0, LinkState::summary_status(), cl.state.ccom_stat_snapshot());
  }
  const int channel = ccom_route(cl, dest, RouteFor::kStatistic);
  if (channel < 0) {
    return statistic_reply(kRefused, 0, {});
  }
  if (!send_on(cl, channel, encode_query(kStatistic))) {
    log_line("CCOM:: Failed to send statistic query to other CCOMs");
  }
  std::uint8_t status = 0;
  StatisticsBytes raw{};
  CardLinkStatistics s;
  // An answer that does not decode is treated like one that never came, so the client gets either
  // complete counters or a refusal with empty ones.
  if (!wait_reply(cl, channel, kStatistic, status, &raw) || !decode_statistics(raw, s)) {
    return statistic_reply(kRefused, 0, {});
  }
  return statistic_reply(0, status, s);
}

std::vector<std::uint8_t> service_send(CardLink& cl, std::span<const std::uint8_t> req) {
  const std::uint8_t kind = req[0];
  const std::uint8_t dest = req[3];
  // For a probe record byte 3 is the probe number, not a card, so this must come before dest is
  // compared with card ids. The client gets no reply, whatever the result.
  if (kind == kForward && req[4] == kProbeDaemonId) {
    (void)ccom_probe_send(cl, req, dest);
    return {};
  }
  // A card does not forward to itself. This refusal carries the summary status, while the ones
  // below carry 0.
  if (dest == cl.ccom_get_card_id()) {
    return short_reply(kRefused, LinkState::summary_status());
  }
  const int channel = ccom_route(cl, dest, RouteFor::kForward);
  if (channel < 0) {
    return short_reply(kRefused, 0);
  }
  // The request is read-only, so a copy is changed: only the kind byte is replaced by its channel
  // counterpart, while length, destination and daemon id travel as the client wrote them.
  std::vector<std::uint8_t> frame = bytes_of(req);
  frame[0] = kind == kForwardAck ? kChannelForwardAck : kChannelForward;
  if (!send_on(cl, channel, frame)) {
    log_line(forward_send_failed(dest));
    return short_reply(kRefused, 0);
  }
  return short_reply(0, LinkState::summary_status());
}

// The smallest request of each kind: the header and the bytes its handling reads.
std::size_t min_size(std::uint8_t kind) {
  // The handlers index the request without checking again: most read byte 3, the forwards byte 4
  // as well, and kGetIpSet nothing past the header. A handler that reads further needs a larger
  // minimum here.
  switch (kind) {
    case kRegister:
      return 5;  // the daemon id and at least one path byte
    case kGetIpSet:
      return 3;
    case kForwardAck:
    case kForward:
      return 5;
    default:
      return 4;
  }
}

// The refusal of a request that is incomplete or too short, in the form its client reads.
std::vector<std::uint8_t> refusal(std::uint8_t kind) {
  switch (kind) {
    case kRegister:
      return short_reply(0, kRefused);  // the client takes the value as the result
    case kStatus:
    case kForwardAck:
    case kForward:
      return short_reply(kRefused, 0);
    case kStatistic:
      return statistic_reply(kRefused, 0, {});
    default:
      return short_reply(kRefused, kRefused);
  }
}

// Tests a numeric range, so a new kind numbered outside kRegister to kProbeDisable is dropped as
// unknown until the bounds change. kReply is shut out by name, as it is not a request.
bool known_request(std::uint8_t kind) { return kind >= kRegister && kind <= kProbeDisable && kind != kReply; }

}  // namespace

// Finds the channel to a card, or logs why there is none and returns -1. Channel 0 joins card 0
// and card 1 and also leads from card 2 to card 0; channel 1 leads from card 0 or 1 to card 2, and
// from card 2 to card 1. So card 2 reaches card 1 on channel 1, while card 0 reaches it on channel
// 0.
int ccom_route(CardLink& cl, std::uint8_t dest, RouteFor what) {
  const int role = cl.ccom_get_card_id();
  int channel = -1;
  int present = 0;
  if (dest == 0 && (role == 1 || role == 2)) {
    channel = 0;
    present = cl.imc_present.load();
  } else if (dest == 1 && role == 0) {
    channel = 0;
    present = cl.ioc1_present.load();
  } else if (dest == 1 && role == 2) {
    channel = 1;
    present = cl.ioc1_present.load();
  } else if (dest == 2 && (role == 0 || role == 1)) {
    channel = 1;
    present = cl.ioc2_present.load();
  }
  const RouteTexts texts = route_texts(role, dest);
  const char* down = what == RouteFor::kStatus      ? texts.status_down
                     : what == RouteFor::kStatistic ? texts.statistic_down
                                                    : texts.forward_down;
  if (channel < 0) {
    // A card number above 2 gets the wrong-card text of its purpose. What remains is mostly a card
    // addressing itself, which logs the status text for every purpose, because forward_down is
    // null for card 0.
    log_line(dest > 2 ? down : texts.status_down);
    return -1;
  }
  const std::uint8_t up = cl.state.ccom_test_link_bits(channel, link_up_bit(channel));
  const int sock = cl.channels[channel].handle.load();
  // All three must hold: the link is up, the socket is open and the far card is present. This is a
  // momentary view, so send_on looks at the handle again before it sends.
  if (up == 0 || sock < 0 || present == 0) {
    // Null only for a forward to card 0, which logs the values behind the decision instead.
    if (down != nullptr) {
      log_line(down);
    } else {
      plat::log_msg(plat::kLogLocal4Debug,
                    "ccom_service_send, connect down, card_id=IMC, eth0_sta=%d, sock=%d, imc_exist=%d, flag=$%x", up,
                    sock, present, cl.state.status_bits(0));
    }
    return -1;
  }
  return channel;
}

// Turns one request into its reply. The caller sets complete to false when fewer bytes arrived
// than the length field promised, or when it promised too many.
std::vector<std::uint8_t> ccom_service_dispatch(CardLink& cl, std::span<const std::uint8_t> req, bool complete) {
  if (req.empty()) {
    return {};
  }
  // Both counters step for each non-empty request, including those that end without a reply.
  cl.state.ccom_stat_count(0, kStatRequestRcv);
  cl.state.ccom_stat_count(0, kStatRequestSent);
  const std::uint8_t kind = req[0];
  if (!known_request(kind)) {
    plat::log_msg(plat::kLogLocal4Debug, "Unknown type (%d)", kind);
    return {};
  }
  // Must stay ahead of the switch, whose cases read req[3] and beyond unchecked.
  if (!complete || req.size() < min_size(kind)) {
    // A probe record gets no reply, whole or not.
    if (kind == kForward && req.size() >= 5 && req[4] == kProbeDaemonId) {
      return {};
    }
    return refusal(kind);
  }
  switch (kind) {
    case kRegister: {
      const std::uint16_t length = plat::get_be16(req.data() + 1);
      // The length covers the daemon id and the path, so the path is one byte shorter: length 6
      // means an id at byte 3 and five path bytes from byte 4. A length of 0 wraps to a huge
      // number, and the minimum then cuts it to the bytes that are there.
      const std::size_t take = std::min<std::size_t>(length - 1u, req.size() - 4);
      const std::string path(reinterpret_cast<const char*>(req.data() + 4), take);
      return short_reply(0, cl.registry.ccom_register_daemon(req[3], path));
    }
    case kStatus:
      return query_status(cl, req[3]);
    case kStatistic:
      return query_statistic(cl, req[3]);
    case kGetIpSet:
      return short_reply(0, cl.state.ccom_get_ip_set());
    case kSetIpSet:
      if (req[3] > 2) {
        // A set without addresses would leave every channel set-up failing.
        return short_reply(kRefused, kRefused);
      }
      cl.state.ccom_set_ip_set(req[3]);
      cl.restart_budget.store(2);
      // The first byte echoes the new set instead of 0, so a client must not read a non-zero byte
      // here as a failure; only kRefused is one.
      return short_reply(req[3], 0);
    case kForwardAck:
    case kForward:
      return service_send(cl, req);
    case kProbeEnable:
      // Nothing is opened here: a reader is admitted by probe_accept_pass when it connects to the
      // probe's own socket.
      return short_reply(req[3], 0);
    case kProbeDisable:
      // Any number other than 1 closes probe 2's connection.
      close_probe_connection(cl, req[3] == 1 ? 1 : 2);
      return short_reply(req[3], 0);
    default:
      return {};
  }
}

int ccom_open_service_socket() {
  const int fd = create_service_socket(kServicePath, kServiceBacklog);
  if (fd < 0) {
    log_line("CCOM: Failed to create service client socket");
  }
  return fd;
}

// Owns the connection, which closes on every return path after at most one request and one reply.
void ccom_serve_connection(CardLink& cl, plat::UniqueFd conn) {
  if (!plat::peer_root_or_self(conn.get())) {
    log_line("CCOM::Refused a service connection from another user");
    return;
  }
  std::array<std::uint8_t, kMaxRequestSize> buf{};
  // The header is read alone first, since its length field tells how much more to wait for.
  ssize_t got = plat::recv_exact(conn.get(), std::span(buf).first(kHeaderSize), kRequestReadMs);
  if (got <= 0) {
    return;  // closed or silent: no reply
  }
  std::size_t have = static_cast<std::size_t>(got);
  // What the length field promises; no client sends more than 1019 bytes, so a request that
  // promises more is read no further and refused.
  std::size_t declared = kHeaderSize;
  // With a partial header declared stays at kHeaderSize, above have, so the request counts as
  // incomplete and no length is taken from bytes that never arrived.
  if (have == kHeaderSize) {
    // The length leaves out the header itself: B6 00 04 promises 4 more bytes, 7 in all.
    declared = kHeaderSize + plat::get_be16(buf.data() + 1);
    const std::size_t want = std::min(declared, kMaxRequestSize);
    if (want > have) {
      const ssize_t more = plat::recv_exact(conn.get(), std::span(buf).subspan(have, want - have), kRequestReadMs);
      // If the rest does not come, have keeps its value, and the client gets a refusal rather than
      // a silent close.
      if (more > 0) {
        have += static_cast<std::size_t>(more);
      }
    }
  }
  // Short and oversized requests are passed on too, because the form of a refusal depends on the
  // kind.
  const std::vector<std::uint8_t> reply =
      ccom_service_dispatch(cl, std::span(buf).first(have), have >= declared && declared <= kMaxRequestSize);
  if (!reply.empty() && !plat::send_all(conn.get(), reply)) {
    // The reply's size marks a statistic reply; forwards are told by the request's kind, still
    // unchanged in buf because dispatch only reads it.
    log_line(reply.size() == kStatisticReplySize             ? "CCOM:: Failed to send statistic repond to caller"
             : (buf[0] == kForward || buf[0] == kForwardAck) ? "CCOM:: Failed to send froward respond to caller"
                                                             : "Failed to send packet to socket");
  }
}

}  // namespace cardlink
