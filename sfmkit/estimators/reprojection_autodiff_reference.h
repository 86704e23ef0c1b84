// Reference reprojection residuals for the tests and the benchmark of the
// cost functions with hand-derived derivatives: the same residual written
// once, generically over the scalar type, for ceres::AutoDiffCostFunction.
// Not used by the solvers.
#pragma once

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit::testutil {

// Residual of AnalyticalReprojErrorCostFunction: blocks quaternion
// (x, y, z, w), translation, 3D point, camera parameters. The rotation is the
// unnormalised polynomial p + w t + v x t with t = 2 (v x p).
template <typename CameraModel>
struct ReferenceReprojErrorFunctor {
  explicit ReferenceReprojErrorFunctor(const Eigen::Vector2d& point2D) : point2D(point2D) {}

  template <typename T>
  bool operator()(const T* rotation, const T* translation, const T* point, const T* params,
                  T* residuals) const {
    const T tx = T(2) * (rotation[1] * point[2] - rotation[2] * point[1]);
    const T ty = T(2) * (rotation[2] * point[0] - rotation[0] * point[2]);
    const T tz = T(2) * (rotation[0] * point[1] - rotation[1] * point[0]);
    const T& w = rotation[3];
    const T u = point[0] + w * tx + (rotation[1] * tz - rotation[2] * ty) + translation[0];
    const T v = point[1] + w * ty + (rotation[2] * tx - rotation[0] * tz) + translation[1];
    const T z = point[2] + w * tz + (rotation[0] * ty - rotation[1] * tx) + translation[2];
    if (!CameraModel::ImgFromCam(params, u, v, z, &residuals[0], &residuals[1])) {
      residuals[0] = T(0);
      residuals[1] = T(0);
      return true;
    }
    residuals[0] -= T(point2D[0]);
    residuals[1] -= T(point2D[1]);
    return true;
  }

  Eigen::Vector2d point2D;
};

// Residual of AnalyticalReprojErrorConstantPoseCostFunction: blocks 3D point,
// camera parameters; the pose is a constant.
template <typename CameraModel>
struct ReferenceReprojErrorConstantPoseFunctor {
  ReferenceReprojErrorConstantPoseFunctor(const Eigen::Vector2d& point2D,
                                          const Rigid3d& cam_from_world)
      : functor(point2D), cam_from_world(cam_from_world) {}

  template <typename T>
  bool operator()(const T* point, const T* params, T* residuals) const {
    const Eigen::Vector4d& q = cam_from_world.rotation.coeffs();
    const Eigen::Vector3d& t = cam_from_world.translation;
    const T rotation[4] = {T(q[0]), T(q[1]), T(q[2]), T(q[3])};
    const T translation[3] = {T(t[0]), T(t[1]), T(t[2])};
    return functor(rotation, translation, point, params, residuals);
  }

  ReferenceReprojErrorFunctor<CameraModel> functor;
  Rigid3d cam_from_world;
};

}  // namespace sfmkit::testutil
