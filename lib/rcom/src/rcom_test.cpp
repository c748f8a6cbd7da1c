/*
 * Runs the rcom client calls against a fake daemon on Unix datagram sockets and checks result
 * codes, out-parameters, request bytes, log lines and the reply endpoints left on disk. The
 * fixture starts the fake before each test and stops it after. Table tests install a handler that
 * builds its answers from the request just received, make one client call, then read back what the
 * fake recorded. That record grows for the whole test, so each table row notes its size first and
 * looks only at what came later.
 */
#include "korv_rcom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/enginelinkd.h"
#include "kit/card_file.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace {

// Card time runs 5 times faster in this program: a 3 s reply wait takes 600 ms (room for the
// fake daemon's answer under qemu on a loaded machine) and an 18 s download wait 3.6 s. Set
// before anything reads the scale.
const bool kScaled = [] { return setenv("CARD_TIME_SCALE", "5", 0) == 0; }();

using Bytes = std::vector<std::uint8_t>;
using fakes::FakeEngineLinkd;

// A sequence number keeps the thread id in its upper 24 bits, so the id is cut to the same width
// before the two are compared or used in a reply path.
int own_thread_id() { return get_task_id() & 0xFFFFFF; }

// Sequence number with other low bits: a reply to an earlier call of the same thread.
std::uint32_t stale(std::uint32_t seq) { return (seq & ~0xFu) | ((seq - 1) & 0xFu); }

// Each test gets its own card root, log capture and running fake. Tests that count requests go
// through client_requests(), which keeps the marker datagrams out of the result.
class RcomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setenv does not overwrite here, so a scale already in the environment stays in force and
    // still counts as success.
    ASSERT_TRUE(kScaled);
    ASSERT_TRUE(fake_.start());
  }
  void TearDown() override { fake_.stop(); }

  // Every request the client sent so far, in order. A marker datagram queued behind them
  // tells when the fake has read them all.
  std::vector<Bytes> client_requests() {
    plat::UniqueFd s = plat::unix_dgram_socket();
    const std::uint8_t marker = 0xEE;
    // One byte is enough to tell a marker from a client request: the shortest request, a raw
    // message without data, has 5 bytes.
    plat::unix_dgram_send(s.get(), "/tmp/udpScomServer", std::span<const std::uint8_t>(&marker, 1));
    // The fake's record also holds the markers of earlier calls, so the loop below must wait for
    // the running total and not for a single one.
    ++markers_;
    std::vector<Bytes> all;
    // Gives up after 5000 sleeps of at least 1 ms. It then returns what has arrived so far without
    // failing, and the caller's own checks have to notice the gap.
    for (int i = 0; i < 5000; ++i) {
      all = fake_.requests();
      if (std::count_if(all.begin(), all.end(), [](const Bytes& b) { return b.size() == 1; }) == markers_) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<Bytes> out;
    for (Bytes& b : all) {
      if (b.size() != 1) {
        out.push_back(std::move(b));
      }
    }
    return out;
  }

  // Besides collecting the texts, this fails the test for a line logged at another priority than
  // debug, so comparing texts also covers the level.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const kit::LogCapture::Line& l : logs_.lines()) {
      EXPECT_EQ(l.priority, LOG_DEBUG) << l.text;
      out.push_back(l.text);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the card root outlives the log capture and the
  // fake. Keep it first.
  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  FakeEngineLinkd fake_;
  std::ptrdiff_t markers_ = 0;
};

// ---- GET and SET -------------------------------------------------------------------------

