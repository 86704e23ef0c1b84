#include "sfmkit/mvs/dsm_terrain.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/testing/ground_survey.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testing::HasSubstr;
using testutil::ThrownMessage;

constexpr ClothNodeClass kGround = ClothNodeClass::kGround;
constexpr ClothNodeClass kObject = ClothNodeClass::kObject;
constexpr ClothNodeClass kHidden = ClothNodeClass::kHiddenGround;
constexpr ClothNodeClass kOther = ClothNodeClass::kOtherVoid;
constexpr ClothNodeClass kOutside = ClothNodeClass::kOutside;

ClothGrid Grid(int width, int height, double res = 1.0, double origin_x = 0,
               double origin_y = 0) {
  ClothGrid grid;
  grid.origin_x = origin_x;
  grid.origin_y = origin_y;
  grid.res = res;
  grid.width = width;
  grid.height = height;
  return grid;
}

// One point on every node of the lattice at the given height.
std::vector<Eigen::Vector3d> PointsOnNodes(const ClothGrid& grid, double z) {
  std::vector<Eigen::Vector3d> points;
  for (int j = 0; j < grid.height; ++j) {
    for (int i = 0; i < grid.width; ++i) {
      points.emplace_back(grid.origin_x + i * grid.res, grid.origin_y + j * grid.res, z);
    }
  }
  return points;
}

TEST(ClothGridTest, LatticeOverARectangle) {
  const ClothGrid grid = MakeClothGrid(10, 20, 5.5, 3.0, 1.0);
  EXPECT_EQ(grid.origin_x, 8.0);
  EXPECT_EQ(grid.origin_y, 18.0);
  EXPECT_EQ(grid.res, 1.0);
  EXPECT_EQ(grid.width, 9);
  EXPECT_EQ(grid.height, 7);
  EXPECT_EQ(grid.NumParticles(), 63u);
  EXPECT_EQ(grid.MemoryEstimateBytes(), 63u * 24);

  // A single point: two nodes on each side of it.
  const ClothGrid single = MakeClothGrid(-3, 4, 0, 0, 0.5);
  EXPECT_EQ(single.width, 4);
  EXPECT_EQ(single.height, 4);
  EXPECT_EQ(single.origin_x, -4.0);
  EXPECT_EQ(single.origin_y, 3.0);

  EXPECT_THAT(ThrownMessage([] { MakeClothGrid(0, 0, 1, 1, 0.0); }), HasSubstr("res > 0.0"));
  // Counts that would not fit 32 bits are refused rather than wrapped.
  EXPECT_THAT(ThrownMessage([] { MakeClothGrid(0, 0, 1e6, 1, 1e-6); }),
              HasSubstr("raise the cloth resolution"));
}

