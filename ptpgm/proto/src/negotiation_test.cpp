// Unicast negotiation against a table of nodes: what each REQUEST is granted, the limit of the
// client table, cancellation, the refusals of malformed and unwanted messages, and the
// hardware-signalling renewal.
#include "ptpgm/negotiation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/testing/fake_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/test_clock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ptpgm::testing::FakeLink;

using ptpgm::testing::cancelTlv;
using ptpgm::testing::requestTlv;

// A client's Signaling message; client n has clock identity 02:00:00:00:00:00:hi:lo and address
// fd00::hi:lo.
struct ClientMessage {
  // The defaults describe a message that is accepted, so a test sets only the fields it is about.
  unsigned client = 1;
  std::uint16_t port = 1;
  std::uint16_t sequenceId = 0x0155;
  ptpgm::wire::ClockIdentity target = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint16_t targetPort = 0xFFFF;
  std::vector<Bytes> tlvs;
  // messageLength is what the header claims and arrived is how many octets the datagram has. The
  // refusal table sets them apart, for example 54 claimed and 53 arrived, to cut a TLV in either
  // way.
  int messageLength = -1;
  int arrived = -1;

  Bytes bytes() const {
    ptpgm::testing::ClientSignaling m;
    m.identity = {0x02, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(client >> 8), static_cast<std::uint8_t>(client)};
    m.port = port;
    m.sequenceId = sequenceId;
    m.domainNumber = 24;
    m.target = {target, targetPort};
    m.tlvs = tlvs;
    m.messageLength = messageLength;
    m.arrived = arrived;
    return m.bytes();
  }
};

// Depends on the client number alone, so a test can compute the address again and compare it with
// where an answer was sent.
PortAddress clientAddress(unsigned client) {
  PortAddress a{};
  a.networkProtocol = 2;
  a.addressLength = 16;
  a.address[0] = 0xFD;
  a.address[14] = static_cast<std::uint8_t>(client >> 8);
  a.address[15] = static_cast<std::uint8_t>(client);
  return a;
}

// What a sent message says.
ptpgm::wire::SignalingHeader headerOf(const Bytes& b) {
  ptpgm::wire::SignalingHeader h;
  // A failed decode marks the test as failed but does not stop it; the caller still gets h back.
  EXPECT_TRUE(ptpgm::wire::decode_signaling_header(b, h));
  return h;
}
ptpgm::wire::TlvHead tlvOf(const Bytes& b) {
  ptpgm::wire::TlvHead t;
  EXPECT_TRUE(ptpgm::wire::decode_tlv_head(std::span(b).subspan(ptpgm::wire::kSignalingHeaderLength), t));
  return t;
}
ptpgm::wire::GrantTlv grantOf(const Bytes& b) {
  // A GRANT has one of two sizes: 56 octets alone, or 78 with the interface-rate TLV behind it.
  EXPECT_EQ(b.size() == ptpgm::wire::kGrantLength || b.size() == ptpgm::wire::kGrantRateLength, true) << b.size();
  EXPECT_EQ(tlvOf(b).tlvType, ptpgm::wire::kTlvGrant);
  ptpgm::wire::GrantTlv g;
  // The value begins at octet 48, after 44 octets of Signaling header and 4 of TLV head.
  EXPECT_TRUE(ptpgm::wire::decode_grant_value(std::span(b).subspan(48), g));
  return g;
}
ptpgm::wire::CancelTlv cancelOf(const Bytes& b) {
  EXPECT_EQ(b.size(), ptpgm::wire::kCancelLength);
  // The value decoder starts behind the TLV head and does not see the type, so the type is copied
  // in from the head. The tests need it to tell a CANCEL from its acknowledgement.
  ptpgm::wire::CancelTlv c{tlvOf(b).tlvType};
  EXPECT_TRUE(ptpgm::wire::decode_cancel_value(std::span(b).subspan(48), c));
  return c;
}

