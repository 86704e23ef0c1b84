/*
 * Decides, per calibration group, which intrinsics the next bundle adjustment may move, and
 * carries the calibration between groups and cameras. The incremental path is ConfigureBundle,
 * then the solve, then OnBundleFinished: gates on observability build streaks, streaks free f, k1
 * and k2 in turn, and a covariance check after the solve can lock them again. PlanRound is the
 * second path; it ignores streaks, evaluates the whole ladder in one call and explains in text
 * what stayed locked. Both paths share states_ (masks, streaks, rungs) and groups_ (models,
 * parameters), and both write the groups to the cameras before setting priors that read those
 * cameras.
 */
#include "sfmkit/hsfm/calib/schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "sfmkit/estimators/covariance.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/calib/ladder.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// HasFreeIntrinsics relies on this list, so a mask field left out here would count as locked.
bool AnyFree(const IntrinsicsFreeMask& mask) {
  return mask.f || mask.k1 || mask.k2 || mask.k3 || mask.k4 || mask.pp || mask.p1p2 || mask.c;
}

bool SameParams(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // A NaN counts as different.
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Sets every grouped camera of the reconstruction to its group's model and
// parameters where the model differs (or, when asked, any parameter).
void WriteGroupCalibrations(const CalibrationGroups& groups, bool also_when_params_differ,
                            Reconstruction* reconstruction) {
  for (const auto& [camera_id, camera] : reconstruction->Cameras()) {
    // A negative id marks a camera that belongs to no group; it keeps its own model and
    // parameters.
    const int64_t group_id = groups.GroupOfCamera(camera_id);
    if (group_id < 0) continue;
    auto group_it = groups.groups.find(static_cast<uint32_t>(group_id));
    if (group_it == groups.groups.end()) continue;
    const CalibrationGroup& group = group_it->second;
    // Model and parameters are written together, because the length and meaning of params depend
    // on the model. With also_when_params_differ false, a camera already on the group's model
    // keeps its own values even if the group's have moved on.
    if (camera.model_id != group.model_id ||
        (also_when_params_differ && !SameParams(camera.params, group.params))) {
      Camera& mutable_camera = reconstruction->Camera(camera_id);
      mutable_camera.model_id = group.model_id;
      mutable_camera.params = group.params;
    }
  }
}

}  // namespace

// The order is fixed, with pp ahead of the radial terms: a mask with k1, f and pp set gives
// "f,pp,k1". An empty mask gives "none", so the result can go into a sentence as it is.
std::string FreedParameterShortNames(const IntrinsicsFreeMask& mask) {
  std::vector<std::string> names;
  if (mask.f) names.push_back("f");
  if (mask.pp) names.push_back("pp");
  if (mask.k1) names.push_back("k1");
  if (mask.k2) names.push_back("k2");
  if (mask.k3) names.push_back("k3");
  if (mask.k4) names.push_back("k4");
  if (mask.p1p2) names.push_back("p1p2");
  if (mask.c) names.push_back("c");
  if (names.empty()) return "none";
  std::string text = names[0];
  for (size_t i = 1; i < names.size(); ++i) text += "," + names[i];
  return text;
}

CalibSchedule::CalibSchedule(const CalibGateOptions& options, CalibrationGroups groups)
    : options_(options), groups_(std::move(groups)) {
  // Iterates the member, since the parameter has been moved from by now. Later loops over states_
  // still look each group up in groups_, so a group missing there is skipped.
  for (const auto& [group_id, group] : groups_.groups) {
    GroupScheduleState state;
    state.rung = group.rung;
    states_.emplace(group_id, state);
  }
}

// Smallest prior altitude range that may stand in for rotation when freeing the focal length. With
// sigma 2 m, multiplier 5 and minimum 3 m the result is max(10, 3) = 10 m; an RTK-grade group with
// that gate enabled needs just the 3 m. A sigma that is not finite gives NaN even for an RTK-grade
// group, and callers must test for it.
double CalibSchedule::RequiredAltitudeRange(const CalibrationGroup& group) const {
  const double s = group.altitude_sigma_m;
  if (!std::isfinite(s)) return std::numeric_limits<double>::quiet_NaN();
  if (options_.rtk_gate_enabled && group.rtk_grade) return options_.f_gate_min_altitude_range_m;
  return std::max(s * options_.f_gate_altitude_range_sigma_mult,
                  options_.f_gate_min_altitude_range_m);
}

