// The passes and checks of the root refinement declared in finalize.h.
#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/hsfm/root/finalize.h"
#include "sfmkit/hsfm/root/reduced_ba.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

// Collects the images of registered frames and holds nothing constant; a caller that wants poses
// or intrinsics fixed has to add that to the returned config.
BundleAdjustmentConfig BuildRootBundleConfig(const Reconstruction& reconstruction) {
  BundleAdjustmentConfig config;
  for (const frame_t frame_id : reconstruction.RegFrameIds()) {
    for (const data_t& data_id : reconstruction.Frame(frame_id).DataIds()) {
      // A frame can also carry data of other sensors, whose ids are not image ids and must not be
      // added as such.
      if (data_id.sensor_id.type == SensorType::CAMERA) {
        config.AddImage(static_cast<image_t>(data_id.id));
      }
    }
  }
  return config;
}

// Holds every pose and all intrinsics constant, so the points are the only unknowns and cannot
// pull the cameras along. Returns false with the model untouched when the option is off or fewer
// than two frames are registered.
bool RootPointsOnlyPass(const HsfmOptions& options, const std::string& label,
                        Reconstruction* reconstruction) {
  THROW_CHECK_NOTNULL(reconstruction);
  if (!options.root.final_dense_points_only || reconstruction->NumRegFrames() < 2) return false;

  BundleAdjustmentConfig config = BuildRootBundleConfig(*reconstruction);
  for (const frame_t frame_id : reconstruction->RegFrameIds()) {
    config.SetConstantRigFromWorldPose(frame_id);
  }
  for (const auto& [rig_id, rig] : reconstruction->Rigs()) {
    // A rig may have no reference sensor yet, and the invalid id must not enter the config.
    if (rig.RefSensorId() != kInvalidSensorId) {
      config.SetConstantSensorFromRigPose(rig.RefSensorId());
    }
    for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
      config.SetConstantSensorFromRigPose(sensor_id);
    }
  }
  for (const image_t image_id : config.Images()) {
    if (reconstruction->ExistsImage(image_id)) {
      config.SetConstantCamIntrinsics(reconstruction->Image(image_id).CameraId());
    }
  }

  BundleAdjustmentOptions ba_options = options.MakeBundleAdjustmentOptions();
  ba_options.refine_sensor_from_rig = false;
  ba_options.refine_rig_from_world = false;
  // The config is moved away here, so everything that is to stay constant has to be set before
  // this call.
  const std::unique_ptr<BundleAdjuster> adjuster =
      CreateDefaultBundleAdjuster(std::move(ba_options), std::move(config), *reconstruction);
  const ceres::Solver::Summary summary = adjuster->Solve();
  // The points have moved, so their stored errors are stale until this runs.
  reconstruction->UpdatePoint3DErrors();

  // A Ceres cost is half a sum over the residuals, so it takes their number to turn it into a
  // per-residual error in pixels.
  const int64_t n = summary.num_residuals_reduced;
  LOG(INFO) << FormatString("dorvik root: points-only pass %s: %zu points, err %.4f -> %.4f px "
                            "[ceres]",
                            label.c_str(), reconstruction->NumPoints3D(),
                            RmsOfSolverCost(summary.initial_cost, n),
                            RmsOfSolverCost(summary.final_cost, n));
  return true;
}

// Does nothing unless the check is switched on. Otherwise a single orphan observation is a
// failure, and the label tells at which step it was found.
void CheckRootObservationInvariant(const HsfmOptions& options,
                                   const ObservationManager& obs_manager,
                                   const std::string& label) {
  if (!options.check_observation_invariant) return;
  const size_t num_orphans = obs_manager.CheckObservationInvariant(label);
  if (const std::optional<std::string> failure = internal::CheckEQImpl(
          num_orphans, size_t{0}, "obs_manager->CountOrphanObservations(step) == size_t{0}")) {
    internal::CheckFailureStream(__FILE__, __LINE__, *failure).stream()
        << "dorvik root: the observation invariant broke at [" << label << "]";
  }
}

void CompleteMergeFilter(const RootRetriangulationContext& context, const std::string& label,
                         bool retriangulate) {
  THROW_CHECK_NOTNULL(context.reconstruction);
  THROW_CHECK_NOTNULL(context.correspondence_graph);
  THROW_CHECK_NOTNULL(context.options);
  THROW_CHECK_NOTNULL(context.report);
  THROW_CHECK_NOTNULL(context.triangulator_options);
  const HsfmOptions& options = *context.options;
  const TriangulatorOptions& tri_options = *context.triangulator_options;
  RootReport& report = *context.report;

  // The triangulator shares this manager, so its track changes reach the same bookkeeping that the
  // filter and the closing check use.
  const auto obs_manager = std::make_shared<ObservationManager>(*context.reconstruction,
                                                                *context.correspondence_graph);
  CheckRootObservationInvariant(options, *obs_manager, label);
  Triangulator triangulator(*context.correspondence_graph, context.reconstruction, obs_manager);
  // Tracks are completed before they are merged, and filtering comes last so that it also judges
  // the observations and points added here. The counts add up over repeated calls on the same
  // report.
  report.retriangulated += triangulator.CompleteAllTracks(tri_options);
  report.retriangulated += triangulator.MergeAllTracks(tri_options);
  if (retriangulate) report.retriangulated += triangulator.Retriangulate(tri_options);
  report.filtered += obs_manager->FilterAllPoints3D(options.mapper.filter_max_reproj_error,
                                                    options.mapper.filter_min_tri_angle);
  CheckRootObservationInvariant(options, *obs_manager, "root: after complete / merge / filter");
}

}  // namespace sfmkit
