/*
 * Checks the packet helpers, the socket paths and the transport, the latter mainly against a fake
 * daemon. probe() makes one small get call with transact() and reads a single byte from the reply.
 * The fixture supplies a private card root, captured logs and one Library per dialect. The failure
 * table compares return code, out-parameter, log lines and printed text together, since the
 * dialects differ in what they report for the same daemon behaviour.
 */
#include "mgmt/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "mgmt/packet.h"
#include "mgmt/value_call.h"
#include "platform/codec.h"
#include "platform/unix_socket.h"

namespace mgmt {
namespace {

// A silent daemon's 20 s (card time) pass in 1 s here.
const bool kFastClock = [] { return setenv("CARD_TIME_SCALE", "20", 1) == 0; }();

using fakes::MgmtAnswer;
using kit::hex_bytes;
using kit::hex_text;

TEST(MgmtPacketTest, HeaderIsBigEndianOnEveryHost) {
  std::array<std::uint8_t, 10> buf{};
  ASSERT_TRUE(encode_header(buf, MgmtHeader{10, 1, 0, 2}));
  EXPECT_EQ(hex_text(std::span(buf).first(8)), "00 0A 00 01 00 00 00 02");

  MgmtHeader h;
  // 0x0128 needs both bytes of the id, so a swapped read would give 0x2801; likewise 01 9A is 410.
  ASSERT_TRUE(decode_header(hex_bytes("01 28 00 00 00 03 01 9A"), h));
  EXPECT_EQ(h.id, 0x128);
  EXPECT_EQ(h.action, 0);
  EXPECT_EQ(h.status, 3);
  EXPECT_EQ(h.payload_length, 410);
  EXPECT_FALSE(decode_header(hex_bytes("00 0A 00 01 00 00 00"), h));
}

// A payload never reaches past the call's length nor past the buffer: fields beyond it fail and
// leave the rest of the buffer as it was.
TEST(MgmtPacketTest, PayloadStaysWithinTheCallsLengthAndTheBuffer) {
  std::array<std::uint8_t, 12> storage{};
  storage.fill(0xEE);
  // One byte less than the storage, so byte 11 lies outside the packet but can still be checked
  // for stray writes.
  const std::span<std::uint8_t> packet = std::span<std::uint8_t>(storage).first(11);
  struct Row {
    std::size_t total_length;
    std::size_t payload_size;
  };
  // 10 - 8 leaves 2 bytes and 11 - 8 leaves 3; 8 and 4 hold no payload, and 12 exceeds the 11-byte
  // packet, which also gives an empty span rather than a shortened one.
  const Row rows[] = {{10, 2}, {11, 3}, {8, 0}, {4, 0}, {12, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(payload(packet, row.total_length).size(), row.payload_size) << row.total_length;
  }
  plat::BeWriter w(payload(packet, 10));
  w.u32(0x11223344);  // would end at 12
  EXPECT_FALSE(w.ok());
  plat::BeWriter fits(payload(packet, 10));
  fits.u16(0x0102);
  EXPECT_TRUE(fits.ok());
  // Bytes 8 and 9 hold the u16 that fitted; EE at 10 and 11 shows that the failed u32 wrote
  // nothing beyond the payload.
  EXPECT_EQ(hex_text(storage), "EE EE EE EE EE EE EE EE 01 02 EE EE");
  plat::BeReader r(payload(std::span<const std::uint8_t>(packet), 10));
  // Starts at 7 so that the check below can tell a failed read from one that stored something.
  std::uint32_t word = 7;
  EXPECT_FALSE(r.u32(word));
  EXPECT_EQ(word, 7u);
}

TEST(MgmtSocketPathTest, FollowsTheInstance) {
  struct Row {
    Dialect dialect;
    std::uint16_t instance;
    const char* path;
  };
  const Row rows[] = {
      {Dialect::kPtp, 2, "/tmp/.gmbase2"},      {Dialect::kPtp, 3, "/tmp/.gmbase3"},
      {Dialect::kPtp, 255, "/tmp/.gmbase255"},  {Dialect::kNtp, 2, "/tmp/.ntpsrv42"},
      {Dialect::kNtp, 255, "/tmp/.ntpsrv4255"}, {Dialect::kSyncE, 3, "/tmp/.ssmd"},
  };
  // The instance is appended in decimal directly to the prefix, so NTP 2 ends in 42; SyncE ignores
  // it.
  for (const Row& r : rows) {
    EXPECT_EQ(socket_path(r.dialect, r.instance), r.path);
  }
}

// A library of each kind with a buffer of its size, and one get call (id 7, 8 bytes sent,
// 10 read, the value at 8) to exercise the transport with.
struct TestLibraries {
  // Declared before the libraries, which refer to these arrays: members are built in declaration
  // order.
  std::array<std::uint8_t, kPtpMaxPacket> ptp_buf{};
  std::array<std::uint8_t, kNtpMaxPacket> ntp_buf{};
  std::array<std::uint8_t, kSyncEMaxPacket> se_buf{};
  Library ptp{Dialect::kPtp, ptp_buf};
  Library ntp{Dialect::kNtp, ntp_buf};
  Library se{Dialect::kSyncE, se_buf};

  Library& of(Dialect d) { return d == Dialect::kPtp ? ptp : d == Dialect::kNtp ? ntp : se; }
};

constexpr CallSpec kProbeCall = get_call(7, 8, 10);
// Start value of out-parameters: a call that fails must leave it in place, and it differs from the
// 0x2A that answers carry.
constexpr std::uint8_t kUntouched = 0xEE;

// Makes kProbeCall at instance 2 and passes back transact()'s result; value is written by the
// reader, so a failed call leaves it alone.
int probe(Library& lib, std::uint8_t& value) {
  return transact(lib, 2, kProbeCall, no_fill, [&](plat::BeReader& r) { r.u8(value); });
}

class MgmtTransportTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  TestLibraries libs_;
};

// How each library reports the same daemon behaviour.
struct FailureRow {
  const char* name;
  bool daemon;  // a daemon listens at all
  MgmtAnswer answer;
  bool late;  // the answer waits until the request has arrived
  int rc;
  // Expected log lines in order, one list per dialect; an empty list means nothing may be logged.
  std::vector<std::string> ptp_log;
  std::vector<std::string> ntp_log;
  std::vector<std::string> se_log;
  std::string se_stdout;
};

std::vector<FailureRow> failure_rows() {
  MgmtAnswer ok = MgmtAnswer::ok(10, {{8, {0x2A}}});
  MgmtAnswer other_id = ok;
  other_id.id = 9;
  MgmtAnswer short_reply = ok;
  // Cut to 9 of 10 bytes: the header with status 1 is complete, yet the call must fail.
  short_reply.size = 9;
  MgmtAnswer longer = MgmtAnswer::ok(12, {{8, {0x2A, 0, 0x55, 0x55}}});
  const std::string no_answer_ptp = "receive packet length failed. Length: 0";
  const std::string failed0 = "receive packet failed. ID: 7 Action: 0 Status: 0";
  return {
      {"absent",
       false,
       ok,
       false,
       -1,
       {"PTP: Failed to connect to socket"},
       {"NTP: Failed to connect to socket"},
       {"Failed to connect to socket"},
       "ERR: Failed to connect to socket: /tmp/.ssmd \n"},
      {"accepts and closes",
       true,
       MgmtAnswer::close(),
       false,
       -1,
       {no_answer_ptp, failed0},
       {"NTP: Receive packet length failed. Length: 0", failed0},
       {no_answer_ptp, failed0},
       "ERR: receive packet length failed. Length: 0 \nERR: receive packet failed. ID: 7 Action: 0 Status: 0\n"},
      {"short answer",
       true,
       short_reply,
       false,
       -1,
       {"receive packet length failed. Length: 9", "receive packet failed. ID: 7 Action: 0 Status: 1"},
       {"NTP: Receive packet length failed. Length: 9", "receive packet failed. ID: 7 Action: 0 Status: 1"},
       {"receive packet length failed. Length: 9", "receive packet failed. ID: 7 Action: 0 Status: 1"},
       "ERR: receive packet length failed. Length: 9 \nERR: receive packet failed. ID: 7 Action: 0 Status: 1\n"},
      {"status 2",
       true,
       MgmtAnswer::with_status(2, 10),
       false,
       -1,
       {"receive packet failed. ID: 7 Action: 0 Status: 2"},
       {"receive packet failed. ID: 7 Action: 0 Status: 2"},
       {"receive packet failed. ID: 7 Action: 0 Status: 2"},
       "ERR: receive packet failed. ID: 7 Action: 0 Status: 2\n"},
      {"status 3",
       true,
       MgmtAnswer::with_status(3, 10),
       false,
       -1,
       {"receive packet failed. ID: 7 Action: 0 Status: 3"},
       {"receive packet failed. ID: 7 Action: 0 Status: 3"},
       {"receive packet failed. ID: 7 Action: 0 Status: 3"},
       "ERR: receive packet failed. ID: 7 Action: 0 Status: 3\n"},
      // The reply's id, action and length fields are not looked at.
      {"another id", true, other_id, false, 0, {}, {}, {}, ""},
      // Only the expected bytes are read; the rest goes with the connection.
      {"longer answer", true, longer, false, 0, {}, {}, {}, ""},
      // The blocking receive waits as long as a daemon takes to answer...
      {"late answer", true, MgmtAnswer::held(ok), true, 0, {}, {}, {}, ""},
      // ...but not for ever: a daemon that holds the connection without answering (one still
      // starting that waits on this caller) fails the call after kReplyWaitMs.
      {"silent",
       true,
       MgmtAnswer::held(ok),
       false,
       -1,
       {"receive packet length failed. Length: -1", failed0},
       {"NTP: Receive packet length failed. Length: -1", failed0},
       {"receive packet length failed. Length: -1", failed0},
       "ERR: receive packet length failed. Length: -1 \nERR: receive packet failed. ID: 7 Action: 0 Status: 0\n"},
  };
}

// Combines the rows with the three dialects, each pairing with a server of its own, so one
// recorded request proves that nothing was sent again.
TEST_F(MgmtTransportTest, DaemonFailuresGiveMinusOneWithEachLibrarysTexts) {
  for (const FailureRow& row : failure_rows()) {
    for (Dialect d : {Dialect::kPtp, Dialect::kNtp, Dialect::kSyncE}) {
      SCOPED_TRACE(std::string(row.name) + " / dialect " + std::to_string(static_cast<int>(d)));
      fakes::MgmtServer server(socket_path(d, 2));
      // Without start() nothing listens on the path, which is the absent case.
      if (row.daemon) {
        server.on_any(row.answer);
        ASSERT_TRUE(server.start());
      }
      logs_.clear();
      std::uint8_t value = kUntouched;
      testing::internal::CaptureStdout();
      int rc;
      if (row.late) {
        // The call blocks until the answer is released, so it runs on another thread; releasing
        // only after wait_requests(1) makes the answer truly late.
        auto call = std::async(std::launch::async, [&] { return probe(libs_.of(d), value); });
        ASSERT_TRUE(server.wait_requests(1));
        server.release();
        rc = call.get();
      } else {
        rc = probe(libs_.of(d), value);
      }
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(rc, row.rc);
      EXPECT_EQ(value, row.rc == 0 ? 0x2A : kUntouched);
      const std::vector<std::string>& expected = d == Dialect::kPtp   ? row.ptp_log
                                                 : d == Dialect::kNtp ? row.ntp_log
                                                                      : row.se_log;
      EXPECT_EQ(logs_.texts(), expected);
      EXPECT_EQ(printed, d == Dialect::kSyncE ? row.se_stdout : "");
      if (row.daemon) {
        ASSERT_EQ(server.requests().size(), 1u);
        // Id 7, action 0, status 0 and length 0: a request of 8 bytes has no payload.
        EXPECT_EQ(hex_text(server.requests()[0]), "00 07 00 00 00 00 00 00");
      }
    }
  }
}

TEST_F(MgmtTransportTest, TheCallsPacketReachesTheLibraryBufferOnlyOnceItEnds) {
  fakes::MgmtServer server(socket_path(Dialect::kPtp, 2));
  server.on_any(MgmtAnswer::held(MgmtAnswer::ok(10, {{8, {0x2A}}})));
  ASSERT_TRUE(server.start());
  // A recognisable fill, so that an early copy into the shared buffer would show.
  libs_.ptp_buf.fill(0x77);
  std::uint8_t value = 0;
  auto call = std::async(std::launch::async, [&] { return probe(libs_.ptp, value); });
  ASSERT_TRUE(server.wait_requests(1));
  // The request has been sent but its answer is held back, so the call is still running; its bytes
  // must not be visible in the library buffer yet.
  EXPECT_EQ(hex_text(std::span(libs_.ptp_buf).first(10)), "77 77 77 77 77 77 77 77 77 77");
  server.release();
  ASSERT_EQ(call.get(), 0);
  // The complete reply has been copied by the time the call returns: status 1, length 2 and the
  // value 2A at offset 8.
  EXPECT_EQ(hex_text(std::span(libs_.ptp_buf).first(10)), "00 07 00 00 00 01 00 02 2A 00");
}

TEST_F(MgmtTransportTest, ASendThatFailsIsLoggedOnceByEachLibrary) {
  struct Row {
    Dialect dialect;
    const char* log;
    const char* printed;
  };
  const Row rows[] = {
      {Dialect::kPtp, "Failed to send packet. ID: 7 Action: 0", ""},
      {Dialect::kNtp, "NTP: Failed to send packet. ID: 7 Action: 0", ""},
      {Dialect::kSyncE, "Failed to send packet. ID: 7 Action: 0", "ERR: Failed to send packet. ID: 7 Action: 0 \n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.dialect));
    // The connection waits in the backlog; closing the listener drops it before any accept.
    plat::UniqueFd listener = plat::unix_listen(socket_path(r.dialect, 2), 5);
    ASSERT_TRUE(listener);
    plat::UniqueFd fd = openRequestSocket(r.dialect, 2);
    ASSERT_TRUE(fd);
    // From here the peer is gone, so the send itself fails rather than the connect before it.
    listener.reset();
    logs_.clear();
    std::array<std::uint8_t, kPtpMaxPacket> buf{};
    testing::internal::CaptureStdout();
    // Called directly rather than through exchange(), so only the send line is expected, without
    // the "receive packet failed" line that exchange() adds.
    EXPECT_EQ(sendRequest(r.dialect, fd.get(), buf, 7, MgmtAction::kGet, 8), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
    EXPECT_EQ(logs_.texts(), std::vector<std::string>{r.log});
  }
}

TEST_F(MgmtTransportTest, ASocketThatCannotBeCreatedIsLoggedAsSuch) {
  // Run out of descriptors in a child so that socket() itself fails.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only plain objects from here on: the sanitizers cannot inspect anything without a
    // descriptor to spare.
    kit::LogCapture child_logs;
    // What the libraries print goes nowhere (a capture file would outlive the child's _exit).
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    // A low limit keeps the loop below short; its descriptors stay open so that socket() finds
    // none free.
    rlimit lim{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    // The negations rely on an empty descriptor being returned; all three must fail, and each adds
    // one log line in this order.
    bool ok = !openRequestSocket(Dialect::kPtp, 2) && !openRequestSocket(Dialect::kNtp, 2) &&
              !openRequestSocket(Dialect::kSyncE, 2);
    std::vector<std::string> expected = {"Failed to create socket", "NTP: Failed to create socket",
                                         "Failed to create socket"};
    ::_exit(ok && child_logs.texts() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal fails here; exit code 1 means that a socket was opened or the log
  // lines differed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MgmtTransportTest, ACallLongerThanTheLibrarysBufferIsNeverSent) {
  fakes::MgmtServer server(socket_path(Dialect::kSyncE, 0));
  server.on_any(MgmtAnswer::ok(14));
  ASSERT_TRUE(server.start());
  // 14 bytes exceed the SyncE buffer: sendRequest refuses this one before sending, while the next
  // sends its 8 bytes and is refused on the reply length.
  constexpr CallSpec kTooLong = get_call(1, 14, 8);
  constexpr CallSpec kReplyTooLong = get_call(1, 8, 14);
  std::uint8_t value = kUntouched;
  auto read = [&](plat::BeReader& r) { r.u8(value); };
  // Captured only to keep the SyncE messages out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(transact(libs_.se, 0, kTooLong, no_fill, read), -1);
  EXPECT_EQ(transact(libs_.se, 0, kReplyTooLong, no_fill, read), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, kUntouched);
  ASSERT_TRUE(server.wait_requests(1));
  EXPECT_EQ(server.requests().size(), 1u);  // only the second, whose request fits
}

}  // namespace
}  // namespace mgmt
