/*
 * Runs the closing refinement as a fixed sequence over one model and one calibration schedule. The
 * core guarded round goes first, and the tangential and k4 rounds are then admitted by what the
 * schedule holds after the rounds before them. Track maintenance and reduced adjustments of poses
 * and points follow, in a loop driven by the solver's own error. All steps write into the same
 * report, which is reset at the start, and the summary line is logged last.
 */
#include "sfmkit/hsfm/root/finalize.h"

#include <chrono>

#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/hsfm/root/reduced_ba.h"
#include "sfmkit/sensor/models.h"

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

// An error of 1.2 px or more continues even when the round made things worse; below that the
// relative gain decides: 1.0 to 0.95 goes on, 1.0 to 0.96 stops. The e0 > 0 test guards the
// division, so 0 to 1.0 stops.
bool ContinueRetriangulationRounds(double e0, double e1) {
  return e1 >= 1.2 || (e0 > 0 && (e0 - e1) / e0 >= 0.05);
}

std::string FormatRootRoundLine(const std::string& label, const RootRoundResult& result) {
  std::string freed;
  for (const std::string& name : result.freed_names) {
    freed += (freed.empty() ? "" : ", ") + name;
  }
  if (freed.empty()) freed = "nothing";
  const bool has_reason = !result.reason.empty();
  return FormatString(
      "dorvik root: [%s] %s after %d attempt(s), target %s, freed {%s}, full-set %.4f -> %.4f "
      "px%s%s",
      label.c_str(), result.accepted ? "accepted" : "REJECTED", result.attempts,
      result.target_freed ? "freed" : "LOCKED", freed.c_str(), result.error_before,
      result.error_after, has_reason ? " -- rejected because " : "",
      has_reason ? result.reason.c_str() : "");
}

void LogRootRound(const std::string& label, const RootRoundResult& result) {
  LOG(INFO) << FormatRootRoundLine(label, result);
}

namespace {

// Whether some accepted group qualifies for the tangential (kind 1) or the
// k4 round (kind 2).
bool SomeGroupQualifies(const CalibSchedule& schedule, RoundKind kind) {
  // One qualifying group is enough. A state whose group is not listed, or whose model id is
  // unknown, is skipped before a layout is built from that id.
  for (const auto& [group_id, state] : schedule.States()) {
    if (!(kind == RoundKind::kTangential ? state.pp_accepted : state.k3_accepted)) continue;
    const auto it = schedule.Groups().groups.find(group_id);
    if (it == schedule.Groups().groups.end()) continue;
    const CalibrationGroup& group = it->second;
    if (!ExistsCameraModelWithId(group.model_id)) continue;
    const CameraParamLayout layout(group.model_id);
    if (kind == RoundKind::kTangential) {
      if (group.lens_kind != LensKind::kSphere && !layout.tangential.empty()) return true;
    } else if (group.lens_kind == LensKind::kPerspective && layout.radial.size() >= 4) {
      return true;
    }
  }
  return false;
}

// One reduced global adjustment of poses and points with every camera
// constant; false (nothing adjusted) with fewer than two images.
bool RunReducedRetriangulationRound(const HsfmOptions& options,
                                    const std::unordered_set<image_t>& seam_image_ids,
                                    Reconstruction* reconstruction, double* e0, double* e1) {
  // Apply reduces the model's observations in place, so each way out below, the early return, the
  // exception and the normal end, has to call Restore; otherwise the later track steps would work
  // on the reduced set.
  ReducedBundleAdjustment reduced;
  reduced.Apply(reconstruction, options.root, seam_image_ids);
  ceres::Solver::Summary summary;
  try {
    BundleAdjustmentConfig config = BuildRootBundleConfig(*reconstruction);
    if (config.NumImages() < 2) {
      reduced.Restore(reconstruction);
      return false;
    }
    SetConfiguredCamerasConstant(*reconstruction, &config);
    config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
    BundleAdjustmentOptions ba_options = options.MakeBundleAdjustmentOptions();
    ba_options.solver_options.max_num_iterations = options.root.reduced_max_num_iterations;
    summary = CreateDefaultBundleAdjuster(std::move(ba_options), std::move(config),
                                          *reconstruction)
                  ->Solve();
  } catch (...) {
    // A failing service leaves the model whole.
    reduced.Restore(reconstruction);
    throw;
  }
  // The errors come from the solver summary, whose residuals cover the reduced set, so e0 and e1
  // are not comparable with the full-set means in the report.
  reduced.Restore(reconstruction);
  *e0 = RmsOfSolverCost(summary.initial_cost, summary.num_residuals_reduced);
  *e1 = RmsOfSolverCost(summary.final_cost, summary.num_residuals_reduced);
  return true;
}

}  // namespace

