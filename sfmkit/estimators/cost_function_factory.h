// Helpers of the reprojection cost-function factories: the switch from a
// camera model id to its model struct, and the wrapping of a functor in an
// automatically differentiated cost function without leaking it when the
// allocation fails.
#pragma once

#include <memory>
#include <stdexcept>

#include <ceres/ceres.h>

#include "sfmkit/sensor/models.h"

namespace sfmkit::internal {

// Calls `create` with a value of the model struct of `model_id` and returns
// its cost function; throws std::domain_error "Camera model does not exist"
// for an id outside 0..13 before calling anything.
template <typename Create>
ceres::CostFunction* CreateForCameraModel(CameraModelId model_id, Create&& create) {
  switch (model_id) {
    case CameraModelId::kSimplePinhole:
      return create(SimplePinholeCameraModel{});
    case CameraModelId::kPinhole:
      return create(PinholeCameraModel{});
    case CameraModelId::kSimpleRadial:
      return create(SimpleRadialCameraModel{});
    case CameraModelId::kRadial:
      return create(RadialCameraModel{});
    case CameraModelId::kOpenCV:
      return create(OpenCVCameraModel{});
    case CameraModelId::kFullOpenCV:
      return create(FullOpenCVCameraModel{});
    case CameraModelId::kFOV:
      return create(FOVCameraModel{});
    case CameraModelId::kSphereCamera:
      return create(SphereCameraModel{});
    case CameraModelId::kOpenCVDrone:
      return create(OpenCVDroneCameraModel{});
    case CameraModelId::kOpenCVFrame:
      return create(OpenCVFrameCameraModel{});
    case CameraModelId::kRadialExtended:
      return create(RadialExtendedCameraModel{});
    case CameraModelId::kFrameBrown:
      return create(FrameBrownCameraModel{});
    case CameraModelId::kFrameBrownFull:
      return create(FrameBrownFullCameraModel{});
    case CameraModelId::kScaramuzza:
      return create(ScaramuzzaCameraModel{});
    default:
      throw std::domain_error(kCameraModelDoesNotExist);
  }
}

// The parameter count of a model struct as a block size.
template <typename CameraModel>
inline constexpr int kNumParams = static_cast<int>(CameraModel::num_params);

// A new ceres::AutoDiffCostFunction that owns `functor`.
template <int kNumResiduals, int... kBlockSizes, typename Functor>
ceres::CostFunction* MakeAutoDiffCostFunction(std::unique_ptr<Functor> functor) {
  auto* cost_function =
      new ceres::AutoDiffCostFunction<Functor, kNumResiduals, kBlockSizes...>(functor.get());
  functor.release();
  return cost_function;
}

}  // namespace sfmkit::internal
