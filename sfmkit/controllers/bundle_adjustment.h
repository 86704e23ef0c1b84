// One global bundle adjustment of a whole reconstruction.
//
// Run() removes the observations behind their cameras, then refines every
// image of every registered frame with the default bundle adjuster and the
// option manager's BundleAdjustment record, the gauge fixed by two cameras.
// The refined poses, intrinsics and points stay in the shared
// reconstruction. A reconstruction without a registered frame is refused:
// Run() logs the reason and Failed() turns true.
#pragma once

#include <memory>

#include <ceres/iteration_callback.h>

#include "sfmkit/util/base_controller.h"
#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

class BundleAdjustmentController : public BaseController {
 public:
  // Copies the option manager (the copy shares its records).
  BundleAdjustmentController(const OptionManager& options,
                             std::shared_ptr<Reconstruction> reconstruction);

  // Throws std::invalid_argument for a null reconstruction.
  void Run() override;

  // True after a Run() that adjusted nothing because no frame is registered.
  bool Failed() const { return failed_; }

 private:
  OptionManager options_;
  std::shared_ptr<Reconstruction> reconstruction_;
  bool failed_ = false;
};

// Ends the solve once the controller's stop query says so.
class BundleAdjustmentIterationCallback : public ceres::IterationCallback {
 public:
  explicit BundleAdjustmentIterationCallback(const BaseController* controller)
      : controller_(controller) {}

  // SOLVER_TERMINATE_SUCCESSFULLY when the controller is stopped, else
  // SOLVER_CONTINUE. Throws std::invalid_argument for a null controller.
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

 private:
  const BaseController* controller_;
};

}  // namespace sfmkit
