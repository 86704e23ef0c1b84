/*
 * Runs one global solve over the shared reconstruction: check, filter, configure, solve, report
 * the time. The iteration callback ties the solver to the controller, so a stop request takes
 * effect between iterations.
 */
#include "sfmkit/controllers/bundle_adjustment.h"

#include <utility>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {

BundleAdjustmentController::BundleAdjustmentController(
    const OptionManager& options, std::shared_ptr<Reconstruction> reconstruction)
    : options_(options), reconstruction_(std::move(reconstruction)) {}

void BundleAdjustmentController::Run() {
  ThrowCheckNotNull(__FILE__, __LINE__, "'reconstruction_' Must be non NULL",
                    reconstruction_.get());
  // Cleared on each run so that an earlier refusal does not stick.
  failed_ = false;

  PrintHeading1("Global bundle adjustment");
  Timer timer;
  timer.Start();

  if (reconstruction_->NumRegFrames() == 0) {
    LOG(ERROR) << "Need at least one registered frame.";
    failed_ = true;
    return;
  }

  ObservationManager(*reconstruction_, nullptr).FilterObservationsWithNegativeDepth();

  // Works on a copy because the option record is shared, and the callback pointer added below
  // would dangle there after this method returns.
  BundleAdjustmentOptions ba_options = *options_.bundle_adjustment;
  // The solver options hold a raw pointer to this local, so it has to live until Solve() returns.
  BundleAdjustmentIterationCallback iteration_callback(this);
  ba_options.solver_options.callbacks.push_back(&iteration_callback);

  BundleAdjustmentConfig ba_config;
  for (const image_t image_id : reconstruction_->RegImageIds()) ba_config.AddImage(image_id);
  ba_config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;

  CreateDefaultBundleAdjuster(std::move(ba_options), std::move(ba_config), *reconstruction_)
      ->Solve();

  timer.PrintMinutes();
}

ceres::CallbackReturnType BundleAdjustmentIterationCallback::operator()(
    const ceres::IterationSummary& /*summary*/) {
  THROW_CHECK_NOTNULL(controller_);
  // Ceres treats this as a usable result, whereas SOLVER_ABORT would report a user failure.
  return controller_->CheckIfStopped() ? ceres::SOLVER_TERMINATE_SUCCESSFULLY
                                       : ceres::SOLVER_CONTINUE;
}

}  // namespace sfmkit
