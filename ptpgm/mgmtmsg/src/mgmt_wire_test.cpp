// Management messages on the wire: the 54 bytes up to the data, the private command data and the
// acceptable-master table data, as exact bytes.
#include "ptpgm/mgmt_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kit/hex.h"

namespace ptpgm::wire {
namespace {

ManagementHeader sample() {
  ManagementHeader h;
  h.common.messageType = kMessageTypeManagement;
  h.common.messageLength = 78;
  h.common.domainNumber = 44;
  h.common.flagField[0] = kFlagUnicast;
  h.common.source.clockIdentity = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
  h.common.source.portNumber = 1;
  h.common.sequenceId = 0x0102;
  h.common.controlField = kControlManagement;
  h.common.logMessageInterval = kLogIntervalUnused;
  h.target.clockIdentity = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x05};
  h.target.portNumber = 1;
  h.startingBoundaryHops = 16;
  h.boundaryHops = 16;
  h.actionField = kActionCommand;
  h.lengthField = 26;
  h.managementId = kMgmtPrivateSlaveReset;
  return h;
}

TEST(ManagementHeader, GoldenBytesBothWays) {
  std::array<std::uint8_t, kManagementHeaderLength> out{};
  ASSERT_TRUE(encode_management_header(sample(), out));
  EXPECT_EQ(kit::hex_text(out),
            "0D 02 00 4E 2C 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // header to the reserved word
            "02 11 22 FF FE 33 44 55 00 01 01 02 04 7F "                    // source, sequence, control
            "00 15 12 FF FF 00 00 05 00 01 "                                // target
            "10 10 03 00 00 01 00 1A C4 02");                               // hops, action, TLV, id

  ManagementHeader back;
  ASSERT_TRUE(decode_management_header(out, back));
  EXPECT_EQ(back.common.messageLength, 78);
  EXPECT_EQ(back.common.sequenceId, 0x0102);
  EXPECT_EQ(back.target.clockIdentity, sample().target.clockIdentity);
  EXPECT_EQ(back.target.portNumber, 1);
  EXPECT_EQ(back.startingBoundaryHops, 16);
  EXPECT_EQ(back.actionField, kActionCommand);
  EXPECT_EQ(back.lengthField, 26);
  EXPECT_EQ(back.managementId, kMgmtPrivateSlaveReset);
}

TEST(ManagementHeader, ShortBuffersFail) {
  std::array<std::uint8_t, kManagementHeaderLength - 1> shortOut{};
  EXPECT_FALSE(encode_management_header(sample(), shortOut));
  std::array<std::uint8_t, kManagementHeaderLength> full{};
  ASSERT_TRUE(encode_management_header(sample(), full));
  ManagementHeader h;
  h.managementId = 0x7777;
  EXPECT_FALSE(decode_management_header(std::span(full).first(53), h));
  EXPECT_EQ(h.managementId, 0x7777);
}

TEST(PrivateData, CommandAndRemoteEvent) {
  PrivateCommand c;
  c.nanosecondsUpper = 0x075B;
  c.random = 0xBEEF;
  c.checkWord = 0x03E5100C;
  c.scrambledIdentity = {0x29, 0x6A};
  c.nanosecondsLower = 0xCD15;
  std::array<std::uint8_t, kPrivateCommandLength> out{};
  ASSERT_TRUE(encode_private_command(c, out));
  EXPECT_EQ(kit::hex_text(out), "0A 7C 3E 00 07 5B BE EF 03 E5 10 0C 29 6A CD 15 00 00 00 00 00 00 00 00");
  EXPECT_FALSE(encode_private_command(c, std::span(out).first(23)));

  const std::vector<std::uint8_t> event = kit::hex_bytes("0A 7C 3E 00 01 07 01 02 00 00 00 00 00 00 00 00");
  RemoteEvent e;
  ASSERT_TRUE(decode_remote_event(event, e));
  EXPECT_EQ(e.privateId, kKorvPrivateId);
  EXPECT_EQ(e.instance, 0x0107);
  EXPECT_EQ(e.state, 1);
  EXPECT_EQ(e.kind, 2);
  EXPECT_FALSE(decode_remote_event(std::span(event).first(7), e));
}

TEST(AccMasterData, CountsAndPadding) {
  const AccMasterEntry a{{192, 0, 2, 1}, 7};
  const AccMasterEntry b{{10, 1, 2, 3}, 200};
  const std::vector<AccMasterEntry> three = {a, b, a};
  const struct {
    std::size_t entries;
    const char* bytes;
  } cases[] = {
      {0, "00 00"},
      {1, "00 01 00 02 00 01 00 02 00 04 C0 00 02 01 07 00"},
      {2, "00 02 00 02 00 02 00 02 00 04 C0 00 02 01 07 00 02 00 04 0A 01 02 03 C8"},
      // The table holds two entries; a third is never written.
      {3, "00 02 00 02 00 02 00 02 00 04 C0 00 02 01 07 00 02 00 04 0A 01 02 03 C8"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> out{};
    const std::size_t n = encode_acc_master_data(std::span(three).first(c.entries), 2, out);
    EXPECT_EQ(kit::hex_text(std::span(out).first(n)), c.bytes) << c.entries;
  }
  std::array<std::uint8_t, 15> small{};
  EXPECT_EQ(encode_acc_master_data(std::span(three).first(1), 2, small), 0u);
}

}  // namespace
}  // namespace ptpgm::wire
