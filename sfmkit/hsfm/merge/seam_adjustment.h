// The two adjustments of the merge stage. `ReconcileIntrinsics` writes each
// calibration group's fused calibration into a cluster model's cameras
// (climbing the camera-model ladder where the group went higher) and then
// re-adjusts poses and points with those intrinsics held, so that the
// clusters of one group meet with one calibration. `SeamBundleAdjust` adjusts
// only the frames along the seam of a pair merge and the points they see,
// holding every other frame that sees those points as an anchor, and reverts
// to the state before when the solver fails or the whole model's mean
// reprojection error got worse.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/merge/merge_options.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// For every camera of a fused group (provenance above 2): the camera moves up
// the ladder to the group's model when it sits lower, then takes the group's
// parameters slot by slot (the group's prior where its parameters lack the
// slot), and its prior focal flag follows the group's prior. Cameras of a
// group that was never fused keep their values; one WARNING per such group.
void ApplyFusedCalibrations(const CalibrationGroups& groups, Reconstruction* model);

// ApplyFusedCalibrations, then (unless reconcile_max_num_iterations is 0) a
// bundle adjustment of every registered camera image with all intrinsics
// constant. Does nothing when reconciliation is off or there are no groups.
void ReconcileIntrinsics(const CalibrationGroups& groups, const HsfmMergeOptions& options,
                         const BundleAdjustmentOptions& ba_options, Reconstruction* model);

// The seam adjustment's problem: the seam's posed frames are active, the
// points their camera images see are variable, every other frame observing
// one of them is an anchor with a constant pose; intrinsics constant. The
// gauge is left to the anchors, or three points without any.
struct SeamAdjustmentSetup {
  BundleAdjustmentConfig config;
  size_t num_active_frames = 0;
  size_t num_anchors = 0;
  size_t num_points = 0;
};
SeamAdjustmentSetup MakeSeamAdjustmentSetup(const std::unordered_set<image_t>& seam,
                                            const Reconstruction& model);

// Whether a seam adjustment stands: the solver did not fail and the full-set
// error did not grow (any result stands when there was no error before).
bool KeepSeamAdjustment(bool solver_failed, double error_before, double error_after);

// True when the adjustment was skipped or kept, false when it was reverted.
bool SeamBundleAdjust(const std::unordered_set<image_t>& seam, const HsfmMergeOptions& options,
                      const BundleAdjustmentOptions& ba_options, Reconstruction* model);

}  // namespace sfmkit
