/*
 * Exercises the list, string, hash table and ASCII helpers through their C interfaces. List tests
 * store small integers as data pointers and read a list back into a vector, so a whole order is
 * compared at once. List calls that change a list return the head, which must be assigned back
 * because adding or removing at the front moves it. The delete and remove flags, and the table's
 * free functions, decide who releases the data; heap copies are used where that ownership is
 * tested.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/hashtable.h"
#include "base/kstring.h"
#include "base/list.h"

namespace {

// Integers stored as data pointers, so lists read back as vectors.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<intptr_t> items(KivList* l) {
  std::vector<intptr_t> v;
  for (; l; l = kivListNext(l)) v.push_back(reinterpret_cast<intptr_t>(kivListGetData(l)));
  return v;
}

KivList* make_list(std::initializer_list<intptr_t> vals) {
  KivList* l = nullptr;
  for (intptr_t v : vals) l = kivListAddAtEnd(l, P(v));
  return l;
}

TEST(KivList, AddAtPositions) {
  struct Case {
    std::vector<intptr_t> start;
    int pos;
    std::vector<intptr_t> want;
  };
  const Case cases[] = {
      {{1, 2}, 0, {9, 1, 2}},
      {{1, 2}, 1, {1, 9, 2}},
      {{1, 2}, 2, {1, 2, 9}},   // pos == length appends
      {{1, 2}, 5, {1, 2, 9}},   // past the end appends
      {{1, 2}, -1, {1, 2, 9}},  // negative appends
      {{}, 3, {9}},             // any position on an empty list
      {{}, 0, {9}},
  };
  for (const Case& c : cases) {
    KivList* l = nullptr;
    for (intptr_t v : c.start) l = kivListAddAtEnd(l, P(v));
    l = kivListAddAt(l, P(9), c.pos);
    EXPECT_EQ(items(l), c.want) << "pos " << c.pos << " on " << c.start.size() << " items";
    // The 0 keeps the data from being freed, since these integers are not heap pointers.
    kivListDelete(l, 0);
  }
}

TEST(KivList, AddPrependsAndBasics) {
  KivList* l = kivListAdd(nullptr, P(1));
  l = kivListAdd(l, P(2));
  EXPECT_EQ(items(l), (std::vector<intptr_t>{2, 1}));
  EXPECT_EQ(kivListLength(l), 2);
  EXPECT_EQ(kivListIsEmpty(l), 0);
  EXPECT_EQ(kivListIsEmpty(nullptr), 1);
  EXPECT_EQ(kivListGetData(nullptr), nullptr);
  EXPECT_EQ(kivListNext(nullptr), nullptr);
  kivListDelete(l, 0);
}

TEST(KivList, RemoveNthCountsMatchesOnly) {
  // n = 1 with matches at positions 0 and 2 removes the one at 2.
  KivList* l = make_list({7, 1, 7, 2});
  l = kivListRemoveNth(l, P(7), 1, 0);
  EXPECT_EQ(items(l), (std::vector<intptr_t>{7, 1, 2}));
  // Removing the first node moves the head.
  l = kivListRemove(l, P(7), 0);
  EXPECT_EQ(items(l), (std::vector<intptr_t>{1, 2}));
  // No n-th match: unchanged.
  l = kivListRemoveNth(l, P(1), 1, 0);
  EXPECT_EQ(items(l), (std::vector<intptr_t>{1, 2}));
  l = kivListRemove(l, P(42), 0);
  EXPECT_EQ(items(l), (std::vector<intptr_t>{1, 2}));
  l = kivListRemove(l, P(1), 0);
  l = kivListRemove(l, P(2), 0);
  EXPECT_EQ(l, nullptr);
}

TEST(KivList, RemoveNthStringComparesTextAndFreesData) {
  KivList* l = nullptr;
  // Each strdup makes its own block, so matching by pointer would find nothing for key.
  for (const char* s : {"a", "b", "a"}) l = kivListAddAtEnd(l, strdup(s));
  char key[] = "a";  // a different pointer with the same text
  l = kivListRemoveNthString(l, key, 1, 1);  // frees the removed copy (ASan checks)
  // Match number 1 is the second "a", counted from 0, so the first "a" and "b" remain.
  ASSERT_EQ(kivListLength(l), 2);
  EXPECT_STREQ(static_cast<char*>(kivListGetData(l)), "a");
  EXPECT_STREQ(static_cast<char*>(kivListGetData(kivListNext(l))), "b");
  kivListDelete(l, 1);
}

TEST(KivString, GrowsInBlocksAndStaysTerminated) {
  KivString* s = kivStringNew(nullptr);
  EXPECT_EQ(kivStringGetLength(s), 0);
  EXPECT_EQ(kivStringGetAllocated(s), 512);
  EXPECT_STREQ(kivStringGetStr(s), "");
  // 511 characters and the terminator fill the first 512 bytes exactly. One more character needs
  // 513 bytes, so the next append takes a second block and the size becomes 1024.
  std::string big(511, 'x');
  kivStringAppend(s, big.c_str());
  EXPECT_EQ(kivStringGetAllocated(s), 512);
  kivStringAppend(s, "y");
  EXPECT_EQ(kivStringGetAllocated(s), 1024);
  EXPECT_EQ(kivStringGetLength(s), 512);
  EXPECT_EQ(std::string(kivStringGetStr(s)), big + "y");
  kivStringAppend(s, nullptr);
  EXPECT_EQ(kivStringGetLength(s), 512);
  // Raw bytes, embedded NULs included.
  kivStringAppendLen(s, "a\0b", 3);
  EXPECT_EQ(kivStringGetLength(s), 515);
  // The fourth byte compared is the terminator after the three raw ones, which brought the length
  // to 512 + 3 = 515.
  EXPECT_EQ(std::memcmp(kivStringGetStr(s) + 512, "a\0b\0", 4), 0);
  kivStringDelete(s);
}

TEST(KivString, AppendInt) {
  KivString* s = kivStringNew("n=");
  kivStringAppendInt(s, INT_MIN);
  kivStringAppendInt(s, 7);
  // The length is 2 for "n=", 11 for INT_MIN with its sign and 1 for the 7.
  EXPECT_STREQ(kivStringGetStr(s), "n=-21474836487");
  EXPECT_EQ(kivStringGetLength(s), 14);
  kivStringDelete(s);
}

TEST(KivString, TruncateAlwaysLeavesATerminatedText) {
  KivString* s = kivStringNew("hello world");
  kivStringTruncate(s, 5);
  EXPECT_STREQ(kivStringGetStr(s), "hello");
  kivStringTruncate(s, -1);  // out of range: unchanged
  kivStringTruncate(s, 513);
  EXPECT_EQ(kivStringGetLength(s), 5);
  kivStringTruncate(s, 0);
  EXPECT_STREQ(kivStringGetStr(s), "");
  kivStringDelete(s);

  // A receive that fills the whole buffer, then truncation to that count:
  // the bytes are kept and the text is still terminated.
  s = kivStringNew(nullptr);
  int cap = kivStringGetAllocated(s);
  // This overwrites the terminator too, as a receive into the full buffer would. Truncating to cap
  // must then find room for cap + 1 bytes, hence the larger allocation below.
  std::memset(kivStringGetStr(s), 'r', size_t(cap));
  kivStringTruncate(s, cap);
  EXPECT_EQ(kivStringGetLength(s), cap);
  EXPECT_GT(kivStringGetAllocated(s), cap);
  EXPECT_EQ(std::strlen(kivStringGetStr(s)), size_t(cap));
  kivStringDelete(s);
}

TEST(KivString, RefusesSizesThatOverflow) {
  KivString* s = kivStringNew("abc");
  kivStringAppendLen(s, "zz", -5);
  EXPECT_STREQ(kivStringGetStr(s), "abc");
  // A length that would pass INT32_MAX leaves the string as it was (the
  // bytes are never read: the size check comes first).
  s->length = INT32_MAX - 4;
  kivStringAppendLen(s, "0123456789", 10);
  EXPECT_EQ(kivStringGetLength(s), INT32_MAX - 4);
  // The length was set by hand and has no such bytes behind it, so the true value is put back
  // before the text is used again.
  s->length = 3;
  EXPECT_STREQ(kivStringGetStr(s), "abc");
  kivStringDelete(s);
}

TEST(KivHashTable, NewestPairWinsAndRemoveUncoversOlder) {
  // The two free arguments release keys and values, so what goes in must be heap copies. strcmp is
  // cast to the table's compare type, and lookups can pass a literal since they match by text.
  KivHashTable* t = kivHashTableNewFull(0, reinterpret_cast<KivCompareFunc>(strcmp), free, free);
  kivHashTableInsert(t, strdup("a"), strdup("1"));
  kivHashTableInsert(t, strdup("a"), strdup("2"));
  EXPECT_STREQ(static_cast<char*>(kivHashTableLookup(t, "a")), "2");
  EXPECT_EQ(kivHashTableRemove(t, "a"), 1);
  EXPECT_STREQ(static_cast<char*>(kivHashTableLookup(t, "a")), "1");
  EXPECT_EQ(kivHashTableRemove(t, "zz"), 0);
  EXPECT_EQ(kivHashTableLookup(t, "zz"), nullptr);
  kivHashTableReplace(t, strdup("a"), strdup("3"));
  EXPECT_STREQ(static_cast<char*>(kivHashTableLookup(t, "a")), "3");
  // One remove empties the key: Replace left no older "a" pair underneath, unlike the second
  // Insert above.
  EXPECT_EQ(kivHashTableRemove(t, "a"), 1);
  EXPECT_EQ(kivHashTableLookup(t, "a"), nullptr);
  kivHashTableInsert(t, strdup("k"), strdup("v"));
  kivHashTableDelete(t);  // frees remaining keys and values (LeakSanitizer checks)
}

TEST(KivHashTable, KeysComeOldestFirst) {
  KivHashTable* t = kivHashTableNew(0, reinterpret_cast<KivCompareFunc>(strcmp));
  char x[] = "x", y[] = "y";
  kivHashTableInsert(t, x, P(1));
  kivHashTableInsert(t, y, P(2));
  KivList* keys = kivHashTableGetKeys(t);
  ASSERT_EQ(kivListLength(keys), 2);
  EXPECT_EQ(kivListGetData(keys), x);  // the pointers themselves
  EXPECT_EQ(kivListGetData(kivListNext(keys)), y);
  // The list holds the table's own key pointers, which are local arrays here, so the data is not
  // freed.
  kivListDelete(keys, 0);
  kivHashTableDelete(t);
}

TEST(KivAscii, StrDownAndDehexify) {
  // '@' and '[' sit just outside 'A' to 'Z' in ASCII and must come through unchanged. A length of
  // -1 takes the whole text.
  char* d = kivAsciiStrDown("AZ:Mz09@[", -1);
  EXPECT_STREQ(d, "az:mz09@[");
  free(d);
  d = kivAsciiStrDown("ABCD", 2);
  EXPECT_STREQ(d, "ab");
  free(d);

  struct Case {
    const char* text;
    int ok;
    unsigned char want;
  };
  // At most two digits are read, so "ffz" gives 0xff. A refused text must leave the 0xEE set
  // before the call.
  const Case cases[] = {{"7", 1, 7}, {"7f", 1, 0x7f}, {"Ab", 1, 0xab}, {"ffz", 1, 0xff},
                        {"7g", 0, 0xEE}, {"g7", 0, 0xEE}, {"", 0, 0xEE}};
  for (const Case& c : cases) {
    unsigned char out = 0xEE;
    EXPECT_EQ(kivAsciiDehexify(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
  EXPECT_EQ(kivAsciiDehexify(nullptr, nullptr), 0);
}

}  // namespace
