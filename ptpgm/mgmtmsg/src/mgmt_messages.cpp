/*
 * Decodes the PTP management messages that clients send, answers or acts on them, and builds the
 * messages this side starts. A received message goes from receive(), which checks length and
 * target identity, to dispatch(), which chooses by managementId and action between a reply, an
 * alarm and the response mailbox. A send resolves the client with target(), lets originate() clear
 * tx_ and write the header, adds its data and calls transmit(). Data must follow originate(),
 * which wipes the shared buffer. For private commands privateCommand() runs before that and leaves
 * in keystream_ the keystream that also scrambles the upgrade text.
 */
#include "ptpgm/mgmt_messages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "korv_ptp_records_codec.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "ptpgm/alarms.h"
#include "ptpgm/api.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/env.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptpgm {

namespace {

constexpr std::uint32_t kInfo = PTP2_DEBUG_INFO | PTP2_DEBUG_MANAGEMENT;
constexpr std::uint32_t kWarning = PTP2_DEBUG_WARNING | PTP2_DEBUG_MANAGEMENT;

// Target identity that addresses every clock; receive() accepts it as well as the clock's own.
constexpr std::uint8_t kAllOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Target port number meaning every port; dispatch() accepts it as well as the receiving port's own
// number.
constexpr std::uint16_t kAnyPort = 0xFFFF;
constexpr std::uint8_t kMgmtMulticast = 1;
// Eight bytes of clock identity and two of port number: the sender header store() builds for the
// mailbox.
constexpr std::size_t kPortIdentityLength = 10;
constexpr std::uint32_t kMaxStateKnown = 1;
constexpr std::uint16_t kMaxAlarmInstance = 255;
// Length of one client's counting window in rateAllows(), in milliseconds.
constexpr std::int64_t kRateWindowMs = 1000;
// Clients remembered by the remote-event rate limit before the idle ones are forgotten.
constexpr std::size_t kRateClientsKept = 2048;

// The managementIds this grandmaster knows: the line that announces one, and the line that drops
// one whose target port is neither this port nor every port.
struct IdLines {
  std::uint16_t id;
  const char* received;
  const char* portInvalid;
};
// dispatch() looks an id up here before its switch, so a new managementId needs a row here as well
// as a case there; without the row it is dropped as not supported.
constexpr IdLines kIds[] = {
    {wire::kMgmtNull, "MM: NULL_MANAGEMENT management message received\n",
     "MM: Received NULL management message discarded: Port_number not valid\n"},
    {wire::kMgmtClockDescription, "MM: CLOCK_DESCRIPTION management message received\n",
     "MM: Received CLOCK_DESCRIPTION management message discarded: Port_number isn't 0 or 1\n"},
    {wire::kMgmtPriority1, "MM: PRIORITY1 management message received\n",
     "MM: Received PRIORITY1 management message discarded: Port_number not valid\n"},
    {wire::kMgmtAcceptableMasterTable, "MM: ACCEPTABLE_MASTER_TABLE management message received\n",
     "MM: Received Acceptable Master Table management message discarded: Port_number not valid\n"},
    {wire::kMgmtPrivateEventCommand, "MM: PTP2_MM_ID_PRIVATE_EVENT_COMMAND management message received\n",
     "MM: Received Private Event management message discarded: Port_number not valid\n"},
    {wire::kMgmtPrivateSlaveStatus, "MM: PTP2_MM_ID_PRIVATE_SLAVE_STATUS management message received\n",
     "MM: Received Private Slave Status management message discarded: Port_number not valid\n"},
    {wire::kMgmtPrivateSlaveReset, "MM: PTP2_MM_ID_PRIVATE_SLAVE_RESET management message received\n",
     "MM: Received Private Slave Reset management message discarded: Port_number not valid\n"},
    {wire::kMgmtPrivateSlaveUpgrade, "MM: PTP2_MM_ID_PRIVATE_SLAVE_UPGRADE management message received\n",
     "MM: Received Private Slave Upgrade management message discarded: Port_number not valid\n"},
};

// Linear search of kIds. The result points into the constant table, so it stays valid for good;
// null means the id is not known.
const IdLines* idLines(std::uint16_t id) {
  for (const IdLines& l : kIds) {
    if (l.id == id) {
      return &l;
    }
  }
  return nullptr;
}

// A GET that is logged but not answered: its lines.
struct UnansweredGet {
  std::uint16_t id;
  const char* get;
  const char* transmitted;
  const char* response;
};
// The ids here match the three cases that share one branch in dispatch(). An id sent to that
// branch without a row here would be ignored, its RESPONSE included.
constexpr UnansweredGet kUnansweredGets[] = {
    {wire::kMgmtClockDescription, "MM: CLOCK_DESCRIPTION management message action is GET\n",
     "MM: CLOCK_DESCRIPTION response management message transmitted\n",
     "MM: CLOCK_DESCRIPTION management message action is RESPONSE\n"},
    {wire::kMgmtPriority1, "MM: PRIORITY1 management message action is GET\n",
     "MM: PRIORITY1 response management message transmitted\n",
     "MM: PRIORITY1 management message action is RESPONSE\n"},
    {wire::kMgmtAcceptableMasterTable, "MM: Acceptable Master Table management message action is GET\n",
     "MM: Acceptable Master Table response management message transmitted\n",
     "MM: Acceptable Master Table management message action is RESPONSE\n"},
};

// Packs the eight identity bytes into one integer, first byte highest, to serve as the key of the
// rate-limit map. The bytes 00 11 22 33 44 55 66 77 give 0x0011223344556677, so different
// identities never share a key.
std::uint64_t identityKey(const wire::ClockIdentity& id) {
  std::uint64_t k = 0;
  for (std::uint8_t b : id) {
    k = k << 8 | b;
  }
  return k;
}

// The sender as the remote-event alarm reports it: an IPv4 address in host order. An IPv6 sender
// is reported by the last 32 bits of its address (for an IPv4-mapped address, the IPv4 address).
bool senderValue(const PortAddress& a, std::uint32_t& value) {
  const std::uint8_t* p = a.address;
  if (a.networkProtocol == 1) {
    char text[sizeof a.address + 1] = {};
    std::memcpy(text, a.address, sizeof a.address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text, &v4) != 1) {
      return false;
    }
    value = ntohl(v4.s_addr);
    return true;
  }
  // Protocol 2 carries 16 raw address bytes. The all-zero address names no sender and is refused,
  // like any protocol other than 1 and 2.
  if (a.networkProtocol != 2 || std::all_of(p, p + 16, [](std::uint8_t b) { return b == 0; })) {
    return false;
  }
  value = plat::get_be32(p + 12);
  return true;
}

