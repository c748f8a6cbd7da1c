// The engine stand-in against the driver's own programming: the driver programs the FPGA model
// (templates, protocol entries, filters, hash lookup, client records, scheduler entries) through
// its control API, and the stand-in sends and answers from that memory.
#include "peemu/emulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_programming.h"
#include "engine_test_support.h"
#include "kit/hex.h"
#include "peemu/hash_key.h"
#include "platform/codec.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/control.h"
#include "ptpengine/environment.h"
#include "ptpengine/hash.h"
#include "ptpstack/testing/fake_daemon_api.h"
#include "testing/engine_doubles.h"

namespace peemu::ipv6_gm_test {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using ptpengine::PacketEngineClient;

constexpr std::int64_t kSecond = 1'000'000'000;
// Timestamps in the golden frames show these seconds as 00 00 12 34 56 78, so a different value
// means new timestamps and new UDP checksums in each of them.
constexpr std::int64_t kS = 0x12345678;  // seconds of the time of day the tests start at
constexpr std::int64_t kMs = 1'000'000;

// Golden frames of the untagged mode; the VLAN mode's carry 81 00 20 64 after the source MAC.
// Card 02:00:00:00:00:02 fd00::1, client 02:00:00:00:01:00 fd00::100, clock identity
// 02 00 00 FF FE 00 00 02, domain 4, DSCP 0xB8, hop limit 64.
const char* const kSync =
    "02 00 00 00 01 00  02 00 00 00 00 02  86 DD"
    "6B 80 00 00  00 36 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "01 3F 01 3F 00 36 A4 AF"
    "00 02 00 2C 04 00 06 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  02 00 00 7F"
    "00 00 12 34 56 78 05 F5 E1 00"  // originTimestamp S + 100 ms
    "00 00";
// The UDP length 0x36 (54) covers the 8-byte UDP header, the 44 bytes of messageLength 0x2C and
// the two zero bytes at the end. Those two bytes therefore count for the UDP checksum but not for
// the PTP message. The sequenceId 02 00 is the Sync's, since the pair shares one.
const char* const kFollowUp =
    "02 00 00 00 01 00  02 00 00 00 00 02  86 DD"
    "6B 80 00 00  00 36 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "01 40 01 40 00 36 9C AD"
    "08 02 00 2C 04 00 04 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  02 00 02 7F"
    "00 00 12 34 56 78 05 F5 E1 00"  // preciseOriginTimestamp: the Sync's transmit time
    "00 00";
// Sync and Announce count separately: this one starts at 01 00 where the Sync starts at 02 00. The
// nanoseconds 23 C3 46 00 are 600,000,000 and the seconds end in 7A, which is S + 2, so the frame
// matches only a schedule run at exactly S + 2.6 s.
const char* const kAnnounce =
    "02 00 00 00 01 00  02 00 00 00 00 02  86 DD"
    "6B 80 00 00  00 4A 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "01 40 01 40 00 4A F5 BA"
    "0B 02 00 40 04 00 04 3C  00 00 00 00 00 00 00 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  01 00 05 01"
    "00 00 12 34 56 7A 23 C3 46 00"  // originTimestamp S + 2.6 s
    "00 25 00 64 06 21 4E 5D C8  02 00 00 FF FE 00 00 02  00 00 20"
    "00 00";
// Four fields come from the request below: its sequenceId 00 42, its correctionField (01 80 00 is
// 1.5 times 65536), its source port identity as the requestingPortIdentity, and its arrival time.
// 11 E1 A3 7B is 300,000,123 ns, the fraction in kRequestRx. A change to the request or to
// kRequestRx has to be repeated here, checksum included.
const char* const kDelayResp =
    "02 00 00 00 01 00  02 00 00 00 00 02  86 DD"
    "6B 80 00 00  00 40 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "01 40 01 40 00 40 E8 4A"
    "09 02 00 36 04 00 04 00  00 00 00 00 00 01 80 00  00 00 00 00"
    "02 00 00 FF FE 00 00 02 00 01  00 42 03 7F"
    "00 00 12 34 56 78 11 E1 A3 7B"  // receiveTimestamp S + 300.000123 ms
    "AA BB CC FF FE DD EE FF 00 01"  // requestingPortIdentity
    "00 00";
// The client's request: sequence 0x42, correctionField 1.5 ns, domain 4.
const char* const kDelayReq =
    "02 00 00 00 00 02  02 00 00 00 01 00  86 DD"
    "60 00 00 00  00 34 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
    "01 3F 01 3F 00 34 15 7B"
    "01 02 00 2C 04 00 00 00  00 00 00 00 00 01 80 00  00 00 00 00"
    "AA BB CC FF FE DD EE FF 00 01  00 42 01 7F"
    "00 00 00 00 00 00 00 00 00 00";
constexpr std::int64_t kRequestRx = kS * kSecond + 300'000'123;

// The tag goes in at byte 12, between the source MAC and the EtherType, so the same golden text
// serves both modes. The UDP checksum covers nothing of the Ethernet header and stays valid.
std::vector<std::uint8_t> frame_of(const char* text, bool vlan) {
  std::vector<std::uint8_t> f = hex_bytes(text);
  if (vlan) {
    const std::vector<std::uint8_t> tag = {0x81, 0x00, 0x20, 0x64};
    f.insert(f.begin() + 12, tag.begin(), tag.end());
  }
  return f;
}

// The UDP checksum of an IPv6 frame computed afresh over the pseudo-header: 0 when it holds.
std::uint16_t udp_checksum_residue(const std::vector<std::uint8_t>& f) {
  // A tag moves everything behind the MAC addresses by 4 bytes, so each offset below is that of
  // the untagged frame plus t.
  const std::size_t t = plat::get_be16(&f[12]) == 0x8100 ? 4 : 0;
  const std::size_t udp_length = plat::get_be16(&f[58 + t]);
  // The pseudo-header's two scalar fields: the UDP length and the next-header value 17 for UDP.
  std::uint64_t sum = udp_length + 17;
  // The source and destination addresses, 32 bytes from byte 22 (14 of Ethernet plus 8 into the
  // IPv6 header).
  for (std::size_t i = 22 + t; i < 54 + t; i += 2) {
    sum += plat::get_be16(&f[i]);
  }
  // The sum takes in the checksum field itself, which is why a correct frame comes out as all
  // ones. The end is set by the frame's own UDP length, so the frame must really hold that many
  // bytes: for the untagged golden Sync, 54 + 54 = 108.
  for (std::size_t i = 54 + t; i < 54 + t + udp_length; i += 2) {
    // With an odd length the last byte counts as the high half of a word whose low half is zero.
    sum += i + 1 < 54 + t + udp_length ? plat::get_be16(&f[i]) : std::uint16_t(f[i] << 8);
  }
  // Carries are added back until 16 bits remain, as one's complement addition requires. A sum of
  // 0x2FFFD folds to 0xFFFD + 2 = 0xFFFF, whose complement is the 0 that callers expect.
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// The model's window, with a record of every access outside the areas of engine 0 and of every
// write the engine has no business making.
class CheckedWindow : public EngineWindow {
 public:
  explicit CheckedWindow(plat::fpga::Model& model) : inner_(model) {}
  // Addresses in the order of access. Nothing fails at the access itself; the fixture's TearDown
  // expects this to be empty.
  std::vector<std::uint32_t> strays;

  // A stray read is noted and still carried out, so the emulator behaves as it would with the
  // plain window.
  std::uint32_t read(std::uint32_t a) override {
    if (!readable(a)) {
      strays.push_back(a);
    }
    return inner_.read(a);
  }
  // The emulator may change only the response counter and the two client RAM areas. The templates,
  // filters, scheduler entries and hash areas belong to the driver, whose own programming does not
  // pass through this window.
  void write(std::uint32_t a, std::uint32_t v) override {
    const auto m = ptpengine::packetEngineMap(0);
    if (a != m.responseCount && !in(m.clientRam, a) && !in(m.extClientRam, a)) {
      strays.push_back(a);
    }
    inner_.write(a, v);
  }

 private:
  // Areas are half-open: the end address is already outside.
  static bool in(const ptpengine::EngineArea& area, std::uint32_t a) { return a >= area.start && a < area.end; }
  static bool readable(std::uint32_t a) {
    const auto m = ptpengine::packetEngineMap(0);
    // An area that the emulator newly starts to read must be added here, or every test that uses
    // the fixture fails in TearDown.
    for (const auto& area : {m.command, m.responseLimit, m.filters, m.templatePage0, m.templatePage1, m.protocol,
                             m.scheduler, m.clientRam, m.extClientRam, m.hashKeys, m.hashTable, m.hashRecords}) {
      if (in(area, a)) {
        return true;
      }
    }
    return a == m.responseCount;
  }
  ModelWindow inner_;
};

// Byte 62 follows 14 bytes of Ethernet, 40 of IPv6 and 8 of UDP. The whole byte is returned, so
// the comparisons with 0x00, 0x08, 0x09 and 0x0B also require its upper four bits to be zero.
std::uint8_t message_type(const std::vector<std::uint8_t>& f) {
  const std::size_t t = plat::get_be16(&f[12]) == 0x8100 ? 4 : 0;
  return f[62 + t];
}

// Time moves only when a helper sets tod_, and the emulator acts only when a helper calls it, so
// the outcome doesn't depend on real time. at() and request() both empty the captured frames
// first; a test that needs earlier frames must keep the returned copy.
class EmulatorTest : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    test::configure_daemon(api_);
    window_ = std::make_unique<CheckedWindow>(*model_);
    emu_ = std::make_unique<Emulator>(EmulatorEnv{window_.get(), &wire_, &tod_}, 0);
  }
  void TearDown() override {
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(window_->strays.empty()) << "first stray access at " << std::hex << window_->strays.front();
    EngineTest::TearDown();
  }

