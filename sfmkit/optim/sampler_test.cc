/*
 * Tests the path from random integers to copied samples: RandomUniformInteger, the random and the
 * exhaustive sampler built as Sampler types, and SampleXY on top of them. Random tests either
 * reseed and compare two streams or check properties that hold for practically any stream, while
 * the combination tests compare exact sequences. A sampler has to be initialised with the number
 * of elements before it draws, and a combination sampler keeps its position between draws, so the
 * order of calls decides what is expected.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/math/random.h"
#include "sfmkit/optim/combination_sampler.h"
#include "sfmkit/optim/random_draw.h"
#include "sfmkit/optim/random_sampler.h"

namespace sfmkit {
namespace {

TEST(RandomUniformInteger, StaysInRangeAndRepeatsWithSeed) {
  // The maximum is inclusive. The values surround 2^32, where one 32-bit output of the generator
  // stops being enough, and end at the largest uint64_t, where max + 1 would wrap to 0.
  const uint64_t maxima[] = {0, 1, 6, 1000, (uint64_t{1} << 32) - 1,
                             uint64_t{1} << 32, (uint64_t{1} << 40) + 3,
                             std::numeric_limits<uint64_t>::max()};
  for (const uint64_t max : maxima) {
    SetRandomSeed(9);
    std::vector<uint64_t> first;
    for (int i = 0; i < 200; ++i) {
      first.push_back(RandomUniformInteger(max));
      EXPECT_LE(first.back(), max);
    }
    SetRandomSeed(9);
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(RandomUniformInteger(max), first[i]);
    }
  }
}

TEST(RandomUniformInteger, MultiplyShiftOfOneOutput) {
  // For a range below 2^32 a draw is (x * (max + 1)) >> 32 of the generator's
  // output x, unless x falls in the rejected low part.
  SetRandomSeed(4);
  std::mt19937 reference(4);
  for (int i = 0; i < 100; ++i) {
    // Held in 64 bits so that x * 10 cannot overflow. For example, x = 2^31 gives (2^31 * 10) >>
    // 32 = 5.
    const uint64_t x = reference();
    // A rejected output would put the two generators out of step for the remaining draws, so the
    // comparison depends on seed 4 causing none.
    EXPECT_EQ(RandomUniformInteger(9), (x * 10) >> 32);
  }
}

TEST(RandomUniformInteger, CallersGeneratorDrawsLikeTheThreadOne) {
  for (const uint64_t max : {uint64_t{0}, uint64_t{6}, uint64_t{1} << 33}) {
    SetRandomSeed(5);
    std::mt19937 own(5);
    // Both generators start from the same state, so equality over 100 draws also requires that
    // they consume the same number of outputs per draw, including for 2^33.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(RandomUniformInteger(own, max), RandomUniformInteger(max));
  }
}

TEST(RandomUniformInteger, CoversSmallRangeEvenly) {
  SetRandomSeed(1);
  std::vector<int> counts(6, 0);
  for (int i = 0; i < 60000; ++i) {
    ++counts[RandomUniformInteger(5)];
  }
  for (const int count : counts) {
    // 60000 draws over six values average 10000 with a standard deviation of about 91, so 500
    // leaves more than five deviations of room.
    EXPECT_NEAR(count, 10000, 500);
  }
}

TEST(RandomSampler, SamplesAreDistinctAndCoverAll) {
  SetRandomSeed(2);
  RandomSampler sampler(3);
  sampler.Initialize(10);
  EXPECT_EQ(sampler.MaxNumSamples(), std::numeric_limits<size_t>::max());
  std::set<size_t> seen;
  std::vector<size_t> sample;
  for (int i = 0; i < 200; ++i) {
    sampler.Sample(&sample);
    ASSERT_EQ(sample.size(), 3u);
    EXPECT_EQ(std::set<size_t>(sample.begin(), sample.end()).size(), 3u);
    for (const size_t idx : sample) {
      EXPECT_LT(idx, 10u);
      seen.insert(idx);
    }
  }
  // An index is absent from one sample with probability 0.7, so missing it in 200 draws is
  // practically impossible.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(RandomSampler, FullSetAndTooFewSamples) {
  RandomSampler sampler(8);
  EXPECT_THROW(sampler.Initialize(7), std::invalid_argument);
  // The failed call above must not leave the sampler unusable.
  sampler.Initialize(8);
  std::vector<size_t> sample;
  for (int i = 0; i < 5; ++i) {
    sampler.Sample(&sample);
    // The drawing order is random; only the set of indices is fixed when 8 of 8 are taken.
    std::sort(sample.begin(), sample.end());
    std::vector<size_t> all(8);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sample, all);
  }
}

TEST(RandomSampler, SameSeedSameSamples) {
  const auto draw = [] {
    // Seeding comes before construction and Initialize, so random numbers consumed there would be
    // repeated too.
    SetRandomSeed(17);
    RandomSampler sampler(4);
    sampler.Initialize(50);
    std::vector<std::vector<size_t>> samples(20);
    for (auto& sample : samples) sampler.Sample(&sample);
    return samples;
  };
  EXPECT_EQ(draw(), draw());
}

TEST(CombinationSampler, EnumeratesSubsetsInOrderAndWraps) {
  CombinationSampler sampler(2);
  EXPECT_EQ(sampler.MaxNumSamples(), 0u);  // never initialised
  sampler.Initialize(5);
  EXPECT_EQ(sampler.MaxNumSamples(), 10u);
  // Ten pairs in lexicographic order, then the first two again to show the wrap.
  const std::vector<std::vector<size_t>> expected = {
      {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3},
      {1, 4}, {2, 3}, {2, 4}, {3, 4}, {0, 1}, {0, 2}};
  std::vector<size_t> sample;
  for (const auto& e : expected) {
    sampler.Sample(&sample);
    EXPECT_EQ(sample, e);
  }
}

TEST(CombinationSampler, AllSubsetsOfLargerSets) {
  struct Case {
    size_t total, k, count;
  };
  const Case cases[] = {{4, 4, 1}, {6, 3, 20}, {7, 1, 7}, {9, 4, 126}};
  for (const Case& c : cases) {
    CombinationSampler sampler(c.k);
    sampler.Initialize(c.total);
    ASSERT_EQ(sampler.MaxNumSamples(), c.count);
    std::set<std::vector<size_t>> seen;
    std::vector<size_t> sample, previous;
    for (size_t i = 0; i < c.count; ++i) {
      sampler.Sample(&sample);
      EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
      EXPECT_LT(sample.back(), c.total);
      if (i > 0) {
        // Strict lexicographic growth rules out repeats. Together with sorted indices below total
        // and the exact count, this proves that no subset is skipped.
        EXPECT_LT(previous, sample);
      }
      seen.insert(sample);
      previous = sample;
    }
    EXPECT_EQ(seen.size(), c.count);
    // One draw past the end must restart at 0 ... k - 1; with 4 of 4 the single subset simply
    // follows itself.
    sampler.Sample(&sample);
    std::vector<size_t> first(c.k);
    std::iota(first.begin(), first.end(), 0);
    EXPECT_EQ(sample, first);
  }
  CombinationSampler too_large(3);
  EXPECT_THROW(too_large.Initialize(2), std::invalid_argument);
}

TEST(Sampler, SampleXYCopiesSampledElements) {
  CombinationSampler sampler(2);
  sampler.Initialize(4);
  const std::vector<int> X = {10, 11, 12, 13};
  const std::vector<double> Y = {0.5, 1.5, 2.5, 3.5};
  std::vector<int> X_rand(2);
  std::vector<double> Y_rand(2);
  sampler.SampleXY(X, Y, &X_rand, &Y_rand);
  // The second draw is {0, 2}; unlike {0, 1}, it would expose code that copies by position instead
  // of by sampled index.
  sampler.SampleXY(X, Y, &X_rand, &Y_rand);
  EXPECT_EQ(X_rand, (std::vector<int>{10, 12}));
  EXPECT_EQ(Y_rand, (std::vector<double>{0.5, 2.5}));

  std::vector<double> Y_wrong(3);
  EXPECT_THROW(sampler.SampleXY(X, Y, &X_rand, &Y_wrong),
               std::invalid_argument);
  EXPECT_THROW(sampler.SampleXY(X, std::vector<double>(3), &X_rand, &Y_rand),
               std::invalid_argument);
  // The output size sets how many elements are copied, and three exceeds the two indices drawn.
  // Unlike the two failures above, this one is found after drawing, so the sampler has advanced.
  std::vector<int> X_long(3);
  std::vector<double> Y_long(3);
  EXPECT_THROW(sampler.SampleXY(X, Y, &X_long, &Y_long),
               std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
