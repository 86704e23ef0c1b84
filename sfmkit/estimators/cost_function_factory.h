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
  return DispatchCameraModel(model_id,
                             [&](auto model) -> ceres::CostFunction* { return create(model); });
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
