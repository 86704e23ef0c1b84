// Essential-matrix estimators of calibrated image pairs (x2^T E x1 = 0 for
// camera rays or bearings x1 of the first and x2 of the second camera): the
// minimal five-point solver, the linear eight-point estimator, and the
// refinement of a given E over the relative pose it encodes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

// Five-point solver of Nister on camera rays used as given (no
// normalisation): the four-dimensional null space of the epipolar
// constraints, the ten cubic constraints of an essential matrix, elimination
// and a tenth-degree polynomial in one unknown.
class FivePointEssentialMatrixEstimator {
 public:
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Eigen::Matrix3d;

  static constexpr size_t kMinNumSamples = 5;

  // Empties *models and appends up to ten candidates of unit Frobenius norm,
  // one per usable real root. Five pairs give the exact null space, more the
  // least-squares one. Throws on lists of different length, fewer than five
  // pairs or a null list.
  static void Estimate(const std::vector<X_t>& cam_rays1,
                       const std::vector<Y_t>& cam_rays2,
                       std::vector<M_t>* models);

  // Squared Sampson error of every ray pair under E.
  static void Residuals(const std::vector<X_t>& cam_rays1,
                        const std::vector<Y_t>& cam_rays2, const M_t& E,
                        std::vector<double>* residuals);
};

// Linear least-squares essential matrix from eight or more bearing (or ray)
// pairs, projected onto the essential matrices (singular values s, s, 0).
class EightPointEssentialMatrixEstimator {
 public:
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Eigen::Matrix3d;

  static constexpr size_t kMinNumSamples = 8;

  // Replaces the content of *models by exactly one matrix. Fewer than eight
  // pairs or lists of different length end the process.
  static void Estimate(const std::vector<X_t>& points1,
                       const std::vector<Y_t>& points2,
                       std::vector<M_t>* models);

  // Squared Sampson error of every bearing pair in the tangent planes.
  static void Residuals(const std::vector<X_t>& points1,
                        const std::vector<Y_t>& points2, const M_t& E,
                        std::vector<double>* residuals);
};

// Refines *E on camera rays, each pair's squared Sampson residual weighted
// by max(weight, 0).
class WeightedEssentialMatrixEstimator {
 public:
  static constexpr size_t kMinNumSamples = 5;

  // True when E now holds the refined matrix ([t]x R, unit t); false, with
  // E unchanged, when no pose of E puts a point in front of both cameras.
  // Throws on lists of different length, fewer than five pairs or a null E.
  static bool Estimate(const std::vector<Eigen::Vector3d>& cam_rays1,
                       const std::vector<Eigen::Vector3d>& cam_rays2,
                       const std::vector<double>& weights, Eigen::Matrix3d* E);
};

// Refines *E on unit bearing pairs with the tangent-plane Sampson residual.
class BearingEssentialMatrixEstimator {
 public:
  static constexpr size_t kMinNumSamples = 5;

  // As WeightedEssentialMatrixEstimator::Estimate, without weights.
  static bool Estimate(const std::vector<Eigen::Vector3d>& bearings1,
                       const std::vector<Eigen::Vector3d>& bearings2,
                       Eigen::Matrix3d* E);
};

// Residual functors of the refinement over x = (quaternion x, y, z, w; unit
// translation direction), E(x) = [t]x R(q). One residual per pair, times
// (*factors)[i] when factors is not null. The functors reference the lists.
struct RaySampsonCostFunctor {
  // r / sqrt(a0^2 + a1^2 + b0^2 + b1^2) with a = E x1, b = E^T x2,
  // r = x2^T E x1; 0 when the root is exactly 0.
  RaySampsonCostFunctor(const std::vector<Eigen::Vector3d>& points1,
                        const std::vector<Eigen::Vector3d>& points2,
                        const std::vector<double>* factors)
      : points1(points1), points2(points2), factors(factors) {}

  int32_t NumResiduals() const { return static_cast<int32_t>(points1.size()); }

  template <typename T>
  bool operator()(const T* x, T* residuals) const;

  const std::vector<Eigen::Vector3d>& points1;
  const std::vector<Eigen::Vector3d>& points2;
  const std::vector<double>* factors;
};

struct BearingSampsonCostFunctor {
  // r / sqrt(|a|^2 + |b|^2 - 2 r^2); 0 unless the radicand exceeds 1e-14.
  BearingSampsonCostFunctor(const std::vector<Eigen::Vector3d>& points1,
                            const std::vector<Eigen::Vector3d>& points2,
                            const std::vector<double>* factors)
      : points1(points1), points2(points2), factors(factors) {}

