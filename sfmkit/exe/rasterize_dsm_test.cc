/*
 * Checks the surface model rasteriser at three levels: the arithmetic of single cells, whole
 * rasters and point filters held in memory, and the generate_dsm command run through RunQuendar on
 * a synthetic survey. The lower levels compare against values worked out by hand, while the
 * command tests read the written rasters back and compare them with the survey's known surface. A
 * fixture writes that survey once and shares it through static pointers, so its tests must only
 * read it and send their output to scratch folders of their own. NaN marks an empty cell
 * throughout.
 */
#include "sfmkit/exe/rasterize_dsm.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/height_pyramid.h"
#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/test_utils.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/testing/synthetic_survey.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/testing/ground_survey.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using testing::HasSubstr;

// Points given by their offset from the cell centre (10, 10) and height.
struct Offset {
  double dx, dy, z;
};

// The centre (10, 10) must match the position that the interpolation test passes to
// InterpolateCell, because the offsets double as distances from the cell centre.
std::vector<Eigen::Vector3d> AroundCentre(const std::vector<Offset>& offsets) {
  std::vector<Eigen::Vector3d> points;
  for (const Offset& o : offsets) points.emplace_back(10 + o.dx, 10 + o.dy, o.z);
  return points;
}

// `n` points of height z0, z0 + step, ... evenly on a circle of `radius`
// around the centre, starting at angle `phase`.
std::vector<Offset> Ring(int n, double radius, double z0, double step, double phase = 0) {
  std::vector<Offset> ring;
  for (int i = 0; i < n; ++i) {
    // Spreads the points over the full circle. With n = 3 and no phase they sit at 0, 120 and 240
    // degrees, so the ring surrounds the centre and its points are all equally far from it.
    const double a = phase + 2 * M_PI * i / n;
    ring.push_back({radius * std::cos(a), radius * std::sin(a), z0 + step * i});
  }
  return ring;
}

// `n` points of heights z0, z0 + step, ... on a short arc of `radius`
// around the direction east, all equally far from the centre.
std::vector<Offset> Arc(int n, double radius, double z0, double step) {
  std::vector<Offset> arc;
  for (int i = 0; i < n; ++i) {
    // The angles are 0.1 rad apart and symmetric about zero: n = 3 gives -0.1, 0 and 0.1. The arc
    // therefore stays on one side of the centre, unlike a ring of the same radius.
    const double a = 0.1 * (i - (n - 1) / 2.0);
    arc.push_back({radius * std::cos(a), radius * std::sin(a), z0 + step * i});
  }
  return arc;
}

// Takes the first list by value and extends that copy, so a list can be used in several joins
// without being changed.
std::vector<Offset> Join(std::vector<Offset> a, const std::vector<Offset>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares within 1e-4 but treats an expected NaN separately, because NaN compares unequal to
// everything and EXPECT_NEAR would fail even when both sides are NaN.
void ExpectFloat(float actual, float expected, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
  } else {
    EXPECT_NEAR(actual, expected, 1e-4) << what;
  }
}

// An ambiguous cell's surface of choice that the test leaves open.
constexpr float kEither = -1;

// Runs hand-made neighbourhoods through InterpolateCell and checks every output of the estimate.
// The points differ in two ways that matter: how their heights group, and whether each group
// surrounds the centre or lies off to one side.
TEST(InterpolateCellTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Offset> points;
    float terrain;
    // NaN in upper, lower and chosen says that no split is expected. NaN in value alone goes with
    // an ambiguous cell, whose height is left undecided between its two surfaces.
    float value, upper, lower, chosen;
    bool ambiguous, ground;
  };
  // Upper surface 12.0, 12.1, 12.2 around the centre, lower 10.0, 10.1,
  // 10.2 off to the east, or the other way round.
  const std::vector<Offset> upper_centred = Join(Ring(3, 0.1, 12.0, 0.1), Arc(3, 0.25, 10.0, 0.1));
  // Swaps the heights of the case above and keeps the geometry, so the result has to follow the
  // surface that surrounds the centre and not simply the higher or lower one.
  const std::vector<Offset> lower_centred = Join(Ring(3, 0.1, 10.0, 0.1), Arc(3, 0.25, 12.0, 0.1));
  // Both groups surround the centre here, at 0.1 m and 0.2 m, so the geometry cannot decide
  // between them and the cell has to come back as ambiguous.
  const std::vector<Offset> both_centred = Join(Ring(3, 0.1, 10.0, 0.1), Ring(3, 0.2, 12.0, 0.1));
  // The 0.2 m ladder 10.0 ... 12.0: 11.0 ... 12.0 around the centre, 10.0 ...
  // 10.8 off to the east.
  const std::vector<Offset> ladder = Join(Ring(6, 0.1, 11.0, 0.2), Arc(5, 0.2, 10.0, 0.2));
  // The split values lie 85 % up the upper group and 15 % up the lower one: 12.0 + 0.85 * 0.2 =
  // 12.17 and 10.0 + 0.15 * 0.2 = 10.03. The ladder gives plain means instead: 11.0 to 12.0
  // averages 11.5, and 10.0 to 10.8 averages 10.4. Without a split the weights are inverse squared
  // distances: 5.0 at 0.1 m weighs 100 and 5.1 at 0.2 m weighs 25, which gives 627.5 / 125 = 5.02.
  const std::vector<Case> cases = {
      {"nearest point 1.2 m away", {{1.2, 0, 5}, {1.5, 0, 5}}, kNaN,
       kNaN, kNaN, kNaN, kNaN, false, false},
      {"split upper surface read near its top", upper_centred, kNaN,
       12.17f, 12.17f, 10.03f, 12.17f, false, false},
      {"split lower surface read near its bottom", lower_centred, kNaN,
       10.03f, 12.17f, 10.03f, 10.03f, false, false},
      {"both surfaces centred: ambiguous", both_centred, kNaN,
       kNaN, 12.17f, 10.03f, kEither, true, false},
      {"range without a step splits at the median in mean mode", ladder, kNaN,
       11.5f, 11.5f, 10.4f, 11.5f, false, false},
      {"a point at the centre gives its height", {{0, 0, 5.0}, {0.1, 0, 4.9}, {0, 0.1, 5.1}},
       kNaN, 5.0f, kNaN, kNaN, kNaN, false, false},
      {"inverse-distance mean without a split", {{0.1, 0, 5.0}, {0, 0.2, 5.1}}, kNaN,
       5.02f, kNaN, kNaN, kNaN, false, false},
      {"on the terrain: no split", Ring(2, 0.1, 99.6, 0.8), 100.0f,
       100.0f, kNaN, kNaN, kNaN, false, true},
      {"off the terrain: split", Ring(2, 0.1, 99.6, 0.8), 98.0f,
       kNaN, 100.4f, 99.6f, kEither, true, false},
  };
  // The expected numbers depend on these two settings and on the defaults of the other options, so
  // a changed default can shift them.
  DsmCellOptions options;
  options.k_neighbors = 16;
  options.min_cluster_k = 4;
  for (const Case& c : cases) {
    const PlanPointIndex index(AroundCentre(c.points));
    // In the two terrain cases the heights are 99.6 and 100.4. Both lie 0.4 m from a terrain at
    // 100, so they are averaged as ground, but 1.6 m and 2.4 m from one at 98, where they are
    // split.
    const CellEstimate e = InterpolateCell(index, 10, 10, options, c.terrain, 0.5);
    ExpectFloat(e.value, c.value, std::string(c.name) + " value");
    ExpectFloat(e.upper, c.upper, std::string(c.name) + " upper");
    ExpectFloat(e.lower, c.lower, std::string(c.name) + " lower");
    // Either surface will do, but it must be one of them: a NaN choice fails both comparisons. An
    // expected NaN does not take this branch, since NaN never equals the marker.
    if (c.chosen == kEither) {
      EXPECT_TRUE(e.chosen == e.upper || e.chosen == e.lower) << c.name;
    } else {
      ExpectFloat(e.chosen, c.chosen, std::string(c.name) + " chosen");
    }
    EXPECT_EQ(e.ambiguous, c.ambiguous) << c.name;
    EXPECT_EQ(e.ground, c.ground) << c.name;
  }
  // An empty index gives an empty cell.
  const PlanPointIndex empty(std::vector<Eigen::Vector3d>{});
  EXPECT_TRUE(std::isnan(InterpolateCell(empty, 0, 0, options, kNaN, 0.5).value));
}

