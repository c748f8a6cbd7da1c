// The engine's probe side over engine memory that the probe family's driver programmed: the
// grandmaster's scheduler entry sends the Delay_Req template at its interval to the
// grandmaster's MAC (and VLAN), one sequenceId after the other, and each send leaves an entry in
// the transmit-capture FIFO that the driver drains into the transmit-timestamp cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ipv4_engine.h"
#include "kit/hex.h"
#include "peemu/emulator.h"
#include "platform/codec.h"
#include "probe_test_support.h"
#include "probeengine/tx_timestamps.h"
#include "testing/engine_doubles.h"
#include "testing/ip_probe_fixture.h"

namespace peemu {
namespace {

// The golden frames below spell out these two values: seconds 0x6553F100 is 1,700,000,000 and
// nanoseconds 0x07735940 is 125,000,000, so a change to either constant means new golden frames
// and UDP checksums.
constexpr std::int64_t kStart = testing::kProbeStart;
constexpr std::int64_t kPeriod = testing::kProbePeriod;
using testing::Ipv4ProbeSideTest;
using testing::Ipv6ProbeSideTest;

// Holds the clock and the wire that each test hands to its own emulator by address. The emulator
// is local to the test body, so both outlive it. A test sets the clock and runs the schedule once
// before calling run(), because the entry has to be seen before it is served.
class ProbeSideTest : public probeengine::test::ProbeEngineTest {
 protected:
  // Lets `periods` Delay_Req periods pass, running the schedule once in each.
  void run(Emulator& emu, int periods) {
    // The clock moves before the schedule runs, so frame i of a test that started at kStart goes
    // out at kStart + (i + 1) * kPeriod. The expected send times below rest on this order.
    for (int i = 0; i < periods; ++i) {
      tod_.now += kPeriod;
      emu.run_schedule();
    }
  }

