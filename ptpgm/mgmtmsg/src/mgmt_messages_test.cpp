// The management messages of a running engine: what the grandmaster answers and stores of what its
// clients send, the remote-event alarms, and the exact messages the management requests send
// (the real unicast port and frame analyser over the fake environment).
#include "ptpgm/mgmt_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "korv_ptp_records_codec.h"
#include "platform/codec.h"
#include "ptpgm/api.h"
#include "ptpgm/testing/running_engine.h"

namespace ptpgm {
namespace {

using Engine = testing::RunningEngine<UnicastModules>;
using Bytes = std::vector<std::uint8_t>;

// The fixture writes this into the default data set, so it shows up as the source identity in each
// expected message and is what a request has to target to be answered.
constexpr wire::ClockIdentity kOwn = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
// Must equal the identity that addClient(5) registers: a remote event from fd00::1005 under a
// different identity is refused.
constexpr wire::ClockIdentity kClient5 = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x05};
constexpr wire::ClockIdentity kClient6 = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x06};
// The PTP wildcard identity. Requests aimed at it are answered like those to kOwn, and it is also
// the target of a unicast request whose address matches no node.
constexpr wire::ClockIdentity kAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Fixed send time for the private commands; their scrambled bytes depend on it, so changing it or
// kNanoseconds invalidates the expected hex in TheFourSendsWithSharedSequenceIds.
constexpr std::uint32_t kSeconds = 0x5F5E1000;
constexpr std::uint32_t kNanoseconds = 123456789;

// Builds the binary form of an address: protocol 2 with 16 raw bytes. A text that inet_pton cannot
// read fails the running test but does not stop it.
PortAddress v6(const char* text) {
  PortAddress a{};
  a.networkProtocol = 2;
  a.addressLength = 16;
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.address), 1) << text;
  return a;
}

// Builds the text form of an address: protocol 1, with the characters themselves as the address.
// The length leaves out the terminator, which comes from the zeroed struct, so the text must be
// shorter than the address array.
PortAddress asText(const char* text) {
  PortAddress a{};
  a.networkProtocol = 1;
  a.addressLength = static_cast<std::uint16_t>(std::strlen(text));
  std::memcpy(a.address, text, std::strlen(text));
  return a;
}

// Reads the file that the build names in PTPGM_FACTORY_KEY. The optional goes straight into
// MgmtMessages, where nullopt means that slave reset and slave upgrade are not sent.
std::optional<PayloadTables> factoryKey() {
  std::ifstream in(PTPGM_FACTORY_KEY);
  std::stringstream s;
  s << in.rdbuf();
  return parsePayloadTables(s.str());
}

// Stands in for the clock and the random word so that scrambled messages come out the same on each
// run. The time source reports success through its return value.
MgmtMessages::Sources fixedSources() {
  return {[](std::uint32_t& s, std::uint32_t& ns) {
            s = kSeconds;
            ns = kNanoseconds;
            return true;
          },
          [] { return std::uint16_t{0xBEEF}; }};
}

// A sent message: the interface and its bytes.
struct Sent {
  // The interface of the send; 0 is what a multicast send shows, 1 a unicast one in these tests.
  int ifIndex;
  Bytes bytes;
};

// Runs an engine with a real MgmtMessages plugged in. Tests push client messages in through
// receive() or queue requests through the API and then dispatch; either way sent() returns just
// the messages that are new since its last call.
class MgmtMessagesTest : public ::testing::Test {
 protected:
  MgmtMessagesTest() {
    // Set before the dispatch below, so the engine already runs under kOwn when the clients are
    // added.
    std::memcpy(env()->defaultDs.clockIdentity, kOwn.data(), 8);
    env()->defaultDs.domainNumber = 0;
    engine_.dispatch();
    engine_.addClient(5);  // 0:15:12:ff:ff:0:0:5 at fd00::1005
    engine_.addClient(6);
  }

  PTP2_Env_T* env() { return engine_.env(); }
  PTP2_ApiState* api() { return engine_.api.get(); }

