// The probe's management requests: the table of answers, the role change, the state-file
// hand-over and what gets no reply.
#include "probe/mgmt_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "platform/paths.h"
#include "probe/testing/daemon_rig.h"

namespace probe::testing {
namespace {

using kit::hex_bytes;
using kit::hex_text;

// The daemon's state over doubles with the engine running; the server's handler driven directly.
struct MgmtRig : DaemonRig {
  // The base rig has built state by the time this body runs. Replacing injectLine with a recorder
  // lets a test compare the exact command lines a request causes, in order.
  MgmtRig() {
    state->startup.injectLine = [this](const std::string& line) { lines.push_back(line); };
    // The server is given references into the base rig. Members of the derived struct are
    // destroyed before the base, so the server goes before the state it works on.
    server = std::make_unique<ProbeMgmtServer>(*state, system);
  }

  // The request's bytes as received; the result and the whole reply (8 + payload length bytes).
  int request(const std::string& hex, std::string* reply = nullptr) {
    // The helper passes handle the same buffer for the request and the reply, as a receive loop
    // with one packet buffer would. The size handed over is that of the request, not of the
    // buffer.
    const std::vector<std::uint8_t> in = hex_bytes(hex);
    // Clearing wipes the previous reply, so the bytes behind a request are zero. That matters for
    // the name without a NUL in StateFileHandOver: a zero does follow it in the buffer, and only
    // the size passed to handle shows that it was not received.
    std::fill(std::begin(buf), std::end(buf), 0);
    // The request must fit in kProbeMgmtPacket bytes, as the copy does not check it.
    std::copy(in.begin(), in.end(), std::begin(buf));
    const int result = server->handle(buf, in.size());
    if (reply != nullptr) {
      // Bytes 6 and 7 carry the payload length, high byte first: 00 08 gives 8 + 8 = 16 bytes of
      // reply. The min below keeps a large length from reading past the buffer.
      const std::size_t length = 8 + ((buf[6] << 8) | buf[7]);
      *reply = hex_text(std::span<const std::uint8_t>(buf, std::min(length, sizeof buf)));
    }
    return result;
  }

