// Factories of the single-camera pixel residuals, one instance per camera
// model: the hand-derived cost functions for the perspective models, the
// automatically differentiated functors for the sphere camera and for fixed
// world points.
#include <memory>
#include <type_traits>

#include "sfmkit/estimators/cost_function_factory.h"
#include "sfmkit/estimators/reprojection_costs.h"

namespace sfmkit {

ceres::CostFunction* CreateReprojCostFunction(CameraModelId model_id,
                                              const Eigen::Vector2d& point2D) {
  // The explicit return type converts both branches to the base pointer, so the lambda returns the
  // same type for every model.
  return internal::CreateForCameraModel(model_id, [&](auto model) -> ceres::CostFunction* {
    using Model = decltype(model);
    // Decided at compile time, so the hand-derived cost function is not instantiated for the
    // sphere camera by this factory.
    if constexpr (std::is_same_v<Model, SphereCameraModel>) {
      return internal::MakeAutoDiffCostFunction<2, 4, 3, 3, internal::kNumParams<Model>>(
          std::make_unique<ReprojErrorCostFunctor<Model>>(point2D));
    } else {
      // Same block order as the functor above: quaternion, translation, point, camera parameters.
      // The caller owns the object, as it does for the other branch.
      return new AnalyticalReprojErrorCostFunction<Model>(point2D);
    }
  });
}

ceres::CostFunction* CreateConstantPoseReprojCostFunction(CameraModelId model_id,
                                                          const Eigen::Vector2d& point2D,
                                                          const Rigid3d& cam_from_world) {
  return internal::CreateForCameraModel(model_id, [&](auto model) -> ceres::CostFunction* {
    using Model = decltype(model);
    if constexpr (std::is_same_v<Model, SphereCameraModel>) {
      // With the pose held inside the cost function, the point and the camera parameters are the
      // only blocks left.
      return internal::MakeAutoDiffCostFunction<2, 3, internal::kNumParams<Model>>(
          std::make_unique<ReprojErrorConstantPoseCostFunctor<Model>>(point2D, cam_from_world));
    } else {
      return new AnalyticalReprojErrorConstantPoseCostFunction<Model>(point2D, cam_from_world);
    }
  });
}

// Keeps the pose and camera blocks and stores the world point in the functor. There is no branch
// on the model here, so the perspective models are differentiated automatically too.
ceres::CostFunction* CreateReprojErrorConstantPoint3DCostFunction(
    CameraModelId model_id, const Eigen::Vector2d& point2D, const Eigen::Vector3d& point3D) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    return internal::MakeAutoDiffCostFunction<2, 4, 3, internal::kNumParams<Model>>(
        std::make_unique<ReprojErrorConstantPoint3DCostFunctor<Model>>(point2D, point3D));
  });
}

}  // namespace sfmkit
