// Keeping the two I/O cards compatible and their configurations in step, telling the management
// card this card's state, and keeping the timing engine's copy of the engine rows equal to the
// database.
//
// The packets (ParamPacket, route 2) go through the card-communication daemon; nothing waits for
// the far card except get_param_from_peer, whose answer comes back on the reply socket
// "/tmp/.paramd_r". The four once-a-second steps run in the supervision loop, in the order
// compatibility, announcements, comparison (standby card), engine check (active card).
//
// Alarms: 46 (the peer card is incompatible) and 76 (the active peer sends no configuration CRC),
// instance 0, value 0. A raise or clear counts as done only when the alarm library answers 0;
// otherwise it is tried again the next second.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/env.h"
#include "paramdb/packet.h"

namespace paramdb {

inline constexpr std::uint32_t kAlarmPeerIncompatible = 46;
inline constexpr std::uint32_t kAlarmNoPeerCrc = 76;
inline constexpr std::int32_t kPeerCompatWaitStart = 360;
inline constexpr std::uint16_t kStateSyncId = 1085;  // Istate State Sync
inline constexpr std::uint16_t kImcSavedId = 117;    // told "1" after each timed save

// Out text of get_param_from_peer: a value of at most 496 bytes and its NUL.
using PeerValueText = std::array<char, kParamValueMax + 1>;

// SET_PARAM to the management card's daemon id 3 (no presence test). Always 0.
int send_set_to_imc(const ParamdEnv& env, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                    std::string_view text);
// NOTIFY 1084 with own_config_crc to the peer (when reachable).
void notify_peer_config_crc(Database& db, const ParamdEnv& env);
// NOTIFY 1087 with the compatibility level to the peer (when reachable).
void notify_peer_compat(Database& db, const ParamdEnv& env);
// NOTIFY 1 with the compatibility level to the management card (when present).
void notify_imc_compat(Database& db, const ParamdEnv& env);

// GET_PARAM to daemon id 3 of the card, the answer read from the reply socket: 0 with the value
// text in out, or -1 (reply socket closed, card link refused, no matching answer within 500
// polls 10 ms apart, or an answer without a value). Only answers from the card-link peer count.
// Holds sock_r throughout.
int get_param_from_peer(Database& db, const ParamdEnv& env, std::uint8_t card, std::uint16_t id, std::uint16_t ind1,
                        std::uint16_t ind2, std::uint16_t ind3, PeerValueText& out);

// Sets every element of the engine row at position (id - 2000) whose engine copy differs from
// the database. The result of the last engine call: 0 or more done, negative failed (a failed
// read ends the check at once). 0 for a row without an engine id or without elements.
int check_rte_param(Database& db, const ParamdEnv& env, int position, const ParamDescriptor& row);

// The once-a-second steps and what they remember.
class PeerSync {
 public:
  // Pulls the whole configuration from the peer card (the restore from the peer): 0 on success.
  using PullFn = std::function<int()>;

  struct Counters {
    std::int32_t compat_error_count = 0;
    bool compat_alarm_raised = false;
    std::int32_t crc_diff_count = 0;
    std::int32_t crc_same_count = 0;
    std::int32_t crc_missing_count = 0;
    bool crc_alarm_raised = false;
    bool config_pulled_once = false;
    std::int32_t config_pull_count = 0;
    std::uint16_t engine_check_pos = 0;
  };

  // env: the card link, the engine and the alarms; it outlives the steps.
  // db: the database the steps read and write; it outlives the steps.
  PeerSync(Database& db, const ParamdEnv& env, PullFn pull = {}) : db_(db), env_(env), pull_(std::move(pull)) {}

  // Announces the level to the peer and follows the peer's announcements (alarm 46).
  void compatibility_step();
  // By role: compatibility to the management card; the active card's CRC to the peer.
  void announcements_step();
  // Standby card on a quiet database: compares the CRCs, may pull the configuration (alarm 76).
  void comparison_step();
  // Active card on a quiet database: one engine row per call.
  void engine_check_step();

  const Counters& counters() const { return c_; }

 private:
  // Raise or clear an alarm when its flag says otherwise; the flag follows a reported call.
  void set_alarm(std::uint32_t id, bool raise, bool& raised);
  int pull();

  Database& db_;
  const ParamdEnv& env_;
  PullFn pull_;
  Counters c_;
};

// Istate State Sync (row 1085): read and write of its one byte.
std::uint8_t state_sync(Database& db);
void set_state_sync(Database& db, std::uint8_t v);

}  // namespace paramdb
