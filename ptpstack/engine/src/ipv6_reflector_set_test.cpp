/*
 * Checks the reflector layout by running the build against a modelled FPGA and comparing the RAM
 * words it leaves with literal values. The fixture feeds the engine a fake daemon and chosen
 * sources; a test picks VLAN mode, intervals and step mode with wire, brings the engine up with
 * init, and then calls one loader or the whole start. Many tests first fill the target RAM with a
 * pattern, which exposes words that were not written as well as words that should have been left
 * alone. Failure tests inject write errors at single addresses and check the return value and the
 * logged message.
 */
#include "ptpengine/ipv6_reflector_set.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/control.h"
#include "ptpengine/hash.h"
#include "ptpengine/reflector_layout.h"
#include "ptpengine/templates.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpengine::test {
namespace {

// ---- Rates ---------------------------------------------------------------------------------

TEST(ReflectorRates, ConvertRateFilter) {
  // On success the mask is 2^(announce - syncDelay) - 1: -3 and -7 are 4 apart and give 15, 0 and
  // -7 give 127. The failing rows step just outside the accepted ranges, -3 to 0 for Announce and
  // -7 to -4 for Sync-Delay, and one uses a Sync-Delay of 0.
  const struct {
    std::int8_t announce;
    std::int8_t syncDelay;
    std::int32_t result;
    std::uint16_t mask;  // written on success
  } cases[] = {
      {-3, -7, 0, 15}, {0, -4, 0, 15},  {-3, -4, 0, 1},  {0, -7, 0, 127}, {-2, -7, 0, 31}, {-1, -6, 0, 31},
      {1, -7, -1, 0},  {-4, -7, -1, 0}, {-3, -3, -1, 0}, {-3, -8, -1, 0}, {-3, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "a " << int(c.announce) << " s " << int(c.syncDelay));
    // A value no row expects, so a write on the failure path would show.
    std::uint16_t mask = 0xBEEF;
    EXPECT_EQ(convertRateFilter(c.announce, c.syncDelay, &mask), c.result);
    EXPECT_EQ(mask, c.result == 0 ? c.mask : 0xBEEF) << "nothing is written on failure";
  }
}

TEST(ReflectorRates, SetOffsets) {
  // The reflector entries have no common distance from the normal ones, so the offsets are pinned
  // one by one.
  EXPECT_EQ(protocolEntryOffset(kMsgAnnounce, kNormalSet), 768u);
  EXPECT_EQ(protocolEntryOffset(kMsgAnnounce, kReflectorSet), 1728u);
  EXPECT_EQ(protocolEntryOffset(kMsgSync, kReflectorSet), 1024u);
  EXPECT_EQ(protocolEntryOffset(kMsgDelayResp, kReflectorSet), 1600u);
  // These bits end up in the low half of a template's first word. Reflector Delay_Resp, for
  // instance, has 0x6400 here and 0xE660 in the TemplateSets test, with 0x8260 coming from the
  // other fields.
  EXPECT_EQ(templateTypeBits(kMsgDelayResp, kReflectorSet), 0x6400);
  EXPECT_EQ(templateTypeBits(kMsgAnnounce, kReflectorSet), 0x6C00);
  EXPECT_EQ(templateTypeBits(kMsgSync, kReflectorSet), 0x4000);
  EXPECT_EQ(templateTypeBits(kMsgFollowUp, kReflectorSet), 0x6000);
  EXPECT_EQ(templateTypeBits(kMsgSync, kNormalSet), 0x0400);
}

// ---- The engine ------------------------------------------------------------------------------

class ReflectorSetTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // 24 is 0x18, which makes the domain easy to spot as 0x1800 in word 3 of the expected filters.
    api_.domain = 24;
    api_.ifaces[0].configured = true;
    inet_pton(AF_INET6, "2001:db8::1", api_.ifaces[0].ipv6.data());
    api_.ifaces[0].vlanId = 100;
    api_.ifaces[0].vlanPriority = 5;
    // The two interfaces differ in address, VLAN and priority, so a template built from the wrong
    // one fails the comparison. Interface 1 is the PTP interface in these tests.
    api_.ifaces[1].configured = true;
    inet_pton(AF_INET6, "2001:db8::7", api_.ifaces[1].ipv6.data());
    api_.ifaces[1].vlanId = 7;
    api_.ifaces[1].vlanPriority = 3;
    // A default for tests that do not call wire themselves: untagged, two-step, 8 requests per
    // Announce.
    wire(0, {-3, -6});
  }
  // Replaces the whole set of engine sources. The mode, interval and step values are captured by
  // copy and outlive the call, while the domain is read from api_ each time it is asked for. The
  // three empty value sources are filled in by the test that needs real template contents.
  void wire(std::uint8_t vlan, ReflectorIntervals intervals, std::uint8_t twoStep = 1) {
    useSources({
        .vlanMode = [vlan] { return vlan; },
        .addressingMode = [] { return kAddressingUnicast; },
        .domain = [this](std::uint8_t* out) { *out = api_.domain; },
        .macAddress = [](std::array<std::uint8_t, 6>& mac) { mac = {0x00, 0x1B, 0x19, 0x00, 0x00, 0x01}; },
        .hopLimit = [] { return std::uint8_t{64}; },
        .twoStep = [twoStep] { return twoStep; },
        .clockValues = {},
        .daemonValues = {},
        .interfaceValues = {},
        .reflectorIntervals = [intervals] { return intervals; },
    });
  }
  void init() {
    // A failed ASSERT here leaves only init, not the calling test, which then carries on and
    // reports further failures.
    ASSERT_EQ(packetEngineInit(0, 0, ipv6ReflectorSetBuild()), 0);
    // Counts and errors from the start-up are dropped, so a test sees only what it caused itself.
    model_->reset_counts();
    clearErrors();
  }
  std::vector<std::uint32_t> words(std::uint32_t address, std::uint32_t count) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      out.push_back(word(address + 4 * i));
    }
    return out;
  }
  // Called after init, because init may write to the same RAM. The count is in words: 256 of them
  // cover 1024 bytes, more than the six filter slots of 128 bytes each.
  void fill(std::uint32_t address, std::uint32_t count, std::uint32_t value) {
    for (std::uint32_t i = 0; i < count; ++i) {
      setWord(address + 4 * i, value);
    }
  }
  // Client n: address 2001:db8::n, MAC 00:11:22:33:44:55.
  static PacketEngineClient client(unsigned n) {
    PacketEngineClient c;
    // The number is printed in decimal while IPv6 groups are read as hex, so client(0x10) gets
    // 2001:db8::16. Clients 0x10 and 0x11 still differ, which is what the tests rely on.
    const std::string address = "2001:db8::" + std::to_string(n);
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), c.address.data()), 1);
    c.macAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    c.ifIndex = 1;
    // Shows up in the client record as the low byte of the Announce control word: -2 is 0xFE,
    // giving 0x05FE.
    c.logAnnounceInterval = -2;
    c.logSyncInterval = -6;
    c.logDelayRespInterval = -6;
    return c;
  }

  // Declared before scoped_, which refers to it: members are built in this order and destroyed in
  // reverse, so the fake outlives its registration.
  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
};

