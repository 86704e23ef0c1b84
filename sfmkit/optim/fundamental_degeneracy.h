// Degeneracy test of fundamental matrices found by VSAC: detects a model
// that is explained by a scene plane and builds replacement candidates from
// the plane's homography (known calibrations, a focal-length sweep, or
// plane and parallax).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/optim/sigma_consensus.h"

namespace sfmkit {

// Squared Sampson error of (x1, x2) under F (x2^T F x1 = 0); the largest
// double when the denominator is exactly zero.
double SquaredSampsonError(const Eigen::Vector3d& x1, const Eigen::Vector3d& x2,
                           const Eigen::Matrix3d& F);

// Squared Sampson errors of the pairs ((X[i], 1), (Y[i], 1)).
void SquaredSampsonErrors(const std::vector<Eigen::Vector2d>& X,
                          const std::vector<Eigen::Vector2d>& Y,
                          const Eigen::Matrix3d& F,
                          std::vector<double>* residuals);

// Squared distance between y and H x after the homogeneous division; the
// largest double when the third component of H x is exactly zero.
double HomographyTransferError(const Eigen::Matrix3d& H,
                               const Eigen::Vector2d& x,
                               const Eigen::Vector2d& y);

// Weighted normalised direct linear transform (each pair's rows scaled by
// the square root of its weight); false when fewer than 4 pairs, a rank
// below 8, a NaN entry or |det H| < 1e-8.
bool EstimateWeightedHomography(const std::vector<Eigen::Vector2d>& X,
                                const std::vector<Eigen::Vector2d>& Y,
                                const std::vector<double>& weights,
                                Eigen::Matrix3d* H);

// Homography compatible with F (through A = [e2]x F and the second epipole
// e2) that maps the three first-image points onto the second-image points;
// empty when the triangles flip, a point lies on the epipole or the
// first-image points are collinear.
std::optional<Eigen::Matrix3d> HomographyFromFundamental(
    const Eigen::Matrix3d& A, const Eigen::Vector3d& e2,
    const Eigen::Vector2d& x1a, const Eigen::Vector2d& x2a,
    const Eigen::Vector2d& x1b, const Eigen::Vector2d& x2b,
    const Eigen::Vector2d& x1c, const Eigen::Vector2d& x2c);

// Analytical decomposition of a homography between normalised image
// coordinates into two (rotation, translation) solutions; false when it is
// too close to a pure rotation or otherwise degenerate.
bool DecomposeNormalizedHomography(const Eigen::Matrix3d& Hn,
                                   Eigen::Matrix3d R[2], Eigen::Vector3d t[2]);

// The two fundamental matrices K2^-T [t]x R K1^-1 of the decomposition of
// K2^-1 H K1, each scaled to unit Frobenius norm.
bool FundamentalFromHomography(const Eigen::Matrix3d& H,
                               const Eigen::Matrix3d& K1,
                               const Eigen::Matrix3d& K2,
                               Eigen::Matrix3d F[2]);

// Settings and state of the degeneracy test of one estimation. The leading
// fields are the settings of the fundamental-matrix instance of VSAC.
struct FundamentalDegeneracy {
  // Distance (summed absolute difference, pixels) below which inliers are
  // not independent.
  double independence_distance = 4.0;
  // Distance to both epipolar lines below which inliers are not independent.
  double line_distance = 0.01;
  // Squared epipolar-line norm below which a point lies at an epipole.
  double epipole_norm_bound = 1e-6;
  // Switch of the oriented epipolar test of sample models.
  bool oriented_test = true;

  // Switch of this test.
  bool enabled = true;
  std::optional<Eigen::Matrix3d> calibration1;
  std::optional<Eigen::Matrix3d> calibration2;
  std::optional<Eigen::Vector2d> principal_point1;
  std::optional<Eigen::Vector2d> principal_point2;
  bool focal_sweep = true;
  double min_focal = 300.0;
  double max_focal = 3500.0;
  double focal_step = 150.0;
  size_t min_plane_sample_points = 5;
  double min_homography_threshold = 8.0;
  double max_evaluation_error = 225.0;
  size_t plane_and_parallax_iterations = 100;
  size_t num_support_samples = 21;

  // State.
  double fundamental_threshold = 0;
  double homography_threshold = 0;
  bool centers_known = false;
  Eigen::Vector2d center1 = Eigen::Vector2d::Zero();
  Eigen::Vector2d center2 = Eigen::Vector2d::Zero();
  Eigen::Matrix3d best_homography = Eigen::Matrix3d::Zero();
  bool has_best_homography = false;
  size_t best_homography_inliers = 0;
  double best_homography_score = std::numeric_limits<double>::max();
  std::vector<size_t> homography_outliers;
  std::vector<size_t> evaluation_outliers;
  std::vector<size_t> non_planar_supports;
  size_t min_non_planar_support = 10;

  using Points = std::vector<Eigen::Vector2d>;

  // Tests F with the minimal sample it came from. True when F is judged
  // degenerate; *out_score is then the score of the replacement in
  // *out_model, or the empty score when there is none.
  bool RecoverIfSampleDegenerate(const Points& X, const Points& Y,
                                 const std::vector<size_t>& sample,
                                 const Eigen::Matrix3d& F,
                                 const VSACScore& score, double max_residual,
                                 Eigen::Matrix3d* out_model,
                                 VSACScore* out_score);

  // Tests F with its inliers (non-zero mask bytes).
  bool RecoverIfInliersDegenerate(const Points& X, const Points& Y,
                                  const Eigen::Matrix3d& F,
                                  const VSACScore& score,
                                  const std::vector<char>& inlier_mask,
                                  double max_residual,
                                  Eigen::Matrix3d* out_model,
                                  VSACScore* out_score);

  // Steps of the test, exposed for testing.
  struct Support {
    size_t count = 0;
    double score = 0;
  };
  void SetThresholds(const Points& X, const Points& Y, double max_residual);
  bool BothCalibrationsSet() const {
    return calibration1.has_value() && calibration2.has_value();
  }
  bool IsCalibrationConsistent(const Eigen::Matrix3d& F) const;
  Support HomographySupport(const Points& X, const Points& Y,
                            const Eigen::Matrix3d& H) const;
  bool IsSampleDegenerate(const Points& X, const Points& Y,
                          const Eigen::Matrix3d& F,
                          const std::vector<size_t>& sample);
  std::vector<size_t> CollectHomographyInliers(const Points& X,
                                               const Points& Y) const;
  bool RefitHomography(const Points& X, const Points& Y,
                       const std::vector<size_t>& indices);
  void OptimizeHomography(const Points& X, const Points& Y);
  void CollectHomographyOutliers(const Points& X, const Points& Y);
  size_t NonPlanarSupport(const Points& X, const Points& Y,
                          const Eigen::Matrix3d& F, bool preemptive,
                          size_t max_so_far);
  size_t RequiredSupport() const;
  bool Recover(const Points& X, const Points& Y, const Eigen::Matrix3d& F,
               const VSACScore& score, double max_residual,
               Eigen::Matrix3d* out_model, VSACScore* out_score);
  void FocalSweep(const Points& X, const Points& Y, double max_residual,
                  std::optional<Eigen::Matrix3d>* out_model,
                  VSACScore* out_score, size_t* out_support) const;
  bool PlaneAndParallax(const Points& X, const Points& Y, double max_residual,
                        const std::vector<size_t>& list, size_t budget,
                        std::optional<Eigen::Matrix3d>* out_model,
                        VSACScore* out_score, size_t* out_support);
};

}  // namespace sfmkit
