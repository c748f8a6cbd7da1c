#include "probeengine/l2_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_test_support.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"

namespace probeengine::test {
namespace {

using ptpengine::kFpgaReadRequest;
using ptpengine::kFpgaWriteRequest;
using ptpengine::test::FaultPlan;

std::vector<std::uint32_t> padded(std::vector<std::uint32_t> w, std::size_t n, std::uint32_t fill = 0) {
  w.resize(n, fill);
  return w;
}

// One run of engine words, by offset from the engine's base.
struct GoldenArea {
  const char* what;
  std::uint32_t offset;
  std::vector<std::uint32_t> words;
};

// What a started engine holds, untagged ([0]) and VLAN-tagged ([1]), for the card of the fixture.
std::vector<GoldenArea> goldenEngine(std::uint8_t vlan) {
  if (vlan == 0) {
    return {
        {"client header", 0x40000, {0x03010300, 0x00070302, 0x0A0A620A, 0x120A4A0A, 0x0B176317, 0x17174B17}},
        {"filter 0", 0x8000, padded({0x80000000, 0x0F0888F7, 0x05090102, 0xA0000000}, 32)},
        {"filter 1", 0x8080, padded({0x80000000, 0x0F0688F7, 0x05070102, 0xA0000000}, 32)},
        {"filter 2", 0x8100,
         padded({0x80000000, 0x0F0688F7, 0x05070902, 0x0F1D0200, 0x0F1E00FF, 0x0F1FFE00, 0x8F200011}, 32)},
        {"filter 3", 0x8180, padded({0x80000000, 0x0F0688F7, 0x05070902, 0xA5000000}, 32)},
        {"hash keys", 0x60000, {26, 27, 28, 0x801D}},
        {"Delay_Req protocol entry", 0x20080, padded({0xC8004396, 0x07190318, 0x0F1B0B1A, 0xFFFF131C}, 16, ~0u)},
        {"Announce protocol entry", 0x20300, padded({0xC8003FA4, 0x07270326, 0x0F290B28, 0xFFFF132A}, 16, ~0u)},
        {"transmit-capture program",
         0x38000,
         {0x80000000, 0x85070102, 0,          0,          0,          0,          0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0x00160000, 0x00180000, 0x00190000, 0x001A0000, 0x001B0000, 0x001C0000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Template page 1 (page 0 was active at init): metadata, then 31 half-words of template.
        {"Delay_Req template", 0x18000, {0x00008A00, 58,         0, 0, 0, 0x02000000, 0x00110000,
                                         0x010288F7, 0x0400002C, 0, 0, 0, 0x02000000, 0xFE0000FF,
                                         0x00010011, 0,          0, 0, 0, 0,          0}},
        {"command register", 0x0, {0x64000000}},
    };
  }
  return {
      {"client header", 0x40000, {0x03010300, 0x03070302, 0x0A0C620C, 0x120C4A0C, 0x0B196319, 0x17194B19}},
      {"filter 0", 0x8000, padded({0x80000000, 0x0F0688F7, 0x05070102, 0xA0000000}, 32)},
      {"filter 1", 0x8080, padded({0x80000000, 0x0F068100, 0x0F0888F7, 0x05090102, 0xA0000000}, 32)},
      {"filter 2", 0x8100,
       padded({0x80000000, 0x0F0888F7, 0x05090902, 0x0F1F0200, 0x0F2000FF, 0x0F21FE00, 0x8F220011}, 32)},
      {"filter 3", 0x8180, padded({0x80000000, 0x0F0888F7, 0x05090902, 0xA0000000}, 32)},
      {"hash keys", 0x60000, {26, 27, 28, 0x801D}},
      {"Delay_Req protocol entry", 0x20080, padded({0xC8004398, 0x071B031A, 0x0F1D0B1C, 0xFFFF131E}, 16, ~0u)},
      {"Announce protocol entry", 0x20300, padded({0xC8003FA6, 0x07290328, 0x0F2B0B2A, 0xFFFF132C}, 16, ~0u)},
      {"transmit-capture program",
       0x38000,
       {0x80000000, 0x85090102, 0,          0,          0,          0,          0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00180000, 0x001A0000, 0x001B0000, 0x001C0000, 0x001D0000, 0x001E0000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // 62 bytes, EtherType 0x88F7 at 16-17, 33 half-words: the last word's upper half is 0.
      {"Delay_Req template", 0x18000, {0x00008B00, 62,         0, 0, 0, 0x02000000, 0x00110000, 0x00008100,
                                       0x010288F7, 0x0400002C, 0, 0, 0, 0x02000000, 0xFE0000FF, 0x00010011,
                                       0,          0,          0, 0, 0, 0}},
      {"command register", 0x0, {0x64000000}},
  };
}

class L2ProbeTest : public ProbeEngineTest {};

TEST_F(L2ProbeTest, StartedEngineHoldsEveryTableOnEitherEngine) {
  for (std::uint16_t engine : {0, 1}) {
    for (std::uint8_t vlan : {0, 1}) {
      SCOPED_TRACE("engine " + std::to_string(engine) + " vlan " + std::to_string(vlan));
      model_->reset();
      initAndStart(engine, vlan);
      const std::uint32_t base = engine == 1 ? 0x80000 : 0;
      for (const GoldenArea& a : goldenEngine(vlan)) {
        EXPECT_EQ(words(base + a.offset, a.words.size()), a.words) << a.what;
      }
      // Nothing of the other engine was touched.
      EXPECT_EQ(word((base ^ 0x80000) + 0x8000), 0u);
    }
  }
  EXPECT_EQ(fpgaMap().filters.start, 0x88000u);
  EXPECT_EQ(fpgaMap().clientRam.start, 0xC0000u);
  EXPECT_EQ(fpgaMap().clientRam.end, 0xC1000u);
}

// Filter 2 carries the clock identity of its load: a new identity replaces the old one's bits.
TEST_F(L2ProbeTest, ReloadedFiltersCarryOnlyTheNewIdentity) {
  std::array<std::uint8_t, 8> identity = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  L2ProbeBuild build(L2ProbeSources{.clockIdentity = [&] { return identity; }});
  ASSERT_EQ(build.loadFilters(), 0);
  identity = kOwnIdentity;
  ASSERT_EQ(build.loadFilters(), 0);
  EXPECT_EQ(words(0x810C, 4), (std::vector<std::uint32_t>{0x0F1D0200, 0x0F1E00FF, 0x0F1FFE00, 0x8F200011}));
}

TEST_F(L2ProbeTest, ProgrammedGrandmasterGetsItsRecordAndDelayReqEntry) {
  for (std::uint16_t tag : {0, 0x2064}) {
    SCOPED_TRACE(tag);
    model_->reset();
    newDriver();
    initAndStart(0, tag != 0 ? 1 : 0);
    GrandmasterEngineRecord gm = grandmaster(tag);
    ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
    EXPECT_EQ(gm.clientRamOffset, 64u);
    EXPECT_EQ(gm.schedulerOffset, 8u);
    const std::uint32_t vlanWord = std::uint32_t{tag} << 16;
    EXPECT_EQ(words(0x40040, 8),
              (std::vector<std::uint32_t>{0x80000000, 0, 0x00000200, vlanWord | 0x0100, 0, 0, 0x00FC0501, 0x017F0400}));
    // Valid, phase slot 1, interval -3; the record's word index.
    EXPECT_EQ(words(0x30008, 2), (std::vector<std::uint32_t>{0x800001FD, 16}));
    EXPECT_EQ(ptpengine::detail::schedulerPhaseCount(-3, 1), 1);
  }
}

TEST_F(L2ProbeTest, OnlyDelayReqCanBeProgrammed) {
  initAndStart();
  for (std::int32_t type : {kMsgSync, kMsgAnnounce}) {
    SCOPED_TRACE(type);
    GrandmasterEngineRecord gm = grandmaster();
    const std::uint64_t before = writes() + reads();
    EXPECT_EQ(packetEngineClientProgram(*control_, *build_, gm, type, 0), -1);
    EXPECT_EQ(writes() + reads(), before);
    EXPECT_EQ(gm.clientRamOffset, 0u);
    EXPECT_TRUE(logged("Packet engine client program failed"));
  }
}

TEST_F(L2ProbeTest, FullClientRamRefusesTheGrandmaster) {
  initAndStart();
  // The 125 records offered: offsets 64 to 4032.
  for (std::uint32_t offset = 64; offset <= 4032; offset += 32) {
    setWord(0x40000 + offset, 0x80000000);
  }
  GrandmasterEngineRecord gm = grandmaster();
  EXPECT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), -1);
  EXPECT_TRUE(logged("no available client address"));
  EXPECT_TRUE(logged("client address failure"));
  EXPECT_EQ(gm.schedulerOffset, 0u);
  EXPECT_EQ(word(0x30008), 0u);
  // The last record of the area is never offered, even when free.
  setWord(0x40000 + 4032, 0);
  EXPECT_EQ(getAvailableClientAddress(32), 4032);
}

// A register that fails part way: what the operation took is given back, and the next
// programming starts afresh on the same record and entry.
TEST_F(L2ProbeTest, FailureMidProgrammingIsRolledBack) {
  struct Case {
    const char* what;
    unsigned req;
    std::uint32_t address;
    int nth;
    std::uint32_t recordAfter;  // offset the grandmaster keeps
    const char* line;
  };
  const Case cases[] = {
      {"record word 5", kFpgaWriteRequest, 0x40054, 1, 0, "reg write failed on outbound client write"},
      {"scheduler word 1", kFpgaWriteRequest, 0x3000C, 1, 64, "creating new scheduler entry failed"},
      {"scheduler valid bit", kFpgaWriteRequest, 0x30008, 2, 64, "enabling new scheduler entry failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->reset();
    newDriver();
    initAndStart();
    GrandmasterEngineRecord gm = grandmaster();
    {
      FaultPlan plan;
      plan.failNth(c.req, c.address, c.nth).install();
      EXPECT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), -1);
    }
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(gm.clientRamOffset, c.recordAfter);
    EXPECT_EQ(gm.schedulerOffset, 0u);
    EXPECT_EQ(word(0x30008), 0u);
    EXPECT_EQ(ptpengine::detail::schedulerPhaseCount(-3, 1), 0);
    EXPECT_EQ(word(0x40040) & 0x80000000, c.recordAfter != 0 ? 0x80000000u : 0u);
    ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
    EXPECT_EQ(gm.clientRamOffset, 64u);
    EXPECT_EQ(gm.schedulerOffset, 8u);
    EXPECT_EQ(word(0x30008), 0x800001FDu);
  }
}

TEST_F(L2ProbeTest, ReprogrammingFollowsIntervalAndMac) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);

