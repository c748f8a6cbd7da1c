// The NTP programming of the packet engine against the FPGA model: the engine image after start
// in server and in probe mode, the template pages, the own client's records, the response limit,
// and what a failed register request leaves behind; for the IPv4 program its own tables and
// records.
#include "ntpengine/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "ntp/testing/fake_env.h"
#include "probeengine/driver.h"
#include "ptpengine/hash.h"

namespace ntpengine {
namespace {

using ptpengine::test::EngineTest;
using ptpengine::test::FaultPlan;

std::array<std::uint8_t, 16> address(const char* text) {
  std::array<std::uint8_t, 16> a{};
  inet_pton(AF_INET6, text, a.data());
  return a;
}
// An IPv4 address as a port record holds it: its 4 bytes first.
std::array<std::uint8_t, 16> address4(const char* text) {
  std::array<std::uint8_t, 16> a{};
  inet_pton(AF_INET, text, a.data());
  return a;
}

constexpr std::uint32_t kClientRam = 0x40000;
constexpr std::uint32_t kHashTable = 0x62000;
constexpr std::uint32_t kHashRecords = 0x68000;
constexpr std::uint32_t kScheduler = 0x30000;
constexpr std::uint32_t kPage0 = 0x10000;
constexpr std::uint32_t kPage1 = 0x18000;
constexpr std::uint32_t kActivePage = 0x04000000;

// The card of these tests: port 0 with MAC 02:00:00:00:00:02 and fd00::1 (VLAN 100, priority 3
// in VLAN mode), synchronised to GPS, DSCP 46, hop limit 64; as a probe it asks fd00::100
// every 2^6 s through the next hop 02:00:00:00:01:00. The IPv4 program's card has 192.168.1.11
// and asks 192.168.1.100.
template <IpVersion Ip>
class EngineFixture : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    configure(ntp::kNtpModeServer, 0);
    probe_.nextHop = {0x02, 0, 0, 0, 0x01, 0x00};
    probe_.nextHopResult = 0;
    engine_.setProbePath(&probe_);
  }

  void configure(std::uint8_t mode, std::uint8_t vlan) {
    state_.ntpMode = mode;
    state_.vlanMode = vlan;
    state_.ntpEnabled = 1;
    state_.probeFlowControl = 1;
    state_.probeInterval = mode == ntp::kNtpModeClient ? 6 : 0;
    state_.stratum = mode == ntp::kNtpModeServer ? 1 : 2;
    state_.refId = mode == ntp::kNtpModeServer ? ntp::kRefIdGps : 0;
    state_.synchronised = 1;
    state_.leapBits = ntp::kLeapNone;
    state_.trafficClass = 184;
    state_.ttl = 64;
    state_.rootDispersion = 0;
    state_.referenceTime = 0xEB0D5E00;
    ntp::NtpPortRecord& port = state_.ports[0];
    port.mac = {0x02, 0, 0, 0, 0, 0x02};
    port.ipv6Address = Ip == IpVersion::kIpv4 ? address4("192.168.1.11") : address("fd00::1");
    port.probeServer = Ip == IpVersion::kIpv4 ? address4("192.168.1.100") : address("fd00::100");
    port.vlanId = vlan != 0 ? 100 : 0;
    port.vlanPriority = vlan != 0 ? 3 : 0;
  }

  // What the daemon's start-up does with its engine: init, start with transmit on, NTP
  // timebase on; then the start of the service: the limit, the templates, the own client.
  void startService(std::uint32_t limit = 1000) {
    ASSERT_EQ(engine_.init(0, 0), 0);
    ASSERT_EQ(engine_.start(1, state_.vlanMode, 1, 0), 0);
    ASSERT_EQ(engine_.setResponseLimit(limit), 0);
    ASSERT_EQ(engine_.updateTemplate(0), 0);
    ASSERT_EQ(engine_.enableOwnClient(1), 0);
  }

  // Every non-zero word of engine 0 outside the template pages.
  std::map<std::uint32_t, std::uint32_t> image() const {
    std::map<std::uint32_t, std::uint32_t> out;
    for (std::uint32_t a = 0; a < 0x70000; a += 4) {
      if ((a >= kPage0 && a < kPage0 + 0x1000) || (a >= kPage1 && a < kPage1 + 0x1000)) {
        continue;
      }
      if (const std::uint32_t w = word(a); w != 0) {
        out[a] = w;
      }
    }
    return out;
  }

  // The words a template image takes in engine memory at a slot.
  std::vector<std::uint32_t> slotWords(std::uint32_t slot, std::size_t count) const {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(word(slot + 4 * static_cast<std::uint32_t>(i)));
    }
    return out;
  }
  static std::vector<std::uint32_t> packed(const TemplateImage& img) {
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back((std::uint32_t{img.metadata[2 * k + 1]} << 16) | img.metadata[2 * k]);
    }
    for (std::size_t k = 0; 2 * k < img.halfWords(); ++k) {
      const std::uint32_t odd = 2 * k + 1 < img.halfWords() ? img.halfWord(2 * k + 1) : 0;
      out.push_back((odd << 16) | img.halfWord(2 * k));
    }
    return out;
  }
  void expectTemplatesOn(std::uint32_t page) {
    for (std::uint8_t version : {4, 3}) {
      const std::vector<std::uint32_t> want = packed(engine_.build().templateImage(version));
      EXPECT_EQ(slotWords(page + (version == 3 ? 0x100 : 0), want.size()), want) << "version " << int{version};
    }
  }

  ntp::NtpServiceState state_;
  ntp::testing::RecordingProbe probe_;
  NtpPacketEngine engine_{state_, Ip};
};

