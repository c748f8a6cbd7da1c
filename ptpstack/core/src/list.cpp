/*
 * Keeps a singly linked list of data values with pointers to both ends, so adding at either end
 * takes constant time while anything by position walks from the head. Head and tail are either
 * both null or both set, and the tail's next is null; each insertion and removal restores this.
 * Nodes belong to the list, but what a value may refer to is not released with them. The getters
 * and the iteration use 0 for no data, so a stored 0 cannot be told from a missing entry there.
 */
#include "ptpstack/list.h"

#include <new>

void PTP2_ListNode_T_init(PTP2_ListNode_T* node, PTP2_ListData_T data) {
  node->next = nullptr;
  node->data = data;
}

void PTP2_ListNode_T_clear(PTP2_ListNode_T* node) {
  node->next = nullptr;
  node->data = 0;
}

PTP2_ListNode_T* PTP2_ListNode_T_new(PTP2_ListData_T data) {
  // The nothrow form yields null when memory runs out, which the insert functions pass on through
  // their return value.
  auto* node = new (std::nothrow) PTP2_ListNode_T;
  if (node != nullptr) {
    PTP2_ListNode_T_init(node, data);
  }
  return node;
}

void PTP2_ListNode_T_free(PTP2_ListNode_T* node) {
  if (node == nullptr) {
    return;
  }
  PTP2_ListNode_T_clear(node);
  delete node;
}

void PTP2_ListNode_T_setNext(PTP2_ListNode_T* node, PTP2_ListNode_T* next) {
  if (node != nullptr) {
    node->next = next;
  }
}

PTP2_ListNode_T* PTP2_ListNode_T_getNext(const PTP2_ListNode_T* node) { return node != nullptr ? node->next : nullptr; }

PTP2_ListData_T PTP2_ListNode_T_getData(const PTP2_ListNode_T* node) { return node != nullptr ? node->data : 0; }

int PTP2_List_T_init(PTP2_List_T* list) {
  if (list == nullptr) {
    return 0;
  }
  list->head = nullptr;
  list->tail = nullptr;
  return 1;
}

PTP2_List_T* PTP2_List_T_new() {
  auto* list = new (std::nothrow) PTP2_List_T;
  if (list != nullptr) {
    PTP2_List_T_init(list);
  }
  return list;
}

void PTP2_List_T_clear(PTP2_List_T* list) { PTP2_List_T_removeAll(list); }

void PTP2_List_T_free(PTP2_List_T* list) {
  if (list == nullptr) {
    return;
  }
  PTP2_List_T_clear(list);
  delete list;
}

int PTP2_List_T_insertFirst(PTP2_List_T* list, PTP2_ListData_T data) {
  if (list == nullptr) {
    return 0;
  }
  PTP2_ListNode_T* node = PTP2_ListNode_T_new(data);
  if (node == nullptr) {
    return 0;
  }
  node->next = list->head;
  list->head = node;
  // In an empty list the new node is the last one too; without this the next append would
  // overwrite head and lose it.
  if (list->tail == nullptr) {
    list->tail = node;
  }
  return 1;
}

int PTP2_List_T_append(PTP2_List_T* list, PTP2_ListData_T data) {
  if (list == nullptr) {
    return 0;
  }
  PTP2_ListNode_T* node = PTP2_ListNode_T_new(data);
  if (node == nullptr) {
    return 0;
  }
  if (list->tail == nullptr) {
    list->head = node;
  } else {
    list->tail->next = node;
  }
  list->tail = node;
  return 1;
}

// Positions count from 0 and are clamped: an index below 1 inserts at the front, one above the
// size appends. A return of -1 means a null list or no memory.
int PTP2_List_T_insertAt(PTP2_List_T* list, int index, PTP2_ListData_T data) {
  if (list == nullptr) {
    return -1;
  }
  int size = PTP2_List_T_size(list);
  if (index < 1) {
    return PTP2_List_T_insertFirst(list, data) ? 0 : -1;
  }
  if (index > size) {
    return PTP2_List_T_append(list, data) ? size + 1 : -1;
  }
  PTP2_ListNode_T* node = PTP2_ListNode_T_new(data);
  if (node == nullptr) {
    return -1;
  }
  PTP2_ListNode_T* prev = list->head;
  // Takes index - 1 steps from the head and stops at the node before the wanted position: for
  // index 2 one step reaches node 1, and the new node becomes node 2.
  for (int i = 1; i < index; ++i) {
    prev = prev->next;
  }
  node->next = prev->next;
  prev->next = node;
  // Happens when index equals the size, since that case is not handed to append.
  if (prev == list->tail) {
    list->tail = node;
  }
  return index;
}

PTP2_ListData_T PTP2_List_T_getFirst(const PTP2_List_T* list) {
  return (list != nullptr && list->head != nullptr) ? list->head->data : 0;
}

PTP2_ListData_T PTP2_List_T_getLast(const PTP2_List_T* list) {
  return (list != nullptr && list->tail != nullptr) ? list->tail->data : 0;
}

// An index past the end runs off the last node and gives 0, the same as a negative index or a null
// list.
PTP2_ListData_T PTP2_List_T_getAt(const PTP2_List_T* list, int index) {
  if (list == nullptr || index < 0) {
    return 0;
  }
  const PTP2_ListNode_T* node = list->head;
  for (int i = 0; node != nullptr && i < index; ++i) {
    node = node->next;
  }
  return node != nullptr ? node->data : 0;
}