class Negotiation : public ::testing::Test {
 protected:
  // clockItf has to be declared before clockBound: members are built in declaration order and
  // destroyed in reverse, so the binding never outlives the clock it points to.
  ptp2::ClockItf clockItf{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  void SetUp() override {
    PTP2_Debug_setMask(0);
    PTP2_UnicastNegotiation_T_init(&neg, nullptr, &link);
  }

  // Hands one message to the Signaling handler as if it had arrived on interface ifIndex. The heap
  // buffer passes to the message, and the check at the end holds every test to the rule that the
  // handler releases it, for refused messages too.
  void receive(const ClientMessage& m, std::uint16_t ifIndex = 1) {
    Bytes b = m.bytes();
    auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size() + 1));
    std::memcpy(buf, b.data(), b.size());
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), 12, 2, 0);
    msg.address = clientAddress(m.client);
    PTP2_UnicastPort_T_rxSignaling(&neg, &msg, ifIndex);
    EXPECT_EQ(msg.buffer, nullptr);  // freed on every path
  }
  // One REQUEST in a message of its own, on interface 1, with the default sequence number and the
  // all-ones target.
  void request(unsigned client, std::uint8_t type, std::int8_t interval, std::uint32_t duration) {
    ClientMessage m;
    m.client = client;
    m.tlvs = {requestTlv(type, interval, duration)};
    receive(m);
  }

  FakeLink link;
  PTP2_UnicastNegotiation_T neg{};
};

// What the node list and the client see for one REQUEST, with the default limits (minimum
// intervals -4, -7, -7; maximum durations 1000 s).
TEST_F(Negotiation, RequestToGrantTable) {
  // The first three fields are the REQUEST; the last two are what the GRANT and the recorded lease
  // must say.
  struct Case {
    std::uint8_t type;
    std::int8_t interval;
    std::uint32_t duration;
    std::int8_t grantedInterval;
    std::uint32_t grantedDuration;
  };
  // A refusal for the interval is still a GRANT: it names the minimum interval and gives duration
  // 0. Sync at 8 is above its ceiling of 7, so the answer is -7 with 0 s. A bad duration is no
  // refusal: Announce for 5 s is under 10 s and gets the maximum of 1000 s, as does one for 3600
  // s.
  const Case cases[] = {
      {0, -8, 300, -7, 0},                              // faster than the minimum: the minimum, no lease
      {11, 5, 300, -4, 0},                              // above the Announce ceiling
      {11, 4, 300, 4, 300},                             // at the ceiling
      {11, -4, 300, -4, 300},                           // at the minimum
      {11, -5, 300, -4, 0},    {11, 0, 5, 0, 1000},     // below 10 s: the maximum
      {11, 0, 10, 0, 10},      {11, 0, 3600, 0, 1000},  // above the maximum
      {11, 0, 300, 0, 300},    {0, -7, 60, -7, 60},    {0, 7, 60, 7, 60}, {0, 8, 60, -7, 0},  // above the Sync ceiling
      {9, -7, 1000, -7, 1000}, {9, 8, 60, -7, 0},
  };
  // Each row uses a new client, so no row is a renewal of a lease that an earlier row left behind.
  unsigned client = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " interval " << int(c.interval) << " duration "
                                      << c.duration);
    link.sent.clear();
    link.calls.clear();
    request(client, c.type, c.interval, c.duration);
    ASSERT_EQ(link.sent.size(), 1u);
    ptpgm::wire::GrantTlv g = grantOf(link.sent[0].bytes);
    EXPECT_EQ(g.messageTypeOctet, c.type << 4);
    EXPECT_EQ(g.logInterMessagePeriod, c.grantedInterval);
    EXPECT_EQ(g.durationField, c.grantedDuration);
    // Renewal is invited even with duration 0, because the interval was at fault and the client
    // may ask again. The invitation is withheld when the client table or the message rate is over
    // its limit.
    EXPECT_EQ(g.renewalInvited, 1);
    // The lease is recorded even with duration 0, so that a refused renewal ends the lease.
    EXPECT_EQ(link.calls,
              std::vector<std::string>{"start " + std::to_string(c.type) + " " + std::to_string(c.grantedInterval) +
                                       " " + std::to_string(c.grantedDuration)});
    ++client;
  }
}