  // The same interval: one read of the entry, nothing written.
  std::uint64_t before = writes();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  EXPECT_EQ(writes(), before);

  // A new interval moves the entry to that interval's phase slots.
  gm.logDelayRespInterval = -2;
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  EXPECT_EQ(word(0x30008), 0x800001FEu);
  EXPECT_EQ(ptpengine::detail::schedulerPhaseCount(-3, 1), 0);
  EXPECT_EQ(ptpengine::detail::schedulerPhaseCount(-2, 1), 1);

  // A forced MAC update rewrites the address and keeps the record valid.
  gm.mac = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 1), 0);
  EXPECT_EQ(words(0x40040, 4), (std::vector<std::uint32_t>{0x80000000, 0, 0x0C0D0A0B, 0x00000E0F}));
}

TEST_F(L2ProbeTest, CancelAndRemoveLetGoOfEntryAndRecord) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);

  ASSERT_EQ(packetEngineClientMsgCancel(*control_, *build_, gm, kMsgDelayReq), 0);
  EXPECT_EQ(gm.schedulerOffset, 0u);
  EXPECT_EQ(word(0x30008) & 0x80000000, 0u);
  EXPECT_EQ(word(0x40040) & 0x80000000, 0x80000000u);
  EXPECT_EQ(ptpengine::detail::schedulerPhaseCount(-3, 1), 0);

  // Programmed again on its record: the Delay_Req control word is set afresh, the entry reused.
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  EXPECT_EQ(gm.clientRamOffset, 64u);
  EXPECT_EQ(gm.schedulerOffset, 8u);

  ASSERT_EQ(packetEngineClientRemove(*control_, *build_, gm), 0);
  EXPECT_EQ(gm.clientRamOffset, 0u);
  EXPECT_EQ(gm.schedulerOffset, 0u);
  EXPECT_EQ(word(0x40040) & 0x80000000, 0u);
  EXPECT_EQ(word(0x30008) & 0x80000000, 0u);

  // A grandmaster without offsets: nothing to do, nothing written.
  const std::uint64_t before = writes();
  EXPECT_EQ(packetEngineClientRemove(*control_, *build_, gm), 0);
  EXPECT_EQ(writes(), before);
}

