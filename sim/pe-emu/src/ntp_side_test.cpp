// The engine stand-in's NTP side against the NTP daemon's own programming of the FPGA model:
// answers from the version 4 and version 3 templates, the response limit and count, frames it
// leaves to the card or drops, and the probe's scheduled requests; for the IPv4 daemon its
// frames with both checksums checked afresh.
#include "peemu/ntp_side.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"
#include "ipv4_engine.h"
#include "kit/hex.h"
#include "ntp/testing/fake_env.h"
#include "ntpengine/engine.h"
#include "peemu/emulator.h"
#include "platform/codec.h"
#include "testing/engine_doubles.h"

namespace peemu {
namespace {

using kit::hex_bytes;
using kit::hex_text;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kUtcOffset = 37;
// The card's clock (PTP timescale) at the start of the tests: UTC 0x65000000 (2023-09-12) + 37 s.
constexpr std::int64_t kStart = (0x65000000 + kUtcOffset) * kSecond;
constexpr std::uint32_t kNtpStart = 0x65000000 + 2208988800u;  // the same second in NTP time

// The UDP checksum of an IPv6 frame (tagged: t = 4), from its pseudo-header.
std::uint16_t udp_checksum(const std::vector<std::uint8_t>& f, std::size_t t = 0) {
  const std::size_t len = plat::get_be16(&f[58 + t]);
  std::uint64_t sum = len + 17;
  for (std::size_t i = 22 + t; i < 54 + t; i += 2) {
    sum += plat::get_be16(&f[i]);
  }
  for (std::size_t i = 54 + t; i < 54 + t + len; i += 2) {
    sum += i == 60 + t ? 0 : plat::get_be16(&f[i]);
  }
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// A client request from fd00::100 (02:00:00:00:01:00), UDP port 40000, to fd00::1.
std::vector<std::uint8_t> request(std::uint8_t first = 0x23,
                                  const char* destination = "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
                                  std::uint16_t udp_length = 56) {
  std::vector<std::uint8_t> f =
      hex_bytes(std::string("02 00 00 00 00 02  02 00 00 00 01 00  86 DD"
                            "60 00 00 00  00 38 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00") +
                destination +
                "9C 40 00 7B 00 38 00 00"
                "00 00 06 EC  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00"
                "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  AB CD EF 01 23 45 67 89");
  f[62] = first;
  plat::put_be16(&f[58], udp_length);
  plat::put_be16(&f[60], udp_checksum(f));
  return f;
}

// The card: port 0 with MAC 02:00:00:00:00:02 and fd00::1, or 192.168.1.11 for the IPv4 daemon;
// its probe asks fd00::100 (192.168.1.100) through the next hop 02:00:00:00:01:00.
template <ntpengine::IpVersion Ip>
class NtpSideFixture : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    state_.ntpMode = ntp::kNtpModeServer;
    state_.stratum = 1;
    state_.refId = ntp::kRefIdGps;
    state_.synchronised = 1;
    state_.leapBits = ntp::kLeapInsert;
    state_.rootDispersion = 0x0CCD;
    state_.referenceTime = kNtpStart - 5;
    state_.trafficClass = 184;
    state_.ttl = 64;
    state_.probeFlowControl = 1;
    state_.ports[0].mac = {0x02, 0, 0, 0, 0, 0x02};
    if (Ip == ntpengine::IpVersion::kIpv4) {
      inet_pton(AF_INET, "192.168.1.11", state_.ports[0].ipv6Address.data());
      inet_pton(AF_INET, "192.168.1.100", state_.ports[0].probeServer.data());
    } else {
      inet_pton(AF_INET6, "fd00::1", state_.ports[0].ipv6Address.data());
      inet_pton(AF_INET6, "fd00::100", state_.ports[0].probeServer.data());
    }
    probe_.nextHopResult = 0;
    probe_.nextHop = {0x02, 0, 0, 0, 0x01, 0x00};
    engine_.setProbePath(&probe_);
    window_ = std::make_unique<ModelWindow>(*model_);
    emu_ = std::make_unique<Emulator>(EmulatorEnv{window_.get(), &wire_, &tod_}, 0);
  }

  void start(std::uint32_t limit = 1000) {
    ASSERT_EQ(engine_.init(0, 0), 0);
    ASSERT_EQ(engine_.start(1, state_.vlanMode, 1, 0), 0);
    ASSERT_EQ(engine_.setResponseLimit(limit), 0);
    ASSERT_EQ(engine_.updateTemplate(0), 0);
    ASSERT_EQ(engine_.enableOwnClient(1), 0);
  }

  Verdict receive(const std::vector<std::uint8_t>& frame, std::int64_t rx) {
    wire_.frames.clear();
    tod_.now = rx + 30'000;  // the answer leaves 30 us after the request came in
    return emu_->receive(frame, rx);
  }

