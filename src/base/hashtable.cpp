/*
 * Implements the table as a linked list of separately allocated pairs, compared one by one through
 * the caller's function. Insertion does not look for an existing key, so lookup and removal act on
 * the first match, which is the newest. The table frees keys and values only through the optional
 * functions given at creation; without them they stay the caller's. Nothing here locks, so threads
 * that share a table must do so themselves.
 */
#include "base/hashtable.h"

#include <cstdlib>

extern "C" {

// The first argument is ignored: there are no buckets to size.
KivHashTable* kivHashTableNewFull(int, KivCompareFunc compare, KivFreeFunc keyFree, KivFreeFunc valueFree) {
  auto* t = static_cast<KivHashTable*>(std::malloc(sizeof(KivHashTable)));
  if (!t) std::abort();
  t->pairs = nullptr;
  t->compare = compare;
  t->keyFree = keyFree;
  t->valueFree = valueFree;
  return t;
}

KivHashTable* kivHashTableNew(int first, KivCompareFunc compare) {
  return kivHashTableNewFull(first, compare, nullptr, nullptr);
}

void kivHashTableInsert(KivHashTable* table, void* key, void* value) {
  auto* p = static_cast<KivHashPair*>(std::malloc(sizeof(KivHashPair)));
  if (!p) std::abort();
  p->key = key;
  p->value = value;
  table->pairs = kivListAdd(table->pairs, p);
}

void* kivHashTableLookup(KivHashTable* table, const void* key) {
  for (KivList* n = table->pairs; n; n = n->next) {
    auto* p = static_cast<KivHashPair*>(n->data);
    if (table->compare(key, p->key) == 0) return p->value;
  }
  return nullptr;
}

// Removes one pair only. After inserting a=1 and then a=2, removing a frees the second pair, and a
// lookup finds 1 again.
int kivHashTableRemove(KivHashTable* table, const void* key) {
  KivList* prev = nullptr;
  for (KivList* n = table->pairs; n; prev = n, n = n->next) {
    auto* p = static_cast<KivHashPair*>(n->data);
    if (table->compare(key, p->key) != 0) continue;
    if (prev)
      prev->next = n->next;
    else
      table->pairs = n->next;
    std::free(n);
    if (table->keyFree) table->keyFree(p->key);
    if (table->valueFree) table->valueFree(p->value);
    std::free(p);
    return 1;
  }
  return 0;
}

// With a keyFree, key must not be the very pointer stored in the table, since the old key is freed
// before the new pair goes in.
void kivHashTableReplace(KivHashTable* table, void* key, void* value) {
  kivHashTableRemove(table, key);
  kivHashTableInsert(table, key, value);
}

KivList* kivHashTableGetKeys(KivHashTable* table) {
  KivList* keys = nullptr;
  // Walking from newest to oldest while adding at the front turns the order round.
  for (KivList* n = table->pairs; n; n = n->next) keys = kivListAdd(keys, static_cast<KivHashPair*>(n->data)->key);
  return keys;
}

void kivHashTableDelete(KivHashTable* table) {
  if (!table) return;
  for (KivList* n = table->pairs; n;) {
    auto* p = static_cast<KivHashPair*>(n->data);
    if (table->keyFree) table->keyFree(p->key);
    if (table->valueFree) table->valueFree(p->value);
    std::free(p);
    // The successor must be read before the node is freed.
    KivList* next = n->next;
    std::free(n);
    n = next;
  }
  std::free(table);
}

}  // extern "C"
