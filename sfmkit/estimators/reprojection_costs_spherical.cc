// Factories of the spherical bearing residuals, one instance per camera
// model (the model only fixes the size of the unread camera block).
#include <memory>

#include "sfmkit/estimators/cost_function_factory.h"
#include "sfmkit/estimators/reprojection_costs.h"

namespace sfmkit {

ceres::CostFunction* CreateSphericalCostFunction(CameraModelId model_id,
                                                 const SphereObservation& observation) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    // Same block layout as CreateReprojCostFunction, so the same parameter pointers fit both. The
    // camera block is accepted but not read, and its Jacobian is zero.
    return internal::MakeAutoDiffCostFunction<2, 4, 3, 3, internal::kNumParams<Model>>(
        std::make_unique<SphericalCostFunctor<Model>>(observation));
  });
}

ceres::CostFunction* CreateSphericalConstantCostFunction(CameraModelId model_id,
                                                         const SphereObservation& observation,
                                                         const Rigid3d& cam_from_world) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    // The fixed pose lives in the functor, which leaves the point first and the camera block
    // second.
    return internal::MakeAutoDiffCostFunction<2, 3, internal::kNumParams<Model>>(
        std::make_unique<SphericalConstantCostFunctor<Model>>(observation, cam_from_world));
  });
}

// Takes quaternion, translation and camera blocks; the world point is stored in the functor. The
// result equals the rig form below when that one gets an identity sensor pose and the same point.
ceres::CostFunction* CreateSphericalReprojErrorConstantPoint3DCostFunction(
    CameraModelId model_id, const SphereObservation& observation,
    const Eigen::Vector3d& point3D) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    return internal::MakeAutoDiffCostFunction<2, 4, 3, internal::kNumParams<Model>>(
        std::make_unique<SphericalReprojErrorConstantPoint3DCostFunctor<Model>>(observation,
                                                                                point3D));
  });
}

ceres::CostFunction* CreateSphericalRigReprojCostFunction(CameraModelId model_id,
                                                          const SphereObservation& observation) {
  return internal::CreateForCameraModel(model_id, [&](auto model) {
    using Model = decltype(model);
    // Blocks in order: sensor rotation and translation, rig rotation and translation, point,
    // camera. The rig pose is applied to the point first, so exchanging the two pose pairs still
    // matches the sizes but describes another geometry.
    return internal::MakeAutoDiffCostFunction<2, 4, 3, 4, 3, 3, internal::kNumParams<Model>>(
        std::make_unique<SphericalRigReprojErrorCostFunctor<Model>>(observation));
  });
}

}  // namespace sfmkit
