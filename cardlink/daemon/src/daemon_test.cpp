#include "cardlink/daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cardlink/monitor.h"
#include "cardlink/service.h"
#include "cardlink/testing/fake_env.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/unix_socket.h"

namespace cardlink {
namespace {

using kit::hex_bytes;
using kit::hex_text;

// An I/O card's daemon (IOC1, IP set 1) running in the process with its threads; its channels
// stay closed (the interface commands are recorded, and the card's inter-card addresses do not
// exist here).
class RunningDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_.role = 1;
    ASSERT_EQ(cl_.queues.ccom_open_queues(), 0);
    ASSERT_TRUE(start_cardlink_threads(daemon_, cl_));
    ASSERT_TRUE(kit::wait_until([&] { return std::filesystem::exists(root_.path() + kServicePath); }, 5000));
  }
  void TearDown() override {
    daemon_.request_stop();
    daemon_.join_threads();
  }

  // One request on its own connection: the reply's bytes ("" when the daemon closed without one).
  std::string exchange(const std::vector<std::uint8_t>& req) {
    plat::UniqueFd fd = plat::unix_connect(kServicePath, 10);
    if (!fd || !plat::send_all(fd.get(), req)) {
      return "no connection";
    }
    std::array<std::uint8_t, 128> buf{};
    const ssize_t n = plat::recv_exact(fd.get(), buf, 3000);
    return n > 0 ? hex_text(std::span(buf).first(static_cast<std::size_t>(n))) : "";
  }

  kit::ScopedCardRoot root_;
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
  kit::LogCapture logs_;
  testing::FakeEnv fake_;
  CardLink cl_{fake_.env};
  plat::Daemon daemon_{cardlinkd_daemon_spec()};
};

std::vector<std::uint8_t> with_path(std::string_view head, std::size_t path_len) {
  std::vector<std::uint8_t> b = hex_bytes(head);
  b.insert(b.end(), path_len, 'p');
  return b;
}

TEST_F(RunningDaemonTest, RequestToReplyBytes) {
  struct Case {
    std::vector<std::uint8_t> request;
    const char* reply;
  };
  const std::string zeros(3 * 56, ' ');
  // clang-format off
  const Case cases[] = {
      // A fresh daemon: its own statistics count this one request as service sent and received.
      {hex_bytes("B2 00 01 01"), "B7 00 4E 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {hex_bytes("B0 00 08 0C 2F 74 6D 70 2F 2E 78"), "B7 00 02 00 00"},  // "/tmp/.x" added
      {hex_bytes("B0 00 08 0C 2F 74 6D 70 2F 2E 78"), "B7 00 02 00 FF"},  // the same again
      {with_path("B0 00 41 0D", 64), "B7 00 02 00 FF"},                   // does not fit a record
      {with_path("B0 00 40 0D", 63), "B7 00 02 00 00"},
      {hex_bytes("B1 00 01 01"), "B7 00 02 00 C0"},                       // own card: both links down
      {hex_bytes("B1 00 01 00"), "B7 00 02 FF 00"},                       // management card: link down
      {hex_bytes("B1 00 01 05"), "B7 00 02 FF 00"},
      {hex_bytes("B3 00 01 00"), "B7 00 02 00 01"},
      {hex_bytes("B4 00 01 02"), "B7 00 02 02 00"},
      {hex_bytes("B3 00 01 00"), "B7 00 02 00 02"},
      {hex_bytes("B4 00 01 03"), "B7 00 02 FF FF"},                       // no addresses for set 3
      {hex_bytes("B3 00 01 00"), "B7 00 02 00 02"},
      {hex_bytes("B8 00 01 01"), "B7 00 02 01 00"},
      {hex_bytes("B9 00 01 02"), "B7 00 02 02 00"},
      {hex_bytes("B6 00 05 01 03 41 42 43"), "B7 00 02 FF 00"},           // to the own card
      {hex_bytes("B5 00 03 00 03 41"), "B7 00 02 FF 00"},                 // management card: link down
      {hex_bytes("B6 00 03 01 08 41"), ""},                               // a probe record: no reply
      {hex_bytes("B7 00 02 00 00"), ""},
      {hex_bytes("C3 00 01 00"), ""},
      {hex_bytes("B1 00 00"), "B7 00 02 FF 00"},                          // no card byte
      {hex_bytes("B0 00 01 0C"), "B7 00 02 00 FF"},                       // no path
      {hex_bytes("B1 00 05 01"), "B7 00 02 FF 00"},                       // stays incomplete
      {hex_bytes("B3 04 00 00"), "B7 00 02 FF FF"},                       // promises more than any client sends
      {hex_bytes("B6 00 10 01 08 41"), ""},                               // incomplete probe record
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(c.request), c.reply) << hex_text(c.request);
  }
  EXPECT_EQ(cl_.registry.ccom_registry_lookup(13), std::string(63, 'p'));
  EXPECT_EQ(cl_.restart_budget.load(), 2);
}

