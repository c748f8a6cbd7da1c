// The engine stand-in over the IPv6 reflector's layout as its driver programs it: a reflector
// node's Delay_Req (one that no hash record answers) is answered from the reflector set,
// addressed to the request's sender, with an Announce for one request in so many and some
// requests passed on to the card as the filters' values say; an ordinary node is still served
// from its client record from byte 128 on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_programming.h"
#include "engine_test_support.h"
#include "kit/hex.h"
#include "peemu/emulator.h"
#include "platform/codec.h"
#include "ptpengine/control.h"
#include "ptpengine/fpga_access.h"
#include "ptpstack/testing/fake_daemon_api.h"
#include "testing/engine_doubles.h"

namespace peemu::ipv6_reflector_test {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using ptpengine::PacketEngineClient;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kS = 0x12345678;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kRequestRx = kS * kSecond + 300'000'123;

// The reflector set's answers to the reflector node's request, sequenceId 0x0042 (untagged; the
// VLAN mode's carry 81 00 60 07, the PTP interface's tag, after the source MAC): from the card's MAC and the PTP
// interface's address to the request's sender, each with the request's sequenceId.
const char* const kReflectedDelayResp =
    "02 00 00 00 02 00  02 00 00 00 00 02  86 DD"
    "6B 80 00 00  00 40 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00"
    "01 40 01 40 00 40 E7 44"
    "09 02 00 36 04 00 04 00  00 00 00 00 00 01 80 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 03 7F"
    "00 00 12 34 56 78 11 E1 A3 7B"  // receiveTimestamp
    "AA BB CC FF FE DD EE FF 00 01"  // requestingPortIdentity
    "00 00";
const char* const kReflectedSync =
    "02 00 00 00 02 00  02 00 00 00 00 02  86 DD"
    "6B 80 00 00  00 36 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00"
    "01 3F 01 3F 00 36 88 E0"
    "00 02 00 2C 04 00 06 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 00 7F"
    "00 00 12 34 56 78 11 E1 F1 9B"  // originTimestamp: when the answer is made
    "00 00";
const char* const kReflectedFollowUp =
    "02 00 00 00 02 00  02 00 00 00 00 02  86 DD"
    "6B 80 00 00  00 36 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00"
    "01 40 01 40 00 36 80 DE"
    "08 02 00 2C 04 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 02 7F"
    "00 00 12 34 56 78 11 E1 F1 9B"  // preciseOriginTimestamp: the Sync's
    "00 00";

std::vector<std::uint8_t> frame_of(const char* text, bool vlan) {
  std::vector<std::uint8_t> f = hex_bytes(text);
  if (vlan) {
    f.insert(f.begin() + 12, test::kPtpInterfaceTag.begin(), test::kPtpInterfaceTag.end());
  }
  return f;
}

// Offsets of the untagged frame; a tagged one has 4 more bytes.
std::size_t tag_of(const std::vector<std::uint8_t>& f) { return plat::get_be16(&f[12]) == 0x8100 ? 4 : 0; }
std::uint8_t message_type(const std::vector<std::uint8_t>& f) { return f[62 + tag_of(f)]; }
std::uint16_t sequence_id(const std::vector<std::uint8_t>& f) { return plat::get_be16(&f[92 + tag_of(f)]); }

// The UDP checksum of an IPv6 frame computed afresh over the pseudo-header: 0 when it holds.
std::uint16_t udp_checksum_residue(const std::vector<std::uint8_t>& f) {
  const std::size_t t = tag_of(f);
  const std::size_t udp_length = plat::get_be16(&f[58 + t]);
  std::uint64_t sum = udp_length + 17;
  for (std::size_t i = 22 + t; i < 54 + t + udp_length; i += 2) {
    sum += i + 1 < 54 + t + udp_length ? plat::get_be16(&f[i]) : std::uint16_t(f[i] << 8);
  }
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

class ReflectorTest : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    test::configure_daemon(api_);
    window_ = std::make_unique<ModelWindow>(*model_);
    emu_ = std::make_unique<Emulator>(EmulatorEnv{window_.get(), &wire_, &tod_}, 0);
  }

