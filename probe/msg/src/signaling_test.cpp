// Unicast negotiation towards the grandmaster: the REQUEST and CANCEL bytes, and what received
// GRANT and ACKNOWLEDGE_CANCEL messages change.
#include <gtest/gtest.h>

#include "msg_fixture.h"
#include "ptpwire/ptp_wire.h"

namespace probe::testing {
namespace {

class Signaling : public MsgFixture {
 protected:
  // The grandmaster gets kMaster's identity, which the expected bytes below show as the target 00
  // 01 ... 07.
  Signaling() { std::memcpy(gm().clockIdentity, kMaster, 8); }

  // A Signaling message from kMaster to target, carrying the TLV bytes.
  static Bytes signaling(const Bytes& tlvs, const std::uint8_t* target = kOwnIdentity, std::uint16_t targetPort = 1,
                         int messageLength = -1) {
    // The common header alone is 34 octets; the target identity and port bring it to 44 before the
    // TLVs.
    Frame f;
    f.type = 12;
    f.length = 34;
    Bytes b = frameBytes(f);
    b.insert(b.end(), target, target + 8);
    b.push_back(static_cast<std::uint8_t>(targetPort >> 8));
    b.push_back(static_cast<std::uint8_t>(targetPort));
    b.insert(b.end(), tlvs.begin(), tlvs.end());
    // A negative messageLength means the real size. Another value lets the header disagree with
    // the octets actually delivered. It is written at offset 2, over the 34 set above.
    const std::size_t length = messageLength < 0 ? b.size() : static_cast<std::size_t>(messageLength);
    plat::put_be16(&b[2], static_cast<std::uint16_t>(length));
    return b;
  }
  // Always twelve octets. The lengthField argument changes only what the TLV claims, which is how
  // a wrong length is produced without altering its size.
  static Bytes grant(std::uint8_t type, std::int8_t interval, std::uint32_t duration, std::uint16_t lengthField = 8) {
    Bytes t(12);
    plat::BeWriter w(t);
    w.u16(5).u16(lengthField).u8(static_cast<std::uint8_t>(type << 4)).i8(interval).u32(duration).u8(0).u8(1);
    return t;
  }
  // Type 7 with a two-octet value, six octets in all: the smallest TLV the receiver walks.
  static Bytes ackCancel() { return kit::hex_bytes("00 07 00 02 00 00"); }
  static Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }
};

TEST_F(Signaling, RequestAndCancelBytes) {
  gm().address.networkProtocol = 1;
  ucSignalingSendRequest(&messaging.analyser(port()).signaling, 0, -4, 300);
  ucSignalingSendCancel(&messaging.analyser(port()).signaling, 9);
  ASSERT_EQ(fake.stack.sent.size(), 2u);
  // 0x36 is 54 octets: 44 up to the TLV and 10 for the REQUEST. At the end, FC is the interval -4
  // and 00 00 01 2C the duration 300.
  EXPECT_EQ(kit::hex_text(fake.stack.sent[0].bytes),
            kit::hex_text(kit::hex_bytes("0C 02 00 36 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                         "00 A0 12 FF FE 34 56 78 00 01 00 00 05 7F "
                                         "00 01 02 03 04 05 06 07 FF FF 00 04 00 06 00 FC 00 00 01 2C")));
  // 0x32 is 50 octets, as the CANCEL TLV takes 6. The sequenceId is now 1 because both kinds of
  // message draw on one counter, and 90 is message type 9 in the upper four bits.
  EXPECT_EQ(kit::hex_text(fake.stack.sent[1].bytes),
            kit::hex_text(kit::hex_bytes("0C 02 00 32 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                         "00 A0 12 FF FE 34 56 78 00 01 00 01 05 7F "
                                         "00 01 02 03 04 05 06 07 FF FF 00 06 00 02 90 00")));
  EXPECT_EQ(fake.stack.sent[0].messageType, PTP2_MSG_SIGNALING);
  EXPECT_EQ(fake.stack.sent[0].address.networkProtocol, 1);
}

TEST_F(Signaling, SequenceIdWrapsAfter65535) {
  UcSignaling_T& handler = messaging.analyser(port()).signaling;
  // Set directly to the last 16-bit value, so that two requests are enough to show the wrap.
  handler.sequenceId = 65535;
  ucSignalingSendRequest(&handler, 11, 1, 60);
  ucSignalingSendRequest(&handler, 11, 1, 60);
  ASSERT_EQ(fake.stack.sent.size(), 2u);
  // The sequenceId sits at offset 30 of the common header.
  EXPECT_EQ(plat::get_be16(&fake.stack.sent[0].bytes[30]), 65535);
  EXPECT_EQ(plat::get_be16(&fake.stack.sent[1].bytes[30]), 0);
}

// The port's lease renewal and cancel go out as Signaling messages.
TEST_F(Signaling, PortRenewalAndCancelAreSent) {
  // The final 0 makes this a request to be sent, where a received grant passes 1.
  PTP2_Port_T_requestUnicast(&port(), PTP2_MSG_ANNOUNCE, 1, 300, 0);
  PTP2_Port_T_cancelUnicast(&port(), PTP2_MSG_ANNOUNCE);
  ASSERT_EQ(fake.stack.sent.size(), 2u);
  EXPECT_EQ(fake.stack.sent[0].bytes.size(), ptp2::wire::kRequestLength);
  EXPECT_EQ(fake.stack.sent[1].bytes.size(), ptp2::wire::kCancelLength);
}

// Both grants travel in one message, so this also covers the step from one TLV to the next.
TEST_F(Signaling, GrantsOfSyncAndDelayRespGiveTwentySecondLeases) {
  EXPECT_EQ(receive(signaling(join({grant(0, -4, 300), grant(9, -4, 300)}))), 1);
  EXPECT_EQ(gm().requested[kGmSync], 1);
  EXPECT_EQ(gm().requested[kGmDelayResp], 1);
  EXPECT_EQ(gm().logInterval[kGmSync], -4);
  // The lease timers are expected at 20000 although both grants run for 300 s.
  EXPECT_EQ(port().timers[kTimerSyncLease].timeout, 20000u);
  EXPECT_EQ(port().timers[kTimerDelayRespLease].timeout, 20000u);
  EXPECT_EQ(port().timers[kTimerDelayRespLease].running, 1);
  // The Sync grant sets the Sync interval, and the Delay_Resp grant the interval between the
  // port's own Delay_Reqs.
  EXPECT_EQ(port().portDS.logSyncInterval, -4);
  EXPECT_EQ(port().portDS.logMinDelayReqInterval, -4);
  EXPECT_EQ(fake.engine.calls.back(), "clientProgram 1 0");
  EXPECT_TRUE(fake.stack.sent.empty());  // a grant is confirmed locally, nothing is asked again
}

TEST_F(Signaling, MalformedOrForeignMessagesChangeNothingMore) {
  struct Case {
    const char* what;
    Bytes frame;
    const char* trace;
    bool syncGranted;
  };
  // Without TLVs the message is exactly 44 octets, the least accepted, so removing one makes it
  // too short while its messageLength still says 44.
  Bytes shortMessage = signaling({});
  shortMessage.pop_back();
  const std::uint8_t allOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // An empty trace means the message is accepted silently. The 54 case delivers 56 octets but
  // declares two fewer, cutting the grant's tail. When a grant precedes an unknown TLV the message
  // is discarded and yet the grant holds, whereas a grant of duration 0 leaves Announce
  // unrequested.
  const Case cases[] = {
      {"43 octets", shortMessage, "Wrong payload length", false},
      {"another clock", signaling(grant(0, -4, 300), kOtherMaster), "Wrong target_port_identity", false},
      {"own clock, port 2", signaling(grant(0, -4, 300), kOwnIdentity, 2), "Wrong target_port_identity", false},
      {"all ones, port 0xFFFF", signaling(grant(0, -4, 300), allOnes, 0xFFFF), "", true},
      {"GRANT lengthField 10", signaling(grant(0, -4, 300, 10)), "Wrong length in GRANT_UNICAST_TRANSMISSION TLV",
       false},
      {"GRANT cut by messageLength", signaling(grant(0, -4, 300), kOwnIdentity, 1, 54),
       "Wrong length in GRANT_UNICAST_TRANSMISSION TLV", false},
      {"ACK then unknown TLV", signaling(join({ackCancel(), kit::hex_bytes("00 03 00 02 00 00")})), "Unknown TLV",
       false},
      {"GRANT then unknown TLV", signaling(join({grant(0, -4, 300), kit::hex_bytes("00 03 00 02 00 00")})),
       "Unknown TLV", true},
      {"Announce GRANT of duration 0", signaling(grant(11, 1, 0)), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One fixture serves all the cases, so the marks of an earlier grant have to be cleared before
    // the next.
    gm().requested[kGmSync] = 0;
    gm().requested[kGmAnnounce] = 0;
    PTP2_Debug_setMask(PTP2_DEBUG_WARNING | PTP2_DEBUG_UNICAST);
    ::testing::internal::CaptureStdout();
    // Discarded messages return 1 as well; the trace and the grant marks are what tell the cases
    // apart.
    EXPECT_EQ(receive(c.frame), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    PTP2_Debug_setMask(0);
    if (*c.trace != '\0') {
      EXPECT_NE(out.find(std::string("UC: Received unicast signaling message discarded: ") + c.trace),
                std::string::npos)
          << out;
    } else {
      // Looks for the bare prefix, so any unicast trace at all fails an accepted case.
      EXPECT_EQ(out.find("UC:"), std::string::npos) << out;
    }
    EXPECT_EQ(gm().requested[kGmSync], c.syncGranted ? 1 : 0);
    EXPECT_EQ(gm().requested[kGmAnnounce], 0);
  }
}

}  // namespace
}  // namespace probe::testing
