// The grandmaster's modules that the event loop and the housekeeping drive: the unicast port
// with its nodes, the command language, the client-list and client-MAC snapshots, the state
// transfer and the management messages. The core calls them through this interface so that it
// builds and is tested without them; main passes the object that joins the real modules (each
// module's owner overrides its operations). The defaults do nothing: a frame or payload handed
// to a default is released, so nothing leaks while a module is missing.
#pragma once

#include <cstdint>

#include "ptpstack/message.h"

struct PTP2_Env_T;
struct PTP2_UnicastPort_T;

namespace ptpgm {

class EngineModules {
 public:
  virtual ~EngineModules() = default;

  // Unicast port (port number 1) and its node list.
  virtual PTP2_UnicastPort_T* newUnicastPort(PTP2_Env_T* /*env*/, std::uint16_t /*portNumber*/) { return nullptr; }
  // An orderly stop, before the port's sockets close: tells the clients that hold grants.
  virtual void cancelGrants(PTP2_UnicastPort_T* /*port*/) {}
  virtual void freeUnicastPort(PTP2_UnicastPort_T* /*port*/) {}
  // The once-a-second tick of node leases, transport and Announce-receipt timers.
  virtual void tick(PTP2_UnicastPort_T* /*port*/) {}
  // A received frame (events 0 and 42); the handler owns and frees it.
  virtual void receiveMulticast(PTP2_UnicastPort_T* /*port*/, PTP2_Message* msg, std::uint32_t /*ifIndex*/) {
    PTP2_Message_free(msg);
  }
  virtual void receiveUnicast(PTP2_UnicastPort_T* /*port*/, PTP2_Message* msg, std::uint32_t /*ifIndex*/) {
    PTP2_Message_free(msg);
  }
  // The port's state (event 43: 6 MASTER, 3 DISABLED).
  virtual void setPortState(PTP2_UnicastPort_T* /*port*/, std::uint8_t /*state*/) {}
  // The Announce-receipt timer: timeout in seconds, started or only loaded.
  virtual void setAnnounceReceiptTimer(PTP2_UnicastPort_T* /*port*/, std::uint32_t /*seconds*/, bool /*start*/) {}
  // The transport-compatibility mode (sign-extended 16-bit).
  virtual void setTransportMode(PTP2_UnicastPort_T* /*port*/, std::int32_t /*mode*/) {}
  virtual std::int32_t getTransportMode(PTP2_UnicastPort_T* /*port*/) { return 0; }

  // Command language: one line of text (not NUL-terminated necessarily).
  virtual void executeCommandLine(PTP2_Env_T* /*env*/, const char* /*text*/, std::uint32_t /*length*/) {}

  // State transfer: read or write the state-transfer file named by the text; reprogram every
  // node in the packet engine.
  virtual void readRedundancyFile(PTP2_Env_T* /*env*/, const char* /*file*/) {}
  virtual void writeRedundancyFile(PTP2_Env_T* /*env*/, std::uint16_t /*number*/, const char* /*file*/) {}
  virtual void reprogramAllClients(PTP2_Env_T* /*env*/) {}

  // Snapshots built on the dispatcher for other threads; the client list's event carries the
  // number of the rebuild it answers.
  virtual void buildClientListSnapshot(PTP2_Env_T* /*env*/, std::uint32_t /*request*/) {}
  virtual void fillClientMacSnapshot(PTP2_Env_T* /*env*/) {}
  // The client alarm summary, run once at second 60 by the housekeeping (timer thread).
  virtual void clientAlarmSummary() {}
  // A client added (kind 1) or dropped (kind 2) by the unicast port (dispatcher).
  virtual void raiseClientAlarm(const std::uint8_t* /*clockIdentity*/, std::uint8_t /*kind*/) {}

  // Management messages to a client: the message carries the target address and, for the
  // acceptable-master table and the upgrade, the payload, which the handler frees.
  virtual void sendAccMasterTable(PTP2_UnicastPort_T* /*port*/, PTP2_Message* msg, std::uint32_t /*ifIndex*/,
                                  std::uint16_t /*managementId*/) {
    PTP2_Message_free(msg);
  }
  virtual void sendManagementRequest(PTP2_UnicastPort_T* /*port*/, const PortAddress* /*target*/,
                                     std::uint32_t /*ifIndex*/, std::uint16_t /*managementId*/) {}
  virtual void sendSlaveReset(PTP2_UnicastPort_T* /*port*/, const PortAddress* /*target*/, std::uint32_t /*ifIndex*/) {}
  virtual void sendSlaveUpgrade(PTP2_UnicastPort_T* /*port*/, PTP2_Message* msg, std::uint32_t /*ifIndex*/) {
    PTP2_Message_free(msg);
  }
};

}  // namespace ptpgm
