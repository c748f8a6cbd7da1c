// The dispatcher of the card's own parameters, the reply rule, and the forwarding of every other
// id to the management card.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

#include "korv_ccom.h"
#include "paramdb/archive.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/peer_sync.h"
#include "paramdb/server.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server_internal.h"

namespace paramdb {
namespace {

constexpr const char* kSourceName = "dispatcher.cpp";
// When no answer arrives, 500 rounds with a 10 ms pause each make a wait of about 5 seconds.
constexpr int kForwardAttempts = 500;
constexpr int kForwardPollMs = 10;

bool debug_mode(Database& db) { return db.state.debug_mode.load(); }

// Encodes and sends the packet in one call. A short send also returns false, with err left at 0,
// so callers must not take err alone as the result.
bool send_packet_once(int conn, const ParamPacket& pkt, int& err) {
  std::array<std::uint8_t, kParamPacketMax> buf{};
  const std::size_t n = encode_param_packet(pkt, buf);
  // MSG_NOSIGNAL turns a client that has hung up into an EPIPE error; without it SIGPIPE could end
  // the daemon.
  const ssize_t sent = ::send(conn, buf.data(), n, MSG_NOSIGNAL);
  err = sent < 0 ? errno : 0;
  return sent == static_cast<ssize_t>(n);
}

// Status of an action's non-zero result.
std::uint8_t action_status(int rc) {
  switch (rc) {
    case -2:
      return kParamStatusNotSupported;
    case -3:
      return kParamStatusNotAllowed;
    case -4:
      return kParamStatusInvalidValue;
    case -6:
      return kParamStatusExtendedMode;
    case -7:
      return kParamStatusExtendedModeFailed;
    case -8:
      return kParamStatusHoldoverNotAllowed;
    case -9:
      return kParamStatusNoGnssReceiver;
    case -10:
      return kParamStatusGnssTwoRf;
    // Results without a case of their own, such as -1 and -5, become the general failure. Call
    // this for non-zero results only, because 0 would land here as well.
    default:
      return kParamStatusFailed;
  }
}

// Status of a compare result that refuses the value, or 0 when the value may go on.
std::uint8_t compare_status(int rc) {
  switch (rc) {
    case kDbUnchanged:
      return kParamStatusSameValue;
    case kDbWrongState:
      return kParamStatusInvalidIndex;
    case kDbNoFreeRow:
      return kParamStatusSpaceFull;
    case kDbVlanNotFound:
      return kParamStatusEntryNotFound;
    default:
      return kParamStatusOk;
  }
}

// These ids are passed on to the peer although their rows may store nothing; other action-only or
// live rows stay on this card.
bool is_mirrored_action(std::uint16_t id) { return id == 1001 || id == 1059 || id == 1076; }

// Handles a SET in a fixed order: refusals, validator, compare, mirror to the peer, action, store.
// The caller holds dispatch_mutex throughout. db_mutex is taken only for short stretches and is
// not held by this function while the action runs, because a GET answered beside the action needs
// it to read the stores.
std::uint8_t do_set(Database& db, const ParamDescriptor& row, const ParamPacket& req, const ServerEnv& env) {
  // One byte longer than the largest value, so the received text can always end in a NUL.
  std::array<char, kParamValueMax + 1> received{};
  copy_value_text(req, received);
  std::array<char, kParamValueMax + 1> text = received;  // the validator may rewrite its copy
  const std::uint16_t flags = row.flags;
  const bool action_only = (flags & ISTATE_FLAG_ACTION_ONLY) != 0;
  const bool live = (flags & ISTATE_FLAG_LIVE) != 0;
  const bool read_only = (flags & ISTATE_FLAG_READ_ONLY) != 0;
  if (debug_mode(db)) {
    std::printf("SET_PARAM from %d: name= \"%s\" id= %d ind1= %d ind2= %d ind3 = %d value= %s %s\n", req.route,
                row.name, req.id, req.ind1, req.ind2, req.ind3, received.data(), action_only ? "(ACT only)" : "");
  }
  if (read_only) {
    return kParamStatusReadOnly;
  }
  // While the upgrade status is 1 or 3, a SET is turned away before the validator, the mirror or
  // the action can run.
  const int upgrade = db.state.upgrade_status.load();
  if (upgrade == 1 || upgrade == 3) {
    return kParamStatusUpgradeBusy;
  }
  // The validator may point value at something other than the text. Compare, action and store
  // below all use value, so they work on the validator's result; without a validator it remains
  // the received text.
  void* value = text.data();
  if (row.check != nullptr && row.check(db, row, ParamIndex{req.ind1, req.ind2, req.ind3}, text.data(), &value) != 0) {
    return kParamStatusInvalidValue;
  }
  // Only stored rows have an old value to compare with. An unchanged value ends here, with no
  // mirror, action or save, unless the row is flagged to act always.
  if (!action_only && !live && (flags & ISTATE_FLAG_ALWAYS_ACT) == 0) {
    const std::uint8_t refused = compare_status(check_database(db, row, req.ind1, req.ind2, req.ind3, value));
    if (refused != kParamStatusOk) {
      return refused;
    }
  }
  DaemonState& st = db.state;
  if (req.id == 1048) {
    {
      // Keeps the stores from changing under the archive writer. The lock is released before the
      // action further down, which must not run under it.
      std::lock_guard<std::mutex> lock(st.db_mutex);
      if (env.reboot_config_writer) {
        (void)env.reboot_config_writer();
      }
    }
    st.config_save_pending.store(false);
    // A level of 0 means the peer has announced no level, or has had it reset, and it then gets no
    // notice.
    if (st.peer_compat_level.load() != 0) {
      notify_peer_reset_compat(db);
    }
  }
  // Only a SET from the management card is mirrored. The mirrored copy reaches the peer with the
  // other card route, so the peer does not send it back and the two cards cannot loop. Stored rows
  // qualify by themselves, action-only and live rows only through is_mirrored_action.
  if (req.route == kRouteImc && st.peer_compat_level.load() != 0 &&
      (((action_only || live) && is_mirrored_action(req.id)) || (!read_only && !action_only && !live))) {
    // Sends the text as received, not the copy the validator may have rewritten, so the peer
    // validates the same input. It goes out before the local action, and a failing action does not
    // take it back.
    mirror_set_to_peer(db, req.id, req.ind1, req.ind2, req.ind3, received.data());
  }
  const bool stored_row = !action_only && !live;
  if (param_action(db, row) != nullptr) {
    // The action may start or call a protocol daemon that reads its start-up values from here;
    // those reads are answered beside the action and see the value being set (database.h).
    if (stored_row) {
      // The pending value is published before the flags below go up, so a GET sent to the read
      // queue because of them already finds it.
      std::lock_guard<std::mutex> lock(st.db_mutex);
      publish_pending_set(db, row, req.ind1, req.ind2, req.ind3, value);
    }
    st.action_running.store(true);
    // choose_queue looks at this flag: while it is set, local GETs of the card's own rows go to
    // the read thread instead of waiting behind this action.
    st.set_action_running.store(true);
    const int rc = run_param_action(db, row, req.ind1, req.ind2, req.ind3, value);
    st.set_action_running.store(false);
    st.action_running.store(false);
    // A failed action stores nothing. Withdrawing the pending value makes reads show the old
    // stored value again.
    if (rc != 0) {
      std::lock_guard<std::mutex> lock(st.db_mutex);
      withdraw_pending_set(db);
      return action_status(rc);
    }
  }
  if (stored_row) {
    {
      // Store and withdrawal share one lock, so a concurrent GET sees the new value either as
      // pending or as stored, never the old one in between.
      std::lock_guard<std::mutex> lock(st.db_mutex);
      (void)write_param_value(db, row, req.ind1, req.ind2, req.ind3, value);
      withdraw_pending_set(db);
    }
    if ((flags & ISTATE_FLAG_NO_SAVE) == 0) {
      st.arm_config_save(60);
    }
    return kParamStatusOk;
  }
  // Action-only and live rows write no store here, but a row flagged this way still schedules a
  // configuration save once its action has succeeded.
  if ((flags & ISTATE_FLAG_SAVE_AFTER_ACT) != 0) {
    st.arm_config_save(60);
  }
  // This is also the answer to a successful action of a row that stores nothing; it is no failure.
  return kParamStatusNothingStored;
}

// Looks for the value in a fixed order: the row's getter, then the store for a row that is not
// live. It fills in status and value of a reply whose other fields the caller has already set.
void do_get(Database& db, const ParamDescriptor& row, const ParamPacket& req, ParamPacket& reply) {
  const std::uint16_t flags = row.flags;
  const bool binary = (flags & ISTATE_FLAG_BINARY_REPLY) != 0;
  if ((flags & ISTATE_FLAG_ACTION_ONLY) != 0) {
    reply.status = kParamStatusNothingStored;
    if (debug_mode(db)) {
      std::printf("GET_PARAM: name= \"%s\" id= %d (Cannot get. Action only)\n", row.name, req.id);
    }
    return;
  }
  // One byte more than a getter may fill, so even a full-length text is terminated before it is
  // read as a string.
  std::array<char, kParamGetterOutSize + 1> out{};
  bool have_value = false;
  // A getter takes precedence over the store, also for rows that have both.
  if (param_getter(db, row) != nullptr) {
    const int rc = run_param_getter(db, row, req.ind1, req.ind2, req.ind3, out.data());
    if (rc == 0) {
      reply.status = kParamStatusOk;
      have_value = true;
    } else {
      // Getters have just two failure codes with a status of their own, -2 and -3; any other
      // non-zero result is the general failure.
      reply.status = rc == -2 ? kParamStatusNotSupported : rc == -3 ? kParamStatusNotAllowed : kParamStatusFailed;
    }
  } else if ((flags & ISTATE_FLAG_LIVE) == 0) {
    // Reads are also answered beside the dispatcher (server.h), which writes the stores under this lock.
    std::lock_guard<std::mutex> lock(db.state.db_mutex);
    format_param_value(db, row, req.ind1, req.ind2, req.ind3, std::span<char>(out.data(), out.size() - 1));
    reply.status = kParamStatusOk;
    have_value = true;
  } else {
    // A live row without a getter has no source to read from.
    reply.status = kParamStatusFailed;
  }
  out.back() = '\0';
  if (binary) {
    // A binary value may contain zero bytes, so the whole getter buffer is sent instead of
    // stopping at the first zero. Without a value, or when it cannot be set, the reply carries
    // length 0.
    if (!have_value ||
        !set_binary_reply_value(reply, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()),
                                                                     kParamGetterOutSize))) {
      reply.value_len = 0;
    }
  } else {
    (void)set_text_reply_value(reply, have_value ? std::string_view(out.data()) : std::string_view{});
  }
  if (debug_mode(db)) {
    std::printf("GET_PARAM: name= \"%s\" id= %d ind1= %d ind2= %d ind3 = %d value= %s\n", row.name, req.id, req.ind1,
                req.ind2, req.ind3, binary ? "" : out.data());
  }
}