// Default time source: reads the clock interface and cuts the seconds to 32 bits, the width the
// check word is computed with. On failure the outputs stay untouched and privateCommand() gives
// up.
bool defaultNow(std::uint32_t& seconds, std::uint32_t& nanoseconds) {
  PTP2_Time_T t{};
  if (PTP2_ClockItf_T_getTime(&t) != 0) {
    return false;
  }
  seconds = static_cast<std::uint32_t>(t.seconds);
  nanoseconds = t.nanoseconds;
  return true;
}

}  // namespace

// One received management message, decoded.
struct MgmtMessages::Received {
  PTP2_UnicastPort_T* port;
  const PTP2_Message* msg;
  std::uint16_t ifIndex;
  wire::ManagementHeader header;
  // A view into msg->data, not a copy: it is valid only until receive() frees the message.
  std::span<const std::uint8_t> data;
};

// Where a message this side originates goes, and whom it names.
struct MgmtMessages::Target {
  PortAddress address;
  // 0 stands for multicast: originate() then leaves the unicast flag clear.
  std::uint16_t ifIndex;
  // The node's clock identity, or all ones with any port when the address has no node.
  wire::PortIdentity identity;
};

// An unset source gets its default here, so the other methods can call both without testing them.
MgmtMessages::MgmtMessages(std::optional<PayloadTables> tables, Sources sources)
    : tables_(std::move(tables)), sources_(std::move(sources)), generator_(std::random_device{}()) {
  if (!sources_.now) {
    sources_.now = defaultNow;
  }
  if (!sources_.random) {
    // The lambda keeps the address of this object, so the object has to stay where it is once
    // built.
    sources_.random = [this] { return static_cast<std::uint16_t>(generator_() & 0xFFFF); };
  }
}

// ---- receiving ---------------------------------------------------------------------------------

