#include "sfmkit/mvs/model.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Cameras looking along +z from (x, 0, 0), focal `focal`.
Image CameraAt(float x, float focal = 100) {
  const float K[9] = {focal, 0, 50, 0, focal, 50, 0, 0, 1};
  const float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float T[3] = {-x, 0, 0};
  return Image("img.png", 100, 100, K, R, T);
}

Model::Point PointAt(float x, float y, float z, std::vector<int> track) {
  return {x, y, z, std::move(track)};
}

TEST(MvsModel, DepthRanges) {
  Model model;
  model.images = {CameraAt(0), CameraAt(1), CameraAt(2)};
  // Image 0: one point at depth 10. Image 1: depths 1..100. Image 2: only
  // points behind it.
  model.points.push_back(PointAt(0, 0, 10, {0}));
  for (int d = 1; d <= 100; ++d) model.points.push_back(PointAt(1, 0, static_cast<float>(d), {1}));
  model.points.push_back(PointAt(2, 0, -5, {2}));
  const auto ranges = model.ComputeDepthRanges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_FLOAT_EQ(ranges[0].first, 7.5f);
  EXPECT_FLOAT_EQ(ranges[0].second, 12.5f);
  EXPECT_FLOAT_EQ(ranges[1].first, 1.5f);
  EXPECT_FLOAT_EQ(ranges[1].second, 125.0f);
  EXPECT_EQ(ranges[2], std::make_pair(-1.0f, -1.0f));
}

TEST(MvsModel, SharedPointsAnglesAndOverlap) {
  Model model;
  model.images = {CameraAt(0), CameraAt(1), CameraAt(10), CameraAt(20)};
  // Points seen by 0 and 1 (small baseline, three of them), 0 and 2 (wide
  // baseline, two), one seen twice by image 0 and once by 3; image 3 only
  // sees that point.
  for (int i = 0; i < 3; ++i) model.points.push_back(PointAt(0.5f, 0, 10.0f + i, {0, 1}));
  for (int i = 0; i < 2; ++i) model.points.push_back(PointAt(5, 0, 10.0f + i, {2, 0}));
  model.points.push_back(PointAt(10, 0, 10, {0, 0, 3}));

  const auto shared = model.ComputeSharedPoints();
  EXPECT_THAT(shared[0], ElementsAre(Pair(1, 3), Pair(2, 2), Pair(3, 2)));
  EXPECT_THAT(shared[1], ElementsAre(Pair(0, 3)));
  EXPECT_THAT(shared[3], ElementsAre(Pair(0, 2)));

  const auto angles = model.ComputeTriangulationAngles(50);
  // Baseline 1 at depth ~10 against baseline 10 at depth ~10.
  EXPECT_NEAR(angles[0].at(1), 2 * std::atan(0.5 / 11), 1e-4);
  EXPECT_NEAR(angles[0].at(2), std::atan(5.0 / 10) + std::atan(5.0 / 11), 1e-4);
  EXPECT_EQ(angles[0].at(2), angles[2].at(0));

  // Angle 0 keeps every shared image, ordered by count.
  const auto all = model.GetMaxOverlappingImages(10, 0);
  EXPECT_EQ(all[0].front(), 1);
  EXPECT_THAT(all[0], UnorderedElementsAre(1, 2, 3));
  EXPECT_THAT(all[1], ElementsAre(0));
  // A minimum angle of 10 degrees drops the narrow pair 0-1.
  const auto wide = model.GetMaxOverlappingImages(10, 10);
  EXPECT_THAT(wide[1], ElementsAre());
  EXPECT_THAT(wide[0], UnorderedElementsAre(2, 3));
  // At most m images, and none for m = 0.
  EXPECT_THAT(model.GetMaxOverlappingImages(1, 0)[0], ElementsAre(1));
  for (const auto& list : model.GetMaxOverlappingImages(0, 0)) EXPECT_TRUE(list.empty());
}

TEST(MvsModel, ScaleRatiosNeedTenSharedPointsInFront) {
  struct Case {
    int num_points;
    bool has_ratio;
  };
  for (const Case& c : std::vector<Case>{{9, false}, {10, true}}) {
    Model model;
    // Image 1 has twice the focal length of image 0: it sees the points at a
    // finer scale.
    model.images = {CameraAt(0, 100), CameraAt(0.1f, 200), CameraAt(0.2f)};
    for (int i = 0; i < c.num_points; ++i) {
      model.points.push_back(PointAt(0, 0, 10.0f + static_cast<float>(i), {0, 1}));
    }
    // Behind image 2: shared with image 0 but never a scale.
    for (int i = 0; i < 12; ++i) model.points.push_back(PointAt(0, 0, -3, {0, 2}));
    const auto ratios = model.ComputeScaleRatios();
    EXPECT_EQ(ratios[0].count(1), c.has_ratio ? 1u : 0u);
    EXPECT_TRUE(ratios[2].empty());
    EXPECT_EQ(model.ComputeSharedPoints()[2].at(0), 12);
    if (c.has_ratio) {
      EXPECT_NEAR(ratios[0].at(1), 2.0, 1e-2);
      EXPECT_NEAR(ratios[1].at(0), 0.5, 1e-2);
    }
  }
}

TEST(MvsModel, EmptyImageGetsNoStatistics) {
  Model model;
  model.images = {CameraAt(0), CameraAt(1), CameraAt(5)};
  model.points.push_back(PointAt(0, 0, 10, {0, 1}));
  EXPECT_EQ(model.ComputeDepthRanges()[2], std::make_pair(-1.0f, -1.0f));
  EXPECT_TRUE(model.ComputeSharedPoints()[2].empty());
  EXPECT_TRUE(model.ComputeTriangulationAngles()[2].empty());
  EXPECT_TRUE(model.ComputeScaleRatios()[2].empty());
  EXPECT_TRUE(model.GetMaxOverlappingImages(5, 0)[2].empty());
}

TEST(MvsModel, LookupChecks) {
  Model model;
  EXPECT_THAT(testutil::ThrownMessage([&] { model.GetImageIdx("x.png"); }),
              HasSubstr("Image with name `x.png` does not exist"));
  EXPECT_THAT(testutil::ThrownMessage([&] { model.GetImageName(-1); }),
              HasSubstr("image_idx >= 0"));
  EXPECT_THAT(testutil::ThrownMessage([&] { model.GetImageName(0); }),
              HasSubstr("image_idx < image_names_.size()"));
}

}  // namespace
}  // namespace sfmkit::mvs