  ntp::NtpServiceState state_;
  ntp::testing::RecordingProbe probe_;
  ntpengine::NtpPacketEngine engine_{state_, Ip};
  std::unique_ptr<ModelWindow> window_;
  testing::FakeTod tod_{kStart, kUtcOffset* kSecond};
  testing::CaptureWire wire_;
  std::unique_ptr<Emulator> emu_;
};

using NtpSideTest = NtpSideFixture<ntpengine::IpVersion::kIpv6>;
using NtpSideIpv4Test = NtpSideFixture<ntpengine::IpVersion::kIpv4>;

TEST_F(NtpSideTest, AnswersFromTheTemplateOfTheRequestsVersion) {
  start();
  const struct {
    std::uint8_t request;
    const char* first;  // LI 1 (insertion), the request's version, server
  } cases[] = {{0x23, "64"}, {0x1B, "5C"}, {0xE3, "64"}, {0x13, "64"}};  // v4, v3, v4 unsynchronised, v2
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request));
    ASSERT_EQ(receive(request(c.request), kStart + 250'000'000), Verdict::kAnswered);
    ASSERT_EQ(wire_.frames.size(), 1u);
    const std::vector<std::uint8_t>& a = wire_.frames[0];
    const std::string want = std::string(
                                 "02 00 00 00 01 00  02 00 00 00 00 02  86 DD"
                                 "6B 80 00 00  00 38 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
                                 "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
                                 "00 7B 9C 40 00 38 ") +
                             hex_text(std::span(a).subspan(60, 2)) + " " + c.first +
                             " 01 06 E9  00 00 00 00  00 00 0C CD  47 50 53 00"
                             "E8 AA 7E 7B 00 00 00 00"   // reference: 5 s before the start
                             "AB CD EF 01 23 45 67 89"   // originate: the request's transmit time
                             "E8 AA 7E 80 40 00 00 00"   // receive: start + 250 ms, UTC
                             "E8 AA 7E 80 40 01 F7 51";  // transmit: 30 us later
    EXPECT_EQ(hex_text(a), hex_text(hex_bytes(want)));
    EXPECT_EQ(plat::get_be16(&a[60]), udp_checksum(a));
  }
  EXPECT_EQ(window_->read(0x30), 4u);  // the answers of this second
  EXPECT_EQ(emu_->ntp_stats().answers, 4u);
}

TEST_F(NtpSideTest, ATaggedRequestGetsATaggedAnswer) {
  state_.vlanMode = 1;
  state_.ports[0].vlanId = 100;
  state_.ports[0].vlanPriority = 3;
  start();
  std::vector<std::uint8_t> tagged = request();
  const std::vector<std::uint8_t> tag = hex_bytes("81 00 60 64");
  tagged.insert(tagged.begin() + 12, tag.begin(), tag.end());
  ASSERT_EQ(receive(tagged, kStart + 250'000'000), Verdict::kAnswered);
  ASSERT_EQ(wire_.frames.size(), 1u);
  const std::vector<std::uint8_t>& a = wire_.frames[0];
  ASSERT_EQ(a.size(), 114u);
  EXPECT_EQ(hex_text(std::span(a).first(64)),
            hex_text(hex_bytes("02 00 00 00 01 00  02 00 00 00 00 02  81 00 60 64  86 DD"
                               "6B 80 00 00  00 38 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
                               "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
                               "00 7B 9C 40 00 38")));
  EXPECT_EQ(hex_text(std::span(a).subspan(66, 4)), "64 01 06 E9");
  EXPECT_EQ(hex_text(std::span(a).subspan(66 + 24, 8)), "AB CD EF 01 23 45 67 89");
  EXPECT_EQ(plat::get_be16(&a[64]), udp_checksum(a, 4));
}

TEST_F(NtpSideTest, RequestsBeyondTheLimitOfASecondAreDropped) {
  start(3);  // the register holds 3 + 3 / 25 = 3
  std::vector<Verdict> verdicts;
  for (std::int64_t t : {100, 200, 300, 400, 1100}) {
    verdicts.push_back(receive(request(), kStart + t * 1'000'000));
    if (t == 400) {
      EXPECT_EQ(window_->read(0x30), 3u);
    }
  }
  EXPECT_EQ(verdicts, (std::vector<Verdict>{Verdict::kAnswered, Verdict::kAnswered, Verdict::kAnswered, Verdict::kDrop,
                                            Verdict::kAnswered}));
  EXPECT_EQ(window_->read(0x30), 3u);  // the answers of the last second: 200, 300 and 1100 ms
  for (const auto& [at, count] : std::vector<std::pair<std::int64_t, std::uint32_t>>{{1250, 2}, {2150, 0}}) {
    tod_.now = kStart + at * 1'000'000;
    emu_->run_schedule();
    EXPECT_EQ(window_->read(0x30), count) << at;
  }
  EXPECT_EQ(emu_->ntp_stats().refused, 1u);
}

