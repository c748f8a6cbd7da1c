// Singly linked list of data words (record pointers or small integers) with head and tail
// pointers, positional access and a node-pointer iterator.
//
// The list owns its nodes, never the data. A data word of 0 ends an iteration, so lists hold
// non-zero words only. A walk has one form:
//
//   PTP2_ListNode_T* it;
//   PTP2_List_T_iterBegin(list, &it);
//   while (!PTP2_List_T_iterEnd(list, it)) {
//     auto* rec = reinterpret_cast<Record*>(PTP2_List_T_iterGet(list, it));
//     ...
//     PTP2_List_T_iterNext(list, &it);
//   }
//
// After the element under the iterator is removed the walk must not go on with that iterator.
// No lock: the owner of a list serialises the threads that touch it.
#pragma once

#include <cstdint>

// A data word wide enough for a pointer on every host.
using PTP2_ListData_T = std::uintptr_t;

struct PTP2_ListNode_T {
  PTP2_ListNode_T* next;
  PTP2_ListData_T data;
};

struct PTP2_List_T {
  PTP2_ListNode_T* head;
  PTP2_ListNode_T* tail;
};

void PTP2_ListNode_T_init(PTP2_ListNode_T* node, PTP2_ListData_T data);
void PTP2_ListNode_T_clear(PTP2_ListNode_T* node);
PTP2_ListNode_T* PTP2_ListNode_T_new(PTP2_ListData_T data);
void PTP2_ListNode_T_free(PTP2_ListNode_T* node);
void PTP2_ListNode_T_setNext(PTP2_ListNode_T* node, PTP2_ListNode_T* next);
PTP2_ListNode_T* PTP2_ListNode_T_getNext(const PTP2_ListNode_T* node);
PTP2_ListData_T PTP2_ListNode_T_getData(const PTP2_ListNode_T* node);

int PTP2_List_T_init(PTP2_List_T* list);
PTP2_List_T* PTP2_List_T_new();
void PTP2_List_T_clear(PTP2_List_T* list);
void PTP2_List_T_free(PTP2_List_T* list);
// 1 inserted, 0 when no node can be allocated.
int PTP2_List_T_insertFirst(PTP2_List_T* list, PTP2_ListData_T data);
int PTP2_List_T_append(PTP2_List_T* list, PTP2_ListData_T data);
// index < 1: first (0); 1 <= index <= size: after position index - 1 (index); index > size:
// appended (the new size); -1 when no node can be allocated.
int PTP2_List_T_insertAt(PTP2_List_T* list, int index, PTP2_ListData_T data);
PTP2_ListData_T PTP2_List_T_getFirst(const PTP2_List_T* list);
PTP2_ListData_T PTP2_List_T_getLast(const PTP2_List_T* list);
PTP2_ListData_T PTP2_List_T_getAt(const PTP2_List_T* list, int index);
// 1 removed, 0 when empty or out of range.
int PTP2_List_T_removeFirst(PTP2_List_T* list);
int PTP2_List_T_removeLast(PTP2_List_T* list);
int PTP2_List_T_removeAt(PTP2_List_T* list, int index);
// Removes the first node holding the word; nothing when absent.
void PTP2_List_T_remove(PTP2_List_T* list, PTP2_ListData_T data);
void PTP2_List_T_removeAll(PTP2_List_T* list);
int PTP2_List_T_contains(const PTP2_List_T* list, PTP2_ListData_T data);
int PTP2_List_T_isEmpty(const PTP2_List_T* list);
int PTP2_List_T_size(const PTP2_List_T* list);

PTP2_ListData_T PTP2_List_T_iterBegin(const PTP2_List_T* list, PTP2_ListNode_T** it);
PTP2_ListData_T PTP2_List_T_iterNext(const PTP2_List_T* list, PTP2_ListNode_T** it);
PTP2_ListData_T PTP2_List_T_iterGet(const PTP2_List_T* list, const PTP2_ListNode_T* it);
int PTP2_List_T_iterEnd(const PTP2_List_T* list, const PTP2_ListNode_T* it);
