/*
 * Checks stereo fusion against a synthetic scene whose surfaces, cameras and depths are known
 * exactly. Several tests write a small workspace into the scratch folder with TruthWorkspace, run
 * a complete fusion on it with Fuse, and compare the points, visibility lists, warnings and
 * progress lines with the scene. View k belongs to written.image_names[k], whereas visibility
 * lists hold image indices of the model, so tests that go from a point back to its view first
 * translate through Model::GetImageIdx. The other tests cover option checks, the choice of the
 * next image, the output files and the emptying of the map folders.
 */
#include "sfmkit/mvs/fusion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/math/percentile.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/testing/surface_coverage.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;
using testutil::LogCapture;
using testutil::ThrownMessage;

// A fixture workspace with the true geometric maps of `num_views` views of
// the default scene (ground, wall and boxes) on an arc south of it.
struct TruthWorkspace {
  // A coarse texture, so that the colours of neighbouring pixels are close.
  SyntheticScene scene = SyntheticScene::Make({.texture_density = 4});
  // Parallel to written.image_names: views[k] is the camera of the image with the k-th name, which
  // need not be image k of the model.
  std::vector<SyntheticView> views;
  DenseWorkspace written;

  // Writes the workspace at once, so a test may change or delete its files as soon as the object
  // exists. Focal lengths are in pixels and should grow with the width to keep the same field of
  // view: 140 at 160 pixels and 42 at 48 are both 0.875 of the width.
  TruthWorkspace(const fs::path& folder, int num_views, int width, int height, double focal,
                 const std::string& extension = ".png") {
    views = MakeArcViews(num_views, width, height, focal, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5,
                         50);
    DenseWorkspaceOptions options;
    // Fusion starts from geometric depth and normal maps; here they come from the scene itself, so
    // errors in the fused points are not those of a stereo matcher.
    options.write_maps = true;
    options.images.extension = extension;
    written = WriteDenseWorkspace(scene, views, options, folder);
  }
};

// Used where points are compared by position in the list or counted exactly, which a varying split
// of the work among threads would upset.
StereoFusionOptions SingleThreaded() {
  StereoFusionOptions options;
  options.num_threads = 1;
  return options;
}

// What one run leaves behind. The first two vectors are parallel: visibility[p] lists the model's
// image indices whose pixels went into points[p].
struct FusionResult {
  std::vector<PlyPoint> points;
  std::vector<std::vector<int>> visibility;
  std::vector<std::string> progress;
  std::vector<std::string> warnings;
};

FusionResult Fuse(const StereoFusionOptions& options, const fs::path& workspace) {
  // Must exist before the fusion object, so that messages logged while it is constructed are
  // captured too.
  LogCapture log;
  StereoFusion fusion(options, workspace.string());
  fusion.Run();
  FusionResult result{fusion.GetFusedPoints(), fusion.GetFusedPointsVisibility(), {}, {}};
  result.warnings = log.Warnings();
  result.progress = log.Take("QUENDAR: ");
  return result;
}

// Distance of a point to a surface rectangle, and the surface's unit normal.
double DistanceToSurface(const SyntheticSurface& surface, const Eigen::Vector3d& point) {
  // The dot product with an axis, divided by its squared length, gives the position along it as a
  // share from 0 to 1. This needs perpendicular axes of nonzero length. Clamping moves a foot
  // outside the rectangle to its border: for an axis (4, 0, 0) and an offset of 5 along it, 20 /
  // 16 = 1.25 becomes 1, and the distance left is 1.
  const Eigen::Vector3d offset = point - surface.origin;
  const double s = std::clamp(offset.dot(surface.axis_s) / surface.axis_s.squaredNorm(), 0.0, 1.0);
  const double t = std::clamp(offset.dot(surface.axis_t) / surface.axis_t.squaredNorm(), 0.0, 1.0);
  return (surface.Point(s, t) - point).norm();
}

const SyntheticSurface& NearestSurface(const SyntheticScene& scene, const Eigen::Vector3d& point) {
  // The scene must have at least one surface. The strict comparison below keeps the earlier
  // surface on a tie, for example at an edge shared by two faces.
  const SyntheticSurface* nearest = &scene.Surfaces().front();
  for (const SyntheticSurface& surface : scene.Surfaces()) {
    if (DistanceToSurface(surface, point) < DistanceToSurface(*nearest, point)) nearest = &surface;
  }
  return *nearest;
}

// Pixels with a positive depth in the true maps of the listed images.
size_t NumPixelsWithDepth(const fs::path& workspace, const std::vector<std::string>& names) {
  size_t num_pixels = 0;
  for (const std::string& name : names) {
    DepthMap depth_map;
    depth_map.ReadMapFile(workspace / "stereo" / "depth_maps" / (name + ".geometric.bin"));
    // A depth of 0 marks a pixel without a surface, which can't start or join a point, so it is
    // left out of the count.
    for (const float depth : depth_map.GetData()) num_pixels += depth > 0 ? 1 : 0;
  }
  return num_pixels;
}

