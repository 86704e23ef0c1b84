/*
 * Detects fundamental matrices whose supporting points lie mostly on one plane, and tries to
 * replace them. The two entry points, RecoverIfSampleDegenerate and RecoverIfInliersDegenerate,
 * first set the thresholds, then look for a homography that agrees with the matrix and store it as
 * best_homography. Recover then works on the points off that plane: it counts how many support the
 * given matrix and compares this with matrices built from calibrations, a focal length sweep or
 * pairs of off-plane points. The homography, its outlier lists and the collected support counts
 * are shared members, so each step relies on the ones before it. Lower scores are better
 * throughout.
 */
#include "sfmkit/optim/fundamental_degeneracy.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/optim/random_draw.h"
#include "sfmkit/optim/vsac_randomness.h"

namespace sfmkit {
namespace {

// Error for a point where the formula has no value; it counts as an outlier under any smaller
// threshold.
constexpr double kMaxDouble = std::numeric_limits<double>::max();

// Builds the matrix whose product with w equals the cross product of v and w.
Eigen::Matrix3d CrossMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

Eigen::Vector3d Homogeneous(const Eigen::Vector2d& p) {
  return Eigen::Vector3d(p.x(), p.y(), 1);
}

// Centroid to the origin, root-mean-square distance sqrt(2).
Eigen::Matrix3d NormalizingTransform(const std::vector<Eigen::Vector2d>& points) {
  Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
  for (const auto& p : points) centroid += p;
  centroid /= static_cast<double>(points.size());
  double sum_sq = 0;
  for (const auto& p : points) sum_sq += (p - centroid).squaredNorm();
  // If all points coincide this is 0 and the scale becomes infinite. The resulting rows are not
  // finite, and EstimateWeightedHomography rejects them.
  const double rms = std::sqrt(sum_sq / static_cast<double>(points.size()));
  const double s = std::sqrt(2.0) / rms;
  Eigen::Matrix3d T;
  T << s, 0, -s * centroid.x(), 0, s, -s * centroid.y(), 0, 0, 1;
  return T;
}

VSACScore ScoreFundamental(const std::vector<Eigen::Vector2d>& X,
                           const std::vector<Eigen::Vector2d>& Y,
                           const Eigen::Matrix3d& F, const double max_residual) {
  std::vector<double> residuals;
  SquaredSampsonErrors(X, Y, F, &residuals);
  return ComputeSigmaConsensusScore(residuals, max_residual);
}

// Zero counts as positive, so the result can be used as a factor without wiping out a term.
double Sign(const double x) { return x >= 0 ? 1.0 : -1.0; }

}  // namespace

// Squared algebraic error over the squared gradient length, a first-order estimate of the squared
// distance to the epipolar constraint. The scale of F cancels out. For a purely horizontal shift
// with unit F, a vertical offset of 2 gives 2 * 2 / (1 + 1) = 2.
double SquaredSampsonError(const Eigen::Vector3d& x1, const Eigen::Vector3d& x2,
                           const Eigen::Matrix3d& F) {
  const Eigen::Vector3d Fx1 = F * x1;
  const Eigen::Vector3d Ftx2 = F.transpose() * x2;
  const double denom = Fx1(0) * Fx1(0) + Fx1(1) * Fx1(1) + Ftx2(0) * Ftx2(0) +
                       Ftx2(1) * Ftx2(1);
  if (denom == 0) {
    return kMaxDouble;
  }
  const double c = x2.dot(Fx1);
  return c * c / denom;
}

void SquaredSampsonErrors(const std::vector<Eigen::Vector2d>& X,
                          const std::vector<Eigen::Vector2d>& Y,
                          const Eigen::Matrix3d& F,
                          std::vector<double>* residuals) {
  THROW_CHECK_EQ(X.size(), Y.size());
  residuals->resize(X.size());
  for (size_t i = 0; i < X.size(); ++i) {
    (*residuals)[i] = SquaredSampsonError(Homogeneous(X[i]), Homogeneous(Y[i]), F);
  }
}

// Squared distance in the second image only; the backward direction is not measured. A point sent
// to infinity has no distance and gets the largest value.
double HomographyTransferError(const Eigen::Matrix3d& H,
                               const Eigen::Vector2d& x,
                               const Eigen::Vector2d& y) {
  const Eigen::Vector3d h = H * Homogeneous(x);
  if (h.z() == 0) {
    return kMaxDouble;
  }
  return (y - h.head<2>() / h.z()).squaredNorm();
}

// Linear estimate on normalised points, with each pair weighted. H is written only on success, so
// a caller keeps its old matrix when false comes back.
bool EstimateWeightedHomography(const std::vector<Eigen::Vector2d>& X,
                                const std::vector<Eigen::Vector2d>& Y,
                                const std::vector<double>& weights,
                                Eigen::Matrix3d* H) {
  THROW_CHECK_EQ(X.size(), Y.size());
  THROW_CHECK_EQ(X.size(), weights.size());
  // Each pair gives two equations and a homography has eight degrees of freedom.
  if (X.size() < 4) {
    return false;
  }
  const Eigen::Matrix3d T1 = NormalizingTransform(X);
  const Eigen::Matrix3d T2 = NormalizingTransform(Y);
  Eigen::MatrixXd A(2 * X.size(), 9);
  for (size_t i = 0; i < X.size(); ++i) {
    const Eigen::Vector3d p = T1 * Homogeneous(X[i]);
    const Eigen::Vector3d q = T2 * Homogeneous(Y[i]);
    const double x = p.x() / p.z(), y = p.y() / p.z();
    const double u = q.x() / q.z(), v = q.y() / q.z();
    // A negative weight gives NaN rows and so no model.
    const double w = std::sqrt(weights[i]);
    // Both rows come from multiplying out the projection, for example u * (h6 x + h7 y + h8) = h0
    // x + h1 y + h2. Scaling them by the root of the weight makes the squared residual carry the
    // weight itself.
    A.row(2 * i) << x, y, 1, 0, 0, 0, -u * x, -u * y, -u;
    A.row(2 * i + 1) << 0, 0, 0, x, y, 1, -v * x, -v * y, -v;
    A.row(2 * i) *= w;
    A.row(2 * i + 1) *= w;
  }
  if (!A.allFinite()) {
    return false;
  }
  // The full V is required: four pairs give an 8 x 9 matrix, whose thin V would lack the ninth
  // column read below.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
  // With a lower rank the solution is not unique, as when the points are collinear.
  if (svd.rank() < 8) {
    return false;
  }
  const Eigen::VectorXd h = svd.matrixV().col(8);
  Eigen::Matrix3d Hn;
  Hn << h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8);
  // Hn maps normalised points to normalised points, so the first transform is applied before it
  // and the second is undone after it.
  const Eigen::Matrix3d result = T2.inverse() * Hn * T1;
  if (result.hasNaN() || std::abs(result.determinant()) < 1e-8) {
    return false;
  }
  *H = result;
  return true;
}

