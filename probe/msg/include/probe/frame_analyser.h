// The probe port's frame analyser and unicast signalling, and the port messaging the engine
// reaches them through.
//
// The analyser applies the common checks to every received PTP frame (network protocol, length,
// version, domain, unicast flag, own clock), keeps the v1 hardware-compatibility detection and
// the Announce-silence clearing of the timestamp lists, and dispatches the frame by messageType
// to the message layer or the signalling handler.
//
// The signalling handler is the requesting side of unicast negotiation towards the grandmaster
// of the grandmaster record: it builds REQUEST_UNICAST_TRANSMISSION (54 bytes) and
// CANCEL_UNICAST_TRANSMISSION (50 bytes) and applies the GRANTs it receives like a local
// confirmation; ACKNOWLEDGE_CANCEL is accepted without effect.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "probe/engine_env.h"
#include "probe/ptp_messages.h"

namespace probe {

struct UcSignaling_T {
  PTP2_Port_T* port;
  std::uint16_t sequenceId;  // of the next message built
};

struct PTP2_FrameAnalyser_T {
  PTP2_Port_T* port;
  PTP2_PTPMessages_T messages;
  UcSignaling_T signaling;
  // Seconds without an Announce after which the timestamp lists are emptied: the build's, for the
  // mode the process runs in, fixed when the analyser is set up.
  std::int64_t announceTimeout;
};

void PTP2_FrameAnalyser_T_init(PTP2_FrameAnalyser_T* frm, PTP2_Port_T* port, MessageLayerProcess* process);
void PTP2_FrameAnalyser_T_clean(PTP2_FrameAnalyser_T* frm);
// 1 when the frame went to a handler (which then owns it); 0 when it was dropped (released) or
// had no data (left as it was).
int PTP2_FrameAnalyser_T_analyse(PTP2_FrameAnalyser_T* frm, PTP2_Message* message);

void ucSignalingInit(UcSignaling_T* handler, PTP2_Port_T* port);
void ucSignalingClean(UcSignaling_T* handler);
void ucSignalingSendRequest(UcSignaling_T* handler, std::uint8_t messageType, std::int8_t logInterval,
                            std::uint32_t duration);
void ucSignalingSendCancel(UcSignaling_T* handler, std::uint8_t messageType);
// The Signaling header (34 octets) into buffer.
void ucSignalingBuildHeader(const UcSignaling_T* handler, std::uint8_t* buffer, std::uint16_t sequenceId,
                            std::uint16_t length);
// Applies the GRANT TLVs of a received Signaling message; always releases it.
void ucSignalingReceive(UcSignaling_T* handler, PTP2_Message* message);

// The port messaging of the daemon: one frame analyser per port, set up and cleaned with its
// port, and the message layer's process-wide state.
class ProbeMessaging : public PortMessaging {
 public:
  ProbeMessaging() = default;
  ProbeMessaging(const ProbeMessaging&) = delete;
  ProbeMessaging& operator=(const ProbeMessaging&) = delete;
  ~ProbeMessaging() override;

  void txSync(PTP2_Port_T& port) override;
  void txAnnounce(PTP2_Port_T& port) override;
  void txPdelayReq(PTP2_Port_T& port) override;
  void sendUnicastRequest(PTP2_Port_T& port, std::uint32_t messageType, std::int8_t logInterval,
                          std::uint32_t duration) override;
  void sendUnicastCancel(PTP2_Port_T& port, std::uint32_t messageType) override;
  void portInit(PTP2_Port_T& port) override;
  void portClean(PTP2_Port_T& port) override;
  int receiveFrame(PTP2_Port_T& port, PTP2_Message& frame) override;

  // The port's analyser (made when the port has none yet).
  PTP2_FrameAnalyser_T& analyser(PTP2_Port_T& port);
  MessageLayerProcess process;

 private:
  std::map<std::uint16_t, std::unique_ptr<PTP2_FrameAnalyser_T>> analysers_;
};

}  // namespace probe