using NtpEngineTest = EngineFixture<IpVersion::kIpv6>;
using NtpEngineIpv4Test = EngineFixture<IpVersion::kIpv4>;

// ---- Engine images after start -------------------------------------------------------------

TEST_F(NtpEngineTest, ServerImageAfterStart) {
  startService();
  const std::uint32_t hashEntry = kHashTable + 4 * probeengine::calcHash(address("fd00::1"));
  // clang-format off
  const std::map<std::uint32_t, std::uint32_t> want = {
      {0x00000, 0x60800000},  // transmit, receive, NTP timebase; page 0 (start took 1, the service 0)
      {0x0002C, 1040},        // 1000 requests per second + 4 %
      // NTP 1: version 3 requests to port 123 with UDP length 56
      {0x08000, 0x80400010}, {0x08004, 0x0F1C007B}, {0x08008, 0x0F1D0038}, {0x0800C, 0xB41F0B00},
      {0x08040, 0x000B0000}, {0x08044, 0x000C0000}, {0x08048, 0x000D0000}, {0x0804C, 0x000E0000},
      {0x08050, 0x000F0000}, {0x08054, 0x00100000}, {0x08058, 0x00110000}, {0x0805C, 0x00120000},
      {0x08060, 0x001B0000}, {0x08064, 0x00200000}, {0x08068, 0x00330000}, {0x0806C, 0x00340000},
      {0x08070, 0x00350000}, {0x08074, 0x00360000},
      // NTP 2: the other versions
      {0x08080, 0x80000010}, {0x08084, 0x0F1C007B}, {0x08088, 0x0F1D0038}, {0x0808C, 0xB41F0300},
      {0x080C0, 0x000B0000}, {0x080C4, 0x000C0000}, {0x080C8, 0x000D0000}, {0x080CC, 0x000E0000},
      {0x080D0, 0x000F0000}, {0x080D4, 0x00100000}, {0x080D8, 0x00110000}, {0x080DC, 0x00120000},
      {0x080E0, 0x001B0000}, {0x080E4, 0x00200000}, {0x080E8, 0x00330000}, {0x080EC, 0x00340000},
      {0x080F0, 0x00350000}, {0x080F4, 0x00360000},
      // NTP 3: the rest of port 123
      {0x08100, 0x80000010}, {0x08104, 0xAF1C007B},
      // the two UDP blockers, off while the engine runs
      {0x08184, 0x0F0686DD}, {0x08188, 0xAC0A1100},
      {0x08204, 0x0F068100}, {0x08208, 0x0F0886DD}, {0x0820C, 0xAC0C1100},
      // protocol entry 1
      {0x20040, 0x9F019B00}, {0x20044, 0x4713A302}, {0x20048, 0x4F154B14}, {0x2004C, 0x57175316},
      {0x20050, 0x5F195B18}, {0x20054, 0x671C631A}, {0x20058, 0x6F2B6A20}, {0x2005C, 0x772D732C},
      {0x20060, 0x2F2F7B2E}, {0x20064, 0x37313330}, {0x20068, 0xC8003B32}, {0x2006C, 0x0B340733},
      {0x20070, 0x13360F35}, {0x20074, 0xFFFFFFFF}, {0x20078, 0xFFFFFFFF}, {0x2007C, 0xFFFFFFFF},
      // client header: destination MAC, (no tag), source and destination address, UDP port
      {0x40000, 0x03010300}, {0x40004, 0x00070302}, {0x40008, 0x030C030B}, {0x4000C, 0x030E030D},
      {0x40010, 0x0310030F}, {0x40014, 0x03120311}, {0x40018, 0x03140313}, {0x4001C, 0x03160315},
      {0x40020, 0x03180317}, {0x40024, 0x031A0319}, {0x40028, 0x0000171C},
      // the own client's record: valid, no MAC, own address, no client address, no port
      {0x40040, 0x80000000}, {0x40050, 0x0000FD00}, {0x4005C, 0x00010000},
      // hash keys 30 to 45
      {0x60000, 30}, {0x60004, 31}, {0x60008, 32}, {0x6000C, 33}, {0x60010, 34}, {0x60014, 35},
      {0x60018, 36}, {0x6001C, 37}, {0x60020, 38}, {0x60024, 39}, {0x60028, 40}, {0x6002C, 41},
      {0x60030, 42}, {0x60034, 43}, {0x60038, 44}, {0x6003C, 0x802D},
      // the hash record (record 1) of fd00::1, its groups of four bytes reversed, to record 64
      {hashEntry, 0x8008},
      {0x68020, 0x80C00000}, {0x68024, 64 / 4}, {0x68028, 0x000000FD}, {0x68034, 0x01000000},
  };
  // clang-format on
  EXPECT_EQ(image(), want);
  expectTemplatesOn(kPage0);
  EXPECT_EQ(engine_.build().ownClient().hashOffset, 32u);
  EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NtpEngineTest, ProbeImageAfterStartInVlanMode) {
  configure(ntp::kNtpModeClient, 1);
  startService();
  // clang-format off
  const std::map<std::uint32_t, std::uint32_t> want = {
      {0x00000, 0x60800000},
      {0x0002C, 1040},
      // no NTP filter: only the two UDP blockers
      {0x08184, 0x0F0686DD}, {0x08188, 0xAC0A1100},
      {0x08204, 0x0F068100}, {0x08208, 0x0F0886DD}, {0x0820C, 0xAC0C1100},
      // protocol entry 2, VLAN: the transmit timestamp only
      {0x20080, 0x0735C800}, {0x20084, 0x0F370B36}, {0x20088, 0xFFFF1338}, {0x2008C, 0xFFFFFFFF},
      {0x20090, 0xFFFFFFFF}, {0x20094, 0xFFFFFFFF}, {0x20098, 0xFFFFFFFF}, {0x2009C, 0xFFFFFFFF},
      {0x200A0, 0xFFFFFFFF}, {0x200A4, 0xFFFFFFFF}, {0x200A8, 0xFFFFFFFF}, {0x200AC, 0xFFFFFFFF},
      {0x200B0, 0xFFFFFFFF}, {0x200B4, 0xFFFFFFFF}, {0x200B8, 0xFFFFFFFF}, {0x200BC, 0xFFFFFFFF},
      // the scheduler entry (entry 1): valid, phase slot 1, interval 6, record 64
      {0x30008, 0x80000106}, {0x3000C, 64 / 4},
      // client header, VLAN: the tag, and every later field 2 half-words on
      {0x40000, 0x03010300}, {0x40004, 0x03070302}, {0x40008, 0x030E030D}, {0x4000C, 0x0310030F},
      {0x40010, 0x03120311}, {0x40014, 0x03140313}, {0x40018, 0x03160315}, {0x4001C, 0x03180317},
      {0x40020, 0x031A0319}, {0x40024, 0x031C031B}, {0x40028, 0x0000171E},
      // the record: next-hop MAC, tag 0x6064, own address, the server's address, port 123
      {0x40040, 0x80000000}, {0x40048, 0x00000200}, {0x4004C, 0x60640100},
      {0x40050, 0x0000FD00}, {0x4005C, 0x00010000}, {0x40060, 0x0000FD00}, {0x4006C, 0x01000000},
      {0x40070, 0x0000007B},
      {0x60000, 30}, {0x60004, 31}, {0x60008, 32}, {0x6000C, 33}, {0x60010, 34}, {0x60014, 35},
      {0x60018, 36}, {0x6001C, 37}, {0x60020, 38}, {0x60024, 39}, {0x60028, 40}, {0x6002C, 41},
      {0x60030, 42}, {0x60034, 43}, {0x60038, 44}, {0x6003C, 0x802D},
  };
  // clang-format on
  EXPECT_EQ(image(), want);
  expectTemplatesOn(kPage0);
  EXPECT_EQ(engine_.build().ownClient().schedulerOffset, 8u);
}