  // The grandmaster's programming; the emulator first looks at the schedule just after S.
  void program(std::uint8_t vlan, std::uint8_t two_step = 1, std::int8_t delay_resp_interval = -4) {
    // A failed assertion here returns from program() only; the calling test carries on with its
    // next statement.
    ASSERT_TRUE(test::program_engine(client_, vlan, two_step, delay_resp_interval));
    vlan_ = vlan != 0;
    // Frames of this first look are not examined: the next at() or request() clears them.
    at(kS * kSecond + 1);
  }

  // Runs the schedule at a time of day; the frames it sent.
  std::vector<std::vector<std::uint8_t>> at(std::int64_t tod) {
    tod_.now = tod;
    wire_.frames.clear();
    emu_->run_schedule();
    return wire_.frames;
  }
  // Runs the schedule every 10 ms for a span; every frame sent.
  std::vector<std::vector<std::uint8_t>> over(std::int64_t from, std::int64_t span) {
    // Runs at from, from + 10 ms and so on, with from + span itself left out. at() returns a copy,
    // so its frames can be moved out without touching the wire's. Afterwards wire_.frames holds
    // those of the last step alone.
    std::vector<std::vector<std::uint8_t>> all;
    for (std::int64_t t = from; t < from + span; t += 10 * kMs) {
      for (auto& f : at(t)) {
        all.push_back(std::move(f));
      }
    }
    return all;
  }
  // The clock stands 20 us after the arrival time passed to receive(), so an answer that took its
  // receiveTimestamp from the clock instead of from rx would not match the golden Delay_Resp.
  Verdict request(std::vector<std::uint8_t> frame, std::int64_t rx = kRequestRx) {
    wire_.frames.clear();
    tod_.now = rx + 20'000;
    return emu_->receive(frame, rx);
  }
  // Counts lines, not occurrences: a line that holds the fragment twice counts once.
  std::size_t logged(const std::string& fragment) {
    std::size_t n = 0;
    for (const std::string& line : errors()) {
      n += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Declaration order matters from here on: scoped_ is built from api_, and emu_ holds plain
  // pointers to tod_, wire_ and the window. Being declared after them, emu_ is destroyed before
  // them.
  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
  testing::FakeTod tod_;
  testing::CaptureWire wire_;
  std::unique_ptr<CheckedWindow> window_;
  std::unique_ptr<Emulator> emu_;
  PacketEngineClient client_;
  bool vlan_ = false;
};

class GoldenFrames : public EmulatorTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(GoldenFrames, SyncFollowUpAnnounceAndDelayRespFromTheDriversProgramming) {
  const bool vlan = GetParam() != 0;
  program(GetParam());

  auto first = at(kS * kSecond + 100 * kMs);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(hex_text(first[0]), hex_text(frame_of(kSync, vlan)));
  EXPECT_EQ(hex_text(first[1]), hex_text(frame_of(kFollowUp, vlan)));

  // The jump of 2.5 s spans 40 Sync periods of 62.5 ms, yet a single Sync is expected: periods
  // that no run fell into are not made up for.
  auto later = at((kS + 2) * kSecond + 600 * kMs);
  ASSERT_EQ(later.size(), 3u);  // the next Sync and Follow_Up, then the first Announce
  // The sequenceId lies 30 bytes into the PTP header, so at 62 + 30 = 92.
  EXPECT_EQ(plat::get_be16(&later[0][(vlan ? 4 : 0) + 92]), 0x0201) << "Sync sequence advanced";
  EXPECT_EQ(hex_text(later[2]), hex_text(frame_of(kAnnounce, vlan)));

  // The request's arrival time sets the clock back from S + 2.6 s to about S + 0.3 s. No schedule
  // run follows, so only the answer sees it.
  EXPECT_EQ(request(frame_of(kDelayReq, vlan)), Verdict::kAnswered);
  ASSERT_EQ(wire_.frames.size(), 1u);
  EXPECT_EQ(hex_text(wire_.frames[0]), hex_text(frame_of(kDelayResp, vlan)));

  // The counters the engine advanced, as the driver reads them back.
  std::uint32_t sequences = 0;
  ASSERT_EQ(ptpengine::packetEngineReadClientSequences(client_.clientRamOffset, 0, &sequences), 0);
  // Each half holds the next number to use. Two Syncs took 0x0200 and 0x0201, leaving 0x0202 in
  // the upper half; one Announce took 0x0100, leaving 0x0101 in the lower. Follow_Up and
  // Delay_Resp advance neither.
  EXPECT_EQ(sequences, 0x02020101u);
  EXPECT_TRUE(errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, GoldenFrames, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param != 0 ? "Vlan" : "Untagged"; });

TEST_F(EmulatorTest, FollowUpCarriesWhenTheSyncLeft) {
  program(0);
  wire_.tx_time = kS * kSecond + 100 * kMs + 12'345;  // the wire saw the Sync leave 12.345 us late
  auto frames = at(kS * kSecond + 100 * kMs);
  ASSERT_EQ(frames.size(), 2u);
  // The timestamp follows the 34-byte PTP header, at 62 + 34 = 96. The Sync keeps the scheduled
  // 100,000,000 ns, while the Follow_Up has 100,012,345, which is 05 F6 11 39.
  EXPECT_EQ(hex_text(std::span(frames[0]).subspan(96, 10)), "00 00 12 34 56 78 05 F5 E1 00") << "Sync";
  EXPECT_EQ(hex_text(std::span(frames[1]).subspan(96, 10)), "00 00 12 34 56 78 05 F6 11 39") << "Follow_Up";
  EXPECT_EQ(udp_checksum_residue(frames[1]), 0);
}

TEST_F(EmulatorTest, OneStepClockSendsNoFollowUp) {
  program(0, 0);
  // The span ends at S + 1.05 s, before the first Announce is due, so each frame can be required
  // to be a Sync. A longer span would have to allow 0x0B as well.
  auto frames = over(kS * kSecond + 50 * kMs, kSecond);
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    EXPECT_EQ(message_type(f), 0x00);
  }
}

TEST_F(EmulatorTest, EachPeriodSendsOnceInItsPhase) {
  program(0);
  // Sync every 62.5 ms with its Follow_Up, Announce every 2 s, over the first 4 s.
  int syncs = 0;
  int announces = 0;
  // 401 runs, the last one exactly 4 s after the first. That gives 4 s / 62.5 ms = 64 Syncs and 4
  // s / 2 s = 2 Announces; the 10 ms step is well below both periods, so none is skipped.
  for (const auto& f : over(kS * kSecond + 5 * kMs, 4 * kSecond + 10 * kMs)) {
    syncs += message_type(f) == 0x00 ? 1 : 0;
    announces += message_type(f) == 0x0B ? 1 : 0;
  }
  EXPECT_EQ(syncs, 64);
  EXPECT_EQ(announces, 2);
}

struct SilenceCase {
  const char* name;
  std::function<void(const PacketEngineClient&)> apply;
  Verdict request;
};

class Silence : public EmulatorTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, SendsNothing) {
  program(0);
  GetParam().apply(client_);
  // Long enough for Syncs and an Announce to fall due, so the silence comes from the case applied
  // and not from an idle schedule.
  EXPECT_TRUE(over(kS * kSecond + 10 * kMs, 3 * kSecond).empty());
  EXPECT_EQ(request(frame_of(kDelayReq, false)), GetParam().request);
  EXPECT_TRUE(wire_.frames.empty());
  std::uint32_t count = 0;
  EXPECT_EQ(ptpengine::fpgaReadResponseCountCommand(&count), 0);
  EXPECT_EQ(count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Silence,
    ::testing::Values(
        SilenceCase{"Paused", [](const PacketEngineClient&) { ptpengine::packetEnginePause(); }, Verdict::kPass},
        SilenceCase{"ValidBitsCleared",
                    [](const PacketEngineClient& c) {
                      // Scheduled messages and answers are enabled separately: the two scheduler
                      // bits stop Sync and Announce, and the hash record's bit stops the
                      // Delay_Resp.
                      ptpengine::schUpdateValidBit(c.syncSchOffset, 0);
                      ptpengine::schUpdateValidBit(c.announceSchOffset, 0);
                      ptpengine::updateHashRecordValidBit(c.hashRecordOffset, 0);
                    },
                    Verdict::kPass},
        SilenceCase{"Stopped", [](const PacketEngineClient&) { ptpengine::packetEngineStop(); },
                    Verdict::kDrop},  // its UDP blockers hold the request back
        SilenceCase{"InReset", [](const PacketEngineClient&) { ptpengine::fpgaResetCommand(1); }, Verdict::kPass}),
    [](const auto& info) { return info.param.name; });

class PageSwitch : public EmulatorTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(PageSwitch, NextFramesComeFromTheNewPage) {
  program(0);
  std::uint32_t before = 0;
  ASSERT_EQ(ptpengine::fpgaGetActivePageCommand(&before), 0);
  // Both values differ from what program() put in the first page (priority1 was 100), so a frame
  // still built from the old page shows up below.
  api_.priority1 = 50;
  api_.syncCorrection = 100;
  ASSERT_EQ(ptpengine::packetEngineUpdateTemplate(GetParam()), 0);
  std::uint32_t after = 0;
  ASSERT_EQ(ptpengine::fpgaGetActivePageCommand(&after), 0);
  EXPECT_NE(before, after);

