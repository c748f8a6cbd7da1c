/*
 * Joins the unicast port to the daemon through two adapters, one for the protocol side and one for
 * the port's environment, both owned by a link object that lives as long as the port. Incoming
 * frames are noted while they are handled, so that a client added meanwhile can have its MAC
 * address learned with the frame kept for later. Optional hooks and the management module fill in
 * the rest, and where one is not set a plain fallback applies. A port must be created before the
 * management senders do anything.
 */
#include "ptpgm/unicast_modules.h"

#include "ptpgm/api.h"
#include "ptpgm/bmc.h"
#include "ptpgm/command_language.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/env.h"
#include "ptpgm/ptp_messages.h"
#include "ptpgm/unicast_port.h"
#include "ptpgm/unicast_proto_link.h"

namespace ptpgm {

namespace {

// The negotiation's and the message layer's view: the port, and the daemon's control interface.
class EngineProtoLink : public UnicastProtoLink {
 public:
  EngineProtoLink(UnicastModules& owner, PTP2_Env_T* env) : owner_(owner), env_(env) {}

  // The port number comes from the port given by setPort, so nothing may be sent before
  // newUnicastPort has finished.
  void send(const PTP2_Message& msg, std::uint16_t ifIndex) override {
    env_->deps->stack.portSend(portNumber(), &msg, ifIndex);
  }
  void injectCommandLine(const char* line) override {
    // The dispatcher is woken only after the line is in the queue, and not at all when
    // queueCommandLine returns 0.
    if (queueCommandLine(env_->api, line) != 0) {
      wakeDispatcher(env_->api->shell);
    }
  }
  int reportedPortState() override { return PTP2_Api_getPortState(env_->api); }
  void setReportedPortState(int state) override { PTP2_Api_setPortState(env_->api, static_cast<std::uint8_t>(state)); }
  bool standby() override { return env_->api->shell.standby.load() != 0; }
  // An unset hook reads as no interface rate TLV, just as an unset speed hook below reads as code
  // 0.
  bool interfaceRateTlv() override { return owner_.interfaceRateTlv && owner_.interfaceRateTlv(); }
  std::uint8_t linkSpeedCode() override { return owner_.linkSpeedCode ? owner_.linkSpeedCode() : 0; }

 private:
  UnicastModules& owner_;
  PTP2_Env_T* env_;
};

// The unicast port's view: the environment's data sets and the control interface's settings.
class EngineUnicastEnv : public UnicastEnv {
 public:
  EngineUnicastEnv(UnicastModules& owner, PTP2_Env_T* env, EngineProtoLink& link)
      : owner_(owner), env_(env), link_(link) {}

