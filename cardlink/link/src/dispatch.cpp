/*
 * Handles one received frame at a time: the first byte picks the kind, and the handler updates the
 * link state, queues forwarded data or sends an answer. Keep-alives, queries and forwards are
 * answered to the channel's stored peer; replies only update state. An adopted IP set is not
 * applied here but handed to the monitor through ip_lock_request. Forwarded data goes to the local
 * queue that the registry names for its daemon id, and the result code travels back in the reply.
 */
#include "cardlink/dispatch.h"

#include "cardlink/channels.h"
#include "link_internal.h"
#include "platform/codec.h"
#include "platform/log.h"

namespace cardlink {
namespace {

using detail::log_line;

// Any non-zero channel becomes 1, so the result is a valid index into channels.
int normalise(int channel) { return channel == 0 ? 0 : 1; }

void answer(CardLink& cl, int channel, int sock, std::span<const std::uint8_t> bytes, const char* failed) {
  if (channel_send(sock, cl.channels[channel].peer(), bytes) < 0) {
    log_line(failed);
  }
}

void on_keep_alive(CardLink& cl, int channel, int sock, std::span<const std::uint8_t> frame) {
  cl.state.ccom_stat_count(channel, kStatFrameSent);
  cl.state.ccom_sent_from_mark(channel);
  const int role = cl.ccom_get_card_id();
  if ((role == 1 || role == 2) && frame.size() >= 4 && (frame[3] & kKeepAliveSetFlag) != 0) {
    // The low seven bits are the set number: 0x82 offers set 2, while 0xFF gives 127 and is
    // ignored below.
    const std::uint8_t offered = frame[3] & 0x7F;
    // A set above 2 has no addresses: adopting it would leave every set-up failing for good.
    if (offered <= 2 && offered != cl.state.ccom_get_ip_set()) {
      plat::log_msg(plat::kLogLocal4Debug, "Received IP set from IMC %2x:%2x:%2x:%2x", frame[0], frame[1], frame[2],
                    frame[3]);
      cl.state.ccom_set_ip_set(offered);
      // Raised after the set is stored, so the monitor that acts on the request rebuilds eth0 with
      // the new set.
      cl.ip_lock_request.store(1);
    }
  }
  answer(cl, channel, sock, encode_keep_alive_reply(LinkState::summary_status()),
         "Failed to send packet to socket, CCOM_KEEP_ALIVE_REPLY");
}

void on_query(CardLink& cl, int channel, int sock, std::span<const std::uint8_t> frame) {
  cl.state.ccom_stat_count(channel, kStatFrameSent);
  const std::uint8_t what = frame.size() >= 4 ? frame[3] : 0;
  CardLinkStatistics s;
  // Other queries are encoded with default statistics, which spares them the snapshot.
  if (what == kStatistic) {
    s = cl.state.ccom_stat_snapshot();
  }
  std::array<std::uint8_t, kStatisticReplySize> out{};
  const std::size_t n = encode_query_reply(out, what, LinkState::summary_status(), s);
  answer(cl, channel, sock, std::span(out).first(n), "Failed to send packet to socket");
}

void on_query_reply(CardLink& cl, int channel, std::span<const std::uint8_t> frame) {
  if (frame.size() < 5) {
    return;  // no status byte: nothing to record
  }
  if (frame[3] == kStatus) {
    cl.state.ccom_set_peer_status(channel, frame[4]);
    cl.state.ccom_reply_arrived(channel, kStatus);
  } else if (frame[3] == kStatistic) {
    if (frame.size() < kStatisticReplySize) {
      return;  // a cut record is not taken for the far card's statistics
    }
    StatisticsBytes s{};
    std::copy(frame.begin() + 5, frame.begin() + kStatisticReplySize, s.begin());
    // Stored before the arrival is marked, so a request waiting on the reply finds the new record.
    cl.state.ccom_set_peer_stats(channel, s);
    cl.state.ccom_reply_arrived(channel, kStatistic);
  }
}

}  // namespace

std::uint8_t forward_result(CardLink& cl, std::span<const std::uint8_t> frame) {
  plat::BeReader r(frame);
  std::uint8_t kind = 0;
  std::uint16_t length = 0;
  std::uint8_t card = 0;
  std::uint8_t daemon_id = 0;
  if (!r.u8(kind) || !r.u16(length) || !r.u8(card) || !r.u8(daemon_id) || length < 2) {
    return kRefused;
  }
  // The length also counts the card and daemon id bytes: length 5 leaves 3 data bytes. The check
  // above for at least 2 keeps this subtraction from wrapping.
  const std::size_t data_len = length - 2u;
  if (data_len > r.remaining() || data_len > kForwardDataMax) {
    // The length field promises more than arrived (or than a record holds): nothing is queued.
    return kRefused;
  }
  const std::optional<std::string> path = cl.registry.ccom_registry_lookup(daemon_id);
  if (!path) {
    return kNoRegistryRow;
  }
  // Bytes beyond data_len are left out of the record.
  return cl.queues.ccom_local_enqueue(*path, r.rest().first(data_len));
}

void ccom_channel_dispatch(CardLink& cl, int channel, int sock, std::span<const std::uint8_t> frame) {
  channel = normalise(channel);
  if (frame.empty()) {
    return;
  }
  switch (frame[0]) {
    case kKeepAlive:
      on_keep_alive(cl, channel, sock, frame);
      break;
    case kKeepAliveReply:
      cl.state.ccom_mark_from_sent(channel);
      break;
    case kQuery:
      on_query(cl, channel, sock, frame);
      break;
    case kQueryReply:
      on_query_reply(cl, channel, frame);
      break;
    case kLinkUp:
      cl.state.ccom_set_link_bits(channel, link_restart_bit(channel), link_up_bit(channel));
      break;
    case kChannelForward:
    case kChannelForwardAck: {
      const std::uint8_t result = forward_result(cl, frame);
      // Refused forwards are counted and answered as well, with the refusal code as the result.
      cl.state.ccom_stat_count(channel, kStatFrameSent);
      answer(cl, channel, sock, encode_forward_reply(LinkState::summary_status(), result),
             frame[0] == kChannelForward ? "CCOM:data forward without ACK::Failed to send respond to API"
                                         : "CCOM:data forward with ACK::Failed to send respond to API");
      break;
    }
    case kForwardReply:
      if (frame.size() >= 5) {
        cl.state.ccom_set_peer_status(channel, frame[4]);
      }
      break;
    default:
      log_line("Failed to send packet to socket");
      break;
  }
}

}  // namespace cardlink
