/*
 * Runs one guarded round of intrinsics calibration by bundle adjustment and keeps the result only
 * if no camera it judges fails its check. GuardedRound saves the model and schedule, then loops:
 * RunRoundAttempt thins the model, plans and adjusts it, restores the full model and measures the
 * errors, and GuardedRound turns these into one verdict per calibration group. A discarded attempt
 * is rolled back and may be repeated with suspect parameters withheld or whole groups held
 * constant. The reconstruction and the schedule are changed in place, so both must return to the
 * saved state before the next attempt starts.
 */
#include "sfmkit/hsfm/root/guarded_round.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "sfmkit/estimators/covariance.h"
#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/hsfm/root/finalize.h"
#include "sfmkit/hsfm/root/snapshot.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

// The comparison is strict and relative: with before 0.80 and tolerance 0.05 the limit is 0.84, so
// 0.83 passes and 0.85 counts as degraded. A before of zero, which also stands for a camera
// without statistics, never counts as degraded, because there is nothing to compare against.
bool HasDegraded(double before, double after, double tolerance) {
  return before > 0 && after > (1 + tolerance) * before;
}

// Appends to the list without clearing it, in a fixed order that does not depend on the round.
void FreedParameterLongNames(const IntrinsicsFreeMask& mask, std::vector<std::string>* names) {
  THROW_CHECK_NOTNULL(names);
  if (mask.f) names->push_back("focal");
  if (mask.pp) names->push_back("principal_point");
  if (mask.k1) names->push_back("k1");
  if (mask.k2) names->push_back("k2");
  if (mask.k3) names->push_back("k3");
  if (mask.k4) names->push_back("k4");
  if (mask.p1p2) names->push_back("tangential");
  if (mask.c) names->push_back("affine_c");
}

namespace {

std::vector<std::string> LongNames(const IntrinsicsFreeMask& mask) {
  std::vector<std::string> names;
  FreedParameterLongNames(mask, &names);
  return names;
}

// Puts the separator in front of every part but the first, so {"k3", "affine_c"} with "," gives
// "k3,affine_c" and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
  return text;
}

// Compares against a default mask, which stands for nothing freed, so a field added to the mask is
// covered as long as its equality operator covers it.
bool AnyFree(const IntrinsicsFreeMask& mask) { return !(mask == IntrinsicsFreeMask()); }

}  // namespace