  std::unique_ptr<ProbeMgmtServer> server;
  // Command lines recorded since the rig was built or the test last cleared the list.
  std::vector<std::string> lines;
  std::uint8_t buf[kProbeMgmtPacket] = {};
};

// A packet is four 16-bit fields, high byte first: the id, 0 for GET or 1 for SET, the status (0
// in a request) and the payload length. The payload follows. In the replies status 1 means done, 2
// failed and 3 not allowed for this id. The length field need not match what arrives: the SET of
// 00 0D announces 0x1A = 26 bytes, brings one and is still answered.
TEST(ProbeMgmt, RequestTable) {
  const struct {
    const char* request;
    // What handle returns: 1 when a reply is to be sent, 2 when the server also pauses after it, 0
    // when nothing goes back.
    int result;
    const char* reply;
  } cases[] = {
      // GET / SET of each kind of answer.
      {"00 01 00 00 00 00 00 00", 1, "00 01 00 00 00 01 00 02 00 00"},
      {"00 01 00 01 00 00 00 02 01 00", 1, "00 01 00 01 00 01 00 00"},
      {"00 02 00 00 00 00 00 00", 1, "00 02 00 00 00 03 00 02 00 00"},
      {"00 02 00 01 00 00 00 00", 1, "00 02 00 01 00 03 00 00"},
      {"00 05 00 00 00 00 00 00", 1, "00 05 00 00 00 01 00 02 04 00"},
      {"00 05 00 01 00 00 00 04 00 00 00 05", 1, "00 05 00 01 00 03 00 00"},
      {"00 06 00 00 00 00 00 00", 1, "00 06 00 00 00 01 00 08 00 00 00 00 00 00 00 00"},
      {"00 07 00 00 00 00 00 00", 1, "00 07 00 00 00 01 00 02 00 00"},
      {"00 08 00 01 00 00 00 02 80 00", 1, "00 08 00 01 00 01 00 00"},
      {"00 09 00 00 00 00 00 00", 1, "00 09 00 00 00 01 00 02 00 00"},
      {"00 09 00 01 00 00 00 02 18 00", 1, "00 09 00 01 00 03 00 00"},
      {"00 0B 00 00 00 00 00 00", 1, "00 0B 00 00 00 01 00 04 F8 FE 64 00"},
      {"00 0B 00 01 00 00 00 00", 1, "00 0B 00 01 00 03 00 00"},
      {"00 0C 00 00 00 00 00 00", 1, "00 0C 00 00 00 01 00 02 01 00"},
      {"00 0C 00 01 00 00 00 02 02 00", 1, "00 0C 00 01 00 01 00 00"},
      {"00 0D 00 00 00 00 00 00", 1, "00 0D 00 00 00 02 00 00"},
      {"00 0D 00 01 00 00 00 1A 00", 1, "00 0D 00 01 00 01 00 00"},
      {"00 0E 00 00 00 00 00 06 09 FD 00 00 01 2C", 1, "00 0E 00 00 00 01 00 06 09 00 00 00 00 00"},
      {"00 0E 00 01 00 00 00 06 09 FD 00 00 01 2C", 1, "00 0E 00 01 00 01 00 00"},
      {"00 0F 00 00 00 00 00 00", 1, "00 0F 00 00 00 03 00 00"},
      {"00 0F 00 01 00 00 00 00", 1, "00 0F 00 01 00 01 00 00"},
      {"00 11 00 00 00 00 00 00", 1, "00 11 00 00 00 02 00 00"},
      {"00 11 00 01 00 00 00 00", 1, "00 11 00 01 00 03 00 00"},
      {"00 13 00 00 00 00 00 00", 1, "00 13 00 00 00 01 00 04 00 00 00 00"},
      {"00 14 00 01 00 00 00 00", 1, "00 14 00 01 00 03 00 00"},
      {"00 15 00 00 00 00 00 00", 1, "00 15 00 00 00 01 00 08 00 00 00 00 00 00 00 00"},
      {"00 15 00 01 00 00 00 08 00 00 00 05 00 00 00 06", 1, "00 15 00 01 00 01 00 00"},
      {"00 16 00 00 00 00 00 00", 1, "00 16 00 00 00 01 00 02 00 00"},
      {"00 17 00 00 00 00 00 00", 1, "00 17 00 00 00 01 00 04 00 00 00 00"},
      {"00 17 00 01 00 00 00 04 00 00 00 05", 1, "00 17 00 01 00 01 00 00"},
      {"00 1A 00 00 00 00 00 00", 1, "00 1A 00 00 00 03 00 00"},
      {"00 1E 00 01 00 00 00 04 00 00 00 01", 1, "00 1E 00 01 00 01 00 00"},
      {"00 20 00 00 00 00 00 00", 1, "00 20 00 00 00 03 00 00"},
      {"00 21 00 01 00 00 00 00", 1, "00 21 00 01 00 01 00 00"},
      {"00 22 00 00 00 00 00 00", 1, "00 22 00 00 00 03 00 00"},
      {"00 23 00 00 00 00 00 00", 1, "00 23 00 00 00 03 00 00"},
      {"00 24 00 00 00 00 00 00", 1, "00 24 00 00 00 02 00 00"},
      {"00 24 00 01 00 00 00 00", 1, "00 24 00 01 00 03 00 00"},
      {"00 1F 00 00 00 00 00 00", 1, "00 1F 00 00 00 03 00 00"},
      // The leap second: answered, then the server pauses.
      {"00 19 00 01 00 00 00 04 00 25 01 01", 2, "00 19 00 01 00 01 00 00"},
      {"00 19 00 00 00 00 00 00", 2, "00 19 00 00 00 03 00 00"},
      // No reply: the wake-up, ids without a handler, a short request.
      {"00 00 00 00 00 00 00 00", 0, nullptr},
      {"00 1B 00 01 00 00 00 02 01 00", 0, nullptr},
      {"00 1C 00 00 00 00 00 00", 0, nullptr},
      {"00 1D 00 00 00 00 00 00", 0, nullptr},
      {"00 25 00 00 00 00 00 00", 0, nullptr},
      {"00 28 00 00 00 00 00 00", 0, nullptr},
      {"00 2A 00 00 00 00 00 00", 0, nullptr},
      {"FF FF 00 00 00 00 00 00", 0, nullptr},
      {"00 0B 00 00 00 00 00", 0, nullptr},
  };
  // One rig serves the whole table, so what a SET changes is still there for later rows. A GET
  // that expects a start value therefore has to stand before the SET of the same id.
  MgmtRig rig;
  for (const auto& c : cases) {
    // The rows have no names; the request's bytes identify the one that failed.
    SCOPED_TRACE(c.request);
    std::string reply;
    EXPECT_EQ(rig.request(c.request, &reply), c.result);
    // Without a reply the buffer holds nothing worth comparing, so for these rows the result alone
    // counts.
    if (c.reply != nullptr) {
      EXPECT_EQ(reply, c.reply);
    }
  }
}

TEST(ProbeMgmt, OnlyRootAndTheDaemonsUserMayConnect) {
  // The test may run as root or as an ordinary user. The refused row picks a uid that is neither:
  // 65534 when running as root, otherwise the own uid plus one. It keeps the own pid, which shows
  // that the pid does not open the door. The empty PeerCred must be refused too, so its default
  // uid must not read as root's 0.
  const uid_t me = ::geteuid();
  const struct {
    plat::PeerCred cred;
    bool allowed;
  } cases[] = {
      {{::getpid(), me, ::getegid()}, true},
      {{1, 0, 0}, true},
      {{::getpid(), me == 0 ? 65534u : me + 1, 0}, false},
      {{}, false},  // credentials that could not be read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mgmtPeerAllowed(c.cred), c.allowed) << c.cred.uid;
  }
}

// Without a socket the daemon runs on without a management server.
TEST(ProbeMgmt, SocketFailureEndsOnlyTheServer) {
  kit::ScopedCardRoot root(kit::Folders::kNone);  // no /tmp to bind in
  ASSERT_TRUE(root.ok());
  kit::LogCapture log;
  MgmtRig rig;
  // This runs on the test's own thread, so run() has to return by itself once the bind fails; if
  // it entered its loop the test would hang.
  rig.server->run();
  EXPECT_TRUE(log.contains("Bind failed in createManagementSocket"));
  EXPECT_TRUE(log.contains("Failed to create management socket, abort"));
  // The stop flag belongs to the whole daemon, and a server that ends must leave it alone.
  EXPECT_EQ(rig.state->ctx.stop.load(), 0);
}

// The log gives the id in decimal: 00 1B is 1 * 16 + 11 = 27. The caller sees just the result 0,
// so this message is the one trace such a request leaves.
TEST(ProbeMgmt, UnknownIdIsLogged) {
  kit::LogCapture log;
  MgmtRig rig;
  EXPECT_EQ(rig.request("00 1B 00 00 00 00 00 00"), 0);
  EXPECT_TRUE(log.contains("Received unknown packet id: 27 from socket"));
}

// The first payload byte carries the role: 01 puts the card in standby, 00 makes it active. Both
// directions start the timestamps and the measurement afresh, so the counters below go from 1 to
// 2.
TEST(ProbeMgmt, CardRoleChange) {
  MgmtRig rig;
  std::string reply;
  EXPECT_EQ(rig.request("00 20 00 01 00 00 00 04 01 00 00 00", &reply), 1);
  EXPECT_EQ(reply, "00 20 00 01 00 01 00 00");
  // Standby: the session ends and the engine pauses; the daemon itself keeps running.
  EXPECT_EQ(rig.lines, std::vector<std::string>{"u s c"});
  EXPECT_EQ(rig.system.calls, std::vector<std::string>{"pause"});
  EXPECT_EQ(rig.fake.stack.timestampInits, 1);
  EXPECT_EQ(rig.fake.measurement.resets, 1);
  EXPECT_EQ(rig.state->ctx.stop.load(), 0);
  // ctx.standby reads 0 although the card was just put in standby. The flag matters because
  // requestUnicastFromMaster asks for nothing while it is non-zero.
  EXPECT_EQ(rig.state->ctx.standby.load(), 0);

  // Active: the engine resumes and the grandmaster is asked again.
  rig.lines.clear();
  // requestUnicastFromMaster returns without a line unless the request is armed and at least one
  // of forwardRecords, backwardRecords and monitorOn is set, so the test sets one of each kind.
  rig.state->ctx.unicastRequestArmed = true;
  rig.state->ctx.monitorOn = true;
  // These are the grandmaster's address, its clock identity, the log interval and the duration.
  // The interval -3 comes out in the request line below, but the 300 does not: the session asks
  // for the fixed 946080000 seconds instead.
  rig.params.byId = {{1068, "224.0.1.129"}, {1069, "00:01:02:FF:FE:03:04:05"}, {1070, "-3"}, {1071, "300"}};
  EXPECT_EQ(rig.request("00 20 00 01 00 00 00 04 00 00 00 00", &reply), 1);
  EXPECT_EQ(reply, "00 20 00 01 00 01 00 00");
  // The list of system calls was not cleared, so the earlier pause still stands in front of the
  // release.
  EXPECT_EQ(rig.system.calls, (std::vector<std::string>{"pause", "release"}));
  EXPECT_EQ(rig.fake.stack.timestampInits, 2);
  EXPECT_EQ(rig.fake.measurement.resets, 2);
  // The order counts: the first line names the master, the second starts the session with it.
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"s 00:01:02:FF:FE:03:04:05 224.0.1.129", "u s r -3 946080000"}));
}

