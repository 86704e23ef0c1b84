#include "sfmkit/testing/surface_coverage.h"

#include <vector>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

TEST(CoveredShare, CountsSamplesWithACloudPointWithinTheRadius) {
  struct Case {
    const char* label;
    std::vector<Eigen::Vector3d> cloud;
    std::vector<Eigen::Vector3d> samples;
    double expected;
  };
  const Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  const std::vector<Case> cases = {
      {"no samples", {origin}, {}, 0},
      {"no cloud", {}, {origin}, 0},
      {"just inside and just outside", {origin},
       {Eigen::Vector3d(0.0199, 0, 0), Eigen::Vector3d(0, 0, -0.0201)}, 0.5},
      // Points in the neighbouring cells, on both sides of the grid's zero.
      {"across cells", {Eigen::Vector3d(-0.001, 0.039, 0.001)},
       {Eigen::Vector3d(0.001, 0.041, -0.001), Eigen::Vector3d(-0.01, 0.025, -0.002),
        Eigen::Vector3d(0.001, 0.07, 0)},
       2.0 / 3.0},
      {"diagonal neighbour", {Eigen::Vector3d(0.039, 0.039, 0.039)},
       {Eigen::Vector3d(0.041, 0.041, 0.041)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(CoveredShare(c.cloud, c.samples, 0.02), c.expected);
  }
}

TEST(SeenSurfaceSamples, OnePointPerSampledPixelThatSeesASurface) {
  // A 2 x 2 m plane at z = 0 seen from 10 m above by a 100-pixel view of
  // focal 100 (10 cm per pixel): it fills pixels 40 to 59 of each axis.
  SyntheticScene scene;
  scene.AddSurface(Eigen::Vector3d(-1, -1, 0), Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(0, 2, 0),
                   2, std::vector<float>(4, 100.0f));
  SyntheticView view;
  view.params = {100, 100, 50, 50};
  view.width = 100;
  view.height = 100;
  view.cam_from_world = LookAt(Eigen::Vector3d(0, 0, 10), Eigen::Vector3d::Zero(),
                               Eigen::Vector3d::UnitY());
  const std::vector<Eigen::Vector3d> all = SeenSurfaceSamples(scene, {view}, 1);
  EXPECT_EQ(all.size(), 400u);
  for (const Eigen::Vector3d& sample : all) {
    EXPECT_NEAR(sample.z(), 0, 1e-9);
    EXPECT_LE(sample.cwiseAbs().maxCoeff(), 1);
  }
  // Every fourth row and column from the third: 42, 46, ..., 58 of each.
  EXPECT_EQ(SeenSurfaceSamples(scene, {view}, 4).size(), 25u);
  EXPECT_EQ(SeenSurfaceSamples(scene, {view, view}, 4).size(), 50u);
}

}  // namespace
}  // namespace sfmkit