TEST_F(RcomTest, GetAndSetRequestBytesAndReplyPath) {
  // The negative index shows that indexes travel as signed 16-bit values: -2 must appear as FF FE
  // at the end of the request.
  fake_.set_value(34, 1, -2, 0x01020304);
  std::uint32_t value = 0;
  EXPECT_EQ(rcom_get_value(34, 1, -2, &value), 0);
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_EQ(rcom_set_value(9, 0, 0, 0xA0B0C0D0), 0);
  EXPECT_EQ(fake_.value(9, 0, 0), 0xA0B0C0D0u);

  std::vector<Bytes> req = client_requests();
  ASSERT_EQ(req.size(), 2u);
  std::uint32_t seq_get = FakeEngineLinkd::sequence(req[0]);
  std::uint32_t seq_set = FakeEngineLinkd::sequence(req[1]);
  auto tid = static_cast<std::uint32_t>(own_thread_id());
  // Layout of the sequence number: thread id from bit 8 up, bits 4 to 7 zero, call counter in bits
  // 0 to 3.
  EXPECT_EQ(seq_get >> 8, tid);
  EXPECT_EQ(seq_get & 0xF0u, 0u);
  // The counter steps within its four bits and never carries into the thread id: after ...0F comes
  // ...00.
  EXPECT_EQ(seq_set, (seq_get & ~0xFu) | ((seq_get + 1) & 0xFu));

  // Type 0x66 (102), four bytes of sequence number, then id, index 1 and index 2 as big-endian
  // words. The sequence number depends on the running thread, so it is patched in at offset 2.
  Bytes get_expected{0x00, 0x66, 0, 0, 0, 0, 0x00, 0x22, 0x00, 0x01, 0xFF, 0xFE};
  plat::put_be32(get_expected.data() + 2, seq_get);
  EXPECT_EQ(req[0], get_expected);
  // A SET has type 0x67 (103) and the same header, followed by the 32-bit value, which makes 16
  // bytes instead of 12.
  Bytes set_expected{0x00, 0x67, 0, 0, 0, 0, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xB0, 0xC0, 0xD0};
  plat::put_be32(set_expected.data() + 2, seq_set);
  EXPECT_EQ(req[1], set_expected);

  // Requests come from the thread's own endpoint, which is gone once the call returned.
  std::string reply_path = plat::card_path("/tmp/udpToScom" + std::to_string(tid));
  for (const std::string& s : fake_.senders()) {
    if (!s.empty()) {  // the marker's sender is unnamed
      EXPECT_EQ(s, reply_path);
    }
  }
  EXPECT_FALSE(kit::path_exists(reply_path));
}

// One kind for each way an answer can differ from the expected one. Late has the same bytes as
// Good and differs only in the delay that the handler adds.
enum class Reply { Good, Refused, Stale, OtherId, OtherIndex1, OtherIndex2, Bytes19, Bytes21, Late };

// One row of the GET table. An inner list may hold several datagrams for one request, or none for
// silence.
struct GetCase {
  const char* name;
  std::vector<std::vector<Reply>> answers;  // what the fake sends to the 1st, 2nd, ... request
  int result;
  std::size_t requests;
  // Whether the call writes the out-parameter. A refusal by the link does write it, because that
  // reply is well formed.
  bool stored;
};

Bytes get_answer(Reply kind, std::span<const std::uint8_t> req) {
  std::uint32_t seq = FakeEngineLinkd::sequence(req);
  auto id = static_cast<std::int16_t>(plat::get_be16(req.data() + 6));
  auto i1 = static_cast<std::int16_t>(plat::get_be16(req.data() + 8));
  auto i2 = static_cast<std::int16_t>(plat::get_be16(req.data() + 10));
  // Status 5 is neither 0 nor an error code, so a result of 5 can only have come out of the reply
  // itself.
  Bytes good = FakeEngineLinkd::get_reply(seq, id, i1, i2, 5, 0xCAFEF00D);
  switch (kind) {
    case Reply::Good:
    case Reply::Late:
      return good;
    case Reply::Refused:
      // The value is 0 here, which lets the test see that a refused GET still overwrites the
      // caller's variable.
      return FakeEngineLinkd::get_reply(seq, id, i1, i2, -1000100, 0);
    case Reply::Stale:
      return FakeEngineLinkd::get_reply(stale(seq), id, i1, i2, 5, 0xCAFEF00D);
    case Reply::OtherId:
      return FakeEngineLinkd::get_reply(seq, static_cast<std::int16_t>(id + 1), i1, i2, 5, 0xCAFEF00D);
    case Reply::OtherIndex1:
      return FakeEngineLinkd::get_reply(seq, id, static_cast<std::int16_t>(i1 + 1), i2, 5, 0xCAFEF00D);
    case Reply::OtherIndex2:
      return FakeEngineLinkd::get_reply(seq, id, i1, static_cast<std::int16_t>(i2 + 1), 5, 0xCAFEF00D);
    case Reply::Bytes19:
      // A GET reply has 20 bytes. One less or one more must be rejected by size, although the
      // remaining fields match.
      good.pop_back();
      return good;
    case Reply::Bytes21:
      good.push_back(0);
      return good;
  }
  return good;
}

