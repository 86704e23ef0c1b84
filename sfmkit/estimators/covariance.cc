/*
 * Derives covariances of bundle-adjustment parameters from the Jacobian of a Ceres problem.
 * ReduceToPoses lists the free blocks, gives them column ranges and eliminates the points, and for
 * some scopes the other parameters too, which leaves a reduced system S. S is then factored,
 * either into L_inv for arbitrary blocks of the inverse or for a few columns when one camera's
 * block is enough. Blocks are identified by address, so the problem must have been built on the
 * memory of the reconstruction passed in. The column order poses, others, points is shared by the
 * Jacobian, S and the index maps and must stay the same in all of them. Numerical failures are
 * logged and end in an empty or invalid result.
 */
#include "sfmkit/estimators/covariance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <ceres/crs_matrix.h>

#include <Eigen/LU>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <Eigen/SVD>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double>;

// Pivots of the reduced matrix up to this size count as rank deficiency.
constexpr double kRankThreshold = 1e-6;

// The order of the two tests matters: Ceres aborts when asked about the constancy of an address it
// does not know.
bool IsFreeBlock(const ceres::Problem& problem, const double* values) {
  return problem.HasParameterBlock(values) && !problem.IsParameterBlockConstant(values);
}

// Null when the block is not a free block of the problem.
const double* FreeBlockOrNull(const ceres::Problem& problem, const double* values) {
  return IsFreeBlock(problem, values) ? values : nullptr;
}

// The free points, in the reconstruction's point order.
std::vector<CovariancePointBlock> GetCovariancePointBlocks(const Reconstruction& reconstruction,
                                                           const ceres::Problem& problem) {
  std::vector<CovariancePointBlock> point_blocks;
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    // The match is by address. A point of a copied reconstruction would not be found in the
    // problem and would be left out silently.
    if (IsFreeBlock(problem, point3D.xyz.data())) {
      point_blocks.push_back({point3D_id, point3D.xyz.data()});
    }
  }
  return point_blocks;
}

// The free pose blocks of every posed image, in the image table's order.
std::vector<CovariancePoseBlock> GetCovariancePoseBlocks(const Reconstruction& reconstruction,
                                                         const ceres::Problem& problem) {
  std::vector<CovariancePoseBlock> pose_blocks;
  for (const auto& [image_id, image] : reconstruction.Images()) {
    if (!image.HasPose()) {
      continue;
    }
    // The blocks belong to the frame's RigFromWorld but are listed under the image id, which is
    // accepted only for an image with a trivial frame; any other posed image makes this throw.
    THROW_CHECK(image.HasTrivialFrame());
    const Rigid3d& rig_from_world = image.FramePtr()->RigFromWorld();
    CovariancePoseBlock block;
    block.image_id = image_id;
    // Rotation and translation are looked up separately because one can be held constant while the
    // other is free. The held one stays null and takes up no columns.
    block.rotation = FreeBlockOrNull(problem, rig_from_world.rotation.coeffs().data());
    block.translation = FreeBlockOrNull(problem, rig_from_world.translation.data());
    // A pose held entirely is dropped, so its image gets no entry in pose_index.
    if (block.rotation != nullptr || block.translation != nullptr) {
      pose_blocks.push_back(block);
    }
  }
  return pose_blocks;
}

// Every other free block of the problem, in the problem's order.
std::vector<const double*> GetCovarianceOtherBlocks(
    const ceres::Problem& problem, const std::vector<CovariancePoseBlock>& pose_blocks,
    const std::vector<CovariancePointBlock>& point_blocks) {
  // Null pointers of held halves may enter the set; they match no block of the problem. With
  // custom pose blocks, a free pose that the caller did not name is not in the set and so counts
  // as another parameter.
  std::unordered_set<const double*> listed;
  for (const CovariancePoseBlock& block : pose_blocks) {
    listed.insert(block.rotation);
    listed.insert(block.translation);
  }
  for (const CovariancePointBlock& block : point_blocks) {
    listed.insert(block.xyz);
  }
  std::vector<double*> all_blocks;
  problem.GetParameterBlocks(&all_blocks);
  std::vector<const double*> other_blocks;
  for (const double* values : all_blocks) {
    if (!problem.IsParameterBlockConstant(values) && listed.count(values) == 0) {
      other_blocks.push_back(values);
    }
  }
  return other_blocks;
}

