/*
 * Keeps two redundant cards agreed on software level and configuration, and the timing engine
 * agreed with the database. compatibility_step announces this card's level and judges the peer's,
 * announcements_step sends the active card's configuration CRC, and comparison_step counts how the
 * received CRC compares and pulls the peer's configuration when needed. The steps meet in
 * db_.state, which holds the peer's level, wait and CRC, and in the counters c_; comparison_step
 * relies on the wait and error count that compatibility_step leaves. Limits count calls, not time.
 * Packets leave through env.io.forward_ack, and the answer to a GET comes back as a separate
 * connection on the reply socket.
 */
#include "paramdb/peer_sync_steps.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "paramdb/archive.h"
#include "paramdb/daemon_state.h"
#include "paramdb/peer_sync.h"
#include "paramdb/server.h"
#include "paramdb/supervision_services.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace paramdb {

namespace {

// Card numbers on the link: 0 here, and slot + 1 for the two cards of the pair, as peer_card
// computes.
constexpr std::uint8_t kCardImc = 0;
constexpr std::uint8_t kDaemonParamd = 3;
// 500 polls with a 10 ms sleep give an answer about 5 s to arrive, plus whatever the reads
// themselves take.
constexpr int kReplyPolls = 500;
constexpr int kReplyPollMs = 10;
// Bounds every index into rte_param_map and the engine table, so neither may have fewer entries
// than this.
constexpr int kEngineRowCount = 39;
// Sleep after each element compared: a row of 6 x 4 elements takes at least 24 x 100 ms = 2.4 s.
constexpr int kEnginePaceMs = 100;
constexpr int kSameCrcLog = 12;
constexpr std::int32_t kCompatErrorMax = 30;
// Steps without a usable CRC from an active peer; on this card in standby only a CRC of full
// length sets the count back.
constexpr std::int32_t kCrcMissingMax = 90;
// Differing CRCs needed before the first pull; after one pull, successful or not, the later limit
// holds.
constexpr std::int32_t kPullLimitFirst = 30;
constexpr std::int32_t kPullLimitLater = 90;

bool file_exists(const char* card_path) {
  struct stat st {};
  return ::stat(plat::card_path(card_path).c_str(), &st) == 0;
}

// Tested on each call, so creating or removing the file switches the traces while the daemon runs.
bool istate_debug_enabled() { return file_exists(kIstateDebugFile); }

// Sends without reporting back: a packet that cannot be encoded is dropped, and both the link's
// return value and its result byte are ignored.
void forward(const ParamdEnv& env, std::uint8_t card, const ParamPacket& pkt) {
  std::array<std::uint8_t, kParamPacketMax> buf{};
  const std::size_t n = encode_param_packet(pkt, buf);
  if (n == 0) {
    return;
  }
  std::uint8_t result = 0;
  (void)env.io.forward_ack(card, kDaemonParamd, buf.data(), static_cast<int>(n), &result);
}

std::uint8_t peer_card(Database& db) { return static_cast<std::uint8_t>(db.state.peer_slot.load() + 1); }

// Drops the packet silently when the peer is not reachable, so callers need no test of their own.
void send_to_peer(Database& db, const ParamdEnv& env, const ParamPacket& pkt) {
  if (peer_reachable(db)) {
    forward(env, peer_card(db), pkt);
  }
}

// The status word read afresh; false when the FPGA does not answer.
bool read_status(Database& db, std::uint32_t& status) {
  const int fd = db.state.fpga_fd.load();
  return fd >= 0 && plat::fpga::request(fd, plat::fpga::kStatusWord, &status) == 0;
}

// The database value of an engine row element, by the row's element type.
std::uint32_t engine_row_value(Database& db, const ParamDescriptor& row, std::uint16_t ind1, std::uint16_t ind2) {
  const void* p = param_element(db, row, ind1, ind2, 0);
  if (p == nullptr) {
    return 0;
  }
  switch (row.type) {
    case ISTATE_PARAM_UINT8:
      return *static_cast<const std::uint8_t*>(p);
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
      // Signed values are compared and sent as their bit pattern: -1 becomes 0xFFFFFFFF.
      return *static_cast<const std::uint32_t*>(p);
    default:
      // Types not named above are read as two unsigned bytes; a row with another element width
      // needs its own case.
      return *static_cast<const std::uint16_t*>(p);
  }
}

int engine_get(Database& db, const ParamdEnv& env, std::int16_t id, std::int16_t i1, std::int16_t i2,
               std::uint32_t& value) {
  // Held for one engine call only, so other users of the mutex get their turn between the elements
  // of a row.
  std::lock_guard<std::mutex> lock(db.state.rcom_mutex);
  return env.io.rte_get(id, i1, i2, &value);
}

int engine_set(Database& db, const ParamdEnv& env, std::int16_t id, std::int16_t i1, std::int16_t i2,
               std::uint32_t value) {
  std::lock_guard<std::mutex> lock(db.state.rcom_mutex);
  return env.io.rte_set(id, i1, i2, value);
}

}  // namespace