void MgmtMessages::receive(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* msg, std::uint16_t ifIndex) {
  // Takes ownership of the message: every path past this null check ends in the free at the
  // bottom. The handlers run before that and must not keep the message or rx.data.
  if (msg == nullptr) {
    return;
  }
  Received rx{port, msg, ifIndex, {}, {}};
  // The message ends at its messageLength (the analyser checked that it arrived whole); what the
  // transport carries beyond it is not the message's.
  const std::span<const std::uint8_t> frame(msg->data, msg->data != nullptr ? msg->dataLength : 0);
  // The order of the tests matters: the decoder fills rx.header, and only then can its
  // messageLength be read. A messageLength below 54 is refused because the subtraction below would
  // wrap around.
  if (port == nullptr || !wire::decode_management_header(frame, rx.header) ||
      rx.header.common.messageLength < wire::kManagementHeaderLength) {
    PTP2_DEBUG(kWarning, "MM: Received management message discarded: Wrong payload length\n");
  } else {
    // Both values are at least 54 here, so the data length cannot go negative. A messageLength of
    // 70 in a frame of 74 bytes yields 16 data bytes, and the 4 trailing bytes are left out.
    const std::size_t length = std::min<std::size_t>(rx.header.common.messageLength, frame.size());
    rx.data = frame.subspan(wire::kManagementHeaderLength, length - wire::kManagementHeaderLength);
    const std::uint8_t* target = rx.header.target.clockIdentity.data();
    // The message must name this clock or all clocks; one meant for another clock is logged and
    // dropped without a reply.
    if (std::memcmp(target, port->defaultDs->clockIdentity, 8) != 0 && std::memcmp(target, kAllOnes, 8) != 0) {
      PTP2_DEBUG(kInfo, "MM: Received management message not addressed to this clock\n");
    } else {
      dispatch(env, rx);
    }
  }
  PTP2_Message_free(msg);
}

// Filters by known id, then by target port, then acts on the pair of id and action. An action
// without a branch, such as SET, is dropped after the line that announces the message.
void MgmtMessages::dispatch(PTP2_Env_T* env, const Received& rx) {
  const wire::ManagementHeader& h = rx.header;
  const IdLines* lines = idLines(h.managementId);
  if (lines == nullptr) {
    PTP2_DEBUG(kWarning, "MM: Received management message discarded: Management id %i not supported\n",
               static_cast<int>(h.managementId));
    return;
  }
  PTP2_DEBUG(kInfo, "%s", lines->received);
  // An unknown id is refused before this point, so the port message can be taken from its row.
  if (h.target.portNumber != rx.port->portNumber && h.target.portNumber != kAnyPort) {
    PTP2_DEBUG(kWarning, "%s", lines->portInvalid);
    return;
  }
  const std::uint8_t action = h.actionField;
  switch (h.managementId) {
    case wire::kMgmtNull:
      // GET and COMMAND come from a client that wants a reply; RESPONSE and ACKNOWLEDGE are
      // replies to this side's own requests and go to the mailbox.
      if (action == wire::kActionGet) {
        PTP2_DEBUG(kInfo, "MM: NULL management message action is GET\n");
        answer(env, rx, wire::kActionResponse, wire::kMgmtNull);
        PTP2_DEBUG(kInfo, "MM: NULL response management message transmitted\n");
      } else if (action == wire::kActionCommand) {
        PTP2_DEBUG(kInfo, "MM: NULL management message action is COMMAND\n");
        answer(env, rx, wire::kActionAcknowledge, wire::kMgmtNull);
        PTP2_DEBUG(kInfo, "MM: NULL ACK management message transmitted\n");
      } else if (action == wire::kActionResponse) {
        PTP2_DEBUG(kInfo, "MM: NULL management message action is RESPONSE\n");
        store(env, rx);
      } else if (action == wire::kActionAcknowledge) {
        PTP2_DEBUG(kInfo, "MM: NULL management message action is ACKNOWLEDGE\n");
        store(env, rx);
      }
      return;
    case wire::kMgmtClockDescription:
    case wire::kMgmtPriority1:
    case wire::kMgmtAcceptableMasterTable:
      for (const UnansweredGet& g : kUnansweredGets) {
        if (g.id != h.managementId) {
          continue;
        }
        if (action == wire::kActionGet) {
          // Logged as the clients expect, but no response is built for these.
          PTP2_DEBUG(kInfo, "%s", g.get);
          PTP2_DEBUG(kInfo, "%s", g.transmitted);
        } else if (action == wire::kActionResponse) {
          PTP2_DEBUG(kInfo, "%s", g.response);
          store(env, rx);
        }
      }
      return;
    case wire::kMgmtPrivateEventCommand:
      if (action == wire::kActionCommand) {
        remoteEvent(env, rx);
      }
      return;
    case wire::kMgmtPrivateSlaveStatus: {
      if (action != wire::kActionResponse) {
        return;
      }
      PTP2_DEBUG(kInfo, "MM: Private Slave Status management message action is RESPNSE\n");
      std::uint32_t id = 0;
      // The first data word has to be 0x0A7C3E00 before the status is delivered. Decoding does not
      // consume it, so the mailbox receives the data with that word still in front.
      if (!wire::decode_private_id(rx.data, id)) {
        PTP2_DEBUG(kWarning, "MM: Received Private Slave Status management message discarded: invalid length\n");
      } else if (id != wire::kKorvPrivateId) {
        PTP2_DEBUG(kWarning,
                   "MM: Received Private Slave Status management message discarded: KORV_PRIVATE_ID not valid\n");
      } else {
        PTP2_DEBUG(kInfo, "MM: Private Slave Status management message action is RESPONSE\n");
        store(env, rx);
      }
      return;
    }
    case wire::kMgmtPrivateSlaveReset:
      // The data of an acknowledgement is not examined, neither here nor for the upgrade; it is
      // passed on as received.
      if (action == wire::kActionAcknowledge) {
        PTP2_DEBUG(kInfo, "MM: Private Slave Reset management message action is ACK\n");
        store(env, rx);
      }
      return;
    case wire::kMgmtPrivateSlaveUpgrade:
      if (action == wire::kActionAcknowledge) {
        PTP2_DEBUG(kInfo, "MM: Private Slave Upgrade management message action is ACKNOWLEDGE\n");
        store(env, rx);
      }
      return;
    default:
      return;
  }
}