bool CalibSchedule::FocalStatsPass(const CalibrationGroup& group,
                                   const GroupObservability& stats) const {
  // Spread of viewing directions is enough by itself. Failing that, depth variation and a wide
  // enough altitude range are needed together. The threshold is strict, so D_rot equal to it does
  // not pass.
  if (stats.D_rot > options_.f_gate_D_rot) return true;
  const double required = RequiredAltitudeRange(group);
  // The count is checked as well as the range: a single altitude has range 0, which would satisfy
  // a required range of 0.
  return stats.D_z > options_.f_gate_D_z && std::isfinite(required) && stats.num_altitudes >= 2 &&
         stats.altitude_range >= required;
}

// Returns an empty string when the gate passes, otherwise the first condition that failed. It
// takes its verdict from FocalStatsPass, so a change to the conditions there needs a matching
// change to the texts here.
std::string CalibSchedule::FocalGate(const CalibrationGroup& group,
                                     const GroupObservability& stats) const {
  if (FocalStatsPass(group, stats)) return "";
  const std::string start =
      FormatString("focal gate: D_rot %.4f <= %.4f", stats.D_rot, options_.f_gate_D_rot);
  if (stats.D_z <= options_.f_gate_D_z) {
    return FormatString("%s and D_z %.4f <= %.4f", start.c_str(), stats.D_z, options_.f_gate_D_z);
  }
  const double required = RequiredAltitudeRange(group);
  if (!std::isfinite(required)) {
    return FormatString(
        "%s; D_z %.4f passes, but no pose prior of this camera enters the solve, so no altitude "
        "difference is pinned",
        start.c_str(), stats.D_z);
  }
  const std::string grade =
      options_.rtk_gate_enabled && group.rtk_grade
          ? std::string("RTK-grade")
          : FormatString("not RTK-grade, vertical sigma %.3f m x %.1f", group.altitude_sigma_m,
                         options_.f_gate_altitude_range_sigma_mult);
  return FormatString(
      "%s; D_z %.4f passes, but the prior altitude range %.2f m over %zu registered images is "
      "below the %.2f m required (%s)",
      start.c_str(), stats.D_z, stats.altitude_range, static_cast<size_t>(stats.num_altitudes),
      required, grade.c_str());
}

std::string CalibSchedule::RadialGate(int k, const GroupObservability& stats) const {
  // The k3 limits are the defaults, so a k other than 1 or 2 is judged by them.
  double T = options_.k3_gate_D_r;
  int Q = options_.k3_gate_min_quadrants;
  double G = options_.k3_gate_max_radial_gap;
  if (k == 1) {
    T = options_.k1_gate_D_r;
    Q = options_.k1_gate_min_quadrants;
    G = options_.k1_gate_max_radial_gap;
  } else if (k == 2) {
    T = options_.k2_gate_D_r;
    Q = options_.k2_gate_min_quadrants;
    G = options_.k2_gate_max_radial_gap;
  }
  // The checks run from overall reach to quadrants to gap, and the first failure is the one
  // reported. An empty string means pass, which K1Pass, K2Pass and K3Pass depend on.
  if (stats.D_r <= T) return FormatString("k%d gate: D_r %.4f <= %.4f", k, stats.D_r, T);
  int reaching = 0;
  for (double extent : stats.quadrant_extents) {
    if (extent > T) ++reaching;
  }
  // The clamp keeps the rule satisfiable: a configured 6 acts as 4, and a negative value switches
  // the quadrant check off.
  if (reaching < std::clamp(Q, 0, 4)) {
    return FormatString(
        "k%d gate: lopsided coverage, %d of 4 quadrants reach D_r %.2f where %d are needed "
        "(lower-right %.3f, lower-left %.3f, upper-right %.3f, upper-left %.3f)",
        k, reaching, T, Q, stats.quadrant_extents[0], stats.quadrant_extents[1],
        stats.quadrant_extents[2], stats.quadrant_extents[3]);
  }
  // The small tolerance lets a gap that equals the limit pass despite rounding, for example
  // 0.30000000000000004 against 0.3.
  if (stats.radial_gap > G + 1e-9) {
    return FormatString(
        "k%d gate: radial gap %.3f > %.3f inside D_r %.4f (an unobserved centre or ring)", k,
        stats.radial_gap, G, stats.D_r);
  }
  return "";
}

