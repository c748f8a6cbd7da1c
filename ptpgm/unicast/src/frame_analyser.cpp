// The frame analyser: header checks of every received PTP frame and the hand-off by
// messageType, for frames of the unicast interfaces and of the multicast interface.
#include "ptpgm/frame_analyser.h"

#include <cstring>

#include "platform/codec.h"
#include "ptpgm/address.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/debug.h"
#include "ptpstack/utils.h"
#include "unicast_internal.h"

namespace {

constexpr std::uint32_t kInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_FRAME_ANALYSER;
constexpr std::uint32_t kWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_FRAME_ANALYSER;
constexpr std::uint32_t kError = PTP2_DEBUG_ERROR | PTP2_DEBUG_FRAME_ANALYSER;

constexpr std::uint8_t kUnicastFlag = 0x04;
constexpr std::uint8_t kProfileHwSignaling = 99;
constexpr std::uint8_t kModeUnicast = 0;
constexpr std::uint8_t kModeMulticast = 1;
constexpr std::uint8_t kModeHybrid = 2;

// Header fields, read only once the frame is known to hold the whole common header.
struct Header {
  std::uint8_t messageType;
  std::uint8_t transportSpecific;
  std::uint8_t versionPtp;
  std::uint16_t messageLength;
  std::uint8_t domainNumber;
  std::uint8_t flag0;
  // Points into the received frame, so it is valid only while the message's data is.
  const std::uint8_t* clockIdentity;
  std::uint16_t portNumber;
};

// Reads up to byte 29 without a check of its own, so the caller must have checked the length. The
// first byte holds two fields: 0x1C gives messageType 12 and transportSpecific 1. The upper half
// of the version byte is ignored, so 0x12 still counts as version 2.
Header readHeader(const std::uint8_t* p) {
  return Header{
      .messageType = static_cast<std::uint8_t>(p[0] & 0x0F),
      .transportSpecific = static_cast<std::uint8_t>(p[0] >> 4),
      .versionPtp = static_cast<std::uint8_t>(p[1] & 0x0F),
      .messageLength = plat::get_be16(p + 2),
      .domainNumber = p[4],
      .flag0 = p[6],
      .clockIdentity = p + 20,
      .portNumber = plat::get_be16(p + 28),
  };
}

// The build's rules of unicast negotiation: a reflector build grants only its reflector ranges.
constexpr ptpgm::GrantRules kGrantRules =
    ptpgm::BuildTraits::kReflectorGrants
        ? ptpgm::GrantRules{true,
                            {ptpgm::BuildTraits::kAnnounceIntervalMin, ptpgm::BuildTraits::kAnnounceIntervalMax},
                            {ptpgm::BuildTraits::kSyncDelayIntervalMin, ptpgm::BuildTraits::kSyncDelayIntervalMax}}
        : ptpgm::GrantRules{};

// Frees the message and returns the 0 that the analyse functions report for a frame not handed on.
// The caller must not touch the message's data afterwards.
int discard(PTP2_Message* msg) {
  PTP2_Message_free(msg);
  return 0;
}

// The checks both paths share, in their order; true when the frame passed them.
bool headerAccepted(PTP2_FrameAnalyser_T* frm, PTP2_Message* msg, bool unicastPath, Header* out) {
  // On false the message still belongs to the caller, which has to free it, and the output header
  // is left unwritten.
  PTP2_UnicastPort_T* port = frm->port;
  PTP2_DEBUG(kInfo, "FRM: Frame received on port %d\n", static_cast<int>(port->portNumber));
  // Must come before readHeader, which would otherwise read past the end of a short frame.
  if (msg->dataLength < FRM_MIN_FRAME) {
    PTP2_DEBUG(kWarning, "FRM: Received frame discarded: frame to short\n");
    return false;
  }
  const Header h = readHeader(msg->data);
  // Only a claim beyond the received data is refused: 44 bytes claiming 45 fail, while 44 bytes
  // claiming 40 pass, so trailing padding is tolerated.
  if (msg->dataLength < h.messageLength) {
    PTP2_DEBUG(kWarning, "FRM: Received frame discarded: message_length_ not valid\n");
    return false;
  }
  if (h.versionPtp != 2) {
    PTP2_DEBUG(kWarning, "FRM: Received frame discarded: versionPTP unequal\n");
    return false;
  }
  const bool unicastFlag = (h.flag0 & kUnicastFlag) != 0;
  // Hybrid mode lets a frame without the unicast flag through on the unicast path. The reverse
  // check below has no such exception: a flagged frame on the multicast path is refused in every
  // mode.
  if (unicastPath && !unicastFlag && port->env->addressingMode() != kModeHybrid) {
    PTP2_DEBUG(kWarning, "FRM: Received Frame discarded: UNICAST flag not set\n");
    return false;
  }
  if (!unicastPath && unicastFlag) {
    PTP2_DEBUG(kWarning, "FRM: Received Frame discarded: UNICAST flag is set\n");
    return false;
  }
  if (h.domainNumber != port->defaultDs->domainNumber) {
    PTP2_DEBUG(kWarning, "FRM: Received Frame discarded: domainNumber unequal\n");
    return false;
  }
  // A frame with this clock's own identity is refused whatever its port number; the port number
  // only selects which message is logged.
  if (clockIdentityEqual(h.clockIdentity, port->defaultDs->clockIdentity) == 1) {
    PTP2_DEBUG(kError, "FRM: message was requested from same clock\n");
    if (h.portNumber == port->portNumber) {
      PTP2_DEBUG(kError, "FRM: Received frame discarded: message was sent from the same clock and the same port\n");
    } else {
      PTP2_DEBUG(kError,
                 "FRM: message was sent from the same clock but from a port other than the port that has requested "
                 "the message\n");
    }
    return false;
  }
  if (msg->address.networkProtocol != ptpgm::BuildTraits::kNetworkProtocol) {
    PTP2_DEBUG(kWarning, "FRM: Received Frame discarded: wrong network protocol\n");
    return false;
  }
  *out = h;
  return true;
}

// Tells a missing message or missing data apart from a usable one but frees nothing. The callers
// then free a message that exists and return 0 for a null one.
bool hasData(PTP2_Message* msg) {
  if (msg == nullptr || msg->buffer == nullptr || msg->data == nullptr) {
    PTP2_DEBUG(kError, "FRM: data_ptr or payload_ptr_ = NULL -> no data available\n");
    return false;
  }
  return true;
}

}  // namespace

