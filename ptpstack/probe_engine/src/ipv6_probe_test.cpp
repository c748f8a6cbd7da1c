#include "probeengine/ipv6_probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "probe_test_support.h"
#include "ptpengine/hash.h"
#include "ptpengine/packing.h"

namespace probeengine::test {
namespace {

// The IPv6 probe of the card of the fixture, at 2001:db8::10, DSCP byte 0xB8, with a grandmaster
// at 2001:db8::1.
class Ipv6ProbeTest : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    build_ = std::make_unique<Ipv6ProbeBuild>(Ipv6ProbeSources{
        .vlanMode = [this] { return vlan_; },
        .macAddress = [] { return kOwnMac; },
        .clockIdentity = [] { return kOwnIdentity; },
        .domainNumber = [this] { return domain_; },
        .dscp = [this] { return dscp_; },
        .ownAddress = [] { return std::string("2001:db8::10"); },
    });
    control_ = std::make_unique<EngineControl>(*build_);
  }

  void initAndStart(std::uint8_t vlan = 0) {
    vlan_ = vlan;
    ASSERT_EQ(control_->packetEngineInit(0, 0), 0);
    ASSERT_EQ(control_->packetEngineStart(1, vlan, 0, 0), 0);
    clearErrors();
  }

  static GrandmasterEngineRecord grandmaster() {
    GrandmasterEngineRecord gm;
    gm.mac = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    gm.logAnnounceInterval = 1;
    gm.logSyncInterval = -4;
    gm.logDelayRespInterval = -3;
    gm.ipv6Address = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    return gm;
  }

  std::vector<std::uint32_t> words(std::uint32_t address, std::size_t count) const {
    std::vector<std::uint32_t> w;
    for (std::size_t i = 0; i < count; ++i) {
      w.push_back(word(address + 4 * static_cast<std::uint32_t>(i)));
    }
    return w;
  }

  std::uint8_t vlan_ = 0;
  std::uint8_t domain_ = kDomain;
  std::uint8_t dscp_ = 0xB8;
  std::unique_ptr<Ipv6ProbeBuild> build_;
  std::unique_ptr<EngineControl> control_;
};

// The 28 entries place MAC, tag, both addresses and the flagField and control word of the four
// messages; tagged, everything after the tag control moves by two half-words.
TEST_F(Ipv6ProbeTest, StartedEngineHoldsTheHeaderOfEachVlanMode) {
  const std::vector<std::uint32_t> golden[2] = {
      {0x03010300, 0x00070302, 0x030C030B, 0x030E030D, 0x0310030F, 0x03120311, 0x03140313, 0x03160315, 0x03180317,
       0x031A0319, 0x0A226222, 0x12224A22, 0x0B2F632F, 0x172F4B2F},
      {0x03010300, 0x03070302, 0x030E030D, 0x0310030F, 0x03120311, 0x03140313, 0x03160315, 0x03180317, 0x031A0319,
       0x031C031B, 0x0A246224, 0x12244A24, 0x0B316331, 0x17314B31},
  };
  for (std::uint8_t vlan : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(vlan));
    model_->reset();
    newDriver();
    initAndStart(vlan);
    EXPECT_EQ(words(kClientRam, 14), golden[vlan]);
    EXPECT_EQ(word(kClientRam + 56), 0u) << "the header ends at its 14th word";
  }
}

// The hash keys are the sixteen bytes of the IPv6 source address of an untagged frame.
TEST_F(Ipv6ProbeTest, HashKeysAreTheSourceAddressBytes) {
  initAndStart();
  EXPECT_EQ(words(fpgaMap().hashKeys.start, 17),
            (std::vector<std::uint32_t>{0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22,
                                        0x23, 0x24, 0x8025, 0}));
}

