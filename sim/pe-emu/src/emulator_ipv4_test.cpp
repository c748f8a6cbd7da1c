// The engine stand-in over engine memory laid out as the IPv4 grandmaster lays it out: the
// template metadata says IPv4, and the frames come out as PTP over UDP/IPv4 with both checksums
// holding, in each addressing mode, plain and VLAN-tagged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ipv4_engine.h"
#include "kit/hex.h"
#include "peemu/emulator.h"
#include "peemu/hash_key.h"
#include "testing/engine_doubles.h"

namespace peemu::ipv4_gm_test {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using test4::Addressing;
using test4::Ipv4Setup;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kS = 0x12345678;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kRequestRx = kS * kSecond + 300'000'123;

// Golden frames of Unicast addressing, untagged; the VLAN mode's carry 81 00 20 64 after the
// source MAC and are otherwise the same (the tag is in neither checksum).
const char* const kSync =
    "02 00 00 00 01 00  02 00 00 00 00 02  08 00"
    "45 B8 00 48 00 00 40 00 40 11 B6 87  C0 A8 01 0B  C0 A8 01 0A"
    "01 3F 01 3F 00 34 1C 50"
    "00 02 00 2C 04 00 06 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  02 00 00 7F"
    "00 00 12 34 56 78 05 F5 E1 00";  // originTimestamp S + 100 ms
const char* const kFollowUp =
    "02 00 00 00 01 00  02 00 00 00 00 02  08 00"
    "45 B8 00 48 00 00 40 00 40 11 B6 87  C0 A8 01 0B  C0 A8 01 0A"
    "01 40 01 40 00 34 14 4E"
    "08 02 00 2C 04 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  02 00 02 7F"
    "00 00 12 34 56 78 05 F5 E1 00";  // preciseOriginTimestamp: the Sync's transmit time
const char* const kAnnounce =
    "02 00 00 00 01 00  02 00 00 00 00 02  08 00"
    "45 B8 00 5C 00 00 40 00 40 11 B6 73  C0 A8 01 0B  C0 A8 01 0A"
    "01 40 01 40 00 48 6D 5B"
    "0B 02 00 40 04 00 04 3C  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  01 00 05 01"
    "00 00 12 34 56 7A 23 C3 46 00"  // originTimestamp S + 2.6 s
    "00 25 00 64 06 21 4E 5D C8  02 00 00 FF FE 00 00 02  00 00 20";
const char* const kDelayResp =
    "02 00 00 00 01 00  02 00 00 00 00 02  08 00"
    "45 B8 00 52 00 00 40 00 40 11 B6 7D  C0 A8 01 0B  C0 A8 01 0A"
    "01 40 01 40 00 3E 5F EB"
    "09 02 00 36 04 00 04 00  00 00 00 00 00 01 80 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 03 7F"
    "00 00 12 34 56 78 11 E1 A3 7B"   // receiveTimestamp S + 300.000123 ms
    "AA BB CC FF FE DD EE FF 00 01";  // requestingPortIdentity

std::vector<std::uint8_t> tagged(const char* text, bool vlan) {
  std::vector<std::uint8_t> f = hex_bytes(text);
  if (vlan) {
    const std::vector<std::uint8_t> tag = {0x81, 0x00, 0x20, 0x64};
    f.insert(f.begin() + 12, tag.begin(), tag.end());
  }
  return f;
}

std::uint16_t hash_of(const test4::Ip& a) {
  std::array<std::uint8_t, 16> key{};
  std::copy(a.begin(), a.end(), key.begin());
  return hash_of_key(key);
}

std::size_t tag_of(const std::vector<std::uint8_t>& f) { return plat::get_be16(&f[12]) == 0x8100 ? 4 : 0; }
std::uint8_t message_type(const std::vector<std::uint8_t>& f) { return f[42 + tag_of(f)] & 0x0F; }
std::string destination(const std::vector<std::uint8_t>& f) {
  const std::size_t t = tag_of(f);
  return hex_text(std::span(f).subspan(0, 6)) + " / " + hex_text(std::span(f).subspan(30 + t, 4));
}

class Ipv4Engine : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    window_ = std::make_unique<ModelWindow>(*model_);
    emu_ = std::make_unique<Emulator>(EmulatorEnv{window_.get(), &wire_, &tod_}, 0);
  }

  // The engine programmed; the emulator first looks at the schedule just after S.
  void program(const Ipv4Setup& s) {
    test4::program_ipv4_engine(*model_, s, hash_of(test4::node_key(s.addressing)));
    at(kS * kSecond + 1);
  }
  std::vector<std::vector<std::uint8_t>> at(std::int64_t tod) {
    tod_.now = tod;
    wire_.frames.clear();
    emu_->run_schedule();
    return wire_.frames;
  }
  Verdict request(const std::vector<std::uint8_t>& frame, std::int64_t rx = kRequestRx) {
    wire_.frames.clear();
    tod_.now = rx + 20'000;
    return emu_->receive(frame, rx);
  }
  // Sync and Follow_Up at S + 100 ms, then Sync, Follow_Up and Announce at S + 2.6 s.
  std::vector<std::vector<std::uint8_t>> periodic() {
    auto frames = at(kS * kSecond + 100 * kMs);
    for (auto& f : at((kS + 2) * kSecond + 600 * kMs)) {
      frames.push_back(std::move(f));
    }
    return frames;
  }
  static void expect_checksums(const std::vector<std::vector<std::uint8_t>>& frames) {
    for (const auto& f : frames) {
      EXPECT_EQ(test4::ip_header_residue(f), 0) << hex_text(f);
      EXPECT_EQ(test4::udp_residue(f), 0) << hex_text(f);
    }
  }

  testing::FakeTod tod_;
  testing::CaptureWire wire_;
  std::unique_ptr<ModelWindow> window_;
  std::unique_ptr<Emulator> emu_;
};

