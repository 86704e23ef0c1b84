// The block pattern of the normal equations JᵀJ and the damped step solve.
//
// Contract: `BlockHessian::Build` lays out, from a problem view, the blocks
// of JᵀJ. When `external` is set the view's eliminate-first blocks are
// eliminated in closed form (each is coupled only to non-eliminated
// blocks, since the view makes them an independent set) and the remaining
// blocks form the reduced system S = H_cc - H_ce H_ee⁻¹ H_ec, whose block
// pattern is the union of the direct pairs and the pairs that share an
// eliminated block. S is factorised by Cholesky: dense when it is small and
// well filled, otherwise sparse with a fill-reducing (AMD) ordering.
//
// `AssembleValues` computes the undamped blocks from the stored Jacobian;
// `Solve` then solves (JᵀJ + diag(d)) y = g for any damping d without
// touching the Jacobian again. Every sum runs in an order fixed by the
// problem, so results do not depend on the number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCholesky>

#include "sfmkit/optim/block_lm/parallel.h"
#include "sfmkit/optim/block_lm/problem_view.h"

namespace sfmkit {

class BlockHessian {
 public:
  enum class SolveResult { SUCCESS = 0, NOT_POSITIVE_DEFINITE = 2 };

  void Build(const BlockLmProblemView& view, bool external);

  // Per view block: true when it is eliminated in closed form.
  bool IsExternal(int block) const;
  // Stored scalar values of the undamped blocks and the reduced system.
  uint64_t NumEntries() const;
  uint64_t StructureBytes() const;
  bool dense() const { return dense_; }
  // Bytes of the dense factor; 0 for the sparse factorisation, whose fill
  // is known only once it ran.
  uint64_t FactorBytes() const { return dense_ ? 8 * dense_matrix_.size() : 0; }

  void AssembleValues(const std::vector<double>& jacobian, BlockLmThreads* threads);
  // damping and rhs: tangent_state_size values; step receives y.
  SolveResult Solve(const double* damping, const double* rhs, double* step,
                    BlockLmThreads* threads, std::string* message);

 private:
  struct Term {
    int64_t residual;
    int32_t slot_a;
    int32_t slot_b;
  };

  int64_t PairIndex(int row_block, int column_block) const;

  const BlockLmProblemView* view_ = nullptr;
  std::vector<uint8_t> external_;
  // Reduced (non-eliminated) blocks.
  std::vector<int32_t> reduced_of_block_;
  std::vector<int32_t> reduced_blocks_;
  std::vector<int64_t> reduced_offset_;
  int64_t reduced_size_ = 0;
  // Eliminated blocks: their diagonal block and their couplings to reduced
  // blocks, sorted by reduced index.
  std::vector<int32_t> eliminated_blocks_;
  std::vector<int64_t> diagonal_offset_;
  std::vector<int64_t> coupling_begin_;
  std::vector<int32_t> coupling_block_;   // reduced index
  std::vector<int64_t> coupling_offset_;  // into coupling_values_ (ne x nc)
  std::vector<int64_t> weighted_offset_;  // into weighted_ (nc x ne)
  std::vector<int64_t> eliminated_terms_begin_;
  std::vector<Term> eliminated_terms_;  // slot_a: the eliminated slot
  std::vector<int32_t> eliminated_term_coupling_;
  std::vector<double> diagonal_values_;
  std::vector<double> coupling_values_;
  std::vector<double> inverse_values_;
  std::vector<double> weighted_;
  // Reduced pairs (row >= column), grouped by column, rows increasing.
  std::vector<int64_t> column_begin_;
  std::vector<int32_t> pair_row_;
  std::vector<int64_t> pair_offset_;  // into pair_values_ (nr x nc, row-major)
  std::vector<int64_t> direct_terms_begin_;
  std::vector<Term> direct_terms_;
  std::vector<double> pair_values_;
  std::vector<double> schur_values_;
  // Per reduced column: the eliminated blocks it couples to and the
  // position of the column in each one's coupling list.
  std::vector<int64_t> column_points_begin_;
  std::vector<int32_t> column_points_;
  std::vector<int64_t> column_points_position_;
  // The factorisation.
  bool dense_ = false;
  Eigen::MatrixXd dense_matrix_;
  Eigen::SparseMatrix<double> sparse_matrix_;
  std::vector<int64_t> sparse_index_;  // per pair and column: value index of its first row
  std::unique_ptr<Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower>> sparse_llt_;
};

}  // namespace sfmkit
