// The IPv6 reflector's answers of the engine stand-in read by a reference dissector: the
// reflector set's Delay_Resp, Announce, Sync and Follow_Up to a reflector node's Delay_Req, and
// the ordinary node's Delay_Resp from its client record, plain and VLAN-tagged, go into a capture
// file; tshark decodes each as PTP over UDP/IPv6 to the request's sender, with the request's
// sequenceId, a good UDP checksum and nothing malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_programming.h"
#include "engine_test_support.h"
#include "peemu/emulator.h"
#include "ptpstack/testing/fake_daemon_api.h"
#include "testing/capture_file.h"
#include "testing/engine_doubles.h"

namespace peemu {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kS = 0x12345678;

// What tshark shows of one frame.
struct Decoded {
  std::string type;  // ptp.v2.messagetype
  std::string vlan;
  std::string destination;
  std::string sequence;
  std::string requesting;  // the Delay_Resp's requestingSourcePortIdentity (its clock identity)
};

class ReflectorTshark : public ptpengine::test::EngineTest {
 protected:
  // The answers in one mode: the reflector node's request 0x0040 (with an Announce) and 0x0041,
  // then the ordinary node's request 0x0007.
  std::vector<std::vector<std::uint8_t>> frames_of(std::uint8_t vlan) {
    model_->reset();
    ptp2::testing::FakeDaemonApi api;
    ptp2::ScopedDaemonApi scoped(api);
    test::configure_daemon(api);
    ptpengine::PacketEngineClient client;
    EXPECT_TRUE(test::program_reflector_engine(api, client, vlan, {-3, -7}));
    ModelWindow window(*model_);
    testing::FakeTod tod(kS * kSecond);
    testing::CaptureWire wire;
    Emulator emu(EmulatorEnv{&window, &wire, &tod}, 0);
    for (std::uint16_t seq : {0x0040, 0x0041}) {
      EXPECT_EQ(emu.receive(test::reflector_request(test::kReflectorNodeRequest, vlan != 0, seq), tod.now),
                Verdict::kAnswered);
    }
    EXPECT_EQ(emu.receive(test::reflector_request(test::kClientRequest, vlan != 0, 7), tod.now), Verdict::kPass);
    return wire.frames;
  }
};

TEST_F(ReflectorTshark, DecodesTheAnswersWithGoodChecksums) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<Decoded> expected;
  const std::string node = "fd00::200";
  const std::string port = "0xaabbccfffeddeeff";
  for (std::uint8_t vlan : {0, 1}) {
    const auto some = frames_of(vlan);
    ASSERT_EQ(some.size(), 8u);
    frames.insert(frames.end(), some.begin(), some.end());
    const std::string tag = vlan != 0 ? "7" : "";
    for (const Decoded& d : std::vector<Decoded>{
             {"0x09", tag, node, "64", port},
             {"0x0b", tag, node, "64", ""},
             {"0x00", tag, node, "64", ""},
             {"0x08", tag, node, "64", ""},
             {"0x09", tag, node, "65", port},
             {"0x00", tag, node, "65", ""},
             {"0x08", tag, node, "65", ""},
             {"0x09", tag, "fd00::100", "7", "0xaabbccfffeddee01"},
         }) {
      expected.push_back(d);
    }
  }
  const std::string capture = root_ + "/reflector.pcap";
  testing::write_capture(capture, frames);
  const testing::DecodedCapture d =
      testing::decode_capture(capture, {"ptp.v2.messagetype", "vlan.id", "ipv6.dst", "ptp.v2.sequenceid",
                                        "ptp.v2.dr.requestingsourceportidentity", "udp.checksum.status",
                                        "_ws.malformed", "_ws.expert.severity"});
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
    EXPECT_EQ(f[4], e.requesting);
    EXPECT_EQ(f[5], "1") << "UDP checksum status";
    EXPECT_EQ(f[6], "");
    EXPECT_EQ(f[7], "");
  }
}

}  // namespace
}  // namespace peemu
