// The IPv4 grandmaster learns a multicast client from its Delay_Req: the frame analyser, the
// message layer and the command language of a running engine, one sampled Delay_Req a client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ptpgm/testing/running_engine.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

// The dotted addresses used and expected below fit an IPv4 build alone, so another build stops at
// compile time.
static_assert(BuildTraits::kIpVersion == 4);

using Engine = testing::RunningEngine<>;

// A multicast Delay_Req of client `last` at 10.1.1.<last>, as the raw multicast slot hands it up.
PTP2_Message delayReq(std::uint8_t last, std::uint16_t sequenceId, std::int8_t interval) {
  // Bytes left at zero matter too: the flag byte b[6] keeps the unicast flag clear, as the
  // multicast path demands, and b[4] gives domain 0.
  std::vector<std::uint8_t> b(44, 0);
  b[0] = PTP2_MSG_DELAY_REQ;
  b[1] = 2;
  b[3] = 44;
  const std::uint8_t id[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0, 0, last};
  std::memcpy(&b[20], id, sizeof id);
  b[29] = 1;
  // The sequenceId is big-endian: 0x0110 becomes 0x01, 0x10.
  b[30] = static_cast<std::uint8_t>(sequenceId >> 8);
  b[31] = static_cast<std::uint8_t>(sequenceId);
  b[33] = static_cast<std::uint8_t>(interval);
  // The vector ends with this function, so the message gets a heap copy of its own.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(b.size()));
  std::memcpy(buffer, b.data(), b.size());
  PTP2_Message msg{};
  PTP2_Message_set(&msg, buffer, static_cast<std::uint32_t>(b.size()), PTP2_MSG_DELAY_REQ, 1, 0);
  const std::string text = "10.1.1." + std::to_string(last);
  msg.address.addressLength = static_cast<std::uint16_t>(text.size());
  std::memcpy(msg.address.address, text.data(), text.size());
  return msg;
}

TEST(Ipv4DelayReq, SampledMulticastDelayReqAddsItsClient) {
  Engine e;
  // The frame analyser accepts a multicast Delay_Req in mode 1 alone and would discard these
  // frames in the others.
  PTP2_ClockItf_T_setAddressingMode(1);
  PTP2_Api_setPortState(e.api.get(), static_cast<std::uint8_t>(kPortMaster));
  // The sequenceIds ending in hex 10 add their client and 0x0111 does not. Of the intervals asked
  // for, -4 is granted as it is, 8 is limited to 7 and -9 to -7, while 127 yields -6.
  const struct {
    std::uint8_t client;
    std::uint16_t sequenceId;
    std::int8_t interval;
    bool added;
    std::int8_t granted;
  } cases[] = {
      {1, 0x0110, -4, true, -4}, {2, 0x0111, -4, false, 0}, {3, 0x0010, 127, true, -6},
      {4, 0xFF10, 8, true, 7},   {5, 0x0210, -9, true, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.client));
    PTP2_Message msg = delayReq(c.client, c.sequenceId, c.interval);
    PTP2_UnicastPort_T_receiveMulticast(e.env()->unicastPort, &msg, 1);
    // The receive call takes the buffer over, so the caller's message must no longer point to it.
    EXPECT_EQ(msg.buffer, nullptr);
    // The node is looked up after the dispatch, once the engine has worked through the received
    // message.
    e.dispatch();
    const std::uint8_t id[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0, 0, c.client};
    PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNode(e.env()->unicastPort, id);
    ASSERT_EQ(node != nullptr, c.added);
    if (node == nullptr) {
      continue;
    }
    const PTP2_ClientRecord_T& r = node->record;
    EXPECT_EQ(portAddressText(r.portAddress), "10.1.1." + std::to_string(c.client));
    EXPECT_EQ(r.isStatic, 1);
    EXPECT_EQ(r.enabled[PTP2_SLOT_DELAY_RESP], 1);
    EXPECT_EQ(r.logInterval[PTP2_SLOT_DELAY_RESP], c.granted);
    EXPECT_EQ(r.duration[PTP2_SLOT_DELAY_RESP], 300u);
    EXPECT_EQ(r.enabled[PTP2_SLOT_ANNOUNCE], 0);
    EXPECT_EQ(r.enabled[PTP2_SLOT_SYNC], 0);
  }
  // Puts back mode 0, so that the setting does not outlast this test.
  PTP2_ClockItf_T_setAddressingMode(0);
}

}  // namespace
}  // namespace ptpgm
