// The memory of earlier clock identities: the record's bytes, what each start makes of the
// stored record, and the record file under the card root.
#include "ptpgm/identity_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"

namespace ptpgm {
namespace {

// The three differ only in their last three bytes, so a mixed-up field shows at once in the hex.
const ClockId kA = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x0A, 0x0A, 0x0A};
const ClockId kB = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x0B, 0x0B, 0x0B};
const ClockId kC = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x0C, 0x0C, 0x0C};

// Byte 8 is the flag: 01 marks a known previous identity, 00 an absent one with eight zero bytes
// after it. Checking each direction against fixed text catches a layout change that encode and
// decode would make alike.
TEST(IdentityRecord, GoldenBytesBothWays) {
  struct Case {
    IdentityRecord record;
    const char* hex;
  };
  const Case cases[] = {
      {{kB, kA}, "001B21FFFE0B0B0B 01 001B21FFFE0A0A0A"},
      {{kB, std::nullopt}, "001B21FFFE0B0B0B 00 0000000000000000"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(kIdentityRecordBytes);
    ASSERT_TRUE(encode_identity_record(c.record, out));
    EXPECT_EQ(out, kit::hex_bytes(c.hex));
    IdentityRecord back;
    ASSERT_TRUE(decode_identity_record(kit::hex_bytes(c.hex), back));
    EXPECT_EQ(back, c.record);
  }
  // Short input and output fail and leave the record alone.
  IdentityRecord kept{kC, kC};
  // Sixteen bytes, one short: the current identity and the flag can still be read and only the
  // last field fails, so this shows that nothing is copied out early.
  EXPECT_FALSE(decode_identity_record(kit::hex_bytes("001B21FFFE0B0B0B 01 001B21FFFE0A0A"), kept));
  EXPECT_EQ(kept, (IdentityRecord{kC, kC}));
  std::vector<std::uint8_t> small(kIdentityRecordBytes - 1);
  EXPECT_FALSE(encode_identity_record({kB, kA}, small));
}

// Each row gives the record found at a start and the engine's own identity, then the record to
// write back and the previous identity to accept. Only two generations are held: after A, B, C the
// record is {C, B}.
TEST(IdentityRecord, EachStartTable) {
  struct Case {
    const char* what;
    std::optional<IdentityRecord> stored;
    ClockId own;
    IdentityRecord store;
    std::optional<ClockId> previous;
  };
  const Case cases[] = {
      {"the first start knows no previous identity", std::nullopt, kA, {kA, std::nullopt}, std::nullopt},
      {"a changed identity makes the stored one the previous", IdentityRecord{kA, std::nullopt}, kB, {kB, kA}, kA},
      {"a restart with the same identity keeps the previous", IdentityRecord{kB, kA}, kB, {kB, kA}, kA},
      {"a second change forgets the oldest", IdentityRecord{kB, kA}, kC, {kC, kB}, kB},
      {"a change back accepts the identity just left", IdentityRecord{kB, kA}, kA, {kA, kB}, kB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IdentityTurn turn = identityTurn(c.stored, c.own);
    EXPECT_EQ(turn.store, c.store);
    EXPECT_EQ(turn.previous, c.previous);
  }
}

TEST(IdentityRecord, FileUnderTheCardRootPerEngine) {
  kit::ScopedCardRoot root;
  FileIdentityMemory memory;
  EXPECT_EQ(memory.load(0), std::nullopt);
  ASSERT_TRUE(memory.store(0, {kB, kA}));
  ASSERT_TRUE(memory.store(1, {kC, std::nullopt}));
  EXPECT_EQ(identityFilePath(1), root.path() + "/tmp/.ptp1_clock_identity");
  EXPECT_EQ(memory.load(0), (IdentityRecord{kB, kA}));
  EXPECT_EQ(memory.load(1), (IdentityRecord{kC, std::nullopt}));
  // Replaces an existing file, so the rename over an old record is exercised too.
  ASSERT_TRUE(memory.store(0, {kC, kB}));
  EXPECT_EQ(memory.load(0), (IdentityRecord{kC, kB}));
  // A file of another length is not a record.
  std::ofstream(identityFilePath(0), std::ios::app) << 'x';
  // The appended byte makes 18 instead of 17, though the first 17 still form a valid record.
  EXPECT_EQ(memory.load(0), std::nullopt);
}

}  // namespace
}  // namespace ptpgm
