// The running redundancy daemon: its environment, the status block and the values its threads
// share. One object per daemon, created by main (or a test) and handed to every module.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "redundancy/block.h"
#include "redundancy/conditions.h"
#include "redundancy/env.h"

namespace hsbd {

// Card status word bits (FPGA request 5).
inline constexpr std::uint32_t kActive = 0x8;
inline constexpr std::uint32_t kHardwareFault = 0x40;
inline constexpr std::uint32_t kPeerPresent = 0x80;
inline constexpr std::uint32_t kPeerReadyBit = 0x100;
inline constexpr std::uint32_t kSlotIoc2 = 0x200;
inline constexpr std::uint32_t kRubidium = 0x8000;
inline constexpr std::uint32_t kImcAbsent = 0x10000000;
// Time status word (request 18).
inline constexpr std::uint32_t kTimeValidBit = 0x4;

// FPGA requests of the redundancy logic.
enum FpgaRequest : unsigned {
  kReqStatus = 5,
  kReqHealthy = 6,
  kReqReady = 7,
  kReqSwitchover = 8,
  kReqActiveLed = 15,
  kReqTimeStatus = 18,
};

// The redundancy daemon's id at the card-communication daemon.
inline constexpr std::uint8_t kHsbdDaemonId = 4;
inline constexpr const char* kSocketPath = "/tmp/.hsbd";
inline constexpr const char* kDebugEnablePath = "/tmp/hsbd_debug_enable";
// Packet ports and their interfaces.
inline constexpr const char* kPortIfname[2] = {"eth2", "eth3"};

class Hsbd {
 public:
  Hsbd(HsbdEnv& env, std::uint8_t* block, bool debug = false) : env(env), block(block), debug(debug) {}
  Hsbd(const Hsbd&) = delete;
  Hsbd& operator=(const Hsbd&) = delete;

  HsbdEnv& env;
  StatusBlock block;
  const bool debug;

  // Set once at start from the status word.
  int own_slot = 0;
  int peer_slot = 1;
  std::uint8_t peer_card() const { return static_cast<std::uint8_t>(peer_slot + 1); }

  // Written by the monitor, read by the server's decision.
  ImcWatch imc;
  // The redundancy value the monitor last acted upon (set at start).
  std::uint8_t last_redundancy = 1;
  // Written by the state machine, read by the PTP transfer: a role push is still pending.
  std::atomic<int> push_pending{0};
  // Written by the server, read by the PTP transfer: per port a reply arrived, and its result.
  std::array<std::atomic<std::uint8_t>, 2> reply_received{};
  std::array<std::atomic<std::uint8_t>, 2> reply_result{};

  // The threads' loops end once this is set (tests; the card's daemon runs until killed).
  std::atomic<bool> stopping{false};

  // FPGA requests with a 32-bit argument, and the status word.
  int fpga_word(unsigned req, std::uint32_t v);
  bool status_word(std::uint32_t& out);
  // The card index of the configuration: 0 when redundancy is on, else the own slot.
  int config_card() const { return block.byte(kRedundancy) != 0 ? 0 : own_slot; }
  // set_port_tx_enable: transmission of both packet ports on or off; 0, or -1.
  int set_port_tx_enable(std::uint32_t on);
  // One parameter read as a decimal integer; false when the read failed.
  bool read_param(int id, int ind1, int ind2, int ind3, std::int64_t& out);
  // Reads a parameter into a byte (32-bit word) field, logging `failure` when the read fails.
  void read_param_byte(int id, int ind1, int ind2, std::size_t field, const char* failure);
  void read_param_word(int id, int ind1, int ind2, std::size_t field, const char* failure);
  // Debug-mode print (-d) on standard output.
  void debug_print(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
};

// Log line of the daemon (LOG_LOCAL4 | LOG_DEBUG).
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hsbd