// Answers how a SET would fare by running the read-only test, the validator and the compare,
// without mirror, action or store. The caller holds dispatch_mutex, so no SET changes the stores
// during the compare.
std::uint8_t do_test(Database& db, const ParamDescriptor& row, const ParamPacket& req) {
  std::array<char, kParamValueMax + 1> text{};
  copy_value_text(req, text);
  if (debug_mode(db)) {
    std::printf("TEST_PARAM: name= \"%s\" id= %d ind1= %d ind2= %d ind3 = %d value= %s\n", row.name, req.id, req.ind1,
                req.ind2, req.ind3, text.data());
  }
  if ((row.flags & ISTATE_FLAG_READ_ONLY) != 0) {
    return kParamStatusReadOnly;
  }
  void* value = text.data();
  if (row.check != nullptr && row.check(db, row, ParamIndex{req.ind1, req.ind2, req.ind3}, text.data(), &value) != 0) {
    return kParamStatusInvalidValue;
  }
  if ((row.flags & (ISTATE_FLAG_ACTION_ONLY | ISTATE_FLAG_LIVE)) == 0) {
    return compare_status(check_database(db, row, req.ind1, req.ind2, req.ind3, value));
  }
  return kParamStatusOk;
}

// Updates what this card knows of its peer. Nothing is answered, and ids without a case are
// ignored.
void do_notify(Database& db, const ParamPacket& req) {
  DaemonState& st = db.state;
  switch (req.id) {
    case kNotifyConfigCrcId: {
      // The value is the peer's CRC text; anything beyond 32 characters is cut.
      std::array<char, kParamValueMax + 1> text{};
      copy_value_text(req, text);
      st.peer_config_crc.set(std::string_view(text.data()).substr(0, kConfigCrcLen));
      break;
    }
    case kNotifyCompatId: {
      std::int32_t level = 0;
      // A packet whose level cannot be read changes neither the level nor the wait.
      if (read_notify_compat(req, level)) {
        st.peer_compat_level.store(level);
        st.peer_compat_wait.store(0);
      }
      break;
    }
    case kNotifyResetCompatId:
      // With the level at 0, do_set stops mirroring and sends no reset notice until a later
      // notification brings a non-zero level.
      st.peer_compat_level.store(0);
      st.peer_compat_wait.store(360);
      break;
    default:
      break;
  }
}

}  // namespace

