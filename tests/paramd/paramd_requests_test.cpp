// Requests of local clients through libkorv_istate against the running server: the status of
// every outcome of SET, TEST, GET and the name query.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/log_capture.h"
#include "korv_istate.h"
#include "paramd_fixture.h"
#include "platform/codec.h"

namespace paramd_test {
namespace {

enum class Op { kSet, kTest, kGet };

struct Case {
  const char* what;
  Op op;
  int id, ind1, ind2, ind3;
  const char* value;
  int act_result;  // of the bound action (or getter, for GETs)
  int upgrade_status;
  std::uint8_t status;
  const char* reply_value;  // GET only: the value text delivered
};

const Case kCases[] = {
    // SET of a stored row with an action.
    {"stored", Op::kSet, 1026, 0, 0, 0, "100", 0, 0, 0, nullptr},
    {"same value", Op::kSet, 1026, 0, 0, 0, "128", 0, 0, 11, nullptr},
    {"validator refuses", Op::kSet, 1026, 0, 0, 0, "300", 0, 0, 7, nullptr},
    {"not a number", Op::kSet, 1026, 0, 0, 0, "abc", 0, 0, 7, nullptr},
    {"ind1 beyond bound", Op::kSet, 1026, 2, 0, 0, "100", 0, 0, 3, nullptr},
    {"ind3 beyond bound", Op::kSet, 1026, 0, 0, 1, "100", 0, 0, 3, nullptr},
    {"id above the card rows", Op::kSet, 1208, 0, 0, 0, "1", 0, 0, 2, nullptr},
    {"id 1999", Op::kSet, 1999, 0, 0, 0, "5", 0, 0, 2, nullptr},
    {"id 2039", Op::kSet, 2039, 0, 0, 0, "5", 0, 0, 2, nullptr},
    {"id 2999", Op::kGet, 2999, 0, 0, 0, nullptr, 0, 0, 2, ""},
    {"read-only", Op::kSet, 1085, 0, 0, 0, "1", 0, 0, 14, nullptr},
    {"read-only during an upgrade", Op::kSet, 1085, 0, 0, 0, "1", 0, 1, 14, nullptr},
    {"upgrade fetching", Op::kSet, 1026, 0, 0, 0, "100", 0, 1, 6, nullptr},
    {"upgrade installing", Op::kSet, 1026, 0, 0, 0, "100", 0, 3, 6, nullptr},
    {"upgrade in another phase", Op::kSet, 1026, 0, 0, 0, "100", 0, 2, 0, nullptr},
    {"action -2", Op::kSet, 1026, 0, 0, 0, "100", -2, 0, 15, nullptr},
    {"action -3", Op::kSet, 1026, 0, 0, 0, "100", -3, 0, 8, nullptr},
    {"action -4", Op::kSet, 1026, 0, 0, 0, "100", -4, 0, 7, nullptr},
    {"action -6", Op::kSet, 1026, 0, 0, 0, "100", -6, 0, 17, nullptr},
    {"action -7", Op::kSet, 1026, 0, 0, 0, "100", -7, 0, 18, nullptr},
    {"action -8", Op::kSet, 1026, 0, 0, 0, "100", -8, 0, 19, nullptr},
    {"action -9", Op::kSet, 1026, 0, 0, 0, "100", -9, 0, 20, nullptr},
    {"action -10", Op::kSet, 1026, 0, 0, 0, "100", -10, 0, 21, nullptr},
    {"action fails", Op::kSet, 1026, 0, 0, 0, "100", -1, 0, 10, nullptr},
    {"action-only row", Op::kSet, 1002, 0, 0, 0, "", 0, 0, 1, nullptr},
    {"live row without action", Op::kSet, 1063, 0, 0, 0, "", 0, 0, 1, nullptr},
    {"VLAN entry not found", Op::kSet, 1136, 0, 0, 99, ",,,", 0, 0, 13, nullptr},
    // TEST: validation only.
    {"test passes", Op::kTest, 1026, 0, 0, 0, "100", 0, 0, 0, nullptr},
    {"test same value", Op::kTest, 1026, 0, 0, 0, "128", 0, 0, 11, nullptr},
    {"test same value of an always-act row", Op::kTest, 1040, 0, 0, 0, "0", 0, 0, 11, nullptr},
    {"test invalid", Op::kTest, 1026, 0, 0, 0, "256", 0, 0, 7, nullptr},
    {"test read-only", Op::kTest, 1085, 0, 0, 0, "1", 0, 0, 14, nullptr},
    {"test during an upgrade", Op::kTest, 1026, 0, 0, 0, "100", 0, 3, 0, nullptr},
    {"test bad index", Op::kTest, 1026, 0, 2, 0, "100", 0, 0, 3, nullptr},
    {"test bad id", Op::kTest, 1500, 0, 0, 0, "1", 0, 0, 2, nullptr},
    {"test action-only row", Op::kTest, 1002, 0, 0, 0, "", -1, 0, 0, nullptr},
    // GET.
    {"stored value", Op::kGet, 1026, 1, 1, 0, nullptr, 0, 0, 0, "128"},
    {"action-only row", Op::kGet, 1002, 0, 0, 0, nullptr, 0, 0, 1, ""},
    {"live row without getter", Op::kGet, 1063, 0, 0, 0, nullptr, 0, 0, 10, ""},
    {"getter", Op::kGet, 1004, 0, 0, 0, nullptr, 0, 0, 0, "live value"},
    {"getter -2", Op::kGet, 1004, 0, 0, 0, nullptr, -2, 0, 15, ""},
    {"getter -3", Op::kGet, 1004, 0, 0, 0, nullptr, -3, 0, 8, ""},
    {"getter fails", Op::kGet, 1004, 0, 0, 0, nullptr, -1, 0, 10, ""},
    {"bad index", Op::kGet, 1026, 0, 2, 0, nullptr, 0, 0, 3, ""},
    {"bad id", Op::kGet, 1208, 0, 0, 0, nullptr, 0, 0, 2, ""},
};

TEST_F(ParamdTest, StatusOfEveryOutcome) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    start_fresh();
    calls().act_result = c.act_result;
    calls().get_result = c.act_result;
    db().state.upgrade_status = c.upgrade_status;
    std::uint8_t status = 0xEE;
    std::array<char, ISTATE_VALUE_MAX + 1> value{};
    int rc = -1;
    switch (c.op) {
      case Op::kSet:
        rc = istate_set_param(c.id, c.ind1, c.ind2, c.ind3, c.value, &status);
        break;
      case Op::kTest:
        rc = istate_test_param(c.id, c.ind1, c.ind2, c.ind3, c.value, &status);
        break;
      case Op::kGet:
        value.fill('x');
        rc = istate_get_param(c.id, c.ind1, c.ind2, c.ind3, value.data(), &status);
        break;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(status, c.status);
    if (c.reply_value != nullptr) {
      EXPECT_STREQ(value.data(), c.reply_value);
    }
  }
}

TEST_F(ParamdTest, SetStoresArmsTheSaveAndActsOnlyAfterChecks) {
  std::uint8_t status = 0;
  char value[ISTATE_VALUE_MAX + 1] = {};
  ASSERT_EQ(istate_set_param(1026, 1, 0, 0, "100", &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls().acts.load(), 1);
  EXPECT_TRUE(db().state.config_save_pending.load());
  EXPECT_EQ(db().state.config_save_countdown.load(), 60);
  ASSERT_EQ(istate_get_param(1026, 1, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "100");

  // A refused SET leaves store, countdown and action alone.
  db().state.cancel_config_save();
  struct Refused {
    const char* text;
    int act_result;
  } refused[] = {{"100", 0}, {"999", 0}, {"7", -3}};
  for (const Refused& r : refused) {
    calls().act_result = r.act_result;
    ASSERT_EQ(istate_set_param(1026, 1, 0, 0, r.text, &status), 0);
    EXPECT_NE(status, 0);
    EXPECT_FALSE(db().state.config_save_pending.load()) << r.text;
  }
  ASSERT_EQ(istate_get_param(1026, 1, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "100");
  EXPECT_EQ(calls().acts.load(), 2);  // only "7" reached the action
}

TEST_F(ParamdTest, RowKindsDecideStoringActingAndSaving) {
  std::uint8_t status = 0;
  char value[ISTATE_VALUE_MAX + 1] = {};
  // An always-act row acts on its unchanged value (its action, unbound, answers "not supported").
  ASSERT_EQ(istate_set_param(1040, 0, 0, 0, "0", &status), 0);
  EXPECT_EQ(status, 15);
  paramdb::register_param_action(db(), "istate_act_ptp_unicast_state", test_action());
  ASSERT_EQ(istate_set_param(1040, 0, 0, 0, "0", &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls().acts.load(), 1);
  paramdb::register_param_action(db(), "istate_act_ptp_unicast_state", nullptr);

  // A not-saved row stores without arming the save.
  db().state.cancel_config_save();
  ASSERT_EQ(istate_set_param(1133, 0, 0, 0, "1", &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(db().state.config_save_pending.load());
  ASSERT_EQ(istate_get_param(1133, 0, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "1");

  // An action row that schedules a save arms it without storing.
  ASSERT_EQ(istate_set_param(1059, 0, 0, 0, "", &status), 0);
  EXPECT_EQ(status, 15);  // unbound action
  paramdb::register_param_action(db(), "istate_act_ip_restart", test_action());
  ASSERT_EQ(istate_set_param(1059, 0, 0, 0, "", &status), 0);
  paramdb::register_param_action(db(), "istate_act_ip_restart", nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(db().state.config_save_pending.load());
}

TEST_F(ParamdTest, EngineRowActionGetsTheIdAsThirdArgument) {
  std::uint8_t status = 0;
  ASSERT_EQ(istate_set_param(2023, 3, 0, 0, "1", &status), 0);
  EXPECT_EQ(status, 1);  // a live row: acted, nothing stored
  EXPECT_EQ(calls().last_ind3.load(), 2023);
}

TEST_F(ParamdTest, VlanTableFullAnswersSpaceFull) {
  const paramdb::ParamDescriptor& row = *paramdb::find_param(1135);
  for (int vlan = 1; vlan <= 484; ++vlan) {
    std::string text = std::to_string(vlan) + ",0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0";
    void* parsed = nullptr;
    ASSERT_EQ(row.check(db(), row, {1, 1, 0}, text.data(), &parsed), 0);
    ASSERT_EQ(paramdb::check_database(db(), row, 1, 1, 0, parsed), paramdb::kDbChanged);
    paramdb::write_param_value(db(), row, 1, 1, 0, parsed);
  }
  std::uint8_t status = 0;
  ASSERT_EQ(istate_set_param(1135, 1, 1, 0, "485,0,10.1.1.5,255.255.255.0,0.0.0.0,0.0.0.0/0", &status), 0);
  EXPECT_EQ(status, 12);
}

TEST_F(ParamdTest, NameQuery) {
  char name[256] = {};
  std::uint16_t flags = 0xFFFF;
  ASSERT_EQ(istate_get_param_name(1026, name, &flags), 0);
  EXPECT_STREQ(name, "PTP Priority 1");
  EXPECT_EQ(flags, 0);
  ASSERT_EQ(istate_get_param_name(1055, name, &flags), 0);
  EXPECT_STREQ(name, "Upgrade Status");
  EXPECT_EQ(flags, 0x0018);

  // The statuses of name replies, read from the bytes.
  struct NameCase {
    std::uint16_t id, ind1;
    std::uint8_t status;
    std::size_t size;
  } cases[] = {{1026, 0, 0, 16 + 14 + 1 + 2}, {1500, 0, 2, 16}, {1026, 5, 3, 16}};
  for (const NameCase& c : cases) {
    auto reply = exchange(encode(request(paramdb::GET_PARAM_NAME, c.id, c.ind1)));
    ASSERT_EQ(reply.size(), c.size) << c.id;
    EXPECT_EQ(reply[0], paramdb::GET_PARAM_NAME_RESP);
    EXPECT_EQ(reply[1], paramdb::kRouteIoc);
    EXPECT_EQ(reply[15], c.status);
  }
}

TEST_F(ParamdTest, RepliesCarryTheSpecifiedBytes) {
  // GET of a text row: value and NUL, length 11 + text length, route 2, command 3.
  auto reply = exchange(encode(request(paramdb::GET_PARAM, 1026, 1, 1, 0)));
  const std::vector<std::uint8_t> expected = {3, 2, 0, 14, 0, 0, 0x04, 0x02, 0, 1, 0, 1, 0, 0, 0, 0, '1', '2', '8', 0};
  EXPECT_EQ(reply, expected);
  // SET and TEST replies carry no value.
  reply = exchange(encode(request(paramdb::TEST_PARAM, 1026, 0, 0, 0, "7")));
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{5, 2, 0, 10, 0, 0, 0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  // An unexpected command is answered as prepared.
  reply = exchange(encode(request(paramdb::GET_PARAM_RESP, 1026)));
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{4, 2, 0, 10, 0, 0, 0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ParamdTest, BinaryGetReplyLengthFollowsTheRecordCount) {
  paramdb::register_param_getter(db(), "istate_read_ptp_node_status",
                                 [](std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
                                   const std::uint8_t record[20] = {0, 20, 10, 0, 0, 1, 0, 5, 1,    2,
                                                                    3, 4,  5,  6, 7, 8, 0, 0, 0xAB, 0xCD};
                                   std::memcpy(out, record, sizeof record);
                                   return 0;
                                 });
  auto reply = exchange(encode(request(paramdb::GET_PARAM, 1079)));
  paramdb::register_param_getter(db(), "istate_read_ptp_node_status", nullptr);
  ASSERT_EQ(reply.size(), 36u);
  EXPECT_EQ(plat::get_be16(reply.data() + 2), 30);
  EXPECT_EQ(reply[34], 0xAB);
  EXPECT_EQ(reply[35], 0xCD);
  // The getter's failure: status 10 and a count of 0.
  reply = exchange(encode(request(paramdb::GET_PARAM, 1080)));
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[15], 15);  // no getter bound: not supported
}

TEST_F(ParamdTest, NoReplyRowsAnswerOnlyReads) {
  // 1084 is a no-reply row: a SET is not answered, a GET and a name query are.
  EXPECT_TRUE(exchange(encode(request(paramdb::SET_PARAM, 1084, 0, 0, 0, "x"))).empty());
  EXPECT_EQ(exchange(encode(request(paramdb::GET_PARAM, 1084))).size(), 16u);
  EXPECT_FALSE(exchange(encode(request(paramdb::GET_PARAM_NAME, 1084))).empty());
  // An answer to a SET of this card (from the peer) gets nothing back.
  EXPECT_TRUE(exchange(encode(request(paramdb::SET_PARAM_RESP, 1026))).empty());
}

TEST_F(ParamdTest, MalformedAndSilentClientsDoNotStopTheServer) {
  std::array<std::uint8_t, 10> short_packet{2, 0, 0, 10, 0, 0, 4, 2, 0, 0};
  EXPECT_TRUE(exchange(short_packet).empty());  // not even a header: dropped
  auto bad_length = encode(request(paramdb::SET_PARAM, 1026, 0, 0, 0, "100"));
  plat::put_be16(bad_length.data() + 2, 40);  // more than was sent
  auto reply = exchange(bad_length);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[15], 10);
  plat::put_be16(bad_length.data() + 2, 4);  // below the header
  reply = exchange(bad_length);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[15], 10);
  {
    // A client that connects and sends nothing, and one that closes at once.
    plat::UniqueFd silent = plat::unix_connect(paramdb::kParamdSocketPath, 10);
    ASSERT_TRUE(silent.valid());
    plat::UniqueFd closing = plat::unix_connect(paramdb::kParamdSocketPath, 10);
    ASSERT_TRUE(closing.valid());
    closing.reset();
    std::uint8_t status = 0;
    char value[ISTATE_VALUE_MAX + 1] = {};
    ASSERT_EQ(istate_get_param(1026, 0, 0, 0, value, &status), 0);
    EXPECT_STREQ(value, "128");
    // The silent client's connection was given up and closed.
    std::uint8_t b = 0;
    EXPECT_EQ(plat::recv_some(silent.get(), std::span<std::uint8_t>(&b, 1), 10000), 0);
  }
}

// Connections that send nothing wait beside each other, each until its own deadline: a GET made
// meanwhile is answered at once, not after one deadline per silent client.
TEST_F(ParamdTest, ManySilentClientsDoNotDelayAnAnswer) {
  std::vector<plat::UniqueFd> silent;
  for (int i = 0; i < 32; ++i) {
    silent.push_back(plat::unix_connect(paramdb::kParamdSocketPath, 10));
    ASSERT_TRUE(silent.back().valid());
  }
  std::promise<std::string> answer;
  std::future<std::string> answered = answer.get_future();
  std::thread client([&answer] {
    std::uint8_t status = 0xEE;
    char value[ISTATE_VALUE_MAX + 1] = {};
    const int rc = istate_get_param(1026, 0, 0, 0, value, &status);
    answer.set_value(std::to_string(rc) + ":" + value);
  });
  // Served one after the other the silent clients would hold the GET for half a minute.
  const bool in_time = answered.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  client.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(answered.get(), "0:128");
  for (const plat::UniqueFd& fd : silent) {
    std::uint8_t b = 0;
    EXPECT_EQ(plat::recv_some(fd.get(), std::span<std::uint8_t>(&b, 1), 10000), 0);  // given up, unanswered
  }
}

TEST_F(ParamdTest, SetOfSatelliteDataIsActedAtOnceAndNeverAnswered) {
  static std::string seen;
  seen.clear();
  paramdb::register_param_action(db(), "istate_act_gps_rgp_data",
                                 [](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                                   seen = std::to_string(i1 + i2 + i3) + ":" + static_cast<const char*>(v);
                                   return 0;
                                 });
  std::uint8_t status = 0xEE;
  EXPECT_EQ(istate_set_param(2026, 1, 1, 1, "$GPRMC,1", &status), -1);  // the connection closes unanswered
  EXPECT_EQ(status, 0);
  paramdb::register_param_action(db(), "istate_act_gps_rgp_data", nullptr);
  EXPECT_EQ(seen, "0:$GPRMC,1");
  // Other commands for 2026 go the ordinary way.
  char value[ISTATE_VALUE_MAX + 1] = {};
  ASSERT_EQ(istate_get_param(2026, 0, 0, 0, value, &status), 0);
  EXPECT_EQ(status, 1);
}

TEST_F(ParamdTest, ClientLibraryEdges) {
  // A reply without a value (length 10) delivers "".
  std::uint8_t status = 0xEE;
  char value[ISTATE_VALUE_MAX + 1] = "junk";
  ASSERT_EQ(istate_get_param(1002, 0, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(status, 1);
  // High priority and time-out variants answer like the plain GET.
  ASSERT_EQ(istate_get_param_hi_pri(1026, 0, 0, 0, value, &status), 0);
  EXPECT_STREQ(value, "128");
  ASSERT_EQ(istate_get_param_tmo(1026, 0, 1, 0, value, &status), 0);
  EXPECT_STREQ(value, "128");
  // A null value pointer: success, nothing delivered.
  status = 0xEE;
  EXPECT_EQ(istate_get_param(1026, 0, 0, 0, nullptr, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(istate_get_card_name(), "IOC");
}

TEST_F(ParamdTest, ClientValuesAreAtMostWhatOnePacketCarries) {
  // A value text reaches the daemon up to the packet's 496 bytes; a longer one is refused before
  // any connection, as the daemon would refuse the packet.
  struct LengthCase {
    std::size_t length;
    int rc;
    std::uint8_t status;
  } cases[] = {{paramdb::kParamValueMax, 0, paramdb::kParamStatusInvalidValue},
               {paramdb::kParamValueMax + 1, -1, 0},
               {500, -1, 0}};
  for (const LengthCase& c : cases) {
    kit::LogCapture log;
    const std::string text(c.length, '7');
    std::uint8_t status = 0xEE;
    EXPECT_EQ(istate_set_param(1026, 0, 0, 0, text.c_str(), &status), c.rc) << c.length;
    EXPECT_EQ(status, c.status) << c.length;
    EXPECT_EQ(log.contains("Value too long for paramd\n"), c.rc != 0) << c.length;
  }
  // The longest text a GET reply carries (495 characters and the NUL) arrives whole in a
  // buffer of ISTATE_VALUE_MAX + 1 bytes.
  calls().get_text = std::string(paramdb::kParamValueMax - 1, 'x');
  std::uint8_t status = 0xEE;
  char value[ISTATE_VALUE_MAX + 1] = {};
  ASSERT_EQ(istate_get_param(1004, 0, 0, 0, value, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(value), calls().get_text);
}

// Every descriptor below a lowered limit is taken while the object lives.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (first >= 0) {
      held_.push_back(first);
      for (int fd = ::dup(first); fd >= 0; fd = ::dup(first)) {
        held_.push_back(fd);
      }
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : held_) {
      ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(ParamdTest, SocketFailuresAreLoggedByWhatFailed) {
  kit::LogCapture log;
  std::uint8_t status = 0xEE;
  int connected = 0;
  int set_rc = 0;
  int listening = 0;
  {
    NoFreeDescriptors none;
    connected = istate_get_socket();
    set_rc = istate_set_param(1026, 0, 0, 0, "100", &status);
    listening = paramdb::create_socket("/tmp/.paramd_spare", 5, false);
  }
  EXPECT_EQ(connected, -1);
  EXPECT_EQ(set_rc, -1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listening, -1);
  EXPECT_TRUE(log.contains("Failed to create socket\n"));
  EXPECT_FALSE(log.contains("Failed to connect to paramd socket\n"));
  EXPECT_TRUE(log.contains("Socket failed in create_socket"));
  EXPECT_FALSE(log.contains("Bind failed in create_socket"));

  // A socket in a directory that does not exist cannot be bound.
  EXPECT_EQ(paramdb::create_socket("/nodir/.paramd", 5, false), -1);
  EXPECT_TRUE(log.contains("Bind failed in create_socket"));
  // With the daemon gone, the connect attempts fail.
  server().stop();
  EXPECT_EQ(istate_get_socket(), -1);
  EXPECT_TRUE(log.contains("Failed to connect to paramd socket\n"));
}

// A SET's action may start or call a protocol daemon that reads its start-up values from paramd
// while the action waits for it. Those reads are answered beside the action, so the SET completes,
// and they see the value being set, through the store and through a getter that reads it. The
// value is stored only when the action succeeds: after a failed action a read sees the old value.
TEST_F(ParamdTest, ReadsDuringASetsActionAreAnsweredAndSeeTheValueBeingSet) {
  using Read = int (*)(int, int, int, int, char*, std::uint8_t*);
  struct ActionCase {
    const char* what;
    int set_id;
    const char* action;
    const char* value;
    Read read;
    int read_id;
    const char* read_value;  // what the starting daemon reads
    int act_result;          // the action's result once the daemon is up
    std::uint8_t set_status;
    const char* stored_after;  // a GET of the SET's row afterwards
  } cases[] = {
      {"the row being set", 1026, "istate_act_ptp_priority1", "7", istate_get_param, 1026, "7", 0, 0, "7"},
      {"the row being set, high priority", 1026, "istate_act_ptp_priority1", "7", istate_get_param_hi_pri, 1026, "7", 0,
       0, "7"},
      {"another stored row", 1026, "istate_act_ptp_priority1", "7", istate_get_param, 1027, "128", 0, 0, "7"},
      {"a row read through its getter", 1026, "istate_act_ptp_priority1", "7", istate_get_param, 1004, "live value", 0,
       0, "7"},
      {"a getter that reads the row being set", 1023, "istate_act_ptp_max_clients", "900", istate_get_param, 1023,
       "900", 0, 0, "900"},
      {"the action fails", 1026, "istate_act_ptp_priority1", "7", istate_get_param, 1026, "7", -1, 10, "128"},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.what);
    start_fresh();
    paramdb::register_param_getter(db(), "istate_read_ptp_max_clients",
                                   [this](std::uint16_t i1, std::uint16_t i2, std::uint16_t, char* out) {
                                     const auto* v = paramdb::param_element_as<std::uint32_t>(db(), 1023, i1, i2);
                                     std::snprintf(out, paramdb::kParamGetterOutSize, "%u", v != nullptr ? *v : 0u);
                                     return 0;
                                   });
    struct StartUp {
      int rc = -1;
      std::uint8_t status = 0xEE;
      std::string value;
    };
    std::promise<StartUp> up;
    std::future<StartUp> daemon_up = up.get_future();
    std::thread daemon;
    // The action starts the daemon and waits until it is up, as a grandmaster's client call waits
    // for a grandmaster that reads its settings first.
    paramdb::register_param_action(db(), c.action, [&](std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
      daemon = std::thread([&] {
        StartUp got;
        char value[ISTATE_VALUE_MAX + 1] = {};
        got.rc = c.read(c.read_id, 0, 0, 0, value, &got.status);
        got.value = value;
        up.set_value(got);
      });
      return daemon_up.wait_for(std::chrono::seconds(15)) == std::future_status::ready ? c.act_result : -99;
    });
    std::uint8_t status = 0xEE;
    ASSERT_EQ(istate_set_param(c.set_id, 0, 0, 0, c.value, &status), 0);
    if (daemon.joinable()) {
      daemon.join();
    }
    EXPECT_EQ(status, c.set_status);
    ASSERT_EQ(daemon_up.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const StartUp got = daemon_up.get();
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.status, paramdb::kParamStatusOk);
    EXPECT_EQ(got.value, c.read_value);
    char after[ISTATE_VALUE_MAX + 1] = {};
    std::uint8_t after_status = 0xEE;
    ASSERT_EQ(istate_get_param(c.set_id, 0, 0, 0, after, &after_status), 0);
    EXPECT_EQ(after_status, paramdb::kParamStatusOk);
    EXPECT_STREQ(after, c.stored_after);
  }
}

}  // namespace
}  // namespace paramd_test