void PTP2_MM_init(PTP2_MM_T* mm, PTP2_UnicastPort_T* port) {
  mm->port = port;
  mm->sequenceId = 0;
}

// The port must already have its environment, because the negotiation's protocol link is taken
// from it here.
void FRM_init(PTP2_FrameAnalyser_T* frm, PTP2_UnicastPort_T* port) {
  frm->port = port;
  PTP2_UnicastNegotiation_T_init(&frm->negotiation, port, port->env->protoLink(), kGrantRules);
  PTP2_MM_init(&frm->mm, port);
  PTP2_DEBUG(kInfo, "Unicast: Frameanalyser initialized\n");
}

// Afterwards the port pointers are null and the analyse functions would dereference them, so no
// frame may be passed in until FRM_init has run again.
void FRM_clean(PTP2_FrameAnalyser_T* frm) {
  frm->port = nullptr;
  PTP2_UnicastNegotiation_T_clean(&frm->negotiation);
  frm->mm.port = nullptr;
}

// Returns 0 when the frame was dropped and 1 when a handler has taken the message over; in neither
// case may the caller go on using its data. For a Delay_Req the node rules may supply the result
// instead.
int FRM_analyseUnicastFrame(PTP2_FrameAnalyser_T* frm, PTP2_Message* msg, std::uint16_t ifIndex) {
  if (!hasData(msg)) {
    return msg != nullptr ? discard(msg) : 0;
  }
  Header h{};
  if (!headerAccepted(frm, msg, true, &h)) {
    return discard(msg);
  }
  PTP2_UnicastPort_T* port = frm->port;
  ptpgm::UnicastEnv* env = port->env;
  // Runs before the choice by messageType, so a frame that is discarded further down still sets
  // the flag and starts the timer again.
  if (port->transportCompatMode == 2 && h.transportSpecific != 0) {
    PTP2_Timer_T_start(&port->transportCompatTimer);
    port->transportCompatFlag = 1;
  }
  const std::uint8_t mode = env->addressingMode();
  switch (h.messageType) {
    case PTP2_MSG_DELAY_REQ:
      // A negative result means that the rules leave the frame to the code below. Zero or more is
      // final and is returned as it stands, with the message already dealt with.
      if (const int taken = env->nodeRules().unicastDelayReq(port, msg, ifIndex); taken >= 0) {
        return taken;
      }
      if (mode != kModeHybrid) {
        return discard(msg);
      }
      if (PTP2_Debug_isEnabled(kInfo)) {
        PTP2_Debug_setCategory(kInfo);
        PTP2_Debug_print("FRM: Received Unicast delay request message from %s\n",
                         ptpgm::detail::addressText(msg->address).c_str());
      }
      // The last argument tells the handler the path: 0 for unicast here, 1 for multicast in the
      // function below.
      env->rxDelayReq(msg, ifIndex, 0);
      return 1;
    case PTP2_MSG_PDELAY_REQ:
      return discard(msg);
    case 4:
      if (env->profile() != kProfileHwSignaling) {
        return discard(msg);
      }
      env->rxHwSignaling(port, msg, ifIndex);
      PTP2_DEBUG(kInfo, "FRM: Received HW Signaling message...\n");
      return 1;
    case PTP2_MSG_SIGNALING:
      if (mode == kModeMulticast) {
        return discard(msg);
      }
      env->rxSignaling(port, msg, ifIndex);
      return 1;
    case PTP2_MSG_MANAGEMENT:
      env->mmReceive(port, msg, ifIndex);
      return 1;
    // Announce and Sync arriving by unicast end here. Unlike the quiet discards above, this one
    // logs an error.
    default:
      PTP2_DEBUG(kError, "FRM: Received Frame discarded: messageType undefined\n");
      return discard(msg);
  }
}

