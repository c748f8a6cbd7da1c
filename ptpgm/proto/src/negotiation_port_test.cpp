// Negotiation over the real unicast port and node list: the client table's limit with the
// client ADD and DROP alarms and the lease timers that remove the transient client, a CANCEL
// that ends a programmed lease, renewals that leave the packet engine alone, and the CANCELs
// the port sends its clients when the grandmaster stops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "kit/stepping_clock.h"
#include "platform/clock.h"
#include "ptpgm/negotiation.h"
#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/unicast_proto_link.h"
#include "testing/unicast_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ptpgm::test::Identity;

// The daemon's side of the link: what is sent, nothing else.
class RecordingLink : public ptpgm::UnicastProtoLink {
 public:
  // Entry i of sent and entry i of to describe one frame: its bytes and the address it went to.
  // The stop test pairs them by index, so both are filled together and must be cleared together.
  std::vector<Bytes> sent;
  std::vector<PortAddress> to;
  void send(const PTP2_Message& msg, std::uint16_t) override {
    sent.emplace_back(msg.data, msg.data + msg.dataLength);
    to.push_back(msg.address);
  }
  void injectCommandLine(const char*) override {}
  int reportedPortState() override { return 6; }
  void setReportedPortState(int) override {}
  bool standby() override { return false; }
  bool interfaceRateTlv() override { return false; }
  std::uint8_t linkSpeedCode() override { return 2; }
};

// The client number fills the last three octets, high octet first: client 2000 is 0x0007D0 and
// ends in 00 07 D0.
Identity clientIdentity(unsigned n) {
  return Identity{0x02,
                  0x00,
                  0x5E,
                  0xFF,
                  0xFE,
                  static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n)};
}

class NegotiationOnPort : public ptpgm::test::UnicastTest {
 protected:
  void SetUp() override {
    UnicastTest::SetUp();
    link_.setPort(port_);
    port_->frameAnalyser.negotiation.link = &link_;
    env_.ds.unicastNegotiation = 1;
  }

  // Takes the port's receive path without a socket: the message is built as bytes, wrapped in a
  // PTP2_Message with the client's address and handed to the Signaling handler, which answers
  // through link_.
  void send(unsigned client, const Bytes& tlv) {
    ptpgm::testing::ClientSignaling m;
    const Identity id = clientIdentity(client);
    std::copy(id.begin(), id.end(), m.identity.begin());
    m.sequenceId = 7;
    m.tlvs = {tlv};
    const Bytes b = m.bytes();
    // The buffer comes from malloc because the message takes it over and the handler frees it;
    // freeing it here as well would be a double free.
    auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size()));
    std::memcpy(buf, b.data(), b.size());
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), 12, 2, 0);
    msg.address = clientAddress(client);
    PTP2_UnicastPort_T_rxSignaling(&port_->frameAnalyser.negotiation, &msg, 1);
  }
  static PortAddress clientAddress(unsigned client) {
    const std::string address = "2001:db8:5::" + std::to_string(client % 60000 + 1);
    return ptpgm::test::ipv6(address.c_str());
  }
  void request(unsigned client, std::uint8_t type, std::int8_t interval, std::uint32_t duration) {
    send(client, ptpgm::testing::requestTlv(type, interval, duration));
  }
  // duration and renewalInvited of the last GRANT
  std::pair<std::uint32_t, std::uint8_t> lastGrant() {
    ptpgm::wire::GrantTlv g;
    // The empty check has to stay first, since back() on an empty vector is undefined. grantOf
    // both tests the frame and fills g.
    EXPECT_TRUE(!link_.sent.empty() && ptpgm::testing::grantOf(link_.sent.back(), g));
    return {g.durationField, g.renewalInvited};
  }
  // Counts matches instead of looking for one, so an alarm raised twice fails a test that expects
  // 1. Kind 1 is the ADD alarm, kind 2 the DROP alarm.
  int alarms(unsigned client, std::uint8_t kind) {
    int n = 0;
    for (const auto& [id, k] : env_.alarms) {
      n += id == clientIdentity(client) && k == kind ? 1 : 0;
    }
    return n;
  }

  RecordingLink link_;
};