TEST(WeightedMeanHeightTest, WeightsAndEmptyRanges) {
  // The first field is the height and the second the quantity whose reciprocal is the weight, so 1
  // weighs 1 and 0.25 weighs 4.
  const DsmNeighbour records[] = {{1, 1, 0, 0}, {4, 0.25, 0, 0}, {7, 0, 0, 0}};
  // The range is half open, so 0 to 2 leaves out the third record: (1 * 1 + 4 * 4) / 5 = 3.4.
  EXPECT_FLOAT_EQ(WeightedMeanHeight(records, 0, 2), (1 + 4 * 4) / 5.0f);
  // A zero distance weighs 1e12.
  EXPECT_NEAR(WeightedMeanHeight(records, 0, 3), 7, 1e-6);
  // An empty range has no weight to divide by and gives NaN, and so does the reversed range below.
  EXPECT_TRUE(std::isnan(WeightedMeanHeight(records, 2, 2)));
  EXPECT_TRUE(std::isnan(WeightedMeanHeight(records, 3, 1)));
}

// Two strips of one tile row each over a 300 x 300 raster (2 x 2 tiles).
struct Strips {
  // Stays empty unless a test fills it, which is how a strip without a predecessor is presented.
  std::vector<std::vector<float>> previous;
  std::vector<std::vector<float>> current;
  // Every cell starts as NaN, so only the cells a test sets can count towards a median.
  Strips() : current(2, std::vector<float>(kDsmTileCells, kNaN)) {}
  // Takes the row within the strip but the column within the whole raster: column 257 lands in
  // tile 1 at local column 1. Tiles are stored row by row, 256 cells to a row.
  static void Set(std::vector<std::vector<float>>* strip, int row, int col, float value) {
    (*strip)[col / 256][static_cast<size_t>(row) * 256 + col % 256] = value;
  }
};

TEST(NeighbourhoodMedianTest, WindowRowsAndOrder) {
  // 16 valid neighbours 1 ... 16 around (100, 100) of strip 0: the 9th.
  Strips sixteen;
  int value = 1;
  for (int dr = -2; dr <= 2; ++dr) {
    for (int dc = -2; dc <= 2; ++dc) {
      // Of the 25 cells in the window this leaves out the centre, the four corners and the four
      // direct neighbours, so 16 remain.
      if ((dr == 0 && dc == 0) || std::abs(dr) + std::abs(dc) == 4 || (dr == 0 && dc == 1) ||
          (dr == 1 && dc == 0) || (dr == -1 && dc == 0) || (dr == 0 && dc == -1)) {
        continue;
      }
      // Heights are written from 16 down to 1, against the scan order, so a median that forgets to
      // sort is not hidden by values that are already in order.
      Strips::Set(&sixteen.current, 100 + dr, 100 + dc, static_cast<float>(17 - value++));
    }
  }
  // Confirms that exactly 16 values were placed; the expected median below rests on that count.
  ASSERT_EQ(value, 17);
  // With an even count the upper of the two middle values is taken: for 1 to 16 that is the 9th,
  // with no averaging to 8.5.
  EXPECT_EQ(NeighbourhoodMedian(0, 0, 100, 100, 2, 300, 300, sixteen.current, {}), 9.0f);

  // The window crosses into the next tile of the strip.
  Strips across;
  // The centre is column 255, the last of tile 0, so columns 256 and 257 must be looked up in tile
  // 1. The two values 3 and 5 again give the upper one.
  Strips::Set(&across.current, 10, 256, 3);
  Strips::Set(&across.current, 10, 257, 5);
  EXPECT_EQ(NeighbourhoodMedian(0, 0, 10, 255, 2, 300, 300, across.current, {}), 5.0f);

  // Rows above strip 1 come from the previous strip, its last two rows.
  Strips later;
  // Row 0 of strip 1 is raster row 256, so a window of radius 2 reaches rows 254 and 255, which
  // only the previous strip holds.
  later.previous.assign(2, std::vector<float>(kDsmTileCells, kNaN));
  Strips::Set(&later.previous, 255, 10, 40);
  Strips::Set(&later.previous, 254, 10, 41);
  Strips::Set(&later.previous, 253, 10, 99);  // three rows up: outside the window
  EXPECT_EQ(NeighbourhoodMedian(1, 0, 0, 10, 2, 300, 300, later.current, later.previous), 41.0f);
  // Without a previous strip nothing above is read.
  EXPECT_TRUE(std::isnan(NeighbourhoodMedian(1, 0, 0, 10, 2, 300, 300, later.current, {})));
  // On the first strip no row above exists: the previous strip is not read.
  EXPECT_TRUE(std::isnan(NeighbourhoodMedian(0, 0, 0, 10, 2, 300, 300, later.current,
                                             later.previous)));
  // The last row of a strip reads no row of the next one.
  Strips bottom;
  // Row 255 is the last one in the strip, so the window's two lower rows are out of reach. The
  // single value one row above is then the whole sample.
  Strips::Set(&bottom.current, 254, 10, 7);
  EXPECT_EQ(NeighbourhoodMedian(0, 0, 255, 10, 2, 300, 300, bottom.current, {}), 7.0f);
  // Cells beyond the raster's width are skipped although the tile has room.
  Strips edge;
  // The centre is column 299, the last of the raster, at local column 43 of tile 1. Column 300 has
  // storage at local column 44; were it read, the values 1 and 50 would give 50.
  Strips::Set(&edge.current, 10, 298, 1);
  Strips::Set(&edge.current, 10, 300 - 256 + 256, 50);  // column 300: outside
  EXPECT_EQ(NeighbourhoodMedian(0, 1, 10, 299 - 256, 2, 300, 300, edge.current, {}), 1.0f);
}

// An ambiguous cell takes the surface closer to the median of its surroundings. Here the surfaces
// are 12 and 10, so the turning point is 11.
TEST(ResolveAmbiguousCellTest, MedianDecides) {
  const AmbiguousCell cell{0, 0, 12.0f, 10.0f, 10.0f};
  struct Case {
    float median;
    float expected;
  };
  // A median of exactly 11.0 is equally far from both and goes to the upper surface, while 10.9
  // goes to the lower. Medians far outside the pair, 20 and 0, still give 12 and 10 and are never
  // returned themselves. Without a median the cell falls back to 10.
  for (const Case& c : {Case{kNaN, 10.0f}, Case{11.0f, 12.0f}, Case{11.5f, 12.0f},
                        Case{10.9f, 10.0f}, Case{20.0f, 12.0f}, Case{0.0f, 10.0f}}) {
    EXPECT_EQ(ResolveAmbiguousCell(cell, c.median), c.expected) << c.median;
  }
}

// Covers the uneven divisions: no items, more tasks than items, a remainder, and a task count of
// zero, which must still visit all five indices.
TEST(ParallelForChunksTest, EveryIndexOnceInContiguousChunks) {
  for (const auto& [n, tasks] : std::vector<std::pair<int, int>>{{0, 4}, {1, 8}, {7, 3}, {10, 4}, {5, 0}}) {
    std::vector<int> hits(n, 0);
    // The increments need no lock because different elements of a vector of int are separate
    // memory locations. That holds only as long as no index is handed to two tasks, which the
    // count below checks.
    ParallelForChunks(n, tasks, [&hits](int i) { ++hits[i]; });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n) << n << " " << tasks;
  }
  // Index 3 falls in the last chunk. An exception that leaves a thread's function ends the
  // program, so it has to be caught in the task and thrown again in the caller.
  EXPECT_THROW(ParallelForChunks(4, 2, [](int i) {
                 if (i == 3) throw std::runtime_error("task failed");
               }),
               std::runtime_error);
}

// The tile rows and statistics of one rasterisation.
struct RasterRun {
  // Indexed by tile row, then by tile within the row, then by cell within the tile.
  std::vector<std::vector<std::vector<float>>> rows;
  DsmRasterStats stats;
  RasterGrid grid;
};

