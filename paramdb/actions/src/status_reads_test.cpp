// The reads the PTP daemon makes at start-up, against the card's stores, the FPGA model and
// stand-ins of the time-of-day daemon, the timing-engine link and the redundancy status block.
#include "paramdb/status_reads.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/enginelinkd.h"
#include "fakes/hsbd_block.h"
#include "fakes/todd.h"
#include "kit/card_root.h"
#include "kit/program_wide.h"
#include "korv_hsbd.h"
#include "korv_hsbd_block.h"
#include "paramdb/callbacks.h"
#include "paramdb/daemon_state.h"
#include "paramdb/descriptor.h"
#include "paramdb/records.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

// The daemons around the card, started once for the program and stopped after its last test:
// the client libraries read the card root once, and the redundancy library keeps its
// attachment to the status block.
struct World {
  kit::ScopedCardRoot root;  // the card root of the whole program: the fakes read it at start
  fakes::FakeTodd todd;
  fakes::FakeEngineLinkd engine;
  std::unique_ptr<fakes::HsbdBlock> hsbd;
};

World& world() {
  return kit::program_wide<World>([](World& made) {
    EXPECT_TRUE(made.todd.start());
    EXPECT_TRUE(made.engine.start());
    made.hsbd = std::make_unique<fakes::HsbdBlock>();
    EXPECT_TRUE(made.hsbd->ok());
  });
}

template <class T>
void store(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, T v) {
  T* p = param_element_as<T>(db, id, ind1, ind2, ind3);
  ASSERT_NE(p, nullptr) << id;
  *p = v;
}

class StatusReadsTest : public ::testing::Test {
 protected:
  Database db_;
  void SetUp() override {
    world();
    db_.state.own_slot = 1;  // IOC2
    ASSERT_EQ(register_status_reads(db_), 0);
  }

  // GET of the row through its bound read: the result, and the text when it is 0.
  std::string get(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, int* result = nullptr) {
    const ParamDescriptor* row = find_param(id);
    EXPECT_NE(row, nullptr);
    char out[kParamGetterOutSize] = {};
    const int r = run_param_getter(db_, *row, ind1, ind2, ind3, out);
    if (result != nullptr) {
      *result = r;
    }
    return r == 0 ? std::string(out) : "<" + std::to_string(r) + ">";
  }
};