// Whether the view sees the point: one of the pixels within 2 of its
// projection (which may lie up to 2 pixels beyond the border) sees a scene
// point within 2 % of the point's depth (the point is a median of pixels
// that agree within 1 % and 2 pixels).
bool SeesPoint(const SyntheticScene& scene, const SyntheticView& view,
               const Eigen::Vector3d& point) {
  // The depth along the camera's axis is both the divisor of the projection and the scale of the
  // tolerance; points at or behind the camera are rejected before the division.
  const Eigen::Vector3d in_camera = view.cam_from_world * point;
  if (in_camera.z() <= 0) return false;
  // The parameters are read as fx, fy, cx, cy, with no distortion.
  const double x = view.params[0] * in_camera.x() / in_camera.z() + view.params[2];
  const double y = view.params[1] * in_camera.y() / in_camera.z() + view.params[3];
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const double c = std::floor(x) + dx;
      const double r = std::floor(y) + dy;
      // The window may hang over the border. A projection at x = -1.5 has floor -2, so dx = 2
      // still reaches column 0, while the columns left of it are skipped.
      if (c < 0 || r < 0 || c >= view.width || r >= view.height) continue;
      const std::optional<Eigen::Vector3d> seen =
          ScenePointAtPixel(scene, view, Eigen::Vector2d(c + 0.5, r + 0.5));
      // The tolerance grows with depth: 0.1 at depth 5. A pixel whose ray meets nothing has no
      // scene point and can't confirm the sighting.
      if (seen && (*seen - point).norm() <= 0.02 * in_camera.z()) return true;
    }
  }
  return false;
}

Eigen::Vector3d Position(const PlyPoint& point) { return Eigen::Vector3d(point.x, point.y, point.z); }

// Adds nothing to its base class, whose dir_ is the folder these tests write into.
class StereoFusionTest : public testutil::ScratchDirTest {};

// Each case changes a fresh set of default options, so a failure comes from that case's own values
// and not from an earlier one.
TEST(StereoFusionOptionsTest, ChecksInOrderWithTheirMessages) {
  struct Case {
    void (*change)(StereoFusionOptions*);
    // Empty when the changed options must pass.
    std::string error;
  };
  const Case cases[] = {
      {[](StereoFusionOptions*) {}, ""},
      {[](StereoFusionOptions* o) { o->min_num_pixels = -1; },
       "Check failed: min_num_pixels >= 0 (-1 vs. 0)"},
      {[](StereoFusionOptions* o) { o->min_num_pixels = 10001; },
       "Check failed: min_num_pixels <= max_num_pixels (10001 vs. 10000)"},
      // The first failing check is the only one reported.
      {[](StereoFusionOptions* o) {
         o->min_num_pixels = 7;
         o->max_num_pixels = 6;
         o->max_traversal_depth = 0;
       },
       "Check failed: min_num_pixels <= max_num_pixels (7 vs. 6)"},
      {[](StereoFusionOptions* o) { o->max_traversal_depth = 0; },
       "Check failed: max_traversal_depth > 0 (0 vs. 0)"},
      {[](StereoFusionOptions* o) { o->max_reproj_error = -0.5; },
       "Check failed: max_reproj_error >= 0 (-0.500000 vs. 0)"},
      {[](StereoFusionOptions* o) { o->max_depth_error = -1; },
       "Check failed: max_depth_error >= 0 (-1.000000 vs. 0)"},
      {[](StereoFusionOptions* o) { o->max_normal_error = -2; },
       "Check failed: max_normal_error >= 0 (-2.000000 vs. 0)"},
      {[](StereoFusionOptions* o) { o->check_num_images = 0; },
       "Check failed: check_num_images > 0 (0 vs. 0)"},
      // Tested whether or not the cache is used.
      {[](StereoFusionOptions* o) { o->cache_size = 0; },
       "Check failed: cache_size > 0 (0.000000 vs. 0)"},
      {[](StereoFusionOptions* o) {
         // Zero is accepted for these limits. A maximum of 0 pixels passes because the minimum is
         // 0 as well; with the default minimum of 5 it would break the rule that the minimum may
         // not exceed the maximum.
         o->min_num_pixels = 0;
         o->max_num_pixels = 0;
         o->max_reproj_error = 0;
         o->max_depth_error = 0;
         o->max_normal_error = 0;
       },
       ""},
  };
  for (const Case& c : cases) {
    StereoFusionOptions options;
    c.change(&options);
    LogCapture log;
    EXPECT_EQ(options.Check(), c.error.empty()) << c.error;
    if (c.error.empty()) {
      EXPECT_THAT(log.Errors(), testing::IsEmpty());
      continue;
    }
    // The exact list also proves that no second message was logged.
    EXPECT_THAT(log.Errors(), testing::ElementsAre(c.error));
    // The controller refuses such options before any fusion.
    log.Clear();
    // The folder doesn't exist either, yet the message is about the options: they are tested
    // first, already in the constructor.
    EXPECT_EQ(ThrownMessage([&] { StereoFusion fusion(options, "/nonexistent"); }),
              "Check failed: options_.Check() ");
    // The constructor runs Check again, so the specific message is logged once more, followed by
    // the failure of the constructor's own check.
    EXPECT_THAT(log.Errors(), testing::ElementsAre(c.error, "Check failed: options_.Check() "));
  }
}

