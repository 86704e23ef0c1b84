// A flat, indexed snapshot of a Ceres problem for the block solver.
//
// Contract: `BlockLmProblemView::Build` walks the problem once, validates
// every parameter block (finite values, feasible bounds) and lays out the
// variable parameter blocks with their offsets in the ambient state and the
// tangent vectors, the residual blocks with one slot per parameter block,
// the bounds, the constant blocks and the blocks to eliminate first (an
// independent set drawn from the hints). The view points into the problem
// and owns nothing of it; the problem must outlive the view and stay
// unchanged while it is used. The view is read-only once built.
//
// `Plus` moves a state through each block's manifold and clamps it to the
// bounds; `ProjectedGradientNorms` measures |x - Plus(x, -g)|.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ceres/ceres.h>

#include "sfmkit/optim/block_lm/ceres_bridge.h"
#include "sfmkit/optim/block_lm/parallel.h"

namespace sfmkit {

struct ViewParameterBlock {
  double* user_state = nullptr;
  const ceres::Manifold* manifold = nullptr;
  int32_t size = 0;
  int32_t tangent_size = 0;
  int64_t state_offset = 0;
  int64_t tangent_offset = 0;
  int64_t bounds_offset = -1;
};

struct ViewResidualBlock {
  const ceres::CostFunction* cost_function = nullptr;
  const ceres::LossFunction* loss_function = nullptr;
  int64_t jacobian_offset = 0;
  int64_t scratch_offset = 0;
  int32_t slot_begin = 0;
  int32_t residual_offset = 0;
  int32_t num_residuals = 0;
  int32_t num_slots = 0;
};

// block: index into parameter_blocks, -1 for a constant block. offset: the
// column offset within the residual block's Jacobian row for a variable
// slot, the index into constant_parameters for a constant one.
struct ResidualSlot {
  int32_t block = -1;
  int32_t offset = 0;
};

struct BlockLmProblemView {
  std::vector<ViewParameterBlock> parameter_blocks;
  std::vector<ViewResidualBlock> residual_blocks;
  std::vector<ViewResidualBlock> constant_residual_blocks;
  std::vector<int32_t> constant_residual_positions;
  std::vector<ResidualSlot> slots;
  std::vector<const double*> constant_parameters;
  std::vector<double> lower_bounds;
  std::vector<double> upper_bounds;
  std::vector<int32_t> eliminate_first;
  int64_t state_size = 0;
  int64_t tangent_state_size = 0;
  uint64_t residual_size = 0;
  int64_t jacobian_size = 0;
  uint64_t scratch_size = 0;
  int32_t max_num_residuals = 0;
  int32_t max_num_slots = 0;
  int64_t max_ambient_jacobian_size = 0;
  int64_t max_jacobian_size = 0;
  uint8_t has_bounds = 0;
  int32_t num_parameter_blocks_reduced = 0;
  int32_t num_parameters_reduced = 0;
  int32_t num_effective_parameters_reduced = 0;
  int32_t num_residual_blocks_reduced = 0;
  int32_t num_residuals_reduced = 0;

  // Resets the view, then builds it. False with `message` set when a block
  // holds an invalid value, a constant block lies outside its bounds or a
  // variable block has an empty bound interval.
  static bool Build(const ceres::Problem& problem, const BlockLmHints& hints,
                    BlockLmProblemView* view, std::string* message);

  // x and out: the block's `size` values; delta: its `tangent_size` values.
  bool PlusBlock(int block, const double* x, const double* delta, double* out) const;
  // Whole states; out must not alias x. Every block is written even when
  // another block's manifold fails.
  bool Plus(const double* x, const double* delta, double* out, BlockLmThreads* threads) const;
  // norms[0]: max norm, norms[1]: 2-norm of x - Plus(x, -gradient).
  bool ProjectedGradientNorms(const double* x, const double* gradient, BlockLmThreads* threads,
                              double norms[2]) const;
};

}  // namespace sfmkit
