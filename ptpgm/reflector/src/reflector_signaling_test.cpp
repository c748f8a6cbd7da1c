// Unicast negotiation of the reflector build over the real unicast port: grants only inside the
// reflector ranges, anything else answered with the reflector interval and no duration; over the
// client limit a new client gets no answer while a known one renews, also at a shorter interval;
// CANCEL; TLVs and message types that are not served.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ptpgm/command_language.h"
#include "ptpgm/negotiation.h"
#include "ptpgm/reflector_node.h"
#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/unicast_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "testing/unicast_fixture.h"

namespace ptpgm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ptpgm::testing::cancelTlv;
using ptpgm::testing::requestTlv;

// Differs from each Announce interval the rows ask for, so an answer carrying -1 is the
// reflector's own interval and never an echo of the request. The -5 below does the same for Sync
// and Delay_Resp.
constexpr std::int8_t kReflectorAnnounce = -1;
constexpr std::int8_t kReflectorSyncDelay = -5;

// The daemon's side of the link: what is sent.
class RecordingLink : public UnicastProtoLink {
 public:
  std::vector<Bytes> sent;
  // Copies the bytes, so a recorded message stays readable after the sender has released or reused
  // its buffer.
  void send(const PTP2_Message& msg, std::uint16_t) override { sent.emplace_back(msg.data, msg.data + msg.dataLength); }
  void injectCommandLine(const char*) override {}
  int reportedPortState() override { return static_cast<int>(kPortMaster); }
  void setReportedPortState(int) override {}
  bool standby() override { return false; }
  bool interfaceRateTlv() override { return false; }
  std::uint8_t linkSpeedCode() override { return 2; }
};

// What a Signaling message was answered with.
struct Answer {
  std::uint16_t tlvType = 0;  // 0: nothing was sent
  std::int8_t logInterval = 0;
  std::uint32_t duration = 0;
  std::uint8_t renewal = 0;
  // Compares all four fields, so one expectation checks the type, interval, duration and renewal
  // flag together.
  bool operator==(const Answer&) const = default;
};
// The renewal flag defaults to 1, which also fits an answer with the reflector interval and
// duration 0. Only the refusal over the client limit is expected with an explicit 0.
constexpr Answer grant(std::int8_t interval, std::uint32_t duration, std::uint8_t renewal = 1) {
  return Answer{wire::kTlvGrant, interval, duration, renewal};
}
constexpr Answer kAckCancel{wire::kTlvAckCancel, 0, 0, 0};
// The default type 0 marks silence, which keeps "nothing was sent" apart from a grant of duration
// 0.
constexpr Answer kNoAnswer{};

// Lets gtest print both sides of a failed comparison in words. The 8-bit fields are cast to int
// because a stream would print them as characters.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "tlv " << a.tlvType << " interval " << static_cast<int>(a.logInterval) << " duration " << a.duration
            << " renewal " << static_cast<int>(a.renewal);
}

class ReflectorSignalingTest : public UnicastTest {
 protected:
  // The base fixture is set up first, then the rules, the link and the intervals are put on top of
  // it. The link and the port are tied both ways: the link is given the port, and the port's
  // negotiation is given the link it answers through.
  void SetUp() override {
    UnicastTest::SetUp();
    env_.rules = &rules_;
    link_.setPort(port_);
    port_->frameAnalyser.negotiation.link = &link_;
    env_.ds.unicastNegotiation = 1;
    PTP2_ClockItf_T_setReflectorAnnounceInterval(kReflectorAnnounce);
    PTP2_ClockItf_T_setReflectorSyncDelayInterval(kReflectorSyncDelay);
  }

