/*
 * Scores one 3D point against one keypoint, as a squared pixel error, an angle in radians or an
 * in-front test. The pose overloads differ only in how the transform is stored: they bring the
 * point into the camera frame and pass it to a shared helper. The squared-error helper projects
 * the point, except for a sphere camera, where it compares directions and converts the angle into
 * pixels. Failed cases return a very large finite value or pi, so thresholds reject them without a
 * separate status.
 */
#include "sfmkit/scene/projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sfmkit {
namespace {

constexpr double kMaxError = std::numeric_limits<double>::max();
constexpr double kEps = std::numeric_limits<double>::epsilon();

double SquaredReprojectionErrorOfCamPoint(const Eigen::Vector2d& point2D,
                                          const Eigen::Vector3d& cam_point,
                                          const Camera& camera) {
  if (camera.model_id == CameraModelId::kSphereCamera) {
    return CalculateSquaredAngularError(point2D, cam_point, camera);
  }
  const std::optional<Eigen::Vector2d> proj = camera.ImgFromCam(cam_point);
  // The value stays finite, and so does its square root of about 1.3e154, so a caller that sums
  // square roots gets a huge mean rather than infinity or NaN.
  if (!proj) return kMaxError;
  return (*proj - point2D).squaredNorm();
}

}  // namespace

double CalculateSquaredReprojectionError(const Eigen::Vector2d& point2D,
                                         const Eigen::Vector3d& point3D,
                                         const Rigid3d& cam_from_world, const Camera& camera) {
  return SquaredReprojectionErrorOfCamPoint(point2D, cam_from_world * point3D, camera);
}

double CalculateSquaredReprojectionError(const Eigen::Vector2d& point2D,
                                         const Eigen::Vector3d& point3D,
                                         const Matrix3x4d& cam_from_world,
                                         const Camera& camera) {
  return SquaredReprojectionErrorOfCamPoint(point2D, TransformPoint(cam_from_world, point3D),
                                            camera);
}

double CalculateSquaredAngularError(const Eigen::Vector2d& point2D,
                                    const Eigen::Vector3d& cam_point, const Camera& camera) {
  const std::optional<Eigen::Vector2d> normalized = camera.CamFromImg(point2D);
  if (!normalized) return kMaxError;
  const double norm = cam_point.norm();
  if (norm < kEps) return kMaxError;
  const Eigen::Vector3d bearing = SphereBearing((*normalized)(0), (*normalized)(1));
  const Eigen::Vector3d direction = cam_point / norm;
  const double cos_angle = bearing.dot(direction);
  if (cos_angle < kEps) return kMaxError;
  // atan2 of the sine and cosine parts keeps its precision for tiny angles, where acos of a cosine
  // near 1 loses most digits.
  const double angle = std::atan2(bearing.cross(direction).norm(), cos_angle);
  // Twice the larger principal point coordinate is taken as the pixel length of the full circle. A
  // principal point of (1000, 500) gives 2000 / (2 pi), about 318.3 pixels per radian, so an angle
  // of 0.01 scores about 3.18 pixels, or 10.1 squared.
  const double pixels_per_radian =
      std::max(2 * camera.PrincipalPointX(), 2 * camera.PrincipalPointY()) /
      (2 * std::numbers::pi);
  const double error = angle * pixels_per_radian;
  return error * error;
}

double CalculateAngularError(const Eigen::Vector2d& point2D, const Eigen::Vector3d& point3D,
                             const Rigid3d& cam_from_world, const Camera& camera) {
  const std::optional<Eigen::Vector2d> normalized = camera.CamFromImg(point2D);
  if (!normalized) return std::numbers::pi;
  Eigen::Vector3d ray;
  if (camera.model_id == CameraModelId::kSphereCamera) {
    ray = SphereBearing((*normalized)(0), (*normalized)(1));
  } else {
    // The appended 1 keeps the length at 1 or more, so this ray can be normalised.
    ray = normalized->homogeneous();
  }
  const double norm = ray.norm();
  if (norm > 0) ray /= norm;
  return CalculateNormalizedAngularError(ray, point3D, cam_from_world);
}

namespace {

double AngleToCamPoint(const Eigen::Vector3d& ray, Eigen::Vector3d cam_point) {
  const double norm = cam_point.norm();
  if (norm > 0) cam_point /= norm;
  // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN. A
  // point exactly at the camera centre stays the zero vector and yields pi / 2.
  return std::acos(std::clamp(ray.dot(cam_point), -1.0, 1.0));
}

}  // namespace

double CalculateNormalizedAngularError(const Eigen::Vector3d& ray,
                                       const Eigen::Vector3d& point3D,
                                       const Rigid3d& cam_from_world) {
  return AngleToCamPoint(ray, cam_from_world * point3D);
}

double CalculateNormalizedAngularError(const Eigen::Vector3d& ray,
                                       const Eigen::Vector3d& point3D,
                                       const Matrix3x4d& cam_from_world) {
  return AngleToCamPoint(ray, TransformPoint(cam_from_world, point3D));
}

bool HasPointPositiveDepthSphere(const Matrix3x4d& cam_from_world,
                                 const Eigen::Vector3d& point3D,
                                 const Eigen::Vector2d& normalized_point) {
  const Eigen::Vector3d bearing = SphereBearing(normalized_point(0), normalized_point(1));
  return bearing.dot(TransformPoint(cam_from_world, point3D)) >= kEps;
}

}  // namespace sfmkit