// The filters match the IPv6 frame: UDP destination port at half-word 28, the PTP header at 31,
// the domain at 33 and the captured sourcePortIdentity and sequenceId from 41; a reload keeps
// no earlier domain.
TEST_F(Ipv6ProbeTest, FilterProgramUsesTheIpv6Positions) {
  struct Case {
    std::uint8_t vlan;
    std::uint8_t domain;
    std::vector<std::uint32_t> head;  // words 0-3
    std::uint32_t firstCapture;       // word 16; words 17-21 follow one half-word each
  };
  const Case cases[] = {
      {0, 0, {0x80000000, 0x0F1C013F, 0x051F0102, 0xCC210000}, 0x00290000},
      {0, 2, {0x80000000, 0x0F1C013F, 0x051F0102, 0xCC210200}, 0x00290000},
      {1, 3, {0x80000000, 0x0F1E013F, 0x05210102, 0xCC230300}, 0x002B0000},
      {1, 127, {0x80000000, 0x0F1E013F, 0x05210102, 0xCC237F00}, 0x002B0000},
  };
  domain_ = 0xFF;
  ASSERT_EQ(build_->loadFilters(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vlan) + " domain " + std::to_string(c.domain));
    vlan_ = c.vlan;
    domain_ = c.domain;
    ASSERT_EQ(build_->loadFilters(), 0);
    std::vector<std::uint32_t> expected = c.head;
    expected.resize(16, 0);
    for (std::uint32_t k = 0; k < 6; ++k) {
      expected.push_back(c.firstCapture + (k << 16));
    }
    expected.resize(32, 0);
    EXPECT_EQ(words(kFilters, 32), expected);
  }
}

// A grandmaster at 2001:db8::1 seen from 2001:db8::10: 16 words at offset 64, both addresses in
// address order, the unicastFlag in every flagField, the Delay_Req's control word last.
TEST_F(Ipv6ProbeTest, ProgrammedGrandmasterGetsItsSixtyFourByteRecordAndDelayReqEntry) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  gm.vlanTag = 0x2064;
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  EXPECT_EQ(build_->getClientRecordSize(), 64u);
  EXPECT_EQ(gm.clientRamOffset, 64u);
  EXPECT_EQ(gm.schedulerOffset, 8u);
  EXPECT_EQ(words(kClientRam + 64, 17),
            (std::vector<std::uint32_t>{0x80000000, 0, 0x00000200, 0x20640100, 0x0DB82001, 0, 0, 0x00100000, 0x0DB82001,
                                        0, 0, 0x00010000, 0x04000400, 0x04000400, 0x00FC0501, 0x017F0400, 0}));
  // Valid, phase slot 1, interval -3; the record's word index.
  EXPECT_EQ(words(kScheduler + 8, 2), (std::vector<std::uint32_t>{0x800001FD, 16}));

  GrandmasterEngineRecord second = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, second, kMsgDelayReq, 0), 0);
  EXPECT_EQ(second.clientRamOffset, 128u);
}

TEST_F(Ipv6ProbeTest, OnlyDelayReqCanBeProgrammed) {
  initAndStart();
  for (std::int32_t type : {kMsgSync, kMsgAnnounce, kMsgDelayResp}) {
    SCOPED_TRACE(type);
    GrandmasterEngineRecord gm = grandmaster();
    EXPECT_EQ(packetEngineClientProgram(*control_, *build_, gm, type, 0), -1);
    EXPECT_EQ(gm.clientRamOffset, 0u);
    EXPECT_EQ(words(kClientRam + 64, 16), std::vector<std::uint32_t>(16, 0));
  }
}

