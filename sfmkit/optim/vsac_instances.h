// The three two-view instances of VSAC: fundamental matrix (seven-point
// samples), homography (four-point samples) and essential matrix
// (five-point samples on camera rays). Each adapts a minimal solver and a
// weighted re-fitting estimator, given as template arguments, to the
// estimator contract of VSAC (see vsac.h).
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/optim/fundamental_degeneracy.h"
#include "sfmkit/optim/sigma_consensus.h"
#include "sfmkit/optim/vsac_randomness.h"

namespace sfmkit {

// MinimalEstimator: Estimate(points1, points2, models) and Residuals (the
// squared Sampson errors) on 2-D points; WeightedEstimator:
// Estimate(points1, points2, weights, models).
template <typename MinimalEstimator, typename WeightedEstimator>
struct FundamentalVSACEstimator {
  using X_t = Eigen::Vector2d;
  using Y_t = Eigen::Vector2d;
  using M_t = Eigen::Matrix3d;
  static constexpr size_t kMinNumSamples = MinimalEstimator::kMinNumSamples;
  // Local optimisation and the final refinement need eight inliers.
  static constexpr size_t kMinNumLocalSamples = 8;

  // Settings of the oriented test, the independent-inlier count and the
  // degeneracy test, with the state of the latter.
  FundamentalDegeneracy degeneracy;

  void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                std::vector<M_t>* models) const {
    MinimalEstimator::Estimate(X, Y, models);
  }
  void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                 const M_t& F, std::vector<double>* residuals) const {
    MinimalEstimator::Residuals(X, Y, F, residuals);
  }
  void EstimateWeighted(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                        const std::vector<double>& weights, const M_t&,
                        std::vector<M_t>* models) const {
    WeightedEstimator::Estimate(X, Y, weights, models);
  }
  bool CheckModel(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                  const std::vector<size_t>& sample, const M_t& F) const {
    return !degeneracy.oriented_test ||
           CheckOrientedEpipolarConstraint(F, X, Y, sample);
  }
  size_t CountIndependentInliers(const std::vector<X_t>& X,
                                 const std::vector<Y_t>& Y, const M_t& F,
                                 const std::vector<size_t>& sample,
                                 std::vector<size_t>* inliers) const {
    EpipolarIndependenceSettings settings;
    settings.independence_distance = degeneracy.independence_distance;
    settings.line_distance = degeneracy.line_distance;
    settings.epipole_norm_bound = degeneracy.epipole_norm_bound;
    return CountIndependentInliersEpipolar(settings, X, Y, F, sample, inliers);
  }
  bool RecoverIfSampleDegenerate(const std::vector<X_t>& X,
                                 const std::vector<Y_t>& Y,
                                 const std::vector<size_t>& sample,
                                 const M_t& F, const VSACScore& score,
                                 double max_residual, M_t* out_model,
                                 VSACScore* out_score) {
    return degeneracy.RecoverIfSampleDegenerate(X, Y, sample, F, score,
                                                max_residual, out_model,
                                                out_score);
  }
  bool RecoverIfInliersDegenerate(const std::vector<X_t>& X,
                                  const std::vector<Y_t>& Y, const M_t& F,
                                  const VSACScore& score,
                                  const std::vector<char>& inlier_mask,
                                  double max_residual, M_t* out_model,
                                  VSACScore* out_score) {
    return degeneracy.RecoverIfInliersDegenerate(X, Y, F, score, inlier_mask,
                                                 max_residual, out_model,
                                                 out_score);
  }
};

// MinimalEstimator: Estimate and Residuals (squared transfer errors) of
// homographies; WeightedEstimator: Estimate(points1, points2, weights,
// models); LocalResidualEstimator: Residuals of models found by local
// optimisation.
template <typename MinimalEstimator, typename WeightedEstimator,
          typename LocalResidualEstimator>
struct HomographyVSACEstimator {
  using X_t = Eigen::Vector2d;
  using Y_t = Eigen::Vector2d;
  using M_t = Eigen::Matrix3d;
  static constexpr size_t kMinNumSamples = MinimalEstimator::kMinNumSamples;
  static constexpr size_t kMinNumLocalSamples = 4;

  // Pixels (summed absolute difference) below which inliers are dependent.
  double independence_distance = 4.0;
  // Switch of the four-point sample test.
  bool four_point_test = true;

  void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                std::vector<M_t>* models) const {
    MinimalEstimator::Estimate(X, Y, models);
  }
  void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                 const M_t& H, std::vector<double>* residuals) const {
    MinimalEstimator::Residuals(X, Y, H, residuals);
  }
  void LocalResiduals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                      const M_t& H, std::vector<double>* residuals) const {
    LocalResidualEstimator::Residuals(X, Y, H, residuals);
  }
  void EstimateWeighted(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                        const std::vector<double>& weights, const M_t&,
                        std::vector<M_t>* models) const {
    WeightedEstimator::Estimate(X, Y, weights, models);
  }
  bool CheckSample(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                   const std::vector<size_t>& sample) const {
    return CheckFourPointSample(four_point_test, X, Y, sample);
  }
};

// MinimalEstimator: Estimate and Residuals (squared Sampson errors) on
// camera rays; WeightedEstimator: bool Estimate(rays1, rays2, weights, E)
// refining E in place.
template <typename MinimalEstimator, typename WeightedEstimator>
struct EssentialVSACEstimator {
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Eigen::Matrix3d;
  static constexpr size_t kMinNumSamples = MinimalEstimator::kMinNumSamples;
  static constexpr size_t kMinNumLocalSamples = 5;

  // Independence distance on camera rays (summed absolute difference).
  double independence_distance = 0.0;

  void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                std::vector<M_t>* models) const {
    MinimalEstimator::Estimate(X, Y, models);
  }
  void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                 const M_t& E, std::vector<double>* residuals) const {
    MinimalEstimator::Residuals(X, Y, E, residuals);
  }
  // Refines from the current model; contributes a model only on success.
  void EstimateWeighted(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                        const std::vector<double>& weights,
                        const M_t& start_model,
                        std::vector<M_t>* models) const {
    models->clear();
    M_t E = start_model;
    if (WeightedEstimator::Estimate(X, Y, weights, &E)) {
      models->push_back(E);
    }
  }
};

}  // namespace sfmkit