TEST_F(Negotiation, ConfiguredLimitsBoundTheGrant) {
  // The limits are set for Sync alone: minimum interval -4 and maximum duration 500 s.
  link.ds.minLogInterval[PTP2_UNICAST_SYNC] = -4;
  link.ds.maxDuration[PTP2_UNICAST_SYNC] = 500;
  // Interval -5 is faster than -4 and gets a zero lease at -4. In the next two, 600 s is cut to
  // 500 s, and 3 s, being below 10 s, is raised to the same 500 s.
  request(1, 0, -5, 300);
  request(2, 0, -4, 600);
  request(3, 0, -4, 3);
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(grantOf(link.sent[0].bytes).logInterMessagePeriod, -4);
  EXPECT_EQ(grantOf(link.sent[0].bytes).durationField, 0u);
  EXPECT_EQ(grantOf(link.sent[1].bytes).durationField, 500u);
  EXPECT_EQ(grantOf(link.sent[2].bytes).durationField, 500u);
}

TEST_F(Negotiation, GrantIsAddressedToTheRequester) {
  ClientMessage m;
  // Both low octets of the client number are non-zero here, so a swapped byte order would show in
  // the identity and in the address. The port and sequence number likewise have two different
  // octets.
  m.client = 0x0107;
  m.port = 0x8002;
  m.sequenceId = 0xBEEF;
  m.tlvs = {requestTlv(11, 1, 60)};
  // Interface 3 differs from the default 1, which shows that the answer leaves where the REQUEST
  // came in and that the node remembers that interface.
  receive(m, 3);
  ASSERT_EQ(link.sent.size(), 1u);
  const ptpgm::testing::SentFrame& s = link.sent[0];
  EXPECT_EQ(s.ifIndex, 3);
  EXPECT_EQ(std::memcmp(s.address.address, clientAddress(0x0107).address, 16), 0);
  // 44 octets of header, 4 of TLV head and 8 of GRANT value.
  EXPECT_EQ(s.bytes.size(), 56u);
  const ptpgm::wire::SignalingHeader h = headerOf(s.bytes);
  EXPECT_EQ(h.common.messageType, 12);
  EXPECT_EQ(h.common.messageLength, 56);
  EXPECT_EQ(h.common.domainNumber, 24);
  EXPECT_EQ(h.common.flagField[0], 0x04);
  EXPECT_EQ(h.common.source.clockIdentity,
            (ptpgm::wire::ClockIdentity{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}));
  EXPECT_EQ(h.common.source.portNumber, 1);
  // The answer repeats the sequence number of the REQUEST; the counter in neg is used for CANCELs
  // the port starts itself.
  EXPECT_EQ(h.common.sequenceId, 0xBEEF);
  EXPECT_EQ(h.common.controlField, 5);
  EXPECT_EQ(h.common.logMessageInterval, 0x7F);
  // The source port identity of the REQUEST becomes the target of the GRANT.
  EXPECT_EQ(h.target.clockIdentity, (ptpgm::wire::ClockIdentity{0x02, 0, 0, 0, 0, 0, 0x01, 0x07}));
  EXPECT_EQ(h.target.portNumber, 0x8002);
  ASSERT_EQ(link.nodes.size(), 1u);
  EXPECT_EQ(link.nodes[0]->ifIndex, 3);
  EXPECT_EQ(link.nodes[0]->noLookup, 0);
}

