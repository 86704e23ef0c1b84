/*
 * Recovers 3D points from viewing rays and measures the angle between such rays. Each
 * triangulation states its constraints as a homogeneous linear system, takes the unit vector that
 * the system maps closest to zero, and divides by its last component. On a false return the output
 * is left untouched. The versions taking projection matrices do not test whether the point lies in
 * front of the cameras; the ray midpoint version does.
 */
#include "sfmkit/geometry/triangulation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Unit bearing of normalised sphere coordinates (u, v). The sensor module has
// the same mapping; it is repeated here because the sensor module builds on
// this one.
Eigen::Vector3d SphereCoordsToBearing(const Eigen::Vector2d& uv) {
  // u and v are fractions of a full turn: (0, 0) gives +z, (0.25, 0) gives +x and (0, 0.25) gives
  // +y.
  const double lon = 2 * std::numbers::pi * uv(0);
  const double lat = 2 * std::numbers::pi * uv(1);
  return Eigen::Vector3d(std::sin(lon) * std::cos(lat), std::sin(lat),
                         std::cos(lon) * std::cos(lat));
}

}  // namespace

bool TriangulatePoint(const Matrix3x4d& cam1_from_world, const Matrix3x4d& cam2_from_world,
                      const Eigen::Vector2d& cam_point1, const Eigen::Vector2d& cam_point2,
                      Eigen::Vector3d* xyz, const bool spherical) {
  THROW_CHECK_NOTNULL(xyz);
  const Eigen::Vector3d b1 = spherical ? SphereCoordsToBearing(cam_point1)
                                       : Eigen::Vector3d(cam_point1(0), cam_point1(1), 1);
  const Eigen::Vector3d b2 = spherical ? SphereCoordsToBearing(cam_point2)
                                       : Eigen::Vector3d(cam_point2(0), cam_point2(1), 1);
  Eigen::Matrix4d A;
  // Each view gives two components, up to sign, of b x (P X) = 0. Bearings keep their z as a
  // factor, since it need not be 1; image points have z = 1 and drop it.
  if (spherical) {
    A.row(0) = b1(0) * cam1_from_world.row(2) - b1(2) * cam1_from_world.row(0);
    A.row(1) = b1(1) * cam1_from_world.row(2) - b1(2) * cam1_from_world.row(1);
    A.row(2) = b2(0) * cam2_from_world.row(2) - b2(2) * cam2_from_world.row(0);
    A.row(3) = b2(1) * cam2_from_world.row(2) - b2(2) * cam2_from_world.row(1);
  } else {
    A.row(0) = b1(0) * cam1_from_world.row(2) - cam1_from_world.row(0);
    A.row(1) = b1(1) * cam1_from_world.row(2) - cam1_from_world.row(1);
    A.row(2) = b2(0) * cam2_from_world.row(2) - cam2_from_world.row(0);
    A.row(3) = b2(1) * cam2_from_world.row(2) - cam2_from_world.row(1);
  }
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(A, Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return false;
  const Eigen::Matrix4d& V = svd.matrixV();
  // Singular values come in decreasing order, so the last column of V is the best solution; a zero
  // last component is a point at infinity.
  if (V(3, 3) == 0) return false;
  *xyz = V.col(3).head<3>() / V(3, 3);
  return true;
}

bool TriangulateMultiViewPoint(std::span<const Matrix3x4d> cams_from_world,
                               std::span<const Eigen::Vector2d> cam_points, Eigen::Vector3d* xyz,
                               const bool spherical) {
  THROW_CHECK_EQ(cams_from_world.size(), cam_points.size());
  THROW_CHECK_NOTNULL(xyz);
  // Summing term^T term keeps the system 4x4 for however many views.
  Eigen::Matrix4d A = Eigen::Matrix4d::Zero();
  for (size_t i = 0; i < cam_points.size(); ++i) {
    Eigen::Vector3d p = spherical ? SphereCoordsToBearing(cam_points[i])
                                  : Eigen::Vector3d(cam_points[i](0), cam_points[i](1), 1);
    // p p^T projects onto the ray only when p has unit length.
    if (p.squaredNorm() > 0) p.normalize();
    // term * X is the part of the camera-frame point perpendicular to the ray, zero when the point
    // lies on it.
    const Matrix3x4d term = cams_from_world[i] - p * p.transpose() * cams_from_world[i];
    A += term.transpose() * term;
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(A);
  if (solver.info() != Eigen::Success) return false;
  // Eigenvalues are sorted in increasing order, so the minimiser is the first column here, not the
  // last as with the SVD.
  const Eigen::Vector4d v = solver.eigenvectors().col(0);
  if (v(3) == 0) return false;
  *xyz = v.head<3>() / v(3);
  return true;
}

bool TriangulateRayMidpoint(const Rigid3d& cam2_from_cam1, const Eigen::Vector3d& cam_ray1,
                            const Eigen::Vector3d& cam_ray2, Eigen::Vector3d* point3D_in_cam1) {
  const Eigen::Quaterniond cam1_from_cam2_rotation = QuaternionInverse(cam2_from_cam1.rotation);
  const Eigen::Vector3d ray2_in_cam1 = RotateByQuaternion(cam1_from_cam2_rotation, cam_ray2);
  const Eigen::Vector3d center2_in_cam1 =
      RotateByQuaternion(cam1_from_cam2_rotation, -cam2_from_cam1.translation);
  // The null vector is (lambda1, lambda2, 1) up to scale: lambda1 r1 = c2 + lambda2 r2, where the
  // rays meet.
  Eigen::Matrix3d A;
  A.col(0) = cam_ray1;
  A.col(1) = -ray2_in_cam1;
  A.col(2) = -center2_in_cam1;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(A, Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return false;
  const Eigen::Matrix3d& V = svd.matrixV();
  if (V(2, 2) == 0) return false;
  const double lambda1 = V(0, 2) / V(2, 2);
  const double lambda2 = V(1, 2) / V(2, 2);
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  // Negated so that NaN is rejected too.
  if (!(lambda1 > kEps && lambda2 > kEps)) return false;
  *point3D_in_cam1 = 0.5 * (lambda1 * cam_ray1 + center2_in_cam1 + lambda2 * ray2_in_cam1);
  return true;
}

double CalculateTriangulationAngle(const double baseline_length_squared,
                                   const Eigen::Vector3d& proj_center1,
                                   const Eigen::Vector3d& proj_center2,
                                   const Eigen::Vector3d& point3D) {
  const double ray_length_squared1 = (point3D - proj_center1).squaredNorm();
  const double ray_length_squared2 = (point3D - proj_center2).squaredNorm();
  const double denominator = 2 * std::sqrt(ray_length_squared1 * ray_length_squared2);
  if (denominator == 0) return 0;
  // Law of cosines: squared sides 9 and 16 with squared baseline 25 give 0, a right angle.
  const double nominator = ray_length_squared1 + ray_length_squared2 - baseline_length_squared;
  // Rounding can push the ratio slightly past 1, where acos returns NaN.
  const double angle = std::acos(std::clamp(nominator / denominator, -1.0, 1.0));
  // Rays 170 degrees apart count as 10: the angle is taken between lines.
  return std::min(angle, std::numbers::pi - angle);
}

}  // namespace sfmkit
