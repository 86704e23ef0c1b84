// Scenes of the estimator tests and benchmarks: a camera pose looking at a
// target, and a small bundle-adjustment scene: posed images of one pinhole
// camera around a cloud of points, every image seeing every point, with
// noisy observations, and the Ceres problem over the reconstruction's own
// pose, point and camera arrays, built with a pinhole reprojection residual
// of its own.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {
namespace test {

// cam_from_world of a camera at `center` whose optical axis points at
// `target` (camera y roughly along world -y).
inline Rigid3d LookAt(const Eigen::Vector3d& center, const Eigen::Vector3d& target) {
  const Eigen::Vector3d z = (target - center).normalized();
  const Eigen::Vector3d helper =
      std::abs(z.y()) < 0.9 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX();
  const Eigen::Vector3d x = helper.cross(z).normalized();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d R;
  R.row(0) = x;
  R.row(1) = y;
  R.row(2) = z;
  return Rigid3d(Eigen::Quaterniond(R), -R * center);
}

// Pixel residual of a PINHOLE camera (fx, fy, cx, cy) for a pose given as a
// quaternion (x, y, z, w) and a translation.
struct PinholeReprojectionResidual {
  Eigen::Vector2d observed;

  template <typename T>
  bool operator()(const T* q, const T* t, const T* X, const T* K, T* residuals) const {
    // X + w a + u x a with a = 2 u x X.
    const T a[3] = {T(2) * (q[1] * X[2] - q[2] * X[1]), T(2) * (q[2] * X[0] - q[0] * X[2]),
                    T(2) * (q[0] * X[1] - q[1] * X[0])};
    const T p[3] = {X[0] + q[3] * a[0] + (q[1] * a[2] - q[2] * a[1]) + t[0],
                    X[1] + q[3] * a[1] + (q[2] * a[0] - q[0] * a[2]) + t[1],
                    X[2] + q[3] * a[2] + (q[0] * a[1] - q[1] * a[0]) + t[2]};
    residuals[0] = K[0] * p[0] / p[2] + K[2] - T(observed.x());
    residuals[1] = K[1] * p[1] / p[2] + K[3] - T(observed.y());
    return true;
  }

  static ceres::CostFunction* Create(const Eigen::Vector2d& observed) {
    return new ceres::AutoDiffCostFunction<PinholeReprojectionResidual, 2, 4, 3, 3, 4>(
        new PinholeReprojectionResidual{observed});
  }
};

struct BASceneOptions {
  int num_images = 4;
  int num_points = 40;
  // Standard deviation of the observation noise in pixels.
  double noise_px = 0.5;
  unsigned seed = 1;
};

// Camera 1 (PINHOLE 800 x 800, 640 x 480), rig 1 with camera 1 as reference
// sensor, frames and images 1 ... num_images on an arc at 6 m around the
// origin looking at it, points 1 ... num_points in the cube [-1, 1]³. Owns
// the arrays that problems point into, so it is neither copied nor moved.
class BAScene {
 public:
  struct Observation {
    image_t image_id;
    point3D_t point3D_id;
    Eigen::Vector2d point;
  };