// A missing row reads as 0, the same as not yet in sync.
std::uint8_t state_sync(Database& db) {
  const std::uint8_t* v = param_element_as<std::uint8_t>(db, kStateSyncId);
  return v != nullptr ? *v : 0;
}

void set_state_sync(Database& db, std::uint8_t v) {
  std::uint8_t* p = param_element_as<std::uint8_t>(db, kStateSyncId);
  if (p != nullptr) {
    *p = v;
  }
}

// Returns 0 whether or not the packet was built or delivered, and does not test for the card's
// presence as notify_imc_compat does.
int send_set_to_imc(const ParamdEnv& env, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                    std::string_view text) {
  ParamPacket pkt;
  if (make_param_request(pkt, SET_PARAM, id, ind1, ind2, ind3, text)) {
    pkt.route = kRouteIoc;
    forward(env, kCardImc, pkt);
  }
  return 0;
}

void notify_peer_config_crc(Database& db, const ParamdEnv& env) {
  send_to_peer(db, env, make_notify_config_crc(db.state.own_config_crc.get()));
}

void notify_peer_compat(Database& db, const ParamdEnv& env) {
  send_to_peer(db, env, make_notify_compat(kNotifyCompatId, PARAM_COMPAT_LEVEL));
}

void notify_imc_compat(Database& db, const ParamdEnv& env) {
  std::uint32_t status = 0;
  // A status word that cannot be read counts like an absent card: nothing is sent.
  if (read_status(db, status) && (status & plat::fpga::kStatusImcAbsent) == 0) {
    forward(env, kCardImc, make_notify_compat(kNotifyImcCompatId, PARAM_COMPAT_LEVEL));
  }
}

