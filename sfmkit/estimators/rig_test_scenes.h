// Synthetic camera rigs for the rig pose tests and benchmarks: cameras of
// given models at distinct places of the rig, a random rig_from_world pose,
// and pixel observations of world points by the rig's cameras, with
// Gaussian pixel noise and a share of outliers.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sfmkit/estimators/pose_test_scenes.h"
#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/camera.h"

namespace sfmkit {
namespace test {

struct RigScene {
  std::vector<Camera> cameras;
  std::vector<Rigid3d> cams_from_rig;
  Rigid3d rig_from_world;
  std::vector<Eigen::Vector2d> points2D;
  std::vector<Eigen::Vector3d> points3D;
  std::vector<size_t> camera_idxs;
  std::vector<char> true_mask;
};

// A camera of the model with focal length 500 on a 1000 x 800 image (a
// sphere camera: 4000 x 2000); OpenCV cameras get mild distortion.
inline Camera MakeRigCamera(CameraModelId model_id) {
  if (model_id == CameraModelId::kSphereCamera) {
    return Camera::CreateFromModelId(1, model_id, 1.0, 4000, 2000);
  }
  Camera camera = Camera::CreateFromModelId(1, model_id, 500.0, 1000, 800);
  if (model_id == CameraModelId::kOpenCV) {
    camera.params[4] = 0.02;
    camera.params[5] = -0.01;
  }
  return camera;
}

// Camera c of the rig looks along the rig's +z turned by c quarter turns
// about the rig's y axis, from a centre about 0.2 * rig_size away from the
// rig origin (camera 0 sits at the origin when `first_at_origin`).
inline std::vector<Rigid3d> MakeCamsFromRig(size_t num_cameras, bool first_at_origin = false,
                                            double rig_size = 1.0) {
  std::vector<Rigid3d> cams_from_rig;
  for (size_t c = 0; c < num_cameras; ++c) {
    const Eigen::Quaterniond rotation(
        Eigen::AngleAxisd(c * std::numbers::pi / 2, Eigen::Vector3d::UnitY()));
    const Eigen::Vector3d centre =
        (c == 0 && first_at_origin)
            ? Eigen::Vector3d(Eigen::Vector3d::Zero())
            : rig_size *
                  Eigen::Vector3d(0.2 * std::cos(c + 0.3), 0.05 * c, 0.2 * std::sin(c + 0.3));
    cams_from_rig.emplace_back(rotation, -(rotation * centre));
  }
  return cams_from_rig;
}

// A camera-frame point at depth 2 to 8 within the camera's view (any
// direction for a sphere camera).
inline Eigen::Vector3d RandomCameraPoint(const Camera& camera, std::mt19937& gen) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double depth = 5.0 + 3.0 * unit(gen);
  if (camera.model_id == CameraModelId::kSphereCamera) {
    std::normal_distribution<double> normal;
    return Eigen::Vector3d(normal(gen), normal(gen), normal(gen)).normalized() * depth;
  }
  return Eigen::Vector3d(depth * 0.7 * unit(gen), depth * 0.6 * unit(gen), depth);
}

// Appends the observation of the world point by camera c (noisy or an
// outlier moved 30 to 200 pixels).
inline void AddRigObservation(RigScene* scene, const Eigen::Vector3d& point3D, size_t c,
                              bool outlier, double noise, std::mt19937& gen) {
  const Eigen::Vector3d cam_point = scene->cams_from_rig[c] * (scene->rig_from_world * point3D);
  Eigen::Vector2d pixel = Project(scene->cameras[c], cam_point);
  if (outlier) {
    std::uniform_real_distribution<double> angle(0.0, 2 * std::numbers::pi);
    std::uniform_real_distribution<double> offset(30.0, 200.0);
    const double a = angle(gen);
    pixel += offset(gen) * Eigen::Vector2d(std::cos(a), std::sin(a));
  } else if (noise > 0) {
    std::normal_distribution<double> pixel_noise(0.0, noise);
    pixel += Eigen::Vector2d(pixel_noise(gen), pixel_noise(gen));
  }
  scene->points2D.push_back(pixel);
  scene->points3D.push_back(point3D);
  scene->camera_idxs.push_back(c);
  scene->true_mask.push_back(outlier ? 0 : 1);
}

// num_points observations of distinct points, spread over the cameras in
// turn; a share outlier_ratio of them, evenly interleaved, are outliers.
// Rigs whose first camera is a sphere camera have all centres at the rig
// origin (a panorama rig), unless `rig_size` says otherwise.
inline RigScene MakeRigScene(const std::vector<CameraModelId>& models, int num_points,
                             double noise, double outlier_ratio, unsigned seed,
                             bool first_at_origin = false, double rig_size = -1) {
  std::mt19937 gen(seed);
  RigScene scene;
  for (const CameraModelId model_id : models) scene.cameras.push_back(MakeRigCamera(model_id));
  if (rig_size < 0) rig_size = models[0] == CameraModelId::kSphereCamera ? 0.0 : 1.0;
  scene.cams_from_rig = MakeCamsFromRig(models.size(), first_at_origin, rig_size);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  scene.rig_from_world = Rigid3d(Eigen::Quaterniond(RandomRotation(gen)),
                                 Eigen::Vector3d(unit(gen), unit(gen), unit(gen)) * 3.0);
  const Rigid3d world_from_rig = Inverse(scene.rig_from_world);
  for (int i = 0; i < num_points; ++i) {
    const size_t c = static_cast<size_t>(i) % models.size();
    const Eigen::Vector3d cam_point = RandomCameraPoint(scene.cameras[c], gen);
    const Eigen::Vector3d point3D = world_from_rig * (Inverse(scene.cams_from_rig[c]) * cam_point);
    const bool outlier =
        std::floor((i + 1) * outlier_ratio + 1e-9) > std::floor(i * outlier_ratio + 1e-9);
    AddRigObservation(&scene, point3D, c, outlier, noise, gen);
  }
  return scene;
}

}  // namespace test
}  // namespace sfmkit