// ---- Template pages ------------------------------------------------------------------------

TEST_F(NtpEngineTest, UpdatesGoToTheInactivePageAndALeapSetTogglesIt) {
  startService();
  ASSERT_EQ(word(0) & kActivePage, 0u);

  state_.stratum = 0;
  state_.refId = ntp::kRefIdInit;
  state_.synchronised = 0;
  ASSERT_EQ(engine_.updateTemplate(0), 0);  // management set: select the other page
  EXPECT_EQ(word(0) & kActivePage, kActivePage);
  expectTemplatesOn(kPage1);
  EXPECT_EQ(word(kPage1 + 16 + 60) >> 24, 0xE4u);  // not synchronised: LI 3, version 4, server

  state_.synchronised = 1;
  state_.leapBits = ntp::kLeapInsert;
  ASSERT_EQ(engine_.updateTemplate(1), 0);  // leap set: the toggle bit, which the engine acts on
  EXPECT_EQ(word(0) & kActivePage, 0u);
  EXPECT_EQ(word(0) & 0x08000000, 0u);
  expectTemplatesOn(kPage0);
  EXPECT_EQ(word(kPage0 + 16 + 60) >> 24, 0x64u);  // insertion pending
}

TEST_F(NtpEngineTest, AFailedTemplateWriteLeavesThePageUnswitched) {
  startService();
  const std::vector<std::uint32_t> before = slotWords(kPage0, 0x140 / 4);
  // Halfway into the version 3 template, and the version 4 template's metadata.
  for (std::uint32_t failing : {kPage1 + 0x100 + 16 + 8, kPage1 + 4}) {
    SCOPED_TRACE(failing);
    clearErrors();
    FaultPlan plan;
    plan.failAll(ptpengine::kFpgaWriteRequest, failing).install();
    state_.stratum = 0;
    EXPECT_EQ(engine_.updateTemplate(0), -1);
    EXPECT_EQ(word(0) & kActivePage, 0u);  // page 0 stays active, as written before
    EXPECT_EQ(slotWords(kPage0, 0x140 / 4), before);
    EXPECT_TRUE(logged("loading templates failed"));
    EXPECT_TRUE(logged("updating template failed"));
    EXPECT_TRUE(logged("Packet engine updating template. Update: 0 failed"));
  }
  EXPECT_TRUE(logged("Writing NTPv4 IPv6 template to Addr: 0x18000 failed"));
}