TEST_F(RunningDaemonTest, ClientLibraryCalls) {
  std::uint8_t result = 0xAA;
  for (int i = 0; i < 11; ++i) {
    const std::string path = "/tmp/.d" + std::to_string(i);
    ASSERT_EQ(ccom_register(static_cast<std::uint8_t>(20 + i), path.c_str(), &result), 0);
    EXPECT_EQ(result, 0) << i;
  }
  ASSERT_EQ(ccom_register(40, "/tmp/.full", &result), 0);
  EXPECT_EQ(result, 255);  // the registry is full
  ASSERT_EQ(ccom_register(20, "/tmp/.d0", &result), 0);
  EXPECT_EQ(result, 255);

  std::uint8_t status = 0xAA;
  ASSERT_EQ(ccom_get_status(1, &status), 0);
  EXPECT_EQ(status, kEth0Restart | kEth1Restart);
  ASSERT_EQ(ccom_get_status(0, &status), 0);
  EXPECT_EQ(status, 255);
  std::uint8_t set = 0;
  ASSERT_EQ(ccom_set_ipaddr_set(0, &result), 0);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(ccom_get_ipaddr_set(&set), 0);
  EXPECT_EQ(set, 0);
  EXPECT_EQ(ccom_probe_enable(1), 0);
  EXPECT_EQ(ccom_probe_disable(2), 0);
  const std::uint8_t data[] = {1, 2};
  EXPECT_EQ(ccom_forward_ack(0, 3, data, 2, &result), -1);  // channel down
  EXPECT_TRUE(logs_.contains("ccom_forward_ack, communication channel is down, local_data=255\n"));
  EXPECT_EQ(ccom_forward_probe(8, 1, data, 2), 0);
  std::uint8_t record[CCOM_STATISTICS_SIZE] = {};
  ASSERT_EQ(ccom_get_statistic(1, record), 0);
  EXPECT_GT(record[3], 15);  // service requests counted so far
}

// A client that connects and stays silent, or that only sends part of its request, costs only
// itself: the next client is served.
TEST_F(RunningDaemonTest, SilentAndSlowClientsCostOnlyThemselves) {
  plat::UniqueFd silent = plat::unix_connect(kServicePath, 10);
  ASSERT_TRUE(silent);
  plat::UniqueFd partial = plat::unix_connect(kServicePath, 10);
  ASSERT_TRUE(partial);
  ASSERT_TRUE(plat::send_all(partial.get(), hex_bytes("B3")));
  EXPECT_EQ(exchange(hex_bytes("B3 00 01 00")), "B7 00 02 00 01");
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(plat::recv_exact(silent.get(), buf, 3000), 0);  // closed without a reply
  // The cut request is refused once its time is up.
  ASSERT_EQ(plat::recv_exact(partial.get(), buf, 3000), 5);
  EXPECT_EQ(hex_text(std::span(buf).first(5)), "B7 00 02 FF FF");
}

