// Reprojection residuals and the priors of bundle adjustment and pose
// refinement, as Ceres cost functions.
//
// Every residual here compares an observation (a pixel, or a bearing on the
// unit sphere) with the projection of a 3D point through a pose and a camera
// model. Two families live in this header:
//  - cost functions with hand-derived derivatives, used for the perspective
//    camera models where speed matters most;
//  - functors evaluated with automatic differentiation through the camera
//    models' generic `ImgFromCam`, and the factories that choose between the
//    two families by camera model id.
#pragma once

#include <cmath>
#include <tuple>
#include <type_traits>
#include <utility>

#include <ceres/ceres.h>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/sensor/sphere_camera.h"

namespace sfmkit {

////////////////////////////////////////////////////////////////////////////////
// Cost functions with hand-derived derivatives.
////////////////////////////////////////////////////////////////////////////////

// `CameraModel` is one of the camera model structs of sfmkit/sensor/models.h
// other than SphereCameraModel: it provides num_params and the static
// ImgFromCamWithJacobian described there. Both cost functions below chain its
// derivatives with those of the camera-space point, so each evaluation does
// only the work of the Jacobian blocks the solver asks for. Their residuals
// are the projection minus the observation, in pixels. A point the model
// cannot project gives zero residuals and zero Jacobian blocks, and the
// evaluation still succeeds: such an observation neither pulls nor pushes any
// parameter while it stays unprojectable. Evaluate is const and keeps its
// scratch on the stack, so the solver may call it from many threads.

// One observation with the image pose, the 3D point and the camera
// parameters all free. Parameter blocks:
//   0: cam_from_world rotation, the 4 stored quaternion coefficients
//      x, y, z, w (used as stored, never normalised: the solver keeps it at
//      unit length through its manifold);
//   1: cam_from_world translation (3);
//   2: the 3D point in world coordinates (3);
//   3: the camera parameters (CameraModel::num_params).
template <typename CameraModel>
class AnalyticalReprojErrorCostFunction
    : public ceres::SizedCostFunction<2, 4, 3, 3, static_cast<int>(CameraModel::num_params)> {
 public:
  static constexpr int kNumParams = static_cast<int>(CameraModel::num_params);

  explicit AnalyticalReprojErrorCostFunction(const Eigen::Vector2d& point2D)
      : point2D_(point2D) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    // The residual-only call is its own copy of the evaluation, in which
    // every derivative computation folds away.
    if (jacobians == nullptr) {
      return EvaluateBlocks(parameters, residuals, nullptr, nullptr, nullptr, nullptr);
    }
    return EvaluateBlocks(parameters, residuals, jacobians[0], jacobians[1], jacobians[2],
                          jacobians[3]);
  }

