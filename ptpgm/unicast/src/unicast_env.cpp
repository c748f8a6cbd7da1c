/*
 * Supplies the default answers of the unicast port's environment, which a derived environment can
 * override. Questions about the clock and its interfaces go to the daemon's interface table.
 * Signaling and cancels pass to the negotiation inside the port's frame analyser, while Delay_Req
 * and Announce go to the protocol link. A received message is either handed on or freed here.
 */
#include "ptpgm/unicast_env.h"

#include <algorithm>
#include <array>

#include "ptpgm/env.h"
#include "ptpgm/ptp_messages.h"
#include "ptpgm/unicast_port.h"
#include "ptpgm_build_traits.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/daemon_api.h"

namespace ptpgm {

PacketEngine& UnicastEnv::packetEngine() { return driverPacketEngine(); }

std::uint8_t UnicastEnv::addressingMode() { return PTP2_ClockItf_T_getAddressingMode(); }

std::uint8_t UnicastEnv::profile() { return PTP2_ClockItf_T_getProfile(); }

// Compares interface row 0 with the client's address by value, over the length of AddressValue. An
// unreadable row or address counts as not own.
int UnicastEnv::isOwnIpAddress(const PortAddress& address) {
  std::array<std::uint8_t, 16> own{};
  AddressValue value{};
  if (getIfaceIpAddr(0, own) != 0 || !portAddressValue(address, value)) {
    return 0;
  }
  return std::equal(value.begin(), value.end(), own.begin()) ? 1 : 0;
}

// Row 0 is left out and the lowest matching row wins. On -1 the caller's row is left unwritten.
int UnicastEnv::findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) {
  for (std::uint16_t i = 1; i < BuildTraits::kIfaceSlots; ++i) {
    std::array<char, PTP2_IFACE_NAME_MIN> name{};
    std::uint16_t id = 0;
    std::uint16_t priority = 0;
    // A row without a name is not enabled.
    if (getIfaceName(i, name) == 0 && getIfaceVlan(i, &id, &priority) == 0 && id == vlanId) {
      *row = i;
      return 0;
    }
  }
  return -1;
}

void UnicastEnv::txCancel(PTP2_UnicastNode_T* node, std::uint32_t msgType) {
  PTP2_UnicastNegotiation_T* negotiation = &node->port->frameAnalyser.negotiation;
  // Without a link the negotiation has nothing to send through, so the cancel is dropped silently.
  if (negotiation->link != nullptr) {
    PTP2_UnicastPort_T_txCancel(negotiation, node, static_cast<std::uint8_t>(msgType));
  }
}

void UnicastEnv::txStopCancel(PTP2_UnicastNode_T* node, std::uint32_t msgType) {
  PTP2_UnicastNegotiation_T* negotiation = &node->port->frameAnalyser.negotiation;
  if (negotiation->link != nullptr) {
    PTP2_UnicastPort_T_txStopCancel(negotiation, node, static_cast<std::uint8_t>(msgType));
  }
}

void UnicastEnv::rxSignaling(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) {
  PTP2_UnicastPort_T_rxSignaling(&port->frameAnalyser.negotiation, msg, ifIndex);
}

void UnicastEnv::rxHwSignaling(PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) {
  PTP2_UnicastPort_T_rxHwSignaling(&port->frameAnalyser.negotiation, msg, ifIndex);
}

void UnicastEnv::rxDelayReq(PTP2_Message* msg, std::uint16_t ifIndex, std::uint8_t path) {
  if (ProtoLink* link = protoLink()) {
    PTP2_PTPMessages_T_rxDelayReq(*link, msg, ifIndex, path);
  } else {
    // The message is owned here, so without a link it must be freed or it would leak.
    PTP2_Message_free(msg);
  }
}

void UnicastEnv::rxAnnounce(PTP2_UnicastNode_T* node, PTP2_Message* msg) {
  if (ProtoLink* link = protoLink()) {
    PTP2_PTPMessages_T_rxAnnounce(*link, &node->messages, msg);
  } else {
    PTP2_Message_free(msg);
  }
}

void UnicastEnv::mmReceive(PTP2_UnicastPort_T* /*port*/, PTP2_Message* msg, std::uint16_t /*ifIndex*/) {
  PTP2_Message_free(msg);
}

}  // namespace ptpgm
