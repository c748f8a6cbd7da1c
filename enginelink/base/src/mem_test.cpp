/*
 * Checks the memory pools, the byte ring and the named mutex through their public calls. Each test
 * builds its own objects, so block counts and ring positions start fresh; only the number given to
 * unnamed mutexes is shared by the process. StringComm collects the pool's dump, while a log
 * capture and a debug ring behind a Trace receive the mutex report.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "enginelink/mem_loop.h"
#include "enginelink/mem_pool.h"
#include "enginelink/mutex.h"
#include "enginelink/testing/string_comm.h"
#include "enginelink/trace.h"
#include "kit/log_capture.h"

namespace enginelink {
namespace {

// The link's pools: 100 x 70, 10 x 262 and 6 x 1056 bytes, added out of order on purpose.
void addLinkLists(CMemHeap& heap) {
  heap.AddList(10, 262);
  heap.AddList(6, 1056);
  heap.AddList(100, 70);
}

TEST(MemHeap, FirstFitFallsThroughToLargerListsThenRunsOut) {
  CMemHeap heap;
  addLinkLists(heap);
  ASSERT_EQ(heap.ListCount(), 3);
  EXPECT_EQ(heap.List(0)->BlockSize(), 70);
  EXPECT_EQ(heap.List(2)->BlockSize(), 1056);

  std::vector<int> capacities;
  // A request for 71 bytes passes over the 70-byte list although its blocks round up to 72,
  // because Alloc compares with the list's nominal size. The loop ends when the 10 and 6 larger
  // blocks are gone.
  while (CMemBlock* b = heap.Alloc(71, 0)) {
    EXPECT_TRUE(b->InUse());
    capacities.push_back(b->Capacity());
  }
  std::vector<int> expected(10, 264);  // 262 rounded up to a multiple of 4
  expected.insert(expected.end(), 6, 1056);
  EXPECT_EQ(capacities, expected);
  EXPECT_NE(heap.Alloc(70, 0), nullptr) << "the small list is still there for what fits it";
  EXPECT_EQ(heap.Alloc(1057, 0), nullptr);
  int used = 0;
  int available = 0;
  heap.GetCounts(used, available);
  // The 16 blocks from the loop and one small one are out, of 100 + 10 + 6 = 116 in all.
  EXPECT_EQ(used, 17);
  EXPECT_EQ(available, 99);
}

TEST(MemHeap, ListsBeyondFourAreRefused) {
  CMemHeap heap;
  for (int size : {40, 10, 30, 20, 5}) {
    // The fifth list, of size 5, is refused rather than pushing out a larger one, so sizes 10 to
    // 40 remain.
    heap.AddList(1, size);
  }
  ASSERT_EQ(heap.ListCount(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(heap.List(i)->BlockSize(), 10 * (i + 1));
  }
}

TEST(MemBlock, ReleasingTwiceReturnsTheBlockOnce) {
  CMemBlockList list(3, 16);
  CMemBlock* a = list.Alloc(16, 0);
  CMemBlock* b = list.Alloc(16, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(list.Free(), 1);
  a->SetOffset(4);
  EXPECT_EQ(a->SetLength(16), 1);
  EXPECT_EQ(a->SetLength(17), -1);
  a->Release();
  // This call must change nothing; a second entry in the ring would make Free report 3.
  a->Release();
  EXPECT_EQ(list.Free(), 2);
  EXPECT_EQ(a->Offset(), 0u);
  // The ring hands out the third block, then a, and then nothing more: a is there once.
  CMemBlock* c = list.Alloc(1, 0);
  EXPECT_NE(c, a);
  EXPECT_EQ(list.Alloc(1, 0), a);
  EXPECT_EQ(list.Alloc(1, 0), nullptr);
  b->Release();
  int used = 0;
  int available = 0;
  list.GetCounts(used, available);
  // The used count went 2, 1, 2, 3 and is now 2: a and c are out and b is back.
  EXPECT_EQ(used, 2);
  EXPECT_EQ(available, 1);
}

TEST(MemBlockList, ReserveAndResetAndDump) {
  CMemBlockList list(3, 8);
  EXPECT_EQ(list.Alloc(9, 0), nullptr) << "larger than the block";
  // Three free blocks exceed the reserve of 2; the next call finds exactly 2 and is refused.
  CMemBlock* a = list.Alloc(8, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(list.Alloc(8, 2), nullptr) << "only the reserve is left";
  EXPECT_EQ(a->Data()[0], 0x41);

  testing::StringComm out;
  list.Dump(out);
  const std::string text = out.Text();
  EXPECT_EQ(text.rfind("Blk(0008)X03 Avail=02\t:", 0), 0u) << text;
  EXPECT_NE(text.find(" \r\nUsed block=1, Avail=2\r\n"), std::string::npos) << text;

  list.Reset();
  EXPECT_FALSE(a->InUse());
  EXPECT_EQ(list.Free(), 3);
  EXPECT_EQ(list.Alloc(8, 0), a) << "reset puts the blocks back in build order";
}

TEST(MemLoop, KeepsTheNewestBytes) {
  CMemLoop ring(8192);
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    text += static_cast<char>('a' + i % 26);
  }
  // The 8192 slots hold 8191 bytes, so the first 10000 - 8191 = 1809 characters are skipped before
  // anything is copied.
  EXPECT_EQ(ring.Write(text.data(), static_cast<int>(text.size())), 8191);
  EXPECT_EQ(ring.Used(), 8191);
  EXPECT_EQ(ring.Free(), 0);
  std::string out(9000, '\0');
  EXPECT_EQ(ring.Read(out.data(), 9000, true), 8191);
  out.resize(8191);
  EXPECT_EQ(out, text.substr(10000 - 8191));
  EXPECT_EQ(ring.Used(), 0);
}

TEST(MemLoop, WrapsAndDropsTheOldestText) {
  CMemLoop ring(16);  // holds 15 bytes
  ring.Write("0123456789", 10);
  char out[32] = {};
  EXPECT_EQ(ring.Read(out, 4, true), 4);
  // Starting at index 10, this write puts 6 bytes up to the end and 4 at the start. The read after
  // it begins at index 5 and is split too, into 11 and 4.
  ring.Write("abcdefghij", 10);  // 16 bytes held then, 15 kept: "4" is lost
  ASSERT_EQ(ring.Used(), 15);
  EXPECT_EQ(ring.Read(out, 32, true), 15);
  EXPECT_EQ(std::string(out, 15), "56789abcdefghij");
}

TEST(MemLoop, PeekRestartsAtTheOldestTextStillHeld) {
  CMemLoop ring(16);
  ring.Write("abcdefgh", 8);
  char out[32] = {};
  EXPECT_EQ(ring.Read(out, 3, false), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(ring.Read(out, 3, false), 3);
  EXPECT_EQ(std::string(out, 3), "def") << "a peek goes on where the last one ended";
  EXPECT_EQ(ring.Used(), 8) << "peeking consumes nothing";

  ring.Write("ijklmnopqrstu", 13);  // the oldest 6 bytes, "abcdef", are overwritten
  // The last peek ended at index 6, and dropping 6 bytes has moved the read index to 6 as well, so
  // this peek starts at the oldest byte, "g".
  EXPECT_EQ(ring.Read(out, 4, false), 4);
  EXPECT_EQ(std::string(out, 4), "ghij");

  ring.SetPeek(2);
  EXPECT_EQ(ring.Read(out, 3, false), 3);
  EXPECT_EQ(std::string(out, 3), "ijk");
  ring.SetPeek(-3);  // a negative distance counts as none: the oldest text
  EXPECT_EQ(ring.Read(out, 2, false), 2);
  EXPECT_EQ(std::string(out, 2), "gh");
  ring.SetPeek(100);  // more than is held: nothing left to peek
  EXPECT_EQ(ring.Read(out, 3, false), 0);
  ring.Reset();
  EXPECT_EQ(ring.Used(), 0);
}

TEST(MemLoop, PrintfCutsLongText) {
  CMemLoop ring(4096);
  const std::string longText(3000, 'x');
  EXPECT_EQ(ring.Printf("%s", longText.c_str()), CMemLoop::kPrintfMax - 1);
  EXPECT_EQ(ring.Printf("n=%d", 42), 4);
}

TEST(MutexThread, NamesAndKinds) {
  CMutexThread a;
  CMutexThread b;
  // Other tests in this process may have taken numbers already, so b is compared with a's number
  // and not with a fixed one.
  const int na = std::stoi(std::string(a.GetName()).substr(5));
  EXPECT_EQ(std::string(a.GetName()).substr(0, 5), "MUTEX");
  char expected[24];
  std::snprintf(expected, sizeof(expected), "MUTEX%03d", na + 1);
  EXPECT_STREQ(b.GetName(), expected) << "each unnamed mutex takes the next number";

  CMutexThread named("LockSPtpLinkRecv");
  EXPECT_STREQ(named.GetName(), "LockSPtpLinkRecv");
  EXPECT_EQ(named.GetKind(), CMutexThread::kUninitialised);
  named.SetName(nullptr);
  EXPECT_STREQ(named.GetName(), "LockSPtpLinkRecv");
  // Of these 40 characters the first 32 stay.
  named.SetName("0123456789012345678901234567890123456789");
  EXPECT_STREQ(named.GetName(), "01234567890123456789012345678901");
  // Kinds 1 and 2 are kept; 0 and 7 both end as 0, the default pthread mutex.
  for (int kind : {1, 2, 0, 7}) {
    CMutexThread m;
    EXPECT_EQ(m.Init(kind), 0);
    EXPECT_EQ(m.GetKind(), kind == 1 || kind == 2 ? kind : 0) << kind;
  }
}

TEST(MutexThread, RelockingByTheHolderIsLoggedOnceAndGoesOn) {
  kit::LogCapture log;
  Trace trace;
  CMemLoop debugLog(8192);
  trace.SetDebugLog(&debugLog);
  CMutexThread m("LockSPtpLinkSend");
  m.SetTrace(&trace);
  ASSERT_EQ(m.Init(CMutexThread::kErrorChecking), 0);
  EXPECT_EQ(m.Lock(), 1);
  // The error-checking kind refuses this second lock with EDEADLK, and Lock still returns 1. The
  // mutex is held just once, so one Unlock frees it.
  EXPECT_EQ(m.Lock(), 1);
  EXPECT_EQ(m.Unlock(), 0);

  int lines = 0;
  for (const auto& l : log.lines()) {
    if (l.text == "Mutex LockSPtpLinkSend deadlock") {
      EXPECT_EQ(l.priority, LOG_ERR);
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);
  char out[64] = {};
  const int n = debugLog.Read(out, sizeof(out), true);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "Mutex LockSPtpLinkSend deadlock\n");
}

}  // namespace
}  // namespace enginelink