// The timer thread's refresh and the management thread's pause and release change the command
// word at the same time: no page switch and no transmit bit may be lost.
TEST_F(NtpEngineTest, PageSwitchesAndPausesFromTwoThreadsLoseNoBit) {
  startService();
  constexpr int kRounds = 300;
  std::thread refresh([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(engine_.updateTemplate(0), 0);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(engine_.pause(), 0);
    EXPECT_EQ(engine_.releasePause(), 0);
  }
  refresh.join();
  EXPECT_EQ(word(0) & kActivePage, 0u);          // an even number of switches from page 0
  EXPECT_EQ(word(0) & 0x40000000, 0x40000000u);  // released last
  expectTemplatesOn(kPage0);
}

// ---- Tables --------------------------------------------------------------------------------

TEST_F(NtpEngineTest, ResponseLimitIsTheLimitPlusFourPercentRoundedDown) {
  const struct {
    std::uint32_t limit;
    std::uint32_t written;
  } cases[] = {{1000, 1040}, {24, 24}, {25, 26}, {1, 1}, {20000, 20800}, {120000, 124800}};
  startService();
  for (const auto& c : cases) {
    ASSERT_EQ(engine_.setResponseLimit(c.limit), 0);
    EXPECT_EQ(word(0x2C), c.written) << c.limit;
  }
}

TEST_F(NtpEngineTest, ProtocolEntryFollowsTheAssociationMode) {
  ASSERT_EQ(probeengine::fpgaOpen(0), 0);
  for (std::uint8_t mode : {ntp::kNtpModeServer, ntp::kNtpModeClient}) {
    state_.ntpMode = mode;
    EXPECT_EQ(engine_.build().loadProtocolRam(), 0);
  }
  const auto before = writes();
  for (std::uint8_t mode : {std::uint8_t{5}, std::uint8_t{0}, std::uint8_t{6}}) {
    state_.ntpMode = mode;
    EXPECT_EQ(engine_.build().loadProtocolRam(), -1) << int{mode};
  }
  EXPECT_EQ(writes(), before);
}

// The client's hash is the packet-engine driver's hash of its address (whose own tests hold the
// hand-worked values).
TEST_F(NtpEngineTest, HashIsTheDriversHash) {
  for (const char* a : {"::", "fe80::1", "2001:db8::100", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    NtpClient client;
    client.address = address(a);
    EXPECT_EQ(calcHash(client), ptpengine::calcAddressHash(client.address)) << a;
  }
}

// ---- The own client ------------------------------------------------------------------------

// Records the word requests and passes them to the model.
class RequestLog {
 public:
  RequestLog() {
    ptpengine::detail::boundDriver().routeRequests([this](int fd, unsigned req, ptpengine::FpgaRegAccess* access) {
      const int rc = plat::fpga::request(fd, req, access);
      if (req == ptpengine::kFpgaWriteRequest) {
        writes.emplace_back(access->address, access->value);
      }
      return rc;
    });
  }
  ~RequestLog() { ptpengine::detail::boundDriver().routeRequests(nullptr); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
};

TEST_F(NtpEngineTest, ANewNextHopMacIsWrittenWhileTheRecordIsNotValid) {
  configure(ntp::kNtpModeClient, 0);
  startService();
  const std::uint32_t record = kClientRam + 64;
  const std::vector<std::uint32_t> others = slotWords(record + 16, 9);
  RequestLog log;
  const std::array<std::uint8_t, 6> mac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  ASSERT_EQ(engine_.updateOwnClientMac(mac), 0);

  // Valid bit off, words 2 to 12 written back with half-words 4-6 new, valid bit on; the
  // scheduler entry keeps its interval and is not touched.
  ASSERT_GE(log.writes.size(), 13u);
  EXPECT_EQ(log.writes.front(), std::make_pair(record, 0u));
  for (std::uint32_t w = 2; w <= 12; ++w) {
    EXPECT_EQ(log.writes[w - 1].first, record + 4 * w);
  }
  EXPECT_EQ(log.writes[12], std::make_pair(record, 0x80000000u));
  EXPECT_EQ(log.writes.size(), 13u);
  EXPECT_EQ(word(record + 8), 0x0C0D0A0Bu);
  EXPECT_EQ(word(record + 12), 0x00000E0Fu);
  EXPECT_EQ(slotWords(record + 16, 9), others);
  std::array<std::uint8_t, 6> stored{};
  engine_.ownClientMac(stored);
  EXPECT_EQ(stored, mac);
}

TEST_F(NtpEngineTest, ANewProbeIntervalMovesTheSchedulerEntry) {
  configure(ntp::kNtpModeClient, 0);
  startService();
  engine_.build().ownClient().pollInterval = -3;
  ASSERT_EQ(engine_.build().packetEngineClientProgram(engine_.build().ownClient()), 0);
  EXPECT_EQ(word(kScheduler + 8), 0x800001FDu);  // interval -3, phase slot 1 of its row
  EXPECT_EQ(word(kScheduler + 12), 64u / 4);
}

TEST_F(NtpEngineTest, EnablingTwiceProgramsOnceWhateverTheValue) {
  startService();
  const auto before = writes();
  // The enable request stores its byte as sent; 2 after 1 is still "on".
  EXPECT_EQ(engine_.enableOwnClient(2), 0);
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(engine_.build().ownClient().hashOffset, 32u);

  // Off removes both records; on again takes them afresh.
  EXPECT_EQ(engine_.enableOwnClient(0), 0);
  EXPECT_EQ(word(kClientRam + 64) & 0x80000000, 0u);
  EXPECT_EQ(word(kHashRecords + 32) & 0x80000000, 0u);
  EXPECT_EQ(word(kHashTable + 4 * probeengine::calcHash(address("fd00::1"))) & 0x8000, 0u);
  EXPECT_FALSE(engine_.ownClientProgrammed());
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(engine_.build().ownClient().ramOffset, 64u);
  EXPECT_EQ(engine_.build().ownClient().hashOffset, 32u);
  EXPECT_EQ(word(kHashRecords + 32), 0x80C00000u);
}

TEST_F(NtpEngineTest, AProbeWithoutARouteToItsServerStaysDisabled) {
  configure(ntp::kNtpModeClient, 0);
  probe_.nextHopResult = -1;
  ASSERT_EQ(engine_.init(0, 0), 0);
  ASSERT_EQ(engine_.start(1, 0, 1, 0), 0);
  const auto before = writes();
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(probe_.lines, std::vector<std::string>{"M,,,,,,,INFO: Can't connect to server fd00::100,\n"});
  EXPECT_EQ(engine_.build().ownClient().enabled, 0);
  EXPECT_EQ(writes(), before);

  // Without result lines wanted the probe is not even looked for.
  state_.probeFlowControl = 0;
  probe_.nextHopResult = 0;
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(engine_.build().ownClient().enabled, 0);
  EXPECT_EQ(probe_.lines.size(), 1u);
}

TEST_F(NtpEngineTest, BeforeStartTheClientIsKeptButNothingIsWritten) {
  ASSERT_EQ(engine_.init(0, 0), 0);
  const auto before = writes();
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(engine_.build().ownClient().enabled, 1);
  EXPECT_EQ(engine_.build().ownClient().ramOffset, 0u);
  EXPECT_EQ(writes(), before);
}

TEST_F(NtpEngineTest, AFailureHalfwayLeavesThePartialClient) {
  configure(ntp::kNtpModeClient, 0);
  ASSERT_EQ(engine_.init(0, 0), 0);
  ASSERT_EQ(engine_.start(1, 0, 1, 0), 0);
  FaultPlan plan;
  plan.failAll(ptpengine::kFpgaWriteRequest, kScheduler + 8).install();  // the scheduler entry's word 0
  EXPECT_EQ(engine_.enableOwnClient(1), -1);
  const NtpClient& c = engine_.build().ownClient();
  EXPECT_EQ(c.ramOffset, 64u);  // the record stays, valid, without a scheduler entry behind it
  EXPECT_EQ(c.schedulerOffset, 8u);
  EXPECT_EQ(word(kClientRam + 64), 0x80000000u);
  EXPECT_EQ(word(kScheduler + 8), 0u);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"writeReg - ioctl error", "scheduler adding entry failure",
                                      "creating new scheduler entry failed", "Packet engine client program failed"}));
}