// ---- Hash chains of the IPv4 builds ----------------------------------------------------------

class L2ProbeHashTest : public L2ProbeTest {
 protected:
  // Two addresses under one hash.
  void SetUp() override {
    L2ProbeTest::SetUp();
    initAndStart();
    a_ = 0xC0000201;  // 192.0.2.1
    b_ = a_ + 1;
    while (calcHashIpv4(b_) != calcHashIpv4(a_)) {
      ++b_;
    }
    hash_ = calcHashIpv4(a_);
  }

  // Writes and links a record of `address` at `offset` pointing to client record `client`.
  void add(std::uint32_t address, std::uint32_t offset, std::uint32_t client) {
    GrandmasterEngineRecord gm = grandmaster();
    gm.ipv4Address = address;
    ASSERT_EQ(build_->programHashRecord(gm, offset, client), 0);
    ASSERT_EQ(ptpengine::updateHashRecordValidBit(offset, 1), 0);
  }

  std::uint32_t entry() const { return word(0x62000 + 4u * hash_); }
  std::uint32_t record(std::uint32_t offset, std::uint32_t w) const { return word(0x68000 + offset + 4 * w); }

  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;
  std::uint16_t hash_ = 0;
};

TEST_F(L2ProbeHashTest, RecordHoldsItsAllowanceClientAndReversedAddress) {
  add(a_, 32, 64);
  EXPECT_EQ(record(32, 0), 0x80C00A00u);  // valid, 0xC0, 10 Delay_Req a second at interval -3
  EXPECT_EQ(record(32, 1), 16u);
  EXPECT_EQ(record(32, 2), 0x010200C0u);
  EXPECT_EQ(entry(), 0x8000u | 8);
}