// Returns 0 with the value as NUL-terminated text in out, or -1 with out untouched. The
// acknowledgement of the request only shows that it was taken; the value itself is then polled for
// on the reply socket.
int get_param_from_peer(Database& db, const ParamdEnv& env, std::uint8_t card, std::uint16_t id, std::uint16_t ind1,
                        std::uint16_t ind2, std::uint16_t ind3, PeerValueText& out) {
  DaemonState& st = db.state;
  const int reply_fd = st.reply_sock_fd.load();
  if (reply_fd <= 0) {
    return -1;
  }
  const bool debug_file = istate_debug_enabled();
  if (debug_file) {
    plat::log_msg(plat::kLogLocal4Debug, "get_param_from_peer: id= %d", id);
  }
  // Held for the whole exchange: two callers polling the same socket would take and drop each
  // other's answers.
  std::lock_guard<std::mutex> lock(st.sock_r);

  ParamPacket request;
  make_param_request(request, GET_PARAM, id, ind1, ind2, ind3);
  request.route = kRouteIoc;
  request.sender_slot = st.own_slot.load();
  std::array<std::uint8_t, kParamPacketMax> buf{};
  const std::size_t n = encode_param_packet(request, buf);
  // Starts as a refusal, so a link call that returns 0 without filling in the result still counts
  // as failed.
  std::uint8_t result = 0xFF;
  if (env.io.forward_ack(card, kDaemonParamd, buf.data(), static_cast<int>(n), &result) != 0 || result != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "get_param_from_peer: id= %d ccom failed", id);
    return -1;
  }

  plat::sleep_ms(kReplyPollMs);
  ParamPacket reply;
  bool answered = false;
  // Each attempt accepts at most one connection, and one that is refused, unreadable or meant for
  // another request uses up its attempt.
  for (int attempt = 1; attempt <= kReplyPolls && !answered; ++attempt) {
    plat::UniqueFd conn(::accept4(reply_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      plat::sleep_ms(kReplyPollMs);
      continue;
    }
    // Only the card-communication daemon delivers answers of other cards.
    if (!is_card_link_peer(conn.get(), env.server.card_link_peer_check)) {
      plat::sleep_ms(kReplyPollMs);
      continue;
    }
    std::array<std::uint8_t, kParamPacketMax> in{};
    const ssize_t got = plat::recv_some(conn.get(), in, plat::scaled_ms(1000));
    conn.reset();
    ParamPacket pkt;
    // The length is tested first, so a negative result is never cast to a size.
    if (got <= 0 || decode_param_packet(std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(got)), pkt) !=
                        ParamDecode::kOk) {
      plat::sleep_ms(kReplyPollMs);
      continue;
    }
    // Command, id and all three indices must match; a late answer to an earlier, different request
    // is passed over and polling goes on.
    if (pkt.command == GET_PARAM_RESP && pkt.id == id && pkt.ind1 == ind1 && pkt.ind2 == ind2 && pkt.ind3 == ind3) {
      if (st.debug_mode.load()) {
        std::printf("get_param_from_peer: id= %d; received response (%dms)\n", id, attempt * kReplyPollMs);
      }
      reply = pkt;
      answered = true;
      break;
    }
    if (st.debug_mode.load()) {
      std::printf("get_param_from_peer: ask id %d ind1 %d; got id %d ind1 %d\n", id, ind1, pkt.id, pkt.ind1);
    }
    plat::sleep_ms(kReplyPollMs);
  }
  if (!answered) {
    plat::log_msg(plat::kLogLocal4Debug, "get_param_from_peer: id= %d no response", id);
    return -1;
  }
  // A matching answer without a value ends the wait at once as a failure.
  if (reply.value_len == 0) {
    plat::log_msg(plat::kLogLocal4Debug, "get_param_from_peer: id= %d packet error", id);
    return -1;
  }
  std::memcpy(out.data(), reply.value.data(), reply.value_len);
  out[reply.value_len] = '\0';
  if (debug_file) {
    plat::log_msg(plat::kLogLocal4Debug, "get_param_from_peer: id= %d successful", id);
  }
  return 0;
}

// The database is the master: an element that differs is overwritten in the engine, so with 5 in
// the database and 7 in the engine, 5 is written. A position out of range counts as passed, and a
// failed read ends the check with its negative code.
int check_rte_param(Database& db, const ParamdEnv& env, int position, const ParamDescriptor& row) {
  if (position < 0 || position >= kEngineRowCount) {
    return 0;
  }
  const std::uint16_t engine_id = rte_param_map[position];
  // Id 0 marks a row without an engine counterpart; returning 0 lets engine_check_step move past
  // it.
  if (engine_id == 0) {
    return 0;
  }
  const bool debug = db.state.debug_mode.load();
  const auto id = static_cast<std::int16_t>(engine_id);
  int result = 0;
  for (std::uint16_t i1 = 0; i1 < row.ind1_count; ++i1) {
    for (std::uint16_t i2 = 0; i2 < row.ind2_count; ++i2) {
      std::uint32_t engine_value = 0;
      result = engine_get(db, env, id, static_cast<std::int16_t>(i1), static_cast<std::int16_t>(i2), engine_value);
      if (result < 0) {
        if (debug) {
          std::printf("check_rte_param: failed for id= %d ret= %d\n", position, result);
        }
        return result;
      }
      const std::uint32_t db_value = engine_row_value(db, row, i1, i2);
      if (db_value != engine_value) {
        result = engine_set(db, env, id, static_cast<std::int16_t>(i1), static_cast<std::int16_t>(i2), db_value);
        if (debug) {
          std::printf("check_rte_param: update param id= %d db_val= %d rte_val= %d ret= %d\n", position,
                      static_cast<int>(db_value), static_cast<int>(engine_value), result);
        }
        if (result < 0) {
          plat::log_msg(plat::kLogLocal4Debug,
                        "check_rte_param: failed id= %d ind1 %d ind2 %d db_val= %d rte_val= %d ret= %d\n", position, i1,
                        i2, static_cast<int>(db_value), static_cast<int>(engine_value), result);
        }
      }
      plat::sleep_ms(kEnginePaceMs);
    }
    if (result < 0) {
      if (debug) {
        std::printf("check_rte_param: failed for id= %d ret= %d\n", position, result);
      }
      return result;
    }
  }
  return result;
}