  PTP2_DefaultDS_T* defaultDs() override { return &env_->defaultDs; }
  PTP2_CurrentDS_T* currentDs() override { return &env_->currentDs; }
  PTP2_ParentDS_T* parentDs() override { return &env_->parentDs; }
  PTP2_TimePropertiesDS_T* timePropertiesDs() override { return &env_->timePropertiesDs; }
  ProtoLink* protoLink() override { return &link_; }
  // The setting is loaded anew on every call, so a changed margin applies from the next question
  // on without recreating the port.
  std::uint32_t leaseMargin() override { return env_->api->leaseMargin.load(); }
  std::uint32_t durationExtension() override { return env_->api->durationExtension.load(); }
  int isStandby() override { return env_->api->shell.standby.load() != 0 ? 1 : 0; }
  void removeNode(const std::uint8_t* clockIdentity) override { PTP2_Api_removeNode(env_->api, clockIdentity); }
  // The port raises kind 1 when it adds a node and kind 2 when it removes one.
  void raiseClientAlarm(const std::uint8_t* clockIdentity, std::uint8_t kind) override {
    env_->modules->raiseClientAlarm(clockIdentity, kind);
  }
  PacketEngine& packetEngine() override { return env_->deps->engine; }
  // The port always gets a usable rule set, because the plain rules stand in until an owner sets
  // its own.
  NodeRules& nodeRules() override { return owner_.nodeRules != nullptr ? *owner_.nodeRules : plainNodeRules(); }
  void saveNvm() override { PTP2_Api_saveNvm(env_->api); }
  void resetNvm() override { PTP2_Api_resetNvm(env_->api); }
  void setTwoStep(std::uint8_t on) override { PTP2_Api_setTwoStep(env_->api, on); }
  void setPriority1(std::uint8_t value) override { PTP2_Api_setPriority1(env_->api, value); }
  void setPriority2(std::uint8_t value) override { PTP2_Api_setPriority2(env_->api, value); }
  void bmcSetPassive(std::uint8_t passive) override {
    // The change is made under this clock's own identity, taken from the default data set.
    PTP2_BMC_setPassive(link_, env_->defaultDs.clockIdentity, passive);
  }
  int getClientMac(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local) override {
    // The special addresses resolve here; every other client through address learning.
    if (UnicastEnv::getClientMac(ifIndex, address, mac, local) == 0) {
      return 0;
    }
    // A frame is at hand only while receive() runs. A client added at another time, such as from
    // the command line, takes the plain look-up below.
    ReceivedFrame* frame = owner_.handledFrame();
    if (frame != nullptr && owner_.clientMacForFrame) {
      // Once learning kept the frame, it comes back whole: no other client of it resolves now.
      return frame->kept ? -1 : owner_.clientMacForFrame(ifIndex, address, mac, local, *frame);
    }
    // Without a look-up hook the address stays unresolved, and the port then creates no node for
    // the client.
    return owner_.clientMac ? owner_.clientMac(ifIndex, address, mac, local) : -1;
  }
  void mmReceive(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) override {
    if (owner_.mgmtMessages != nullptr) {
      // The management module takes over the message; the other branch frees it, so it is never
      // released twice or lost.
      owner_.mgmtMessages->receive(env_, port, msg, ifIndex);
    } else {
      PTP2_Message_free(msg);
    }
  }

 private:
  UnicastModules& owner_;
  PTP2_Env_T* env_;
  EngineProtoLink& link_;
};

}  // namespace

class UnicastModules::EngineLink {
 public:
  // Members are built in the order they are declared, so proto must stay ahead of unicast, which
  // keeps a reference to it.
  EngineLink(UnicastModules& owner, PTP2_Env_T* env) : proto(owner, env), unicast(owner, env, proto) {}
  EngineProtoLink proto;
  EngineUnicastEnv unicast;
};

UnicastModules::UnicastModules() = default;
UnicastModules::~UnicastModules() = default;

PTP2_UnicastPort_T* UnicastModules::newUnicastPort(PTP2_Env_T* env, std::uint16_t portNumber) {
  env_ = env;
  // The adapters must exist first, because the port's constructor already asks its environment for
  // the data sets. Assigning link_ destroys earlier adapters, so a previous port has to be freed
  // before a new one is made.
  link_ = std::make_unique<EngineLink>(*this, env);
  PTP2_UnicastPort_T* port = PTP2_UnicastPort_T_new(&link_->unicast, portNumber);
  // May pass null when the port could not be allocated; the caller then gets the same null back.
  link_->proto.setPort(port);
  return port;
}

void UnicastModules::freeUnicastPort(PTP2_UnicastPort_T* port) {
  // The port points into link_ until it is gone, so it has to be freed before the adapters are.
  PTP2_UnicastPort_T_free(port);
  link_.reset();
  env_ = nullptr;
}

void UnicastModules::cancelGrants(PTP2_UnicastPort_T* port) {
  if (port != nullptr) {
    PTP2_UnicastPort_T_cancelGrants(port);
  }
}

void UnicastModules::tick(PTP2_UnicastPort_T* port) {
  if (port != nullptr) {
    PTP2_UnicastPort_T_tick(port);
  }
}

void UnicastModules::receiveMulticast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) {
  receive(port, msg, ifIndex, PTP2_EV_FRAME);
}

void UnicastModules::receive(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex,
                             std::uint32_t eventType) {
  if (port == nullptr) {
    // The message belongs to this call even without a port, so it is freed on the early return.
    PTP2_Message_free(msg);
    return;
  }
  ReceivedFrame frame{eventType, ifIndex, msg};
  // Points at a local record, so it must be cleared before returning. A nested call would clear it
  // too and leave the outer frame without its record.
  frame_ = &frame;
  if (eventType == PTP2_EV_FRAME) {
    PTP2_UnicastPort_T_receiveMulticast(port, msg, static_cast<std::uint16_t>(ifIndex));
  } else {
    PTP2_UnicastPort_T_receiveUnicast(port, msg, static_cast<std::uint16_t>(ifIndex));
  }
  frame_ = nullptr;
}

