#include "ptpmenu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "menu_script.h"
#include "platform/paths.h"

namespace ptpmenu {
namespace {

using fakes::MgmtAnswer;
using fakes::MgmtServer;

std::string run_ptpmenu(std::string_view input) { return menucon::run_script(run, input); }

// A daemon of port 2 that accepts every request (its replies carry the request back, zero-padded).
struct PtpMenuTest : ::testing::Test {
  void SetUp() override {
    srv.on_any(MgmtAnswer::ok(418));
    ASSERT_TRUE(srv.start());
  }
  kit::ScopedCardRoot root;
  MgmtServer srv{"/tmp/.gmbase2"};
};

// Keys and answers typed at the main menu, and the requests the daemon gets (each expected entry
// is the start of one request: id, action and the payload's first bytes), or none; an answer the
// tool refuses sends nothing. Each result line is followed by the pause's two characters.
TEST_F(PtpMenuTest, MainMenuKeysSendTheirRequests) {
  const menucon::ScriptCase cases[] = {
      {"3\n1\n\n", {"1 1 | 01 00"}},
      {"4\n300\n\n", {"10 1 | 2C 00"}},  // the low 8 bits
      {"5\n70000\n\n", {"50 1 | 00 01 11 70"}},
      {"8\n2\n\n", {"12 1 | 00"}},  // anything but 1 is PTP
      {"8\n1\n\n", {"12 1 | 01"}},
      {"11\n0\n\n", {"26 1 | 20"}},
      {"11\n1\n\n", {"26 1 | 60"}},
      {"11\n5\n\n", {"26 1 | A0"}},  // anything else: internal oscillator
      {"13\n0\n", {}},
      {"13\n10\n", {}},
      {"13\n9\n\n", {"30 1 | 09"}},
      {"14\n37\n0\n1\n\n", {"25 1 | 00 25 00 01"}},  // "0: Yes" sends the valid byte 0
      {"14\n37\n5\n-1\n\n", {"25 1 | 00 25 01 FF"}},
      {"16\n2\n", {}, "Input selection error "},
      {"16\n1\n\n", {"31 1 | 00 01"}},
      {"17\n4000000000\n\n", {"23 1 | EE 6B 28 00"}},
      {"21\n\n", {"34 1 | 00 00 2F 74 6D 70 2F 63 61 72 64 5F 72 65 64 2E 64 61 74 00"}},
      {"25\n-5\n7\n\n", {"43 1 | FF FF FF FB 00 00 00 07"}},
      {"27\n5\n", {}},
      {"27\n11\n-3\n\n", {"46 1 | 0B FD"}},
      {"28\n7\n\n", {"49 1 | 01"}},
      {"29\n0\n", {}},
      {"29\n10\n", {}},
      {"29\n4\n\n", {"52 1 | 04"}},
      {"30\n3\n", {}},
      {"30\n2\n\n", {"53 1 | 02"}},
      {"31\n6\n", {}, " 5 = ITU G.8275.1 \n"},  // profiles 0-5 only
      {"31\n5\n\n", {"5 1 | 05"}},
      {"34\n9\n", {}, "Wrong value."},
      {"34\n101\n", {}, "Wrong value."},
      {"34\n10\n\n", {"56 1 | 00 02 0A"}},
      {"35\n1\n\n", {"57 1 | 01", "58 1 | 00 00 00 3C 00 00 00 78 00 00 00 B4"}},
      {"36\n3\n6\n0x21\n", {}},  // the accuracy does not convert
      {"36\n3\n6\n33\n20000\n32\n1\n1\n0\n1\n\n", {"59 1 | 06 21 4E 20 20 01 01 00 01 03"}},
      {"38\n6\n1\n\n", {}, "\nCommand error!!! "},
      {"38\n2\n1\n\n", {"60 1 | 00 00 01 00 00 00"}},
      {"42\n70000\n\n", {"64 1 | 11 70"}},
      {"4\nabc\n4\n7\n\n", {"10 1 | 07"}, "\n Input failed conversion or EOF!\n"},
      {"44\n3\n1\n\n", {}},  // 44 ends the tool like 0
      {"-1\n3\n1\n\n", {}},
  };
  for (const menucon::ScriptCase& c : cases) {
    menucon::expect_script(run, srv, c);
  }
}

TEST_F(PtpMenuTest, EndOfInputEndsTheTool) {
  const std::string out = run_ptpmenu("3\n1");
  EXPECT_NE(out.find("\nCommand successful! Failed to getchar (0)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Press Enter to continue  <<<<<<<<<<<<<<<<<Failed to getchar (1)\n"), std::string::npos);
}

TEST_F(PtpMenuTest, PortSelection) {
  MgmtServer second("/tmp/.gmbase3");
  second.on_any(MgmtAnswer::ok(418));
  ASSERT_TRUE(second.start());
  // eth3 is no choice: the port stays eth1 (API port 2); eth2 is API port 3.
  const std::string out = run_ptpmenu("1\neth3\n4\n1\n\n1\neth2\n4\n2\n\n");
  EXPECT_NE(out.find("Wrong selection: eth3\n"), std::string::npos);
  ASSERT_TRUE(srv.wait_idle());
  ASSERT_TRUE(second.wait_idle());
  EXPECT_EQ(menucon::sent_requests(srv), std::vector<std::string>{"10 1 | 01 00"});
  EXPECT_EQ(menucon::sent_requests(second), std::vector<std::string>{"10 1 | 02 00"});
}

const std::string kClient0 = "00 01 00 07 30 2E 30 2E 30 2E 30 00 00 00 00 00 00 00 00 00";  // "0.0.0.0"

TEST_F(PtpMenuTest, ClientAndManagementMenus) {
  const menucon::ScriptCase cases[] = {
      // Seven fields are too short; fields after the eighth are ignored.
      {"18\n2\n0:1:3a:ff:ff:0:31\n", {}, "\nERROR: Clock ID too short!!!!"},
      {"18\n2\n0:1:3a:ff:ff:0:31:81:99\n\n", {"15 1 | 00 01 3A FF FF 00 31 81 " + kClient0 + " 00 00"}},
      {"18\n3\n0\n0:1:2:3:4:5:6:7\n\n", {"51 1 | 00 01 02 03 04 05 06 07"}},
      {"18\n3\n1\n\n", {"16 1 | 00 00 " + kClient0}},
      // The address is cut to 15 characters; message id 5 is Sync (0).
      {"18\n1\n10.1.2.3456789012345\n7\n5\n5\n\n",
       {"18 1 | 00 00 00 01 00 0F 31 30 2E 31 2E 32 2E 33 34 35 36 37 38 39 30 00"}},
      {"18\n4\n9\n-4\n300\n\n", {"13 1 | 09 FC 00 00 01 2C " + kClient0}},
      {"18\n6\n11\n-3\n60\n\n", {"14 1 | 0B FD 00 00 00 3C"}},
      {"18\n11\n100\n2000\n\n", {"21 1 | 00 00 00 64 00 00 07 D0"}},
      {"18\n12\n3\n1\n\n", {"1 1 | 01"}},  // 12 returns to the main menu
      // Acceptable masters: 0 sends an empty table, 3 is refused.
      {"19\n2\n0\n\n", {"37 1 | " + kClient0 + " 00 00 00 02 00 00"}},
      {"19\n2\n3\n", {}, "Error: Max Acceptable Masters is 2 \n"},
      {"19\n1\n10.9.8.7\n12\n2\n2\n10.0.0.1\n7\n10.0.0.22\n9\n\n",
       {"37 1 | 00 01 00 08 31 30 2E 39 2E 38 2E 37 00 00 00 00 00 00 00 00 00 0C 00 02 00 02 "
        "00 01 00 08 31 30 2E 30 2E 30 2E 31 00 00 00 00 00 00 00 00 07 "
        "00 01 00 09 31 30 2E 30 2E 30 2E 32 32 00 00 00 00 00 00 00 09"}},
      {"19\n8\n\n", {"38 1 | " + kClient0 + " 00 00"}},
  };
  for (const menucon::ScriptCase& c : cases) {
    menucon::expect_script(run, srv, c);
  }
}

TEST(PtpMenuParseTest, ClockIdFields) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::uint8_t> id;
  } cases[] = {
      {"0:1:3a:ff:ff:0:31:81", true, {0x00, 0x01, 0x3A, 0xFF, 0xFF, 0x00, 0x31, 0x81}},
      {"0:1:3a:ff:ff:0:31:81:55:66", true, {0x00, 0x01, 0x3A, 0xFF, 0xFF, 0x00, 0x31, 0x81}},
      {"0:1:3a:ff:ff:0:31", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint8_t id[8] = {};
    ASSERT_EQ(parse_clock_id(c.text, id), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::vector<std::uint8_t>(id, id + 8), c.id);
    }
  }
}

