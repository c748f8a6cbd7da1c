/*
 * Joins the dispatcher's module interface to the real unicast port and gives the port and the
 * protocol code their way back. Calls from the environment are passed to the port; calls from the
 * port go through env_ to the API state, its settings and the stack. newUnicastPort sets env_ and
 * the link's port, so it must come before the callbacks that use them. Interface questions go to
 * facts_ instead.
 */
#include "ptpgm/engine_wiring.h"

#include "ptpgm/bmc.h"
#include "ptpgm/command_language.h"
#include "ptpgm/ptp_messages.h"
#include "ptpgm/unicast_port.h"

namespace ptpgm {

// env_ is set before the port is made because the port receives this object, whose callbacks read
// env_. The link keeps a plain pointer; the port is released through freeUnicastPort.
PTP2_UnicastPort_T* EngineWiring::newUnicastPort(PTP2_Env_T* env, std::uint16_t portNumber) {
  env_ = env;
  PTP2_UnicastPort_T* port = PTP2_UnicastPort_T_new(this, portNumber);
  link_.setPort(port);
  return port;
}

// Null is accepted. The link is cleared either way, so it does not keep a pointer to a freed port.
void EngineWiring::freeUnicastPort(PTP2_UnicastPort_T* port) {
  if (port != nullptr) {
    PTP2_UnicastPort_T_free(port);
  }
  link_.setPort(nullptr);
}

void EngineWiring::tick(PTP2_UnicastPort_T* port) { PTP2_UnicastPort_T_tick(port); }

// The index is cut to 16 bits: 0x10005 would arrive as 5.
void EngineWiring::receiveMulticast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) {
  PTP2_UnicastPort_T_receiveMulticast(port, msg, static_cast<std::uint16_t>(ifIndex));
}

void EngineWiring::receiveUnicast(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint32_t ifIndex) {
  PTP2_UnicastPort_T_receiveUnicast(port, msg, static_cast<std::uint16_t>(ifIndex));
}

void EngineWiring::setPortState(PTP2_UnicastPort_T* port, std::uint8_t state) { port->portState = state; }

// The timeout is loaded in both cases. Without start the timer is left as it was, not stopped.
void EngineWiring::setAnnounceReceiptTimer(PTP2_UnicastPort_T* port, std::uint32_t seconds, bool start) {
  PTP2_Timer_T_setTimeout(&port->announceReceiptTimer, seconds);
  if (start) {
    PTP2_Timer_T_start(&port->announceReceiptTimer);
  }
}

// Negative modes survive the unsigned field: -2 is stored as 0xFFFFFFFE and getTransportMode casts
// it back to -2.
void EngineWiring::setTransportMode(PTP2_UnicastPort_T* port, std::int32_t mode) {
  port->transportCompatMode = static_cast<std::uint32_t>(mode);
}

std::int32_t EngineWiring::getTransportMode(PTP2_UnicastPort_T* port) {
  return static_cast<std::int32_t>(port->transportCompatMode);
}

// The leading :: selects the free function; the bare name would find this member.
void EngineWiring::executeCommandLine(PTP2_Env_T* env, const char* text, std::uint32_t length) {
  ::executeCommandLine(env->unicastPort, text, length);
}

void EngineWiring::reprogramAllClients(PTP2_Env_T* env) { PTP2_UnicastPort_T_reprogramAllNodes(env->unicastPort); }

// Read afresh on each call, so a changed setting applies from the next question on.
std::uint32_t EngineWiring::leaseMargin() { return env_->api->leaseMargin.load(); }
std::uint32_t EngineWiring::durationExtension() { return env_->api->durationExtension.load(); }
int EngineWiring::isStandby() { return env_->api->shell.standby.load() != 0 ? 1 : 0; }

int EngineWiring::findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) {
  return facts_->findIfaceByVlan(vlanId, row);
}

void EngineWiring::removeNode(const std::uint8_t* clockIdentity) { PTP2_Api_removeNode(env_->api, clockIdentity); }
void EngineWiring::saveNvm() { PTP2_Api_saveNvm(env_->api); }
void EngineWiring::resetNvm() { PTP2_Api_resetNvm(env_->api); }
void EngineWiring::setTwoStep(std::uint8_t on) { PTP2_Api_setTwoStep(env_->api, on); }
void EngineWiring::setPriority1(std::uint8_t value) { PTP2_Api_setPriority1(env_->api, value); }
void EngineWiring::setPriority2(std::uint8_t value) { PTP2_Api_setPriority2(env_->api, value); }

void EngineWiring::bmcSetPassive(std::uint8_t passive) {
  PTP2_BMC_setPassive(link_, env_->defaultDs.clockIdentity, passive);
}

void EngineWiring::rxDelayReq(PTP2_Message* msg, std::uint16_t ifIndex, std::uint8_t path) {
  PTP2_PTPMessages_T_rxDelayReq(link_, msg, ifIndex, path);
}

// The protocol code gets the node's message state, not the node.
void EngineWiring::rxAnnounce(PTP2_UnicastNode_T* node, PTP2_Message* msg) {
  PTP2_PTPMessages_T_rxAnnounce(link_, &node->messages, msg);
}

void EngineWiring::Link::send(const PTP2_Message& msg, std::uint16_t ifIndex) {
  owner_.env_->deps->stack.portSend(portNumber(), &msg, ifIndex);
}

// Queues the line instead of running it, so protocol code does not enter the command code from
// within its own handling.
void EngineWiring::Link::injectCommandLine(const char* line) { queueCommandLine(owner_.env_->api, line); }

int EngineWiring::Link::reportedPortState() { return PTP2_Api_getPortState(owner_.env_->api); }

void EngineWiring::Link::setReportedPortState(int state) {
  PTP2_Api_setPortState(owner_.env_->api, static_cast<std::uint8_t>(state));
}

bool EngineWiring::Link::standby() { return owner_.isStandby() != 0; }
bool EngineWiring::Link::interfaceRateTlv() { return owner_.facts_->interfaceRateTlv(); }
std::uint8_t EngineWiring::Link::linkSpeedCode() { return owner_.facts_->linkSpeedCode(); }

}  // namespace ptpgm
