// Layout of the redundancy daemon's shared status block (SysV shared memory, key 12345, 108
// bytes). Single bytes are stored as they are; 32-bit fields are big-endian at their offsets.
// Bytes 0 to 12 are requests and settings written by the clients; the rest is the daemon's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korv::hsbd {

inline constexpr int kBlockKey = 12345;
inline constexpr std::size_t kBlockSize = 108;

// Client requests and settings (one byte each).
inline constexpr std::size_t kManualSwitchover = 0;
inline constexpr std::size_t kPtpStateReady = 1;  // + port (0 eth2, 1 eth3)
inline constexpr std::size_t kGratuitousArp = 3;  // 1 bond0, 2 eth2, 3 eth3
inline constexpr std::size_t kPtpUp = 4;          // + port
inline constexpr std::size_t kCardDisable = 6;    // 2 disabled, 0 enabled
inline constexpr std::size_t kPacketService = 7;  // + port
inline constexpr std::size_t kRedundancy = 9;
inline constexpr std::size_t kBonding = 10;
inline constexpr std::size_t kInterfaceEnable = 11;  // + port

// The daemon's state.
inline constexpr std::size_t kState = 13;         // byte, 0 to 8
inline constexpr std::size_t kXferState = 14;     // byte, step 0 to 5 of the PTP state transfer
inline constexpr std::size_t kTimeValid = 16;     // 32-bit
inline constexpr std::size_t kLoopState = 20;     // 32-bit
inline constexpr std::size_t kDatabaseSync = 24;  // 32-bit
inline constexpr std::size_t kReady = 28;
inline constexpr std::size_t kFailed = 29;
inline constexpr std::size_t kPeerExists = 30;
inline constexpr std::size_t kPeerDisabled = 31;
inline constexpr std::size_t kPeerReady = 32;
inline constexpr std::size_t kOwnAlarmMask = 36;   // 32-bit
inline constexpr std::size_t kPeerAlarmMask = 40;  // 32-bit
inline constexpr std::size_t kSwitchoverAllowed = 44;
inline constexpr std::size_t kRubidiumCard = 45;
inline constexpr std::size_t kOwnRubidiumRequest = 46;
inline constexpr std::size_t kPeerRubidiumRequest = 47;
// Fifteen 32-bit counters: automatic, manual and rubidium switchovers, heartbeat messages,
// missed heartbeats, then per PTP port 0 and 1: transfer requests, transfers done, transfers
// failed, transfers received, transfers acquired.
inline constexpr std::size_t kCounters = 48;
inline constexpr std::size_t kCounterCount = 15;
inline constexpr std::size_t kAutoSwitchCount = kCounters + 0;
inline constexpr std::size_t kManualSwitchCount = kCounters + 4;
inline constexpr std::size_t kRubidiumSwitchCount = kCounters + 8;
inline constexpr std::size_t kHeartbeatCount = kCounters + 12;
inline constexpr std::size_t kHeartbeatMissed = kCounters + 16;
// Per PTP port: + 4 * port.
inline constexpr std::size_t kXferRequests = kCounters + 20;
inline constexpr std::size_t kXferDone = kCounters + 28;
inline constexpr std::size_t kXferFailed = kCounters + 36;
inline constexpr std::size_t kXferReceived = kCounters + 44;
inline constexpr std::size_t kXferAcquired = kCounters + 52;

// Access to one field of the block. Processes share it without a lock: every byte is read and
// written on its own, atomically, and a 32-bit field as its four bytes, most significant first.
inline std::uint8_t load_byte(const std::uint8_t* block, std::size_t off) {
  return __atomic_load_n(block + off, __ATOMIC_SEQ_CST);
}
inline void store_byte(std::uint8_t* block, std::size_t off, std::uint8_t v) {
  __atomic_store_n(block + off, v, __ATOMIC_SEQ_CST);
}
inline std::uint32_t load_word(const std::uint8_t* block, std::size_t off) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | load_byte(block, off + i);
  }
  return v;
}
inline void store_word(std::uint8_t* block, std::size_t off, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    store_byte(block, off + i, static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  }
}

}  // namespace korv::hsbd