// Explains why term k is locked by walking down the ladder: for k = 2 it tries the k2 gate, then
// k1, then the focal gate. Call it only when the matching K1Pass or K2Pass has failed; if
// everything passes, the text ends with an empty cause.
std::string CalibSchedule::RadialGateChain(int k, const CalibrationGroup& group,
                                           const GroupObservability& stats) const {
  for (int n = k; n >= 1; --n) {
    std::string text = RadialGate(n, stats);
    if (!text.empty()) return text;
  }
  return FormatString("k%d gate: %s", k, FocalGate(group, stats).c_str());
}

bool CalibSchedule::K1Pass(const CalibrationGroup& group, const GroupObservability& stats) const {
  return RadialGate(1, stats).empty() && FocalStatsPass(group, stats);
}

// Gates nest: k2 needs its own radial gate, the k1 gate and the focal statistics. K3Pass does not
// nest, so its caller has to require f, k1 and k2 itself.
bool CalibSchedule::K2Pass(const CalibrationGroup& group, const GroupObservability& stats) const {
  return RadialGate(2, stats).empty() && K1Pass(group, stats);
}

bool CalibSchedule::K3Pass(const GroupObservability& stats) const {
  return RadialGate(3, stats).empty();
}

void CalibSchedule::ConfigureBundle(Reconstruction& reconstruction,
                                    BundleAdjustmentConfig& config) {
  const std::unordered_map<uint32_t, GroupObservability> all_stats =
      ComputeGroupObservability(reconstruction, groups_, options_);
  for (auto& [group_id, state] : states_) {
    auto group_it = groups_.groups.find(group_id);
    if (group_it == groups_.groups.end()) continue;
    CalibrationGroup& group = group_it->second;
    auto stats_it = all_stats.find(group_id);
    if (stats_it == all_stats.end()) {
      // With no registered image there is nothing to constrain the group, so it is locked. The
      // streaks stay as they were, and a focal length freed earlier has to be unlocked anew once
      // images return.
      state.free = IntrinsicsFreeMask();
      continue;
    }
    state.stats = stats_it->second;
    if (group.lens_kind == LensKind::kSphere || group.regime == CalibRegime::kC2) {
      state.free = IntrinsicsFreeMask();
      continue;
    }
    const uint64_t n = state.stats.num_images;
    // A setting of 0 acts as 1. Without the lower bound a streak of 0 would count as confirmed and
    // free the focal length with its gate failing.
    const int32_t C = std::max(1, options_.gate_confirmations);
    // The image floor is exclusive: with a floor of 3, three images fail and four pass. Negative
    // floors act as 0, which also keeps the cast to unsigned from wrapping to a huge number.
    const bool f_pass = n > static_cast<uint64_t>(std::max(0, options_.focal_min_reg_images)) &&
                        FocalStatsPass(group, state.stats);
    const bool k1_pass = n > static_cast<uint64_t>(std::max(0, options_.k1_min_reg_images)) &&
                         K1Pass(group, state.stats);
    const bool k2_pass = n > static_cast<uint64_t>(std::max(0, options_.k2_min_reg_images)) &&
                         K2Pass(group, state.stats);
    // One failed call resets a streak to 0, so the confirmations must be consecutive. Streaks also
    // grow while a group is on hold or the term is still locked, so the gates need not be
    // confirmed again afterwards.
    state.focal_streak = f_pass ? state.focal_streak + 1 : 0;
    state.k1_streak = k1_pass ? state.k1_streak + 1 : 0;
    state.k2_streak = k2_pass ? state.k2_streak + 1 : 0;

    bool hold = false;
    // After a failed covariance check the focal length stays locked until enough images are
    // registered. Then both flags are cleared, so that the next unlock is checked again.
    if (state.tier2_failed) {
      if (n < state.retry_at_registered) {
        hold = true;
      } else {
        state.tier2_passed = false;
        state.tier2_failed = false;
      }
    }
    const bool cleared = !options_.tier2_gate_enabled || state.tier2_passed;
    // Starts from the previous mask, so f, k1 and k2 stay free even if their gates fail later. The
    // remaining terms are locked on this path, including any that PlanRound freed.
    IntrinsicsFreeMask free = state.free;
    free.k3 = free.k4 = free.pp = free.p1p2 = free.c = false;
    bool focal_unlocked = false;
    // At most one term opens per call, so each solve absorbs one new freedom. With two
    // confirmations and all gates passing, call 2 frees f, call 3 frees k1 if the covariance check
    // has passed or is disabled, and call 4 frees k2.
    if (!free.f) {
      if (!hold && state.focal_streak >= C) {
        free.f = true;
        focal_unlocked = true;
      }
    } else if (!free.k1) {
      if (state.k1_streak >= C && cleared) free.k1 = true;
    } else if (!free.k2) {
      if (state.k2_streak >= C) free.k2 = true;
    }
    if (focal_unlocked) {
      // The snapshot must be taken before the model upgrade below and before the solve;
      // OnBundleFinished rolls back to it.
      group.saved_params = group.params;
      state.tier2_pending = options_.tier2_gate_enabled && !state.tier2_passed;
      state.registered_at_unlock = n;
    }
    const int32_t rung = free.k2 ? 2 : (free.k1 ? 1 : 0);
    if (group.lens_kind == LensKind::kPerspective && group.regime != CalibRegime::kC2) {
      if (UpgradeGroupModel(&group, LadderModelOfRung(rung))) {
        // The rollback requires equal lengths, so slots gained in the upgrade are appended to the
        // snapshot with the values the upgraded group holds.
        for (size_t i = group.saved_params.size(); i < group.params.size(); ++i) {
          group.saved_params.push_back(group.params[i]);
        }
      }
    }
    // The rung is a high-water mark: locking terms again does not lower it.
    state.rung = std::max(state.rung, rung);
    state.free = free;
    group.rung = std::max(group.rung, state.rung);
  }

  // Parameters are forced here, so cameras start the solve from the group's values, including
  // values restored by a rollback. This has to precede the priors, which are built from the
  // reconstruction's cameras.
  WriteGroupCalibrations(groups_, /*also_when_params_differ=*/true, &reconstruction);
  SetIntrinsicsPriors(reconstruction, config);
}