// ---- The IPv4 program ----------------------------------------------------------------------

constexpr std::uint32_t kIpv4Own = 0xC0A8010B;  // 192.168.1.11

TEST_F(NtpEngineIpv4Test, ServerImageAfterStart) {
  startService();
  const std::uint32_t hashEntry = kHashTable + 4 * ptpengine::calcHashIpv4(kIpv4Own);
  // clang-format off
  const std::map<std::uint32_t, std::uint32_t> want = {
      {0x00000, 0x60800000},
      {0x0002C, 1040},
      // NTP 1: version 3 requests to port 123 with UDP length 56; picks up the source MAC,
      // address and port, the poll and the transmit timestamp
      {0x08000, 0x80400010}, {0x08004, 0x0F12007B}, {0x08008, 0x0F130038}, {0x0800C, 0xE4150B00},
      {0x08040, 0x00030000}, {0x08044, 0x00040000}, {0x08048, 0x00050000}, {0x0804C, 0x000D0000},
      {0x08050, 0x000E0000}, {0x08054, 0x00110000}, {0x08058, 0x00160000}, {0x0805C, 0x00290000},
      {0x08060, 0x002A0000}, {0x08064, 0x002B0000}, {0x08068, 0x002C0000},
      // NTP 2: the other versions
      {0x08080, 0x80000010}, {0x08084, 0x0F12007B}, {0x08088, 0x0F130038}, {0x0808C, 0xE4150300},
      {0x080C0, 0x00030000}, {0x080C4, 0x00040000}, {0x080C8, 0x00050000}, {0x080CC, 0x000D0000},
      {0x080D0, 0x000E0000}, {0x080D4, 0x00110000}, {0x080D8, 0x00160000}, {0x080DC, 0x00290000},
      {0x080E0, 0x002A0000}, {0x080E4, 0x002B0000}, {0x080E8, 0x002C0000},
      // NTP 3: the rest of port 123
      {0x08100, 0x80000010}, {0x08104, 0xAF12007B},
      // the UDP blockers: EtherType 0x0800 (after a tag), IP protocol 17
      {0x08184, 0x0F060800}, {0x08188, 0xA30B0011},
      {0x08204, 0x0F068100}, {0x08208, 0x0F080800}, {0x0820C, 0xA30D0011},
      // protocol entry 1
      {0x20040, 0x4B014700}, {0x20044, 0x530F4F02}, {0x20048, 0x5B125710}, {0x2004C, 0x63215E16},
      {0x20050, 0x6B236722}, {0x20054, 0x2F256F24}, {0x20058, 0x37273326}, {0x2005C, 0xC8003B28},
      {0x20060, 0x0B2A0729}, {0x20064, 0x132C0F2B}, {0x20068, 0xFFFFFFFF}, {0x2006C, 0xFFFFFFFF},
      {0x20070, 0xFFFFFFFF}, {0x20074, 0xFFFFFFFF}, {0x20078, 0xFFFFFFFF}, {0x2007C, 0xFFFFFFFF},
      // client header: destination MAC, (no tag), source and destination address, UDP port
      {0x40000, 0x03010300}, {0x40004, 0x00070302}, {0x40008, 0x030E030D}, {0x4000C, 0x0310030F},
      {0x40010, 0x00001712},
      // the own client's record: valid, no MAC, own address, no client address, no port
      {0x40040, 0x80000000}, {0x40050, 0x010BC0A8},
      // hash keys 30 to 33: the destination address
      {0x60000, 30}, {0x60004, 31}, {0x60008, 32}, {0x6000C, 0x8021},
      // the hash record (record 1) of 192.168.1.11, its bytes reversed, to record 64
      {hashEntry, 0x8008},
      {0x68020, 0x80C00000}, {0x68024, 64 / 4}, {0x68028, 0x0B01A8C0},
  };
  // clang-format on
  EXPECT_EQ(image(), want);
  expectTemplatesOn(kPage0);
  EXPECT_EQ(engine_.build().getClientRecordSize(), 26u);
  EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NtpEngineIpv4Test, ProbeImageAfterStartInVlanMode) {
  configure(ntp::kNtpModeClient, 1);
  startService();
  // clang-format off
  const std::map<std::uint32_t, std::uint32_t> want = {
      {0x00000, 0x60800000},
      {0x0002C, 1040},
      {0x08184, 0x0F060800}, {0x08188, 0xA30B0011},
      {0x08204, 0x0F068100}, {0x08208, 0x0F080800}, {0x0820C, 0xA30D0011},
      // protocol entry 2, VLAN: the transmit timestamp only
      {0x20080, 0x072BC800}, {0x20084, 0x0F2D0B2C}, {0x20088, 0xFFFF132E}, {0x2008C, 0xFFFFFFFF},
      {0x20090, 0xFFFFFFFF}, {0x20094, 0xFFFFFFFF}, {0x20098, 0xFFFFFFFF}, {0x2009C, 0xFFFFFFFF},
      {0x200A0, 0xFFFFFFFF}, {0x200A4, 0xFFFFFFFF}, {0x200A8, 0xFFFFFFFF}, {0x200AC, 0xFFFFFFFF},
      {0x200B0, 0xFFFFFFFF}, {0x200B4, 0xFFFFFFFF}, {0x200B8, 0xFFFFFFFF}, {0x200BC, 0xFFFFFFFF},
      {0x30008, 0x80000106}, {0x3000C, 64 / 4},
      // client header, VLAN: the tag, and every later field 2 half-words on
      {0x40000, 0x03010300}, {0x40004, 0x03070302}, {0x40008, 0x0310030F}, {0x4000C, 0x03120311},
      {0x40010, 0x00001714},
      // the record: next-hop MAC, tag 0x6064, own address, the server's address, port 123
      {0x40040, 0x80000000}, {0x40048, 0x00000200}, {0x4004C, 0x60640100},
      {0x40050, 0x010BC0A8}, {0x40054, 0x0164C0A8}, {0x40058, 0x0000007B},
      {0x60000, 30}, {0x60004, 31}, {0x60008, 32}, {0x6000C, 0x8021},
  };
  // clang-format on
  EXPECT_EQ(image(), want);
  expectTemplatesOn(kPage0);
}