RasterRun Rasterize(const std::vector<Eigen::Vector3d>& points, double gsd, int threads,
                    const ClothGroundResult* terrain) {
  RasterRun run;
  // The extent holds its size as floating point numbers. The casts below need it to fit an int,
  // which the small test clouds ensure.
  const DsmGridExtent extent = ComputeDsmGridExtent(points, gsd);
  run.grid.width = static_cast<int>(extent.width);
  run.grid.height = static_cast<int>(extent.height);
  run.grid.west = extent.west;
  run.grid.south = extent.south;
  run.grid.gsd = gsd;
  DsmRasterizeInput input;
  // The input holds plain pointers, so the points and the terrain must outlive the call to
  // RasterizeDsm.
  input.points = &points;
  input.grid = run.grid;
  input.terrain = terrain;
  input.num_threads = threads;
  HeightPyramid pyramid(run.grid);
  EXPECT_TRUE(RasterizeDsm(
      input, &pyramid, nullptr,
      [&run](int tile_row, const std::vector<std::vector<float>>& tiles) {
        // Tile rows must arrive from 0 upwards without gaps, whatever the number of threads. The
        // rows are stored by appending, so their index would be wrong otherwise.
        EXPECT_EQ(tile_row, static_cast<int>(run.rows.size()));
        run.rows.push_back(tiles);
        return true;
      },
      nullptr, &run.stats));
  return run;
}

// The number of threads may change the speed but not one bit of the result, neither in the tiles
// nor in the height range.
TEST(RasterizeDsmTest, IdenticalWithOneAndEightThreads) {
  const GroundSurvey survey = MakeGroundSurvey(0.3, 0.02);
  const RasterRun one = Rasterize(survey.points, 0.2, 1, nullptr);
  const RasterRun eight = Rasterize(survey.points, 0.2, 8, nullptr);
  // With a single tile there would be little to share out among threads, so the raster must span
  // at least two tiles each way for the comparison to mean something.
  ASSERT_GE(one.grid.NumTileCols(), 2);
  ASSERT_GE(one.grid.NumTileRows(), 2);
  ASSERT_EQ(one.rows.size(), eight.rows.size());
  for (size_t r = 0; r < one.rows.size(); ++r) {
    for (size_t k = 0; k < one.rows[r].size(); ++k) {
      // Compares bytes, not floats: empty cells hold NaN, which would never compare equal, and a
      // difference in the last bit should count as well.
      EXPECT_EQ(std::memcmp(one.rows[r][k].data(), eight.rows[r][k].data(),
                            kDsmTileCells * sizeof(float)),
                0)
          << r << "," << k;
    }
  }
  EXPECT_EQ(one.stats.min_height, eight.stats.min_height);
  EXPECT_EQ(one.stats.max_height, eight.stats.max_height);
  // Roofs stand 3 to 12 m above the 100 m ground.
  EXPECT_NEAR(one.stats.min_height, 100, 0.2);
  EXPECT_GT(one.stats.max_height, 110);
}

TEST(RasterizeDsmTest, TerrainFillsVoidsWhereTheTerrainSawGround) {
  // Flat ground at 50 m with a hole of 4 m across; the terrain lattice
  // calls the hole hidden ground at 50.5 m in one case and an object in the
  // other.
  std::vector<Eigen::Vector3d> points;
  for (double x = 0; x <= 20; x += 0.25) {
    for (double y = 0; y <= 20; y += 0.25) {
      // Leaves out every point nearer than 2 m to the middle, so that a cell there has no
      // measurement close by and can only be filled from the terrain.
      if (std::hypot(x - 10, y - 10) < 2) continue;
      points.emplace_back(x, y, 50);
    }
  }
  for (const ClothNodeClass hole_class : {ClothNodeClass::kHiddenGround, ClothNodeClass::kObject}) {
    ClothGroundResult terrain;
    terrain.grid = MakeClothGrid(0, 0, 20, 20, 1.0);
    // The terrain lies 0.5 m above the points everywhere, so a filled cell at 50.5 can be told
    // apart from one interpolated at 50.
    terrain.heights.assign(terrain.grid.NumParticles(), 50.5f);
    terrain.classes.assign(terrain.grid.NumParticles(), ClothNodeClass::kGround);
    for (int j = 0; j < terrain.grid.height; ++j) {
      for (int i = 0; i < terrain.grid.width; ++i) {
        const double x = terrain.grid.origin_x + i * terrain.grid.res;
        const double y = terrain.grid.origin_y + j * terrain.grid.res;
        // Only the class of the nodes near the middle changes between the two runs. Their height
        // stays the same, so the class alone decides whether the void is filled.
        if (std::hypot(x - 10, y - 10) < 1.5) {
          terrain.classes[static_cast<size_t>(j) * terrain.grid.width + i] = hole_class;
        }
      }
    }
    const RasterRun run = Rasterize(points, 0.25, 2, &terrain);
    // The grid starts two cells before the first point, at -0.5, so 10.05 lies at (10.05 + 0.5) /
    // 0.25 = 42.2, inside column 42. The exact middle 10.0 would fall on the edge between two
    // cells.
    const auto [col, row] = run.grid.WorldToPixel(10.05, 10.05);
    const float centre =
        run.rows[static_cast<int>(row) / 256][static_cast<int>(col) / 256]
                [(static_cast<int>(row) % 256) * 256 + static_cast<int>(col) % 256];
    // Hidden ground is filled with the terrain height. An object leaves the cell empty, since the
    // ground height there says nothing about the surface on top of it.
    if (hole_class == ClothNodeClass::kHiddenGround) {
      EXPECT_FLOAT_EQ(centre, 50.5f);
      EXPECT_GT(run.stats.filled_cells, 0u);
    } else {
      EXPECT_TRUE(std::isnan(centre)) << centre;
      EXPECT_EQ(run.stats.filled_cells, 0u);
    }
    // The ground lies within the terrain's tolerance: averaged without a
    // split.
    EXPECT_GT(run.stats.ground_cells, 1000u);
  }
}

TEST(DsmGridTest, ReachesTwoCellsPastThePointsAndRefusesHugeGrids) {
  // Coordinates of UTM size, where rounding shows: a northing of five million leaves a double
  // fewer digits for the fraction than a local coordinate would.
  const std::vector<Eigen::Vector3d> points = {{500000.03, 5000000.07, 1}, {500010.03, 5000005.07, 2}};
  const DsmGridExtent extent = ComputeDsmGridExtent(points, 0.1);
  EXPECT_DOUBLE_EQ(extent.west, 500000.03 - 0.2);
  EXPECT_DOUBLE_EQ(extent.south, 5000000.07 - 0.2);
  // 10 m + 4 cells: 104 cells, or 105 when rounding lands just above.
  EXPECT_GE(extent.width, 104);
  // Rounding may add one cell but must never lose one, so the width has two allowed values and the
  // checks below require the far edge to lie two cells past the last point.
  EXPECT_LE(extent.width, 105);
  EXPECT_GE(extent.width * 0.1 + extent.west, 500010.03 + 0.2 - 1e-6);
  EXPECT_GE(extent.height * 0.1 + extent.south, 5000005.07 + 0.2 - 1e-6);

  struct Case {
    const char* name;
    DsmGridExtent extent;
    uint64_t memory;
    bool fits;
  };
  const uint64_t gib = uint64_t{1} << 30;
  // A memory size of 0 stands for unknown and lifts the memory limit only. The limit of 32 bits
  // still holds: 3e9 exceeds 2147483647. The size stays a floating point number, so even 1e31
  // cells can be compared without overflow.
  for (const Case& c : {Case{"small", {0, 0, 1000, 1000}, 16 * gib, true},
                        Case{"memory unknown", {0, 0, 1e6, 1e6}, 0, true},
                        Case{"beyond half the memory", {0, 0, 3e6, 3e6}, 16 * gib, false},
                        Case{"beyond 32 bits", {0, 0, 3e9, 10}, 0, false},
                        Case{"stray point at 1e30", {0, 0, 1e31, 10}, 16 * gib, false}}) {
    const std::string refusal = CheckDsmGridFits(c.extent, 1e-5, c.memory);
    EXPECT_EQ(refusal.empty(), c.fits) << c.name << ": " << refusal;
  }
  // The limit is half of 16 GiB, 8192 MB. The estimate of 721115 MB for 9e12 cells is about 0.084
  // bytes per cell, far below the 4 bytes of a float, so it does not stand for holding the whole
  // raster in memory.
  EXPECT_EQ(CheckDsmGridFits({0, 0, 3e6, 3e6}, 1e-5, 16 * gib),
            "DSM grid of 3000000 x 3000000 cells at 1e-05 m needs about 721115 MB, more than "
            "the 8192 MB this machine allows; check the cloud for stray points or raise "
            "ground_sampling_distance");
}

