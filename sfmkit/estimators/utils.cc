/*
 * Scores two-view and absolute-pose models against point data, and conditions image points before
 * a model is estimated from them. The scoring functions resize the caller's output vector and
 * write one squared residual per correspondence, in input order, so index i of the output belongs
 * to index i of the inputs. Where an error is undefined or the geometry is degenerate, they write
 * a huge finite value instead of NaN. Nothing is kept between calls.
 */
#include "sfmkit/estimators/utils.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Finite, so it still compares as larger than ordinary residuals, but adding two of them overflows
// to infinity.
constexpr double kMaxResidual = std::numeric_limits<double>::max();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

}  // namespace

// First-order approximation of the squared distance to the epipolar constraint: the squared
// algebraic error x2^T E x1 divided by the squared length of its gradient over the first two
// coordinates of both points. Scaling E leaves the result unchanged, since numerator and
// denominator both grow with the square of the scale.
double ComputeSquaredSampsonError(const Eigen::Vector3d& x1,
                                  const Eigen::Vector3d& x2,
                                  const Eigen::Matrix3d& E) {
  const Eigen::Vector3d l =
      x1(0) * E.col(0) + x1(1) * E.col(1) + x1(2) * E.col(2);
  const double r = x2.dot(l);
  // m0 and m1 are the first two entries of E^T x2; the third is not needed for the gradient.
  const double m0 = x2.dot(E.col(0));
  const double m1 = x2.dot(E.col(1));
  const double d = m0 * m0 + m1 * m1 + l(0) * l(0) + l(1) * l(1);
  if (d == 0.0) {
    return kMaxResidual;
  }
  return r * r / d;
}

// Moves the centroid to the origin and scales uniformly to an RMS distance of sqrt(2). For (0,0)
// and (2,0) the centroid is (1,0), the RMS distance 1 and the scale sqrt(2), giving (-sqrt(2),0)
// and (sqrt(2),0). A model estimated from the output must be composed with normed_from_orig to
// apply to the original points.
void CenterAndNormalizePoints(const std::vector<Eigen::Vector2d>& points,
                              std::vector<Eigen::Vector2d>* normed_points,
                              Eigen::Matrix3d* normed_from_orig) {
  const size_t num_points = points.size();
  THROW_CHECK_GT(num_points, 0);

  Eigen::Vector2d centroid(0, 0);
  for (const Eigen::Vector2d& point : points) {
    centroid += point;
  }
  centroid /= static_cast<double>(num_points);

  double sum_squared_dist = 0;
  for (const Eigen::Vector2d& point : points) {
    sum_squared_dist += (point - centroid).squaredNorm();
  }
  const double rms_dist =
      std::sqrt(sum_squared_dist / static_cast<double>(num_points));
  const double scale = std::sqrt(2.0) / rms_dist;

  *normed_from_orig << scale, 0, -scale * centroid(0), 0, scale,
      -scale * centroid(1), 0, 0, 1;

  normed_points->resize(num_points);
  for (size_t i = 0; i < num_points; ++i) {
    (*normed_points)[i] =
        (*normed_from_orig * points[i].homogeneous()).hnormalized();
  }
}

void ComputeSquaredSampsonErrors(const std::vector<Eigen::Vector2d>& points1,
                                 const std::vector<Eigen::Vector2d>& points2,
                                 const Eigen::Matrix3d& E,
                                 std::vector<double>* residuals) {
  const size_t num_points1 = points1.size();
  THROW_CHECK_EQ(num_points1, points2.size());
  residuals->resize(num_points1);
  // Two correspondences at a time on vectors of two doubles. Each lane does
  // the arithmetic of ComputeSquaredSampsonError in the same order; the
  // products with the homogeneous coordinate 1 it leaves out are exact, so
  // the residuals are the same to the bit.
  using Pair = double __attribute__((vector_size(2 * sizeof(double))));
  double* const out = residuals->data();
  size_t i = 0;
  // Testing i + 1 avoids the unsigned wraparound that num_points1 - 1 would give for empty input.
  // With five points this loop handles 0 to 3 and the scalar loop below handles 4.
  for (; i + 1 < num_points1; i += 2) {
    const Pair x0 = {points1[i].x(), points1[i + 1].x()};
    const Pair x1 = {points1[i].y(), points1[i + 1].y()};
    const Pair y0 = {points2[i].x(), points2[i + 1].x()};
    const Pair y1 = {points2[i].y(), points2[i + 1].y()};
    const Pair l0 = x0 * E(0, 0) + x1 * E(0, 1) + E(0, 2);
    const Pair l1 = x0 * E(1, 0) + x1 * E(1, 1) + E(1, 2);
    const Pair l2 = x0 * E(2, 0) + x1 * E(2, 1) + E(2, 2);
    const Pair r = y0 * l0 + y1 * l1 + l2;
    const Pair m0 = y0 * E(0, 0) + y1 * E(1, 0) + E(2, 0);
    const Pair m1 = y0 * E(0, 1) + y1 * E(1, 1) + E(2, 1);
    const Pair d = m0 * m0 + m1 * m1 + l0 * l0 + l1 * l1;
    const Pair e = r * r / d;
    // The division above ran for both lanes, so a zero denominator has left NaN or infinity in e,
    // which is discarded here.
    out[i] = d[0] == 0.0 ? kMaxResidual : e[0];
    out[i + 1] = d[1] == 0.0 ? kMaxResidual : e[1];
  }
  for (; i < num_points1; ++i) {
    out[i] = ComputeSquaredSampsonError(points1[i].homogeneous(),
                                        points2[i].homogeneous(), E);
  }
}