TEST_F(NegotiationOnPort, TransientClientAtTheLimitIsRemovedByItsLease) {
  ptpengine::packetEngineStop();  // a full table: the node list alone, no engine work
  for (unsigned c = 1; c <= 1005; ++c) {
    request(c, 0, -4, 300);
  }
  // 1005 clients are at the limit, not over it: the last of them still gets its full 300 s and an
  // invitation to renew.
  ASSERT_EQ(env_.ds.clientCount, 1005u);
  EXPECT_EQ(lastGrant(), (std::pair<std::uint32_t, std::uint8_t>{300, 1}));

  // Client 2000 goes past the limit. It gets a node and an ADD alarm, but its GRANT has duration 0
  // and no invitation to renew.
  request(2000, 0, -4, 300);
  EXPECT_EQ(env_.ds.clientCount, 1006u);
  EXPECT_EQ(alarms(2000, 1), 1);
  EXPECT_EQ(lastGrant(), (std::pair<std::uint32_t, std::uint8_t>{0, 0}));

  // The table is now over its limit, so another new client gets neither a GRANT nor a node.
  // Silence shows only as an unchanged frame count, hence the count taken beforehand.
  const std::size_t answered = link_.sent.size();
  request(2001, 9, -4, 300);
  EXPECT_EQ(link_.sent.size(), answered);
  EXPECT_EQ(PTP2_UnicastPort_T_findNode(port_, clientIdentity(2001).data()), nullptr);
  EXPECT_EQ(env_.ds.clientCount, 1006u);

  // The zero lease ends after its 4 s of grace; the node goes with a DROP alarm.
  tick(3);
  // Looking after 3 s as well as after 4 s pins the grace from both sides.
  EXPECT_NE(PTP2_UnicastPort_T_findNode(port_, clientIdentity(2000).data()), nullptr);
  tick(1);
  EXPECT_EQ(PTP2_UnicastPort_T_findNode(port_, clientIdentity(2000).data()), nullptr);
  EXPECT_EQ(alarms(2000, 2), 1);
  EXPECT_EQ(env_.ds.clientCount, 1005u);
  // The 1005 granted clients keep their leases.
  EXPECT_NE(PTP2_UnicastPort_T_findNode(port_, clientIdentity(1005).data()), nullptr);

  // The drop brought the count back to 1005, so the client ignored before now takes the transient
  // place and gets the zero lease.
  request(2001, 9, -4, 300);
  EXPECT_EQ(env_.ds.clientCount, 1006u);
  EXPECT_EQ(lastGrant(), (std::pair<std::uint32_t, std::uint8_t>{0, 0}));
}

TEST_F(NegotiationOnPort, CancelEndsTheProgrammedLease) {
  request(1, 0, -4, 300);
  request(1, 11, 0, 300);
  PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNode(port_, clientIdentity(1).data());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, false}));

  // The message type sits in the upper four bits, so 0x00 names type 0, Sync. The Announce lease
  // must survive, so only the third flag of the engine view changes.
  send(1, ptpgm::testing::cancelTlv(0x00));
  EXPECT_EQ(node->record.enabled[PTP2_UNICAST_SYNC], 0);
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, false, false}));
  ASSERT_EQ(link_.sent.size(), 3u);
  ptpgm::wire::TlvHead head;
  ASSERT_TRUE(ptpgm::wire::decode_tlv_head(std::span(link_.sent.back()).subspan(44), head));
  EXPECT_EQ(head.tlvType, ptpgm::wire::kTlvAckCancel);
}

TEST_F(NegotiationOnPort, RenewalAtTheSameIntervalLeavesTheEngineAlone) {
  request(1, 0, -4, 300);
  request(1, 9, -4, 300);
  // The first grants program the engine; the reset keeps that work out of the count below.
  model_->reset_counts();
  request(1, 0, -4, 300);
  // Only the duration differs, 600 s after 300 s. The engine is not touched for that, yet each
  // renewal is answered with a GRANT.
  request(1, 9, -4, 600);
  EXPECT_EQ(engineRequests(), 0u);
  EXPECT_EQ(link_.sent.size(), 4u);
  request(1, 0, -3, 300);  // another interval: reprogrammed
  EXPECT_GT(engineRequests(), 0u);
}