// Only a stale sequence number leads to a resend, at most three times, so four requests is the
// ceiling. A wrong id, wrong index or wrong size ends the call at once, even when a correct reply
// is already queued behind it.
TEST_F(RcomTest, GetResendAndTimeoutTable) {
  const std::vector<GetCase> cases = {
      {"answered", {{Reply::Good}}, 5, 1, true},
      {"link refused", {{Reply::Refused}}, -1000100, 1, true},
      {"stale then answered", {{Reply::Stale}, {Reply::Good}}, 5, 2, true},
      {"three stale then answered", {{Reply::Stale}, {Reply::Stale}, {Reply::Stale}, {Reply::Good}}, 5, 4, true},
      {"four stale", {{Reply::Stale}, {Reply::Stale}, {Reply::Stale}, {Reply::Stale}}, RCOM_BAD_SEQUENCE, 4, false},
      {"stale then silence", {{Reply::Stale}, {}}, RCOM_NO_REPLY, 2, false},
      {"other id", {{Reply::OtherId}}, RCOM_BAD_ID, 1, false},
      {"other index 1", {{Reply::OtherIndex1}}, RCOM_BAD_INDEX1, 1, false},
      {"other index 2", {{Reply::OtherIndex2}}, RCOM_BAD_INDEX2, 1, false},
      {"19 bytes", {{Reply::Bytes19}}, RCOM_NO_REPLY, 1, false},
      {"21 bytes", {{Reply::Bytes21}}, RCOM_NO_REPLY, 1, false},
      {"19 bytes, right one queued behind", {{Reply::Bytes19, Reply::Good}}, RCOM_NO_REPLY, 1, false},
      {"silence", {{}}, RCOM_NO_REPLY, 1, false},
      {"answer after the wait", {{Reply::Late}}, RCOM_NO_REPLY, 1, false},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = client_requests().size();
    // The handler is stored in the fake and copied along the way, so the counter is shared through
    // a pointer and atomic.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    // The k-th GET gets the k-th list of answers; later requests and markers get nothing.
    fake_.set_handler([&c, count](std::span<const std::uint8_t> req) {
      std::vector<FakeEngineLinkd::Datagram> out;
      if (FakeEngineLinkd::type(req) != 102) {
        return out;
      }
      std::size_t k = count->fetch_add(1);
      if (k < c.answers.size()) {
        for (Reply r : c.answers[k]) {
          // A delay of 12000 ms lies well past the 3 s reply wait, so the call has given up before
          // this answer is sent.
          out.push_back({get_answer(r, req), r == Reply::Late ? 12000 : 0});
        }
      }
      return out;
    });
    // 77 occurs in none of the answers, so finding it afterwards proves that the call left the
    // variable alone.
    std::uint32_t value = 77;
    EXPECT_EQ(rcom_get_value(41, 2, 3, &value), c.result);
    // Three outcomes: the answered rows return 5 and store 0xCAFEF00D, the refused row stores 0,
    // and the failed rows keep 77.
    EXPECT_EQ(value, c.stored ? (c.result == 5 ? 0xCAFEF00Du : 0u) : 77u);
    std::vector<Bytes> req = client_requests();
    ASSERT_EQ(req.size() - before, c.requests);
    for (std::size_t i = before; i < req.size(); ++i) {
      // The sequence number is part of the comparison: a resend must not draw a new one, or an
      // answer to the first copy would look stale.
      EXPECT_EQ(req[i], req[before]) << "a resend is the same request";
    }
  }
}

