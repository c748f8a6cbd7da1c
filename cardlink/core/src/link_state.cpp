/*
 * Keeps the counters and flags that the daemon's threads share about the two links. Events are
 * counted through a table that picks the record and the field, and ccom_stat_snapshot merges the
 * records into one set of statistics. Link loss is judged from the distance between two keep-alive
 * counters, sent and mark, which other methods advance or level. Replies of the far card are
 * stored as copies plus a pending count, which take_reply consumes together. Apart from the
 * snapshot, a method holds at most one record lock at a time.
 */
#include "cardlink/link_state.h"

#include <algorithm>

namespace cardlink {
namespace {

// One row tells where a kind is counted. Local rows are counted through eth0 alone.
struct StatTarget {
  int kind;
  bool local;          // the local record; otherwise the channel's
  bool both_channels;  // any non-zero channel counts as channel 1; else only channels 0 and 1
  StatField eth0;
  StatField eth1;
};

// clang-format off
constexpr std::array<StatTarget, 13> kStatTargets = {{
    {kStatRequestSent,   true,  true,  kServiceSent,       kServiceSent},
    {kStatRequestRcv,    true,  true,  kServiceRcv,        kServiceRcv},
    {kStatFrameSent,     false, true,  kEth0Sent,          kEth1Sent},
    {kStatDatagramRcv,   false, true,  kEth0Rcv,           kEth1Rcv},
    {kStatLinkLost,      false, true,  kEth0Lost,          kEth1Lost},
    {kStatIpSetSwitch,   false, true,  kIpSetSwitches,     kIpSetSwitches},
    {kStatAlarm,         false, false, kAlarms,            kAlarms},
    {kStatKeepAliveSent, false, false, kEth0KeepAliveSent, kEth1KeepAliveSent},
    {kStatClientTick,    false, false, kEth0KeepAliveMark, kEth1KeepAliveMark},
    {kStatProbe1Sent,    true,  true,  kProbe1Sent,        kProbe1Sent},
    {kStatProbe1Rcv,     true,  true,  kProbe1Received,    kProbe1Received},
    {kStatProbe2Sent,    true,  true,  kProbe2Sent,        kProbe2Sent},
    {kStatProbe2Rcv,     true,  true,  kProbe2Received,    kProbe2Received},
}};
// clang-format on

bool known_channel(int channel) { return channel == 0 || channel == 1; }

}  // namespace

// Null for a channel other than 0 and 1, which the callers turn into no action, 0 or false. The
// reply and peer methods do not use it: they take any non-zero channel as channel 1.
CardLinkChannelState* LinkState::channel_record(int channel) {
  return known_channel(channel) ? &channels_[channel] : nullptr;
}

// Unknown kinds are ignored. For example, kStatFrameSent on channel 5 advances kEth1Sent in the
// record of channel 1, while kStatAlarm on channel 5 counts nothing.
void LinkState::ccom_stat_count(int channel, int kind) {
  const auto* t =
      std::find_if(kStatTargets.begin(), kStatTargets.end(), [kind](const StatTarget& s) { return s.kind == kind; });
  if (t == kStatTargets.end()) {
    return;
  }
  // The channel plays no part for a local kind, not even an invalid one.
  if (t->local) {
    std::lock_guard<std::mutex> lock(local_.lock);
    ++local_.stats.counters[t->eth0];
    return;
  }
  if (!t->both_channels && !known_channel(channel)) {
    return;
  }
  const int c = channel == 0 ? 0 : 1;
  CardLinkChannelState& r = channels_[c];
  std::lock_guard<std::mutex> lock(r.lock);
  ++r.stats.counters[c == 0 ? t->eth0 : t->eth1];
}

CardLinkStatistics LinkState::ccom_stat_snapshot() {
  // All four locks are held together so that the totals belong to one moment. No other method here
  // takes a second record lock while holding one, so this order cannot deadlock with them; code
  // that nests these locks must keep it.
  std::lock_guard<std::mutex> l0(local_.lock);
  std::lock_guard<std::mutex> l1(channels_[0].lock);
  std::lock_guard<std::mutex> l2(channels_[1].lock);
  std::lock_guard<std::mutex> l3(snapshot_.lock);
  const auto& loc = local_.stats.counters;
  const auto& c0 = channels_[0].stats.counters;
  const auto& c1 = channels_[1].stats.counters;
  CardLinkStatistics s;
  // Each group is read from the record in which ccom_stat_count advances it; the same field in
  // another record is not the live count.
  for (StatField f : {kServiceSent, kServiceRcv, kProbe1Received, kProbe1Sent, kProbe2Received, kProbe2Sent}) {
    s.counters[f] = loc[f];
  }
  for (StatField f : {kEth0Sent, kEth0Rcv, kEth0Lost, kEth0KeepAliveSent, kEth0KeepAliveMark}) {
    s.counters[f] = c0[f];
  }
  for (StatField f : {kEth1Sent, kEth1Rcv, kEth1Lost, kEth1KeepAliveSent, kEth1KeepAliveMark}) {
    s.counters[f] = c1[f];
  }
  // Switches are counted in the record of the channel that caused them, so the total is a sum: 2
  // on eth0 and 3 on eth1 give 5.
  s.counters[kIpSetSwitches] = c0[kIpSetSwitches] + c1[kIpSetSwitches];
  s.counters[kAlarms] = loc[kAlarms] + c0[kAlarms] + c1[kAlarms];
  s.counters[kReserved] = 0;
  snapshot_.stats = s;
  return s;
}

// Brings sent level with mark, which closes the gap that ccom_client_link_lost measures.
void LinkState::ccom_sent_from_mark(int channel) {
  if (CardLinkChannelState* r = channel_record(channel)) {
    std::lock_guard<std::mutex> lock(r->lock);
    r->stats.counters[sent_field(channel)] = r->stats.counters[mark_field(channel)];
  }
}

// The opposite copy: brings mark level with sent and so closes the gap that ccom_server_link_lost
// measures.
void LinkState::ccom_mark_from_sent(int channel) {
  if (CardLinkChannelState* r = channel_record(channel)) {
    std::lock_guard<std::mutex> lock(r->lock);
    r->stats.counters[mark_field(channel)] = r->stats.counters[sent_field(channel)];
  }
}

// Both tests in unsigned 32-bit arithmetic, as the counters wrap.
bool LinkState::ccom_server_link_lost(int channel) {
  // Lost once sent is more than kServerLostAfter ahead of mark: with mark at 100, a sent of 136 is
  // still fine and 137 is lost.
  CardLinkChannelState* r = channel_record(channel);
  if (r == nullptr) {
    return false;
  }
  // Both counters are read under one lock, so a copy or a set of the pair cannot fall between the
  // reads.
  std::lock_guard<std::mutex> lock(r->lock);
  const std::uint32_t sent = r->stats.counters[sent_field(channel)];
  const std::uint32_t mark = r->stats.counters[mark_field(channel)];
  return sent > static_cast<std::uint32_t>(mark + kServerLostAfter);
}

// The same test with the roles of the counters exchanged: here mark runs ahead. With sent at 100,
// a mark of 112 is still fine and 113 is lost.
bool LinkState::ccom_client_link_lost(int channel) {
  CardLinkChannelState* r = channel_record(channel);
  if (r == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(r->lock);
  const std::uint32_t sent = r->stats.counters[sent_field(channel)];
  const std::uint32_t mark = r->stats.counters[mark_field(channel)];
  return mark > static_cast<std::uint32_t>(sent + kClientLostAfter);
}

std::uint32_t LinkState::keep_alive_sent(int channel) {
  CardLinkChannelState* r = channel_record(channel);
  if (r == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(r->lock);
  return r->stats.counters[sent_field(channel)];
}

std::uint32_t LinkState::keep_alive_mark(int channel) {
  CardLinkChannelState* r = channel_record(channel);
  if (r == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(r->lock);
  return r->stats.counters[mark_field(channel)];
}

// Writes the pair under one lock, so the loss tests never compare a new value with an old one.
void LinkState::set_keep_alive(int channel, std::uint32_t sent, std::uint32_t mark) {
  if (CardLinkChannelState* r = channel_record(channel)) {
    std::lock_guard<std::mutex> lock(r->lock);
    r->stats.counters[sent_field(channel)] = sent;
    r->stats.counters[mark_field(channel)] = mark;
  }
}

// Adds one pending reply. The peer copies must be stored before this call, because a waiting taker
// may read them as soon as the count is above 0. Other kinds are ignored.
void LinkState::ccom_reply_arrived(int channel, std::uint8_t kind) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  if (kind == kStatus) {
    ++r.reply_b1;
  } else if (kind == kStatistic) {
    ++r.reply_b2;
  }
}

void LinkState::ccom_reply_taken(int channel, std::uint8_t kind) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  std::uint32_t* c = kind == kStatus ? &r.reply_b1 : kind == kStatistic ? &r.reply_b2 : nullptr;
  // Stops at 0; an unsigned count would otherwise wrap to a huge number of pending replies.
  if (c != nullptr && *c > 0) {
    --*c;
  }
}

std::uint32_t LinkState::ccom_reply_pending(int channel, std::uint8_t kind) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  return kind == kStatus ? r.reply_b1 : kind == kStatistic ? r.reply_b2 : 0;
}

// The count and the copies are handled in one step, so two takers cannot use the same reply. There
// is one copy per channel, not one per reply: if two arrive before the first is taken, both takes
// yield the later data. On false, status and stats are left as they were.
bool LinkState::take_reply(int channel, std::uint8_t kind, std::uint8_t& status, StatisticsBytes* stats) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  std::uint32_t* c = kind == kStatus ? &r.reply_b1 : kind == kStatistic ? &r.reply_b2 : nullptr;
  if (c == nullptr || *c == 0) {
    return false;
  }
  --*c;
  // Handed out for both kinds, while the statistics are copied only if the caller passes a place
  // for them.
  status = r.peer_status;
  if (stats != nullptr) {
    *stats = r.peer_stats;
  }
  return true;
}

