/*
 * Solves two bundle adjustments on a model in place, both with intrinsics held constant. In the
 * first, group calibrations are copied into the cameras and poses and points are then re-solved
 * around them, with the result kept unconditionally. In the second, a seam of images is widened to
 * whole frames, then to the points they see, then to the other frames seeing those points, and
 * this local problem is solved under a robust loss. Its result must pass an error check over the
 * whole model, otherwise a snapshot taken before the solve is put back.
 */
#include "sfmkit/hsfm/merge/seam_adjustment.h"

#include <set>

#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/calib/ladder.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/hsfm/root/reduced_ba.h"
#include "sfmkit/hsfm/root/snapshot.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Gives nullopt both when the prior leaves the slot unset and when the slot is not one of those
// listed, so the caller needs a single check before falling back to the camera's own value.
std::optional<double> PriorValue(const CalibrationPrior& prior, IntrinsicSlot slot) {
  switch (slot) {
    case IntrinsicSlot::kFocal: return prior.f;
    case IntrinsicSlot::kCx: return prior.cx;
    case IntrinsicSlot::kCy: return prior.cy;
    case IntrinsicSlot::kK1: return prior.k1;
    case IntrinsicSlot::kK2: return prior.k2;
    case IntrinsicSlot::kK3: return prior.k3;
    case IntrinsicSlot::kK4: return prior.k4;
    case IntrinsicSlot::kP1: return prior.p1;
    case IntrinsicSlot::kP2: return prior.p2;
  }
  return std::nullopt;
}

// The adjustment options of the merge stage: the stage's, with the
// iteration limit given and no intrinsics refined or summary printed.
BundleAdjustmentOptions MergeStageAdjustmentOptions(const BundleAdjustmentOptions& ba_options,
                                                    int max_num_iterations) {
  // Working on a copy lets every other setting of the caller, such as the loss function, carry
  // over unless a caller of this helper overrides it afterwards.
  BundleAdjustmentOptions options = ba_options;
  options.solver_options.max_num_iterations = max_num_iterations;
  options.refine_focal_length = false;
  options.refine_principal_point = false;
  options.refine_extra_params = false;
  options.print_summary = false;
  return options;
}

}  // namespace

void ApplyFusedCalibrations(const CalibrationGroups& groups, Reconstruction* model) {
  THROW_CHECK_NOTNULL(model);
  // Groups already warned about. Several cameras can share one group, so the set lives outside the
  // camera loop to keep the warning to one per group.
  std::set<uint32_t> unfused;
  for (auto& [camera_id, camera] : model->Cameras()) {
    const int64_t group_index = groups.GroupOfCamera(camera_id);
    // A camera without a group gives a negative index, which has to be ruled out before the cast
    // to unsigned. An index with no entry in the map is skipped too.
    if (group_index < 0 || groups.groups.count(static_cast<uint32_t>(group_index)) == 0) continue;
    const CalibrationGroup& group = groups.Group(static_cast<uint32_t>(group_index));
    if (group.provenance <= 2) {
      if (unfused.insert(group.group_id).second) {
        LOG(WARNING) << FormatString(
            "dorvik reconcile: group %u was never fused (no proposal survived), so its "
            "clusters keep their own calibration and are merged unreconciled",
            group.group_id);
      }
      continue;
    }
    const int camera_position = LadderPositionOfModel(camera.model_id);
    // A position below zero means the model is not on the ladder. Such a camera keeps its model,
    // and a camera at or above the group's position is not moved down, so no distortion term it
    // already has is lost.
    if (camera_position >= 0 && camera_position < LadderPositionOfModel(group.model_id)) {
      CameraModelLadder::Upgrade(&camera, group.model_id, group.prior);
    }
    // The layout has to be read after the upgrade, because the upgrade changes the model and with
    // it which slots exist and where they sit.
    const CameraParamLayout camera_layout(camera.model_id);
    const CameraParamLayout group_layout(group.model_id);
    // Walks the slots by number, so the enum must stay contiguous from kFocal to kP2. A slot added
    // outside that range would not be copied.
    for (int s = static_cast<int>(IntrinsicSlot::kFocal); s <= static_cast<int>(IntrinsicSlot::kP2);
         ++s) {
      const IntrinsicSlot slot = static_cast<IntrinsicSlot>(s);
      const int32_t at = camera_layout.IndexOfSlot(slot);
      if (at < 0 || static_cast<size_t>(at) >= camera.params.size()) continue;
      const int32_t from = group_layout.IndexOfSlot(slot);
      // Fused value first, then prior, then the camera's own. With a RADIAL group holding only
      // {1000, 510, 390}, k1 belongs at index 3, past the end, so the prior's k1 is used. If the
      // prior has none either, the camera keeps what it had.
      if (from >= 0 && static_cast<size_t>(from) < group.params.size()) {
        camera.params[at] = group.params[from];
      } else if (const std::optional<double> prior = PriorValue(group.prior, slot)) {
        camera.params[at] = *prior;
      }
    }
    camera.has_prior_focal_length = group.prior.f.has_value();
  }
}

