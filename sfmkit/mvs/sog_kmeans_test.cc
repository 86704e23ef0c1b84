/*
 * Checks the clustering from its parts up to whole runs. The GPU search is compared with
 * BruteForceLabel, a plain loop over the entries that uses the same formula, on rows and centroids
 * from RandomRows with squared lengths from Norms. The seed sampling is checked for repeatable
 * draws without duplicates. The ClusterShPalette tests then cover the paths that skip the GPU, the
 * agreement of streamed and resident sources, and a run without iterations.
 */
#include "sfmkit/mvs/sog_kmeans.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/mvs/sog_palette_clusterer.h"

namespace sfmkit::mvs {
namespace {

using ::testing::HasSubstr;

// Nearest entry as the shader computes it: |e|^2 - 2 r.e with four partial
// sums, lowest index on ties.
uint32_t BruteForceLabel(const float* row, const std::vector<float>& centroids,
                         const std::vector<float>& norms, uint64_t dims) {
  // Starting at infinity with a strict comparison keeps the lowest index on ties. A NaN distance
  // never compares as smaller, so a row of NaN keeps label 0.
  float best = std::numeric_limits<float>::infinity();
  uint32_t label = 0;
  for (uint64_t j = 0; j < norms.size(); ++j) {
    const float* e = &centroids[j * dims];
    float s[4] = {0, 0, 0, 0};
    uint64_t d = 0;
    // Nine dims fill the four sums twice and leave one product for the loop below; the order of
    // additions matters because float sums depend on it.
    for (; d + 4 <= dims; d += 4)
      for (int q = 0; q < 4; ++q) s[q] += row[d + q] * e[d + q];
    float dot = ((s[0] + s[1]) + s[2]) + s[3];
    for (; d < dims; ++d) dot += row[d] * e[d];
    // The squared length of the row is left out because it is the same for every entry and cannot
    // change which one wins.
    const float dist = norms[j] - 2.0f * dot;
    if (dist < best) {
      best = dist;
      label = static_cast<uint32_t>(j);
    }
  }
  return label;
}

std::vector<float> RandomRows(uint64_t n, uint64_t dims, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same rows everywhere: multiples
  // of 1/16 from -2 to 1.9375.
  std::mt19937 rng(seed);
  std::vector<float> rows(n * dims);
  // Values on a coarse grid keep the sums exact in float, so FMA contraction
  // on the device cannot turn a clear winner into a different one.
  for (float& v : rows) v = static_cast<float>(static_cast<int>(rng() % 64) - 32) / 16.0f;
  return rows;
}

// Sums in double and rounds to float once, just as KMeansRun::Pass does before it hands the norms
// to the clusterer.
std::vector<float> Norms(const std::vector<float>& centroids, uint64_t dims) {
  std::vector<float> norms(centroids.size() / dims);
  for (uint64_t j = 0; j < norms.size(); ++j) {
    double sum = 0;
    for (uint64_t d = 0; d < dims; ++d) sum += double(centroids[j * dims + d]) * centroids[j * dims + d];
    norms[j] = static_cast<float>(sum);
  }
  return norms;
}

TEST(SogTileRowsTest, Table) {
  struct Case {
    uint64_t rows, max_tile_bytes, heap, expected;
  };
  const uint64_t big = uint64_t{1} << 40;
  // A row of 45 floats takes 180 bytes, so the budget of 45 * 4 * 600 admits 600 rows, cut down to
  // 512 = 2 * 256. A budget below one row still yields 1, since a tile of 0 rows would never
  // advance the loops that step by it. A heap of 0 sets no bound in these cases.
  const Case cases[] = {
      {300, big, 0, 256},      // cut down to a multiple of 256
      {200, big, 0, 200},      // below 256: unchanged
      {1000, 10, 0, 1},        // budget below one row
      {5000, 45 * 4 * 600, 0, 512},
      {5000, big, (2 * 180 + 4) * 2 * 300 + 2 * 45 * 4 * 4 + 2 * 16, 256},  // heap bound 300
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SogTileRows(45, 4, c.rows, c.max_tile_bytes, uint64_t{1} << 31, c.heap), c.expected)
        << c.rows << " rows, budget " << c.max_tile_bytes;
  }
}

TEST(SogPaletteClustererTest, DimensionLimits) {
  try {
    SogPaletteClusterer clusterer(0, 46, 4, 10, 1 << 20);
    FAIL() << "46 dimensions were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("a 45-slot array; clustering 46 dimensions needs MAX_DIMS "
                                    "raised in sog_assign.comp"));
  }
  EXPECT_THROW(SogPaletteClusterer(0, 0, 4, 10, 1 << 20), std::invalid_argument);
  SogPaletteClusterer accepted(0, 45, 4, 10, 1 << 20);
  EXPECT_EQ(accepted.tile_rows(), 10u);
  EXPECT_EQ(accepted.chunk(), 32);
}

