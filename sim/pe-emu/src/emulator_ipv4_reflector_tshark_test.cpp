// The IPv4 reflector's answers of the engine stand-in read by a reference dissector: the reflector
// set's Delay_Resp, Sync and Follow_Up to a reflector node's Delay_Req, and the ordinary node's
// scheduled messages and Delay_Resp from its 20-byte record, plain and VLAN-tagged, go into a
// capture file; tshark decodes each as PTP over UDP/IPv4 from interface 1's address to the
// request's sender, with the request's sequenceId, good IPv4 header and UDP checksums and nothing
// malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_programming.h"
#include "engine_test_support.h"
#include "ipv4_engine.h"
#include "peemu/emulator.h"
#include "ptpstack/testing/fake_daemon_api.h"
#include "testing/capture_file.h"
#include "testing/engine_doubles.h"

namespace peemu {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kS = 0x12345678;
constexpr std::int64_t kMs = 1'000'000;

constexpr test4::Mac kNodeMac = {0x02, 0, 0, 0, 0x02, 0x00};
constexpr test4::Ip kNodeIp = {192, 168, 1, 20};

// What tshark shows of one frame.
struct Decoded {
  std::string type;  // ptp.v2.messagetype
  std::string vlan;
  std::string destination;
  std::string sequence;
};

class Ipv4ReflectorTshark : public ptpengine::test::EngineTest {
 protected:
  // The frames of one mode: the ordinary node's Sync, Follow_Up and Announce, the reflector
  // node's requests 0x0040 and 0x0041, then the ordinary node's request 7.
  std::vector<std::vector<std::uint8_t>> frames_of(std::uint8_t vlan) {
    model_->reset();
    ptp2::testing::FakeDaemonApi api;
    ptp2::ScopedDaemonApi scoped(api);
    ptpengine::PacketEngineClient client;
    EXPECT_TRUE(test::program_ipv4_reflector_engine(api, client, vlan));
    ModelWindow window(*model_);
    testing::FakeTod tod(kS * kSecond + 1);
    testing::CaptureWire wire;
    Emulator emu(EmulatorEnv{&window, &wire, &tod}, 0);
    emu.run_schedule();
    tod.now = (kS + 2) * kSecond + 600 * kMs;
    emu.run_schedule();
    for (std::uint16_t seq : {0x0040, 0x0041}) {
      EXPECT_EQ(emu.receive(test4::delay_req(test4::kCardMac, kNodeMac, kNodeIp, test4::kCardIp, seq, vlan != 0),
                            tod.now),
                Verdict::kAnswered);
    }
    EXPECT_EQ(emu.receive(test4::delay_req(test4::kCardMac, test4::kClientMac, test4::kClientIp, test4::kCardIp, 7,
                                           vlan != 0),
                          tod.now),
              Verdict::kPass);
    return wire.frames;
  }
};

TEST_F(Ipv4ReflectorTshark, DecodesTheAnswersWithGoodChecksums) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<Decoded> expected;
  const std::string node = "192.168.1.20";
  const std::string client = "192.168.1.10";
  for (std::uint8_t vlan : {0, 1}) {
    const auto some = frames_of(vlan);
    ASSERT_EQ(some.size(), 10u);
    frames.insert(frames.end(), some.begin(), some.end());
    const std::string tag = vlan != 0 ? "100" : "";
    for (const Decoded& d : std::vector<Decoded>{
             {"0x00", tag, client, "512"},
             {"0x08", tag, client, "512"},
             {"0x0b", tag, client, "256"},
             {"0x09", tag, node, "64"},
             {"0x00", tag, node, "64"},
             {"0x08", tag, node, "64"},
             {"0x09", tag, node, "65"},
             {"0x00", tag, node, "65"},
             {"0x08", tag, node, "65"},
             {"0x09", tag, client, "7"},
         }) {
      expected.push_back(d);
    }
  }
  const std::string capture = root_ + "/ipv4_reflector.pcap";
  testing::write_capture(capture, frames);
  const testing::DecodedCapture d =
      testing::decode_capture(capture,
                              {"ptp.v2.messagetype", "vlan.id", "ip.dst", "ptp.v2.sequenceid", "ip.src",
                               "ip.checksum.status", "udp.checksum.status", "_ws.malformed", "_ws.expert.severity"});
  ASSERT_TRUE(d.run.ok()) << "tshark exit " << d.run.exit_code << ": " << d.run.output;
  ASSERT_EQ(d.frames.size(), expected.size()) << d.run.output;
  for (std::size_t n = 0; n < expected.size(); ++n) {
    const std::vector<std::string>& f = d.frames[n];
    const Decoded& e = expected[n];
    SCOPED_TRACE(::testing::Message() << "frame " << n + 1);
    EXPECT_EQ(f[0], e.type);
    EXPECT_EQ(f[1], e.vlan);
    EXPECT_EQ(f[2], e.destination);
    EXPECT_EQ(f[3], e.sequence);
    EXPECT_EQ(f[4], "192.168.1.11") << "interface 1's address";
    EXPECT_EQ(f[5], "1") << "IPv4 header checksum status";
    EXPECT_EQ(f[6], "1") << "UDP checksum status";
    EXPECT_EQ(f[7], "");
    EXPECT_EQ(f[8], "");
  }
}

}  // namespace
}  // namespace peemu