  // A message of a client to this grandmaster.
  static wire::ManagementHeader request(std::uint16_t id, std::uint8_t action,
                                        const wire::ClockIdentity& from = kClient5) {
    wire::ManagementHeader h;
    h.common.messageType = wire::kMessageTypeManagement;
    h.common.flagField[0] = wire::kFlagUnicast;
    h.common.source.clockIdentity = from;
    h.common.source.portNumber = 1;
    // A recognisable value: answers must echo the request's sequence id, so tests look for 12 34
    // in them.
    h.common.sequenceId = 0x1234;
    h.common.controlField = wire::kControlManagement;
    h.common.logMessageInterval = wire::kLogIntervalUnused;
    // Addressed to this very clock and port by default; tests of other targets overwrite these two
    // fields before calling receive().
    h.target.clockIdentity = kOwn;
    h.target.portNumber = 1;
    // Two hops used up, 5 - 3. The answer carries that 2 in both of its hop fields.
    h.startingBoundaryHops = 5;
    h.boundaryHops = 3;
    h.actionField = action;
    h.managementId = id;
    return h;
  }

  // Receives it on the unicast path: the header, the data, then `trailing` bytes that the
  // transport carried beyond the message.
  void receive(wire::ManagementHeader h, const Bytes& data, const PortAddress& from = v6("fd00::1005"),
               std::size_t trailing = 0, std::uint16_t ifIndex = 1) {
    // Both lengths are computed here, overwriting what the caller set, and leave out `trailing`.
    // With 6 data bytes and 2 trailing ones, the header says 60 while 62 bytes arrive.
    h.common.messageLength = static_cast<std::uint16_t>(wire::kManagementHeaderLength + data.size());
    // The TLV length counts the two bytes of the management id as well as the data, so an empty
    // message has 2.
    h.lengthField = static_cast<std::uint16_t>(2 + data.size());
    const std::size_t n = wire::kManagementHeaderLength + data.size() + trailing;
    // Zeroed memory, so the trailing bytes are zeros unless data covers them.
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(1, n));
    ASSERT_TRUE(wire::encode_management_header(h, std::span(buffer, n)));
    std::copy(data.begin(), data.end(), buffer + wire::kManagementHeaderLength);
    PTP2_Message m;
    PTP2_Message_init(&m);
    PTP2_Message_set(&m, buffer, static_cast<std::uint32_t>(n), wire::kMessageTypeManagement, 2, 0);
    // The sender's address matters as much as the header: remote events are matched to a client by
    // address and identity together.
    m.address = from;
    PTP2_UnicastPort_T_receiveUnicast(env()->unicastPort, &m, ifIndex);
  }

  // What was sent since the last call.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    const auto bytes = engine_.fake.stack.sent();
    // The fake keeps bytes and interfaces in separate records, so the interfaces are recovered
    // from its call log and paired with the bytes by position.
    std::vector<int> ifIndexes;
    for (const std::string& line : engine_.fake.stack.calls()) {
      int port = 0;
      int ifIndex = 0;
      // Both numbers must parse for a line to count as a send; the port is read just to reach the
      // interface after it.
      if (std::sscanf(line.c_str(), "portSend %d %d", &port, &ifIndex) == 2) {
        ifIndexes.push_back(ifIndex);
      }
    }
    // Starts at the first message not yet returned. at() throws if the log has fewer sends than
    // there are messages, rather than pairing them wrongly.
    for (std::size_t i = seen_; i < bytes.size(); ++i) {
      out.push_back({ifIndexes.at(i), bytes[i]});
    }
    // Moves the mark past what was returned, so each call in a loop sees its own case's messages
    // alone.
    seen_ = bytes.size();
    return out;
  }

  // A failed decode marks the test as failed but still returns, so the caller's field checks go on
  // and add their own messages.
  static wire::ManagementHeader header(const Bytes& b) {
    wire::ManagementHeader h;
    EXPECT_TRUE(wire::decode_management_header(b, h));
    return h;
  }

  // Declared before engine_ because the engine's setup lambda takes this pointer; the reverse
  // order of destruction also keeps the layer alive until the engine is gone.
  std::unique_ptr<MgmtMessages> layer_ = std::make_unique<MgmtMessages>(factoryKey(), fixedSources());
  Engine engine_{false, [this](Engine& e) { e.modules.mgmtMessages = layer_.get(); }};
  // How many of the fake stack's messages sent() has already handed out.
  std::size_t seen_ = 0;
};

