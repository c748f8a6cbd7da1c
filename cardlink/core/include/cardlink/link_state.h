// The daemon's shared state about its links: one CardLinkChannelState record each for the local
// side, channel 0 (eth0) and channel 1 (eth1), and a snapshot record; the statistics and how
// each counter advances; the status bits; the keep-alive counters; the miss and recovery counts;
// the far card's status and statistics as last received; the IP sets; and the link alarm.
//
// Every change of a record, and every read that takes more than one of its fields, is made under
// the record's lock. The IP sets and the alarm flags are single words.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "cardlink/env.h"
#include "cardlink/frame.h"

namespace cardlink {

// Status bits of the channel records.
inline constexpr std::uint8_t kEth0Up = 0x02;
inline constexpr std::uint8_t kEth0Restart = 0x40;
inline constexpr std::uint8_t kEth1Up = 0x04;
inline constexpr std::uint8_t kEth1Restart = 0x80;

inline constexpr std::uint8_t link_up_bit(int channel) { return channel == 0 ? kEth0Up : kEth1Up; }
inline constexpr std::uint8_t link_restart_bit(int channel) { return channel == 0 ? kEth0Restart : kEth1Restart; }

// ccom_stat_count kinds.
enum StatKind : int {
  kStatRequestSent = 1,
  kStatRequestRcv = 2,
  kStatFrameSent = 3,
  kStatDatagramRcv = 4,
  kStatLinkLost = 5,
  kStatIpSetSwitch = 6,
  kStatAlarm = 7,
  kStatKeepAliveSent = 8,
  kStatClientTick = 9,
  kStatProbe1Sent = 10,
  kStatProbe1Rcv = 11,
  kStatProbe2Sent = 12,
  kStatProbe2Rcv = 13,
};

inline constexpr std::uint32_t kServerLostAfter = 36;
inline constexpr std::uint32_t kClientLostAfter = 12;
inline constexpr std::uint32_t kMissLimit = 199;
inline constexpr std::int32_t kRecoveryLimit = 47;
inline constexpr int kAlarmInterCardLink = 0;

struct CardLinkChannelState {
  CardLinkStatistics stats;
  StatisticsBytes peer_stats{};
  std::mutex lock;
  std::uint32_t miss = 0;
  std::uint32_t reply_b1 = 0;
  std::uint32_t reply_b2 = 0;
  std::uint8_t peer_status = 0;
  std::uint8_t status_bits = 0;
};

class LinkState {
 public:
  LinkState() = default;
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  void ccom_stat_count(int channel, int kind);
  CardLinkStatistics ccom_stat_snapshot();

  void ccom_sent_from_mark(int channel);
  void ccom_mark_from_sent(int channel);
  bool ccom_server_link_lost(int channel);
  bool ccom_client_link_lost(int channel);

  void ccom_reply_arrived(int channel, std::uint8_t kind);
  void ccom_reply_taken(int channel, std::uint8_t kind);
  std::uint32_t ccom_reply_pending(int channel, std::uint8_t kind);
  // Takes one pending reply of the kind with the peer copies it releases, under one lock: false
  // when none was pending.
  bool take_reply(int channel, std::uint8_t kind, std::uint8_t& status, StatisticsBytes* stats);

  void ccom_set_peer_status(int channel, std::uint8_t v);
  std::uint8_t ccom_get_peer_status(int channel);
  void ccom_set_peer_stats(int channel, const StatisticsBytes& s);
  std::uint8_t ccom_get_peer_stats(int channel, StatisticsBytes& out);

  void ccom_set_link_bits(int channel, std::uint8_t clear_mask, std::uint8_t set_mask);
  std::uint8_t ccom_test_link_bits(int channel, std::uint8_t mask);
  std::uint8_t status_bits(int channel);

  void ccom_miss_inc(int channel);
  void ccom_miss_reset(int channel);
  bool ccom_miss_over(int channel);
  void ccom_recovery_inc(int channel);
  void ccom_recovery_reset(int channel);
  bool ccom_recovery_over(int channel);

  std::uint8_t ccom_get_ip_set() const { return ip_set_.load(); }
  std::uint8_t configured_ip_set() const { return configured_ip_set_.load(); }
  void ccom_set_ip_set(int value);
  void ccom_next_ip_set(int channel);
  void ccom_reset_ip_set() { ip_set_.store(0); }

  // Alarm 0 for the far card of the channel; nothing for another role or channel.
  void ccom_link_alarm(AlarmSink& alarms, int role, int channel, int raise);

  // The summary status byte of every frame this daemon builds.
  static constexpr std::uint8_t summary_status() { return 0; }

  // Set and read the keep-alive counters directly (tests and the monitor thread's tick count).
  std::uint32_t keep_alive_sent(int channel);
  std::uint32_t keep_alive_mark(int channel);
  void set_keep_alive(int channel, std::uint32_t sent, std::uint32_t mark);

  // Per-channel flags of the link monitors.
  std::atomic<int> alarm_raised[2] = {0, 0};
  std::atomic<int> alarm_cleared[2] = {1, 1};

 private:
  CardLinkChannelState* channel_record(int channel);
  static std::size_t sent_field(int channel) { return channel == 0 ? kEth0KeepAliveSent : kEth1KeepAliveSent; }
  static std::size_t mark_field(int channel) { return channel == 0 ? kEth0KeepAliveMark : kEth1KeepAliveMark; }

  CardLinkChannelState local_;
  CardLinkChannelState channels_[2];
  CardLinkChannelState snapshot_;
  std::atomic<std::int32_t> recovery_[2] = {0, 0};
  std::atomic<std::uint8_t> ip_set_{1};
  std::atomic<std::uint8_t> configured_ip_set_{1};
};

// The far card's id that alarm 0 of a channel names; -1 for another role or channel.
int far_card(int role, int channel);

}  // namespace cardlink
