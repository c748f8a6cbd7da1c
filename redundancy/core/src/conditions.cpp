/*
 * Turns raised alarms into a bit mask and compares the two cards' masks to decide on a switchover.
 * convert_alarm_to_sw_bitmask builds the mask, check_fail_condition tells whether it holds a
 * failure, and check_sw_condition yields 0, 1 or 2, where 2 means that this card must give way.
 * ImcWatch supplies the hold-off counts for that decision, and Stability lets a decision through
 * only after masks and decision have repeated.
 */
#include "redundancy/conditions.h"

#include <cstdio>

#include "redundancy/hsbd.h"

namespace hsbd {
namespace {

struct AlarmBit {
  int id;
  unsigned bit;
};
// Alarms 0 and 7 depend on their instances (see convert_alarm_to_sw_bitmask).
constexpr std::array<AlarmBit, 12> kAlarmBits{{
    {9, 4},
    {16, 5},
    {19, 6},
    {31, 7},
    {53, 8},
    {56, 9},
    {58, 10},
    {64, 11},
    {73, 12},
    {74, 13},
    {76, 14},
    {77, 15},
}};

constexpr int kLinkAlarm = 0;  // only instance 0 counts
constexpr unsigned kLinkBit = 1;
constexpr int kPortAlarm = 7;
constexpr unsigned kPortOneDownBit = 2;
constexpr unsigned kPortBothDownBit = 3;

constexpr int kImcPresentHoldoff = 360;
constexpr int kImcAbsentHoldoff = 30;

// Id 19, for example, is bit 3 of byte 2.
bool summary_bit(const std::uint8_t* summary, int id) { return (summary[id / 8] >> (id % 8)) & 1; }

// The smallest priority among the bits 1 to 31 of the mask.
std::uint8_t best_priority(std::uint32_t mask) {
  std::uint8_t best = kNoPriority;
  // Bit 0 is skipped because unlisted alarms share it; a mask with nothing else yields
  // kNoPriority.
  for (unsigned bit = 1; bit < kBitPriority.size(); ++bit) {
    if ((mask >> bit) & 1 && kBitPriority[bit] < best) {
      best = kBitPriority[bit];
    }
  }
  return best;
}

}  // namespace

unsigned alarm_bit(int alarm_id) {
  for (const AlarmBit& a : kAlarmBits) {
    if (a.id == alarm_id) {
      return a.bit;
    }
  }
  return 0;
}

int convert_alarm_to_sw_bitmask(AlarmLib& alarms, const std::uint8_t* summary, std::uint32_t& mask, bool bonding) {
  mask = 0;
  for (int id = 0; id <= kLastAlarmId; ++id) {
    if (!summary_bit(summary, id)) {
      continue;
    }
    if (id == kLinkAlarm) {
      std::uint8_t raised = 0;
      // The summary has one bit per id whatever the instance, so the instance itself has to be
      // queried.
      if (alarms.query_event(kLinkAlarm, 0, &raised) != 0) {
        // The mask keeps the bits gathered so far, so a caller must check the result before using
        // it.
        return -1;
      }
      if (raised != 0) {
        mask |= 1u << kLinkBit;
      }
    } else if (id == kPortAlarm) {
      std::uint8_t raised0 = 0;
      std::uint8_t raised1 = 0;
      if (alarms.query_event(kPortAlarm, 0, &raised0) != 0 || alarms.query_event(kPortAlarm, 1, &raised1) != 0) {
        return -1;
      }
      if (raised0 != 0 && raised1 != 0) {
        mask |= 1u << kPortBothDownBit;
      } else if (!bonding) {
        mask |= 1u << kPortOneDownBit;
      }
    } else {
      mask |= 1u << alarm_bit(id);
    }
  }
  return 0;
}

int check_fail_condition(std::uint32_t mask) {
  for (unsigned bit = 1; bit < kBitPriority.size(); ++bit) {
    if ((mask >> bit) & 1 && kBitPriority[bit] == kFailurePriority) {
      return 1;
    }
  }
  return 0;
}

void ImcWatch::update(bool present_now) {
  if (present_now) {
    present = 1;
    absent_count = 0;
  } else if (present == 1) {
    // The increment further down runs in this same pass, so the first absent pass ends with a
    // count of 2 and the 29th reaches 30.
    absent_count = 1;
    present = 0;
    present_count = 0;
  }
  if (present == 1) {
    ++present_count;
  } else if (absent_count != 0) {
    // A card that was never present keeps absent_count at 0, which holds the decision at 0 for as
    // long as it stays away.
    ++absent_count;
  }
}

int check_sw_condition(const ImcWatch& imc, std::uint32_t own, std::uint32_t peer) {
  if (imc.present == 1 ? imc.present_count < kImcPresentHoldoff : imc.absent_count < kImcAbsentHoldoff) {
    return 0;
  }
  // Alarms raised on both cards cancel out. With own 0x40 and peer 0x100 the priorities are 48 and
  // 80; the smaller is worse, so the result is 2.
  const std::uint8_t own_best = best_priority(own & ~peer);
  const std::uint8_t peer_best = best_priority(peer & ~own);
  if (peer_best < own_best) {
    return 0;
  }
  return peer_best == own_best ? 1 : 2;
}

std::optional<std::uint8_t> Stability::apply(std::uint32_t own, std::uint32_t peer, int decision,
                                             std::uint8_t allow_now, bool debug) {
  bool stable = true;
  if (own != prev_own_ || !have_prev_) {
    if (have_prev_) {
      log_line("own_sw_bitmask: 0x%lx, prev: 0x%lx", static_cast<unsigned long>(own),
               static_cast<unsigned long>(prev_own_));
    }
    stable = false;
  }
  if (peer != prev_peer_ || !have_prev_) {
    if (have_prev_) {
      log_line("peer_sw_bitmask: 0x%lx, prev: 0x%lx", static_cast<unsigned long>(peer),
               static_cast<unsigned long>(prev_peer_));
    }
    stable = false;
  }
  // Stored even when unstable, so the next call compares with the latest masks.
  have_prev_ = true;
  prev_own_ = own;
  prev_peer_ = peer;
  if (!stable) {
    log_line("check_sw_condition, not stable");
    return std::nullopt;
  }
  if (decision != prev_decision_) {
    // A changed decision is only remembered here; it takes effect if the next stable call repeats
    // it.
    prev_decision_ = decision;
    return std::nullopt;
  }
  if (decision == 2 && allow_now != 2) {
    log_line("Must switchover: own mask: 0x%lx peer mask: 0x%lx", static_cast<unsigned long>(own),
             static_cast<unsigned long>(peer));
    if (debug) {
      std::printf("HSBD: Must switchover: own mask: 0x%lx peer mask: 0x%lx\n", static_cast<unsigned long>(own),
                  static_cast<unsigned long>(peer));
      std::fflush(stdout);
    }
  }
  return static_cast<std::uint8_t>(decision);
}

}  // namespace hsbd