TEST_F(StatusReadsTest, PortAndCardNumbersFollowRedundancyAndBonding) {
  struct Case {
    const char* what;
    std::uint8_t redundancy;    // 1049
    std::uint8_t bonded_card0;  // 1050 of card 0
    std::uint8_t bonded_card1;  // 1050 of card 1 (this card's own row, slot IOC2)
    std::uint16_t ind1, ind2;
    const char* ptp_port;        // 1047
    const char* effective_card;  // 1057
    const char* active_engine;   // 1058
  };
  const Case cases[] = {
      {"no redundancy, own row unbonded, port 0", 0, 1, 0, 1, 0, "2", "1", "0"},
      {"no redundancy, own row unbonded, port 1", 0, 1, 0, 0, 1, "3", "1", "1"},
      {"no redundancy, own row bonded", 0, 0, 1, 1, 1, "255", "1", "0"},
      {"redundancy on: card 0's row counts", 1, 0, 1, 1, 1, "3", "0", "1"},
      {"redundancy on, card 0 bonded", 1, 1, 0, 0, 0, "255", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store<std::uint8_t>(db_, 1049, 0, 0, 0, c.redundancy);
    store<std::uint8_t>(db_, 1050, 0, 0, 0, c.bonded_card0);
    store<std::uint8_t>(db_, 1050, 1, 0, 0, c.bonded_card1);
    EXPECT_EQ(get(1047, c.ind1, c.ind2, 0), c.ptp_port);
    EXPECT_EQ(get(1057, c.ind1, c.ind2, 0), c.effective_card);
    EXPECT_EQ(get(1058, c.ind1, c.ind2, 0), c.active_engine);
  }
}

TEST_F(StatusReadsTest, ActiveEngineOfBondedPairFromActiveSlave) {
  store<std::uint8_t>(db_, 1049, 0, 0, 0, 0);
  store<std::uint8_t>(db_, 1050, 1, 0, 0, 1);
  EXPECT_EQ(get(1058, 0, 1, 0), "0") << "no active-slave file";
  ASSERT_TRUE(plat::make_dirs(plat::card_path("/sys/class/net/bond0/bonding")));
  for (const auto& [word, engine] : {std::pair{"eth3\n", "1"}, std::pair{"eth2\n", "0"}, std::pair{"", "0"}}) {
    std::FILE* f = std::fopen(plat::card_path("/sys/class/net/bond0/bonding/active_slave").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(word, f);
    std::fclose(f);
    EXPECT_EQ(get(1058, 0, 0, 0), engine) << word;
  }
}

TEST_F(StatusReadsTest, StoredSettingsClampedAsThePtpDaemonTakesThem) {
  struct Case {
    std::uint16_t id;
    std::int64_t stored;
    const char* answer;
  };
  const Case cases[] = {
      {1023, 1005, "1005"}, {1023, 1500, "1500"}, {1023, 1501, "1500"}, {1023, 4000000000, "1500"},
      {1160, 0, "0"},       {1160, 1, "0"},       {1160, 2, "2"},       {1160, 4094, "4094"},
      {1160, 4095, "0"},    {1163, 0, "0"},       {1163, 1000, "1000"}, {1163, 1001, "0"},
      {1163, -1, "0"},      {1029, 46, "184"},    {1029, 63, "252"},    {1029, 0, "0"},
      {1158, 1, "1"},       {1158, 2, "0"},       {1159, 59, "100"},    {1159, 60, "60"},
      {1159, 1000, "1000"}, {1159, 1001, "100"},  {1161, -3, "-3"},     {1161, 0, "0"},
      {1161, 1, "-2"},      {1161, -4, "-2"},     {1162, -7, "-7"},     {1162, -4, "-4"},
      {1162, -3, "-6"},     {1162, -8, "-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " stored " + std::to_string(c.stored));
    const ParamDescriptor* row = find_param(c.id);
    ASSERT_NE(row, nullptr);
    switch (param_element_size(*row)) {
      case 4:
        store<std::uint32_t>(db_, c.id, 1, 1, 0, static_cast<std::uint32_t>(c.stored));
        break;
      case 2:
        store<std::uint16_t>(db_, c.id, 1, 1, 0, static_cast<std::uint16_t>(c.stored));
        break;
      default:
        store<std::uint8_t>(db_, c.id, 1, 1, 0, static_cast<std::uint8_t>(c.stored));
    }
    const std::uint16_t read_id = c.id == 1029 ? 1096 : c.id;  // the DSCP is read shifted
    EXPECT_EQ(get(read_id, 1, 1, 0), c.answer);
  }
}

TEST_F(StatusReadsTest, OverrideItemsAndTimescaleFromTheStore) {
  EXPECT_EQ(get(1198, 0, 0, 3), "6,33,25600,32,1,1,1,1");
  EXPECT_EQ(get(1198, 0, 1, 0), "248,254,25600,160,0,0,0,0");
  store<std::uint8_t>(db_, 1200, 0, 1, 5, 60);
  store<std::uint16_t>(db_, 1202, 0, 1, 5, 0x4E5D);
  EXPECT_EQ(get(1198, 0, 1, 5), "60,254,20061,32,0,0,1,1");
  EXPECT_EQ(get(1198, 0, 0, 5), "52,254,25600,32,0,0,1,1") << "the other port's slot is its own";

  EXPECT_EQ(get(1060, 1, 1, 0), "1");
  store<std::uint8_t>(db_, 1060, 0, 0, 0, 0);
  EXPECT_EQ(get(1060, 1, 1, 0), "0");
}

TEST_F(StatusReadsTest, CurrentIpv6VlanRowIsTheConfiguredOne) {
  VlanV6Record r{};
  r.vlan_id = 100;
  r.priority = 5;
  std::strcpy(r.address, "FD000025000000000000000000000001");
  r.prefix = 64;
  std::strcpy(r.gateway, "00000000000000000000000000000000");
  store<VlanV6Record>(db_, 1179, 1, 0, 15, r);
  EXPECT_EQ(get(1183, 1, 0, 15), "100,5,FD000025000000000000000000000001,64,00000000000000000000000000000000");
}

TEST_F(StatusReadsTest, DeviceAndDaemonReads) {
  World& w = world();
  plat::fpga::Model* model = plat::fpga::Model::attach();
  ASSERT_NE(model, nullptr);
  model->reset();
  const int fd = plat::fpga::open_device();
  ASSERT_GE(fd, 0);
  db_.state.fpga_fd = fd;
  model->set_leap_count(18);
  EXPECT_EQ(get(1000, 0, 0, 0), "37");
  model->set_leap_count(19);
  EXPECT_EQ(get(1000, 0, 0, 0), "38");
  plat::fpga::close_device(fd);

  // The standby value is the redundancy library's reading of the block's state.
  for (std::uint8_t state : {0, 3, 5}) {
    w.hsbd->set_byte(korv::hsbd::kState, state);
    unsigned standby = 0;
    ASSERT_EQ(hsbd_get_state(&standby), 0);
    EXPECT_EQ(get(1006, 1, 0, 0), std::to_string(standby)) << int{state};
  }

  fakes::TodState tod;
  tod.holdover = 86400;
  w.todd.set_state(tod);
  EXPECT_EQ(get(2038, 0, 0, 0), "86400");

  for (const auto& [engine, type] : {std::pair{3u, "2"}, std::pair{4u, "1"}, std::pair{0u, "0"}, std::pair{1u, "0"},
                                     std::pair{2u, "0"}, std::pair{5u, "0"}}) {
    w.engine.set_value(42, 0, 0, engine);
    EXPECT_EQ(get(2037, 0, 0, 0), type) << engine;
  }
}

// The SFP type from the two SFP bits of the Ethernet driver's word (the driver model of the card
// root): both set unknown, one electrical, neither optical; a port the driver does not answer for
// reads 0.
TEST_F(StatusReadsTest, SfpTypeFromTheDriversWord) {
  const std::string dir = world().root.path() + "/sys/class/net/eth3";
  std::filesystem::create_directories(dir);
  for (const auto& [word, type] : {std::pair{"0x03000000", "0"}, std::pair{"0x02000000", "1"},
                                   std::pair{"0x01000000", "1"}, std::pair{"0x04000000", "2"}, std::pair{"0", "2"}}) {
    std::ofstream(dir + "/private_89f0") << word << "\n";
    EXPECT_EQ(get(1172, 0, 1, 0), type) << word;
  }
  std::filesystem::remove(dir + "/private_89f0");
  EXPECT_EQ(get(1172, 0, 1, 0), "0");
  std::uint32_t type = 7;
  EXPECT_EQ(check_sfp_type(2, &type), -1);
  EXPECT_EQ(type, 0u);
}

// The link speed code of a port from the speed the driver reports (the model's "speed" file, in
// Mbit/s): 100 and 1000 have their codes, any other speed is 0, and a port without a speed fails.
TEST_F(StatusReadsTest, LinkSpeedCodeFromTheDriversSpeed) {
  const std::string dir = world().root.path() + "/sys/class/net/eth3";
  std::filesystem::create_directories(dir);
  for (const auto& [speed, code] :
       {std::pair{"100", 1u}, std::pair{"1000", 2u}, std::pair{"10", 0u}, std::pair{"10000", 0u}}) {
    std::ofstream(dir + "/speed") << speed << "\n";
    std::uint32_t out = 7;
    EXPECT_EQ(istate_check_curr_link_speed(1, &out), 0) << speed;
    EXPECT_EQ(out, code) << speed;
    EXPECT_EQ(get(1067, 0, 1, 0), std::to_string(code)) << speed;
  }
  std::filesystem::remove(dir + "/speed");
  std::uint32_t out = 7;
  EXPECT_EQ(istate_check_curr_link_speed(1, &out), -1);
  EXPECT_EQ(out, 7u);
}

}  // namespace
}  // namespace paramdb
