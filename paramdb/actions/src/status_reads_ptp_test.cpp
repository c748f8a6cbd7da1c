// The PTP and NTP daemon reads against fake daemons that answer from tables: the guards, the
// report lines, the client lines and the node management value.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_file.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "paramdb/status_reports.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fakes::MgmtAnswer;

// A client record as the daemon sends it (56 bytes).
struct Client {
  std::uint16_t protocol = 2;
  std::string address = "fd00::222";
  Bytes identity = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
  std::uint16_t vlan_tag = 0;
  std::uint8_t is_static = 0, paused = 0;
  std::uint8_t granted[3] = {1, 1, 1};
  std::int8_t log_interval[3] = {1, -3, -4};

  Bytes bytes() const {
    Bytes b(56, 0);
    b[1] = static_cast<std::uint8_t>(protocol);
    if (protocol == 2) {
      b[3] = 16;
      ::inet_pton(AF_INET6, address.c_str(), &b[4]);
    } else {
      b[3] = static_cast<std::uint8_t>(address.size());
      std::memcpy(&b[4], address.data(), address.size());
    }
    std::memcpy(&b[20], identity.data(), 8);
    b[28] = static_cast<std::uint8_t>(vlan_tag >> 8);
    b[29] = static_cast<std::uint8_t>(vlan_tag);
    b[30] = is_static;
    b[31] = paused;
    for (int i = 0; i < 3; ++i) {
      b[32 + i] = granted[i];
      b[36 + i] = static_cast<std::uint8_t>(log_interval[i]);
    }
    return b;
  }
};

class DaemonReadsTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_;
  Database db_;
  StatusReports reports_;

  void SetUp() override {
    db_.state.own_slot = 1;  // IOC2
    set(1049, 0, 0, 0);      // no card redundancy: card index 1 is this card
    set(1050, 1, 0, 0);      // ports not bonded
    set(1075, 1, 0, 0);      // port 0 runs PTP
    set(1075, 1, 1, 2);      // port 1 runs NTP
    set(1011, 1, 0, 1);
    set(1011, 1, 1, 1);
    ASSERT_EQ(register_status_reports(db_, reports_), 0);
  }

  void set(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint8_t v) {
    std::uint8_t* p = param_element_as<std::uint8_t>(db_, id, ind1, ind2, 0);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  void set_text(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, const char* text) {
    std::strcpy(static_cast<char*>(param_element(db_, *find_param(id), ind1, ind2, 0)), text);
  }

  int get(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::string* value) {
    char out[kParamGetterOutSize] = {};
    const int r = run_param_getter(db_, *find_param(id), ind1, ind2, 0, out);
    *value = out;
    return r;
  }
  // A report's path and text, or "<result>".
  std::string report(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::string* path = nullptr) {
    std::string value;
    const int r = get(id, ind1, ind2, &value);
    if (path != nullptr) {
      *path = value;
    }
    return r == 0 ? kit::read_card_file(value) : "<" + std::to_string(r) + ">";
  }

  // A grandmaster that answers every status question of its port.
  static void answer_status(fakes::MgmtServer& gm, std::uint8_t accuracy, std::uint8_t profile) {
    gm.on(1, 0, MgmtAnswer::ok(10, {{8, {1}}}));
    gm.on(6, 0, MgmtAnswer::ok(16, {{8, {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x01}}}));
    gm.on(5, 0, MgmtAnswer::ok(10, {{8, {profile}}}));
    gm.on(2, 0, MgmtAnswer::ok(10, {{8, {6}}}));
    gm.on(11, 0, MgmtAnswer::ok(12, {{8, {6, accuracy, 0x4E, 0x5D}}}));
    gm.on(12, 0, MgmtAnswer::ok(10, {{8, {0}}}));
    gm.on(20, 0, MgmtAnswer::ok(12, {{8, {0, 0, 0, 2}}}));
    gm.on(22, 0, MgmtAnswer::ok(10, {{8, {37}}}));
  }
};

TEST_F(DaemonReadsTest, PtpStatusReport) {
  fakes::MgmtServer gm("/tmp/.gmbase2", 418);
  answer_status(gm, 0x21, 0);
  ASSERT_TRUE(gm.start());
  std::string path;
  EXPECT_EQ(report(1019, 1, 0, &path),
            "Port enabled:\t\tyes\n"
            "Clock Id:\t\t00:1B:19:FF:FE:00:00:01, 1\n"
            "Profile:\t\ttelecom-2008\n"
            "Port state:\t\tmaster\n"
            "Clock class:\t\t6\n"
            "Clock accuracy:\t\twithin 100ns\n"
            "Timescale:\t\tPTP\n"
            "Num clients:\t\t2\n"
            "Client load:\t\t37%\n");
  EXPECT_EQ(path, "/tmp/.ioc2_port1_ptp_status0");
  EXPECT_EQ(report(1019, 1, 0, &path).substr(0, 19), "Port enabled:\t\tyes\n");
  EXPECT_EQ(path, "/tmp/.ioc2_port1_ptp_status1");
}

