/*
 * Evaluates the cost, gradient and Jacobian of a least-squares problem built from residual blocks,
 * and derives from the stored Jacobian the quantities a block Levenberg-Marquardt step needs. The
 * constructor fixes the work chunks and an index from each parameter block to the slots that use
 * it. Evaluate first refreshes the manifold Jacobians, then runs the residual blocks, then gathers
 * the gradient per parameter block. Only JACOBIAN mode fills jacobian_ and residuals_, so the
 * column norms, scaling, model cost and Hessian assembly need a successful JACOBIAN evaluation
 * first. ScaleColumns edits that Jacobian in place, so whatever reads it afterwards sees scaled
 * columns.
 */
#include "sfmkit/optim/block_lm/evaluator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <glog/logging.h>

namespace sfmkit {
namespace {

// Output buffers are filled with this value before user code runs, so an entry left unwritten is
// detected. It is finite, which is why IsInvalid has to compare against it as well as test for
// infinities and NaN.
constexpr double kUninitialized = 1e302;
constexpr int64_t kChunkWork = 32768;
constexpr int64_t kBlocksPerTask = 256;
constexpr int64_t kPairChunkWeight = 4096;

bool IsInvalid(double v) { return !std::isfinite(v) || v == kUninitialized; }

}  // namespace

BlockLmEvaluator::BlockLmEvaluator(const BlockLmProblemView& view, const BlockHessian* hessian,
                                   BlockLmThreads* threads)
    : view_(view), hessian_(hessian), threads_(threads) {
  // Residual chunks by work, independent of the thread count.
  residual_chunks_.push_back(0);
  int64_t work = 0;
  const int64_t num_residual_blocks = static_cast<int64_t>(view.residual_blocks.size());
  for (int64_t r = 0; r < num_residual_blocks; ++r) {
    const ViewResidualBlock& rb = view.residual_blocks[r];
    int64_t ambient = 0;
    for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
      if (view.slots[s].block >= 0) ambient += view.parameter_blocks[view.slots[s].block].size;
    }
    // Work is residuals times one plus the ambient size of the non-constant slots. Two residuals
    // over blocks of size 6 and 3 count 2 * (1 + 9) = 20, so a chunk of such blocks closes after
    // 1639 of them.
    work += rb.num_residuals * (1 + ambient);
    if (work >= kChunkWork) {
      residual_chunks_.push_back(r + 1);
      work = 0;
    }
  }
  // Chunk c covers the half-open range from entry c to entry c + 1, so the last partial chunk
  // needs an end. With no residual blocks the list stays at the single entry 0, which means zero
  // chunks.
  if (residual_chunks_.back() != num_residual_blocks) residual_chunks_.push_back(num_residual_blocks);

  // Pair chunks by weight (contributions + 1) x values.
  if (hessian != nullptr) {
    const int64_t num_pairs = static_cast<int64_t>(hessian->cols.size());
    // The added one accounts for clearing the values of a pair that has no contributions.
    auto weight = [&](int64_t e) {
      return (hessian->contribution_start[e + 1] - hessian->contribution_start[e] + 1) *
             (hessian->value_offsets[e + 1] - hessian->value_offsets[e]);
    };
    int64_t total = 0;
    for (int64_t e = 0; e < num_pairs; ++e) total += weight(e);
    const int64_t num_threads = threads == nullptr ? 1 : threads->NumThreads();
    // Aims at about eight chunks per thread, but never below the minimum weight. A total of
    // 1000000 on 4 threads gives 31251; a total of 100000 gives 3126 and is raised to 4096. These
    // cuts may depend on the thread count because a pair is never split, so its sum is formed in
    // the same order either way.
    const int64_t target = std::max<int64_t>(total / (8 * num_threads) + 1, kPairChunkWeight);
    pair_chunks_.push_back(0);
    int64_t sum = 0;
    for (int64_t e = 0; e < num_pairs; ++e) {
      sum += weight(e);
      if (sum >= target) {
        pair_chunks_.push_back(e + 1);
        sum = 0;
      }
    }
    if (pair_chunks_.back() != num_pairs) pair_chunks_.push_back(num_pairs);
  }

