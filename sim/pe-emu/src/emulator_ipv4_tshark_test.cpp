// The IPv4 frames of the engine stand-in read by a reference dissector: every frame that the
// engine builds from IPv4 engine memory (Sync, Follow_Up, Announce and a Delay_Resp to a real
// Delay_Req, in Unicast, Multicast and Hybrid addressing and with the padded Sync, plain and
// VLAN-tagged) goes into a capture file, and tshark decodes each as PTP over UDP/IPv4 with a good
// IPv4 header checksum and a good UDP checksum, nothing malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ipv4_engine.h"
#include "peemu/hash_key.h"
#include "testing/capture_file.h"
#include "testing/engine_doubles.h"

namespace peemu {
namespace {

using test4::Addressing;
using test4::Ipv4Setup;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kS = 0x12345678;
constexpr std::int64_t kMs = 1'000'000;

class Ipv4Tshark : public ptpengine::test::EngineTest {
 protected:
  // The frames of one setup: Sync, Follow_Up and Announce, then the answer to a Delay_Req.
  std::vector<std::vector<std::uint8_t>> frames_of(const Ipv4Setup& s) {
    model_->reset();
    ModelWindow window(*model_);
    testing::FakeTod tod;
    testing::CaptureWire wire;
    Emulator emu(EmulatorEnv{&window, &wire, &tod}, 0);
    std::array<std::uint8_t, 16> key{};
    const test4::Ip node = test4::node_key(s.addressing);
    std::copy(node.begin(), node.end(), key.begin());
    test4::program_ipv4_engine(*model_, s, hash_of_key(key));
    for (std::int64_t t : {kS * kSecond + 1, kS * kSecond + 100 * kMs, (kS + 2) * kSecond + 600 * kMs}) {
      tod.now = t;
      emu.run_schedule();
    }
    const bool multicast = s.addressing == Addressing::kMulticast;
    const auto req = test4::delay_req(multicast ? test4::kMulticastMac : test4::kCardMac, test4::kClientMac,
                                      test4::kClientIp, multicast ? test4::kMulticastIp : test4::kCardIp, 9, s.vlan);
    EXPECT_EQ(emu.receive(req, tod.now), Verdict::kAnswered);
    return wire.frames;
  }
};

TEST_F(Ipv4Tshark, DecodesEveryFrameWithGoodChecksums) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::string> expected;  // ptp.v2.messagetype, tagged or not, per frame
  for (bool vlan : {false, true}) {
    for (const Ipv4Setup& s :
         {Ipv4Setup{.vlan = vlan}, Ipv4Setup{.vlan = vlan, .addressing = Addressing::kMulticast},
          Ipv4Setup{.vlan = vlan, .addressing = Addressing::kHybrid}, Ipv4Setup{.vlan = vlan, .padded = true}}) {
      const auto some = frames_of(s);
      ASSERT_EQ(some.size(), 6u);
      for (const char* type : {"0x00", "0x08", "0x00", "0x08", "0x0b", "0x09"}) {
        expected.push_back(std::string(type) + (vlan ? " tagged" : ""));
      }
      frames.insert(frames.end(), some.begin(), some.end());
    }
  }
  const std::string capture = root_ + "/ipv4.pcap";
  testing::write_capture(capture, frames);
  const testing::DecodedCapture d =
      testing::decode_capture(capture, {"ptp.v2.messagetype", "vlan.id", "ip.checksum.status", "udp.checksum.status",
                                        "_ws.malformed", "_ws.expert.severity"});
  ASSERT_TRUE(d.run.ok()) << "tshark exit " << d.run.exit_code << ": " << d.run.output;
  ASSERT_EQ(d.frames.size(), expected.size()) << d.run.output;
  for (std::size_t n = 0; n < expected.size(); ++n) {
    const std::vector<std::string>& f = d.frames[n];
    SCOPED_TRACE(::testing::Message() << "frame " << n + 1);
    EXPECT_EQ(f[0] + (f[1].empty() ? "" : " tagged"), expected[n]);
    EXPECT_EQ(f[2], "1") << "IPv4 header checksum status";
    EXPECT_EQ(f[3], "1") << "UDP checksum status";
    EXPECT_EQ(f[4], "");
    EXPECT_EQ(f[5], "");
  }
}

}  // namespace
}  // namespace peemu
