/*
 * Flattens a Ceres problem into index-based arrays and applies steps to states laid out that way.
 * Build numbers the blocks by first appearance, validates them, keeps the variable ones that
 * residuals use, and then assigns offsets as running sums, so the order of its stages matters.
 * Plus and ProjectedGradientNorms both go through PlusBlock for the manifold step and the clamping
 * to bounds. They split the blocks into fixed-size tasks, which makes the split independent of the
 * number of threads.
 */
#include "sfmkit/optim/block_lm/problem_view.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <glog/logging.h>

namespace sfmkit {
namespace {

// The problem's marker for memory that was never written.
constexpr double kUninitialized = 1e302;
// Ceres reports this magnitude, with a negative sign for lower bounds, for a coordinate without a
// bound.
constexpr double kNoBound = std::numeric_limits<double>::max();
constexpr int64_t kBlocksPerTask = 256;

// The marker is a finite number, so the finiteness test alone would let it pass.
bool IsInvalid(double v) { return !std::isfinite(v) || v == kUninitialized; }

void AppendValues(const double* values, int size, std::ostringstream* out) {
  *out << "Parameter block values: ";
  for (int i = 0; i < size; ++i) {
    if (values[i] == kUninitialized) {
      *out << "Uninitialized ";
    } else {
      *out << values[i] << " ";
    }
  }
}

// Working record for one distinct parameter block; used is set when the block is variable and at
// least one residual block depends on it.
struct CollectedBlock {
  double* values = nullptr;
  int size = 0;
  int tangent_size = 0;
  bool constant = false;
  bool used = false;
};

}  // namespace

// The steps run in order because later ones index the results of earlier ones. Both validation
// failures return before anything is added to the view, so a false result leaves it in its reset
// state.
bool BlockLmProblemView::Build(const ceres::Problem& problem, const BlockLmHints& hints,
                               BlockLmProblemView* view, std::string* message) {
  *view = BlockLmProblemView();

  // 1. Parameter blocks in order of first appearance: residual blocks first,
  // then the problem's list of all blocks.
  std::vector<ceres::ResidualBlockId> residual_ids;
  problem.GetResidualBlocks(&residual_ids);
  std::unordered_map<const double*, int> index_of;
  std::vector<CollectedBlock> blocks;
  // Prefix offsets into residual_params: residual block r owns the entries from
  // residual_param_begin[r] up to residual_param_begin[r + 1]. Blocks with 2 and 3 parameters give
  // 0, 2, 5.
  std::vector<int> residual_param_begin(residual_ids.size() + 1, 0);
  std::vector<int> residual_params;
  // Returns the index for a parameter pointer, adding a record the first time it is seen, so a
  // block shared by many residual blocks has one entry.
  auto collect = [&](double* values) {
    const auto [it, inserted] = index_of.emplace(values, static_cast<int>(blocks.size()));
    if (inserted) {
      CollectedBlock b;
      b.values = values;
      b.size = problem.ParameterBlockSize(values);
      b.tangent_size = problem.ParameterBlockTangentSize(values);
      blocks.push_back(b);
    }
    return it->second;
  };
  std::vector<double*> params;
  for (size_t r = 0; r < residual_ids.size(); ++r) {
    problem.GetParameterBlocksForResidualBlock(residual_ids[r], &params);
    for (double* p : params) residual_params.push_back(collect(p));
    residual_param_begin[r + 1] = static_cast<int>(residual_params.size());
  }
  std::vector<double*> all_blocks;
  problem.GetParameterBlocks(&all_blocks);
  // Adds the blocks that no residual block touches. They are still validated below, but never
  // become variable blocks of the view.
  for (double* p : all_blocks) collect(p);

  // 2. Values.
  for (const CollectedBlock& b : blocks) {
    for (int i = 0; i < b.size; ++i) {
      if (IsInvalid(b.values[i])) {
        std::ostringstream out;
        out << "ParameterBlock: " << static_cast<const void*>(b.values) << " with size " << b.size
            << " has at least one invalid value.\n"
            << "First invalid value is at index: " << i << ".\n";
        AppendValues(b.values, b.size, &out);
        *message = out.str();
        return false;
      }
    }
  }

  // 3. Constancy and bounds.
  for (CollectedBlock& b : blocks) {
    // A block whose manifold leaves no tangent directions cannot move, so it is treated as
    // constant.
    b.constant = problem.IsParameterBlockConstant(b.values) || b.tangent_size == 0;
    for (int j = 0; j < b.size; ++j) {
      const double lo = problem.GetParameterLowerBound(b.values, j);
      const double hi = problem.GetParameterUpperBound(b.values, j);
      const double v = b.values[j];
      // A constant block is never clamped, so its value must already lie within the bounds;
      // touching a bound is allowed.
      if (b.constant && (lo > v || hi < v)) {
        std::ostringstream out;
        out << "ParameterBlock: " << static_cast<const void*>(b.values) << " with size " << b.size
            << " has at least one infeasible value.\n"
            << "First infeasible value is at index: " << j << ".\n"
            << "Lower bound: " << lo << ", value: " << v << ", upper bound: " << hi << "\n";
        AppendValues(b.values, b.size, &out);
        *message = out.str();
        return false;
      }
      // Equal bounds are rejected too. A variable block that merely starts outside a valid
      // interval passes, and PlusBlock clamps the states it produces.
      if (!b.constant && lo >= hi) {
        std::ostringstream out;
        out << "ParameterBlock: " << static_cast<const void*>(b.values) << " with size " << b.size
            << " has at least one infeasible bound.\n"
            << "First infeasible bound is at index: " << j << ".\n"
            << "Lower bound: " << lo << ", upper bound: " << hi << "\n";
        AppendValues(b.values, b.size, &out);
        *message = out.str();
        return false;
      }
    }
  }

  // 4. Usage.
  for (size_t r = 0; r < residual_ids.size(); ++r) {
    for (int k = residual_param_begin[r]; k < residual_param_begin[r + 1]; ++k) {
      CollectedBlock& b = blocks[residual_params[k]];
      if (!b.constant) b.used = true;
    }
  }

  // 5. Variable blocks.
  std::vector<int> variable_index(blocks.size(), -1);
  int num_variable = 0;
  for (const CollectedBlock& b : blocks) num_variable += (!b.constant && b.used) ? 1 : 0;
  view->parameter_blocks.reserve(num_variable);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const CollectedBlock& b = blocks[i];
    // An unused block would add columns that no residual block fills, so it gets no place in the
    // state.
    if (b.constant || !b.used) continue;
    ViewParameterBlock vb;
    vb.user_state = b.values;
    vb.manifold = problem.GetManifold(b.values);
    vb.size = b.size;
    vb.tangent_size = b.tangent_size;
    // Offsets are the running totals before this block is added, and the two differ when a
    // manifold is present. A block of size 4 with tangent size 3 puts its successor at state
    // offset 4 and tangent offset 3.
    vb.state_offset = view->state_size;
    vb.tangent_offset = view->tangent_state_size;
    bool bounded = false;
    for (int j = 0; j < b.size; ++j) {
      bounded = bounded || problem.GetParameterLowerBound(b.values, j) > -kNoBound ||
                problem.GetParameterUpperBound(b.values, j) < kNoBound;
    }
    // One bounded coordinate stores limits for all of the block's coordinates, with the extreme
    // values standing for no bound, so PlusBlock can clamp without a test per coordinate.
    // Otherwise bounds_offset stays -1.
    if (bounded) {
      vb.bounds_offset = static_cast<int64_t>(view->lower_bounds.size());
      for (int j = 0; j < b.size; ++j) {
        view->lower_bounds.push_back(problem.GetParameterLowerBound(b.values, j));
        view->upper_bounds.push_back(problem.GetParameterUpperBound(b.values, j));
      }
      view->has_bounds = 1;
    }
    view->state_size += b.size;
    view->tangent_state_size += b.tangent_size;
    variable_index[i] = static_cast<int>(view->parameter_blocks.size());
    view->parameter_blocks.push_back(vb);
  }

