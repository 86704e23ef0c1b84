// The pose-prior bundle adjuster and the prior steps it shares with the
// ground-control adjuster.
#include <glog/logging.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

#include "sfmkit/estimators/alignment.h"
#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include "sfmkit/estimators/reprojection_costs.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// Adjusts a model under Gaussian priors on camera positions. The adjuster's constructor first
// aligns the model to the priors with a robust similarity, then centres it, builds the default
// adjuster in that centred frame and adds the prior residuals to its problem. Solve optimizes
// there and moves the model back to the priors' frame. If the alignment fails, the priors are
// dropped and three fixed points hold the gauge instead. The centring transform and the flag that
// tells whether it is applied tie construction and repeated solves together.
double LargestStandardDeviation(const Eigen::Matrix3d& covariance) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(covariance, Eigen::EigenvaluesOnly);
  // Rounding can push an eigenvalue of a singular covariance slightly below zero. The clamp turns
  // that into a deviation of 0 instead of NaN.
  return std::sqrt(std::max(0.0, eigen.eigenvalues().maxCoeff()));
}

std::optional<double> PriorAlignmentThreshold(
    const std::unordered_map<image_t, PosePrior>& pose_priors) {
  double sum = 0;
  size_t count = 0;
  for (const auto& [image_id, prior] : pose_priors) {
    // Left out of both sum and count: a NaN covariance would otherwise spoil the mean for the
    // remaining priors.
    if (!prior.IsCovarianceValid()) continue;
    sum += LargestStandardDeviation(prior.position_covariance);
    ++count;
  }
  if (count == 0) {
    LOG(WARNING) << "No pose priors with valid covariance found.";
    return std::nullopt;
  }
  // Largest deviations of 2 and 1 give 3 * (2 + 1) / 2 = 4.5, in the units of the prior positions.
  return 3 * sum / static_cast<double>(count);
}

std::optional<Sim3d> AlignToPosePriors(const PosePriorBundleAdjustmentOptions& prior_options,
                                       const std::unordered_map<image_t, PosePrior>& pose_priors,
                                       Reconstruction& reconstruction) {
  RANSACOptions ransac_options;
  // A positive setting wins and makes the covariances irrelevant to the threshold. Zero or a
  // negative value selects the derived one.
  if (prior_options.prior_alignment_ransac_max_error > 0) {
    ransac_options.max_error = prior_options.prior_alignment_ransac_max_error;
  } else {
    const std::optional<double> threshold = PriorAlignmentThreshold(pose_priors);
    if (!threshold) return std::nullopt;
    ransac_options.max_error = *threshold;
  }
  Sim3d metric_from_model;
  if (!AlignReconstructionToPosePriors(reconstruction, pose_priors, ransac_options,
                                       &metric_from_model)) {
    LOG(WARNING) << "Alignment w.r.t. prior positions failed";
    return std::nullopt;
  }
  // Reached after a successful estimate, so each failure path above leaves the model where it was.
  reconstruction.Transform(metric_from_model);
  return metric_from_model;
}

void AddPosePriorToProblem(image_t image_id, const PosePrior& prior,
                           const PosePriorBundleAdjustmentOptions& prior_options,
                           const Sim3d& normalized_from_metric, ceres::LossFunction* loss,
                           Reconstruction& reconstruction, ceres::Problem* problem) {
  if (!prior.IsValid() || !prior.IsCovarianceValid()) {
    LOG(ERROR) << "Could not add prior for image #" << image_id;
    return;
  }
  const Image& image = reconstruction.Image(image_id);
  Frame& frame = *image.FramePtr();
  const Rig& rig = *frame.RigPtr();
  // A prior attaches to a frame through its reference image only.
  if (!rig.IsRefSensor(image.SensorId())) return;
  THROW_CHECK(image.HasPose());
  // Taken by reference because ceres identifies parameter blocks by address; a copy would look
  // like a new block.
  Rigid3d& rig_from_world = frame.RigFromWorld();
  // A frame held constant may have no block here. Adding the residual anyway would make ceres
  // register the pose as a new, variable block.
  if (!problem->HasParameterBlock(rig_from_world.translation.data())) return;

  Eigen::Matrix3d covariance = prior.position_covariance;
  const double num_points3D = static_cast<double>(image.NumPoints3D());
  if (prior_options.prior_position_weight_K > 0 && num_points3D > 0) {
    const double k = prior_options.prior_position_weight_K;
    // Offsets the growing pull of many observations. With K = 3 and 36 points the factor is 9 / 36
    // = 0.25, which halves the standard deviation. The cap at 1 keeps a prior from becoming weaker
    // than its own covariance, and the guard above avoids a division by zero.
    covariance *= std::min(k * k / num_points3D, 1.0);
  }
  const Eigen::Vector3d position = normalized_from_metric * prior.position;
  CovarianceWeightedCostFunctor<AbsolutePosePositionPriorCostFunctor>* functor = nullptr;
  try {
    functor = new CovarianceWeightedCostFunctor<AbsolutePosePositionPriorCostFunctor>(covariance,
                                                                                      position);
  } catch (const std::invalid_argument&) {
    // Finite but not positive definite (a zero matrix): no usable weight.
    LOG(ERROR) << "Could not add prior for image #" << image_id;
    return;
  }
  problem->AddResidualBlock(CreatePosePositionPriorCostFunction(functor), loss,
                            rig_from_world.rotation.coeffs().data(),
                            rig_from_world.translation.data());
}