TEST(ClothGroundFilterTest, OptionChecksInOrder) {
  struct Case {
    void (*change)(ClothGroundFilterOptions*);
    std::string message;  // Empty: accepted.
  };
  const std::vector<Case> cases = {
      {[](ClothGroundFilterOptions*) {}, ""},
      {[](ClothGroundFilterOptions* o) { o->cloth_resolution = 0; },
       "Check failed: cloth_resolution > 0.0 (0 vs. 0)"},
      {[](ClothGroundFilterOptions* o) { o->rigidness = 0; }, "Check failed: rigidness >= 1 (0 vs. 1)"},
      {[](ClothGroundFilterOptions* o) { o->rigidness = 4; }, "Check failed: rigidness <= 3 (4 vs. 3)"},
      {[](ClothGroundFilterOptions* o) { o->rigidness = 3; }, ""},
      {[](ClothGroundFilterOptions* o) { o->time_step = 0; }, "Check failed: time_step > 0.0"},
      {[](ClothGroundFilterOptions* o) { o->class_threshold = 0; },
       "Check failed: class_threshold > 0.0"},
      {[](ClothGroundFilterOptions* o) { o->max_iterations = 0; },
       "Check failed: max_iterations >= 1 (0 vs. 1)"},
      {[](ClothGroundFilterOptions* o) { o->void_fill_max_width = -1; },
       "Check failed: void_fill_max_width >= 0.0 (-1 vs. 0)"},
      {[](ClothGroundFilterOptions* o) { o->void_fill_max_width = 0; }, ""},
      // Several faults: the first field in order is named.
      {[](ClothGroundFilterOptions* o) {
         o->max_iterations = 0;
         o->rigidness = 9;
         o->cloth_resolution = -1;
       },
       "cloth_resolution > 0.0"},
      {[](ClothGroundFilterOptions* o) {
         o->void_fill_max_width = -1;
         o->time_step = -1;
       },
       "time_step > 0.0"},
  };
  const std::vector<Eigen::Vector3d> points = {Eigen::Vector3d(1, 1, 0)};
  for (size_t k = 0; k < cases.size(); ++k) {
    ClothGroundFilterOptions options;
    cases[k].change(&options);
    SCOPED_TRACE(k);
    if (cases[k].message.empty()) {
      EXPECT_EQ(ThrownMessage([&] { options.Check(); }), "(nothing thrown)");
    } else {
      EXPECT_THAT(ThrownMessage([&] { options.Check(); }), HasSubstr(cases[k].message));
      // The filter refuses the same options before any work.
      EXPECT_THAT(ThrownMessage([&] {
                    ClothGroundFilter(points, Grid(4, 4), options, 1, {});
                  }),
                  HasSubstr(cases[k].message));
    }
  }
}

TEST(ClothGroundFilterTest, RefusesEmptyInputAndHugeLattices) {
  const ClothGroundFilterOptions options;
  const std::vector<Eigen::Vector3d> one = {Eigen::Vector3d(1, 1, 0)};
  struct Case {
    std::vector<Eigen::Vector3d> points;
    ClothGrid grid;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, Grid(4, 4), "Check failed: !points.empty() "},
      {one, Grid(0, 4), "Check failed: grid.width > 0 (0 vs. 0)"},
      {one, Grid(4, -1), "Check failed: grid.height > 0 (-1 vs. 0)"},
      {one, Grid(50000, 50000),
       "Check failed: grid.NumParticles() < "
       "static_cast<size_t>(std::numeric_limits<int32_t>::max()) (2500000000 vs. 2147483647) "
       "A cloth of 50000 x 50000 particles is beyond the 32-bit component labels; raise the "
       "cloth resolution"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ThrownMessage([&] { ClothGroundFilter(c.points, c.grid, options, 1, {}); }),
                HasSubstr(c.message));
  }
  // The step functions check their arrays against the lattice.
  const ClothGrid grid = Grid(3, 3);
  const std::vector<float> short_array(8, 0.0f);
  EXPECT_THAT(ThrownMessage([&] { FillClothVoids(short_array, grid); }),
              HasSubstr("raw.size() == num_particles"));
  EXPECT_THAT(ThrownMessage([&] { SimulateCloth(short_array, grid, options, 0.05f, 1, {}); }),
              HasSubstr("hv.size() == num_particles"));
  ClothSimState state;
  EXPECT_THAT(ThrownMessage([&] { SmoothSteepSlopes(short_array, grid, &state); }),
              HasSubstr("hv.size() == num_particles"));
  const std::vector<float> full(9, 0.0f);
  EXPECT_THAT(ThrownMessage([&] { ClassifyClothNodes(short_array, full, grid, options); }),
              HasSubstr("raw.size() == num_particles"));
  EXPECT_THAT(ThrownMessage([&] { ClassifyClothNodes(full, short_array, grid, options); }),
              HasSubstr("y.size() == num_particles"));
}