// ---- the grandmaster's stop ----

// What the clients did before the stop.
enum class Step { kRequest, kRefusedRequest, kClientCancel, kConfigured };
struct ClientStep {
  Step step;
  unsigned client;
  std::uint8_t type;
};
// A CANCEL the stop sends: to the client, for the type.
struct StopCancel {
  unsigned client;
  std::uint8_t type;
  bool operator==(const StopCancel&) const = default;
};

// The steps run in order before the stop, and cancels is exactly what the stop must then send; an
// empty list means silence.
struct StopCase {
  const char* name;
  bool standby;
  std::vector<ClientStep> steps;
  std::vector<StopCancel> cancels;  // in the order sent
};

// clang-format off
const StopCase kStopCases[] = {
    {"every held type of every client, in the node list's order", false,
     {{Step::kRequest, 1, 0}, {Step::kRequest, 2, 11}, {Step::kRequest, 1, 11}, {Step::kRequest, 1, 9},
      {Step::kRequest, 2, 0}},
     {{1, 11}, {1, 0}, {1, 9}, {2, 11}, {2, 0}}},
    {"a renewal is one grant", false,
     {{Step::kRequest, 1, 0}, {Step::kRequest, 1, 0}},
     {{1, 0}}},
    {"a type the client cancelled is not cancelled again", false,
     {{Step::kRequest, 1, 0}, {Step::kRequest, 1, 9}, {Step::kClientCancel, 1, 0}},
     {{1, 9}}},
    {"a refused request holds no grant", false,
     {{Step::kRefusedRequest, 1, 0}, {Step::kRequest, 2, 9}},
     {{2, 9}}},
    {"configured clients asked for nothing", false,
     {{Step::kConfigured, 1, 0}, {Step::kRequest, 2, 0}},
     {{2, 0}}},
    {"the standby card's copies of the clients stay silent", true,
     {{Step::kRequest, 1, 0}, {Step::kRequest, 1, 11}},
     {}},
};
// clang-format on