TEST(StereoFusionOptionsTest, DefaultsAndPrintedLines) {
  StereoFusionOptions options;
  // This is the float 0.01f widened to double. Comparing with the double 0.01 would fail, although
  // both print as 0.01.
  EXPECT_EQ(options.max_depth_error, 0.009999999776482582);
  // These are the lowest and highest finite floats, so the default box excludes no finite point.
  EXPECT_EQ(options.bounding_box.first, Eigen::Vector3f::Constant(-3.4028234663852886e+38f));
  EXPECT_EQ(options.bounding_box.second, Eigen::Vector3f::Constant(3.4028234663852886e+38f));
  {
    LogCapture log;
    options.Print();
    EXPECT_THAT(log.Messages(),
                testing::ElementsAre("mask_path: \"\"", "max_image_size: -1", "min_num_pixels: 5",
                                     "max_num_pixels: 10000", "max_traversal_depth: 100",
                                     "max_reproj_error: 2", "max_depth_error: 0.01",
                                     "max_normal_error: 10", "check_num_images: 50",
                                     "use_cache: 0", "cache_size: 32",
                                     "bbox_min: -3.40282e+38 -3.40282e+38 -3.40282e+38",
                                     "bbox_max: 3.40282e+38 3.40282e+38 3.40282e+38"));
  }
  // The path holds two single backslashes. The printed form is quoted and doubles each of them.
  options.mask_path = "C:\\masks\\a b";
  options.use_cache = true;
  options.max_reproj_error = 1.0 / 3;
  options.bounding_box.first = Eigen::Vector3f(-1.5f, 20, 0.25f);
  LogCapture log;
  options.Print();
  const std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "mask_path: \"C:\\\\masks\\\\a b\"");
  EXPECT_EQ(lines[5], "max_reproj_error: 0.333333");
  EXPECT_EQ(lines[9], "use_cache: 1");
  // Eigen pads the coefficients to a common width. The widest ones, -1.5 and 0.25, take four
  // characters, so 20 gets two blanks besides the separator.
  EXPECT_EQ(lines[11], "bbox_min: -1.5   20 0.25");
}

TEST(SelectNextImageTest, PrefersOpenNeighboursThenTheLowestOpenImage) {
  // neighbours[i] lists the neighbours of image i in order of preference, so image 0 tries 3, then
  // 2, then 1. Image 2 has none.
  const std::vector<std::vector<int>> neighbours = {{3, 2, 1}, {0}, {}, {1, 0}};
  struct Case {
    // Both flag lists are indexed by image. An image is open when it is used and not yet fused.
    std::vector<char> used;
    std::vector<char> fused;
    int prev;
    // -1 means that no open image is left. In the last case images 1 and 3 are unused and 0 and 2
    // are fused, so neither the neighbours nor the search from the lowest index finds one.
    int expected;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, {1, 0, 0, 0}, 0, 3},  // first neighbour
      {{1, 1, 1, 0}, {1, 0, 0, 0}, 0, 2},  // unused neighbour skipped
      {{1, 1, 1, 1}, {1, 0, 0, 1}, 0, 2},  // fused neighbour skipped
      {{1, 1, 1, 1}, {1, 0, 1, 0}, 2, 1},  // no neighbours: lowest open index
      {{0, 1, 1, 1}, {0, 0, 0, 0}, 0, 3},  // an unused previous image still leads
      {{1, 0, 1, 0}, {1, 0, 1, 0}, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectNextImage(neighbours, c.used, c.fused, c.prev), c.expected)
        << c.prev << " " << c.expected;
  }
}