  // An offset of -1 marks a block without a manifold. The others own a row-major size x
  // tangent_size matrix, for example 12 values for a block of size 4 with 3 tangent dimensions.
  plus_jacobian_offsets_.assign(view.parameter_blocks.size(), -1);
  int64_t plus_size = 0;
  for (size_t b = 0; b < view.parameter_blocks.size(); ++b) {
    const ViewParameterBlock& pb = view.parameter_blocks[b];
    if (pb.manifold == nullptr) continue;
    plus_jacobian_offsets_[b] = plus_size;
    plus_size += static_cast<int64_t>(pb.size) * pb.tangent_size;
  }
  plus_jacobians_.assign(plus_size, 0.0);
  residuals_.assign(view.residual_size, 0.0);
  jacobian_.assign(view.jacobian_size, 0.0);
  // One scratch per worker, selected by the worker index that the parallel loop passes in, so
  // workers share no buffers. The maxima in the view must also cover the constant residual blocks,
  // which borrow the first scratch.
  scratch_.resize(threads == nullptr ? 1 : threads->NumThreads());
  for (Scratch& s : scratch_) {
    s.residuals.resize(view.max_num_residuals);
    s.ambient.resize(view.max_ambient_jacobian_size);
    s.tangent.resize(view.max_jacobian_size);
    s.parameters.resize(view.max_num_slots);
    s.jacobians.resize(view.max_num_slots);
  }

  // Builds a compressed index from parameter block to uses. Counts are stored one place to the
  // right so that the running sum turns them into start positions: uses of 2, 0 and 3 become 0, 2,
  // 2, 5.
  occurrence_begin_.assign(view.parameter_blocks.size() + 1, 0);
  for (const ViewResidualBlock& rb : view.residual_blocks) {
    for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
      if (view.slots[s].block >= 0) ++occurrence_begin_[view.slots[s].block + 1];
    }
  }
  for (size_t b = 0; b < view.parameter_blocks.size(); ++b) {
    occurrence_begin_[b + 1] += occurrence_begin_[b];
  }
  occurrence_residual_.resize(occurrence_begin_.back());
  occurrence_slot_.resize(occurrence_begin_.back());
  // A moving write position per block. Residual blocks are visited in ascending order, so the uses
  // of a block are too, which fixes the order in which its gradient is summed whatever the threads
  // do.
  std::vector<int64_t> fill(occurrence_begin_.begin(), occurrence_begin_.end() - 1);
  for (int64_t r = 0; r < num_residual_blocks; ++r) {
    const ViewResidualBlock& rb = view.residual_blocks[r];
    for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
      const int b = view.slots[s].block;
      if (b < 0) continue;
      occurrence_residual_[fill[b]] = r;
      occurrence_slot_[fill[b]] = s;
      ++fill[b];
    }
  }
}

// Counts the elements in use, not the reserved capacity. The gradient scratch adds nothing until a
// COST_AND_GRADIENT evaluation has allocated it.
uint64_t BlockLmEvaluator::StorageBytes() const {
  uint64_t scratch = 0;
  for (const Scratch& s : scratch_) {
    scratch += 8 * (s.residuals.size() + s.ambient.size() + s.tangent.size()) +
               sizeof(void*) * (s.parameters.size() + s.jacobians.size());
  }
  return 8 * (jacobian_.size() + residuals_.size() + plus_jacobians_.size() +
              gradient_scratch_.size() + residual_chunks_.size() + pair_chunks_.size() +
              plus_jacobian_offsets_.size() + occurrence_begin_.size() +
              occurrence_residual_.size()) +
         4 * occurrence_slot_.size() + scratch;
}