TEST(ClothGroundFilterTest, NodesTakeTheirNearestPoint) {
  const ClothGrid grid = Grid(4, 3);
  // Node (1, 1): two points 0.25 away on either side; the first listed wins
  // whichever side it is on. Node (3, 2) holds a point beyond the lattice.
  for (const bool swap : {false, true}) {
    std::vector<Eigen::Vector3d> points = {Eigen::Vector3d(1.25, 1, 7), Eigen::Vector3d(0.75, 1, 5),
                                           Eigen::Vector3d(1.1, 1.3, 1),  // 0.1 + 0.09 away
                                           Eigen::Vector3d(9, 9, 2)};
    if (swap) std::swap(points[0], points[1]);
    const std::vector<float> raw = RasterizeInvertedCloud(points, grid, 1.0, 2);
    ASSERT_EQ(raw.size(), 12u);
    EXPECT_EQ(raw[1 * 4 + 1], swap ? -4.0f : -6.0f);
    EXPECT_EQ(raw[2 * 4 + 3], -1.0f);
    EXPECT_TRUE(IsEmptyClothHeight(raw[0]));
    EXPECT_EQ(raw[0], kEmptyClothHeight);
    int empty = 0;
    for (const float value : raw) empty += IsEmptyClothHeight(value);
    EXPECT_EQ(empty, 10);
  }
}

TEST(ClothGroundFilterTest, VoidFillingOrder) {
  const float E = kEmptyClothHeight;
  // 5 x 4 lattice, rows listed south (row 0) first.
  const ClothGrid grid = Grid(5, 4);
  const std::vector<float> raw = {
      E, 1, E, 2, E,  //
      E, E, E, E, E,  //
      E, E, E, E, E,  //
      E, E, E, E, 3,  //
  };
  // Rows 0 and 3: the nearest point to the east, else to the west. Columns
  // 1, 3 and 4: the nearest point to the south, else to the north (column 4
  // has no point south of rows 1 and 2; the 2 filled into row 0 is not a
  // point). Columns 0 and 2 of rows 1 and 2 lie in a row and a column
  // without points: the flood gives each the first filled node among its 16
  // neighbours in table order, (0, 1) and (2, 1) from (1, 0) in the first
  // wave, (0, 2) from (0, 1) and (2, 2) from (1, 1) in the second.
  const std::vector<float> expected = {
      1, 1, 2, 2, 2,  //
      1, 1, 1, 2, 3,  //
      1, 1, 1, 2, 3,  //
      3, 3, 3, 3, 3,  //
  };
  EXPECT_EQ(FillClothVoids(raw, grid), expected);

  // A 7 x 7 lattice with points at two opposite corners: rows 0 and 6 and
  // columns 0 and 6 fill along their lines; the 5 x 5 interior is flooded.
  const ClothGrid wide = Grid(7, 7);
  std::vector<float> corners(49, E);
  corners[0] = 1;
  corners[6 * 7 + 6] = 9;
  const std::vector<float> hv = FillClothVoids(corners, wide);
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(hv[k], 1.0f);               // row 0
    EXPECT_EQ(hv[6 * 7 + k], 9.0f);       // row 6
    EXPECT_EQ(hv[k * 7], k < 6 ? 1.0f : 9.0f);      // column 0
    EXPECT_EQ(hv[k * 7 + 6], k > 0 ? 9.0f : 1.0f);  // column 6
  }
  // (3, 3) is reached in the second wave through (2, 2), set from (0, 0);
  // (4, 4) in the first wave from (6, 6), its only filled neighbour then.
  EXPECT_EQ(hv[3 * 7 + 3], 1.0f);
  EXPECT_EQ(hv[4 * 7 + 4], 9.0f);
  for (const float value : hv) EXPECT_FALSE(IsEmptyClothHeight(value));
}

TEST(ClothGroundFilterTest, FlatCloudGivesFlatGround) {
  const ClothGrid grid = MakeClothGrid(0, 0, 20, 15, 1.0);
  // Points on the inner nodes only: the border ring stays without data.
  std::vector<Eigen::Vector3d> points;
  for (int j = 2; j <= 17; ++j) {
    for (int i = 2; i <= 22; ++i) points.emplace_back(i - 2.0 + 0.1, j - 2.0 - 0.1, 42.5);
  }
  std::vector<int64_t> counts;
  const ClothGroundResult result =
      ClothGroundFilter(points, grid, ClothGroundFilterOptions(), 3,
                        [&](int64_t count) { counts.push_back(count); });
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(result.iterations, 2);
  // Progress: rasterised, filled, each step, then the fixed tail.
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 4, 502, 503, 504}));
  ASSERT_EQ(result.heights.size(), grid.NumParticles());
  for (const float height : result.heights) EXPECT_EQ(height, 42.5f);
  for (int j = 0; j < grid.height; ++j) {
    for (int i = 0; i < grid.width; ++i) {
      const bool holds_point = i >= 2 && i <= 22 && j >= 2 && j <= 17;
      EXPECT_EQ(result.classes[j * grid.width + i], holds_point ? kGround : kOutside)
          << i << ", " << j;
    }
  }
  EXPECT_EQ(result.HeightAt(5.3, 7.7), 42.5f);
}

