// The SyncE daemon's view of clock quality: the system's own quality level from the timing
// engine's loop state and the configured output PQL value, the SSM code each port received,
// and the SSM code each port transmits.
//
// Quality has two forms: SSM codes (the 4-bit codes of ESMC, ITU-T G.781 option I or II) and
// PQL values (the card's packet quality levels 1-9 of the parameter database and the management
// requests). Both conversions are tables below, which the code and its tests walk.
//
// Every byte here is read by the timer, receiver and management threads; the port settings and
// the recomputation change under ssmLock, the received and transmitted codes are single bytes
// written without it. Each field is atomic so that these unlocked reads are well defined.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "synce/esmc_timer.h"

namespace synce {

using Byte = std::atomic<std::uint8_t>;

inline constexpr std::uint8_t kSsmNone = 255;    // nothing received
inline constexpr std::uint8_t kSsmDnu = 15;      // QL-DNU (option I) / QL-DUS (option II)
inline constexpr std::uint8_t kPqlUnknown = 15;  // the PQL of a code the option does not know
inline constexpr std::uint8_t kSfpOptical = 2;
inline constexpr std::uint8_t kAllPorts = 255;
inline constexpr int kPortCount = 2;
inline constexpr std::uint32_t kRxTimeoutPeriods = 10;

// Timing-engine loop states (parameter 2025, request 8).
enum LoopState : std::uint8_t {
  kWarmup = 1,
  kFreerun = 2,
  kFastTrack = 3,
  kNormal = 4,
  kHoldover = 5,
  kBridge = 6,
  kFail = 7,
  kDisabled = 8,
  kExHoldover = 9,
};

// One packet port (0 = eth2, 1 = eth3; both bond0 when bonded).
struct SsmPortRecord {
  Byte esmcEnabled{0};  // ESMC on the port
  Byte qlState{0};      // the port transmits a chosen quality level; off: DNU
  Byte qlMode{0};       // received codes are taken; off: stored as 255
  Byte rxSsm{kSsmNone};
  Byte txSsm{0};
  Byte sfpType{0};  // 0 unknown, 1 electrical, 2 optical
  std::array<std::uint8_t, 6> mac{};
  std::string ifaceName;
  EsmcTimer rxTimer;
};

struct QualityState {
  Byte ssmOption{1};  // 1 option I; any other value option II
  Byte systemSsm{15};
  Byte lastSystemSsm{254};
  Byte pqlSsm{15};
  Byte pqlValue{9};
  Byte dnuSsm{kSsmDnu};
  Byte systemMode{0};
  Byte oscType{0};
  Byte timeSource{0};
  std::array<SsmPortRecord, kPortCount> ports;
};

// ---- the conversion tables ----------------------------------------------------------------------

// PQL value to SSM code: row pql (0-8), the two options' codes; 9 and above give kSsmDnu.
struct PqlRow {
  std::uint8_t optionI;
  std::uint8_t optionII;
};
// clang-format off
inline constexpr std::array<PqlRow, 9> kPqlToSsm = {{
    {15, 15},  // 0
    {2, 1},    // 1  QL-PRC / QL-PRS
    {0, 0},    // 2  QL-STU
    {4, 7},    // 3  QL-SSU-A / QL-ST2
    {4, 7},    // 4
    {4, 4},    // 5  QL-SSU-A / QL-TNC
    {8, 13},   // 6  QL-SSU-B / QL-ST3E
    {11, 10},  // 7  QL-SEC / QL-ST3
    {15, 12},  // 8  QL-DNU / QL-SMC
}};
// clang-format on

// SSM code to PQL value; a code without a row (255 included) gives kPqlUnknown. kOscDependent marks the one level whose
// PQL depends on the oscillator: 3 with oscillator type 2, else 4.
inline constexpr std::uint8_t kOscDependent = 0;
struct SsmRow {
  std::uint8_t ssm;
  std::uint8_t optionI;
  std::uint8_t optionII;
};
// clang-format off
inline constexpr std::array<SsmRow, 11> kSsmToPql = {{
    {2, 1, 15},
    {1, 15, 1},
    {0, 2, 2},
    {4, kOscDependent, 5},
    {7, 15, kOscDependent},
    {8, 6, 15},
    {13, 15, 6},
    {11, 7, 15},
    {10, 15, 7},
    {12, 15, 8},
    {15, 9, 9},
}};
// clang-format on

// ---- operations ----------------------------------------------------------------------------------

std::uint8_t pqlToSsm(std::uint8_t option, std::uint8_t pql);
std::uint8_t ssmToPql(std::uint8_t option, std::uint8_t oscType, std::uint8_t ssm);
// The system's SSM code for a loop state; a state outside 1-9 or Fail/Disabled gives 15 and
// sets *unknown (when given) for the states the table does not name.
std::uint8_t loopStateSsm(std::uint8_t option, std::uint8_t loopState, std::uint8_t pqlSsm, bool* unknown = nullptr);

void setPqlValue(QualityState& q, std::uint8_t pql);
// Chooses what a port transmits (port 0, 1, or 255 for both); 0, or -1 for another port.
int selectTxQl(QualityState& q, int port);
// In Normal or Bridge the configured PQL value, otherwise the PQL of the system SSM.
std::uint8_t getSystemPql(const QualityState& q);
struct QlPair {
  std::uint8_t pql;
  std::uint8_t ssm;
};
// (PQL of rxSsm, rxSsm); (15, 255) and -1 for a port other than 0 or 1.
int getPortRxQl(const QualityState& q, int port, QlPair& out);
// (PQL, SSM) of what the port effectively sends; (15, 255) and -1 for another port.
int getPortTxQl(const QualityState& q, int port, QlPair& out);
void setSsmOption(QualityState& q, std::uint8_t option);

// The receive side: an accepted ESMC's SSM byte (0 or -1 for another port), and the
// once-a-period receive time-out of both ports. debugMode prints the receive trace.
int esmcSsmReceived(QualityState& q, int port, std::uint8_t ssm, bool debugMode);
void esmcRxTimeoutTick(QualityState& q);

}  // namespace synce