// Checks the whole answer byte by byte. The length 00 36 is 54, a bare header, and the target is
// the requester's identity and port.
TEST_F(MgmtMessagesTest, NullGetIsAnsweredWithTheHopDifference) {
  receive(request(wire::kMgmtNull, wire::kActionGet), {});
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ifIndex, 1);
  EXPECT_EQ(kit::hex_text(out[0].bytes),
            "0D 02 00 36 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "02 11 22 FF FE 33 44 55 00 01 12 34 04 7F "  // own identity, port 1, the request's sequence
            "00 15 12 FF FF 00 00 05 00 01 "              // the requester
            "02 02 02 00 00 01 00 02 00 00");             // hops |5 - 3|, RESPONSE, NULL
}

// GET is answered with RESPONSE and COMMAND with ACKNOWLEDGE, for NULL_MANAGEMENT alone. Other
// ids, a SET, and requests for another clock or port get silence, not an error reply.
TEST_F(MgmtMessagesTest, WhatIsAnsweredAndWhatIsDropped) {
  const struct {
    const char* name;
    std::uint16_t id;
    std::uint8_t action;
    wire::ClockIdentity target;
    std::uint16_t targetPort;
    int answerAction;  // -1: nothing sent
  } cases[] = {
      {"NULL GET", wire::kMgmtNull, wire::kActionGet, kOwn, 1, wire::kActionResponse},
      {"NULL COMMAND", wire::kMgmtNull, wire::kActionCommand, kOwn, 1, wire::kActionAcknowledge},
      {"to every clock and port", wire::kMgmtNull, wire::kActionGet, kAllOnes, 0xFFFF, wire::kActionResponse},
      {"to port 7", wire::kMgmtNull, wire::kActionGet, kOwn, 7, -1},
      {"to another clock", wire::kMgmtNull, wire::kActionGet, kClient6, 1, -1},
      {"NULL SET", wire::kMgmtNull, wire::kActionSet, kOwn, 1, -1},
      {"CLOCK_DESCRIPTION GET", wire::kMgmtClockDescription, wire::kActionGet, kOwn, 1, -1},
      {"PRIORITY1 GET", wire::kMgmtPriority1, wire::kActionGet, kOwn, 1, -1},
      {"an unknown id", 0x2000, wire::kActionGet, kOwn, 1, -1},
  };
  for (const auto& c : cases) {
    wire::ManagementHeader h = request(c.id, c.action);
    h.target.clockIdentity = c.target;
    h.target.portNumber = c.targetPort;
    receive(h, {});
    const std::vector<Sent> out = sent();
    // A dropped request must leave no message at all, and there is then no answer to decode.
    if (c.answerAction < 0) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    const wire::ManagementHeader a = header(out[0].bytes);
    // 54 bytes is the header with no data after it.
    EXPECT_EQ(out[0].bytes.size(), 54u) << c.name;
    EXPECT_EQ(a.actionField, c.answerAction) << c.name;
    EXPECT_EQ(a.managementId, c.id) << c.name;
    EXPECT_EQ(a.target.clockIdentity, kClient5) << c.name;
  }
}

// Builds its message by hand because receive() cannot make one shorter than the 54-byte header.
// The header's own length also says 53, so it agrees with the received size and the shortness is
// the sole reason to drop it.
TEST_F(MgmtMessagesTest, AMessageOf53BytesIsDroppedUnread) {
  wire::ManagementHeader h = request(wire::kMgmtNull, wire::kActionGet);
  std::array<std::uint8_t, 54> full{};
  h.common.messageLength = 53;
  ASSERT_TRUE(wire::encode_management_header(h, full));
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(53));
  std::memcpy(buffer, full.data(), 53);
  PTP2_Message m;
  PTP2_Message_init(&m);
  PTP2_Message_set(&m, buffer, 53, wire::kMessageTypeManagement, 2, 0);
  m.address = v6("fd00::1005");
  PTP2_UnicastPort_T_receiveUnicast(env()->unicastPort, &m, 1);
  EXPECT_TRUE(sent().empty());
}