TEST_F(L2ProbeHashTest, RemovingTheHeadPromotesItsLink) {
  add(a_, 32, 64);
  add(b_, 64, 96);
  EXPECT_EQ(record(32, 1), (16u << 16) | 16);
  ASSERT_EQ(build_->removeHashRecordEntry(a_, 32), 0);
  EXPECT_EQ(entry(), 0x8000u | 16);
  EXPECT_EQ(record(32, 1), 0u);
  EXPECT_EQ(record(64, 0) & 0x80000000, 0x80000000u);
}

TEST_F(L2ProbeHashTest, RemovingTheLinkKeepsTheHead) {
  add(a_, 32, 64);
  add(b_, 64, 96);
  ASSERT_EQ(build_->removeHashRecordEntry(b_, 64), 0);
  EXPECT_EQ(entry(), 0x8000u | 8);
  EXPECT_EQ(record(32, 1), 16u);  // link 0, its client kept
  EXPECT_EQ(record(32, 0) & 0x80000000, 0x80000000u);
  EXPECT_EQ(record(64, 0) & 0x80000000, 0u);
}

TEST_F(L2ProbeHashTest, CollisionLinksBehindTheLastOfThree) {
  add(a_, 32, 64);
  add(b_, 64, 96);
  add(b_, 96, 128);
  ASSERT_EQ(resolveHashCollision(hash_, 128), 0);
  EXPECT_EQ(record(96, 1) >> 16, 32u);
  EXPECT_EQ(record(64, 1) >> 16, 24u);
}

TEST_F(L2ProbeHashTest, RecordBeyondTheFirst512CannotHeadAChain) {
  const std::uint64_t before = writes();
  EXPECT_EQ(addTableIndexEntry(hash_, 512 * 32, 1), -1);
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(addTableIndexEntry(hash_, 511 * 32, 1), 0);
  EXPECT_EQ(entry(), 0x8000u | (511 * 8));
}

}  // namespace
}  // namespace probeengine::test