void LinkState::ccom_set_peer_status(int channel, std::uint8_t v) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  r.peer_status = v;
}

std::uint8_t LinkState::ccom_get_peer_status(int channel) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  return r.peer_status;
}

void LinkState::ccom_set_peer_stats(int channel, const StatisticsBytes& s) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  r.peer_stats = s;
}

// Returns the peer status read under the same lock as the statistics.
std::uint8_t LinkState::ccom_get_peer_stats(int channel, StatisticsBytes& out) {
  CardLinkChannelState& r = channels_[channel == 0 ? 0 : 1];
  std::lock_guard<std::mutex> lock(r.lock);
  out = r.peer_stats;
  return r.peer_status;
}

// Clears first and sets second, so a bit in both masks ends up set. Clearing kEth0Up and setting
// kEth0Restart turns 0x02 into 0x40 with no state in between visible to others.
void LinkState::ccom_set_link_bits(int channel, std::uint8_t clear_mask, std::uint8_t set_mask) {
  if (CardLinkChannelState* r = channel_record(channel)) {
    std::lock_guard<std::mutex> lock(r->lock);
    r->status_bits = static_cast<std::uint8_t>((r->status_bits & ~clear_mask) | set_mask);
  }
}

// Returns the bits themselves: with a mask of several bits, non-zero means that at least one is
// on.
std::uint8_t LinkState::ccom_test_link_bits(int channel, std::uint8_t mask) {
  CardLinkChannelState* r = channel_record(channel);
  if (r == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(r->lock);
  return static_cast<std::uint8_t>(r->status_bits & mask);
}

std::uint8_t LinkState::status_bits(int channel) { return ccom_test_link_bits(channel, 0xFF); }

void LinkState::ccom_miss_inc(int channel) {
  if (CardLinkChannelState* r = channel_record(channel)) {
    std::lock_guard<std::mutex> lock(r->lock);
    ++r->miss;
  }
}

void LinkState::ccom_miss_reset(int channel) {
  if (CardLinkChannelState* r = channel_record(channel)) {
    std::lock_guard<std::mutex> lock(r->lock);
    r->miss = 0;
  }
}

// True from the 200th miss after a reset, as 199 is still within the limit.
bool LinkState::ccom_miss_over(int channel) {
  CardLinkChannelState* r = channel_record(channel);
  if (r == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(r->lock);
  return r->miss > kMissLimit;
}

// The recovery counts are atomics outside the records, so no record lock is needed here.
void LinkState::ccom_recovery_inc(int channel) {
  if (known_channel(channel)) {
    ++recovery_[channel];
  }
}

void LinkState::ccom_recovery_reset(int channel) {
  if (known_channel(channel)) {
    recovery_[channel] = 0;
  }
}

bool LinkState::ccom_recovery_over(int channel) {
  // The channel test must come first, since it guards the array index. True from the 48th count
  // after a reset.
  return known_channel(channel) && recovery_[channel] > kRecoveryLimit;
}

// Only the low 8 bits are kept, so 257 becomes 1. This sets the configured set along with the
// current one, whereas ccom_next_ip_set and ccom_reset_ip_set move the current one alone.
void LinkState::ccom_set_ip_set(int value) {
  const auto v = static_cast<std::uint8_t>(value);
  ip_set_.store(v);
  configured_ip_set_.store(v);
}

void LinkState::ccom_next_ip_set(int channel) {
  // After 255 the set number wraps to 0.
  ip_set_.store(static_cast<std::uint8_t>(ip_set_.load() + 1));
  ccom_stat_count(channel, kStatIpSetSwitch);
}

// Rows are the own role, columns the channel, and a row never names its own card. Role 1 on
// channel 1 gives 2, and role 2 on channel 1 gives 1.
int far_card(int role, int channel) {
  // clang-format off
  constexpr int kFar[3][2] = {
      {1, 2},  // management card: IOC1 on eth0, IOC2 on eth1
      {0, 2},  // IOC1
      {0, 1},  // IOC2
  };
  // clang-format on
  if (role < 0 || role > 2 || !known_channel(channel)) {
    return -1;
  }
  return kFar[role][channel];
}

// The far card's id goes out as the alarm instance: role 0 on channel 1 reports instance 2. Any
// non-zero raise is sent as state 1, and the result of the send is ignored.
void LinkState::ccom_link_alarm(AlarmSink& alarms, int role, int channel, int raise) {
  const int far = far_card(role, channel);
  if (far < 0) {
    return;
  }
  (void)alarms.sendEvent(kAlarmInterCardLink, static_cast<std::uint32_t>(far), raise != 0 ? 1 : 0, 0);
}

}  // namespace cardlink