// Sends an event only on a change of state. The flag follows only when the event was accepted, so
// a refused one is sent again the next time a step asks for the same state.
void PeerSync::set_alarm(std::uint32_t id, bool raise, bool& raised) {
  if (raise == raised) {
    return;
  }
  if (env_.io.send_event(id, 0, raise ? 1 : 0, 0) == 0) {
    raised = raise;
  }
}

// Without a pull hook the result is -1, which the callers treat as a failed pull.
int PeerSync::pull() { return pull_ ? pull_() : -1; }

void PeerSync::compatibility_step() {
  DaemonState& st = db_.state;
  notify_peer_compat(db_, env_);

  std::uint32_t status = 0;
  // An unreadable status word counts as an absent peer.
  const bool peer_there = read_status(db_, status) && (status & plat::fpga::kStatusPeerPresent) != 0;
  if (!peer_there || !st.peer_link_up.load()) {
    // Whenever the peer or its link is gone the full wait starts over and the level is forgotten,
    // so a returning card must announce itself again.
    st.peer_compat_wait = kPeerCompatWaitStart;
    st.peer_compat_level = 0;
  } else if (st.peer_compat_wait.load() != 0) {
    st.peer_compat_wait.fetch_sub(1);
  }

  if (st.peer_compat_wait.load() == 0) {
    if (st.peer_compat_level.load() == PARAM_COMPAT_LEVEL) {
      set_alarm(kAlarmPeerIncompatible, false, c_.compat_alarm_raised);
      c_.compat_error_count = 0;
    } else {
      // Stops at 30, which still satisfies the test below: the alarm is requested on the 30th
      // mismatch and on each one after it.
      if (c_.compat_error_count < kCompatErrorMax) {
        ++c_.compat_error_count;
      }
      if (c_.compat_error_count > kCompatErrorMax - 1) {
        set_alarm(kAlarmPeerIncompatible, true, c_.compat_alarm_raised);
      }
    }
  } else {
    // No verdict while the wait runs, so an earlier alarm is withdrawn; comparison_step sees the
    // nonzero wait and takes its incompatible branch.
    set_alarm(kAlarmPeerIncompatible, false, c_.compat_alarm_raised);
    c_.compat_error_count = 0;
  }
}

void PeerSync::announcements_step() {
  DaemonState& st = db_.state;
  if (st.card_active.load()) {
    notify_imc_compat(db_, env_);
    // Level 0 means the peer has not been heard. A pending save holds the CRC back, as the stored
    // one may not yet describe the configuration.
    if (st.peer_compat_level.load() != 0 && !st.config_save_pending.load()) {
      notify_peer_config_crc(db_, env_);
    }
    // The active card does not wait for a peer CRC and counts as in sync by definition, so what it
    // gathered in standby is cleared.
    set_alarm(kAlarmNoPeerCrc, false, c_.crc_alarm_raised);
    c_.crc_diff_count = 0;
    set_state_sync(db_, 1);
  } else if (!st.peer_active.load() && st.own_slot.load() == 0) {
    // With neither card active, only slot 0 speaks to the management card.
    notify_imc_compat(db_, env_);
  }
}