// Evaluates one residual block and applies its loss. JACOBIAN mode writes to the block's own
// ranges of jacobian_ and residuals_; the other modes use the worker's scratch, which the next
// block overwrites. For derivatives, plus_jacobians_ must already match the state. When it returns
// false the cost is not set, but the stored Jacobian and residuals may already be partly
// overwritten.
bool BlockLmEvaluator::EvaluateResidualBlock(const ViewResidualBlock& rb, const double* state,
                                             Mode mode, Scratch* scratch, double* cost) {
  const int m = rb.num_residuals;
  const bool jacobians = mode != Mode::COST;
  double* tangent_base = mode == Mode::JACOBIAN ? jacobian_.data() + rb.jacobian_offset
                                                : scratch->tangent.data();
  int64_t ambient_used = 0;
  bool any_manifold = false;
  for (int k = 0; k < rb.num_slots; ++k) {
    const ResidualSlot& slot = view_.slots[rb.slot_begin + k];
    if (slot.block >= 0) {
      const ViewParameterBlock& pb = view_.parameter_blocks[slot.block];
      scratch->parameters[k] = state + pb.state_offset;
      if (jacobians) {
        // Slot offsets count tangent columns, so multiplying by the number of residuals gives the
        // start of the slot's matrix: offset 6 with 2 residuals starts at value 12.
        double* tangent = tangent_base + static_cast<int64_t>(slot.offset) * m;
        // With a manifold the cost function writes derivatives in ambient coordinates, which go to
        // scratch and are projected later. Without one it writes straight into the final place.
        if (pb.manifold != nullptr) {
          scratch->jacobians[k] = scratch->ambient.data() + ambient_used;
          ambient_used += static_cast<int64_t>(m) * pb.size;
          any_manifold = true;
        } else {
          scratch->jacobians[k] = tangent;
        }
        std::fill(scratch->jacobians[k], scratch->jacobians[k] + static_cast<int64_t>(m) * pb.size,
                  kUninitialized);
      }
    } else {
      // For a constant slot the offset indexes constant_parameters instead of a Jacobian column.
      // The null Jacobian pointer requests no derivative for it.
      scratch->parameters[k] = view_.constant_parameters[slot.offset];
      scratch->jacobians[k] = nullptr;
    }
  }
  double* residuals = mode == Mode::JACOBIAN ? residuals_.data() + rb.residual_offset
                                             : scratch->residuals.data();
  std::fill(residuals, residuals + m, kUninitialized);
  if (!rb.cost_function->Evaluate(scratch->parameters.data(), residuals,
                                  jacobians ? scratch->jacobians.data() : nullptr)) {
    return false;
  }
  double sq = 0;
  for (int i = 0; i < m; ++i) {
    if (IsInvalid(residuals[i])) return false;
    sq += residuals[i] * residuals[i];
  }
  if (jacobians) {
    for (int k = 0; k < rb.num_slots; ++k) {
      const ResidualSlot& slot = view_.slots[rb.slot_begin + k];
      if (slot.block < 0) continue;
      const ViewParameterBlock& pb = view_.parameter_blocks[slot.block];
      const double* a = scratch->jacobians[k];
      // This check must come before the projection. An unwritten 1e302 multiplied by 0.5 would
      // become 5e301 and no longer be recognised.
      for (int64_t i = 0; i < static_cast<int64_t>(m) * pb.size; ++i) {
        if (IsInvalid(a[i])) return false;
      }
    }
    if (any_manifold) {
      for (int k = 0; k < rb.num_slots; ++k) {
        const ResidualSlot& slot = view_.slots[rb.slot_begin + k];
        if (slot.block < 0) continue;
        const ViewParameterBlock& pb = view_.parameter_blocks[slot.block];
        if (pb.manifold == nullptr) continue;
        const double* a = scratch->jacobians[k];
        const double* p = plus_jacobians_.data() + plus_jacobian_offsets_[slot.block];
        double* t = tangent_base + static_cast<int64_t>(slot.offset) * m;
        // Chain rule: the ambient Jacobian times the manifold's plus Jacobian, for example 2x4
        // times 4x3 giving 2x3, all row-major.
        for (int i = 0; i < m; ++i) {
          for (int c = 0; c < pb.tangent_size; ++c) {
            double v = 0;
            for (int j = 0; j < pb.size; ++j) v += a[i * pb.size + j] * p[j * pb.tangent_size + c];
            t[i * pb.tangent_size + c] = v;
          }
        }
      }
    }
  }
  // Without a loss the cost is half the squared norm, so residuals 3 and 4 give 12.5, and neither
  // residuals nor Jacobian need correcting.
  if (rb.loss_function == nullptr) {
    *cost = sq / 2;
    if (mode == Mode::COST_AND_GRADIENT) WriteGradientPieces(rb, tangent_base, residuals);
    return true;
  }
  // The loss receives the squared norm and returns its value, first derivative and second
  // derivative there.
  double rho[3];
  rb.loss_function->Evaluate(sq, rho);
  *cost = rho[0] / 2;
  if (!jacobians) return true;
  // Fold the loss into residuals and Jacobian (Triggs' correction).
  const double root_rho1 = std::sqrt(rho[1]);
  double residual_scale = root_rho1;
  double jacobian_coefficient = 0;
  // The second-order term is used only for a positive second derivative; otherwise everything is
  // just scaled by the root of rho[1]. With sq = 4, rho[1] = 1 and rho[2] = 1, d is 9, alpha is
  // -2, the residual scale is 1/3 and the coefficient is -0.5. The corrected Jacobian times the
  // corrected residuals is then (1/3) * (1 + 0.5 * 4) = 1 times the uncorrected product, which is
  // the true gradient factor rho[1].
  if (sq != 0 && rho[2] > 0) {
    // rho[1] is a divisor below. The negated comparison also rejects NaN.
    if (!(rho[1] > 0.0)) {
      LOG(ERROR) << "Check failed: rho[1] > 0.0";
      throw std::logic_error("Check failed: rho[1] > 0.0");
    }
    const double d = 1 + 2 * sq * rho[2] / rho[1];
    const double alpha = 1 - std::sqrt(d);
    residual_scale = root_rho1 / (1 - alpha);
    jacobian_coefficient = alpha / sq;
  }
  for (int k = 0; k < rb.num_slots; ++k) {
    const ResidualSlot& slot = view_.slots[rb.slot_begin + k];
    if (slot.block < 0) continue;
    const int n = view_.parameter_blocks[slot.block].tangent_size;
    double* t = tangent_base + static_cast<int64_t>(slot.offset) * m;
    if (jacobian_coefficient == 0) {
      if (root_rho1 != 1) {
        for (int64_t i = 0; i < static_cast<int64_t>(m) * n; ++i) t[i] *= root_rho1;
      }
      continue;
    }
    for (int c = 0; c < n; ++c) {
      double dot = 0;
      // The dot product is taken for the whole column before any entry changes, since each updated
      // entry depends on it.
      for (int i = 0; i < m; ++i) dot += t[i * n + c] * residuals[i];
      for (int i = 0; i < m; ++i) {
        t[i * n + c] = root_rho1 * (t[i * n + c] - jacobian_coefficient * residuals[i] * dot);
      }
    }
  }
  // Residuals are scaled only after all slots are done, because the Jacobian correction above
  // needs the uncorrected values.
  if (residual_scale != 1) {
    for (int i = 0; i < m; ++i) residuals[i] *= residual_scale;
  }
  if (mode == Mode::COST_AND_GRADIENT) WriteGradientPieces(rb, tangent_base, residuals);
  return true;
}