 private:
  [[gnu::always_inline]] bool EvaluateBlocks(double const* const* parameters, double* residuals,
                                             double* jacobian_rotation,
                                             double* jacobian_translation, double* jacobian_point,
                                             double* jacobian_params) const {
    const double* const rotation = parameters[0];
    const double* const translation = parameters[1];

    // d(rotated point)/d(quaternion), row-major 3 x 4.
    double rotated_by_rotation[12];
    const Eigen::Vector3d rotated = QuaternionRotatePointWithJacobian(
        rotation, parameters[2], jacobian_rotation != nullptr ? rotated_by_rotation : nullptr);
    // d(projection)/d(camera-space point), row-major 2 x 3.
    double projection_by_point[6];
    const bool want_point_derivative = jacobian_rotation != nullptr ||
                                       jacobian_translation != nullptr ||
                                       jacobian_point != nullptr;
    if (!CameraModel::ImgFromCamWithJacobian(
            parameters[3], rotated[0] + translation[0], rotated[1] + translation[1],
            rotated[2] + translation[2], &residuals[0], &residuals[1], jacobian_params,
            want_point_derivative ? projection_by_point : nullptr)) {
      residuals[0] = 0;
      residuals[1] = 0;
      if (jacobian_rotation != nullptr) std::fill_n(jacobian_rotation, 8, 0.0);
      if (jacobian_translation != nullptr) std::fill_n(jacobian_translation, 6, 0.0);
      if (jacobian_point != nullptr) std::fill_n(jacobian_point, 6, 0.0);
      if (jacobian_params != nullptr) std::fill_n(jacobian_params, 2 * kNumParams, 0.0);
      return true;
    }
    residuals[0] -= point2D_[0];
    residuals[1] -= point2D_[1];

    using Matrix2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
    const Eigen::Map<const Matrix2x3> projection_jacobian(projection_by_point);
    if (jacobian_rotation != nullptr) {
      Eigen::Map<Eigen::Matrix<double, 2, 4, Eigen::RowMajor>> jacobian(jacobian_rotation);
      jacobian.noalias() =
          projection_jacobian *
          Eigen::Map<const Eigen::Matrix<double, 3, 4, Eigen::RowMajor>>(rotated_by_rotation);
    }
    if (jacobian_translation != nullptr) {
      std::copy_n(projection_by_point, 6, jacobian_translation);
    }
    if (jacobian_point != nullptr) {
      // The camera-space point's derivative with respect to the 3D point is
      // the rotation matrix of the same (unnormalised) polynomial.
      const Eigen::Matrix3d rotation_matrix =
          Eigen::Map<const Eigen::Quaterniond>(rotation).toRotationMatrix();
      Eigen::Map<Matrix2x3> jacobian(jacobian_point);
      jacobian.noalias() = projection_jacobian * rotation_matrix;
    }
    // The parameter block was written by the projection itself.
    return true;
  }

  const Eigen::Vector2d point2D_;
};

// One observation in an image whose pose is held constant, with the 3D point
// and the camera parameters free. The pose is copied at construction as
// [R | t], R computed once from its quaternion as stored (not normalised).
// Parameter blocks:
//   0: the 3D point in world coordinates (3);
//   1: the camera parameters (CameraModel::num_params).
template <typename CameraModel>
class AnalyticalReprojErrorConstantPoseCostFunction
    : public ceres::SizedCostFunction<2, 3, static_cast<int>(CameraModel::num_params)> {
 public:
  static constexpr int kNumParams = static_cast<int>(CameraModel::num_params);

  AnalyticalReprojErrorConstantPoseCostFunction(const Eigen::Vector2d& point2D,
                                                const Rigid3d& cam_from_world)
      : point2D_(point2D), cam_from_world_(cam_from_world.ToMatrix()) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    if (jacobians == nullptr) return EvaluateBlocks(parameters, residuals, nullptr, nullptr);
    return EvaluateBlocks(parameters, residuals, jacobians[0], jacobians[1]);
  }

 private:
  [[gnu::always_inline]] bool EvaluateBlocks(double const* const* parameters, double* residuals,
                                             double* jacobian_point,
                                             double* jacobian_params) const {
    const Eigen::Vector3d point_in_camera =
        TransformPoint(cam_from_world_, Eigen::Map<const Eigen::Vector3d>(parameters[0]));
    double projection_by_point[6];
    if (!CameraModel::ImgFromCamWithJacobian(
            parameters[1], point_in_camera[0], point_in_camera[1], point_in_camera[2],
            &residuals[0], &residuals[1], jacobian_params,
            jacobian_point != nullptr ? projection_by_point : nullptr)) {
      residuals[0] = 0;
      residuals[1] = 0;
      if (jacobian_point != nullptr) std::fill_n(jacobian_point, 6, 0.0);
      if (jacobian_params != nullptr) std::fill_n(jacobian_params, 2 * kNumParams, 0.0);
      return true;
    }
    residuals[0] -= point2D_[0];
    residuals[1] -= point2D_[1];
    if (jacobian_point != nullptr) {
      using Matrix2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
      Eigen::Map<Matrix2x3> jacobian(jacobian_point);
      jacobian.noalias() =
          Eigen::Map<const Matrix2x3>(projection_by_point) * cam_from_world_.leftCols<3>();
    }
    return true;
  }

  const Eigen::Vector2d point2D_;
  const Matrix3x4d cam_from_world_;
};

