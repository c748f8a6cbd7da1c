/*
 * Handles the Announce and Delay_Req messages a port receives. An Announce that passes the state,
 * length and flag checks goes to the best master decision, unless the card is on standby. A
 * sampled Delay_Req becomes two command lines injected through the link, which register its sender
 * as a client. Both handlers own a non-null message and release it on every path, so callers must
 * not use its data afterwards.
 */
#include "ptpgm/ptp_messages.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "proto_detail.h"
#include "ptpgm/bmc.h"
#include "ptpgm/ptp_wire.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/daemon_api.h"
#include "ptpstack/debug.h"

namespace {

namespace wire = ptpgm::wire;
using ptpgm::detail::discard;

constexpr std::uint32_t kMessagesInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_MESSAGES;
constexpr std::uint32_t kMessagesWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_MESSAGES;
constexpr std::uint32_t kMessagesError = PTP2_DEBUG_ERROR | PTP2_DEBUG_MESSAGES;

}  // namespace

// With networkProtocol 1 the field already holds text that may fill it without a terminator, hence
// the bounded length; otherwise it holds a binary IPv6 address.
std::string ptpgm::senderAddressText(const PortAddress& address) {
  if (address.networkProtocol == 1) {
    const char* text = reinterpret_cast<const char*>(address.address);
    return std::string(text, ::strnlen(text, sizeof address.address));
  }
  // Starts empty so that a failed conversion returns an empty string.
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, address.address, text, sizeof text);
  return text;
}

std::int8_t ptpgm::delayReqLeaseInterval(std::int8_t logMessageInterval) {
  // Must come before the upper bound: 0x7F is 127 and would otherwise be clamped to 7 instead of
  // giving -6.
  if (logMessageInterval == 0x7F) {
    return -6;
  }
  if (logMessageInterval > 7) {
    return 7;
  }
  if (logMessageInterval < -7) {
    return -7;
  }
  return logMessageInterval;
}

// The owner may be null; rxAnnounce then skips its interval comparison.
void PTP2_PTPMessages_T_init(PTP2_PTPMessages_T* me, PTP2_UnicastNode_T* owner) {
  me->owner = owner;
  for (std::uint16_t& s : me->sequenceId) {
    s = 0;
  }
  PTP2_DEBUG(kMessagesInfo, "PTP MSG: PTP2_PTPMessages_T initialized\n");
}

void PTP2_PTPMessages_T_destroy(PTP2_PTPMessages_T* me) { me->owner = nullptr; }

void PTP2_PTPMessages_T_rxAnnounce(ptpgm::ProtoLink& link, PTP2_PTPMessages_T* me, PTP2_Message* msg) {
  if (msg == nullptr) {
    PTP2_DEBUG(kMessagesError, "PTP MSG: RX Announce msg_ptr == NULL\n");
    return;
  }
  if (me == nullptr) {
    // The message is still released: the caller hands it over in every case.
    discard(msg, kMessagesError, "PTP MSG: RX Announce me == NULL\n");
    return;
  }
  const std::uint32_t state = link.portState();
  if (state == ptpgm::kPortInitializing || state == ptpgm::kPortFaulty || state == ptpgm::kPortDisabled) {
    PTP2_Message_free(msg);
    return;
  }
  wire::CommonHeader header;
  // The length is checked before decoding, so a short frame is never read as an Announce.
  if (msg->data == nullptr || msg->dataLength < ptpgm::kAnnounceMinLength ||
      !wire::decode_common_header(std::span<const std::uint8_t>(msg->data, msg->dataLength), header)) {
    discard(msg, kMessagesWarning, "PTP MSG: Received announce discarded: Frame length too small\n");
    return;
  }
  if ((header.flagField[0] & wire::kFlagAlternateMaster) != 0) {
    PTP2_Message_free(msg);
    return;
  }
  // A differing interval is only logged; the Announce is still processed.
  if (me->owner != nullptr &&
      header.logMessageInterval != link.nodeLease(me->owner, PTP2_UNICAST_ANNOUNCE).logInterval) {
    PTP2_DEBUG(kMessagesInfo,
               "PTP MSG: RX announce interval in received message differs from locally configured announce interval\n");
  }
  if (PTP2_Debug_isEnabled(kMessagesInfo)) {
    PTP2_Debug_setCategory(kMessagesInfo);
    PTP2_Debug_print("PTP MSG: RX Announce with Seq_ID: %d from ", header.sequenceId);
    for (std::uint8_t b : header.source.clockIdentity) {
      PTP2_Debug_print("%X ", b);
    }
    PTP2_Debug_print("on port %d\n", 1);
  }
  // The decision only borrows the message, which is released below whether or not it ran.
  if (!link.standby()) {
    PTP2_BMC_decide(link, msg);
  }
  PTP2_Message_free(msg);
}

void PTP2_PTPMessages_T_rxDelayReq(ptpgm::ProtoLink& link, PTP2_Message* msg, std::uint16_t ifIndex,
                                   std::uint8_t /*path*/) {
  if (msg == nullptr) {
    PTP2_DEBUG(kMessagesError, "PTP MSG: RX delay request msg_ptr == NULL\n");
    return;
  }
  if (link.reportedPortState() != static_cast<int>(ptpgm::kPortMaster)) {
    discard(msg, kMessagesWarning, "PTP MSG: RX delay request while port not Master State\n");
    return;
  }
  wire::CommonHeader header;
  if (msg->data == nullptr || msg->dataLength < ptpgm::kDelayReqMinLength ||
      !wire::decode_common_header(std::span<const std::uint8_t>(msg->data, msg->dataLength), header)) {
    discard(msg, kMessagesWarning, "PTP MSG: Received delay request discarded: Frame length too small\n");
    return;
  }
  // Only the low byte is compared, so 0x0110 and 0x0210 give the same result, and a sender
  // counting up by one is sampled once in 256 requests.
  if ((header.sequenceId & 0xFF) != ptpgm::kDelayReqSample) {
    discard(msg, kMessagesWarning, "PTP MSG: Received delay request discarded: Seq Id does not match\n");
    return;
  }
  std::uint16_t vlan = 0;
  std::uint16_t priority = 0;
  if (getIfaceVlan(ifIndex, &vlan, &priority) != 0) {
    // A failed lookup does not drop the client: it is registered with VLAN 0, whatever the call
    // left in the variable.
    vlan = 0;
  }
  const std::string address = ptpgm::senderAddressText(msg->address);
  const std::uint8_t* id = header.source.clockIdentity.data();
  // Large enough for both lines: the first takes at most 83 characters, with a 45-character IPv6
  // text and a five-digit VLAN.
  char line[160];
  std::snprintf(line, sizeof line, "s %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x a %s v %d y", id[0], id[1], id[2], id[3],
                id[4], id[5], id[6], id[7], address.c_str(), vlan);
  link.injectCommandLine(line);
  const std::int8_t interval = ptpgm::delayReqLeaseInterval(header.logMessageInterval);
  // Carries the same clock identity as the line before it, now with the clamped interval and the
  // client timeout of the clock interface.
  std::snprintf(line, sizeof line, "u %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x d s %d %u", id[0], id[1], id[2], id[3],
                id[4], id[5], id[6], id[7], interval, PTP2_ClockItf_T_getMcastClientTimeout());
  link.injectCommandLine(line);
  PTP2_Message_free(msg);
}
