// The bundle-adjustment module's own pieces: the default adjuster that the
// pose-prior and ground-control adjusters wrap, the intrinsics-prior
// residuals and the alignment to pose priors they share. Not for callers
// outside sfmkit/estimators (tests reach them here).
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment.h"

namespace sfmkit {

class DefaultBundleAdjuster : public BundleAdjuster {
 public:
  // Builds the whole problem; throws on any failure (see the factory).
  DefaultBundleAdjuster(BundleAdjustmentOptions options, BundleAdjustmentConfig config,
                        Reconstruction& reconstruction);
  ~DefaultBundleAdjuster() override;

  // An empty problem returns an untouched summary and logs nothing.
  ceres::Solver::Summary Solve() override;
  std::shared_ptr<ceres::Problem>& Problem() override { return problem_; }

  BlockLmHints& block_lm_hints() { return block_lm_hints_; }
  // The adjuster's configuration copy, with the cameras it made constant.
  const BundleAdjustmentConfig& Config() const { return config_; }
  // The configured images and cameras that received residuals.
  const std::set<image_t>& ImageIds() const { return image_ids_; }
  const std::set<camera_t>& CameraIds() const { return camera_ids_; }

 private:
  void AddImageResiduals(const Image& image);
  void AddRigImageResiduals(const Image& image);
  void AddPointResiduals(point3D_t point3D_id);
  // Bookkeeping of one observation; returns its point.
  struct Point3D& CountObservation(point3D_t point3D_id);
  void ParameterizeCameraBlocks();
  void ParameterizePoseBlocks();
  void HoldPartialPoints();
  bool TryAddGaugePoint(const Eigen::Vector3d& position);
  void FixThreePointGauge();
  // The configured images with residuals and trivial frames, ascending.
  std::vector<const Image*> GaugeCandidates() const;
  void FixTwoCameraGauge();
  void FixTwoCameraXGauge();
  // The frame of image 1 held, and component `k` of image 2's translation.
  void HoldGaugeFrames(const Image& image1, const Image& image2, int k);

  Reconstruction& reconstruction_;
  std::shared_ptr<ceres::Problem> problem_;
  std::unique_ptr<ceres::LossFunction> loss_function_;
  std::set<camera_t> camera_ids_;
  std::set<image_t> image_ids_;
  std::unordered_map<point3D_t, uint64_t, FnvIdHash> point3D_num_observations_;
  BlockLmHints block_lm_hints_;
  // Columns: the gauge points taken so far.
  Eigen::Matrix3d gauge_points_ = Eigen::Matrix3d::Zero();
  int num_gauge_points_ = 0;
};

// Residual blocks of the configuration's intrinsics priors on the cameras of
// `camera_ids` whose parameter block is not constant, in ascending id order.
// Checks every setting (failures log "Check failed: ..." and throw
// std::invalid_argument; blocks added before stay) and every index against
// the camera's parameter count.
void AddCameraIntrinsicsPriors(const BundleAdjustmentConfig& config,
                               const std::set<camera_t>& camera_ids, Reconstruction& reconstruction,
                               ceres::Problem* problem);

// Throws std::invalid_argument naming the camera and the index when `idx` is
// outside 0..num_params-1.
void CheckCameraParamIndex(camera_t camera_id, int64_t idx, size_t num_params);

// Gaussian priors on single parameters: (x[idx] - mean) / sigma each.
class CameraParamsPriorCostFunctor {
 public:
  CameraParamsPriorCostFunctor(std::vector<int32_t> idxs, std::vector<double> means,
                               std::vector<double> inv_sigmas)
      : idxs_(std::move(idxs)), means_(std::move(means)), inv_sigmas_(std::move(inv_sigmas)) {}

  template <typename T>
  bool operator()(T const* const* parameters, T* residuals) const {
    for (size_t i = 0; i < idxs_.size(); ++i) {
      residuals[i] = (parameters[0][idxs_[i]] - means_[i]) * inv_sigmas_[i];
    }
    return true;
  }

 private:
  std::vector<int32_t> idxs_;
  std::vector<double> means_;
  std::vector<double> inv_sigmas_;
};

// (ln x[focal_idx] - ln f0) / sigma_log.
class LogFocalPriorCostFunctor {
 public:
  LogFocalPriorCostFunctor(int32_t focal_idx, double log_f0, double inv_sigma_log)
      : focal_idx_(focal_idx), log_f0_(log_f0), inv_sigma_log_(inv_sigma_log) {}

  template <typename T>
  bool operator()(T const* const* parameters, T* residuals) const {
    using std::log;
    residuals[0] = (log(parameters[0][focal_idx_]) - log_f0_) * inv_sigma_log_;
    return true;
  }

 private:
  int32_t focal_idx_;
  double log_f0_;
  double inv_sigma_log_;
};

// w(i) * (sum_j c(i, j) x[radial_idxs(j)] - t(i)), one residual per row.
class RadialDisplacementPriorCostFunctor {
 public:
  RadialDisplacementPriorCostFunctor(std::vector<int32_t> radial_idxs,
                                     std::vector<std::vector<double>> coefficients,
                                     std::vector<double> weights, std::vector<double> targets)
      : radial_idxs_(std::move(radial_idxs)),
        coefficients_(std::move(coefficients)),
        weights_(std::move(weights)),
        targets_(std::move(targets)) {}

