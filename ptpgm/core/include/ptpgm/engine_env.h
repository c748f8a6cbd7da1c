// The engine environment (ENV): the grandmaster's protocol engine as one object, its data sets
// and unicast port, fed by the event queue and run only by the dispatcher thread. Created by
// PTP2_Api_start during start-up and destroyed by the dispatcher at shutdown.
#pragma once

#include <atomic>
#include <cstdint>

#include "ptpengine/sources.h"
#include "ptpgm/engine_share.h"
#include "ptpstack/data_sets.h"
#include "ptpstack/env_queue.h"

struct PTP2_UnicastPort_T;
struct PTP2_ApiState;

namespace ptpgm {
struct GmEnv;
class EngineModules;
}  // namespace ptpgm

// Event types of the queue.
enum : std::uint32_t {
  PTP2_EV_FRAME = 0,
  PTP2_EV_TICK = 1,
  PTP2_EV_COMMAND = 2,
  PTP2_EV_AUTO_NEGOTIATION = 4,
  PTP2_EV_PRIORITY1 = 7,
  PTP2_EV_PRIORITY2 = 8,
  PTP2_EV_REFRESH_TIME_PROPERTIES = 9,
  PTP2_EV_REFRESH_DATA_SETS = 10,
  PTP2_EV_REFRESH_DSCP = 11,
  PTP2_EV_REFRESH_TEMPLATES = 12,
  PTP2_EV_ACTIVE_ENGINE = 13,
  PTP2_EV_RESTORE_STATE = 14,
  PTP2_EV_SAVE_STATE = 15,
  PTP2_EV_DITHERING = 16,
  PTP2_EV_TWO_STEP = 17,
  PTP2_EV_INTERVAL_ANNOUNCE = 18,
  PTP2_EV_INTERVAL_SYNC = 19,
  PTP2_EV_INTERVAL_DELAY_RESP = 20,
  PTP2_EV_DURATION_ANNOUNCE = 21,
  PTP2_EV_DURATION_SYNC = 22,
  PTP2_EV_DURATION_DELAY_RESP = 23,
  PTP2_EV_MAX_CLIENTS = 24,
  PTP2_EV_MAX_PACKETS = 25,
  PTP2_EV_CLIENT_LIST = 26,
  PTP2_EV_CLIENT_MAC = 27,
  PTP2_EV_ANNOUNCE_TIMEOUT = 28,
  PTP2_EV_DOMAIN = 29,
  PTP2_EV_TRANSPORT_MODE = 36,
  PTP2_EV_RESET_NVM = 37,
  PTP2_EV_SAVE_NVM = 38,
  PTP2_EV_UNICAST_FRAME = 42,
  PTP2_EV_UNICAST_ENABLE = 43,
  PTP2_EV_ACC_MASTER_TABLE = 47,
  PTP2_EV_MGMT_REQUEST = 48,
  PTP2_EV_SLAVE_RESET = 49,
  PTP2_EV_SLAVE_UPGRADE = 50,
  PTP2_EV_MGMT_ADDR_MODE = 51,
};

// Debug word of the environment's own lines (information, category "general information and
// ENV").
inline constexpr std::uint32_t PTP2_ENV_DEBUG_WORD = 0x40000020;

struct PTP2_Env_T {
  PTP2_CurrentDS_T currentDs;
  PTP2_DefaultDS_T defaultDs;  // with the engine settings (limits, counts, negotiation)
  PTP2_TimePropertiesDS_T timePropertiesDs;
  PTP2_ParentDS_T parentDs;
  std::uint16_t reinitPortNumber;
  std::uint8_t reinitRequest;
  std::uint8_t mgmtAddrMode;  // 0 unicast, 1 multicast
  PTP2_UnicastPort_T* unicastPort;
  // Once-a-second gate of the tick event; the timer thread reads the last second to sleep until
  // the next.
  std::uint32_t ticksPerSecond;
  std::atomic<std::uint32_t> lastSecondTicks;
  PTP2_EnvQueue queue;
  // Links: the control interface's state (for the modules that call it) and what it shares
  // with this environment, the daemon's dependencies, the engine's modules.
  PTP2_ApiState* api;
  ptpgm::EngineShare* share;
  ptpgm::GmEnv* deps;
  ptpgm::EngineModules* modules;
};

// Creation: the debug mask, the clock interface, the queue, the data sets, the unicast port, the
// stack's threads. env->api, env->share, env->deps and env->modules are set by the caller
// beforehand.
void PTP2_Env_T_init(PTP2_Env_T* env);
// One drain of the queue, then the re-initialisation when requested.
void PTP2_Env_T_processEvents(PTP2_Env_T* env);
void PTP2_Env_T_reinit(PTP2_Env_T* env);
void PTP2_Env_T_destroy(PTP2_Env_T* env);
void PTP2_Env_T_resetNvm(PTP2_Env_T* env);
void PTP2_Env_T_saveNvm(PTP2_Env_T* env);

// Whether the event table has a handler for the type (0-51; the others print and are dropped).
bool PTP2_Env_T_isEventDefined(std::uint32_t type);
// Runs the handler of one event (the table of the event loop).
void PTP2_Env_T_handleEvent(PTP2_Env_T* env, PTP2_EnvEvent_T* event);
// The once-a-second gate of the tick event: whether a tick handled at clock-tick count `now`
// runs the unicast port's tick (a second of ticks since the last one, or the counter went
// backwards). Any thread may ask.
bool PTP2_Env_T_isSecondDue(const PTP2_Env_T* env, std::uint32_t now);

namespace ptpgm {

// The daemon's values the templates carry, as the environment holds them: its priorities and
// domain (none while the environment does not exist) and the corrections.
ptpengine::TemplateDaemonValues templateValues(const PTP2_Env_T& env);

}  // namespace ptpgm