void ReconcileIntrinsics(const CalibrationGroups& groups, const HsfmMergeOptions& options,
                         const BundleAdjustmentOptions& ba_options, Reconstruction* model) {
  THROW_CHECK_NOTNULL(model);
  if (!options.reconcile_enabled || groups.groups.empty()) return;
  ApplyFusedCalibrations(groups, model);
  // The calibrations are already written at this point, so returning here leaves the new
  // intrinsics in place with poses and points not re-adjusted to them.
  if (options.reconcile_max_num_iterations <= 0 || model->NumRegFrames() < 2) return;

  BundleAdjustmentConfig config;
  for (const frame_t frame_id : model->RegFrameIds()) {
    for (const image_t image_id : model->Frame(frame_id).ImageIds()) {
      if (model->ExistsImage(image_id)) config.AddImage(image_id);
    }
  }
  if (config.NumImages() < 2) return;
  // Every pose and point is free here, so the whole model could shift, turn or scale without
  // changing the error. Two cameras pin that freedom, which is why fewer than two images return
  // above.
  config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
  SetConfiguredCamerasConstant(*model, &config);

  const std::unique_ptr<BundleAdjuster> adjuster = CreateDefaultBundleAdjuster(
      MergeStageAdjustmentOptions(ba_options, options.reconcile_max_num_iterations),
      std::move(config), *model);
  const ceres::Solver::Summary summary = adjuster->Solve();
  model->UpdatePoint3DErrors();
  const int num_residuals = summary.num_residuals;
  LOG(INFO) << FormatString("dorvik reconcile: %zu images, err %.4f -> %.4f px [ceres]",
                            model->NumRegImages(), RmsOfSolverCost(summary.initial_cost, num_residuals),
                            RmsOfSolverCost(summary.final_cost, num_residuals));
}