TEST(PtpMenuParseTest, AcceptableMasterAnswer) {
  // Clock identity, 4 bytes, max size 2, actual size 2, 4 bytes, then 9-byte entries.
  std::vector<std::uint8_t> data = kit::hex_bytes(
      "00 1B 19 FF FE 00 00 01  00 00 00 00  00 02  00 02  00 00 00 00"
      "0A 00 00 01 07 00 00 00 00   0A 00 00 02 09 00 00 00 00");
  auto t = decode_acceptable_masters(data);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->max_size, 2);
  ASSERT_EQ(t->listed, 2);
  EXPECT_EQ(t->entries[1].address, "10.0.0.2");
  EXPECT_EQ(t->entries[1].priority1, 9);
  // An answer that claims more entries than it carries lists only the ones it carries.
  data[15] = 200;
  data.resize(20 + 9 + 5);
  t = decode_acceptable_masters(data);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->actual_size, 200);
  EXPECT_EQ(t->listed, 2);
  data.resize(20 + 4);
  EXPECT_EQ(decode_acceptable_masters(data)->listed, 0);
  data.resize(15);
  EXPECT_FALSE(decode_acceptable_masters(data));
}

TEST_F(PtpMenuTest, ManagementAnswersArePrinted) {
  srv.clear_rules();
  // Request 40: the echo of client (20), VLAN, id and the length, then the answer's bytes.
  srv.on(40, 0,
         MgmtAnswer::ok(418, {{32, {0x00, 0x19}},
                              {34, kit::hex_bytes("00 1B 19 FF FE 00 00 01 00 00 2A 00 00 02 00 01 00 00 00 00 "
                                                  "C0 A8 01 02 05")}}));
  const std::string out = run_ptpmenu("19\n3\n\n5\n\n");
  EXPECT_NE(out.find("Managment Message ID: 8218 \n Clock ID:\t\t 00:1B:19:FF:FE:00:00:01\n Max Table Size:   \t 2 \n "
                     "Actual Table Size:\t 1 \n Acceptable Master: 1 \t IP Address: 192.168.1.2 \t Priority1: 5 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" Priority1:\t\t 42 \n"), std::string::npos) << out;
  ASSERT_TRUE(srv.wait_idle());
  const auto got = menucon::sent_requests(srv);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("40 0 | " + kClient0 + " 00 00 20 1A", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("40 0 | " + kClient0 + " 00 00 20 05", 0), 0u) << got[1];
}

TEST_F(PtpMenuTest, ClientListIsUnlockedEvenWhenTheCountFails) {
  srv.clear_rules();
  srv.on(35, 1, MgmtAnswer::ok());
  srv.on(20, 0, MgmtAnswer::with_status(2));
  const std::string out = run_ptpmenu("18\n8\n\n");
  EXPECT_NE(out.find("Clients Num:\t error!"), std::string::npos);
  ASSERT_TRUE(srv.wait_idle());
  EXPECT_EQ(menucon::sent_requests(srv), (std::vector<std::string>{"35 1 | 01 00", "20 0 | ", "35 1 | 00 00"}));
}

TEST_F(PtpMenuTest, ClientListWalksEveryIndex) {
  srv.clear_rules();
  srv.on(35, 1, MgmtAnswer::ok());
  srv.on(20, 0, MgmtAnswer::ok(12, {{8, {0, 0, 0, 2}}}));
  srv.on(36, 0, MgmtAnswer::with_status(2), 1);  // the first index fails, the second is listed
  srv.on(36, 0, MgmtAnswer::ok(68, {{12, kit::hex_bytes("00 01 00 08 31 30 2E 31 2E 32 2E 33")}, {42, {1}}}));
  const std::string out = run_ptpmenu("18\n8\n\n");
  EXPECT_NE(out.find("Client List:\t error!\n\n\n ********** Client Number: 2 **********"), std::string::npos) << out;
  EXPECT_NE(out.find(" Client IP:\t\t 10.1.2.3\n"), std::string::npos) << out;
  ASSERT_TRUE(srv.wait_idle());
  const auto got = menucon::sent_requests(srv);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back(), "35 1 | 00 00");
}

// The summary of a daemon with values outside the name tables, and of no daemon at all.
TEST_F(PtpMenuTest, Summary) {
  srv.clear_rules();
  srv.on(6, 0, MgmtAnswer::ok(16, {{8, kit::hex_bytes("00 1B 19 FF FE 00 00 01")}}));
  srv.on(5, 0, MgmtAnswer::ok(10, {{8, {9}}}));
  srv.on(2, 0, MgmtAnswer::ok(10, {{8, {99}}}));
  srv.on(26, 0, MgmtAnswer::ok(10, {{8, {0x20}}}));
  srv.on(10, 0, MgmtAnswer::with_status(2));
  srv.on(55, 0, MgmtAnswer::ok(88, {{84, {0, 0, 0x10, 0xE1}}}));  // signature 4321
  srv.on_any(MgmtAnswer::ok(418));
  std::string out = run_ptpmenu("2\n\n32\n\n");
  for (const char* line :
       {"Clock ID:\t\t 00:1B:19:FF:FE:00:00:01\n", "Profile:\t\t Unknown (9)\n", "Port State:\t\t Unknown (99)\n",
        "Time Source:\t\t GPS\n", "TTL:\t\t error!\n", "Priority1:\t\t 0\n", "TLV Ethernet Speed: NONE\n",
        "Jumbo mode: Disabled\n", "Bad signature: error 4321\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  srv.stop();
  out = run_ptpmenu("2\n\n");
  EXPECT_NE(out.find("*****\nError retrieving data!!! Make sure the port number is set correctly\n"),
            std::string::npos);
  EXPECT_EQ(out.find("error!"), std::string::npos);
}

// The Private Upgrade command takes its server and account from a root-only settings file,
// never from the tool's text, and never shows them.
TEST_F(PtpMenuTest, UpgradeCommandSettings) {
  const std::string upgrade = "19\n9\n\n";
  // Without the file: the placeholders.
  run_ptpmenu(upgrade);
  ASSERT_TRUE(srv.wait_idle());
  auto text_of = [&] {
    if (srv.requests().empty()) {
      return std::string("(nothing sent)");
    }
    const auto r = srv.requests().back();
    return std::string(reinterpret_cast<const char*>(r.data()) + 8 + 22);
  };
  EXPECT_EQ(text_of(), "Upgrade /ioc1/ioc_image sftp:0.0.0.0 username password");

  // The settings file is taken only when it belongs to root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the settings file must belong to root";
  }
  plat::make_dirs(plat::card_path("/etc"));
  const std::string path = plat::card_path(kUpgradeSettingsFile);
  {
    std::ofstream f(path);
    f << "# image server\nserver=10.20.30.40\nuser=ops\npassword=s3cret\n";
  }
  ::chmod(path.c_str(), 0600);
  srv.clear_requests();
  std::string out = run_ptpmenu(upgrade);
  ASSERT_TRUE(srv.wait_idle());
  EXPECT_EQ(text_of(), "Upgrade /ioc1/ioc_image sftp:10.20.30.40 ops s3cret");
  EXPECT_EQ(out.find("s3cret"), std::string::npos);

  // A file others may read is refused, and so is a line that would add words to the command;
  // neither is sent nor shown.
  struct Case {
    std::string text;
    mode_t mode;
  } refused[] = {{"password=s3cret\n", 0644},
                 {"password=s3cret now\n", 0600},
                 {"server=10.0.0.1 rm\n", 0600},
                 {"password=s3cret" + std::string(40, 'x') + "\n", 0600}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    {
      std::ofstream f(path, std::ios::trunc);
      f << c.text;
    }
    ::chmod(path.c_str(), c.mode);
    srv.clear_requests();
    out = run_ptpmenu(upgrade);
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_NE(out.find("\nCommand error!!! "), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  }
}

// The monitor loops run once a second until a key is pressed; the key is then read as the
// next choice.
TEST_F(PtpMenuTest, MonitorLoopsRunUntilAKey) {
  srv.clear_rules();
  srv.on(42, 0, MgmtAnswer::ok(20, {{8, kit::hex_bytes("00 01 00 02 00 03 00 04 00 05 00 06")}}));
  srv.on(19, 0, MgmtAnswer::ok(12, {{8, {0, 0, 0, 40}}}));
  srv.on(20, 0, MgmtAnswer::ok(12, {{8, {0, 0, 0, 3}}}));
  srv.on(22, 0, MgmtAnswer::ok(10, {{8, {15}}}));
  menucon::PtySession tool(run);
  ASSERT_TRUE(tool.ok());
  tool.type("24\n");
  ASSERT_TRUE(tool.wait_output("Disp_1   Timer_2   MacT_3   Port_4   PGen_6   PEvt_5\n", 2));
  tool.type("18\n");
  ASSERT_TRUE(tool.wait_output(" ** Selected IP Address: 0.0.0.0\n"));
  tool.type("10\n");
  ASSERT_TRUE(tool.wait_output("000002 Clients: 3 (15%)  \t Pkts: 40 \n"));
  tool.type("0\n");
  ASSERT_TRUE(tool.wait_output("*** PTP Application Menu v1.1 ***", 3));
  tool.type("0\n");
  // Ended by the 0, not by the end of input.
  EXPECT_TRUE(tool.wait_exit());
  EXPECT_EQ(tool.finish(), 0);
}

}  // namespace
}  // namespace ptpmenu
