/*
 * Exercises the linked list of pointer-sized words, from single operations to iteration and null
 * arguments, and then the message descriptor's set, copy and free. The ListTest fixture owns one
 * list that is initialised before and cleared after each test; fill() loads it through append, and
 * words() reads it back by following the next links directly, so a broken chain can't hide behind
 * the list's own getters. The table test refills that shared list for each case. The last two
 * tests work without the fixture and manage their own objects.
 */
#include "ptpstack/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "ptpstack/message.h"

namespace {

using Words = std::vector<PTP2_ListData_T>;

// The list's words from head to tail, checking the head/tail invariants on the way.
Words words(const PTP2_List_T& list) {
  Words out;
  // Stays null when the loop body never runs, so an empty list must have a null tail to pass the
  // check below.
  const PTP2_ListNode_T* last = nullptr;
  for (const PTP2_ListNode_T* n = list.head; n != nullptr; n = n->next) {
    out.push_back(n->data);
    last = n;
  }
  EXPECT_EQ(list.tail, last) << "tail is not the last node";
  EXPECT_EQ(list.head == nullptr, list.tail == nullptr);
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { PTP2_List_T_init(&list_); }
  void TearDown() override { PTP2_List_T_clear(&list_); }
  // The append result must be 1 for each word. A failed ASSERT here leaves only fill(), not the
  // calling test, which then goes on with a shorter list.
  void fill(const Words& w) {
    for (PTP2_ListData_T d : w) {
      ASSERT_EQ(PTP2_List_T_append(&list_, d), 1);
    }
  }
  PTP2_List_T list_{};
};

// Every lookup on an empty list is expected to give 0, the same answer a stored zero word would
// give, so callers need isEmpty or size to tell the two apart.
TEST_F(ListTest, EmptyList) {
  EXPECT_EQ(PTP2_List_T_getFirst(&list_), 0u);
  EXPECT_EQ(PTP2_List_T_getLast(&list_), 0u);
  EXPECT_EQ(PTP2_List_T_getAt(&list_, 0), 0u);
  EXPECT_EQ(PTP2_List_T_removeFirst(&list_), 0);
  EXPECT_EQ(PTP2_List_T_removeLast(&list_), 0);
  EXPECT_EQ(PTP2_List_T_removeAt(&list_, 0), 0);
  EXPECT_EQ(PTP2_List_T_isEmpty(&list_), 1);
  EXPECT_EQ(PTP2_List_T_size(&list_), 0);
  PTP2_List_T_remove(&list_, 5);
  // A deliberately bogus non-null pointer: the null check two lines down passes only if iterBegin
  // really writes the iterator when there is no node.
  PTP2_ListNode_T* it = reinterpret_cast<PTP2_ListNode_T*>(1);
  EXPECT_EQ(PTP2_List_T_iterBegin(&list_, &it), 0u);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(PTP2_List_T_iterEnd(&list_, it), 1);
}

// Each case starts from the list 1, 2, 3, runs one operation and checks its result, the words
// left and (through words()) the tail pointer.
TEST_F(ListTest, OperationsAtHeadMiddleAndTail) {
  struct Case {
    const char* name;
    // All results are widened to long so that status codes, positions and stored words share one
    // column; operations without a result return 0L.
    std::function<long(PTP2_List_T*)> op;
    long result;
    Words after;
  };
  // The insertAt rows expect the index used: -5 is clamped to 0, and 3 on a three-word list
  // returns 3. Index 9 lies past the end and falls back to appending, where the expected result is
  // 4 although the word lands at index 3.
  const Case cases[] = {
      {"insertFirst", [](PTP2_List_T* l) { return PTP2_List_T_insertFirst(l, 9); }, 1, {9, 1, 2, 3}},
      {"append", [](PTP2_List_T* l) { return PTP2_List_T_append(l, 9); }, 1, {1, 2, 3, 9}},
      {"insertAt 0", [](PTP2_List_T* l) { return PTP2_List_T_insertAt(l, 0, 9); }, 0, {9, 1, 2, 3}},
      {"insertAt -5", [](PTP2_List_T* l) { return PTP2_List_T_insertAt(l, -5, 9); }, 0, {9, 1, 2, 3}},
      {"insertAt 1", [](PTP2_List_T* l) { return PTP2_List_T_insertAt(l, 1, 9); }, 1, {1, 9, 2, 3}},
      {"insertAt 2", [](PTP2_List_T* l) { return PTP2_List_T_insertAt(l, 2, 9); }, 2, {1, 2, 9, 3}},
      {"insertAt size makes the tail", [](PTP2_List_T* l) { return PTP2_List_T_insertAt(l, 3, 9); }, 3, {1, 2, 3, 9}},
      {"insertAt beyond appends", [](PTP2_List_T* l) { return PTP2_List_T_insertAt(l, 9, 9); }, 4, {1, 2, 3, 9}},
      {"getFirst", [](PTP2_List_T* l) { return static_cast<long>(PTP2_List_T_getFirst(l)); }, 1, {1, 2, 3}},
      {"getLast", [](PTP2_List_T* l) { return static_cast<long>(PTP2_List_T_getLast(l)); }, 3, {1, 2, 3}},
      {"getAt 1", [](PTP2_List_T* l) { return static_cast<long>(PTP2_List_T_getAt(l, 1)); }, 2, {1, 2, 3}},
      {"getAt size", [](PTP2_List_T* l) { return static_cast<long>(PTP2_List_T_getAt(l, 3)); }, 0, {1, 2, 3}},
      {"getAt -1", [](PTP2_List_T* l) { return static_cast<long>(PTP2_List_T_getAt(l, -1)); }, 0, {1, 2, 3}},
      {"removeFirst", [](PTP2_List_T* l) { return PTP2_List_T_removeFirst(l); }, 1, {2, 3}},
      {"removeLast moves the tail", [](PTP2_List_T* l) { return PTP2_List_T_removeLast(l); }, 1, {1, 2}},
      {"removeAt 0", [](PTP2_List_T* l) { return PTP2_List_T_removeAt(l, 0); }, 1, {2, 3}},
      {"removeAt 1", [](PTP2_List_T* l) { return PTP2_List_T_removeAt(l, 1); }, 1, {1, 3}},
      {"removeAt tail moves it", [](PTP2_List_T* l) { return PTP2_List_T_removeAt(l, 2); }, 1, {1, 2}},
      {"removeAt size", [](PTP2_List_T* l) { return PTP2_List_T_removeAt(l, 3); }, 0, {1, 2, 3}},
      {"removeAt -1", [](PTP2_List_T* l) { return PTP2_List_T_removeAt(l, -1); }, 0, {1, 2, 3}},
      {"remove head",
       [](PTP2_List_T* l) {
         // remove takes a word, not an index: passing 1 drops the head because the head holds 1.
         PTP2_List_T_remove(l, 1);
         return 0L;
       },
       0,
       {2, 3}},
      {"remove middle",
       [](PTP2_List_T* l) {
         PTP2_List_T_remove(l, 2);
         return 0L;
       },
       0,
       {1, 3}},
      {"remove tail moves it",
       [](PTP2_List_T* l) {
         PTP2_List_T_remove(l, 3);
         return 0L;
       },
       0,
       {1, 2}},
      {"remove absent",
       [](PTP2_List_T* l) {
         PTP2_List_T_remove(l, 7);
         return 0L;
       },
       0,
       {1, 2, 3}},
      {"removeAll",
       [](PTP2_List_T* l) {
         PTP2_List_T_removeAll(l);
         return 0L;
       },
       0,
       {}},
      {"contains", [](PTP2_List_T* l) { return PTP2_List_T_contains(l, 3); }, 1, {1, 2, 3}},
      {"contains absent", [](PTP2_List_T* l) { return PTP2_List_T_contains(l, 4); }, 0, {1, 2, 3}},
      {"size", [](PTP2_List_T* l) { return PTP2_List_T_size(l); }, 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's list, so whatever the previous case left must go before 1, 2,
    // 3 is loaded again.
    PTP2_List_T_removeAll(&list_);
    fill({1, 2, 3});
    // The operation has to run before words(), which looks at the list as it stands after the
    // change.
    EXPECT_EQ(c.op(&list_), c.result);
    EXPECT_EQ(words(list_), c.after);
  }
}

// Guards the tail pointer after an insert at the end. If insertAt left the tail on the node
// holding 3, the following append would link 10 there and the 9 would drop out of the chain.
TEST_F(ListTest, AppendAfterATailMadeByInsertAt) {
  fill({1, 2, 3});
  ASSERT_EQ(PTP2_List_T_insertAt(&list_, 3, 9), 3);
  ASSERT_EQ(PTP2_List_T_append(&list_, 10), 1);
  EXPECT_EQ(words(list_), (Words{1, 2, 3, 9, 10}));
  EXPECT_EQ(PTP2_List_T_getLast(&list_), 10u);
}

// With a single node, head and tail are the same node, so each way of removing it must null both
// pointers; one left behind would point at a node no longer in the list.
TEST_F(ListTest, OneElementListEmptiesOnEveryRemoval) {
  const std::function<void(PTP2_List_T*)> removals[] = {
      [](PTP2_List_T* l) { PTP2_List_T_removeFirst(l); },
      [](PTP2_List_T* l) { PTP2_List_T_removeLast(l); },
      [](PTP2_List_T* l) { PTP2_List_T_removeAt(l, 0); },
      [](PTP2_List_T* l) { PTP2_List_T_remove(l, 4); },
  };
  for (const auto& remove : removals) {
    fill({4});
    remove(&list_);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    // The list stays usable.
    ASSERT_EQ(PTP2_List_T_insertFirst(&list_, 5), 1);
    EXPECT_EQ(words(list_), (Words{5}));
    // Empties the list so that the next removal again starts from exactly one node.
    PTP2_List_T_removeAll(&list_);
  }
}

// Shows the usual loop: iterBegin places the iterator, iterEnd is asked before each iterGet, and
// iterNext moves on.
TEST_F(ListTest, IterationWalksEveryWordAndStopsAtAZeroWord) {
  fill({1, 2, 3});
  Words seen;
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&list_, &it);
  while (!PTP2_List_T_iterEnd(&list_, it)) {
    seen.push_back(PTP2_List_T_iterGet(&list_, it));
    PTP2_List_T_iterNext(&list_, &it);
  }
  EXPECT_EQ(seen, (Words{1, 2, 3}));
  EXPECT_EQ(PTP2_List_T_iterNext(&list_, &it), 0u);  // at the end it stays null

  // A zero word now sits at the head, and iterEnd is expected to report the end there although 1,
  // 2 and 3 still follow. A list that holds zeros can't be walked in full with this loop.
  PTP2_List_T_insertFirst(&list_, 0);
  PTP2_List_T_iterBegin(&list_, &it);
  EXPECT_EQ(PTP2_List_T_iterEnd(&list_, it), 1);

  // With a null list the iterator must still be overwritten with null, and a valid node doesn't
  // help: the end is reported and the word read is 0.
  EXPECT_EQ(PTP2_List_T_iterBegin(nullptr, &it), 0u);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(PTP2_List_T_iterEnd(nullptr, list_.head), 1);
  EXPECT_EQ(PTP2_List_T_iterGet(nullptr, list_.head), 0u);
  EXPECT_EQ(PTP2_List_T_iterGet(&list_, nullptr), 0u);
}

TEST_F(ListTest, WordsHoldWholePointers) {
  // Records anywhere in the address space (64-bit hosts included) come back intact.
  static int records[3];
  for (int& r : records) {
    PTP2_List_T_append(&list_, reinterpret_cast<PTP2_ListData_T>(&r));
  }
  EXPECT_EQ(reinterpret_cast<int*>(PTP2_List_T_getAt(&list_, 1)), &records[1]);
  // Removal compares the stored address, and since records[2] was the tail, the last word must now
  // be records[1].
  PTP2_List_T_remove(&list_, reinterpret_cast<PTP2_ListData_T>(&records[2]));
  EXPECT_EQ(reinterpret_cast<int*>(PTP2_List_T_getLast(&list_)), &records[1]);
}

TEST(ListNodeTest, NullNodesAndLists) {
  EXPECT_EQ(PTP2_ListNode_T_getNext(nullptr), nullptr);
  EXPECT_EQ(PTP2_ListNode_T_getData(nullptr), 0u);
  // This call and the free below return nothing to check; they pass if they return normally.
  PTP2_ListNode_T_setNext(nullptr, nullptr);
  PTP2_ListNode_T_free(nullptr);
  EXPECT_EQ(PTP2_List_T_init(nullptr), 0);
  PTP2_List_T_free(nullptr);
  PTP2_List_T* list = PTP2_List_T_new();
  ASSERT_NE(list, nullptr);
  PTP2_List_T_append(list, 1);
  PTP2_List_T_append(list, 2);
  PTP2_List_T_free(list);  // releases the nodes too (checked by the leak sanitizer)
}

TEST(MessageTest, FreeReleasesAndClearsButKeepsLength) {
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  // The buffer comes from malloc because PTP2_Message_free() hands it to std::free.
  auto* buf = static_cast<std::uint8_t*>(std::malloc(44));
  ASSERT_NE(buf, nullptr);
  PTP2_Message_set(&msg, buf, 44, PTP2_MSG_SYNC, 2, 0x5A);
  EXPECT_EQ(msg.buffer, buf);
  EXPECT_EQ(msg.data, buf);
  EXPECT_EQ(msg.length, 44u);
  EXPECT_EQ(msg.dataLength, 44u);
  EXPECT_EQ(msg.address.networkProtocol, 2);
  EXPECT_EQ(msg.flag, 0x5A);

  PTP2_Message copy;
  PTP2_Message_copy(&copy, &msg);
  // After msg is freed below, copy.buffer still holds the old address, so copy must be neither
  // read through nor freed.
  EXPECT_EQ(copy.buffer, buf);  // shared, not duplicated

  PTP2_Message_free(&msg);
  EXPECT_EQ(msg.buffer, nullptr);
  EXPECT_EQ(msg.data, nullptr);
  EXPECT_EQ(msg.dataLength, 0u);
  EXPECT_EQ(msg.address.networkProtocol, 0);
  EXPECT_EQ(msg.flag, 0);
  EXPECT_EQ(msg.length, 44u);

  // A descriptor without a buffer releases nothing.
  PTP2_Message empty;
  // Init leaves the buffer null; the two fields set next show that free clears them even when
  // there is no memory to release.
  PTP2_Message_init(&empty);
  empty.dataLength = 7;
  empty.messageType = PTP2_MSG_ANNOUNCE;
  PTP2_Message_free(&empty);
  EXPECT_EQ(empty.dataLength, 0u);
  EXPECT_EQ(empty.messageType, 0);
}

}  // namespace
