// Entry of the engine's block-sparse Levenberg-Marquardt solver for
// bundle-adjustment problems that were built for Ceres.
//
// Contract: the caller hands over a fully built `ceres::Problem` (residual
// blocks, manifolds, bounds, constant blocks) with the solver options that
// the general solver would use. The block solver either declines, leaving the
// problem, its parameter blocks and the summary untouched and saying why in
// `reason`, or takes the problem, solves it to the end and reports through
// `summary` exactly as `ceres::Solve` would. A declining caller runs the
// general solver on the unchanged problem.
//
// This build carries only the entry: every problem is declined with the
// reason "the block solver is not part of this build".
#pragma once

#include <string>
#include <vector>

#include <ceres/ceres.h>

namespace sfmkit {

// What a bundle adjuster knows about its problem that helps the block
// solver: the parameter blocks worth eliminating first (the 3D points).
// Constant blocks may be listed; the solver skips them.
struct BlockLmHints {
  std::vector<double*> eliminate_first_candidates;
};

// True: the problem was taken and `summary` is filled. False: declined,
// `reason` says why and nothing else changed. `use_external_blocks` false
// makes the eliminate-first candidates external blocks of the factorisation
// (bundle adjustment always passes false).
bool BlockLmSolve(const ceres::Solver::Options& options, bool use_external_blocks,
                  const BlockLmHints& hints, ceres::Problem* problem,
                  ceres::Solver::Summary* summary, std::string* reason);

}  // namespace sfmkit
