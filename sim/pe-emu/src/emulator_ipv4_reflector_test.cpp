// The engine stand-in over the IPv4 reflector's layout as its driver programs it: 20-byte client
// records behind two descriptor sets, a reflector node's Delay_Req (one that no hash record
// answers) answered with the reflector set's Delay_Resp, Sync and Follow_Up, addressed to the
// request's sender from interface 1's address; an ordinary node still served from its record at
// byte 128 and its hash record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_programming.h"
#include "engine_test_support.h"
#include "ipv4_engine.h"
#include "kit/hex.h"
#include "peemu/emulator.h"
#include "platform/codec.h"
#include "ptpengine/control.h"
#include "ptpstack/testing/fake_daemon_api.h"
#include "testing/engine_doubles.h"

namespace peemu::ipv4_reflector_test {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using ptpengine::PacketEngineClient;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kS = 0x12345678;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kRequestRx = kS * kSecond + 300'000'123;

// The reflector node: 192.168.1.20, MAC 02:00:00:00:02:00.
constexpr test4::Mac kNodeMac = {0x02, 0, 0, 0, 0x02, 0x00};
constexpr test4::Ip kNodeIp = {192, 168, 1, 20};

// The reflector set's answers to the node's request 0x0042 (untagged; the VLAN mode's carry
// 81 00 20 64, interface 1's tag, after the source MAC, and are otherwise the same): from the
// card's MAC and interface 1's address to the request's sender.
const char* const kReflectedDelayResp =
    "02 00 00 00 02 00  02 00 00 00 00 02  08 00"
    "45 B8 00 52 00 00 40 00 40 11 B6 73  C0 A8 01 0B  C0 A8 01 14"
    "01 40 01 40 00 3E 5F E1"
    "09 02 00 36 04 00 04 00  00 00 00 00 00 01 80 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 03 7F"
    "00 00 12 34 56 78 11 E1 A3 7B"   // receiveTimestamp
    "AA BB CC FF FE DD EE FF 00 01";  // requestingPortIdentity
const char* const kReflectedSync =
    "02 00 00 00 02 00  02 00 00 00 00 02  08 00"
    "45 B8 00 48 00 00 40 00 40 11 B6 7D  C0 A8 01 0B  C0 A8 01 14"
    "01 3F 01 3F 00 34 01 7D"
    "00 02 00 2C 04 00 06 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 00 7F"
    "00 00 12 34 56 78 11 E1 F1 9B";  // originTimestamp: when the answer is made
const char* const kReflectedFollowUp =
    "02 00 00 00 02 00  02 00 00 00 00 02  08 00"
    "45 B8 00 48 00 00 40 00 40 11 B6 7D  C0 A8 01 0B  C0 A8 01 14"
    "01 40 01 40 00 34 F9 7A"
    "08 02 00 2C 04 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 02 7F"
    "00 00 12 34 56 78 11 E1 F1 9B";  // preciseOriginTimestamp: the Sync's

std::vector<std::uint8_t> tagged(const char* text, bool vlan) {
  std::vector<std::uint8_t> f = hex_bytes(text);
  if (vlan) {
    const std::vector<std::uint8_t> tag = {0x81, 0x00, 0x20, 0x64};
    f.insert(f.begin() + 12, tag.begin(), tag.end());
  }
  return f;
}

std::size_t tag_of(const std::vector<std::uint8_t>& f) { return plat::get_be16(&f[12]) == 0x8100 ? 4 : 0; }
std::uint8_t message_type(const std::vector<std::uint8_t>& f) { return f[42 + tag_of(f)] & 0x0F; }
std::uint16_t sequence_id(const std::vector<std::uint8_t>& f) { return plat::get_be16(&f[72 + tag_of(f)]); }
// Destination MAC / source address / destination address.
std::string addresses(const std::vector<std::uint8_t>& f) {
  const std::size_t t = tag_of(f);
  return hex_text(std::span(f).subspan(0, 6)) + " / " + hex_text(std::span(f).subspan(26 + t, 4)) + " / " +
         hex_text(std::span(f).subspan(30 + t, 4));
}

class Ipv4ReflectorTest : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    window_ = std::make_unique<ModelWindow>(*model_);
    emu_ = std::make_unique<Emulator>(EmulatorEnv{window_.get(), &wire_, &tod_}, 0);
  }

  void program(std::uint8_t vlan, std::uint8_t two_step = 1) {
    ASSERT_TRUE(test::program_ipv4_reflector_engine(api_, client_, vlan, two_step))
        << ::testing::PrintToString(errors());
    vlan_ = vlan != 0;
    tod_.now = kS * kSecond + 1;
    emu_->run_schedule();
  }
  std::vector<std::uint8_t> node_request(std::uint16_t sequence) const {
    return test4::delay_req(test4::kCardMac, kNodeMac, kNodeIp, test4::kCardIp, sequence, vlan_);
  }
  std::vector<std::uint8_t> client_request(std::uint16_t sequence) const {
    return test4::delay_req(test4::kCardMac, test4::kClientMac, test4::kClientIp, test4::kCardIp, sequence, vlan_);
  }
  Verdict request(const std::vector<std::uint8_t>& frame, std::int64_t rx = kRequestRx) {
    wire_.frames.clear();
    tod_.now = rx + 20'000;
    return emu_->receive(frame, rx);
  }
  std::vector<std::uint8_t> types() const {
    std::vector<std::uint8_t> t;
    for (const auto& f : wire_.frames) {
      t.push_back(message_type(f));
    }
    return t;
  }
  void expect_checksums() const {
    for (const auto& f : wire_.frames) {
      EXPECT_EQ(test4::ip_header_residue(f), 0) << hex_text(f);
      EXPECT_EQ(test4::udp_residue(f), 0) << hex_text(f);
    }
  }

  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
  testing::FakeTod tod_;
  testing::CaptureWire wire_;
  std::unique_ptr<ModelWindow> window_;
  std::unique_ptr<Emulator> emu_;
  PacketEngineClient client_;
  bool vlan_ = false;
};

