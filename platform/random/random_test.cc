/*
 * Tests the ChaCha block function against a known vector, then the generator built on it. The
 * stream test ties the two together: the first 16 words drawn must equal the block computed from
 * the same seed's key. The range test draws bounded integers, floats and a shuffle from a single
 * generator. All seeds are fixed, so a result does not change from run to run.
 */
#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace platform::random {
namespace {

TEST(ChaChaBlockTest, MatchesThePublishedTwentyRoundVector) {
  // Key 00 01 .. 1f, block counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
  std::array<uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t b = 4 * i;
    // Packs four consecutive key bytes with the lowest first: i = 1 gives b = 4 and the word
    // 0x07060504.
    state[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  state[12] = 1;
  state[13] = 0x09000000;
  state[14] = 0x4a000000;
  state[15] = 0;
  const std::array<uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(ChaChaBlock(state, 20), expected);
  // The same input with 12 rounds must differ, which shows that the round count takes effect.
  EXPECT_NE(ChaChaBlock(state, 12), expected);
}

TEST(ChaCha12RngTest, SeedsGiveTheirOwnReproducibleStreams) {
  ChaCha12Rng a = ChaCha12Rng::FromSeed(42), b = ChaCha12Rng::FromSeed(42),
              c = ChaCha12Rng::FromSeed(43);
  std::vector<uint32_t> wa, wb, wc;
  // Past one block, so the counter steps.
  for (int i = 0; i < 40; ++i) {
    wa.push_back(a.NextU32());
    wb.push_back(b.NextU32());
    wc.push_back(c.NextU32());
  }
  EXPECT_EQ(wa, wb);
  EXPECT_NE(wa, wc);
  // Words 0 to 15 against 16 to 31: a counter that did not step would repeat the block.
  EXPECT_NE(std::vector<uint32_t>(wa.begin(), wa.begin() + 16),
            std::vector<uint32_t>(wa.begin() + 16, wa.begin() + 32));
  // The stream of words is the key's ChaCha12 blocks with counter 0, 1, ...
  std::array<uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  const auto key = KeyFromSeed(42);
  // The key goes in after the four constants; words the copy leaves alone are zero from the
  // initializer, so the counter in word 12 is 0.
  std::copy(key.begin(), key.end(), state.begin() + 4);
  const auto block0 = ChaChaBlock(state, 12);
  EXPECT_TRUE(std::equal(block0.begin(), block0.end(), wa.begin()));
  EXPECT_NE(KeyFromSeed(0), KeyFromSeed(1));
}

TEST(ChaCha12RngTest, DrawsStayInRange) {
  ChaCha12Rng rng = ChaCha12Rng::FromSeed(7);
  for (const uint64_t bound : {1ull, 2ull, 3ull, 10ull, 1ull << 40}) {
    // Bound 1 leaves 0 as the sole legal draw, and 1 << 40 is more than one 32-bit word can cover.
    for (int i = 0; i < 200; ++i) EXPECT_LT(rng.Below(bound), bound);
  }
  std::vector<int> counts(3, 0);
  for (int i = 0; i < 3000; ++i) ++counts[rng.Below(3)];
  // Each value is expected about 1000 times with a standard deviation near 26, so 850 leaves a
  // wide margin.
  for (int n : counts) EXPECT_GT(n, 850);
  for (int i = 0; i < 1000; ++i) {
    const float f = rng.NextF32();
    EXPECT_GE(f, 0.0f);
    EXPECT_LT(f, 1.0f);
  }
  std::vector<int> items(50);
  std::iota(items.begin(), items.end(), 0);
  std::vector<int> shuffled = items;
  rng.Shuffle(std::span<int>(shuffled));
  EXPECT_NE(shuffled, items);
  std::sort(shuffled.begin(), shuffled.end());
  // Sorting back to 0..49 shows that the shuffle neither lost nor repeated an item.
  EXPECT_EQ(shuffled, items);
}

}  // namespace
}  // namespace platform::random