// Follows the same ownership and result rules as the unicast function, but does not consult the
// node rules or the transportSpecific compatibility mode.
int FRM_analyseMulticastFrame(PTP2_FrameAnalyser_T* frm, PTP2_Message* msg, std::uint16_t ifIndex) {
  if (!hasData(msg)) {
    return msg != nullptr ? discard(msg) : 0;
  }
  Header h{};
  if (!headerAccepted(frm, msg, false, &h)) {
    return discard(msg);
  }
  PTP2_UnicastPort_T* port = frm->port;
  ptpgm::UnicastEnv* env = port->env;
  const std::uint8_t mode = env->addressingMode();
  switch (h.messageType) {
    case PTP2_MSG_ANNOUNCE: {
      if (mode == kModeUnicast) {
        return discard(msg);
      }
      // The port's own pseudo-node, from the port's index of its nodes.
      PTP2_UnicastNode_T* own = port->nodesByIdentity.first(port->defaultDs->clockIdentity);
      // Without a node carrying the port's own identity there is nothing to attach the Announce
      // to, so it is dropped without a log line.
      if (own == nullptr) {
        return discard(msg);
      }
      env->rxAnnounce(own, msg);
      return 1;
    }
    case PTP2_MSG_MANAGEMENT:
      // Answered to the PTP multicast group.
      msg->address = ptpgm::makePortAddress(ptpgm::BuildTraits::kMulticastGroup);
      env->mmReceive(port, msg, ifIndex);
      return 1;
    case PTP2_MSG_DELAY_REQ:
      // Stricter than the Announce case: Hybrid mode is refused as well, since there a Delay_Req
      // is taken on the unicast path.
      if (mode != kModeMulticast) {
        return discard(msg);
      }
      env->rxDelayReq(msg, ifIndex, 1);
      return 1;
    default:
      PTP2_DEBUG(kError, "FRM: Received PTP Multicast message type %d, discarded\n", static_cast<int>(h.messageType));
      return discard(msg);
  }
}