  auto frames = over((kS + 1) * kSecond, 2 * kSecond);
  bool announce = false;
  for (const auto& f : frames) {
    // The new page's checksum data has to match its changed fields, so every frame is summed
    // afresh instead of being compared with a golden one.
    EXPECT_EQ(udp_checksum_residue(f), 0) << hex_text(f);
    if (message_type(f) == 0x0B) {
      announce = true;
      // Priority1 is byte 47 of the Announce: 34 of header, 10 of timestamp, 2 of UTC offset and 1
      // reserved; 62 + 47 = 109.
      EXPECT_EQ(f[109], 50) << "grandmasterPriority1";
    }
    if (message_type(f) == 0x00) {
      // The correctionField counts nanoseconds times 65536, so 100 ns reads as 0x640000.
      EXPECT_EQ(hex_text(std::span(f).subspan(70, 8)), "00 00 00 00 00 64 00 00") << "correctionField";
    }
  }
  EXPECT_TRUE(announce);
}

INSTANTIATE_TEST_SUITE_P(Modes, PageSwitch, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Select" : "Toggle"; });

TEST_F(EmulatorTest, ResponseCountCountsAnsweredRequestsOnly) {
  program(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request(frame_of(kDelayReq, false), kRequestRx + i * kMs), Verdict::kAnswered);
  }
  // A request from an address that holds no Delay_Resp grant goes on to the card unanswered.
  auto stranger = frame_of(kDelayReq, false);
  // The source address starts at byte 22; its last byte goes from 00 to 01.
  stranger[22 + 15] = 0x01;  // fd00::101
  EXPECT_EQ(request(stranger), Verdict::kPass);
  EXPECT_TRUE(wire_.frames.empty());
  std::uint32_t count = 0;
  ASSERT_EQ(ptpengine::packetEngineGetResponseCount(&count), 0);
  EXPECT_EQ(count, 3u);
}

struct LimitCase {
  const char* name;
  std::int8_t delay_resp_interval;
  std::uint32_t response_limit;
  // The verdicts expected for consecutive requests 1 ms apart.
  std::vector<Verdict> in_one_second;
};

class Limits : public EmulatorTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, RequestsBeyondTheAllowanceOrLimitAreDropped) {
  program(0, 1, GetParam().delay_resp_interval);
  ASSERT_EQ(ptpengine::packetEngineSetResponseLimit(GetParam().response_limit), 0);
  const auto& expected = GetParam().in_one_second;
  // Even the longest case, 140 requests, covers only 139 ms from S + 0.3 s, so all fall into one
  // second of the time of day. The request after the loop lands in the next second, where the
  // count must start again.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(request(frame_of(kDelayReq, false), kRequestRx + static_cast<std::int64_t>(i) * kMs), expected[i]) << i;
  }
  EXPECT_EQ(request(frame_of(kDelayReq, false), kRequestRx + kSecond), Verdict::kAnswered) << "the next second";
}