// The main accuracy test, run with default options. It measures each point against the scene and
// asks for high shares within the limits instead of perfection, except for visibility, where every
// listed image must be confirmed.
TEST_F(StereoFusionTest, FusedPointsLieOnTheTrueSurfacesWithTheirNormalsAndColours) {
  const TruthWorkspace truth(dir_, 10, 160, 120, 140);
  const FusionResult result = Fuse(StereoFusionOptions(), dir_);
  ASSERT_GT(result.points.size(), 1000u);
  ASSERT_EQ(result.visibility.size(), result.points.size());

  Model model;
  model.Read(dir_.string(), "sparse", "images");
  // Views and renderings are stored by model image index, so the indices in the visibility lists
  // can be used directly below.
  std::vector<const SyntheticView*> view_of_image(model.images.size());
  std::vector<Bitmap> rendered(model.images.size());
  for (size_t k = 0; k < truth.views.size(); ++k) {
    const size_t idx = static_cast<size_t>(model.GetImageIdx(truth.written.image_names[k]));
    view_of_image[idx] = &truth.views[k];
    rendered[idx] = RenderSyntheticImage(truth.scene, truth.views[k]);
  }

  size_t num_on_surface = 0;
  size_t num_normal_ok = 0;
  size_t num_colour_ok = 0;
  size_t num_coloured = 0;
  size_t num_sightings = 0;
  size_t num_seen = 0;
  double sum_colour_error = 0;
  for (size_t p = 0; p < result.points.size(); ++p) {
    const PlyPoint& point = result.points[p];
    const Eigen::Vector3d position = Position(point);
    const std::vector<int>& images = result.visibility[p];
    // The first listed image supplies the camera for the depth and normal tests, so an empty list
    // can't be measured.
    ASSERT_FALSE(images.empty());
    // A set drops duplicates, so equal sizes mean that no image is listed twice, even when several
    // of its pixels joined the point.
    EXPECT_EQ(std::set<int>(images.begin(), images.end()).size(), images.size());
    const SyntheticView& view = *view_of_image.at(static_cast<size_t>(images.front()));
    const double depth = (view.cam_from_world * position).z();

    const SyntheticSurface& surface = NearestSurface(truth.scene, position);
    // The limit is relative to the depth in the first listed view: 0.05 at depth 5.
    if (DistanceToSurface(surface, position) <= 0.01 * depth) ++num_on_surface;
    const Eigen::Vector3d normal(point.nx, point.ny, point.nz);
    EXPECT_NEAR(normal.norm(), 1, 1e-5);
    // The sign of the cross product depends on the order of the axes, so only the line of the
    // normal is compared with it; the side is tested separately against the camera.
    const Eigen::Vector3d true_normal = surface.axis_s.cross(surface.axis_t).normalized();
    // Rounding can lift the cosine slightly above 1, where acos gives NaN and a perfect normal
    // would count as wrong.
    const double cosine = std::min(1.0, std::abs(normal.dot(true_normal)));
    if (std::acos(cosine) <= 5 * M_PI / 180 && normal.dot(view.Center() - position) > 0) {
      ++num_normal_ok;
    }

    // Each listed image sees the point, and the colour is the images'.
    for (const int image_idx : images) {
      // Counts pairs of a point and an image: a point seen in four images adds four sightings.
      ++num_sightings;
      if (SeesPoint(truth.scene, *view_of_image.at(static_cast<size_t>(image_idx)), position)) {
        ++num_seen;
      }
    }
    // The colour is the median of the rendered images' values where the
    // point appears in them.
    std::vector<double> greys;
    for (const int image_idx : images) {
      const SyntheticView& other = *view_of_image.at(static_cast<size_t>(image_idx));
      const std::optional<Eigen::Vector2d> pixel = other.Project(position);
      BitmapColor<uint8_t> grey;
      // The cast drops the fraction, so x = 12.7 reads column 12, whose centre is 12.5. A
      // projection outside the image adds no value.
      if (pixel && rendered[static_cast<size_t>(image_idx)].GetPixel(
                       static_cast<int>(pixel->x()), static_cast<int>(pixel->y()), &grey)) {
        greys.push_back(grey.r);
      }
    }
    // The scene is rendered in grey, so the channels must agree, and the red one alone is compared
    // below.
    EXPECT_EQ(point.r, point.g);
    EXPECT_EQ(point.r, point.b);
    if (greys.empty()) continue;  // A median just beyond the borders.
    ++num_coloured;
    const double colour_error = std::abs(point.r - Percentile(greys, 50));
    sum_colour_error += colour_error;
    // One grey level off in a textured area is harmless; the limit is 24 of 255 levels per point,
    // while the mean below is held to 6.
    if (colour_error <= 24) ++num_colour_ok;
  }
  const double num_points = static_cast<double>(result.points.size());
  EXPECT_GE(num_on_surface / num_points, 0.99);
  EXPECT_GE(num_normal_ok / num_points, 0.99);
  // The colour shares divide by the points that had a rendered value to compare with. The others
  // were skipped and would otherwise count as failures.
  EXPECT_GE(num_colour_ok / static_cast<double>(num_coloured), 0.95);
  EXPECT_LE(sum_colour_error / static_cast<double>(num_coloured), 6);
  EXPECT_GE(num_coloured / num_points, 0.99);
  EXPECT_EQ(num_seen, num_sightings);

  // Completeness: the share of visible surface samples (every third pixel of
  // every view) with a fused point within 2 cm.
  std::vector<Eigen::Vector3d> cloud;
  for (const PlyPoint& point : result.points) cloud.push_back(Position(point));
  const std::vector<Eigen::Vector3d> samples = SeenSurfaceSamples(truth.scene, truth.views, 3);
  ASSERT_FALSE(samples.empty());
  const double completeness = CoveredShare(cloud, samples, 0.02);
  RecordProperty("completeness_2cm", std::to_string(completeness));
  std::printf("fused points: %zu, completeness within 2 cm: %.3f\n", result.points.size(),
              completeness);
  // A low floor is enough here: at depth 5 and focal length 140 neighbouring pixels lie 5 / 140 =
  // 0.036 apart, more than the 2 cm radius, so the points of a single view can't cover a surface.
  EXPECT_GT(completeness, 0.1);

  // One progress line per image; every image takes part.
  ASSERT_EQ(result.progress.size(), 10u);
  // The count in a progress line is a running total, so the last line must agree with the number
  // of points returned.
  EXPECT_EQ(result.progress.back(),
            "QUENDAR: {\"current_image_fusing\": 10, \"total_image_fusing\": 10, "
            "\"current_image_points_fused\": " +
                std::to_string(result.points.size()) + "}");
}