  // One Signaling message of client `last` with these TLVs; what it was answered with.
  Answer signal(std::uint8_t last, const std::vector<Bytes>& tlvs) {
    ptpgm::testing::ClientSignaling m;
    const Identity id = identity(last);
    std::copy(id.begin(), id.end(), m.identity.begin());
    m.sequenceId = 7;
    m.tlvs = tlvs;
    const Bytes b = m.bytes();
    auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size()));
    std::memcpy(buf, b.data(), b.size());
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), PTP2_MSG_SIGNALING, 2, 0);
    // The client number becomes the last group of the source address, so a client keeps one
    // address through all its messages and differs from the other clients in both identity and
    // address.
    msg.address = ipv6(("2001:db8:5::" + std::to_string(last)).c_str());
    // Emptied before each message, so that whatever is found afterwards answers this message and
    // not an earlier one.
    link_.sent.clear();
    PTP2_UnicastPort_T_rxSignaling(&port_->frameAnalyser.negotiation, &msg, 1);
    // The answer is expected within the rxSignaling call itself; no timer pass is needed, so an
    // empty list here already means silence.
    if (link_.sent.empty()) {
      return kNoAnswer;
    }
    // EXPECT is used in this function because the ASSERT macros return without a value, which does
    // not compile in a function that returns an Answer.
    EXPECT_EQ(link_.sent.size(), 1u);
    const std::span<const std::uint8_t> sent(link_.sent.back());
    wire::TlvHead head;
    EXPECT_TRUE(wire::decode_tlv_head(sent.subspan(wire::kSignalingHeaderLength), head));
    // Other TLVs are reported by their type alone with the remaining fields zero, which is the
    // form kAckCancel has.
    if (head.tlvType != wire::kTlvGrant) {
      return Answer{head.tlvType, 0, 0, 0};
    }
    wire::GrantTlv g;
    EXPECT_TRUE(ptpgm::testing::grantOf(sent, g));
    return grant(g.logInterMessagePeriod, g.durationField, g.renewalInvited);
  }

  // The environment and the port's negotiation hold pointers to these two, so they are members and
  // live as long as the test runs.
  ReflectorNodeRules rules_;
  RecordingLink link_;
};