TEST(SogPaletteClustererTest, AutomaticChoiceUsesTheAdmittedCpuDevice) {
  // Index -1, the default in SogKMeansOptions, names no device and leaves the choice to the
  // clusterer.
  SogPaletteClusterer clusterer(-1, 3, 2, 5, 1 << 20);
  EXPECT_EQ(clusterer.tile_rows(), 5u);
}

TEST(SogPaletteClustererTest, MatchesBruteForce) {
  struct Case {
    uint64_t dims, k, rows, max_tile_bytes;
  };
  const Case cases[] = {
      {9, 5, 300, 1 << 20},      // tiles of 256 and 44 rows
      {45, 70, 123, 45 * 4 * 50},  // palette over two chunks, tiles of 50 do not divide 123
      {24, 33, 40, 1 << 20},     // one entry past the first chunk
      {3, 1, 7, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dims << " dims, " << c.k << " entries");
    const std::vector<float> rows = RandomRows(c.rows, c.dims, 7);
    // The seed differs from that of the rows, so the centroids are not just copies of the first
    // rows.
    const std::vector<float> centroids = RandomRows(c.k, c.dims, 11);
    const std::vector<float> norms = Norms(centroids, c.dims);
    SogPaletteClusterer clusterer(0, c.dims, c.k, c.rows, c.max_tile_bytes);
    clusterer.SetCentroids(centroids, norms);
    const uint64_t tile = clusterer.tile_rows();
    std::vector<uint32_t> labels(c.rows);
    // Steps as KMeansRun does, with a shorter last tile: 123 rows in tiles of 50 go as 50, 50 and
    // 23.
    for (uint64_t f = 0; f < c.rows; f += tile) {
      clusterer.AssignTile(&rows[f * c.dims], std::min(tile, c.rows - f), &labels[f]);
    }
    for (uint64_t i = 0; i < c.rows; ++i) {
      ASSERT_EQ(labels[i], BruteForceLabel(&rows[i * c.dims], centroids, norms, c.dims))
          << "row " << i;
    }
  }
}

TEST(SogPaletteClustererTest, TiesGoToTheLowestIndexAndNanToZero) {
  const uint64_t dims = 2;
  // Entries 3 and 7 become (1, 0) and the rest stay (10, 10). For the row (1, 0) the two score 1 -
  // 2 = -1 and the others 200 - 20 = 180, so only the tie rule decides.
  std::vector<float> centroids(8 * dims, 10.f);
  centroids[3 * dims] = 1.f;
  centroids[3 * dims + 1] = 0.f;
  centroids[7 * dims] = 1.f;
  centroids[7 * dims + 1] = 0.f;
  const std::vector<float> norms = Norms(centroids, dims);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> rows = {1.f, 0.f, nan, nan};
  SogPaletteClusterer clusterer(0, dims, 8, 2, 1 << 20);
  clusterer.SetCentroids(centroids, norms);
  // 99 is no valid label for 8 entries, so a slot left unwritten would show.
  uint32_t labels[2] = {99, 99};
  clusterer.AssignTile(rows.data(), 2, labels);
  EXPECT_EQ(labels[0], 3u);
  EXPECT_EQ(labels[1], 0u);
  // Three rows exceed the tile of two that the clusterer was built for.
  EXPECT_THROW(clusterer.AssignTile(rows.data(), 3, labels), std::invalid_argument);
  // The norms hold 8 floats where the centroids need 8 * 2 = 16.
  EXPECT_THROW(clusterer.SetCentroids(norms, norms), std::invalid_argument);
}