// Compares three runs on the same files: everything loaded up front, the cache with evictions, and
// several workers.
TEST_F(StereoFusionTest, OneWorkerWithOrWithoutTheCacheFusesTheSamePoints) {
  TruthWorkspace truth(dir_, 4, 48, 36, 42);
  StereoFusionOptions options = SingleThreaded();
  const FusionResult loaded = Fuse(options, dir_);
  options.use_cache = true;
  options.cache_size = 1e-4;  // About three of the four images: some are read again.
  options.num_threads = 8;  // The cache runs a single worker whatever is asked.
  const FusionResult cached = Fuse(options, dir_);
  ASSERT_GT(loaded.points.size(), 50u);
  ASSERT_EQ(cached.points.size(), loaded.points.size());
  for (size_t p = 0; p < loaded.points.size(); ++p) {
    // Exact equality at the same index: the cache may change when an image is read, but neither
    // the order of the points nor their values.
    EXPECT_EQ(Position(cached.points[p]), Position(loaded.points[p]));
    EXPECT_EQ(cached.visibility[p], loaded.visibility[p]);
  }
  // Several workers fuse the same pixels into about as many points.
  options.use_cache = false;
  options.num_threads = 3;
  const FusionResult threaded = Fuse(options, dir_);
  // Which worker reaches a pixel first can change how pixels are grouped, so the count may differ
  // by a tenth: by 20 for 200 points.
  EXPECT_NEAR(static_cast<double>(threaded.points.size()),
              static_cast<double>(loaded.points.size()), 0.1 * loaded.points.size());
}

// Uses limits at which the result can be counted: with one pixel per point, the number of points
// must equal the number of pixels with a depth.
TEST_F(StereoFusionTest, TraversalLimitsAndTheBoundingBox) {
  const TruthWorkspace truth(dir_, 4, 48, 36, 42);
  const size_t num_depth_pixels = NumPixelsWithDepth(dir_, truth.written.image_names);
  const auto with = [](int min_pixels, int max_pixels, int max_depth) {
    StereoFusionOptions options = SingleThreaded();
    options.min_num_pixels = min_pixels;
    options.max_num_pixels = max_pixels;
    options.max_traversal_depth = max_depth;
    return options;
  };

  // No neighbour is followed: every pixel with a depth is its own point when
  // one pixel suffices, and none is made when two are needed.
  FusionResult result = Fuse(with(0, 10000, 1), dir_);
  EXPECT_EQ(result.points.size(), num_depth_pixels);
  // Such a point is its pixel's scene point, with the pixel's colour.
  Model model;
  model.Read(dir_.string(), "sparse", "images");
  std::map<int, size_t> view_of_image;
  for (size_t k = 0; k < truth.views.size(); ++k) {
    // The reverse of the name lookup: from the model's image index to the index in truth.views.
    view_of_image[model.GetImageIdx(truth.written.image_names[k])] = k;
  }
  for (size_t p = 0; p < result.points.size(); ++p) {
    ASSERT_EQ(result.visibility[p].size(), 1u);
    const size_t k = view_of_image.at(result.visibility[p][0]);
    const std::optional<Eigen::Vector2d> pixel = truth.views[k].Project(Position(result.points[p]));
    ASSERT_TRUE(pixel.has_value());
    // A point made from one pixel must project back to that pixel's centre: 10.4998 is compared
    // with 10.5.
    const Eigen::Vector2d centre = pixel->array().floor() + 0.5;
    EXPECT_LT((*pixel - centre).norm(), 1e-3);
    const Bitmap rendered = RenderSyntheticImage(truth.scene, truth.views[k]);
    BitmapColor<uint8_t> grey;
    ASSERT_TRUE(rendered.GetPixel(static_cast<int>(centre.x()), static_cast<int>(centre.y()), &grey));
    // Equality holds because a single pixel is not averaged with others and the fixture's default
    // PNG images are lossless.
    EXPECT_EQ(result.points[p].r, grey.r);
    // The view is rendered anew for each point, which is slow; the loop ends after 202 points.
    if (p > 200) break;  // Enough pixels to show it.
  }
  EXPECT_EQ(Fuse(with(1, 10000, 1), dir_).points.size(), num_depth_pixels);
  // Each group holds one pixel and two are required, so every group is discarded and the run ends
  // with the warning instead of an error.
  result = Fuse(with(2, 10000, 1), dir_);
  EXPECT_THAT(result.points, testing::IsEmpty());
  EXPECT_THAT(result.warnings,
              testing::Contains("Could not fuse any points. This is likely caused by incorrect "
                                "settings - filtering must be enabled for the last call to "
                                "patch match stereo."));

  // The cap ends a traversal at once: one pixel per point.
  result = Fuse(with(0, 1, 100), dir_);
  EXPECT_EQ(result.points.size(), num_depth_pixels);
  // With a cap of 3 no point joins more than 3 pixels, so more than a third
  // of the pixels' count of points is made, and at most 3 images each.
  result = Fuse(with(1, 3, 100), dir_);
  // A minimum of 1 discards no group, so each pixel ends up in a point of at most 3. If all 48 x
  // 36 = 1728 pixels had a depth, at least 576 points would be needed.
  EXPECT_GE(result.points.size() * 3, num_depth_pixels);
  for (const auto& images : result.visibility) EXPECT_LE(images.size(), 3u);

  // Unlimited traversal joins pixels from several images into fewer points.
  const FusionResult unbounded = Fuse(with(0, 10000, 100), dir_);
  // Fewer points than half the pixels means more than two pixels per point on average.
  EXPECT_LT(unbounded.points.size(), num_depth_pixels / 2);

  // The box keeps the points inside it; a box around nothing keeps none.
  StereoFusionOptions boxed = SingleThreaded();
  boxed.bounding_box = {Eigen::Vector3f(-1, -1, -0.001f), Eigen::Vector3f(1, 1, 0.5f)};
  result = Fuse(boxed, dir_);
  // Without points the loop below would pass without testing anything.
  ASSERT_FALSE(result.points.empty());
  EXPECT_LT(result.points.size(), unbounded.points.size());
  for (const PlyPoint& point : result.points) {
    EXPECT_TRUE(point.x >= -1 && point.x <= 1 && point.y >= -1 && point.y <= 1 &&
                point.z >= -0.001f && point.z <= 0.5f);
  }
  boxed.bounding_box = {Eigen::Vector3f(100, 100, 100), Eigen::Vector3f(101, 101, 101)};
  EXPECT_THAT(Fuse(boxed, dir_).points, testing::IsEmpty());
}