TEST_F(RunningDaemonTest, ServiceSocketServesItsOwnUserOnly) {
  struct stat st {};
  ASSERT_EQ(::stat((root_.path() + kServicePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "another user's connection needs root to make";
  }
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  // A connection made under another user id (the socket file's mode lets root in).
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_TRUE(plat::card_path_into(kServicePath, addr.sun_path, sizeof addr.sun_path));
  // Only the daemon's own check stands between the other user and the service.
  ::chmod(root_.path().c_str(), 0755);
  ::chmod((root_.path() + "/tmp").c_str(), 0755);
  ::chmod((root_.path() + kServicePath).c_str(), 0666);
  const uid_t uid = 4321;
  ASSERT_EQ(::syscall(SYS_setresuid, -1, uid, -1), 0);
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
  ASSERT_EQ(rc, 0) << std::strerror(err);
  // The daemon may have closed the connection before the request is even sent.
  (void)plat::send_all(fd.get(), hex_bytes("B3 00 01 00"));
  std::array<std::uint8_t, 8> buf{};
  EXPECT_LE(plat::recv_exact(fd.get(), buf, 3000), 0);  // closed (or reset) without a reply
  EXPECT_TRUE(
      kit::wait_until([&] { return logs_.contains("CCOM::Refused a service connection from another user"); }, 3000));
}

// Role and presence by card name, FPGA status word and eth1's link.
TEST(CardLinkStartup, RoleAndPresence) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> status;
    int eth1_link;
    int role;
    int presence_result;
    Presence presence;  // imc, ioc1, ioc2 after the read (from {1, 7, 7})
  };
  // clang-format off
  const Case cases[] = {
      {"IOC", 0x0,        1, 1, 0,  {1, 1, 0}},
      {"IOC", 0x80,       1, 1, 0,  {1, 1, 1}},
      {"IOC", 0x80,       0, 1, 0,  {1, 1, 0}},
      {"IOC", 0x200,      1, 2, 0,  {1, 0, 1}},
      {"IOC", 0x280,      1, 2, 0,  {1, 1, 1}},
      {"IOC", 0x10000080, 1, 1, 0,  {0, 1, 1}},
      {"IOC", std::nullopt, 1, 2, -1, {1, 0, 0}},  // no FPGA: the role is Card_ID (2)
      {"IMC", 0x200,      1, 0, 0,  {1, 7, 7}},    // nothing read
      {"XYZ", 0x200,      1, 0, 0,  {1, 0, 1}},    // read as on an I/O card
  };
  // clang-format on
  for (const Case& c : cases) {
    testing::FakeEnv fake;
    fake.card.name = c.name;
    fake.card.status = c.status;
    fake.card.eth1_link = c.eth1_link;
    CardLink cl(fake.env);
    EXPECT_EQ(ccom_read_card_id(cl, 2), c.role) << c.name;
    Presence p{1, 7, 7};
    EXPECT_EQ(ccom_read_card_presence(cl, p), c.presence_result) << c.name;
    EXPECT_EQ(p.imc, c.presence.imc) << c.name << " " << c.status.value_or(0xFFFF);
    EXPECT_EQ(p.ioc1, c.presence.ioc1) << c.name << " " << c.status.value_or(0xFFFF);
    EXPECT_EQ(p.ioc2, c.presence.ioc2) << c.name << " " << c.status.value_or(0xFFFF);
  }
}

TEST(CardLinkStartup, IpSetFromTheParameterDaemonOrOne) {
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  kit::LogCapture logs;
  {
    testing::FakeEnv fake;
    CardLink cl(fake.env);
    const std::int64_t before = plat::mono_ms();
    read_start_ip_set(cl);
    EXPECT_EQ(cl.state.ccom_get_ip_set(), 1);
    EXPECT_EQ(plat::mono_ms() - before, 11000);  // 1 s after the failed read, then 10 s
    EXPECT_TRUE(logs.contains("ISTATE_Ixx_INTRA_COMM, default, use 1"));
  }
  {
    testing::FakeEnv fake;
    fake.params.values[1017] = "2";
    CardLink cl(fake.env);
    const std::int64_t before = plat::mono_ms();
    read_start_ip_set(cl);
    EXPECT_EQ(cl.state.ccom_get_ip_set(), 2);
    EXPECT_EQ(cl.state.configured_ip_set(), 2);
    EXPECT_EQ(plat::mono_ms() - before, 10000);
  }
}

TEST(CardLinkStartup, StopsWithStatusZeroWithoutAnFpga) {
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  kit::ScopedCardRoot root;
  testing::FakeEnv fake;
  fake.card.status.reset();
  CardLink cl(fake.env);
  plat::Daemon d(cardlinkd_daemon_spec());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_cardlinkd(d, cl, CardLinkArgs{2, 1}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Can not read FPGA, FPGA opening error  \n");
  EXPECT_EQ(cl.role.load(), 2);
}

TEST(CardLinkStartup, Arguments) {
  CardLinkArgs a;
  EXPECT_FALSE(parse_cardlink_args({}, a));
  ASSERT_TRUE(parse_cardlink_args({"2", "0"}, a));
  EXPECT_EQ(a.card_id, 2);
  EXPECT_EQ(a.imc_flag, 0);
  ASSERT_TRUE(parse_cardlink_args({"1", "0", "x"}, a));  // with three the second is not read
  EXPECT_EQ(a.imc_flag, 1);
}

}  // namespace
}  // namespace cardlink
