/*
 * Runs the engine's filter slots, protocol entries, RAM clearing and unit packing against a
 * register model and compares the words that land there with fixed expected values. A typical case
 * fills an area with junk, wires the VLAN, addressing and domain sources, runs one load and reads
 * the area back, so that both skipped and stray writes show up. Failure cases arm the model to
 * refuse an address or a request, then check the return value, the logged messages in order and
 * how far the writes got. The expected lists at the top and the fixture's helpers are shared
 * between cases.
 */
#include "ptpengine/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include "engine_test_support.h"
#include "ptpengine/hash.h"
#include "ptpengine/packing.h"

namespace ptpengine::test {
namespace {

// Written before a load so that a word the load skipped can be told apart from one it set to 0.
constexpr std::uint32_t kJunk = 0xDEADBEEF;

using Words = std::vector<std::uint32_t>;

// Half-word index lists the Delay_Req filters and Client Lists extract.
const Words kUnicastExtract = {0x21, 0x23, 0x24, 0x25, 0x26, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E};
// The untagged list moved up by 2, since a VLAN tag of four bytes is two half-words: 0x21 becomes
// 0x23 and 0x2E becomes 0x30.
const Words kUnicastExtractVlan = {0x23, 0x25, 0x26, 0x27, 0x28, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30};
const Words kHybridExtract = {0x03, 0x04, 0x05, 0x0D, 0x0E, 0x17, 0x19, 0x1A,
                              0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24};
// Indexes from 0x0D on move up by 2, so 0x0D becomes 0x0F; 0x03 to 0x05 stay because they lie
// ahead of the place where the tag is inserted.
const Words kHybridExtractVlan = {0x03, 0x04, 0x05, 0x0F, 0x10, 0x19, 0x1B, 0x1C,
                                  0x1D, 0x1E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26};

const Words kVlanBlocker = {0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0xAF068100};
const Words kNonVlanBlocker = {0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0xAF0686DD};
// The first word is 0, so a load leaves the UDP blocker slots switched off until setUdpBlockers
// rewrites that word.
const Words kUdpBlocker = {0x00000000, 0x0F0686DD, 0xAC0A1100};
const Words kUdpVlanBlocker = {0x00000000, 0x0F068100, 0x0F0886DD, 0xAC0C1100};
// The first index is the VLAN mode, the second counts slots from 5. The VLAN rows are higher by 2
// in the second byte of their last two words, as in 0x0F1C013F against 0x0F1E013F.
const Words kMcast[2][3] = {
    {{0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1C013F, 0xA51F0002},
     {0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1C0140, 0xA51F0802},
     {0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1C0140, 0xA51F0902}},
    {{0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1E013F, 0xA5210002},
     {0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1E0140, 0xA5210802},
     {0x80000000, 0x0F003333, 0x0F010000, 0x0F020181, 0x0F1E0140, 0xA5210902}},
};

// Expected content of one slot. Either list may be shorter than 16 words; expectSlot takes the
// rest as 0.
struct Slot {
  Words compare;
  Words extract;
};

class FilterTest : public EngineTest {
 protected:
  // The end address is exclusive, matching the areas in the engine map.
  void fill(std::uint32_t start, std::uint32_t end, std::uint32_t value) {
    for (std::uint32_t a = start; a < end; a += 4) {
      setWord(a, value);
    }
  }
  // A slot is 128 bytes: 16 compare words, then 16 extract words from byte 64. Checking all 32
  // over a junk fill proves that a load also clears the part of the slot it has no values for.
  void expectSlot(std::uint32_t slot, const Slot& s) {
    SCOPED_TRACE(slot);
    const std::uint32_t base = kFilters + slot * 128;
    for (std::uint32_t w = 0; w < 16; ++w) {
      EXPECT_EQ(word(base + 4 * w), w < s.compare.size() ? s.compare[w] : 0u) << "compare word " << w;
    }
    for (std::uint32_t w = 0; w < 16; ++w) {
      // An index sits in the upper half of its word, so 0x21 is expected as 0x00210000.
      EXPECT_EQ(word(base + 64 + 4 * w), w < s.extract.size() ? s.extract[w] << 16 : 0u) << "extract word " << w;
    }
  }
  // Looks at the given words alone, so a caller can check the head of an entry and leave its tail
  // open.
  void expectWords(std::uint32_t address, const Words& words) {
    for (std::uint32_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(word(address + 4 * i), words[i]) << std::hex << address << " word " << std::dec << i;
    }
  }
};

// The domain shows up in the second-lowest byte of a compare word: 24 gives 0xEC211800 and 255
// gives 0xEC23FF00. The Client List uses the hybrid extract list for unicast and hybrid addressing
// and the unicast list for multicast, while Delay_Req uses the hybrid list for hybrid addressing
// alone.
TEST_F(FilterTest, SlotsForEachAddressingAndVlanMode) {
  const struct {
    const char* name;
    std::uint8_t vlan;
    std::uint8_t addressing;
    std::uint8_t domain;
    Slot clientList;
    Slot delayReq;
  } cases[] = {
      {"unicast",
       0,
       0,
       24,
       {{0x00000000, 0x0F12013F, 0x05150102, 0x0C171800, 0x93240010}, kHybridExtract},
       {{0x80000010, 0x0F1C013F, 0x051F0102, 0xEC211800}, kUnicastExtract}},
      {"unicast vlan",
       1,
       0,
       255,
       {{0x00000000, 0x0F14013F, 0x05170102, 0x0C19FF00, 0x93260010}, kHybridExtractVlan},
       {{0x80000010, 0x0F1E013F, 0x05210102, 0xEC23FF00}, kUnicastExtractVlan}},
      {"multicast",
       0,
       1,
       0,
       {{0x80000010, 0x0F1C013F, 0x051F0102, 0x0C210000, 0x932E0010}, kUnicastExtract},
       {{0x80000010, 0x0F1C013F, 0x051F0102, 0xEC210000}, kUnicastExtract}},
      {"multicast vlan",
       1,
       1,
       0,
       {{0x80000010, 0x0F1E013F, 0x05210102, 0x0C230000, 0x93300010}, kUnicastExtractVlan},
       {{0x80000010, 0x0F1E013F, 0x05210102, 0xEC230000}, kUnicastExtractVlan}},
      {"hybrid",
       0,
       2,
       127,
       {{0x80000010, 0x0F12013F, 0x05150102, 0x0C177F00, 0x93240010}, kHybridExtract},
       {{0x80000010, 0x0F12013F, 0x05150102, 0xEC177F00}, kHybridExtract}},
      {"hybrid vlan",
       1,
       2,
       4,
       {{0x80000010, 0x0F14013F, 0x05170102, 0x0C190400, 0x93260010}, kHybridExtractVlan},
       {{0x80000010, 0x0F14013F, 0x05170102, 0xEC190400}, kHybridExtractVlan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(kFilters, kFilters + 0x400, kJunk);
    // An earlier load with another domain leaves nothing behind.
    wireSources(c.vlan, c.addressing, 0xA5);
    ASSERT_EQ(loadFilters(), 0);
    wireSources(c.vlan, c.addressing, c.domain);
    ASSERT_EQ(loadFilters(), 0);
    // Slot 0 stops the frames of the opposite mode, so VLAN mode expects the non-VLAN blocker and
    // the other way round.
    expectSlot(0, {c.vlan != 0 ? kNonVlanBlocker : kVlanBlocker, {}});
    expectSlot(1, c.clientList);
    expectSlot(2, c.delayReq);
    expectSlot(3, {kUdpBlocker, {}});
    expectSlot(4, {kUdpVlanBlocker, {}});
    for (std::uint32_t m = 0; m < 3; ++m) {
      expectSlot(5 + m, {kMcast[c.vlan][m], {}});
    }
  }
}

// The domain source returns without storing anything, so the load has to supply the 0 itself. The
// word read is the fourth compare word of slot 2, where the domain is placed.
TEST_F(FilterTest, DomainIsZeroUntilTheProtocolEnvironmentRuns) {
  useSources({.domain = [](std::uint8_t*) {}});
  ASSERT_EQ(loadFilters(), 0);
  EXPECT_EQ(word(kFilters + 2 * 128 + 12), 0xEC210000u);
}

// Refusing the second word of a slot shows three things at once: the first word is written, the
// slot's own message follows the register error, and later slots keep their junk.
TEST_F(FilterTest, FailedSlotEndsTheLoad) {
  const struct {
    std::uint32_t slot;
    std::uint8_t vlan;
    const char* message;
  } cases[] = {
      {0, 1, "PTP: loading Non-Vlan blocker filter failed"},
      {0, 0, "PTP: loading vlan blocker filter failed"},
      {1, 0, "PTP: loading Client List filter failed"},
      {2, 0, "PTP: loading filter failed"},
      {3, 0, "PTP: loading UDP blocker filter failed"},
      {4, 1, "PTP: loading UDP vlan blocker filter failed"},
      {5, 0, "PTP: loading multicast sync filter failed"},
      {6, 1, "PTP: loading multicast follow-Up filter failed"},
      {7, 0, "PTP: loading multicast delay resp filter failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fill(kFilters, kFilters + 0x400, kJunk);
    clearErrors();
    // The VLAN mode matters for slot 0, where it decides which blocker is loaded and so which
    // message is logged.
    wireSources(c.vlan, 0, 0);
    model_->fail_address(kFilters + c.slot * 128 + 4);
    EXPECT_EQ(loadFilters(), -1);
    // Disarms the model, as no word-aligned access has this address.
    model_->fail_address(~0u);
    EXPECT_EQ(errors(), (std::vector<std::string>{"writeReg - ioctl error", c.message}));
    EXPECT_NE(word(kFilters + c.slot * 128), kJunk);  // the slot's first word went out
    // Slot 7 is the last one in the 0x400-byte area, so it has no following slot to inspect.
    if (c.slot < 7) {
      EXPECT_EQ(word(kFilters + (c.slot + 1) * 128), kJunk);  // nothing after the failure
    }
  }
}

// Byte offsets 384 and 512 are the first words of slots 3 and 4 at 128 bytes a slot.
TEST_F(FilterTest, UdpBlockers) {
  ASSERT_EQ(setUdpBlockers(1), 0);
  EXPECT_EQ(word(kFilters + 384), 0x80000000u);
  EXPECT_EQ(word(kFilters + 512), 0x80000000u);
  ASSERT_EQ(setUdpBlockers(0), 0);
  EXPECT_EQ(word(kFilters + 384), 0u);
  EXPECT_EQ(word(kFilters + 512), 0u);
  // Write failures are ignored.
  model_->fail_request(kFpgaWriteRequest, 1);
  // The single armed failure hits slot 3, which keeps its 0. Slot 4 is still switched on and the
  // call still returns 0.
  EXPECT_EQ(setUdpBlockers(1), 0);
  EXPECT_EQ(word(kFilters + 384), 0u);
  EXPECT_EQ(word(kFilters + 512), 0x80000000u);
}

// A protocol entry has 16 words, and those the message does not need are all ones, unlike the
// zeros that fill a filter slot.
Words entryWords(Words head) {
  head.resize(16, 0xFFFFFFFF);
  return head;
}

// An entry lies at (type + 1) * 64 bytes: Sync, type 0, at 64 and Announce, type 11, at 768. In
// VLAN mode the 16-bit units affected grow by 2, for instance 0x3FAE to 0x3FB0. Delay_Resp has a
// layout of its own for hybrid addressing.
TEST_F(FilterTest, ProtocolEntries) {
  const struct {
    const char* name;
    std::int32_t type;
    std::uint8_t vlan;
    std::uint8_t addressing;
    std::uint32_t offset;
    Words words;
  } cases[] = {
      {"Announce", 11, 0, 0, 768, {0xC8003FAE, 0x07310330, 0x0F330B32, 0xFFFF1334}},
      {"Announce vlan", 11, 1, 2, 768, {0xC8003FB0, 0x07330332, 0x0F350B34, 0xFFFF1336}},
      {"Sync", 0, 0, 1, 64, {0xC80043AE, 0x07310330, 0x0F330B32, 0xFFFF1334}},
      {"Sync vlan", 0, 1, 0, 64, {0xC80043B0, 0x07330332, 0x0F350B34, 0xFFFF1336}},
      {"Follow_Up", 8, 0, 0, 576, {0x1730432E, 0x1F321B31, 0x27342333}},
      {"Follow_Up vlan", 8, 1, 2, 576, {0x17324330, 0x1F341B33, 0x27362335}},
      {"Delay_Resp",
       9,
       0,
       0,
       640,
       {0x4B234621, 0x53254F24, 0x6F2E5726, 0x2F312B30, 0x37333332, 0x5B353B34, 0x63375F36, 0x6B396738}},
      {"Delay_Resp multicast vlan",
       9,
       1,
       1,
       640,
       {0x4B254623, 0x53274F26, 0x6F305728, 0x2F332B32, 0x37353334, 0x5B373B36, 0x63395F38, 0x6B3B673A}},
      {"Delay_Resp hybrid",
       9,
       0,
       2,
       640,
       {0x4B014700, 0x530F4F02, 0x5B175710, 0x631A5F19, 0x6B1C671B, 0x2B268324, 0x33282F27, 0x3B2A3729, 0x732C6F2B,
        0x7B2E772D, 0xFFFF7F2F}},
      {"Delay_Resp hybrid vlan",
       9,
       1,
       2,
       640,
       {0x4B014700, 0x53114F02, 0x5B195712, 0x631C5F1B, 0x6B1E671D, 0x2B288326, 0x332A2F29, 0x3B2C372B, 0x732E6F2D,
        0x7B30772F, 0xFFFF7F31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(kProtocol, kProtocol + 0x800, kJunk);
    wireSources(c.vlan, c.addressing, 0);
    ASSERT_EQ(protocolAddEntry(c.type), 0);
    expectWords(kProtocol + c.offset, entryWords(c.words));
    // The words just before and just after the 64-byte entry must keep their junk, or the write
    // has run into a neighbour.
    EXPECT_EQ(word(kProtocol + c.offset - 4), kJunk);
    EXPECT_EQ(word(kProtocol + c.offset + 64), kJunk);
  }

  model_->reset_counts();
  // Type 1 has no entry and must be refused before any register is written.
  EXPECT_EQ(protocolAddEntry(1), -1);
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(errors(), std::vector<std::string>{"protocol adding entry failure incorrect msgType"});
}

// Announce is loaded first and Sync second, although Sync has the lower address. Refusing the
// third word of Sync therefore leaves Announce complete, Sync begun and the other two entries
// untouched. The logged address is 0x20000 + 64 + 8 = 0x20048.
TEST_F(FilterTest, ProtocolRamLoadOrderAndFailure) {
  fill(kProtocol, kProtocol + 0x800, kJunk);
  ASSERT_EQ(loadProtocolRam(), 0);
  for (std::uint32_t offset : {64u, 576u, 640u, 768u}) {
    EXPECT_NE(word(kProtocol + offset), kJunk) << offset;
  }

  fill(kProtocol, kProtocol + 0x800, kJunk);
  model_->fail_address(kProtocol + 64 + 8);  // the Sync entry, after the Announce entry
  EXPECT_EQ(loadProtocolRam(), -1);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"writeReg - ioctl error", "failed writing protocol for Msg: 0 to Addr: 0x20048",
                                      "loading protocol ram failed"}));
  EXPECT_EQ(word(kProtocol + 768), 0xC8003FAEu);
  EXPECT_EQ(word(kProtocol + 64), 0xC80043AEu);
  EXPECT_EQ(word(kProtocol + 576), kJunk);
  EXPECT_EQ(word(kProtocol + 640), kJunk);
}

// A nonzero correction, here 100 or -5, blanks units 1 to 4 of the entry, counting the low half of
// the first word as unit 0: 0x4B234621 becomes 0x00004621 and 0x6F2E5726 becomes 0x6F2E0000. A
// correction of 0 restores them. The steps depend on their order, since each starts from the entry
// the one before left.
TEST_F(FilterTest, DelayRespCorrection) {
  const struct {
    const char* name;
    std::uint8_t vlan;
    std::uint8_t addressing;
    std::int32_t correction;
    std::int32_t result;
    Words head;  // first words of the Delay_Resp entry afterwards
  } steps[] = {
      {"on", 0, 0, 100, 0, {0x00004621, 0x00000000, 0x6F2E0000, 0x2F312B30}},
      {"off", 0, 0, 0, 0, {0x4B234621, 0x53254F24, 0x6F2E5726, 0x2F312B30}},
      {"on, vlan multicast", 1, 1, -5, 0, {0x00004623, 0x00000000, 0x6F300000, 0x2F332B32}},
      {"off, vlan", 1, 0, 0, 0, {0x4B254623, 0x53274F26, 0x6F305728, 0x2F332B32}},
      // Hybrid addressing: nothing is written, the entry stays as the step before left it.
      {"on, hybrid", 0, 2, 7, -1, {0x4B254623, 0x53274F26, 0x6F305728, 0x2F332B32}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    wireSources(s.vlan, s.addressing, 0);
    model_->reset_counts();
    EXPECT_EQ(protocolSetDelayRespCorrection(s.correction), s.result);
    if (s.result != 0) {
      EXPECT_EQ(writes(), 0u);
    }
    expectWords(kProtocol + 640, s.head);
  }
  // The last setting still holds for the next write of the entry.
  wireSources(0, 0, 0);
  // The last step was the refused hybrid call with 7, and the accepted one before it had turned
  // the correction off. The blanked units here show that a refused call still records its setting.
  ASSERT_EQ(protocolAddEntry(9), 0);
  expectWords(kProtocol + 640, {0x00004621, 0x00000000, 0x6F2E0000});
}

// hashRamInit clears three areas and has a message for each, so it takes three rows. Refusing the
// third word leaves the second at 0 and the fourth as junk, which shows that clearing runs upward
// and ends at the first failure.
TEST_F(FilterTest, AreaInitialisation) {
  const struct {
    const char* message;
    std::function<std::int32_t()> init;
    std::uint32_t start;
    std::uint32_t end;
  } cases[] = {
      {"filters ram init error", filtersRamInit, 0x8000, 0x8400},
      {"protocol ram init error", protocolRamInit, 0x20000, 0x20800},
      {"hash keys ram init error", hashRamInit, 0x60000, 0x60040},
      {"hash table ram init error", hashRamInit, 0x62000, 0x64000},
      {"hash record ram init error", hashRamInit, 0x68000, 0x70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fill(c.start, c.end, kJunk);
    ASSERT_EQ(c.init(), 0);
    for (std::uint32_t a = c.start; a < c.end; a += 4) {
      ASSERT_EQ(word(a), 0u) << std::hex << a;
    }
    fill(c.start, c.end, kJunk);
    clearErrors();
    model_->fail_address(c.start + 8);
    EXPECT_EQ(c.init(), -1);
    model_->fail_address(~0u);
    EXPECT_EQ(errors(), (std::vector<std::string>{"writeReg - ioctl error", c.message}));
    EXPECT_EQ(word(c.start + 4), 0u);
    EXPECT_EQ(word(c.start + 12), kJunk);
  }
}

// The packing every engine memory of 16-bit units uses; an odd last unit leaves its word's
// upper half 0.
TEST(Packing, UnitsToWordsAndBack) {
  // The earlier unit goes into the low half of a word, so 0x3FAE followed by 0xC800 packs as
  // 0xC8003FAE. unitOfBytes takes the high byte first.
  const std::uint16_t units[5] = {0x3FAE, 0xC800, unitOfBytes(0x86, 0xDD), 0x0001, 0xBEEF};
  std::uint32_t words[3] = {kJunk, kJunk, kJunk};
  packUnits(units, words);
  EXPECT_EQ(words[0], 0xC8003FAEu);
  EXPECT_EQ(words[1], 0x000186DDu);
  EXPECT_EQ(words[2], 0x0000BEEFu);
  // An odd count rounds up: five units need three words.
  EXPECT_EQ(wordsForUnits(5), 3u);
  std::uint16_t back[5] = {};
  unpackWords(words, back);
  EXPECT_TRUE(std::equal(std::begin(units), std::end(units), std::begin(back)));
}

}  // namespace
}  // namespace ptpengine::test
