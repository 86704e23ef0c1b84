// Residual, cost, gradient and Jacobian evaluation over a problem view.
//
// Contract: the evaluator keeps the residuals and the Jacobian of the last
// JACOBIAN evaluation, laid out by the view (each residual block's Jacobian
// slot by slot, rows of tangent_size values). Manifold blocks get their
// tangent Jacobian through the manifold's PlusJacobian. Robust losses are
// folded into residuals and Jacobian so that JᵀJ is the Gauss-Newton
// Hessian of the robustified cost. Work is split into chunks fixed by the
// problem alone and summed in chunk order, so every result is the same for
// any number of threads. A non-finite value (or the uninitialised marker
// 1e302) fails the evaluation.
//
// Given the block Hessian's structure, the evaluator also forms JᵀJ from
// the stored Jacobian: the values of the stored block pairs, chunk by chunk,
// and the column of an external block straight into a factor panel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sfmkit/optim/block_lm/hessian.h"
#include "sfmkit/optim/block_lm/parallel.h"
#include "sfmkit/optim/block_lm/problem_view.h"

namespace sfmkit {

class BlockLmEvaluator {
 public:
  enum class Mode { COST, COST_AND_GRADIENT, JACOBIAN };

  // `hessian` (may be null when JᵀJ is not needed) must outlive the
  // evaluator.
  BlockLmEvaluator(const BlockLmProblemView& view, const BlockHessian* hessian,
                   BlockLmThreads* threads);

  // The cost of the residual blocks whose parameters are all constant.
  bool ComputeConstantCost(double* cost, std::string* message);

  // COST: cost only. COST_AND_GRADIENT: cost and gradient, leaving the
  // stored residuals and Jacobian alone. JACOBIAN: also stores residuals and
  // Jacobian. `gradient` (tangent_state_size values, may be null) receives
  // Jᵀr in the two latter modes.
  bool Evaluate(const double* state, Mode mode, double* cost, double* gradient);

  // Products with the stored Jacobian J (tangent_state_size columns):
  // the squared norm of every column; J := J diag(scale); and the decrease
  // of the linearised cost along `step`, -(J step)ᵀ(r + J step / 2).
  void SquaredColumnNorms(double* norms);
  void ScaleColumns(const double* scale);
  double ModelCostChange(const double* step);

  // The blocks of JᵀJ of the stored pairs of pair chunk `chunk` into
  // `values` (laid out by the Hessian's value offsets); pairs without values
  // are skipped.
  void AssembleHessianValues(double* values, int64_t chunk) const;
  // Adds the column of JᵀJ of block `block` into a column-major panel with
  // leading dimension `ld`: the lower triangle of its diagonal block from
  // row 0, and the block coupling each block c that shares a residual block
  // with it from row `rows[c]`.
  void AssembleExternalColumn(int32_t block, double* panel, int64_t ld, const int64_t* rows) const;
  // Pair chunks: stored pairs [chunks[i], chunks[i+1]).
  const std::vector<int64_t>& pair_chunks() const { return pair_chunks_; }

  // The stored (possibly column-scaled) Jacobian and residuals.
  std::vector<double>& jacobian() { return jacobian_; }
  const std::vector<double>& residuals() const { return residuals_; }
  // Residual chunks: residual blocks [chunks[i], chunks[i+1]).
  const std::vector<int64_t>& residual_chunks() const { return residual_chunks_; }

  int num_residual_evaluations() const { return num_residual_evaluations_; }
  int num_jacobian_evaluations() const { return num_jacobian_evaluations_; }
  double residual_evaluation_seconds() const { return residual_evaluation_seconds_; }
  double jacobian_evaluation_seconds() const { return jacobian_evaluation_seconds_; }
  // Bytes of all the evaluator's arrays.
  uint64_t StorageBytes() const;

 private:
  struct Scratch {
    std::vector<double> residuals;
    std::vector<double> ambient;
    std::vector<double> tangent;
    std::vector<const double*> parameters;
    std::vector<double*> jacobians;
  };

  bool EvaluateResidualBlock(const ViewResidualBlock& block, const double* state, Mode mode,
                             Scratch* scratch, double* cost);

  void WriteGradientPieces(const ViewResidualBlock& block, const double* tangent_base,
                           const double* residuals);

  const BlockLmProblemView& view_;
  const BlockHessian* hessian_;
  BlockLmThreads* threads_;
  std::vector<int64_t> residual_chunks_;
  std::vector<int64_t> pair_chunks_;
  std::vector<int64_t> plus_jacobian_offsets_;
  std::vector<double> plus_jacobians_;
  std::vector<double> residuals_;
  std::vector<double> jacobian_;
  // Per residual block and variable slot, the slot's gradient piece.
  std::vector<double> gradient_scratch_;
  std::vector<Scratch> scratch_;
  // Per view block, its occurrences (residual block, slot) in residual order.
  std::vector<int64_t> occurrence_begin_;
  std::vector<int64_t> occurrence_residual_;
  std::vector<int32_t> occurrence_slot_;
  int num_residual_evaluations_ = 0;
  int num_jacobian_evaluations_ = 0;
  double residual_evaluation_seconds_ = 0;
  double jacobian_evaluation_seconds_ = 0;
};

}  // namespace sfmkit