TEST_F(DaemonReadsTest, PtpStatusWordsOutsideTheirTables) {
  struct Case {
    std::uint8_t accuracy, profile;
    const char* accuracy_word;
    const char* profile_word;
  };
  const Case cases[] = {
      {0x31, 6, "beyond 10s", "itu-g8275-2"},
      {0xFE, 7, "unknown", "not defined"},
      {0x1F, 3, "unknown", "itu-g8265-1"},
      {0x20, 5, "within 25ns", "itu-g8275-1"},
  };
  for (const Case& c : cases) {
    fakes::MgmtServer gm("/tmp/.gmbase2", 418);
    answer_status(gm, c.accuracy, c.profile);
    ASSERT_TRUE(gm.start());
    const std::string text = report(1019, 1, 0);
    EXPECT_NE(text.find(std::string("Clock accuracy:\t\t") + c.accuracy_word + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Profile:\t\t") + c.profile_word + "\n"), std::string::npos) << text;
  }
}

TEST_F(DaemonReadsTest, DisabledPortAndSilentDaemon) {
  kit::LogCapture logs;
  {
    fakes::MgmtServer gm("/tmp/.gmbase2", 418);
    gm.on(1, 0, MgmtAnswer::ok(10, {{8, {0}}}));
    ASSERT_TRUE(gm.start());
    std::string path;
    EXPECT_EQ(report(1019, 1, 0, &path), "Port enabled:\t\tno\n");
    EXPECT_EQ(path, "/tmp/.ioc2_port1_ptp_status0");
  }
  // No daemon: the file stays as far as written, the digit does not move.
  std::string value;
  EXPECT_EQ(get(1019, 1, 0, &value), -1);
  EXPECT_EQ(kit::read_card_file("/tmp/.ioc2_port1_ptp_status1"), "");
  EXPECT_TRUE(logs.contains("PTP_isPTPPortEnabled, failed, check PTP daemon if comes not UP"));
  {
    fakes::MgmtServer gm("/tmp/.gmbase2", 418);
    gm.on(1, 0, MgmtAnswer::ok(10, {{8, {1}}}));
    ASSERT_TRUE(gm.start());
    EXPECT_EQ(get(1019, 1, 0, &value), -1) << "the clock identity is not answered";
    EXPECT_EQ(kit::read_card_file("/tmp/.ioc2_port1_ptp_status1"), "Port enabled:\t\tyes\n");
    EXPECT_TRUE(logs.contains("PTP_getGrandmasterClockId, failed"));
  }
}

TEST_F(DaemonReadsTest, GuardsOfCardServiceAndBondedPorts) {
  struct Case {
    const char* what;
    std::uint8_t redundancy, bonded, ip_state;
    std::uint16_t id, ind1, ind2;
    int result;
  };
  // Without a daemon every read that passes its guards fails with -1; a guard gives -3.
  const Case cases[] = {
      {"another card", 0, 0, 1, 1019, 0, 0, -3},
      {"NTP port asked for PTP status", 0, 0, 1, 1019, 1, 1, -3},
      {"PTP port asked for NTP status", 0, 0, 1, 1125, 1, 0, -3},
      {"PTP port asked for its clients", 0, 0, 1, 1061, 1, 1, -3},
      {"port without IP", 0, 0, 0, 1019, 1, 0, -3},
      {"bonded: port 1", 0, 1, 1, 1104, 1, 1, -3},
      {"bonded: port 0 without IP state", 0, 1, 0, 1019, 1, 0, -1},
      {"redundancy on: card index 1", 1, 0, 1, 1019, 1, 0, -3},
      {"own port running PTP", 0, 0, 1, 1019, 1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(1049, 0, 0, c.redundancy);
    set(1050, 1, 0, c.bonded);
    set(1075, 1, 1, c.id == 1104 ? 0 : 2);
    set(1011, 1, 0, c.ip_state);
    std::string value;
    EXPECT_EQ(get(c.id, c.ind1, c.ind2, &value), c.result);
  }
}

TEST_F(DaemonReadsTest, CardRedundancyReadsCardZeroUnderTheOwnSlotsName) {
  set(1049, 0, 0, 1);
  set(1050, 0, 0, 0);
  set(1075, 0, 0, 0);
  set(1011, 0, 0, 1);
  fakes::MgmtServer gm("/tmp/.gmbase2", 418);
  gm.on(1, 0, MgmtAnswer::ok(10, {{8, {0}}}));
  ASSERT_TRUE(gm.start());
  std::string path;
  EXPECT_EQ(report(1019, 0, 0, &path), "Port enabled:\t\tno\n");
  EXPECT_EQ(path, "/tmp/.ioc2_port1_ptp_status0") << "the card in slot IOC2";
}

TEST_F(DaemonReadsTest, BondedPortsAskTheDaemonOfBond0) {
  set(1050, 1, 0, 1);
  set(1011, 1, 0, 0);
  fakes::MgmtServer gm("/tmp/.gmbase255", 418);
  gm.on(1, 0, MgmtAnswer::ok(10, {{8, {0}}}));
  ASSERT_TRUE(gm.start());
  std::string path;
  EXPECT_EQ(report(1019, 1, 0, &path), "Port enabled:\t\tno\n");
}

TEST_F(DaemonReadsTest, ClientsReportAndSingleClient) {
  Client v6;  // negotiated, all three granted
  Client tagged;
  tagged.protocol = 1;
  tagged.address = "10.1.2.3";
  tagged.vlan_tag = (3 << 13) | 100;
  tagged.is_static = 1;
  tagged.granted[2] = 0;
  Client paused = tagged;
  paused.address = "10.1.2.4";
  paused.paused = 1;
  const std::vector<Bytes> records = {v6.bytes(), tagged.bytes(), paused.bytes()};

  fakes::MgmtServer gm("/tmp/.gmbase2", 418);
  gm.on(35, 1, MgmtAnswer::ok(8));
  gm.on(20, 0, MgmtAnswer::ok(12, {{8, {0, 0, 0, 3}}}));
  MgmtAnswer by_index;
  by_index.make = [&records](std::span<const std::uint8_t> req) {
    Bytes reply(req.begin(), req.end());
    reply.resize(68, 0);
    reply[5] = 1;
    reply[7] = 60;
    const std::size_t i = req[11];
    std::copy(records[i - 1].begin(), records[i - 1].end(), reply.begin() + 12);
    return reply;
  };
  gm.on(36, 0, by_index);
  ASSERT_TRUE(gm.start());

  const std::string v6_line =
      "1     fd00::222                                 0     0   00:11:22:FF:FE:33:44:55  D    1    -3   -4  \n";
  std::string path;
  EXPECT_EQ(report(1061, 1, 0, &path),
            v6_line +
                "2     10.1.2.3         0     0   00:11:22:FF:FE:33:44:55  S    1    -3   none\n"
                "3     10.1.2.4         0     0   00:11:22:FF:FE:33:44:55  S    none none none\n");
  EXPECT_EQ(path, "/tmp/.ioc2_port1_ptp_clients");
  set(1009, 1, 0, 1);  // VLAN mode: id 100, priority 3
  const std::string text = report(1061, 1, 0);
  EXPECT_NE(text.find("2     10.1.2.3         100   3   00:11"), std::string::npos) << text;
  // The list was locked once per report and unlocked after it.
  int locks = 0, unlocks = 0;
  for (const Bytes& r : gm.requests()) {
    if (r[1] == 35) {
      (r[8] != 0 ? locks : unlocks)++;
    }
  }
  EXPECT_EQ(locks, 2);
  EXPECT_EQ(unlocks, 2);

  // One client, found by the node address as text.
  gm.on(17, 0, MgmtAnswer::ok(84, {{28, tagged.bytes()}}));
  set_text(1077, 1, 0, "10.1.2.3");
  std::string value;
  EXPECT_EQ(get(1104, 1, 0, &value), 0);
  EXPECT_EQ(value, "10.1.2.3         100   3   00:11:22:FF:FE:33:44:55  S    1    -3   none ");
  const Bytes asked = gm.requests().back();
  EXPECT_EQ(asked[9], 1) << "network protocol 1";
  EXPECT_EQ(asked[11], 8) << "length of the text";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&asked[12]), 8), "10.1.2.3");
}