TEST_F(StereoFusionTest, BlackMaskPixelsNeverFuse) {
  struct Case {
    std::string extension;  // of the images
    std::string mask_suffix;  // appended to the image name for the mask file
    // Whether the file written for this case must act as the mask of image 0.
    bool masks_image0;
  };
  const Case cases[] = {
      {".png", ".png", true},   // "<name>.png"
      {".png", "", true},       // the name itself, which ends in ".png"
      {".jpg", ".png", true},
      {".jpg", "", false},      // another extension: only "<name>.png" counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension + " " + c.mask_suffix);
    // Each case gets its own folder, for example "ws.png.png" and "ws.png", so that no mask or
    // image of one case is found by another.
    const fs::path workspace = dir_ / ("ws" + c.extension + c.mask_suffix);
    const TruthWorkspace truth(workspace, 3, 48, 36, 42, c.extension);
    const fs::path masks = workspace / "masks";
    fs::create_directories(masks);
    // Image 0's mask: black left half, white right half.
    Bitmap mask(48, 36, /*as_rgb=*/false);
    // White pixels may fuse and black ones may not. The loop then blackens columns 0 to 23 of 48.
    mask.Fill({255, 255, 255});
    for (int y = 0; y < 36; ++y) {
      for (int x = 0; x < 24; ++x) mask.SetPixel(x, y, {0, 0, 0});
    }
    ASSERT_TRUE(mask.Write((masks / (truth.written.image_names[0] + c.mask_suffix)).string()));

    StereoFusionOptions options = SingleThreaded();
    options.mask_path = masks;
    // With these two limits each point stems from exactly one pixel, so its projection tells which
    // half of the mask that pixel was in.
    options.min_num_pixels = 0;
    options.max_traversal_depth = 1;
    const FusionResult result = Fuse(options, workspace);
    Model model;
    model.Read(workspace.string(), "sparse", "images");
    const int image0 = model.GetImageIdx(truth.written.image_names[0]);
    size_t num_left = 0;
    size_t num_right = 0;
    for (size_t p = 0; p < result.points.size(); ++p) {
      // Points of the other images are skipped: they aren't masked and may rightly project into
      // the left half of image 0.
      if (result.visibility[p] != std::vector<int>{image0}) continue;
      const std::optional<Eigen::Vector2d> pixel =
          truth.views[0].Project(Position(result.points[p]));
      ASSERT_TRUE(pixel.has_value());
      (pixel->x() < 24 ? num_left : num_right) += 1;
    }
    // Shows that the mask removes just the black half and not the whole image.
    EXPECT_GT(num_right, 0u);
    if (c.masks_image0) {
      EXPECT_EQ(num_left, 0u);
    } else {
      EXPECT_GT(num_left, 0u);
    }
  }
}