class Ipv4ReflectorGolden : public Ipv4ReflectorTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(Ipv4ReflectorGolden, DelayRespSyncAndFollowUpToTheSender) {
  const bool vlan = GetParam() != 0;
  program(GetParam());
  EXPECT_EQ(request(node_request(0x0042)), Verdict::kAnswered);
  ASSERT_EQ(wire_.frames.size(), 3u);
  EXPECT_EQ(hex_text(wire_.frames[0]), hex_text(tagged(kReflectedDelayResp, vlan)));
  EXPECT_EQ(hex_text(wire_.frames[1]), hex_text(tagged(kReflectedSync, vlan)));
  EXPECT_EQ(hex_text(wire_.frames[2]), hex_text(tagged(kReflectedFollowUp, vlan)));
  expect_checksums();
  std::uint32_t count = 0;
  EXPECT_EQ(ptpengine::packetEngineGetResponseCount(&count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(emu_->stats().reflections, 1u);
  EXPECT_TRUE(errors().empty()) << errors().front();
}

INSTANTIATE_TEST_SUITE_P(Modes, Ipv4ReflectorGolden, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param != 0 ? "Vlan" : "Untagged"; });

// The ordinary node: its scheduled messages from its record at 128 (the Announce's control word
// from the record, the others' from the templates), its Delay_Req answered from its hash record
// and passed on to the card; once the conversion has taken its engine state away, its requests
// are answered from the reflector set.
TEST_F(Ipv4ReflectorTest, OrdinaryNodeThenConverted) {
  for (std::uint8_t vlan : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "vlan " << int(vlan));
    model_->reset();
    clearErrors();
    emu_ = std::make_unique<Emulator>(EmulatorEnv{window_.get(), &wire_, &tod_}, 0);
    client_ = PacketEngineClient{};
    program(vlan);
    EXPECT_EQ(client_.clientRamOffset, 128u) << "the first record follows the reserved one";
    const std::string to_client = "02 00 00 00 01 00 / C0 A8 01 0B / C0 A8 01 0A";

    wire_.frames.clear();
    tod_.now = (kS + 2) * kSecond + 600 * kMs;
    emu_->run_schedule();
    ASSERT_EQ(types(), (std::vector<std::uint8_t>{0x00, 0x08, 0x0B}));
    const std::size_t t = vlan != 0 ? 4 : 0;
    const struct {
      std::uint16_t flags;
      std::uint16_t control;
    } scheduled[] = {{0x0600, 0x007F}, {0x0400, 0x027F}, {0x043C, 0x0501}};
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& f = wire_.frames[k];
      EXPECT_EQ(addresses(f), to_client);
      EXPECT_EQ(plat::get_be16(&f[48 + t]), scheduled[k].flags) << k;
      EXPECT_EQ(plat::get_be16(&f[74 + t]), scheduled[k].control) << k;
      if (vlan != 0) {
        EXPECT_EQ(hex_text(std::span(f).subspan(12, 4)), "81 00 20 64") << "interface 1's tag";
      }
    }
    expect_checksums();

