/*
 * Exercises the cache through its public calls, with small grey images whose byte counts are easy
 * to work out. The tests cover the key formula, the first request fixing the bitmap, several
 * threads asking for one key, and eviction. Comparing the returned handles tells a cached bitmap
 * from one made anew.
 */
#include "sfmkit/mvs/scaled_bitmap_cache.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

Bitmap GreyRamp(int width, int height) {
  Bitmap bitmap(width, height, false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The cast wraps values above 255, which a 64 x 48 image reaches; a 20 x 10 one stops at 19
      // * 7 + 9 = 142.
      bitmap.SetPixel(x, y, {static_cast<uint8_t>(x * 7 + y), 0, 0});
    }
  }
  return bitmap;
}

TEST(ScaledBitmapCache, KeysAndTheirChecks) {
  EXPECT_EQ(MakeScaledBitmapKey(3, 2), 770);
  EXPECT_EQ(MakeScaledBitmapKey(0, 255), 255);
  EXPECT_EQ(testutil::ThrownMessage([] { MakeScaledBitmapKey(-1, 0); }),
            "Check failed: image_idx >= 0 (-1 vs. 0) ");
  EXPECT_EQ(testutil::ThrownMessage([] { MakeScaledBitmapKey(0, -1); }),
            "Check failed: level >= 0 (-1 vs. 0) ");
  EXPECT_EQ(testutil::ThrownMessage([] { MakeScaledBitmapKey(0, 256); }),
            "Check failed: level < 256 (256 vs. 256) ");
  EXPECT_EQ(testutil::ThrownMessage([] { ScaledBitmapCache cache(0); }),
            "Check failed: max_num_bytes > 0 (0 vs. 0) ");
}

TEST(ScaledBitmapCache, FirstRequestDecidesAndBytesAreCounted) {
  ScaledBitmapCache cache(1 << 20);
  const Bitmap source = GreyRamp(20, 10);
  const auto half = cache.Get(0, 1, source, 0.5f);
  EXPECT_EQ(half->Width(), 10);
  EXPECT_EQ(half->Height(), 5);
  // One byte per grey pixel: 10 * 5 = 50.
  EXPECT_EQ(cache.NumBytes(), 50u);
  // Another scale for the same key gets the cached bitmap.
  EXPECT_EQ(cache.Get(0, 1, source, 0.25f), half);
  // Rounding of odd sides: 21 * 0.5 = 10.5 rounds away from zero.
  EXPECT_EQ(cache.Get(1, 1, GreyRamp(21, 5), 0.5f)->Width(), 11);
  // A scale of 1 still resizes (a copy of the same size).
  const auto same = cache.Get(2, 0, source, 1.0f);
  EXPECT_EQ(same->RowMajorData(), source.RowMajorData());
  // A scale rounding a side to 0 fails and leaves the entry to retry.
  EXPECT_FALSE(testutil::ThrownMessage([&] { cache.Get(3, 4, source, 0.01f); }) ==
               "(nothing thrown)");
  // The failed request stored no bitmap, so this one resizes with its own scale: 20 * 0.5 = 10.
  EXPECT_EQ(cache.Get(3, 4, source, 0.5f)->Width(), 10);
}

TEST(ScaledBitmapCache, ConcurrentRequestsOfOneKeyShareOneResize) {
  ScaledBitmapCache cache(1 << 20);
  const Bitmap source = GreyRamp(64, 48);
  std::vector<std::shared_ptr<const Bitmap>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own slot, so the vector needs no lock; t is captured by value
    // because the loop changes it.
    threads.emplace_back([&, t] { results[t] = cache.Get(5, 1, source, 0.5f); });
  }
  for (std::thread& thread : threads) thread.join();
  // Equal handles mean the threads received the same bitmap object, not merely equal pixels.
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
  EXPECT_EQ(cache.NumElems(), 1u);
  EXPECT_EQ(cache.NumBytes(), 32u * 24u);
}

TEST(ScaledBitmapCache, EvictedBitmapStaysValidForItsHolder) {
  // Room for one 10 x 5 bitmap, not two.
  ScaledBitmapCache cache(60);
  const Bitmap source = GreyRamp(20, 10);
  const auto first = cache.Get(0, 1, source, 0.5f);
  const std::vector<uint8_t> first_pixels = first->RowMajorData();
  // The second bitmap would bring the total to 100 bytes against a budget of 60, so the older
  // entry goes.
  const auto second = cache.Get(1, 1, source, 0.5f);
  EXPECT_EQ(cache.NumElems(), 1u);
  EXPECT_EQ(cache.NumBytes(), 50u);
  EXPECT_EQ(first->RowMajorData(), first_pixels);
  // The evicted key is made anew.
  const auto again = cache.Get(0, 1, source, 0.5f);
  // The old bitmap is still held by first, so a new one cannot reuse its address and the handles
  // must differ.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->RowMajorData(), first_pixels);
}

}  // namespace
}  // namespace sfmkit::mvs