////////////////////////////////////////////////////////////////////////////////
// Automatically differentiated residuals and the cost-function factories.
////////////////////////////////////////////////////////////////////////////////

// Residual functors. Each is a plain struct that holds only values copied at
// construction. Its call operator is a template over the scalar type T
// (double, or a ceres::Jet whose width is the sum of the block sizes): it
// takes one pointer to const T per parameter block, in the order documented
// with the functor, then the residual output, and returns true for every
// input, so an evaluation never fails. A pose is two blocks, the rotation
// (a quaternion stored x, y, z, w, used as stored and never normalised; the
// callers keep it on the unit sphere with a quaternion manifold) and then the
// translation. Every test on a dual number compares value parts only, so the
// plain and the dual evaluation of one input take the same branch.
//
// Pixel residuals are predicted minus observed. A point that the camera
// model cannot project gives residuals (0, 0) with zero derivatives.
//
// Wrapping: `ceres::AutoDiffCostFunction<Functor, residuals, block sizes...>`
// taking ownership of a heap-allocated functor; the factories below do that.

namespace internal {

// Rotates p by the quaternion q = (x, y, z, w) as stored: with v = (x, y, z),
// c = 2 (v x p) and the result p + w c + v x c. For a unit quaternion this
// is R(q) p; a quaternion of length L gives p + L^2 (R p - p).
template <typename T>
void QuaternionRotatePoint(const T* q, const T* p, T* result) {
  T c[3] = {q[1] * p[2] - q[2] * p[1], q[2] * p[0] - q[0] * p[2], q[0] * p[1] - q[1] * p[0]};
  c[0] = c[0] + c[0];
  c[1] = c[1] + c[1];
  c[2] = c[2] + c[2];
  const T vc[3] = {q[1] * c[2] - q[2] * c[1], q[2] * c[0] - q[0] * c[2],
                   q[0] * c[1] - q[1] * c[0]};
  for (int i = 0; i < 3; ++i) result[i] = p[i] + q[3] * c[i] + vc[i];
}

// b_from_a applied to a point: R(q) p + t.
template <typename T>
void TransformPoint(const T* q, const T* t, const T* p, T* result) {
  QuaternionRotatePoint(q, p, result);
  for (int i = 0; i < 3; ++i) result[i] += t[i];
}

// A world point carried into a rig camera: by rig_from_world first, then
// by cam_from_rig (the two poses are not composed first).
template <typename T>
void RigTransformPoint(const T* cam_from_rig_rotation, const T* cam_from_rig_translation,
                       const T* rig_from_world_rotation, const T* rig_from_world_translation,
                       const T* point3D, T* point_in_camera) {
  T point_in_rig[3];
  TransformPoint(rig_from_world_rotation, rig_from_world_translation, point3D, point_in_rig);
  TransformPoint(cam_from_rig_rotation, cam_from_rig_translation, point_in_rig, point_in_camera);
}

// The seven numbers of a stored pose as constants of the scalar type (zero
// derivative parts on dual numbers).
template <typename T>
struct ConstantPose {
  explicit ConstantPose(const Rigid3d& pose)
      : rotation{T(pose.rotation.x()), T(pose.rotation.y()), T(pose.rotation.z()),
                 T(pose.rotation.w())},
        translation{T(pose.translation.x()), T(pose.translation.y()),
                    T(pose.translation.z())} {}
  T rotation[4];
  T translation[3];
};

inline constexpr double kTwoPi = 6.283185307179586;

// The pixel residual of a camera-frame point against an observed image
// point, through the model's generic `ImgFromCam`; (0, 0) with zero
// derivatives where the model has no image of the point.
template <typename CameraModel>
struct PixelResidual {
  template <typename T>
  static void Compute(const T* params, const T* p, const Eigen::Vector2d& observed,
                      T* residuals) {
    T x;
    T y;
    if (CameraModel::ImgFromCam(params, p[0], p[1], p[2], &x, &y)) {
      residuals[0] = x - observed.x();
      residuals[1] = y - observed.y();
    } else {
      residuals[0] = T(0);
      residuals[1] = T(0);
    }
  }
};

// The sphere camera sees a camera-frame direction (x, y, z) at the
// normalised spherical coordinates u = atan2(x, z) / 2 pi and
// v = atan2(y, hypot(x, z)) / 2 pi (the inverse of `SphereBearing`), mapped
// to pixels by the model's image step on (u, v, 1). The result depends only
// on the direction of the point, never fails, and the x residual is wrapped
// into [-W/2, W/2), W = max(2 cx, 2 cy) the width of one full turn, so a
// match across the seam of the panorama is not a full-width error. A point
// on the vertical axis (x^2 + z^2 <= 1e-24, the camera centre included) has
// no longitude and gives (0, 0) with zero derivatives.
template <>
struct PixelResidual<SphereCameraModel> {
  template <typename T>
  static void Compute(const T* params, const T* p, const Eigen::Vector2d& observed,
                      T* residuals) {
    using std::atan2;
    using std::sqrt;
    const T horizontal2 = p[0] * p[0] + p[2] * p[2];
    if (!(horizontal2 > 1e-24)) {
      residuals[0] = T(0);
      residuals[1] = T(0);
      return;
    }
    const T u = atan2(p[0], p[2]) / kTwoPi;
    const T v = atan2(p[1], sqrt(horizontal2)) / kTwoPi;
    T x;
    T y;
    SphereCameraModel::ImgFromCam(params, u, v, T(1), &x, &y);
    residuals[0] = x - observed.x();
    residuals[1] = y - observed.y();
    const T width = internal::ScalarMax(T(2) * params[1], T(2) * params[2]);
    const double width_value = ScalarValue(width);
    if (width_value > 0) {
      const double turns = std::floor((ScalarValue(residuals[0]) + 0.5 * width_value) /
                                      width_value);
      if (turns != 0) residuals[0] = residuals[0] - turns * width;
    }
  }
};

}  // namespace internal

