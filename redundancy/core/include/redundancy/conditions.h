// The switch-condition mask and the decisions taken from it.
//
// Each raised alarm id sets one bit of a 32-bit mask; each bit has a priority, a smaller number
// being more severe, and bits of priority 16 are failures of the card. Comparing the bits that
// only one card has gives the switchover decision: 0 stay (the peer is worse), 1 no preference,
// 2 this card must hand activity over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "redundancy/env.h"

namespace hsbd {

inline constexpr std::uint8_t kFailurePriority = 16;
inline constexpr std::uint8_t kNoPriority = 240;
inline constexpr int kLastAlarmId = 104;
inline constexpr int kSummaryBytes = 14;

// Priority of each mask bit 0 to 15 (bits 16 to 31 are never set).
inline constexpr std::array<std::uint8_t, 16> kBitPriority{240, 96, 160, 144, 16, 16, 48, 16,
                                                           80,  16, 80,  128, 32, 16, 96, 48};

// The bit of an alarm id other than 0 and 7 (which depend on their instances); 0 when unlisted.
unsigned alarm_bit(int alarm_id);

// Builds the mask from a 14-byte alarm summary: 0, or -1 when an alarm query failed (mask then
// holds what was built so far).
int convert_alarm_to_sw_bitmask(AlarmLib& alarms, const std::uint8_t* summary, std::uint32_t& mask, bool bonding);

// 1 when a bit 1 to 31 of the mask is a failure, else 0.
int check_fail_condition(std::uint32_t mask);

// The management card as the monitor follows it; read by the decision for its hold-off.
struct ImcWatch {
  int present = 0;        // seen present at the last status read
  int present_count = 0;  // passes seen present since start or since it came back
  int absent_count = 0;   // passes since it went away (0: absent since start, or present)

  void update(bool present_now);
};

// The decision for the own and the peer mask, after the management card's hold-off.
int check_sw_condition(const ImcWatch& imc, std::uint32_t own, std::uint32_t peer);

// The stability rule: a decision reaches allow_switch only when the same masks were seen at two
// heartbeats in a row and the same decision came from two stable heartbeats in a row.
class Stability {
 public:
  // Given the decision for the masks of this heartbeat and the current allow_switch: the new
  // allow_switch when it is to be written. Logs the changes; `debug` also prints the order.
  std::optional<std::uint8_t> apply(std::uint32_t own, std::uint32_t peer, int decision, std::uint8_t allow_now,
                                    bool debug);

 private:
  bool have_prev_ = false;
  std::uint32_t prev_own_ = 0;
  std::uint32_t prev_peer_ = 0;
  int prev_decision_ = 1;
};

}  // namespace hsbd