  int32_t NumResiduals() const { return static_cast<int32_t>(points1.size()); }

  template <typename T>
  bool operator()(const T* x, T* residuals) const;

  const std::vector<Eigen::Vector3d>& points1;
  const std::vector<Eigen::Vector3d>& points2;
  const std::vector<double>* factors;
};

// Decomposes *E into the pose with the most points in front of both cameras,
// refines that pose with the small Levenberg-Marquardt solver over CostFunctor
// and writes [t]x R of the result (unit t) into *E. False, E untouched, when
// no point lies in front. A non-finite solution falls back to the decomposed
// pose. points2 and factors (when given) hold at least as many entries as
// points1. Instantiated for the two functors above.
template <typename CostFunctor>
bool RefineEssentialMatrix(const std::vector<Eigen::Vector3d>& points1,
                           const std::vector<Eigen::Vector3d>& points2,
                           const std::vector<double>* factors,
                           Eigen::Matrix3d* E);

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

namespace internal {

// E = [t]x R(q) for x = (qx, qy, qz, qw, tx, ty, tz), R by the unit-quaternion
// formula without normalisation.
template <typename T>
void EssentialMatrixFromParameters(const T* x, T E[3][3]) {
  const T& qx = x[0];
  const T& qy = x[1];
  const T& qz = x[2];
  const T& qw = x[3];
  T R[3][3];
  R[0][0] = 1.0 - 2.0 * (qy * qy + qz * qz);
  R[0][1] = 2.0 * (qx * qy - qw * qz);
  R[0][2] = 2.0 * (qx * qz + qw * qy);
  R[1][0] = 2.0 * (qx * qy + qw * qz);
  R[1][1] = 1.0 - 2.0 * (qx * qx + qz * qz);
  R[1][2] = 2.0 * (qy * qz - qw * qx);
  R[2][0] = 2.0 * (qx * qz - qw * qy);
  R[2][1] = 2.0 * (qy * qz + qw * qx);
  R[2][2] = 1.0 - 2.0 * (qx * qx + qy * qy);
  const T& tx = x[4];
  const T& ty = x[5];
  const T& tz = x[6];
  // Column j of E is t x (column j of R).
  for (int j = 0; j < 3; ++j) {
    E[0][j] = ty * R[2][j] - tz * R[1][j];
    E[1][j] = tz * R[0][j] - tx * R[2][j];
    E[2][j] = tx * R[1][j] - ty * R[0][j];
  }
}

// a = E x1, b = E^T x2 and r = x2 . a for one pair.
template <typename T>
void EpipolarTerms(const T E[3][3], const Eigen::Vector3d& x1,
                   const Eigen::Vector3d& x2, T a[3], T b[3], T* r) {
  for (int k = 0; k < 3; ++k) {
    a[k] = E[k][0] * x1(0) + E[k][1] * x1(1) + E[k][2] * x1(2);
    b[k] = E[0][k] * x2(0) + E[1][k] * x2(1) + E[2][k] * x2(2);
  }
  *r = x2(0) * a[0] + x2(1) * a[1] + x2(2) * a[2];
}

}  // namespace internal

template <typename T>
bool RaySampsonCostFunctor::operator()(const T* x, T* residuals) const {
  using std::sqrt;
  T E[3][3];
  internal::EssentialMatrixFromParameters(x, E);
  const size_t num_points = points1.size();
  for (size_t i = 0; i < num_points; ++i) {
    T a[3], b[3], r;
    internal::EpipolarTerms(E, points1[i], points2[i], a, b, &r);
    const T squared = a[0] * a[0] + a[1] * a[1] + b[0] * b[0] + b[1] * b[1];
    residuals[i] = squared == 0.0 ? T(0.0) : r / sqrt(squared);
    if (factors != nullptr) {
      residuals[i] *= (*factors)[i];
    }
  }
  return true;
}

template <typename T>
bool BearingSampsonCostFunctor::operator()(const T* x, T* residuals) const {
  using std::sqrt;
  T E[3][3];
  internal::EssentialMatrixFromParameters(x, E);
  const size_t num_points = points1.size();
  for (size_t i = 0; i < num_points; ++i) {
    T a[3], b[3], r;
    internal::EpipolarTerms(E, points1[i], points2[i], a, b, &r);
    const T radicand = a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + b[0] * b[0] +
                       b[1] * b[1] + b[2] * b[2] - 2.0 * r * r;
    residuals[i] = radicand > 1e-14 ? r / sqrt(radicand) : T(0.0);
    if (factors != nullptr) {
      residuals[i] *= (*factors)[i];
    }
  }
  return true;
}

}  // namespace sfmkit