// Single-camera pixel residual with a free pose. Blocks: cam_from_world
// rotation (4), cam_from_world translation (3), world point (3), camera
// parameters (the model's N). The bundle adjusters use it for the sphere
// camera; the other models have the hand-derived cost function above.
template <typename CameraModel>
class ReprojErrorCostFunctor {
 public:
  explicit ReprojErrorCostFunctor(const Eigen::Vector2d& point2D) : point2D_(point2D) {}

  template <typename T>
  bool operator()(const T* cam_from_world_rotation, const T* cam_from_world_translation,
                  const T* point3D, const T* camera_params, T* residuals) const {
    T point_in_camera[3];
    internal::TransformPoint(cam_from_world_rotation, cam_from_world_translation, point3D,
                             point_in_camera);
    internal::PixelResidual<CameraModel>::Compute(camera_params, point_in_camera, point2D_,
                                                  residuals);
    return true;
  }

 private:
  Eigen::Vector2d point2D_;
};

// `ReprojErrorCostFunctor` with a stored cam_from_world pose. Blocks: world
// point (3), camera parameters (N).
template <typename CameraModel>
class ReprojErrorConstantPoseCostFunctor {
 public:
  ReprojErrorConstantPoseCostFunctor(const Eigen::Vector2d& point2D, const Rigid3d& cam_from_world)
      : cam_from_world_(cam_from_world), reproj_functor_(point2D) {}

  template <typename T>
  bool operator()(const T* point3D, const T* camera_params, T* residuals) const {
    const internal::ConstantPose<T> pose(cam_from_world_);
    return reproj_functor_(pose.rotation, pose.translation, point3D, camera_params, residuals);
  }

 private:
  Rigid3d cam_from_world_;
  ReprojErrorCostFunctor<CameraModel> reproj_functor_;
};

