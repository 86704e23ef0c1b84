// Errors of a 3D point against one observation, in pixels or radians.
#pragma once

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/camera.h"

namespace sfmkit {

// Squared pixel distance between the observation and the projection of the
// world point; the largest finite double when the point has no projection.
// SPHERE_CAMERA observations are scored by CalculateSquaredAngularError.
double CalculateSquaredReprojectionError(const Eigen::Vector2d& point2D,
                                         const Eigen::Vector3d& point3D,
                                         const Rigid3d& cam_from_world, const Camera& camera);
double CalculateSquaredReprojectionError(const Eigen::Vector2d& point2D,
                                         const Eigen::Vector3d& point3D,
                                         const Matrix3x4d& cam_from_world,
                                         const Camera& camera);

// Squared pixel-equivalent angle between a SPHERE_CAMERA observation and a
// camera-space point; the largest finite double when the observation cannot
// be unprojected, the point sits at the centre or lies 90 degrees or more off.
double CalculateSquaredAngularError(const Eigen::Vector2d& point2D,
                                    const Eigen::Vector3d& cam_point, const Camera& camera);

// Angle in radians between the observation's viewing ray and the point;
// pi when the observation cannot be unprojected.
double CalculateAngularError(const Eigen::Vector2d& point2D, const Eigen::Vector3d& point3D,
                             const Rigid3d& cam_from_world, const Camera& camera);

// Angle in radians between a unit ray and the direction of the point in the
// camera.
double CalculateNormalizedAngularError(const Eigen::Vector3d& ray,
                                       const Eigen::Vector3d& point3D,
                                       const Rigid3d& cam_from_world);
double CalculateNormalizedAngularError(const Eigen::Vector3d& ray,
                                       const Eigen::Vector3d& point3D,
                                       const Matrix3x4d& cam_from_world);

// True when the point lies in front of the spherical observation's bearing.
bool HasPointPositiveDepthSphere(const Matrix3x4d& cam_from_world,
                                 const Eigen::Vector3d& point3D,
                                 const Eigen::Vector2d& normalized_point);

}  // namespace sfmkit