    EXPECT_EQ(request(client_request(7)), Verdict::kPass);
    ASSERT_EQ(types(), std::vector<std::uint8_t>{0x09});
    EXPECT_EQ(addresses(wire_.frames[0]), to_client);
    EXPECT_EQ(sequence_id(wire_.frames[0]), 7);
    EXPECT_EQ(emu_->stats().reflections, 0u);

    ASSERT_EQ(ptpengine::packetEngineClientRemove(client_), 0);
    wire_.frames.clear();
    for (std::int64_t at = (kS + 3) * kSecond; at < (kS + 6) * kSecond; at += 10 * kMs) {
      tod_.now = at;
      emu_->run_schedule();
    }
    EXPECT_TRUE(wire_.frames.empty());
    EXPECT_EQ(request(client_request(9), kRequestRx + 6 * kSecond), Verdict::kAnswered);
    ASSERT_EQ(types(), (std::vector<std::uint8_t>{0x09, 0x00, 0x08}));
    for (const auto& f : wire_.frames) {
      EXPECT_EQ(addresses(f), to_client);
      EXPECT_EQ(sequence_id(f), 9);
    }
    expect_checksums();
    EXPECT_TRUE(errors().empty()) << errors().front();
  }
}

TEST_F(Ipv4ReflectorTest, OneStepClockSendsNoFollowUp) {
  program(0, 0);
  EXPECT_EQ(request(node_request(0x0042)), Verdict::kAnswered);
  EXPECT_EQ(types(), (std::vector<std::uint8_t>{0x09, 0x00}));
  expect_checksums();
}

// Requests the filters leave alone, and an engine that may not answer.
struct RequestCase {
  const char* name;
  std::size_t at;  // untagged frame byte changed
  std::uint8_t value;
  bool stopped;
  Verdict verdict;
};

class Ipv4ReflectorRequests : public Ipv4ReflectorTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Ipv4ReflectorRequests, NotAnswered) {
  program(0);
  std::vector<std::uint8_t> f = node_request(0x0042);
  f[GetParam().at] = GetParam().value;
  if (GetParam().stopped) {
    ASSERT_EQ(ptpengine::packetEngineStop(), 0);
  }
  EXPECT_EQ(request(f), GetParam().verdict);
  EXPECT_TRUE(wire_.frames.empty());
  EXPECT_TRUE(errors().empty()) << errors().front();
}

INSTANTIATE_TEST_SUITE_P(Reflector, Ipv4ReflectorRequests,
                         ::testing::Values(RequestCase{"OtherDomain", 46, 5, false, Verdict::kPass},
                                           RequestCase{"FollowUpType", 42, 0x08, false, Verdict::kPass},
                                           RequestCase{"GeneralPort", 37, 0x40, false, Verdict::kPass},
                                           RequestCase{"VersionOne", 43, 0x01, false, Verdict::kPass},
                                           // The UDP blockers hold every UDP/IPv4 frame back.
                                           RequestCase{"Stopped", 42, 0x01, true, Verdict::kDrop}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace peemu::ipv4_reflector_test