// Writes this block's share of the gradient, Jacobian transposed times residuals, into its own
// range of gradient_scratch_, so workers need no locks. A column (1, 2) with residuals (3, 4)
// gives 11. Evaluate must have sized the buffer beforehand and adds up the pieces later.
void BlockLmEvaluator::WriteGradientPieces(const ViewResidualBlock& rb, const double* tangent_base,
                                           const double* residuals) {
  const int m = rb.num_residuals;
  for (int k = 0; k < rb.num_slots; ++k) {
    const ResidualSlot& slot = view_.slots[rb.slot_begin + k];
    if (slot.block < 0) continue;
    const int n = view_.parameter_blocks[slot.block].tangent_size;
    const double* t = tangent_base + static_cast<int64_t>(slot.offset) * m;
    double* g = gradient_scratch_.data() + rb.scratch_offset + slot.offset;
    for (int c = 0; c < n; ++c) {
      double v = 0;
      for (int i = 0; i < m; ++i) v += t[i * n + c] * residuals[i];
      g[c] = v;
    }
  }
}

// Returns false if any manifold or residual block fails, and then leaves both cost and gradient
// untouched. The gradient may be null and is ignored in COST mode.
bool BlockLmEvaluator::Evaluate(const double* state, Mode mode, double* cost, double* gradient) {
  const auto start = std::chrono::steady_clock::now();
  if (mode == Mode::COST_AND_GRADIENT && gradient_scratch_.size() != view_.scratch_size) {
    gradient_scratch_.assign(view_.scratch_size, 0.0);
  }
  std::atomic<bool> ok{true};
  const int64_t num_blocks = static_cast<int64_t>(view_.parameter_blocks.size());
  // Rounds up so the tail gets its own task: 600 blocks make 3 tasks, the last covering blocks 512
  // to 599.
  const int64_t num_block_tasks = (num_blocks + kBlocksPerTask - 1) / kBlocksPerTask;
  // This loop has to finish before the residual blocks start, because they read the plus Jacobians
  // of whichever parameter blocks they touch. It runs in every mode, so a manifold failure also
  // fails a COST evaluation.
  BlockLmParallelFor(threads_, num_block_tasks, [&](int64_t t, int) {
    const int64_t end = std::min(num_blocks, (t + 1) * kBlocksPerTask);
    for (int64_t b = t * kBlocksPerTask; b < end; ++b) {
      const ViewParameterBlock& pb = view_.parameter_blocks[b];
      if (pb.manifold == nullptr) continue;
      double* p = plus_jacobians_.data() + plus_jacobian_offsets_[b];
      const int64_t n = static_cast<int64_t>(pb.size) * pb.tangent_size;
      std::fill(p, p + n, kUninitialized);
      bool good = pb.manifold->PlusJacobian(state + pb.state_offset, p);
      for (int64_t i = 0; good && i < n; ++i) good = !IsInvalid(p[i]);
      if (!good) ok.exchange(false);
    }
  });
  if (ok) {
    const int64_t num_chunks = static_cast<int64_t>(residual_chunks_.size()) - 1;
    std::vector<double> chunk_cost(std::max<int64_t>(num_chunks, 0), 0.0);
    BlockLmParallelFor(threads_, num_chunks, [&](int64_t c, int worker) {
      // Once one block has failed, chunks that have not started yet are skipped.
      if (!ok) return;
      double sum = 0;
      for (int64_t r = residual_chunks_[c]; r < residual_chunks_[c + 1]; ++r) {
        double block_cost = 0;
        if (!EvaluateResidualBlock(view_.residual_blocks[r], state, mode, &scratch_[worker],
                                   &block_cost)) {
          ok.exchange(false);
          return;
        }
        sum += block_cost;
      }
      chunk_cost[c] = sum;
    });
    if (ok) {
      double total = 0;
      // Chunk sums are added in chunk order, not in order of completion. Floating-point addition
      // depends on order, so this keeps the cost independent of scheduling and thread count.
      for (const double c : chunk_cost) total += c;
      *cost = total;
    }
  }
  // Gathers by parameter block rather than by residual block: each task writes only the tangent
  // ranges of its own blocks, so no two threads add to the same entry.
  if (ok && gradient != nullptr && mode != Mode::COST) {
    BlockLmParallelFor(threads_, num_block_tasks, [&](int64_t t, int) {
      const int64_t end = std::min(num_blocks, (t + 1) * kBlocksPerTask);
      for (int64_t b = t * kBlocksPerTask; b < end; ++b) {
        const ViewParameterBlock& pb = view_.parameter_blocks[b];
        double* g = gradient + pb.tangent_offset;
        std::fill(g, g + pb.tangent_size, 0.0);
        for (int64_t o = occurrence_begin_[b]; o < occurrence_begin_[b + 1]; ++o) {
          const ViewResidualBlock& rb = view_.residual_blocks[occurrence_residual_[o]];
          if (mode == Mode::COST_AND_GRADIENT) {
            const double* piece = gradient_scratch_.data() + rb.scratch_offset +
                                  view_.slots[occurrence_slot_[o]].offset;
            for (int c = 0; c < pb.tangent_size; ++c) g[c] += piece[c];
            continue;
          }
          const int m = rb.num_residuals;
          // In JACOBIAN mode no pieces were written, so the product is formed here from the
          // stored, loss-corrected values. They were just recomputed, so scaling from an earlier
          // ScaleColumns call is not in them.
          const double* j = jacobian_.data() + rb.jacobian_offset +
                            static_cast<int64_t>(view_.slots[occurrence_slot_[o]].offset) * m;
          const double* r = residuals_.data() + rb.residual_offset;
          for (int i = 0; i < m; ++i) {
            for (int c = 0; c < pb.tangent_size; ++c) g[c] += j[i * pb.tangent_size + c] * r[i];
          }
        }
      }
    });
  }
  // Failed evaluations are counted and timed as well.
  if (mode == Mode::JACOBIAN) {
    ++num_jacobian_evaluations_;
    jacobian_evaluation_seconds_ += BlockLmSecondsSince(start);
  } else {
    ++num_residual_evaluations_;
    residual_evaluation_seconds_ += BlockLmSecondsSince(start);
  }
  return ok;
}

