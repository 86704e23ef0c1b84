// The last refinement of the merged model before it is written, and the
// small passes it shares with its guarded rounds.
//
// FinalizeRoot runs the core guarded round, then the tangential (p1/p2) and
// k4 rounds where some camera qualifies, completes, merges and filters the
// tracks with a retriangulation, alternates reduced global adjustments
// (intrinsics constant) with track maintenance until the error stops
// improving, settles every 3D point with a points-only adjustment and logs
// what happened. The guarded rounds are reverted when rejected; the
// retriangulation rounds and the points-only passes never are.
//
// The passes:
//   - BuildRootBundleConfig: every camera image of every registered frame.
//   - RootPointsOnlyPass: an adjustment of the 3D points alone, with every
//     frame pose, rig sensor pose and camera constant.
//   - CompleteMergeFilter: complete and merge tracks (optionally
//     retriangulate), then filter points by reprojection error and
//     triangulation angle, with a fresh observation manager and triangulator.
//   - CheckRootObservationInvariant: with check_observation_invariant set,
//     throws std::invalid_argument when some observation refers to an image
//     that is missing or unposed.
// None keeps state between calls. One thread, on a model no other thread
// touches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/schedule.h"
#include "sfmkit/hsfm/cluster/triangulator_options.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/hsfm/root/guarded_round.h"
#include "sfmkit/scene/correspondence_graph.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

struct RootReport {
  RootRoundResult core;
  // The p1/p2 round; `ran` false when it did not run.
  RootRoundResult tangential;
  RootRoundResult k4;
  // Observation counts of the reduced adjustment of the last guarded round
  // that reduced anything (k4, else tangential, else core).
  uint64_t reduced_kept = 0;
  uint64_t reduced_total = 0;
  // Observations added by every track completion, merge and
  // retriangulation of the track-maintenance steps.
  uint64_t retriangulated = 0;
  // Observations removed by their filters.
  uint64_t filtered = 0;
  // Mean reprojection error (pixels) on entry and on exit.
  double mean_error_before = 0;
  double mean_error_after = 0;
  // Some points-only pass ran.
  bool points_only_ran = false;
};

// What every track-maintenance step of one finalisation shares. Nothing is
// owned; only the report's `retriangulated` and `filtered` are touched.
struct RootRetriangulationContext {
  Reconstruction* reconstruction = nullptr;
  const std::shared_ptr<const CorrespondenceGraph>* correspondence_graph = nullptr;
  const HsfmOptions* options = nullptr;
  RootReport* report = nullptr;
  // The options' triangulation set with ignore_two_view_tracks off.
  const TriangulatorOptions* triangulator_options = nullptr;
};

// Every camera data id of every registered frame, in registration order;
// nothing constant, gauge unspecified.
BundleAdjustmentConfig BuildRootBundleConfig(const Reconstruction& reconstruction);

// Adjusts only the 3D points and logs "dorvik root: points-only pass <label>:
// ..."; false without doing anything when root.final_dense_points_only is off
// or fewer than two frames are registered.
bool RootPointsOnlyPass(const HsfmOptions& options, const std::string& label,
                        Reconstruction* reconstruction);

// One track-maintenance step; adds to the report's counters. Throws
// std::invalid_argument for a null member of the context.
void CompleteMergeFilter(const RootRetriangulationContext& context, const std::string& label,
                         bool retriangulate);

// Does nothing unless check_observation_invariant is set; then throws
// std::invalid_argument (logged at ERROR) when the manager counts an orphan
// observation.
void CheckRootObservationInvariant(const HsfmOptions& options,
                                   const ObservationManager& obs_manager,
                                   const std::string& label);

// Whether the reduced retriangulation rounds go on after a round whose
// solver went from e0 to e1 px: e1 >= 1.2, or an improvement of at least 5 %.
bool ContinueRetriangulationRounds(double e0, double e1);

// "dorvik root: [<label>] accepted|REJECTED after ..." for one round.
std::string FormatRootRoundLine(const std::string& label, const RootRoundResult& result);
// Logs that line at INFO.
void LogRootRound(const std::string& label, const RootRoundResult& result);

// The whole finalisation (see the header comment); the report replaces
// *report. With the root refinement off or fewer than two registered frames
// the model is returned unchanged and nothing is logged. A broken
// observation invariant throws std::invalid_argument.
void FinalizeRoot(RootReport* report, const HsfmOptions& options,
                  const std::shared_ptr<const CorrespondenceGraph>& correspondence_graph,
                  const PosePriors& priors, const std::unordered_set<image_t>& seam_image_ids,
                  CalibSchedule* schedule, Reconstruction* reconstruction);

}  // namespace sfmkit