  // 6. Slot count.
  if (residual_params.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    const std::string check =
        "residual_params.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max())";
    LOG(ERROR) << "Check failed: " << check;
    throw std::invalid_argument("Check failed: " + check);
  }

  // 7. Residual blocks.
  std::vector<int> constant_index(blocks.size(), -1);
  view->slots.reserve(residual_params.size());
  for (size_t r = 0; r < residual_ids.size(); ++r) {
    ViewResidualBlock rb;
    rb.cost_function = problem.GetCostFunctionForResidualBlock(residual_ids[r]);
    rb.loss_function = problem.GetLossFunctionForResidualBlock(residual_ids[r]);
    rb.num_residuals = rb.cost_function->num_residuals();
    rb.slot_begin = static_cast<int32_t>(view->slots.size());
    rb.num_slots = residual_param_begin[r + 1] - residual_param_begin[r];
    // Counts tangent columns of the variable slots only. For slots with tangent sizes 3 and 6 and
    // a constant one between them, the variable offsets are 0 and 3 and columns ends at 9; with 2
    // residuals the Jacobian takes 18 entries.
    int32_t columns = 0;
    int64_t ambient = 0;
    for (int k = residual_param_begin[r]; k < residual_param_begin[r + 1]; ++k) {
      const int c = residual_params[k];
      ResidualSlot slot;
      if (variable_index[c] >= 0) {
        slot.block = variable_index[c];
        slot.offset = columns;
        columns += blocks[c].tangent_size;
        ambient += blocks[c].size;
      } else {
        if (constant_index[c] < 0) {
          constant_index[c] = static_cast<int>(view->constant_parameters.size());
          view->constant_parameters.push_back(blocks[c].values);
        }
        slot.block = -1;
        slot.offset = constant_index[c];
      }
      view->slots.push_back(slot);
    }
    const int64_t m = rb.num_residuals;
    // Each residual block gets its own contiguous range of the Jacobian and scratch space, so
    // offsets are read before the totals grow. Without variable slots, columns is 0 and neither
    // total moves.
    rb.jacobian_offset = view->jacobian_size;
    view->jacobian_size += m * columns;
    rb.scratch_offset = static_cast<int64_t>(view->scratch_size);
    view->scratch_size += columns;
    // The maxima also cover residual blocks without variable slots, since they are updated before
    // the two kinds are separated.
    view->max_num_residuals = std::max(view->max_num_residuals, rb.num_residuals);
    view->max_num_slots = std::max(view->max_num_slots, rb.num_slots);
    view->max_ambient_jacobian_size = std::max(view->max_ambient_jacobian_size, m * ambient);
    view->max_jacobian_size = std::max(view->max_jacobian_size, m * columns);
    // With no variable slot, the residual block takes no rows in the reduced residual vector. It
    // is kept apart, together with its position r in the problem's residual order.
    if (columns > 0) {
      rb.residual_offset = static_cast<int32_t>(view->residual_size);
      view->residual_size += rb.num_residuals;
      view->residual_blocks.push_back(rb);
    } else {
      rb.residual_offset = 0;
      view->constant_residual_blocks.push_back(rb);
      view->constant_residual_positions.push_back(static_cast<int32_t>(r));
    }
  }

