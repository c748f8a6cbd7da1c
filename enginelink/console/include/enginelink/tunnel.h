// The engine tunnel: the timing engine's own text console, reached through enginelinkd. Text
// datagrams that a local client (linktunnel) sends to "/tmp/udpTunnelServer" go to the engine as
// tunnel messages (640) on link port 120; the engine's tunnel messages on port 33 come back to
// the client as text datagrams. A datagram that begins with "quit" ends the session and is not
// forwarded; the last sender always receives the engine's text.
//
// Tunnel message to the engine: 0 type 640 (2) | 2 word 1 (4) | 6 text (n, no NUL).
// From the engine: 0 type 640 (2) | 2 not read (6) | 8 text to the end of the payload.
//
// The socket is created 0600: the tunnel types into the engine's own console.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "enginelink/console.h"
#include "enginelink/thread.h"

namespace enginelink {

class CSPtpLink;

inline constexpr const char* kTunnelServerPath = "/tmp/udpTunnelServer";
inline constexpr std::uint8_t kPortTunnelToEngine = 120;
inline constexpr std::uint8_t kPortTunnelFromEngine = 33;
inline constexpr std::uint16_t kMsgTunnelText = 640;

class CTunnelThread : public CBaseThread {
 public:
  static constexpr int kDatagramMax = 100;
  static constexpr int kEngineMessageMax = 1033;
  static constexpr int kHeaderToEngine = 6;
  static constexpr int kTextFromEngineOffset = 8;
  static constexpr int kReceiveWaitMs = 1000;

  // serverPath: the card path of the socket ("/tmp/udpTunnelServer").
  CTunnelThread(Runtime& runtime, const char* serverPath, CSPtpLink* link);
  ~CTunnelThread() override;

  int ThreadMain() override;
  // An engine message from port 33 (manager thread): 1 when valid; a wrong size (-1) or type (-2)
  // is traced and dropped.
  int OnFrame(CMemBlock* block) override;
  int HandleEngineText(std::span<const std::uint8_t> payload);
  // One datagram of a client (what the serve loop does with it).
  void HandleDatagram(std::span<const std::uint8_t> text);
  int BindServer();
  std::string Client() const;

 private:
  CLocalUdpComm comm_;
  CSPtpLink* link_;
  mutable CMutexThread clientLock_{"TunnelClient"};
  std::string client_;
};

}  // namespace enginelink