// The field-descriptor header, the second header and the reserved record, over words that held
// something else before.
TEST_F(ReflectorSetTest, ClientRamHeaders) {
  // Each word holds two descriptors, the earlier one in the low half: 0x0300 and 0x0301 make
  // 0x03010300. With a tag the MAC descriptors stay, while 0x0313 becomes 0x0315 and 0x642F
  // becomes 0x6431.
  const struct {
    std::uint8_t vlan;
    std::vector<std::uint32_t> header;
  } cases[] = {
      {0, {0x03010300, 0x03130302, 0x03150314, 0x03170316, 0x03190318, 0x642F031A}},
      {1, {0x03010300, 0x03150302, 0x03170316, 0x03190318, 0x031B031A, 0x6431031C}},
  };
  init();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan));
    // 32 words reach past the reserved record, which ends at byte 96, so each zero expected below
    // must really have been written.
    fill(kClientRam, 32, 0xFFFFFFFF);
    ASSERT_EQ(ipv6ReflectorSetBuild().programClientHeader(c.vlan), 0);
    EXPECT_EQ(words(kClientRam, 6), c.header);
    EXPECT_EQ(words(kClientRam + 24, 6), (std::vector<std::uint32_t>{0x00007C00, 0, 0, 0, 0, 0}));
    // The top bit of word 0 is the same one a programmed client record carries, so the reserved
    // slot looks occupied.
    EXPECT_EQ(words(kClientRam + 64, 8), (std::vector<std::uint32_t>{0x80000000, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(ReflectorSetTest, HeaderWriteFailures) {
  init();
  // One address inside the second header and one inside the reserved record. The two areas are
  // written by different functions, so each failure logs its own message.
  for (std::uint32_t address : {kClientRam + 24 + 8, kClientRam + 64 + 4}) {
    SCOPED_TRACE(address);
    FaultPlan plan;
    plan.failAll(kFpgaWriteRequest, address).install();
    clearErrors();
    EXPECT_EQ(ipv6ReflectorSetBuild().programClientHeader(0), -1);
    EXPECT_TRUE(logged(address < kClientRam + 64 ? "reg write failed on programming client header"
                                                 : "reg write failed on outbound client write"));
  }
}

// Records from +128 (never the reserved slot at +64), the MAC always carried, reflector hash
// records.
TEST_F(ReflectorSetTest, RecordsAndHashRecords) {
  init();
  // Writes the reserved record at +64 that the last check of this test reads back.
  ASSERT_EQ(ipv6ReflectorSetBuild().programClientHeader(0), 0);
  PacketEngineClient first = client(0x10);
  // A hybrid client is the case that tells this build apart, since its record has to carry the MAC
  // like any other.
  first.hybrid = 1;
  ASSERT_EQ(programClient(first, kMsgAnnounce, 0), 0);
  // programClient reports the slot it chose through the client structure: 128 for the first, and
  // 160 for the next, one 32-byte record further on.
  EXPECT_EQ(first.clientRamOffset, 128u);
  const std::vector<std::uint32_t> record = words(kClientRam + 128, 8);
  EXPECT_EQ(record[0], 0x80000000u);
  // The bytes 00 11 22 33 form half-words 0x0011 and 0x2233, with the first in the low half.
  EXPECT_EQ(record[2], 0x22330011u) << "MAC bytes 0-3, also for a hybrid client";
  EXPECT_EQ(record[3] & 0xFFFF, 0x4455u);
  EXPECT_EQ(record[3] >> 16, 0x2001u) << "the address from item 7";
  EXPECT_EQ(record[7] >> 16, 0x05FEu) << "Announce control word";

  PacketEngineClient second = client(0x11);
  ASSERT_EQ(programClient(second, kMsgDelayResp, 0), 0);
  EXPECT_EQ(second.clientRamOffset, 160u);
  ASSERT_NE(second.hashRecordOffset, 0u);
  EXPECT_EQ(word(kHashRecords + second.hashRecordOffset), 0x80804A00u) << "valid, reflector bits, allowance 74";
  // The link is stored in words rather than bytes, so offset 160 is stored as 40.
  EXPECT_EQ(word(kHashRecords + second.hashRecordOffset + 4) & kHashClientLinkMask, 160u / 4);
  EXPECT_EQ(word(kClientRam + 64), 0x80000000u) << "the reserved record is never handed out";
}

TEST_F(ReflectorSetTest, LastRecordEndsAtTheEndOfTheClientRam) {
  // The area is 0xA000 or 40960 bytes. Less the 128 bytes before the first record, that leaves
  // room for 1276 records of 32 bytes with nothing over, so a change to the start, the record size
  // or the slot count has to keep this balance.
  EXPECT_EQ(kReflectorRecordsStart + ipv6refl::kClientRamSlots * kReflectorRecordBytes, 0x4A000u - 0x40000u);
}

// The six filters word for word (words not listed are 0).
TEST_F(ReflectorSetTest, GoldenFilters) {
  using Words = std::map<std::uint32_t, std::uint32_t>;
  // Words 16 to 26 of a filter hold the extracted half-word numbers, each in the upper half of its
  // word. The shift of 2 turns the untagged list into the tagged one.
  auto extracts = [](std::uint8_t shift) {
    Words w;
    const std::uint8_t plain[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E};
    for (std::uint32_t i = 0; i < 11; ++i) {
      w[16 + i] = std::uint32_t(plain[i] + shift) << 16;
    }
    return w;
  };
  // Entries in more replace those already in base; base is passed by value, so plain and tagged
  // stay unchanged for the next filter.
  auto with = [](Words base, const Words& more) {
    for (const auto& [k, v] : more) {
      base[k] = v;
    }
    return base;
  };
  struct Filter {
    std::uint32_t offset;
    Words words;
  };
  const Words plain = extracts(0);
  const Words tagged = extracts(2);
  // Domain 24, a two-step clock, Announce -3 and Sync-Delay -6: rate mask 7, keep-alive 2046.
  const struct {
    // Word 3 carries domain 0x18, word 4 the mask 7 or the keep-alive value 0x7FE, and word 15 the
    // two-step bit. The blockers have neither domain nor extracts, and their word 0 is absent,
    // which means 0: they are loaded switched off.
    std::uint8_t vlan;
    std::vector<Filter> filters;
  } cases[] = {
      {0,
       {{0, with(plain, {{0, 0x80000010}, {1, 0x0F1C013F}, {2, 0x051F0102}, {3, 0xCC211800}})},
        {128, with(plain, {{0, 0x90000010},
                           {1, 0x0F1C013F},
                           {2, 0x051F0102},
                           {3, 0x0C211800},
                           {4, 0xB0AE0007},
                           {14, 0x81408100},
                           {15, 0x81C08180}})},
        {256, with(plain, {{0, 0x90000010},
                           {1, 0x0F1C013F},
                           {2, 0x051F0102},
                           {3, 0x0C211800},
                           {4, 0x90AE07FE},
                           {14, 0x00008100},
                           {15, 0x81C08180}})},
        {384,
         with(
             plain,
             {{0, 0x90000010}, {1, 0x0F1C013F}, {2, 0x051F0102}, {3, 0xBC211800}, {14, 0x00008100}, {15, 0x81C08180}})},
        {512, {{1, 0x0F0686DD}, {2, 0xAC0A1100}}},
        {640, {{1, 0x0F068100}, {2, 0x0F0886DD}, {3, 0xAC0C1100}}}}},
      {1,
       {{0, with(tagged, {{0, 0x80000010}, {1, 0x0F1E013F}, {2, 0x05210102}, {3, 0xCC231800}})},
        {128, with(tagged, {{0, 0x90000010},
                            {1, 0x0F1E013F},
                            {2, 0x05210102},
                            {3, 0x0C231800},
                            {4, 0xB0B00007},
                            {14, 0x81408100},
                            {15, 0x81C08180}})},
        {256, with(tagged, {{0, 0x90000010},
                            {1, 0x0F1E013F},
                            {2, 0x05210102},
                            {3, 0x0C231800},
                            {4, 0x90B007FE},
                            {14, 0x00008100},
                            {15, 0x81C08180}})},
        {384,
         with(
             tagged,
             {{0, 0x90000010}, {1, 0x0F1E013F}, {2, 0x05210102}, {3, 0xBC231800}, {14, 0x00008100}, {15, 0x81C08180}})},
        {512, {{1, 0x0F0686DD}, {2, 0xAC0A1100}}},
        {640, {{1, 0x0F068100}, {2, 0x0F0886DD}, {3, 0xAC0C1100}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan));
    wire(c.vlan, {-3, -6});
    init();
    // All ones, so that a word expected to be 0 passes only if the loader wrote it.
    fill(kFilters, 256, 0xFFFFFFFF);
    ASSERT_EQ(ipv6refl::loadFilters(), 0);
    for (const Filter& f : c.filters) {
      for (std::uint32_t w = 0; w < 32; ++w) {
        // A word missing from the map is still compared, against 0; all 32 words of each slot are
        // checked.
        const auto it = f.words.find(w);
        EXPECT_EQ(word(kFilters + f.offset + 4 * w), it == f.words.end() ? 0u : it->second)
            << "filter +" << f.offset << " word " << w;
      }
    }
  }
}

TEST_F(ReflectorSetTest, OneStepClockLeavesTheMatchWord) {
  // The last argument selects a one-step clock. Intervals 0 and -4 are 4 apart, so the mask is 15.
  wire(0, {0, -4}, 0);
  init();
  ASSERT_EQ(ipv6refl::loadFilters(), 0);
  EXPECT_EQ(word(kFilters + 128 + 4 * 4), 0xB0AE000Fu) << "16 Sync-Delay answers per Announce";
  EXPECT_EQ(word(kFilters + 256 + 4 * 4), 0x90AE01FEu) << "keep-alive value 510";
  // The three reflector filters keep word 15 as it is in the tables, without the top bit.
  for (std::uint32_t offset : {128u, 256u, 384u}) {
    EXPECT_EQ(word(kFilters + offset + 4 * 15), 0x01C08180u) << offset;
  }
}

// An interval outside its range writes no filter at all, and the reflector Announce entry fails.
TEST_F(ReflectorSetTest, IntervalOutOfRangeWritesNothing) {
  // The first pair breaks the Announce range, the second the Sync-Delay range; the other value is
  // valid each time.
  for (ReflectorIntervals bad : {ReflectorIntervals{1, -7}, ReflectorIntervals{-3, -3}}) {
    SCOPED_TRACE(testing::Message() << int(bad.announce) << " " << int(bad.syncDelay));
    wire(0, bad);
    init();
    // Filled after init, so a pattern that survives proves the failing call wrote nothing there.
    fill(kFilters, 256, 0x5A5A5A5A);
    fill(kProtocol + 1728, 16, 0x5A5A5A5A);
    EXPECT_EQ(ipv6refl::loadFilters(), -1);
    EXPECT_TRUE(logged("PTP: Convert rate filter failed"));
    EXPECT_EQ(words(kFilters, 256), std::vector<std::uint32_t>(256, 0x5A5A5A5A));
    EXPECT_EQ(ipv6refl::protocolAddEntry(kMsgAnnounce, kReflectorSet), -1);
    EXPECT_EQ(words(kProtocol + 1728, 16), std::vector<std::uint32_t>(16, 0x5A5A5A5A));
    // Fails although the normal entries can be written, because the reflector Announce entry needs
    // a valid rate code.
    EXPECT_EQ(ipv6refl::loadProtocolRam(), -1);
    EXPECT_TRUE(logged("loading protocol ram failed"));
  }
}

// Filters are written in the order +0, +128, +256, +384, +512, +640; the first failure ends it.
TEST_F(ReflectorSetTest, FilterWriteFailureStopsTheLoad) {
  const struct {
    std::uint32_t offset;
    const char* message;
  } cases[] = {
      {0, "PTP: loading filter failed"},
      {128, "PTP: loading sequence id reflector filter failed"},
      {256, "PTP: loading keep-alive reflector filter failed"},
      {384, "PTP: loading reflector filter failed"},
      {512, "PTP: loading UDP blocker filter failed"},
      {640, "PTP: loading UDP vlan blocker filter failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    init();
    fill(kFilters, 256, 0x5A5A5A5A);
    FaultPlan plan;
    // Fails the third word of the slot, so the error strikes in the middle of a filter rather than
    // at its start.
    plan.failAll(kFpgaWriteRequest, kFilters + c.offset + 8).install();
    EXPECT_EQ(ipv6refl::loadFilters(), -1);
    EXPECT_TRUE(logged(c.message));
    // Slots are 128 bytes apart, so this is the first word of the next one. For the last filter it
    // is +768, behind the slots but still inside the filled area.
    EXPECT_EQ(word(kFilters + c.offset + 128), 0x5A5A5A5Au) << "the next filter is not written";
  }
}

TEST_F(ReflectorSetTest, UdpBlockers) {
  init();
  ASSERT_EQ(ipv6refl::loadFilters(), 0);
  ASSERT_EQ(setUdpBlockers(1), 0);
  // Switching a blocker on sets only the top bit of word 0; loading left that word at 0, and
  // switching off restores it.
  EXPECT_EQ(word(kFilters + 512), 0x80000000u);
  EXPECT_EQ(word(kFilters + 640), 0x80000000u);
  EXPECT_EQ(word(kFilters + 384), 0x90000010u) << "the reflector filter is no blocker";
  ASSERT_EQ(setUdpBlockers(0), 0);
  EXPECT_EQ(word(kFilters + 512), 0u);
  EXPECT_EQ(word(kFilters + 640), 0u);
}

// The rate code of the reflector Announce entry, and the whole entry as written.
TEST_F(ReflectorSetTest, ReflectorAnnounceEntry) {
  // The code is the distance between the two intervals in bits 4 and up of the item: -3 and -4
  // give 1 (0xDC1A), 0 and -7 give 7 (0xDC7A). Equal distances share a code, as the first two rows
  // show.
  const struct {
    ReflectorIntervals intervals;
    std::uint16_t item11;
  } cases[] = {
      {{-3, -7}, 0xDC4A}, {{0, -4}, 0xDC4A}, {{-3, -4}, 0xDC1A}, {{0, -7}, 0xDC7A}, {{-1, -6}, 0xDC5A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.intervals.announce) << " " << int(c.intervals.syncDelay));
    wire(0, c.intervals);
    init();
    ASSERT_EQ(ipv6refl::loadProtocolRam(), 0);
    // Two items share a word, so item 11 is the upper half of word 5.
    EXPECT_EQ(word(kProtocol + 1728 + 4 * 5) >> 16, c.item11);
  }
  wire(0, {-3, -7});
  init();
  ASSERT_EQ(ipv6refl::loadProtocolRam(), 0);
  std::vector<std::uint32_t> entry = {0x9F019B00, 0xA713A302, 0xA715A714, 0xA717A716, 0xA719A718,
                                      0xDC4AA71A, 0xC8006F2E, 0x07310330, 0x0F330B32, 0xFFFF1334};
  // The 19 items fill nine words and the low half of the tenth; the rest of the 16-word entry is
  // expected as 0xFFFF items.
  entry.resize(16, 0xFFFFFFFF);
  EXPECT_EQ(words(kProtocol + 1728, 16), entry);
  EXPECT_EQ(word(kProtocol + 768), 0xC8003FAEu) << "the normal Announce entry stays the grandmaster's";
}

// The other reflector entries, tagged: the sender's MAC and address, then the normal items.
TEST_F(ReflectorSetTest, ReflectorEntriesTagged) {
  wire(1, {-3, -7});
  init();
  ASSERT_EQ(ipv6refl::loadProtocolRam(), 0);
  // Sync, Follow_Up and Delay_Resp in that order. The eleven address items take up the first five
  // words and the low half of the sixth, so the rows differ only from there on. Comparing 16 items
  // covers that boundary.
  const struct {
    std::uint32_t offset;
    std::vector<std::uint32_t> first;
  } cases[] = {
      {1024, {0x9F019B00, 0xA715A302, 0xA717A716, 0xA719A718, 0xA71BA71A, 0x6F30A71C, 0x0332C800, 0x0B340733}},
      {1536, {0x9F019B00, 0xA715A302, 0xA717A716, 0xA719A718, 0xA71BA71A, 0x6F30A71C, 0x1B331732, 0x23351F34}},
      {1600, {0x9F019B00, 0xA715A302, 0xA717A716, 0xA719A718, 0xA71BA71A, 0x4623A71C, 0x4F264B25, 0x57285327}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(words(kProtocol + c.offset, static_cast<std::uint32_t>(c.first.size())), c.first) << c.offset;
  }
}

// Both template sets from one image: the reflector set 0x400 above with its type bits, the PTP
// interface's address and VLAN, the reflector Announce interval.
TEST_F(ReflectorSetTest, TemplateSets) {
  // The reflector values are the normal ones with the type bits exchanged: Sync goes from 0x8660
  // to 0xC260, which is 0x0400 replaced by 0x4000.
  const struct {
    const char* name;
    std::uint32_t slot;
    std::uint32_t frameLength;  // untagged
    std::uint16_t normal;
    std::uint16_t reflector;
  } messages[] = {
      {"Delay_Resp", 0, 118, 0xAA60, 0xE660},
      {"Announce", 256, 128, 0xB260, 0xEE60},
      {"Sync", 512, 108, 0x8660, 0xC260},
      {"Follow_Up", 768, 108, 0xA660, 0xE260},
  };
  std::array<std::uint8_t, 16> ptpAddress{};
  inet_pton(AF_INET6, "2001:db8::7", ptpAddress.data());
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(vlan));
    wire(vlan, {-3, -7});
    // Takes the sources wire has just set and adds the stack's own interface and daemon values,
    // without which the templates would lack the fake daemon's address and VLAN. It has to run
    // before init.
    useSources([&] {
      EngineSources s = driver().sources();
      s.interfaceValues = stackInterfaceValues();
      s.daemonValues = stackDaemonValues();
      return s;
    }());
    init();
    ASSERT_EQ(ipv6ReflectorSetBuild().loadTemplates(engineTemplateValues()), 0);
    for (const auto& m : messages) {
      SCOPED_TRACE(m.name);
      const std::uint32_t frame = m.frameLength + 4u * vlan;
      // Four header words, then the frame and 4 more bytes rounded up to whole words. An untagged
      // Sync of 108 bytes needs 4 + 28 = 32 words.
      const std::uint32_t count = 4 + (frame + 4 + 3) / 4;
      const std::vector<std::uint32_t> normal = words(kPage1 + m.slot, count);
      const std::vector<std::uint32_t> reflector = words(kPage1 + m.slot + 0x400, count);
      // A tagged template has 0x0100 set as well, in both sets.
      EXPECT_EQ(normal[0] & 0xFFFF, m.normal | (vlan != 0 ? 0x0100u : 0u));
      EXPECT_EQ(reflector[0] & 0xFFFF, m.reflector | (vlan != 0 ? 0x0100u : 0u));
      // Word 0 is left out because its low half holds the type bits that differ; its upper half is
      // compared separately below.
      EXPECT_EQ(std::vector<std::uint32_t>(normal.begin() + 1, normal.end()),
                std::vector<std::uint32_t>(reflector.begin() + 1, reflector.end()))
          << "the same frame and checksum";
      EXPECT_EQ(normal[0] >> 16, reflector[0] >> 16);
      // Frame bytes, high byte of each half-word first.
      std::vector<std::uint8_t> bytes;
      for (std::uint32_t i = 4; i < count; ++i) {
        for (std::uint16_t unit : {std::uint16_t(normal[i]), std::uint16_t(normal[i] >> 16)}) {
          bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
          bytes.push_back(static_cast<std::uint8_t>(unit));
        }
      }
      // The IPv6 source address starts 8 bytes into the header, which follows the 14-byte Ethernet
      // header; a tag moves it from 22 to 26.
      const std::size_t source = 22 + 4u * vlan;
      EXPECT_TRUE(std::equal(ptpAddress.begin(), ptpAddress.end(), bytes.begin() + static_cast<long>(source)))
          << "the PTP interface's address";
      if (vlan != 0) {
        // The tag control field: priority 3 in the top three bits and VLAN 7 below give 0x6007.
        EXPECT_EQ((bytes[14] << 8) | bytes[15], (3 << 13) | 7) << "the PTP interface's VLAN";
      }
      if (std::string(m.name) == "Announce") {
        // The last byte of the PTP header, logMessageInterval: 62 bytes of Ethernet, IPv6 and UDP
        // headers plus 33. The configured -3 is 0xFD.
        EXPECT_EQ(bytes[95 + 4u * vlan], 0xFD) << "the reflector Announce interval";
      }
      // loadTemplates writes to page 1 here, so the matching reflector slot in page 0 must still
      // be empty.
      EXPECT_EQ(word(kPage0 + m.slot + 0x400), 0u) << "the active page is left alone";
    }
  }
}

// The whole start with the build: init and start succeed, the driver's own steps included.
TEST_F(ReflectorSetTest, EngineStarts) {
  wire(1, {-3, -7});
  init();
  // Start has to run the build's own loaders for the checks below to hold; they sample one word
  // each from the descriptors, the second header, the sequence-id filter and the reflector
  // Announce entry.
  ASSERT_EQ(packetEngineStart(1, 1, 0, 0), 0) << testing::PrintToString(errors());
  EXPECT_EQ(word(kClientRam + 20), 0x6431031Cu);
  EXPECT_EQ(word(kClientRam + 24), 0x00007C00u);
  // Intervals -3 and -7 give mask 15, on the tagged form of word 4.
  EXPECT_EQ(word(kFilters + 128 + 4 * 4), 0xB0B0000Fu);
  EXPECT_EQ(word(kProtocol + 1728 + 4 * 5) >> 16, 0xDC4Au);
  ASSERT_EQ(packetEngineStop(), 0);
  EXPECT_EQ(word(kFilters + 512), 0x80000000u) << "the stop blocks UDP at the reflector layout's blockers";
}

}  // namespace
}  // namespace ptpengine::test