// The variants the two images above do not show, word for word as the engine receives them.
TEST_F(NtpEngineIpv4Test, FilterAndProtocolVariants) {
  const std::vector<std::uint32_t> capturePlain = {0x00030000, 0x00040000, 0x00050000, 0x000D0000,
                                                   0x000E0000, 0x00110000, 0x00160000, 0x00290000,
                                                   0x002A0000, 0x002B0000, 0x002C0000};
  const std::vector<std::uint32_t> captureVlan = {0x00030000, 0x00040000, 0x00050000, 0x00070000,
                                                  0x000F0000, 0x00100000, 0x00130000, 0x00180000,
                                                  0x002B0000, 0x002C0000, 0x002D0000, 0x002E0000};
  struct FilterCase {
    std::uint32_t filter;
    std::uint8_t vlan;
    std::vector<std::uint32_t> head;  // word 0 and the match entries
    std::vector<std::uint32_t> capture;
  };
  const FilterCase filters[] = {
      {kFilterNtp1, 0, {0x80400010, 0x0F12007B, 0x0F130038, 0xE4150B00}, capturePlain},
      {kFilterNtp1, 1, {0x80400010, 0x0F14007B, 0x0F150038, 0xE4170B00}, captureVlan},
      {kFilterNtp2, 0, {0x80000010, 0x0F12007B, 0x0F130038, 0xE4150300}, capturePlain},
      {kFilterNtp2, 1, {0x80000010, 0x0F14007B, 0x0F150038, 0xE4170300}, captureVlan},
      {kFilterNtp3, 0, {0x80000010, 0xAF12007B}, {}},
      {kFilterNtp3, 1, {0x80000010, 0xAF14007B}, {}},
      {kFilterUdpBlocker, 1, {0, 0x0F060800, 0xA30B0011}, {}},
      {kFilterUdpVlanBlocker, 0, {0, 0x0F068100, 0x0F080800, 0xA30D0011}, {}},
  };
  for (const FilterCase& c : filters) {
    SCOPED_TRACE(testing::Message() << "filter " << c.filter << " vlan " << int{c.vlan});
    std::array<std::uint32_t, kFilterWords> want{};
    std::copy(c.head.begin(), c.head.end(), want.begin());
    std::copy(c.capture.begin(), c.capture.end(), want.begin() + 16);
    EXPECT_EQ(filterWords(IpVersion::kIpv4, c.filter, c.vlan), want);
  }

  struct EntryCase {
    std::int32_t entry;
    std::uint8_t vlan;
    std::vector<std::uint16_t> halfWords;
  };
  const std::vector<std::uint16_t> probePlain = {0xC800, 0x0729, 0x0B2A, 0x0F2B, 0x132C};
  const std::vector<std::uint16_t> probeVlan = {0xC800, 0x072B, 0x0B2C, 0x0F2D, 0x132E};
  const EntryCase entries[] = {
      {1, 1, {0x4700, 0x4B01, 0x4F02, 0x5307, 0x5711, 0x5B12, 0x5F14, 0x6218, 0x6723, 0x6B24, 0x6F25,
              0x7326, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0xC800, 0x072B, 0x0B2C, 0x0F2D, 0x132E}},
      {2, 0, probePlain},
      {3, 0, probePlain},
      {3, 1, probeVlan},
  };
  ASSERT_EQ(probeengine::fpgaOpen(0), 0);
  for (const EntryCase& c : entries) {
    SCOPED_TRACE(testing::Message() << "entry " << c.entry << " vlan " << int{c.vlan});
    state_.vlanMode = c.vlan;
    ASSERT_EQ(engine_.build().protocolAddEntry(c.entry), 0);
    std::vector<std::uint16_t> units(32, 0xFFFF);
    std::copy(c.halfWords.begin(), c.halfWords.end(), units.begin());
    std::vector<std::uint32_t> want;
    for (std::size_t k = 0; k < 16; ++k) {
      want.push_back((std::uint32_t{units[2 * k + 1]} << 16) | units[2 * k]);
    }
    EXPECT_EQ(slotWords(0x20000 + 64 * static_cast<std::uint32_t>(c.entry), 16), want);
  }
}

