/*
 * Exercises thinning, restoring and error summaries on small synthetic models whose results can be
 * worked out by hand. The choice tests place points in known grid cells, run Apply with a small
 * option set and compare the surviving ids or counts. The restore tests compare the model with a
 * copy or with saved_points taken before Restore. The summary tests feed plain number lists, or a
 * scene with an unposed image, to the statistics functions.
 */
#include "sfmkit/hsfm/root/reduced_ba.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/hsfm/root/test_scene.h"
#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Leaves the other options at their defaults, so tracks are capped at length 10 in these tests.
HsfmRootOptions Budget(int per_image, int grid_size = 8) {
  HsfmRootOptions options;
  options.reduced_obs_per_image = per_image;
  options.reduced_grid_size = grid_size;
  return options;
}

// The centre of cell `cell` of the 8 x 8 grid of the 800 x 800 image.
Eigen::Vector2d CellCentre(int cell, double jitter = 0) {
  // Cell 13 is column 5 of row 1 and gives (550, 150) before the jitter.
  return Eigen::Vector2d(100 * (cell % 8) + 50 + jitter, 100 * (cell / 8) + 50 + jitter);
}

TEST(ReducedBundleAdjustment, BudgetsAndCells) {
  struct Case {
    const char* name;
    std::vector<int> cells;     // the cell of each point of image 1, in id order
    bool seam;                  // image 1 is a seam image
    std::vector<int> expected;  // kept points per cell
  };
  // All 200 points compete in one cell, so each pass yields one pick and the budget of 160 needs
  // 160 passes.
  std::vector<int> one_cell(200, 5);
  std::vector<int> spread;
  // Three points per cell make 192 candidates for 160 picks: two full passes take 128, and the
  // remaining 32 go to cells 0 to 31.
  for (int k = 0; k < 3; ++k) {
    for (int cell = 0; cell < 64; ++cell) spread.push_back(cell);
  }
  std::vector<int> seam_cells;
  // 700 points fill cells 0 to 59 with 11 and cells 60 to 63 with 10, so the ten passes of a seam
  // image find a point in every cell.
  for (int i = 0; i < 700; ++i) seam_cells.push_back(i % 64);
  std::vector<int> spread_expected(64, 2);
  std::fill(spread_expected.begin(), spread_expected.begin() + 32, 3);
  std::vector<int> one_cell_expected(64, 0);
  one_cell_expected[5] = 160;
  // 100 points stay below the budget of 160, so the crowded cell loses nothing.
  std::vector<int> within(64, 0);
  within[0] = 100;
  std::vector<int> seam_expected(64, 10);  // 640 picks, 10 passes over 64 cells
  const std::vector<Case> cases = {
      {"one cell", one_cell, false, one_cell_expected},
      {"64 cells", spread, false, spread_expected},
      {"within budget", std::vector<int>(100, 0), false, within},
      {"seam image", seam_cells, true, seam_expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PointChoiceScene scene(2, 800);
    std::vector<point3D_t> ids;
    std::map<point3D_t, int> cell_of;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      // The jitter is at most 0.39 pixels, far too little to leave a cell 100 pixels wide.
      const Eigen::Vector2d xy = CellCentre(c.cells[i], 0.01 * (i % 40));
      const point3D_t id = scene.AddPoint(xy.x(), xy.y());
      cell_of[id] = c.cells[i];
    }
    ReducedBundleAdjustment reduced;
    testutil::LogCapture log;
    reduced.Apply(&scene.model, Budget(160), c.seam ? std::unordered_set<image_t>{1}
                                                      : std::unordered_set<image_t>{});
    std::vector<int> kept(64, 0);
    // Survivors are counted in the model itself, which also proves that unpicked points were
    // deleted and not merely left out of kept_point_ids.
    for (const auto& [id, point3D] : scene.model.Points3D()) ++kept[cell_of.at(id)];
    EXPECT_EQ(kept, c.expected);
    const size_t num_kept = scene.model.NumPoints3D();
    EXPECT_EQ(reduced.kept_point_ids.size(), num_kept);
    // Every point here has a track of two observations, hence the factor.
    EXPECT_EQ(reduced.num_kept_observations, 2 * num_kept);
    EXPECT_EQ(reduced.num_total_observations, 2 * c.cells.size());
  }
}