// Each case isolates one cause. With response limit 0, which sets no limit, the third request at
// interval 0 can only exceed the client's own allowance. At interval -4 the limit of 1 is what
// drops the second. The last case shows that neither stops 140 requests at interval -7.
INSTANTIATE_TEST_SUITE_P(Requests, Limits,
                         ::testing::Values(LimitCase{"AllowanceOfIntervalZero",
                                                     0,
                                                     0,
                                                     {Verdict::kAnswered, Verdict::kAnswered, Verdict::kDrop}},
                                           LimitCase{"ResponseLimitOne", -4, 1, {Verdict::kAnswered, Verdict::kDrop}},
                                           LimitCase{"NoLimit", -7, 0, std::vector<Verdict>(140, Verdict::kAnswered)}),
                         [](const auto& info) { return info.param.name; });

struct FilterCase {
  const char* name;
  std::uint8_t vlan_mode;
  const char* frame;
  bool tagged;
  Verdict verdict;
};

class Filters : public EmulatorTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filters, FramesFromTheWire) {
  program(GetParam().vlan_mode);
  EXPECT_EQ(request(frame_of(GetParam().frame, GetParam().tagged)), GetParam().verdict);
}

// A multicast Sync of another master to 33:33:00:00:01:81; a neighbour solicitation.
const char* const kMulticastSync =
    "33 33 00 00 01 81  02 00 00 00 01 00  86 DD"
    "60 00 00 00  00 34 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "FF 0E 00 00 00 00 00 00 00 00 00 00 00 00 01 81"
    "01 3F 01 3F 00 34 00 00"
    "00 02 00 2C 04 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "AA BB CC FF FE DD EE FF 00 01  00 01 00 00"
    "00 00 00 00 00 00 00 00 00 00";