void UnicastModules::receiveUnicast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) {
  receive(port, msg, ifIndex, PTP2_EV_UNICAST_FRAME);
}

void UnicastModules::setPortState(PTP2_UnicastPort_T* port, std::uint8_t state) {
  if (port != nullptr) {
    // With PTP2_PORT_STATE_DISABLED the port frees incoming frames unread and its tick does
    // nothing.
    port->portState = state;
  }
}

void UnicastModules::setAnnounceReceiptTimer(PTP2_UnicastPort_T* port, std::uint32_t seconds, bool start) {
  if (port == nullptr) {
    return;
  }
  // The new timeout is set before the start so that the run uses it. Without start only the
  // timeout changes.
  PTP2_Timer_T_setTimeout(&port->announceReceiptTimer, seconds);
  if (start) {
    PTP2_Timer_T_start(&port->announceReceiptTimer);
  }
}

void UnicastModules::setTransportMode(PTP2_UnicastPort_T* port, std::int32_t mode) {
  if (port != nullptr) {
    // Mode 2 is the value for which the port's tick runs the compatibility timer.
    port->transportCompatMode = static_cast<std::uint32_t>(mode);
  }
}

std::int32_t UnicastModules::getTransportMode(PTP2_UnicastPort_T* port) {
  return port != nullptr ? static_cast<std::int32_t>(port->transportCompatMode) : 0;
}

void UnicastModules::executeCommandLine(PTP2_Env_T* env, const char* text, std::uint32_t length) {
  if (env->unicastPort != nullptr) {
    ::executeCommandLine(env->unicastPort, text, length);
  }
}

void UnicastModules::reprogramAllClients(PTP2_Env_T* env) {
  if (env->unicastPort != nullptr) {
    PTP2_UnicastPort_T_reprogramAllNodes(env->unicastPort);
  }
}

void UnicastModules::fillClientMacSnapshot(PTP2_Env_T* env) {
  if (clientMacSnapshot) {
    clientMacSnapshot(env);
  }
}

void UnicastModules::readRedundancyFile(PTP2_Env_T* env, const char* file) {
  if (readStateFile) {
    readStateFile(env, file);
  }
}

void UnicastModules::writeRedundancyFile(PTP2_Env_T* env, std::uint16_t number, const char* file) {
  if (writeStateFile) {
    writeStateFile(env, number, file);
  }
}

void UnicastModules::sendAccMasterTable(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex,
                                        std::uint16_t /*managementId*/) {
  // env_ is null until a port has been created and again after it is freed, so the table is not
  // sent outside that time and the message is released instead.
  if (mgmtMessages != nullptr && env_ != nullptr) {
    mgmtMessages->sendAccMasterTable(env_, port, msg, static_cast<std::uint16_t>(ifIndex));
  } else {
    PTP2_Message_free(msg);
  }
}

void UnicastModules::sendManagementRequest(PTP2_UnicastPort_T* port, const PortAddress* target, std::uint32_t ifIndex,
                                           std::uint16_t managementId) {
  // No message is passed in, so a request that cannot be sent is simply skipped with nothing to
  // free.
  if (mgmtMessages != nullptr && env_ != nullptr && target != nullptr) {
    mgmtMessages->sendManagementRequest(env_, port, *target, managementId, static_cast<std::uint16_t>(ifIndex));
  }
}

void UnicastModules::sendSlaveReset(PTP2_UnicastPort_T* port, const PortAddress* target, std::uint32_t ifIndex) {
  if (mgmtMessages != nullptr && env_ != nullptr && target != nullptr) {
    mgmtMessages->sendSlaveReset(env_, port, *target, static_cast<std::uint16_t>(ifIndex));
  }
}

void UnicastModules::sendSlaveUpgrade(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) {
  // Takes ownership of the message in both branches, as sendAccMasterTable does.
  if (mgmtMessages != nullptr && env_ != nullptr) {
    mgmtMessages->sendSlaveUpgrade(env_, port, msg, static_cast<std::uint16_t>(ifIndex));
  } else {
    PTP2_Message_free(msg);
  }
}

}  // namespace ptpgm