TEST(ReducedBundleAdjustment, CellsOfPointsAtAndBeyondTheEdges) {
  // Grid 2, budget 2: point 1 left of the image and point 2 inside fall into
  // column 0, point 3 at x = width into column 1; one pick per cell.
  for (const bool zero_width : {false, true}) {
    test::PointChoiceScene scene(2, 10);
    // A zero width switches the binning off for both axes, not only for the columns.
    if (zero_width) scene.model.Camera(1).width = 0;
    scene.AddPoint(-5, 10);
    scene.AddPoint(10, 10);
    scene.AddPoint(800, 10);
    ReducedBundleAdjustment reduced;
    // Scaled by 2 / 800, the x values become -0.0125, 0.025 and 2, so the columns are 0, 0 and,
    // after clamping, 1.
    reduced.Apply(&scene.model, Budget(2, 2), {});
    // Without a width everything is in cell 0 and the two smallest ids win.
    EXPECT_THAT(reduced.kept_point_ids,
                UnorderedElementsAreArray(zero_width ? std::vector<point3D_t>{1, 2}
                                                     : std::vector<point3D_t>{1, 3}));
  }
}

TEST(ReducedBundleAdjustment, RanksByCappedTrackLengthThenScoreThenId) {
  // All in one cell. Track lengths 2, 3, 12, 40 and 40 (caps at 10 tie the
  // last three); errors 0, 2, 1, 0.5 and 0.5 px.
  test::PointChoiceScene scene(42, 10);
  const point3D_t p1 = scene.AddPoint(100, 100, 0, 2);
  const point3D_t p2 = scene.AddPoint(100, 100, 2, 3);
  const point3D_t p3 = scene.AddPoint(100, 100, 1, 12);
  const point3D_t p4 = scene.AddPoint(100, 100, 0.5, 40);
  const point3D_t p5 = scene.AddPoint(100, 100, 0.5, 40);
  // The capped lengths are 2, 3, 10, 10 and 10. p4 and p5 beat p3 by error and are ordered by id,
  // while p1 comes last in spite of its zero error because length is compared first.
  const std::vector<std::vector<point3D_t>> expected = {
      {p4}, {p4, p5}, {p4, p5, p3}, {p4, p5, p3, p2}, {p4, p5, p3, p2, p1}};
  for (int budget = 1; budget <= 5; ++budget) {
    // Apply deletes points, so each budget starts from a fresh copy.
    Reconstruction model = scene.model;
    ReducedBundleAdjustment reduced;
    // With a grid of 1 the passes walk down a single ranking, and each larger budget adds the next
    // point.
    reduced.Apply(&model, Budget(budget, 1), {});
    EXPECT_THAT(reduced.kept_point_ids, UnorderedElementsAreArray(expected[budget - 1]))
        << budget;
  }
}

TEST(ReducedBundleAdjustment, RestoreWithoutAdjustmentGivesBackTheModel) {
  AdjustmentSceneOptions options;
  options.num_single_frames = 8;
  options.num_points = 60;
  Reconstruction model = MakeAdjustmentScene(options);
  // Restore recomputes errors, so the reference copy must hold computed ones too.
  model.UpdatePoint3DErrors();
  const Reconstruction before = model;

  ReducedBundleAdjustment reduced;
  reduced.Restore(&model);  // not applied: nothing happens
  reduced.Apply(&model, Budget(5, 2), {});
  // Makes sure something was dropped; otherwise the comparison below would prove nothing.
  EXPECT_LT(model.NumPoints3D(), before.NumPoints3D());
  // The check comes before any change, so the refused call leaves the saved state usable for
  // Restore.
  EXPECT_THROW(reduced.Apply(&model, Budget(5, 2), {}), std::invalid_argument);
  reduced.Restore(&model);
  EXPECT_FALSE(reduced.IsApplied());
  EXPECT_THAT(reduced.saved_points, IsEmpty());

  ASSERT_EQ(model.NumPoints3D(), before.NumPoints3D());
  for (const auto& [id, point3D] : before.Points3D()) {
    ASSERT_TRUE(model.ExistsPoint3D(id)) << id;
    const Point3D& restored = model.Point3D(id);
    EXPECT_EQ(restored.xyz, point3D.xyz);
    EXPECT_EQ(restored.color, point3D.color);
    EXPECT_DOUBLE_EQ(restored.error, point3D.error);
    // Only the set of observations is compared, because re-adding them may change their order.
    EXPECT_THAT(restored.track.Elements(), UnorderedElementsAreArray(point3D.track.Elements()));
  }
  // The links from 2D points back to 3D points must be restored as well as the tracks.
  for (const auto& [image_id, image] : before.Images()) {
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      EXPECT_EQ(model.Image(image_id).Point2D(idx).point3D_id, image.Point2D(idx).point3D_id);
    }
    EXPECT_EQ(model.Image(image_id).NumPoints3D(), image.NumPoints3D());
  }
}