// Checks a client's command step by step, sends the alarm event and then acknowledges. Each failed
// check returns without an acknowledgement, so the client gets no reply to a command that was
// dropped.
void MgmtMessages::remoteEvent(PTP2_Env_T* env, const Received& rx) {
  PTP2_DEBUG(kInfo, "MM: Private Event management message action is COMMAND\n");
  wire::RemoteEvent ev;
  // The size test asks for 16 bytes although the decoder reads just the first 8; a shorter command
  // is refused even if its fields would fit.
  if (rx.data.size() < wire::kRemoteEventMinLength || !wire::decode_remote_event(rx.data, ev)) {
    PTP2_DEBUG(kWarning, "MM: Received Private Event management message discarded: incorrect length\n");
    return;
  }
  if (ev.privateId != wire::kKorvPrivateId) {
    PTP2_DEBUG(kWarning, "MM: Received Private Event management message discarded: KORV_PRIVATE_ID not valid\n");
    return;
  }
  std::uint32_t sender = 0;
  if (!senderValue(rx.msg->address, sender)) {
    PTP2_DEBUG(kWarning, "MM: Received Private Event management message discarded: IP not valid\n");
    return;
  }
  // Only a client of this grandmaster may raise its alarms: a node at the sender's address with
  // the sender's clock identity.
  PortAddress from = rx.msg->address;
  PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNodeByAddress(rx.port, &from);
  const wire::ClockIdentity& source = rx.header.common.source.clockIdentity;
  // Address and identity must both match: a known address with another clock identity is turned
  // away, and so is a known identity at an address without a node.
  if (node == nullptr || std::memcmp(node->record.clockIdentity, source.data(), source.size()) != 0) {
    PTP2_DEBUG(kWarning, "MM: Received Private Event management message discarded: sender is not a client\n");
    return;
  }
  // The instance travels as 16 bits but alarm instances end at 255, so 256 and above are refused
  // and not cut down.
  if (ev.instance > kMaxAlarmInstance) {
    PTP2_DEBUG(kWarning, "MM: Received Private Event management message discarded: instance not valid\n");
    return;
  }
  // This test comes last because it counts the command. Those refused by the checks above do not
  // use up the client's allowance.
  if (!rateAllows(identityKey(source))) {
    PTP2_DEBUG(kWarning, "MM: Received Private Event management message discarded: too many from this client\n");
    return;
  }
  // These starting values stand when the state is 2 or above: the unknown alarm is raised and the
  // event kind is ignored.
  std::uint32_t alarm = kAlarmRemoteEventUnknown;
  std::uint32_t state = kAlarmRaise;
  if (ev.state <= kMaxStateKnown) {
    // Kinds 0 to 3 select their own entry and any higher kind falls back to entry 0, which keeps
    // the index inside the first four. Kind 2 with state 0 clears the alarm in entry 2.
    alarm = kAlarmRemoteEvent[ev.kind < 4 ? ev.kind : 0];
    state = ev.state;
  }
  env->deps->alarms.sendEvent(alarm, ev.instance, state, sender);
  answer(env, rx, wire::kActionAcknowledge, wire::kMgmtPrivateEventCommand);
  PTP2_DEBUG(kInfo, "MM: Private Event ACK transmitted. Message from IP: %08X\n", sender);
}