// Checks how well the adjusted data determine each freed principal point, and returns a failure
// text per group id; a group missing from the map either passed or was not checked. It needs the
// adjuster after its solve and the same reconstruction that was adjusted, since the covariance is
// computed from both.
std::map<uint32_t, std::string> Tier2FisherGatePrincipalPoint(
    const HsfmOptions& options, const std::vector<RoundPlanEntry>& plan,
    const CalibrationGroups& groups, BundleAdjuster& bundle_adjuster,
    const Reconstruction& reconstruction) {
  const CalibGateOptions& gates = options.calibration;
  std::map<uint32_t, std::string> failures;
  for (const RoundPlanEntry& entry : plan) {
    if (!entry.free.pp || entry.group_id < 0) continue;
    const auto group_id = static_cast<uint32_t>(entry.group_id);
    const auto group_it = groups.groups.find(group_id);
    if (group_it == groups.groups.end()) continue;
    const CalibrationGroup& group = group_it->second;
    if (!reconstruction.ExistsCamera(group.camera_id)) continue;
    const Camera& camera = reconstruction.Camera(group.camera_id);
    const CameraParamLayout layout(camera.model_id);
    // A negative position means the camera model has no such parameter, so there is nothing to
    // gate.
    if (layout.cx < 0 || layout.cy < 0) continue;

    // A positive prior sigma of the group wins. Otherwise the allowance is a fraction of the image
    // width, capped first and then raised to at least 1 px: with a fraction of 0.01 and a cap of
    // 30, a width of 4000 gives min(40, 30) = 30 px, and a width of 50 gives max(1, 0.5) = 1 px.
    const double allowed =
        group.prior.pp_sigma_px > 0
            ? group.prior.pp_sigma_px
            : std::max(1.0, std::min(static_cast<double>(camera.width) * gates.pp_sigma_frac_c1,
                                     gates.pp_sigma_max_px));
    // The block is requested for all the intrinsics freed on this camera, not just the principal
    // point, which is why the sigmas below are looked up by parameter position.
    const IntrinsicsCovariance block = ComputeIntrinsicsCovarianceBlock(
        reconstruction, bundle_adjuster, group.camera_id, FreeIntrinsicIndices(camera, entry.free));
    // Without a covariance nothing shows that the point is determined, so this counts as a failure
    // rather than a pass.
    if (!block.valid) {
      failures[group_id] =
          "failed the Tier-2 Fisher gate on the principal point: the covariance could not be "
          "computed";
      continue;
    }
    // The two coordinates are also judged as a pair, so a strong coupling between them can fail
    // the gate even when both sigmas are small.
    const double condition = PairCorrelationCondition(block, {layout.cx, layout.cy});
    // Scales the allowance to the gate's limit: 30 px allowed with a ratio of 0.5 means both
    // posterior sigmas must stay below 15 px.
    const double max_sigma = allowed * gates.tier2_sigma_ratio;
    // The posterior sigma of one principal-point position, NaN when the
    // block does not hold a usable variance for it.
    const auto sigma_of = [&block](int32_t position) {
      const auto it =
          std::find(block.param_indices.begin(), block.param_indices.end(), position);
      if (it == block.param_indices.end()) return std::numeric_limits<double>::quiet_NaN();
      const auto k = static_cast<Eigen::Index>(it - block.param_indices.begin());
      const double variance = block.covariance(k, k);
      // The negated comparison also catches a NaN variance, which a plain test for zero or less
      // would let through.
      if (!(variance > 0) || !std::isfinite(variance)) {
        return std::numeric_limits<double>::quiet_NaN();
      }
      return std::sqrt(variance);
    };
    const double sigma_x = sigma_of(layout.cx);
    const double sigma_y = sigma_of(layout.cy);
    // NaN sigmas fail the comparisons.
    const bool passes = condition <= gates.tier2_max_condition && allowed > 0 &&
                        sigma_x < max_sigma && sigma_y < max_sigma;
    if (!passes) {
      failures[group_id] = FormatString(
          "failed the Tier-2 Fisher gate on the principal point: sigma_post (%.3g, %.3g) px vs "
          "%.3g allowed, pp condition %.3g vs %.1g allowed",
          sigma_x, sigma_y, max_sigma, condition, gates.tier2_max_condition);
    }
  }
  return failures;
}