void CalibSchedule::SetIntrinsicsPriors(const Reconstruction& reconstruction,
                                        BundleAdjustmentConfig& config) const {
  std::unordered_set<camera_t> seen;
  for (const image_t image_id : config.Images()) {
    if (!reconstruction.ExistsImage(image_id)) continue;
    const camera_t camera_id = reconstruction.Image(image_id).CameraId();
    // Images can share a camera; its prior is set once, at the first image that uses it.
    if (!seen.insert(camera_id).second) continue;
    const int64_t group_id = groups_.GroupOfCamera(camera_id);
    if (group_id < 0) continue;
    auto group_it = groups_.groups.find(static_cast<uint32_t>(group_id));
    if (group_it == groups_.groups.end()) continue;
    auto state_it = states_.find(static_cast<uint32_t>(group_id));
    // A group without schedule state gets an empty mask, so its intrinsics are treated as locked.
    const IntrinsicsFreeMask free =
        state_it == states_.end() ? IntrinsicsFreeMask() : state_it->second.free;
    config.SetCameraPrior(camera_id, AddIntrinsicsPriorTerms(reconstruction.Camera(camera_id),
                                                             group_it->second, free, options_));
  }
}

void CalibSchedule::OnBundleFinished(Reconstruction& reconstruction,
                                     BundleAdjuster& bundle_adjuster,
                                     const ceres::Solver::Summary& /*summary*/) {
  for (auto& [group_id, state] : states_) {
    auto group_it = groups_.groups.find(group_id);
    if (group_it == groups_.groups.end()) continue;
    CalibrationGroup& group = group_it->second;
    if (!reconstruction.ExistsCamera(group.camera_id)) continue;
    Camera& camera = reconstruction.Camera(group.camera_id);
    // The solve changed the camera, not the group. The group's representative camera is copied
    // back first, for groups with no pending check too, or the next ConfigureBundle would
    // overwrite the solved values with old ones.
    group.model_id = camera.model_id;
    group.params = camera.params;
    if (!state.tier2_pending || !state.free.f) continue;
    // Cleared before the outcome is known, so the check runs once per unlock and not after every
    // later solve.
    state.tier2_pending = false;
    const std::vector<uint64_t> indices = FreeIntrinsicIndices(camera, state.free);
    const IntrinsicsCovariance covariance =
        ComputeIntrinsicsCovarianceBlock(reconstruction, bundle_adjuster, camera.camera_id, indices);
    const CameraParamLayout layout(camera.model_id);
    // Failing any test here, such as a condition number that is NaN, counts as a failed check and
    // leads to the rollback.
    bool pass = covariance.valid && layout.focal >= 0 &&
                covariance.condition <= options_.tier2_max_condition &&
                static_cast<size_t>(layout.focal) < camera.params.size();
    if (pass) {
      const double f = camera.params[static_cast<size_t>(layout.focal)];
      const auto it = std::find(covariance.param_indices.begin(), covariance.param_indices.end(),
                                static_cast<int64_t>(layout.focal));
      pass = f > 0 && it != covariance.param_indices.end();
      if (pass) {
        // The covariance covers the free parameters alone, so the row is the focal's position in
        // param_indices, not its index in the camera's parameters.
        const Eigen::Index row = it - covariance.param_indices.begin();
        const double variance = covariance.covariance(row, row);
        // Sigma over f approximates the sigma of log f, which makes it comparable with the prior.
        // With f = 1000 and variance 100 that is 0.01; a prior sigma of 0.05 and ratio 0.5 allow
        // up to 0.025, so it passes. Variance 900 gives 0.03 and fails.
        pass = variance > 0 && std::isfinite(variance) &&
               group.prior.focal_sigma_log * options_.tier2_sigma_ratio > std::sqrt(variance) / f;
      }
    }
    if (pass) {
      // This is what lets ConfigureBundle go on to k1.
      state.tier2_passed = true;
      continue;
    }
    state.tier2_failed = true;
    // The wait scales with the block: unlocked at 10 images with growth 0.5, the group is held
    // through 14 images and may retry at 15.
    state.retry_at_registered = static_cast<uint64_t>(
        std::ceil((1 + options_.tier2_retry_growth) * static_cast<double>(state.registered_at_unlock)));
    state.free.f = state.free.k1 = state.free.k2 = false;
    group.focal_fallback = true;
    // Restores group and camera together so that they agree. If the lengths differ the snapshot
    // does not fit the model, and the solved values stay.
    if (!group.saved_params.empty() && group.saved_params.size() == group.params.size()) {
      group.params = group.saved_params;
      camera.params = group.saved_params;
    }
    LOG(WARNING) << FormatString(
        "dorvik schedule: group %u failed the Tier-2 covariance gate at its first focal unlock; "
        "re-locked at the pre-unlock calibration, retry at %zu registered images",
        group_id, static_cast<size_t>(state.retry_at_registered));
  }
}