// Pixel residual of a camera in a rig. Blocks: sensor_from_rig rotation (4)
// and translation (3), rig_from_world rotation (4) and translation (3),
// world point (3), camera parameters (N). The point is carried by
// rig_from_world first, then by sensor_from_rig.
template <typename CameraModel>
class RigReprojErrorCostFunctor {
 public:
  explicit RigReprojErrorCostFunctor(const Eigen::Vector2d& point2D) : point2D_(point2D) {}

  template <typename T>
  bool operator()(const T* cam_from_rig_rotation, const T* cam_from_rig_translation,
                  const T* rig_from_world_rotation, const T* rig_from_world_translation,
                  const T* point3D, const T* camera_params, T* residuals) const {
    T point_in_camera[3];
    internal::RigTransformPoint(cam_from_rig_rotation, cam_from_rig_translation,
                                rig_from_world_rotation, rig_from_world_translation, point3D,
                                point_in_camera);
    internal::PixelResidual<CameraModel>::Compute(camera_params, point_in_camera, point2D_,
                                                  residuals);
    return true;
  }

 private:
  Eigen::Vector2d point2D_;
};

// `RigReprojErrorCostFunctor` with a stored sensor_from_rig pose. Blocks:
// rig_from_world rotation (4) and translation (3), world point (3), camera
// parameters (N).
template <typename CameraModel>
class RigReprojErrorConstantRigCostFunctor {
 public:
  RigReprojErrorConstantRigCostFunctor(const Eigen::Vector2d& point2D, const Rigid3d& cam_from_rig)
      : cam_from_rig_(cam_from_rig), rig_functor_(point2D) {}

  template <typename T>
  bool operator()(const T* rig_from_world_rotation, const T* rig_from_world_translation,
                  const T* point3D, const T* camera_params, T* residuals) const {
    const internal::ConstantPose<T> pose(cam_from_rig_);
    return rig_functor_(pose.rotation, pose.translation, rig_from_world_rotation,
                        rig_from_world_translation, point3D, camera_params, residuals);
  }

 private:
  Rigid3d cam_from_rig_;
  RigReprojErrorCostFunctor<CameraModel> rig_functor_;
};

// Pixel residual of a fixed world point, for single-image pose refinement.
// Blocks: cam_from_world rotation (4) and translation (3), camera
// parameters (N).
template <typename CameraModel>
class ReprojErrorConstantPoint3DCostFunctor {
 public:
  ReprojErrorConstantPoint3DCostFunctor(const Eigen::Vector2d& point2D,
                                        const Eigen::Vector3d& point3D)
      : point3D_(point3D), reproj_functor_(point2D) {}

  template <typename T>
  bool operator()(const T* cam_from_world_rotation, const T* cam_from_world_translation,
                  const T* camera_params, T* residuals) const {
    const T point3D[3] = {T(point3D_.x()), T(point3D_.y()), T(point3D_.z())};
    return reproj_functor_(cam_from_world_rotation, cam_from_world_translation, point3D,
                           camera_params, residuals);
  }

 private:
  Eigen::Vector3d point3D_;
  ReprojErrorCostFunctor<CameraModel> reproj_functor_;
};

// theta / sin(theta) on the far side of the sphere, where the direction is
// undefined: pi / 1e-6 in double precision (3141592.6535897935).
inline constexpr double kSphericalAntipodalFactor = 3.141592653589793 / 1e-6;

