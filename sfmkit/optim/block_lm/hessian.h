// The block sparsity structure of the normal equations JᵀJ.
//
// Contract: `BlockHessian::Build` lays out, from a problem view, one block
// row and column per variable parameter block (in the view's order, sized by
// tangent size) and stores the upper triangle: row k lists every block p >= k
// that shares an active residual block with k, increasing, the diagonal
// first. Each stored pair owns a row-major slice of a flat values array (the
// array itself belongs to its user) and the list of (residual block, row
// slot, column slot) products whose sum it is, in residual order.
//
// With `mark_external` the view's eliminate-first blocks become external:
// they keep their place in the pattern, but no pair touching them owns
// values, since the factorisation assembles their whole column straight from
// the Jacobian. Their diagonal pair keeps its contribution list (one record
// per residual block using the block); their off-diagonal pairs have none.
// The structure is read-only once built.
#pragma once

#include <cstdint>
#include <vector>

#include "sfmkit/optim/block_lm/problem_view.h"

namespace sfmkit {

struct HessianContribution {
  int32_t residual = 0;
  uint16_t row_slot = 0;
  uint16_t col_slot = 0;
};

struct BlockHessian {
  std::vector<int32_t> block_sizes;
  std::vector<uint8_t> external;  // empty when no block is external
  std::vector<int64_t> block_offsets;
  std::vector<int64_t> row_start;
  std::vector<int32_t> cols;
  std::vector<int64_t> value_offsets;
  std::vector<int64_t> contribution_start;
  std::vector<HessianContribution> contributions;

  // Resets the structure, then builds it. Throws std::invalid_argument when
  // a residual block has 65535 parameter blocks or more.
  static void Build(const BlockLmProblemView& view, bool mark_external, BlockHessian* hessian);

  int num_blocks() const { return static_cast<int>(block_sizes.size()); }
  int64_t dimension() const { return block_offsets.empty() ? 0 : block_offsets.back(); }
  int64_t num_values() const { return value_offsets.empty() ? 0 : value_offsets.back(); }
  bool HasExternal() const;
  bool IsExternal(int block) const { return !external.empty() && external[block] != 0; }
  // The layout the factorisation relies on: rows start at their diagonal,
  // columns increase strictly and stay in range.
  bool IsValidPattern() const;
  uint64_t StructureBytes() const;
};

}  // namespace sfmkit