// Programming an existing record rewrites the Delay_Req's flags and control word, takes a new MAC
// only when asked, keeps the scheduler entry while the interval stays and follows a new one.
TEST_F(Ipv6ProbeTest, ReprogrammingRewritesTheDelayReqFieldsInPlace) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  setWord(kClientRam + 64 + 13 * 4, 0);  // the flags of the Follow_Up and the Delay_Req, cleared
  setWord(kClientRam + 64 + 15 * 4, 0);  // the control words of the same
  gm.mac = {0x02, 0x00, 0x00, 0x00, 0x02, 0x00};
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  EXPECT_EQ(words(kClientRam + 64 + 8, 2), (std::vector<std::uint32_t>{0x00000200, 0x00000100})) << "MAC kept";
  EXPECT_EQ(words(kClientRam + 64 + 13 * 4, 3), (std::vector<std::uint32_t>{0x04000000, 0x00FC0501, 0x017F0000}));
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 1), 0);
  EXPECT_EQ(words(kClientRam + 64, 4), (std::vector<std::uint32_t>{0x80000000, 0, 0x00000200, 0x00000200}));
  EXPECT_EQ(gm.schedulerOffset, 8u);
  gm.logDelayRespInterval = -4;
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  EXPECT_EQ(gm.schedulerOffset, 8u);
  EXPECT_EQ(word(kScheduler + 8) & 0xFF, 0xFCu);
}

// A failed engine write fails the step with its line; a grandmaster whose record could not be
// written keeps no record, one whose entry could not be written keeps its record for removal.
// The template goes into page 0, the inactive one after the start.
TEST_F(Ipv6ProbeTest, FailedWritesFailTheStepWithTheirLine) {
  struct Case {
    const char* what;
    std::uint32_t address;
    std::function<std::int32_t(GrandmasterEngineRecord&)> step;
    const char* line;
    std::uint32_t recordAfter;
  };
  const auto program = [this](GrandmasterEngineRecord& gm) { return build_->programClient(gm, kMsgDelayReq, 0); };
  const Case cases[] = {
      {"last header word", kClientRam + 52, [this](GrandmasterEngineRecord&) { return build_->programClientHeader(0); },
       "reg write failed on programming client header", 0},
      {"last hash key", fpgaMap().hashKeys.start + 60,
       [this](GrandmasterEngineRecord&) { return build_->loadHashKeys(); }, "hash keys load init error", 0},
      {"record word 15", kClientRam + 64 + 60, program, "reg write failed on outbound client write", 0},
      {"scheduler word 1", kScheduler + 12, program, "creating new scheduler entry failed", 64},
      {"template", 0x10000, [this](GrandmasterEngineRecord&) { return build_->loadTemplates(); },
       "writing delay template to Addr: 0x10000 failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->reset();
    newDriver();
    initAndStart();
    GrandmasterEngineRecord gm = grandmaster();
    {
      ptpengine::test::FaultPlan plan;
      plan.failNth(ptpengine::kFpgaWriteRequest, c.address, 1).install();
      EXPECT_EQ(c.step(gm), -1);
    }
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(gm.clientRamOffset, c.recordAfter);
    EXPECT_EQ(gm.schedulerOffset, 0u);
    EXPECT_EQ(word(kScheduler + 8) & 0x80000000, 0u) << "no valid scheduler entry";
  }
}

// Removal gives the scheduler entry back and leaves the record invalid; the next grandmaster
// takes the same slot.
TEST_F(Ipv6ProbeTest, RemovedGrandmasterFreesItsRecordAndEntry) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  ASSERT_EQ(packetEngineClientRemove(*control_, *build_, gm), 0);
  EXPECT_EQ(gm.clientRamOffset, 0u);
  EXPECT_EQ(gm.schedulerOffset, 0u);
  EXPECT_EQ(word(kClientRam + 64) & 0x80000000, 0u);
  EXPECT_EQ(word(kScheduler + 8) & 0x80000000, 0u);
  GrandmasterEngineRecord next = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, next, kMsgDelayReq, 0), 0);
  EXPECT_EQ(next.clientRamOffset, 64u);
  EXPECT_EQ(next.schedulerOffset, 8u);
}