  void program(std::uint8_t vlan, ptpengine::ReflectorIntervals intervals = {-3, -6}, std::uint8_t two_step = 1) {
    ASSERT_TRUE(test::program_reflector_engine(api_, client_, vlan, intervals, two_step))
        << ::testing::PrintToString(errors());
    vlan_ = vlan != 0;
    tod_.now = kS * kSecond + 1;
    emu_->run_schedule();
  }
  // A request as the wire brings it in the programmed mode.
  std::vector<std::uint8_t> request_frame(const char* text, std::uint16_t sequence) const {
    return test::reflector_request(text, vlan_, sequence);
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
  std::uint32_t response_count() {
    std::uint32_t count = 0;
    EXPECT_EQ(ptpengine::packetEngineGetResponseCount(&count), 0);
    return count;
  }
  std::size_t logged(const std::string& fragment) {
    std::size_t n = 0;
    for (const std::string& line : errors()) {
      n += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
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

class ReflectorGolden : public ReflectorTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ReflectorGolden, DelayRespSyncAndFollowUpToTheSender) {
  const bool vlan = GetParam() != 0;
  program(GetParam());
  EXPECT_EQ(request(request_frame(test::kReflectorNodeRequest, 0x0042)), Verdict::kAnswered);
  ASSERT_EQ(wire_.frames.size(), 3u);
  EXPECT_EQ(hex_text(wire_.frames[0]), hex_text(frame_of(kReflectedDelayResp, vlan)));
  EXPECT_EQ(hex_text(wire_.frames[1]), hex_text(frame_of(kReflectedSync, vlan)));
  EXPECT_EQ(hex_text(wire_.frames[2]), hex_text(frame_of(kReflectedFollowUp, vlan)));
  for (const auto& f : wire_.frames) {
    EXPECT_EQ(udp_checksum_residue(f), 0) << hex_text(f);
  }
  EXPECT_EQ(response_count(), 1u);
  EXPECT_EQ(emu_->stats().reflections, 1u);
  EXPECT_TRUE(errors().empty()) << errors().front();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReflectorGolden, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param != 0 ? "Vlan" : "Untagged"; });

// The ordinary node is answered from its hash record and its request still reaches the card (the
// daemon converts the node on it); once the conversion has taken the node's engine state away,
// the engine sends it nothing of its own and answers its requests from the reflector set.
TEST_F(ReflectorTest, ConvertedNodeIsAnsweredFromTheReflectorSet) {
  program(0);
  EXPECT_EQ(client_.clientRamOffset, 128u) << "the first record follows the reserved one";
  tod_.now = kS * kSecond + 100 * kMs;
  wire_.frames.clear();
  emu_->run_schedule();
  ASSERT_EQ(types(), (std::vector<std::uint8_t>{0x00, 0x08})) << "the client's scheduled Sync";
  EXPECT_EQ(hex_text(std::span(wire_.frames[0]).subspan(38, 16)), "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00");

  EXPECT_EQ(request(request_frame(test::kClientRequest, 7)), Verdict::kPass);
  ASSERT_EQ(types(), std::vector<std::uint8_t>{0x09});
  EXPECT_EQ(hex_text(std::span(wire_.frames[0]).subspan(38, 16)), "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00");
  EXPECT_EQ(sequence_id(wire_.frames[0]), 7);
  EXPECT_EQ(emu_->stats().reflections, 0u);

  ASSERT_EQ(ptpengine::packetEngineClientRemove(client_), 0);
  wire_.frames.clear();
  for (std::int64_t t = kS * kSecond + 110 * kMs; t < (kS + 3) * kSecond; t += 10 * kMs) {
    tod_.now = t;
    emu_->run_schedule();
  }
  EXPECT_TRUE(wire_.frames.empty());
  EXPECT_EQ(request(request_frame(test::kClientRequest, 9), kRequestRx + 3 * kSecond), Verdict::kAnswered);
  ASSERT_EQ(types(), (std::vector<std::uint8_t>{0x09, 0x00, 0x08}));
  for (const auto& f : wire_.frames) {
    EXPECT_EQ(hex_text(std::span(f).subspan(0, 6)), "02 00 00 00 01 00");
    EXPECT_EQ(hex_text(std::span(f).subspan(38, 16)), "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00");
    EXPECT_EQ(sequence_id(f), 9);
  }
  EXPECT_EQ(response_count(), 2u);
  EXPECT_TRUE(errors().empty()) << errors().front();
}

// One request in (rate mask + 1) also gets an Announce (the mask is the Sync-Delay rate over the
// Announce rate, less one), carrying the request's sequenceId and the reflector Announce interval.
struct RateCase {
  std::int8_t announce;
  std::int8_t sync_delay;
  std::uint16_t mask;
};

class RateMask : public ReflectorTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateMask, AnnounceForTheRequestsWithinTheMask) {
  const RateCase& c = GetParam();
  program(0, {c.announce, c.sync_delay});
  const std::vector<std::uint8_t> plain = {0x09, 0x00, 0x08};
  const std::vector<std::uint8_t> with_announce = {0x09, 0x0B, 0x00, 0x08};
  for (std::uint16_t seq = 0x0100; seq < 0x0100 + 2 * (c.mask + 1u); ++seq) {
    SCOPED_TRACE(::testing::Message() << "sequenceId " << seq);
    request(request_frame(test::kReflectorNodeRequest, seq), kRequestRx + seq * kMs);
    if ((seq & c.mask) != 0) {
      EXPECT_EQ(types(), plain);
      continue;
    }
    ASSERT_EQ(types(), with_announce);
    const auto& announce = wire_.frames[1];
    EXPECT_EQ(sequence_id(announce), seq);
    EXPECT_EQ(static_cast<std::int8_t>(announce[95]), c.announce) << "logMessageInterval";
    EXPECT_EQ(udp_checksum_residue(announce), 0);
  }
  EXPECT_TRUE(errors().empty()) << errors().front();
}

INSTANTIATE_TEST_SUITE_P(Intervals, RateMask,
                         ::testing::Values(RateCase{-3, -7, 15}, RateCase{0, -4, 15}, RateCase{-3, -4, 1},
                                           RateCase{-1, -6, 31}),
                         [](const auto& info) {
                           return "A" + std::to_string(-info.param.announce) + "S" +
                                  std::to_string(-info.param.sync_delay);
                         });

// The keep-alive filter passes the requests whose sequenceId has none of its value's bits set on
// to the card, answered as well; a request that the sequence-id filter takes first (an Announce
// one) stays with the engine.
struct KeepAliveCase {
  std::int8_t sync_delay;
  std::uint16_t period;  // value + 2: 32 seconds of requests
};

class KeepAlive : public ReflectorTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAlive, PassesTwoRequestsInEachPeriodOnToTheCard) {
  const KeepAliveCase& c = GetParam();
  program(0, {-3, c.sync_delay});
  std::vector<std::uint16_t> passed;
  const std::uint16_t last = static_cast<std::uint16_t>(2 * c.period + 2);
  for (std::uint32_t seq = 0; seq <= last; ++seq) {
    const Verdict v = request(request_frame(test::kReflectorNodeRequest, static_cast<std::uint16_t>(seq)),
                              kRequestRx + static_cast<std::int64_t>(seq) * kMs);
    EXPECT_NE(v, Verdict::kDrop) << seq;
    EXPECT_GE(wire_.frames.size(), 3u) << "answered as well: " << seq;
    if (v == Verdict::kPass) {
      passed.push_back(static_cast<std::uint16_t>(seq));
    }
  }
  const std::uint16_t p = c.period;
  EXPECT_EQ(passed,
            (std::vector<std::uint16_t>{1, static_cast<std::uint16_t>(p + 1), static_cast<std::uint16_t>(2 * p + 1)}));
  EXPECT_EQ(emu_->stats().reflections, last + 1u);
}

