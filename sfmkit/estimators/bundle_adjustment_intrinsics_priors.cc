// Residual blocks of the camera intrinsics priors.
#include <cmath>

#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Turns a camera's prior settings into ceres residual blocks on that camera's parameter vector.
// The entry point at the end walks the given cameras and calls one helper per kind of prior. Each
// helper checks its settings, reduces them to precomputed coefficients and weights, and passes a
// functor to AddPriorBlock, which attaches it without a loss function. The cameras' parameter
// blocks must already be in the problem, with their constancy decided, because constant cameras
// are skipped.
constexpr int kDerivativeStride = 4;

template <typename Functor>
void AddPriorBlock(Functor* functor, int num_residuals, Camera& camera, ceres::Problem* problem) {
  // The cost function takes ownership of the functor. Derivatives are computed four parameters per
  // pass, so a camera with 4 parameters needs one pass and one with 5 to 8 needs two.
  auto* cost_function = new ceres::DynamicAutoDiffCostFunction<Functor, kDerivativeStride>(functor);
  // The whole parameter vector is one block, even for a prior on a single entry, and its size must
  // equal the one the problem already holds for this address.
  cost_function->AddParameterBlock(static_cast<int>(camera.params.size()));
  cost_function->SetNumResiduals(num_residuals);
  problem->AddResidualBlock(cost_function, nullptr, camera.params.data());
}

// Exponent j (from 0) of a radial term: given, or 2 (j + 1).
double RadialExponent(const std::vector<double>& exponents, size_t j) {
  return exponents.empty() ? 2.0 * static_cast<double>(j + 1) : exponents[j];
}

void AddParamPriors(camera_t camera_id, const std::vector<CameraParamPrior>& priors, Camera& camera,
                    ceres::Problem* problem) {
  std::vector<int32_t> idxs;
  std::vector<double> means;
  std::vector<double> inv_sigmas;
  for (const CameraParamPrior& prior : priors) {
    // Rejects NaN as well as zero and negative values, since a comparison with NaN is false. The
    // inverse taken below therefore stays meaningful.
    THROW_CHECK_GT(prior.sigma, 0.0);
    // The functor reads the parameter vector at this index without a check of its own, so a bad
    // index has to stop here.
    CheckCameraParamIndex(camera_id, prior.idx, camera.params.size());
    idxs.push_back(prior.idx);
    means.push_back(prior.mean);
    inv_sigmas.push_back(1.0 / prior.sigma);
  }
  AddPriorBlock(
      new CameraParamsPriorCostFunctor(std::move(idxs), std::move(means), std::move(inv_sigmas)),
      static_cast<int>(priors.size()), camera, problem);
}

void AddLogFocalPrior(camera_t camera_id, const LogFocalPrior& lf, Camera& camera,
                      ceres::Problem* problem) {
  THROW_CHECK_GT(lf.f0, 0.0);
  THROW_CHECK_GT(lf.sigma_log, 0.0);
  CheckCameraParamIndex(camera_id, lf.focal_idx, camera.params.size());
  // The residual measures relative error: with sigma_log 0.01, a focal length 1% above f0 gives
  // ln(1.01) / 0.01, about 1.
  AddPriorBlock(new LogFocalPriorCostFunctor(lf.focal_idx, std::log(lf.f0), 1.0 / lf.sigma_log), 1,
                camera, problem);
}

