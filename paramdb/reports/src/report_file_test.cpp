// Report files: rotation of the digit, the file written under the card root, and the line of a
// stored parameter.
#include "paramdb/report_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/card_file.h"
#include "kit/card_root.h"
#include "paramdb/descriptor.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

// Eleven reports use the digits 0 to 9 and then 0 again, so the last one must truncate and replace
// the first file.
TEST(ReportFileTest, EleventhReportReusesDigitZero) {
  kit::ScopedCardRoot root;
  ReportCounter counter;
  std::string answered;
  for (int i = 0; i < 11; ++i) {
    ReportFile f(report_path("/tmp/.ioc%d_inventory%d", 1, counter.value()));
    ASSERT_TRUE(f.ok());
    f.print("report %d\n", i);
    char out[kParamGetterOutSize] = {};
    EXPECT_EQ(f.finish(out, &counter), 0);
    answered = out;
    // Loop index and digit agree only for the first ten reports; the eleventh, with i at 10, is
    // checked after the loop.
    if (i < 10) {
      EXPECT_EQ(answered, "/tmp/.ioc1_inventory" + std::to_string(i));
    }
  }
  EXPECT_EQ(answered, "/tmp/.ioc1_inventory0");
  EXPECT_EQ(kit::read_card_file("/tmp/.ioc1_inventory0"), "report 10\n") << "the eleventh overwrote the first";
  EXPECT_EQ(kit::read_card_file("/tmp/.ioc1_inventory9"), "report 9\n");
  // Ten advances bring the digit back to 0 and the eleventh leaves it at 1.
  EXPECT_EQ(counter.value(), 1);
}

// Opening creates the file but not its missing parent folders, so the constructor ends with a null
// handle.
TEST(ReportFileTest, FileThatCannotBeOpenedAnswersNothing) {
  kit::ScopedCardRoot root;
  ReportFile f("/tmp/no/such/folder/.ioc1_hw_status0");
  EXPECT_FALSE(f.ok());
  f.print("lost %d\n", 1);  // harmless
}

