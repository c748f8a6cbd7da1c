/*
 * Pins the exact texts that status_text gives for a status under each of three commands, and the
 * exact layout that node_record_text prints, including records whose length disagrees with the
 * bytes at hand.
 */
#include "paramcli.h"

#include <gtest/gtest.h>

#include <string>

namespace paramcli {
namespace {

TEST(ParamcliTest, StatusTextsPerCommand) {
  struct Case {
    std::uint8_t status;
    const char* set;
    const char* get;
    const char* test;
  } cases[] = {
      {0, "", "", ""},
      {1, "Action succeed", "Action only", "Action succeed"},
      {2, "Invalid Id", "Invalid Id", "Invalid Id"},
      {4, "IMC not presend", "IMC not presend", "IMC not presend"},
      {6, "Upgradeing, command ignored", "Upgradeing, command ignored", "Upgradeing, command ignored"},
      {10, "Action failed", "Cannot access parameter", ""},
      {11, "Same value", "", ""},
      {14, "Read only", "", ""},
      {17, "Not allowed when the Packet Service Extended Mode is enabled", "", ""},
      {21, "GNSS over 2-RF", "", ""},
      {9, "", "", ""},
      {22, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    // EXPECT_STREQ tells a null pointer from an empty string, so a status without a text has to
    // yield "" here.
    EXPECT_STREQ(status_text(Command::kSet, c.status), c.set);
    EXPECT_STREQ(status_text(Command::kGet, c.status), c.get);
    EXPECT_STREQ(status_text(Command::kTest, c.status), c.test);
  }
}

TEST(ParamcliTest, NodeRecordPrintout) {
  // Byte 1 counts an 18-byte header, so 18 means no data; bytes 6 and 7, 0x00 0x05, print as VLAN
  // 5.
  std::uint8_t rec[64] = {0, 18, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 6, 0xAB, 0xCD};
  EXPECT_EQ(node_record_text(rec, sizeof rec),
            "Param is:  IP addr:  0x0A000001\n  VLAN Id:  5\n  Clock Id: 01:02:03:04:05:06:AB:CD\n  Data len: 0\n");
  rec[1] = 18 + 17;
  // Seventeen bytes overrun one row: sixteen fill it, with a wider gap after the eighth, and 0x10
  // wraps.
  for (int k = 0; k < 17; ++k) {
    rec[18 + k] = static_cast<std::uint8_t>(k);
  }
  EXPECT_EQ(node_record_text(rec, sizeof rec),
            "Param is:  IP addr:  0x0A000001\n  VLAN Id:  5\n  Clock Id: 01:02:03:04:05:06:AB:CD\n  Data len: 17\n"
            "  Data    : 00 01 02 03 04 05 06 07   08 09 0A 0B 0C 0D 0E 0F\n            10\n");
  // A length beyond the value shows the value's bytes only; a value shorter than the header
  // shows nothing.
  rec[1] = 200;
  // 200 - 18 gives the printed 182, while 20 - 18 leaves two bytes to show.
  EXPECT_NE(node_record_text(rec, 20).find("Data len: 182\n  Data    : 00 01\n"), std::string::npos);
  EXPECT_EQ(node_record_text(rec, 17), "Param is:\n");
}

}  // namespace
}  // namespace paramcli