// Finds the homography that is compatible with the epipolar geometry and maps three given pairs.
// All such homographies have the form A - e2 * v^T, where A is the cross matrix of e2 times F, so
// only the vector v is left to determine, one equation per pair.
std::optional<Eigen::Matrix3d> HomographyFromFundamental(
    const Eigen::Matrix3d& A, const Eigen::Vector3d& e2,
    const Eigen::Vector2d& x1a, const Eigen::Vector2d& x2a,
    const Eigen::Vector2d& x1b, const Eigen::Vector2d& x2b,
    const Eigen::Vector2d& x1c, const Eigen::Vector2d& x2c) {
  const Eigen::Vector3d p1[3] = {Homogeneous(x1a), Homogeneous(x1b),
                                 Homogeneous(x1c)};
  const Eigen::Vector3d p2[3] = {Homogeneous(x2a), Homogeneous(x2b),
                                 Homogeneous(x2c)};
  Eigen::Matrix3d M1, M2;
  M1 << p1[0], p1[1], p1[2];
  M2 << p2[0], p2[1], p2[2];
  // Opposite signs mean that the triangle changes its orientation between the images. Collinear
  // points give 0, pass here and may be caught by the checks below.
  if (M1.determinant() * M2.determinant() < 0) {
    return std::nullopt;
  }
  Eigen::Vector3d b;
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d u = p2[i].cross(e2);
    const double uu = u.dot(u);
    // A point at the epipole leaves no equation for v; the negated test also catches NaN.
    if (!(uu > 0)) {
      return std::nullopt;
    }
    // Requiring x2 parallel to H x1 gives x2 x (A x1) = (v . x1) (x2 x e2). Projecting both sides
    // onto x2 x e2 yields the value of v . x1.
    b(i) = p2[i].cross(A * p1[i]).dot(u) / uu;
  }
  // The rows are the first-image points, so solving against b finds the v with the three required
  // dot products. Collinear points lower the rank.
  const Eigen::Matrix3d M = M1.transpose();
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(M);
  if (lu.rank() < 3) {
    return std::nullopt;
  }
  const Eigen::Vector3d v = lu.solve(b);
  const Eigen::Matrix3d H = A - e2 * v.transpose();
  if (H.hasNaN()) {
    return std::nullopt;
  }
  return H;
}