void CalibSchedule::AddImageCameras(const Reconstruction& reconstruction,
                                    BundleAdjustmentConfig& config) {
  SetConfiguredCamerasConstant(reconstruction, &config);
}

bool CalibSchedule::HasFreeIntrinsics() const {
  for (const auto& [group_id, state] : states_) {
    if (AnyFree(state.free)) return true;
  }
  return false;
}

// Appends one proposal per group with a registered image, leaving earlier entries of the list in
// place. Values come from the reconstruction's camera, which holds the cluster's own solution,
// while rung and mask come from the schedule state.
void CalibSchedule::CollectClusterProposals(std::vector<IntrinsicsProposal>* proposals,
                                            const Reconstruction& reconstruction,
                                            int32_t cluster_id,
                                            BundleAdjuster* bundle_adjuster) const {
  const std::unordered_map<uint32_t, GroupObservability> all_stats =
      ComputeGroupObservability(reconstruction, groups_, options_);
  std::vector<IntrinsicsProposal> collected;
  collected.reserve(all_stats.size());
  for (const auto& [group_id, stats] : all_stats) {
    auto group_it = groups_.groups.find(group_id);
    if (group_it == groups_.groups.end()) continue;
    const CalibrationGroup& group = group_it->second;
    if (!reconstruction.ExistsCamera(group.camera_id)) continue;
    const Camera& camera = reconstruction.Camera(group.camera_id);
    IntrinsicsProposal proposal;
    proposal.group_id = group_id;
    proposal.cluster_id = cluster_id;
    proposal.model_id = camera.model_id;
    proposal.params = camera.params;
    auto state_it = states_.find(group_id);
    proposal.rung = state_it == states_.end() ? group.rung : state_it->second.rung;
    proposal.free_mask = state_it == states_.end() ? IntrinsicsFreeMask() : state_it->second.free;
    proposal.num_observations = stats.num_observations;
    proposal.observability = stats;
    const std::vector<uint64_t> indices = FreeIntrinsicIndices(camera, proposal.free_mask);
    // A null adjuster or a fully locked camera leaves the proposal without covariance, as does a
    // computation that reports an invalid result.
    if (bundle_adjuster != nullptr && !indices.empty()) {
      const IntrinsicsCovariance covariance = ComputeIntrinsicsCovarianceBlock(
          reconstruction, *bundle_adjuster, camera.camera_id, indices);
      if (covariance.valid) {
        proposal.covariance = covariance.covariance;
        proposal.covariance_indices = covariance.param_indices;
      }
    }
    collected.push_back(std::move(proposal));
  }
  // all_stats is an unordered map, so sorting by group id makes the order of the new proposals
  // repeatable.
  std::sort(collected.begin(), collected.end(),
            [](const IntrinsicsProposal& a, const IntrinsicsProposal& b) {
              return a.group_id < b.group_id;
            });
  for (IntrinsicsProposal& proposal : collected) proposals->push_back(std::move(proposal));
}

}  // namespace sfmkit