TEST_F(Negotiation, ProfileFlagsAndInterfaceRate) {
  PTP2_ClockItf_T_setProfile(99);
  request(1, 11, 0, 60);
  ASSERT_EQ(link.sent.size(), 1u);
  // Profile 99 adds bit 0x01 to the 0x04 sent under profile 6.
  EXPECT_EQ(headerOf(link.sent[0].bytes).common.flagField[0], 0x05);

  PTP2_ClockItf_T_setProfile(6);
  request(2, 11, 0, 60);
  EXPECT_EQ(link.sent[1].bytes.size(), 56u);  // the interface-rate switch is off

  struct Case {
    std::uint8_t code;
    std::uint64_t period;
  };
  // Codes 1, 2 and 3 map to bit periods that fall by a factor of ten each; the codes 0 and 4 have
  // no period and send 0. The TLV is attached even then, so the length stays 78.
  for (Case c : {Case{1, 10000000000ULL}, Case{2, 1000000000ULL}, Case{3, 100000000ULL}, Case{0, 0}, Case{4, 0}}) {
    link.rateTlv = true;
    link.speedCode = c.code;
    link.sent.clear();
    // Client 3 asks in every pass, so all passes but the first are renewals, and they carry the
    // rate TLV as well.
    request(3, 11, 0, 60);
    ASSERT_EQ(link.sent.size(), 1u);
    const Bytes& b = link.sent[0].bytes;
    ASSERT_EQ(b.size(), 78u);
    EXPECT_EQ(headerOf(b).common.messageLength, 78);
    EXPECT_EQ(headerOf(b).common.flagField[0], 0x04);
    // The interface-rate TLV, as written for this bit period.
    Bytes rate(ptpgm::wire::kInterfaceRateTlvLength);
    // The expected octets come from the encoder itself, so this checks the period and the place of
    // the TLV behind the 56 octets of the GRANT, not the TLV's layout.
    ptpgm::wire::InterfaceRateTlv expected;
    expected.interfaceBitPeriod = c.period;
    ptpgm::wire::encode_interface_rate_tlv(expected, rate);
    EXPECT_EQ(Bytes(b.begin() + 56, b.end()), rate) << int(c.code);
  }
}

// Each REQUEST gets a frame of its own, in the order of the TLVs, while both leases share the one
// node of the client.
TEST_F(Negotiation, TwoRequestsInOneMessageAreAnsweredInOrder) {
  ClientMessage m;
  m.tlvs = {requestTlv(0, -4, 300), requestTlv(9, -4, 300)};
  receive(m);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(grantOf(link.sent[0].bytes).messageTypeOctet, 0x00);
  EXPECT_EQ(grantOf(link.sent[1].bytes).messageTypeOctet, 0x90);
  EXPECT_EQ(link.nodes.size(), 1u);
}

// A client's REQUEST of Announce (60 s) toward the given target port identity.
ClientMessage requestToward(unsigned client, const ptpgm::wire::ClockIdentity& clock, std::uint16_t port) {
  ClientMessage m;
  m.client = client;
  m.target = clock;
  m.targetPort = port;
  m.tlvs = {requestTlv(11, 0, 60)};
  return m;
}

// The target port identity a client's message must name: this clock, everyone or no one, on
// this port, every port or port 0.
TEST_F(Negotiation, TargetIdentityTable) {
  using Id = ptpgm::wire::ClockIdentity;
  const Id own = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03};
  const Id ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Id zeros = {};
  const Id other = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x04};
  struct Case {
    Id clock;
    std::uint16_t port;
    bool accepted;
  };
  // Clock and port are judged apart, and both must fit. The own clock on port 2 fails for the
  // port, and another clock on port 0xFFFF fails for the clock although that port is accepted
  // elsewhere.
  const Case cases[] = {
      {own, 1, true},        {own, 0xFFFF, true}, {own, 0, true},         {own, 2, false},
      {ones, 0xFFFF, true},  {ones, 1, true},     {ones, 5, false},       {zeros, 0, true},
      {zeros, 0xFFFF, true}, {other, 1, false},   {other, 0xFFFF, false},
  };
  unsigned client = 1;
  for (const Case& c : cases) {
    link.sent.clear();
    // A new client in each row makes the node count at the end equal to the number of accepted
    // rows.
    receive(requestToward(client++, c.clock, c.port));
    EXPECT_EQ(link.sent.size(), c.accepted ? 1u : 0u) << "target " << int(c.clock[7]) << " port " << c.port;
  }
  EXPECT_EQ(link.nodes.size(), 7u);  // refused messages create no node
}

