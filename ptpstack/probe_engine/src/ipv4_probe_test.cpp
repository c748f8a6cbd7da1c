#include "probeengine/ipv4_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "probe_test_support.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/packing.h"

namespace probeengine::test {
namespace {

// The IPv4 probe of the card of the fixture, at 192.0.2.10, DSCP byte 0xB8, with a grandmaster
// at 192.0.2.1.
class Ipv4ProbeTest : public ptpengine::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    build_ = std::make_unique<Ipv4ProbeBuild>(sources());
    control_ = std::make_unique<EngineControl>(*build_);
  }

  Ipv4ProbeSources sources() {
    return Ipv4ProbeSources{
        .vlanMode = [this] { return vlan_; },
        .macAddress = [] { return kOwnMac; },
        .clockIdentity = [] { return kOwnIdentity; },
        .domainNumber = [this] { return domain_; },
        .dscp = [this] { return dscp_; },
        .ownAddress = [] { return std::string("192.0.2.10"); },
        .multicastMode = [this] { return multicast_; },
        .paddedFrames = [this] { return padded_; },
    };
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
    gm.ipv4Address = 0xC0000201;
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
  bool multicast_ = false;
  bool padded_ = false;
  std::unique_ptr<Ipv4ProbeBuild> build_;
  std::unique_ptr<EngineControl> control_;
};

// The header is the IPv4 grandmaster's but for entries 11 and 15, which place the Delay_Req's
// flagField and control word.
TEST_F(Ipv4ProbeTest, StartedEngineHoldsTheHeaderOfEachVlanMode) {
  const std::vector<std::uint32_t> golden[2] = {
      {0x03010300, 0x00070302, 0x030E030D, 0x0310030F, 0x0A186218, 0x12184A18, 0x0B256325, 0x17254B25},
      {0x03010300, 0x03070302, 0x0310030F, 0x03120311, 0x0A1A621A, 0x121A4A1A, 0x0B276327, 0x17274B27},
  };
  for (std::uint8_t vlan : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(vlan));
    model_->reset();
    newDriver();
    initAndStart(vlan);
    EXPECT_EQ(words(kClientRam, 8), golden[vlan]);
  }
}

// Word 3 carries the domain in bits 8-15 for every domain, and a reload keeps no earlier domain.
TEST_F(Ipv4ProbeTest, FilterProgramPassesTheDelayReqOfTheDomain) {
  struct Case {
    std::uint8_t vlan;
    std::uint8_t domain;
    std::vector<std::uint32_t> head;  // words 0-3
    std::uint32_t firstCapture;       // word 16; words 17-21 follow one half-word each
  };
  const Case cases[] = {
      {0, 0, {0x80000000, 0x0F12013F, 0x05150102, 0xCC170000}, 0x001F0000},
      {0, 2, {0x80000000, 0x0F12013F, 0x05150102, 0xCC170200}, 0x001F0000},
      {0, 24, {0x80000000, 0x0F12013F, 0x05150102, 0xCC171800}, 0x001F0000},
      {1, 3, {0x80000000, 0x0F14013F, 0x05170102, 0xCC190300}, 0x00210000},
      {1, 127, {0x80000000, 0x0F14013F, 0x05170102, 0xCC197F00}, 0x00210000},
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

// A grandmaster at 192.0.2.1 seen from 192.0.2.10: the unicastFlag in the flagFields in unicast
// mode only, the Delay_Req's control word last.
TEST_F(Ipv4ProbeTest, ProgrammedGrandmasterGetsItsFortyByteRecordAndDelayReqEntry) {
  struct Case {
    bool multicast;
    std::uint32_t flagWords;  // words 6 and 7
  };
  for (const Case& c : {Case{false, 0x04000400}, Case{true, 0}}) {
    SCOPED_TRACE(c.multicast ? "multicast" : "unicast");
    model_->reset();
    newDriver();
    multicast_ = c.multicast;
    initAndStart();
    GrandmasterEngineRecord gm = grandmaster();
    ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
    EXPECT_EQ(gm.clientRamOffset, 64u);
    EXPECT_EQ(gm.schedulerOffset, 8u);
    EXPECT_EQ(words(kClientRam + 64, 10),
              (std::vector<std::uint32_t>{0x80000000, 0, 0x00000200, 0x00000100, 0x020AC000, 0x0201C000, c.flagWords,
                                          c.flagWords, 0x00FC0501, 0x017F0400}));
    // Valid, phase slot 1, interval -3; the record's word index.
    EXPECT_EQ(words(kScheduler + 8, 2), (std::vector<std::uint32_t>{0x800001FD, 16}));
  }
}

TEST_F(Ipv4ProbeTest, SecondGrandmasterRecordTakesTheNextFortyBytes) {
  initAndStart();
  GrandmasterEngineRecord first = grandmaster();
  GrandmasterEngineRecord second = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, first, kMsgDelayReq, 0), 0);
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, second, kMsgDelayReq, 0), 0);
  EXPECT_EQ(second.clientRamOffset, 104u);
}

TEST_F(Ipv4ProbeTest, OnlyDelayReqCanBeProgrammed) {
  initAndStart();
  for (std::int32_t type : {kMsgSync, kMsgAnnounce, kMsgDelayResp}) {
    SCOPED_TRACE(type);
    GrandmasterEngineRecord gm = grandmaster();
    EXPECT_EQ(packetEngineClientProgram(*control_, *build_, gm, type, 0), -1);
    EXPECT_EQ(gm.clientRamOffset, 0u);
    EXPECT_EQ(words(kClientRam + 64, 10), std::vector<std::uint32_t>(10, 0));
  }
}

