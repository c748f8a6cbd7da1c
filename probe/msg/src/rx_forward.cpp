// Sync, Follow_Up and Delay_Resp: each accepted message becomes one per-packet line and, where the
// build has the per-second measurement, one sample of the second, with the sequence numbering
// checked and lost events counted.
#include <cstdio>
#include <cstring>
#include <string>

#include "msg_internal.h"
#include "probe/ptp_messages.h"
#include "probe/rx_timestamps.h"
#include "probe_build_traits.h"
#include "ptpstack/timestamp.h"
#include "ptpwire/ptp_wire.h"

namespace probe {

namespace {

using msg::inactive;
using msg::kError;
using msg::kInfo;
using msg::kWarning;

// Samples are taken in UNCALIBRATED too, so the measurement does not have to wait for the port to
// reach SLAVE.
bool following(std::uint8_t state) { return state == PTP2_STATE_UNCALIBRATED || state == PTP2_STATE_SLAVE; }

// A gap: s is not the successor of the last sequenceId (0 follows 65535).
bool isGap(std::uint16_t s, std::uint16_t last) {
  // With last 41, 42 is no gap and 43 is one. After 65535, 0 is no gap. A repeated number also
  // counts as a gap, since 5 after 5 is not 6.
  return s != 0 ? s != static_cast<std::uint16_t>(last + 1) : last != 65535;
}

// The correction of a sample: whole ns (arithmetic shift), and sign with magnitude for lines.
struct Correction {
  std::int32_t nanoseconds;
  char sign;
  std::uint32_t magnitude;
};

// The field holds nanoseconds times 65536. For -98304, which is -1.5 ns, the arithmetic shift
// gives -2 for the sample, while the line gets '-' and 1, because the magnitude is shifted after
// the sign is taken off. The two forms can thus differ by one.
Correction correctionOf(std::int64_t field) {
  // Negating as unsigned also works for the lowest 64-bit value, whose signed negation would
  // overflow.
  const std::uint64_t absolute = field < 0 ? 0 - static_cast<std::uint64_t>(field) : static_cast<std::uint64_t>(field);
  // Both results are cut to 32 bits, so corrections beyond about 2.1 s no longer fit the signed
  // one.
  return Correction{static_cast<std::int32_t>(field >> 16), field < 0 ? '-' : '+',
                    static_cast<std::uint32_t>(absolute >> 16)};
}

// The samples of the second go to the per-second measurement once it has started; a build without
// it keeps none.
bool feedsSamples(PTP2_Env_T& env) { return BuildTraits::kPerSecondSamples && env.deps.flags.monitorStarted(); }

// One per-packet record ("f," or "b,") to the management card.
void sendRecord(PTP2_Env_T& env, const char* line) {
  // Records are dropped, not queued, in standby or before forwarding has started. The console copy
  // in debug mode follows the same condition.
  if (env.deps.flags.standby() || !env.deps.flags.forwardStarted()) {
    return;
  }
  env.deps.report.sendReportLine(line);
  if (env.deps.flags.debugMode()) {
    std::printf("%s", line);
  }
}

// The a pair is the master's time and the b pair the probe's own, in both directions: t1 and t2
// forward, t4 and t3 backward. The sender pointer refers into the caller's decoded message, so the
// struct must not outlive it.
struct SampleTimes {
  std::uint16_t sequenceId;
  std::uint32_t aSeconds;  // t1 or t4
  std::uint32_t aNanoseconds;
  std::uint32_t bSeconds;  // t2 or t3
  std::uint32_t bNanoseconds;
  Correction correction;
  const std::uint8_t* sender;  // 8 octets
};

// Zero padding keeps the columns fixed: sequenceId 7 with 100 s and 5 ns starts as
// "f,00007,0000000100,000000005,". A full record stays below 90 characters, well inside the
// buffer.
void recordLine(PTP2_Env_T& env, char kind, const SampleTimes& t) {
  char line[128];
  const std::uint8_t* c = t.sender;
  std::snprintf(line, sizeof line,
                kind == 'f' ? "f,%05u,%010u,%09u,%010u,%09u,%c%010u,%02x%02x%02x%02x%02x%02x%02x%02x\n"
                            : "b,%05u,%010u,%09u,%010u,%09u,%c%010u,%02x%02x%02x%02x%02x%02x%02x%02x\n",
                static_cast<unsigned>(t.sequenceId), t.aSeconds, t.aNanoseconds, t.bSeconds, t.bNanoseconds,
                t.correction.sign, t.correction.magnitude, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  sendRecord(env, line);
}

// The printed difference is taken from the nanoseconds alone. Forward it is t2 - t1: 100 and 350
// give 250, 400 and 350 give -50. The size is kept unsigned with the sign beside it, so the
// subtraction can't wrap. The last three numbers are the lost Announce, Sync and delay events.
void debugLine(const PTP2_GmSignalingDS_T& gm, char kind, const SampleTimes& t) {
  char sign = ' ';
  std::uint32_t difference = 0;
  // Backward the master's time is the later one, so the subtraction runs the other way, a minus b.
  if (kind == 'B') {
    // t4 - t3 when t3's nanoseconds are below t4's.
    if (t.bNanoseconds < t.aNanoseconds) {
      difference = t.aNanoseconds - t.bNanoseconds;
    } else {
      sign = '-';
      difference = t.bNanoseconds - t.aNanoseconds;
    }
  } else if (t.aNanoseconds > t.bNanoseconds) {
    sign = '-';
    difference = t.aNanoseconds - t.bNanoseconds;
  } else {
    difference = t.bNanoseconds - t.aNanoseconds;
  }
  std::printf("%c,%05d,%010u,%09u,%010u,%09u: %c%u %d %d %d\n", kind, t.sequenceId, t.aSeconds, t.aNanoseconds,
              t.bSeconds, t.bNanoseconds, sign, difference, gm.lostAnnounceEvents, gm.lostSyncEvents,
              gm.lostDelayEvents);
}

// The forward sample of a one-step Sync ('S') or a Follow_Up ('F'), at least 44 octets.
void forwardSample(PTP2_PTPMessages_T* me, const PTP2_Message& m, char kind) {
  PTP2_Port_T& port = *me->port_;
  PTP2_Env_T& env = *port.env;
  const auto bytes = msg::bytesOf(m);
  wire::TimedMessage t;
  if (!wire::decode_timed(bytes, t, false)) {
    return;
  }
  // The header of the message becomes the search key for the receive time of the Sync. For a
  // Follow_Up this works because it repeats the Sync's source and sequenceId.
  PTP2_Timestamp_T request;
  timestampInit(&request);
  PTP2_Timestamp_T_setFromHeader(&request, bytes, port.portNumber);
  const std::uint16_t s = t.header.sequenceId;
  MessageLayerProcess& process = *me->process_;
  // A gap adds one, however many messages are missing: 14 after 10 counts once.
  if (isGap(s, process.lastSyncSequenceId)) {
    ++port.gm.lostSyncEvents;
  }
  // Stored before the timestamp lookup, so a message without a receive time doesn't also make the
  // next one look like a gap.
  process.lastSyncSequenceId = s;
  // Here 0 means not found. On success the receive time is in request.time.
  if (env.deps.stack.popTimestamp(&request) == 0) {
    if (env.deps.flags.debugMode()) {
      std::printf("#Error: F%d\n", s);
    }
    // Comes on top of a gap: a message that is out of sequence and has no receive time adds two.
    // The return also skips the start of the Delay_Req timer below.
    ++port.gm.lostSyncEvents;
    return;
  }
  // The seconds are cut to their low 32 bits, which is what the records and samples carry.
  const SampleTimes times{s,
                          static_cast<std::uint32_t>(t.timestamp.seconds),
                          t.timestamp.nanoseconds,
                          static_cast<std::uint32_t>(request.time.seconds),
                          request.time.nanoseconds,
                          correctionOf(t.header.correctionField),
                          t.header.source.clockIdentity.data()};
  // Samples and per-packet output are independent of each other: either, both or neither may be
  // on.
  if (feedsSamples(env)) {
    env.deps.measurement.addSyncSample(times.aSeconds, times.aNanoseconds, times.bSeconds, times.bNanoseconds,
                                       times.correction.nanoseconds);
  }
  if (env.deps.measurement.perPacketOutput()) {
    if (env.deps.measurement.recordFormat()) {
      recordLine(env, 'f', times);
    } else {
      debugLine(port.gm, kind, times);
    }
  }
  // The delay measurement starts with the first complete forward sample. A running timer is left
  // alone, since restarting it at each Sync could push the Delay_Req off again and again.
  PTP2_Timer_T* delayReq = &port.timers[kTimerDelayReq];
  if (port.portDS.delayMechanism == PTP2_DELAY_E2E && delayReq->running == 0) {
    timerSetTimeout(delayReq, PTP2_Port_T_randomDelayReqInterval(&port));
    PTP2_Timer_T_start(delayReq);
  }
}

// Moves the message into a slot of the layer's own.
void keep(PTP2_Message* slot, PTP2_Message* msg_ptr) {
  *slot = *msg_ptr;
  // After the move the caller's descriptor is empty. The caller still frees it, and without this
  // line the buffer would be released there while the slot goes on using it.
  PTP2_Message_init(msg_ptr);
}

}  // namespace

// A one-step Sync becomes a sample at once, while a two-step Sync goes to the ring until
// rxFollowUp looks for it. Past the null checks, each path frees the message or moves it into the
// ring.
void PTP2_PTPMessages_T_rxSync(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (msg_ptr == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: RX sync msg_ptr == NULL\n");
    return;
  }
  if (me == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: RX sync me == NULL\n");
    return;
  }
  PTP2_Port_T& port = *me->port_;
  const std::uint8_t state = port.portDS.portState;
  if (inactive(state)) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  wire::CommonHeader h;
  // This check has to precede PTP2_PTPMessages_T_isFromPort, which reads the source identity
  // through a bare pointer.
  if (msg_ptr->dataLength < wire::kEventLength || !wire::decode_common_header(msg::bytesOf(*msg_ptr), h)) {
    PTP2_DEBUG(kWarning, "PTP MSG: Received sync discarded: Frame length too small\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  PTP2_DEBUG(kInfo, "PTP MSG: RX sync with Seq_ID: %d \n", h.sequenceId);
  if (!following(state) || PTP2_PTPMessages_T_isFromPort(msg_ptr->data, port.parentDS->parentPortIdentity) == 0) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  if (port.defaultDS->twoStepFlag != 0) {
    // The sum is formed unsigned, so it wraps where signed overflow would be undefined. It is
    // written back into the message because forwardSample decodes the octets again and would not
    // see a change in h.
    wire::encode_correction(static_cast<std::int64_t>(static_cast<std::uint64_t>(h.correctionField) +
                                                      static_cast<std::uint64_t>(port.delayAsym)),
                            msg::writableBytesOf(*msg_ptr));
  }
  if ((h.flagField[0] & wire::kFlagTwoStep) == 0) {
    forwardSample(me, *msg_ptr, 'S');
    PTP2_Message_free(msg_ptr);
    return;
  }
  // Raised before storing, so the index names the newest Sync. After the last slot it returns to 0
  // and the oldest Sync is replaced.
  me->received_sync_index_ = static_cast<std::uint16_t>((me->received_sync_index_ + 1) % kReceivedSyncs);
  PTP2_Message* slot = &me->received_syncs_[me->received_sync_index_];
  // The slot may still hold a Sync from the round before, whose buffer would be lost if it were
  // overwritten.
  PTP2_Message_free(slot);
  keep(slot, msg_ptr);
}

// The Sync must have arrived first: a Follow_Up without a stored Sync is dropped and not kept for
// later. The sample's t1 and correction come from the Follow_Up, and the Sync supplies the match.
void PTP2_PTPMessages_T_rxFollowUp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (msg_ptr == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: RX follow up msg_ptr == NULL\n");
    return;
  }
  if (me == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: RX follow up me == NULL\n");
    return;
  }
  PTP2_Port_T& port = *me->port_;
  const std::uint8_t state = port.portDS.portState;
  if (inactive(state)) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  wire::CommonHeader h;
  if (msg_ptr->dataLength < wire::kEventLength || !wire::decode_common_header(msg::bytesOf(*msg_ptr), h)) {
    PTP2_DEBUG(kWarning, "PTP MSG: Received follow up discarded: Frame length too small\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  bool matched = false;
  // The whole ring is searched, so a Follow_Up may arrive after newer Syncs. A match leaves the
  // slot filled, and its buffer goes when the ring comes round or the layer is destroyed.
  for (const PTP2_Message& slot : me->received_syncs_) {
    wire::CommonHeader stored;
    // Slots not used yet have no buffer and are passed over.
    if (slot.buffer != nullptr && wire::decode_common_header(msg::bytesOf(slot), stored) &&
        stored.sequenceId == h.sequenceId) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    PTP2_DEBUG(kError, "PTP MSG: Received follow up discarded: could not find matching sync\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  PTP2_DEBUG(kInfo, "PTP MSG: RX follow up with Seq_ID: %d \n", h.sequenceId);
  // The match was by sequenceId alone, so a Follow_Up of another master with the same number is
  // still sorted out here.
  if (following(state) && PTP2_PTPMessages_T_isFromPort(msg_ptr->data, port.parentDS->parentPortIdentity) != 0) {
    forwardSample(me, *msg_ptr, 'F');
  }
  PTP2_Message_free(msg_ptr);
}

// Joins t4 from the message with t3, the send time the engine holds for the Delay_Req of the same
// sequenceId. Past the null checks the message is freed on each path, as nothing of it is stored.
void PTP2_PTPMessages_T_rxDelayResp(PTP2_PTPMessages_T* me, PTP2_Message* msg_ptr) {
  if (msg_ptr == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: RX delay response msg_ptr == NULL\n");
    return;
  }
  if (me == nullptr) {
    PTP2_DEBUG(kError, "PTP MSG: RX delay response me == NULL\n");
    return;
  }
  PTP2_Port_T& port = *me->port_;
  PTP2_Env_T& env = *port.env;
  const std::uint8_t state = port.portDS.portState;
  if (inactive(state) || port.portDS.delayMechanism != PTP2_DELAY_E2E) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  wire::TimedMessage t;
  // Asks for the full 54 octets, because the requesting port identity is decoded too.
  if (msg_ptr->dataLength < wire::kResponseLength || !wire::decode_timed(msg::bytesOf(*msg_ptr), t, true)) {
    PTP2_DEBUG(kWarning, "PTP MSG: Received delay response discarded: Frame length too small\n");
    PTP2_Message_free(msg_ptr);
    return;
  }
  const std::uint16_t s = t.header.sequenceId;
  PTP2_DEBUG(kInfo, "PTP MSG: RX delay_Response with Seq_ID: %d \n", s);
  // A master's answers to other slaves can reach this port as well, so the requesting identity
  // must be our own and the sender must be the followed master.
  if (!following(state) || PTP2_PTPMessages_T_isForOwnPort(me, msg_ptr) == 0 ||
      PTP2_PTPMessages_T_isFromPort(msg_ptr->data, port.parentDS->parentPortIdentity) == 0) {
    PTP2_Message_free(msg_ptr);
    return;
  }
  MessageLayerProcess& process = *me->process_;
  // Numbered apart from the Syncs, with its own last value and counter. As there, the number is
  // stored before t3 is looked up.
  if (isGap(s, process.lastDelayRespSequenceId)) {
    ++port.gm.lostDelayEvents;
  }
  process.lastDelayRespSequenceId = s;
  std::uint32_t t3Seconds = 0;
  std::uint32_t t3Nanoseconds = 0;
  PacketEngine& engine = env.deps.engine;
  // This call reports success with 0, the opposite of popTimestamp.
  bool found = engine.getTxTimestamp(s, &t3Seconds, &t3Nanoseconds) == 0;
  if (!found) {
    // The send time may not have been fetched from the engine yet, so it is collected once and
    // looked up again before the event counts as lost.
    engine.collectTxTimestamps();
    found = engine.getTxTimestamp(s, &t3Seconds, &t3Nanoseconds) == 0;
  }
  if (!found) {
    if (env.deps.flags.debugMode()) {
      std::printf("#Error: B%d\n", s);
    }
    // Unlike the forward direction there is no return here: the interval below is taken over even
    // when t3 is missing.
    ++port.gm.lostDelayEvents;
  } else {
    const SampleTimes times{s,
                            static_cast<std::uint32_t>(t.timestamp.seconds),
                            t.timestamp.nanoseconds,
                            t3Seconds,
                            t3Nanoseconds,
                            correctionOf(t.header.correctionField),
                            t.header.source.clockIdentity.data()};
    if (feedsSamples(env)) {
      env.deps.measurement.addDelaySample(times.aSeconds, times.aNanoseconds, times.bSeconds, times.bNanoseconds,
                                          times.correction.nanoseconds);
    }
    if (env.deps.measurement.perPacketOutput()) {
      if (env.deps.measurement.recordFormat()) {
        recordLine(env, 'b', times);
      } else {
        debugLine(port.gm, 'B', times);
      }
    }
  }
  // The probe follows the interval the master grants.
  if (t.header.logMessageInterval != port.portDS.logMinDelayReqInterval) {
    PTP2_Port_T_setDelayReqInterval(&port, t.header.logMessageInterval);
  }
  PTP2_DEBUG(kInfo, "PTP MSG: RX delay response -> Compute mean_path_delay\n");
  PTP2_Message_free(msg_ptr);
}

}  // namespace probe