namespace {

// The registered image centres of the model.
std::unordered_map<image_t, Eigen::Vector3d> RegisteredCentres(const Reconstruction& model) {
  std::unordered_map<image_t, Eigen::Vector3d> centres;
  for (const image_t image_id : model.RegImageIds()) {
    centres.emplace(image_id, model.Image(image_id).ProjectionCenter());
  }
  return centres;
}

// The pose-prior adjuster hands the model back in the priors' frame. The
// points that the thinning left out are still in the old frame: carry their
// saved positions along by the similarity that best maps the old image
// centres onto the new ones, so that they come back where they belong.
void CarryLeftOutPoints(const std::unordered_map<image_t, Eigen::Vector3d>& old_centres,
                        const Reconstruction& model, ReducedBundleAdjustment* reduced) {
  // The two lists are filled in step, so equal indices are the same image before and after the
  // adjustment. Images that have lost their pose are left out of both.
  std::vector<Eigen::Vector3d> src;
  std::vector<Eigen::Vector3d> tgt;
  for (const auto& [image_id, centre] : old_centres) {
    if (!model.ExistsImage(image_id) || !model.Image(image_id).HasPose()) continue;
    src.push_back(centre);
    tgt.push_back(model.Image(image_id).ProjectionCenter());
  }
  Matrix3x4d new_from_old;
  // A similarity needs at least three point pairs. With fewer, or when the estimate fails, the
  // saved points keep their old coordinates.
  if (src.size() < 3 || !EstimateSim3d(src, tgt, &new_from_old)) return;
  const Sim3d transform = Sim3d::FromMatrix3x4(new_from_old);
  for (auto& [point3D_id, point3D] : reduced->saved_points) {
    // Points still in the model were moved along with it and must not be transformed a second
    // time; only those missing from it get the transform.
    if (!model.ExistsPoint3D(point3D_id)) point3D.xyz = transform * point3D.xyz;
  }
}

// Steps of an attempt on the thinned model: plan, adjust, gate.
void AdjustReducedModel(RoundAttempt* attempt, ReducedBundleAdjustment* reduced,
                        const HsfmOptions& options,
                        const PosePriors& priors, RoundKind kind,
                        const std::unordered_set<uint32_t>& held,
                        const std::unordered_map<uint32_t, IntrinsicsFreeMask>& withheld,
                        CalibSchedule* schedule, Reconstruction* reconstruction) {
  // Each early return below marks the attempt as skipped before any adjuster is built, so the
  // poses and points are still untouched at that point.
  BundleAdjustmentConfig config = BuildRootBundleConfig(*reconstruction);
  if (config.NumImages() < 2) {
    attempt->skipped = true;
    attempt->skip_reason = "fewer than two registered images in the root reconstruction";
    return;
  }

  // The plan reads the config, so it has to be made before the config is moved into an adjuster.
  attempt->plan = schedule->PlanRound(*reconstruction, config, kind, held, withheld);
  const bool any_in_root = std::any_of(attempt->plan.begin(), attempt->plan.end(),
                                       [](const RoundPlanEntry& entry) { return entry.in_root; });
  const bool any_free = std::any_of(attempt->plan.begin(), attempt->plan.end(),
                                    [](const RoundPlanEntry& entry) { return AnyFree(entry.free); });
  // Both conditions are needed: a round without a group in the root has nothing to judge, and a
  // round without a free intrinsic has nothing to estimate. The missing group is the reason
  // reported when both fail.
  if (!any_in_root || !any_free) {
    attempt->skipped = true;
    attempt->skip_reason =
        any_in_root
            ? "no group has a free intrinsic this round, so there was nothing for the round to "
              "estimate"
            : "no calibration group is registered in the root reconstruction";
    return;
  }

  BundleAdjustmentOptions ba_options = options.MakeBundleAdjustmentOptions();
  ba_options.solver_options.max_num_iterations = options.root.reduced_max_num_iterations;
  std::unique_ptr<BundleAdjuster> adjuster;
  std::unordered_map<image_t, Eigen::Vector3d> old_centres;
  if (priors.has_priors && !priors.priors.empty()) {
    PosePriorBundleAdjustmentOptions prior_options;
    prior_options.use_robust_loss_on_prior_position = priors.use_robust_loss;
    prior_options.prior_position_loss_scale = options.geo.prior_position_loss_scale;
    prior_options.prior_alignment_ransac_max_error = priors.alignment_ransac_threshold_m;
    prior_options.skip_prior_alignment = false;
    prior_options.prior_position_weight_K = priors.prior_position_weight_K;
    std::unordered_map<image_t, PosePrior> image_priors(priors.priors.begin(),
                                                        priors.priors.end());
    // The adjuster moves the model as soon as it is built.
    old_centres = RegisteredCentres(*reconstruction);
    adjuster = CreatePosePriorBundleAdjuster(std::move(ba_options), prior_options,
                                             std::move(config), std::move(image_priors),
                                             *reconstruction);
  } else {
    // Without position priors nothing ties down the global position, rotation and scale, so the
    // gauge is fixed through two cameras. The priors do that job in the other branch.
    config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
    adjuster =
        CreateDefaultBundleAdjuster(std::move(ba_options), std::move(config), *reconstruction);
  }
  const ceres::Solver::Summary summary = adjuster->Solve();
  // The stored point errors date from before the solve and have to be brought in line with the new
  // geometry.
  reconstruction->UpdatePoint3DErrors();
  attempt->ba_failed = summary.termination_type == ceres::FAILURE;
  // The old centres are filled only in the prior branch, so an empty map means the frame was not
  // changed by an alignment. This runs even after a failed solve, because building the adjuster
  // has already moved the model.
  if (!old_centres.empty()) CarryLeftOutPoints(old_centres, *reconstruction, reduced);

  // The gate has to run here, while the adjuster is alive and the model is still the thinned one
  // it was solved on. A failed solve gives no estimate worth gating.
  if (kind == RoundKind::kCore && !attempt->ba_failed) {
    attempt->pp_failures = Tier2FisherGatePrincipalPoint(options, attempt->plan,
                                                         schedule->Groups(), *adjuster,
                                                         *reconstruction);
  }
}

}  // namespace