// Splits a calibration-free homography into its two candidate rotations and translations in closed
// form. The plane normals are found first from the deviation of G^T G from the identity;
// translation and rotation follow from them.
bool DecomposeNormalizedHomography(const Eigen::Matrix3d& Hn,
                                   Eigen::Matrix3d R[2], Eigen::Vector3d t[2]) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(Hn);
  const Eigen::Vector3d s = svd.singularValues();
  // A homography between calibrated views has a middle singular value of 1, so dividing by it
  // fixes the unknown scale. The sign is then chosen for a positive determinant.
  if (!(s(1) > 0)) {
    return false;
  }
  Eigen::Matrix3d G = Hn / s(1);
  if (G.determinant() < 0) {
    G = -G;
  }
  const Eigen::Matrix3d S = G.transpose() * G - Eigen::Matrix3d::Identity();
  // S vanishes for a pure rotation, where neither a plane normal nor a translation can be
  // recovered.
  if (S.cwiseAbs().maxCoeff() < 0.003) {
    return false;
  }
  // Returns the 2 x 2 minor with its sign reversed. S ideally has one zero eigenvalue and two of
  // opposite sign, which makes the diagonal values non-negative; clamping before the roots below
  // absorbs rounding.
  const auto minor = [&S](const int r, const int c) {
    const int y1 = r == 0 ? 1 : 0, y2 = r == 2 ? 1 : 2;
    const int x1 = c == 0 ? 1 : 0, x2 = c == 2 ? 1 : 2;
    return S(y1, x2) * S(y2, x1) - S(y1, x1) * S(y2, x2);
  };
  const double M00 = minor(0, 0), M11 = minor(1, 1), M22 = minor(2, 2);
  const double M01 = minor(0, 1), M12 = minor(1, 2), M02 = minor(0, 2);
  const double rho0 = std::sqrt(std::max(M00, 0.0));
  const double rho1 = std::sqrt(std::max(M11, 0.0));
  const double rho2 = std::sqrt(std::max(M22, 0.0));
  const double e01 = Sign(M01), e12 = Sign(M12), e02 = Sign(M02);

  // Building the normals on the largest diagonal entry avoids dividing out a vector that is close
  // to zero.
  int k = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::abs(S(i, i)) > std::abs(S(k, k))) k = i;
  }
  Eigen::Vector3d na, nb;
  if (k == 0) {
    na << S(0, 0), S(0, 1) + rho2, S(0, 2) + e12 * rho1;
    nb << S(0, 0), S(0, 1) - rho2, S(0, 2) - e12 * rho1;
  } else if (k == 1) {
    na << S(0, 1) + rho2, S(1, 1), S(1, 2) - e02 * rho0;
    nb << S(0, 1) - rho2, S(1, 1), S(1, 2) + e02 * rho0;
  } else {
    na << S(0, 2) + e01 * rho1, S(1, 2) + rho0, S(2, 2);
    nb << S(0, 2) - e01 * rho1, S(1, 2) - rho0, S(2, 2);
  }
  // omega separates the squared lengths: 2 + tau - omega is that of the translation, relative to
  // the plane distance, and 2 + tau + omega belongs to the companion term r. Both are clamped
  // before their roots.
  const double tau = S(0, 0) + S(1, 1) + S(2, 2);
  const double omega = 2 * std::sqrt(std::max(1 + tau - M00 - M11 - M22, 0.0));
  const double r = std::sqrt(std::max(2 + tau + omega, 0.0));
  const double nt = std::sqrt(std::max(2 + tau - omega, 0.0));
  if (!(omega > 0) || na.norm() <= 0 || nb.norm() <= 0) {
    return false;
  }
  na.normalize();
  nb.normalize();
  const double g = Sign(S(k, k));
  // Each translation combines both normals, so they must be normalised first. These vectors are
  // still in the first camera's frame; the rotations below bring them into the second.
  const Eigen::Vector3d ta_star = (nt / 2) * (g * r * nb - nt * na);
  const Eigen::Vector3d tb_star = (nt / 2) * (g * r * na - nt * nb);
  R[0] = G * (Eigen::Matrix3d::Identity() - (2 / omega) * ta_star * na.transpose());
  R[1] = G * (Eigen::Matrix3d::Identity() - (2 / omega) * tb_star * nb.transpose());
  for (int i = 0; i < 2; ++i) {
    if (R[i].determinant() < 0) R[i] = -R[i];
  }
  t[0] = R[0] * ta_star;
  t[1] = R[1] * tb_star;
  // One nonzero translation is enough, so the other may still be zero.
  return t[0].norm() > 1e-9 || t[1].norm() > 1e-9;
}