void ComputeSquaredSampsonErrorsRays(const std::vector<Eigen::Vector3d>& ray1,
                                     const std::vector<Eigen::Vector3d>& ray2,
                                     const Eigen::Matrix3d& E,
                                     std::vector<double>* residuals) {
  const size_t num_ray1 = ray1.size();
  THROW_CHECK_EQ(num_ray1, ray2.size());
  residuals->resize(num_ray1);
  for (size_t i = 0; i < num_ray1; ++i) {
    (*residuals)[i] = ComputeSquaredSampsonError(ray1[i], ray2[i], E);
  }
}

// Variant for unit-length bearings, where the gradient is taken on the tangent plane of the
// sphere.
void ComputeSquaredSampsonErrorsBearings(
    const std::vector<Eigen::Vector3d>& points1,
    const std::vector<Eigen::Vector3d>& points2, const Eigen::Matrix3d& E,
    std::vector<double>* residuals) {
  CHECK_EQ(points1.size(), points2.size());
  const size_t num_points = points1.size();
  residuals->resize(num_points);
  const Eigen::Matrix3d E_copy = E;
  for (size_t i = 0; i < num_points; ++i) {
    const Eigen::Vector3d a = E_copy * points1[i];
    const Eigen::Vector3d b = E_copy.transpose() * points2[i];
    const double r = points2[i].dot(a);
    const double r2 = r * r;
    // For unit vectors, the dot products of a with points2[i] and of b with points1[i] both equal
    // r, so subtracting r2 from each squared norm removes the radial part.
    const double denom = a.squaredNorm() + b.squaredNorm() - 2.0 * r2;
    (*residuals)[i] = denom > 1e-14 ? r2 / denom : kMaxResidual;
  }
}

// Residuals are squared angles in radians; the bearings must have unit length for the dot product
// to be a cosine.
void ComputeSquaredAngularErrors(
    const std::vector<Eigen::Vector3d>& bearings3D,
    const std::vector<Eigen::Vector3d>& points3D,
    const Eigen::Matrix<double, 3, 4>& cam_from_world,
    std::vector<double>* residuals) {
  CHECK_EQ(bearings3D.size(), points3D.size());
  const size_t num_points = bearings3D.size();
  residuals->resize(num_points);
  const Eigen::Matrix3d R = cam_from_world.leftCols<3>();
  const Eigen::Vector3d t = cam_from_world.col(3);
  for (size_t i = 0; i < num_points; ++i) {
    Eigen::Vector3d p = R * points3D[i] + t;
    const double length = p.norm();
    if (length > kEpsilon) {
      p /= length;
    }
    const double cos_angle = p.dot(bearings3D[i]);
    // Points at 90 degrees or more from the bearing get the maximum residual, as does a point at
    // the camera center, whose p stays near zero.
    if (cos_angle > kEpsilon) {
      // Rounding can push the cosine just above 1, where acos returns NaN. A cosine of 0.5 gives
      // about 1.047 and a residual near 1.097.
      const double angle = std::acos(std::min(cos_angle, 1.0));
      (*residuals)[i] = angle * angle;
    } else {
      (*residuals)[i] = kMaxResidual;
    }
  }
}

}  // namespace sfmkit