// --- Filters ---

struct VisFile {
  // Numbers are appended in the byte order of the machine, without padding. The layout is a 64-bit
  // point count, then for each point a 32-bit view count followed by that many 32-bit image
  // indices.
  std::string bytes;
  void U64(uint64_t v) { bytes.append(reinterpret_cast<const char*>(&v), 8); }
  void U32(uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
};

TEST(NadirVisibilityFilterTest, ViewsFromAboveAndDamagedFiles) {
  testutil::ScratchDir dir;
  // Camera 0 straight above the origin, camera 1 far to the side (60° off
  // the vertical), camera 2 exactly on point 2.
  const std::vector<Eigen::Vector3f> centers = {{0, 0, 30}, {52, 0, 30}, {5, 5, 0}};
  // Seen from point 0, camera 1 is atan(52 / 30) = 60 degrees off the vertical, beyond the limit
  // of 25. Camera 0 is atan(7.07 / 30) = 13 degrees off the vertical from point 2 and counts.
  // Points 0, 1 and 2 thus have 1, 0 and 1 views from above.
  const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {1, 0, 0}, {5, 5, 0}};
  // Views per point: 0 by cameras 0 and 1, 1 only by the oblique camera
  // twice, 2 by camera 0 and the camera on it.
  const auto good = [] {
    VisFile f;
    f.U64(3);
    f.U32(2), f.U32(0), f.U32(1);
    f.U32(2), f.U32(1), f.U32(1);
    f.U32(2), f.U32(0), f.U32(2);
    return f.bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int min_views;
    bool ok;
    std::vector<uint8_t> keep;
    std::string error;
  };
  const std::string whole = good();
  // Keeps the right point count and then claims 2147483647 views for point 0 with no bytes behind
  // it. This has to be reported as a truncated file and not lead to an allocation of that size.
  std::string huge_count = whole.substr(0, 8);
  huge_count += std::string("\xff\xff\xff\x7f", 4);
  VisFile out_of_range;
  // The file also ends after this one index, so points 1 and 2 are missing. The expected message
  // is the one about the index, which therefore has to be checked as it is read.
  out_of_range.U64(3);
  out_of_range.U32(1), out_of_range.U32(7);
  VisFile mismatch;
  // Holds nothing but the header: the count is compared with the cloud before any record is read.
  mismatch.U64(4);
  // The expected messages quote this path, so it has to be known before the cases are listed.
  const std::string path = (dir.path() / "cloud.ply.vis").string();
  const std::vector<Case> cases = {
      {"one view from above suffices", whole, 1, true, {1, 0, 1}, ""},
      {"a camera on the point does not count", whole, 2, true, {0, 0, 0}, ""},
      {"count mismatch", mismatch.bytes, 1, false, {},
       "Visibility file point count 4 does not match PLY point count 3"},
      {"index out of range", out_of_range.bytes, 1, false, {},
       "Visibility image index 7 out of range (reconstruction has 3 registered images). "
       "reconstruction_path is probably not the sparse model the dense workspace was built "
       "from."},
      {"header cut short", whole.substr(0, 5), 1, false, {},
       "Visibility file " + path + " is truncated at point 0"},
      {"indices cut short", whole.substr(0, whole.size() - 2), 1, false, {},
       "Visibility file " + path + " is truncated at point 2"},
      {"a count beyond the bytes left", huge_count, 1, false, {},
       "Visibility file " + path + " is truncated at point 0"},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(path, c.bytes);
    // A fresh capture for each case, so that the first error found below belongs to this case and
    // not to an earlier one.
    testutil::LogCapture log;
    std::vector<uint8_t> keep;
    // Starts at a value that no case expects, so an output that was never written is noticed.
    int64_t largest = -2;
    EXPECT_EQ(NadirVisibilityFilter(path, points, centers, 25, c.min_views, &keep, &largest),
              c.ok)
        << c.name;
    // Dropping every point is still a success for the filter itself; the command turns an empty
    // result into an error of its own.
    if (c.ok) {
      EXPECT_EQ(keep, c.keep) << c.name;
      EXPECT_EQ(largest, 2) << c.name;
    } else {
      ASSERT_FALSE(log.Errors().empty()) << c.name;
      EXPECT_THAT(log.Errors()[0], HasSubstr(c.error)) << c.name;
    }
  }
  testutil::LogCapture log;
  std::vector<uint8_t> keep;
  int64_t largest = 0;
  EXPECT_FALSE(NadirVisibilityFilter((dir.path() / "missing.vis").string(), points, centers, 25,
                                     1, &keep, &largest));
  EXPECT_THAT(log.Errors().at(0), HasSubstr("Cannot open visibility file: "));
}

// A point is dropped when a neighbour within 0.3 m stands higher than both the tolerance of 0.05 m
// and the line rising at 55 degrees from the point allow.
TEST(OcclusionFilterTest, PointsUnderAHigherNeighbourAreDropped) {
  struct Case {
    const char* name;
    Eigen::Vector3d probe;
    bool kept;
  };
  // A roof at 10 m over [0, 2]² sampled every 0.1 m.
  std::vector<Eigen::Vector3d> roof;
  for (int i = 0; i <= 20; ++i) {
    for (int j = 0; j <= 20; ++j) roof.emplace_back(0.1 * i, 0.1 * j, 10);
  }
  // At 9.96 the probe is 0.04 m below the roof, inside the tolerance. At x = 2.5 the nearest roof
  // point is 0.5 m away, outside the radius. At x = 2.12 the distance is 0.12 m, where 55 degrees
  // allows a drop of 0.12 * 1.43 = 0.17 m: a drop of 0.1 m passes and one of 5 m does not.
  for (const Case& c : {Case{"under the roof", {1.05, 1.05, 2}, false},
                        Case{"just below the tolerance", {1.05, 1.05, 9.96}, true},
                        Case{"beside the roof beyond the radius", {2.5, 1, 0}, true},
                        Case{"beside the roof within the slope", {2.12, 1, 9.9}, true},
                        Case{"beside the roof below the slope", {2.12, 1, 5}, false}}) {
    std::vector<Eigen::Vector3d> points = roof;
    // The probe goes last, so its flag can be read from the back of the result and the others all
    // belong to the roof.
    points.push_back(c.probe);
    std::vector<uint8_t> keep;
    OcclusionFilter(points, 0.3, 0.05, 55, 3, &keep);
    EXPECT_EQ(keep.back(), c.kept ? 1 : 0) << c.name;
    // The level roof must survive whole: its points stand beside each other, and none is above
    // another.
    EXPECT_EQ(std::count(keep.begin(), keep.end() - 1, 1), static_cast<long>(roof.size()))
        << c.name;
  }
}


// --- The command ---

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::RunQuendar;
using exe_test::RunResult;

using exe_test::CommandOutput;

// Looks for one tool at a fixed path and takes it as a sign that the other GDAL command line tools
// used below are installed too.
bool HaveGdal() { return fs::exists("/usr/bin/gdalinfo"); }

// A whole raster, channel by channel, row 0 north.
struct Raster {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<float> values;
  // Channels are interleaved, so the cell index is multiplied by their number before the channel
  // is added. There is no range check; the caller must stay within the raster.
  float At(int col, int row, int channel = 0) const {
    return values[(static_cast<size_t>(row) * width + col) * channels + channel];
  }
};

Raster ReadRaster(const std::string& path) {
  Raster raster;
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(path);
  if (!input) {
    // Reports the failure without stopping the test and returns a raster of size zero, so callers
    // should check the size before they read cells.
    ADD_FAILURE() << "cannot open " << path;
    return raster;
  }
  raster.width = input->spec().width;
  raster.height = input->spec().height;
  raster.channels = input->spec().nchannels;
  raster.values.resize(static_cast<size_t>(raster.width) * raster.height * raster.channels);
  // Reading as FLOAT leaves float heights as they are but scales 8-bit colours to 0 to 1, so
  // comparing colours needs a factor of 255.
  EXPECT_TRUE(input->read_image(0, 0, 0, raster.channels, OIIO::TypeDesc::FLOAT,
                                raster.values.data()));
  input->close();
  return raster;
}