TEST_F(DaemonReadsTest, ClientWalkThatFailsUnlocksTheList) {
  fakes::MgmtServer gm("/tmp/.gmbase2", 418);
  gm.on(35, 1, MgmtAnswer::ok(8));
  gm.on(20, 0, MgmtAnswer::ok(12, {{8, {0, 0, 0, 3}}}));
  gm.on(36, 0, MgmtAnswer::with_status(2));
  ASSERT_TRUE(gm.start());
  std::string value;
  EXPECT_EQ(get(1061, 1, 0, &value), -1);
  const Bytes last = gm.requests().back();
  EXPECT_EQ(last[1], 35);
  EXPECT_EQ(last[8], 0) << "unlocked";
}

TEST_F(DaemonReadsTest, NodeManagementValue) {
  std::string value;
  set_text(1077, 1, 0, "0.0.0.0");
  EXPECT_EQ(get(1079, 1, 0, &value), -1) << "no node chosen";

  set_text(1077, 1, 0, "10.1.2.3");
  *param_element_as<std::uint16_t>(db_, 1078, 1, 0, 0) = 100;
  fakes::MgmtServer gm("/tmp/.gmbase2", 418);
  // The answer: 3 bytes after the echo of client, VLAN and id (24 bytes at 8).
  gm.on(40, 0, MgmtAnswer::ok(418, {{32, {0, 3, 0xAA, 0xBB, 0xCC}}}));
  ASSERT_TRUE(gm.start());
  struct Case {
    std::uint16_t row, management_id;
  };
  for (const Case& c : {Case{1079, 0xC401}, Case{1080, 0x0001}, Case{1081, 0x0000}, Case{1082, 0x201A}}) {
    char out[kParamGetterOutSize] = {};
    ASSERT_EQ(run_param_getter(db_, *find_param(c.row), 1, 0, 0, out), 0) << c.row;
    const Bytes expected = {0, 11, 10, 1, 2, 3, 0, 100, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(Bytes(out, out + expected.size()), expected) << c.row;
    const Bytes asked = gm.requests().back();
    EXPECT_EQ((asked[30] << 8) | asked[31], c.management_id) << c.row;
    EXPECT_EQ((asked[28] << 8) | asked[29], 100) << c.row;
  }
  gm.clear_rules();
  gm.on(40, 0, MgmtAnswer::with_status(2));
  EXPECT_EQ(get(1081, 1, 0, &value), -1);
}

TEST_F(DaemonReadsTest, NtpStatusReport) {
  struct Case {
    std::uint8_t leap;
    const char* word;
  };
  fakes::MgmtServer ntp("/tmp/.ntpsrv43", 14);
  ntp.on(2, 0, MgmtAnswer::ok(12, {{10, {1}}}));
  ntp.on(4, 0, MgmtAnswer::ok(12, {{10, {1}}}));
  ntp.on(12, 0, MgmtAnswer::ok(14, {{10, {0, 1, 0, 0}}}));  // 65536 units of 15 us
  ntp.on(16, 0, MgmtAnswer::ok(12, {{10, {12}}}));
  ASSERT_TRUE(ntp.start());
  const Case cases[] = {
      {0x00, "no warning"}, {0x40, "leap insertion"}, {0x80, "leap deletion"}, {0xC0, "not in sync"}, {0x20, "error"}};
  int digit = 0;
  for (const Case& c : cases) {
    ntp.on(13, 0, MgmtAnswer::ok(12, {{10, {c.leap}}}), 1);
    std::string path;
    EXPECT_EQ(report(1125, 1, 1, &path), std::string("Port enabled:\t\tyes\n"
                                                     "Version:\t\t4\n"
                                                     "Mode:\t\t\tserver\n"
                                                     "Leap status:\t\t") +
                                             c.word +
                                             "\n"
                                             "Stratum level:\t\t1\n"
                                             "Root dispersion:\t0.983040 sec\n"
                                             "Packet load:\t\t12%\n");
    EXPECT_EQ(path, "/tmp/.ioc2_port2_ntp_status" + std::to_string(digit++));
  }
  ntp.clear_rules();
  ntp.on(2, 0, MgmtAnswer::ok(12, {{10, {0}}}));
  EXPECT_EQ(report(1125, 1, 1), "Port enabled:\t\tno\nVersion:\t\t4\n");
  ntp.clear_rules();
  ntp.on(2, 0, MgmtAnswer::ok(12, {{10, {1}}}));
  std::string value;
  EXPECT_EQ(get(1125, 1, 1, &value), -1) << "the leap status is not answered";
  EXPECT_EQ(kit::read_card_file(value), "Port enabled:\t\tyes\nVersion:\t\t4\nMode:\t\t\tserver\n");
}

}  // namespace
}  // namespace paramdb