INSTANTIATE_TEST_SUITE_P(Intervals, KeepAlive,
                         ::testing::Values(KeepAliveCase{-7, 4096}, KeepAliveCase{-6, 2048}, KeepAliveCase{-5, 1024},
                                           KeepAliveCase{-4, 512}),
                         [](const auto& info) { return "S" + std::to_string(-info.param.sync_delay); });

TEST_F(ReflectorTest, OneStepClockSendsNoFollowUp) {
  program(0, {-3, -6}, 0);
  request(request_frame(test::kReflectorNodeRequest, 0x0042));
  EXPECT_EQ(types(), (std::vector<std::uint8_t>{0x09, 0x00}));
  request(request_frame(test::kReflectorNodeRequest, 0x0040));
  EXPECT_EQ(types(), (std::vector<std::uint8_t>{0x09, 0x0B, 0x00}));
}

// Requests the reflector filters leave alone, and an engine that may not answer.
struct RequestCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> spoil;
  std::function<void()> engine;
  Verdict verdict;
};

class Requests : public ReflectorTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, NotAnswered) {
  program(0);
  std::vector<std::uint8_t> f = request_frame(test::kReflectorNodeRequest, 0x0042);
  GetParam().spoil(f);
  GetParam().engine();
  EXPECT_EQ(request(f), GetParam().verdict);
  EXPECT_TRUE(wire_.frames.empty());
  EXPECT_TRUE(errors().empty()) << errors().front();
}