TEST_F(StereoFusionTest, ImagesTakingNoPartAndTheProgressCounts) {
  const TruthWorkspace truth(dir_, 4, 48, 36, 42);
  const fs::path cfg = dir_ / "stereo" / "fusion.cfg";
  Model model;
  model.Read(dir_.string(), "sparse", "images");
  const std::string& name0 = model.GetImageName(0);
  const std::string& name1 = model.GetImageName(1);
  const std::string& name2 = model.GetImageName(2);
  const std::string& name3 = model.GetImageName(3);

  // The baseline, run with the fusion.cfg written by the fixture before the test replaces it.
  const FusionResult clean = Fuse(SingleThreaded(), dir_);
  // Blank lines, blanks, tabs and carriage returns change nothing.
  testutil::WriteFile(cfg, "\n  " + name0 + "  \r\n\t" + name1 + "\t\n\n" + name2 + " \n" +
                               name3 + "\r\n   \n");
  const FusionResult messy = Fuse(SingleThreaded(), dir_);
  EXPECT_EQ(messy.points.size(), clean.points.size());
  // The progress lines include the running point counts, so this compares the outcome image by
  // image.
  EXPECT_EQ(messy.progress, clean.progress);

  // Image 0 not listed: it is still processed first, with no task.
  testutil::WriteFile(cfg, name1 + "\n" + name2 + "\n" + name3 + "\n");
  FusionResult result = Fuse(SingleThreaded(), dir_);
  ASSERT_EQ(result.progress.size(), 4u);
  EXPECT_EQ(result.progress[0],
            "QUENDAR: {\"current_image_fusing\": 1, \"total_image_fusing\": 4, "
            "\"current_image_points_fused\": 0}");
  // An unlisted image may lead the order but lends no pixels to any point.
  for (const auto& images : result.visibility) EXPECT_THAT(images, testing::Not(testing::Contains(0)));

  // Image 2 listed but its normal map missing: skipped with a warning, and
  // the last line ends below the total.
  testutil::WriteFile(cfg, name1 + "\n" + name2 + "\n" + name3 + "\n");
  // Removing one of the two maps is enough to exclude the image. It is done last because the
  // earlier runs need all maps.
  fs::remove(dir_ / "stereo" / "normal_maps" / (name2 + ".geometric.bin"));
  result = Fuse(SingleThreaded(), dir_);
  EXPECT_THAT(result.warnings,
              testing::Contains("Ignoring image " + name2 + ", because input does not exist."));
  // Image 0 counts although it has no task, then images 1 and 3. Image 2 is missing from the count
  // but not from the total of 4.
  ASSERT_EQ(result.progress.size(), 3u);
  EXPECT_THAT(result.progress.back(),
              testing::StartsWith("QUENDAR: {\"current_image_fusing\": 3, "
                                  "\"total_image_fusing\": 4, "));
  for (const auto& images : result.visibility) {
    EXPECT_THAT(images, testing::Not(testing::Contains(0)));
    EXPECT_THAT(images, testing::Not(testing::Contains(2)));
  }
}

// The damage adds up from step to step, so the order of the steps matters.
TEST_F(StereoFusionTest, BadWorkspacesFailBeforeFusing) {
  const TruthWorkspace truth(dir_, 2, 32, 24, 30);
  const fs::path stereo = dir_ / "stereo";
  // Covers construction and Run together, so a step passes whichever of the two throws.
  const auto run = [&] {
    StereoFusion fusion(SingleThreaded(), dir_.string());
    fusion.Run();
  };
  testutil::WriteFile(stereo / "fusion.cfg", "image000.png\nnot_an_image.png\n");
  EXPECT_THAT(ThrownMessage(run), testing::HasSubstr("Image with name `not_an_image.png` does not exist"));

  fs::remove(stereo / "fusion.cfg");
  EXPECT_THAT(ThrownMessage(run),
              testing::AllOf(testing::HasSubstr("Could not open"),
                             testing::HasSubstr("fusion.cfg"),
                             testing::HasSubstr(". Is the path a directory or does the parent "
                                                "dir not exist?")));

  // fusion.cfg is still missing at this point, so the message about format_version also shows that
  // this file is tested earlier.
  fs::remove(stereo / "format_version");
  EXPECT_THAT(ThrownMessage(run),
              testing::HasSubstr("has no format_version file: it predates format versioning"));

  // ThrownMessage returns this text when nothing is thrown, so the test asks for some exception
  // without fixing its message.
  EXPECT_NE(ThrownMessage([&] {
              StereoFusion fusion(SingleThreaded(), (dir_ / "missing").string());
              fusion.Run();
            }),
            "(nothing thrown)");
}

