// A small key/value table searched linearly, newest pair first. Duplicate keys
// are allowed: the newest pair of a key hides older ones.
#pragma once

#include "base/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KivFreeFunc)(void* p);

typedef struct KivHashPair {
  void* key;
  void* value;
} KivHashPair;

typedef struct KivHashTable {
  KivList* pairs;  // of KivHashPair, newest first
  KivCompareFunc compare;
  KivFreeFunc keyFree;
  KivFreeFunc valueFree;
} KivHashTable;

KivHashTable* kivHashTableNew(int first, KivCompareFunc compare);
KivHashTable* kivHashTableNewFull(int first, KivCompareFunc compare, KivFreeFunc keyFree, KivFreeFunc valueFree);
void kivHashTableInsert(KivHashTable* table, void* key, void* value);
void* kivHashTableLookup(KivHashTable* table, const void* key);
int kivHashTableRemove(KivHashTable* table, const void* key);
void kivHashTableReplace(KivHashTable* table, void* key, void* value);
// The keys, oldest first; free the nodes only (kivListDelete(keys, 0)).
KivList* kivHashTableGetKeys(KivHashTable* table);
void kivHashTableDelete(KivHashTable* table);

#ifdef __cplusplus
}
#endif
