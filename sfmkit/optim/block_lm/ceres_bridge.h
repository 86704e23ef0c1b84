// Entry of the engine's block-sparse Levenberg-Marquardt solver for
// bundle-adjustment problems that were built for Ceres.
//
// Contract: the caller hands over a fully built `ceres::Problem` (residual
// blocks, manifolds, bounds, constant blocks) with the solver options that
// the general solver would use. The block solver either declines, leaving the
// problem, its parameter blocks and the summary untouched and saying why in
// `reason`, or takes the problem, solves it to the end and reports through
// `summary` as `ceres::Solve` would, with " [block_lm]" appended to the
// message. The parameter blocks are written once, after a usable solve
// (termination CONVERGENCE, NO_CONVERGENCE or USER_SUCCESS); every other
// outcome leaves them as they were. A problem the solver takes but cannot
// start (an invalid value, an infeasible bound) ends in FAILURE and is not
// meant for the general solver either. A declining caller runs the general
// solver on the unchanged problem.
#pragma once

#include <cstdint>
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

// Bytes of the working set of one solve, filled stage by stage; after a
// failure the later stages are still 0.
struct BlockLmMemoryReport {
  uint64_t problem_view = 0;
  uint64_t hessian_structure = 0;
  uint64_t factor_structure = 0;
  uint64_t jacobian = 0;
  uint64_t gradient_scratch = 0;
  uint64_t hessian_values = 0;
  uint64_t factor = 0;

  // "total 4 MiB (problem view 3 MiB, Hessian structure 1 MiB, ...)": whole
  // mebibytes, truncated.
  std::string ToText() const;
};

// The reason the block solver refuses these options, empty when it supports
// them. Ceres does not reveal whether a problem was built with an evaluation
// callback, so the caller says so.
std::string BlockLmCheckSupport(const ceres::Solver::Options& options,
                                bool has_evaluation_callback);

// True: the problem was taken and `summary` is filled. False: declined,
// `reason` says why and nothing else changed (a pattern the factorisation
// cannot handle is declined too). `natural_ordering` false eliminates the
// eliminate-first candidates first, as external blocks whose factor columns
// are assembled straight from the Jacobian, and orders the rest for little
// fill (bundle adjustment always passes false); true keeps the blocks in
// their given order and the candidates as ordinary blocks. An
// exhausted-memory error is logged with the working set known so far and
// rethrown; the parameter blocks are then unchanged.
bool BlockLmSolve(const ceres::Solver::Options& options, bool natural_ordering,
                  const BlockLmHints& hints, ceres::Problem* problem,
                  ceres::Solver::Summary* summary, std::string* reason);

// BlockLmSolve with the working-set report it fills.
bool BlockLmSolveImpl(const ceres::Solver::Options& options, bool natural_ordering,
                      const BlockLmHints& hints, ceres::Problem* problem,
                      ceres::Solver::Summary* summary, std::string* reason,
                      BlockLmMemoryReport* report);

}  // namespace sfmkit
