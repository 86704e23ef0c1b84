// Factories of the rig pixel residuals, one instance per camera model.
#include <memory>

#include "sfmkit/estimators/cost_function_factory.h"
#include "sfmkit/estimators/reprojection_costs.h"

namespace sfmkit {

ceres::CostFunction* CreateRigReprojCostFunction(CameraModelId model_id,
                                                 const Eigen::Vector2d& point2D) {
  // The model argument only carries a type; the lambda is instantiated for each camera model. An
  // unknown id throws std::domain_error.
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    // Blocks in order: sensor rotation and translation in the rig, rig rotation and translation
    // from the world, point, camera parameters.
    return internal::MakeAutoDiffCostFunction<2, 4, 3, 4, 3, 3, internal::kNumParams<Model>>(
        std::make_unique<RigReprojErrorCostFunctor<Model>>(point2D));
  });
}

ceres::CostFunction* CreateRigConstantRigCostFunction(CameraModelId model_id,
                                                      const Eigen::Vector2d& point2D,
                                                      const Rigid3d& cam_from_rig) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    // The sensor pose is stored in the functor, so its two blocks drop out and the rig pose comes
    // first.
    return internal::MakeAutoDiffCostFunction<2, 4, 3, 3, internal::kNumParams<Model>>(
        std::make_unique<RigReprojErrorConstantRigCostFunctor<Model>>(point2D, cam_from_rig));
  });
}

}  // namespace sfmkit