// Looks for the file on every call, so creating or removing it switches this logging while the
// daemon runs. It is separate from debug_mode, which governs the printed lines.
bool istate_debug_enabled() { return ::access(plat::card_path(kIstateDebugFile).c_str(), F_OK) == 0; }

void send_param_reply(Database& db, int conn, const ParamPacket& request, const ParamPacket& reply, int attempts) {
  // The destination comes from the request's route, not from the reply being sent.
  const ReplyDestination dest = param_reply_destination(request, db.state.peer_slot.load());
  if (dest.kind == ReplyDestination::kCard) {
    std::array<std::uint8_t, kParamPacketMax> buf{};
    const std::size_t n = encode_param_packet(reply, buf);
    std::uint8_t flag = 0;
    const int rc = ccom_forward_ack(dest.card, dest.daemon_id, buf.data(), static_cast<int>(n), &flag);
    if (debug_mode(db)) {
      if (dest.card == 0) {
        std::printf("send response to IMC: id= %d status= %d flag= %d\n", reply.id, rc, flag);
      } else {
        std::printf("send response to IOC%d: id= %d status= %d flag= %d\n", dest.card, reply.id, rc, flag);
      }
    }
    // A reply through the card link is sent once whatever attempts says, and its failure is logged
    // only for callers that asked for a single attempt.
    if (rc != 0 && attempts == 1) {
      if (dest.card == 0) {
        plat::log_msg(plat::kLogLocal4Debug, "Failed to send response to IMC: id= %d flag= %d", reply.id, flag);
      } else {
        plat::log_msg(plat::kLogLocal4Debug, "Failed to send response to IOC: id= %d flag= %d", reply.id, flag);
      }
    }
    return;
  }
  if (attempts == 1) {
    int err = 0;
    if (!send_packet_once(conn, reply, err)) {
      plat::log_msg(plat::kLogLocal4Debug, "Failed to send response: id= %d", reply.id);
    }
    return;
  }
  // With 10 attempts there are at most nine pauses, so a client that cannot be written to holds
  // the calling thread for about 9 seconds.
  for (int err_count = 1; err_count <= attempts; ++err_count) {
    int err = 0;
    if (send_packet_once(conn, reply, err)) {
      break;
    }
    plat::log_msg(plat::kLogLocal4Debug, "Failed to send id=%d, errno %d, err_count %d, packet to socket %s,%d",
                  reply.id, err, err_count, kSourceName, __LINE__);
    // After a broken pipe the client is gone and further sends cannot succeed. The last attempt
    // also leaves here, which spares a useless pause.
    if (err == EPIPE || err_count == attempts) {
      break;
    }
    plat::sleep_ms(1000);
  }
  if (debug_mode(db)) {
    std::printf("send response to client\n");
  }
}