// After a change of the clock's identity, requests toward the identity it had before are
// granted as those toward its own; the port rule and every other clock are as before.
TEST_F(Negotiation, TargetIdentityTableAfterAnIdentityChange) {
  using Id = ptpgm::wire::ClockIdentity;
  const Id own = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03};
  const Id previous = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x09, 0x09, 0x09};
  const Id ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Id other = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x04};
  struct Case {
    bool previousKnown;
    Id clock;
    std::uint16_t port;
    bool accepted;
  };
  // The last row sends toward the same identity as the first, but with no previous identity set,
  // and is refused. So it is the stored identity that opens the door, not anything in the message.
  const Case cases[] = {
      {true, previous, 1, true},  {true, previous, 0xFFFF, true}, {true, previous, 0, true},
      {true, previous, 2, false}, {true, own, 1, true},           {true, own, 2, false},
      {true, ones, 0xFFFF, true}, {true, other, 1, false},        {false, previous, 1, false},
  };
  unsigned client = 1;
  for (const Case& c : cases) {
    // A null pointer clears the previous identity, so a row does not inherit it from the row
    // before.
    PTP2_ClockItf_T_setPreviousClockIdentity(c.previousKnown ? previous.data() : nullptr);
    link.sent.clear();
    receive(requestToward(client++, c.clock, c.port));
    SCOPED_TRACE(::testing::Message() << "previous known " << c.previousKnown << " target " << int(c.clock[7])
                                      << " port " << c.port);
    // Stops the test on a mismatch, since the accepted rows go on to read sent[0].
    ASSERT_EQ(link.sent.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      // Granted in full, from the clock's own identity.
      EXPECT_EQ(grantOf(link.sent[0].bytes).durationField, 60u);
      EXPECT_EQ(headerOf(link.sent[0].bytes).common.source.clockIdentity, own);
    }
  }
}