TEST(ClothGroundFilterTest, OneStepDoesNotSettle) {
  const ClothGrid grid = MakeClothGrid(0, 0, 10, 10, 1.0);
  ClothGroundFilterOptions options;
  options.max_iterations = 1;
  std::vector<int64_t> counts;
  const ClothGroundResult result = ClothGroundFilter(
      PointsOnNodes(grid, 3.0), grid, options, 2, [&](int64_t count) { counts.push_back(count); });
  // After one step the cloth is still 0.0143 above the ground and moved 0.0357.
  EXPECT_EQ(result.iterations, 1);
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 3, 4, 5}));
  EXPECT_EQ(options.NumProgressSteps(), 5);
  // Not settled: the cloth hangs a little above the ground everywhere, yet
  // within the class threshold.
  for (const float height : result.heights) EXPECT_NEAR(height, 3.0 - 0.0143, 1e-3);
  for (const ClothNodeClass c : result.classes) EXPECT_EQ(c, kGround);
}

// A flat field of points (inverted height 0) with a 3 x 3 hole whose
// south-west node is (gi, gj); the cloth lies on the ground.
struct GapField {
  ClothGrid grid;
  std::vector<float> raw;
  std::vector<float> cloth;
  GapField(int width, int height, int gi, int gj) : grid(Grid(width, height, 0.5)) {
    raw.assign(grid.NumParticles(), 0.0f);
    cloth.assign(grid.NumParticles(), 0.0f);
    for (int j = gj; j < gj + 3; ++j) {
      for (int i = gi; i < gi + 3; ++i) raw[j * width + i] = kEmptyClothHeight;
    }
  }
  // Turns `count` of the 16 rim nodes into objects (their point 5 m off the
  // cloth), walking the rim from its south-west corner.
  void MakeRimObjects(int gi, int gj, int count) {
    std::vector<size_t> rim;
    for (int j = gj - 1; j <= gj + 3; ++j) {
      for (int i = gi - 1; i <= gi + 3; ++i) {
        const bool inner = i >= gi && i < gi + 3 && j >= gj && j < gj + 3;
        if (!inner) rim.push_back(j * grid.width + i);
      }
    }
    for (int k = 0; k < count; ++k) raw[rim[k]] = -5.0f;
  }
  ClothNodeClass GapClass(double max_width, int gi, int gj) const {
    ClothGroundFilterOptions options;
    options.void_fill_max_width = max_width;
    return ClassifyClothNodes(raw, cloth, grid, options)[(gj + 1) * grid.width + gi + 1];
  }
};

