#include "sfmkit/hsfm/merge/merge_tree.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sfmkit/hsfm/merge/seam_adjustment.h"

namespace sfmkit {
namespace {

// Runs the walk with fixed registered-image counts (a target grows by its
// source's count) and accepts every pair except those listed as failing.
std::vector<std::pair<size_t, size_t>> Walk(const std::vector<MergeEdge>& edges,
                                            std::vector<size_t> counts,
                                            const std::vector<std::pair<size_t, size_t>>& failing) {
  std::vector<std::pair<size_t, size_t>> attempts;
  WalkMergeTree(
      edges, counts.size(), [&](size_t k) { return counts[k]; },
      [&](size_t source, size_t target) {
        attempts.emplace_back(source, target);
        for (const auto& pair : failing) {
          if (pair == std::make_pair(source, target)) return false;
        }
        counts[target] += counts[source];
        return true;
      });
  return attempts;
}

TEST(WalkMergeTreeTest, OrderDirectionAndMemo) {
  using Attempts = std::vector<std::pair<size_t, size_t>>;
  // Equal weights: the lower first index goes first; the larger component
  // is the target.
  EXPECT_EQ(Walk({{1, 2, 500}, {0, 2, 500}}, {5, 5, 9}, {}), (Attempts{{0, 2}, {1, 2}}));
  // Equal registered images: the root of the edge's lower index is the target.
  EXPECT_EQ(Walk({{0, 1, 10}}, {4, 4}, {}), (Attempts{{1, 0}}));
  // A rejected pair (1 into 0) is skipped while neither component changed,
  // and tried again once 0 has absorbed 2.
  EXPECT_EQ(Walk({{0, 1, 100}, {0, 1, 90}, {0, 2, 80}, {1, 2, 70}}, {6, 5, 3}, {{1, 0}}),
            (Attempts{{1, 0}, {2, 0}, {1, 0}}));
}

TEST(SeamAdjustmentTest, KeepsOnlyWhenTheFullSetErrorDidNotGrow) {
  EXPECT_FALSE(KeepSeamAdjustment(false, 1.20, 1.21));
  EXPECT_TRUE(KeepSeamAdjustment(false, 1.20, 1.20));
  EXPECT_TRUE(KeepSeamAdjustment(false, 0.0, 3.0));
  EXPECT_FALSE(KeepSeamAdjustment(true, 1.20, 1.00));
}

TEST(EnsureImageInTargetTest, CopiesThePointsWithoutTheirSourcePointIds) {
  Reconstruction source;
  Rig rig;
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  rig.SetRigId(1);
  source.AddRig(rig);
  source.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 100, 80, 60));
  Frame frame;
  frame.SetFrameId(1);
  frame.SetRigId(1);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), 1));
  frame.SetRigFromWorld(Rigid3d());
  source.AddFrame(frame);
  Image image;
  image.SetImageId(1);
  image.SetName("a.jpg");
  image.SetCameraId(1);
  image.SetFrameId(1);
  image.SetPoints2D(std::vector<Eigen::Vector2d>{{10, 10}, {20, 20}});
  source.AddImage(image);
  Track track;
  track.AddElement(1, 0);
  source.AddPoint3D(Eigen::Vector3d(0, 0, 5), track);
  ASSERT_TRUE(source.Image(1).Point2D(0).HasPoint3D());

  Reconstruction target;
  EnsureImageInTarget(1, source, &target);
  ASSERT_TRUE(target.ExistsImage(1));
  EXPECT_TRUE(target.IsFrameRegistered(1));
  EXPECT_EQ(target.Image(1).NumPoints2D(), 2u);
  EXPECT_EQ(target.Image(1).NumPoints3D(), 0u);
  for (const Point2D& point2D : target.Image(1).Points2D()) EXPECT_FALSE(point2D.HasPoint3D());
}

}  // namespace
}  // namespace sfmkit