// Also sent to a multicast MAC, but ICMPv6 (next header 3A) instead of UDP. The card needs it to
// answer address resolution, so the filters must not drop by multicast address alone.
const char* const kNeighbourSolicitation =
    "33 33 FF 00 00 01  02 00 00 00 01 00  86 DD"
    "60 00 00 00  00 20 3A FF  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "FF 02 00 00 00 00 00 00 00 00 00 01 FF 00 00 01"
    "87 00 00 00 00 00 00 00  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
    "01 01 02 00 00 00 01 00";

// Multicast PTP is dropped whether or not its tagging fits the mode. A unicast request with the
// wrong tagging is left to the card instead: it passes, unanswered.
INSTANTIATE_TEST_SUITE_P(
    Wire, Filters,
    ::testing::Values(FilterCase{"MulticastSyncDropped", 0, kMulticastSync, false, Verdict::kDrop},
                      FilterCase{"TaggedMulticastDroppedUntagged", 0, kMulticastSync, true, Verdict::kDrop},
                      FilterCase{"UntaggedMulticastDroppedInVlanMode", 1, kMulticastSync, false, Verdict::kDrop},
                      FilterCase{"NeighbourSolicitationPasses", 0, kNeighbourSolicitation, false, Verdict::kPass},
                      FilterCase{"TaggedRequestUnansweredUntagged", 0, kDelayReq, true, Verdict::kPass},
                      FilterCase{"UntaggedRequestUnansweredInVlanMode", 1, kDelayReq, false, Verdict::kPass}),
    [](const auto& info) { return info.param.name; });