TEST_F(RcomTest, LateReplyOfAnEarlierCallIsSkipped) {
  // The first call gets no answer in time; its reply turns up during the next call of the same
  // thread, on the same reply path, and must not be taken for that call's answer.
  auto first_seq = std::make_shared<std::atomic<std::uint32_t>>(0);
  fake_.set_handler([first_seq](std::span<const std::uint8_t> req) {
    std::vector<FakeEngineLinkd::Datagram> out;
    if (FakeEngineLinkd::type(req) != 102) {
      return out;
    }
    std::uint32_t seq = FakeEngineLinkd::sequence(req);
    std::uint32_t expected = 0;
    // Zero stands for "no call seen yet", which works because a real sequence number has a
    // non-zero thread id in it. The first request stores its number and gets no answer.
    if (first_seq->compare_exchange_strong(expected, seq)) {
      return out;  // late
    }
    if (seq != first_seq->load()) {
      // The old reply goes first so that the client meets it before the right one. Its status 5
      // and value 111 differ from 6 and 222, so taking the wrong one would show in both checks.
      out.push_back({FakeEngineLinkd::get_reply(first_seq->load(), 41, 0, 0, 5, 111)});
      out.push_back({FakeEngineLinkd::get_reply(seq, 41, 0, 0, 6, 222)});
    }
    return out;
  });
  std::uint32_t value = 0;
  EXPECT_EQ(rcom_get_value(41, 0, 0, &value), RCOM_NO_REPLY);
  EXPECT_EQ(rcom_get_value(41, 0, 0, &value), 6);
  EXPECT_EQ(value, 222u);
}

TEST_F(RcomTest, SetResendAndTimeoutTable) {
  struct SetCase {
    const char* name;
    // Plain function pointers suffice because the reply makers capture nothing; each gets the
    // request's sequence number and returns a complete datagram.
    std::vector<std::vector<Bytes (*)(std::uint32_t)>> answers;
    int result;
    std::size_t requests;
  };
  auto ok = [](std::uint32_t seq) { return FakeEngineLinkd::status_reply(103, seq, 0); };
  auto refused = [](std::uint32_t seq) { return FakeEngineLinkd::status_reply(103, seq, -1000100); };
  auto old = [](std::uint32_t seq) { return FakeEngineLinkd::status_reply(103, stale(seq), 0); };
  // Carries the right sequence number but 20 bytes instead of the 10 of a status reply, so only
  // the size check can reject it.
  auto get_sized = [](std::uint32_t seq) { return FakeEngineLinkd::get_reply(seq, 1, 0, 0, 0, 0); };
  const std::vector<SetCase> cases = {
      {"answered", {{ok}}, 0, 1},
      {"link refused", {{refused}}, -1000100, 1},
      {"stale then answered", {{old}, {ok}}, 0, 2},
      {"four stale", {{old}, {old}, {old}, {old}}, RCOM_BAD_SEQUENCE, 4},
      {"a 20-byte reply", {{get_sized}}, RCOM_NO_REPLY, 1},
      {"silence", {{}}, RCOM_NO_REPLY, 1},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = client_requests().size();
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    fake_.set_handler([&c, count](std::span<const std::uint8_t> req) {
      std::vector<FakeEngineLinkd::Datagram> out;
      if (FakeEngineLinkd::type(req) != 103) {
        return out;
      }
      std::size_t k = count->fetch_add(1);
      if (k < c.answers.size()) {
        for (auto make : c.answers[k]) {
          out.push_back({make(FakeEngineLinkd::sequence(req))});
        }
      }
      return out;
    });
    EXPECT_EQ(rcom_set_value(20, 1, 0, 99), c.result);
    EXPECT_EQ(client_requests().size() - before, c.requests);
  }
}