int PTP2_List_T_removeFirst(PTP2_List_T* list) {
  if (list == nullptr || list->head == nullptr) {
    return 0;
  }
  PTP2_ListNode_T* node = list->head;
  list->head = node->next;
  // The only node is going; a tail left behind would make the next append write through a freed
  // node.
  if (list->head == nullptr) {
    list->tail = nullptr;
  }
  PTP2_ListNode_T_free(node);
  return 1;
}

int PTP2_List_T_removeLast(PTP2_List_T* list) {
  if (list == nullptr || list->head == nullptr) {
    return 0;
  }
  // With a single node there is no predecessor, and the search below would run past the end.
  if (list->head == list->tail) {
    return PTP2_List_T_removeFirst(list);
  }
  PTP2_ListNode_T* prev = list->head;
  // Nodes have no link backwards, so the one before the tail has to be found from the head, which
  // makes this linear.
  while (prev->next != list->tail) {
    prev = prev->next;
  }
  PTP2_ListNode_T_free(list->tail);
  prev->next = nullptr;
  list->tail = prev;
  return 1;
}

int PTP2_List_T_removeAt(PTP2_List_T* list, int index) {
  // The size check guarantees that the walk below ends at a node with a successor, so node is not
  // null.
  if (list == nullptr || index < 0 || index >= PTP2_List_T_size(list)) {
    return 0;
  }
  if (index == 0) {
    return PTP2_List_T_removeFirst(list);
  }
  PTP2_ListNode_T* prev = list->head;
  for (int i = 1; i < index; ++i) {
    prev = prev->next;
  }
  PTP2_ListNode_T* node = prev->next;
  prev->next = node->next;
  if (node == list->tail) {
    list->tail = prev;
  }
  PTP2_ListNode_T_free(node);
  return 1;
}

// Removes the first match only: taking 7 out of 5, 7, 7 leaves 5, 7. Without a match the list
// stays as it is.
void PTP2_List_T_remove(PTP2_List_T* list, PTP2_ListData_T data) {
  if (list == nullptr) {
    return;
  }
  PTP2_ListNode_T* prev = nullptr;
  for (PTP2_ListNode_T* node = list->head; node != nullptr; prev = node, node = node->next) {
    if (node->data != data) {
      continue;
    }
    if (prev == nullptr) {
      list->head = node->next;
    } else {
      prev->next = node->next;
    }
    if (node == list->tail) {
      // For the only node prev is null, so head and tail both become null.
      list->tail = prev;
    }
    PTP2_ListNode_T_free(node);
    // Leaving here is required, as the loop step would read next from the node just freed.
    return;
  }
}

void PTP2_List_T_removeAll(PTP2_List_T* list) {
  if (list == nullptr) {
    return;
  }
  PTP2_ListNode_T* node = list->head;
  while (node != nullptr) {
    // Read before the node is freed, because its link is gone afterwards.
    PTP2_ListNode_T* next = node->next;
    PTP2_ListNode_T_free(node);
    node = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
}

// Compares node by node, so unlike the getters it can tell a stored 0 from a missing one.
int PTP2_List_T_contains(const PTP2_List_T* list, PTP2_ListData_T data) {
  if (list == nullptr) {
    return 0;
  }
  for (const PTP2_ListNode_T* node = list->head; node != nullptr; node = node->next) {
    if (node->data == data) {
      return 1;
    }
  }
  return 0;
}

int PTP2_List_T_isEmpty(const PTP2_List_T* list) { return (list == nullptr || list->head == nullptr) ? 1 : 0; }

// Counts the nodes on every call, so use isEmpty where only emptiness matters.
int PTP2_List_T_size(const PTP2_List_T* list) {
  int n = 0;
  if (list != nullptr) {
    for (const PTP2_ListNode_T* node = list->head; node != nullptr; node = node->next) {
      ++n;
    }
  }
  return n;
}

// Starts a walk: begin here, stop when iterEnd gives 1, and advance with iterNext. An empty or
// null list sets the iterator to null and returns 0.
PTP2_ListData_T PTP2_List_T_iterBegin(const PTP2_List_T* list, PTP2_ListNode_T** it) {
  *it = list != nullptr ? list->head : nullptr;
  return PTP2_ListNode_T_getData(*it);
}

// Reads the link of the current node, so that node must not have been removed since the last step.
// For a null list the iterator is not changed.
PTP2_ListData_T PTP2_List_T_iterNext(const PTP2_List_T* list, PTP2_ListNode_T** it) {
  if (list == nullptr) {
    return 0;
  }
  *it = PTP2_ListNode_T_getNext(*it);
  return PTP2_ListNode_T_getData(*it);
}

PTP2_ListData_T PTP2_List_T_iterGet(const PTP2_List_T* list, const PTP2_ListNode_T* it) {
  return list != nullptr ? PTP2_ListNode_T_getData(it) : 0;
}

int PTP2_List_T_iterEnd(const PTP2_List_T* list, const PTP2_ListNode_T* it) {
  if (list == nullptr || list->tail == nullptr) {
    return 1;
  }
  // The end is recognised by the data, as a null iterator reads as 0. A node that holds 0
  // therefore ends the walk early: with 4, 0, 9 the 9 is not reached.
  return PTP2_ListNode_T_getData(it) == 0 ? 1 : 0;
}
