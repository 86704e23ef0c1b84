// Supernodal Cholesky factorisation of the damped block normal equations.
//
// Contract: `Analyze` takes the block pattern of a `BlockHessian` once per
// solve and fixes everything the numeric phase needs: the elimination order
// (eliminate-first blocks first, the rest by AMD on the reduced graph), the
// elimination tree and its postorder, relaxed supernodes laid out as dense
// column-major panels, their column chunks, the tree levels, and the maps
// that scatter Hessian pairs into the panels and route updates between
// supernodes. It refuses (returns 1 with a message) an invalid pattern, an
// invalid or dependent eliminate-first set, or external blocks that are not
// eliminated first; the object is then left reset.
//
// `Factorize` computes L with L Lᵀ = P (H + diag(d)) Pᵀ from the Hessian
// values (laid out by the pattern's value offsets) and an optional damping
// diagonal, left-looking supernode by supernode. External blocks own no
// values: their panels are filled by the caller's assembler. It returns 0 on
// success, 1 when external blocks have no assembler, 2 when the matrix is
// not positive definite (the message names the supernode and the scalar
// columns, in elimination order). `Solve` then applies x = (H + D)⁻¹ b.
//
// Work is split into tasks fixed by the pattern alone (supernodes of a wide
// level, column chunks, 512-row blocks), each computed the same way
// whatever the thread count, so the factor does not depend on it. The
// pattern must outlive the factorisation and stay unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sfmkit/optim/block_lm/hessian.h"
#include "sfmkit/optim/block_lm/parallel.h"

namespace sfmkit {

class BlockSupernodalLLT {
 public:
  struct Options {
    bool natural_ordering = false;
    std::vector<int32_t> eliminate_first;
    int32_t relax_width_always = 4;
    int32_t relax_width_small = 16;
    int32_t relax_width_medium = 48;
    double relax_zeros_small = 0.8;
    double relax_zeros_medium = 0.1;
    double relax_zeros_any = 0.05;
  };

  struct Supernode {
    int32_t first_block = 0;
    int32_t end_block = 0;
    uint64_t col_begin = 0;
    int32_t width = 0;
    uint64_t rows = 0;
    uint64_t values_offset = 0;
    uint64_t below_begin = 0;
    uint64_t below_end = 0;
    int64_t chunk_begin = 0;
    int64_t chunk_end = 0;
    int32_t parent = -1;
    uint8_t is_external = 0;
  };

  // mode 0: the Hessian row block lies below (copy); 1: the column block
  // lies below (transpose); 2: a diagonal pair, lower triangle only.
  struct AssemblyEntry {
    int64_t value_offset = 0;
    int64_t dest_offset = 0;
    int32_t row_size = 0;
    int32_t col_size = 0;
    uint8_t mode = 0;
  };

  struct SupernodeUpdate {
    int32_t source = 0;
    int64_t row_begin = 0;
    int64_t row_end = 0;
    int64_t below_index = 0;
  };

  // The symbolic analysis; positions are places in the elimination order.
  struct Symbolic {
    int32_t num_blocks = 0;
    int64_t dimension = 0;
    int32_t num_supernodes = 0;
    int32_t num_levels = 0;
    int32_t max_width = 0;
    uint64_t factor_size = 0;
    double analysis_seconds = 0;
    std::vector<int32_t> order;     // block at each position
    std::vector<int32_t> position;  // position of each block
    std::vector<int64_t> column_offsets;
    std::vector<int64_t> scalar_order;  // Hessian scalar of each column
    std::vector<int32_t> block_supernode;
    std::vector<Supernode> supernodes;
    std::vector<int32_t> below_blocks;
    std::vector<int64_t> below_offsets;
    std::vector<int64_t> chunk_bounds;
    std::vector<int64_t> assembly_start;
    std::vector<AssemblyEntry> assembly;
    std::vector<int64_t> update_start;
    std::vector<SupernodeUpdate> updates;
    std::vector<int64_t> level_start;
    std::vector<int32_t> level_supernodes;
  };

  // Fills the panel of an external block's supernode (zeroed, leading
  // dimension `ld`) with the lower triangle of the block's diagonal block of
  // JᵀJ from row 0 and, from row `rows[b]` on, the block coupling each block
  // b that shares a residual block with it; `rows` is -1 for other blocks.
  using Assembler =
      std::function<void(int32_t block, double* panel, int64_t ld, const int64_t* rows)>;

  int Analyze(const BlockHessian& pattern, const Options& options, std::string* message);

  // `values`: the pattern's values array; `diagonal` (may be null): N
  // doubles in the Hessian's scalar order; `assembler` and `threads` may be
  // null.
  int Factorize(const double* values, const double* diagonal, const Assembler* assembler,
                BlockLmThreads* threads, std::string* message);

  // rhs and x: N doubles in the Hessian's scalar order; they may alias.
  void Solve(const double* rhs, double* x);

  const Symbolic& symbolic() const { return symbolic_; }
  bool factorized() const { return factorized_; }
  const std::vector<double>& factor_values() const { return factor_values_; }
  // Bytes of the symbolic arrays.
  uint64_t StructureBytes() const;

 private:
  struct FactorWorkspace {
    std::vector<int64_t> relative_rows;
    std::vector<int64_t> external_rows;
    std::vector<double> scratch;
  };

  void Reset();
  bool FactorSupernode(int32_t s, const double* values, const double* diagonal,
                       const Assembler* assembler, FactorWorkspace* workspace,
                       BlockLmThreads* threads, std::string* message);
  void UpdateChunk(int32_t t, int64_t c0, int64_t c1, const FactorWorkspace& rows,
                   std::vector<double>* scratch);
  bool FactorPanel(int32_t s, BlockLmThreads* threads, std::string* message);

  const BlockHessian* pattern_ = nullptr;
  Symbolic symbolic_;
  std::vector<double> factor_values_;
  std::vector<FactorWorkspace> workspaces_;
  std::vector<double> solve_work_;
  bool factorized_ = false;
};

}  // namespace sfmkit