// Runs a single attempt and leaves the verdict to the caller. On return the left-out points are
// back in the model, but the adjusted poses and intrinsics stay in place even if the solve failed,
// so the caller must roll back when it discards the attempt. A skipped attempt has no error
// statistics.
void RunRoundAttempt(RoundAttempt* attempt, const HsfmOptions& options, const PosePriors& priors,
                     const std::unordered_set<image_t>& seam_image_ids, RoundKind kind,
                     const std::unordered_set<uint32_t>& held,
                     const std::unordered_map<uint32_t, IntrinsicsFreeMask>& withheld,
                     CalibSchedule* schedule, Reconstruction* reconstruction) {
  THROW_CHECK_NOTNULL(attempt);
  THROW_CHECK_NOTNULL(schedule);
  THROW_CHECK_NOTNULL(reconstruction);
  *attempt = RoundAttempt();

  ReducedBundleAdjustment reduced;
  // The seam images are passed along with the root options because they bear on what the thinning
  // keeps.
  reduced.Apply(reconstruction, options.root, seam_image_ids);
  attempt->reduced_kept = reduced.num_kept_observations;
  attempt->reduced_total = reduced.num_total_observations;

  try {
    AdjustReducedModel(attempt, &reduced, options, priors, kind, held, withheld, schedule,
                       reconstruction);
  } catch (...) {
    // A failing service leaves the model whole.
    reduced.Restore(reconstruction);
    throw;
  }
  // Restoring comes before the points-only pass and the statistics, so that both work on the full
  // model and the errors compare with those taken before the round.
  reduced.Restore(reconstruction);
  if (attempt->skipped) return;
  // The points that were left out did not take part in the solve and still have to settle against
  // the new cameras; measuring before this would charge the cameras with stale points.
  RootPointsOnlyPass(options, "settling the round's out-of-sample points", reconstruction);
  attempt->full_stats = ComputeReprojectionErrorStats(*reconstruction);
  attempt->camera_stats = ComputeReprojectionErrorStatsPerCamera(*reconstruction);
}

namespace {

// Everything a round puts back when an attempt is discarded or the round is
// rejected.
struct RoundBackup {
  ReconstructionSnapshot model;
  CalibrationGroups groups;
  std::unordered_map<uint32_t, GroupScheduleState> states;

