#include "tod/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "kit/wait.h"
#include "platform/daemon.h"
#include "platform/unix_socket.h"
#include "tod/testing/fake_env.h"

namespace tod {
namespace {

using testing::FakeEnv;
using testing::FpgaCall;
using testing::LeapCall;

std::vector<std::uint8_t> handle(Todd& t, std::string_view hex) { return todd_handle_request(t, kit::hex_bytes(hex)); }

// A card with valid time, source user, 37 s TAI-UTC, an insertion pending at GPS second
// 1000100000, 77 s in holdover.
void fill(Todd& t) {
  t.tod_source = 1;
  t.gps_sec = 1000000000;
  t.offset_snapshot = 18;
  t.gps_utc_offset = 18;
  t.time_valid_reported = 1;
  t.leap_valid = 1;
  t.pending_snapshot = 1;
  t.leap_time = 1000100000;
  t.holdover_sec = 77;
}

TEST(ToddService, EachRequestGetsItsReplyBytes) {
  struct Case {
    const char* request;
    const char* reply;  // "" for none
  };
  const Case cases[] = {
      {"00 02", "00 04 01 00"},
      {"02 02", "02 08 4E 70 07 6E 01 00"},
      {"05 02", "05 04 25 01"},
      {"07 02", "07 08 01 00 4E 71 8E 0E"},
      {"0B 02", "0B 06 00 00 00 4D"},
      // The length byte is not looked at.
      {"00 63", "00 04 01 00"},
      {"03 02", ""},
      {"04 02", ""},
      {"0C 02", ""},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    fill(t);
    EXPECT_EQ(kit::hex_text(handle(t, c.request)), c.reply) << c.request;
  }
}

TEST(ToddService, UnknownCommandsAreOnlyLogged) {
  for (int command : {3, 4, 12, 200}) {
    FakeEnv fake;
    Todd t(fake.env, {});
    kit::LogCapture log;
    EXPECT_TRUE(todd_handle_request(t, std::vector<std::uint8_t>{static_cast<std::uint8_t>(command), 2}).empty());
    EXPECT_TRUE(log.contains("Unknown clock service (" + std::to_string(command) + ")")) << command;
    EXPECT_TRUE(fake.fpga.calls().empty());
    EXPECT_TRUE(fake.imc.sent().empty());
  }
}

// Before any correction, and after a change of source, the correction reply carries pending 0
// and the Unix second of leap time 0 (1980-01-05 23:59:42 with 18 s offset).
TEST(ToddService, CorrectionReplyWithoutALeap) {
  FakeEnv fake;
  Todd t(fake.env, {});
  t.offset_snapshot = 18;
  EXPECT_EQ(kit::hex_text(handle(t, "07 02")), "07 08 00 00 12 D5 3D 6E");
  fill(t);
  handle(t, "01 04 00 00");
  t.pending_snapshot = t.leap_pending.load();
  EXPECT_EQ(kit::hex_text(handle(t, "07 02")), "07 08 00 00 12 D5 3D 6E");
}

// A command shorter than its fields is refused whole: no field of an earlier request is used.
TEST(ToddService, ShortCommandsAreRefused) {
  const char* cases[] = {"01 04 00", "06 04", "08 08 01 01 4E 71 8E", "0A 04 00", "66 08 01 01 3B 9A", "69 04 12"};
  for (const char* c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    fill(t);
    t.auto_timescale = 1;
    kit::LogCapture log;
    EXPECT_TRUE(handle(t, c).empty()) << c;
    EXPECT_EQ(t.tod_source, 1u) << c;
    EXPECT_EQ(t.new_leap_received, 0) << c;
    EXPECT_EQ(t.new_offset_request, 0u) << c;
    EXPECT_EQ(t.auto_timescale, 1) << c;
    EXPECT_EQ(t.forward_repeat, 0) << c;
    EXPECT_TRUE(fake.fpga.calls().empty()) << c;
    EXPECT_FALSE(log.texts().empty()) << c;
  }
}

TEST(ToddService, SameSourceChangesNothing) {
  FakeEnv fake;
  Todd t(fake.env, {});
  fill(t);
  t.leap_pending = 1;
  EXPECT_TRUE(handle(t, "01 04 01 00").empty());
  EXPECT_TRUE(fake.fpga.calls().empty());
  EXPECT_TRUE(fake.leaps.calls().empty());
  EXPECT_TRUE(fake.alarms.events().empty());
  EXPECT_EQ(t.leap_pending, 1);
}

// A new source drops the pending leap, sets both leap indicators to unknown and tells every PTP
// and NTP instance; the time stays valid only for the source user.
TEST(ToddService, NewSourceDropsTheLeapAndTellsEveryInstance) {
  struct Case {
    std::uint32_t from, to;
    std::vector<FpgaCall> fpga;
    std::uint8_t leap_valid;
    std::uint32_t time_valid;
  };
  const Case cases[] = {
      {1, 0, {{20, 0}, {25, 0}, {54, 3}, {19, 3}, {47, 0}}, 0, 0},
      {0, 1, {{25, 1}, {54, 3}, {19, 3}, {47, 1}}, 1, 1},
      {0, 2, {{20, 0}, {25, 2}, {54, 3}, {19, 3}, {47, 1}}, 1, 0},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    fill(t);
    t.tod_source = c.from;
    t.time_valid = 1;
    t.leap_pending = -1;
    t.leap_indicator = kLeapDelete;
    t.new_leap_received = 1;
    t.ntp_announce = 1;
    t.ptp_resend_countdown = 5;
    kit::LogCapture log;
    const std::vector<std::uint8_t> msg = {1, 4, static_cast<std::uint8_t>(c.to), 0};
    EXPECT_TRUE(todd_handle_request(t, msg).empty());
    EXPECT_EQ(fake.fpga.calls(), c.fpga) << c.to;
    EXPECT_EQ(t.tod_source, c.to);
    EXPECT_EQ(t.time_valid, c.time_valid) << c.to;
    EXPECT_EQ(t.leap_valid, c.leap_valid) << c.to;
    EXPECT_EQ(t.leap_pending, 0);
    EXPECT_EQ(t.leap_indicator, kLeapUnknown);
    EXPECT_EQ(t.leap_time, 0u);
    EXPECT_EQ(t.new_leap_received, 0);
    EXPECT_EQ(t.ntp_announce, 0);
    EXPECT_EQ(t.ptp_resend_countdown, 0);
    EXPECT_EQ(t.timescale_pending, 1);
    EXPECT_EQ(t.timescale_value, 1);
    ASSERT_EQ(fake.alarms.events().size(), 1u);
    EXPECT_EQ(fake.alarms.events()[0], (testing::FakeAlarms::Event{3, 0, 0, 0}));
    const std::vector<LeapCall> expected = {
        {'S', 2, 0, 37, c.leap_valid},
        {'S', 3, 0, 37, c.leap_valid},
        {'S', 255, 0, 37, c.leap_valid},
        {'N', 2, 0},
        {'N', 3, 0},
        {'N', 255, 0},
    };
    EXPECT_EQ(fake.leaps.calls(), expected) << c.to;
    EXPECT_TRUE(log.contains("Clear leap pending after TOD source change"));
  }
}

TEST(ToddService, UserLeapSecondsOnlyWithTheUserSource) {
  FakeEnv fake;
  Todd t(fake.env, {});
  t.tod_source = 0;
  handle(t, "06 04 26 00");
  EXPECT_EQ(t.new_offset_request, 0u);
  EXPECT_EQ(t.leap_valid, 0);

  t.tod_source = 1;
  kit::LogCapture log;
  handle(t, "06 04 26 00");
  EXPECT_EQ(t.new_offset_request, 19u);  // TAI-UTC 38
  EXPECT_EQ(t.leap_valid, 1);
  EXPECT_EQ(t.ptp_leap_sec_change, 1);
  EXPECT_TRUE(log.contains("New leap sec 19 from user"));
  // Already valid: the change flag is left to the main loop.
  t.ptp_leap_sec_change = 0;
  handle(t, "06 04 27 00");
  EXPECT_EQ(t.new_offset_request, 20u);
  EXPECT_EQ(t.ptp_leap_sec_change, 0);
  EXPECT_TRUE(fake.fpga.calls().empty());
}

TEST(ToddService, AutomaticTimescale) {
  struct Case {
    std::uint8_t on;
    std::uint32_t source;
    std::uint8_t reported;
    std::uint8_t pending, value;
  };
  const Case cases[] = {
      {1, 0, 1, 1, 0},  // GPS time reported valid: the PTP timescale
      {1, 0, 0, 1, 1},  // not yet valid: arbitrary
      {1, 1, 1, 1, 1},  // the user's time: arbitrary
      {0, 0, 1, 0, 9},  // off: nothing written
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    Todd t(fake.env, {});
    t.auto_timescale = c.on == 0 ? 1 : 0;
    t.tod_source = c.source;
    t.time_valid_reported = c.reported;
    t.timescale_value = 9;
    const std::vector<std::uint8_t> msg = {10, 4, c.on, 0};
    todd_handle_request(t, msg);
    EXPECT_EQ(t.auto_timescale, c.on);
    EXPECT_EQ(t.timescale_pending, c.pending);
    EXPECT_EQ(t.timescale_value, c.value);
  }
}

TEST(ToddService, TimeSyncSendsOneSyncRequestToTheManagementCard) {
  FakeEnv fake;
  Todd t(fake.env, {});
  handle(t, "09 02");
  const auto sent = fake.imc.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].card, 0);
  EXPECT_EQ(sent[0].daemon_id, 7);
  EXPECT_EQ(kit::hex_text(sent[0].bytes), "64 06 00 00 00 00");
}