SeamAdjustmentSetup MakeSeamAdjustmentSetup(const std::unordered_set<image_t>& seam,
                                            const Reconstruction& model) {
  SeamAdjustmentSetup setup;
  std::unordered_set<frame_t> active;
  // The seam names images but poses belong to frames, so one seam image activates its whole frame.
  // Images that are absent or unposed are passed over.
  for (const image_t image_id : seam) {
    if (!model.ExistsImage(image_id)) continue;
    const Image& image = model.Image(image_id);
    if (!model.ExistsFrame(image.FrameId()) || !model.Frame(image.FrameId()).HasPose()) continue;
    active.insert(image.FrameId());
  }
  std::unordered_set<point3D_t> points;
  for (const frame_t frame_id : active) {
    for (const image_t image_id : model.Frame(frame_id).ImageIds()) {
      if (!model.ExistsImage(image_id)) continue;
      for (const Point2D& point2D : model.Image(image_id).Points2D()) {
        if (point2D.HasPoint3D()) points.insert(point2D.point3D_id);
      }
    }
  }
  std::unordered_set<frame_t> anchors;
  for (const point3D_t point3D_id : points) {
    // A track reaches every image observing the point, so any frame found here that is not active
    // also constrains the point and becomes an anchor.
    for (const TrackElement& element : model.Point3D(point3D_id).track.Elements()) {
      const frame_t frame_id = model.Image(element.image_id).FrameId();
      if (active.count(frame_id) == 0) anchors.insert(frame_id);
    }
  }
  setup.num_active_frames = active.size();
  setup.num_anchors = anchors.size();
  setup.num_points = points.size();
  // The counts are filled before this return but the config stays empty, so callers must check the
  // counts before solving.
  if (active.empty() || points.empty()) return setup;

  BundleAdjustmentConfig& config = setup.config;
  const auto add_frame_images = [&](frame_t frame_id) {
    for (const image_t image_id : model.Frame(frame_id).ImageIds()) {
      if (model.ExistsImage(image_id)) config.AddImage(image_id);
    }
  };
  for (const frame_t frame_id : active) add_frame_images(frame_id);
  for (const frame_t frame_id : anchors) {
    add_frame_images(frame_id);
    config.SetConstantRigFromWorldPose(frame_id);
  }
  for (const point3D_t point3D_id : points) config.AddVariablePoint(point3D_id);
  SetConfiguredCamerasConstant(model, &config);
  // Constant anchor poses tie the seam to the rest of the model. If the active frames are the only
  // ones seeing the points, nothing is fixed and the solution could drift as a whole, so three
  // points are held instead.
  config.gauge =
      anchors.empty() ? BundleAdjustmentGauge::THREE_POINTS : BundleAdjustmentGauge::NONE;
  return setup;
}

bool KeepSeamAdjustment(bool solver_failed, double error_before, double error_after) {
  // Equal error is kept: 0.80 to 0.80 stands, 0.80 to 0.81 does not. A NaN error after a positive
  // one fails the comparison and is therefore rejected.
  return !solver_failed && (error_before <= 0 || error_after <= error_before);
}

bool SeamBundleAdjust(const std::unordered_set<image_t>& seam, const HsfmMergeOptions& options,
                      const BundleAdjustmentOptions& ba_options, Reconstruction* model) {
  THROW_CHECK_NOTNULL(model);
  if (!options.seam_ba_enabled || seam.empty() || options.seam_ba_max_num_iterations < 1) {
    return true;
  }
  SeamAdjustmentSetup setup = MakeSeamAdjustmentSetup(seam, *model);
  if (setup.num_active_frames == 0 || setup.num_points == 0) return true;

  const double before = hsfm::MeanReprojectionError(*model);
  // Must be captured before the solve, which changes the model in place.
  const ReconstructionSnapshot snapshot = ReconstructionSnapshot::Capture(*model);
  BundleAdjustmentOptions seam_options =
      MergeStageAdjustmentOptions(ba_options, options.seam_ba_max_num_iterations);
  // A Cauchy loss grows only logarithmically for large residuals, so a few wrong correspondences
  // along the seam pull less on the poses.
  seam_options.loss_function_type = BundleAdjustmentOptions::LossFunctionType::CAUCHY;
  seam_options.loss_function_scale = options.seam_ba_loss_scale;
  const std::unique_ptr<BundleAdjuster> adjuster =
      CreateDefaultBundleAdjuster(std::move(seam_options), std::move(setup.config), *model);
  const ceres::Solver::Summary summary = adjuster->Solve();
  model->UpdatePoint3DErrors();
  const double after = hsfm::MeanReprojectionError(*model);

  // Only an outright solver failure counts as failed. Stopping at the iteration limit is
  // acceptable as long as the mean error did not grow.
  if (KeepSeamAdjustment(summary.termination_type == ceres::FAILURE, before, after)) {
    LOG(INFO) << FormatString(
        "dorvik seam BA: %zu active frame(s), %zu anchor(s), %zu point(s), full-set error %.4f "
        "-> %.4f px",
        setup.num_active_frames, setup.num_anchors, setup.num_points, before, after);
    return true;
  }
  snapshot.Restore(model);
  LOG(WARNING) << FormatString(
      "dorvik seam BA REVERTED: %zu active frame(s), %zu anchor(s), full-set error %.4f -> %.4f "
      "px",
      setup.num_active_frames, setup.num_anchors, before, after);
  return false;
}

}  // namespace sfmkit