  // Puts back the model, the groups and the states together, since a mix of old and new would let
  // the schedule disagree with the cameras. The backup is not consumed, so it serves for every
  // attempt of the round.
  void RollBack(CalibSchedule* schedule, Reconstruction* reconstruction) const {
    model.Restore(reconstruction);
    schedule->Groups() = groups;
    schedule->States() = states;
  }
};

double TrimmedMeanOf(const std::unordered_map<camera_t, ReprojectionErrorStats>& stats,
                     camera_t camera_id) {
  // A camera without statistics yields 0.0, which HasDegraded treats as having no baseline when it
  // is the error before.
  const auto it = stats.find(camera_id);
  return it == stats.end() ? 0.0 : it->second.trimmed_mean;
}

// The accepted flags of every group state from the accepted groups.
void UpdateStates(RoundKind kind, const std::set<uint32_t>& accepted, CalibSchedule* schedule) {
  // Copies what is free in each accepted group. An empty accepted set leaves the accepted masks
  // alone but, in a core round, clears the principal-point and k3 flags of every state. It must
  // run after a rollback, because the rollback overwrites the states.
  for (auto& [group_id, state] : schedule->States()) {
    const bool is_accepted = accepted.count(group_id) > 0;
    if (is_accepted) state.accepted = state.free;
    if (kind == RoundKind::kCore) {
      state.pp_accepted = state.free.pp && is_accepted;
      state.k3_accepted = state.free.k3 && is_accepted;
    }
  }
}

// The attempt's verdicts with the saved verdicts of held groups on top,
// ascending group id.
std::vector<CameraVerdict> MergedVerdicts(const std::map<uint32_t, CameraVerdict>& verdicts,
                                          const std::map<uint32_t, CameraVerdict>& saved) {
  std::map<uint32_t, CameraVerdict> merged = verdicts;
  // Saved verdicts win, because a group held in a later attempt would otherwise show up as merely
  // locked and lose the reason it was excluded.
  for (const auto& [group_id, verdict] : saved) merged[group_id] = verdict;
  std::vector<CameraVerdict> list;
  list.reserve(merged.size());
  for (auto& [group_id, verdict] : merged) list.push_back(std::move(verdict));
  return list;
}

}  // namespace

