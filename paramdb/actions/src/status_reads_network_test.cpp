// The network reports and reads against stored rows, interfaces of memory, the scripted command
// runner and the FPGA model.
#include <arpa/inet.h>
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
#include "paramdb/records.h"
#include "paramdb/status_reports.h"
#include "paramdb/testing/recording_net_ioctl.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

// Maps the card path into the test's root and creates missing directories. A second call replaces
// the old text, and the temporary stream closes at the end of its statement, so the code under
// test finds the file complete.
void write_file(const std::string& card_path, const std::string& text) {
  const std::string path = plat::card_path(card_path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Fills a record's text field through its array size, so a text too long is cut to N - 1
// characters and stays terminated.
template <std::size_t N>
void put(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

// Drives the reads through the parameter table by id, as a caller would, instead of calling them
// directly. Members are built in the order written and torn down in reverse, which the root and
// the runner pair depend on.
class NetworkReadsTest : public ::testing::Test {
 protected:
  // Stands first so that card paths are redirected before any other member is built and until all
  // of them are gone.
  kit::ScopedCardRoot root_;
  Database db_;
  StatusReports reports_;
  testing::RecordingNetIoctl net_;
  plat::RecordingRunner runner_;
  // Holds a reference to runner_, so it must be declared after it and is destroyed before it.
  plat::ScopedRunner scoped_runner_{runner_};

  void SetUp() override {
    // Makes card 0 the own card; the tests use card 1 wherever they want the guard to refuse or
    // the store to answer.
    db_.state.own_slot = 0;
    // Redundancy and bonding are switched off so that each test starts from two separate ports and
    // turns on what it needs.
    u8(1049, 0, 0, 0, 0);
    u8(1050, 0, 0, 0, 0);
    reports_.net = &net_;
    ASSERT_EQ(register_status_reports(db_, reports_), 0);
  }
  void u8(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, std::uint8_t v) {
    std::uint8_t* p = param_element_as<std::uint8_t>(db_, id, ind1, ind2, ind3);
    // A failed assertion leaves only this helper: the write is skipped and the calling test goes
    // on.
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  // Gives a reference into the store, so assignments take effect at once. The pointer is not
  // checked, so the row must exist.
  VlanRecord& vlan(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t row) {
    return *param_element_as<VlanRecord>(db_, 1012, ind1, ind2, row);
  }
  DynVlanRecord& dyn(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t row) {
    return *param_element_as<DynVlanRecord>(db_, 1135, ind1, ind2, row);
  }
  void iface(const std::string& name, const char* addr, const char* mask, const char* bcast, std::uint8_t last) {
    // The last byte of the hardware address is the caller's choice, which makes each interface
    // recognisable in a report: 4 shows as 02:00:00:00:00:04.
    auto& i = net_.add_iface(name, addr, {0x02, 0, 0, 0, 0, last});
    ::inet_pton(AF_INET, mask, &i.mask);
    ::inet_pton(AF_INET, bcast, &i.broadcast);
  }

  int get(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, std::string* value) {
    // Cleared beforehand, so a read that fails without writing anything gives an empty string and
    // not leftover bytes.
    char out[kParamGetterOutSize] = {};
    const int r = run_param_getter(db_, *find_param(id), ind1, ind2, ind3, out);
    *value = out;
    return r;
  }
  // Folds result and text into one string, so a single comparison covers both: -3 becomes "<-3>",
  // whatever the read left in its buffer.
  std::string value(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3) {
    std::string v;
    const int r = get(id, ind1, ind2, ind3, &v);
    return r == 0 ? v : "<" + std::to_string(r) + ">";
  }
};

TEST_F(NetworkReadsTest, IpStatusIsWhatIfconfigPrintsOfTheCardsInterfaces) {
  // The exact command line gets its own output, while the entry with the bare program name answers
  // for bond0, eth2 and eth3.
  runner_.on({"ifconfig", "eth2.100"}, 0, "eth2.100 Link encap:Ethernet\n");
  runner_.on({"ifconfig"}, 0, "some interface\n");
  u8(1009, 0, 0, 0, 1);  // port 0 in VLAN mode with IP on, port 1 without VLAN mode
  u8(1011, 0, 0, 0, 1);
  u8(1011, 0, 1, 0, 1);
  std::string path;
  // 100 in the last index is the VLAN id; the tables hold no such row, and the read does not need
  // one.
  ASSERT_EQ(get(1016, 0, 0, 100, &path), 0);
  EXPECT_EQ(path, "/tmp/.ioc1_ip_status0");
  // Port 1 has its IP on but no VLAN mode, so eth3.100 must not be asked for.
  EXPECT_EQ(runner_.lines(), std::vector<std::string>{"ifconfig eth2.100"});
  EXPECT_EQ(kit::read_card_file(path), "eth2.100 Link encap:Ethernet\n");

  // Drops the recorded calls only; the scripted outputs still answer the reads that follow.
  runner_.clear();
  u8(1050, 0, 0, 0, 1);
  ASSERT_EQ(get(1016, 0, 0, 0, &path), 0);
  // The second report has the next number, so the first one is still there under its own name.
  EXPECT_EQ(path, "/tmp/.ioc1_ip_status1");
  EXPECT_EQ(runner_.lines(), (std::vector<std::string>{"ifconfig bond0", "ifconfig eth2", "ifconfig eth3"}));
  EXPECT_EQ(kit::read_card_file(path), "some interface\nsome interface\nsome interface\n");
  // Append mode on every call is what brings three outputs into one file.
  for (const plat::CommandSpec& c : runner_.calls()) {
    EXPECT_TRUE(c.stdout_append);
  }
  runner_.clear();
  ASSERT_EQ(get(1016, 0, 0, 100, &path), 0);
  // Bonding adds bond0.100 in front but does not take away port 0's own VLAN interface.
  EXPECT_EQ(runner_.lines(), (std::vector<std::string>{"ifconfig bond0.100", "ifconfig eth2.100"}));

  EXPECT_EQ(value(1016, 1, 0, 0), "<-3>") << "another card";
}

TEST_F(NetworkReadsTest, InterfaceReportListsTheConfiguredInterfacesThatAnswer) {
  u8(1011, 0, 0, 0, 1);
  u8(1011, 0, 1, 0, 0);
  u8(1009, 0, 0, 0, 1);
  // Row 2 needs both its id and its entry in the separate state table to show up; the non-fixed
  // row 7 below has the state in its record.
  vlan(0, 0, 2).vlan_id = 100;
  u8(1015, 0, 0, 2, 1);
  vlan(0, 0, 3).vlan_id = 101;  // disabled: no line
  dyn(0, 0, 7).vlan_id = 200;
  dyn(0, 0, 7).state = 1;
  iface("eth2", "10.0.0.2", "255.255.255.0", "10.0.0.255", 2);
  // eth3 and bond0 would answer if asked, so their absence from the first report comes from the
  // switches and not from missing interfaces.
  iface("eth3", "10.0.1.2", "255.255.255.0", "10.0.1.255", 3);
  iface("eth2.100", "10.1.0.2", "255.255.0.0", "10.1.255.255", 4);
  iface("eth2.200", "10.2.0.2", "255.255.0.0", "10.2.255.255", 5);
  iface("bond0", "10.9.0.2", "255.255.255.0", "10.9.0.255", 9);
  iface("bond0.100", "10.8.0.2", "255.255.255.0", "10.8.0.255", 8);
  std::string path;
  ASSERT_EQ(get(1147, 0, 0, 0, &path), 0);
  EXPECT_EQ(path, "/tmp/.ioc1_ip_status_info0");
  // The third number tells the row kinds apart: 2 is the fixed row's index, 255 the mark of a
  // non-fixed row.
  EXPECT_EQ(kit::read_card_file(path),
            "0 0 0 addr:10.0.0.2 Bcast:10.0.0.255 Mask:255.255.255.0 HWaddr:02:00:00:00:00:02\n"
            "0 100 2 addr:10.1.0.2 Bcast:10.1.255.255 Mask:255.255.0.0 HWaddr:02:00:00:00:00:04\n"
            "0 200 255 addr:10.2.0.2 Bcast:10.2.255.255 Mask:255.255.0.0 HWaddr:02:00:00:00:00:05\n")
      << "port 1 has its IP state off";

  // Bonded: bond0 first, both ports whatever their IP state, then port 0's rows on bond0.
  u8(1050, 0, 0, 0, 1);
  ASSERT_EQ(get(1147, 0, 0, 0, &path), 0);
  EXPECT_EQ(path, "/tmp/.ioc1_ip_status_info1");
  // The non-fixed row with id 200 is now sought as bond0.200, which does not exist here, so it
  // leaves no line.
  EXPECT_EQ(kit::read_card_file(path),
            "255 0 0 addr:10.9.0.2 Bcast:10.9.0.255 Mask:255.255.255.0 HWaddr:02:00:00:00:00:09\n"
            "0 0 0 addr:10.0.0.2 Bcast:10.0.0.255 Mask:255.255.255.0 HWaddr:02:00:00:00:00:02\n"
            "1 0 0 addr:10.0.1.2 Bcast:10.0.1.255 Mask:255.255.255.0 HWaddr:02:00:00:00:00:03\n"
            "255 100 2 addr:10.8.0.2 Bcast:10.8.0.255 Mask:255.255.255.0 HWaddr:02:00:00:00:00:08\n");
  EXPECT_EQ(value(1147, 1, 0, 0), "<-3>");
}

TEST_F(NetworkReadsTest, VlanTablesOfTheStore) {
  // Card 1 is not the own card, yet its rows must be listed, since these reports come from the
  // store alone.
  VlanRecord& v = vlan(1, 1, 4);
  v.vlan_id = 100;
  v.priority = 5;
  put(v.address, "10.1.0.2");
  put(v.mask, "255.255.0.0");
  put(v.gateway, "10.1.0.1");
  u8(1015, 1, 1, 4, 1);
  DynVlanRecord& d = dyn(1, 1, 9);
  d.vlan_id = 2000;
  d.priority = 1;
  // A disabled row must still be listed, as "di", and still be counted further down.
  d.state = 0;
  put(d.address, "10.3.0.2");
  put(d.mask, "255.255.255.0");
  put(d.gateway, "10.3.0.1");
  put(d.route, "192.168.0.0/16");
  std::string path;
  ASSERT_EQ(get(1139, 1, 1, 0, &path), 0) << "no guard: the other card's rows";
  EXPECT_EQ(path, "/tmp/.ioc2_port2_vlan_config0");
  // Row 4 appears as 5 because the first column counts from 1; the non-fixed row has no index
  // there.
  EXPECT_EQ(kit::read_card_file(path),
            "Idx VId  P St Address         Netmask         Gateway/NextHop DestNetwork\n"
            "5   100  5 en 10.1.0.2        255.255.0.0     10.1.0.1        n/a\n"
            "n/a 2000 1 di 10.3.0.2        255.255.255.0   10.3.0.1        192.168.0.0/16\n");
  EXPECT_EQ(value(1142, 1, 1, 0), "1");
  EXPECT_EQ(value(1142, 1, 0, 0), "0");

  VlanV6Record& v6 = *param_element_as<VlanV6Record>(db_, 1179, 1, 1, 0);
  v6.vlan_id = 300;
  v6.priority = 2;
  put(v6.address, "FD000025000000000000000000000001");
  v6.prefix = 64;
  put(v6.gateway, "00000000000000000000000000000000");
  DynVlanV6Record& d6 = *param_element_as<DynVlanV6Record>(db_, 1188, 1, 1, 0);
  d6.vlan_id = 400;  // a non-fixed row: never listed, never counted
  ASSERT_EQ(get(1192, 1, 1, 0, &path), 0);
  EXPECT_EQ(path, "/tmp/.ioc2_port2_vlan_config_v6_0");
  char header[160];
  // Built with the report's own column widths, so a change of the widths there has to be repeated
  // here and in the row below.
  std::snprintf(header, sizeof header, "Idx VId  P St %-40s %-6s %-40s %-s\n", "Address", "Prefix", "Gateway/NextHop",
                "DestNetwork");
  char row[160];
  std::snprintf(row, sizeof row, "1   300  2 di %-40s %-6d %-40s n/a\n", "fd00:25::1", 64, "::");
  EXPECT_EQ(kit::read_card_file(path), std::string(header) + row);
  EXPECT_EQ(value(1194, 1, 1, 0), "0");
  EXPECT_EQ(value(1193, 1, 0, 3), "0,0,,0,,,0") << "a free, cleared row";
}

TEST_F(NetworkReadsTest, CurrentAddressFromInterfaceOrStore) {
  IpConfigRecord& c = *param_element_as<IpConfigRecord>(db_, 1010, 0, 1, 0);
  put(c.address, "192.168.2.11");
  put(c.mask, "255.255.255.0");
  put(c.gateway, "192.168.2.1");
  u8(1009, 0, 1, 0, 0);
  iface("eth3", "10.0.1.2", "255.255.255.0", "10.0.1.255", 3);
  write_file("/etc/config/.eth3.gateway", "10.0.1.1 x\n");
  EXPECT_EQ(value(1094, 0, 1, 0), "10.0.1.2,255.255.255.0,10.0.1.1") << "the interface of the own card";
  // The test writes nothing to card 1's record, so this is the text the store starts out with.
  EXPECT_EQ(value(1094, 1, 1, 0), "192.168.2.21,255.255.255.0,0.0.0.0") << "another card: the store";
  u8(1050, 0, 0, 0, 1);
  EXPECT_EQ(value(1094, 0, 1, 0), "192.168.2.11,255.255.255.0,192.168.2.1") << "port 1 of a bonded card";
  u8(1050, 0, 0, 0, 0);
  u8(1009, 0, 1, 0, 1);
  EXPECT_EQ(value(1094, 0, 1, 0), "192.168.2.11,255.255.255.0,192.168.2.1") << "VLAN mode";

  // A fixed row changed and not yet applied reads the interface.
  VlanRecord& v = vlan(0, 1, 2);
  v.vlan_id = 100;
  v.priority = 3;
  put(v.address, "10.5.0.2");
  put(v.mask, "255.255.255.0");
  put(v.gateway, "10.5.0.1");
  u8(1015, 0, 1, 2, 1);
  iface("eth3.100", "10.4.0.2", "255.255.0.0", "10.4.255.255", 7);
  EXPECT_EQ(value(1095, 0, 1, 2), "100,3,10.5.0.2,255.255.255.0,10.5.0.1");
  db_.marks.vlan_modified[1][2] = 1;
  EXPECT_EQ(value(1095, 0, 1, 2), "100,3,10.4.0.2,255.255.0.0,0.0.0.0");
  db_.marks.vlan_modified[1][2] = 0;
  EXPECT_EQ(value(1095, 0, 1, 2), "100,3,10.5.0.2,255.255.255.0,10.5.0.1") << "applied: the store again";

  // Non-fixed rows: a free row is not readable; a changed one reads the interface's route.
  EXPECT_EQ(value(1141, 0, 1, 5), "<-3>");
  DynVlanRecord& d = dyn(0, 1, 5);
  d.vlan_id = 100;
  d.priority = 1;
  d.state = 1;
  put(d.address, "10.6.0.2");
  put(d.mask, "255.255.255.0");
  put(d.gateway, "10.6.0.1");
  put(d.route, "172.16.0.0/12");
  EXPECT_EQ(value(1141, 0, 1, 5), "100,1,10.6.0.2,255.255.255.0,10.6.0.1,172.16.0.0/12,1");
  db_.marks.dyn_vlan_modified[1][5] = 1;
  runner_.on({"ip", "route"}, 0, "default via 10.4.0.1 dev eth3.100\n");
  const std::string current = value(1141, 0, 1, 5);
  // The 31 characters end within the gateway, after "10.4": they show that the route was asked,
  // and leave the rest of the answer unchecked.
  EXPECT_EQ(current.substr(0, 31), "100,1,10.4.0.2,255.255.0.0,10.4") << current;
}

TEST_F(NetworkReadsTest, EthernetCountersFromTheFpga) {
  plat::fpga::Model* model = plat::fpga::Model::attach();
  ASSERT_NE(model, nullptr);
  model->reset();
  const int fd = plat::fpga::open_device();
  ASSERT_GE(fd, 0);
  // The read takes its descriptor from the database state, so the opened device must be stored
  // there first.
  db_.state.fpga_fd = fd;
  struct Case {
    const char* what;
    // In the FPGA's order, not the report's: octets out and in, then packets, errors, broadcast
    // and multicast in, then packets, broadcast and multicast out.
    std::uint32_t words[plat::fpga::kPortCounterWords];
    const char* text;
  };
  // No interface answers the speed here: speed 0, as a link at 10 Mbit/s gives.
  const Case cases[] = {
      {"unicast worked out",
       {1000, 2000, 30, 1, 4, 6, 50, 2, 3},
       "speed=0,inOcts=2000,inUcastPkts=20,inBcastPkts=4,inMcastPkts=6,inErrors=1,outOcts=1000,outUcastPkts=45,"
       "outBcastPkts=2,outMcastPkts=3"},
      {"more broadcast and multicast than packets",
       {0, 0, 10, 0, 4, 7, 1, 1, 1},
       "speed=0,inOcts=0,inUcastPkts=0,inBcastPkts=4,inMcastPkts=7,inErrors=0,outOcts=0,outUcastPkts=0,"
       "outBcastPkts=1,outMcastPkts=1"},
      {"words print as signed 32-bit",
       {0xFFFFFFFF, 0x80000000, 0, 0, 0, 0, 0, 0, 0},
       "speed=0,inOcts=-2147483648,inUcastPkts=0,inBcastPkts=0,inMcastPkts=0,inErrors=0,outOcts=-1,outUcastPkts=0,"
       "outBcastPkts=0,outMcastPkts=0"},
  };
  for (const Case& c : cases) {
    // The model is filled for port 1, the same port as ind2 in the read below it.
    model->set_port_counters(1, c.words);
    EXPECT_EQ(value(1143, 0, 1, 0), c.text) << c.what;
  }
  model->fail_request(plat::fpga::kPortCounters, 1);
  // The model still holds the last case's counters, so only the failed request can cause this
  // answer.
  EXPECT_EQ(value(1143, 0, 1, 0), "<-1>") << "a failed request reports no words";
  plat::fpga::close_device(fd);
}

TEST_F(NetworkReadsTest, ActivePortOfTheBondedPair) {
  EXPECT_EQ(value(1051, 0, 0, 0), "<-3>") << "not bonded";
  u8(1050, 0, 0, 0, 1);
  EXPECT_EQ(value(1051, 0, 0, 0), "<-1>") << "no active-slave file";
  for (const auto& [word, port] :
       {std::pair{"eth2\n", "0"}, std::pair{"eth3\n", "1"}, std::pair{"eth9\n", "255"}, std::pair{"", "255"}}) {
    // Each pass replaces the file. The last one leaves it empty, and the redundancy check after
    // the loop reads that empty file.
    write_file("/sys/class/net/bond0/bonding/active_slave", word);
    EXPECT_EQ(value(1051, 0, 0, 0), port) << word;
  }
  // With card redundancy on, card 0's row decides.
  u8(1049, 0, 0, 0, 1);
  u8(1050, 1, 0, 0, 0);
  // Card 1 is not bonded by its own row, but card 0 is, so the read goes on to the file and gets
  // 255 from its empty text.
  EXPECT_EQ(value(1051, 1, 0, 0), "255");
  u8(1050, 0, 0, 0, 0);
  u8(1050, 1, 0, 0, 1);
  // The reverse case: card 1's row says bonded, card 0's does not, and card 0 wins.
  EXPECT_EQ(value(1051, 1, 0, 0), "<-3>");
}

}  // namespace
}  // namespace paramdb