TEST(ReducedBundleAdjustment, RecreatesDeletedPointsWithTwoFreeObservations) {
  AdjustmentSceneOptions options;
  options.num_single_frames = 6;
  options.num_points = 20;
  Reconstruction model = MakeAdjustmentScene(options);
  ReducedBundleAdjustment reduced;
  reduced.Apply(&model, Budget(1, 1), {});
  // Two points dropped by the thinning; points made meanwhile take all but
  // one, resp. all but two, of their observations.
  std::vector<point3D_t> dropped;
  for (const auto& [id, saved] : reduced.saved_points) {
    if (!model.ExistsPoint3D(id) && saved.track.Length() >= 5) dropped.push_back(id);
  }
  ASSERT_GE(dropped.size(), 2u);
  // saved_points is unordered, so sorting fixes which two points are used.
  std::sort(dropped.begin(), dropped.end());
  for (int i = 0; i < 2; ++i) {
    const std::vector<TrackElement>& elements = reduced.saved_points.at(dropped[i]).track.Elements();
    Track taken;
    // Skipping the first 1 + i elements leaves one observation free for the first point and two
    // for the second, on either side of the minimum of two.
    taken.SetElements(std::vector<TrackElement>(elements.begin() + 1 + i, elements.end()));
    model.AddPoint3D(Eigen::Vector3d(1, 2, 3), taken);
  }
  // Copied now because Restore empties saved_points.
  const Eigen::Vector3d saved_xyz = reduced.saved_points.at(dropped[1]).xyz;
  reduced.Restore(&model);
  EXPECT_FALSE(model.ExistsPoint3D(dropped[0]));
  ASSERT_TRUE(model.ExistsPoint3D(dropped[1]));
  EXPECT_EQ(model.Point3D(dropped[1]).track.Length(), 2u);
  EXPECT_EQ(model.Point3D(dropped[1]).xyz, saved_xyz);
}

// With no observations the percentage must be logged as 0.0 and not come from a division by zero.
TEST(ReducedBundleAdjustment, LogsTheEmptyModel) {
  Reconstruction model;
  ReducedBundleAdjustment reduced;
  testutil::LogCapture log;
  reduced.Apply(&model, HsfmRootOptions(), {});
  reduced.Restore(&model);
  EXPECT_THAT(log.Messages(),
              ElementsAre("dorvik reduced BA: kept 0 / 0 observations (0.0%) over 0 points",
                          "dorvik reduced BA: restored the full observation set, 0 points"));
}

TEST(ReprojectionErrorStats, Summaries) {
  std::vector<double> ten = {9, 3, 7, 1, 5, 0, 8, 2, 6, 4};
  const ReprojectionErrorStats s = SummarizeReprojectionErrors(&ten);
  EXPECT_THAT(ten, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_DOUBLE_EQ(s.mean, 4.5);
  // The largest value is dropped, leaving 36 / 9 = 4.
  EXPECT_DOUBLE_EQ(s.trimmed_mean, 4.0);
  EXPECT_DOUBLE_EQ(s.median, 5);
  // The index is floor(0.9 * 10) = 9, already the last element, so p90, p99 and the maximum
  // coincide.
  EXPECT_DOUBLE_EQ(s.p90, 9);
  EXPECT_DOUBLE_EQ(s.p99, 9);
  EXPECT_DOUBLE_EQ(s.max, 9);
  EXPECT_EQ(s.count, 10u);

  // One value must survive the trimming and serve as every quantile.
  std::vector<double> one = {2.5};
  const ReprojectionErrorStats o = SummarizeReprojectionErrors(&one);
  for (const double v : {o.mean, o.trimmed_mean, o.median, o.p90, o.p99, o.max}) {
    EXPECT_DOUBLE_EQ(v, 2.5);
  }
  EXPECT_EQ(o.count, 1u);
  std::vector<double> none;
  EXPECT_EQ(SummarizeReprojectionErrors(&none).count, 0u);
}

TEST(ReprojectionErrorStats, CountOnlyPosedObservationsPerCamera) {
  test::PointChoiceScene scene(3, 10);
  scene.AddPoint(100, 100, 3, 3);  // 3 px in images 1 and 2; image 3 unposed
  // This camera has no observations and must not appear in the result per camera.
  scene.model.AddCamera(Camera::CreateFromModelId(2, CameraModelId::kPinhole, 400, 800, 800));
  const ReprojectionErrorStats all = ComputeReprojectionErrorStats(scene.model);
  // The track has three observations, but the one in the unposed image does not count.
  EXPECT_EQ(all.count, 2u);
  EXPECT_NEAR(all.mean, 3, 1e-9);
  const auto per_camera = ComputeReprojectionErrorStatsPerCamera(scene.model);
  ASSERT_EQ(per_camera.size(), 1u);
  EXPECT_EQ(per_camera.at(1).count, 2u);
}

}  // namespace
}  // namespace sfmkit