// The result tells who owns the connection: after 0 it is closed, after -1 it is still open and
// the caller must queue or close it.
int process_non_queuing_packet(Database& db, int conn, const ParamPacket& pkt) {
  if (pkt.command != SET_PARAM || pkt.id != 2026) {
    return -1;
  }
  const ParamDescriptor* row = find_param(2026);
  plat::PeerCred cred;
  // Credentials that cannot be read count as those of a foreign process, and the data is dropped.
  if (!plat::peer_credentials(conn, cred) || !is_card_process(cred)) {
    plat::log_msg(plat::kLogLocal4Debug, "Dropped the receiver data of a process that is not the card's own");
    ::close(conn);
    return 0;
  }
  // Binary data: as many bytes as arrived, zeros after them.
  std::array<std::uint8_t, kParamValueMax + 1> data{};
  const std::span<const std::uint8_t> value = pkt.value_bytes();
  // The copy stops at kParamValueMax, so the array's last byte stays zero whatever length arrived.
  std::copy_n(value.begin(), std::min(value.size(), kParamValueMax), data.begin());
  if (row != nullptr) {
    // Calls the action directly, without dispatch_mutex, so receiver data does not wait for a SET
    // in progress. Its result is ignored because no reply is sent.
    if (ParamActFn act = param_action(db, *row); act != nullptr) {
      (void)act(0, 0, 0, data.data());
    }
    if (debug_mode(db)) {
      std::printf("Processed non-queuing packet (%s)\n", row->name);
    }
  }
  ::close(conn);
  return 0;
}

