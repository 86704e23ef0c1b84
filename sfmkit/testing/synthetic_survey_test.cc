/*
 * Checks the synthetic survey against numbers worked out by hand and against itself. The first
 * tests compare height and visibility answers with known values and with rays cast through
 * rendered views. The file test writes a default survey, reads everything back from disk and
 * follows each point's view list back to the original view indices. The last test measures the
 * noise and counts the extra points by kind. Many expected numbers, such as 12 views and the box
 * positions, come from the option defaults, so changing a default breaks them.
 */
#include "sfmkit/testing/synthetic_survey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// Whether (x, y) lies on the outline of one of the boxes.
bool OnOutline(const SyntheticSurvey& survey, double x, double y) {
  for (const SurveyBox& box : survey.Options().boxes) {
    const bool inside_x = x >= box.x0 - 1e-6 && x <= box.x0 + box.size_x + 1e-6;
    const bool inside_y = y >= box.y0 - 1e-6 && y <= box.y0 + box.size_y + 1e-6;
    const bool on_x = std::abs(x - box.x0) < 1e-6 || std::abs(x - box.x0 - box.size_x) < 1e-6;
    const bool on_y = std::abs(y - box.y0) < 1e-6 || std::abs(y - box.y0 - box.size_y) < 1e-6;
    // Being level with one edge is not enough: the point must also lie within the box's extent
    // along that edge, or the edge's extension would count.
    if ((on_x && inside_y) || (on_y && inside_x)) return true;
  }
  return false;
}

TEST(SyntheticSurveyTest, TruthQueries) {
  SyntheticSurveyOptions options;
  options.ground_slope = 0.1;
  options.ground_height = 2;
  const SyntheticSurvey survey = SyntheticSurvey::Make(options);
  // Box 1 spans [1, 8] x [2, 8] with its roof 8 m above the ground at x = 4.5.
  struct Case {
    double x, y;
    double ground, surface;
  };
  // At (4, 5) the ground is 2 + 0.4, but the roof takes the ground at its centre: 2 + 0.45 + 8 =
  // 10.45. Two corners of box 1 check that edges belong to it, and x = 8.01 that the roof ends
  // there. The last case is the centre of box 0.
  for (const Case& c : {Case{0, 0, 2, 2}, Case{-14, 3, 0.6, 0.6}, Case{4, 5, 2.4, 10.45},
                        Case{1, 2, 2.1, 10.45}, Case{8, 8, 2.8, 10.45}, Case{8.01, 8, 2.801, 2.801},
                        Case{-7, -6.5, 1.3, 1.3 + 4}}) {
    EXPECT_NEAR(survey.GroundHeight(c.x, c.y), c.ground, 1e-12) << c.x << "," << c.y;
    EXPECT_NEAR(survey.SurfaceHeight(c.x, c.y), c.surface, 1e-12) << c.x << "," << c.y;
  }
  EXPECT_EQ(survey.BoxAt(20, 20), nullptr);
  // Compares addresses, so BoxAt must return the survey's own box and not a copy.
  EXPECT_EQ(survey.BoxAt(5, 5), &survey.Options().boxes[1]);
  const std::array<Eigen::Vector2d, 4> outline = SyntheticSurvey::BoxOutline(options.boxes[1]);
  EXPECT_EQ(outline[0], Eigen::Vector2d(1, 2));
  EXPECT_EQ(outline[1], Eigen::Vector2d(8, 2));
  EXPECT_EQ(outline[2], Eigen::Vector2d(8, 8));
  EXPECT_EQ(outline[3], Eigen::Vector2d(1, 8));
  // A roof point is seen from the view above it, the ground under a roof by
  // none.
  const Eigen::Vector3d roof(4, 5, survey.RoofHeight(options.boxes[1]));
  const Eigen::Vector3d under(4, 5, survey.GroundHeight(4, 5));
  int roof_views = 0;
  for (size_t k = 0; k < survey.Views().size(); ++k) {
    roof_views += survey.Sees(k, roof);
    EXPECT_FALSE(survey.Sees(k, under)) << k;
  }
  // Asks for half of the 12 views only, since the random tilts move the image borders.
  EXPECT_GE(roof_views, 6);
}

