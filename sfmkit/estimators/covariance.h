// Covariance of the parameters of a solved bundle adjustment.
//
// The problem is linearised once at its current values (loss functions
// applied): with J the Jacobian of all residuals with respect to the free
// parameter blocks, in their tangent coordinates, the information matrix is
// H = J^T J. Its covariance is H^-1, read here block by block:
//  - a 3D point's covariance is the inverse of its own (damped) 3x3 block of
//    H: the point's uncertainty when every camera is held fixed;
//  - the poses (and, when asked for, the other free blocks: camera
//    intrinsics, rig offsets) are what remains after the points are
//    eliminated by the Schur complement S = Hcc - Hcp Hpp^-1 Hpc. Other
//    blocks that are not asked for are eliminated from S the same way. The
//    result keeps a factor L_inv with S^-1 = L_inv^T L_inv, from which
//    ExtractCovarianceBlock forms any block of S^-1.
//
// Column layout of S and L_inv: the poses in the order of the pose list, each
// its rotation's tangent coordinates (if the rotation is free) and then its
// translation's (if free); then, with ALL_PARAMETERS only, the other free
// blocks in the problem's order, each with its tangent size. Blocks held
// constant belong to no list and no index.
//
// A pose is the rig_from_world of an image's frame; the frame must be
// trivial (the image's camera is the rig's reference sensor), so that this
// is the image's cam_from_world. A gauge that the problem leaves free (the
// global frame and scale) makes S rank deficient: no result then.
//
// Numerical failure is not an error: the result is empty and a warning says
// why. Nothing here changes the reconstruction or the problem.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ceres/problem.h>

#include <Eigen/Core>

#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

class BundleAdjuster;

// The parameter blocks of one image's pose; a null block is not estimated.
struct CovariancePoseBlock {
  image_t image_id = kInvalidImageId;
  // The quaternion (4 values) of the pose.
  const double* rotation = nullptr;
  // The translation (3 values) of the pose.
  const double* translation = nullptr;
};

struct CovariancePointBlock {
  point3D_t point3D_id = kInvalidPoint3DId;
  const double* xyz = nullptr;
};

struct BACovarianceOptions {
  // Which covariances are wanted. The blocks that are not wanted are
  // eliminated, not held fixed.
  enum class Scope {
    // Poses; other blocks eliminated.
    POSES_ONLY = 0,
    // Points only.
    POINTS_ONLY = 1,
    // Points and poses; other blocks eliminated.
    POSES_AND_POINTS = 2,
    // Points, poses and every other free block.
    ALL_PARAMETERS = 3,
  };
  Scope scope = Scope::ALL_PARAMETERS;

  // Added to the diagonal of every point block before it is inverted, and to
  // the diagonal of the other blocks when they are eliminated.
  double damping = 1e-8;

  // When not empty, the poses whose covariance is wanted, instead of the
  // poses of all posed images of the reconstruction. Every non-null block
  // must be a free block of the problem.
  std::vector<CovariancePoseBlock> custom_pose_blocks;
};

struct BACovariance {
  // The 3x3 covariance of each free point with the cameras held fixed.
  std::unordered_map<point3D_t, Eigen::Matrix3d> point_covariances;
  // (first column, number of columns) of each pose in L_inv: rotation
  // tangent coordinates first, then translation.
  std::unordered_map<image_t, std::pair<int, int>> pose_index;
  // (first column, number of columns) of each other free block in L_inv;
  // filled with ALL_PARAMETERS only, since other scopes eliminate them.
  std::unordered_map<const double*, std::pair<int, int>> other_index;
  // S^-1 = L_inv^T L_inv; empty with POINTS_ONLY.
  Eigen::MatrixXd L_inv;

  // The covariance of one other block in its tangent coordinates; nothing
  // when the block is not in other_index.
  std::optional<Eigen::MatrixXd> OtherBlockCovariance(const double* params) const;
};

// Estimates the covariances of a solved problem built over the
// reconstruction's poses, points and other blocks. The problem is only
// evaluated (its Jacobian at the current values), never changed; Ceres'
// evaluation interface needs it non-const. Throws when a posed image's frame
// is not trivial or a custom pose block is not a free block of the problem.
std::optional<BACovariance> EstimateBACovariance(const BACovarianceOptions& options,
                                                 const Reconstruction& reconstruction,
                                                 ceres::Problem& problem);

// The same over the problem of a bundle adjuster that has solved; throws
// "'bundle_adjuster.Problem()' Must be non NULL" when it holds no problem.
std::optional<BACovariance> EstimateBACovariance(const BACovarianceOptions& options,
                                                 const Reconstruction& reconstruction,
                                                 BundleAdjuster& bundle_adjuster);

// L_inv(:, row_start ... row_start + row_size - 1)^T *
// L_inv(:, col_start ... col_start + col_size - 1): the covariance between the
// parameters of two column ranges.
Eigen::MatrixXd ExtractCovarianceBlock(const Eigen::MatrixXd& L_inv, int row_start, int col_start,
                                       int row_size, int col_size);

// The posterior covariance of the free intrinsics of one camera after an
// adjustment, and the condition number of their correlation matrix.
struct IntrinsicsCovariance {
  // Rows and columns in the order of `param_indices`.
  Eigen::MatrixXd covariance;
  // The free parameter positions, ascending.
  std::vector<int64_t> param_indices;
  // +infinity when the correlation matrix is singular.
  double condition = 0;
  // False when no covariance could be produced; the rest is then meaningless.
  bool valid = false;
};

// The covariance of the camera's free intrinsics `free_param_indices` from the
// solved problem of the adjuster (all parameters estimated, damping 1e-8).
// Invalid when nothing is requested, the camera is absent or not free in the
// problem, the estimate fails, or the camera's free block has another size
// than requested (logged as a warning). Throws when the adjuster holds no
// problem.
IntrinsicsCovariance ComputeIntrinsicsCovarianceBlock(const Reconstruction& reconstruction,
                                                      BundleAdjuster& bundle_adjuster,
                                                      camera_t camera_id,
                                                      const std::vector<uint64_t>& free_param_indices);

// The condition number (1 + rho) / (1 - rho) of the correlation of the first
// two parameters of `param_indices` (ended early by a negative entry); +infinity
// for every degenerate case (missing parameter, non-positive variance,
// correlation of 1).
double PairCorrelationCondition(const IntrinsicsCovariance& covariance,
                                const std::vector<int32_t>& param_indices);

}  // namespace sfmkit