// Counts per client in fixed windows. With a window opened at 5000 ms, commands at 5000, 5100,
// 5200 and 5300 pass and one at 5400 is refused; at 6000 a new window opens.
bool MgmtMessages::rateAllows(std::uint64_t client) {
  const std::int64_t now = plat::mono_ms();
  if (remoteEvents_.size() >= kRateClientsKept) {
    // Drops only entries whose window has run out. A client still inside its window keeps its
    // count, so the cleanup does not hand it a fresh allowance.
    std::erase_if(remoteEvents_, [now](const auto& e) { return now - e.second.startMs >= kRateWindowMs; });
  }
  Window& w = remoteEvents_[client];
  // A new entry has count 0 and start 0. Testing the count opens its window now, even when the
  // monotonic clock itself is still below 1000.
  if (w.count == 0 || now - w.startMs >= kRateWindowMs) {
    w = Window{now, 0};
  }
  if (w.count >= kRemoteEventsPerSecond) {
    // A refused command changes neither count nor start, so repeated attempts do not prolong the
    // block.
    return false;
  }
  ++w.count;
  return true;
}

// Sends a reply of the bare 54 bytes: managementId and no data, whatever the request carried.
// Source and target swap roles, and the reply goes to the address the request came from.
void MgmtMessages::answer(PTP2_Env_T* env, const Received& rx, std::uint8_t action, std::uint16_t managementId) {
  const wire::ManagementHeader& req = rx.header;
  const PTP2_DefaultDS_T& ds = *rx.port->defaultDs;
  wire::ManagementHeader h;
  h.common.messageType = wire::kMessageTypeManagement;
  h.common.messageLength = wire::kManagementHeaderLength;
  h.common.domainNumber = ds.domainNumber;
  h.common.flagField[0] = rx.ifIndex != 0 ? wire::kFlagUnicast : 0;
  std::memcpy(h.common.source.clockIdentity.data(), ds.clockIdentity, 8);
  h.common.source.portNumber = rx.port->portNumber;
  // The request's sequenceId is returned unchanged so that the client can match the reply; the
  // port's own counter is not touched.
  h.common.sequenceId = req.common.sequenceId;
  h.common.controlField = wire::kControlManagement;
  h.common.logMessageInterval = wire::kLogIntervalUnused;
  h.target = req.common.source;
  // The difference is the number of boundary hops the request used up: started with 16 and arrived
  // with 14, the reply gets 2. Taking the larger minus the smaller avoids a wrap when the two
  // fields are inconsistent.
  const auto hops = static_cast<std::uint8_t>(req.startingBoundaryHops > req.boundaryHops
                                                  ? req.startingBoundaryHops - req.boundaryHops
                                                  : req.boundaryHops - req.startingBoundaryHops);
  h.startingBoundaryHops = hops;
  h.boundaryHops = hops;
  h.actionField = action;
  h.lengthField = wire::kManagementIdLength;
  h.managementId = managementId;
  tx_.fill(0);
  if (wire::encode_management_header(h, tx_)) {
    transmit(env, rx.port, rx.msg->address, rx.ifIndex, wire::kManagementHeaderLength);
  }
}