struct CorruptCase {
  const char* name;
  // Spoils the engine memory of the programmed client.
  std::function<void(const PacketEngineClient&, plat::fpga::Model&)> spoil;
  const char* logged;
  std::uint8_t silenced_type;  // the message type that no longer goes out
};

class Corrupt : public EmulatorTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(Corrupt, SkippedWithOneLogLine) {
  program(0);
  // Clears what programming may have logged, so that the counts at the end cover the spoiled
  // memory alone.
  clearErrors();
  GetParam().spoil(client_, *model_);
  // About 500 schedule runs meet the same bad memory, yet a single log line is allowed: a fault is
  // reported once, not at each run.
  for (const auto& f : over(kS * kSecond + 10 * kMs, 5 * kSecond)) {
    EXPECT_NE(message_type(f), GetParam().silenced_type) << hex_text(f);
  }
  for (int i = 0; i < 3; ++i) {
    // One second apart, so no request can be refused for exceeding the allowance.
    const Verdict v = request(frame_of(kDelayReq, false), kRequestRx + i * kSecond);
    if (GetParam().silenced_type == 0x09) {
      EXPECT_EQ(v, Verdict::kPass);
      EXPECT_TRUE(wire_.frames.empty());
    }
  }
  EXPECT_EQ(logged(GetParam().logged), 1u);
  // Unlike in TearDown, this can fail with no lines at all, hence the check before front().
  EXPECT_EQ(errors().size(), 1u) << (errors().empty() ? "" : errors().front());
}