// Removes the calibrations, decomposes the homography and composes a fundamental matrix from each
// pose. F is left unset when the decomposition fails.
bool FundamentalFromHomography(const Eigen::Matrix3d& H,
                               const Eigen::Matrix3d& K1,
                               const Eigen::Matrix3d& K2,
                               Eigen::Matrix3d F[2]) {
  const Eigen::Matrix3d K1_inv = K1.inverse();
  const Eigen::Matrix3d K2_inv = K2.inverse();
  Eigen::Matrix3d R[2];
  Eigen::Vector3d t[2];
  if (!DecomposeNormalizedHomography(K2_inv * H * K1, R, t)) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    F[i] = K2_inv.transpose() * CrossMatrix(t[i]) * R[i] * K1_inv;
    const double norm = F[i].norm();
    // A zero translation gives a zero matrix, which is left as it is. Its Sampson denominator is
    // 0, so no point supports it.
    if (norm > 0) F[i] /= norm;
  }
  return true;
}

// Thresholds are refreshed on each call, but the centres are fixed by the first call while
// centers_known stays set. The homography threshold never drops below its configured minimum.
void FundamentalDegeneracy::SetThresholds(const Points& X, const Points& Y,
                                          const double max_residual) {
  fundamental_threshold = max_residual;
  homography_threshold = std::max(min_homography_threshold, max_residual);
  if (centers_known) {
    return;
  }
  // Without a principal point, the middle of the points' bounding box stands in: corners (10, 20)
  // and (630, 460) give (320, 240).
  const auto box_center = [](const Points& points) {
    if (points.empty()) return Eigen::Vector2d(Eigen::Vector2d::Zero());
    Eigen::Vector2d lo = points[0], hi = points[0];
    for (const auto& p : points) {
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
    }
    return Eigen::Vector2d((lo + hi) * 0.5);
  };
  center1 = principal_point1.has_value() ? *principal_point1 : box_center(X);
  center2 = principal_point2.has_value() ? *principal_point2 : box_center(Y);
  centers_known = true;
}

// An essential matrix has two equal nonzero singular values. A ratio of 1.04 passes and 1.1 fails;
// the third value is not tested. Both calibrations are dereferenced, so callers check that they
// are set.
bool FundamentalDegeneracy::IsCalibrationConsistent(
    const Eigen::Matrix3d& F) const {
  const Eigen::Matrix3d E = calibration2->transpose() * F * *calibration1;
  const Eigen::Vector3d s = Eigen::JacobiSVD<Eigen::Matrix3d>(E).singularValues();
  return s(1) > 0 && s(0) / s(1) < 1.05;
}

// An inlier adds a value from -1 for a perfect fit up to just below 0 at the threshold. With
// threshold 4, an error of 1 adds -0.75, so lower totals are better.
FundamentalDegeneracy::Support FundamentalDegeneracy::HomographySupport(
    const Points& X, const Points& Y, const Eigen::Matrix3d& H) const {
  Support support;
  for (size_t i = 0; i < X.size(); ++i) {
    const double e = HomographyTransferError(H, X[i], Y[i]);
    if (e < homography_threshold) {
      ++support.count;
      support.score += e / homography_threshold - 1;
    }
  }
  return support;
}

// Builds a homography from each triplet and calls the sample degenerate if enough of its points
// fit one. The best one over all points is kept and refined for Recover. Needs at least seven
// sample entries.
bool FundamentalDegeneracy::IsSampleDegenerate(
    const Points& X, const Points& Y, const Eigen::Matrix3d& F,
    const std::vector<size_t>& sample) {
  // The first five triplets use only indices 0 to 6 and serve samples of seven. Dropping any two
  // of the seven points leaves at least one of these triplets whole, so five points on a plane
  // always include a complete one. The other five all involve index 7.
  static constexpr int kTriplets[10][3] = {{0, 1, 2}, {3, 4, 5}, {0, 1, 6},
                                           {3, 4, 6}, {2, 5, 6}, {0, 1, 7},
                                           {0, 2, 7}, {3, 5, 7}, {3, 6, 7},
                                           {2, 4, 7}};
  const int num_triplets = sample.size() >= 8 ? 10 : 5;
  has_best_homography = false;
  best_homography_inliers = 0;
  best_homography_score = kMaxDouble;
  const Eigen::Vector3d e2 = SecondEpipole(F);
  const Eigen::Matrix3d A = CrossMatrix(e2) * F;
  bool degenerate = false;
  for (int t = 0; t < num_triplets; ++t) {
    const size_t a = sample[kTriplets[t][0]];
    const size_t b = sample[kTriplets[t][1]];
    const size_t c = sample[kTriplets[t][2]];
    const std::optional<Eigen::Matrix3d> H =
        HomographyFromFundamental(A, e2, X[a], Y[a], X[b], Y[b], X[c], Y[c]);
    if (!H.has_value()) {
      continue;
    }
    size_t count = 0;
    // The three points that define the homography are counted as well, so min_plane_sample_points
    // has to include them.
    for (const size_t i : sample) {
      if (HomographyTransferError(*H, X[i], Y[i]) < homography_threshold) {
        ++count;
      }
    }
    if (count < min_plane_sample_points) {
      continue;
    }
    degenerate = true;
    const Support support = HomographySupport(X, Y, *H);
    // The sample only decides degeneracy; which homography is kept depends on its score over all
    // points.
    if (!has_best_homography || best_homography_score > support.score) {
      best_homography = *H;
      best_homography_inliers = support.count;
      best_homography_score = support.score;
      has_best_homography = true;
    }
  }
  if (degenerate) {
    OptimizeHomography(X, Y);
  }
  return degenerate;
}