TEST(HashOfKey, FourByteKeyOfAnIpv4Address) {
  EXPECT_EQ(hash_of({192, 168, 1, 10}), 50);
  EXPECT_EQ(hash_of({10, 0, 0, 1}), 987);
}

class Ipv4Modes : public Ipv4Engine, public ::testing::WithParamInterface<bool> {};

TEST_P(Ipv4Modes, UnicastGoldenFrames) {
  const bool vlan = GetParam();
  program({.vlan = vlan});
  auto frames = periodic();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(hex_text(frames[0]), hex_text(tagged(kSync, vlan)));
  EXPECT_EQ(hex_text(frames[1]), hex_text(tagged(kFollowUp, vlan)));
  EXPECT_EQ(plat::get_be16(&frames[2][(vlan ? 4 : 0) + 72]), 0x0201) << "Sync sequence advanced";
  EXPECT_EQ(hex_text(frames[4]), hex_text(tagged(kAnnounce, vlan)));
  expect_checksums(frames);

  const auto req = test4::delay_req(test4::kCardMac, test4::kClientMac, test4::kClientIp, test4::kCardIp, 0x42, vlan);
  EXPECT_EQ(request(req), Verdict::kAnswered);
  ASSERT_EQ(wire_.frames.size(), 1u);
  EXPECT_EQ(hex_text(wire_.frames[0]), hex_text(tagged(kDelayResp, vlan)));

  // A request from an address without a Delay_Resp grant goes on to the card.
  EXPECT_EQ(request(test4::delay_req(test4::kCardMac, test4::kClientMac, {192, 168, 1, 20}, test4::kCardIp, 1, vlan)),
            Verdict::kPass);
  EXPECT_TRUE(errors().empty());
}

TEST_P(Ipv4Modes, MulticastEntrySendsToTheGroupAndAnswersEveryRequest) {
  const bool vlan = GetParam();
  program({.vlan = vlan, .addressing = Addressing::kMulticast});
  auto frames = periodic();
  ASSERT_EQ(frames.size(), 5u);
  for (const auto& f : frames) {
    EXPECT_EQ(destination(f), "01 00 5E 00 01 81 / E0 00 01 81") << hex_text(f);
    EXPECT_EQ(f[48 + tag_of(f)] & 0x04, 0) << "unicastFlag";
  }
  EXPECT_EQ(frames[0][75 + (vlan ? 4 : 0)], 0xFC) << "Sync logMessageInterval";
  expect_checksums(frames);

  // Requests of two clients to the group, each answered to the group with its own fields.
  std::vector<std::vector<std::uint8_t>> responses;
  for (const test4::Ip& from : {test4::kClientIp, test4::Ip{192, 168, 1, 20}}) {
    const std::uint16_t seq = from[3];
    EXPECT_EQ(request(test4::delay_req(test4::kMulticastMac, test4::kClientMac, from, test4::kMulticastIp, seq, vlan)),
              Verdict::kAnswered);
    ASSERT_EQ(wire_.frames.size(), 1u);
    const auto& r = wire_.frames[0];
    EXPECT_EQ(message_type(r), 0x09);
    EXPECT_EQ(destination(r), "01 00 5E 00 01 81 / E0 00 01 81");
    EXPECT_EQ(plat::get_be16(&r[72 + tag_of(r)]), seq);
    EXPECT_EQ(r[75 + tag_of(r)], 0xFC) << "logMinDelayReqInterval";
    responses.push_back(r);
  }
  expect_checksums(responses);
  // The group's Delay_Resp, seen again from the wire, is held back by the multicast Delay_Resp filter.
  EXPECT_EQ(request(responses[0]), Verdict::kDrop);
  EXPECT_TRUE(errors().empty());
}