// Sums the squares of each stored Jacobian column, giving the diagonal of the Gauss-Newton matrix
// when no block fills two slots of one residual block. Called after ScaleColumns, it returns the
// norms of the scaled columns.
void BlockLmEvaluator::SquaredColumnNorms(double* norms) {
  const int64_t num_blocks = static_cast<int64_t>(view_.parameter_blocks.size());
  BlockLmParallelFor(threads_, (num_blocks + kBlocksPerTask - 1) / kBlocksPerTask,
                     [&](int64_t t, int) {
                       const int64_t end = std::min(num_blocks, (t + 1) * kBlocksPerTask);
                       for (int64_t b = t * kBlocksPerTask; b < end; ++b) {
                         const ViewParameterBlock& pb = view_.parameter_blocks[b];
                         double* out = norms + pb.tangent_offset;
                         std::fill(out, out + pb.tangent_size, 0.0);
                         for (int64_t o = occurrence_begin_[b]; o < occurrence_begin_[b + 1];
                              ++o) {
                           const ViewResidualBlock& rb =
                               view_.residual_blocks[occurrence_residual_[o]];
                           const double* j =
                               jacobian_.data() + rb.jacobian_offset +
                               static_cast<int64_t>(view_.slots[occurrence_slot_[o]].offset) *
                                   rb.num_residuals;
                           for (int i = 0; i < rb.num_residuals; ++i) {
                             for (int c = 0; c < pb.tangent_size; ++c) {
                               out[c] += j[i * pb.tangent_size + c] * j[i * pb.tangent_size + c];
                             }
                           }
                         }
                       }
                     });
}