  // 8. Reduced counts.
  view->num_parameter_blocks_reduced = static_cast<int32_t>(view->parameter_blocks.size());
  view->num_parameters_reduced = static_cast<int32_t>(view->state_size);
  view->num_effective_parameters_reduced = static_cast<int32_t>(view->tangent_state_size);
  view->num_residual_blocks_reduced = static_cast<int32_t>(view->residual_blocks.size());
  view->num_residuals_reduced = static_cast<int32_t>(view->residual_size);

  // 9. Eliminate-first set: the first marked block of each residual block
  // keeps its mark, later ones lose it.
  std::vector<uint8_t> marked(view->parameter_blocks.size(), 0);
  // Candidates that the problem does not know, or that are constant or unused, are skipped
  // silently.
  for (double* candidate : hints.eliminate_first_candidates) {
    const auto it = index_of.find(candidate);
    if (it == index_of.end()) continue;
    const int v = variable_index[it->second];
    if (v >= 0) marked[v] = 1;
  }
  // Marks are only ever removed, so after one pass no residual block holds two marked blocks,
  // which makes the set independent. With A, B and C marked and residual blocks (A, B) and (B, C),
  // B loses its mark first and C then keeps its own. The outcome depends on residual and slot
  // order.
  for (const ViewResidualBlock& rb : view->residual_blocks) {
    bool kept = false;
    for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
      const int b = view->slots[s].block;
      if (b < 0 || !marked[b]) continue;
      if (kept) {
        marked[b] = 0;
      } else {
        kept = true;
      }
    }
  }
  for (size_t b = 0; b < marked.size(); ++b) {
    if (marked[b]) view->eliminate_first.push_back(static_cast<int32_t>(b));
  }
  return true;
}