// Event data, big-endian: 4 bytes of organisation id, 2 of instance, 1 of state and 1 of kind. The
// remaining bytes stay zero; `length` must be at least 8 to hold the fields, and 15 gives a
// message that is refused.
Bytes remoteEvent(std::uint16_t instance, std::uint8_t state, std::uint8_t kind, std::size_t length = 16,
                  std::uint32_t privateId = wire::kKorvPrivateId) {
  Bytes d(length);
  plat::BeWriter w(d);
  w.u32(privateId).u16(instance).u8(state).u8(kind);
  return d;
}

// State 1 raises and 0 clears an alarm picked by kind: 0 to 71, 1 to 70, 2 to 69, 3 to 68, and the
// other kinds tried, 4 and 200, to 71 again. States 2 and 3 raise 72 with either kind tried. So
// {1, 2} raises 69 and {0, 2} clears it.
TEST_F(MgmtMessagesTest, RemoteEventsRaiseAndClearTheirAlarms) {
  const struct {
    std::uint8_t state;
    std::uint8_t kind;
    std::uint32_t alarm;
    std::uint32_t alarmState;
  } cases[] = {
      {1, 0, 71, 1}, {0, 0, 71, 0}, {1, 1, 70, 1},   {1, 2, 69, 1}, {0, 2, 69, 0},
      {1, 3, 68, 1}, {1, 4, 71, 1}, {0, 200, 71, 0}, {2, 0, 72, 1}, {3, 2, 72, 1},
  };
  for (const auto& c : cases) {
    engine_.fake.alarms.clear();
    // A client may send four events a second; without this step the later cases would be dropped
    // by that limit.
    engine_.fake.clock.advance_ms(1000);
    receive(request(wire::kMgmtPrivateEventCommand, wire::kActionCommand), remoteEvent(7, c.state, c.kind));
    const auto alarms = engine_.fake.alarms.calls();
    ASSERT_EQ(alarms.size(), 1u) << int(c.state) << "/" << int(c.kind);
    // The sender fd00::1005 is reported by the last 32 bits of its address.
    EXPECT_EQ(alarms[0], (testing::FakeAlarms::Call{c.alarm, 7, c.alarmState, 0x00001005, {}}))
        << int(c.state) << "/" << int(c.kind);
    const std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 1u);
    const wire::ManagementHeader ack = header(out[0].bytes);
    EXPECT_EQ(ack.actionField, wire::kActionAcknowledge);
    EXPECT_EQ(ack.managementId, wire::kMgmtPrivateEventCommand);
    EXPECT_EQ(ack.common.sequenceId, 0x1234);
  }
}

// A refused event raises no alarm and gets no acknowledgement either.
TEST_F(MgmtMessagesTest, RemoteEventsOnlyFromClientsWithAValidInstanceAndRate) {
  const struct {
    const char* name;
    const char* from;
    wire::ClockIdentity identity;
    Bytes data;
  } refused[] = {
      {"an address without a node", "fd00::9999", kClient5, remoteEvent(7, 1, 2)},
      {"a node's address with another identity", "fd00::1005", kClient6, remoteEvent(7, 1, 2)},
      {"15 bytes of data", "fd00::1005", kClient5, remoteEvent(7, 1, 2, 15)},
      {"another organisation", "fd00::1005", kClient5, remoteEvent(7, 1, 2, 16, 0x0A7C3E01)},
      {"instance 256", "fd00::1005", kClient5, remoteEvent(256, 1, 2)},
  };
  engine_.fake.alarms.clear();
  for (const auto& c : refused) {
    receive(request(wire::kMgmtPrivateEventCommand, wire::kActionCommand, c.identity), c.data, v6(c.from));
    EXPECT_TRUE(engine_.fake.alarms.calls().empty()) << c.name;
    EXPECT_TRUE(sent().empty()) << c.name;
  }

  // Four a second from one client; the fifth waits for the next second. Another client has its own.
  for (int i = 0; i < 5; ++i) {
    // The clock has not moved since the refused events above, three of which came from client 5
    // itself, yet four more still get through: refused events do not use up the allowance.
    receive(request(wire::kMgmtPrivateEventCommand, wire::kActionCommand), remoteEvent(7, 1, 2));
  }
  receive(request(wire::kMgmtPrivateEventCommand, wire::kActionCommand, kClient6), remoteEvent(7, 1, 2),
          v6("fd00::1006"));
  // Four from client 5 and one from client 6. The event over the limit is not acknowledged, so the
  // sent count is 5 too.
  EXPECT_EQ(engine_.fake.alarms.calls().size(), 5u);
  EXPECT_EQ(sent().size(), 5u);
  engine_.fake.clock.advance_ms(1000);
  receive(request(wire::kMgmtPrivateEventCommand, wire::kActionCommand), remoteEvent(7, 1, 2));
  EXPECT_EQ(engine_.fake.alarms.calls().size(), 6u);
}

