// The configuration reports of the stored PTP and NTP settings, against golden files.
#include "paramdb/status_reports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/card_file.h"
#include "kit/card_root.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

// Gives each test its own card root, database and reports object with the reads already
// registered. Tests write values straight into the store, run a read by parameter id and compare
// the file it names or the text it answers.
class ConfigReportsTest : public ::testing::Test {
 protected:
  // Declared first so that the private root exists before the database is built and is removed
  // after it is destroyed.
  kit::ScopedCardRoot root_;
  Database db_;
  StatusReports reports_;
  void SetUp() override {
    // Slot 0 is IOC1. Together with parameter 1049 set to 0 it makes card index 0 this card's own
    // row.
    db_.state.own_slot = 0;
    // The getters keep references to db_ and reports_, so a test can still change reports_ after
    // this call.
    ASSERT_EQ(register_status_reports(db_, reports_), 0);
  }
  // Writes the element directly, without the row's validator or action. T has to be the type the
  // row stores. A failed ASSERT leaves only this helper, and the test body goes on.
  template <class T>
  void store(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, T v) {
    T* p = param_element_as<T>(db_, id, ind1, ind2, ind3);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  // The id must name an existing row, and the text with its terminator must fit the element, since
  // strcpy does not check the length.
  void store_text(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const char* text) {
    char* p = static_cast<char*>(param_element(db_, *find_param(id), ind1, ind2, ind3));
    ASSERT_NE(p, nullptr) << id;
    std::strcpy(p, text);
  }
  // GET through the bound read: the answered path's file, or "<result>".
  std::string report(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::string* path = nullptr) {
    char out[kParamGetterOutSize] = {};
    const int r = run_param_getter(db_, *find_param(id), ind1, ind2, 0, out);
    // The angle brackets keep a failure code such as "<-1>" apart from any report text. The
    // caller's path is left unchanged in this case.
    if (r != 0) {
      return "<" + std::to_string(r) + ">";
    }
    if (path != nullptr) {
      *path = out;
    }
    return kit::read_card_file(out);
  }
};

TEST_F(ConfigReportsTest, PtpConfigurationOfAnyCardAndPort) {
  store_text(1025, 1, 1, 0, "00:11:22:FF:FE:33:44:56");
  store<std::uint8_t>(1021, 1, 0, 0, 2);
  store<std::uint8_t>(1024, 1, 1, 0, 3);
  store<std::uint32_t>(1163, 1, 1, 0, 7);
  std::string path;
  // Card index 1 on the card in slot IOC1: configuration reports are not guarded.
  for (std::uint8_t redundancy : {0, 1}) {
    // The same text is expected for both values, which shows that 1049 does not decide whether
    // another card's report is given.
    store<std::uint8_t>(1049, 0, 0, 0, redundancy);
    EXPECT_EQ(report(1020, 1, 1, &path),
              "PTP Timescale\t\t\tPTP\n"
              "PTP State\t\t\tenabled\n"
              "PTP Max Number Clients\t\t500\n"
              "PTP Profile\t\t\titu-g8265-1\n"
              "PTP ClockId\t\t\t00:11:22:FF:FE:33:44:56\n"
              "PTP Priority 1\t\t\t128\n"
              "PTP Priority 2\t\t\t128\n"
              "PTP Domain\t\t\t0\n"
              "PTP DSCP\t\t\t0\n"
              "PTP DSCP State\t\t\tdisabled\n"
              "PTP Sync Limit\t\t\t-7\n"
              "PTP Announce Limit\t\t-3\n"
              "PTP Delay Limit\t\t\t-7\n"
              "PTP Unicast Negotiation\t\tenabled\n"
              "PTP Unicast Lease Duration\t1000\n"
              "PTP Dither\t\t\tdisabled\n"
              "PTP Two Step\t\t\tdisabled\n"
              "PTP TTL\t\t\t\t64\n"
              "PTP Mgmt Addressing Mode\tunicast\n"
              "PTP Alternate Master\t\tdisabled\n"
              "PTP Service Load Threshold (%)\t90\n"
              "PTP Interface Rate TLV\t\tdisabled\n"
              "PTP Unicast Lease Extension\t7\n");
    // File names count from one while indexes count from zero: indexes 1 and 1 give ioc2 and
    // port2.
    EXPECT_EQ(path, "/tmp/.ioc2_port2_ptp_config");
  }
}

TEST_F(ConfigReportsTest, PtpConfigurationShowsTheStoredIdentityWhenTheMacCannotBeRead) {
  // The identity read fails here, and the report must still be written, with the stored text in
  // its place.
  store<std::uint8_t>(1049, 0, 0, 0, 0);  // the card's own row 0, all-FF, no interface to ask
  const std::string text = report(1020, 0, 0);
  EXPECT_NE(text.find("PTP ClockId\t\t\tFF:FF:FF:FF:FF:FF:FF:FF\n"), std::string::npos) << text;
}

TEST_F(ConfigReportsTest, UnicastTableHasTenRowsEnabledOnlyUnderTelecomProfiles) {
  // The third index is the table row, so these five values fill row 3 and leave the other nine at
  // their defaults.
  store<std::uint8_t>(1040, 0, 1, 3, 1);
  store_text(1041, 0, 1, 3, "10.1.2.3");
  store<std::uint16_t>(1042, 0, 1, 3, 100);
  store_text(1043, 0, 1, 3, "00:11:22:FF:FE:33:44:55");
  store<std::int8_t>(1044, 0, 1, 3, -4);
  const std::string header = "State     Address          VlanId  ClockId                  Sync  Ann   Delay\n";
  // Builds the whole table: three unused rows, row 3, then six unused rows, ten in all. The state
  // column is eight characters wide, so "enabled" with seven gets one extra blank and "disabled"
  // gets none.
  auto expected = [&](const char* row3_state) {
    const std::string unused = "disabled  0.0.0.0          0       FF:FF:FF:FF:FF:FF:FF:FF  -3    1     -3  \n";
    std::string text = header + unused + unused + unused;
    text += std::string(row3_state) + (std::strlen(row3_state) == 7 ? " " : "") +
            "  10.1.2.3         100     00:11:22:FF:FE:33:44:55  -4    1     -3  \n";
    for (int i = 4; i < 10; ++i) {
      text += unused;
    }
    return text;
  };
  std::string path;
  // Row 3 is switched on in 1040, yet profile 1 must print it as disabled; the remaining columns
  // still show the stored values.
  store<std::uint8_t>(1024, 0, 1, 0, 1);  // default profile: every row disabled
  EXPECT_EQ(report(1062, 0, 1, &path), expected("disabled"));
  EXPECT_EQ(path, "/tmp/.ioc1_port2_ptp_unicast");
  for (std::uint8_t telecom : {0, 3}) {
    store<std::uint8_t>(1024, 0, 1, 0, telecom);
    EXPECT_EQ(report(1062, 0, 1), expected("enabled")) << int{telecom};
  }
}

TEST_F(ConfigReportsTest, MulticastG82751AndNtpReports) {
  store<std::uint16_t>(1034, 0, 0, 0, 12);
  store<std::uint8_t>(1149, 1, 0, 0, 2);
  store<std::uint32_t>(1126, 0, 0, 0, 4321);
  std::string path;
  const std::string multicast = report(1100, 0, 0, &path);
  EXPECT_EQ(path, "/tmp/.ioc1_port1_ptp_multicast");
  // The cut ends just after the first newline, so only the VLAN line is compared in full; the rest
  // is checked by line count.
  EXPECT_EQ(multicast.substr(0, multicast.find('\n') + 1), "PTP Multicast VlanId\t\t12\n");
  EXPECT_EQ(std::count(multicast.begin(), multicast.end(), '\n'), 6);

  EXPECT_EQ(report(1148, 1, 0, &path),
            "PTP G8275-1 Multicast Address\t01-80-C2-00-00-0E\n"
            "PTP G8275-1 Local Priority\t128\n");
  EXPECT_EQ(path, "/tmp/.ioc2_port1_ptp_g82751");
  // The value 2 selected the address ending in 0E above; 1 selects the other one. The first line
  // is 48 characters long with its newline: 29 of label, one tab, 17 of address.
  store<std::uint8_t>(1149, 1, 0, 0, 1);
  EXPECT_EQ(report(1148, 1, 0).substr(0, 48), "PTP G8275-1 Multicast Address\t01-1B-19-00-00-00\n");

  // Card index 1 reads the one card-wide packet limit.
  const std::string ntp = report(1124, 1, 1, &path);
  EXPECT_EQ(path, "/tmp/.ioc2_port2_ntp_config");
  EXPECT_NE(ntp.find("NTP Packet Limit\t\t4321\n"), std::string::npos) << ntp;
  EXPECT_EQ(std::count(ntp.begin(), ntp.end(), '\n'), 7);
}

// The clock identity of the card's own ports from their MAC addresses, kept in the store.
TEST_F(ConfigReportsTest, ClockIdentityFromTheMacOrTheFactoryFile) {
  testing::RecordingNetIoctl net;
  // Set after registration, which works because the getter reads reports_.net on every call.
  reports_.net = &net;
  store<std::uint8_t>(1049, 0, 0, 0, 0);  // this card (slot IOC1) is row 0
  // Parameter 1025 answers with the identity itself in the buffer and not with a file path, so
  // report() does not fit here.
  auto get = [&](std::uint16_t ind1, std::uint16_t ind2) {
    char out[kParamGetterOutSize] = {};
    const int r = run_param_getter(db_, *find_param(1025), ind1, ind2, 0, out);
    return r == 0 ? std::string(out) : "<" + std::to_string(r) + ">";
  };
  // Reads the element without running the getter, to show whether the getter wrote its answer back
  // to the store.
  auto stored = [&](std::uint16_t ind1, std::uint16_t ind2) {
    return std::string(static_cast<const char*>(param_element(db_, *find_param(1025), ind1, ind2, 0)));
  };
  EXPECT_EQ(get(0, 0), "<-1>") << "no interface to ask";
  EXPECT_EQ(stored(0, 0), "FF:FF:FF:FF:FF:FF:FF:FF");

  net.add_iface("eth2", "", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  net.add_iface("eth3", "", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});  // bonded: one MAC
  // FF:FE goes between the third and fourth octet of the MAC: 00:11:22 and 33:44:55 become
  // 00:11:22:FF:FE:33:44:55.
  EXPECT_EQ(get(0, 0), "00:11:22:FF:FE:33:44:55");
  EXPECT_EQ(stored(0, 0), "00:11:22:FF:FE:33:44:55");
  // Empties the recorded calls, so that lines() below shows only what the next read asks for.
  net.clear();
  EXPECT_EQ(get(0, 0), "00:11:22:FF:FE:33:44:55");
  EXPECT_TRUE(net.lines().empty()) << "a stored identity is answered without asking the interface";
  EXPECT_EQ(get(1, 0), "FF:FF:FF:FF:FF:FF:FF:FF") << "another card's row as stored";

  // Port 1 with port 0's MAC: the factory MAC of eth3, with its own letters; a short file keeps
  // the MAC-derived identity.
  struct Case {
    const char* factory;  // nullptr: no file
    const char* identity;
  };
  // The first file ends in 56 and so does its identity, which proves the file was used and not the
  // interface. The second has lower-case letters and no newline. The third has only five octets,
  // so the result ends in 55 as with no file.
  const Case cases[] = {
      {"00:11:22:33:44:56\n", "00:11:22:FF:FE:33:44:56"},
      {"0a:bb:cc:dd:ee:ff", "0a:bb:cc:FF:FE:dd:ee:ff"},
      {"00:11:22:33:44\n", "00:11:22:FF:FE:33:44:55"},
      {nullptr, "00:11:22:FF:FE:33:44:55"},
  };
  for (const Case& c : cases) {
    const std::string file = plat::card_path("/factory/.eth3.mac");
    // Removes the file of the case before, otherwise the nullptr case would still find one.
    std::filesystem::remove(file);
    if (c.factory != nullptr) {
      std::filesystem::create_directories(plat::card_path("/factory"));
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // the getter runs.
      std::ofstream(file) << c.factory;
    }
    // A stored identity would be answered as it is, so each case starts from the unset value
    // again. Lower case here also checks that "ff" counts as unset just like "FF".
    std::strcpy(static_cast<char*>(param_element(db_, *find_param(1025), 0, 1, 0)), "ff:ff:ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(get(0, 1), c.identity) << (c.factory != nullptr ? c.factory : "no file");
    EXPECT_EQ(stored(0, 1), c.identity);
  }
}

TEST_F(ConfigReportsTest, ReportThatCannotBeWrittenFails) {
  // The reports are written under /tmp of the card root; without that folder the file cannot be
  // created, and the read must return -1 instead of a path.
  std::filesystem::remove_all(root_.path() + "/tmp");
  EXPECT_EQ(report(1020, 0, 0), "<-1>");
  EXPECT_EQ(report(1062, 0, 0), "<-1>");
}

}  // namespace
}  // namespace paramdb
