// The IPv6 probe's Delay_Req of the engine stand-in read by a reference dissector: the frames
// that the engine sends from the probe's template and the grandmaster's 64-byte record, plain
// and VLAN-tagged, go into a capture file, and tshark decodes each as a PTP Delay_Req over
// UDP/IPv6 with a good UDP checksum and the sequenceId it was sent with, nothing malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/capture_file.h"
#include "testing/ip_probe_fixture.h"

namespace peemu {
namespace {

using testing::Ipv6ProbeSideTest;

TEST_F(Ipv6ProbeSideTest, TsharkDecodesTheDelayReqWithAGoodUdpChecksum) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint16_t tag : {0, 0x2064}) {
    model_->reset();
    newDriver();
    wire_.frames.clear();
    start(tag);
    run(2);
    ASSERT_EQ(wire_.frames.size(), 2u) << "tag " << tag;
    frames.insert(frames.end(), wire_.frames.begin(), wire_.frames.end());
  }
  const std::string capture = root_ + "/ipv6-probe.pcap";
  testing::write_capture(capture, frames);
  const testing::DecodedCapture d =
      testing::decode_capture(capture, {"ptp.v2.messagetype", "ptp.v2.sequenceid", "vlan.id", "ipv6.src", "ipv6.dst",
                                        "ipv6.tclass.dscp", "udp.checksum.status", "ptp.v2.flags.unicast",
                                        "_ws.malformed", "_ws.expert.severity"});
  ASSERT_TRUE(d.run.ok()) << "tshark exit " << d.run.exit_code << ": " << d.run.output;
  ASSERT_EQ(d.frames.size(), frames.size()) << d.run.output;
  const char* expectedVlan[] = {"", "", "100", "100"};
  for (std::size_t n = 0; n < d.frames.size(); ++n) {
    const std::vector<std::string>& f = d.frames[n];
    SCOPED_TRACE(::testing::Message() << "frame " << n + 1);
    EXPECT_EQ(f[0], "0x01") << "Delay_Req";
    EXPECT_EQ(f[1], std::to_string(n % 2));
    EXPECT_EQ(f[2], expectedVlan[n]);
    EXPECT_EQ(f[3], "2001:db8::10");
    EXPECT_EQ(f[4], "2001:db8::1");
    EXPECT_EQ(f[5], "46") << "DSCP of the traffic class 0xB8";
    EXPECT_EQ(f[6], "1") << "UDP checksum status";
    EXPECT_EQ(f[7], "1");
    EXPECT_EQ(f[8], "");
    EXPECT_EQ(f[9], "");
  }
}

}  // namespace
}  // namespace peemu