// Multiplies each stored column by its factor. Repeated calls compound, and only a new JACOBIAN
// evaluation restores unscaled columns. Residual blocks own separate parts of jacobian_, so the
// chunks can run in parallel.
void BlockLmEvaluator::ScaleColumns(const double* scale) {
  BlockLmParallelFor(
      threads_, static_cast<int64_t>(residual_chunks_.size()) - 1, [&](int64_t c, int) {
        for (int64_t r = residual_chunks_[c]; r < residual_chunks_[c + 1]; ++r) {
          const ViewResidualBlock& rb = view_.residual_blocks[r];
          for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
            const int b = view_.slots[s].block;
            if (b < 0) continue;
            const ViewParameterBlock& pb = view_.parameter_blocks[b];
            double* j = jacobian_.data() + rb.jacobian_offset +
                        static_cast<int64_t>(view_.slots[s].offset) * rb.num_residuals;
            const double* sc = scale + pb.tangent_offset;
            for (int i = 0; i < rb.num_residuals; ++i) {
              for (int k = 0; k < pb.tangent_size; ++k) j[i * pb.tangent_size + k] *= sc[k];
            }
          }
        }
      });
}

// Returns the cost decrease that the linear model predicts for a step, positive when the model
// improves. The step must be expressed in the same column scaling as the stored Jacobian.
double BlockLmEvaluator::ModelCostChange(const double* step) {
  const int64_t num_chunks = static_cast<int64_t>(residual_chunks_.size()) - 1;
  std::vector<double> chunk_change(std::max<int64_t>(num_chunks, 0), 0.0);
  BlockLmParallelFor(threads_, num_chunks, [&](int64_t c, int worker) {
    // Borrows the worker's residual scratch to avoid an allocation per block, so this must not
    // overlap with an Evaluate call on the same object.
    std::vector<double>& model = scratch_[worker].residuals;
    double sum = 0;
    for (int64_t r = residual_chunks_[c]; r < residual_chunks_[c + 1]; ++r) {
      const ViewResidualBlock& rb = view_.residual_blocks[r];
      std::fill(model.begin(), model.begin() + rb.num_residuals, 0.0);
      for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
        const int b = view_.slots[s].block;
        if (b < 0) continue;
        const ViewParameterBlock& pb = view_.parameter_blocks[b];
        const double* j = jacobian_.data() + rb.jacobian_offset +
                          static_cast<int64_t>(view_.slots[s].offset) * rb.num_residuals;
        const double* x = step + pb.tangent_offset;
        for (int i = 0; i < rb.num_residuals; ++i) {
          for (int k = 0; k < pb.tangent_size; ++k) model[i] += j[i * pb.tangent_size + k] * x[k];
        }
      }
      const double* f = residuals_.data() + rb.residual_offset;
      // Half of f squared minus half of (f + model) squared, rearranged so that two large, nearly
      // equal costs are not subtracted. With f = 3 and model = -2 it gives 2 * (3 - 1) = 4, the
      // same as 4.5 - 0.5.
      for (int i = 0; i < rb.num_residuals; ++i) sum -= model[i] * (f[i] + model[i] / 2);
    }
    chunk_change[c] = sum;
  });
  double total = 0;
  for (const double c : chunk_change) total += c;
  return total;
}

