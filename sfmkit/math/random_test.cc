/*
 * Tests the per-thread generators, mostly by replaying the same seed on a separate std::mt19937
 * and comparing the outputs. Tests of default seeding draw on new threads, because the test's own
 * thread may already hold a generator from an earlier test. The others seed the current thread
 * first, which makes their statistical checks repeatable. The shuffle tests check that elements
 * are only permuted and that equal seeds select equally.
 */
#include "sfmkit/math/random.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// Draws of a fresh thread, optionally seeded first.
std::vector<int> DrawOnNewThread(const std::function<void()>& before = {}) {
  std::vector<int> values;
  std::thread thread([&] {
    if (before) before();
    for (int i = 0; i < 20; ++i) values.push_back(DrawUniformInteger(0, 1000000));
  });
  // The thread fills `values` by reference, so it must have ended before the list is read.
  thread.join();
  return values;
}

// The sequence the library should produce, with a new distribution for each draw as in
// DrawUniformInteger.
std::vector<int> ExpectedDraws(unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<int> values;
  for (int i = 0; i < 20; ++i) {
    values.push_back(std::uniform_int_distribution<int>(0, 1000000)(generator));
  }
  return values;
}

TEST(Random, UnseededThreadsUseTheDefaultSeed) {
  const std::vector<int> first = DrawOnNewThread();
  EXPECT_EQ(first, DrawOnNewThread());
  EXPECT_EQ(first, ExpectedDraws(0));

  kDefaultRandomSeed = 5;
  EXPECT_EQ(DrawOnNewThread(), ExpectedDraws(5));
  // The default is a process-wide variable, so it is put back for the unseeded threads of later
  // tests.
  kDefaultRandomSeed = 0;
}

TEST(Random, ExplicitSeedIsPerThread) {
  const std::vector<int> seven = DrawOnNewThread([] { SetRandomSeed(7); });
  EXPECT_EQ(seven, ExpectedDraws(7));

  // Reseeding mid-way replaces the generator.
  const std::vector<int> reseeded = DrawOnNewThread([] {
    // Creates the thread's generator from the default seed and advances it, so that the next call
    // has something to replace.
    DrawUniformInteger(0, 10);
    SetRandomSeed(7);
  });
  EXPECT_EQ(reseeded, seven);

  // A seeded thread leaves others on the default sequence.
  std::thread seeded([] { SetRandomSeed(99); });
  seeded.join();
  EXPECT_EQ(DrawOnNewThread(), ExpectedDraws(0));
}

TEST(Random, SeedsTheCLibraryGenerator) {
  SetRandomSeed(11);
  const int first = std::rand();
  SetRandomSeed(11);
  EXPECT_EQ(std::rand(), first);
  // Seeding the C library directly gives the same number, so the seed reaches it unchanged.
  std::srand(11);
  EXPECT_EQ(std::rand(), first);
}

TEST(Random, UniformIntegerBounds) {
  SetRandomSeed(1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(DrawUniformInteger(4, 4), 4);
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    const int value = DrawUniformInteger(-2, 1);
    EXPECT_GE(value, -2);
    EXPECT_LE(value, 1);
    seen.insert(value);
  }
  // All four values turn up, so both bounds are included; 1000 draws make missing one practically
  // impossible.
  EXPECT_EQ(seen, (std::set<int>{-2, -1, 0, 1}));
}

TEST(Random, UniformRealRangeAndBits) {
  SetRandomSeed(3);
  for (int i = 0; i < 1000; ++i) {
    const double value = DrawUniformReal(-1.0, 2.0);
    EXPECT_GE(value, -1.0);
    EXPECT_LT(value, 2.0);
    const float single = DrawUniformReal(0.0f, 1.0f);
    EXPECT_GE(single, 0.0f);
    EXPECT_LT(single, 1.0f);
  }
  // A double takes two 32-bit outputs of the generator.
  SetRandomSeed(3);
  DrawUniformReal(0.0, 1.0);
  std::mt19937 reference(3);
  reference.discard(2);
  // The reference skips two outputs, so the next ones agree only if the draw consumed exactly two.
  EXPECT_EQ((*PRNG)(), reference());

  // The 53 bits: r2 gives the high 32, the top 21 bits of r1 the low ones.
  SetRandomSeed(11);
  std::mt19937 outputs(11);
  for (int i = 0; i < 5; ++i) {
    const uint64_t r1 = outputs();
    const uint64_t r2 = outputs();
    // The same arithmetic as the library's shifts, written with 2^21, 2^11 and 2^53 as plain
    // numbers. Two separate statements fix which output is r1.
    const double fraction = static_cast<double>(r2 * 2097152 + r1 / 2048) / 9007199254740992.0;
    EXPECT_EQ(DrawUniformReal(-0.3, 0.3), -0.3 + 0.6 * fraction);
  }
}

TEST(Random, GaussianMoments) {
  SetRandomSeed(5);
  constexpr int kNum = 20000;
  double sum = 0;
  double sum_sq = 0;
  for (int i = 0; i < kNum; ++i) {
    const double value = DrawGaussian(3.0, 2.0);
    sum += value;
    sum_sq += value * value;
  }
  const double mean = sum / kNum;
  // The mean of 20000 draws has a standard error of 2 / sqrt(20000), about 0.014, so the margin is
  // some seven times that.
  EXPECT_NEAR(mean, 3.0, 0.1);
  EXPECT_NEAR(std::sqrt(sum_sq / kNum - mean * mean), 2.0, 0.1);
}

TEST(Random, ShufflePrefix) {
  std::vector<int> elems = {1, 2, 3};
  try {
    ShufflePrefix(4, &elems);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Check failed: num_to_shuffle <= elems->size() (4 vs. 3) ");
  }

  std::vector<int> empty;
  // With no positions to shuffle the loop does not run, so size() - 1, which wraps around for an
  // empty list, is not used.
  ShufflePrefix(0, &empty);
  EXPECT_TRUE(empty.empty());

  std::vector<int> original(10);
  std::iota(original.begin(), original.end(), 0);
  std::vector<int> unchanged = original;
  ShufflePrefix(0, &unchanged);
  EXPECT_EQ(unchanged, original);

  // Full and partial shuffles permute the elements.
  for (const uint32_t count : {10u, 3u, 1u}) {
    std::vector<int> shuffled = original;
    ShufflePrefix(count, &shuffled);
    std::vector<int> sorted = shuffled;
    std::sort(sorted.begin(), sorted.end());
    // The original is ascending, so sorting must restore it if no element was lost or repeated.
    EXPECT_EQ(sorted, original);
  }

  // The same seed gives the same selection; a prefix of one position picks
  // every element sometimes.
  std::set<int> firsts;
  for (unsigned seed = 0; seed < 200; ++seed) {
    std::vector<int> a = original;
    std::vector<int> b = original;
    SetRandomSeed(seed);
    ShufflePrefix(4, &a);
    // Seeding again before the second call restarts the sequence; without it the two shuffles
    // would use different draws.
    SetRandomSeed(seed);
    Shuffle(4, &b);
    EXPECT_EQ(a, b);
    firsts.insert(a[0]);
  }
  // Over 200 seeds each of the ten elements came first at least once.
  EXPECT_EQ(firsts.size(), original.size());
}

}  // namespace
}  // namespace sfmkit