void AddRadialDisplacementPrior(camera_t camera_id, const RadialDisplacementPrior& rd,
                                Camera& camera, ceres::Problem* problem) {
  THROW_CHECK_EQ(rd.radii.size(), rd.sigmas.size());
  THROW_CHECK(rd.target_deltas.empty() || rd.target_deltas.size() == rd.radii.size());
  THROW_CHECK(rd.scales.empty() || rd.scales.size() == rd.radii.size());
  THROW_CHECK(rd.exponents.empty() || rd.exponents.size() == rd.radial_idxs.size());
  // Comes after the size checks, so lists of unequal length throw even when there is no index to
  // constrain. Past this point the block has at least one row and one coefficient.
  if (rd.radial_idxs.empty() || rd.radii.empty()) return;
  for (const int32_t idx : rd.radial_idxs) {
    CheckCameraParamIndex(camera_id, idx, camera.params.size());
  }
  std::vector<std::vector<double>> coefficients;
  std::vector<double> weights;
  std::vector<double> targets;
  for (size_t j = 0; j < rd.radii.size(); ++j) {
    THROW_CHECK_GT(rd.sigmas[j], 0.0);
    const double scale = rd.scales.empty() ? 1.0 : rd.scales[j];
    THROW_CHECK_GT(scale, 0.0);
    std::vector<double> row;
    for (size_t k = 0; k < rd.radial_idxs.size(); ++k) {
      // With the default exponents, radius 0.5 and three indices give the row 0.25, 0.0625,
      // 0.015625.
      row.push_back(std::pow(rd.radii[j], RadialExponent(rd.exponents, k)));
    }
    coefficients.push_back(std::move(row));
    // The scale multiplies the weight: scale 2 with sigma 0.1 gives 20, as if sigma were 0.05.
    weights.push_back(scale / rd.sigmas[j]);
    targets.push_back(rd.target_deltas.empty() ? 0.0 : rd.target_deltas[j]);
  }
  AddPriorBlock(new RadialDisplacementPriorCostFunctor(rd.radial_idxs, std::move(coefficients),
                                                       std::move(weights), std::move(targets)),
                static_cast<int>(rd.radii.size()), camera, problem);
}

void AddHinge(camera_t camera_id, const MonotonicityHinge& hinge, Camera& camera,
              ceres::Problem* problem) {
  THROW_CHECK(hinge.exponents.empty() || hinge.exponents.size() == hinge.radial_idxs.size());
  THROW_CHECK(hinge.multipliers.empty() || hinge.multipliers.size() == hinge.radial_idxs.size());
  std::vector<double> coefficients;
  for (size_t j = 0; j < hinge.radial_idxs.size(); ++j) {
    CheckCameraParamIndex(camera_id, hinge.radial_idxs[j], camera.params.size());
    // The default multipliers 3, 5, 7 are the derivative factors of r + k1 r^3 + k2 r^5 + k3 r^7,
    // so the functor's sum is the slope of that radial curve at the radius. At radius 0.5 the
    // first two coefficients are 3 * 0.25 = 0.75 and 5 * 0.0625 = 0.3125.
    const double multiplier =
        hinge.multipliers.empty() ? 2.0 * static_cast<double>(j) + 3.0 : hinge.multipliers[j];
    coefficients.push_back(multiplier * std::pow(hinge.radius, RadialExponent(hinge.exponents, j)));
  }
  AddPriorBlock(new MonotonicityHingeCostFunctor(hinge.radial_idxs, std::move(coefficients),
                                                 hinge.margin, hinge.weight),
                1, camera, problem);
}

}  // namespace

void AddCameraIntrinsicsPriors(const BundleAdjustmentConfig& config,
                               const std::set<camera_t>& camera_ids, Reconstruction& reconstruction,
                               ceres::Problem* problem) {
  for (const camera_t camera_id : camera_ids) {
    if (!config.HasCameraPrior(camera_id)) continue;
    const CameraPriorOptions& prior = config.CameraPrior(camera_id);
    if (prior.param_priors.empty() && !prior.log_focal && !prior.radial_displacement &&
        prior.hinges.empty()) {
      continue;
    }
    Camera& camera = reconstruction.Camera(camera_id);
    // Skips the helpers and with them their checks, so bad settings on a constant camera go
    // unreported. Ceres aborts when asked about an address it does not hold, hence the need for
    // existing blocks.
    if (problem->IsParameterBlockConstant(camera.params.data())) continue;
    if (!prior.param_priors.empty()) {
      AddParamPriors(camera_id, prior.param_priors, camera, problem);
    }
    if (prior.log_focal) AddLogFocalPrior(camera_id, *prior.log_focal, camera, problem);
    if (prior.radial_displacement) {
      AddRadialDisplacementPrior(camera_id, *prior.radial_displacement, camera, problem);
    }
    for (const MonotonicityHinge& hinge : prior.hinges) {
      // Without indices the slope would be 1 whatever the parameters are, a residual that can't
      // influence the solve.
      if (!hinge.radial_idxs.empty()) AddHinge(camera_id, hinge, camera, problem);
    }
  }
}

}  // namespace sfmkit