TEST_F(NtpSideTest, WhatTheEngineDoesNotAnswer) {
  start();
  const struct {
    const char* what;
    std::vector<std::uint8_t> frame;
    Verdict verdict;
  } cases[] = {
      {"another address", request(0x23, "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02"), Verdict::kDrop},
      {"a symmetric-mode packet", request(0x21), Verdict::kDrop},
      {"a request with an extension", request(0x23, "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", 60),
       Verdict::kDrop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receive(c.frame, kStart), c.verdict) << c.what;
    EXPECT_TRUE(wire_.frames.empty()) << c.what;
  }
  // Paused (the standby card): no answer, and the rest of port 123 is not the card's either.
  ASSERT_EQ(engine_.pause(), 0);
  EXPECT_EQ(receive(request(), kStart), Verdict::kDrop);
  EXPECT_TRUE(wire_.frames.empty());
  // Other UDP goes on to the card.
  std::vector<std::uint8_t> other = request();
  plat::put_be16(&other[56], 5000);
  EXPECT_EQ(receive(other, kStart), Verdict::kPass);
}

TEST_F(NtpSideTest, AStoppedEngineBlocksUdp) {
  start();
  ASSERT_EQ(engine_.stop(), 0);
  EXPECT_EQ(receive(request(), kStart), Verdict::kDrop);
  EXPECT_TRUE(wire_.frames.empty());
}

TEST_F(NtpSideTest, TheProbeAsksItsServerEveryInterval) {
  state_.ntpMode = ntp::kNtpModeClient;
  state_.probeInterval = -1;
  state_.stratum = 2;
  state_.refId = 0;
  start();
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::int64_t t = 0; t < 2 * kSecond; t += 10'000'000) {
    wire_.frames.clear();
    tod_.now = kStart + t;
    emu_->run_schedule();
    sent.insert(sent.end(), wire_.frames.begin(), wire_.frames.end());
  }
  ASSERT_GE(sent.size(), 3u);
  ASSERT_LE(sent.size(), 4u);
  const std::vector<std::uint8_t>& r = sent[0];
  EXPECT_EQ(hex_text(std::span(r).first(60)),
            hex_text(hex_bytes("02 00 00 00 01 00  02 00 00 00 00 02  86 DD"
                               "6B 80 00 00  00 38 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
                               "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
                               "00 7B 00 7B 00 38")));
  EXPECT_EQ(hex_text(std::span(r).subspan(62, 8)), "63 02 04 E9 00 00 00 00");  // v4 client, poll at least 4
  EXPECT_EQ(plat::get_be32(&r[62 + 40]) - kNtpStart, 0u);                       // transmit: within the first second
  EXPECT_EQ(plat::get_be16(&r[60]), udp_checksum(r));
  EXPECT_EQ(emu_->ntp_stats().requests, sent.size());
}

// ---- The IPv4 daemon -----------------------------------------------------------------------

// A client request from 192.168.1.100 (02:00:00:00:01:00), UDP port 40000, to `destination`,
// tagged 81 00 60 64 when asked; its own checksums are not the engine's concern and stay 0.
std::vector<std::uint8_t> request4(std::uint8_t first, bool vlan = false, const char* destination = "C0 A8 01 0B") {
  std::vector<std::uint8_t> f = hex_bytes(std::string("02 00 00 00 00 02  02 00 00 00 01 00  08 00"
                                                      "45 00 00 4C 00 00 40 00 40 11 00 00  C0 A8 01 64 ") +
                                          destination +
                                          "9C 40 00 7B 00 38 00 00"
                                          "00 00 06 EC  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00"
                                          "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  AB CD EF 01 23 45 67 89");
  f[42] = first;
  if (vlan) {
    const std::vector<std::uint8_t> tag = hex_bytes("81 00 60 64");
    f.insert(f.begin() + 12, tag.begin(), tag.end());
  }
  return f;
}

// Both checksums of a frame, checked apart from the engine's way of completing them.
void expect_checksums_hold(const std::vector<std::uint8_t>& f) {
  EXPECT_EQ(test4::ip_header_residue(f), 0) << hex_text(f);
  EXPECT_EQ(test4::udp_residue(f), 0) << hex_text(f);
}