// Programming an existing record rewrites the Delay_Req's flags and control word (and the MAC when
// asked), keeps the scheduler entry while the interval stays and follows a new interval.
TEST_F(Ipv4ProbeTest, ReprogrammingRewritesTheDelayReqFieldsInPlace) {
  initAndStart();
  GrandmasterEngineRecord gm = grandmaster();
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  setWord(kClientRam + 64 + 28, 0);  // the flags of the Follow_Up and the Delay_Req, cleared
  setWord(kClientRam + 64 + 36, 0);
  gm.mac = {0x02, 0x00, 0x00, 0x00, 0x02, 0x00};
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 1), 0);
  EXPECT_EQ(words(kClientRam + 64 + 8, 8),
            (std::vector<std::uint32_t>{0x00000200, 0x00000200, 0x020AC000, 0x0201C000, 0x04000400, 0x04000000,
                                        0x00FC0501, 0x017F0000}));
  EXPECT_EQ(gm.schedulerOffset, 8u);
  gm.logDelayRespInterval = -4;
  ASSERT_EQ(packetEngineClientProgram(*control_, *build_, gm, kMsgDelayReq, 0), 0);
  EXPECT_EQ(gm.schedulerOffset, 8u);
  EXPECT_EQ(word(kScheduler + 8) & 0xFF, 0xFCu);
}

// The Delay_Req image: Ethernet, IPv4 with the DSCP byte, UDP 319 to 319, the PTP header of the
// own port; the addresses, sequenceId, control and originTimestamp are the engine's.
TEST_F(Ipv4ProbeTest, DelayReqTemplateBytesOfEachVlanMode) {
  const std::vector<std::uint8_t> golden[2] = {
      kit::hex_bytes("000000000000 020000000011 0800"
                     "45B8 0048 0000 4000 4011 0000 00000000 00000000"
                     "013F 013F 0034 0000"
                     "0102 002C 0400 0000 0000000000000000 00000000 0200 00FF FE00 0011 0001 0000 0000"
                     "00000000000000000000 00000000"),
      kit::hex_bytes("000000000000 020000000011 8100 0000 0800"
                     "45B8 0048 0000 4000 4011 0000 00000000 00000000"
                     "013F 013F 0034 0000"
                     "0102 002C 0400 0000 0000000000000000 00000000 0200 00FF FE00 0011 0001 0000 0000"
                     "00000000000000000000 00000000"),
  };
  for (std::uint8_t vlan : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(vlan));
    EXPECT_EQ(build_->delayReqTemplate(vlan), golden[vlan]);
  }
}

// Padded frames only in unicast mode with the setting on: the headers state 1514 bytes and the
// metadata asks the engine to fill the frame; the UDP checksum covers the stated UDP length.
TEST_F(Ipv4ProbeTest, DelayReqMetadataAndLengthsByModeAndPadding) {
  struct Case {
    std::uint8_t vlan;
    bool multicast;
    bool padded;
    std::array<std::uint16_t, 8> metadata;
    std::uint16_t totalLength;
    std::uint16_t udpLength;
  };
  const Case cases[] = {
      {0, false, false, {0x8AA0, 0xF6C8, 86, 0, 0, 0, 0, 0}, 72, 52},
      {0, false, true, {0x8AA0, 0xEBA0, 1514, 714, 80, 81, 0, 0}, 1500, 1480},
      {0, true, true, {0x8AA0, 0xF6C8, 86, 0, 0, 0, 0, 0}, 72, 52},
      {0, true, false, {0x8AA0, 0xF6C8, 86, 0, 0, 0, 0, 0}, 72, 52},
      {1, false, false, {0x8BA0, 0xF6C8, 90, 0, 0, 0, 0, 0}, 72, 52},
      {1, false, true, {0x8BA0, 0xEBA8, 1514, 714, 80, 81, 0, 0}, 1496, 1476},
      {1, true, true, {0x8BA0, 0xF6C8, 90, 0, 0, 0, 0, 0}, 72, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vlan) + (c.multicast ? " multicast" : " unicast") + (c.padded ? " padded" : ""));
    multicast_ = c.multicast;
    padded_ = c.padded;
    EXPECT_EQ(build_->delayReqMetadata(c.vlan), c.metadata);
    const std::vector<std::uint8_t> b = build_->delayReqTemplate(c.vlan);
    const std::size_t ip = c.vlan != 0 ? 18 : 14;
    EXPECT_EQ((b[ip + 2] << 8) | b[ip + 3], c.totalLength);
    EXPECT_EQ((b[ip + 24] << 8) | b[ip + 25], c.udpLength);
    EXPECT_EQ(b[ip + 8], 64) << "TTL";
    EXPECT_EQ((b[ip + 10] << 8) | b[ip + 11], 0) << "header checksum";
  }
}

// The template goes into the inactive page behind its metadata; an update carries a new DSCP byte
// into the type-of-service field of the page it switches to.
TEST_F(Ipv4ProbeTest, TemplateUpdateCarriesTheNewDscp) {
  initAndStart();
  const std::uint32_t page1 = 0x18000;
  EXPECT_EQ(words(page1, 4), (std::vector<std::uint32_t>{0xF6C88AA0, 86, 0, 0}));
  EXPECT_EQ(word(page1 + 16 + 12), ptpengine::packUnitPair(0x0800, 0x45B8));
  dscp_ = 0x2E;
  ASSERT_EQ(control_->packetEngineUpdateTemplate(0), 0);
  const std::uint32_t page0 = 0x10000;
  EXPECT_EQ(word(page0 + 16 + 12), ptpengine::packUnitPair(0x0800, 0x452E));
}

}  // namespace
}  // namespace probeengine::test