// The spherical bearing residual of a camera-frame point p against a sphere
// observation: (k s1 a, k s2 b) with n = p / |p|, a = tangent1 . n,
// b = tangent2 . n, c = bearing . n and k = theta / sin(theta), so that
// (k a, k b) is the logarithm map of n at the bearing (its length is the
// angle theta between the two). Branches on sin^2 = a^2 + b^2: above 1e-12
// k = atan2(sin, c) / sin; below, k = 1 + sin^2 / 6 when c > 0 and the
// constant pi / 1e-6 otherwise (the exact antipode then gives 0). A point
// with |p|^2 <= 1e-24, or NaN, gives (0, 0) with zero derivatives. The
// result depends only on the direction of p. Returns true.
template <typename T>
bool ComputeSphericalResidual(const SphereObservation& observation, const T* p, T* residuals) {
  using std::atan2;
  using std::sqrt;
  const T squared_norm = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  if (!(squared_norm > 1e-24)) {
    residuals[0] = T(0);
    residuals[1] = T(0);
    return true;
  }
  const T norm = sqrt(squared_norm);
  const T n[3] = {p[0] / norm, p[1] / norm, p[2] / norm};
  const auto dot = [&n](const Eigen::Vector3d& e) {
    return e.x() * n[0] + e.y() * n[1] + e.z() * n[2];
  };
  const T c = dot(observation.bearing);
  const T a = dot(observation.tangent1);
  const T b = dot(observation.tangent2);
  const T sin2 = a * a + b * b;
  T k;
  if (sin2 > 1e-12) {
    const T sin = sqrt(sin2);
    k = atan2(sin, c) / sin;
  } else if (c > 0.0) {
    k = T(1) + sin2 / 6.0;
  } else {
    k = T(kSphericalAntipodalFactor);
  }
  residuals[0] = k * observation.scale1 * a;
  residuals[1] = k * observation.scale2 * b;
  return true;
}

// Spherical bearing residual with a free pose. Blocks: cam_from_world
// rotation (4) and translation (3), world point (3), camera parameters (N,
// never read: the model only fixes the block's size, so that the block
// layout is that of the pixel residual of the same camera; its Jacobian is
// zero). All instances compute the same values.
template <typename CameraModel>
class SphericalCostFunctor {
 public:
  explicit SphericalCostFunctor(const SphereObservation& observation)
      : observation_(observation) {}

  template <typename T>
  bool operator()(const T* cam_from_world_rotation, const T* cam_from_world_translation,
                  const T* point3D, const T* /*camera_params*/, T* residuals) const {
    T point_in_camera[3];
    internal::TransformPoint(cam_from_world_rotation, cam_from_world_translation, point3D,
                             point_in_camera);
    return ComputeSphericalResidual(observation_, point_in_camera, residuals);
  }

 private:
  SphereObservation observation_;
};

// `SphericalCostFunctor` with a stored cam_from_world pose. Blocks: world
// point (3), camera parameters (N, never read).
template <typename CameraModel>
class SphericalConstantCostFunctor {
 public:
  SphericalConstantCostFunctor(const SphereObservation& observation,
                               const Rigid3d& cam_from_world)
      : cam_from_world_(cam_from_world), spherical_functor_(observation) {}

  template <typename T>
  bool operator()(const T* point3D, const T* camera_params, T* residuals) const {
    const internal::ConstantPose<T> pose(cam_from_world_);
    return spherical_functor_(pose.rotation, pose.translation, point3D, camera_params,
                              residuals);
  }

 private:
  Rigid3d cam_from_world_;
  SphericalCostFunctor<CameraModel> spherical_functor_;
};

// Spherical bearing residual of a fixed world point, for single-image pose
// refinement of sphere cameras. Blocks: cam_from_world rotation (4) and
// translation (3), camera parameters (N, never read).
template <typename CameraModel>
class SphericalReprojErrorConstantPoint3DCostFunctor {
 public:
  SphericalReprojErrorConstantPoint3DCostFunctor(const SphereObservation& observation,
                                                 const Eigen::Vector3d& point3D)
      : point3D_(point3D), spherical_functor_(observation) {}

  template <typename T>
  bool operator()(const T* cam_from_world_rotation, const T* cam_from_world_translation,
                  const T* camera_params, T* residuals) const {
    const T point3D[3] = {T(point3D_.x()), T(point3D_.y()), T(point3D_.z())};
    return spherical_functor_(cam_from_world_rotation, cam_from_world_translation, point3D,
                              camera_params, residuals);
  }

 private:
  Eigen::Vector3d point3D_;
  SphericalCostFunctor<CameraModel> spherical_functor_;
};