TEST_F(StereoFusionTest, AStopRequestBeforeFusingGivesNoPoints) {
  const TruthWorkspace truth(dir_, 2, 32, 24, 30);
  StereoFusion fusion(SingleThreaded(), dir_.string());
  // The request already holds when Run starts. Run must then return normally, with no points and
  // no progress line.
  fusion.SetCheckIfStoppedFunc([] { return true; });
  LogCapture log;
  fusion.Run();
  EXPECT_THAT(fusion.GetFusedPoints(), testing::IsEmpty());
  EXPECT_THAT(log.Take("QUENDAR: "), testing::IsEmpty());
}

TEST_F(StereoFusionTest, VisibilityFileLayoutAndThePairedWrite) {
  const std::vector<std::vector<int>> visibility = {{3, 0, 7}, {1}, {}};
  const fs::path vis = dir_ / "points.vis";
  WritePointsVisibility(vis, visibility);
  const std::string bytes = testutil::ReadFile(vis);
  // The explicit length is needed because the text contains zero bytes, at which a plain C string
  // would end. The file holds an 8-byte number of points, then for each point a 4-byte count and
  // its 4-byte image indices, low byte first: 8 + 16 + 8 + 4 = 36 bytes. A point without images
  // still writes its count.
  const std::string expected(
      "\x03\0\0\0\0\0\0\0"
      "\x03\0\0\0\x03\0\0\0\0\0\0\0\x07\0\0\0"
      "\x01\0\0\0\x01\0\0\0"
      "\0\0\0\0",
      8 + 16 + 8 + 4);
  EXPECT_EQ(bytes, expected);
  // dir_ is a folder, so it can't be opened as an output file.
  EXPECT_THAT(ThrownMessage([&] { WritePointsVisibility(dir_, visibility); }),
              testing::StartsWith("Check failed: (file).is_open() Could not open "));

  // The pair: both files or neither, and no temporary left.
  std::vector<PlyPoint> points(2);
  points[1].x = 1.5f;
  const fs::path ply = dir_ / "cloud.dat";
  EXPECT_ANY_THROW(WriteFusedPointsAndVisibility(ply, points, visibility));  // 2 vs. 3 lists
  EXPECT_FALSE(fs::exists(ply));
  WriteFusedPointsAndVisibility(ply, points, {{0}, {1, 2}});
  EXPECT_EQ(ReadPly(ply).size(), 2u);
  // The visibility file takes the full name plus ".vis". Two counts and three indices of 4 bytes
  // after the 8-byte header make 28 bytes.
  EXPECT_EQ(fs::file_size(dir_ / "cloud.dat.vis"), 8u + 4 * (2 + 3));
  // A folder in the place of the visibility file makes the second half of the pair fail, and the
  // point file must then not remain either.
  fs::create_directory(dir_ / "folder.ply.vis");
  EXPECT_ANY_THROW(WriteFusedPointsAndVisibility(dir_ / "folder.ply", points, {{0}, {1}}));
  EXPECT_FALSE(fs::exists(dir_ / "folder.ply"));
  EXPECT_THAT(testutil::ReadFile(dir_ / "cloud.dat.vis").size(), 28u);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(StereoFusionTest, CleanupRemovesOnlyTheFilesDirectlyInTheMapFolders) {
  const fs::path stereo = dir_ / "stereo";
  fs::create_directories(stereo / "depth_maps" / "sub");
  fs::create_directories(stereo / "normal_maps");
  // The sizes differ so that the returned total tells which files went: 100 + 20 + 300 = 420,
  // while the nested file would make it 425.
  testutil::WriteFile(stereo / "depth_maps" / "a.bin", std::string(100, 'x'));
  testutil::WriteFile(stereo / "depth_maps" / "b.txt", std::string(20, 'x'));
  testutil::WriteFile(stereo / "depth_maps" / "sub" / "kept.bin", std::string(5, 'x'));
  testutil::WriteFile(stereo / "normal_maps" / "c.bin", std::string(300, 'x'));
  testutil::WriteFile(stereo / "fusion.cfg", "a\n");
  // No consistency_graphs folder: the others are still emptied.
  EXPECT_EQ(CleanupStereoMaps(dir_), 420u);
  EXPECT_TRUE(fs::exists(stereo / "depth_maps" / "sub" / "kept.bin"));
  EXPECT_FALSE(fs::exists(stereo / "depth_maps" / "a.bin"));
  EXPECT_FALSE(fs::exists(stereo / "normal_maps" / "c.bin"));
  EXPECT_TRUE(fs::is_directory(stereo / "normal_maps"));
  EXPECT_TRUE(fs::exists(stereo / "fusion.cfg"));
  // Nothing is left to delete, so a repeated call frees 0 bytes; a missing workspace gives 0 as
  // well instead of an error.
  EXPECT_EQ(CleanupStereoMaps(dir_), 0u);
  EXPECT_EQ(CleanupStereoMaps(dir_ / "missing"), 0u);
}

}  // namespace
}  // namespace sfmkit::mvs
