// Guarded rounds of the root refinement: the merged model estimates more
// intrinsics than the clusters did, and keeps the result only when no camera
// got worse by its own measure.
//
// A round plans its free parameters per calibration group through the
// schedule, runs one global bundle adjustment on a thinned copy of the
// observations, puts every observation back, settles the points that were
// left out, and then judges every group's camera against its own trimmed
// reprojection error from before the round. The whole attempt is accepted,
// or retried with the offending parameters withheld (principal point, k3, c)
// or the offending groups held constant, or the round is rejected: then the
// model, the schedule's groups and their states are put back exactly as they
// were before the round. Nothing is thrown for a failed solve; it counts as a
// degradation of unknown origin.
//
// Kinds: the core round frees whatever passes its gate now; the tangential
// round adds p1/p2 and the k4 round adds k4 on top of what the core round
// accepted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/hsfm/calib/schedule.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/hsfm/root/reduced_ba.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// The verdict on one group's camera after an attempt.
struct CameraVerdict {
  int32_t group_id = -1;
  int32_t camera_id = -1;
  // Long names of the group's planned free set.
  std::vector<std::string> freed;
  bool target_freed = false;
  // The camera's trimmed mean error (pixels) before the round and after the
  // attempt; 0 without counted observations.
  double error_before = 0;
  double error_after = 0;
  uint64_t num_observations = 0;
  // "accepted", "excluded", "locked" or "rejected".
  std::string verdict;
  // Empty for a clean verdict.
  std::string reason;
  int32_t attempt = 0;
  // Long names of the group's withheld parameters.
  std::vector<std::string> withheld;
  // "; "-joined "attempt N: why -> withheld {names}" entries.
  std::string history;
};

struct RootRoundResult {
  // False when the first attempt had nothing to do.
  bool ran = false;
  // The last attempt was accepted.
  bool accepted = false;
  // Trimmed mean reprojection error of all observations at the start of the
  // round, and after the accepted attempt (else equal to error_before).
  double error_before = 0;
  double error_after = 0;
  // Why the round was rejected; empty when accepted.
  std::string reason;
  int32_t attempts = 0;
  // One per judged group, ascending group id.
  std::vector<CameraVerdict> verdicts;
  // The last attempt's plan freed the round's target for some group.
  bool target_freed = false;
  // Long names of every parameter the last attempt's plan freed, sorted,
  // without duplicates.
  std::vector<std::string> freed_names;
  // "group %d: %s" for every plan entry with a reason, and notes of a round
  // that did not run.
  std::vector<std::string> notes;
  // Observations kept by the last attempt's reduced adjustment, of the total.
  uint64_t reduced_kept = 0;
  uint64_t reduced_total = 0;
};

// The result of one planned and adjusted attempt.
struct RoundAttempt {
  bool skipped = false;
  std::string skip_reason;
  // The solver terminated with failure.
  bool ba_failed = false;
  std::vector<RoundPlanEntry> plan;
  uint64_t reduced_kept = 0;
  uint64_t reduced_total = 0;
  // After the attempt, over all observations and per camera.
  ReprojectionErrorStats full_stats;
  std::unordered_map<camera_t, ReprojectionErrorStats> camera_stats;
  // Group id -> why its principal point failed the covariance gate.
  std::map<uint32_t, std::string> pp_failures;
};

// before > 0 and after > (1 + tolerance) * before.
bool HasDegraded(double before, double after, double tolerance);

// Appends the long name of every set flag, in the order "focal",
// "principal_point", "k1", "k2", "k3", "k4", "tangential", "affine_c".
void FreedParameterLongNames(const IntrinsicsFreeMask& mask, std::vector<std::string>* names);

// The principal-point covariance gate after a core-round adjustment: for
// every plan entry whose principal point is free (and whose group, camera
// and principal-point slots exist), the posterior sigmas of cx and cy must
// stay below the allowed sigma times tier2_sigma_ratio and their correlation
// condition within tier2_max_condition. Returns the failure text per group.
std::map<uint32_t, std::string> Tier2FisherGatePrincipalPoint(
    const HsfmOptions& options, const std::vector<RoundPlanEntry>& plan,
    const CalibrationGroups& groups, BundleAdjuster& bundle_adjuster,
    const Reconstruction& reconstruction);

// One attempt: thin the model, plan the round with the held groups and the
// withheld flags, adjust (with the pose priors when there are any), gate the
// principal point (core round), put the observations back, settle the
// points and measure. The attempt's result replaces *attempt.
void RunRoundAttempt(RoundAttempt* attempt, const HsfmOptions& options, const PosePriors& priors,
                     const std::unordered_set<image_t>& seam_image_ids, RoundKind kind,
                     const std::unordered_set<uint32_t>& held,
                     const std::unordered_map<uint32_t, IntrinsicsFreeMask>& withheld,
                     CalibSchedule* schedule, Reconstruction* reconstruction);

// One guarded round (see the header comment); the result replaces *result.
// On return the reconstruction and the schedule hold the accepted state or
// the state from before the round.
void GuardedRound(RootRoundResult* result, const HsfmOptions& options, const PosePriors& priors,
                  const std::unordered_set<image_t>& seam_image_ids, RoundKind kind,
                  CalibSchedule* schedule, Reconstruction* reconstruction);

}  // namespace sfmkit
