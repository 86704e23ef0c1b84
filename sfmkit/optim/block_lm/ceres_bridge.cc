/*
 * Carries a ceres::Problem through the block-sparse Levenberg-Marquardt solver and reports the
 * result in Ceres's own summary. The options are checked first, then the problem is flattened into
 * a view, and the Hessian pattern, the factor analysis, the evaluator and the minimizer are built
 * in that order, each reading what the earlier stages produced. The minimizer works on a copy of
 * the parameter values, so the caller's blocks stay as they were until a usable solution is copied
 * back. Sizes go into the memory report as soon as they are known, which lets the outer function
 * log them when an allocation fails.
 */
#include "sfmkit/optim/block_lm/ceres_bridge.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include <glog/logging.h>

#include "sfmkit/optim/block_lm/block_supernodal_llt.h"
#include "sfmkit/optim/block_lm/evaluator.h"
#include "sfmkit/optim/block_lm/hessian.h"
#include "sfmkit/optim/block_lm/parallel.h"
#include "sfmkit/optim/block_lm/problem_view.h"
#include "sfmkit/optim/block_lm/trust_region_lm.h"

namespace sfmkit {
namespace {

using Clock = std::chrono::steady_clock;

// Counts elements by size(), so spare vector capacity is left out. The last term takes 4 bytes per
// entry because both of its lists hold 32-bit indices.
uint64_t ViewBytes(const BlockLmProblemView& view) {
  return sizeof(ViewParameterBlock) * view.parameter_blocks.size() +
         sizeof(ViewResidualBlock) *
             (view.residual_blocks.size() + view.constant_residual_blocks.size()) +
         sizeof(ResidualSlot) * view.slots.size() +
         sizeof(double) * (view.lower_bounds.size() + view.upper_bounds.size()) +
         sizeof(void*) * view.constant_parameters.size() +
         4 * (view.constant_residual_positions.size() + view.eliminate_first.size());
}

// Every exit that returns a taken problem: the message suffix and the total
// time.
void Finish(Clock::time_point start, ceres::Solver::Summary* solved,
            ceres::Solver::Summary* summary) {
  // The summary is built in a local object and copied to the caller as the last step, so a decline
  // or an exception before this point leaves the caller's summary as it was.
  solved->message += " [block_lm]";
  solved->total_time_in_seconds = BlockLmSecondsSince(start);
  *summary = *solved;
}

// The smallest of the initial cost and the recorded iteration costs.
double LowestRecordedCost(const ceres::Solver::Summary& s) {
  // With no recorded iterations the initial cost comes back. An exit before any cost was computed
  // therefore reports Ceres's default of -1.
  double cost = s.initial_cost;
  for (const ceres::IterationSummary& it : s.iterations) cost = std::min(cost, it.cost);
  return cost;
}

}  // namespace

std::string BlockLmMemoryReport::ToText() const {
  // Integer division drops the fraction of each figure separately, so the printed parts can add up
  // to less than the total: two parts of 1.5 MiB print as 1 MiB each beside a total of 3 MiB.
  auto mib = [](uint64_t bytes) {
    return std::to_string(static_cast<int64_t>(bytes / 1048576)) + " MiB";
  };
  const uint64_t total = problem_view + hessian_structure + factor_structure + jacobian +
                         gradient_scratch + hessian_values + factor;
  return "total " + mib(total) + " (problem view " + mib(problem_view) + ", Hessian structure " +
         mib(hessian_structure) + ", factor structure " + mib(factor_structure) + ", Jacobian " +
         mib(jacobian) + ", gradient scratch " + mib(gradient_scratch) + ", Hessian values " +
         mib(hessian_values) + ", factor " + mib(factor) + ")";
}

std::string BlockLmCheckSupport(const ceres::Solver::Options& options,
                                bool has_evaluation_callback) {
  std::string error;
  // Validity comes first, so an invalid setting is reported with Ceres's own explanation even when
  // an unsupported one is set as well.
  if (!options.IsValid(&error)) return "invalid Solver::Options: " + error;
  if (options.minimizer_type != ceres::TRUST_REGION) return "minimizer_type is not TRUST_REGION";
  if (options.trust_region_strategy_type != ceres::LEVENBERG_MARQUARDT) {
    return "trust_region_strategy_type is not LEVENBERG_MARQUARDT";
  }
  // Direct solver types, dense or sparse, pass this check.
  if (options.linear_solver_type == ceres::ITERATIVE_SCHUR ||
      options.linear_solver_type == ceres::CGNR) {
    return "iterative linear solvers are not supported";
  }
  if (options.use_nonmonotonic_steps) return "use_nonmonotonic_steps is not supported";
  if (options.use_inner_iterations) return "use_inner_iterations is not supported";
  if (options.dynamic_sparsity) return "dynamic_sparsity is not supported";
  if (options.use_mixed_precision_solves) return "use_mixed_precision_solves is not supported";
  if (options.update_state_every_iteration) {
    return "update_state_every_iteration is not supported";
  }
  if (options.check_gradients) return "check_gradients is not supported";
  if (has_evaluation_callback) return "Problem::Options::evaluation_callback is not supported";
  return "";
}

// Returns false in two places, for unsupported options and for a failed analysis, both before the
// caller's blocks or summary are written. Failures after the problem is taken return true and show
// in the summary. A std::bad_alloc passes through to BlockLmSolve.
bool BlockLmSolveImpl(const ceres::Solver::Options& options, bool natural_ordering,
                      const BlockLmHints& hints, ceres::Problem* problem,
                      ceres::Solver::Summary* summary, std::string* reason,
                      BlockLmMemoryReport* report) {
  const Clock::time_point start = Clock::now();
  *reason = BlockLmCheckSupport(options, false);
  // The check above was told that there is no evaluation callback. A caller whose problem has one
  // must ask BlockLmCheckSupport itself with true.
  if (!reason->empty()) return false;

  // A fresh Ceres summary has termination type FAILURE, which the early exits below rely on when
  // they set just a message.
  ceres::Solver::Summary s;
  s.num_parameter_blocks = problem->NumParameterBlocks();
  s.num_parameters = problem->NumParameters();
  {
    std::vector<double*> blocks;
    problem->GetParameterBlocks(&blocks);
    int effective = 0;
    // Constant blocks count here too; the reduced counts come from the view later. A quaternion of
    // 4 values on a quaternion manifold adds 3.
    for (double* b : blocks) effective += problem->ParameterBlockTangentSize(b);
    s.num_effective_parameters = effective;
  }
  s.num_residual_blocks = problem->NumResidualBlocks();
  s.num_residuals = problem->NumResiduals();
  s.minimizer_type = options.minimizer_type;
  s.line_search_direction_type = options.line_search_direction_type;
  s.line_search_type = options.line_search_type;
  s.line_search_interpolation_type = options.line_search_interpolation_type;
  s.max_lbfgs_rank = options.max_lbfgs_rank;
  s.nonlinear_conjugate_gradient_type = options.nonlinear_conjugate_gradient_type;
  s.trust_region_strategy_type = options.trust_region_strategy_type;
  s.dogleg_type = options.dogleg_type;
  s.linear_solver_type_given = options.linear_solver_type;
  s.preconditioner_type_given = options.preconditioner_type;
  s.visibility_clustering_type = options.visibility_clustering_type;
  s.dense_linear_algebra_library_type = options.dense_linear_algebra_library_type;
  s.sparse_linear_algebra_library_type = options.sparse_linear_algebra_library_type;
  s.num_threads_given = options.num_threads;
  s.inner_iterations_given = options.use_inner_iterations;
  // Ceres initialises these to -1, meaning not set; zero says that no such work was done.
  s.num_line_search_steps = 0;
  s.inner_iteration_time_in_seconds = 0;
  s.line_search_cost_evaluation_time_in_seconds = 0;
  s.line_search_gradient_evaluation_time_in_seconds = 0;
  s.line_search_polynomial_minimization_time_in_seconds = 0;
  s.line_search_total_time_in_seconds = 0;

  BlockLmProblemView view;
  std::string message;
  // A problem that cannot be started counts as taken: the result is true with FAILURE, so the
  // caller does not hand the same bad values to the general solver.
  if (!BlockLmProblemView::Build(*problem, hints, &view, &message)) {
    s.message = message;
    s.fixed_cost = 0;
    s.preprocessor_time_in_seconds = BlockLmSecondsSince(start);
    s.final_cost = LowestRecordedCost(s);
    Finish(start, &s, summary);
    return true;
  }
  report->problem_view = ViewBytes(view);

  // hardware_concurrency() may return 0 when the number is unknown, hence the lower limit of 1.
  const int num_threads =
      options.num_threads > 0
          ? options.num_threads
          : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::unique_ptr<ThreadPool> pool;
  // A single thread gets no pool, and the context below then carries a null pointer. The context
  // holds a raw pointer, so the pool has to outlive everything that uses it.
  if (num_threads > 1) pool = std::make_unique<ThreadPool>(num_threads);
  BlockLmThreads threads{pool.get()};

  // Eliminate-first blocks are external unless the natural order is kept.
  BlockHessian hessian;
  BlockHessian::Build(view, !natural_ordering, &hessian);
  report->hessian_structure = hessian.StructureBytes();

  BlockSupernodalLLT factorization;
  BlockSupernodalLLT::Options factor_options;
  factor_options.natural_ordering = natural_ordering;
  factor_options.eliminate_first = view.eliminate_first;
  // A pattern that cannot be analysed is a decline, not a failure. Nothing of the caller's has
  // been written yet, so the general solver can start from the same problem.
  if (factorization.Analyze(hessian, factor_options, &message) != 0) {
    *reason = message;
    return false;
  }
  report->factor_structure = factorization.StructureBytes();
  // These sizes follow from the structure alone, at 8 bytes per double. Setting them before the
  // evaluator and the minimizer exist lets the log name them if one of those runs out of memory.
  report->factor = 8 * factorization.symbolic().factor_size;
  report->hessian_values = 8 * static_cast<uint64_t>(hessian.num_values());
  // A provisional figure for residuals plus Jacobian values, replaced by the evaluator's own count
  // once it is constructed. With 5 residuals and 11 Jacobian values it is 8 * 16 = 128 bytes.
  report->jacobian = 8 * (view.residual_size + static_cast<uint64_t>(view.jacobian_size));
  if (view.has_bounds) report->gradient_scratch = 8 * view.scratch_size;

  BlockLmEvaluator evaluator(view, &hessian, &threads);
  report->jacobian = evaluator.StorageBytes();

  double fixed_cost = 0;
  // The outcome is tested after the reduced counts are filled in, so a summary of a failed
  // constant residual still carries them.
  const bool prepared = evaluator.ComputeConstantCost(&fixed_cost, &message);
  s.fixed_cost = fixed_cost;
  s.num_parameter_blocks_reduced = view.num_parameter_blocks_reduced;
  s.num_parameters_reduced = view.num_parameters_reduced;
  s.num_effective_parameters_reduced = view.num_effective_parameters_reduced;
  s.num_residual_blocks_reduced = view.num_residual_blocks_reduced;
  s.num_residuals_reduced = view.num_residuals_reduced;
  if (!prepared) {
    s.message = message;
    s.preprocessor_time_in_seconds = BlockLmSecondsSince(start);
    s.final_cost = LowestRecordedCost(s);
    Finish(start, &s, summary);
    return true;
  }
  s.num_threads_used = num_threads;
  s.linear_solver_type_used = options.linear_solver_type;
  s.preconditioner_type_used = options.preconditioner_type;

  // Without unknowns there is nothing to factorise or minimise, and the cost of the constant
  // residuals is the whole cost. A single constant residual of -2 gives 0.5 * 4 = 2 as both
  // initial and final cost.
  if (view.parameter_blocks.empty()) {
    s.message = "Function tolerance reached. No non-constant parameter blocks found.";
    s.termination_type = ceres::CONVERGENCE;
    s.initial_cost = s.final_cost = fixed_cost;
    s.preprocessor_time_in_seconds = BlockLmSecondsSince(start);
    s.minimizer_time_in_seconds = 0;
    Finish(start, &s, summary);
    return true;
  }

  // The variable blocks lie one after another at their offsets; a block of 2 values at offset 0
  // puts the next one at offset 2.
  std::vector<double> state(view.state_size, 0.0);
  for (const ViewParameterBlock& b : view.parameter_blocks) {
    std::copy(b.user_state, b.user_state + b.size, state.begin() + b.state_offset);
  }
  // Fixed here because the minimizer takes this time as a constructor argument.
  s.preprocessor_time_in_seconds = BlockLmSecondsSince(start);
  const Clock::time_point minimizer_start = Clock::now();
  TrustRegionLm minimizer(options, view, hessian, &factorization, &evaluator, &threads,
                          fixed_cost, s.preprocessor_time_in_seconds);
  const std::vector<double> solution = minimizer.Minimize(std::move(state), &s);
  s.minimizer_time_in_seconds = BlockLmSecondsSince(minimizer_start);
  const Clock::time_point post_start = Clock::now();

  // The caller's parameter memory is written in this branch and nowhere else in the function.
  // Constant blocks are not in the view's list and so are not touched.
  if (s.IsSolutionUsable()) {
    for (const ViewParameterBlock& b : view.parameter_blocks) {
      std::copy(solution.begin() + b.state_offset, solution.begin() + b.state_offset + b.size,
                b.user_state);
    }
  }
  s.num_residual_evaluations = evaluator.num_residual_evaluations();
  s.residual_evaluation_time_in_seconds = evaluator.residual_evaluation_seconds();
  s.num_jacobian_evaluations = evaluator.num_jacobian_evaluations();
  s.jacobian_evaluation_time_in_seconds = evaluator.jacobian_evaluation_seconds();
  s.num_linear_solves = minimizer.num_linear_solves();
  s.linear_solver_time_in_seconds = minimizer.linear_solver_seconds();
  s.postprocessor_time_in_seconds = BlockLmSecondsSince(post_start);
  // The cost of the state handed back: a rejected candidate's lower cost
  // never counts.
  s.final_cost = minimizer.minimum_cost() < std::numeric_limits<double>::max()
                     ? minimizer.minimum_cost() + fixed_cost
                     : LowestRecordedCost(s);
  Finish(start, &s, summary);
  return true;
}

bool BlockLmSolve(const ceres::Solver::Options& options, bool natural_ordering,
                  const BlockLmHints& hints, ceres::Problem* problem,
                  ceres::Solver::Summary* summary, std::string* reason) {
  // Declared outside the try block so that the handler can still read the stages filled before the
  // exception.
  BlockLmMemoryReport report;
  try {
    return BlockLmSolveImpl(options, natural_ordering, hints, problem, summary, reason,
                            &report);
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "Block-LM ran out of memory in a solve with " << problem->NumResidualBlocks()
               << " residual blocks and " << problem->NumParameterBlocks()
               << " parameter blocks. Estimated working set (as far as known when the "
                  "allocation failed): "
               << report.ToText() << ". The parameter blocks are unchanged.";
    // Rethrown rather than turned into false, because a decline would send the caller on to the
    // general solver and leave the reason empty.
    throw;
  }
}

}  // namespace sfmkit