constexpr std::uint32_t kSchedulerArea = 0x30000;
constexpr std::uint32_t kHashTableArea = 0x62000;
constexpr std::uint32_t kHashRecordArea = 0x68000;
constexpr std::uint32_t kFilterArea = 0x8000;

// Bit 26 of the engine's first word tells which template page is in use. It is read when the case
// runs, since spoiling the idle page would have no effect on the frames.
std::uint32_t active_page(plat::fpga::Model& m) { return (m.engine_word(0) & 0x04000000) != 0 ? 0x18000 : 0x10000; }

INSTANTIATE_TEST_SUITE_P(
    Memory, Corrupt,
    ::testing::Values(CorruptCase{"EntryNamingNoRecord",
                                  [](const PacketEngineClient& c, plat::fpga::Model& m) {
                                    m.set_engine_word(kSchedulerArea + c.syncSchOffset + 4, 0x800000);
                                  },
                                  "names no record", 0x00},
                      CorruptCase{"EntryNamingARecordBeyondTheClientRam",
                                  [](const PacketEngineClient& c, plat::fpga::Model& m) {
                                    // Record references count 4-byte words, so 0x3FFF points at
                                    // byte 0xFFFC.
                                    m.set_engine_word(kSchedulerArea + c.announceSchOffset + 4, 0x400000 | 0x3FFF);
                                  },
                                  "names no record", 0x0B},
                      CorruptCase{"TemplateLongerThanItsSlot",
                                  [](const PacketEngineClient&, plat::fpga::Model& m) {
                                    // Only the Sync's template is given the length 300, so the
                                    // Announce and the answers must go on as before.
                                    m.set_engine_word(active_page(m) + 512 + 4, 300);
                                  },
                                  "beyond its slot", 0x00},
                      CorruptCase{"LoopedHashChain",
                                  [](const PacketEngineClient& c, plat::fpga::Model& m) {
                                    const std::uint32_t r = kHashRecordArea + c.hashRecordOffset;
                                    // Both changes are needed. With its address intact the record
                                    // would match at once and its link would never be followed;
                                    // with the address off by one bit, the search goes on to the
                                    // link, which now leads back to the same record.
                                    m.set_engine_word(r + 8,
                                                      m.engine_word(r + 8) ^ 1);  // no longer the client's address
                                    // The link is the upper half of the word, in 4-byte units; the
                                    // lower half is kept as the driver wrote it.
                                    m.set_engine_word(r + 4, (m.engine_word(r + 4) & 0xFFFF) |
                                                                 ((c.hashRecordOffset / 4) << 16));
                                  },
                                  "loops back", 0x09},
                      CorruptCase{"HashEntryLeavingTheRecordArea",
                                  [](const PacketEngineClient& c, plat::fpga::Model& m) {
                                    const std::uint16_t h = ptpengine::calcHash(c);
                                    m.set_engine_word(kHashTableArea + 4 * h, 0x8000 | 0x1FFF);
                                  },
                                  "not a hash record", 0x09},
                      CorruptCase{"DelayReqFilterWithoutLastWord",
                                  [](const PacketEngineClient&, plat::fpga::Model& m) {
                                    const std::uint32_t w = kFilterArea + 2 * 128 + 3 * 4;
                                    // Clears the top bit, which marks a filter's last compare
                                    // word, and leaves the compare value as it was.
                                    m.set_engine_word(w, m.engine_word(w) & 0x7FFFFFFF);
                                  },
                                  "has no last compare word", 0x09}),
    [](const auto& info) { return info.param.name; });

TEST(HashOfKey, AgreesWithTheDriversHash) {
  for (const char* text : {"::", "fd00::1", "fd00::100", "2001:db8::10", "fe80::200:ff:fe00:100",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    PacketEngineClient c;
    c.address = test::address(text);
    // The driver files a client under calcHash and the emulator looks it up with hash_of_key. If
    // the two differed for an address, that client's requests would miss its record and go
    // unanswered.
    EXPECT_EQ(hash_of_key(c.address), ptpengine::calcHash(c)) << text;
  }
}

}  // namespace
}  // namespace peemu::ipv6_gm_test
