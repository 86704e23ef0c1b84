#include "sfmkit/geometry/homography_matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Zero counts as positive, so the result is never 0 and cannot cancel a term it multiplies.
double SignOf(const double value) { return value >= 0 ? 1 : -1; }

}  // namespace

// Gathers the two remaining rows and columns in ascending order, then subtracts the main product
// from the cross product, which yields the negated determinant directly. For i = 0, j = 1 the rows
// are 1, 2 and the columns 0, 2. No cofactor sign is applied.
double NegatedMinor(const Eigen::Matrix3d& M, const int i, const int j) {
  int rows[2], cols[2];
  for (int k = 0, r = 0, c = 0; k < 3; ++k) {
    if (k != i) rows[r++] = k;
    if (k != j) cols[c++] = k;
  }
  const int a = rows[0], b = rows[1], c = cols[0], d = cols[1];
  return M(b, c) * M(a, d) - M(b, d) * M(a, c);
}

Eigen::Matrix3d RotationFromHomography(const Eigen::Matrix3d& Hn, const Eigen::Vector3d& t,
                                       const Eigen::Vector3d& n, const double v) {
  return Hn * (Eigen::Matrix3d::Identity() - (2.0 / v) * t * n.transpose());
}

void DecomposeHomographyMatrix(const Eigen::Matrix3d& H, const Eigen::Matrix3d& K1,
                               const Eigen::Matrix3d& K2, std::vector<Rigid3d>* cams2_from_cams1,
                               std::vector<Eigen::Vector3d>* normals) {
  Eigen::Matrix3d Hn = K2.inverse() * H * K1;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(Hn);
  // A matrix of the form R + t n^T has a middle singular value of 1, and Eigen sorts singular
  // values in decreasing order, so dividing by entry 1 removes the unknown scale.
  Hn /= svd.singularValues()(1);
  // Negating a 3x3 matrix flips its determinant, so this settles the sign that the scaling leaves
  // open.
  if (Hn.determinant() < 0) Hn *= -1;

  const Eigen::Matrix3d S = Hn.transpose() * Hn - Eigen::Matrix3d::Identity();

  cams2_from_cams1->clear();
  normals->clear();
  // S vanishes for a rotation. Near that point the normals would be computed from rounding noise,
  // so a single pose without translation is returned.
  if (S.cwiseAbs().maxCoeff() < 1e-3) {
    cams2_from_cams1->emplace_back(Eigen::Quaterniond(Hn), Eigen::Vector3d::Zero());
    normals->push_back(Eigen::Vector3d::Zero());
    return;
  }

  const double M00 = NegatedMinor(S, 0, 0);
  const double M11 = NegatedMinor(S, 1, 1);
  const double M22 = NegatedMinor(S, 2, 2);
  // Rounding can push a minor that should be zero slightly below it, and the clamp keeps the
  // square root from giving NaN.
  const double r00 = std::sqrt(std::max(0.0, M00));
  const double r11 = std::sqrt(std::max(0.0, M11));
  const double r22 = std::sqrt(std::max(0.0, M22));
  const double e01 = SignOf(NegatedMinor(S, 0, 1));
  const double e12 = SignOf(NegatedMinor(S, 1, 2));
  const double e02 = SignOf(NegatedMinor(S, 0, 2));

  // The diagonal entry of largest magnitude becomes component k of both normals, which keeps them
  // away from zero length before they are normalized. The two differ only in the sign of the root
  // terms.
  int k = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::abs(S(i, i)) > std::abs(S(k, k))) k = i;
  }
  Eigen::Vector3d na, nb;
  if (k == 0) {
    na = Eigen::Vector3d(S(0, 0), S(0, 1) + r22, S(0, 2) + e12 * r11);
    nb = Eigen::Vector3d(S(0, 0), S(0, 1) - r22, S(0, 2) - e12 * r11);
  } else if (k == 1) {
    na = Eigen::Vector3d(S(0, 1) + r22, S(1, 1), S(1, 2) - e02 * r00);
    nb = Eigen::Vector3d(S(0, 1) - r22, S(1, 1), S(1, 2) + e02 * r00);
  } else {
    na = Eigen::Vector3d(S(0, 2) + e01 * r11, S(1, 2) + r00, S(2, 2));
    nb = Eigen::Vector3d(S(0, 2) - e01 * r11, S(1, 2) - r00, S(2, 2));
  }

  const double trace = S.trace();
  // The middle singular value of 1 makes S singular, so the root equals det(Hn) and v is twice
  // that. The minors are already negated, so subtracting them adds the ordinary ones.
  const double v = 2.0 * std::sqrt(std::max(0.0, 1.0 + trace - M00 - M11 - M22));
  const double e = SignOf(S(k, k));
  const double r = std::sqrt(std::max(0.0, 2.0 + trace + v));
  // This is the length of the translation, and r satisfies r^2 = nt^2 + 2v.
  const double nt = std::sqrt(std::max(0.0, 2.0 + trace - v));

  const Eigen::Vector3d ua = na.normalized();
  const Eigen::Vector3d ub = nb.normalized();
  // Each translation mixes both normals, with the other solution's normal in the leading term. It
  // is still in the frame before rotation, as RotationFromHomography needs it, and is turned by
  // the rotation afterwards.
  const Eigen::Vector3d ta_star = 0.5 * nt * (e * r * ub - nt * ua);
  const Eigen::Vector3d tb_star = 0.5 * nt * (e * r * ua - nt * ub);
  const Eigen::Matrix3d Ra = RotationFromHomography(Hn, ta_star, ua, v);
  const Eigen::Matrix3d Rb = RotationFromHomography(Hn, tb_star, ub, v);
  const Eigen::Vector3d ta = Ra * ta_star;
  const Eigen::Vector3d tb = Rb * tb_star;
  // Negating both t and n leaves t n^T unchanged, so each rotation yields two candidates. The
  // normals are output with the opposite sign to the n in Hn = R + t n^T.
  const Eigen::Quaterniond qa(Ra);
  const Eigen::Quaterniond qb(Rb);

  *cams2_from_cams1 = {Rigid3d(qa, ta), Rigid3d(qa, -ta), Rigid3d(qb, tb), Rigid3d(qb, -tb)};
  *normals = {-ua, ua, -ub, ub};
}