// The IPv4 program has a broadcast entry; neither program has an entry 0 or 4, and the IPv6
// program no entry 3. A refused entry writes nothing.
TEST(NtpEngineTables, ProtocolEntriesOfEachProgram) {
  struct Case {
    IpVersion ip;
    std::int32_t entry;
    bool exists;
  };
  const Case cases[] = {
      {IpVersion::kIpv4, 1, true},  {IpVersion::kIpv4, 2, true},  {IpVersion::kIpv4, 3, true},
      {IpVersion::kIpv4, 4, false}, {IpVersion::kIpv4, 0, false}, {IpVersion::kIpv6, 3, false},
      {IpVersion::kIpv6, 4, false}, {IpVersion::kIpv6, 2, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocolEntryWords(c.ip, c.entry, 0).empty(), !c.exists) << static_cast<int>(c.ip) << " " << c.entry;
  }
}

TEST_F(NtpEngineIpv4Test, ARefusedProtocolEntryWritesNothing) {
  ASSERT_EQ(probeengine::fpgaOpen(0), 0);
  const auto before = writes();
  for (std::int32_t entry : {4, 0, -1}) {
    EXPECT_EQ(engine_.build().protocolAddEntry(entry), -1) << entry;
  }
  EXPECT_EQ(writes(), before);
  state_.ntpMode = 5;  // broadcast: entry 3
  EXPECT_EQ(engine_.build().loadProtocolRam(), 0);
  EXPECT_EQ(word(0x200C0), 0x0729C800u);
}