// A mailbox is armed for one client, port and management id, then filled by the matching answer
// and read with waitMgmtResponse.
TEST_F(MgmtMessagesTest, ClientAnswersGoToTheArmedMailbox) {
  const PortAddress client = v6("fd00::1005");
  std::uint8_t out[PTP2_MGMT_RESPONSE_MAX] = {};
  std::uint16_t length = 0;

  // An acknowledgement of the slave reset, with two bytes the transport added after it.
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api(), &client, 1, wire::kMgmtPrivateSlaveReset), 1);
  receive(request(wire::kMgmtPrivateSlaveReset, wire::kActionAcknowledge), kit::hex_bytes("0A 7C 3E 00 00 2A"), client,
          2);
  ASSERT_EQ(PTP2_Api_waitMgmtResponse(api(), out, &length), 1);
  // What is stored is the sender's 10-byte identity and port, then the data: 10 + 6 = 16 bytes.
  // The two trailing bytes are cut off by the header's length.
  EXPECT_EQ(kit::hex_text(std::span(out, length)), "00 15 12 FF FF 00 00 05 00 01 0A 7C 3E 00 00 2A");

  // A slave status of another organisation is not stored; the mailbox stays armed.
  ASSERT_EQ(PTP2_Api_expectMgmtResponse(api(), &client, 1, wire::kMgmtPrivateSlaveStatus), 1);
  receive(request(wire::kMgmtPrivateSlaveStatus, wire::kActionResponse), kit::hex_bytes("0A 7C 3E 01"), client);
  // Looks at the flag instead of waiting, since nothing has been stored. The next answer then
  // succeeds without arming again.
  EXPECT_EQ(api()->mailbox.ready, 0);
  receive(request(wire::kMgmtPrivateSlaveStatus, wire::kActionResponse), kit::hex_bytes("0A 7C 3E 00 05"), client);
  ASSERT_EQ(PTP2_Api_waitMgmtResponse(api(), out, &length), 1);
  // The 10 bytes of identity and port plus 5 of data.
  EXPECT_EQ(length, 15);
  // Answers from clients are consumed without being answered in turn.
  EXPECT_TRUE(sent().empty());
}

// Returns the table in the encoded form the API takes. The addresses are given as text and turned
// into four bytes only when the message is built.
Bytes accTable(std::uint16_t count, const char* first, const char* second) {
  AcceptableMasterTable t{};
  t.maxTableSize = 2;
  // Taken as given, so a test can claim more entries than the two that exist.
  t.actualTableSize = count;
  std::memcpy(t.entries[0].address.address, first, std::strlen(first));
  t.entries[0].alternatePriority1 = 7;
  std::memcpy(t.entries[1].address.address, second, std::strlen(second));
  t.entries[1].alternatePriority1 = 200;
  Bytes b(PTP2_ACC_MASTER_TABLE_LENGTH);
  plat::BeWriter w(b);
  ptp_records::encode_acceptable_masters(t, w);
  return b;
}

// The head every message to client 5 carries up to the sequence id.
std::string headTo5(int length) {
  char text[64];
  // Splits the length into its high and low byte: 92 becomes "00 5C".
  std::snprintf(text, sizeof text, "0D 02 %02X %02X 00 00 04 00 ", length >> 8, length & 0xFF);
  return std::string(text) + "00 00 00 00 00 00 00 00 00 00 00 00 02 11 22 FF FE 33 44 55 00 01 ";
}