TEST(ReportFileTest, LinkPlantedAtAReportNameIsNotFollowed) {
  kit::ScopedCardRoot root;
  const std::string target = plat::card_path("/tmp/precious");
  std::ofstream(target) << "keep\n";
  // The link stands at the report name before the constructor runs. Had the open followed it,
  // O_TRUNC would have emptied the target, which is why its content is compared below.
  ASSERT_EQ(::symlink(target.c_str(), plat::card_path("/tmp/.ioc1_hw_status0").c_str()), 0);
  ReportFile f("/tmp/.ioc1_hw_status0");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(kit::read_card_file("/tmp/precious"), "keep\n");

  // The mask belongs to the whole process, so it is put back right after the constructor. With a
  // mask of 0 the mode given to open reaches the file unchanged, and the check sees exactly that
  // mode.
  const mode_t mask = ::umask(0);  // paramd runs with a file-creation mask of 0
  ReportFile plain("/tmp/.ioc1_hw_status1");
  ::umask(mask);
  ASSERT_TRUE(plain.ok());
  plain.close();
  struct stat st {};
  ASSERT_EQ(::stat(plat::card_path("/tmp/.ioc1_hw_status1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "whatever the daemon's file-creation mask";
}

TEST(ReportFileTest, StatusCountersAreIndependent) {
  StatusReportCounters c;
  c[ReportKind::kPtpStatus].advance();
  c[ReportKind::kPtpStatus].advance();
  EXPECT_EQ(c[ReportKind::kPtpStatus].value(), 2);
  EXPECT_EQ(c[ReportKind::kNtpStatus].value(), 0);
}

// Runs report_line over a real Database. store() writes straight into the element's memory, so no
// validator, action or pending save takes part.
class ReportLineTest : public ::testing::Test {
 protected:
  Database db_;
  template <class T>
  void store(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, T v) {
    T* p = param_element_as<T>(db_, id, ind1, ind2, ind3);
    // A failed assertion returns from this helper only, which keeps the null pointer from being
    // written through; the calling test carries on.
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
};

TEST_F(ReportLineTest, TabsFollowNameLengthAndValuesTheirType) {
  store<std::uint8_t>(1026, 1, 1, 0, 128);
  store<std::int8_t>(1031, 1, 1, 0, -5);
  store<std::uint32_t>(1039, 1, 1, 0, 300);
  store<std::uint16_t>(1140, 1, 1, 0, 4094);
  store<std::uint8_t>(1098, 1, 1, 0, 64);
  struct Case {
    std::uint16_t id;
    const char* line;
  };
  // The table holds only expected lines; the values for 1041 and 1154 are stored after it but
  // before the loop reads them.
  const Case cases[] = {
      {1026, "PTP Priority 1\t\t\t128\n"},             // 14 characters: three tabs
      {1098, "PTP TTL\t\t\t\t64\n"},                   // 7: four
      {1140, "NTP VLAN Id\t\t\t4094\n"},               // 11: three
      {1031, "PTP Sync Limit\t\t\t-5\n"},              // signed byte
      {1039, "PTP Unicast Lease Duration\t300\n"},     // 26: one
      {1041, "PTP Unicast Addr\t\t0.0.0.0\n"},         // 16: two; text
      {1154, "PTP Service Load Threshold (%)\t90\n"},  // an unsigned byte without words
      {1010, ""},                                      // a record: no line
  };
  const std::string addr = "0.0.0.0";
  // A text row has no single typed value to assign, so its bytes are copied in together with the
  // NUL that stored_text looks for.
  char* text = static_cast<char*>(param_element(db_, *find_param(1041), 1, 1, 0));
  std::strcpy(text, addr.c_str());
  store<std::uint8_t>(1154, 1, 1, 0, 90);
  for (const Case& c : cases) {
    EXPECT_EQ(report_line(db_, 1, 1, 0, c.id), c.line) << c.id;
  }
}

TEST_F(ReportLineTest, EightAndTwentyFourCharacterNames) {
  // "PTP Dither" is 10; the boundaries are shown by names of exactly 8 and 24 characters.
  EXPECT_EQ(report_line(db_, 0, 0, 0, 1020), "") << "a report row has no stored value";
  store<std::uint8_t>(1022, 0, 0, 0, 1);  // "PTP State": 9
  EXPECT_EQ(report_line(db_, 0, 0, 0, 1022), "PTP State\t\t\tenabled\n");
  store<std::uint8_t>(1101, 0, 0, 0, 1);  // "PTP Mgmt Addressing Mode": 24
  EXPECT_EQ(report_line(db_, 0, 0, 0, 1101), "PTP Mgmt Addressing Mode\tmulticast\n");
  store<std::uint8_t>(1120, 0, 0, 0, 0);  // "NTP State": 9
  EXPECT_EQ(report_line(db_, 0, 0, 0, 1120), "NTP State\t\t\tdisabled\n");
}

// Pairs values inside each word list with values past its end, which must print as numbers. Row
// 1149 has no such fallback: 1 and 200 give the same address.
TEST_F(ReportLineTest, ByteWordsAndNumbersOutsideTheLists) {
  struct Case {
    std::uint16_t id;
    std::uint8_t v;
    const char* value;
  };
  const Case cases[] = {
      {1021, 0, "AUTO"},
      {1021, 2, "PTP"},
      {1021, 7, "7"},
      {1024, 0, "telecom-2008"},
      {1024, 6, "itu-g8275-2"},
      {1024, 9, "9"},
      {1149, 2, "01-80-C2-00-00-0E"},
      {1149, 1, "01-1B-19-00-00-00"},
      {1149, 200, "01-1B-19-00-00-00"},
      {1167, 1, "enabled"},
      {1088, 0, "disabled"},
      {1030, 3, "3"},
  };
  for (const Case& c : cases) {
    const ParamDescriptor* row = find_param(c.id);
    // Rows with more than one second index are exercised at index 1, the others at 0, their only
    // valid one.
    const std::uint16_t ind2 = row->ind2_count > 1 ? 1 : 0;
    store<std::uint8_t>(c.id, 0, ind2, 0, c.v);
    const std::string line = report_line(db_, 0, ind2, 0, c.id);
    // Compares what follows the last tab, newline included, so the name and its tab count play no
    // part here.
    EXPECT_EQ(line.substr(line.rfind('\t') + 1), std::string(c.value) + "\n") << c.id << " " << int(c.v);
  }
}

// The own slot is 1 throughout, so switching redundancy on must reverse both answers: index 0
// starts to pass and index 1 stops.
TEST(CardGuardTest, OwnSlotOrCardZeroUnderRedundancy) {
  Database db;
  db.state.own_slot = 1;
  *param_element_as<std::uint8_t>(db, 1049) = 0;
  EXPECT_FALSE(card_guard(db, 0));
  EXPECT_TRUE(card_guard(db, 1));
  *param_element_as<std::uint8_t>(db, 1049) = 1;
  EXPECT_TRUE(card_guard(db, 0));
  EXPECT_FALSE(card_guard(db, 1));
}

}  // namespace
}  // namespace paramdb