// The survey origin of the desktop's test site, in UTM zone 32N.
const Eigen::Vector3d kSurveyOrigin(46.5, 6.6, 400);

// The rendered survey with a 2 cm noisy cloud, its visibility file and the
// sparse model, with a hole of 3 x 4 m cut into the ground at [-13, -10] x
// [2, 6]; written once for all command tests.
class GenerateDsmSurveyTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The survey is written in full first, then its
  // cloud is cut and written again over the same file, so the command only ever sees the version
  // with the hole.
  static void SetUpTestSuite() {
    folder_ = new testutil::ScratchDir("generate_dsm_survey");
    SyntheticSurveyOptions options;
    options.origin = kSurveyOrigin;
    survey_ = new SyntheticSurvey(SyntheticSurvey::Make(options));
    SurveyCloudOptions cloud_options;
    cloud_options.noise = 0.02;
    files_ = new SyntheticSurveyFiles(
        WriteSyntheticSurvey(*survey_, cloud_options, folder_->path()));
    // Points, views and kinds are parallel lists. All three must skip the same entries, or the
    // visibility records would belong to the wrong points.
    SurveyCloud holed;
    for (size_t i = 0; i < files_->cloud.points.size(); ++i) {
      const PlyPoint& p = files_->cloud.points[i];
      if (InHole(p.x, p.y)) continue;
      holed.points.push_back(p);
      holed.views.push_back(files_->cloud.views[i]);
      holed.kinds.push_back(files_->cloud.kinds[i]);
    }
    // Keeps the copy in memory in step with the file, because the terrain test derives the
    // expected grid from these points.
    files_->cloud = holed;
    WriteSurveyCloud(holed, files_->view_to_index, files_->dense_ply);
  }
  static void TearDownTestSuite() {
    delete files_;
    delete survey_;
    delete folder_;
  }

  // The bounds are exclusive, so points exactly on the rim stay in the cloud.
  static bool InHole(double x, double y) { return x > -13 && x < -10 && y > 2 && y < 6; }

  // The command line of a run on the survey into `output`.
  static std::vector<std::string> Args(const fs::path& output,
                                       std::vector<std::string> extra = {}) {
    // The order matters to callers that patch values by position: the latitude is element 6 and
    // the longitude element 8. Extra options go at the end and do not move them. Ten decimals of a
    // degree are about 0.01 mm on the ground.
    std::vector<std::string> args = {"generate_dsm",
                                     "--dense_ply_path", files_->dense_ply.string(),
                                     "--output_path", output.string(),
                                     "--origin_lat", FormatString("%.10f", kSurveyOrigin.x()),
                                     "--origin_lon", FormatString("%.10f", kSurveyOrigin.y()),
                                     "--origin_alt", FormatString("%.10f", kSurveyOrigin.z())};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // ENU positions of the pixel centres of a raster of the given grid.
  static std::vector<Eigen::Vector3d> PixelCentresEnu(const RasterGrid& grid) {
    // Filled row by row from the north, so the position of cell (c, r) is element r * width + c,
    // the same order as in the raster.
    std::vector<Eigen::Vector3d> utm;
    for (int r = 0; r < grid.height; ++r) {
      for (int c = 0; c < grid.width; ++c) {
        // Row 0 is the northern one while the grid is anchored in the south, hence height - r -
        // 0.5. The half cell moves from the corner to the centre.
        utm.emplace_back(grid.west + (c + 0.5) * grid.gsd,
                         grid.south + (grid.height - r - 0.5) * grid.gsd, kSurveyOrigin.z());
      }
    }
    const GPSTransform gps(GPSTransform::WGS84);
    const RasterEnuFrame frame =
        MakeRasterEnuFrame(gps, kSurveyOrigin.x(), kSurveyOrigin.y(), kSurveyOrigin.z());
    return UtmToRasterEnu(frame, gps, utm, grid.zone, grid.north);
  }

  // Plan distance from (x, y) to the nearest box outline.
  static double DistanceToOutline(double x, double y) {
    // Stays infinite if there are no boxes, so then no cell counts as close to an outline.
    double best = std::numeric_limits<double>::infinity();
    for (const SurveyBox& box : survey_->Options().boxes) {
      const auto corners = SyntheticSurvey::BoxOutline(box);
      for (int i = 0; i < 4; ++i) {
        const Eigen::Vector2d a = corners[i];
        const Eigen::Vector2d b = corners[(i + 1) % 4];
        const Eigen::Vector2d p(x, y);
        // Projects the point onto the edge's line and clamps the result to the edge, so beyond its
        // ends the distance is taken to the corner. Points inside a box get their distance to the
        // walls too, not zero.
        const double t = std::clamp((p - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
        best = std::min(best, (a + t * (b - a) - p).norm());
      }
    }
    return best;
  }

  // Static because the framework creates a new fixture object for each test, while the survey has
  // to last for the whole suite.
  static testutil::ScratchDir* folder_;
  static SyntheticSurvey* survey_;
  static SyntheticSurveyFiles* files_;
};

testutil::ScratchDir* GenerateDsmSurveyTest::folder_ = nullptr;
SyntheticSurvey* GenerateDsmSurveyTest::survey_ = nullptr;
SyntheticSurveyFiles* GenerateDsmSurveyTest::files_ = nullptr;

// The stage names of the progress lines in order of appearance, each with
// the totals it reported.
std::vector<std::pair<std::string, std::vector<std::string>>> StageLines(const std::string& err) {
  std::vector<std::pair<std::string, std::vector<std::string>>> stages;
  size_t at = 0;
  while ((at = err.find("QUENDAR: {", at)) != std::string::npos) {
    const size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    // Continues after this line. If the last line has no line break, the end is npos, the next
    // search finds nothing and the loop stops.
    at = end;
    const auto field = [&line](const std::string& key) {
      const size_t k = line.find("\"" + key + "\": ");
      // Skips the key with its two quotes, the colon and the space, four characters beyond the key
      // itself. The value then runs to the next comma or closing brace, so the key must be present
      // and the value free of both.
      const size_t begin = k + key.size() + 4;
      return line.substr(begin, line.find_first_of(",}", begin) - begin);
    };
    std::string stage = field("stage");
    stage = stage.substr(1, stage.size() - 2);
    // Only neighbouring lines of the same stage are merged. A stage that reappears later opens a
    // second entry, so the checks on the number of stages also catch interleaved ones.
    if (stages.empty() || stages.back().first != stage) stages.push_back({stage, {}});
    stages.back().second.push_back(field("progress") + "/" + field("total"));
  }
  return stages;
}

TEST_F(GenerateDsmSurveyTest, SurfaceModelOfTheSurvey) {
  testutil::ScratchDir out;
  const fs::path dsm = out.Path("dsm.tiff");
  const RunResult run = RunQuendar(
      Args(dsm, {"--reconstruction_path", files_->sparse.string(), "--colored_height_map", "1"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(exe_test::ListDir(out.path()),
            (std::vector<std::string>{"dsm.hpyr", "dsm.prj", "dsm.tfw", "dsm.tiff",
                                      "dsm_colored.prj", "dsm_colored.tfw", "dsm_colored.tiff"}));
  EXPECT_TRUE(Contains(run.err, "UTM zone: 32N")) << run.err;
  EXPECT_TRUE(Contains(run.err, "Visibility sidecar: " + files_->dense_ply.string() + ".vis"));
  EXPECT_TRUE(Contains(run.err, "Visibility filter: kept ")) << run.err;
  EXPECT_TRUE(Contains(run.err, "Occlusion filter: kept ")) << run.err;

  // The ten stages in order; the edge stages empty.
  const auto stages = StageLines(run.err);
  std::vector<std::string> names;
  for (const auto& [name, lines] : stages) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"load", "filter", "dtm", "rasterize",
                                             "edge_extract", "edge_views", "edge_snap",
                                             "edge_fit", "edge_rewrite", "colored_map"}));
  ASSERT_EQ(stages.size(), 10u);
  // The edge stages still report a start and an end, with a total of zero, so that a reader of the
  // progress sees the same ten stages with and without edge refinement.
  for (int s = 4; s < 9; ++s) {
    EXPECT_EQ(stages[s].second, (std::vector<std::string>{"0.0000/0", "1.0000/0"}))
        << stages[s].first;
  }
  // The total counts the filters that run: the sparse model enables the visibility filter, and the
  // occlusion filter is on by default.
  EXPECT_EQ(stages[1].second.front(), "0.0000/2");

  RasterGrid grid;
  ASSERT_TRUE(ReadDsmGrid(dsm.string(), &grid));
  EXPECT_EQ(grid.zone, 32);
  EXPECT_TRUE(grid.north);
  const Raster heights = ReadRaster(dsm.string());
  ASSERT_EQ(heights.width, grid.width);
  const std::vector<Eigen::Vector3d> enu = PixelCentresEnu(grid);

  // Away from the outlines the heights follow the truth; roofs stand at
  // their box's height; the hole stays empty.
  int tested = 0, close = 0;
  std::map<const SurveyBox*, std::vector<float>> roofs;
  for (int r = 0; r < grid.height; ++r) {
    for (int c = 0; c < grid.width; ++c) {
      const Eigen::Vector3d& p = enu[static_cast<size_t>(r) * grid.width + c];
      const float h = heights.At(c, r);
      if (InHole(p.x(), p.y())) {
        // Looks only at cells at least 1 m inside the hole. Nearer the rim a cell may still find
        // points within reach, so nothing is claimed there.
        if (p.x() > -12 && p.x() < -11 && p.y() > 3 && p.y() < 5) {
          EXPECT_TRUE(std::isnan(h)) << p.transpose() << " " << h;
        }
        continue;
      }
      if (std::abs(p.x()) > 14 || std::abs(p.y()) > 14) continue;
      // Within two cells of an outline a cell can mix roof and ground points, so those cells are
      // left out here and measured by the edge refinement test.
      if (DistanceToOutline(p.x(), p.y()) < 2 * grid.gsd) continue;
      // Keep clear of the hole's rim as of an outline.
      if (p.x() > -13.2 && p.x() < -9.8 && p.y() > 1.8 && p.y() < 6.2) continue;
      ++tested;
      const double truth = kSurveyOrigin.z() + survey_->SurfaceHeight(p.x(), p.y());
      // An empty cell holds NaN, for which the comparison is false. It was already counted as
      // tested, so unexpected voids lower the share.
      if (std::abs(h - truth) <= 0.1) ++close;
      if (const SurveyBox* box = survey_->BoxAt(p.x(), p.y())) roofs[box].push_back(h);
    }
  }
  // The square of 28 m by 28 m holds about 78400 cells of 0.1 m before the exclusions, so this
  // guards against a test that passes because it skipped nearly everything.
  ASSERT_GT(tested, 50000);
  EXPECT_GE(close, 0.98 * tested) << close << " of " << tested;
  ASSERT_EQ(roofs.size(), 3u);
  for (auto& [box, values] : roofs) {
    std::sort(values.begin(), values.end());
    // The median of a roof's cells ignores a few outliers and can be held to 5 cm, tighter than
    // the 10 cm asked of single cells.
    EXPECT_NEAR(values[values.size() / 2], kSurveyOrigin.z() + survey_->RoofHeight(*box), 0.05);
  }

  // The sidecar pyramid reads back against the raster.
  const auto pyramid =
      HeightPyramid::Read(HeightPyramidSidecarPath(dsm.string()), grid, fs::file_size(dsm));
  ASSERT_TRUE(pyramid.has_value());
  float top = -std::numeric_limits<float>::infinity();
  for (const float h : heights.values) {
    if (!std::isnan(h)) top = std::max(top, h);
  }
  // Exact equality is intended: the top of the pyramid must be one of the raster's own values, not
  // an approximation.
  EXPECT_EQ(pyramid->Top(), top);

  // GDAL reads the products as the desktop does.
  if (!HaveGdal()) GTEST_SKIP() << "gdal-bin not installed";
  const std::string info = CommandOutput("gdalinfo '" + dsm.string() + "' 2>&1");
  EXPECT_THAT(info, HasSubstr(FormatString("Size is %d, %d", grid.width, grid.height)));
  // GDAL gives the north-west corner as the origin, so the northing is the southern edge plus the
  // full height, and the vertical pixel size is negative.
  EXPECT_THAT(info, HasSubstr(FormatString("Origin = (%.15f,%.15f)", grid.west,
                                           grid.south + grid.height * grid.gsd)));
  EXPECT_THAT(info, HasSubstr("Pixel Size = (0.100000000000000,-0.100000000000000)"));
  EXPECT_THAT(info, HasSubstr("Block=256x256 Type=Float32"));
  EXPECT_THAT(info, HasSubstr("COMPRESSION=LZW"));
  EXPECT_THAT(CommandOutput("gdalsrsinfo -o epsg '" + out.Path("dsm.prj").string() + "' 2>&1"),
              HasSubstr("EPSG:32632"));
  // Pixel centres on roofs and ground, and one in the hole.
  int sampled = 0;
  // Walks the raster in coarse, unequal steps and stops after 12 usable cells. Each sample starts
  // a process, so testing every cell this way would take far too long.
  for (int r = 10; r < grid.height && sampled < 12; r += 23) {
    for (int c = 10; c < grid.width && sampled < 12; c += 37) {
      const Eigen::Vector3d& p = enu[static_cast<size_t>(r) * grid.width + c];
      if (std::abs(p.x()) > 14 || std::abs(p.y()) > 14 || InHole(p.x(), p.y()) ||
          DistanceToOutline(p.x(), p.y()) < 0.5 || std::isnan(heights.At(c, r))) {
        continue;
      }
      ++sampled;
      const std::string value = CommandOutput("gdallocationinfo -valonly '" + dsm.string() +
                                              "' " + std::to_string(c) + " " +
                                              std::to_string(r));
      EXPECT_NEAR(std::stod(value), kSurveyOrigin.z() + survey_->SurfaceHeight(p.x(), p.y()),
                  0.1)
          << c << "," << r;
    }
  }
  EXPECT_EQ(sampled, 12);
  const auto [hole_col, hole_row] = [&] {
    for (int r = 0; r < grid.height; ++r) {
      for (int c = 0; c < grid.width; ++c) {
        const Eigen::Vector3d& p = enu[static_cast<size_t>(r) * grid.width + c];
        // Cells are 0.1 m wide, so the one over (-11.5, 4) has its centre within about 0.05 m on
        // each axis.
        if (std::abs(p.x() + 11.5) < 0.05 && std::abs(p.y() - 4) < 0.05) {
          return std::pair<int, int>(c, r);
        }
      }
    }
    // No such cell was found; the query below then cannot answer with nan, and the test fails
    // instead of passing by accident.
    return std::pair<int, int>(-1, -1);
  }();
  EXPECT_EQ(CommandOutput("gdallocationinfo -valonly '" + dsm.string() + "' " +
                          std::to_string(hole_col) + " " + std::to_string(hole_row)),
            "nan\n");
  const std::string hillshade = out.Path("hillshade.tif").string();
  EXPECT_EQ(std::system(("gdaldem hillshade -q '" + dsm.string() + "' '" + hillshade + "'").c_str()),
            0);
  EXPECT_TRUE(fs::exists(hillshade));
}


// Runs the command twice with the same input, so that the edge option is the only difference, and
// compares how well both rasters fit near the outlines.
TEST_F(GenerateDsmSurveyTest, EdgeRefinementBringsCellsNearOutlinesCloserToTheTruth) {
  testutil::ScratchDir out;
  const fs::path coarse = out.Path("coarse.tiff");
  const fs::path refined = out.Path("refined.tiff");
  const std::vector<std::string> common = {"--reconstruction_path", files_->sparse.string(),
                                           "--image_path", files_->images.string()};
  RunResult run = RunQuendar(Args(coarse, common));
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> with_edges = common;
  with_edges.insert(with_edges.end(), {"--refine_edges", "1"});
  run = RunQuendar(Args(refined, with_edges));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(exe_test::ListDir(out.path()),
            (std::vector<std::string>{"coarse.hpyr", "coarse.prj", "coarse.tfw", "coarse.tiff",
                                      "refined.hpyr", "refined.prj", "refined.tfw",
                                      "refined.tiff"}));
  const auto stages = StageLines(run.err);
  ASSERT_EQ(stages.size(), 10u);
  // Guards the comparison: a total of zero would mean that refinement had nothing to do.
  EXPECT_NE(stages[4].second.front(), "0.0000/0") << "the edge stages ran";

  // Cells within two cells of an outline: the share whose height is within
  // 0.5 m of the truth.
  const auto near_outline_share = [](const fs::path& dsm) {
    RasterGrid grid;
    EXPECT_TRUE(ReadDsmGrid(dsm.string(), &grid));
    const Raster heights = ReadRaster(dsm.string());
    const std::vector<Eigen::Vector3d> enu = PixelCentresEnu(grid);
    int tested = 0, close = 0;
    for (int r = 0; r < grid.height; ++r) {
      for (int c = 0; c < grid.width; ++c) {
        const Eigen::Vector3d& p = enu[static_cast<size_t>(r) * grid.width + c];
        if (InHole(p.x(), p.y()) || std::abs(p.x()) > 14 || std::abs(p.y()) > 14) continue;
        // The opposite choice to the surface test: keeps only cells within 0.2 m of a wall, where
        // roof and ground are easily confused.
        if (DistanceToOutline(p.x(), p.y()) > 2 * grid.gsd) continue;
        const float h = heights.At(c, r);
        const double truth = kSurveyOrigin.z() + survey_->SurfaceHeight(p.x(), p.y());
        ++tested;
        // An empty cell fails this comparison and counts against the raster, so leaving difficult
        // cells empty does not raise the share.
        if (std::abs(h - truth) <= 0.5) ++close;
      }
    }
    // Zero tested cells give a share of zero for both rasters, and the strict comparison below
    // then fails.
    return tested == 0 ? 0.0 : static_cast<double>(close) / tested;
  };
  const double before = near_outline_share(coarse);
  const double after = near_outline_share(refined);
  EXPECT_GT(after, before) << before << " -> " << after;
}

TEST_F(GenerateDsmSurveyTest, TerrainModelAndColourMapsOnOneScale) {
  testutil::ScratchDir out;
  const fs::path dsm = out.Path("dsm.tiff");
  // No filter: the grid follows the whole cloud.
  const RunResult run = RunQuendar(Args(dsm, {"--generate_dtm", "1", "--colored_height_map", "1",
                                              "--occlusion_radius_gsd_mult", "0"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(exe_test::ListDir(out.path()),
            (std::vector<std::string>{"dsm.hpyr", "dsm.prj", "dsm.tfw", "dsm.tiff",
                                      "dsm_colored.prj", "dsm_colored.tfw", "dsm_colored.tiff",
                                      "dsm_dtm.prj", "dsm_dtm.tfw", "dsm_dtm.tiff",
                                      "dsm_dtm_colored.prj", "dsm_dtm_colored.tfw",
                                      "dsm_dtm_colored.tiff"}));
  EXPECT_THAT(run.err, HasSubstr(" hidden ground, "));
  EXPECT_THAT(run.err, HasSubstr("DTM: cloth of "));
  EXPECT_THAT(run.err, HasSubstr(" void cells filled from the DTM"));
  const auto stages = StageLines(run.err);
  ASSERT_EQ(stages.size(), 10u);
  // Without a sparse model there are no views to test, and a radius multiplier of zero turns the
  // occlusion filter off, so the total is zero.
  EXPECT_EQ(stages[1].second, (std::vector<std::string>{"0.0000/0", "1.0000/0"}));
  EXPECT_THAT(run.err, testing::Not(HasSubstr(" filter: ")));
  EXPECT_EQ(stages[2].second.back(), "1.0000/504");

  // The grid reaches two cells past the points on every side.
  RasterGrid grid;
  ASSERT_TRUE(ReadDsmGrid(dsm.string(), &grid));
  // Repeats the way from local coordinates to UTM for the points in memory, so that the expected
  // bounds do not come from the raster itself.
  std::vector<Eigen::Vector3d> enu;
  for (const PlyPoint& p : files_->cloud.points) enu.emplace_back(p.x, p.y, p.z);
  const GPSTransform gps(GPSTransform::WGS84);
  const auto utm = gps.EllipsoidToUTM(
      gps.ENUToEllipsoid(enu, kSurveyOrigin.x(), kSurveyOrigin.y(), kSurveyOrigin.z()), true);
  double min_e = 1e300, min_n = 1e300, max_e = -1e300, max_n = -1e300;
  for (const Eigen::Vector3d& p : utm.first) {
    min_e = std::min(min_e, p.x()), max_e = std::max(max_e, p.x());
    min_n = std::min(min_n, p.y()), max_n = std::max(max_n, p.y());
  }
  EXPECT_NEAR(grid.west, min_e - 0.2, 1e-6);
  EXPECT_NEAR(grid.south, min_n - 0.2, 1e-6);
  // Uses the western edge read from the file, so a small rounding there goes into both sides. The
  // margin of 0.2 m is two cells of 0.1 m.
  EXPECT_EQ(grid.width, static_cast<int>(std::ceil((max_e + 0.2 - grid.west) / 0.1)));
  EXPECT_EQ(grid.height, static_cast<int>(std::ceil((max_n + 0.2 - grid.south) / 0.1)));

  // The terrain: near the true ground in the open and under the boxes.
  RasterGrid dtm_grid;
  ASSERT_TRUE(ReadDsmGrid(out.Path("dsm_dtm.tiff").string(), &dtm_grid));
  const Raster dtm = ReadRaster(out.Path("dsm_dtm.tiff").string());
  const std::vector<Eigen::Vector3d> nodes = PixelCentresEnu(dtm_grid);
  int open = 0, under = 0;
  for (int r = 0; r < dtm_grid.height; ++r) {
    for (int c = 0; c < dtm_grid.width; ++c) {
      const Eigen::Vector3d& p = nodes[static_cast<size_t>(r) * dtm_grid.width + c];
      if (std::abs(p.x()) > 14 || std::abs(p.y()) > 14) continue;
      // A missing terrain height makes the error NaN, which fails the checks below, so the terrain
      // must have no voids within this square.
      const double error = dtm.At(c, r) - (kSurveyOrigin.z() + survey_->GroundHeight(p.x(), p.y()));
      if (survey_->BoxAt(p.x(), p.y()) != nullptr) {
        EXPECT_LE(std::abs(error), 0.5) << "under a box at " << p.transpose();
        ++under;
      } else if (DistanceToOutline(p.x(), p.y()) > 1.5) {
        EXPECT_LE(std::abs(error), 0.3) << "in the open at " << p.transpose();
        ++open;
      }
    }
  }
  EXPECT_GT(open, 400);
  EXPECT_GT(under, 50);

  // Both colour renderings on the scale of the surface model's heights.
  const Raster heights = ReadRaster(dsm.string());
  // Floats are symmetric about zero, so the negated maximum is the lowest finite value and any
  // height replaces it.
  float min_height = std::numeric_limits<float>::max(), max_height = -min_height;
  for (const float h : heights.values) {
    if (!std::isnan(h)) min_height = std::min(min_height, h), max_height = std::max(max_height, h);
  }
  ASSERT_LT(min_height, max_height);
  // Both renderings are checked with the range of the surface model, so that equal heights get
  // equal colours in the two pictures. Passing the terrain's own range would fail the second call.
  const auto expect_colours = [&](const Raster& source, const std::string& colored_path) {
    const Raster colored = ReadRaster(colored_path);
    ASSERT_EQ(colored.channels, 3);
    ASSERT_EQ(colored.width, source.width);
    // ColorizeHeightTile works on whole tiles, so one cell at a time is put into the first
    // position and only the first three output bytes are read.
    std::vector<float> tile(kDsmTileCells, kNaN);
    int mismatches = 0;
    for (int r = 0; r < source.height; r += 3) {
      for (int c = 0; c < source.width; c += 3) {
        tile[0] = source.At(c, r);
        std::vector<uint8_t> rgb;
        ColorizeHeightTile(tile, min_height, max_height - min_height, &rgb);
        for (int ch = 0; ch < 3; ++ch) {
          // Undoes the scaling to 0 to 1 done on reading and rounds before comparing, as 8-bit
          // values do not come back exactly as floats.
          mismatches += std::lround(colored.At(c, r, ch) * 255) != rgb[ch];
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << colored_path;
  };
  expect_colours(heights, out.Path("dsm_colored.tiff").string());
  expect_colours(dtm, out.Path("dsm_dtm_colored.tiff").string());
}

// A flat patch of `n` x `n` points 0.25 m apart with a 2 m high block.
void WriteSmallCloud(const fs::path& path, int n, double x0 = 0) {
  std::vector<PlyPoint> points;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      PlyPoint p;
      p.x = static_cast<float>(x0 + 0.25 * i);
      p.y = static_cast<float>(0.25 * j);
      // The divisions are whole numbers: for n = 20 the block covers the indices 7, 8 and 9 each
      // way, and for n = 800 the indices 267 to 399.
      p.z = i > n / 3 && i < n / 2 && j > n / 3 && j < n / 2 ? 2.0f : 0.0f;
      points.push_back(p);
    }
  }
  WritePlyPoints(path, points, false);
}

// A southern origin, and options beyond their ranges taken at the bounds.
TEST(GenerateDsmTest, SouthernOriginGivesItsUtmCode) {
  if (!HaveGdal()) GTEST_SKIP() << "gdal-bin not installed";
  testutil::ScratchDir dir;
  WriteSmallCloud(dir.Path("cloud.ply"), 20);
  // A quantile of 0.3, a slope of 90 degrees and 100 neighbours lie outside their ranges. The run
  // must go on with the nearest bound, and the log shows the first two as 0.5 and 89. Longitude
  // 18.4 lies between 18 and 24 degrees, which is zone 34.
  const RunResult run = RunQuendar({"generate_dsm", "--dense_ply_path",
                                    dir.Path("cloud.ply").string(), "--output_path",
                                    dir.Path("dsm.tif").string(), "--origin_lat", "-33.9",
                                    "--origin_lon", "18.4", "--origin_alt", "10",
                                    "--cluster_quantile", "0.3", "--occlusion_max_slope_deg",
                                    "90", "--k_neighbors", "100"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("UTM zone: 34S"));
  EXPECT_THAT(run.err, HasSubstr("Cluster quantile: 0.5 / 0.5"));
  EXPECT_THAT(run.err, HasSubstr("max slope = 89°"));
  EXPECT_THAT(CommandOutput("gdalsrsinfo -o epsg '" + dir.Path("dsm.prj").string() + "' 2>&1"),
              HasSubstr("EPSG:32734"));
}

// Every refused run leaves an earlier run's products byte for byte and no
// temporary file behind.
TEST_F(GenerateDsmSurveyTest, BadInputChangesNothing) {
  testutil::ScratchDir out;
  const fs::path dsm = out.Path("dsm.tiff");
  // Maps each file name to its full contents, so that added, removed and changed files all show up
  // as a difference.
  const auto products = [&out] {
    std::map<std::string, std::string> files;
    for (const std::string& name : exe_test::ListDir(out.path())) {
      files[name] = testutil::ReadFile(out.Path(name));
    }
    return files;
  };
  // Creates the earlier products with both optional outputs switched on, so that every kind of
  // file is there to be damaged.
  ASSERT_EQ(RunQuendar(Args(dsm, {"--generate_dtm", "1", "--colored_height_map", "1"})).status, 0);
  const std::map<std::string, std::string> before = products();
  ASSERT_EQ(before.size(), 13u);

  testutil::ScratchDir inputs;
  WritePlyPoints(inputs.Path("empty.ply"), {}, false);
  // The origin 38 m west of the 6° meridian, the points up to 200 m east.
  WriteSmallCloud(inputs.Path("straddling.ply"), 800);
  const std::string vis = testutil::ReadFile(files_->dense_ply.string() + ".vis");
  VisFile mismatch;
  mismatch.U64(5);
  testutil::WriteFile(inputs.Path("mismatch.vis"), mismatch.bytes);
  // Cutting the real file in half leaves the point count intact, so the run gets past the header
  // and fails among the records.
  testutil::WriteFile(inputs.Path("truncated.vis"), vis.substr(0, vis.size() / 2));
  std::string out_of_range = vis;
  const uint32_t bad_index = 999;
  // Byte 12 follows the point count of 8 bytes and the first view count of 4, so this overwrites
  // the first image index of point 0.
  std::memcpy(&out_of_range[12], &bad_index, 4);
  testutil::WriteFile(inputs.Path("out_of_range.vis"), out_of_range);
  // A temporary name that cannot be created, once the terrain is written.
  fs::create_symlink(out.Path("no_such_folder/x.tiff"), out.Path("dsm.tmp.tiff"));

  const std::string sparse = files_->sparse.string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const auto with_output = [](std::vector<std::string> args, const fs::path& output) {
    // Stops one short of the end, because the value to replace follows the option's name.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--output_path") args[i + 1] = output.string();
    }
    return args;
  };
  const auto with_cloud = [](std::vector<std::string> args, const fs::path& cloud) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--dense_ply_path") args[i + 1] = cloud.string();
    }
    return args;
  };
  std::vector<std::string> straddling = with_cloud(Args(dsm), inputs.Path("straddling.ply"));
  // Longitude 5.9995 is in zone 31, which ends at 6 degrees. Of the 200 m covered by the points
  // only the first 38 m lie west of that meridian, so about four fifths of them fall in zone 32
  // and the origin is in the minority.
  straddling[6] = "47.0";
  straddling[8] = "5.9995";
  const std::vector<Case> cases = {
      {"empty cloud", with_cloud(Args(dsm), inputs.Path("empty.ply")), "Empty point cloud"},
      {"missing visibility file",
       Args(dsm, {"--reconstruction_path", sparse, "--visibility_path",
                  inputs.Path("none.vis").string()}),
       "Cannot open visibility file: "},
      {"visibility count mismatch",
       Args(dsm, {"--reconstruction_path", sparse, "--visibility_path",
                  inputs.Path("mismatch.vis").string()}),
       "Visibility file point count 5 does not match PLY point count "},
      {"visibility index out of range",
       Args(dsm, {"--reconstruction_path", sparse, "--visibility_path",
                  inputs.Path("out_of_range.vis").string()}),
       "Visibility image index 999 out of range (reconstruction has 12 registered images)"},
      {"visibility file truncated",
       Args(dsm, {"--reconstruction_path", sparse, "--visibility_path",
                  inputs.Path("truncated.vis").string()}),
       " is truncated at point "},
      {"no point seen from above often enough",
       Args(dsm, {"--reconstruction_path", sparse, "--min_nadir_views", "100"}),
       "Visibility filter removed all points; try relaxing max_nadir_deg or min_nadir_views."},
      {"refine_edges without reconstruction_path", Args(dsm, {"--refine_edges", "1"}),
       "refine_edges needs reconstruction_path: the edge snapping projects into the source "
       "images."},
      {"origin in the minority zone", straddling,
       "Point cloud projected into UTM zone 32 but the ENU origin is in zone 31. The site "
       "straddles a zone boundary"},
      {"grid too large", Args(dsm, {"--ground_sampling_distance", "1e-5"}),
       "cells at 1e-05 m needs about "},
      {"output folder missing", with_output(Args(dsm), out.Path("missing/dsm.tiff")),
       "Failed to create output TIFF: "},
      {"temporary raster not creatable", Args(dsm, {"--generate_dtm", "1"}),
       "Failed to create output TIFF: " + dsm.string()},
      {"unparsable option", Args(dsm, {"--k_neighbors", "many"}), "Failed to parse options"},
  };
  // All cases share one output folder and are compared with the same snapshot, so damage done by
  // one case also shows in those after it.
  for (const Case& c : cases) {
    const RunResult run = RunQuendar(c.args);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.name;
    std::map<std::string, std::string> after = products();
    // The link is the test's own and is not part of the snapshot; any other temporary file left
    // behind makes the maps differ.
    after.erase("dsm.tmp.tiff");
    // Compares inside EXPECT_TRUE, which keeps the contents of whole rasters out of the failure
    // message. The sizes below then tell whether files were added or lost.
    EXPECT_TRUE(after == before) << c.name;
    EXPECT_EQ(after.size(), before.size()) << c.name;
  }
}

}  // namespace
}  // namespace sfmkit