TEST(SyntheticSurveyTest, ViewsSeeTheTrueSurface) {
  struct Case {
    const char* name;
    double slope;
    double checker;
    int oblique;
  };
  // The second case turns on slope, checkerboard and obliques together, giving 12 + 4 views.
  for (const Case& c :
       {Case{"flat", 0, 0, 0}, Case{"sloped checkerboard with obliques", 0.08, 2, 4}}) {
    SyntheticSurveyOptions options;
    options.ground_slope = c.slope;
    options.checker_size = c.checker;
    options.num_oblique = c.oblique;
    const SyntheticSurvey survey = SyntheticSurvey::Make(options);
    ASSERT_EQ(survey.Views().size(), 12u + c.oblique) << c.name;
    for (size_t k = 0; k < survey.Views().size(); ++k) {
      const SyntheticView& view = survey.Views()[k];
      EXPECT_EQ(view.width, 320);
      EXPECT_EQ(view.height, 240);
      // Turns the camera's viewing axis into world coordinates. Straight down is z = -1, for which
      // the angle below is 0.
      const Eigen::Vector3d axis =
          view.cam_from_world.rotation.inverse() * Eigen::Vector3d::UnitZ();
      const double nadir_deg = std::acos(-axis.z()) * 180 / M_PI;
      if (k < 12) {
        EXPECT_LE(nadir_deg, 2 + 1e-9) << c.name << " " << k;
      } else {
        // The obliques stand 20 m out and 30 m above the point they look at, about 33.7 degrees
        // off vertical. The slope does not matter, as the ground at the origin keeps its base
        // height.
        EXPECT_NEAR(nadir_deg, std::atan(20.0 / 30) * 180 / M_PI, 1e-6) << c.name << " " << k;
      }
      int walls = 0;
      // Steps of 16 from 4 give 15 rows and 20 columns, the 300 pixels mentioned below.
      for (int r = 4; r < 240; r += 16) {
        for (int col = 4; col < 320; col += 16) {
          const std::optional<Eigen::Vector3d> p =
              ScenePointAtPixel(survey.Scene(), view, Eigen::Vector2d(col + 0.5, r + 0.5));
          // A ray that meets no surface has nothing to check.
          if (!p) continue;
          // Round trip: a point found by casting a ray from this view must also count as visible
          // from it.
          ASSERT_TRUE(survey.Sees(k, *p)) << c.name;
          // A hit at neither roof nor ground height can only be on a wall, and must then lie on a
          // box outline.
          if (std::abs(p->z() - survey.SurfaceHeight(p->x(), p->y())) < 1e-6) continue;
          ++walls;
          EXPECT_TRUE(OnOutline(survey, p->x(), p->y())) << c.name << " " << p->transpose();
        }
      }
      if (k < 12) {
        // Near-vertical views show little of the walls; obliques are exempt because they look at
        // them from the side.
        EXPECT_LT(walls, 40) << c.name << " " << k;  // of 300 pixels
      }
    }
  }
}

class SyntheticSurveyFilesTest : public testutil::ScratchDirTest {};