// Tries the round up to the attempt limit and fills the result on each normal return. An attempt
// ends in one of four ways: skipped, accepted, rejected, or rolled back for another try. On
// acceptance the new model and schedule stay; on a skip or a rejection both return to the backup,
// and then the accepted flags are updated for an empty set of groups.
void GuardedRound(RootRoundResult* result, const HsfmOptions& options, const PosePriors& priors,
                  const std::unordered_set<image_t>& seam_image_ids, RoundKind kind,
                  CalibSchedule* schedule, Reconstruction* reconstruction) {
  THROW_CHECK_NOTNULL(result);
  THROW_CHECK_NOTNULL(schedule);
  THROW_CHECK_NOTNULL(reconstruction);
  *result = RootRoundResult();
  RootRoundResult& out = *result;
  out.ran = true;
  // The baseline is taken once, before the first attempt. Later attempts are measured against this
  // same start and not against one another.
  const ReprojectionErrorStats start = ComputeReprojectionErrorStats(*reconstruction);
  // Both errors start out equal, so a skipped or rejected round reports no change; only acceptance
  // overwrites the second one.
  out.error_before = out.error_after = start.trimmed_mean;
  const std::unordered_map<camera_t, ReprojectionErrorStats> start_cameras =
      ComputeReprojectionErrorStatsPerCamera(*reconstruction);
  const RoundBackup backup{ReconstructionSnapshot::Capture(*reconstruction), schedule->Groups(),
                           schedule->States()};
  const double tolerance = options.root.round_guard_max_error_increase_frac;
  // At least one attempt is made, even if the option is zero or negative.
  const int max_attempts = std::max(1, options.root.max_round_attempts);

  // These four carry what earlier attempts taught into the next one, and stay outside the backup
  // so that a rollback does not erase them. Held groups are kept constant as a whole, while
  // withheld masks take single parameters away.
  std::unordered_set<uint32_t> held;
  std::unordered_map<uint32_t, IntrinsicsFreeMask> withheld;
  std::map<uint32_t, CameraVerdict> saved_verdicts;
  std::map<uint32_t, std::string> histories;

  for (int attempt_number = 1;; ++attempt_number) {
    out.attempts = attempt_number;
    RoundAttempt attempt;
    RunRoundAttempt(&attempt, options, priors, seam_image_ids, kind, held, withheld, schedule,
                    reconstruction);
    out.reduced_kept = attempt.reduced_kept;
    out.reduced_total = attempt.reduced_total;
    // The plan summary is rebuilt in each attempt, so the result describes the last one and not a
    // mixture.
    out.target_freed = false;
    out.notes.clear();
    // The set merges names freed by several groups and sorts them: two cameras that both free
    // "focal" and "k1" give the list focal, k1.
    std::set<std::string> freed_names;
    for (const RoundPlanEntry& entry : attempt.plan) {
      out.target_freed = out.target_freed || entry.target_freed;
      for (std::string& name : LongNames(entry.free)) freed_names.insert(std::move(name));
      if (!entry.reason.empty()) {
        out.notes.push_back(FormatString("group %d: %s", entry.group_id, entry.reason.c_str()));
      }
    }
    out.freed_names.assign(freed_names.begin(), freed_names.end());

    if (attempt.skipped) {
      backup.RollBack(schedule, reconstruction);
      UpdateStates(kind, {}, schedule);
      // Only a skip of the first attempt means that the round never ran. After a retry it did run,
      // so the skip is reported as the reason for the outcome instead.
      if (attempt_number == 1) {
        out.ran = false;
        if (out.notes.empty()) out.notes.push_back(attempt.skip_reason);
      } else {
        out.reason = attempt.skip_reason;
      }
      out.verdicts = MergedVerdicts({}, saved_verdicts);
      return;
    }

    // Every camera against its own error before the round.
    std::map<uint32_t, CameraVerdict> verdicts;
    std::set<uint32_t> excluded;
    // The pointers refer to the plan of the current attempt and are valid only within this pass of
    // the loop.
    std::map<uint32_t, const RoundPlanEntry*> entries;
    // Holds the text for a locked camera that got worse. It blocks acceptance of the whole
    // attempt, because no freed camera can be named as the cause. The first such camera supplies
    // the text.
    std::string anonymous;
    int num_accepted = 0;
    for (const RoundPlanEntry& entry : attempt.plan) {
      if (!entry.in_root || entry.group_id < 0) continue;
      const auto group_id = static_cast<uint32_t>(entry.group_id);
      const auto group_it = schedule->Groups().groups.find(group_id);
      if (group_it == schedule->Groups().groups.end()) continue;
      const CalibrationGroup& group = group_it->second;
      if (!reconstruction->ExistsCamera(group.camera_id)) continue;
      const Camera& camera = reconstruction->Camera(group.camera_id);
      entries[group_id] = &entry;

      CameraVerdict verdict;
      verdict.group_id = entry.group_id;
      verdict.camera_id = static_cast<int32_t>(group.camera_id);
      verdict.freed = LongNames(entry.free);
      verdict.target_freed = entry.target_freed;
      verdict.error_before = TrimmedMeanOf(start_cameras, group.camera_id);
      verdict.error_after = TrimmedMeanOf(attempt.camera_stats, group.camera_id);
      if (const auto it = attempt.camera_stats.find(group.camera_id);
          it != attempt.camera_stats.end()) {
        verdict.num_observations = it->second.count;
      }
      verdict.attempt = attempt_number;
      if (const auto it = withheld.find(group_id); it != withheld.end()) {
        verdict.withheld = LongNames(it->second);
      }
      if (const auto it = histories.find(group_id); it != histories.end()) {
        verdict.history = it->second;
      }

      const double before = verdict.error_before;
      const double after = verdict.error_after;
      if (!AnyFree(entry.free)) {
        verdict.verdict = "locked";
        // Clamping at zero keeps a negative option from turning into a huge unsigned number in the
        // cast.
        if (entry.stats.num_images >
                static_cast<uint64_t>(std::max(0, options.calibration.focal_min_reg_images)) &&
            HasDegraded(before, after, tolerance)) {
          verdict.reason = FormatString(
              "held constant, yet its trimmed reprojection error degraded %.4f -> %.4f px", before,
              after);
          if (anonymous.empty()) {
            anonymous = FormatString(
                "camera %u was held constant and still degraded %.4f -> %.4f px: another "
                "camera's intrinsics did it, and nothing says whose",
                group.camera_id, before, after);
          }
        }
      } else {
        // A camera gets the tolerance only if it freed its round target. With a tolerance of 0.05,
        // going from 0.80 to 0.81 px passes in that case (limit 0.84), but excludes a camera whose
        // target stayed locked (limit 0.80).
        const double own_tolerance = entry.target_freed ? tolerance : 0.0;
        // The first failing check supplies the reason: the covariance gate, then implausible
        // intrinsics, then the error.
        if (const auto it = attempt.pp_failures.find(group_id); it != attempt.pp_failures.end()) {
          verdict.reason = it->second;
        } else if (CameraModelHasBogusParams(camera.model_id, camera.params, camera.width,
                                             camera.height, options.mapper.min_focal_length_ratio,
                                             options.mapper.max_focal_length_ratio,
                                             options.mapper.max_extra_param)) {
          verdict.reason = "landed on bogus intrinsics";
        } else if (HasDegraded(before, after, own_tolerance)) {
          verdict.reason = FormatString(
              "its trimmed reprojection error degraded %.4f -> %.4f px%s", before, after,
              entry.target_freed ? ""
                                 : " and its round target stayed locked, so there was no new "
                                   "parameter to pay for it");
        }
        // An empty reason is what marks a pass, so any check added above must set the reason text
        // in order to exclude the camera.
        if (verdict.reason.empty()) {
          verdict.verdict = "accepted";
          ++num_accepted;
        } else {
          verdict.verdict = "excluded";
          excluded.insert(group_id);
        }
      }
      verdicts[group_id] = std::move(verdict);
    }

    // Ends the round without a result. Rollback comes first, since the states it restores would
    // wipe out the flag update. Cameras that had passed are turned to rejected with the round's
    // reason, while locked and excluded ones keep their own verdict text.
    const auto reject = [&](const std::string& reason) {
      out.reason = reason;
      backup.RollBack(schedule, reconstruction);
      UpdateStates(kind, {}, schedule);
      for (auto& [group_id, verdict] : verdicts) {
        if (verdict.verdict == "accepted") {
          verdict.verdict = "rejected";
          verdict.reason = reason;
        }
      }
      out.verdicts = MergedVerdicts(verdicts, saved_verdicts);
    };
    const auto hold_excluded = [&]() {
      for (const uint32_t group_id : excluded) {
        held.insert(group_id);
        saved_verdicts[group_id] = verdicts[group_id];
      }
    };

    // The excluded set is rebuilt in each attempt, so a group excluded earlier blocks acceptance
    // only if it fails again.
    if (!attempt.ba_failed && anonymous.empty() && excluded.empty()) {
      out.accepted = true;
      out.error_after = attempt.full_stats.trimmed_mean;
      CalibrationGroups& groups = schedule->Groups();
      std::set<uint32_t> freed_groups;
      for (const RoundPlanEntry& entry : attempt.plan) {
        if (entry.group_id >= 0 && AnyFree(entry.free)) {
          freed_groups.insert(static_cast<uint32_t>(entry.group_id));
        }
      }
      // Every group with an existing camera takes over its current parameters, freed or not, so
      // that the groups and the model agree after the round. The provenance is raised only for
      // groups that had something free, and is never lowered.
      for (auto& [group_id, group] : groups.groups) {
        if (!reconstruction->ExistsCamera(group.camera_id)) continue;
        const Camera& camera = reconstruction->Camera(group.camera_id);
        group.model_id = camera.model_id;
        group.params = camera.params;
        group.saved_params = camera.params;
        if (freed_groups.count(group_id) > 0) group.provenance = std::max(group.provenance, 4);
      }
      std::set<uint32_t> accepted;
      for (const auto& [group_id, verdict] : verdicts) {
        if (verdict.verdict == "accepted") accepted.insert(group_id);
      }
      UpdateStates(kind, accepted, schedule);
      out.verdicts = MergedVerdicts(verdicts, saved_verdicts);
      return;
    }

    // In a core round, the first remedy is to take away the principal point, k3 and affine terms
    // and keep the rest free. The last allowed attempt skips this, as no further try could use it.
    if (kind == RoundKind::kCore && attempt_number < max_attempts) {
      // After a failed solve or an unexplained degradation no single camera can be blamed, so the
      // terms are withheld from every group in the plan that is not already held. Otherwise only
      // the excluded groups lose theirs.
      const bool unattributed = attempt.ba_failed || !anonymous.empty();
      const std::string attempt_text = attempt.ba_failed ? "bundle adjustment failed" : anonymous;
      bool any_withheld = false;
      for (const auto& [group_id, entry] : entries) {
        const IntrinsicsFreeMask& free = entry->free;
        if (entry->held || !(unattributed || excluded.count(group_id) > 0)) continue;
        if (!free.pp && !free.k3 && !free.c) continue;
        IntrinsicsFreeMask now;
        now.pp = free.pp;
        // A group that failed the principal-point gate keeps k3 for now. If it had both free, the
        // next attempt withholds just the principal point, and k3 follows only if a later attempt
        // fails too.
        now.k3 = free.k3 && (unattributed || attempt.pp_failures.count(group_id) == 0);
        now.c = free.c;
        IntrinsicsFreeMask& flags = withheld[group_id];
        // The masks only grow: the principal point withheld after attempt 1 and k3 after attempt 2
        // leave both withheld in attempt 3.
        flags.pp = flags.pp || now.pp;
        flags.k3 = flags.k3 || now.k3;
        flags.c = flags.c || now.c;
        // One entry is added per attempt, joined by "; ", and later verdicts of the group carry
        // the whole text.
        std::string& history = histories[group_id];
        history += FormatString("%sattempt %d: %s -> withheld {%s}", history.empty() ? "" : "; ",
                                attempt_number,
                                (unattributed ? attempt_text : verdicts[group_id].reason).c_str(),
                                Join(LongNames(now), ",").c_str());
        any_withheld = true;
      }
      // If no group had such a term left to give up, control falls through to the rejections and
      // to holding whole groups below.
      if (any_withheld) {
        if (!unattributed) {
          for (const uint32_t group_id : excluded) {
            const IntrinsicsFreeMask& free = entries.at(group_id)->free;
            if (free.pp || free.k3) continue;
            held.insert(group_id);
            saved_verdicts[group_id] = verdicts[group_id];
          }
        }
        // The next attempt has to start from the model before the round; otherwise it would build
        // on the cameras that just failed.
        backup.RollBack(schedule, reconstruction);
        continue;
      }
    }

    // A failed solve or an unexplained degradation names no group to hold, so once withholding is
    // used up the round can only be rejected.
    if (attempt.ba_failed) {
      reject("bundle adjustment failed");
      return;
    }
    if (!anonymous.empty()) {
      reject(anonymous);
      return;
    }
    // From here on the failure is known to lie with the excluded groups. Their verdicts are saved
    // before the rejections below, so they appear in the result either way.
    hold_excluded();
    // With every freed camera excluded, holding them all would leave nothing accepted to build a
    // further attempt on.
    if (num_accepted == 0) {
      reject("every camera the round freed failed its own verdict");
      return;
    }
    if (attempt_number >= max_attempts) {
      reject(FormatString(
          "%d attempt(s) did not produce one in which every freed camera passed its own verdict",
          attempt_number));
      return;
    }
    // Some cameras passed and attempts remain, so the round starts over from the backup with the
    // failed groups held constant.
    backup.RollBack(schedule, reconstruction);
  }
}

}  // namespace sfmkit