// The hash record holds the 16 address bytes as four little-endian words and is linked under
// the 16-byte hash of the address.
TEST_F(Ipv6ProbeTest, HashRecordHoldsTheAddressUnderItsHash) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  gm.ipv6Address = {0x20, 0x01, 0x0D, 0xB8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  gm.clientRamOffset = 64;
  ASSERT_EQ(build_->programHashRecord(gm, 32), 0);
  const std::uint32_t records = fpgaMap().hashRecords.start;
  EXPECT_EQ(words(records + 32, 8),
            (std::vector<std::uint32_t>{0x00C00000 | (std::uint32_t{ptpengine::intervalToRateCount(-3)} << 8), 16,
                                        0xB80D0120, 0x44332211, 0x88776655, 0xCCBBAA99, 0, 0}));
  const std::uint16_t hash = ptpengine::calcAddressHash(gm.ipv6Address);
  EXPECT_EQ(word(fpgaMap().hashTable.start + 4 * hash) & 0x9FFF, 0x8000u | 32 / 4);
  gm.hashRecordOffset = 32;
  ASSERT_EQ(build_->removeHashRecordEntry(gm), 0);
  EXPECT_EQ(word(fpgaMap().hashTable.start + 4 * hash) & 0x8000, 0u);
}

// The Delay_Req image: Ethernet, IPv6 with the traffic class from the DSCP byte (0xB8 gives
// 0x6B 0x80), UDP 319 to 319 of 54 bytes, the PTP header of the own port, two trailing octets.
TEST_F(Ipv6ProbeTest, DelayReqTemplateBytesOfEachVlanMode) {
  const std::string ipv6 =
      "6B80 0000 0036 1140"
      "00000000000000000000000000000000 00000000000000000000000000000000"
      "013F 013F 0036 0000"
      "0102 002C 0400 0000 0000000000000000 00000000 0200 00FF FE00 0011 0001 0000 0000"
      "00000000000000000000 0000 00000000";
  const std::vector<std::uint8_t> golden[2] = {
      kit::hex_bytes("000000000000 020000000011 86DD" + ipv6),
      kit::hex_bytes("000000000000 020000000011 8100 0000 86DD" + ipv6),
  };
  for (std::uint8_t vlan : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(vlan));
    EXPECT_EQ(build_->delayReqTemplate(vlan), golden[vlan]);
    // The checksum of the datagram and a pseudo-header of zero addresses, the same tagged or not.
    EXPECT_EQ(build_->delayReqMetadata(vlan),
              (std::array<std::uint16_t, 8>{kIpv6DelayReqMetadata[vlan], 0xF6C4,
                                            static_cast<std::uint16_t>(vlan != 0 ? 112 : 108), 0, 0, 0, 0, 0}));
  }
}

TEST_F(Ipv6ProbeTest, TrafficClassOfTheDscpByte) {
  struct Case {
    std::uint8_t dscp;
    const char* bytes;  // frame bytes 14 and 15
  };
  for (const Case& c : {Case{0xB8, "6B 80"}, Case{0x00, "60 00"}, Case{0x2E, "62 E0"}, Case{0xFF, "6F F0"}}) {
    SCOPED_TRACE(c.bytes);
    dscp_ = c.dscp;
    build_->initDelayReqTemplate();
    const std::vector<std::uint8_t> b = build_->delayReqTemplate(0);
    EXPECT_EQ(kit::hex_text(std::span(b).subspan(14, 2)), c.bytes);
  }
}

// The template goes into the inactive page behind its metadata; an update carries a new DSCP byte
// into the traffic class of the page it switches to.
TEST_F(Ipv6ProbeTest, TemplateUpdateCarriesTheNewDscp) {
  initAndStart();
  const std::uint32_t page1 = 0x18000;
  EXPECT_EQ(words(page1, 4), (std::vector<std::uint32_t>{0xF6C48A60, 108, 0, 0}));
  EXPECT_EQ(word(page1 + 16 + 12), ptpengine::packUnitPair(0x86DD, 0x6B80));
  dscp_ = 0x2E;
  ASSERT_EQ(control_->packetEngineUpdateTemplate(0), 0);
  const std::uint32_t page0 = 0x10000;
  EXPECT_EQ(word(page0 + 16 + 12), ptpengine::packUnitPair(0x86DD, 0x62E0));
  EXPECT_EQ(word(page0 + 16 + 56), ptpengine::packUnitPair(319, 54)) << "destination port, UDP length";
}

}  // namespace
}  // namespace probeengine::test