  explicit BAScene(const BASceneOptions& options = {}) : options_(options) {
    std::mt19937 gen(options.seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    reconstruction.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 800, 640, 480));
    Rig rig;
    rig.SetRigId(1);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
    reconstruction.AddRig(rig);
    for (int i = 0; i < options.num_images; ++i) {
      const image_t image_id = i + 1;
      const double angle =
          options.num_images > 1 ? -1.0 + 2.0 * i / (options.num_images - 1) : 0.0;
      const Eigen::Vector3d center(6 * std::sin(angle), 0.8 * unit(gen), -6 * std::cos(angle));
      const Rigid3d cam_from_world = LookAt(center, Eigen::Vector3d(0.2 * unit(gen), 0.2 * unit(gen), 0));
      Frame frame;
      frame.SetFrameId(image_id);
      frame.SetRigId(1);
      frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), image_id));
      frame.SetRigFromWorld(cam_from_world);
      reconstruction.AddFrame(frame);
      Image image;
      image.SetImageId(image_id);
      image.SetCameraId(1);
      image.SetFrameId(image_id);
      image.SetName("image" + std::to_string(image_id));
      reconstruction.AddImage(image);
      true_poses[image_id] = cam_from_world;
      image_ids.push_back(image_id);
    }
    for (int j = 0; j < options.num_points; ++j) {
      const point3D_t point3D_id = j + 1;
      Point3D point3D;
      point3D.xyz = Eigen::Vector3d(unit(gen), unit(gen), unit(gen));
      reconstruction.AddPoint3DWithId(point3D_id, point3D);
      true_points[point3D_id] = point3D.xyz;
      point3D_ids.push_back(point3D_id);
    }
    true_camera_params = reconstruction.Camera(1).params;
    DrawObservations(options.seed + 1000);
  }
  BAScene(const BAScene&) = delete;
  BAScene& operator=(const BAScene&) = delete;

  // Fresh observation noise from the seed.
  void DrawObservations(const unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, options_.noise_px);
    const Camera& camera = reconstruction.Camera(1);
    observations.clear();
    for (const image_t image_id : image_ids) {
      for (const point3D_t point3D_id : point3D_ids) {
        const Eigen::Vector3d cam_point = true_poses.at(image_id) * true_points.at(point3D_id);
        Eigen::Vector2d point = *camera.ImgFromCam(cam_point);
        point += Eigen::Vector2d(noise(gen), noise(gen));
        observations.push_back({image_id, point3D_id, point});
      }
    }
  }

  // Every parameter back to its true value.
  void ResetToTruth() {
    for (const image_t image_id : image_ids) {
      reconstruction.Frame(image_id).RigFromWorld() = true_poses.at(image_id);
    }
    for (const point3D_t point3D_id : point3D_ids) {
      reconstruction.Point3D(point3D_id).xyz = true_points.at(point3D_id);
    }
    reconstruction.Camera(1).params = true_camera_params;
  }

  double* Rotation(const image_t image_id) {
    return reconstruction.Frame(image_id).RigFromWorld().rotation.coeffs().data();
  }
  double* Translation(const image_t image_id) {
    return reconstruction.Frame(image_id).RigFromWorld().translation.data();
  }
  double* Point(const point3D_t point3D_id) {
    return reconstruction.Point3D(point3D_id).xyz.data();
  }
  double* CameraParams() { return reconstruction.Camera(1).params.data(); }

  Reconstruction reconstruction;
  std::vector<image_t> image_ids;
  std::vector<point3D_t> point3D_ids;
  std::vector<Observation> observations;
  std::unordered_map<image_t, Rigid3d> true_poses;
  std::unordered_map<point3D_t, Eigen::Vector3d> true_points;
  std::vector<double> true_camera_params;

 private:
  BASceneOptions options_;
};

struct BAProblemOptions {
  // Holds the first image's pose and the x coordinate of the second image's
  // translation (a subset manifold), which fixes frame and scale.
  bool fix_gauge = true;
  bool camera_constant = true;
  // Cauchy loss of this scale on every residual; none at 0.
  double cauchy_loss_scale = 0;
};

// One residual per observation; quaternion manifolds on every rotation.
inline std::unique_ptr<ceres::Problem> BuildBAProblem(BAScene* scene,
                                                      const BAProblemOptions& options = {}) {
  auto problem = std::make_unique<ceres::Problem>();
  for (const BAScene::Observation& obs : scene->observations) {
    ceres::LossFunction* loss =
        options.cauchy_loss_scale > 0 ? new ceres::CauchyLoss(options.cauchy_loss_scale) : nullptr;
    problem->AddResidualBlock(PinholeReprojectionResidual::Create(obs.point), loss,
                              scene->Rotation(obs.image_id), scene->Translation(obs.image_id),
                              scene->Point(obs.point3D_id), scene->CameraParams());
  }
  for (const image_t image_id : scene->image_ids) {
    problem->SetManifold(scene->Rotation(image_id), new ceres::EigenQuaternionManifold);
  }
  if (options.fix_gauge) {
    problem->SetParameterBlockConstant(scene->Rotation(scene->image_ids[0]));
    problem->SetParameterBlockConstant(scene->Translation(scene->image_ids[0]));
    problem->SetManifold(scene->Translation(scene->image_ids[1]),
                         new ceres::SubsetManifold(3, {0}));
  }
  if (options.camera_constant) {
    problem->SetParameterBlockConstant(scene->CameraParams());
  }
  return problem;
}

// Solves to tight tolerances on the calling thread.
inline void SolveBAProblem(ceres::Problem* problem) {
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.function_tolerance = 1e-15;
  options.gradient_tolerance = 1e-15;
  options.parameter_tolerance = 1e-15;
  options.max_num_iterations = 100;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, problem, &summary);
}

}  // namespace test
}  // namespace sfmkit