  testing::FakeTod tod_;
  testing::CaptureWire wire_;
};

TEST_F(ProbeSideTest, GrandmasterGetsDelayReqAtItsIntervalAndTheirTimesAreCaptured) {
  // Tag 0 stands for an untagged grandmaster. 0x2064 is priority 1 (the top three bits) and VLAN
  // 100 (0x064).
  for (std::uint16_t tag : {0, 0x2064}) {
    SCOPED_TRACE(tag);
    // Both rounds share the fixture, so memory, driver and captured frames start afresh. With the
    // first round's frames kept, the second would count ten instead of five.
    model_->reset();
    newDriver();
    wire_.frames.clear();
    initAndStart(0, tag != 0 ? 1 : 0);
    probeengine::GrandmasterEngineRecord gm = grandmaster(tag);
    ASSERT_EQ(probeengine::packetEngineClientProgram(*control_, *build_, gm, probeengine::kMsgDelayReq, 0), 0);
    ModelWindow window(*model_);
    // The clock has to stand at kStart before the first run_schedule(), as the entry's periods
    // count from there.
    tod_.now = kStart;
    Emulator emu(EmulatorEnv{&window, &wire_, &tod_}, 0);
    emu.run_schedule();  // the entry is seen, and served from the next period on
    run(emu, 5);

    ASSERT_EQ(wire_.frames.size(), 5u);
    // A tag pushes everything behind the two MAC addresses back by four bytes, so later offsets
    // are written for the untagged frame plus t.
    const std::size_t t = tag != 0 ? 4 : 0;
    for (std::size_t i = 0; i < wire_.frames.size(); ++i) {
      const std::vector<std::uint8_t>& f = wire_.frames[i];
      // An Ethernet header of 14 bytes and a Delay_Req of 44 make 58, or 62 with the tag. The
      // assertion also keeps the fixed offsets below inside the frame.
      ASSERT_EQ(f.size(), 58 + t);
      EXPECT_EQ(kit::hex_text(std::span(f).first(12)), "02 00 00 00 01 00 02 00 00 00 00 11");
      if (tag != 0) {
        EXPECT_EQ(kit::hex_text(std::span(f).subspan(12, 4)), "81 00 20 64");
      }
      const std::size_t ptp = 14 + t;
      EXPECT_EQ(plat::get_be16(&f[12 + t]), 0x88F7);
      // Delay_Req, version 2, 44 bytes, domain 4, flags 0, own port 02 00 00 FF FE 00 00 11 / 1.
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(ptp, 8)), "01 02 00 2C 04 00 00 00");
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(ptp + 20, 10)), "02 00 00 FF FE 00 00 11 00 01");
      // The counter in the client record starts at 0, and send_delay_req writes it back one higher
      // after each send, so frame i carries i.
      EXPECT_EQ(plat::get_be16(&f[ptp + 30]), i) << "sequenceId";
      // For i = 0 this is kStart + 125 ms. The timestamp's 48-bit seconds begin at ptp + 34, so
      // its lower 32 bits are at ptp + 36 and the nanoseconds at ptp + 40.
      const std::int64_t sent = kStart + static_cast<std::int64_t>(i + 1) * kPeriod;
      EXPECT_EQ(plat::get_be32(&f[ptp + 36]), static_cast<std::uint32_t>(sent / 1'000'000'000)) << "seconds";
      EXPECT_EQ(plat::get_be32(&f[ptp + 40]), static_cast<std::uint32_t>(sent % 1'000'000'000)) << "nanoseconds";
    }

    probeengine::TxTimestampCache cache;
    // One call has to bring all five captures from the FIFO into the cache, as the lookups below
    // do not collect again.
    EXPECT_EQ(cache.collectTxTimestamps(*control_), 0);
    // Lookup goes by sequenceId, newest first, not in the order of arrival. The counter is signed
    // so that the loop can end at -1.
    for (std::int32_t seq = 4; seq >= 0; --seq) {
      std::uint32_t s = 0;
      std::uint32_t ns = 0;
      ASSERT_EQ(cache.getTxTimestamp(seq, &s, &ns), 0) << seq;
      const std::int64_t sent = kStart + (seq + 1) * kPeriod;
      EXPECT_EQ(s, static_cast<std::uint32_t>(sent / 1'000'000'000));
      EXPECT_EQ(ns, static_cast<std::uint32_t>(sent % 1'000'000'000));
    }
    EXPECT_EQ(emu.stats().delay_reqs, 5u);
    EXPECT_EQ(emu.stats().skipped, 0u);
  }
}

// Takes one entry through running, paused, resumed and removed, with a single emulator that sees
// each driver call through the shared engine memory.
TEST_F(ProbeSideTest, NothingIsSentWhilePausedOrAfterRemoval) {
  initAndStart();
  probeengine::GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(probeengine::packetEngineClientProgram(*control_, *build_, gm, probeengine::kMsgDelayReq, 0), 0);
  ModelWindow window(*model_);
  tod_.now = kStart;
  Emulator emu(EmulatorEnv{&window, &wire_, &tod_}, 0);
  emu.run_schedule();
  ASSERT_EQ(control_->packetEnginePause(), 0);
  // Three periods fall due during the pause. Two periods after the release give exactly two
  // frames, so the missed ones are not made up.
  run(emu, 3);
  EXPECT_TRUE(wire_.frames.empty());
  ASSERT_EQ(control_->packetEngineReleasePause(), 0);
  run(emu, 2);
  EXPECT_EQ(wire_.frames.size(), 2u);
  ASSERT_EQ(probeengine::packetEngineClientRemove(*control_, *build_, gm), 0);
  run(emu, 3);
  EXPECT_EQ(wire_.frames.size(), 2u);
  // capture_delay_req pushes six words for each frame sent. This test does not drain the FIFO, so
  // the two sends leave 12 words, and neither the pause nor the removal adds any.
  EXPECT_EQ(model_->tx_capture_words(0), 2u * 6);
}

// Untagged, unicast mode: sequenceId 0 sent at kStart + 125 ms (seconds 0x6553F100, nanoseconds
// 0x07735940).
constexpr const char* kDelayReqGolden =
    "02 00 00 00 01 00  02 00 00 00 00 11  08 00"
    "45 B8 00 48 00 00 40 00 40 11 B5 E1  C0 00 02 0A  C0 00 02 01"
    "01 3F 01 3F 00 34 B6 35"
    "01 02 00 2C 04 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 11 00 01  00 00 01 7F"
    "00 00 65 53 F1 00 07 73 59 40";

TEST_F(Ipv4ProbeSideTest, DelayReqGoesOutAsUdpIpv4WithItsTimesCaptured) {
  struct Case {
    std::uint16_t tag;
    bool multicast;
    bool padded;
    // Unpadded, this is 14 (Ethernet) + 20 (IPv4) + 8 (UDP) + 44 (Delay_Req) = 86, plus four with
    // a tag.
    std::size_t frame_bytes;
    std::uint16_t ip_length;
    std::uint8_t flags;  // flagField's first octet: the unicastFlag in unicast mode
  };
  // Padding fills the frame to 1514 bytes whether tagged or not, so the tag's four bytes come off
  // the IP length: 1514 - 14 = 1500 untagged, 1514 - 18 = 1496 tagged.
  const Case cases[] =
      {
          {0, false, false, 86, 72, 0x04},    {0x2064, false, false, 90, 72, 0x04},
          {0, false, true, 1514, 1500, 0x04}, {0x2064, false, true, 1514, 1496, 0x04},
          {0, true, true, 86, 72, 0x00},  // the padded setting counts in unicast mode only
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tag " << c.tag << (c.multicast ? " multicast" : " unicast")
                                      << (c.padded ? " padded" : ""));
    model_->reset();
    newDriver();
    wire_.frames.clear();
    // Both settings stay in the fixture from one round to the next, so each round sets them, and
    // does so before start(), which is passed the tag alone.
    multicast_ = c.multicast;
    padded_ = c.padded;
    start(c.tag);
    run(3);

    ASSERT_EQ(wire_.frames.size(), 3u);
    const std::size_t t = c.tag != 0 ? 4 : 0;
    for (std::size_t i = 0; i < wire_.frames.size(); ++i) {
      const std::vector<std::uint8_t>& f = wire_.frames[i];
      ASSERT_EQ(f.size(), c.frame_bytes);
      EXPECT_EQ(kit::hex_text(std::span(f).first(12)), "02 00 00 00 01 00 02 00 00 00 00 11");
      if (t != 0) {
        EXPECT_EQ(kit::hex_text(std::span(f).subspan(12, 4)), "81 00 20 64");
      }
      EXPECT_EQ(plat::get_be16(&f[12 + t]), 0x0800);
      EXPECT_EQ(plat::get_be16(&f[16 + t]), c.ip_length) << "total length";
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(26 + t, 8)), "C0 00 02 0A C0 00 02 01") << "addresses";
      // Both ports are 319 (0x013F). The UDP length is the IP length without its 20-byte header:
      // 72 gives 52 (0x0034), 1500 gives 1480 (0x05C8).
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(34 + t, 6)),
                kit::hex_text(std::vector<std::uint8_t>{0x01, 0x3F, 0x01, 0x3F,
                                                        static_cast<std::uint8_t>((c.ip_length - 20) >> 8),
                                                        static_cast<std::uint8_t>(c.ip_length - 20)}))
          << "UDP ports and length";
      // A residue of 0 means that the stored checksum agrees with the bytes it covers. The UDP one
      // changes with each frame, since sequenceId and send time do.
      EXPECT_EQ(test4::ip_header_residue(f), 0);
      EXPECT_EQ(test4::udp_residue(f), 0);
      const std::size_t ptp = 42 + t;
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(ptp, 8)),
                kit::hex_text(std::vector<std::uint8_t>{0x01, 0x02, 0x00, 0x2C, probeengine::test::kDomain, 0x00,
                                                        c.flags, 0x00}));
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(ptp + 20, 10)), "02 00 00 FF FE 00 00 11 00 01");
      EXPECT_EQ(plat::get_be16(&f[ptp + 30]), i) << "sequenceId";
      EXPECT_EQ(plat::get_be16(&f[ptp + 32]), 0x017F) << "controlField and logMessageInterval";
      const std::int64_t sent = kStart + static_cast<std::int64_t>(i + 1) * kPeriod;
      EXPECT_EQ(plat::get_be16(&f[ptp + 34]), 0) << "seconds, upper half";
      EXPECT_EQ(plat::get_be32(&f[ptp + 36]), static_cast<std::uint32_t>(sent / 1'000'000'000)) << "seconds";
      EXPECT_EQ(plat::get_be32(&f[ptp + 40]), static_cast<std::uint32_t>(sent % 1'000'000'000)) << "nanoseconds";
      // Counting zeros and comparing with the length shows that each byte behind the message is
      // zero. That is 1428 bytes for the padded untagged frame, 1424 for the tagged one and none
      // for an unpadded one.
      EXPECT_EQ(std::count(f.begin() + static_cast<long>(ptp + 44), f.end(), 0), static_cast<long>(f.size() - ptp - 44))
          << "zero padding";
    }

    expectCapturedTimes(3);
    EXPECT_EQ(emu_->stats().delay_reqs, 3u);
    // The two probes' templates share their metadata, so the engine tells them apart by UDP
    // destination port 319, read at byte 36 of the untagged frame and byte 40 of the tagged one.
    EXPECT_EQ(emu_->ntp_stats().requests, 0u) << "the NTP side leaves the PTP probe's template alone";
    EXPECT_EQ(emu_->stats().skipped, 0u);
  }
}

TEST_F(Ipv4ProbeSideTest, UntaggedDelayReqGolden) {
  start(0);
  run(1);
  ASSERT_EQ(wire_.frames.size(), 1u);
  // The golden text passes through bytes and back, so its grouping and double spaces do not count
  // in the comparison.
  EXPECT_EQ(kit::hex_text(wire_.frames[0]), kit::hex_text(kit::hex_bytes(kDelayReqGolden)));
}

// The grandmaster's messages to the probe pass the IPv4 filter program on to the card; the
// engine answers none of them.
TEST_F(Ipv4ProbeSideTest, GrandmastersMessagesGoOnToTheCard) {
  for (bool vlan : {false, true}) {
    SCOPED_TRACE(vlan);
    model_->reset();
    newDriver();
    wire_.frames.clear();
    start(vlan ? 0x2064 : 0);
    for (const test4::detail::Message& m :
         {test4::detail::kSync, test4::detail::kFollowUp, test4::detail::kDelayResp, test4::detail::kAnnounce}) {
      std::vector<std::uint8_t> frame = test4::detail::image(m, vlan, false);
      frame.resize(frame.size() - 4);
      // The type is widened to int so that a failure prints it as a number and not as a character.
      EXPECT_EQ(emu_->receive(frame, kStart + 1000), Verdict::kPass) << int{m.type};
    }
    // The schedule is not run after start(), so a frame found here could only be an answer to one
    // of the four messages.
    EXPECT_TRUE(wire_.frames.empty());
  }
}

// Untagged: sequenceId 0 sent at kStart + 125 ms, from 2001:db8::10 to 2001:db8::1, the traffic
// class of DSCP byte 0xB8, the unicastFlag, two zero octets after the message.
constexpr const char* kIpv6DelayReqGolden =
    "02 00 00 00 01 00  02 00 00 00 00 11  86 DD"
    "6B 80 00 00 00 36 11 40"
    "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 10"
    "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"
    "01 3F 01 3F 00 36 DE BA"
    "01 02 00 2C 04 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 11 00 01  00 00 01 7F"
    "00 00 65 53 F1 00 07 73 59 40  00 00";

// Fixes the whole 108-byte frame, including the UDP checksum, for the first send after start().
TEST_F(Ipv6ProbeSideTest, UntaggedDelayReqGolden) {
  start(0);
  run(1);
  ASSERT_EQ(wire_.frames.size(), 1u);
  EXPECT_EQ(kit::hex_text(wire_.frames[0]), kit::hex_text(kit::hex_bytes(kIpv6DelayReqGolden)));
}

// Each Delay_Req goes to the grandmaster's MAC, behind its VLAN tag when it has one, with the
// next sequenceId and its send time; each send time reaches the driver's cache.
TEST_F(Ipv6ProbeSideTest, DelayReqGoesOutAsUdpIpv6WithItsTimesCaptured) {
  for (std::uint16_t tag : {0, 0x2064}) {
    SCOPED_TRACE(::testing::Message() << "tag " << tag);
    model_->reset();
    newDriver();
    wire_.frames.clear();
    start(tag);
    run(3);

    ASSERT_EQ(wire_.frames.size(), 3u);
    const std::size_t t = tag != 0 ? 4 : 0;
    for (std::size_t i = 0; i < wire_.frames.size(); ++i) {
      const std::vector<std::uint8_t>& f = wire_.frames[i];
      // 14 (Ethernet) + 40 (IPv6) + 8 (UDP) + 44 (Delay_Req) + 2 trailing octets make 108.
      ASSERT_EQ(f.size(), 108 + t);
      EXPECT_EQ(kit::hex_text(std::span(f).first(12)), "02 00 00 00 01 00 02 00 00 00 00 11");
      if (t != 0) {
        EXPECT_EQ(kit::hex_text(std::span(f).subspan(12, 4)), "81 00 20 64");
      }
      // 6B 80 holds version 6 and traffic class 0xB8. Payload length 0x36 is 54: UDP header,
      // message and the two trailing octets. Next header 0x11 is UDP and the hop limit is 64.
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(12 + t, 10)), "86 DD 6B 80 00 00 00 36 11 40");
      EXPECT_EQ(kit::hex_text(std::span(f).subspan(22 + t, 32)),
                "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01")
          << "addresses";
      const std::size_t ptp = 62 + t;
      EXPECT_EQ(plat::get_be16(&f[ptp + 30]), i) << "sequenceId";
      const std::int64_t sent = kStart + static_cast<std::int64_t>(i + 1) * kPeriod;
      EXPECT_EQ(plat::get_be32(&f[ptp + 36]), static_cast<std::uint32_t>(sent / 1'000'000'000)) << "seconds";
      EXPECT_EQ(plat::get_be32(&f[ptp + 40]), static_cast<std::uint32_t>(sent % 1'000'000'000)) << "nanoseconds";
      EXPECT_EQ(plat::get_be16(&f[ptp + 44]), 0) << "trailing octets";
    }
    expectCapturedTimes(3);
    EXPECT_EQ(emu_->stats().delay_reqs, 3u);
    // For IPv6 the port that marks the PTP probe lies at byte 56, or 60 behind a tag.
    EXPECT_EQ(emu_->ntp_stats().requests, 0u) << "the NTP side leaves the PTP probe's template alone";
    EXPECT_EQ(emu_->stats().skipped, 0u);
  }
}

}  // namespace
}  // namespace peemu