// All four kinds of send draw on one sequence counter, so five calls before a single dispatch
// carry ids 1 to 5 in call order.
TEST_F(MgmtMessagesTest, TheFourSendsWithSharedSequenceIds) {
  const PortAddress client = v6("fd00::1005");
  ASSERT_EQ(PTP2_Api_sendAccMasterTable(api(), &client, 1, accTable(2, "192.0.2.1", "10.1.2.3").data()), 1);
  ASSERT_EQ(PTP2_Api_sendManagementRequest(api(), &client, 1, 0x2000), 1);
  // NULL_MANAGEMENT goes out as a COMMAND, action 03, whereas the request for 0x2000 above goes
  // out as a GET, action 00.
  ASSERT_EQ(PTP2_Api_sendManagementRequest(api(), &client, 1, wire::kMgmtNull), 1);
  ASSERT_EQ(PTP2_Api_sendSlaveReset(api(), &client, 1), 1);
  ASSERT_EQ(PTP2_Api_sendSlaveUpgrade(api(), &client, 1, "upgrade now"), 1);
  engine_.dispatch();
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 5u);
  const std::string target = "00 15 12 FF FF 00 00 05 00 01 ";
  // Sent at 0x5F5E1000 s + 123456789 ns with the random word BEEF: check word 03E5100C, keystream
  // 29 40 77 94 90 A8 0F D3; the client's identity bytes 00 05 go out as 29 45.
  const std::string privateData = "0A 7C 3E 00 07 5B BE EF 03 E5 10 0C 29 45 CD 15 00 00 00 00 00 00 00 00";
  // The nanoseconds 123456789 are 07 5B CD 15 in hex. In privateData they are split: 07 5B
  // precedes the random word BE EF, and CD 15 follows the scrambled identity bytes. The upgrade
  // text is XORed with the keystream from its start, repeating after 8 bytes: 'u' 75 with 29 gives
  // 5C, and 'w' 77 with 77 gives 00. So of the two closing zeros the first is text and the second
  // is the pad.
  const std::string expected[] = {
      headTo5(78) + "00 01 04 7F " + target + "10 10 01 00 00 01 00 1A 20 1A " +
          "00 02 00 02 00 02 00 02 00 04 C0 00 02 01 07 00 02 00 04 0A 01 02 03 C8",
      headTo5(54) + "00 02 04 7F " + target + "10 10 00 00 00 01 00 02 20 00",
      headTo5(54) + "00 03 04 7F " + target + "10 10 03 00 00 01 00 02 00 00",
      headTo5(78) + "00 04 04 7F " + target + "10 10 03 00 00 01 00 1A C4 02 " + privateData,
      // Text length 11, "upgrade now" scrambled, one pad byte: 92 bytes.
      headTo5(92) + "00 05 04 7F " + target + "10 10 03 00 00 01 00 28 C4 03 " + privateData +
          " 00 0B 5C 30 10 E6 F1 CC 6A F3 47 2F 00 00",
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].ifIndex, 1) << i;
    EXPECT_EQ(kit::hex_text(out[i].bytes), expected[i]) << i;
  }
  // 54 of header, 24 of private data, 2 of text length, 11 of text and 1 of padding.
  EXPECT_EQ(out[4].bytes.size(), 92u);
}