// Hands a client's reply to the mailbox with a 10-byte header in wire order, identity then port
// number, that tells who sent it. The delivery result is ignored; nothing is sent back to the
// client.
void MgmtMessages::store(PTP2_Env_T* env, const Received& rx) {
  std::array<std::uint8_t, kPortIdentityLength> header{};
  plat::BeWriter(header).bytes(rx.header.common.source.clockIdentity).u16(rx.header.common.source.portNumber);
  // The length parameter has 16 bits; the limit keeps the cast below from changing the value.
  const std::size_t n = std::min<std::size_t>(rx.data.size(), 0xFFFF);
  (void)PTP2_Api_deliverMgmtResponse(env->api, header.data(), &rx.msg->address, rx.header.managementId, rx.data.data(),
                                     static_cast<std::uint16_t>(n));
}

// ---- sending -----------------------------------------------------------------------------------

std::optional<MgmtMessages::Target> MgmtMessages::target(PTP2_Env_T* env, PTP2_UnicastPort_T* port,
                                                         const PortAddress& client, std::uint16_t ifIndex) {
  // Resolves a client address into what originate() and transmit() need. An empty result means
  // nothing may be sent: the port is missing or disabled, the address is not valid, or multicast
  // has no node to name.
  if (port == nullptr || port->portState == PTP2_PORT_STATE_DISABLED) {
    return std::nullopt;
  }
  Target to{};
  AddressValue bytes{};
  if (!mgmtAddressBytes(&client, bytes)) {
    PTP2_DEBUG(kWarning, "MM: Management message not sent: client address not valid\n");
    return std::nullopt;
  }
  // In the build's form: the transport sends to it, and the node list is searched by it.
  to.address = makePortAddress(bytes);
  to.ifIndex = ifIndex;
  PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNodeByAddress(port, &to.address);
  // Without a node the message still goes to the given address, but names all clocks and all ports
  // because the client's identity is not known.
  if (node != nullptr) {
    std::memcpy(to.identity.clockIdentity.data(), node->record.clockIdentity, 8);
    to.identity.portNumber = port->portNumber;
  } else {
    to.identity.clockIdentity.fill(0xFF);
    to.identity.portNumber = kAnyPort;
  }
  if (env->mgmtAddrMode == kMgmtMulticast) {
    // To the PTP multicast group, the client named only by the target identity; an address
    // without a node cannot be named.
    if (node == nullptr) {
      return std::nullopt;
    }
    // Overrides the caller's interface index, which also turns off the unicast flag in the header.
    to.ifIndex = 0;
  }
  return to;
}

// Must run before the data is written, because it clears the whole buffer; the zeros left behind
// also serve as padding. dataLength has to be final, padding included, since both length fields
// derive from it: 24 data bytes give messageLength 78 and lengthField 26.
void MgmtMessages::originate(PTP2_UnicastPort_T* port, const Target& to, std::uint8_t action,
                             std::uint16_t managementId, std::size_t dataLength) {
  const PTP2_DefaultDS_T& ds = *port->defaultDs;
  wire::ManagementHeader h;
  h.common.messageType = wire::kMessageTypeManagement;
  h.common.messageLength = static_cast<std::uint16_t>(wire::kManagementHeaderLength + dataLength);
  h.common.domainNumber = ds.domainNumber;
  h.common.flagField[0] = to.ifIndex != 0 ? wire::kFlagUnicast : 0;
  std::memcpy(h.common.source.clockIdentity.data(), ds.clockIdentity, 8);
  h.common.source.portNumber = port->portNumber;
  // Counts up before use, on a counter kept in the port, so consecutive messages from one port
  // carry different sequence numbers.
  h.common.sequenceId = ++port->frameAnalyser.mm.sequenceId;
  h.common.controlField = wire::kControlManagement;
  h.common.logMessageInterval = wire::kLogIntervalUnused;
  h.target = to.identity;
  h.startingBoundaryHops = kMgmtBoundaryHops;
  h.boundaryHops = kMgmtBoundaryHops;
  h.actionField = action;
  h.lengthField = static_cast<std::uint16_t>(wire::kManagementIdLength + dataLength);
  h.managementId = managementId;
  tx_.fill(0);
  (void)wire::encode_management_header(h, tx_);
}

