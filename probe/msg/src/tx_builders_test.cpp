// The exact bytes of every message the probe builds, and what each builder hands to the port
// interface.
#include <gtest/gtest.h>

#include "msg_fixture.h"
#include "probe/ptp_messages.h"

namespace probe::testing {
namespace {

// The probe's own source port identity, as the headers carry it.
#define OWN "00 A0 12 FF FE 34 56 78 00 01"
// The requester's port identity, 8 bytes of clock identity and port number 1; each response to a
// request must end with it.
#define MASTER "00 01 02 03 04 05 06 07 00 01"
// A PTP timestamp is 6 bytes of seconds, then 4 of nanoseconds: 0x03E8 is 1000.
#define NOW "00 00 00 00 03 E8 00 00 00 05"  // the clock interface's 1000 s 5 ns

class Builders : public MsgFixture {
 protected:
  // A failed EXPECT does not end the test, so an index past the last message yields an empty text
  // instead of reading outside the vector.
  std::string sentHex(std::size_t i) {
    EXPECT_LT(i, fake.stack.sent.size());
    return i < fake.stack.sent.size() ? kit::hex_text(fake.stack.sent[i].bytes) : "";
  }
  // Expected text goes through bytes and back, so both sides of a comparison share one spelling
  // whatever the spacing of the literal.
  static std::string hex(const char* text) { return kit::hex_text(kit::hex_bytes(text)); }
  PTP2_Message request(const Frame& f) { return messageOf(frameBytes(f)); }
};

TEST_F(Builders, SyncFollowUpAndAnnounce) {
  PTP2_PTPMessages_T_txSync(layer());
  env().defaultDS.twoStepFlag = 1;
  // Stored under sequence id 2, the id the next Sync will take, and before that Sync is built: its
  // txSync call then sends the Follow_Up too, with 1001 s (0x03E9) and 7 ns.
  fake.stack.storeTime(kOwnIdentity, 1, 2, PTP2_Time_T{1001, 7, 1});
  PTP2_PTPMessages_T_txSync(layer());
  PTP2_PTPMessages_T_txFollowUp(layer());  // the Sync's time is taken: nothing sent

  PTP2_TimePropertiesDS_T& tp = env().timePropertiesDS;
  // In the Announce these become offset 37 (0x25), time source 0x20 and the second flag byte 0x0D:
  // leap61 1, valid offset 4 and PTP timescale 8.
  tp = PTP2_TimePropertiesDS_T{37, 1, 0, 1, 0, 0, 1, 0x20};  // valid offset, leap61, PTP timescale
  PTP2_ParentDS_T& parent = env().parentDS;
  parent.grandmasterPriority1 = 100;
  parent.grandmasterClockQuality = PTP2_ClockQuality_T{6, 0x21, 0x4E5D};
  parent.grandmasterPriority2 = 110;
  std::memcpy(parent.grandmasterIdentity, kMaster, 8);
  env().currentDS.stepsRemoved = 1;
  PTP2_PTPMessages_T_txAnnounce(layer());

  ASSERT_EQ(fake.stack.sent.size(), 4u);
  EXPECT_EQ(sentHex(0), hex("00 02 00 2C 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 " OWN " 00 01 00 7F " NOW));
  // Two-step mode adds 0x02 to the first flag byte, 04 to 06; the Follow_Up below repeats sequence
  // id 2 but not that bit.
  EXPECT_EQ(sentHex(1), hex("00 02 00 2C 00 00 06 00 00 00 00 00 00 00 00 00 00 00 00 00 " OWN " 00 02 00 7F " NOW));
  EXPECT_EQ(sentHex(2), hex("08 02 00 2C 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 " OWN
                            " 00 02 02 7F 00 00 00 00 03 E9 00 00 00 07"));
  // Announce counts its own sequence ids: this one is 1 although Sync has reached 2.
  EXPECT_EQ(sentHex(3), hex("0B 02 00 40 00 00 04 0D 00 00 00 00 00 00 00 00 00 00 00 00 " OWN " 00 01 05 01 " NOW
                            " 00 25 00 64 06 21 4E 5D 6E 00 01 02 03 04 05 06 07 00 01 20"));
  for (const auto& s : fake.stack.sent) {
    EXPECT_EQ(s.portNumber, 1);
    EXPECT_EQ(s.address.addressLength, 0);  // no destination
  }
}

TEST_F(Builders, RequestsCarryMinusDelayAsymAndTheGrandmasterAddress) {
  env().defaultDS.twoStepFlag = 1;
  // Corrections are in units of 2^-16 ns, so minus 1 ns is -65536, the FF FF FF FF FF FF 00 00
  // expected in both requests.
  port().delayAsym = 65536;  // +1 ns
  gm().address.networkProtocol = 1;
  // The length counts the 11 characters without a terminator, so the check below builds its string
  // from pointer and length.
  gm().address.addressLength = 11;
  std::memcpy(gm().address.address, "224.0.1.129", 11);
  PTP2_PTPMessages_T_txDelayReq(layer());
  PTP2_PTPMessages_T_txPdelayReq(layer());
  ASSERT_EQ(fake.stack.sent.size(), 2u);
  EXPECT_EQ(sentHex(0), hex("01 02 00 2C 00 00 04 00 FF FF FF FF FF FF 00 00 00 00 00 00 " OWN " 00 01 01 7F " NOW));
  // Ten zero bytes follow the timestamp: 44 + 10 = 54 (0x36), the length of a Pdelay_Resp.
  EXPECT_EQ(sentHex(1), hex("02 02 00 36 00 00 04 00 FF FF FF FF FF FF 00 00 00 00 00 00 " OWN " 00 01 05 7F " NOW
                            " 00 00 00 00 00 00 00 00 00 00"));
  for (const auto& s : fake.stack.sent) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.address.address), s.address.addressLength), "224.0.1.129");
  }
  // With v1 compatibility on, the Delay_Req is padded.
  port().v1HwCompatMode = 0;
  PTP2_PTPMessages_T_txDelayReq(layer());
  EXPECT_EQ(fake.stack.sent.back().flag, 1);
  EXPECT_EQ(fake.stack.sent[0].flag, 0);
}

