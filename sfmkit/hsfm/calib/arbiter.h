// The calibration arbiter: every cluster (and calibration pilot) that
// reconstructs images of a calibration group proposes its own intrinsics for
// the group. The arbiter collects the proposals, rejects those that disagree
// with a robust consensus by more than their stated uncertainty (squared
// Mahalanobis distance against a chi-square quantile), fuses the survivors by
// adding their information matrices and writes the fused calibration into
// the group, climbing the camera-model ladder when the survivors estimated
// more than the group's model holds. Without survivors a group keeps its
// prior calibration or, when its calibration is not fixed, every cluster is
// put onto the best single cluster's calibration so they stay mergeable.
//
// One mutex guards the arbiter; fusion holds it for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/hsfm/calib/observability.h"

namespace sfmkit {

struct IntrinsicsProposal {
  uint32_t group_id = 0;
  // Calibration pilots use -2, -3, ...
  int32_t cluster_id = -1;
  CameraModelId model_id = CameraModelId::kInvalid;
  // Ladder rung the cluster's schedule holds for the group (0..3).
  int32_t rung = 0;
  IntrinsicsFreeMask free_mask;
  std::vector<double> params;
  // Covariance of the freed intrinsics; empty when none was valid.
  Eigen::MatrixXd covariance;
  std::vector<int64_t> covariance_indices;
  uint64_t num_observations = 0;
  GroupObservability observability;
};

struct ProposalVerdict {
  int32_t cluster_id = -1;
  bool survived = false;
  // Squared Mahalanobis distance, -1 when none was computed.
  double distance = -1;
  double threshold = 0;
  uint64_t dof = 0;
  // Empty for a computed finite distance.
  std::string reason;
};

struct FusionReport {
  uint32_t group_id = 0;
  uint64_t num_proposals = 0;
  uint64_t num_survivors = 0;
  std::vector<ProposalVerdict> verdicts;
  int32_t rung = 0;
  double focal_spread_all = 0;
  double focal_spread_survivors = 0;
  double focal = 0;
  std::string note;
};

class CalibArbiter {
 public:
  // Replaces the groups; clears proposals, reports and the final flag.
  void SetGroups(CalibrationGroups groups);
  void AddProposal(IntrinsicsProposal proposal);
  // Fuses the proposals of every group (ascending id) and consumes them;
  // nothing once the final calibrations are written back.
  void FuseAll(const CalibGateOptions& options);

  // A copy of the groups, taken under the lock.
  CalibrationGroups Groups() const;
  // Runs `edit` on the groups under the lock. Stages that change group
  // fields between their parallel sections go through here, so that a
  // snapshot taken on another thread never sees half an edit.
  void EditGroups(const std::function<void(CalibrationGroups&)>& edit);
  // Writes the final calibrations back; later fusion does nothing.
  void Finalize(CalibrationGroups groups);
  std::vector<FusionReport> Reports() const;
  size_t NumPendingProposals(uint32_t group_id) const;

  static FusionReport FuseGroup(CalibrationGroup* group,
                                const std::vector<IntrinsicsProposal>& proposals,
                                const CalibGateOptions& options);

 private:
  mutable std::mutex mutex_;
  CalibrationGroups groups_;
  std::unordered_map<uint32_t, std::vector<IntrinsicsProposal>> proposals_;
  std::vector<FusionReport> reports_;
  bool finalized_ = false;
};

// The group's calibration taken from the best single proposal of the highest
// rung (closest to the focal prior; ties to larger D_rot, more observations,
// smaller cluster id as unsigned). False for sphere or C2 groups, or when
// nothing was copied.
bool ReconcileOntoBestCluster(const std::vector<IntrinsicsProposal>& proposals,
                              CalibrationGroup* group, int32_t* cluster_id, double* sigmas);

// Wilson-Hilferty approximation of the chi-square quantile with the
// Beasley-Springer-Moro normal quantile; 0 for k = 0.
double ChiSquareQuantile(uint64_t k, double p);

}  // namespace sfmkit