std::vector<size_t> FundamentalDegeneracy::CollectHomographyInliers(
    const Points& X, const Points& Y) const {
  std::vector<size_t> inliers;
  for (size_t i = 0; i < X.size(); ++i) {
    if (HomographyTransferError(best_homography, X[i], Y[i]) <
        homography_threshold) {
      inliers.push_back(i);
    }
  }
  return inliers;
}

// Fits to the given points but scores over all of them, and replaces the best homography only when
// the score falls.
bool FundamentalDegeneracy::RefitHomography(const Points& X, const Points& Y,
                                            const std::vector<size_t>& indices) {
  if (indices.size() < 4) {
    return false;
  }
  Points X_subset, Y_subset;
  for (const size_t i : indices) {
    X_subset.push_back(X[i]);
    Y_subset.push_back(Y[i]);
  }
  Eigen::Matrix3d H;
  if (!EstimateWeightedHomography(X_subset, Y_subset,
                                  std::vector<double>(indices.size(), 1.0),
                                  &H)) {
    return false;
  }
  const Support support = HomographySupport(X, Y, H);
  if (best_homography_score > support.score) {
    const size_t old_count = best_homography_inliers;
    best_homography = H;
    best_homography_inliers = support.count;
    best_homography_score = support.score;
    has_best_homography = true;
    // Reports growth in the inlier count, not replacement: the homography may have changed even
    // when the answer is false.
    return support.count > old_count;
  }
  return false;
}

// Up to six fits on random subsets of the inliers are followed by up to two fits on all of them.
// Since RefitHomography accepts only better scores, the result is never worse than the starting
// homography.
void FundamentalDegeneracy::OptimizeHomography(const Points& X,
                                               const Points& Y) {
  std::vector<size_t> inliers = CollectHomographyInliers(X, Y);
  // Takes 80 percent, rounded down, or 50 once there are more than 50: 10 inliers give 8, and 4
  // give 3, which is too few and skips the random fits.
  const auto subset_size = [](const size_t m) {
    return m > 50 ? size_t{50} : static_cast<size_t>(std::floor(0.8 * m));
  };
  size_t q = subset_size(inliers.size());
  if (q >= 4) {
    for (int iter = 0; iter < 6; ++iter) {
      // Shuffles a copy, because the full inlier list is needed again in the next round.
      std::vector<size_t> subset = inliers;
      UniformShufflePrefix(static_cast<uint32_t>(q), &subset);
      subset.resize(q);
      if (!RefitHomography(X, Y, subset)) {
        continue;
      }
      inliers = CollectHomographyInliers(X, Y);
      q = subset_size(inliers.size());
      if (q < 4) {
        break;
      }
    }
  }
  for (int iter = 0; iter < 2; ++iter) {
    const double old_score = best_homography_score;
    RefitHomography(X, Y, inliers);
    // Stops when the score did not improve, which includes a failed fit or fewer than four
    // inliers.
    if (!(best_homography_score < old_score)) {
      break;
    }
    inliers = CollectHomographyInliers(X, Y);
  }
}

// Splits off the points that the plane does not explain. The second list leaves out those with
// very large errors and is the first source of pairs for PlaneAndParallax. Must run again whenever
// best_homography changes.
void FundamentalDegeneracy::CollectHomographyOutliers(const Points& X,
                                                      const Points& Y) {
  homography_outliers.clear();
  evaluation_outliers.clear();
  for (size_t i = 0; i < X.size(); ++i) {
    const double e = HomographyTransferError(best_homography, X[i], Y[i]);
    if (e > homography_threshold) {
      homography_outliers.push_back(i);
      if (e < max_evaluation_error) {
        evaluation_outliers.push_back(i);
      }
    }
  }
}