void keep(std::vector<std::uint8_t>&) {}
void running() {}

INSTANTIATE_TEST_SUITE_P(
    Reflector, Requests,
    ::testing::Values(
        RequestCase{"OtherDomain", [](std::vector<std::uint8_t>& f) { f[66] = 5; }, running, Verdict::kPass},
        RequestCase{"FollowUpType", [](std::vector<std::uint8_t>& f) { f[62] = 0x08; }, running, Verdict::kPass},
        RequestCase{"TaggedInUntaggedMode",
                    [](std::vector<std::uint8_t>& f) {
                      const std::vector<std::uint8_t> tag = {0x81, 0x00, 0x60, 0x07};
                      f.insert(f.begin() + 12, tag.begin(), tag.end());
                    },
                    running, Verdict::kPass},
        RequestCase{"Stopped", keep, [] { ptpengine::packetEngineStop(); },
                    Verdict::kDrop},  // its UDP blockers hold the request back
        RequestCase{"InReset", keep, [] { ptpengine::fpgaResetCommand(1); }, Verdict::kPass}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReflectorTest, ResponseLimitHoldsReflectorAnswersBack) {
  program(0);
  ASSERT_EQ(ptpengine::packetEngineSetResponseLimit(1), 0);
  EXPECT_EQ(request(request_frame(test::kReflectorNodeRequest, 0x0042)), Verdict::kAnswered);
  EXPECT_EQ(request(request_frame(test::kReflectorNodeRequest, 0x0043), kRequestRx + kMs), Verdict::kDrop);
  EXPECT_TRUE(wire_.frames.empty());
  EXPECT_EQ(request(request_frame(test::kReflectorNodeRequest, 0x0044), kRequestRx + kSecond), Verdict::kAnswered);
  EXPECT_EQ(response_count(), 2u);
}

// Client RAM the driver left wrong: skipped with one log line.
struct LayoutCase {
  const char* name;
  std::function<void(const PacketEngineClient&, plat::fpga::Model&)> spoil;
  const char* logged;
  std::uint8_t silenced_type;  // the client's scheduled message that no longer goes out (0xFF: none)
  Verdict reflector_request;
};

class Layout : public ReflectorTest, public ::testing::WithParamInterface<LayoutCase> {};

constexpr std::uint32_t kClientRamArea = 0x40000;
constexpr std::uint32_t kSchedulerArea = 0x30000;

TEST_P(Layout, SkippedWithOneLogLine) {
  program(0);
  clearErrors();
  GetParam().spoil(client_, *model_);
  for (std::int64_t t = kS * kSecond + 10 * kMs; t < (kS + 3) * kSecond; t += 10 * kMs) {
    tod_.now = t;
    emu_->run_schedule();
  }
  for (const auto& f : wire_.frames) {
    EXPECT_NE(message_type(f), GetParam().silenced_type) << hex_text(f);
  }
  EXPECT_EQ(request(request_frame(test::kReflectorNodeRequest, 0x0042)), GetParam().reflector_request);
  if (GetParam().reflector_request == Verdict::kPass) {
    EXPECT_TRUE(wire_.frames.empty());
  }
  EXPECT_EQ(logged(GetParam().logged), 1u);
  EXPECT_EQ(errors().size(), 1u) << (errors().empty() ? "" : errors().front());
}

INSTANTIATE_TEST_SUITE_P(ClientRam, Layout,
                         ::testing::Values(LayoutCase{"EntryNamingTheReservedRecord",
                                                      [](const PacketEngineClient& c, plat::fpga::Model& m) {
                                                        m.set_engine_word(kSchedulerArea + c.syncSchOffset + 4,
                                                                          0x800000 | (64 / 4));
                                                      },
                                                      "names no record", 0x00, Verdict::kAnswered},
                                           LayoutCase{"ReservedRecordNotInUse",
                                                      [](const PacketEngineClient&, plat::fpga::Model& m) {
                                                        m.set_engine_word(kClientRamArea + 64, 0);
                                                      },
                                                      "reserved client record is not in use", 0xFF, Verdict::kPass},
                                           LayoutCase{"SecondSetWithoutLastDescriptor",
                                                      [](const PacketEngineClient&, plat::fpga::Model& m) {
                                                        m.set_engine_word(kClientRamArea + 24, 0x00000300);
                                                      },
                                                      "second descriptor set has no last descriptor", 0xFF,
                                                      Verdict::kPass}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace peemu::ipv6_reflector_test