TEST(ProbeMgmt, StateFileHandOver) {
  kit::ScopedCardRoot root;
  ASSERT_TRUE(root.ok());
  MgmtRig rig;
  // The instance number is part of the one file name this daemon accepts, here ptp1.
  rig.state->ctx.instance = 1;
  const std::string file = plat::card_path("/tmp/.ptp1_state_xfer");
  {
    // The file starts with content so that the size check after the request can tell an emptied
    // file from an untouched one.
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old state", f);
    std::fclose(f);
  }
  // Builds a request with id 0x22 = 34: the 8-byte header, two zero bytes, then the name from byte
  // 10. The length field stays 0, so the handler has to find the end of the name from the bytes
  // received.
  const auto request34 = [](const std::string& name, bool nul) {
    std::string hex = "00 22 00 01 00 00 00 00 00 00";
    for (char c : name) {
      char b[4];
      // A space, two digits and the NUL fill the four bytes of b exactly. Without the cast a
      // negative char would be widened and print as more than two digits.
      std::snprintf(b, sizeof b, " %02X", static_cast<unsigned char>(c));
      hex += b;
    }
    return nul ? hex + " 00" : hex;
  };
  std::string reply;
  EXPECT_EQ(rig.request(request34("/tmp/.ptp1_state_xfer", true), &reply), 1);
  EXPECT_EQ(reply, "00 22 00 01 00 01 00 00");
  // An accepted hand-over leaves an empty file and announces it once, with the instance number.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(rig.system.calls, std::vector<std::string>{"ready 1"});

  // Refused with status 2: another name, no NUL within the received bytes, a link at the name.
  const std::string victim = root.path() + "/victim";
  {
    // The victim lies outside the card's /tmp, where no request may reach.
    std::FILE* f = std::fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
  }
  const std::string other = plat::card_path("/tmp/.ptp0_state_xfer");
  ASSERT_EQ(::symlink(victim.c_str(), other.c_str()), 0);
  // The third name begins with the accepted one and then climbs out to the victim, so comparing a
  // prefix would not be enough to refuse it.
  for (const std::string& bad :
       {request34("/tmp/.ptp1_state_xfer", false), request34("/tmp/x", true),
        request34("/tmp/.ptp1_state_xfer/../../victim", true), request34("/tmp/.ptp0_state_xfer", true)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(rig.request(bad, &reply), 1);
    EXPECT_EQ(reply, "00 22 00 01 00 02 00 00");
  }
  // Opening the link for writing would have cut the victim to 0 bytes; its 4 bytes "keep" are
  // still there.
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);
  // The list still holds the single entry from the accepted request, so no refused one announced a
  // file.
  EXPECT_EQ(rig.system.calls, std::vector<std::string>{"ready 1"});
  // A GET is not allowed.
  EXPECT_EQ(rig.request("00 22 00 00 00 00 00 00", &reply), 1);
  EXPECT_EQ(reply, "00 22 00 00 00 03 00 00");
}