// Counts tangent dimensions, since those are the Jacobian's columns: a quaternion stores 4 values
// but has 3 columns on its manifold. A fully free pose has 3 + 3 = 6, and one with a translation
// coordinate held fixed has 5.
int PoseBlockTangentSize(const ceres::Problem& problem, const CovariancePoseBlock& block) {
  int size = 0;
  if (block.rotation != nullptr) size += problem.ParameterBlockTangentSize(block.rotation);
  if (block.translation != nullptr) size += problem.ParameterBlockTangentSize(block.translation);
  return size;
}

// The map only views the arrays of `crs`; the conversion on return makes an independent,
// column-major copy. Taking column ranges and iterating over columns, as done below, needs that
// storage order.
SparseMatrix SparseFromCrs(const ceres::CRSMatrix& crs) {
  const Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor, int>> map(
      crs.num_rows, crs.num_cols, static_cast<int>(crs.values.size()), crs.rows.data(),
      crs.cols.data(), crs.values.data());
  return SparseMatrix(map);
}

// The dense copy of the square diagonal block at (start, start) of a
// column-major sparse matrix.
Eigen::MatrixXd DenseDiagonalBlock(const SparseMatrix& matrix, const int start, const int size) {
  // Starts from zeros because the sparse matrix stores no entry for pairs of parameters that do
  // not interact.
  Eigen::MatrixXd block = Eigen::MatrixXd::Zero(size, size);
  for (int col = start; col < start + size; ++col) {
    for (SparseMatrix::InnerIterator it(matrix, col); it; ++it) {
      if (it.row() >= start && it.row() < start + size) {
        block(it.row() - start, col - start) = it.value();
      }
    }
  }
  return block;
}

// Input of ComputeSchurComplement. The order of the lists fixes the column order of the Jacobian,
// so ReduceToPoses must number its indices by walking the same lists. `options` is borrowed and
// must outlive the struct.
struct SchurProblem {
  const BACovarianceOptions* options = nullptr;
  bool estimate_point_covariances = false;
  // Pose or other-parameter covariances are wanted.
  bool estimate_reduced = false;
  std::vector<CovariancePoseBlock> pose_blocks;
  std::vector<const double*> other_blocks;
  std::vector<CovariancePointBlock> point_blocks;
};