void PeerSync::comparison_step() {
  DaemonState& st = db_.state;
  // Both zero means that the levels match: compatibility_step counts a mismatch in the same call
  // in which it finds the wait over.
  if (c_.compat_error_count == 0 && st.peer_compat_wait.load() == 0) {
    const std::string peer_crc = st.peer_config_crc.get();
    // An empty or partial CRC is not compared; it counts as missing below.
    if (peer_crc.size() == kConfigCrcLen) {
      const std::string own_crc = st.own_config_crc.get();
      if (peer_crc == own_crc) {
        c_.crc_diff_count = 0;
        ++c_.crc_same_count;
        if (c_.crc_same_count == kSameCrcLog) {
          plat::log_msg(plat::kLogLocal4Debug, "config_crc_same =%d, %s", c_.crc_same_count, own_crc.c_str());
        }
      } else {
        ++c_.crc_diff_count;
        c_.crc_same_count = 0;
        plat::log_msg(plat::kLogLocal4Debug, "config_crc_diff =%d, %s, %s", c_.crc_diff_count, own_crc.c_str(),
                      peer_crc.c_str());
      }
      // For example, the 30th differing CRC in a row pulls, and the next pull needs 90 more.
      const std::int32_t limit = c_.config_pulled_once ? kPullLimitLater : kPullLimitFirst;
      if (c_.crc_diff_count >= limit) {
        add_trail_entry("istate_act_restore_cfg2-config_crc_diff-gt-max_crc_diff_limit");
        const int ret = pull();
        if (ret == 0) {
          set_state_sync(db_, 1);
        }
        plat::log_msg(plat::kLogLocal4Debug, "Compatible SW. config_crc_diff=%d, Sync config (ret = %d).",
                      c_.crc_diff_count, ret);
        // Starts over even after a failed pull, so the retry waits for the later limit instead of
        // running at the next step.
        c_.crc_diff_count = 0;
        ++c_.config_pull_count;
        c_.config_pulled_once = true;
      }
      if (c_.crc_same_count > kSameCrcLog - 1) {
        set_state_sync(db_, 1);
      }
      set_alarm(kAlarmNoPeerCrc, false, c_.crc_alarm_raised);
      c_.crc_missing_count = 0;
    } else if (st.peer_active.load()) {
      if (c_.crc_missing_count < kCrcMissingMax) {
        ++c_.crc_missing_count;
      }
      if (c_.crc_missing_count > kCrcMissingMax - 1) {
        set_alarm(kAlarmNoPeerCrc, true, c_.crc_alarm_raised);
      }
    }
  } else if (state_sync(db_) == 0) {
    add_trail_entry("istate_act_restore_cfg2-compatibility_error=%d-wait_check_compati%ld", c_.compat_error_count,
                    static_cast<long>(st.peer_compat_wait.load()));
    // Repeated at each step until one pull succeeds and sets state_sync. It leaves
    // config_pulled_once alone, so the first CRC limit stays at 30.
    const int ret = pull();
    if (ret == 0) {
      set_state_sync(db_, 1);
    }
    plat::log_msg(plat::kLogLocal4Debug, "Incompatible SW. compatibility_error, Sync config (ret = %d).", ret);
  }
  // Each received CRC counts once; left in place, an old one would be compared again at every step
  // and hide a silent peer.
  st.peer_config_crc.clear();
}

// Checks at most one row per call, since the pauses in check_rte_param can make a row last
// seconds, and remembers the position for the next call.
void PeerSync::engine_check_step() {
  const auto rows = param_table_engine();
  const bool debug = db_.state.debug_mode.load();
  // Rows without an engine copy in the store are passed over within the same call; the first
  // row with one is checked, and only a check that did not fail moves the position on.
  for (int visited = 0; visited < kEngineRowCount; ++visited) {
    const std::uint16_t pos = c_.engine_check_pos;
    const ParamDescriptor& row = rows[pos];
    const bool checked = row.flags == 0 && row.store != nullptr;
    if (checked && check_rte_param(db_, env_, pos, row) < 0) {
      // The position stays, so the next call retries this row from its first element.
      return;
    }
    c_.engine_check_pos = static_cast<std::uint16_t>(pos + 1);
    if (c_.engine_check_pos >= kEngineRowCount) {
      // The wrap ends the call even if it checked nothing; the next pass starts with the next
      // call.
      c_.engine_check_pos = 0;
      if (debug) {
        std::printf("paramd: complete checking all RTE params\n");
      }
      return;
    }
    if (checked) {
      return;
    }
  }
}

}  // namespace paramdb