// Computes the Hessian values for the pairs of one chunk, clearing them first. It writes nothing
// outside those pairs, so different chunks can be assembled concurrently. It needs the Hessian
// structure passed to the constructor.
void BlockLmEvaluator::AssembleHessianValues(double* values, int64_t chunk) const {
  const BlockHessian& h = *hessian_;
  // Finds the row holding the chunk's first pair. For row starts 0, 3, 3, 5 and pair 3, the first
  // larger entry is at index 3, so the row is 2 and the empty row 1 is passed over.
  int k = static_cast<int>(std::upper_bound(h.row_start.begin(), h.row_start.end(),
                                            pair_chunks_[chunk]) -
                           h.row_start.begin()) -
          1;
  for (int64_t e = pair_chunks_[chunk]; e < pair_chunks_[chunk + 1]; ++e) {
    while (h.row_start[k + 1] <= e) ++k;
    if (h.value_offsets[e + 1] == h.value_offsets[e]) continue;
    const int p = h.cols[e];
    const int m = h.block_sizes[k];
    const int n = h.block_sizes[p];
    double* value = values + h.value_offsets[e];
    std::fill(value, value + static_cast<int64_t>(m) * n, 0.0);
    // Each contribution names a residual block and two of its slots, and adds the transposed
    // row-slot Jacobian times the column-slot Jacobian. The result is a row-major m x n block.
    for (int64_t q = h.contribution_start[e]; q < h.contribution_start[e + 1]; ++q) {
      const HessianContribution& c = h.contributions[q];
      const ViewResidualBlock& rb = view_.residual_blocks[c.residual];
      const double* a = jacobian_.data() + rb.jacobian_offset +
                        static_cast<int64_t>(view_.slots[rb.slot_begin + c.row_slot].offset) *
                            rb.num_residuals;
      const double* b = jacobian_.data() + rb.jacobian_offset +
                        static_cast<int64_t>(view_.slots[rb.slot_begin + c.col_slot].offset) *
                            rb.num_residuals;
      for (int i = 0; i < rb.num_residuals; ++i) {
        for (int u = 0; u < m; ++u) {
          const double au = a[i * m + u];
          for (int v = 0; v < n; ++v) value[u * n + v] += au * b[i * n + v];
        }
      }
    }
  }
}