// Calls that need an answer report RCOM_NO_REPLY, whereas a raw message still returns 1: that
// result does not tell whether a daemon received it. The endpoint files must be gone on these
// paths too.
TEST_F(RcomTest, DaemonAbsent) {
  fake_.stop();
  std::uint32_t value = 77;
  EXPECT_EQ(rcom_get_value(34, 0, 0, &value), RCOM_NO_REPLY);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(rcom_set_value(34, 0, 0, 1), RCOM_NO_REPLY);
  EXPECT_EQ(rcom_send_file("/active/appl/rte.dld"), RCOM_NO_REPLY);
  const std::uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(rcom_send_msg(1, data, 3), 1);
  EXPECT_FALSE(kit::path_exists(plat::card_path("/tmp/udpToScom" + std::to_string(own_thread_id()))));
  EXPECT_FALSE(kit::path_exists(plat::card_path("/tmp/udpToScom00")));
}

TEST_F(RcomTest, SequenceLowBitsWrapAfterFifteen) {
  std::vector<std::uint32_t> low;
  // Seventeen calls give sixteen steps of the four-bit counter, so the last number must equal the
  // first wherever the counter started. The null out-parameter shows that a caller may ask for the
  // status alone.
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(rcom_get_value(1, 0, 0, nullptr), 0);
  }
  std::vector<Bytes> req = client_requests();
  ASSERT_GE(req.size(), 17u);
  for (std::size_t i = req.size() - 17; i < req.size(); ++i) {
    std::uint32_t seq = FakeEngineLinkd::sequence(req[i]);
    EXPECT_EQ(seq >> 8, static_cast<std::uint32_t>(own_thread_id()));
    EXPECT_EQ(seq & 0xF0u, 0u);
    low.push_back(seq & 0xFu);
  }
  for (std::size_t i = 1; i < low.size(); ++i) {
    EXPECT_EQ(low[i], (low[i - 1] + 1) % 16);
  }
  EXPECT_EQ(low.front(), low.back());
}

// Each thread asks for its own id and expects a value no other thread gets, 1000 for id 100 up to
// 1003 for id 103. A reply delivered to the wrong thread would therefore be counted as wrong.
TEST_F(RcomTest, ThreadsWaitOnTheirOwnReplyPaths) {
  for (std::int16_t t = 0; t < 4; ++t) {
    fake_.set_value(static_cast<std::int16_t>(100 + t), 0, 0, 1000u + static_cast<std::uint32_t>(t));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::int16_t t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 5; ++i) {
        std::uint32_t v = 0;
        if (rcom_get_value(static_cast<std::int16_t>(100 + t), 0, 0, &v) != 0 ||
            v != 1000u + static_cast<std::uint32_t>(t)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong, 0);
  std::set<std::string> paths;
  for (const std::string& s : fake_.senders()) {
    paths.insert(s);
  }
  // Sender names are recorded per request, so four threads with endpoints of their own leave at
  // least four different paths.
  EXPECT_GE(paths.size(), 4u);
}

// ---- Download ---------------------------------------------------------------------------

TEST_F(RcomTest, DownloadRequestAndPathBound) {
  // The path field has 100 bytes including the terminator, so 99 characters is the longest path
  // accepted and 100 the first refused.
  std::string path99(99, 'f');
  path99[0] = '/';
  EXPECT_EQ(rcom_send_file(path99.c_str()), 1);
  std::string path100(100, 'f');
  EXPECT_EQ(rcom_send_file(path100.c_str()), -1);
  EXPECT_EQ(rcom_send_file(nullptr), -1);

  std::vector<Bytes> req = client_requests();
  ASSERT_EQ(req.size(), 1u);  // the refused paths sent nothing
  // 2 bytes of type, 4 of sequence number and the 100-byte path field; the terminator lands on the
  // last byte, offset 105.
  ASSERT_EQ(req[0].size(), 106u);
  EXPECT_EQ(plat::get_be16(req[0].data()), 105);
  EXPECT_EQ(FakeEngineLinkd::sequence(req[0]) >> 8, static_cast<std::uint32_t>(own_thread_id()));
  EXPECT_EQ(std::string(req[0].begin() + 6, req[0].begin() + 105), path99);
  EXPECT_EQ(req[0][105], 0);
}

TEST_F(RcomTest, DownloadProgressOpensANewWaitEachTime) {
  // Six replies 5 s apart: 30 s in all, longer than one 18 s wait, never 18 s without news.
  fake_.set_download_blocks(5, 5000);
  EXPECT_EQ(rcom_send_file("/active/appl/rte.dld"), 1);
  EXPECT_EQ(client_requests().size(), 1u);  // never re-sent
  std::vector<std::string> logs = log_texts();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "dld exit, status=1");
}