double ScoreHomographyCandidate(const Rigid3d& cam2_from_cam1,
                                const std::vector<Eigen::Vector3d>& cam_rays1,
                                const std::vector<Eigen::Vector3d>& cam_rays2,
                                std::vector<Eigen::Vector3d>* points3D) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());
  points3D->clear();
  double residual_sum = 0;
  for (size_t i = 0; i < cam_rays1.size(); ++i) {
    Eigen::Vector3d point3D;
    if (!TriangulateRayMidpoint(cam2_from_cam1, cam_rays1[i], cam_rays2[i], &point3D)) {
      // A skipped pair adds nothing to the sum, so a low residual may just mean few points;
      // compare the point counts first.
      continue;
    }
    const Eigen::Vector3d point3D_in_cam2 = cam2_from_cam1 * point3D;
    // The rays must have unit length for this to be a cosine. The clamp stops rounding above 1
    // from producing a negative residual.
    const double cos1 = std::clamp(point3D.normalized().dot(cam_rays1[i]), -1.0, 1.0);
    const double cos2 = std::clamp(point3D_in_cam2.normalized().dot(cam_rays2[i]), -1.0, 1.0);
    residual_sum += (1 - cos2) + (1 - cos1);
    points3D->push_back(point3D);
  }
  return residual_sum;
}

void PoseFromHomographyMatrix(const Eigen::Matrix3d& H, const Eigen::Matrix3d& K1,
                              const Eigen::Matrix3d& K2,
                              const std::vector<Eigen::Vector3d>& cam_rays1,
                              const std::vector<Eigen::Vector3d>& cam_rays2,
                              Rigid3d* cam2_from_cam1, Eigen::Vector3d* normal,
                              std::vector<Eigen::Vector3d>* points3D) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());
  std::vector<Rigid3d> cams2_from_cams1;
  std::vector<Eigen::Vector3d> normals;
  DecomposeHomographyMatrix(H, K1, K2, &cams2_from_cams1, &normals);
  THROW_CHECK_EQ(cams2_from_cams1.size(), normals.size());

  points3D->clear();
  double best_residual = std::numeric_limits<double>::max();
  std::vector<Eigen::Vector3d> tentative_points3D;
  for (size_t i = 0; i < cams2_from_cams1.size(); ++i) {
    const double residual =
        ScoreHomographyCandidate(cams2_from_cams1[i], cam_rays1, cam_rays2, &tentative_points3D);
    // The first candidate is always taken: an empty list ties with the
    // cleared output and every residual is below the initial best.
    if (tentative_points3D.size() > points3D->size() ||
        (tentative_points3D.size() == points3D->size() && best_residual > residual)) {
      *cam2_from_cam1 = cams2_from_cams1[i];
      *normal = normals[i];
      // The swap leaves the old best list in the scratch buffer, which the next scoring call
      // clears before use.
      std::swap(*points3D, tentative_points3D);
      best_residual = residual;
    }
  }
}

}  // namespace sfmkit