// Adds one block column of the Hessian directly into a column-major panel with leading dimension
// ld. It accumulates without clearing, so the panel's initial contents stay in the sum.
void BlockLmEvaluator::AssembleExternalColumn(int32_t block, double* panel, int64_t ld,
                                              const int64_t* rows) const {
  const BlockHessian& h = *hessian_;
  // The first pair of a row is taken as its diagonal pair, so its contributions lead to the
  // residual blocks that use this parameter block. The structure must keep that order.
  const int64_t e = h.row_start[block];
  const int nb = h.block_sizes[block];
  for (int64_t q = h.contribution_start[e]; q < h.contribution_start[e + 1]; ++q) {
    const HessianContribution& c = h.contributions[q];
    const ViewResidualBlock& rb = view_.residual_blocks[c.residual];
    const int num_residuals = rb.num_residuals;
    const double* jb = jacobian_.data() + rb.jacobian_offset +
                       static_cast<int64_t>(view_.slots[rb.slot_begin + c.row_slot].offset) *
                           num_residuals;
    for (int k = 0; k < num_residuals; ++k) {
      for (int f = 0; f < nb; ++f) {
        // Only the lower triangle of the diagonal block is written, at the top of the panel.
        // Entries above the diagonal keep their previous values.
        for (int r = f; r < nb; ++r) panel[r + f * ld] += jb[k * nb + r] * jb[k * nb + f];
      }
    }
    for (int t = 0; t < rb.num_slots; ++t) {
      const int other = view_.slots[rb.slot_begin + t].block;
      if (other < 0 || t == c.row_slot) continue;
      const int nc = h.block_sizes[other];
      const double* jc = jacobian_.data() + rb.jacobian_offset +
                         static_cast<int64_t>(view_.slots[rb.slot_begin + t].offset) * num_residuals;
      // rows gives the first panel row of each other block, so it must be set for every
      // non-constant block that shares a residual block with this one.
      double* out = panel + rows[other];
      for (int k = 0; k < num_residuals; ++k) {
        for (int f = 0; f < nb; ++f) {
          const double v = jb[k * nb + f];
          for (int l = 0; l < nc; ++l) out[l + f * ld] += jc[k * nc + l] * v;
        }
      }
    }
  }
}

// Sums the cost of the residual blocks held apart as constant, one after another on the calling
// thread. On failure the message names the block by its recorded position, and the cost holds only
// the sum of the blocks before it.
bool BlockLmEvaluator::ComputeConstantCost(double* cost, std::string* message) {
  *cost = 0;
  for (size_t i = 0; i < view_.constant_residual_blocks.size(); ++i) {
    double block_cost = 0;
    // The null state works only because these blocks must have no variable slots; a variable slot
    // would read its parameters from the state.
    if (!EvaluateResidualBlock(view_.constant_residual_blocks[i], nullptr, Mode::COST,
                               &scratch_[0], &block_cost)) {
      *message = "Evaluation of the residual " +
                 std::to_string(view_.constant_residual_positions[i]) +
                 " failed during removal of fixed residual blocks.";
      return false;
    }
    *cost += block_cost;
  }
  return true;
}

}  // namespace sfmkit