// A download is requested once and then only listened to. In the expected logs nTry counts the
// replies read, and nMisAlign the stale ones among them. Progress does not reset nMisAlign: stale,
// stale, progress, stale gives nMisAlign=3 at nTry=4. A fourth stale reply ends the call.
TEST_F(RcomTest, DownloadOutcomeTable) {
  enum Kind { Progress, Final, Stale, Short, Silence };
  struct Step {
    Kind kind;
    std::int32_t status = 0;
  };
  struct DownloadCase {
    const char* name;
    std::vector<Step> replies;
    int result;
    std::vector<std::string> logs;
  };
  const std::vector<DownloadCase> cases = {
      {"already running the same program", {{Final, 0}}, 0, {"dld exit, status=0"}},
      {"refused block", {{Progress}, {Progress}, {Final, -95}}, -95, {"dld exit, status=-95"}},
      {"another download running", {{Final, -100}}, -100, {"dld exit, status=-100"}},
      {"three stale then done",
       {{Stale}, {Stale}, {Progress}, {Stale}, {Final, 1}},
       1,
       {"dld nMisAlign=1, nTry=1", "dld nMisAlign=2, nTry=2", "dld nMisAlign=3, nTry=4", "dld exit, status=1"}},
      {"four stale",
       {{Stale}, {Stale}, {Stale}, {Stale}, {Final, 1}},
       RCOM_BAD_SEQUENCE,
       {"dld nMisAlign=1, nTry=1", "dld nMisAlign=2, nTry=2", "dld nMisAlign=3, nTry=3", "dld internal error, exit"}},
      {"short reply", {{Progress}, {Short}}, RCOM_NO_REPLY, {"dld size not equal, ret=9, req_size=10, nTry=2"}},
      {"silence after progress",
       {{Progress}, {Silence}},
       RCOM_NO_REPLY,
       {"dld size not equal, ret=0, req_size=10, nTry=2"}},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lists are complete, so lines of the previous row must not remain.
    logs_.clear();
    std::size_t before = client_requests().size();
    fake_.set_handler([&c](std::span<const std::uint8_t> req) {
      std::vector<FakeEngineLinkd::Datagram> out;
      if (FakeEngineLinkd::type(req) != 105) {
        return out;
      }
      std::uint32_t seq = FakeEngineLinkd::sequence(req);
      // All replies go out in answer to the single request, since no later request would trigger
      // the rest.
      for (const Step& s : c.replies) {
        switch (s.kind) {
          case Progress:
            // Status 100 means the download goes on; any other status in this table ends the call
            // and becomes its result.
            out.push_back({FakeEngineLinkd::status_reply(105, seq, 100)});
            break;
          case Final:
            out.push_back({FakeEngineLinkd::status_reply(105, seq, s.status)});
            break;
          case Stale:
            out.push_back({FakeEngineLinkd::status_reply(105, stale(seq), 1)});
            break;
          case Short: {
            Bytes b = FakeEngineLinkd::status_reply(105, seq, 1);
            // Leaves 9 of the 10 bytes, which is the ret=9 in the expected log line.
            b.pop_back();
            out.push_back({b});
            break;
          }
          case Silence:
            break;
        }
      }
      return out;
    });
    EXPECT_EQ(rcom_send_file("/active/appl/rte.dld"), c.result);
    EXPECT_EQ(client_requests().size() - before, 1u);
    EXPECT_EQ(log_texts(), c.logs);
  }
}