TEST_P(Ipv4Modes, HybridDelayRespAddressedFromTheRequest) {
  const bool vlan = GetParam();
  program({.vlan = vlan, .addressing = Addressing::kHybrid});
  auto frames = periodic();
  ASSERT_EQ(frames.size(), 5u);
  expect_checksums(frames);

  struct Requester {
    test4::Mac mac;
    test4::Ip ip;
    const char* destination;
  };
  std::vector<std::vector<std::uint8_t>> responses;
  for (const Requester& q :
       {Requester{test4::kClientMac, test4::kClientIp, "02 00 00 00 01 00 / C0 A8 01 0A"},
        Requester{{0x02, 0, 0, 0, 0x01, 0x14}, {192, 168, 1, 20}, "02 00 00 00 01 14 / C0 A8 01 14"}}) {
    EXPECT_EQ(request(test4::delay_req(test4::kCardMac, q.mac, q.ip, test4::kCardIp, 7, vlan)), Verdict::kAnswered);
    ASSERT_EQ(wire_.frames.size(), 1u);
    const auto& r = wire_.frames[0];
    const std::size_t t = tag_of(r);
    EXPECT_EQ(destination(r), q.destination);
    EXPECT_EQ(hex_text(std::span(r).subspan(6, 6)), "02 00 00 00 00 02");
    EXPECT_EQ(hex_text(std::span(r).subspan(26 + t, 4)), "C0 A8 01 0B") << "source address";
    EXPECT_EQ(r[48 + t], 0x04) << "unicastFlag";
    EXPECT_EQ(plat::get_be16(&r[72 + t]), 7);
    EXPECT_EQ(hex_text(std::span(r).subspan(86 + t, 10)), "AA BB CC FF FE DD EE FF 00 01");
    responses.push_back(r);
  }
  expect_checksums(responses);
  EXPECT_TRUE(errors().empty());
}

TEST_P(Ipv4Modes, PaddedSyncGoesOutAtTheMetadatasLength) {
  const bool vlan = GetParam();
  const std::size_t t = vlan ? 4 : 0;
  program({.vlan = vlan, .padded = true});
  auto frames = at(kS * kSecond + 100 * kMs);
  ASSERT_EQ(frames.size(), 2u);
  const auto& sync = frames[0];
  ASSERT_EQ(sync.size(), 1514u);
  // The short Sync with the padded frame's lengths, and the checksums that go with them.
  std::vector<std::uint8_t> expected = tagged(kSync, vlan);
  plat::put_be16(&expected[16 + t], plat::get_be16(&sync[16 + t]));
  plat::put_be16(&expected[24 + t], plat::get_be16(&sync[24 + t]));
  plat::put_be16(&expected[38 + t], plat::get_be16(&sync[38 + t]));
  plat::put_be16(&expected[40 + t], plat::get_be16(&sync[40 + t]));
  EXPECT_EQ(hex_text(std::span(sync).subspan(0, 86 + t)), hex_text(expected));
  EXPECT_EQ(plat::get_be16(&sync[16 + t]), vlan ? 1496 : 1500) << "total length";
  EXPECT_EQ(plat::get_be16(&sync[38 + t]), vlan ? 1476 : 1480) << "UDP length";
  EXPECT_EQ(std::count(sync.begin() + static_cast<long>(86 + t), sync.end(), 0), static_cast<long>(1514 - 86 - t))
      << "zero padding";
  expect_checksums(frames);
  EXPECT_EQ(frames[1].size(), 86 + t) << "the Follow_Up is not padded";
}

INSTANTIATE_TEST_SUITE_P(Vlan, Ipv4Modes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vlan" : "Untagged"; });

struct CorruptCase {
  const char* name;
  std::uint32_t offset;  // of the word spoiled, from the engine's start
  std::uint32_t value;
  const char* logged;
};

class Ipv4Corrupt : public Ipv4Engine, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(Ipv4Corrupt, SkippedWithOneLogLine) {
  program({});
  clearErrors();
  model_->set_engine_word(GetParam().offset, GetParam().value);
  for (int i = 0; i < 4; ++i) {
    for (const auto& f : at(kS * kSecond + 100 * kMs + i * kSecond)) {
      EXPECT_NE(message_type(f), 0x00) << hex_text(f);
    }
  }
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors().front().find(GetParam().logged), std::string::npos) << errors().front();
}

// The Sync template sits at page 0 + 0x200: metadata, then its image two half-words a word.
constexpr std::uint32_t kSyncTemplate = 0x10000 + 0x200;

INSTANTIATE_TEST_SUITE_P(
    Memory, Ipv4Corrupt,
    ::testing::Values(
        // Image word 9 holds bytes 36-39: the UDP destination port, then a UDP length of 60 (52).
        CorruptCase{"UdpLengthBeyondTheFrame", kSyncTemplate + 16 + 36, 0x003C013F, "UDP length beyond its frame"},
        // Image word 3 holds bytes 12-15: the EtherType, then version 4 with 6 header words.
        CorruptCase{"NotAFiveWordIpv4Header", kSyncTemplate + 16 + 12, 0x46B80800, "not an IPv4/UDP frame"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Ipv4Engine, HeaderWithoutLastDescriptorNamesNoRecordLength) {
  program({});
  clearErrors();
  const std::uint32_t last = 0x40000 + 4 * 7;
  model_->set_engine_word(last, model_->engine_word(last) & ~0x04000000u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(at(kS * kSecond + 100 * kMs + i * kSecond).empty());
  }
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors().front().find("no last descriptor"), std::string::npos) << errors().front();
}

}  // namespace
}  // namespace peemu::ipv4_gm_test