// Without a manifold the tangent and ambient sizes agree, so the step is a plain sum. Clamping
// comes after the manifold step and acts on ambient coordinates; if the manifold fails, it is
// skipped and false is returned.
bool BlockLmProblemView::PlusBlock(int block, const double* x, const double* delta,
                                   double* out) const {
  const ViewParameterBlock& b = parameter_blocks[block];
  if (b.manifold != nullptr) {
    if (!b.manifold->Plus(x, delta, out)) return false;
  } else {
    for (int i = 0; i < b.size; ++i) out[i] = x[i] + delta[i];
  }
  if (b.bounds_offset >= 0) {
    const double* lo = lower_bounds.data() + b.bounds_offset;
    const double* hi = upper_bounds.data() + b.bounds_offset;
    for (int i = 0; i < b.size; ++i) out[i] = std::max(out[i], lo[i]);
    for (int i = 0; i < b.size; ++i) out[i] = std::min(out[i], hi[i]);
  }
  return true;
}

bool BlockLmProblemView::Plus(const double* x, const double* delta, double* out,
                              BlockLmThreads* threads) const {
  std::atomic<bool> ok{true};
  const int64_t n = static_cast<int64_t>(parameter_blocks.size());
  // The division rounds up: 600 blocks make 3 tasks, the last covering blocks 512 to 599. Tasks
  // write disjoint ranges of out, so the failure flag is the only thing they share for writing.
  BlockLmParallelFor(threads, (n + kBlocksPerTask - 1) / kBlocksPerTask, [&](int64_t t, int) {
    const int64_t end = std::min(n, (t + 1) * kBlocksPerTask);
    for (int64_t b = t * kBlocksPerTask; b < end; ++b) {
      const ViewParameterBlock& pb = parameter_blocks[b];
      if (!PlusBlock(static_cast<int>(b), x + pb.state_offset, delta + pb.tangent_offset,
                     out + pb.state_offset)) {
        ok.exchange(false);
      }
    }
  });
  return ok;
}

bool BlockLmProblemView::ProjectedGradientNorms(const double* x, const double* gradient,
                                                BlockLmThreads* threads, double norms[2]) const {
  const int64_t n = static_cast<int64_t>(parameter_blocks.size());
  const int64_t num_tasks = (n + kBlocksPerTask - 1) / kBlocksPerTask;
  // One slot per task instead of per worker: floating-point sums depend on grouping, and this
  // grouping depends on the block count alone.
  std::vector<double> sums(num_tasks, 0.0);
  std::vector<double> maxima(num_tasks, 0.0);
  std::atomic<bool> ok{true};
  BlockLmParallelFor(threads, num_tasks, [&](int64_t t, int) {
    std::vector<double> negative;
    std::vector<double> projected;
    const int64_t end = std::min(n, (t + 1) * kBlocksPerTask);
    for (int64_t b = t * kBlocksPerTask; b < end; ++b) {
      const ViewParameterBlock& pb = parameter_blocks[b];
      negative.resize(pb.tangent_size);
      projected.resize(pb.size);
      for (int i = 0; i < pb.tangent_size; ++i) negative[i] = -gradient[pb.tangent_offset + i];
      const double* xb = x + pb.state_offset;
      if (!PlusBlock(static_cast<int>(b), xb, negative.data(), projected.data())) {
        ok.exchange(false);
        // Leaves this task only; the other tasks still run, and the whole call then returns false
        // without writing norms.
        return;
      }
      for (int i = 0; i < pb.size; ++i) {
        // The difference is taken in ambient coordinates after clamping, so a gradient pushing
        // against an active bound does not count. With x = 1 at a lower bound of 1 and gradient 2,
        // the step to -1 is clamped back to 1 and d is 0.
        const double d = xb[i] - projected[i];
        maxima[t] = std::max(maxima[t], std::abs(d));
        sums[t] += d * d;
      }
    }
  });
  if (!ok) return false;
  double max_norm = 0;
  double sum = 0;
  // Reducing on the calling thread in task order gives the same rounding for any number of
  // threads.
  for (int64_t t = 0; t < num_tasks; ++t) {
    max_norm = std::max(max_norm, maxima[t]);
    sum += sums[t];
  }
  norms[0] = max_norm;
  norms[1] = std::sqrt(sum);
  return true;
}

}  // namespace sfmkit