namespace sfmkit {
namespace test {

// Two positions of one rig and corresponding observations: each point lies
// in front of a camera of the first position and is observed by the first
// camera of the second position that has it at depth above 0.5.
struct RigPairPixelScene {
  std::vector<Camera> cameras;
  std::vector<Rigid3d> cams_from_rig;
  Rigid3d rig2_from_rig1;
  std::vector<Eigen::Vector2d> points2D1, points2D2;
  std::vector<size_t> camera_idxs1, camera_idxs2;
  std::vector<char> true_mask;
};

inline RigPairPixelScene MakeRigPairPixelScene(const std::vector<CameraModelId>& models,
                                               const std::vector<Rigid3d>& cams_from_rig,
                                               int num_points, double noise,
                                               double outlier_ratio, unsigned seed) {
  std::mt19937 gen(seed);
  RigPairPixelScene scene;
  for (const CameraModelId model_id : models) scene.cameras.push_back(MakeRigCamera(model_id));
  scene.cams_from_rig = cams_from_rig;
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  scene.rig2_from_rig1 =
      Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(unit(gen), 1, unit(gen))
                                                            .normalized())),
              Eigen::Vector3d(unit(gen), 0.3 * unit(gen), unit(gen)).normalized());
  std::normal_distribution<double> pixel_noise(0.0, noise);
  std::uniform_real_distribution<double> angle(0.0, 2 * std::numbers::pi);
  std::uniform_real_distribution<double> offset(30.0, 200.0);
  const auto observe = [&](size_t c, const Eigen::Vector3d& cam_point, bool outlier) {
    Eigen::Vector2d pixel = Project(scene.cameras[c], cam_point);
    if (outlier) {
      const double a = angle(gen);
      return Eigen::Vector2d(pixel + offset(gen) * Eigen::Vector2d(std::cos(a), std::sin(a)));
    }
    return Eigen::Vector2d(pixel + Eigen::Vector2d(pixel_noise(gen), pixel_noise(gen)));
  };
  int i = 0;
  while (static_cast<int>(scene.points2D1.size()) < num_points) {
    const size_t c1 = static_cast<size_t>(i++) % models.size();
    const Eigen::Vector3d cam_point1 = RandomCameraPoint(scene.cameras[c1], gen);
    const Eigen::Vector3d point_in_rig2 =
        scene.rig2_from_rig1 * (Inverse(scene.cams_from_rig[c1]) * cam_point1);
    for (size_t c2 = 0; c2 < models.size(); ++c2) {
      const Eigen::Vector3d cam_point2 = scene.cams_from_rig[c2] * point_in_rig2;
      if (scene.cameras[c2].model_id != CameraModelId::kSphereCamera && cam_point2.z() < 0.5) {
        continue;
      }
      const size_t n = scene.points2D1.size();
      const bool outlier =
          std::floor((n + 1) * outlier_ratio + 1e-9) > std::floor(n * outlier_ratio + 1e-9);
      scene.points2D1.push_back(observe(c1, cam_point1, false));
      scene.points2D2.push_back(observe(c2, cam_point2, outlier));
      scene.camera_idxs1.push_back(c1);
      scene.camera_idxs2.push_back(c2);
      scene.true_mask.push_back(outlier ? 0 : 1);
      break;
    }
  }
  return scene;
}

}  // namespace test
}  // namespace sfmkit