TEST(ClothGroundFilterTest, GapClasses) {
  // The 3 x 3 gap: deepest chamfer distance 6, width estimate
  // (12 / 3 - 1) x 0.5 = 1.5 m.
  struct Case {
    int gi, gj;          // gap corner in a 9 x 9 lattice
    int rim_objects;     // of the 16 rim nodes
    double max_width;
    ClothNodeClass expected;
  };
  const std::vector<Case> cases = {
      {3, 3, 0, 1.5, kHidden},  {3, 3, 0, 10.0, kHidden}, {3, 3, 0, 1.49, kOther},
      {3, 3, 0, 0.0, kOther},   {0, 3, 0, 10.0, kOutside}, {6, 6, 0, 10.0, kOutside},
      {3, 3, 4, 10.0, kHidden},  // 12 of 16 ground: three quarters is enough
      {3, 3, 5, 10.0, kOther},   // 11 of 16 is not
  };
  for (const Case& c : cases) {
    GapField field(9, 9, c.gi, c.gj);
    field.MakeRimObjects(c.gi, c.gj, c.rim_objects);
    EXPECT_EQ(field.GapClass(c.max_width, c.gi, c.gj), c.expected)
        << c.gi << ", " << c.gj << " objects " << c.rim_objects << " width " << c.max_width;
  }
  // All nodes of one gap share its class; nodes with points get 0 or 1 by
  // their distance to the cloth (strictly below the threshold is ground).
  GapField field(9, 9, 3, 3);
  field.raw[0] = -0.5f;
  field.raw[1] = -0.49f;
  const std::vector<ClothNodeClass> classes =
      ClassifyClothNodes(field.raw, field.cloth, field.grid, ClothGroundFilterOptions());
  EXPECT_EQ(classes[0], kObject);
  EXPECT_EQ(classes[1], kGround);
  for (int j = 3; j < 6; ++j) {
    for (int i = 3; i < 6; ++i) EXPECT_EQ(classes[j * 9 + i], kHidden);
  }
}

TEST(ClothGroundFilterTest, HeightAtInterpolatesAndClamps) {
  ClothGroundResult result;
  result.grid = Grid(3, 2, 2.0, 10, 20);
  // Row 0 (south): 0 1 2; row 1: 10 11 12.
  result.heights = {0, 1, 2, 10, 11, 12};
  struct Case {
    double x, y;
    float expected;
  };
  const std::vector<Case> cases = {
      {10, 20, 0},    {14, 22, 12},  {11, 21, 5.5},  {13, 20, 1.5},
      {-1e6, -1e6, 0}, {1e6, -1e6, 2}, {1e6, 1e6, 12}, {-1e6, 1e6, 10},
      {12, 1e6, 11},  {1e6, 21, 7},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(result.HeightAt(c.x, c.y), c.expected) << c.x << ", " << c.y;
  }
  // A lattice one node wide interpolates along its column only.
  ClothGroundResult column;
  column.grid = Grid(1, 3, 1.0);
  column.heights = {1, 3, 7};
  EXPECT_FLOAT_EQ(column.HeightAt(0, 0.5), 2.0f);
  EXPECT_FLOAT_EQ(column.HeightAt(5, 1.25), 4.0f);
  EXPECT_FLOAT_EQ(column.HeightAt(-5, 9), 7.0f);
}

// A non-finite coordinate has no node: such a point takes no part in the
// cloth, a position with one has no height, and a cloud or a rectangle
// without a finite point is refused rather than cast to a node index.
TEST(ClothGroundFilterTest, NonFiniteCoordinatesHaveNoNode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ClothGroundResult result;
  result.grid = Grid(2, 2);
  result.heights = {1, 2, 3, 4};
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{
           {nan, 0}, {0, nan}, {inf, 0}, {0, -inf}, {nan, nan}}) {
    EXPECT_TRUE(std::isnan(result.HeightAt(x, y))) << x << ", " << y;
  }

  EXPECT_THAT(ThrownMessage([&] { MakeClothGrid(inf, inf, -inf, -inf, 1.0); }),
              HasSubstr("A cloth lattice needs a finite extent"));

  const ClothGrid grid = Grid(5, 5);
  std::vector<Eigen::Vector3d> points = PointsOnNodes(grid, 10);
  const ClothGroundResult clean = ClothGroundFilter(points, grid, {}, 1, {});
  // NaN and infinite points at the start (where the lowest height was taken
  // from) and in between change nothing.
  points.insert(points.begin(), Eigen::Vector3d(nan, 1, -100));
  points.emplace_back(1, 1, nan);
  points.emplace_back(inf, 2, 50);
  const ClothGroundResult guarded = ClothGroundFilter(points, grid, {}, 1, {});
  EXPECT_EQ(guarded.heights, clean.heights);
  EXPECT_EQ(guarded.classes, clean.classes);

  const std::vector<Eigen::Vector3d> none = {{nan, 0, 0}, {0, 0, inf}};
  EXPECT_THAT(ThrownMessage([&] { ClothGroundFilter(none, grid, {}, 1, {}); }),
              HasSubstr("The cloud has no point with finite coordinates"));
}