// Builds the protected part of a reset or upgrade. The steps depend on each other: time, check
// word, keystream, then scrambling. Afterwards keystream_ belongs to this command until the next
// call replaces it.
std::optional<wire::PrivateCommand> MgmtMessages::privateCommand(const Target& to) {
  if (!tables_) {
    PTP2_DEBUG(kWarning, "MM: Private command not sent: no management payload key\n");
    return std::nullopt;
  }
  std::uint32_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (!sources_.now(seconds, nanoseconds)) {
    PTP2_DEBUG(kWarning, "MM: Private command not sent: time not available\n");
    return std::nullopt;
  }
  wire::PrivateCommand c;
  // The receiver needs the full nanoseconds to rebuild the keystream, so they travel as two
  // halves. 500000000 is 0x1DCD6500 and splits into 0x1DCD and 0x6500.
  c.nanosecondsUpper = static_cast<std::uint16_t>(nanoseconds >> 16);
  c.nanosecondsLower = static_cast<std::uint16_t>(nanoseconds & 0xFFFF);
  c.random = sources_.random();
  c.checkWord = PTP2_MM_deriveCheckWord(*tables_, seconds, nanoseconds);
  (void)PTP2_MM_buildKeystream(*tables_, &keystream_, c.nanosecondsUpper, c.nanosecondsLower, c.checkWord);
  (void)PTP2_MM_scramble(&keystream_, to.identity.clockIdentity.data() + 6, c.scrambledIdentity.data(), 2);
  return c;
}

// Wraps tx_ in a message on the stack and passes it to the port. The message only borrows the
// buffer, which the next reply or request overwrites.
void MgmtMessages::transmit(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& address,
                            std::uint16_t ifIndex, std::size_t length) {
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  msg.data = tx_.data();
  // length is the capacity of the buffer, dataLength the part of it that is to be sent.
  msg.length = static_cast<std::uint32_t>(tx_.size());
  msg.dataLength = static_cast<std::uint32_t>(length);
  msg.messageType = wire::kMessageTypeManagement;
  msg.address = address;
  env->deps->stack.portSend(port->portNumber, &msg, ifIndex);
}

// Takes ownership of the table message and frees it right after decoding, so the client address is
// copied out first. A table that does not decode, or holds an unusable address, is not sent at
// all.
void MgmtMessages::sendAccMasterTable(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* table,
                                      std::uint16_t ifIndex) {
  if (table == nullptr) {
    return;
  }
  AcceptableMasterTable t{};
  plat::BeReader r(std::span<const std::uint8_t>(table->buffer, table->buffer != nullptr ? table->length : 0));
  const bool whole = ptp_records::decode_acceptable_masters(r, t);
  const PortAddress client = table->address;
  PTP2_Message_free(table);
  if (!whole) {
    return;
  }
  // The table holds two entries whatever count it claims.
  const std::uint16_t count = std::min<std::uint16_t>(t.actualTableSize, wire::kAccMasterEntries);
  std::array<wire::AccMasterEntry, wire::kAccMasterEntries> entries{};
  for (std::uint16_t i = 0; i < count; ++i) {
    // The entry's address is text too; the extra zeroed byte guarantees the terminator for
    // inet_pton, which writes the four bytes in network order straight into the entry.
    char text[sizeof t.entries[i].address.address + 1] = {};
    std::memcpy(text, t.entries[i].address.address, sizeof t.entries[i].address.address);
    if (::inet_pton(AF_INET, text, entries[i].ipv4.data()) != 1) {
      PTP2_DEBUG(kWarning, "MM: Send Acc Table error with acceptable master ip address\n");
      return;
    }
    entries[i].alternatePriority1 = t.entries[i].alternatePriority1;
  }
  const std::optional<Target> to = target(env, port, client, ifIndex);
  if (!to) {
    return;
  }
  // The data first, to know its length; then the header in front of it.
  std::array<std::uint8_t, 32> data{};
  // Two entries make 6 + 18 = 24 bytes, one makes 15 padded to 16, none makes 2. The 32-byte array
  // therefore always has room.
  const std::size_t n = wire::encode_acc_master_data(std::span(entries).first(count), t.maxTableSize, data);
  originate(port, *to, wire::kActionSet, wire::kMgmtAcceptableMasterTable, n);
  std::copy_n(data.begin(), n, tx_.begin() + wire::kManagementHeaderLength);
  transmit(env, port, to->address, to->ifIndex, wire::kManagementHeaderLength + n);
}