TEST_F(Builders, ResponsesCopyTheRequest) {
  Frame delayReq;
  delayReq.type = 1;
  delayReq.sequenceId = 7;
  delayReq.correction = 0x1234;
  PTP2_Message req = request(delayReq);
  PTP2_PTPMessages_T_txDelayResp(layer(), &req);  // no receive time: not sent
  EXPECT_TRUE(fake.stack.sent.empty());
  storeRx(7, 1002, 9);
  PTP2_PTPMessages_T_txDelayResp(layer(), &req);
  // The variable is assigned a new message below, so the first one is released before its contents
  // are overwritten.
  PTP2_Message_free(&req);

  Frame pdelayReq;
  pdelayReq.type = 2;
  pdelayReq.length = 54;
  // Differs from the domain 0 of the probe's other messages, so the 05 in the peer responses can
  // only come from the request.
  pdelayReq.domain = 5;
  pdelayReq.sequenceId = 9;
  pdelayReq.correction = 0x5678;
  req = request(pdelayReq);
  // Two-step: the Pdelay_Resp carries the receive time 1003 s 11 ns and a zero correction; the
  // same call then sends the follow-up with the transmit time 1004 s 13 ns and the request's
  // correction.
  env().defaultDS.twoStepFlag = 1;
  storeRx(9, 1003, 11);
  fake.stack.storeTime(kOwnIdentity, 1, 9, PTP2_Time_T{1004, 13, 1});
  PTP2_PTPMessages_T_txPdelayResp(layer(), &req);
  // One-step: a single Pdelay_Resp with a zero timestamp, and the request's correction 0x5678
  // moves into it.
  env().defaultDS.twoStepFlag = 0;
  PTP2_PTPMessages_T_txPdelayResp(layer(), &req);
  PTP2_Message_free(&req);

  ASSERT_EQ(fake.stack.sent.size(), 4u);
  EXPECT_EQ(sentHex(0), hex("09 02 00 36 00 00 04 00 00 00 00 00 00 00 12 34 00 00 00 00 " OWN
                            " 00 07 03 7F 00 00 00 00 03 EA 00 00 00 09 " MASTER));
  EXPECT_EQ(sentHex(1), hex("03 02 00 36 05 00 06 00 00 00 00 00 00 00 00 00 00 00 00 00 " OWN
                            " 00 09 05 7F 00 00 00 00 03 EB 00 00 00 0B " MASTER));
  EXPECT_EQ(sentHex(2), hex("0A 02 00 36 05 00 04 00 00 00 00 00 00 00 56 78 00 00 00 00 " OWN
                            " 00 09 05 7F 00 00 00 00 03 EC 00 00 00 0D " MASTER));
  EXPECT_EQ(sentHex(3), hex("03 02 00 36 05 00 04 00 00 00 00 00 00 00 56 78 00 00 00 00 " OWN
                            " 00 09 05 7F 00 00 00 00 00 00 00 00 00 00 " MASTER));
}

TEST_F(Builders, SequenceIdsStartAtOneAndWrap) {
  // The counter holds the last id used and is raised before sending: 65535 + 1 wraps to 0 in 16
  // bits, while the untouched Delay_Req counter gives 1.
  layer()->announce_sequence_id_ = 65535;
  PTP2_PTPMessages_T_txAnnounce(layer());
  PTP2_PTPMessages_T_txDelayReq(layer());
  ASSERT_EQ(fake.stack.sent.size(), 2u);
  // The sequence id is big-endian in header bytes 30 and 31; the shift binds tighter than the OR.
  EXPECT_EQ(fake.stack.sent[0].bytes[30] << 8 | fake.stack.sent[0].bytes[31], 0);
  EXPECT_EQ(fake.stack.sent[1].bytes[30] << 8 | fake.stack.sent[1].bytes[31], 1);
}

// The port state machine reaches the builders: Sync and Announce in MASTER on their timeouts.
TEST_F(Builders, MasterTimeoutsSendSyncAndAnnounce) {
  port().portDS.portState = PTP2_STATE_MASTER;
  PTP2_Port_T_post(&port(), PTP2_PORTEV_SYNC_INTERVAL_TIMEOUT_EXPIRES);
  PTP2_Port_T_post(&port(), PTP2_PORTEV_ANNOUNCE_INTERVAL_TIMEOUT_EXPIRES);
  env().defaultDS.slaveOnly = 0;
  PTP2_Port_T_processEvents(&port());
  // Exactly one message per posted event, in the order of posting.
  ASSERT_EQ(fake.stack.sent.size(), 2u);
  EXPECT_EQ(fake.stack.sent[0].messageType, PTP2_MSG_SYNC);
  EXPECT_EQ(fake.stack.sent[1].messageType, PTP2_MSG_ANNOUNCE);
}

}  // namespace
}  // namespace probe::testing
