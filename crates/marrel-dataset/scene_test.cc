/*
 * Checks EstimateUpAxis on synthetic camera layouts whose up direction is known beforehand.
 * LookingAt turns a position, a target and a down direction into one view, and Ring places several
 * such views and splits them into training and evaluation scenes. The test turns the whole layout
 * by a known rotation, and the estimate must then match that rotation applied to +z.
 */
#include "crates/marrel-dataset/scene.h"

#include <cmath>
#include <numbers>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace marrel::dataset {
namespace {

// A camera at `centre` looking at `target`, image rows running along `down`.
SceneView LookingAt(const Eigen::Vector3d& centre, const Eigen::Vector3d& target,
                    const Eigen::Vector3d& down) {
  const Eigen::Vector3d z = (target - centre).normalized();
  // Taking away the part of `down` along the view direction leaves the image's down axis
  // perpendicular to it; `down` must not be parallel to that direction, or nothing is left to
  // normalise.
  const Eigen::Vector3d y = (down - down.dot(z) * z).normalized();
  Eigen::Matrix3d r;
  // The columns are the camera's right, down and forward axes in world space; right = down ×
  // forward makes this a proper rotation, which the quaternion conversion needs.
  r << y.cross(z), y, z;
  const Eigen::Quaterniond q(r);
  SceneView view;
  view.camera.rotation = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
  view.camera.position = {float(centre.x()), float(centre.y()), float(centre.z())};
  return view;
}

// `count` cameras on a ring of radius 4 around the origin, tilted towards
// it from 1 above the ring, then turned as a whole by `turn`. `along_line`
// puts them on one line instead, looking level (no plane fits them).
Dataset Ring(int count, const Eigen::Matrix3d& turn, bool along_line = false) {
  std::vector<SceneView> train, eval;
  for (int i = 0; i < count; ++i) {
    const double t = 2 * std::numbers::pi * i / count;
    const Eigen::Vector3d centre = along_line ? Eigen::Vector3d(i - count / 2.0, -4, 1)
                                              : Eigen::Vector3d(4 * std::cos(t), 4 * std::sin(t), 1);
    const Eigen::Vector3d target = along_line ? Eigen::Vector3d(i - count / 2.0, 0, 1)
                                              : Eigen::Vector3d::Zero();
    // Turning centre, target and down together keeps the layout rigid, so its true up is `turn`
    // times +z. Of 12 views, 0, 4 and 8 go to evaluation; of two views, each scene gets one.
    SceneView view = LookingAt(turn * centre, turn * target, turn * Eigen::Vector3d(0, 0, -1));
    (i % 4 == 0 ? eval : train).push_back(view);
  }
  Dataset d{Scene(train), std::nullopt};
  if (!eval.empty()) d.eval = Scene(eval);
  return d;
}

double AngleDegrees(const std::array<float, 3>& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d v(a[0], a[1], a[2]);
  // Rounding can push the cosine of nearly parallel vectors past 1, where acos gives NaN, hence
  // the clamp.
  return std::acos(std::clamp(v.dot(b) / (v.norm() * b.norm()), -1.0, 1.0)) * 180 /
         std::numbers::pi;
}

TEST(EstimateUpAxisTest, RolledScenesGiveTheRollsUpVector) {
  struct Case {
    const char* name;
    Eigen::Matrix3d turn;
    int count;
    bool along_line;
  };
  const Eigen::Matrix3d roll =
      Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.3, -1, 0.4).normalized()).toRotationMatrix();
  const std::vector<Case> cases = {
      {"upright ring", Eigen::Matrix3d::Identity(), 12, false},
      {"rolled ring", roll, 12, false},
      {"upside down ring", Eigen::AngleAxisd(3.0, Eigen::Vector3d::UnitX()).toRotationMatrix(), 9,
       false},
      {"rolled cameras on one line", roll, 6, true},
      {"two rolled cameras", roll, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto up = EstimateUpAxis(Ring(c.count, c.turn, c.along_line));
    ASSERT_TRUE(up.has_value());
    EXPECT_NEAR(std::hypot((*up)[0], (*up)[1], (*up)[2]), 1.0, 1e-5);
    EXPECT_LT(AngleDegrees(*up, c.turn * Eigen::Vector3d::UnitZ()), 1.0);
  }
}

TEST(EstimateUpAxisTest, NoViewsGiveNoAxis) {
  EXPECT_FALSE(EstimateUpAxis(Dataset{}).has_value());
}

}  // namespace
}  // namespace marrel::dataset