// Evaluates the Jacobian, inverts the damped point blocks (the point
// covariances) and returns the Schur complement of the points in S.
bool ComputeSchurComplement(const SchurProblem& schur, ceres::Problem& problem,
                            std::unordered_map<point3D_t, Eigen::Matrix3d>* point_covariances,
                            SparseMatrix* S) {
  ceres::Problem::EvaluateOptions evaluate_options;
  // Includes the robust loss in the Jacobian, so residuals that the loss weighs down also
  // contribute less information here.
  evaluate_options.apply_loss_function = true;
  evaluate_options.num_threads = 1;
  // Ceres takes mutable addresses but only reads through them here.
  std::vector<double*>& blocks = evaluate_options.parameter_blocks;
  // When only points are wanted, the pose and other blocks are not evaluated, which spares their
  // columns.
  if (schur.estimate_reduced) {
    for (const CovariancePoseBlock& block : schur.pose_blocks) {
      if (block.rotation != nullptr) blocks.push_back(const_cast<double*>(block.rotation));
      if (block.translation != nullptr) blocks.push_back(const_cast<double*>(block.translation));
    }
    for (const double* values : schur.other_blocks) {
      blocks.push_back(const_cast<double*>(values));
    }
  }
  std::vector<int> point_starts;
  int num_point_params = 0;
  // Points come last so that they can be split off as the right-hand columns. Their starts count
  // from the first point column, not from the first column of J: tangent sizes 3, 2, 3 give starts
  // 0, 3, 5 and a total of 8.
  for (const CovariancePointBlock& block : schur.point_blocks) {
    blocks.push_back(const_cast<double*>(block.xyz));
    point_starts.push_back(num_point_params);
    num_point_params += problem.ParameterBlockTangentSize(block.xyz);
  }

  if (blocks.empty()) {
    // Ceres reads an empty list as "every block"; nothing is free here.
    *S = SparseMatrix(0, 0);
    return true;
  }
  ceres::CRSMatrix jacobian_crs;
  if (!problem.Evaluate(evaluate_options, nullptr, nullptr, nullptr, &jacobian_crs)) {
    LOG(WARNING) << "Failed to evaluate Jacobian";
    return false;
  }
  const SparseMatrix J = SparseFromCrs(jacobian_crs);

  // Without free points there is nothing to eliminate, and S is the plain normal matrix.
  if (schur.point_blocks.empty()) {
    *S = SparseMatrix(J.transpose() * J);
    return true;
  }

  // Two poses of 6 columns, a camera of 4 and ten points of 3 give 46 columns in J, of which 46 -
  // 30 = 16 remain in the reduced system.
  const int num_reduced_params = static_cast<int>(J.cols()) - num_point_params;
  const SparseMatrix Jc = J.leftCols(num_reduced_params);
  const SparseMatrix Jp = J.rightCols(num_point_params);
  const SparseMatrix Hpp = SparseMatrix(Jp.transpose() * Jp);

  // The points' blocks of Hpp, damped and inverted one by one; whatever
  // couples two points is left out.
  std::vector<Eigen::Triplet<double>> inverse_triplets;
  inverse_triplets.reserve(9 * schur.point_blocks.size());
  for (size_t k = 0; k < schur.point_blocks.size(); ++k) {
    const int start = point_starts[k];
    const int size = problem.ParameterBlockTangentSize(schur.point_blocks[k].xyz);
    Eigen::MatrixXd block = DenseDiagonalBlock(Hpp, start, size);
    // Damping keeps the block invertible when a point is poorly constrained. A direction without
    // any information gets the variance 1 / damping, for instance 1e8 for a damping of 1e-8.
    block.diagonal().array() += schur.options->damping;
    // Only the point's own block is inverted, so this is its covariance with the poses and other
    // parameters taken as fixed; their uncertainty is not included.
    const Eigen::MatrixXd covariance = block.partialPivLu().inverse();
    // A point with a coordinate held fixed has a smaller block and gets no entry in the map, but
    // its inverse still takes part in the elimination below.
    if (schur.estimate_point_covariances && size == 3) {
      (*point_covariances)[schur.point_blocks[k].point3D_id] = covariance;
    }
    for (int c = 0; c < size; ++c) {
      for (int r = 0; r < size; ++r) {
        inverse_triplets.emplace_back(start + r, start + c, covariance(r, c));
      }
    }
  }

  // For points alone the work ends here and S is left as it was passed in.
  if (!schur.estimate_reduced) {
    return true;
  }
  // S = Hcc - Hcp Hpp^-1 Hpc carries the points' uncertainty over to the other parameters. With
  // scalars Hcc = 4, Hcp = 2, Hpp = 2 it is 4 - 2 * 0.5 * 2 = 2, so the variance is 0.5 rather
  // than the 0.25 obtained with the point fixed. The inverse is block diagonal, which helps to
  // keep the products sparse.
  SparseMatrix Hpp_inv(num_point_params, num_point_params);
  Hpp_inv.setFromTriplets(inverse_triplets.begin(), inverse_triplets.end());
  const SparseMatrix Hcc = SparseMatrix(Jc.transpose() * Jc);
  const SparseMatrix Hcp = SparseMatrix(Jc.transpose() * Jp);
  const SparseMatrix Hpc = SparseMatrix(Hcp.transpose());
  *S = SparseMatrix(Hcc - SparseMatrix(Hcp * SparseMatrix(Hpp_inv * Hpc)));
  return true;
}

// Eliminates the last num_other_params columns of S.
bool SchurEliminateOtherParameters(const double damping, const int num_pose_params,
                                   const int num_other_params, SparseMatrix* S) {
  if (num_other_params == 0) {
    return true;
  }
  // The four parts are copied out of S before S is overwritten with the smaller result. The poses
  // must occupy the leading columns and the other parameters the trailing ones.
  const SparseMatrix Hpp = S->topLeftCorner(num_pose_params, num_pose_params);
  const SparseMatrix Hpo = S->block(0, num_pose_params, num_pose_params, num_other_params);
  const SparseMatrix Hop = SparseMatrix(Hpo.transpose());
  SparseMatrix Hoo = S->bottomRightCorner(num_other_params, num_other_params);
  for (int i = 0; i < num_other_params; ++i) {
    // coeffRef also creates a diagonal entry that is not stored yet, so a parameter without any
    // information still gets a positive pivot from the damping.
    Hoo.coeffRef(i, i) += damping;
  }
  const Eigen::SimplicialLLT<SparseMatrix> llt(Hoo);
  if (llt.info() != Eigen::Success) {
    LOG(WARNING) << "Simplicial LLT for Schur elimination of other parameters failed";
    return false;
  }
  // Solves for Hoo^-1 Hop directly instead of forming the inverse of Hoo. Subtracting Hpo times
  // this result is the same Schur step as for the points.
  const SparseMatrix Hoo_inv_Hop = llt.solve(Hop);
  *S = SparseMatrix(Hpp - SparseMatrix(Hpo * Hoo_inv_Hop));
  return true;
}

