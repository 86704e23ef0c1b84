// Minimal solvers of absolute pose: three bearings of one camera, four image
// points of a camera with unknown focal length, and three rays of a
// generalized camera (a rig whose rays start at different centres).
//
// Every solver takes its correspondences as parallel lists, empties its
// output list and appends one `SolverPose` per admissible real solution,
// returning their number. A degenerate sample (coincident or collinear
// points, zero rays, non-finite values) is no error: it yields no pose or
// only finite poses. Poses map world points into the camera (or rig) frame,
// x = R(q) * X + t, with the rotation as a unit quaternion stored
// (w, x, y, z); the estimators convert them to their own pose forms.
//
// Methods:
//  - three bearings and the generalized three rays: the three equations
//    |(o_i + l_i d_i) - (o_j + l_j d_j)| = |X_i - X_j| in the ray depths l_i
//    are reduced by eliminating l_2 and l_3 to one polynomial of degree eight
//    in l_1 (of degree four in l_1^2 when all rays share one centre), whose
//    real roots are polished by Newton steps on the three equations; the
//    pose is the rigid fit of the world points to the points on the rays.
//  - four points with unknown focal length: with the first world point as
//    origin and the scale fixed by the last entry of the projection matrix,
//    the eight projection equations make the first two rows of the 3x3 part
//    M of the projection matrix affine functions of its third row; mutual
//    orthogonality of the three rows leaves three quadrics in three
//    unknowns, solved by the null space of their Macaulay matrix and a
//    multiplication matrix (eight solutions), then polished by Newton steps.
//    The two rows of the image give two focal estimates f1 = |m1| / |m3| and
//    f2 = |m2| / |m3|, equal for exact data; the reported focal length is
//    (f1 + f2) / 2. Four coplanar world points are degenerate here.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

struct SolverPose {
  // Unit quaternion (w, x, y, z).
  Eigen::Vector4d rotation = Eigen::Vector4d(1, 0, 0, 0);
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// [R | t] of a solver pose.
Matrix3x4d SolverPoseToMatrix(const SolverPose& pose);
// The pose as a rigid transform (quaternion stored x, y, z, w).
Rigid3d SolverPoseToRigid3d(const SolverPose& pose);

// Pose of a camera from three bearings (directions in the camera frame,
// scaled to unit length here) and their world points: up to four poses with
// l_i * d_i = R * X_i + t at depths l_i >= 0. Reads the first three entries
// of both lists only; shorter lists or a null `poses` give 0.
int SolveP3P(const std::vector<Eigen::Vector3d>& bearings,
             const std::vector<Eigen::Vector3d>& points3D, std::vector<SolverPose>* poses);

// Pose and focal length of a camera from four image points given relative to
// the principal point (pixels) and their four world points. Each solution
// has every point in front of the camera and projects a camera point
// (x, y, z) to (f x / z, f y / z). With `filter_solutions` only the solution
// with the smallest max(|f1 / f2 - 1|, |f2 / f1 - 1|) is kept, and only when
// that value is below 1 (the first one on ties), so at most one remains;
// otherwise all (up to eight) are reported. `focal_lengths` receives one
// entry per pose. Null outputs or fewer than four points give 0.
int SolveFourPointPose(const std::vector<Eigen::Vector2d>& points2D,
                       const std::vector<Eigen::Vector3d>& points3D, std::vector<SolverPose>* poses,
                       std::vector<double>* focal_lengths, bool filter_solutions);

// Pose of a generalized camera from three rays (origins and directions in
// the rig frame; directions scaled to unit length here) and their world
// points: up to eight rig_from_world poses with o_i + l_i d_i = R X_i + t at
// l_i >= 0. Reads the first three entries of each list; shorter lists or a
// null `poses` give 0.
int SolveGeneralizedP3P(const std::vector<Eigen::Vector3d>& origins,
                        const std::vector<Eigen::Vector3d>& directions,
                        const std::vector<Eigen::Vector3d>& points3D,
                        std::vector<SolverPose>* poses);

}  // namespace sfmkit
