/*
 * Checks two small heap objects, a reference-counted pixel buffer and a typed event that owns its
 * data. The buffer tests follow the count from creation to the last release, then the id counter
 * under threads, the split between visible and off-screen rows, and the size limits. The event
 * tests establish which pointers an event copies or frees and which it merely carries. Several
 * ownership checks rely on the address and leak sanitizers, so without them a leak would pass
 * unnoticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/pixbuf.h"

namespace {

// Each test runs in its own process (ctest), so the first buffer made here is
// the process's first.
TEST(KivPixbuf, IdsStartAtOneAndCountFreesOnLastRelease) {
  KivPixbuf* a = kivPixbufNew(4, 3);
  KivPixbuf* b = kivPixbufNewWithOffScreen(640, 480);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kivPixbufGetId(a), 1);
  EXPECT_EQ(kivPixbufGetId(b), 2);
  EXPECT_EQ(kivPixbufGetOffScreenHeight(a), 3);
  // The off-screen variant doubles the rows, 2 * 480 = 960, while the visible height stays 480.
  // The plain buffer above has no extra rows.
  EXPECT_EQ(kivPixbufGetOffScreenHeight(b), 960);
  EXPECT_EQ(kivPixbufGetHeight(b), 480);
  EXPECT_EQ(kivPixbufGetWidth(b), 640);
  // In bytes: 640 pixels of 4 bytes each.
  EXPECT_EQ(kivPixbufGetRowStride(b), 2560);
  EXPECT_EQ(kivPixbufGetPixelSize(), 4);

  // A new buffer starts with a count of 1, and both calls return the new count, so the results run
  // 2, 1, 0.
  EXPECT_EQ(kivPixbufRetain(a), 2);
  EXPECT_EQ(kivPixbufRelease(a), 1);
  EXPECT_EQ(kivPixbufRelease(a), 0);  // freed here (ASan reports a double free or leak)
  EXPECT_EQ(kivPixbufRelease(b), 0);
  EXPECT_EQ(kivPixbufRetain(nullptr), 0);
  EXPECT_EQ(kivPixbufRelease(nullptr), 0);
  kivPixbufDelete(nullptr);
}

TEST(KivPixbuf, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) {
        KivPixbuf* p = kivPixbufNew(2, 2);
        // The outer vector was sized before the threads started and each thread appends to its own
        // inner one, so no lock is needed.
        ids[t].push_back(kivPixbufGetId(p));
        // Released at once, so the test also shows that the id of a freed buffer is not handed out
        // again.
        kivPixbufRelease(p);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  // Sorting puts equal ids side by side, where the consecutive check catches them. The 1600 ids
  // must end at the first one plus 1599.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // Consecutive from wherever the process's counter stood.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], all[0] + int(i));
}

TEST(KivPixbuf, FillClearsOnlyVisibleRows) {
  KivPixbuf* p = kivPixbufNewWithOffScreen(3, 2);
  uint32_t* px = kivPixbufGetPixels(p);
  // Three columns and two visible rows, doubled off screen, make 12 pixels. Filling clears the
  // first 6 and must leave this pattern in the other 6.
  std::fill(px, px + 3 * 4, 0xFFAABBCCu);
  kivPixbufFill(p, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(px[i], 0u) << i;
  for (int i = 6; i < 12; ++i) EXPECT_EQ(px[i], 0xFFAABBCCu) << i;
  testing::internal::CaptureStdout();
  kivPixbufFill(p, 0x00FF0000u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kivPixbufFill(pixbuf, colour) where colour!=0 is unimplemented\n");
  // Still 0 from the first fill: a colour other than 0 prints the message and changes no pixel.
  EXPECT_EQ(px[0], 0u);
  kivPixbufDelete(p);
}

TEST(KivPixbuf, RefusesSizesThatDoNotFit) {
  const int sizes[][2] = {{-1, 10}, {10, -1}, {INT_MAX, INT_MAX}};
  for (const auto& s : sizes) {
    EXPECT_EQ(kivPixbufNew(s[0], s[1]), nullptr) << s[0] << "x" << s[1];
    EXPECT_EQ(kivPixbufNewWithOffScreen(s[0], s[1]), nullptr) << s[0] << "x" << s[1];
  }
  // The height alone fits an int, but doubling 1073741824 gives one more than INT_MAX.
  EXPECT_EQ(kivPixbufNewWithOffScreen(4, INT_MAX / 2 + 1), nullptr);
  // Zero is an accepted size, unlike a negative one, and filling such a buffer must cope with
  // having no pixels.
  KivPixbuf* empty = kivPixbufNew(0, 0);
  ASSERT_NE(empty, nullptr);
  kivPixbufFill(empty, 0);
  kivPixbufRelease(empty);
}

TEST(KivEvent, OwnershipOfData) {
  KivEvent* e = kivEventNew(0, nullptr);
  EXPECT_EQ(kivEventGetType(e), 0);
  EXPECT_EQ(kivEventGetData(e), nullptr);
  kivEventDelete(e);
  // The event takes ownership of this pointer, so it has to be heap memory, as strdup returns.
  e = kivEventNew(7, strdup("owned"));
  EXPECT_EQ(kivEventGetType(e), 7);
  EXPECT_STREQ(static_cast<char*>(kivEventGetData(e)), "owned");
  kivEventDelete(e);  // frees the data too (LeakSanitizer checks)
  kivEventDelete(nullptr);
}

TEST(KivEvent, SmartCardEventsCopyAndFreeTheirTexts) {
  char atr[] = "3B8F8001";
  // The first argument is only a context pointer. It is the address of a local array here, so
  // deleting the event must not free it.
  KivEvent* in = kivEventSmartCardInsertNew(&atr, atr, "15", nullptr);
  atr[0] = 'X';  // the event keeps its own copy
  EXPECT_EQ(kivEventGetType(in), 1);
  EXPECT_EQ(kivEventSmartCardGetCtx(in), &atr);
  EXPECT_STREQ(kivEventSmartCardGetAtr(in), "3B8F8001");
  EXPECT_STREQ(kivEventSmartCardGetHistLen(in), "15");
  // A null text stays null rather than becoming an empty string.
  EXPECT_EQ(kivEventSmartCardGetHS(in), nullptr);
  // The session frees every event with kivEventDelete: the texts go too.
  kivEventDelete(in);

  KivEvent* out = kivEventSmartCardRemoveNew(&atr);
  EXPECT_EQ(kivEventGetType(out), 2);
  // A removal event carries the context alone, so asking it for a text gives null.
  EXPECT_EQ(kivEventSmartCardGetAtr(out), nullptr);
  kivEventDelete(out);

  kivEventSmartCardInsertDelete(kivEventSmartCardInsertNew(nullptr, "a", "b", "c"));
  kivEventSmartCardRemoveDelete(kivEventSmartCardRemoveNew(nullptr));
}

}  // namespace