using CovarianceLdlt = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;

// Factors P S P^T = L D L^T; false (with a warning) when the factorisation
// fails or S is rank deficient.
bool FactorSchurComplement(const SparseMatrix& S, CovarianceLdlt* ldlt) {
  // AMD reorders the parameters to limit fill-in, so L and D refer to the permuted order P S P^T
  // and not to the columns in the index maps.
  ldlt->compute(S);
  if (ldlt->info() != Eigen::Success) {
    LOG(WARNING) << "Simplicial LDLT for computing L_inv failed";
    return false;
  }
  const int num_params = static_cast<int>(S.rows());
  const Eigen::VectorXd D = ldlt->vectorD();
  // A pivot below -kRankThreshold (S not positive semi-definite) counts as
  // deficient too: its square root would not exist.
  const int rank = static_cast<int>((D.array() > kRankThreshold).count());
  // The threshold is absolute, not relative to the size of S, and one failing pivot rejects the
  // whole system. A NaN pivot is not greater than the threshold and is therefore counted as
  // missing rank.
  if (rank < num_params) {
    LOG(WARNING) << FormatString(
        "Unable to compute covariance. The Schur complement on pose/other parameters is "
        "rank deficient. Number of columns: %d, rank: %d. This is likely due to the "
        "pose/other parameters being underconstrained with Gauge ambiguity or other "
        "degeneracies.",
        num_params, rank);
    return false;
  }
  return true;
}

// D^-1/2 L^-1 applied to `columns` (rows in P S P^T order), in place.
void ApplyInverseFactor(const CovarianceLdlt& ldlt, Eigen::MatrixXd* columns) {
  // Expects a factorisation that FactorSchurComplement has accepted. The triangular solve comes
  // first, then each row is divided by the root of its pivot: a pivot of 4 halves the row.
  ldlt.matrixL().solveInPlace(*columns);
  const Eigen::VectorXd D = ldlt.vectorD();
  for (Eigen::Index i = 0; i < columns->rows(); ++i) {
    // The clamps rule out the root of a negative number and a division by zero. Pivots that passed
    // the rank test exceed kRankThreshold, so they are not changed.
    columns->row(i) /=
        std::max(std::sqrt(std::max(D(i), 0.0)), std::numeric_limits<double>::min());
  }
}

// L_inv with S^-1 = L_inv^T L_inv, from P S P^T = L D L^T.
bool ComputeLInverse(const SparseMatrix& S, Eigen::MatrixXd* L_inv) {
  // With no free parameters there is nothing to factor; an empty factor counts as success.
  if (S.rows() == 0) {
    *L_inv = Eigen::MatrixXd(0, 0);
    return true;
  }
  CovarianceLdlt ldlt;
  if (!FactorSchurComplement(S, &ldlt)) return false;
  const int num_params = static_cast<int>(S.rows());
  // From P S P^T = L D L^T follows S^-1 = P^T L^-T D^-1 L^-1 P, so L_inv = D^-1/2 L^-1 P. Applying
  // the inverse factor to the identity gives the first two parts, and multiplying by P on the
  // right brings the columns back into the order of S, the one pose_index and other_index use.
  Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(num_params, num_params);
  ApplyInverseFactor(ldlt, &inverse);
  *L_inv = inverse * ldlt.permutationP();
  return true;
}