// One port through a sequence of messages: each row's client, TLV and client limit (0: as it is).
TEST_F(ReflectorSignalingTest, RequestsAreAnsweredByTheReflectorRules) {
  const Bytes unknownTlv = {0x00, 0x09, 0x00, 0x02, 0x00, 0x00};
  // The rows build on each other and cannot be reordered. Client 1 is the only one known when the
  // limit is set to 1, so client 2 still gets in and client 3 does not. Client 2 may then renew
  // the Sync it holds, but not add Announce. The limit goes up to 100 for client 4, so that its
  // silence comes from the message type and the TLV and not from the limit.
  const struct {
    const char* what;
    std::uint8_t client;
    Bytes tlv;
    std::uint32_t maxClients;
    Answer answer;
    // A client becomes or stays known even when its request is answered with duration 0. Client 2
    // is also still known after its CANCEL, since no timer pass runs in this test.
    bool clientKnownAfter;
  } steps[] = {
      {"Announce -3 is granted", 1, requestTlv(PTP2_MSG_ANNOUNCE, -3, 60), 0, grant(-3, 60), true},
      {"Announce 0 is granted", 1, requestTlv(PTP2_MSG_ANNOUNCE, 0, 60), 0, grant(0, 60), true},
      {"Announce 1 gets the reflector interval", 1, requestTlv(PTP2_MSG_ANNOUNCE, 1, 60), 0,
       grant(kReflectorAnnounce, 0), true},
      {"Announce -4 gets the reflector interval", 1, requestTlv(PTP2_MSG_ANNOUNCE, -4, 60), 0,
       grant(kReflectorAnnounce, 0), true},
      {"Sync -3 gets the reflector interval", 1, requestTlv(PTP2_MSG_SYNC, -3, 60), 0, grant(kReflectorSyncDelay, 0),
       true},
      {"Sync -7 is granted", 1, requestTlv(PTP2_MSG_SYNC, -7, 60), 0, grant(-7, 60), true},
      {"Delay_Resp -8 gets the reflector interval", 1, requestTlv(PTP2_MSG_DELAY_RESP, -8, 60), 0,
       grant(kReflectorSyncDelay, 0), true},
      {"Delay_Resp -4 is granted", 1, requestTlv(PTP2_MSG_DELAY_RESP, -4, 60), 0, grant(-4, 60), true},
      {"a duration above the maximum is cut", 1, requestTlv(PTP2_MSG_DELAY_RESP, -4, 5000), 0, grant(-4, 1000), true},
      {"at the limit a new client is still served", 2, requestTlv(PTP2_MSG_SYNC, -4, 60), 1, grant(-4, 60), true},
      {"over the limit a new client gets no answer", 3, requestTlv(PTP2_MSG_SYNC, -4, 60), 0, kNoAnswer, false},
      {"over the limit a known client renews at a shorter interval", 2, requestTlv(PTP2_MSG_SYNC, -6, 60), 0,
       grant(-6, 60), true},
      {"over the limit a type the client does not hold is refused", 2, requestTlv(PTP2_MSG_ANNOUNCE, -3, 60), 0,
       grant(-3, 0, 0), true},
      {"a CANCEL is acknowledged", 2, cancelTlv(PTP2_MSG_SYNC << 4), 0, kAckCancel, true},
      {"a type that is not negotiated gets no answer", 4, requestTlv(PTP2_MSG_FOLLOW_UP, -4, 60), 100, kNoAnswer,
       false},
      {"an unknown TLV gets no answer", 4, unknownTlv, 0, kNoAnswer, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A limit stays in force for the following rows until another row sets one.
    if (s.maxClients != 0) {
      env_.ds.maxClients = s.maxClients;
    }
    EXPECT_EQ(signal(s.client, {s.tlv}), s.answer);
    EXPECT_EQ(find(s.client) != nullptr, s.clientKnownAfter);
  }
  // Stops the test here if the client is gone, because the next check dereferences the result. The
  // rows after the CANCEL concern client 4 only, so client 2's Sync slot is still as the CANCEL
  // left it.
  ASSERT_NE(find(2), nullptr);
  EXPECT_EQ(find(2)->record.enabled[PTP2_SLOT_SYNC], 0) << "the CANCEL ended the Sync grant";
}

// A reflector node that cancels Announce holds no grant any more and goes at the next timer pass.
TEST_F(ReflectorSignalingTest, ACancelOfAReflectorNodesAnnounceRemovesItAtTheNextPass) {
  // All three message types are granted, but only Announce is cancelled below. The client's
  // removal therefore shows that the Sync and Delay_Resp grants do not keep a reflector node in
  // the list.
  EXPECT_EQ(signal(1, {requestTlv(PTP2_MSG_ANNOUNCE, -3, 300)}), grant(-3, 300));
  EXPECT_EQ(signal(1, {requestTlv(PTP2_MSG_SYNC, -6, 300)}), grant(-6, 300));
  EXPECT_EQ(signal(1, {requestTlv(PTP2_MSG_DELAY_RESP, -6, 300)}), grant(-6, 300));
  // The command lines name the client by its identity as text, which must match what identity(1)
  // builds. If they missed the client, the check of the reflector mark after the loop would fail.
  for (const char* type : {"d", "s", "a"}) {
    const std::string line = std::string("u 00:15:12:ff:ff:15:88:01 ") + type + " f";
    executeCommandLine(port_, line.c_str(), line.size());
  }
  ASSERT_EQ(find(1)->build.reflector, 1);

  EXPECT_EQ(signal(1, {cancelTlv(PTP2_MSG_ANNOUNCE << 4)}), kAckCancel);
  // The CANCEL is acknowledged at once, but the record stays until tick() runs the timer pass.
  // Code that handles the CANCEL can thus still find the client.
  ASSERT_NE(find(1), nullptr);
  tick();
  EXPECT_EQ(find(1), nullptr);
}

}  // namespace
}  // namespace ptpgm::test