  template <typename T>
  bool operator()(T const* const* parameters, T* residuals) const {
    for (size_t i = 0; i < coefficients_.size(); ++i) {
      T sum(0);
      for (size_t j = 0; j < radial_idxs_.size(); ++j) {
        sum += coefficients_[i][j] * parameters[0][radial_idxs_[j]];
      }
      residuals[i] = weights_[i] * (sum - targets_[i]);
    }
    return true;
  }

 private:
  std::vector<int32_t> radial_idxs_;
  std::vector<std::vector<double>> coefficients_;
  std::vector<double> weights_;
  std::vector<double> targets_;
};

// weight * (margin - a) while positive, else 0, a = 1 + sum_j h(j) x[idx(j)].
class MonotonicityHingeCostFunctor {
 public:
  MonotonicityHingeCostFunctor(std::vector<int32_t> radial_idxs, std::vector<double> coefficients,
                               double margin, double weight)
      : radial_idxs_(std::move(radial_idxs)),
        coefficients_(std::move(coefficients)),
        margin_(margin),
        weight_(weight) {}

  template <typename T>
  bool operator()(T const* const* parameters, T* residuals) const {
    T slope(1);
    for (size_t j = 0; j < radial_idxs_.size(); ++j) {
      slope += coefficients_[j] * parameters[0][radial_idxs_[j]];
    }
    const T deficit = margin_ - slope;
    residuals[0] = deficit > 0.0 ? weight_ * deficit : T(0);
    return true;
  }

 private:
  std::vector<int32_t> radial_idxs_;
  std::vector<double> coefficients_;
  double margin_;
  double weight_;
};

// Moves the model onto its pose priors with a robust similarity (threshold
// prior_alignment_ransac_max_error, or 3 x the mean largest standard
// deviation of the priors with a finite covariance). On success applies and
// returns it; on failure warns and leaves the model, returning nullopt.
std::optional<Sim3d> AlignToPosePriors(const PosePriorBundleAdjustmentOptions& prior_options,
                                       const std::unordered_map<image_t, PosePrior>& pose_priors,
                                       Reconstruction& reconstruction);

// sqrt(max(0, largest eigenvalue)) of a symmetric 3x3 covariance.
double LargestStandardDeviation(const Eigen::Matrix3d& covariance);

// The alignment threshold derived from the covariances, or nullopt (with the
// warning "No pose priors with valid covariance found.") when none is finite.
std::optional<double> PriorAlignmentThreshold(
    const std::unordered_map<image_t, PosePrior>& pose_priors);

// Adds the covariance-weighted position prior of one image to the wrapped
// problem (see the pose-prior adjuster): frames whose reference image it is
// and whose translation is a parameter block only. `normalized_from_metric`
// maps the prior into the model's current frame.
void AddPosePriorToProblem(image_t image_id, const PosePrior& prior,
                           const PosePriorBundleAdjustmentOptions& prior_options,
                           const Sim3d& normalized_from_metric, ceres::LossFunction* loss,
                           Reconstruction& reconstruction, ceres::Problem* problem);

// The ground-control adjuster with pose priors (the factory passes none).
class GeoBundleAdjuster : public BundleAdjuster {
 public:
  GeoBundleAdjuster(BundleAdjustmentOptions options, PosePriorBundleAdjustmentOptions prior_options,
                    GcpBundleAdjustmentOptions gcp_options, BundleAdjustmentConfig config,
                    std::unordered_map<image_t, PosePrior> pose_priors, std::vector<Gcp> gcps,
                    Reconstruction& reconstruction, std::vector<GcpDiagnostics>* diagnostics);
  ~GeoBundleAdjuster() override;

  // The model stays in the frame the alignments gave it.
  ceres::Solver::Summary Solve() override;
  std::shared_ptr<ceres::Problem>& Problem() override { return default_adjuster_->Problem(); }

  // The kept GCPs' points, the blocks of the problem (soft ones adjusted).
  const std::vector<Eigen::Vector3d>& GcpPoints() const { return gcp_points_; }

 private:
  // Reprojection residuals of the GCP's picks in trivial frames, then its
  // anchor; false when no residual was added.
  bool AddGcpToProblem(const Gcp& gcp, bool hard, Eigen::Vector3d* point);

  PosePriorBundleAdjustmentOptions prior_options_;
  GcpBundleAdjustmentOptions gcp_options_;
  std::unordered_map<image_t, PosePrior> pose_priors_;
  Reconstruction& reconstruction_;
  std::vector<Gcp> kept_gcps_;
  std::vector<bool> hard_;
  size_t num_hard_ = 0;
  // Sized once: its elements are parameter blocks.
  std::vector<Eigen::Vector3d> gcp_points_;
  std::unique_ptr<DefaultBundleAdjuster> default_adjuster_;
  std::unique_ptr<ceres::LossFunction> prior_loss_;
  std::unique_ptr<ceres::LossFunction> gcp_loss_;
};

}  // namespace sfmkit