// Takes over conn and closes it on each way out. Id and indexes are checked once, before the
// command is looked at, so do_set, do_get and do_test can rely on an existing row and valid
// indexes.
void process_ioc_packet(Database& db, int conn, const ParamPacket& pkt, const ServerEnv& env) {
  if (istate_debug_enabled()) {
    plat::log_msg(plat::kLogLocal4Debug, "Processing IOC packet cmd= %d id= %d", pkt.command, pkt.id);
  }
  ParamPacket reply = make_param_reply(pkt, kParamStatusOk);
  const ParamIdRange range = param_id_range(pkt.id);
  // Ids outside the two ranges are not looked up at all and get the same invalid-id status as
  // unknown ones.
  const ParamDescriptor* row =
      (range == ParamIdRange::kCard || range == ParamIdRange::kEngine) ? find_param(pkt.id) : nullptr;
  bool answer = true;
  if (row == nullptr) {
    reply.status = kParamStatusInvalidId;
  } else if (!param_indexes_valid(*row, pkt.ind1, pkt.ind2, pkt.ind3)) {
    reply.status = kParamStatusInvalidIndex;
  } else {
    switch (pkt.command) {
      case SET_PARAM: {
        // Validation, compare, action and store run one request at a time with a configuration
        // pull on the main thread, which holds the same lock while it reloads the stores.
        std::lock_guard<std::mutex> dispatch(db.state.dispatch_mutex);
        reply.status = do_set(db, *row, pkt, env);
        break;
      }
      case SET_PARAM_RESP:
        if (debug_mode(db)) {
          std::printf("SET_PARAM_RESP from %d: name= \"%s\" id= %d ind1= %d ind2= %d ind3 = %d status= %d\n", pkt.route,
                      row->name, pkt.id, pkt.ind1, pkt.ind2, pkt.ind3, pkt.status);
        }
        break;
      case GET_PARAM:
        // Takes no dispatch_mutex: a SET holds it during its action, and a read that the action
        // itself waits for would never be answered.
        do_get(db, *row, pkt, reply);
        break;
      case TEST_PARAM: {
        std::lock_guard<std::mutex> dispatch(db.state.dispatch_mutex);
        reply.status = do_test(db, *row, pkt);
        break;
      }
      case GET_PARAM_NAME:
        (void)set_name_reply_value(reply, row->name, row->flags);
        break;
      case NOTIFY_PARAM:
        // A notification speaks for another card: only the card-communication daemon delivers
        // one (the service thread has already taken any other sender's route as 0).
        if (pkt.route == kRouteImc || pkt.route == kRouteIoc) {
          do_notify(db, pkt);
        } else {
          plat::log_msg(plat::kLogLocal4Debug, "Ignored notification id= %d from a local client", pkt.id);
        }
        ::close(conn);
        return;
      default:
        if (debug_mode(db)) {
          std::printf("Unexpected command (%d)\n", pkt.command);
        }
        break;
    }
  }
  // Replying to a reply could set two cards answering each other. Rows flagged for no reply stay
  // silent on SET and TEST, but a GET or a name request is still answered, since the value is its
  // whole purpose.
  if (pkt.command == SET_PARAM_RESP) {
    answer = false;
  } else if (row != nullptr && (row->flags & ISTATE_FLAG_NO_REPLY) != 0 && pkt.command != GET_PARAM &&
             pkt.command != GET_PARAM_NAME) {
    answer = false;
  }
  if (!answer) {
    ::close(conn);
    if (istate_debug_enabled()) {
      plat::log_msg(plat::kLogLocal4Debug, "Processed IOC packet id= %d response not required", pkt.id);
    }
    return;
  }
  send_param_reply(db, conn, pkt, reply, 10);
  ::close(conn);
  if (istate_debug_enabled()) {
    plat::log_msg(plat::kLogLocal4Debug, "Processed IOC packet id= %d to= %d status= %d", pkt.id, pkt.route,
                  reply.status);
  }
}

