// Factories of the single-camera pixel residuals, one instance per camera
// model.
#include <memory>

#include "sfmkit/estimators/cost_function_factory.h"
#include "sfmkit/estimators/reprojection_costs.h"

namespace sfmkit {

// TEMPORARY until the hand-derived cost functions are on this branch: every
// model gets the automatically differentiated functor here. The sphere
// camera keeps it; the other models will get the hand-derived classes.
ceres::CostFunction* CreateReprojCostFunction(CameraModelId model_id,
                                              const Eigen::Vector2d& point2D) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    return internal::MakeAutoDiffCostFunction<2, 4, 3, 3, internal::kNumParams<Model>>(
        std::make_unique<ReprojErrorCostFunctor<Model>>(point2D));
  });
}

ceres::CostFunction* CreateConstantPoseReprojCostFunction(CameraModelId model_id,
                                                          const Eigen::Vector2d& point2D,
                                                          const Rigid3d& cam_from_world) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    return internal::MakeAutoDiffCostFunction<2, 3, internal::kNumParams<Model>>(
        std::make_unique<ReprojErrorConstantPoseCostFunctor<Model>>(point2D, cam_from_world));
  });
}
// END TEMPORARY

ceres::CostFunction* CreateReprojErrorConstantPoint3DCostFunction(
    CameraModelId model_id, const Eigen::Vector2d& point2D, const Eigen::Vector3d& point3D) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    return internal::MakeAutoDiffCostFunction<2, 4, 3, internal::kNumParams<Model>>(
        std::make_unique<ReprojErrorConstantPoint3DCostFunctor<Model>>(point2D, point3D));
  });
}

}  // namespace sfmkit
