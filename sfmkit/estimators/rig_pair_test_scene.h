// A synthetic pair of camera rigs for the rig relative pose tests and
// benchmarks: two positions of one rig whose cameras have distinct centres,
// a general relative pose, and points observed by a random camera of each.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sfmkit/estimators/pose_test_scenes.h"
#include "sfmkit/estimators/rig_ray.h"
#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {
namespace test {

struct RigPairScene {
  Rigid3d rig2_from_rig1;
  std::vector<Eigen::Vector3d> points_in_rig1;  // the observed scene points
  std::vector<RigRay> points1, points2;         // unit rays
};

// Each rig has num_cameras cameras with random orientations and centres up to
// rig_size from the rig origin. The second rig position is turned by a random
// rotation of at most max_angle radians and moved by about one unit; the
// points lie 2 to 8 units from the first rig's origin. noise (radians, about)
// perturbs both rays of every pair.
inline RigPairScene MakeRigPairScene(int num_points, unsigned seed, int num_cameras = 3,
                                     double max_angle = M_PI, double rig_size = 0.5,
                                     double noise = 0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto random_vector = [&] { return Eigen::Vector3d(unit(gen), unit(gen), unit(gen)); };
  std::vector<Rigid3d> cams_from_rig;
  for (int c = 0; c < num_cameras; ++c) {
    const Eigen::Quaterniond rotation =
        c == 0 ? Eigen::Quaterniond::Identity() : Eigen::Quaterniond(RandomRotation(gen));
    const Eigen::Vector3d centre = rig_size * random_vector();
    cams_from_rig.emplace_back(rotation, -(rotation * centre));
  }
  RigPairScene scene;
  const Eigen::Vector3d axis = random_vector().normalized();
  const double angle = max_angle * std::abs(unit(gen));
  scene.rig2_from_rig1 =
      Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)), random_vector().normalized());
  std::uniform_int_distribution<int> camera(0, num_cameras - 1);
  for (int i = 0; i < num_points; ++i) {
    const Eigen::Vector3d X = (2 + 6 * std::abs(unit(gen))) * random_vector().normalized();
    scene.points_in_rig1.push_back(X);
    RigRay ray1, ray2;
    ray1.cam_from_rig = cams_from_rig[camera(gen)];
    ray2.cam_from_rig = cams_from_rig[camera(gen)];
    ray1.ray_in_cam = (ray1.cam_from_rig * X).normalized();
    ray2.ray_in_cam = (ray2.cam_from_rig * (scene.rig2_from_rig1 * X)).normalized();
    if (noise > 0) {
      ray1.ray_in_cam = (ray1.ray_in_cam + noise * Eigen::Vector3d(normal(gen), normal(gen), normal(gen))).normalized();
      ray2.ray_in_cam = (ray2.ray_in_cam + noise * Eigen::Vector3d(normal(gen), normal(gen), normal(gen))).normalized();
    }
    scene.points1.push_back(ray1);
    scene.points2.push_back(ray2);
  }
  return scene;
}

}  // namespace test
}  // namespace sfmkit
