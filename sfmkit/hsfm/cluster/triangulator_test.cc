/*
 * Tests the Triangulator on a synthetic scene whose true tracks are known. The correspondence
 * graph is built from the true observations, the points are removed from a second copy of the
 * scene, and triangulation has to bring them back from the poses and matches. The handles and
 * options are then tested for rejection by exception. Graph, model and ObservationManager have to
 * describe the same images and keypoints, which is why both scene copies are built from the same
 * options.
 */
#include "sfmkit/hsfm/cluster/triangulator.h"

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/scene/projection.h"
#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

AdjustmentSceneOptions TenImageOptions() {
  AdjustmentSceneOptions options;
  options.num_single_frames = 10;
  options.num_rig_frames = 0;
  options.pixel_noise = 0.2;
  return options;
}

// Every pair of keypoints that observe the same true point is matched.
std::shared_ptr<CorrespondenceGraph> MakeTrueGraph(const Reconstruction& truth) {
  auto graph = std::make_shared<CorrespondenceGraph>();
  // Maps each image to its true points and the keypoint that sees each; if two keypoints of an
  // image saw one point, the later index would win.
  std::map<image_t, std::map<point3D_t, point2D_t>> keypoint_of_point;
  for (const auto& [image_id, image] : truth.Images()) {
    graph->AddImage(image_id, image.NumPoints2D());
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      if (image.Point2D(idx).HasPoint3D()) {
        keypoint_of_point[image_id][image.Point2D(idx).point3D_id] = idx;
      }
    }
  }
  // Starting the inner loop after it1 visits each unordered image pair once and never pairs an
  // image with itself.
  for (auto it1 = keypoint_of_point.begin(); it1 != keypoint_of_point.end(); ++it1) {
    for (auto it2 = std::next(it1); it2 != keypoint_of_point.end(); ++it2) {
      FeatureMatches matches;
      for (const auto& [point3D_id, idx1] : it1->second) {
        const auto found = it2->second.find(point3D_id);
        if (found != it2->second.end()) matches.emplace_back(idx1, found->second);
      }
      graph->AddCorrespondences(it1->first, it2->first, matches);
    }
  }
  graph->Finalize();
  return graph;
}

// The true poses without any point.
Reconstruction MakeModelWithoutPoints(const AdjustmentSceneOptions& options) {
  Reconstruction model = MakeAdjustmentScene(options);
  std::vector<point3D_t> point3D_ids;
  // The ids are collected first because deleting points while iterating over the container that
  // holds them would invalidate the iteration.
  for (const auto& [point3D_id, point3D] : model.Points3D()) point3D_ids.push_back(point3D_id);
  for (const point3D_t point3D_id : point3D_ids) model.DeletePoint3D(point3D_id);
  return model;
}

// Mean error in pixels, not squared; the track must not be empty, as the sum is divided by its
// length.
double MeanReprojectionError(const Reconstruction& model, const Point3D& point3D) {
  double sum = 0;
  for (const TrackElement& el : point3D.track.Elements()) {
    const Image& image = model.Image(el.image_id);
    sum += std::sqrt(CalculateSquaredReprojectionError(image.Point2D(el.point2D_idx).xy,
                                                       point3D.xyz, image.CamFromWorld(),
                                                       *image.CameraPtr()));
  }
  return sum / static_cast<double>(point3D.track.Length());
}

TEST(Triangulator, TriangulateImageRecoversTheTrueTracks) {
  const Reconstruction truth = MakeAdjustmentScene(TenImageOptions());
  const auto graph = MakeTrueGraph(truth);
  Reconstruction model = MakeModelWithoutPoints(TenImageOptions());
  auto manager = std::make_shared<ObservationManager>(model, graph);
  Triangulator triangulator(graph, &model, manager);
  const Triangulator::Options options;
  for (const image_t image_id : model.RegImageIds()) {
    triangulator.TriangulateImage(options, image_id);
  }
  size_t num_recovered = 0;
  for (const auto& [true_id, true_point] : truth.Points3D()) {
    // Points are paired through a shared keypoint, since the new model assigns its own point ids.
    // Only the first track element is looked up, so a point whose first keypoint stayed without a
    // 3D point counts as not recovered.
    const TrackElement& first = true_point.track.Element(0);
    const Point2D& point2D = model.Image(first.image_id).Point2D(first.point2D_idx);
    if (!point2D.HasPoint3D()) continue;
    const Point3D& point3D = model.Point3D(point2D.point3D_id);
    // Equal length rules out split or partly grown tracks, and the error bound leaves room for the
    // 0.2 px noise.
    if (point3D.track.Length() == true_point.track.Length() &&
        MeanReprojectionError(model, point3D) < 0.5) {
      ++num_recovered;
    }
  }
  // Rounding up makes the bound strict: 101 true points would require 96.
  EXPECT_GE(num_recovered, static_cast<size_t>(std::ceil(0.95 * truth.NumPoints3D())));

  // Modified points never include deleted ones.
  std::unordered_set<point3D_t> modified = triangulator.GetModifiedPoints3D();
  EXPECT_EQ(modified.size(), model.NumPoints3D());
  // The id is copied because the set it comes from is reassigned below.
  const point3D_t deleted_id = *modified.begin();
  manager->DeletePoint3D(deleted_id);
  modified = triangulator.GetModifiedPoints3D();
  EXPECT_EQ(modified.count(deleted_id), 0u);
  for (const point3D_t point3D_id : modified) EXPECT_TRUE(model.ExistsPoint3D(point3D_id));
  triangulator.ClearModifiedPoints3D();
  EXPECT_TRUE(triangulator.GetModifiedPoints3D().empty());
}

TEST(Triangulator, RejectsEmptyHandlesAndInvalidOptions) {
  Reconstruction model = MakeModelWithoutPoints(TenImageOptions());
  // The model has no points, so the graph gets its images but no correspondences; the rejections
  // tested here need none.
  const auto graph = MakeTrueGraph(model);
  auto manager = std::make_shared<ObservationManager>(model, graph);
  EXPECT_EQ(testutil::ThrownMessage([&] { Triangulator(nullptr, &model, manager); }),
            "'correspondence_graph_' Must be non NULL");
  EXPECT_EQ(testutil::ThrownMessage([&] { Triangulator(graph, &model, nullptr); }),
            "'obs_manager_' Must be non NULL");
  Triangulator triangulator(graph, &model, manager);
  Triangulator::Options options;
  options.min_angle = 0;
  EXPECT_EQ(testutil::ThrownMessage([&] { triangulator.TriangulateImage(options, 1); }),
            "Check failed: options.Check() ");
}

}  // namespace
}  // namespace sfmkit
