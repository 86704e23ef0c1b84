/*
 * Tests the depth filters on tiny maps drawn as text or listed as numbers, where the expected
 * output can be worked out by hand. ParseGrid and Render convert between text and buffers, and
 * MakePlaneGrid turns such a drawing into a flat plane for the plane-fit tests. A larger synthetic
 * map then runs through all three filters in sequence, with and without a pool, and must give
 * identical floats. The last tests pin down how ParallelForRange splits its range and reports
 * errors.
 */
#include "sfmkit/mvs/depth_map_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::ThrownMessage;

// A W x H map from rows of text: '.' no depth, a digit d a depth of 10 + d.
struct Grid {
  int width = 0;
  int height = 0;
  std::vector<float> depth;
  std::vector<float> normals;
};
// Needs at least one row, and all rows of equal length, since the width comes from the first.
// Pixels with depth get the normal (0, 0, -1), the others (0, 0, 0).
Grid ParseGrid(const std::vector<std::string>& rows) {
  Grid grid;
  grid.height = static_cast<int>(rows.size());
  grid.width = static_cast<int>(rows[0].size());
  for (const std::string& row : rows) {
    for (const char c : row) {
      grid.depth.push_back(c == '.' ? 0.0f : 10.0f + (c - '0'));
      for (int k = 0; k < 3; ++k) grid.normals.push_back(c == '.' ? 0.0f : (k == 2 ? -1.0f : 0.0f));
    }
  }
  return grid;
}
// Inverse of ParseGrid, rounding to the nearest whole depth; it is meant for depths of about 10 to
// 19, which map to a single digit.
std::vector<std::string> Render(const Grid& grid) {
  std::vector<std::string> rows;
  for (int r = 0; r < grid.height; ++r) {
    std::string row;
    for (int c = 0; c < grid.width; ++c) {
      const float d = grid.depth[r * grid.width + c];
      row += d > 0 ? static_cast<char>('0' + static_cast<int>(std::lround(d - 10))) : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(RemoveDepthSpeckles, Components) {
  struct Case {
    const char* label;
    std::vector<std::string> in;
    int max_size, connectivity, bridge, min_extent;
    std::vector<std::string> out;
    uint64_t removed_components, removed_pixels, kept_by_extent;
  };
  // Nine pixels spanning three rows and three columns, so min_extent 3 is the largest value that
  // keeps it.
  const std::vector<std::string> patch = {".....", ".000.", ".000.", ".000.", "....."};
  const std::vector<std::string> empty5 = {".....", ".....", ".....", ".....", "....."};
  // The two blocks touch only diagonally, at (1, 1) and (2, 2): joined they have 8 pixels and
  // survive max_size 5, apart they have 4 each and go.
  const std::vector<std::string> corner = {"00....", "00....", "..00..", "..00..", "......"};
  // One missing column lies between two blocks of 4 pixels. Bridged, they form a patch of 8 and
  // pass max_size 6; separated, both are removed.
  const std::vector<std::string> bridged = {"00.00", "00.00"};
  const std::vector<std::string> wide_gap = {"00..00", "00..00"};
  // After the input come max_size, connectivity, bridge and min_extent, then the expected map and
  // the removed components, removed pixels and patches kept by extent.
  const std::vector<Case> cases = {
      {"3x3 patch below 95 is removed", patch, 95, 8, 1, 0, empty5, 1, 9, 0},
      {"min_extent 3 keeps it", patch, 95, 8, 1, 3, patch, 0, 0, 1},
      {"min_extent 1 keeps it", patch, 95, 8, 1, 1, patch, 0, 0, 1},
      {"min_extent 4 removes it", patch, 95, 8, 1, 4, empty5, 1, 9, 0},
      {"a patch of max_size is kept uncounted", patch, 9, 8, 0, 0, patch, 0, 0, 0},
      {"bridge 1 joins across one gap", bridged, 6, 4, 1, 0, bridged, 0, 0, 0},
      {"bridge 0 separates", bridged, 6, 4, 0, 0, {".....", "....."}, 2, 8, 0},
      {"two missing pixels separate", wide_gap, 6, 4, 1, 0, {"......", "......"}, 2, 8, 0},
      {"4-connectivity: corners separate",
       corner,
       5,
       4,
       0,
       0,
       {"......", "......", "......", "......", "......"},
       2,
       8,
       0},
      {"8-connectivity: corners join", corner, 5, 8, 0, 0, corner, 0, 0, 0},
      // 10 and 11 do not agree at 0.07: every 2 x 2 block stands alone.
      {"a depth step splits", {"0011", "0011"}, 5, 8, 1, 0, {"....", "...."}, 2, 8, 0},
      {"max_size 1 does nothing", patch, 1, 8, 1, 0, patch, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Grid grid = ParseGrid(c.in);
    const SpeckleStats stats =
        RemoveDepthSpeckles(grid.depth.data(), grid.normals.data(), grid.width, grid.height, 0.07f,
                            c.max_size, c.connectivity, c.bridge, c.min_extent);
    EXPECT_EQ(Render(grid), c.out);
    EXPECT_EQ(stats.removed_components, c.removed_components);
    EXPECT_EQ(stats.removed_pixels, c.removed_pixels);
    EXPECT_EQ(stats.kept_by_extent, c.kept_by_extent);
    // Removing a depth must clear its normal too.
    for (size_t i = 0; i < grid.depth.size(); ++i) {
      if (grid.depth[i] == 0) {
        EXPECT_EQ(grid.normals[3 * i + 2], 0.0f) << i;
      }
    }
  }
}

TEST(RemoveDepthSpeckles, LineKeptByExtentAndToleranceStep) {
  // A line of 20 pixels, min_extent 5.
  std::vector<float> line(30, 0.0f);
  // The 20 pixels are fewer than max_size 95, so only the extent of 20 columns against min_extent
  // 5 saves them. Passing null normals also covers that option.
  for (int i = 5; i < 25; ++i) line[i] = 10.0f;
  const SpeckleStats stats = RemoveDepthSpeckles(line.data(), nullptr, 30, 1, 0.007f, 95, 8, 1, 5);
  EXPECT_EQ(stats.kept_by_extent, 1u);
  EXPECT_EQ(line[5], 10.0f);
  // 10 and 10.1 do not agree at 0.7 x 0.01.
  std::vector<float> step = {10.0f, 10.0f, 10.1f, 10.1f};
  const SpeckleStats split =
      RemoveDepthSpeckles(step.data(), nullptr, 4, 1, 0.7f * 0.01f, 3, 8, 0, 0);
  // The step leaves two patches of 2 pixels, both below max_size 3; as one patch of 4 they would
  // have stayed.
  EXPECT_EQ(split.removed_components, 2u);
}

TEST(RemoveDepthSpeckles, ArgumentChecksOnlyWhenRunning) {
  std::vector<float> depth(4, 1.0f);
  // The trailing space belongs to the expected message.
  EXPECT_EQ(
      ThrownMessage([&] { RemoveDepthSpeckles(depth.data(), nullptr, 2, 2, 0.1f, 5, 6, 1, 0); }),
      "Check failed: connectivity == 4 || connectivity == 8 ");
  // The value -1 must fail like 2, which the filter gets from converting the argument to unsigned.
  for (const int bridge : {2, -1}) {
    EXPECT_EQ(ThrownMessage(
                  [&] { RemoveDepthSpeckles(depth.data(), nullptr, 2, 2, 0.1f, 5, 8, bridge, 0); }),
              "Check failed: bridge == 0 || bridge == 1 ");
  }
  // Connectivity 6 and bridge 2 are both invalid, yet nothing throws because max_size <= 1 returns
  // before the checks.
  for (const int max_size : {0, 1}) {
    EXPECT_EQ(RemoveDepthSpeckles(depth.data(), nullptr, 2, 2, 0.1f, max_size, 6, 2, 0)
                  .removed_components,
              0u);
  }
}

TEST(FillDepthGaps, Rows) {
  struct Case {
    const char* label;
    std::vector<float> row;
    int max_gap;
    float rel_tol;
    std::vector<float> out;
  };
  // The ends 5 and 7 differ by 2: tolerance 0.5 allows 2.5 and fills, 0.25 allows 1.25 and does
  // not. The filled values are exact in binary, so comparing floats for equality works.
  const std::vector<Case> cases = {
      {"filled", {5, 0, 0, 0, 7}, 3, 0.5f, {5, 5.5f, 6, 6.5f, 7}},
      {"ends disagree", {5, 0, 0, 0, 7}, 3, 0.25f, {5, 0, 0, 0, 7}},
      {"run longer than max_gap", {5, 0, 0, 0, 0, 7}, 3, 0.5f, {5, 0, 0, 0, 0, 7}},
      {"left border", {0, 0, 5, 5}, 3, 0.5f, {0, 0, 5, 5}},
      {"right border", {5, 5, 0, 0}, 3, 0.5f, {5, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Runs the same data as a single row and as a single column, so both passes are held to the
    // same results. In each layout the other pass finds no enclosed run.
    for (const bool as_column : {false, true}) {
      std::vector<float> depth = c.row;
      std::vector<float> normals(3 * depth.size(), 0.0f);
      for (size_t i = 0; i < depth.size(); ++i) {
        if (depth[i] > 0) normals[3 * i + 2] = -1;
      }
      const int n = static_cast<int>(depth.size());
      FillDepthGaps(nullptr, depth.data(), normals.data(), nullptr, as_column ? 1 : n,
                    as_column ? n : 1, c.max_gap, 0.0f, c.rel_tol);
      EXPECT_EQ(depth, c.out) << as_column;
      for (size_t i = 0; i < depth.size(); ++i) {
        EXPECT_EQ(normals[3 * i + 2], depth[i] > 0 ? -1.0f : 0.0f);
      }
    }
  }
}

TEST(FillDepthGaps, EdgeRejectionAndNormals) {
  std::vector<float> depth = {5, 0, 0, 7};
  std::vector<float> normals = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  // The inner bytes differ from the ends by 190 and 188, about 0.75 and 0.74 after scaling, well
  // above the threshold of 0.1.
  const std::vector<uint8_t> grey = {10, 200, 200, 12};
  const GapFillStats rejected =
      FillDepthGaps(nullptr, depth.data(), normals.data(), grey.data(), 4, 1, 3, 0.1f, 0.5f);
  EXPECT_EQ(rejected.edge_rejected_gaps, 1u);
  EXPECT_EQ(rejected.filled_pixels, 0u);
  // A rejected gap leaves the buffers unchanged, so the next call can start from the same data.
  EXPECT_EQ(depth[1], 0.0f);
  // Without the guide it fills, normals interpolated and normalised.
  const GapFillStats filled =
      FillDepthGaps(nullptr, depth.data(), normals.data(), nullptr, 4, 1, 3, 0.1f, 0.5f);
  EXPECT_EQ(filled.filled_pixels, 2u);
  // The first inner pixel lies a third of the way along, so its blend is (2/3, 1/3, 0), of length
  // about 0.745.
  const float n1 = std::hypot(2.0f / 3, 1.0f / 3);
  EXPECT_NEAR(normals[3], (2.0f / 3) / n1, 1e-6);
  EXPECT_NEAR(normals[4], (1.0f / 3) / n1, 1e-6);
  // Opposite end normals meet at zero halfway: the first end's normal.
  std::vector<float> d2 = {5, 0, 5};
  std::vector<float> n2 = {1, 0, 0, 0, 0, 0, -1, 0, 0};
  EXPECT_EQ(FillDepthGap(d2.data(), n2.data(), nullptr, 0, 0, 2, 1, 1, 0.5f), 0);
  EXPECT_EQ(n2[3], 1.0f);
}

// A fronto-parallel plane at depth 4 seen by fx = fy = 10, centre (cx, cy).
struct PlaneGrid {
  int width, height;
  std::vector<float> depth, normals;
  std::vector<uint8_t> grey;
};
// The digits only mark where depth exists; each becomes 4. The uniform guide keeps the edge test
// from blocking support unless a test changes it.
PlaneGrid MakePlaneGrid(const std::vector<std::string>& rows) {
  const Grid grid = ParseGrid(rows);
  PlaneGrid plane{grid.width, grid.height, grid.depth, grid.normals,
                  std::vector<uint8_t>(grid.depth.size(), 100)};
  for (float& d : plane.depth) d = d > 0 ? 4.0f : 0.0f;
  return plane;
}
int CountDepth(const PlaneGrid& g) {
  int n = 0;
  for (const float d : g.depth) n += d > 0;
  return n;
}

TEST(FillDepthByPlaneFit, SupportAndRings) {
  struct Case {
    const char* label;
    std::vector<std::string> in;
    int iterations;
    std::vector<std::string> out;
  };
  // In the first case the hole at (1, 1) has four neighbours with depth and fills, while (1, 2)
  // has two and stays open after one round. In the plus, (2, 2) touches three arms and fills in
  // round 1; (1, 3) touches just one then, but three in round 2.
  const std::vector<Case> cases = {
      {"three supporters fill", {"000", "0.."}, 1, {"000", "00."}},
      {"two supporters do not", {"00.", "..."}, 3, {"00.", "..."}},
      // Round 1 fills only pixels next to the plus, round 2 the next ring.
      {"one round",
       {".......", ".......", "...0...", "..000..", "...0...", "......."},
       1,
       {".......", ".......", "..000..", "..000..", "..000..", "......."}},
      {"two rounds",
       {".......", ".......", "...0...", "..000..", "...0...", "......."},
       2,
       {".......", "...0...", "..000..", ".00000.", "..000..", "...0..."}},
      {"rounds stop when nothing changes", {"00.", "..."}, 45, {"00.", "..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PlaneGrid g = MakePlaneGrid(c.in);
    // With the normal (0, 0, -1) the plane formula returns the neighbour's depth at any pixel, so
    // the fill stays at 4 whatever the focal length and centre.
    FillDepthByPlaneFit(g.depth.data(), g.normals.data(), g.grey.data(), g.width, g.height, 10, 10,
                        3, 2.5f, c.iterations, 0.1f, 0.01f, nullptr);
    Grid rendered{g.width, g.height, g.depth, {}};
    // Render expects depths from 10 up, so any depth is mapped to 10 and prints as '0'.
    for (float& d : rendered.depth) d = d > 0 ? 10.0f : 0.0f;
    EXPECT_EQ(Render(rendered), c.out);
    const PlaneGrid before = MakePlaneGrid(c.in);
    for (size_t i = 0; i < g.depth.size(); ++i) {
      if (g.depth[i] > 0) {
        // Within `iterations` pixels of the starting depth.
        const int r = static_cast<int>(i) / g.width, col = static_cast<int>(i) % g.width;
        // A round reaches one pixel further in the eight directions, so the larger of the row and
        // column distances is bounded by the number of rounds.
        bool near = false;
        for (size_t j = 0; j < before.depth.size(); ++j) {
          const int rj = static_cast<int>(j) / g.width, cj = static_cast<int>(j) % g.width;
          near |=
              before.depth[j] > 0 && std::max(std::abs(r - rj), std::abs(col - cj)) <= c.iterations;
        }
        EXPECT_TRUE(near) << i;
        EXPECT_NEAR(g.depth[i], 4.0f, 1e-4);
        EXPECT_NEAR(g.normals[3 * i + 2], -1.0f, 1e-6);
      }
    }
  }
  // Neighbours without normals support nothing.
  PlaneGrid g = MakePlaneGrid({"000", "0.."});
  std::fill(g.normals.begin(), g.normals.end(), 0.0f);
  FillDepthByPlaneFit(g.depth.data(), g.normals.data(), g.grey.data(), 3, 2, 10, 10, 1, 1, 5, 0.1f,
                      0.01f, nullptr);
  // Still the four starting pixels, even after five rounds.
  EXPECT_EQ(CountDepth(g), 4);
  // An edge in the guide blocks support.
  PlaneGrid e = MakePlaneGrid({"000", "0.."});
  // Pixel 4 is the hole at (1, 1), which would otherwise fill. Its guide value now differs from
  // its neighbours by 150, about 0.59 after scaling, against a threshold of 0.1.
  e.grey[4] = 250;
  FillDepthByPlaneFit(e.depth.data(), e.normals.data(), e.grey.data(), 3, 2, 10, 10, 1, 1, 5, 0.1f,
                      0.01f, nullptr);
  EXPECT_EQ(e.depth[4], 0.0f);
}

TEST(DepthMapFilters, SameResultWithAndWithoutPool) {
  // A 300 x 260 slanted plane with holes and speckles: enough rows and
  // columns that the pool splits every pass.
  const int w = 300, h = 260;
  std::vector<float> depth(w * h), normals(3 * w * h);
  std::vector<uint8_t> grey(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      // Scattered single holes suit the gap filler; the block of 29 x 39 pixels is wider than its
      // max_gap of 8 in both directions and is left to the plane fit.
      const bool hole = ((x * 7 + y * 13) % 23 == 0) || (x > 100 && x < 130 && y > 50 && y < 90);
      depth[i] = hole ? 0.0f : 5.0f + 0.002f * x;
      // Lone pixels at 9 on a surface between 5 and 5.6, which the speckle filter removes. They
      // are set after the holes and may overwrite them.
      if ((x * 31 + y * 17) % 97 == 0) depth[i] = 9.0f;
      normals[3 * i + 2] = depth[i] > 0 ? -1.0f : 0.0f;
      grey[i] = static_cast<uint8_t>((x + y) % 40 + 100);
    }
  }
  const auto run = [&](ThreadPool* pool) {
    // Works on copies so that both runs start from the same maps. The speckle filter takes no pool
    // and runs serially either way.
    std::vector<float> d = depth, n = normals;
    RemoveDepthSpeckles(d.data(), n.data(), w, h, 0.007f, 20, 8, 1, 0);
    FillDepthGaps(pool, d.data(), n.data(), grey.data(), w, h, 8, 0.1f, 0.025f);
    FillDepthByPlaneFit(d.data(), n.data(), grey.data(), w, h, 200, 200, 150, 130, 10, 0.1f, 0.01f,
                        pool);
    return std::make_pair(d, n);
  };
  ThreadPool pool(4);
  const auto serial = run(nullptr);
  const auto parallel = run(&pool);
  // Exact equality is intended: the split must not change even the last bit.
  EXPECT_EQ(serial.first, parallel.first);
  EXPECT_EQ(serial.second, parallel.second);
}

TEST(ParallelForRange, Chunks) {
  struct Case {
    int64_t n, grain;
    int threads;  // 0: no pool
    std::vector<std::pair<int64_t, int64_t>> ranges;
  };
  // Chunks are n / grain rounded down, capped by the threads: 200 / 64 gives 3 chunks of 67, the
  // last one shorter, and 1000 / 64 gives 15, capped to 4. A single chunk runs as one call over
  // the whole range.
  const std::vector<Case> cases = {
      {100, 10, 0, {{0, 100}}},
      {100, 64, 4, {{0, 100}}},
      {200, 64, 4, {{0, 67}, {67, 134}, {134, 200}}},
      {1000, 64, 4, {{0, 250}, {250, 500}, {500, 750}, {750, 1000}}},
      {10, 1, 3, {{0, 4}, {4, 8}, {8, 10}}},
      {0, 1, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Stays null for threads = 0, which selects the path without a pool.
    std::unique_ptr<ThreadPool> pool;
    if (c.threads > 0) pool = std::make_unique<ThreadPool>(c.threads);
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    ParallelForRange(
        pool.get(), c.n,
        [&](int64_t b, int64_t e) {
          std::lock_guard<std::mutex> lock(mutex);
          ranges.emplace_back(b, e);
        },
        c.grain);
    // Pool tasks may record their ranges in any order, so they are sorted before comparing.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, c.ranges);
  }
}

// 400 items at grain 64 on four threads give ranges starting at 0, 100, 200 and 300, two of which
// throw.
TEST(ParallelForRange, FirstErrorAfterAllTasks) {
  ThreadPool pool(4);
  std::atomic<int> finished{0};
  const std::string message = ThrownMessage<std::runtime_error>([&] {
    ParallelForRange(
        &pool, 400,
        [&](int64_t b, int64_t) {
          if (b == 100 || b == 300) throw std::runtime_error("task " + std::to_string(b));
          ++finished;
        },
        64);
  });
  // Errors are collected in range order, so 100 is reported even if the task at 300 fails earlier.
  EXPECT_EQ(message, "task 100");
  // The ranges at 0 and 200 must both have finished by the time the error arrives.
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace sfmkit::mvs
