/*
 * Implements a singly linked list whose handle is its first node, with null as the empty list.
 * Adding and removing may change that first node, so callers must keep the returned pointer. The
 * removal functions all end in kivListRemoveNthWithFn and differ in how they compare data. The
 * list frees the data only when freeData is set, and then with free, so the data must come from
 * malloc.
 */
#include "base/list.h"

#include <cstdlib>
#include <cstring>

namespace {

KivList* new_node(void* data, KivList* next) {
  auto* n = static_cast<KivList*>(std::malloc(sizeof(KivList)));
  if (!n) std::abort();  // the containers treat the heap as unbounded
  n->data = data;
  n->next = next;
  return n;
}

int compare_pointers(const void* a, const void* b) { return a == b ? 0 : 1; }
int compare_strings(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

}  // namespace

extern "C" {

KivList* kivListAdd(KivList* list, void* data) { return new_node(data, list); }

// Walks the whole list on each call, so building a long list this way takes quadratic time;
// kivListAdd at the front takes constant time.
KivList* kivListAddAtEnd(KivList* list, void* data) {
  KivList* node = new_node(data, nullptr);
  if (!list) return node;
  KivList* last = list;
  while (last->next) last = last->next;
  last->next = node;
  return list;
}

KivList* kivListAddAt(KivList* list, void* data, int pos) {
  if (!list || pos < 0) return kivListAddAtEnd(list, data);
  if (pos == 0) return kivListAdd(list, data);
  // Element pos-1, when it exists, gets the new node after it.
  KivList* prev = list;
  // For pos 2 in a, b, c this stops at b and the new node lands before c. A pos past the end
  // leaves prev null and appends.
  for (int i = 1; i < pos && prev; ++i) prev = prev->next;
  if (!prev) return kivListAddAtEnd(list, data);
  prev->next = new_node(data, prev->next);
  return list;
}

void* kivListGetData(KivList* node) { return node ? node->data : nullptr; }
KivList* kivListNext(KivList* node) { return node ? node->next : nullptr; }
int kivListIsEmpty(KivList* list) { return list ? 0 : 1; }

int kivListLength(KivList* list) {
  int n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

void kivListDelete(KivList* list, int freeData) {
  while (list) {
    // The link is read before the node that holds it is freed.
    KivList* next = list->next;
    if (freeData) std::free(list->data);
    std::free(list);
    list = next;
  }
}

KivList* kivListRemoveNthWithFn(KivList* list, void* data, int n, KivCompareFunc compare, int freeData) {
  int matches = 0;
  KivList* prev = nullptr;
  for (KivList* node = list; node; prev = node, node = node->next) {
    if (compare(node->data, data) != 0) continue;
    // n counts matches from 0, not positions: in x, y, x, removing x with n = 1 takes the third
    // node. Without enough matches the list stays as it was.
    if (matches++ != n) continue;
    if (prev)
      prev->next = node->next;
    else
      list = node->next;
    if (freeData) std::free(node->data);
    std::free(node);
    // Stopping here is required, since the loop step would read the freed node.
    break;
  }
  return list;
}

KivList* kivListRemoveNthString(KivList* list, const char* text, int n, int freeData) {
  return kivListRemoveNthWithFn(list, const_cast<char*>(text), n, compare_strings, freeData);
}

KivList* kivListRemoveNth(KivList* list, void* data, int n, int freeData) {
  return kivListRemoveNthWithFn(list, data, n, compare_pointers, freeData);
}

KivList* kivListRemove(KivList* list, void* data, int freeData) { return kivListRemoveNth(list, data, 0, freeData); }

}  // extern "C"