TEST_F(SyntheticSurveyFilesTest, ImagesModelOriginCloudAndVisibility) {
  const SyntheticSurvey survey = SyntheticSurvey::Make({});
  const SyntheticSurveyFiles files = WriteSyntheticSurvey(survey, {}, dir_);
  ASSERT_EQ(files.image_names.size(), 12u);
  Bitmap image;
  ASSERT_TRUE(image.Read((files.images / files.image_names[5]).string(), false));
  EXPECT_EQ(image.Width(), 320);
  EXPECT_EQ(image.Height(), 240);

  // Read back from disk rather than taken from files.model, so the written model is what gets
  // tested.
  Reconstruction model;
  model.ReadBinary(files.sparse.string());
  EXPECT_EQ(model.NumRegImages(), 12u);
  const std::optional<EnuOrigin> origin = ReadEnuOrigin(files.sparse.string());
  ASSERT_TRUE(origin);
  EXPECT_NEAR(origin->latitude(), 47.3769, 1e-9);
  EXPECT_NEAR(origin->longitude(), 8.5417, 1e-9);
  EXPECT_NEAR(origin->altitude(), 410, 1e-4);

  const std::vector<PlyPoint> points = ReadPly(files.dense_ply);
  const SurveyCloud& cloud = files.cloud;
  ASSERT_EQ(points.size(), cloud.points.size());
  ASSERT_GT(points.size(), 10000u);
  const std::string vis = testutil::ReadFile(files.dense_ply.string() + ".vis");
  size_t offset = 0;
  // Copies the bytes because the offset need not be aligned for a direct read. It checks no
  // bounds, so callers compare the offset with the file size first.
  const auto next_u32 = [&] {
    uint32_t value = 0;
    std::memcpy(&value, vis.data() + offset, 4);
    offset += 4;
    return value;
  };
  uint64_t count = 0;
  ASSERT_GE(vis.size(), 8u);
  std::memcpy(&count, vis.data(), 8);
  offset = 8;
  EXPECT_EQ(count, points.size());
  const std::vector<image_t> registered = model.RegImageIds();
  int walls = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    ASSERT_LE(offset + 4, vis.size());
    const uint32_t k = next_u32();
    ASSERT_EQ(k, cloud.views[i].size());
    // The default min_views is 2, and the default options add no outliers, which could list fewer
    // views.
    ASSERT_GE(k, 2u);
    ASSERT_LE(offset + 4 * k, vis.size());
    const Eigen::Vector3d p(points[i].x, points[i].y, points[i].z);
    for (uint32_t j = 0; j < k; ++j) {
      const uint32_t index = next_u32();
      ASSERT_LT(index, registered.size());
      const size_t view = registered[index] - 1;  // image k + 1 is view k
      // Goes from file index to image id to view, undoing the translation through view_to_index.
      EXPECT_EQ(view, cloud.views[i][j]);
    }
    const Eigen::Vector3d normal(points[i].nx, points[i].ny, points[i].nz);
    EXPECT_NEAR(normal.norm(), 1, 1e-6);
    // Only walls have a horizontal normal; the default ground and the roofs face straight up.
    if (std::abs(normal.z()) < 1e-6) {
      ++walls;
      EXPECT_TRUE(OnOutline(survey, p.x(), p.y())) << p.transpose();
    } else {
      // The tolerance covers the rounding of coordinates to float in the cloud.
      EXPECT_NEAR(p.z(), survey.SurfaceHeight(p.x(), p.y()), 1e-5) << p.transpose();
      // Roofs are brighter than the ground.
      EXPECT_EQ(points[i].r >= 150, survey.BoxAt(p.x(), p.y()) != nullptr) << p.transpose();
    }
  }
  // The last list must end exactly at the end of the file, with no bytes left over.
  EXPECT_EQ(offset, vis.size());
  EXPECT_GT(walls, 100);
}

TEST(SurveyCloudTest, NoiseOutliersAndPointsBelowTheGround) {
  const SyntheticSurvey survey = SyntheticSurvey::Make({});
  SurveyCloudOptions options;
  options.spacing = 0.5;
  const SurveyCloud clean = MakeSurveyCloud(survey, options);
  options.noise = 0.05;
  options.outlier_ratio = 0.1;
  options.below_ground_ratio = 0.05;
  // Without walls, each surface sample has one true height to measure the noise against.
  options.walls = false;
  const SurveyCloud noisy = MakeSurveyCloud(survey, options);
  size_t surface = 0, outliers = 0, below = 0;
  double sum_sq = 0;
  for (size_t i = 0; i < noisy.points.size(); ++i) {
    const PlyPoint& point = noisy.points[i];
    switch (noisy.kinds[i]) {
      case 0: {
        ++surface;
        EXPECT_NEAR(point.nz, 1, 1e-6);  // no walls
        // Ground and roofs are level here, so sideways noise changes the height only across a roof
        // edge. That jump is at least 3 m, the lowest box, so a limit of 1 m separates it from
        // noise of 0.05 m.
        const double dz = point.z - survey.SurfaceHeight(point.x, point.y);
        // A sample near a roof edge may be pushed across it.
        if (std::abs(dz) < 1) sum_sq += dz * dz;
        break;
      }
      case 1:
        ++outliers;
        break;
      case 2: {
        ++below;
        // Works without knowing the sampled spot because the default ground is flat. The range is
        // the drawn depth, widened for float rounding.
        const double depth = survey.GroundHeight(point.x, point.y) - point.z;
        EXPECT_GE(depth, 0.5 - 1e-5);
        EXPECT_LE(depth, 3 + 1e-5);
        break;
      }
    }
  }
  // Uses the same rounding as MakeSurveyCloud, so the counts must match exactly.
  EXPECT_EQ(outliers, static_cast<size_t>(std::lround(0.1 * surface)));
  EXPECT_EQ(below, static_cast<size_t>(std::lround(0.05 * surface)));
  EXPECT_NEAR(std::sqrt(sum_sq / surface), 0.05, 0.005);
  // Noise does not affect which samples are kept, so the drop comes from the walls alone.
  EXPECT_LT(surface, clean.points.size());  // the walls are gone

  options = SurveyCloudOptions();
  options.spacing = 0.5;
  // Equals the number of views, so only samples visible from every view remain.
  options.min_views = 12;
  EXPECT_LT(MakeSurveyCloud(survey, options).points.size(), clean.points.size());
}

}  // namespace
}  // namespace sfmkit