// Counts how many off-plane points agree with F. Points on the plane fit a whole family of
// matrices, so only the others tell whether F is right.
size_t FundamentalDegeneracy::NonPlanarSupport(const Points& X,
                                               const Points& Y,
                                               const Eigen::Matrix3d& F,
                                               const bool preemptive,
                                               const size_t max_so_far) {
  const size_t n = homography_outliers.size();
  size_t count = 0;
  for (size_t j = 0; j < n; ++j) {
    const size_t i = homography_outliers[j];
    if (SquaredSampsonError(Homogeneous(X[i]), Homogeneous(Y[i]), F) <
        fundamental_threshold) {
      ++count;
    } else if (preemptive && (n - j - 1) + count < max_so_far) {
      // Even if all remaining points agreed, the maximum would not be reached: 40 left and 5
      // counted stay below 50. The partial count returned is below max_so_far, so it can neither
      // win nor tie.
      return count;
    }
  }
  // Only complete counts enter the statistics. Once enough are collected they set the support that
  // chance alone could explain, with a floor of 3.
  if (!preemptive && !BothCalibrationsSet() &&
      non_planar_supports.size() < num_support_samples) {
    non_planar_supports.push_back(count);
    if (non_planar_supports.size() == num_support_samples) {
      size_t bound = 0;
      EstimateRandomInlierCount(non_planar_supports, 2.32, n, 0, false,
                                &bound);
      min_non_planar_support = std::max<size_t>(3, bound);
    }
  }
  return count;
}

// Until enough counts exist, half of the off-plane points are required, up to 10: 12 points need 6
// and 100 need 10. The answer can therefore change while counts are being collected.
size_t FundamentalDegeneracy::RequiredSupport() const {
  if (non_planar_supports.size() >= num_support_samples) {
    return min_non_planar_support;
  }
  return std::min<size_t>(homography_outliers.size() / 2, 10);
}

// Assumes the same focal length for both images and tries each value in the range, with the stored
// centres as principal points. The step has to be positive for the loop to end.
void FundamentalDegeneracy::FocalSweep(
    const Points& X, const Points& Y, const double max_residual,
    std::optional<Eigen::Matrix3d>* out_model, VSACScore* out_score,
    size_t* out_support) const {
  out_model->reset();
  *out_support = 0;
  std::vector<Eigen::Matrix3d> kept;
  size_t best = 0;
  const size_t n = homography_outliers.size();
  for (double f = min_focal; f <= max_focal; f += focal_step) {
    Eigen::Matrix3d K1, K2;
    K1 << f, 0, center1.x(), 0, f, center1.y(), 0, 0, 1;
    K2 << f, 0, center2.x(), 0, f, center2.y(), 0, 0, 1;
    Eigen::Matrix3d F[2];
    if (!FundamentalFromHomography(best_homography, K1, K2, F)) {
      continue;
    }
    for (const Eigen::Matrix3d& candidate : F) {
      size_t c = 0;
      for (size_t j = 0; j < n; ++j) {
        const size_t i = homography_outliers[j];
        if (SquaredSampsonError(Homogeneous(X[i]), Homogeneous(Y[i]),
                                candidate) < fundamental_threshold) {
          ++c;
        } else if ((n - j - 1) + c < best) {
          // Stopping here leaves c below best, so neither branch after the loop accepts this
          // candidate.
          break;
        }
      }
      if (c > best) {
        best = c;
        // A new maximum discards earlier candidates, and ties are collected. The costlier score
        // over all points is then computed for the tied ones only.
        kept.assign(1, candidate);
      } else if (c == best && c > 0) {
        kept.push_back(candidate);
      }
    }
  }
  for (const Eigen::Matrix3d& candidate : kept) {
    const VSACScore score = ScoreFundamental(X, Y, candidate, max_residual);
    if (!out_model->has_value() || out_score->score > score.score) {
      *out_model = candidate;
      *out_score = score;
      *out_support = best;
    }
  }
}