// Runs one exchange with the management card: send the request over the card link, poll the reply
// socket for the matching answer, relay it. Whatever fails on the way, the client gets a packet
// with a status, and conn is closed at the end.
void forward_imc_packet(Database& db, int reply_sock, int conn, const ParamPacket& pkt, const ServerEnv& env) {
  if (istate_debug_enabled()) {
    plat::log_msg(plat::kLogLocal4Debug, "Forwarding IMC packet cmd= %d id= %d", pkt.command, pkt.id);
  }
  DaemonState& st = db.state;
  ParamPacket answer;
  bool answered = false;
  std::uint8_t fail_status = kParamStatusImcAbsent;
  if (st.imc_present.load()) {
    // From here on the card is known to be present, so any failure below is reported as a missing
    // answer instead of a missing card.
    fail_status = kParamStatusImcNoAnswer;
    // All answers arrive on one reply socket. Holding the lock from the send to the end of the
    // wait keeps a second exchange from accepting this one's answer.
    std::lock_guard<std::mutex> lock(st.sock_r);
    // Route and slot are changed on a copy, because the untouched pkt is needed later to match
    // answers and to build a failure reply.
    ParamPacket out = pkt;
    out.route = kRouteIoc;
    out.sender_slot = st.own_slot.load();
    std::array<std::uint8_t, kParamPacketMax> buf{};
    const std::size_t n = encode_param_packet(out, buf);
    std::uint8_t flag = 0;
    const int rc = ccom_forward_ack(CCOM_CARD_IMC, CCOM_DAEMON_PARAMD, buf.data(), static_cast<int>(n), &flag);
    if (debug_mode(db)) {
      std::printf("forward_imc_packet: status= %d flag= %d\n", rc, flag);
    }
    // Both the call's result and the acknowledge flag must be 0; otherwise the wait is skipped and
    // the client gets its failure at once.
    if (rc == 0 && flag == 0) {
      plat::sleep_ms(kForwardPollMs);
      for (int attempt = 1; attempt <= kForwardAttempts && !answered; ++attempt) {
        // reply_sock must be non-blocking. A blocking accept would stop the loop here, and the
        // attempt limit could no longer end the wait.
        const int c = ::accept(reply_sock, nullptr, nullptr);
        if (c < 0) {
          plat::sleep_ms(kForwardPollMs);
          continue;
        }
        // Only the card-communication daemon delivers answers of other cards.
        const bool trusted = is_card_link_peer(c, env.card_link_peer_check);
        std::array<std::uint8_t, kParamPacketMax> rbuf{};
        const ssize_t got = plat::recv_some(c, rbuf, kRequestReceiveTimeoutMs);
        ::close(c);
        // A dropped or empty reply uses up one attempt like an idle round, so stray connections
        // cannot extend the number of rounds.
        if (got <= 0 || !trusted) {
          if (!trusted) {
            plat::log_msg(plat::kLogLocal4Debug, "Dropped a reply from a process other than cardlinkd");
          }
          plat::sleep_ms(kForwardPollMs);
          continue;
        }
        ParamPacket got_pkt;
        // An answer that comes after its own request has timed out is still delivered here during
        // a later one. The match against pkt discards it, and the wait goes on.
        if (decode_param_packet(std::span<const std::uint8_t>(rbuf.data(), static_cast<std::size_t>(got)), got_pkt) ==
                ParamDecode::kOk &&
            got_pkt.route == kRouteImc && param_reply_matches(pkt, got_pkt)) {
          answer = got_pkt;
          answer.route = kRouteIoc;
          answered = true;
          if (debug_mode(db)) {
            // The time is estimated from the rounds, 30 ms for the third, and leaves out time
            // spent receiving.
            std::printf("forward_imc_packet: id= %d; received response (%dms)\n", pkt.id, attempt * kForwardPollMs);
          }
          break;
        }
        if (debug_mode(db)) {
          std::printf("forward_imc_packet: ask id %d ind1 %d; got id %d ind1 %d\n", pkt.id, pkt.ind1, got_pkt.id,
                      got_pkt.ind1);
        }
        plat::sleep_ms(kForwardPollMs);
      }
    }
  }
  // An absent card, a refused send and a timeout all meet here; fail_status tells the first from
  // the other two.
  if (!answered) {
    answer = make_param_reply(pkt, fail_status);
    if (debug_mode(db)) {
      std::printf("timeout: id= %d ind1= %d ind2= %d ind3= %d\n", pkt.id, pkt.ind1, pkt.ind2, pkt.ind3);
    }
  }
  int err = 0;
  // Sent once without a retry, after sock_r has been released, so a slow client does not keep the
  // reply socket locked.
  if (!send_packet_once(conn, answer, err)) {
    plat::log_msg(plat::kLogLocal4Debug, "Failed to send packet to socket %s,%d", kSourceName, __LINE__);
  }
  ::close(conn);
  if (istate_debug_enabled()) {
    plat::log_msg(plat::kLogLocal4Debug, "Forwarded IMC packet id= %d status= %d", pkt.id, answer.status);
  }
}

}  // namespace paramdb