namespace sfmkit {
namespace {

std::string FloorText(const char* name, uint64_t n, int floor) {
  return FormatString("%s floor: %zu registered images <= %d required", name,
                      static_cast<size_t>(n), floor);
}

// Empty parts are skipped so no stray separators appear: "a", "" and "b" give "a; b".
std::string JoinParts(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += part;
  }
  return joined;
}

}  // namespace

// Plans one solve round and returns an entry per group, with its mask and the reasons for what
// stayed locked. Groups in held are locked entirely; withheld removes single terms (k3, pp, c) in
// a core round. The masks are also stored in states_, where SetIntrinsicsPriors picks them up, so
// the plan and the solver configuration agree.
std::vector<RoundPlanEntry> CalibSchedule::PlanRound(
    Reconstruction& reconstruction, BundleAdjustmentConfig& config, RoundKind kind,
    const std::unordered_set<uint32_t>& held,
    const std::unordered_map<uint32_t, IntrinsicsFreeMask>& withheld) {
  const std::unordered_map<uint32_t, GroupObservability> all_stats =
      ComputeGroupObservability(reconstruction, groups_, options_);
  std::vector<RoundPlanEntry> plan;
  plan.reserve(states_.size());
  for (auto& [group_id, state] : states_) {
    auto group_it = groups_.groups.find(group_id);
    if (group_it == groups_.groups.end()) continue;
    CalibrationGroup& group = group_it->second;
    RoundPlanEntry entry;
    entry.group_id = static_cast<int32_t>(group_id);
    auto stats_it = all_stats.find(group_id);
    if (stats_it == all_stats.end()) {
      state.free = IntrinsicsFreeMask();
      entry.reason = "the group has no registered image in the root reconstruction";
    } else {
      state.stats = stats_it->second;
      entry.stats = stats_it->second;
      entry.in_root = group.lens_kind != LensKind::kSphere;
      const uint64_t n = state.stats.num_images;
      if (group.lens_kind == LensKind::kSphere) {
        state.free = IntrinsicsFreeMask();
        entry.reason = "the group is a sphere camera";
      } else if (held.count(group_id) > 0) {
        state.free = IntrinsicsFreeMask();
        entry.held = true;
        entry.reason = "held constant: failed its own verdict in an earlier attempt of this round";
      } else if (kind == RoundKind::kK4) {
        const CameraParamLayout layout(group.model_id);
        const bool has_k4 = layout.radial.size() >= 4;
        entry.target_freed = state.k3_accepted && has_k4;
        // The k4 and tangential rounds start from the accepted mask, not the last one tried, and
        // add a single term. The accepted flags must therefore be up to date from the core round
        // before either kind is planned.
        state.free = state.accepted;
        if (entry.target_freed) state.free.k4 = true;
        if (!has_k4) {
          entry.reason = FormatString("model %s has no k4 slot",
                                      CameraModelIdToName(group.model_id).c_str());
        } else if (!state.k3_accepted) {
          entry.reason = "k3 was not freed, or not accepted for this camera, in the core round";
        }
      } else if (kind == RoundKind::kTangential) {
        const CameraParamLayout layout(group.model_id);
        const bool has_tangential = !layout.tangential.empty();
        entry.target_freed = state.pp_accepted && has_tangential;
        state.free = state.accepted;
        if (entry.target_freed) state.free.p1p2 = true;
        if (!state.pp_accepted) {
          entry.reason =
              "the principal point was not freed, or not accepted for this camera, in the core "
              "round";
        } else if (!has_tangential && group.lens_kind != LensKind::kFisheye) {
          entry.reason = FormatString(
              "model %s has no p1 / p2 slots to free; the k3 gate has to open first for the "
              "model to be upgraded to one that does",
              CameraModelIdToName(group.model_id).c_str());
        }
      } else {
        // Inherited freedom bypasses the image floors and gates of f, k1 and k2, and does so term
        // by term: an inherited k1 stays free even when f is not. k3 and pp have to earn their
        // place through their gates.
        const IntrinsicsFreeMask& I = group.inherited_free;
        auto w_it = withheld.find(group_id);
        const IntrinsicsFreeMask W = w_it == withheld.end() ? IntrinsicsFreeMask() : w_it->second;
        const GroupObservability& stats = state.stats;
        const bool focal_stats = FocalStatsPass(group, stats);
        bool f = I.f || (n > static_cast<uint64_t>(std::max(0, options_.focal_min_reg_images)) &&
                         focal_stats);
        const bool k1 = I.k1 || (f && n > static_cast<uint64_t>(std::max(0, options_.k1_min_reg_images)) &&
                                 K1Pass(group, stats));
        const bool k2 = I.k2 || (k1 && n > static_cast<uint64_t>(std::max(0, options_.k2_min_reg_images)) &&
                                 K2Pass(group, stats));
        const bool k3_open = f && k1 && k2 &&
                             n > static_cast<uint64_t>(std::max(0, options_.k3_min_reg_images)) &&
                             K3Pass(stats);
        const bool k3 = k3_open && !W.k3;
        const bool pp_open = n > static_cast<uint64_t>(std::max(0, options_.pp_min_reg_images)) &&
                             stats.D_pp > options_.pp_gate_D_pp;
        const bool pp = pp_open && !W.pp;
        // Uses k3 after withholding. If k3 opens, f is held and k1, k2 and k3 move; if that
        // attempt fails and k3 is withheld, the next attempt frees f again. f may be cleared only
        // after k1, k2 and k3 have been derived from it.
        const bool focal_held = options_.hold_focal_when_freeing_k3 && f && k3;
        bool c = false;
        if (focal_held) {
          f = false;
        } else {
          c = f && !W.c;
        }
        const int32_t rung = std::max(state.rung, k3 ? 3 : (k2 ? 2 : (k1 ? 1 : 0)));
        // A kC2 group keeps its model but can still have terms freed here, unlike in
        // ConfigureBundle, which locks it.
        if (group.lens_kind == LensKind::kPerspective && group.regime != CalibRegime::kC2) {
          if (UpgradeGroupModel(&group, LadderModelOfRung(rung))) {
            group.saved_params.resize(group.params.size(), 0.0);
          }
        }
        // The layout must be read after the upgrade. Taken earlier, it could lack the slot of a
        // term that was just opened, and the mask below would drop it.
        const CameraParamLayout layout(group.model_id);
        // Opened terms survive only where the model has a slot. k4 and p1p2 are left locked, as
        // they have rounds of their own.
        IntrinsicsFreeMask masked;
        masked.f = f && layout.focal >= 0;
        masked.pp = pp && layout.cx >= 0 && layout.cy >= 0;
        masked.k1 = k1 && !layout.radial.empty();
        masked.k2 = k2 && layout.radial.size() > 1;
        masked.k3 = k3 && layout.radial.size() > 2;
        masked.c = c && layout.affine_c >= 0;

        std::vector<std::string> parts;
        if (focal_held) {
          parts.push_back(
              "focal held at its entry value while k3 opens (hold_focal_when_freeing_k3)");
        } else if (!f) {
          parts.push_back(n <= static_cast<uint64_t>(std::max(0, options_.focal_min_reg_images))
                              ? FloorText("focal", n, options_.focal_min_reg_images)
                              : FocalGate(group, stats));
        } else if (!focal_stats) {
          parts.push_back(FormatString("%s, but {%s} inherited from the fusion",
                                       FocalGate(group, stats).c_str(),
                                       FreedParameterShortNames(I).c_str()));
        }
        // Reports the lowest locked rung alone, since higher ones depend on it. If f itself is
        // locked by its gate, the focal reason above already covers k1.
        if (f && !k1) {
          parts.push_back(n <= static_cast<uint64_t>(std::max(0, options_.k1_min_reg_images))
                              ? FloorText("k1", n, options_.k1_min_reg_images)
                              : RadialGateChain(1, group, stats));
        } else if (k1 && !k2) {
          parts.push_back(n <= static_cast<uint64_t>(std::max(0, options_.k2_min_reg_images))
                              ? FloorText("k2", n, options_.k2_min_reg_images)
                              : RadialGateChain(2, group, stats));
        } else if (k2 && !masked.k3) {
          std::string text;
          if (k3_open) {
            text = W.k3 ? "k3 withheld: an earlier attempt of this round failed this camera's "
                          "verdict"
                        : FormatString("model %s has no k3 slot",
                                       CameraModelIdToName(group.model_id).c_str());
          } else if (!f && !focal_held) {
            text = "k3 needs f, k1 and k2 free";
          } else {
            // Here f, k1 and k2 are all free, so either the image floor or the k3 radial gate is
            // what keeps k3 closed.
            text = n <= static_cast<uint64_t>(std::max(0, options_.k3_min_reg_images))
                       ? FloorText("k3", n, options_.k3_min_reg_images)
                       : RadialGate(3, stats);
          }
          if (group.lens_kind == LensKind::kPerspective && group.regime != CalibRegime::kC2) {
            text += " (k3 is what upgrades the model to one that HAS p1 / p2)";
          } else if (layout.radial.size() >= 4) {
            text += " (k4 opens only on top of an accepted k3)";
          }
          parts.push_back(text);
        }
        if (!masked.pp) {
          if (!pp_open) {
            parts.push_back(
                n <= static_cast<uint64_t>(std::max(0, options_.pp_min_reg_images))
                    ? FloorText("pp", n, options_.pp_min_reg_images)
                    : FormatString("pp gate: D_pp %.4f <= %.4f (too little image-plane rotation "
                                   "across the block)",
                                   stats.D_pp, options_.pp_gate_D_pp));
          } else {
            parts.push_back(W.pp ? "pp withheld: an earlier attempt of this round failed this "
                                   "camera's verdict"
                                 : FormatString("model %s has no principal point to free",
                                                CameraModelIdToName(group.model_id).c_str()));
          }
        }
        // c follows f, so with f free and a slot present, withholding is the one remaining cause.
        if (!masked.c && masked.f && layout.affine_c >= 0) {
          parts.push_back("c withheld: an earlier attempt of this round failed this camera's verdict");
        }
        entry.reason = JoinParts(parts);
        // In a core round any freed term counts as the target, whereas the other two kinds count
        // just their own term.
        entry.target_freed =
            masked.f || masked.k1 || masked.k2 || masked.k3 || masked.k4 || masked.pp || masked.c;
        state.rung = std::max(state.rung, rung);
        group.rung = std::max(group.rung, state.rung);
        state.free = masked;
      }
    }
    entry.free = state.free;
    entry.model_id = static_cast<int32_t>(group.model_id);
    entry.rung = state.rung;
    plan.push_back(entry);
  }
  // A camera whose model already matches keeps its parameters.
  WriteGroupCalibrations(groups_, /*also_when_params_differ=*/false, &reconstruction);
  // Priors come last because they need both the final masks and the cameras' upgraded models.
  SetIntrinsicsPriors(reconstruction, config);
  return plan;
}

}  // namespace sfmkit