// The socket: mode 0660, a reply on the connection, and a silent client that costs only itself.
TEST(ToddServiceSocket, AnswersOnItsSocketPastASilentClient) {
  kit::ScopedCardRoot root;
  FakeEnv fake;
  Todd t(fake.env, {});
  fill(t);
  std::thread server([&] { todd_service(t); });
  const std::string path = root.path() + kServiceSocketPath;
  ASSERT_TRUE(kit::wait_until([&] { return plat::unix_connect(kServiceSocketPath).valid(); }, 5000));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  plat::UniqueFd silent = plat::unix_connect(kServiceSocketPath);
  ASSERT_TRUE(silent);
  plat::UniqueFd conn = plat::unix_connect(kServiceSocketPath);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(plat::send_all(conn.get(), kit::hex_bytes("05 02")));
  std::array<std::uint8_t, 16> buf{};
  const ssize_t n = plat::recv_exact(conn.get(), std::span(buf).first(4), 5000);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(kit::hex_text(std::span(buf).first(4)), "05 04 25 01");
  // The daemon closes the connection after its reply.
  EXPECT_EQ(plat::recv_some(conn.get(), buf, 5000), 0);
  t.stopping = true;
  server.join();
}

TEST(ToddServiceSocket, NoSocketEndsTheProcessWithStatusOne) {
  kit::ScopedCardRoot root(kit::Folders::kNone);  // no "/tmp" below the root: the bind fails
  FakeEnv fake;
  Todd t(fake.env, {});
  plat::ScopedExitCatcher exits;
  kit::LogCapture log;
  todd_service(t);
  EXPECT_EQ(exits.statuses(), std::vector<int>{1});
  EXPECT_TRUE(log.contains("Failed to create socket"));
}

}  // namespace
}  // namespace tod