TEST_F(NegotiationOnPort, StopCancelsEveryGrantToEveryPort) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each begins with an empty node list and zeroed counters. A
    // leftover client would add its CANCELs to the next case.
    PTP2_UnicastPort_T_freeNodes(port_);
    env_.ds.clientCount = 0;
    env_.ds.messageRate = 0;
    // The check on sequenceId expects 0, 1, 2 and so on, which needs the counter back at 0 for
    // each case.
    port_->frameAnalyser.negotiation.sequence = 0;
    env_.standby = c.standby ? 1 : 0;
    for (const ClientStep& s : c.steps) {
      switch (s.step) {
        case Step::kRequest:
          request(s.client, s.type, -3, 300);
          break;
        case Step::kRefusedRequest:  // an interval beyond every type's ceiling
          request(s.client, s.type, 10, 300);
          break;
        case Step::kClientCancel:
          send(s.client, ptpgm::testing::cancelTlv(static_cast<std::uint8_t>(s.type << 4)));
          break;
        case Step::kConfigured: {
          const Identity id = clientIdentity(s.client);
          const PortAddress a = clientAddress(s.client);
          // A configured client gets its node and message directly, without a REQUEST, so there is
          // no grant for the stop to withdraw.
          PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_addNode(port_, id.data(), &a, 1, 1, 0, 1);
          ASSERT_NE(node, nullptr);
          PTP2_UnicastNode_T_startMessage(node, s.type, -3, 300);
          break;
        }
      }
    }
    // Drops the GRANTs and acknowledgements of the steps, leaving the stop's frames alone in the
    // record.
    link_.sent.clear();
    link_.to.clear();

    PTP2_UnicastPort_T_cancelGrants(port_);

    std::vector<StopCancel> cancels;
    for (std::size_t i = 0; i < link_.sent.size(); ++i) {
      const Bytes& frame = link_.sent[i];
      ptpgm::wire::SignalingHeader h;
      ptpgm::wire::TlvHead head;
      ptpgm::wire::CancelTlv tlv;
      ASSERT_EQ(frame.size(), ptpgm::wire::kCancelLength);
      ASSERT_TRUE(ptpgm::wire::decode_signaling_header(frame, h));
      ASSERT_TRUE(ptpgm::wire::decode_tlv_head(std::span(frame).subspan(ptpgm::wire::kSignalingHeaderLength), head));
      ASSERT_TRUE(ptpgm::wire::decode_cancel_value(
          std::span(frame).subspan(ptpgm::wire::kSignalingHeaderLength + ptpgm::wire::kTlvHeadLength), tlv));
      EXPECT_EQ(head.tlvType, ptpgm::wire::kTlvCancel);
      EXPECT_EQ(h.common.messageLength, ptpgm::wire::kCancelLength);
      EXPECT_EQ(h.common.sequenceId, i) << "the grandmaster's own sequence";
      EXPECT_EQ(h.target.clockIdentity, (ptpgm::wire::ClockIdentity{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
      EXPECT_EQ(h.target.portNumber, 0xFFFF);
      EXPECT_EQ(std::memcmp(h.common.source.clockIdentity.data(), env_.ds.clockIdentity, 8), 0);
      // The frame goes to the client the cancelled grant belongs to.
      unsigned client = 0;
      // The target identity is all ones and cannot tell whose grant this is, so the client is
      // found by its address. Without a match client stays 0, which no expected row uses.
      for (const ClientStep& s : c.steps) {
        const PortAddress a = clientAddress(s.client);
        if (std::memcmp(a.address, link_.to[i].address, 16) == 0) {
          client = s.client;
        }
      }
      cancels.push_back({client, static_cast<std::uint8_t>(tlv.messageTypeOctet >> 4)});
    }
    // The order counts too: in the first case client 1 asked for 0, 11 and 9, but its CANCELs go
    // out as 11, 0, 9, and client 2 follows only after them.
    EXPECT_EQ(cancels, c.cancels);
  }
}

TEST_F(NegotiationOnPort, StopCancelBytes) {
  env_.ds.domainNumber = 24;
  request(1, 9, -3, 300);
  link_.sent.clear();
  PTP2_UnicastPort_T_cancelGrants(port_);
  ASSERT_EQ(link_.sent.size(), 1u);
  // 0x0032 is the length 50: 44 octets of header and 6 of TLV. 18 is domain 24, and 90 carries
  // type 9 in its upper four bits.
  EXPECT_EQ(link_.sent[0], kit::hex_bytes("0C 02 0032 18 00 0400 0000000000000000 00000000"
                                          " AABBCCFFFEDDEE01 0001 0000 05 7F"
                                          " FFFFFFFFFFFFFFFF FFFF"
                                          " 0006 0002 90 00"));
}

TEST_F(NegotiationOnPort, StopWithAFullTableIsPacedNotHeld) {
  kit::SteppingClock clock;
  plat::ScopedClock scoped(clock);
  ptpengine::packetEngineStop();  // the node list alone, no engine work
  for (unsigned c = 1; c <= 1005; ++c) {
    request(c, 11, 0, 300);
    request(c, 0, -3, 300);
    request(c, 9, -3, 300);
  }
  link_.sent.clear();
  // Only the sleeps of the stop itself are to be measured.
  clock.reset();
  PTP2_UnicastPort_T_cancelGrants(port_);
  // Three types for each of 1005 clients make 3015 CANCELs; the pacing must not lose one.
  EXPECT_EQ(link_.sent.size(), 3015u);
  // Short pauses between bursts: far inside the launcher's 5 s between SIGTERM and SIGKILL,
  // and never a wait per client.
  EXPECT_LE(clock.slept_ms(), 200);
  EXPECT_LT(clock.sleeps(), 1005);
}

}  // namespace
