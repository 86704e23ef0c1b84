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

#include <ceres/ceres.h>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/sensor/models.h"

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

}  // namespace sfmkit