// Spherical bearing residual of a sphere camera in a rig. Blocks:
// cam_from_rig rotation (4) and translation (3), rig_from_world rotation (4)
// and translation (3), world point (3), camera parameters (N, never read).
template <typename CameraModel>
class SphericalRigReprojErrorCostFunctor {
 public:
  explicit SphericalRigReprojErrorCostFunctor(const SphereObservation& observation)
      : observation_(observation) {}

  template <typename T>
  bool operator()(const T* cam_from_rig_rotation, const T* cam_from_rig_translation,
                  const T* rig_from_world_rotation, const T* rig_from_world_translation,
                  const T* point3D, const T* /*camera_params*/, T* residuals) const {
    T point_in_camera[3];
    internal::RigTransformPoint(cam_from_rig_rotation, cam_from_rig_translation,
                                rig_from_world_rotation, rig_from_world_translation, point3D,
                                point_in_camera);
    return ComputeSphericalResidual(observation_, point_in_camera, residuals);
  }

 private:
  SphereObservation observation_;
};

// Position priors. Their three residuals are multiplied by the square-root
// information U of the prior's covariance, so that the squared norm is the
// squared Mahalanobis distance.

// The upper-triangular U with U^T U = covariance^-1: the inverse by the
// adjugate, then the transposed Cholesky factor of its lower triangle.
// Throws std::invalid_argument, naming the reason, for a covariance with a
// non-finite entry, a singular one (a zero standard deviation gives the zero
// matrix) or one whose inverse is not positive definite: their weights would
// be infinite or NaN and fail every evaluation of the problem.
Eigen::Matrix3d SqrtInformationFromCovariance3d(const Eigen::Matrix3d& covariance);

// r = X - prior for the point X (the estimate minus the prior). Block: the
// point (3).
class PointPositionPriorCostFunctor {
 public:
  explicit PointPositionPriorCostFunctor(const Eigen::Vector3d& position_prior)
      : position_prior_(position_prior) {}

  template <typename T>
  bool operator()(const T* point3D, T* residuals) const {
    for (int i = 0; i < 3; ++i) residuals[i] = point3D[i] - position_prior_(i);
    return true;
  }

 private:
  Eigen::Vector3d position_prior_;
};

// r = prior - C, C = -R^T t the projection centre of the cam_from_world
// pose (q, t): computed as prior + rotate(q^-1, t), q^-1 the conjugate
// divided by the squared norm (the zero quaternion when that is 0, so the
// zero quaternion gives prior + t). Blocks: cam_from_world rotation (4) and
// translation (3).
class AbsolutePosePositionPriorCostFunctor {
 public:
  explicit AbsolutePosePositionPriorCostFunctor(const Eigen::Vector3d& position_prior)
      : position_prior_(position_prior) {}

  template <typename T>
  bool operator()(const T* cam_from_world_rotation, const T* cam_from_world_translation,
                  T* residuals) const {
    const T* q = cam_from_world_rotation;
    const T squared_norm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    T inverse[4] = {T(0), T(0), T(0), T(0)};
    if (squared_norm > 0.0) {
      inverse[0] = -q[0] / squared_norm;
      inverse[1] = -q[1] / squared_norm;
      inverse[2] = -q[2] / squared_norm;
      inverse[3] = q[3] / squared_norm;
    }
    T rotated[3];
    internal::QuaternionRotatePoint(inverse, cam_from_world_translation, rotated);
    for (int i = 0; i < 3; ++i) residuals[i] = position_prior_(i) + rotated[i];
    return true;
  }

 private:
  Eigen::Vector3d position_prior_;
};

// Multiplies the three residuals of `CostFunctor` by U; takes the same
// blocks as the wrapped functor.
template <typename CostFunctor>
class CovarianceWeightedCostFunctor {
 public:
  // The covariance, then the wrapped functor's constructor arguments.
  // Throws as `SqrtInformationFromCovariance3d` does.
  template <typename... Args>
  explicit CovarianceWeightedCostFunctor(const Eigen::Matrix3d& covariance, Args&&... args)
      : sqrt_information_(SqrtInformationFromCovariance3d(covariance)),
        cost_functor_(std::forward<Args>(args)...) {}