// Combines the plane with two points off it. Each off-plane pair gives a line from its
// plane-predicted position to its real one, both lines pass through the second epipole, and F is
// the epipole's cross matrix times the homography. Pairs are drawn from list, but support is
// counted over all homography outliers.
bool FundamentalDegeneracy::PlaneAndParallax(
    const Points& X, const Points& Y, const double max_residual,
    const std::vector<size_t>& list, const size_t budget,
    std::optional<Eigen::Matrix3d>* out_model, VSACScore* out_score,
    size_t* out_support) {
  out_model->reset();
  *out_support = 0;
  if (list.size() < 2 || homography_outliers.size() < 2) {
    return false;
  }
  // Starts a new set of counts, so the required support is judged on this run's matrices alone.
  non_planar_supports.clear();
  size_t best = 0;
  std::vector<Eigen::Matrix3d> kept;
  size_t m = budget;
  const double c = std::log(0.05);
  const uint64_t last = list.size() - 1;
  for (size_t t = 0; t < m; ++t) {
    const size_t i = list[RandomUniformInteger(last)];
    size_t j = list[RandomUniformInteger(last)];
    // After 16 redraws with no distinct second index the round is given up, though it still uses
    // budget.
    for (int redraw = 0; redraw < 16 && i == j; ++redraw) {
      j = list[RandomUniformInteger(last)];
    }
    if (i == j) {
      continue;
    }
    const Eigen::Vector3d li =
        Homogeneous(Y[i]).cross(best_homography * Homogeneous(X[i]));
    const Eigen::Vector3d lj =
        Homogeneous(Y[j]).cross(best_homography * Homogeneous(X[j]));
    const Eigen::Vector3d e2 = li.cross(lj);
    // Coincident lines have no single intersection and give a zero vector.
    if (e2.norm() <= 0) {
      continue;
    }
    Eigen::Matrix3d F = CrossMatrix(e2) * best_homography;
    const double norm = F.norm();
    if (!(norm > 0) || F.hasNaN()) {
      continue;
    }
    F /= norm;
    // Counts stay complete until enough are collected for the bound; after that, hopeless
    // candidates are cut short.
    const size_t s =
        NonPlanarSupport(X, Y, F,
                         non_planar_supports.size() >= num_support_samples,
                         best);
    if (s > best) {
      best = s;
      kept.assign(1, F);
      const double ratio = static_cast<double>(best) /
                           static_cast<double>(homography_outliers.size());
      // Number of draws that leaves a 5 percent chance of never picking two good points. Half of
      // the points agreeing gives log(0.05) / log(0.75) = 10.4, cut to 10. The floor inside the
      // logarithm keeps it finite when all agree. The budget only ever shrinks.
      const double needed =
          c / std::log(std::max(1 - ratio * ratio, 1e-300));
      if (std::isfinite(needed) && static_cast<double>(m) > needed) {
        m = static_cast<size_t>(std::max(needed, 0.0));
      }
    } else if (s == best && s > 0) {
      kept.push_back(F);
    }
  }
  if (kept.empty()) {
    return false;
  }
  // The best support must also exceed what chance would give; otherwise out_model stays empty.
  if (best < RequiredSupport()) {
    return false;
  }
  for (const Eigen::Matrix3d& candidate : kept) {
    const VSACScore score = ScoreFundamental(X, Y, candidate, max_residual);
    if (!out_model->has_value() || out_score->score > score.score) {
      *out_model = candidate;
      *out_score = score;
    }
  }
  *out_support = best;
  return true;
}

// Decides whether F is kept or replaced, and needs best_homography to be set. False keeps F. True
// with a model replaces it; true with a default score and out_model untouched reports that F is
// degenerate and nothing better was found.
bool FundamentalDegeneracy::Recover(const Points& X, const Points& Y,
                                    const Eigen::Matrix3d& F,
                                    const VSACScore& score,
                                    const double max_residual,
                                    Eigen::Matrix3d* out_model,
                                    VSACScore* out_score) {
  CollectHomographyOutliers(X, Y);
  std::optional<Eigen::Matrix3d> candidate;
  VSACScore candidate_score;
  size_t candidate_support = 0;
  bool failed = false;
  // Known calibrations leave only two possible matrices, and the lower score picks one.
  if (BothCalibrationsSet()) {
    Eigen::Matrix3d Fs[2];
    if (!FundamentalFromHomography(best_homography, *calibration1,
                                   *calibration2, Fs)) {
      failed = true;
    } else {
      candidate = Fs[0];
      candidate_score = ScoreFundamental(X, Y, Fs[0], max_residual);
      const VSACScore second = ScoreFundamental(X, Y, Fs[1], max_residual);
      if (second.score < candidate_score.score) {
        candidate = Fs[1];
        candidate_score = second;
      }
      candidate_support = NonPlanarSupport(X, Y, *candidate, false, 0);
    }
  } else if (focal_sweep) {
    FocalSweep(X, Y, max_residual, &candidate, &candidate_score,
               &candidate_support);
  }
  // Support of F itself off the plane, the measure that replacements have to match.
  const size_t a = NonPlanarSupport(X, Y, F, false, 0);
  if (BothCalibrationsSet() && failed) {
    *out_score = VSACScore();
    return true;
  }
  const bool better = candidate.has_value() &&
                      (candidate_support > a ||
                       score.score > candidate_score.score);
  // F stands if it has enough off-plane support and the candidate beats it neither in support nor
  // in score.
  if (a >= RequiredSupport() && !better) {
    return false;
  }
  // The candidate is certain to exist here, because a failed decomposition has already returned.
  if (BothCalibrationsSet()) {
    *out_model = *candidate;
    *out_score = candidate_score;
    return true;
  }
  std::optional<Eigen::Matrix3d> parallax;
  VSACScore parallax_score;
  size_t parallax_support = 0;
  // Moderate outliers are tried first, being more likely to show real parallax than gross
  // mismatches. All outliers are used only if that fails.
  if (!PlaneAndParallax(X, Y, max_residual, evaluation_outliers,
                        plane_and_parallax_iterations, &parallax,
                        &parallax_score, &parallax_support)) {
    PlaneAndParallax(X, Y, max_residual, homography_outliers,
                     plane_and_parallax_iterations, &parallax, &parallax_score,
                     &parallax_support);
  }
  // Asked again because PlaneAndParallax has cleared and refilled the counts behind the
  // requirement.
  const size_t required = RequiredSupport();
  const bool candidate_ok = candidate.has_value() &&
                            candidate_support >= required &&
                            candidate_support >= a;
  const bool parallax_ok = parallax.has_value() &&
                           parallax_support >= required &&
                           parallax_support >= a;
  if (candidate_ok) {
    // Both replacements qualify, so the score decides, and a tie goes to plane and parallax.
    if (parallax_ok && parallax_score.score <= candidate_score.score) {
      *out_model = *parallax;
      *out_score = parallax_score;
    } else {
      *out_model = *candidate;
      *out_score = candidate_score;
    }
    return true;
  }
  if (parallax_ok) {
    *out_model = *parallax;
    *out_score = parallax_score;
    return true;
  }
  // No replacement qualified. F is given up if its own support is too low, and is kept otherwise.
  if (a < required) {
    *out_score = VSACScore();
    return true;
  }
  return false;
}