TEST(ProbeMgmt, EngineSwitchAndDithering) {
  MgmtRig rig;
  std::string reply;
  // Until the port runs the engine takes neither.
  EXPECT_EQ(rig.request("00 1F 00 01 00 00 00 02 00 01", &reply), 1);
  EXPECT_EQ(reply, "00 1F 00 01 00 02 00 00");
  EXPECT_EQ(rig.request("00 29 00 01 00 00 00 02 01 00", &reply), 1);
  EXPECT_EQ(reply, "00 29 00 01 00 02 00 00");
  // The same request that was answered with status 2 above gets status 1 once the port is enabled.
  PTP2_Api_enablePort(&rig.state->api, 1);
  EXPECT_EQ(rig.request("00 1F 00 01 00 00 00 02 00 01", &reply), 1);
  EXPECT_EQ(reply, "00 1F 00 01 00 01 00 00");
  // The request's payload 7F 7F is a marker: the reply must carry the engine's value 1 as 01 00,
  // not the bytes that came in.
  rig.fake.engine.dithering = 1;
  rig.fake.engine.getDitheringResult = 0;
  EXPECT_EQ(rig.request("00 29 00 00 00 00 00 02 7F 7F", &reply), 1);
  EXPECT_EQ(reply, "00 29 00 00 00 01 00 02 01 00");
  // A failing read changes the status to 2, yet the reply keeps its two payload bytes. The SET
  // after it still succeeds, so it does not depend on the read.
  rig.fake.engine.getDitheringResult = -1;
  EXPECT_EQ(rig.request("00 29 00 00 00 00 00 02 7F 7F", &reply), 1);
  EXPECT_EQ(reply, "00 29 00 00 00 02 00 02 01 00");
  EXPECT_EQ(rig.request("00 29 00 01 00 00 00 02 01 00", &reply), 1);
  EXPECT_EQ(reply, "00 29 00 01 00 01 00 00");
}

}  // namespace
}  // namespace probe::testing
