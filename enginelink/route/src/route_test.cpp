// The route thread's handling of request datagrams and of the download state, fed directly: a
// connected link without a port queues what the route thread sends, and a client socket at the
// reply path reads what it answers. Time is a virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enginelink/link.h"
#include "enginelink/mem_loop.h"
#include "enginelink/route.h"
#include "enginelink/runtime.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "korv_rcom_wire.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "rtesim/image.h"

namespace enginelink {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kThread = 4242;
// 4242 is 0x1092, so the sequence is 0x00109205, the four bytes written out in the hex requests
// below.
constexpr std::uint32_t kSeq = kThread << 8 | 5;

// The route thread is never started: its handlers run on the test's own thread, so when a call
// returns, its effects on the queue, the log and the download state can be checked at once. The
// card root comes first because the socket and file paths are resolved below it, and the log comes
// before the runtime that writes to it.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.trace.SetDebugLog(&log);
    // Connected is the starting state for every test; with the link down, gets and sets would be
    // refused instead of queued.
    link.EnterConn();
    ASSERT_EQ(route.BindServer(), CLocalUdp::kBound);
    ASSERT_EQ(client.Bind(), CLocalUdp::kBound);
    std::filesystem::create_directories(root.path() + "/active/appl");
  }

  static Bytes Get(std::uint32_t seq, std::int16_t id) {
    Bytes b(rcom_wire::kGetRequestSize);
    rcom_wire::encode_value_request(rcom_wire::ValueRequest{rcom_wire::kTypeGet, seq, id, 0, 0, 0}, b);
    return b;
  }
  static Bytes File(std::uint32_t seq, const std::string& path) {
    Bytes b(rcom_wire::kFileRequestSize);
    rcom_wire::encode_file_request(rcom_wire::FileRequest{seq, path}, b);
    return b;
  }
  // Passes the sender's path by hand, so a test can claim to be another socket or none.
  void Request(const Bytes& b, const std::string& sender) { route.HandleRequest(b, sender.c_str()); }
  void Request(const Bytes& b) { Request(b, clientPath); }
  // The next answer at the client within wait_ms, or empty.
  Bytes Answer(int wait_ms = 1000) {
    Bytes b(200);
    const int n = client.RecvFrom(b.data(), static_cast<int>(b.size()), nullptr, wait_ms);
    // A timeout or an error becomes an empty vector, which callers test for when no answer may
    // come.
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  // Takes one answer from the client socket, so a test must call it once per expected status and
  // in the order they were sent.
  std::int32_t FileStatus(int wait_ms = 1000) {
    rcom_wire::StatusReply r;
    const Bytes b = Answer(wait_ms);
    EXPECT_TRUE(rcom_wire::decode_status_reply(b, r)) << b.size();
    EXPECT_EQ(r.type, rcom_wire::kTypeFile);
    return r.status;
  }
  std::string Log() {
    // As large as the log itself, so a full log fits. The peek position is set before each read
    // because a check may call this twice, once to search and once for its failure text.
    std::string text(8192, '\0');
    log.SetPeek(-1);
    text.resize(static_cast<std::size_t>(log.Read(text.data(), static_cast<int>(text.size()), false)));
    return text;
  }
  // A program file of size bytes at the card path, with its digest beside it.
  void WriteImage(const std::string& path, std::uint32_t version, std::size_t size = 100000) {
    ASSERT_TRUE(rtesim::WriteImageWithDigest(plat::card_path(path), rtesim::MakeProgramImage(version, size)));
  }
  // An ack of the engine on port 48 for the block in flight.
  void Ack(std::uint32_t seq, std::int16_t status) {
    // Status 1 accepts the block and 0 refuses it. The sequence must be that of the request that
    // started the download, or the ack is ignored.
    Bytes b(kStatusReplySize);
    EncodeStatusReply(EngineStatusReply{kMsgFileBlock, seq, status}, b);
    route.HandleReply(b);
  }

  kit::ScopedCardRoot root;
  plat::VirtualClock clock{false};
  plat::ScopedClock scoped{clock};
  CMemLoop log{8192};
  Runtime runtime;
  // Without a port nothing leaves the queue, so QueuedToSend only grows as messages are accepted.
  CSPtpLink link{runtime, nullptr, nullptr};
  KorvNoticeTargets targets;
  CRouteThread route{runtime, &link, 58, &targets};
  // Declared before client, which binds to this path; the number in it is the one kSeq carries in
  // its upper 24 bits.
  const std::string clientPath = plat::card_path("/tmp/udpToScom" + std::to_string(kThread));
  CLocalUdp client{clientPath.c_str()};
};