// The diagonal block of S^-1 over the columns [start, start + size): the
// same numbers as the block that ExtractCovarianceBlock forms from L_inv, but
// from `size` columns of L_inv rather than all of them, so that the cost and
// the memory grow with the size of S rather than its square.
bool ComputeDiagonalCovarianceBlock(const SparseMatrix& S, int start, int size,
                                    Eigen::MatrixXd* block) {
  // An empty system yields an empty block whatever size was asked for, so a caller must check the
  // number of rows.
  if (S.rows() == 0) {
    *block = Eigen::MatrixXd(0, 0);
    return true;
  }
  CovarianceLdlt ldlt;
  if (!FactorSchurComplement(S, &ldlt)) return false;
  const int num_params = static_cast<int>(S.rows());
  // The columns [start, start + size) of the permutation P.
  Eigen::MatrixXd columns =
      ldlt.permutationP() * Eigen::MatrixXd::Identity(num_params, num_params).middleCols(start, size);
  // `columns` now equals the columns [start, start + size) of L_inv, and its product with its own
  // transpose is the wanted block. For a block of 4 in a system of 1000 parameters it is 1000 x 4
  // instead of 1000 x 1000.
  ApplyInverseFactor(ldlt, &columns);
  *block = columns.transpose() * columns;
  return true;
}

}  // namespace

// The key is the address of the parameter block. Only ALL_PARAMETERS fills other_index; under the
// other scopes, and for held blocks, the answer is nullopt.
std::optional<Eigen::MatrixXd> BACovariance::OtherBlockCovariance(const double* params) const {
  const auto it = other_index.find(params);
  if (it == other_index.end()) {
    return std::nullopt;
  }
  const auto [start, size] = it->second;
  return ExtractCovarianceBlock(L_inv, start, start, size, size);
}

namespace {

// Used both when S is built and when it is factored. The two places must agree, or
// EstimateBACovariance would factor a system that was not reduced to the poses.
bool WantsPoseCovariances(const BACovarianceOptions& options) {
  using Scope = BACovarianceOptions::Scope;
  return options.scope == Scope::POSES_ONLY || options.scope == Scope::POSES_AND_POINTS ||
         options.scope == Scope::ALL_PARAMETERS;
}

// Everything of EstimateBACovariance but L_inv: the indices, the point
// covariances and, when pose covariances are wanted, the reduced system S
// (poses, then the other blocks unless they are eliminated); false on a
// numerical failure.
bool ReduceToPoses(const BACovarianceOptions& options, const Reconstruction& reconstruction,
                   ceres::Problem& problem, BACovariance* result, SparseMatrix* reduced) {
  BACovariance& covariance = *result;
  SparseMatrix& S = *reduced;
  using Scope = BACovarianceOptions::Scope;
  const bool estimate_point_covariances = options.scope == Scope::POINTS_ONLY ||
                                          options.scope == Scope::POSES_AND_POINTS ||
                                          options.scope == Scope::ALL_PARAMETERS;
  const bool estimate_pose_covariances = WantsPoseCovariances(options);
  const bool estimate_other_covariances = options.scope == Scope::ALL_PARAMETERS;

  SchurProblem schur;
  schur.options = &options;
  schur.estimate_point_covariances = estimate_point_covariances;
  // The index maps and S are built under this one flag, so they are either both present or both
  // absent.
  schur.estimate_reduced = estimate_pose_covariances || estimate_other_covariances;
  schur.point_blocks = GetCovariancePointBlocks(reconstruction, problem);
  schur.pose_blocks = options.custom_pose_blocks.empty()
                          ? GetCovariancePoseBlocks(reconstruction, problem)
                          : options.custom_pose_blocks;
  // Ceres aborts on queries of unknown blocks, and a held block has no
  // columns: a custom block must be a free block of the problem.
  for (const CovariancePoseBlock& block : options.custom_pose_blocks) {
    THROW_CHECK(block.rotation == nullptr || IsFreeBlock(problem, block.rotation));
    THROW_CHECK(block.translation == nullptr || IsFreeBlock(problem, block.translation));
  }
  // Must follow the two lists above, because whatever they do not contain is taken as another
  // parameter.
  schur.other_blocks = GetCovarianceOtherBlocks(problem, schur.pose_blocks, schur.point_blocks);

  int num_pose_params = 0;
  int num_other_params = 0;
  if (schur.estimate_reduced) {
    for (const CovariancePoseBlock& block : schur.pose_blocks) {
      // The ranges follow the column order of the Jacobian. Two poses of size 6 and a camera of
      // size 4 give pose ranges {0, 6} and {6, 6} and the camera range {12, 4}.
      const int size = PoseBlockTangentSize(problem, block);
      covariance.pose_index[block.image_id] = {num_pose_params, size};
      num_pose_params += size;
    }
    for (const double* values : schur.other_blocks) {
      const int size = problem.ParameterBlockTangentSize(values);
      // Eliminated blocks have no columns in L_inv.
      if (estimate_other_covariances) {
        covariance.other_index[values] = {num_pose_params + num_other_params, size};
      }
      // Counted even when the block gets no index, because the elimination needs to know how many
      // trailing columns to remove.
      num_other_params += size;
    }
  }

  if (!ComputeSchurComplement(schur, problem, &covariance.point_covariances, &S)) {
    return false;
  }
  if (!estimate_pose_covariances) {
    return true;
  }
  // ALL_PARAMETERS keeps the other blocks in S so that their covariance can be read. The remaining
  // pose scopes eliminate them, which leaves S with pose columns alone.
  return estimate_other_covariances ||
         SchurEliminateOtherParameters(options.damping, num_pose_params, num_other_params, &S);
}

}  // namespace

