// Key=value lists of the smart-card bus: blank-separated pairs kept sorted
// by key, with backslash-octal escapes, a parser and a writer.
#pragma once

#include <stdint.h>

extern "C" {

// Declares a C interface to a doubly linked list of string pairs, where a node points to its
// neighbours and back to its list, and the list holds both ends, so either end is reached without
// a walk.
struct KvPairs;

typedef struct KvPair {
  struct KvPairs* owner;
  struct KvPair* next;
  struct KvPair* prev;
  char* key;
  char* value;
} KvPair;

typedef struct KvPairs {
  char* name;
  KvPair* head;
  KvPair* tail;
} KvPairs;

KvPairs* kvNewList(void);
KvPairs* kvListFromString(const char* text);
KvPairs* kvListFromStringNull(const char* text);
KvPairs* _kvListFromString(const char* text, int nullValue);
void kvAdd(KvPairs* list, const char* key, const char* value);
int kvAddList(KvPairs* list, KvPairs* other);
void kvAddBin(KvPairs* list, const char* key, const uint8_t* bytes, int count);
int kvGetValue(KvPairs* list, const char* key, char* buffer, int size, int* length);
int kvTestKey(KvPairs* list, const char* key);
int kvTest(KvPairs* list, const char* key, const char* value);
// The callback gets no context argument, so whatever it collects has to be reached through global
// or thread-local state.
void kvForEach(KvPairs* list, void (*fn)(const char* key, const char* value));
int kvListToString(KvPairs* list, const char* prefix, char* buffer, int size);
void kvListFree(KvPairs* list);
int charType(int c);
// Takes the address of the cursor, so the call can move the caller's position.
int charValue(const char** cursor);
int hextoi(const char* text);
void storeword(uint32_t value, uint8_t* out);

}  // extern "C"
