// Triangulation of a 3D point from calibrated observations and the angle
// between two viewing rays.
//
// Observations are camera-plane points (x/z, y/z). In spherical mode the same
// two numbers are normalised sphere coordinates (u, v) of a sphere camera and
// are turned into the unit bearing
//   (sin 2πu · cos 2πv, sin 2πv, cos 2πu · cos 2πv).
// Pose matrices are cam_from_world [R | t]. On a false result the output is
// left untouched; there is no depth test unless stated.
#pragma once

#include <span>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

// Linear two-view triangulation (smallest right singular vector of the 4x4
// system). False when the decomposition fails (non-finite input) or the point
// is at infinity. `xyz` must not be null.
bool TriangulatePoint(const Matrix3x4d& cam1_from_world, const Matrix3x4d& cam2_from_world,
                      const Eigen::Vector2d& cam_point1, const Eigen::Vector2d& cam_point2,
                      Eigen::Vector3d* xyz, bool spherical = false);

// Linear triangulation over any number of views, minimising the distances of
// the point to all rays through one accumulated 4x4 normal matrix. The
// sequences must have the same length; `xyz` must not be null.
bool TriangulateMultiViewPoint(std::span<const Matrix3x4d> cams_from_world,
                               std::span<const Eigen::Vector2d> cam_points, Eigen::Vector3d* xyz,
                               bool spherical = false);

// Midpoint of the closest approach of two rays, in camera-1 coordinates.
// False unless the point lies in front of both cameras.
bool TriangulateRayMidpoint(const Rigid3d& cam2_from_cam1, const Eigen::Vector3d& cam_ray1,
                            const Eigen::Vector3d& cam_ray2, Eigen::Vector3d* point3D_in_cam1);

// Angle in radians, in [0, π/2], between the rays from the two projection
// centres to the point; baseline_length_squared is |proj_center1 -
// proj_center2|², passed in so that callers compute it once per camera pair.
double CalculateTriangulationAngle(double baseline_length_squared,
                                   const Eigen::Vector3d& proj_center1,
                                   const Eigen::Vector3d& proj_center2,
                                   const Eigen::Vector3d& point3D);

}  // namespace sfmkit