// For a scope without poses L_inv stays empty and only the point covariances are filled. A failure
// in either stage discards the whole result, including point covariances already computed.
std::optional<BACovariance> EstimateBACovariance(const BACovarianceOptions& options,
                                                 const Reconstruction& reconstruction,
                                                 ceres::Problem& problem) {
  BACovariance covariance;
  SparseMatrix S;
  if (!ReduceToPoses(options, reconstruction, problem, &covariance, &S)) return std::nullopt;
  if (WantsPoseCovariances(options) && !ComputeLInverse(S, &covariance.L_inv)) {
    return std::nullopt;
  }
  return covariance;
}

// Since S^-1 = L_inv^T L_inv, a block of it is the product of two column ranges of L_inv; the row
// range therefore selects columns as well. Different ranges give the cross-covariance of two
// blocks. Both must lie within the columns of L_inv.
Eigen::MatrixXd ExtractCovarianceBlock(const Eigen::MatrixXd& L_inv, const int row_start,
                                       const int col_start, const int row_size,
                                       const int col_size) {
  return L_inv.middleCols(row_start, row_size).transpose() * L_inv.middleCols(col_start, col_size);
}

// Runs the estimate on the adjuster's own problem, which stays with the adjuster; throws when it
// has none.
std::optional<BACovariance> EstimateBACovariance(const BACovarianceOptions& options,
                                                 const Reconstruction& reconstruction,
                                                 BundleAdjuster& bundle_adjuster) {
  ceres::Problem* problem = ThrowCheckNotNull(__FILE__, __LINE__,
                                              "'bundle_adjuster.Problem()' Must be non NULL",
                                              bundle_adjuster.Problem().get());
  return EstimateBACovariance(options, reconstruction, *problem);
}

