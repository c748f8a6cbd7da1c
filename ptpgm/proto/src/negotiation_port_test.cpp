// Negotiation over the real unicast port and node list: the client table's limit with the
// client ADD and DROP alarms and the lease timers that remove the transient client, a CANCEL
// that ends a programmed lease, and renewals that leave the packet engine alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  std::vector<Bytes> sent;
  void send(const PTP2_Message& msg, std::uint16_t) override { sent.emplace_back(msg.data, msg.data + msg.dataLength); }
  void injectCommandLine(const char*) override {}
  int reportedPortState() override { return 6; }
  void setReportedPortState(int) override {}
  bool standby() override { return false; }
  bool interfaceRateTlv() override { return false; }
  std::uint8_t linkSpeedCode() override { return 2; }
};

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

  void send(unsigned client, const Bytes& tlv) {
    ptpgm::testing::ClientSignaling m;
    const Identity id = clientIdentity(client);
    std::copy(id.begin(), id.end(), m.identity.begin());
    m.sequenceId = 7;
    m.tlvs = {tlv};
    const Bytes b = m.bytes();
    auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size()));
    std::memcpy(buf, b.data(), b.size());
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), 12, 2, 0);
    const std::string address = "2001:db8:5::" + std::to_string(client % 60000 + 1);
    msg.address = ptpgm::test::ipv6(address.c_str());
    PTP2_UnicastPort_T_rxSignaling(&port_->frameAnalyser.negotiation, &msg, 1);
  }
  void request(unsigned client, std::uint8_t type, std::int8_t interval, std::uint32_t duration) {
    send(client, ptpgm::testing::requestTlv(type, interval, duration));
  }
  // duration and renewalInvited of the last GRANT
  std::pair<std::uint32_t, std::uint8_t> lastGrant() {
    ptpgm::wire::GrantTlv g;
    EXPECT_TRUE(!link_.sent.empty() && ptpgm::testing::grantOf(link_.sent.back(), g));
    return {g.durationField, g.renewalInvited};
  }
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
  ASSERT_EQ(env_.ds.clientCount, 1005u);
  EXPECT_EQ(lastGrant(), (std::pair<std::uint32_t, std::uint8_t>{300, 1}));

  request(2000, 0, -4, 300);
  EXPECT_EQ(env_.ds.clientCount, 1006u);
  EXPECT_EQ(alarms(2000, 1), 1);
  EXPECT_EQ(lastGrant(), (std::pair<std::uint32_t, std::uint8_t>{0, 0}));

  const std::size_t answered = link_.sent.size();
  request(2001, 9, -4, 300);
  EXPECT_EQ(link_.sent.size(), answered);
  EXPECT_EQ(PTP2_UnicastPort_T_findNode(port_, clientIdentity(2001).data()), nullptr);
  EXPECT_EQ(env_.ds.clientCount, 1006u);

  // The zero lease ends after its 4 s of grace; the node goes with a DROP alarm.
  tick(3);
  EXPECT_NE(PTP2_UnicastPort_T_findNode(port_, clientIdentity(2000).data()), nullptr);
  tick(1);
  EXPECT_EQ(PTP2_UnicastPort_T_findNode(port_, clientIdentity(2000).data()), nullptr);
  EXPECT_EQ(alarms(2000, 2), 1);
  EXPECT_EQ(env_.ds.clientCount, 1005u);
  // The 1005 granted clients keep their leases.
  EXPECT_NE(PTP2_UnicastPort_T_findNode(port_, clientIdentity(1005).data()), nullptr);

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
  model_->reset_counts();
  request(1, 0, -4, 300);
  request(1, 9, -4, 600);
  EXPECT_EQ(engineRequests(), 0u);
  EXPECT_EQ(link_.sent.size(), 4u);
  request(1, 0, -3, 300);  // another interval: reprogrammed
  EXPECT_GT(engineRequests(), 0u);
}

}  // namespace
