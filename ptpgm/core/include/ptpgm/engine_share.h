// What the engine control interface (api.h) and the engine environment (engine_env.h) both keep
// beyond the data sets: the port states, and whether the environment exists, the gate of the
// stack's tick, the corrections the Sync and Delay_Resp templates carry and the switch of the
// padded Sync. The control interface owns the share; the environment reads the corrections and
// the switch and opens and closes the tick gate around its own work.
#pragma once

#include <atomic>
#include <cstdint>

// Port states.
inline constexpr std::uint8_t PTP2_PORT_DISABLED = 3;
inline constexpr std::uint8_t PTP2_PORT_LISTENING = 4;
inline constexpr std::uint8_t PTP2_PORT_MASTER = 6;
inline constexpr std::uint8_t PTP2_PORT_PASSIVE = 7;

namespace ptpgm {

struct EngineShare {
  std::atomic<std::uint8_t> initialised{0};
  std::atomic<std::uint8_t> tickEnable{0};
  std::atomic<std::int32_t> delayRespCorrection{0};
  std::atomic<std::int32_t> syncCorrection{0};
  std::atomic<std::uint8_t> jumboPkt{0};
};

}  // namespace ptpgm