// Gives one camera's covariance with the uncertainty of the poses, points and other parameters
// included. `valid` is set only at the very end, so each earlier return hands back a result that
// was not filled in.
IntrinsicsCovariance ComputeIntrinsicsCovarianceBlock(
    const Reconstruction& reconstruction, BundleAdjuster& bundle_adjuster,
    const camera_t camera_id, const std::vector<uint64_t>& free_param_indices) {
  IntrinsicsCovariance result;
  if (free_param_indices.empty() || !reconstruction.ExistsCamera(camera_id)) return result;
  BACovarianceOptions options;
  // This scope keeps the camera's columns in S; the pose-only scopes would have eliminated them.
  options.scope = BACovarianceOptions::Scope::ALL_PARAMETERS;
  options.damping = 1e-8;
  ceres::Problem* problem = ThrowCheckNotNull(__FILE__, __LINE__,
                                              "'bundle_adjuster.Problem()' Must be non NULL",
                                              bundle_adjuster.Problem().get());
  // Only the camera's own block of the inverse is needed, not all of L_inv.
  BACovariance covariance;
  SparseMatrix S;
  if (!ReduceToPoses(options, reconstruction, *problem, &covariance, &S)) return result;
  // Looks the camera up by the address of its parameter vector, the same address under which the
  // problem knows it. A camera held constant is not found.
  const auto it = covariance.other_index.find(reconstruction.Camera(camera_id).params.data());
  if (it == covariance.other_index.end()) {
    // The factorisation still reports a rank-deficient system.
    CovarianceLdlt ldlt;
    if (S.rows() > 0) FactorSchurComplement(S, &ldlt);
    return result;
  }
  const auto [start, size] = it->second;
  Eigen::MatrixXd block;
  if (!ComputeDiagonalCovarianceBlock(S, start, size, &block)) return result;
  if (block.rows() == 0) return result;
  // Row i of the block is attributed to the i-th smallest requested index, which takes the tangent
  // columns to be in ascending parameter order. If the counts differ, rows cannot be matched to
  // parameters and no result is given.
  std::vector<uint64_t> sorted = free_param_indices;
  std::sort(sorted.begin(), sorted.end());
  if (static_cast<Eigen::Index>(sorted.size()) != block.rows()) {
    LOG(WARNING) << FormatString(
        "dorvik: covariance block of camera #%d has %d rows but %zu parameters were requested "
        "free; skipping the Tier-2 gate",
        static_cast<int>(camera_id), static_cast<int>(block.rows()), sorted.size());
    return result;
  }
  const Eigen::Index n = block.rows();
  // Dividing by the standard deviations removes the units, so parameters of very different
  // magnitude can be compared. Variances 4 and 9 with covariance 3 give scales 1/2 and 1/3 and a
  // correlation of 0.5.
  Eigen::VectorXd scale(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    // A variance that is not positive gets scale 0. Its row and column vanish, the smallest
    // singular value becomes zero and the condition infinite.
    scale(i) = block(i, i) > 0 ? 1.0 / std::sqrt(block(i, i)) : 0.0;
  }
  const Eigen::MatrixXd correlation = scale.asDiagonal() * block * scale.asDiagonal();
  const Eigen::VectorXd singular_values = Eigen::JacobiSVD<Eigen::MatrixXd>(correlation).singularValues();
  // Singular values come in decreasing order, so the last is the smallest. For a correlation of
  // 0.5 between two parameters they are 1.5 and 0.5, a condition of 3.
  const double smallest = singular_values(n - 1);
  result.condition = smallest > 0 ? singular_values(0) / smallest
                                  : std::numeric_limits<double>::infinity();
  // The stored covariance is the unscaled one, in the parameters' own units; only the condition is
  // based on correlations.
  result.covariance = block;
  result.param_indices.assign(sorted.begin(), sorted.end());
  result.valid = true;
  return result;
}

// Measures how strongly two parameters are tied together, using only their 2 x 2 part of the
// covariance. Whatever prevents an answer yields infinity, so a caller that compares against an
// upper limit sees it as the worst case.
double PairCorrelationCondition(const IntrinsicsCovariance& covariance,
                                const std::vector<int32_t>& param_indices) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<Eigen::Index> positions;
  for (const int32_t index : param_indices) {
    // A negative index ends the list, and entries after the second are not looked at.
    if (index < 0 || positions.size() == 2) break;
    const auto it = std::find(covariance.param_indices.begin(), covariance.param_indices.end(),
                              static_cast<int64_t>(index));
    // A parameter that was not free has no row in the covariance.
    if (it == covariance.param_indices.end()) return kInfinity;
    positions.push_back(it - covariance.param_indices.begin());
  }
  if (positions.size() < 2) return kInfinity;
  const Eigen::MatrixXd& C = covariance.covariance;
  const Eigen::Index a = positions[0];
  const Eigen::Index b = positions[1];
  // The positions come from param_indices, so this guards against a matrix smaller than that list.
  if (std::max(a, b) >= C.rows() || std::max(a, b) >= C.cols()) return kInfinity;
  const double var_a = C(a, a);
  const double var_b = C(b, b);
  // Written as a negated conjunction so that NaN variances, for which each comparison is false,
  // are caught as well.
  if (!(var_a > 0 && std::isfinite(var_a) && var_b > 0 && std::isfinite(var_b))) return kInfinity;
  const double rho = std::abs(C(a, b)) / std::sqrt(var_a * var_b);
  // At rho = 1 the quotient below would divide by zero, and above 1 it would turn negative. Naming
  // the same parameter twice ends here too, as its correlation with itself is 1.
  if (!std::isfinite(rho) || rho >= 1) return kInfinity;
  // The eigenvalues of a 2 x 2 correlation matrix are 1 + rho and 1 - rho, and this is their
  // ratio: 1 for uncorrelated parameters, 3 for rho = 0.5 and 19 for rho = 0.9.
  return (1 + rho) / (1 - rho);
}

}  // namespace sfmkit