  // The wrapped functor's blocks, then the three residuals.
  template <typename... Blocks>
  bool operator()(Blocks... blocks) const {
    if (!cost_functor_(blocks...)) return false;
    auto* residuals = std::get<sizeof...(Blocks) - 1>(std::make_tuple(blocks...));
    using T = std::remove_pointer_t<decltype(residuals)>;
    T weighted[3];
    for (int i = 0; i < 3; ++i) {
      weighted[i] = sqrt_information_(i, 0) * residuals[0] +
                    sqrt_information_(i, 1) * residuals[1] +
                    sqrt_information_(i, 2) * residuals[2];
    }
    for (int i = 0; i < 3; ++i) residuals[i] = weighted[i];
    return true;
  }

  const Eigen::Matrix3d& sqrt_information() const { return sqrt_information_; }

 private:
  Eigen::Matrix3d sqrt_information_;
  CostFunctor cost_functor_;
};

// Factories. Each takes the camera model id first and returns a new cost
// function for that model's instance, owned by the caller until it is added
// to a ceres::Problem (which then owns it); each automatically
// differentiated cost function owns its functor. An id outside 0..13 throws
// std::domain_error "Camera model does not exist" before anything is
// allocated. Blocks are those of the functor named; N is the model's
// parameter count.

// Id 7: the automatically differentiated ReprojErrorCostFunctor (4, 3, 3, 3);
// other ids: the hand-derived cost function (4, 3, 3, N).
ceres::CostFunction* CreateReprojCostFunction(CameraModelId model_id,
                                              const Eigen::Vector2d& point2D);
// Id 7: ReprojErrorConstantPoseCostFunctor (3, 3); other ids: the
// hand-derived constant-pose cost function (3, N).
ceres::CostFunction* CreateConstantPoseReprojCostFunction(CameraModelId model_id,
                                                          const Eigen::Vector2d& point2D,
                                                          const Rigid3d& cam_from_world);
// RigReprojErrorCostFunctor: (4, 3, 4, 3, 3, N).
ceres::CostFunction* CreateRigReprojCostFunction(CameraModelId model_id,
                                                 const Eigen::Vector2d& point2D);
// RigReprojErrorConstantRigCostFunctor: (4, 3, 3, N).
ceres::CostFunction* CreateRigConstantRigCostFunction(CameraModelId model_id,
                                                      const Eigen::Vector2d& point2D,
                                                      const Rigid3d& cam_from_rig);
// SphericalCostFunctor: (4, 3, 3, N).
ceres::CostFunction* CreateSphericalCostFunction(CameraModelId model_id,
                                                 const SphereObservation& observation);
// SphericalConstantCostFunctor: (3, N).
ceres::CostFunction* CreateSphericalConstantCostFunction(CameraModelId model_id,
                                                         const SphereObservation& observation,
                                                         const Rigid3d& cam_from_world);
// ReprojErrorConstantPoint3DCostFunctor: (4, 3, N).
ceres::CostFunction* CreateReprojErrorConstantPoint3DCostFunction(
    CameraModelId model_id, const Eigen::Vector2d& point2D, const Eigen::Vector3d& point3D);
// SphericalReprojErrorConstantPoint3DCostFunctor: (4, 3, N).
ceres::CostFunction* CreateSphericalReprojErrorConstantPoint3DCostFunction(
    CameraModelId model_id, const SphereObservation& observation,
    const Eigen::Vector3d& point3D);
// SphericalRigReprojErrorCostFunctor: (4, 3, 4, 3, 3, N).
ceres::CostFunction* CreateSphericalRigReprojCostFunction(CameraModelId model_id,
                                                          const SphereObservation& observation);

// The automatically differentiated position prior of a pose, whatever the
// camera: takes ownership of the prepared functor. 3 residuals; blocks
// cam_from_world rotation (4) and translation (3).
ceres::CostFunction* CreatePosePositionPriorCostFunction(
    CovarianceWeightedCostFunctor<AbsolutePosePositionPriorCostFunctor>* functor);

}  // namespace sfmkit