void FinalizeRoot(RootReport* report, const HsfmOptions& options,
                  const std::shared_ptr<const CorrespondenceGraph>& correspondence_graph,
                  const PosePriors& priors, const std::unordered_set<image_t>& seam_image_ids,
                  CalibSchedule* schedule, Reconstruction* reconstruction) {
  THROW_CHECK_NOTNULL(report);
  THROW_CHECK_NOTNULL(schedule);
  THROW_CHECK_NOTNULL(reconstruction);
  *report = RootReport();
  const auto start = std::chrono::steady_clock::now();
  report->mean_error_before = hsfm::MeanReprojectionError(*reconstruction);
  // The report stays at its defaults apart from the two equal means. The graph is checked only
  // after this return, so a null graph is accepted when there is nothing to refine.
  if (!options.root.enabled || reconstruction->NumRegFrames() < 2) {
    report->mean_error_after = report->mean_error_before;
    return;
  }
  THROW_CHECK_SHARED_NOTNULL(correspondence_graph);

  GuardedRound(&report->core, options, priors, seam_image_ids, RoundKind::kCore, schedule,
               reconstruction);
  // Asked only after the core round, because the gate reads acceptance flags from the schedule
  // that round was given.
  if (SomeGroupQualifies(*schedule, RoundKind::kTangential)) {
    GuardedRound(&report->tangential, options, priors, seam_image_ids, RoundKind::kTangential,
                 schedule, reconstruction);
  } else {
    report->tangential.notes.push_back(
        "no camera has both an accepted principal point and a model carrying p1 / p2 (the "
        "accepted k3 upgrade, or a supplied Brown model) -- see the core round");
  }
  if (SomeGroupQualifies(*schedule, RoundKind::kK4)) {
    GuardedRound(&report->k4, options, priors, seam_image_ids, RoundKind::kK4, schedule,
                 reconstruction);
  } else {
    report->k4.notes.push_back(
        "no camera has both an accepted k3 and a model carrying k4 (a supplied "
        "FRAME_BROWN_FULL) -- see the core round");
  }
  // Latest round first: the first non-zero total wins, and kept and total are taken from the same
  // round. With 0 for k4, 0 for tangential and 900 of 1000 for core, the report shows 900 / 1000.
  for (const RootRoundResult* round : {&report->k4, &report->tangential, &report->core}) {
    if (round->reduced_total > 0) {
      report->reduced_kept = round->reduced_kept;
      report->reduced_total = round->reduced_total;
      break;
    }
  }

  TriangulatorOptions triangulator_options = options.triangulation;
  triangulator_options.ignore_two_view_tracks = false;
  RootRetriangulationContext context;
  context.reconstruction = reconstruction;
  context.correspondence_graph = &correspondence_graph;
  context.options = &options;
  context.report = report;
  context.triangulator_options = &triangulator_options;
  CompleteMergeFilter(context, "root: after the guarded rounds", true);

  for (int i = 0; i < options.root.num_retriangulation_rounds; ++i) {
    double e0 = 0;
    double e1 = 0;
    if (!RunReducedRetriangulationRound(options, seam_image_ids, reconstruction, &e0, &e1)) {
      break;
    }
    // The pass stands left of || so that it is called in each round; with the operands swapped, a
    // true flag from an earlier round would short-circuit and skip it.
    report->points_only_ran =
        RootPointsOnlyPass(options, "after a reduced round", reconstruction) ||
        report->points_only_ran;
    CompleteMergeFilter(context, "root: after a retriangulation round", false);
    // Tested after maintenance, so the last round's tracks are completed and filtered too.
    if (!ContinueRetriangulationRounds(e0, e1)) break;
  }

  report->points_only_ran =
      RootPointsOnlyPass(options, "as the final pass", reconstruction) || report->points_only_ran;
  // The final pass may be switched off, so the stored point errors are refreshed here as well, for
  // whatever the last filter left.
  reconstruction->UpdatePoint3DErrors();
  report->mean_error_after = hsfm::MeanReprojectionError(*reconstruction);

  if (report->core.ran) LogRootRound("core", report->core);
  if (report->tangential.ran) LogRootRound("tangential", report->tangential);
  if (report->k4.ran) LogRootRound("k4", report->k4);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            start);
  LOG(INFO) << FormatString(
      "dorvik root: reduced %zu / %zu observations, retriangulated %zu, filtered %zu, full-set "
      "error %.4f -> %.4f px (%.1f s)",
      static_cast<size_t>(report->reduced_kept), static_cast<size_t>(report->reduced_total),
      static_cast<size_t>(report->retriangulated), static_cast<size_t>(report->filtered),
      report->mean_error_before, report->mean_error_after,
      static_cast<double>(elapsed.count()) / 1e6);
}

}  // namespace sfmkit
