// Per-correspondence error measures of two-view models and the point
// normalisation applied before linear estimation.
//
// A 3x3 two-view matrix E relates a first-view point or ray x1 to the
// second-view one x2 by x2^T * E * x1 = 0. Every list function resizes its
// output to the number of pairs and writes one squared error per pair; a
// degenerate pair gets the largest finite double so that no threshold accepts
// it.
#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace sfmkit {

// Squared Sampson error of one correspondence: (x2^T E x1)^2 divided by the
// squared norm of the first two components of E x1 and of E^T x2. The vectors
// are used as given (image points must carry a third component 1). Returns
// the largest finite double when the denominator is exactly zero and NaN when
// an input holds a NaN.
double ComputeSquaredSampsonError(const Eigen::Vector3d& x1,
                                  const Eigen::Vector3d& x2,
                                  const Eigen::Matrix3d& E);

// Moves the centroid of the points to the origin and scales them to a
// root-mean-square distance of sqrt(2). normed_from_orig receives the 3x3
// transform [[s, 0, -s cx], [0, s, -s cy], [0, 0, 1]]. Throws on an empty
// list. Coincident points give an infinite scale and NaN points.
void CenterAndNormalizePoints(const std::vector<Eigen::Vector2d>& points,
                              std::vector<Eigen::Vector2d>* normed_points,
                              Eigen::Matrix3d* normed_from_orig);

// Squared Sampson errors of image points lifted to (x, y, 1). Throws when the
// lists differ in length.
void ComputeSquaredSampsonErrors(const std::vector<Eigen::Vector2d>& points1,
                                 const std::vector<Eigen::Vector2d>& points2,
                                 const Eigen::Matrix3d& E,
                                 std::vector<double>* residuals);

// Squared Sampson errors of camera rays used unchanged. Throws when the lists
// differ in length.
void ComputeSquaredSampsonErrorsRays(const std::vector<Eigen::Vector3d>& ray1,
                                     const std::vector<Eigen::Vector3d>& ray2,
                                     const Eigen::Matrix3d& E,
                                     std::vector<double>* residuals);

// Squared Sampson errors of unit bearings in the tangent planes of the unit
// sphere: r^2 / (|E x1|^2 + |E^T x2|^2 - 2 r^2) with r = x2^T E x1, or the
// largest finite double when that denominator is not above 1e-14. Lists of
// different length end the process.
void ComputeSquaredSampsonErrorsBearings(
    const std::vector<Eigen::Vector3d>& points1,
    const std::vector<Eigen::Vector3d>& points2, const Eigen::Matrix3d& E,
    std::vector<double>* residuals);

// Squared angle between each bearing and the direction of its 3D point in the
// camera [R | t]; the largest finite double for points at or beyond 90
// degrees from the bearing. Lists of different length end the process.
void ComputeSquaredAngularErrors(
    const std::vector<Eigen::Vector3d>& bearings3D,
    const std::vector<Eigen::Vector3d>& points3D,
    const Eigen::Matrix<double, 3, 4>& cam_from_world,
    std::vector<double>* residuals);

}  // namespace sfmkit