TEST_F(NtpSideIpv4Test, AnswersFromTheTemplateOfTheRequestsVersion) {
  const struct {
    bool vlan;
    std::uint8_t request;
    const char* first;  // LI 1 (insertion), the request's version, server
  } cases[] = {{false, 0x23, "64"}, {false, 0x1B, "5C"}, {true, 0x23, "64"}, {true, 0x1B, "5C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "vlan " << c.vlan << " request " << int{c.request});
    state_.vlanMode = c.vlan ? 1 : 0;
    state_.ports[0].vlanId = c.vlan ? 100 : 0;
    state_.ports[0].vlanPriority = c.vlan ? 3 : 0;
    start();
    ASSERT_EQ(receive(request4(c.request, c.vlan), kStart + 250'000'000), Verdict::kAnswered);
    ASSERT_EQ(wire_.frames.size(), 1u);
    const std::vector<std::uint8_t>& a = wire_.frames[0];
    const std::size_t t = c.vlan ? 4 : 0;
    ASSERT_EQ(a.size(), 90u + t);
    const std::string want = std::string("02 00 00 00 01 00  02 00 00 00 00 02 ") + (c.vlan ? "81 00 60 64 " : "") +
                             "08 00" + "45 B8 00 4C 00 00 40 00 40 11 " + hex_text(std::span(a).subspan(24 + t, 2)) +
                             " C0 A8 01 0B  C0 A8 01 64"
                             "00 7B 9C 40 00 38 " +
                             hex_text(std::span(a).subspan(40 + t, 2)) + " " + c.first +
                             " 01 06 E9  00 00 00 00  00 00 0C CD  47 50 53 00"
                             "E8 AA 7E 7B 00 00 00 00"   // reference: 5 s before the start
                             "AB CD EF 01 23 45 67 89"   // originate: the request's transmit time
                             "E8 AA 7E 80 40 00 00 00"   // receive: start + 250 ms, UTC
                             "E8 AA 7E 80 40 01 F7 51";  // transmit: 30 us later
    EXPECT_EQ(hex_text(a), hex_text(hex_bytes(want)));
    expect_checksums_hold(a);
    ASSERT_EQ(engine_.enableOwnClient(0), 0);  // the next case starts afresh
    ASSERT_EQ(engine_.stop(), 0);
  }
}

TEST_F(NtpSideIpv4Test, WhatTheEngineDoesNotAnswer) {
  start();
  const struct {
    const char* what;
    std::vector<std::uint8_t> frame;
  } cases[] = {
      {"another address", request4(0x23, false, "C0 A8 01 0C")},
      {"a symmetric-mode packet", request4(0x21)},
      {"a server's reply", request4(0x24)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receive(c.frame, kStart), Verdict::kDrop) << c.what;
    EXPECT_TRUE(wire_.frames.empty()) << c.what;
  }
  // Other UDP goes on to the card.
  std::vector<std::uint8_t> other = request4(0x23);
  plat::put_be16(&other[36], 5000);
  EXPECT_EQ(receive(other, kStart), Verdict::kPass);
  EXPECT_EQ(emu_->ntp_stats().answers, 0u);
}

TEST_F(NtpSideIpv4Test, TheProbeAsksItsServerEveryInterval) {
  state_.ntpMode = ntp::kNtpModeClient;
  state_.probeInterval = -1;
  state_.stratum = 2;
  state_.refId = 0;
  start();
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::int64_t t = 0; t < 2 * kSecond; t += 10'000'000) {
    wire_.frames.clear();
    tod_.now = kStart + t;
    emu_->run_schedule();
    sent.insert(sent.end(), wire_.frames.begin(), wire_.frames.end());
  }
  ASSERT_GE(sent.size(), 3u);
  ASSERT_LE(sent.size(), 4u);
  std::uint64_t previous = 0;
  for (const std::vector<std::uint8_t>& r : sent) {
    ASSERT_EQ(r.size(), 90u);
    EXPECT_EQ(hex_text(std::span(r).first(46)),
              hex_text(hex_bytes("02 00 00 00 01 00  02 00 00 00 00 02  08 00"
                                 "45 B8 00 4C 00 00 40 00 40 11 " +
                                 hex_text(std::span(r).subspan(24, 2)) +
                                 " C0 A8 01 0B  C0 A8 01 64"
                                 "00 7B 00 7B 00 38 " +
                                 hex_text(std::span(r).subspan(40, 2)) + " 63 02 04 E9")));  // v4 client, poll 4
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 66, r.begin() + 82), std::vector<std::uint8_t>(16, 0));
    // The transmit time, which the server's reply carries back as its originate time: in the
    // two seconds of the run, later with every request.
    const std::uint64_t transmit = plat::get_be64(&r[82]);
    EXPECT_LE((transmit >> 32) - kNtpStart, 1u);
    EXPECT_GT(transmit, previous);
    previous = transmit;
    expect_checksums_hold(r);
  }
  EXPECT_EQ(emu_->ntp_stats().requests, sent.size());
}

}  // namespace
}  // namespace peemu