// ---- Raw messages -----------------------------------------------------------------------

TEST_F(RcomTest, RawMessageTable) {
  // The limits under test are 1050 data bytes and a 5-byte header in front of them: type, length
  // and port. Port 258 is 0x102, so 2 arrives.
  struct MsgCase {
    unsigned length;
    int port;
    int result;
    std::size_t sent;  // bytes the daemon receives, 0 for nothing
  };
  const MsgCase cases[] = {
      {0, 1, 1, 5}, {1050, 2, 1, 1055}, {1051, 1, -1, 0}, {3, 258, 1, 8},  // the port travels as one byte
  };
  // One byte more than the limit, so the refused length of 1051 still points at valid memory.
  std::vector<std::uint8_t> data(1051);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The bytes differ from their neighbours, so data copied from a shifted position would not
    // compare equal.
    data[i] = static_cast<std::uint8_t>(i * 7);
  }
  for (const MsgCase& c : cases) {
    SCOPED_TRACE(c.length);
    std::size_t before = client_requests().size();
    EXPECT_EQ(rcom_send_msg(c.port, data.data(), c.length), c.result);
    std::vector<Bytes> req = client_requests();
    ASSERT_EQ(req.size() - before, c.sent == 0 ? 0u : 1u);
    if (c.sent == 0) {
      continue;
    }
    const Bytes& m = req.back();
    ASSERT_EQ(m.size(), c.sent);
    EXPECT_EQ(plat::get_be16(m.data()), 104);
    EXPECT_EQ(plat::get_be16(m.data() + 2), c.length);
    EXPECT_EQ(m[4], static_cast<std::uint8_t>(c.port));
    EXPECT_TRUE(std::equal(m.begin() + 5, m.end(), data.begin()));
    // The last sender is the marker that client_requests() has just sent, so the message's own
    // sender is the one before it. Raw messages use this fixed path and not one per thread.
    EXPECT_EQ(fake_.senders().at(fake_.senders().size() - 2), plat::card_path("/tmp/udpToScom00"));
  }
  EXPECT_EQ(rcom_send_msg(1, nullptr, 4), -1);
  EXPECT_FALSE(kit::path_exists(plat::card_path("/tmp/udpToScom00")));
}

// ---- Reply endpoints ----------------------------------------------------------------------

TEST_F(RcomTest, DynamicSocketIsTheThreadsBoundReplyPath) {
  int id = -1;
  // An ordinary file is placed at the reply path first, as a leftover would be. Creating the
  // socket has to replace it, which the S_ISSOCK check confirms.
  std::string expected = plat::card_path("/tmp/udpToScom" + std::to_string(own_thread_id()));
  { std::ofstream(expected) << "stale"; }
  std::unique_ptr<CLocalUdp> ep(CreateDynamicSocket(&id));
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(id, own_thread_id());
  EXPECT_EQ(get_task_id(), static_cast<int>(::syscall(SYS_gettid)));
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(ep->Bind(), CLocalUdp::kAlreadyBound);
  // Destroying the endpoint must also remove its file, as the next check shows.
  ep.reset();
  EXPECT_FALSE(kit::path_exists(expected));

  // Starts with this thread's id, so the comparison fails unless the new thread really stored a
  // different one.
  int other = get_task_id();
  std::thread([&other] { other = get_task_id(); }).join();
  EXPECT_NE(other, get_task_id());
}

}  // namespace