namespace {

class PosePriorBundleAdjuster : public BundleAdjuster {
 public:
  PosePriorBundleAdjuster(BundleAdjustmentOptions options,
                          PosePriorBundleAdjustmentOptions prior_options,
                          BundleAdjustmentConfig config,
                          std::unordered_map<image_t, PosePrior> pose_priors,
                          Reconstruction& reconstruction)
      : BundleAdjuster(std::move(options), std::move(config)),
        prior_options_(prior_options),
        pose_priors_(std::move(pose_priors)),
        reconstruction_(reconstruction) {
    // With skip_prior_alignment the model is taken to be in the priors' frame already, and no
    // similarity is estimated.
    const bool use_priors =
        prior_options_.skip_prior_alignment ||
        AlignToPosePriors(prior_options_, pose_priors_, reconstruction_).has_value();
    // Has to precede the creation of the default adjuster below, which receives the configuration
    // and sets up the gauge.
    if (!use_priors) config_.gauge = BundleAdjustmentGauge::THREE_POINTS;
    if (use_priors) {
      // The scale is kept fixed so that distances, and with them the priors' covariances, keep
      // their units.
      normalized_from_metric_ = reconstruction_.Normalize(/*fixed_scale=*/true, 10.0, 0.1, 0.9);
      shifted_ = true;
    }
    // Built after the centring, because constant poses are frozen into the residuals as values and
    // must be in the same frame as the variable ones.
    default_adjuster_ = std::make_unique<DefaultBundleAdjuster>(options_, config_, reconstruction_);
    if (!use_priors) return;
    if (prior_options_.use_robust_loss_on_prior_position) {
      // Without the robust option the pointer stays null, which ceres treats as the plain squared
      // loss.
      prior_loss_ = std::make_unique<ceres::CauchyLoss>(prior_options_.prior_position_loss_scale);
    }
    for (const image_t image_id : config_.Images()) {
      const auto it = pose_priors_.find(image_id);
      if (it == pose_priors_.end()) continue;
      AddPosePriorToProblem(image_id, it->second, prior_options_, normalized_from_metric_,
                            prior_loss_.get(), reconstruction_, default_adjuster_->Problem().get());
    }
  }

  ~PosePriorBundleAdjuster() override {
    // The problem holds a raw pointer to the prior loss, so it goes first. Default destruction
    // runs in reverse order of declaration and would free the loss before it.
    default_adjuster_.reset();
    prior_loss_.reset();
  }

  // Solves in the centred frame and returns the model to the priors' frame.
  // A later call centres the model again first, so every call ends with the
  // model in the priors' frame.
  ceres::Solver::Summary Solve() override {
    ceres::Solver::Summary summary;
    std::shared_ptr<ceres::Problem>& problem = default_adjuster_->Problem();
    // Nothing to optimize, but the constructor may have centred the model, so it still has to be
    // moved back.
    if (problem->NumResiduals() == 0) {
      Unshift();
      return summary;
    }
    if (!shifted_) {
      reconstruction_.Transform(normalized_from_metric_);
      shifted_ = true;
    }
    summary = SolveBundleAdjustment(options_, config_, default_adjuster_->block_lm_hints(),
                                    problem.get());
    Unshift();
    if (options_.print_summary) {
      PrintSolverSummary(summary, "Pose Prior Bundle adjustment report");
    }
    return summary;
  }

  std::shared_ptr<ceres::Problem>& Problem() override { return default_adjuster_->Problem(); }

 private:
  void Unshift() {
    // Makes the call harmless when the model is not centred; applying the inverse twice would
    // displace it.
    if (!shifted_) return;
    reconstruction_.Transform(Inverse(normalized_from_metric_));
    shifted_ = false;
  }

  PosePriorBundleAdjustmentOptions prior_options_;
  std::unordered_map<image_t, PosePrior> pose_priors_;
  Reconstruction& reconstruction_;
  std::unique_ptr<DefaultBundleAdjuster> default_adjuster_;
  std::unique_ptr<ceres::LossFunction> prior_loss_;
  // Keeps its default value when the priors are dropped, so the transforms around a solve then
  // leave the model in place.
  Sim3d normalized_from_metric_;
  // The model is in the centred frame of normalized_from_metric_.
  bool shifted_ = false;
};

}  // namespace

// Construction does the alignment and centring, so the model has already moved when this returns.
// With priors in use it stays in the centred frame until the first Solve.
std::unique_ptr<BundleAdjuster> CreatePosePriorBundleAdjuster(
    BundleAdjustmentOptions options, PosePriorBundleAdjustmentOptions prior_options,
    BundleAdjustmentConfig config, std::unordered_map<image_t, PosePrior> pose_priors,
    Reconstruction& reconstruction) {
  return std::make_unique<PosePriorBundleAdjuster>(
      std::move(options), prior_options, std::move(config), std::move(pose_priors), reconstruction);
}

}  // namespace sfmkit