// Checks a minimal sample straight after its matrix was estimated. False means that F stays in
// use; out_score is reset in every case, so it has a meaning only after true.
bool FundamentalDegeneracy::RecoverIfSampleDegenerate(
    const Points& X, const Points& Y, const std::vector<size_t>& sample,
    const Eigen::Matrix3d& F, const VSACScore& score,
    const double max_residual, Eigen::Matrix3d* out_model,
    VSACScore* out_score) {
  *out_score = VSACScore();
  if (!enabled) {
    return false;
  }
  SetThresholds(X, Y, max_residual);
  // A matrix that already fits the known calibrations is not questioned further.
  if (BothCalibrationsSet() && IsCalibrationConsistent(F)) {
    return false;
  }
  // The triplet table reads sample entries up to index 6.
  if (sample.size() < 7) {
    return false;
  }
  if (IsSampleDegenerate(X, Y, F, sample)) {
    return Recover(X, Y, F, score, max_residual, out_model, out_score);
  }
  return false;
}

// Does the same for a model with many inliers, where a fixed triplet table would not fit. It draws
// up to five random triplets and keeps the homography with the best score over all points.
// inlier_mask must follow the order of X and Y.
bool FundamentalDegeneracy::RecoverIfInliersDegenerate(
    const Points& X, const Points& Y, const Eigen::Matrix3d& F,
    const VSACScore& score, const std::vector<char>& inlier_mask,
    const double max_residual, Eigen::Matrix3d* out_model,
    VSACScore* out_score) {
  *out_score = VSACScore();
  if (!enabled) {
    return false;
  }
  SetThresholds(X, Y, max_residual);
  if (BothCalibrationsSet() && IsCalibrationConsistent(F)) {
    return false;
  }
  std::vector<size_t> inliers;
  for (size_t i = 0; i < inlier_mask.size(); ++i) {
    if (inlier_mask[i] != 0) inliers.push_back(i);
  }
  if (inliers.size() < 3) {
    return false;
  }
  const Eigen::Vector3d e2 = SecondEpipole(F);
  const Eigen::Matrix3d A = CrossMatrix(e2) * F;
  // Clearing the flag is enough: the first homography found is then stored without looking at the
  // old score.
  has_best_homography = false;
  const uint64_t last = inliers.size() - 1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const size_t p = RandomUniformInteger(last);
    const size_t q = RandomUniformInteger(last);
    const size_t r = RandomUniformInteger(last);
    // A repeated index uses up the attempt, so fewer than five homographies may be tested.
    if (p == q || p == r || q == r) {
      continue;
    }
    const size_t a = inliers[p], b = inliers[q], c = inliers[r];
    const std::optional<Eigen::Matrix3d> H =
        HomographyFromFundamental(A, e2, X[a], Y[a], X[b], Y[b], X[c], Y[c]);
    if (!H.has_value()) {
      continue;
    }
    const Support support = HomographySupport(X, Y, *H);
    if (!has_best_homography || best_homography_score > support.score) {
      best_homography = *H;
      best_homography_inliers = support.count;
      best_homography_score = support.score;
      has_best_homography = true;
    }
  }
  // Three pairs define the homography, so at least a fourth must agree before a plane is assumed.
  if (!has_best_homography || best_homography_inliers < 4) {
    return false;
  }
  return Recover(X, Y, F, score, max_residual, out_model, out_score);
}

}  // namespace sfmkit