// An address without a node is still sent to in unicast, naming all clocks and ports, but in
// multicast mode nothing is sent. A disabled port or unreadable address also stops the send.
TEST_F(MgmtMessagesTest, WhereARequestGoesAndWhomItNames) {
  const struct {
    const char* name;
    PortAddress client;
    std::uint8_t multicast;
    bool disabled;
    int ifIndex;  // -1: nothing sent
    wire::ClockIdentity target;
    std::uint16_t targetPort;
  } cases[] = {
      {"a client", v6("fd00::1005"), 0, false, 1, kClient5, 1},
      {"a client named by its text", asText("fd00::1005"), 0, false, 1, kClient5, 1},
      {"an address without a node", v6("fd00::9999"), 0, false, 1, kAllOnes, 0xFFFF},
      {"a client, multicast mode", v6("fd00::1005"), 1, false, 0, kClient5, 1},
      {"an address without a node, multicast mode", v6("fd00::9999"), 1, false, -1, {}, 0},
      {"a client of a disabled port", v6("fd00::1005"), 0, true, -1, {}, 0},
      {"an address that is no address", asText("fd00::zz"), 0, false, -1, {}, 0},
  };
  for (const auto& c : cases) {
    // Mode and port state are both set anew in each round, so no case inherits them from the one
    // before.
    PTP2_Api_setMgmtAddrMode(api(), c.multicast);
    engine_.dispatch();
    // The port's own state (the control interface stays running).
    env()->unicastPort->portState = c.disabled ? PTP2_PORT_STATE_DISABLED : PTP2_PORT_STATE_MASTER;
    // Returns 1 even in the cases that send nothing: it reports that the request was taken, and
    // the decision to send falls in the dispatch that follows.
    ASSERT_EQ(PTP2_Api_sendManagementRequest(api(), &c.client, 1, 0x2000), 1);
    engine_.dispatch();
    const std::vector<Sent> out = sent();
    if (c.ifIndex < 0) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].ifIndex, c.ifIndex) << c.name;
    const wire::ManagementHeader h = header(out[0].bytes);
    // Interface 0 is the multicast path, where the unicast flag must be clear.
    EXPECT_EQ(h.common.flagField[0], c.ifIndex != 0 ? wire::kFlagUnicast : 0) << c.name;
    EXPECT_EQ(h.target.clockIdentity, c.target) << c.name;
    EXPECT_EQ(h.target.portNumber, c.targetPort) << c.name;
  }
}

// Both calls return 1, but one message comes out: the first table is cut to fit, the second is
// dropped whole because of its one bad entry.
TEST_F(MgmtMessagesTest, AcceptableMasterTablesThatCannotBeSentAsGiven) {
  const PortAddress client = v6("fd00::1005");
  // A count beyond the table's two entries sends the two.
  ASSERT_EQ(PTP2_Api_sendAccMasterTable(api(), &client, 1, accTable(5, "192.0.2.1", "10.1.2.3").data()), 1);
  // An entry that is not an IPv4 address stops the send.
  ASSERT_EQ(PTP2_Api_sendAccMasterTable(api(), &client, 1, accTable(2, "192.0.2.1", "fd00::1").data()), 1);
  engine_.dispatch();
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  // The same size as a correct two-entry table: 54 + 6 + 2 * 9 bytes.
  EXPECT_EQ(out[0].bytes.size(), 78u);
  // Offset 54 is where the data starts. The claimed count of 5 appears nowhere; these are the
  // bytes a table with a count of 2 sends.
  EXPECT_EQ(kit::hex_text(std::span(out[0].bytes).subspan(54, 6)), "00 02 00 02 00 02");
}

TEST_F(MgmtMessagesTest, WithoutTheKeyNoPrivateCommandIsSent) {
  MgmtMessages keyless(std::nullopt, fixedSources());
  // Swapped in before any request is dispatched, as the messages are built during the dispatch.
  engine_.modules.mgmtMessages = &keyless;
  const PortAddress client = v6("fd00::1005");
  ASSERT_EQ(PTP2_Api_sendSlaveReset(api(), &client, 1), 1);
  ASSERT_EQ(PTP2_Api_sendSlaveUpgrade(api(), &client, 1, "upgrade now"), 1);
  ASSERT_EQ(PTP2_Api_sendManagementRequest(api(), &client, 1, 0x2000), 1);
  engine_.dispatch();
  const std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  // The refused ones took no sequence id.
  EXPECT_EQ(header(out[0].bytes).common.sequenceId, 1);
  EXPECT_EQ(header(out[0].bytes).managementId, 0x2000);
  // The local layer is destroyed when this function returns while engine_ lives on in the fixture,
  // so the engine must not keep pointing at it.
  engine_.modules.mgmtMessages = layer_.get();
}

}  // namespace
}  // namespace ptpgm
