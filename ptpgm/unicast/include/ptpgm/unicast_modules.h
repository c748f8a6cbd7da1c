// The unicast port's side of the engine's modules: the event loop creates, ticks and frees the
// port, hands it received frames, its port state, Announce-receipt timer and transport mode, runs
// command lines through the command language and has every node reprogrammed, all through this
// object. It also gives the port its view of the engine (UnicastEnv) and the negotiation and
// message layer theirs (ProtoLink), both over the engine environment and its control interface.
//
// main passes it as the daemon's EngineModules; the modules that join later (client list,
// address learning, state transfer, management messages) derive from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ptpgm/address.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/node_rules.h"
#include "ptpstack/message.h"

struct PTP2_Env_T;
struct PTP2_UnicastPort_T;

namespace ptpgm {

// The management-message layer: answers and stores the management messages the port receives
// (messageType 13) and sends those the management requests ask for (engine events 47 to 50).
// Each operation owns the message it is handed and frees it. Dispatcher thread only.
class MgmtMessageLayer {
 public:
  virtual ~MgmtMessageLayer() = default;
  virtual void receive(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) = 0;
  // The message carries the client's address and the 46-byte acceptable-master table.
  virtual void sendAccMasterTable(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* table,
                                  std::uint16_t ifIndex) = 0;
  virtual void sendManagementRequest(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& client,
                                     std::uint16_t managementId, std::uint16_t ifIndex) = 0;
  virtual void sendSlaveReset(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& client,
                              std::uint16_t ifIndex) = 0;
  // The message carries the client's address and the command text.
  virtual void sendSlaveUpgrade(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* command,
                                std::uint16_t ifIndex) = 0;
};

// A frame the dispatcher is handling, as address learning sees it when the frame's handling
// creates a node: learning that cannot name the client's MAC at once may keep a copy and hand the
// frame to the dispatcher again (the same event type and interface index) once the MAC is known.
struct ReceivedFrame {
  std::uint32_t eventType = 0;
  std::uint32_t ifIndex = 0;
  const PTP2_Message* message = nullptr;
  // Set by learning when it kept the frame: the rest of this handling resolves no client again.
  bool kept = false;
};

class UnicastModules : public EngineModules {
 public:
  UnicastModules();
  ~UnicastModules() override;
  UnicastModules(const UnicastModules&) = delete;
  UnicastModules& operator=(const UnicastModules&) = delete;

  // What only the daemon's start-up knows, for the negotiation: whether GRANTs carry the
  // interface-rate TLV, and the link-speed code (1 100 Mbit/s, 2 1 Gbit/s, 3 10 Gbit/s).
  std::function<bool()> interfaceRateTlv;
  std::function<std::uint8_t()> linkSpeedCode;
  // Address learning: the MAC the engine must use for a client that is not a special address
  // (UnicastEnv::getClientMac's contract). Unset: such clients do not resolve.
  std::function<int(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local)> clientMac;
  // Address learning for a node created while a received frame is handled: as clientMac, but
  // without waiting for a silent client; learning may keep the frame (ReceivedFrame::kept) and
  // hand it back to the dispatcher once the MAC is in. Unset: clientMac.
  std::function<int(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local,
                    ReceivedFrame& frame)>
      clientMacForFrame;

  // Client address learning: fills the client-MAC snapshot from the node list (engine event 27);
  // empty: nothing to fill.
  std::function<void(PTP2_Env_T* env)> clientMacSnapshot;

  // State transfer between the cards: reads (standby, engine event 14) or writes (active, event
  // 15) the state-transfer file of the path; empty: nothing happens.
  std::function<void(PTP2_Env_T* env, const char* file)> readStateFile;
  std::function<void(PTP2_Env_T* env, std::uint16_t engine, const char* file)> writeStateFile;

  // Management messages; unset: received ones are freed unread and nothing is sent.
  MgmtMessageLayer* mgmtMessages = nullptr;

  // The rules of the build's nodes (ptpgm/node_rules.h); unset: plain unicast nodes.
  NodeRules* nodeRules = nullptr;

  // The received frame being handled now (dispatcher thread only); null between frames.
  ReceivedFrame* handledFrame() const { return frame_; }

  PTP2_UnicastPort_T* newUnicastPort(PTP2_Env_T* env, std::uint16_t portNumber) override;
  void freeUnicastPort(PTP2_UnicastPort_T* port) override;
  void cancelGrants(PTP2_UnicastPort_T* port) override;
  void tick(PTP2_UnicastPort_T* port) override;
  void receiveMulticast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) override;
  void receiveUnicast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) override;
  void setPortState(PTP2_UnicastPort_T* port, std::uint8_t state) override;
  void setAnnounceReceiptTimer(PTP2_UnicastPort_T* port, std::uint32_t seconds, bool start) override;
  void setTransportMode(PTP2_UnicastPort_T* port, std::int32_t mode) override;
  std::int32_t getTransportMode(PTP2_UnicastPort_T* port) override;
  void executeCommandLine(PTP2_Env_T* env, const char* text, std::uint32_t length) override;
  void reprogramAllClients(PTP2_Env_T* env) override;
  void fillClientMacSnapshot(PTP2_Env_T* env) override;
  void readRedundancyFile(PTP2_Env_T* env, const char* file) override;
  void writeRedundancyFile(PTP2_Env_T* env, std::uint16_t number, const char* file) override;
  void sendAccMasterTable(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex,
                          std::uint16_t managementId) override;
  void sendManagementRequest(PTP2_UnicastPort_T* port, const PortAddress* target, std::uint32_t ifIndex,
                             std::uint16_t managementId) override;
  void sendSlaveReset(PTP2_UnicastPort_T* port, const PortAddress* target, std::uint32_t ifIndex) override;
  void sendSlaveUpgrade(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) override;

 private:
  class EngineLink;
  // Hands the frame to the port with `frame_` naming it meanwhile.
  void receive(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex, std::uint32_t eventType);

  std::unique_ptr<EngineLink> link_;
  ReceivedFrame* frame_ = nullptr;
  PTP2_Env_T* env_ = nullptr;
};

}  // namespace ptpgm