// Terrain errors of a run on the survey at its lattice nodes.
struct SurveyErrors {
  double open = 0;         // largest error away from boxes and trees
  double under_boxes = 0;  // largest error under a box's footprint
  int roof_nodes = 0;
  int roof_objects = 0;
};

SurveyErrors MeasureSurvey(const GroundSurvey& survey, const ClothGroundResult& result) {
  SurveyErrors errors;
  const ClothGrid& grid = result.grid;
  for (int j = 0; j < grid.height; ++j) {
    for (int i = 0; i < grid.width; ++i) {
      const double x = grid.origin_x + i * grid.res;
      const double y = grid.origin_y + j * grid.res;
      if (x < 0 || y < 0 || x > survey.size_x || y > survey.size_y) continue;
      const double error =
          std::abs(result.heights[j * grid.width + i] - GroundSurvey::GroundHeight(x, y));
      bool near_tree = false;
      for (const Eigen::Vector4d& tree : survey.trees) {
        near_tree = near_tree || std::hypot(x - tree[0], y - tree[1]) < tree[2] + 2;
      }
      bool near_box = false;
      for (const SurveyBox& box : survey.boxes) {
        near_box = near_box || (x > box.x0 - 2 && x < box.x0 + box.size_x + 2 &&
                                y > box.y0 - 2 && y < box.y0 + box.size_y + 2);
      }
      if (const SurveyBox* box = survey.BoxAt(x, y)) {
        errors.under_boxes = std::max(errors.under_boxes, error);
        // Nodes well inside the roof.
        if (x > box->x0 + 1 && x < box->x0 + box->size_x - 1 && y > box->y0 + 1 &&
            y < box->y0 + box->size_y - 1) {
          ++errors.roof_nodes;
          errors.roof_objects += result.classes[j * grid.width + i] == kObject;
        }
      } else if (!near_tree && !near_box) {
        errors.open = std::max(errors.open, error);
      }
    }
  }
  return errors;
}

TEST(ClothGroundFilterTest, SurveyTerrainFollowsTheGround) {
  const GroundSurvey survey = MakeGroundSurvey(0.5);
  const ClothGrid grid = MakeClothGrid(0, 0, survey.size_x, survey.size_y, 1.0);
  const ClothGroundResult result =
      ClothGroundFilter(survey.points, grid, ClothGroundFilterOptions(), 4, {});
  const SurveyErrors errors = MeasureSurvey(survey, result);
  EXPECT_LT(errors.open, 0.2);
  EXPECT_LT(errors.under_boxes, 0.5);
  EXPECT_GT(errors.roof_nodes, 100);
  EXPECT_EQ(errors.roof_objects, errors.roof_nodes);
}

TEST(ClothGroundFilterTest, SameResultWithAnyThreadCount) {
  // Two blocks side by side under a 0.25 m lattice: 644 x 244 nodes, enough
  // for eight simulation threads; the 0.5 m point spacing leaves nodes
  // without points, so the void filling and the gap classes take part too.
  const GroundSurvey survey = MakeGroundSurvey(0.5, 0.02, 2, 1);
  const ClothGrid grid = MakeClothGrid(0, 0, survey.size_x, survey.size_y, 0.25);
  ASSERT_GE(grid.NumParticles(), 8u * 16384);
  const ClothGroundResult one =
      ClothGroundFilter(survey.points, grid, ClothGroundFilterOptions(), 1, {});
  for (const int threads : {2, 8}) {
    const ClothGroundResult many =
        ClothGroundFilter(survey.points, grid, ClothGroundFilterOptions(), threads, {});
    EXPECT_EQ(many.iterations, one.iterations);
    ASSERT_EQ(many.heights.size(), one.heights.size());
    EXPECT_EQ(std::memcmp(many.heights.data(), one.heights.data(),
                          one.heights.size() * sizeof(float)),
              0)
        << threads;
    EXPECT_EQ(many.classes, one.classes) << threads;
  }
}

}  // namespace
}  // namespace sfmkit