// Sends a header without data. The client's reply arrives later through receive(), which puts it
// in the mailbox if dispatch() has a branch for that id and action.
void MgmtMessages::sendManagementRequest(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& client,
                                         std::uint16_t managementId, std::uint16_t ifIndex) {
  const std::optional<Target> to = target(env, port, client, ifIndex);
  if (!to) {
    return;
  }
  // NULL_MANAGEMENT is a COMMAND (answered by an ACKNOWLEDGE); every other id a GET.
  const std::uint8_t action = managementId == wire::kMgmtNull ? wire::kActionCommand : wire::kActionGet;
  originate(port, *to, action, managementId, 0);
  transmit(env, port, to->address, to->ifIndex, wire::kManagementHeaderLength);
}

// Sends the 24 fixed bytes and no text, 78 bytes in total. Without a target, key table or time
// nothing is sent and the port's sequence number does not advance.
void MgmtMessages::sendSlaveReset(PTP2_Env_T* env, PTP2_UnicastPort_T* port, const PortAddress& client,
                                  std::uint16_t ifIndex) {
  const std::optional<Target> to = target(env, port, client, ifIndex);
  const std::optional<wire::PrivateCommand> command = to ? privateCommand(*to) : std::nullopt;
  if (!command) {
    return;
  }
  originate(port, *to, wire::kActionCommand, wire::kMgmtPrivateSlaveReset, wire::kPrivateCommandLength);
  std::span<std::uint8_t> data = std::span(tx_).subspan(wire::kManagementHeaderLength);
  if (wire::encode_private_command(*command, data)) {
    transmit(env, port, to->address, to->ifIndex, wire::kManagementHeaderLength + wire::kPrivateCommandLength);
  }
}

// Takes ownership of the message: address and text are copied out before it is freed. The text
// then follows the fixed part with its length in front.
void MgmtMessages::sendSlaveUpgrade(PTP2_Env_T* env, PTP2_UnicastPort_T* port, PTP2_Message* message,
                                    std::uint16_t ifIndex) {
  if (message == nullptr) {
    return;
  }
  const PortAddress client = message->address;
  std::vector<std::uint8_t> text;
  if (message->buffer != nullptr) {
    const auto* p = reinterpret_cast<const char*>(message->buffer);
    // The text ends at the first zero byte or at the message length, whichever comes first, so an
    // unterminated buffer is not read past its length.
    text.assign(message->buffer, message->buffer + ::strnlen(p, message->length));
  }
  PTP2_Message_free(message);
  // 1000 - 54 - 26 - 1 leaves 919 bytes. The 1 is kept for the pad byte: a text of 919 is odd,
  // grows to 920 and fills the buffer exactly.
  const std::size_t room = kMgmtTransmitBuffer - wire::kManagementHeaderLength - wire::kUpgradeTextOffset - 1;
  if (text.size() > room) {
    PTP2_DEBUG(kWarning, "MM: Private Slave Upgrade not sent: command too long\n");
    return;
  }
  const std::optional<Target> to = target(env, port, client, ifIndex);
  const std::optional<wire::PrivateCommand> command = to ? privateCommand(*to) : std::nullopt;
  if (!command) {
    return;
  }
  const auto length = static_cast<std::uint16_t>(text.size());
  // An odd text gets one more byte to keep the data even: 5 characters give 26 + 5 + 1 = 32. The
  // pad is already zero from originate() and is not counted in the length word.
  const std::size_t dataLength = wire::kUpgradeTextOffset + length + (length & 1);
  originate(port, *to, wire::kActionCommand, wire::kMgmtPrivateSlaveUpgrade, dataLength);
  std::span<std::uint8_t> data = std::span(tx_).subspan(wire::kManagementHeaderLength);
  if (!wire::encode_private_command(*command, data)) {
    return;
  }
  // The true text length goes out in the clear, so the client can tell the text from the pad byte.
  plat::BeWriter(data.subspan(wire::kPrivateCommandLength, 2)).u16(length);
  // The command text goes out scrambled and is never logged.
  if (length != 0) {
    (void)PTP2_MM_scramble(&keystream_, text.data(), data.subspan(wire::kUpgradeTextOffset).data(), length);
  }
  // Sends header, fixed part, text and pad; for the 5-character text that is 54 + 32 = 86 bytes.
  transmit(env, port, to->address, to->ifIndex, wire::kManagementHeaderLength + dataLength);
}

}  // namespace ptpgm