// Malformed or unwanted messages: nothing is sent and, for the refusals before any REQUEST is
// decided, no node is created.
TEST_F(Negotiation, RefusalTable) {
  struct Case {
    const char* what;
    ClientMessage m;
    std::uint8_t negotiation;
    std::uint8_t mode;
  };
  // The two lengths left at -1 keep the message consistent; a row gives them only to make header,
  // datagram and TLVs disagree.
  auto msg = [](std::vector<Bytes> tlvs, int messageLength = -1, int arrived = -1) {
    ClientMessage m;
    m.tlvs = std::move(tlvs);
    m.messageLength = messageLength;
    m.arrived = arrived;
    return m;
  };
  Bytes badLength = requestTlv(11, 0, 60);
  // Octet 3 is the low octet of the TLV's length field. A REQUEST carries 6 octets of value, so 5
  // is one too few; a CANCEL carries 2, so the 4 set below is too many.
  badLength[3] = 5;
  Bytes badCancel = cancelTlv(0xB0);
  badCancel[3] = 4;
  Bytes unknownTlv(ptpgm::wire::kGrantTlvLength);  // a GRANT is nothing a client sends
  ptpgm::wire::encode_grant_tlv({0xB0, 0, 60, 1}, unknownTlv);
  // A header with one REQUEST is 54 octets long, so a messageLength of 52, or 53 octets received,
  // ends inside the TLV. In the last row type 1 comes first, and the valid Announce REQUEST behind
  // it gets no answer either.
  const Case cases[] = {
      {"43 bytes", msg({}, 44, 43), 1, 0},
      {"REQUEST length field 5", msg({badLength}), 1, 0},
      {"messageLength cuts the REQUEST", msg({requestTlv(11, 0, 60)}, 52), 1, 0},
      {"datagram cuts the REQUEST", msg({requestTlv(11, 0, 60)}, 54, 53), 1, 0},
      {"CANCEL length field 4", msg({badCancel}), 1, 0},
      {"unknown TLV", msg({unknownTlv}), 1, 0},
      {"negotiation off", msg({requestTlv(11, 0, 60)}), 0, 0},
      {"Multicast mode", msg({requestTlv(11, 0, 60)}), 1, 1},
      {"Hybrid mode, Sync", msg({requestTlv(0, 0, 60)}), 1, 2},
      {"unknown message type", msg({requestTlv(3, 0, 60)}), 1, 0},
      {"unknown message type after a valid one", msg({requestTlv(1, 0, 60), requestTlv(11, 0, 60)}), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Switch and mode are set in every row, so the row that turns negotiation off does not hide a
    // wrong answer in the rows after it.
    link.ds.unicastNegotiation = c.negotiation;
    PTP2_ClockItf_T_setAddressingMode(c.mode);
    receive(c.m);
    // Nothing is cleared between rows: as every row must leave the three records empty, a leak
    // from one shows at once.
    EXPECT_TRUE(link.sent.empty());
    EXPECT_TRUE(link.nodes.empty());
    EXPECT_TRUE(link.calls.empty());
  }
}

TEST_F(Negotiation, ProcessingStopsAtTheFirstBadTlv) {
  ClientMessage m;
  // The TLV in the middle has a correct length but an unknown type. The Announce GRANT before it
  // stands, and the Sync REQUEST after it is not reached.
  m.tlvs = {requestTlv(11, 0, 60), {0x7F, 0x00, 0x00, 0x02, 0, 0}, requestTlv(0, 0, 60)};
  receive(m);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(grantOf(link.sent[0].bytes).messageTypeOctet, 0xB0);
}

TEST_F(Negotiation, HybridModeServesDelayRespWithoutLookup) {
  // The refusal table shows Sync turned away in this mode. Delay_Resp is served, and its node is
  // marked noLookup, which is 0 for a node made in the default mode.
  PTP2_ClockItf_T_setAddressingMode(2);
  request(1, 9, -4, 300);
  ASSERT_EQ(link.sent.size(), 1u);
  ASSERT_EQ(link.nodes.size(), 1u);
  EXPECT_EQ(link.nodes[0]->noLookup, 1);
}

TEST_F(Negotiation, NoNodeNoAnswer) {
  // With no node there is nothing to hold a lease, so neither REQUEST is answered, not even with a
  // zero lease.
  link.refuseNewNodes = true;
  ClientMessage m;
  m.tlvs = {requestTlv(11, 0, 60), requestTlv(0, 0, 60)};
  receive(m);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(link.calls.empty());
}

// The client table at its limit (1005 by default): the transient extra client, the refusal of
// further new ones, and what an existing client may still renew.
TEST_F(Negotiation, OverLimitAt1005Clients) {
  for (unsigned c = 1; c <= 1005; ++c) {
    request(c, 0, -4, 300);
  }
  // The count equals the limit, and the last client is still invited to renew: the table is over
  // only when the count exceeds the limit.
  ASSERT_EQ(link.ds.clientCount, 1005u);
  ASSERT_EQ(link.sent.size(), 1005u);
  EXPECT_EQ(grantOf(link.sent.back().bytes).renewalInvited, 1);
  link.sent.clear();
  link.calls.clear();

  // Not over before the addition: the node is created, then refused with a zero lease.
  request(2000, 0, -4, 300);
  EXPECT_EQ(link.ds.clientCount, 1006u);
  ASSERT_EQ(link.sent.size(), 1u);
  ptpgm::wire::GrantTlv g = grantOf(link.sent[0].bytes);
  EXPECT_EQ(g.durationField, 0u);
  EXPECT_EQ(g.renewalInvited, 0);
  // The refusal keeps the requested interval of -4. A refusal for the interval would have named
  // the Sync minimum of -7 instead.
  EXPECT_EQ(link.calls, std::vector<std::string>{"start 0 -4 0"});

  // While it exists, a flood of further new clients gets no answer and no node.
  link.sent.clear();
  // None of the 100 clients is known, so the count stays at 1006: the table can exceed its limit
  // by one client and no more.
  for (unsigned c = 3000; c < 3100; ++c) {
    request(c, 11, 0, 300);
  }
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(link.ds.clientCount, 1006u);

  // An existing client keeps what it holds, nothing more.
  struct Case {
    std::uint8_t type;
    std::int8_t interval;
    std::uint32_t duration;
    std::uint8_t renewal;
  };
  // The rows run in order on client 7, which holds Sync at -4. The second row slows it to -3, and
  // the faster row asks for -5, which is beyond both intervals. Every row requests 300 s; the
  // duration listed is the one granted.
  const Case existing[] = {
      {0, -4, 300, 1},  // Sync at its present interval
      {0, -3, 300, 1},  // slower
      {0, -5, 0, 0},    // faster
      {11, 0, 0, 0},    // a type it does not hold
  };
  for (const Case& c : existing) {
    link.sent.clear();
    request(7, c.type, c.interval, 300);
    ASSERT_EQ(link.sent.size(), 1u);
    g = grantOf(link.sent[0].bytes);
    EXPECT_EQ(g.durationField, c.duration) << int(c.type) << " " << int(c.interval);
    EXPECT_EQ(g.renewalInvited, c.renewal) << int(c.type) << " " << int(c.interval);
  }

  // Once the refused client has gone, the next new client is again the transient one.
  const std::uint8_t refused[8] = {0x02, 0, 0, 0, 0, 0, 0x07, 0xD0};
  // The octets 07 D0 are client 2000. Removing it takes the count to 1005, which is no longer over
  // the limit.
  link.remove(refused);
  link.sent.clear();
  request(4000, 9, -4, 300);
  EXPECT_EQ(link.ds.clientCount, 1006u);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(grantOf(link.sent[0].bytes).renewalInvited, 0);
}

TEST_F(Negotiation, OverRateLimitRefusesClientsWithoutLease) {
  // Over means that the whole part of the rate exceeds 100: 100.9 counts as 100 and passes, while
  // 101.0 does not.
  link.ds.maxMessageRate = 100;
  link.ds.messageRate = 100.9;  // truncated: not over
  request(1, 0, -4, 300);
  EXPECT_EQ(grantOf(link.sent.back().bytes).renewalInvited, 1);
  link.ds.messageRate = 5e9;  // beyond 32 bits: over, not wrapped
  // A new client gets no answer while the rate is over, so the frame count stays at the one GRANT
  // of client 1.
  request(3, 0, -4, 300);
  EXPECT_EQ(link.sent.size(), 1u);
  link.ds.messageRate = 101.0;
  // Client 1 holds Sync at -4, and renewing it adds nothing to the rate, so it is granted although
  // the rate is over.
  request(1, 0, -4, 300);  // renewal at the same interval
  EXPECT_EQ(grantOf(link.sent.back().bytes).renewalInvited, 1);
  request(2, 0, -4, 300);  // no new node while over
  EXPECT_EQ(link.sent.size(), 2u);
}

TEST_F(Negotiation, CancelStopsAndIsAcknowledged) {
  request(5, 0, -4, 300);
  link.sent.clear();
  link.calls.clear();

  ClientMessage m;
  m.client = 5;
  m.port = 3;
  m.sequenceId = 0x0A0B;
  // The upper four bits name the type, so 0x03 still stops Sync. Type 3 is refused in a REQUEST,
  // but its CANCEL is passed on and acknowledged like the other.
  m.tlvs = {cancelTlv(0x03), cancelTlv(0x30)};  // Sync (reserved bits set), then type 3
  receive(m);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"stop 0", "stop 3"}));
  ASSERT_EQ(link.sent.size(), 2u);
  for (const ptpgm::testing::SentFrame& s : link.sent) {
    const ptpgm::wire::SignalingHeader h = headerOf(s.bytes);
    // 44 octets of header, 4 of TLV head and 2 of value. Sequence number and target port are taken
    // from the client's message.
    EXPECT_EQ(h.common.messageLength, 50);
    EXPECT_EQ(h.common.sequenceId, 0x0A0B);
    EXPECT_EQ(h.target.portNumber, 3);
    EXPECT_EQ(tlvOf(s.bytes).lengthField, 2);
    EXPECT_EQ(cancelOf(s.bytes).tlvType, ptpgm::wire::kTlvAckCancel);
  }
  // The octet comes back exactly as received, with its reserved bits, and not rebuilt from the
  // type as 0x00.
  EXPECT_EQ(cancelOf(link.sent[0].bytes).messageTypeOctet, 0x03);
  EXPECT_EQ(cancelOf(link.sent[1].bytes).messageTypeOctet, 0x30);

  // A client without a node is not acknowledged.
  link.sent.clear();
  link.calls.clear();
  m.client = 6;
  receive(m);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(Negotiation, OwnCancelsCountTheirSequence) {
  request(5, 0, -4, 300);
  link.sent.clear();
  // txCancel needs the node itself, so it is looked up by the identity that the fake link recorded
  // for client 5.
  PTP2_UnicastNode_T* node = link.findNode(link.nodes[0]->clockIdentity);
  for (std::uint8_t type : {11, 0, 9}) {
    PTP2_UnicastPort_T_txCancel(&neg, node, type);
  }
  ASSERT_EQ(link.sent.size(), 3u);
  const std::uint8_t octets[3] = {0xB0, 0x00, 0x90};
  for (std::uint16_t i = 0; i < 3; ++i) {
    const Bytes& b = link.sent[i].bytes;
    // The first CANCEL has number 0 although a GRANT was sent before it, because a GRANT does not
    // advance the counter.
    EXPECT_EQ(headerOf(b).common.sequenceId, i);
    EXPECT_EQ(headerOf(b).target.portNumber, 0xFFFF);
    EXPECT_EQ(std::memcmp(headerOf(b).target.clockIdentity.data(), link.nodes[0]->clockIdentity, 8), 0)
        << "the client's own identity";
    EXPECT_EQ(cancelOf(b).tlvType, ptpgm::wire::kTlvCancel);
    EXPECT_EQ(cancelOf(b).messageTypeOctet, octets[i]);
  }
  // The counter is wider than the 16-bit field on the wire. 0x1FFFF goes out as its low half,
  // 0xFFFF, and the counter runs on to 0x20000, so the next number sent would be 0.
  neg.sequence = 0x1FFFF;
  PTP2_UnicastPort_T_txCancel(&neg, node, 0);
  EXPECT_EQ(headerOf(link.sent.back().bytes).common.sequenceId, 0xFFFF);
  EXPECT_EQ(neg.sequence, 0x20000u);
}