// A record ends in the middle of its last word; the other half is the next record's first
// half-word, which neither the first write nor a MAC change may overwrite.
TEST_F(NtpEngineIpv4Test, RecordWritesKeepTheNextRecordsFirstHalfWord) {
  configure(ntp::kNtpModeClient, 0);
  const std::uint32_t record = kClientRam + 64;
  ASSERT_EQ(engine_.init(0, 0), 0);
  ASSERT_EQ(engine_.start(1, 0, 1, 0), 0);
  setWord(record + 24, 0xABCD0000);
  ASSERT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(word(record + 24), 0xABCD007Bu);

  RequestLog log;
  const std::array<std::uint8_t, 6> mac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  ASSERT_EQ(engine_.updateOwnClientMac(mac), 0);
  // Valid bit off, words 2 to 6 written back with half-words 4-6 new, valid bit on.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{record, 0u}};
  for (std::uint32_t w = 2; w <= 6; ++w) {
    want.emplace_back(record + 4 * w, word(record + 4 * w));
  }
  want.emplace_back(record, 0x80000000u);
  EXPECT_EQ(log.writes, want);
  EXPECT_EQ(word(record + 8), 0x0C0D0A0Bu);
  EXPECT_EQ(word(record + 12), 0x00000E0Fu);
  EXPECT_EQ(word(record + 16), 0x010BC0A8u);
  EXPECT_EQ(word(record + 20), 0x0164C0A8u);
  EXPECT_EQ(word(record + 24), 0xABCD007Bu);
}

TEST_F(NtpEngineIpv4Test, TheClientEntryHoldsDottedText) {
  struct Case {
    std::uint8_t mode;
    const char* text;
  };
  for (const Case& c : {Case{ntp::kNtpModeServer, "192.168.1.11"}, Case{ntp::kNtpModeClient, "192.168.1.100"}}) {
    SCOPED_TRACE(c.text);
    configure(c.mode, 0);
    ASSERT_EQ(engine_.enableOwnClient(1), 0);
    const NtpClient& client = engine_.build().ownClient();
    EXPECT_EQ(client.addressType, 1);
    EXPECT_EQ(clientAddressText(client), c.text);
    EXPECT_EQ(client.addressLength, std::string(c.text).size());
    ASSERT_EQ(engine_.enableOwnClient(0), 0);
  }
}

TEST_F(NtpEngineIpv4Test, EnablingTwiceReturnsAtOnceAndOffUnlinksTheHash) {
  startService();
  const auto before = writes();
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(writes(), before);

  const std::uint32_t hashEntry = kHashTable + 4 * ptpengine::calcHashIpv4(kIpv4Own);
  EXPECT_EQ(word(hashEntry), 0x8008u);
  EXPECT_EQ(engine_.enableOwnClient(0), 0);
  EXPECT_EQ(word(hashEntry) & 0x8000, 0u);
  EXPECT_EQ(word(kHashRecords + 32) & 0x80000000, 0u);
  EXPECT_EQ(word(kClientRam + 64) & 0x80000000, 0u);
  EXPECT_FALSE(engine_.ownClientProgrammed());

  // Removing what was never programmed does nothing.
  const auto afterRemoval = writes();
  EXPECT_EQ(engine_.build().removeClient(engine_.build().ownClient()), 0);
  EXPECT_EQ(writes(), afterRemoval);
}

TEST_F(NtpEngineIpv4Test, AProbeThatCannotRunProgramsNothing) {
  configure(ntp::kNtpModeClient, 0);
  ASSERT_EQ(engine_.init(0, 0), 0);
  ASSERT_EQ(engine_.start(1, 0, 1, 0), 0);
  const auto before = writes();

  // Result lines off: nothing looked for, nothing said.
  state_.probeFlowControl = 0;
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(engine_.build().ownClient().enabled, 0);
  EXPECT_EQ(probe_.take(), std::vector<std::string>{});
  EXPECT_EQ(probe_.lines, std::vector<std::string>{});

  // No next hop, or no server (a text that did not parse): one line each, the entry stays off
  // for the next try. Without a server no next hop is asked for.
  state_.probeFlowControl = 1;
  probe_.nextHopResult = -1;
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(probe_.take(), std::vector<std::string>{"getNextHopMac"});
  probe_.nextHopResult = 0;
  state_.ports[0].probeServer = {};
  EXPECT_EQ(engine_.enableOwnClient(1), 0);
  EXPECT_EQ(probe_.take(), std::vector<std::string>{});
  EXPECT_EQ(probe_.lines, (std::vector<std::string>{"M,,,,,,,INFO: Can't connect to server 192.168.1.100,\n",
                                                    "M,,,,,,,INFO: Can't connect to server 0.0.0.0,\n"}));
  EXPECT_EQ(engine_.build().ownClient().enabled, 0);
  EXPECT_EQ(writes(), before);
}

// The hash record and the table slot of an IPv4 client: the byte-reversed address, and the
// grandmaster driver's IPv4 hash (whose own tests hold the hand-worked values).
TEST(NtpEngineTables, Ipv4HashRecordAndHash) {
  struct Case {
    const char* text;
    std::uint32_t host;
    std::uint32_t word2;
  };
  const Case cases[] = {
      {"192.168.1.11", 0xC0A8010B, 0x0B01A8C0},
      {"10.1.2.3", 0x0A010203, 0x0302010A},
      {"255.255.255.254", 0xFFFFFFFE, 0xFEFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NtpClient client;
    client.addressType = kAddressUdpIpv4;
    std::copy(c.text, c.text + std::strlen(c.text), client.address.begin());
    const std::array<std::uint32_t, kHashRecordWords> want = {0x00C00000, 0x0FFF, c.word2, 0, 0, 0, 0, 0};
    EXPECT_EQ(hashRecordWords(client, 0x3FFC), want);
    EXPECT_EQ(calcHash(client), ptpengine::calcHashIpv4(c.host));
  }
}

}  // namespace
}  // namespace ntpengine
