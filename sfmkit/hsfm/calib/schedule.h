// The calibration schedule: which intrinsics of each calibration group a
// bundle adjustment may estimate. Intrinsics start locked; a level (focal
// length, then k1, then k2) unlocks only after its observability gate has
// passed in a number of consecutive global adjustments, one level per
// adjustment. The first focal unlock is confirmed after the adjustment by the
// posterior covariance of the focal length (the Tier-2 gate), which can
// re-lock the group at its pre-unlock calibration until it has grown. A
// group whose freed coefficients need a richer model climbs the ladder.
//
// One schedule per cluster reconstruction, used on that cluster's thread
// only; it edits a private copy of the groups.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ceres/ceres.h>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/arbiter.h"
#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/calib/observability.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// How the cluster mapper's bundle adjustments ask which intrinsics to free.
class GlobalBundleIntrinsicsPolicy {
 public:
  virtual ~GlobalBundleIntrinsicsPolicy() = default;
  // Before a global adjustment: updates the unlocks, writes the groups'
  // calibrations into the cameras and installs the intrinsics priors.
  virtual void ConfigureBundle(Reconstruction& reconstruction, BundleAdjustmentConfig& config) = 0;
  // After that adjustment.
  virtual void OnBundleFinished(Reconstruction& reconstruction, BundleAdjuster& bundle_adjuster,
                                const ceres::Solver::Summary& summary) = 0;
  // Local adjustments hold every camera's intrinsics constant.
  virtual void AddImageCameras(const Reconstruction& reconstruction,
                               BundleAdjustmentConfig& config) = 0;
  virtual bool HasFreeIntrinsics() const = 0;
};

struct GroupScheduleState {
  int32_t rung = 0;
  IntrinsicsFreeMask free;
  int32_t focal_streak = 0;
  int32_t k1_streak = 0;
  int32_t k2_streak = 0;
  bool tier2_pending = false;
  bool tier2_passed = false;
  bool tier2_failed = false;
  uint64_t retry_at_registered = 0;
  GroupObservability stats = [] {
    GroupObservability stats;
    stats.radial_gap = 1.0;
    return stats;
  }();
  uint64_t registered_at_unlock = 0;
  IntrinsicsFreeMask accepted;
  bool pp_accepted = false;
  bool k3_accepted = false;
};

// Root refinement rounds.
enum class RoundKind : int { kCore = 0, kTangential = 1, kK4 = 2 };

// What one attempt of a root round may estimate for one group, and why the
// rest stays locked ("; "-joined parts).
struct RoundPlanEntry {
  int32_t group_id = -1;
  bool in_root = false;
  bool held = false;
  bool target_freed = false;
  GroupObservability stats = [] {
    GroupObservability stats;
    stats.radial_gap = 1.0;
    return stats;
  }();
  IntrinsicsFreeMask free;
  int32_t model_id = -1;
  int32_t rung = 0;
  std::string reason;
};

// "f,pp,k1,..." in that order, or "none".
std::string FreedParameterShortNames(const IntrinsicsFreeMask& mask);

class CalibSchedule : public GlobalBundleIntrinsicsPolicy {
 public:
  CalibSchedule(const CalibGateOptions& options, CalibrationGroups groups);

  void ConfigureBundle(Reconstruction& reconstruction, BundleAdjustmentConfig& config) override;
  void OnBundleFinished(Reconstruction& reconstruction, BundleAdjuster& bundle_adjuster,
                        const ceres::Solver::Summary& summary) override;
  void AddImageCameras(const Reconstruction& reconstruction,
                       BundleAdjustmentConfig& config) override;
  bool HasFreeIntrinsics() const override;

  // One proposal per group with registered images whose camera is in the
  // reconstruction, ascending group id; covariances from the adjuster when
  // given.
  void CollectClusterProposals(std::vector<IntrinsicsProposal>* proposals,
                               const Reconstruction& reconstruction, int32_t cluster_id,
                               BundleAdjuster* bundle_adjuster) const;

  // Plans one attempt of a root round for every group: frees what passes
  // its gate now (core round) or the round's target on top of the accepted
  // set, upgrades models, writes them into the cameras and installs the
  // priors. Held groups stay constant; withheld flags (pp, k3, c) stay locked.
  std::vector<RoundPlanEntry> PlanRound(
      Reconstruction& reconstruction, BundleAdjustmentConfig& config, RoundKind kind,
      const std::unordered_set<uint32_t>& held,
      const std::unordered_map<uint32_t, IntrinsicsFreeMask>& withheld);

  // Gates; an empty text passes.
  double RequiredAltitudeRange(const CalibrationGroup& group) const;
  bool FocalStatsPass(const CalibrationGroup& group, const GroupObservability& stats) const;
  std::string FocalGate(const CalibrationGroup& group, const GroupObservability& stats) const;
  std::string RadialGate(int k, const GroupObservability& stats) const;
  std::string RadialGateChain(int k, const CalibrationGroup& group,
                              const GroupObservability& stats) const;
  bool K1Pass(const CalibrationGroup& group, const GroupObservability& stats) const;
  bool K2Pass(const CalibrationGroup& group, const GroupObservability& stats) const;
  bool K3Pass(const GroupObservability& stats) const;

  // The priors and constant sets of every camera of the configuration's
  // images, from its group's free set.
  void SetIntrinsicsPriors(const Reconstruction& reconstruction,
                           BundleAdjustmentConfig& config) const;

  const CalibrationGroups& Groups() const { return groups_; }
  CalibrationGroups& Groups() { return groups_; }
  const std::unordered_map<uint32_t, GroupScheduleState>& States() const { return states_; }
  std::unordered_map<uint32_t, GroupScheduleState>& States() { return states_; }
  const CalibGateOptions& Options() const { return options_; }

 private:
  CalibGateOptions options_;
  CalibrationGroups groups_;
  std::unordered_map<uint32_t, GroupScheduleState> states_;
};

}  // namespace sfmkit