TEST_F(RouteTest, RequestsThatAreDroppedOrIgnored) {
  struct Case {
    const char* what;
    Bytes request;
    std::string sender;
    const char* trace;  // nullptr: nothing traced
  };
  Bytes get13 = Get(kSeq, 7);
  // A get is 12 bytes: 2 of type, 4 of sequence, 2 of id and two further 2-byte fields. One more
  // byte makes it invalid.
  get13.push_back(0);
  const std::string other = plat::card_path("/tmp/udpToScom999");
  const Case cases[] = {
      {"a 13-byte get", get13, clientPath, "Unexpected size of get istate"},
      {"a 15-byte set", kit::hex_bytes("0067 00109205 0007 0000 0000 000000"), clientPath, "Unexpected sizeo of set"},
      {"type 200", kit::hex_bytes("00C8 00109205 0007 0000 0000"), clientPath, nullptr},
      {"a foreign sender", Get(kSeq, 7), other, "not the sender its sequence names"},
      {"an unnamed sender", Get(kSeq, 7), "", "not the sender its sequence names"},
      {"a message longer than received", kit::hex_bytes("0068 0005 40 01020304"), clientPath, "shorter than"},
      {"one byte", kit::hex_bytes("00"), clientPath, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so that a trace left by an earlier one cannot satisfy the search.
    log.Reset();
    const int queued = link.QueuedToSend();
    Request(c.request, c.sender);
    EXPECT_EQ(link.QueuedToSend(), queued);
    // A short wait is enough, as the handler has already returned and any answer would be waiting
    // in the socket.
    EXPECT_TRUE(Answer(50).empty());
    if (c.trace != nullptr) {
      EXPECT_NE(Log().find(c.trace), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Log(), "");
    }
  }
  // A whole message goes to the link, and a get from its own socket as well.
  Request(kit::hex_bytes("0068 0004 40 01020304"));
  Request(Get(kSeq, 7));
  // The count is 2 only if none of the dropped requests above was queued.
  EXPECT_EQ(link.QueuedToSend(), 2);
}

TEST_F(RouteTest, LinkDownAnswersGetAndSetAtOnce) {
  link.EnterDisc();
  Request(Get(kSeq, 7));
  rcom_wire::GetReply g;
  ASSERT_TRUE(rcom_wire::decode_get_reply(Answer(), g));
  EXPECT_EQ(g.status, kStatusLinkRefused);
  EXPECT_EQ(g.id, 7);
  EXPECT_EQ(g.value, 0u);
  // A whole set has 16 bytes: the 12 of a get and a 4-byte value, here 2 for id 3.
  Request(kit::hex_bytes("0067 00109205 0003 0000 0000 00000002"));
  rcom_wire::StatusReply s;
  ASSERT_TRUE(rcom_wire::decode_status_reply(Answer(), s));
  EXPECT_EQ(s.status, kStatusLinkRefused);
  // Thread part 0: never answered.
  Request(Get(0x05, 7), "");
  // Sequence 5 has thread part 0 (5 >> 8), so even the refusal is not sent.
  EXPECT_TRUE(Answer(50).empty());
}

TEST_F(RouteTest, ProgramFileChecks) {
  const std::string path = "/active/appl/rte.dld";
  const std::string card = plat::card_path(path);
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture and get the card path as their
    // argument.
    void (*prepare)(const std::string& card);
    const char* error;  // the traced error; nullptr: the download starts
  };
  const Case cases[] = {
      {"valid", [](const std::string&) {}, nullptr},
      {"no %",
       [](const std::string& c) {
         // Opening for both input and output keeps the contents, so only the first byte changes
         // and the size stays right.
         std::fstream f(c, std::ios::in | std::ios::out | std::ios::binary);
         f.put('#');
       },
       "error=-98"},
      {"no 50321",
       [](const std::string& c) {
         std::fstream f(c, std::ios::in | std::ios::out | std::ios::binary);
         // Bytes 13 to 17 hold 50321; swapping its last two digits leaves everything else valid.
         f.seekp(13);
         f.write("50312", 5);
       },
       "error=-98"},
      {"bad version",
       [](const std::string& c) {
         std::fstream f(c, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(22);
         f.write("x", 1);
       },
       "error=-98"},
      {"99999 bytes", [](const std::string& c) { std::filesystem::resize_file(c, 99999); }, "error=-97"},
      {"digest missing", [](const std::string& c) { std::filesystem::remove(c + ".sha256"); }, "error=-94"},
      {"digest of other bytes", [](const std::string& c) { std::ofstream(c + ".sha256") << std::string(64, 'a'); },
       "error=-94"},
      {"a link to a valid file",
       [](const std::string& c) {
         std::filesystem::rename(c, c + ".real");
         std::filesystem::create_symlink(c + ".real", c);
       },
       "error=-96"},
      {"a folder",
       [](const std::string& c) {
         std::filesystem::remove(c);
         std::filesystem::create_directory(c);
       },
       "error=-96"},
      {"missing", [](const std::string& c) { std::filesystem::remove(c); }, "error=-96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // An earlier case may have left a folder or a link in place of the file, so both names are
    // cleared before a valid image is written.
    std::filesystem::remove_all(card, ec);
    std::filesystem::remove(card + ".real", ec);
    WriteImage(path, 0x050315);
    c.prepare(card);
    // The digest of the file as it now is, unless the case is about the digest.
    if (c.error != nullptr && std::string(c.error) != "error=-94" && std::filesystem::is_regular_file(card)) {
      // With a matching digest, a damaged file can fail only on the check its case is about. The
      // file type test follows links, so the linked file gets a digest too, while a folder or a
      // missing file does not.
      std::ifstream in(card, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(card + ".sha256") << plat::digest_hex(
          plat::Sha256::of(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    }
    log.Reset();
    const int queued = link.QueuedToSend();
    Request(File(kSeq, path));
    if (c.error == nullptr) {
      EXPECT_TRUE(route.Downloading());
      // Only the first block is queued; the next one and the client's first status wait for the
      // engine's ack.
      EXPECT_EQ(link.QueuedToSend(), queued + 1);
      EXPECT_TRUE(Answer(50).empty());
      // Ending the download here matters for the next case, whose request would otherwise be
      // answered as busy.
      Ack(kSeq, 0);  // refused: ends it
      EXPECT_EQ(FileStatus(), kDownloadRefused);
    } else {
      EXPECT_EQ(FileStatus(), kDownloadInvalid);
      EXPECT_NE(Log().find(std::string("Cannot open RTE code or Invalid file ") + c.error), std::string::npos) << Log();
      EXPECT_EQ(link.QueuedToSend(), queued);
    }
    EXPECT_FALSE(route.Downloading());
  }
}

TEST_F(RouteTest, SameVersionIsSkippedOnTheFirstRequestOnly) {
  WriteImage("/active/appl/rte.dld", 0x050315);
  route.SetRunningVersion(0x050315);
  Request(File(kSeq, "/active/appl/rte.dld"));
  EXPECT_EQ(FileStatus(), kDownloadSkipped);
  EXPECT_NE(Log().find("Identical RTE code. Skip download"), std::string::npos);
  // The skip is given once: the same request repeated starts the download although the versions
  // still match.
  Request(File(kSeq, "/active/appl/rte.dld"));
  EXPECT_TRUE(route.Downloading());
}

TEST_F(RouteTest, RequestDuringADownloadIsBusyAndTheDownloadGoesOn) {
  WriteImage("/active/appl/rte.dld", 0x050315);
  Request(File(kSeq, "/active/appl/rte.dld"));
  ASSERT_TRUE(route.Downloading());
  // Adding 1 changes only the low byte (0x109206), so the busy answer still comes to the same
  // client socket.
  const std::uint32_t second = kSeq + 1;
  Request(File(second, "/active/appl/rte.dld"));
  EXPECT_EQ(FileStatus(), kDownloadBusy);
  EXPECT_TRUE(route.Downloading());
  // Acks: a stray sequence is ignored, the requester's moves the download on.
  Ack(second, 1);
  EXPECT_TRUE(Answer(50).empty());
  Ack(kSeq, 1);
  EXPECT_EQ(FileStatus(), kDownloadMore);
}

TEST_F(RouteTest, WatchdogMeasuresSilenceSinceTheLastRightAck) {
  WriteImage("/active/appl/rte.dld", 0x050315);
  Request(File(kSeq, "/active/appl/rte.dld"));
  ASSERT_TRUE(route.Downloading());
  // The right ack comes 500 ms before the limit and restarts the measure. One millisecond short of
  // a full kDownloadSilenceMs after it, the download still runs; at exactly that time the watchdog
  // ends it.
  clock.advance_ms(kDownloadSilenceMs - 1000);
  route.DownloadWatchdog();
  Ack(kSeq + 1, 1);  // a stray ack keeps nothing alive
  EXPECT_TRUE(route.Downloading());
  clock.advance_ms(500);
  Ack(kSeq, 1);  // the right one does
  EXPECT_EQ(FileStatus(), kDownloadMore);
  clock.advance_ms(kDownloadSilenceMs - 1);
  route.DownloadWatchdog();
  EXPECT_TRUE(route.Downloading());
  clock.advance_ms(1);
  route.DownloadWatchdog();
  EXPECT_EQ(FileStatus(), kDownloadRefused);
  EXPECT_FALSE(route.Downloading());
}

}  // namespace
}  // namespace enginelink
