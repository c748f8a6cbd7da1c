/*
 * Checks each received PTP frame against its port and passes it to the handler for its
 * messageType, and gives the engine one analyser per port number for receiving and sending. A
 * frame enters through receiveFrame and goes through the tests of analyse in order; the first
 * failed test frees it, otherwise its handler takes it over. The transmit calls go to the message
 * layer or the signaling part of the same analyser, which is created on first use. The analysers
 * share one process record, so an Announce on one port also restarts the silence count for the
 * others.
 */
#include "probe/frame_analyser.h"

#include <cstdio>
#include <cstring>

#include "msg_internal.h"
#include "platform/clock.h"
#include "probe_build_traits.h"
#include "ptpstack/debug.h"
#include "ptpwire/ptp_wire.h"

namespace probe {

namespace {

constexpr std::uint32_t kFrmInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_FRAME_ANALYSER;
constexpr std::uint32_t kFrmWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_FRAME_ANALYSER;
constexpr std::uint32_t kFrmError = PTP2_DEBUG_ERROR | PTP2_DEBUG_FRAME_ANALYSER;
// Whole seconds, rounded down: with a timeout of 2, an Announce at 10.0 s is stored as 10 and a
// frame at 12.9 s still counts as 12, so a clearing can come almost a second late.
std::int64_t cardSeconds() { return plat::mono_ms() / 1000; }

// The IP builds run in unicast or in multicast mode for the process's life; the clock interface's
// profile byte holds the multicast-mode flag there.
bool multicastMode(const PTP2_Env_T& env) {
  // If either build trait is false, the profile byte has no effect and the answer is false.
  return BuildTraits::kUnicastFlagByMode && BuildTraits::kMulticastModes && env.deps.clock.profile != 0;
}

// Frees the message, so the caller must not touch it afterwards; the 0 is the analyser's own
// result for a discarded frame.
int drop(PTP2_Message* message, std::uint32_t level, const char* text) {
  PTP2_DEBUG(level, "%s", text);
  PTP2_Message_free(message);
  return 0;
}

// The measurement starts again when no Announce came for longer than the analyser's timeout (at
// start, with the first frame).
void clearAfterAnnounceSilence(PTP2_Env_T& env, MessageLayerProcess& process, std::int64_t timeout) {
  const std::int64_t now = cardSeconds();
  // Silence of exactly the timeout is still tolerated: last 10 and timeout 2 pass at 12 and clear
  // at 13.
  if (process.announceTimeSet && now <= process.lastAnnounceSeconds + timeout) {
    return;
  }
  clearTimestampLists(env.deps);
  // Counting again from the clearing keeps every further frame of the same silence from emptying
  // the lists once more.
  process.lastAnnounceSeconds = now;
  process.announceTimeSet = true;
  PTP2_DEBUG(kFrmError, "INFO: Clearing Timestamp lists due to announce timeout...");
}

}  // namespace

void PTP2_FrameAnalyser_T_init(PTP2_FrameAnalyser_T* frm, PTP2_Port_T* port, MessageLayerProcess* process) {
  frm->port = port;
  // Chosen once, here: a later change of the profile byte alters the unicastFlag test at once, but
  // the timeout only after another portInit.
  frm->announceTimeout = BuildTraits::kAnnounceTimeoutSeconds[multicastMode(*port->env) ? 1 : 0];
  PTP2_PTPMessages_T_init(&frm->messages, port, process);
  ucSignalingInit(&frm->signaling, port);
  PTP2_DEBUG(kFrmInfo, "FRM: Frameanalyser initialized");
}

void PTP2_FrameAnalyser_T_clean(PTP2_FrameAnalyser_T* frm) {
  frm->port = nullptr;
  PTP2_PTPMessages_T_destroy(&frm->messages);
  ucSignalingClean(&frm->signaling);
}

// Returns 1 when the messageType has a case below, whatever its handler then makes of the frame,
// and 0 for a discarded one. The message is used up either way, except when it has no buffer or
// data: then it is not freed here.
int PTP2_FrameAnalyser_T_analyse(PTP2_FrameAnalyser_T* frm, PTP2_Message* message) {
  if (message->buffer == nullptr || message->data == nullptr) {
    PTP2_DEBUG(kFrmError, "FRM: data_ptr or payload_ptr_ = NULL -> no data available");
    return 0;
  }
  PTP2_Port_T& port = *frm->port;
  PTP2_Env_T& env = *port.env;
  if (message->address.networkProtocol != port.networkProtocol) {
    return drop(message, kFrmWarning, "FRM: Received Frame discarded: wrong network protocol");
  }
  PTP2_DEBUG(kFrmInfo, "FRM: Frame received on port %d", port.portNumber);
  wire::CommonHeader h;
  if (message->dataLength < wire::kCommonHeaderLength || !wire::decode_common_header(msg::bytesOf(*message), h)) {
    return drop(message, kFrmWarning, "FRM: Received frame discarded: frame to short");
  }
  if (h.versionPTP != 2) {
    return drop(message, kFrmWarning, "FRM: Received frame discarded: versionPTP unequal");
  }
  if (h.domainNumber != port.defaultDS->domainNumber) {
    return drop(message, kFrmWarning, "FRM: Received Frame discarded: domainNumber unequal");
  }
  const bool unicastFlag = (h.flagField[0] & wire::kFlagUnicast) != 0;
  // Builds without the mode switch take the else branch and accept only frames without the flag.
  if (BuildTraits::kUnicastFlagByMode && !multicastMode(env)) {
    if (!unicastFlag) {
      return drop(message, kFrmWarning, "FRM: Received Frame discarded: Unicast flag not set");
    }
  } else if (unicastFlag) {
    return drop(message, kFrmWarning, "FRM: Received Frame discarded: Unicast flag is set");
  }
  // The PTPv1 hardware detection of the build's own UDP transport (IPv4, or IPv6 in the IPv6 probe).
  if (message->address.networkProtocol == BuildTraits::kNetworkProtocol && port.v1HwCompatMode == 2 &&
      h.transportSpecific != 0) {
    PTP2_Timer_T_start(&port.v1HwCompatHoldTimer);
    port.v1HwCompatDetected = 1;
  }
  const PTP2_PortIdentity_T& own = port.portDS.portIdentity;
  // Only a frame from this very port is dropped; one from another port of the same clock is traced
  // and still handled.
  if (std::memcmp(h.source.clockIdentity.data(), own.clockIdentity, 8) == 0) {
    PTP2_DEBUG(kFrmWarning, "FRM: message was requested from same clock");
    if (h.source.portNumber == own.portNumber) {
      return drop(message, kFrmError,
                  "FRM: Received frame discarded: message was sent from the same clock and the same port");
    }
    PTP2_DEBUG(kFrmError,
               "FRM: message was sent from the same clock but from a port other than the port that has requested the "
               "message");
  }
  MessageLayerProcess& process = *frm->messages.process_;
  // Must run before the switch: the Announce case stores a new time, and an Announce that ends a
  // long silence would then no longer clear the lists.
  clearAfterAnnounceSilence(env, process, frm->announceTimeout);
  PTP2_PTPMessages_T* me = &frm->messages;
  switch (h.messageType) {
    case PTP2_MSG_SYNC:
      PTP2_PTPMessages_T_rxSync(me, message);
      break;
    case PTP2_MSG_DELAY_REQ:
      PTP2_PTPMessages_T_rxDelayReq(me, message);
      break;
    case PTP2_MSG_PDELAY_REQ:
      PTP2_PTPMessages_T_rxPdelayReq(me, message);
      break;
    case PTP2_MSG_PDELAY_RESP:
      PTP2_PTPMessages_T_rxPdelayResp(me, message);
      break;
    case PTP2_MSG_FOLLOW_UP:
      PTP2_PTPMessages_T_rxFollowUp(me, message);
      break;
    case PTP2_MSG_DELAY_RESP:
      PTP2_PTPMessages_T_rxDelayResp(me, message);
      break;
    case PTP2_MSG_PDELAY_RESP_FOLLOW_UP:
      PTP2_PTPMessages_T_rxPdelayRespFollowUp(me, message);
      break;
    case PTP2_MSG_ANNOUNCE:
      // Any Announce that passed the tests counts here, not just the parent's.
      process.lastAnnounceSeconds = cardSeconds();
      process.announceTimeSet = true;
      PTP2_PTPMessages_T_rxAnnounce(me, message);
      // The message already belongs to rxAnnounce, so only the port may be read from here on.
      if (port.gm.clientRamOffset == 0) {
        env.deps.flags.requestUnicastFromMaster(1);
        if (env.deps.flags.debugMode()) {
          std::printf("Announce message received...Setup master again...\n");
        }
      }
      break;
    case PTP2_MSG_SIGNALING:
      ucSignalingReceive(&frm->signaling, message);
      break;
    case PTP2_MSG_MANAGEMENT:
      // The probe answers no management messages.
      PTP2_Message_free(message);
      break;
    default:
      return drop(message, kFrmError, "FRM: Received Frame discarded: messageType undefined");
  }
  return 1;
}

// ---- The port messaging -------------------------------------------------------------------------

ProbeMessaging::~ProbeMessaging() {
  for (auto& [number, frm] : analysers_) {
    PTP2_FrameAnalyser_T_clean(frm.get());
  }
}

// The analyser keeps the address of the port it was created with; a different port object under
// the same number needs portInit first.
PTP2_FrameAnalyser_T& ProbeMessaging::analyser(PTP2_Port_T& port) {
  auto& slot = analysers_[port.portNumber];
  if (slot == nullptr) {
    slot = std::make_unique<PTP2_FrameAnalyser_T>();
    PTP2_FrameAnalyser_T_init(slot.get(), &port, &process);
  }
  return *slot;
}

// Cleaning first makes a repeated call start with fresh slots and timeout, while the shared
// process record, with its last Announce time, stays.
void ProbeMessaging::portInit(PTP2_Port_T& port) {
  portClean(port);
  analyser(port);
}

void ProbeMessaging::portClean(PTP2_Port_T& port) {
  auto it = analysers_.find(port.portNumber);
  if (it != analysers_.end()) {
    PTP2_FrameAnalyser_T_clean(it->second.get());
    analysers_.erase(it);
  }
}

void ProbeMessaging::txSync(PTP2_Port_T& port) { PTP2_PTPMessages_T_txSync(&analyser(port).messages); }

void ProbeMessaging::txAnnounce(PTP2_Port_T& port) { PTP2_PTPMessages_T_txAnnounce(&analyser(port).messages); }

void ProbeMessaging::txPdelayReq(PTP2_Port_T& port) { PTP2_PTPMessages_T_txPdelayReq(&analyser(port).messages); }

void ProbeMessaging::sendUnicastRequest(PTP2_Port_T& port, std::uint32_t messageType, std::int8_t logInterval,
                                        std::uint32_t duration) {
  ucSignalingSendRequest(&analyser(port).signaling, static_cast<std::uint8_t>(messageType), logInterval, duration);
}

void ProbeMessaging::sendUnicastCancel(PTP2_Port_T& port, std::uint32_t messageType) {
  ucSignalingSendCancel(&analyser(port).signaling, static_cast<std::uint8_t>(messageType));
}

int ProbeMessaging::receiveFrame(PTP2_Port_T& port, PTP2_Message& frame) {
  PTP2_FrameAnalyser_T& frm = analyser(port);
  if (frame.buffer == nullptr || frame.data == nullptr) {
    return PTP2_FrameAnalyser_T_analyse(&frm, &frame);
  }
  // The analyser and its handlers own the frame from here; the event loop finds it empty.
  PTP2_Message message = frame;
  // Without this reset, the caller's frame would still point to a buffer that a handler may
  // already have freed.
  PTP2_Message_init(&frame);
  return PTP2_FrameAnalyser_T_analyse(&frm, &message);
}

}  // namespace probe