TEST_F(Negotiation, HardwareSignalingRenewsTheHeldLeases) {
  // The two leases differ in type, interval and duration, so each renew call can be traced to its
  // lease.
  request(5, 0, -4, 300);
  request(5, 11, 1, 600);
  link.calls.clear();
  link.sent.clear();

  auto hw = [&](unsigned client, std::size_t length) {
    ClientMessage m;
    m.client = client;
    Bytes b = m.bytes();
    // Without TLVs the message has 44 octets. Cutting it to 34 leaves just the common PTP header,
    // which is enough to name the client.
    b.resize(length);
    auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size() + 1));
    std::memcpy(buf, b.data(), b.size());
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), 4, 2, 0);
    PTP2_UnicastPort_T_rxHwSignaling(&neg, &msg, 1);
    EXPECT_EQ(msg.buffer, nullptr);
  };
  hw(5, 34);
  // The message carries no interval or duration, so the renewals repeat those held. Announce comes
  // first although Sync was requested first, and no GRANT is sent.
  EXPECT_EQ(link.calls, (std::vector<std::string>{"renew 11 1 600", "renew 0 -4 300"}));
  EXPECT_TRUE(link.sent.empty());

  struct Refusal {
    const char* what;
    unsigned client;
    std::size_t length;
    std::uint8_t negotiation;
    std::uint8_t mode;
    std::uint32_t maxClients;
  };
  // Each row differs from the accepted call above in one respect. With maxClients 0 the single
  // client is over the limit, and nothing is renewed; a REQUEST for a held lease would still be
  // granted then.
  const Refusal refusals[] = {
      {"33 bytes", 5, 33, 1, 0, 1005},       {"negotiation off", 5, 34, 0, 0, 1005},
      {"Multicast", 5, 34, 1, 1, 1005},      {"over the client maximum", 5, 34, 1, 0, 0},
      {"unknown client", 6, 34, 1, 0, 1005},
  };
  for (const Refusal& r : refusals) {
    link.calls.clear();
    link.ds.unicastNegotiation = r.negotiation;
    link.ds.maxClients = r.maxClients;
    PTP2_ClockItf_T_setAddressingMode(r.mode);
    hw(r.client, r.length);
    EXPECT_TRUE(link.calls.empty()) << r.what;
  }
}

}  // namespace