TEST(SampleSeedRowsTest, SplitMixAndShuffleAreFixed) {
  uint64_t state = 0;
  // Published first outputs of SplitMix64 from state 0.
  EXPECT_EQ(SplitMix64Next(&state), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(SplitMix64Next(&state), 0x6E789E6AA1B965F4ull);
  uint64_t a = kSogSeedState, b = kSogSeedState;
  const std::vector<uint32_t> seeds = SampleSeedRows(100, 10, &a);
  EXPECT_EQ(seeds, SampleSeedRows(100, 10, &b));
  ASSERT_EQ(seeds.size(), 10u);
  std::vector<uint32_t> sorted = seeds;
  std::sort(sorted.begin(), sorted.end());
  // unique returns the end only if the sorted indices hold no duplicate.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  uint64_t c = kSogSeedState;
  // Drawing as many rows as there are must yield a permutation of all of them.
  std::vector<uint32_t> all = SampleSeedRows(5, 5, &c);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(ClusterShPaletteTest, DegenerateInputsNeedNoGpu) {
  std::vector<float> rows = RandomRows(100, 9, 3);
  auto source = MakeResidentShSource(rows.data(), 100, 9);
  // With 100 rows for 256 entries, each row becomes its own entry and the labels count up from 0.
  const SogShPalette few = ClusterShPalette(*source, 256, {});
  EXPECT_EQ(few.num_entries, 100u);
  EXPECT_EQ(few.centroids, rows);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(few.labels[i], i);
  const SogShPalette none = ClusterShPalette(*source, 0, {});
  EXPECT_EQ(none.num_entries, 0u);
  EXPECT_EQ(none.labels, std::vector<uint32_t>(100, 0));
  // The null block is never touched, because zero rows return before any read.
  auto empty = MakeResidentShSource(nullptr, 0, 9);
  EXPECT_TRUE(ClusterShPalette(*empty, 4, {}).labels.empty());
  // Rows 99 and 100 are asked for but 99 is the last; the check throws before anything is copied.
  EXPECT_THROW(source->Read(99, 2, rows.data()), std::invalid_argument);
  // Three rows for 8 entries take the direct copy, which calls the empty reader at once.
  auto no_reader = MakeStreamingShSource(3, 9, nullptr);
  EXPECT_THROW(ClusterShPalette(*no_reader, 8, {}), std::bad_function_call);
}

TEST(ClusterShPaletteTest, StreamingEqualsResidentAndRepeats) {
  const uint64_t n = 700, d = 24, k = 16;
  std::vector<float> rows = RandomRows(n, d, 5);
  SogKMeansOptions options;
  options.gpu_index = 0;
  options.iterations = 4;
  // The budget holds 256 rows, so 700 rows split into 256, 256 and 188.
  options.max_tile_bytes = d * 4 * 256;  // three tiles, the last one short
  auto resident = MakeResidentShSource(rows.data(), n, d);
  const SogShPalette a = ClusterShPalette(*resident, k, options);
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  auto streaming = MakeStreamingShSource(n, d, [&](uint64_t first, uint64_t count, float* dst) {
    // Some calls come from the read-ahead thread, yet no lock is needed: the run waits for a
    // pending read before it starts another.
    reads.emplace_back(first, count);
    std::copy(rows.begin() + first * d, rows.begin() + (first + count) * d, dst);
  });
  const SogShPalette b = ClusterShPalette(*streaming, k, options);
  EXPECT_EQ(a.num_entries, k);
  // Exact equality is intended, since both sources feed the same rows in the same order.
  EXPECT_EQ(a.centroids, b.centroids);
  EXPECT_EQ(a.labels, b.labels);
  const SogShPalette again = ClusterShPalette(*resident, k, options);
  EXPECT_EQ(again.labels, a.labels);
  EXPECT_EQ(again.centroids, a.centroids);
  // Every pass reads ascending tiles from row 0.
  ASSERT_FALSE(reads.empty());
  // The reads made while seeding are recorded too, and they follow the same tile grid.
  for (const auto& [first, count] : reads) {
    EXPECT_EQ(first % 256, 0u);
    EXPECT_EQ(count, std::min<uint64_t>(256, n - first));
  }
  // Labels are the nearest entries of the final palette.
  const std::vector<float> norms = Norms(a.centroids, d);
  // This holds whether the run settled early or used up its iterations, because both exits return
  // labels computed from the returned centroids.
  uint64_t mismatched = 0;
  for (uint64_t i = 0; i < n; ++i)
    mismatched += a.labels[i] != BruteForceLabel(&rows[i * d], a.centroids, norms, d);
  EXPECT_EQ(mismatched, 0u);
}

TEST(ClusterShPaletteTest, NoIterationsLabelsAgainstTheSeeds) {
  const uint64_t n = 50, d = 9, k = 50;
  std::vector<float> rows = RandomRows(n, d, 9);
  // First coefficients lie 8 apart, so two rows differ by at least 64 in squared distance and each
  // is nearest to itself.
  for (uint64_t i = 0; i < n; ++i) rows[i * d] = static_cast<float>(i) * 8;  // distinct rows
  SogKMeansOptions options;
  options.gpu_index = 0;
  options.iterations = 0;
  auto source = MakeResidentShSource(rows.data(), n, d);
  const SogShPalette palette = ClusterShPalette(*source, k, options);
  uint64_t state = kSogSeedState;
  const std::vector<uint32_t> seeds = SampleSeedRows(n, k, &state);
  for (uint64_t slot = 0; slot < k; ++slot) {
    // With k equal to n every row is a seed, so the row drawn for a slot must be labelled with
    // that slot.
    EXPECT_EQ(palette.labels[seeds[slot]], slot);
  }
}

}  // namespace
}  // namespace sfmkit::mvs
