// Where the IPv4 grandmaster's management messages go: answers to a multicast request to the PTP
// group 224.0.1.129, answers to a unicast one back to the sender's text, and a request to a
// client named by its dotted text to that client, who is found by the address the text reads as.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ptpgm/api.h"
#include "ptpgm/mgmt_messages.h"
#include "ptpgm/mgmt_wire.h"
#include "ptpgm/testing/running_engine.h"

namespace ptpgm {
namespace {

static_assert(BuildTraits::kIpVersion == 4);

using Engine = testing::RunningEngine<UnicastModules>;

constexpr wire::ClockIdentity kOwn = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
constexpr wire::ClockIdentity kClient5 = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x05};

PortAddress asText(const char* text) {
  PortAddress a{};
  a.networkProtocol = 1;
  a.addressLength = static_cast<std::uint16_t>(std::strlen(text));
  std::memcpy(a.address, text, std::strlen(text));
  return a;
}

class Ipv4MgmtMessagesTest : public ::testing::Test {
 protected:
  Ipv4MgmtMessagesTest() {
    std::memcpy(engine_.env()->defaultDs.clockIdentity, kOwn.data(), 8);
    engine_.dispatch();
    engine_.addClient(5);  // 0:15:12:ff:ff:0:0:5 at 10.1.0.5
  }

  // A NULL_MANAGEMENT GET of client 5 from `from`, on the unicast or the multicast path.
  void receiveNullGet(const PortAddress& from, bool multicast) {
    wire::ManagementHeader h;
    h.common.messageType = wire::kMessageTypeManagement;
    h.common.flagField[0] = multicast ? 0 : wire::kFlagUnicast;
    h.common.source.clockIdentity = kClient5;
    h.common.source.portNumber = 1;
    h.common.controlField = wire::kControlManagement;
    h.common.logMessageInterval = wire::kLogIntervalUnused;
    h.common.messageLength = static_cast<std::uint16_t>(wire::kManagementHeaderLength);
    h.target.clockIdentity = kOwn;
    h.target.portNumber = 1;
    h.startingBoundaryHops = 1;
    h.actionField = wire::kActionGet;
    h.managementId = wire::kMgmtNull;
    h.lengthField = 2;
    const std::size_t n = wire::kManagementHeaderLength;
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(1, n));
    ASSERT_TRUE(wire::encode_management_header(h, std::span(buffer, n)));
    PTP2_Message m;
    PTP2_Message_init(&m);
    PTP2_Message_set(&m, buffer, static_cast<std::uint32_t>(n), wire::kMessageTypeManagement, 1, 0);
    m.address = from;
    if (multicast) {
      PTP2_UnicastPort_T_receiveMulticast(engine_.env()->unicastPort, &m, 0);
    } else {
      PTP2_UnicastPort_T_receiveUnicast(engine_.env()->unicastPort, &m, 1);
    }
  }

  // The destinations of what was sent since the last call.
  std::vector<PortAddress> sentTo() {
    const std::vector<PortAddress> all = engine_.fake.stack.destinations();
    std::vector<PortAddress> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  std::unique_ptr<MgmtMessages> layer_ = std::make_unique<MgmtMessages>(std::nullopt);
  Engine engine_{false, [this](Engine& e) { e.modules.mgmtMessages = layer_.get(); }};
  std::size_t seen_ = 0;
};

TEST_F(Ipv4MgmtMessagesTest, AnswersGoWhereTheRequestCameFrom) {
  receiveNullGet(asText("10.1.0.5"), true);
  std::vector<PortAddress> to = sentTo();
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].networkProtocol, 1);
  EXPECT_EQ(to[0].addressLength, 11);
  EXPECT_STREQ(reinterpret_cast<const char*>(to[0].address), "224.0.1.129");

  receiveNullGet(asText("10.1.0.5"), false);
  to = sentTo();
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(portAddressText(to[0]), "10.1.0.5");
}

TEST_F(Ipv4MgmtMessagesTest, ARequestGoesToTheClientItsTextNames) {
  engine_.env()->unicastPort->portState = PTP2_PORT_STATE_MASTER;
  {
    const char* text = "10.1.0.5";
    const PortAddress client = asText(text);
    ASSERT_EQ(PTP2_Api_sendManagementRequest(engine_.api.get(), &client, 1, 0x2000), 1);
    engine_.dispatch();
    const std::vector<PortAddress> to = sentTo();
    ASSERT_EQ(to.size(), 1u) << text;
    EXPECT_EQ(to[0].networkProtocol, 1) << text;
    EXPECT_EQ(portAddressText(to[0]), "10.1.0.5") << text;
    wire::ManagementHeader h;
    ASSERT_TRUE(wire::decode_management_header(engine_.fake.stack.sent().back(), h));
    EXPECT_EQ(h.target.clockIdentity, kClient5) << text << ": the node is found by its address";
  }
}

}  // namespace
}  // namespace ptpgm
