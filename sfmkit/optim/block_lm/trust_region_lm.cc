/*
 * Runs a damped least-squares minimisation over a flat state vector, with an optional line search
 * for bounded problems. Minimize sets up the working vectors and evaluates the start, then loops:
 * FinishIteration records the previous iteration and decides whether to go on, ComputeStep solves
 * for a damped step, the candidate is placed and costed, and the step is accepted or rejected. The
 * methods communicate through members: state_, its cost and gradient must belong together, and the
 * Hessian values and damping diagonal are reused until a new state makes them stale. Failures
 * travel as false plus a message in the summary, while a candidate that can't be evaluated just
 * gets a huge cost.
 */
#include "sfmkit/optim/block_lm/trust_region_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "sfmkit/optim/block_lm/line_search.h"

namespace sfmkit {
namespace {

// Stands for the cost of a candidate that could not be placed or evaluated. Minimize compares
// against it to force a rejection.
constexpr double kMaxCost = std::numeric_limits<double>::max();

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // Text beyond 511 characters is cut off by snprintf, which still terminates the buffer.
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), format, args...);
  return buffer;
}

// The cost along x(t) = Plus(x, t delta), projected onto the bounds.
class ProjectedLineSearchFunction : public LineSearchFunction {
 public:
  // Keeps the outcome of one trial so that SearchAlongStep can reuse its cost without evaluating
  // again.
  struct Record {
    bool plus_ok = false;
    bool evaluation_ok = false;
    double cost = 0;
  };

  ProjectedLineSearchFunction(const BlockLmProblemView& view, BlockLmEvaluator* evaluator,
                              BlockLmThreads* threads, const std::vector<double>& start,
                              const std::vector<double>& direction, std::vector<double>* point)
      : view_(view),
        evaluator_(evaluator),
        threads_(threads),
        start_(start),
        direction_(direction),
        point_(point),
        scaled_(direction.size()),
        gradient_(direction.size()) {}

  // Writes the trial point into the caller's vector, so each call overwrites the point of the one
  // before. The flags are cleared first, and every early return therefore leaves the sample marked
  // invalid.
  void Evaluate(double t, bool with_derivative, LineSample* sample) override {
    sample->x = t;
    sample->value_valid = sample->derivative_valid = false;
    for (size_t i = 0; i < scaled_.size(); ++i) scaled_[i] = t * direction_[i];
    // The first trial keeps its own record and later trials share the other one, which thus
    // describes the most recent point.
    Record& record = num_calls_ == 0 ? first : last;
    ++num_calls_;
    record.evaluation_ok = false;
    record.plus_ok = view_.Plus(start_.data(), scaled_.data(), point_->data(), threads_);
    if (!record.plus_ok) return;
    record.evaluation_ok = evaluator_->Evaluate(
        point_->data(),
        with_derivative ? BlockLmEvaluator::Mode::COST_AND_GRADIENT : BlockLmEvaluator::Mode::COST,
        &record.cost, with_derivative ? gradient_.data() : nullptr);
    // A cost that is infinite or NaN leaves evaluation_ok true but makes the sample unusable for
    // the search.
    if (!record.evaluation_ok || !std::isfinite(record.cost)) return;
    sample->value = record.cost;
    sample->value_valid = true;
    if (!with_derivative) return;
    double d = 0;
    // The slope along the direction is its dot product with the gradient at the trial point.
    // Direction (1, 2) and gradient (3, -1) give 3 - 2 = 1.
    for (size_t i = 0; i < direction_.size(); ++i) d += direction_[i] * gradient_[i];
    if (std::isfinite(d)) {
      sample->derivative = d;
      sample->derivative_valid = true;
    }
  }

  double DirectionMaxNorm() const override {
    double m = 0;
    for (const double d : direction_) m = std::max(m, std::abs(d));
    return m;
  }

  int num_calls() const { return num_calls_; }
  Record first;
  Record last;

 private:
  const BlockLmProblemView& view_;
  BlockLmEvaluator* evaluator_;
  BlockLmThreads* threads_;
  const std::vector<double>& start_;
  const std::vector<double>& direction_;
  std::vector<double>* point_;
  std::vector<double> scaled_;
  std::vector<double> gradient_;
  int num_calls_ = 0;
};

}  // namespace

// Replaces the plain Plus and cost evaluation for bounded problems. On success delta_ is shortened
// to the accepted fraction, so t = 0.5 turns (2, -4) into (1, -2); otherwise the full step stays
// the candidate. ComputeStep must have filled delta_, and gradient_ must still belong to state_.
void TrustRegionLm::SearchAlongStep() {
  const auto start = std::chrono::steady_clock::now();
  const LineSearchSettings settings = LineSearchSettings::FromOptions(options_);
  ProjectedLineSearchFunction function(view_, evaluator_, threads_, state_, delta_,
                                       &candidate_state_);
  double g0 = 0;
  // Slope of the cost at t = 0. Both vectors are free of the Jacobian scaling here, so their
  // product is in the right units.
  for (size_t i = 0; i < delta_.size(); ++i) g0 += gradient_[i] * delta_[i];
  const LineSearchResult result = ArmijoSearch(settings, state_cost_, g0, &function);
  summary_->num_line_search_steps += result.num_iterations;
  summary_->line_search_polynomial_minimization_time_in_seconds += result.polynomial_seconds;
  const double total = BlockLmSecondsSince(start);
  summary_->line_search_total_time_in_seconds += total;
  // The time outside the polynomial fit goes to a single counter: to gradient evaluation as soon
  // as one derivative was computed, else to cost evaluation.
  if (result.num_derivative_evaluations == 0) {
    summary_->line_search_cost_evaluation_time_in_seconds += total - result.polynomial_seconds;
  } else {
    summary_->line_search_gradient_evaluation_time_in_seconds += total - result.polynomial_seconds;
  }
  // With a single trial, candidate_state_ still holds its point, so the first record fits whether
  // or not the search succeeded.
  ProjectedLineSearchFunction::Record record = function.first;
  if (result.success) {
    for (double& d : delta_) d *= result.best.x;
    if (function.num_calls() >= 2) record = function.last;
  } else if (function.num_calls() >= 2) {
    // The trials overwrote the full-step point.
    record.plus_ok = view_.Plus(state_.data(), delta_.data(), candidate_state_.data(), threads_);
  }
  // Set even when the candidate turns out unusable, because Minimize would otherwise repeat the
  // Plus and the evaluation.
  candidate_evaluated_ = true;
  if (record.plus_ok) {
    bool evaluated = record.evaluation_ok;
    // After a search with derivatives the cost is computed afresh in COST mode, the mode Minimize
    // uses when there is no search.
    if (result.num_derivative_evaluations > 0) {
      evaluated = evaluator_->Evaluate(candidate_state_.data(), BlockLmEvaluator::Mode::COST,
                                       &candidate_cost_, nullptr);
    } else {
      candidate_cost_ = record.cost;
    }
    if (evaluated) return;
    if (not_silent_) {
      LOG(WARNING) << "Step failed to evaluate. "
                   << "Treating it as a step with infinite cost";
    }
  } else if (not_silent_) {
    LOG(WARNING) << "x_plus_delta = Plus(x, delta) failed. "
                 << "Treating it as a step with infinite cost";
  }
  // Reached when Plus or the evaluation failed. The huge cost makes Minimize reject the step and
  // shrink the radius.
  candidate_cost_ = kMaxCost;
}

// Options, view and Hessian structure are held by reference and the other helpers by plain
// pointer, so all of them must outlive this object.
TrustRegionLm::TrustRegionLm(const ceres::Solver::Options& options, const BlockLmProblemView& view,
                             const BlockHessian& hessian, BlockSupernodalLLT* factorization,
                             BlockLmEvaluator* evaluator, BlockLmThreads* threads,
                             double constant_cost, double preprocessor_seconds)
    : options_(options),
      view_(view),
      hessian_(hessian),
      factorization_(factorization),
      evaluator_(evaluator),
      threads_(threads),
      constant_cost_(constant_cost),
      preprocessor_seconds_(preprocessor_seconds),
      not_silent_(options.logging_type != ceres::SILENT),
      radius_(options.initial_trust_region_radius) {}

double TrustRegionLm::Now() const { return BlockLmSecondsSince(solve_start_); }

// Sets message and type and logs at once. The other failure paths fill the summary themselves and
// leave the logging to Minimize.
void TrustRegionLm::Fail(const std::string& message) {
  summary_->message = message;
  summary_->termination_type = ceres::FAILURE;
  LOG(ERROR) << "Terminating: " << message;
}

// Iteration 0 is the evaluation of the start. Each later pass computes one step, and both
// acceptance and rejection lead back to FinishIteration, which stores the record. A break skips
// that call, so the iteration in progress is not added to the summary.
std::vector<double> TrustRegionLm::Minimize(std::vector<double> x0,
                                            ceres::Solver::Summary* summary) {
  summary_ = summary;
  solve_start_ = iteration_start_ = std::chrono::steady_clock::now();
  summary->termination_type = ceres::NO_CONVERGENCE;
  summary->num_successful_steps = 0;
  summary->num_unsuccessful_steps = 0;
  summary->is_constrained = view_.has_bounds != 0;

  const size_t n = static_cast<size_t>(view_.tangent_state_size);
  state_ = std::move(x0);
  best_state_ = state_;
  candidate_state_.assign(state_.size(), 0.0);
  gradient_.assign(n, 0.0);
  step_.assign(n, 0.0);
  delta_.assign(n, 0.0);
  diagonal_.assign(n, 0.0);
  hessian_values_.assign(hessian_.num_values(), 0.0);
  // Ones make the later multiplications neutral when jacobi_scaling is off.
  jacobian_scaling_.assign(n, 1.0);
  // Starting from the largest cost lets the first evaluated state become the best one in
  // FinishIteration.
  state_cost_ = minimum_cost_ = kMaxCost;
  model_cost_change_ = 0;
  num_consecutive_invalid_steps_ = 0;
  radius_ = options_.initial_trust_region_radius;
  decrease_factor_ = 2;
  keep_diagonal_ = false;

  if (!InitialIteration()) {
    LOG(ERROR) << "Terminating: " << summary->message;
    return best_state_;
  }
  current_cost_ = reference_cost_ = state_cost_;
  reference_model_change_ = 0;
  bool any_step_accepted = false;

  while (FinishIteration()) {
    iteration_start_ = std::chrono::steady_clock::now();
    // Saved before iteration_ is reset: a rejected step leaves the state in place, so its record
    // repeats these norms.
    const double previous_gradient_norm = iteration_.gradient_norm;
    const double previous_gradient_max_norm = iteration_.gradient_max_norm;
    iteration_ = ceres::IterationSummary();
    iteration_.iteration = summary->iterations.back().iteration + 1;
    iteration_.step_is_valid = false;
    iteration_.step_is_successful = false;

    // False means an unrecoverable solver error. A numeric failure returns true with step_is_valid
    // false and is retried with a smaller radius.
    if (!ComputeStep()) {
      LOG(ERROR) << "Terminating: " << summary->message;
      break;
    }
    if (!iteration_.step_is_valid) {
      ++num_consecutive_invalid_steps_;
      // With a limit of 5, the fifth invalid step in a row ends the solve; a valid step sets the
      // counter back to 0.
      if (num_consecutive_invalid_steps_ >= options_.max_num_consecutive_invalid_steps) {
        Fail(Format("Number of consecutive invalid steps more than "
                    "Solver::Options::max_num_consecutive_invalid_steps: %d",
                    options_.max_num_consecutive_invalid_steps));
        break;
      }
      // A smaller radius adds more damping, which gives the next factorisation a better
      // conditioned system.
      OnStepRejected();
      iteration_.cost = state_cost_ + constant_cost_;
      iteration_.cost_change = 0;
      iteration_.gradient_max_norm = summary->iterations.back().gradient_max_norm;
      iteration_.gradient_norm = summary->iterations.back().gradient_norm;
      iteration_.step_norm = 0;
      iteration_.relative_decrease = 0;
      iteration_.eta = options_.eta;
      continue;
    }

    candidate_evaluated_ = false;
    if (view_.has_bounds && options_.max_num_line_search_step_size_iterations > 0) {
      SearchAlongStep();
    }
    if (candidate_evaluated_) {
      // The line search placed and evaluated the candidate.
    } else if (!view_.Plus(state_.data(), delta_.data(), candidate_state_.data(), threads_)) {
      if (not_silent_) {
        LOG(WARNING) << "x_plus_delta = Plus(x, delta) failed. "
                     << "Treating it as a step with infinite cost";
      }
      candidate_cost_ = kMaxCost;
    } else if (!evaluator_->Evaluate(candidate_state_.data(), BlockLmEvaluator::Mode::COST,
                                     &candidate_cost_, nullptr)) {
      if (not_silent_) {
        LOG(WARNING) << "Step failed to evaluate. "
                     << "Treating it as a step with infinite cost";
      }
      candidate_cost_ = kMaxCost;
    }

    // Skipped until a step has been accepted. The norm compares the stored states, so it includes
    // the effect of manifolds and bounds. For a state norm of 100 and a tolerance of 1e-8 the
    // limit is about 1e-6. This exit comes before acceptance, so the candidate is dropped.
    if (any_step_accepted) {
      double step_sq = 0;
      double x_sq = 0;
      for (size_t i = 0; i < state_.size(); ++i) {
        const double d = state_[i] - candidate_state_[i];
        step_sq += d * d;
        x_sq += state_[i] * state_[i];
      }
      iteration_.step_norm = std::sqrt(step_sq);
      const double x_norm = std::sqrt(x_sq);
      const double tol = options_.parameter_tolerance;
      if (!(iteration_.step_norm > (x_norm + tol) * tol)) {
        summary->message = Format("Parameter tolerance reached. Relative step_norm: %e <= %e.",
                                  iteration_.step_norm / (x_norm + tol), tol);
        summary->termination_type = ceres::CONVERGENCE;
        break;
      }
    }

    iteration_.cost_change = state_cost_ - candidate_cost_;
    // The size of the change counts, not its sign, so a tiny increase also ends the solve. At cost
    // 200 and tolerance 1e-6 the limit is 2e-4. A failed candidate has a huge change and normally
    // passes on to the rejection below.
    if (!(std::abs(iteration_.cost_change) > options_.function_tolerance * state_cost_)) {
      summary->message = Format("Function tolerance reached. |cost_change|/cost: %e <= %e",
                                std::abs(iteration_.cost_change) / state_cost_,
                                options_.function_tolerance);
      summary->termination_type = ceres::CONVERGENCE;
      break;
    }

    // Step quality against the current and the reference cost.
    if (candidate_cost_ >= kMaxCost) {
      // The lowest double falls below the acceptance threshold, so the step is rejected without
      // dividing the placeholder cost.
      iteration_.relative_decrease = std::numeric_limits<double>::lowest();
    } else {
      // Ratio of actual to predicted decrease: a cost going from 100 to 92 with a predicted 10
      // gives 0.8. Both terms agree here, as the two costs are set together and
      // reference_model_change_ stays 0. ComputeStep has made sure that the divisor is positive.
      iteration_.relative_decrease =
          std::max((current_cost_ - candidate_cost_) / model_cost_change_,
                   (reference_cost_ - candidate_cost_) /
                       (reference_model_change_ + model_cost_change_));
    }

    if (iteration_.relative_decrease > options_.min_relative_decrease) {
      // The candidate becomes the state before it is evaluated with its Jacobian. If that
      // evaluation fails, best_state_ still holds the earlier result and is what gets returned.
      state_.swap(candidate_state_);
      if (!EvaluateAtState()) {
        LOG(ERROR) << "Terminating: " << summary->message;
        break;
      }
      iteration_.step_is_successful = true;
      OnStepAccepted(iteration_.relative_decrease);
      // With no non-monotonic steps allowed, every accepted step becomes the
      // reference.
      current_cost_ = reference_cost_ = candidate_cost_;
      reference_model_change_ = 0;
      any_step_accepted = true;
    } else {
      iteration_.step_is_successful = false;
      // The record of a rejected step shows the cost of the candidate, not that of the state that
      // is kept.
      iteration_.cost = candidate_cost_ + constant_cost_;
      iteration_.gradient_norm = previous_gradient_norm;
      iteration_.gradient_max_norm = previous_gradient_max_norm;
      OnStepRejected();
    }
  }
  return best_state_;
}

// Needs the vectors sized by Minimize. In a bounded problem a zero step through Plus moves the
// start onto the bounds, and that projected point replaces best_state_ too.
bool TrustRegionLm::InitialIteration() {
  iteration_ = ceres::IterationSummary();
  iteration_.iteration = 0;
  iteration_.eta = options_.eta;
  if (view_.has_bounds) {
    std::fill(delta_.begin(), delta_.end(), 0.0);
    if (!view_.Plus(state_.data(), delta_.data(), candidate_state_.data(), threads_)) {
      summary_->message = "Unable to project initial point onto the feasible set.";
      summary_->termination_type = ceres::FAILURE;
      return false;
    }
    state_.swap(candidate_state_);
    best_state_ = state_;
  }
  if (!EvaluateAtState()) {
    // Overwrites the more specific message from EvaluateAtState, which has already set the
    // termination type.
    summary_->message = "Initial residual and Jacobian evaluation failed.";
    return false;
  }
  summary_->initial_cost = state_cost_ + constant_cost_;
  iteration_.step_is_valid = true;
  iteration_.step_is_successful = true;
  return true;
}

// Brings cost, gradient, Jacobian and gradient norms in line with state_. It must run after every
// change of state_, since ComputeStep works on the Jacobian left in the evaluator.
bool TrustRegionLm::EvaluateAtState() {
  if (!evaluator_->Evaluate(state_.data(), BlockLmEvaluator::Mode::JACOBIAN, &state_cost_,
                            gradient_.data())) {
    summary_->message = "Residual and Jacobian evaluation failed.";
    summary_->termination_type = ceres::FAILURE;
    return false;
  }
  iteration_.cost = state_cost_ + constant_cost_;
  if (options_.jacobi_scaling) {
    // Scales are fixed at iteration 0 and reused, so steps of all iterations share one scaling. A
    // squared column norm of 9 gives 1 / (1 + 3) = 0.25; an empty column gives 1 without a
    // division by zero.
    if (iteration_.iteration == 0) {
      evaluator_->SquaredColumnNorms(jacobian_scaling_.data());
      for (double& s : jacobian_scaling_) s = 1.0 / (1.0 + std::sqrt(s));
    }
    // Needed after each evaluation, because the evaluator has just produced an unscaled Jacobian.
    evaluator_->ScaleColumns(jacobian_scaling_.data());
  }
  hessian_current_ = false;
  double norms[2];
  if (!view_.ProjectedGradientNorms(state_.data(), gradient_.data(), threads_, norms)) {
    summary_->message = "projected_gradient_step = Plus(x, -gradient) failed.";
    summary_->termination_type = ceres::FAILURE;
    return false;
  }
  iteration_.gradient_max_norm = norms[0];
  iteration_.gradient_norm = norms[1];
  return true;
}

// Closes the iteration and applies the stopping tests in order; the first that holds supplies the
// message. The record is stored before the callbacks run, so it survives an abort.
bool TrustRegionLm::FinishIteration() {
  if (iteration_.step_is_successful) {
    ++summary_->num_successful_steps;
    // An equal cost does not replace best_state_ and is flagged as non-monotonic.
    if (state_cost_ < minimum_cost_) {
      minimum_cost_ = state_cost_;
      best_state_ = state_;
      iteration_.step_is_nonmonotonic = false;
    } else {
      iteration_.step_is_nonmonotonic = true;
    }
  } else {
    ++summary_->num_unsuccessful_steps;
  }
  // The radius has already been updated for this step's outcome, so the record shows the one that
  // the next step will use.
  iteration_.trust_region_radius = radius_;
  iteration_.iteration_time_in_seconds =
      BlockLmSecondsSince(iteration_start_);
  iteration_.cumulative_time_in_seconds = Now() + preprocessor_seconds_;
  summary_->iterations.push_back(iteration_);

  if (!RunIterationCallbacks()) return false;
  const double total = Now() + preprocessor_seconds_;
  if (options_.max_solver_time_in_seconds <= total) {
    summary_->message = Format("Maximum solver time reached. Total solver time: %e >= %e.", total,
                               options_.max_solver_time_in_seconds);
    summary_->termination_type = ceres::NO_CONVERGENCE;
    return false;
  }
  // The start counts as iteration 0, so a limit of 0 stops right after the initial evaluation.
  if (iteration_.iteration >= options_.max_num_iterations) {
    summary_->message = Format("Maximum number of iterations reached. Number of iterations: %d.",
                               iteration_.iteration);
    summary_->termination_type = ceres::NO_CONVERGENCE;
    return false;
  }
  // A rejected step brings no new gradient, so there is nothing to test.
  if (iteration_.step_is_successful &&
      iteration_.gradient_max_norm <= options_.gradient_tolerance) {
    summary_->message = Format("Gradient tolerance reached. Gradient max norm: %e <= %e",
                               iteration_.gradient_max_norm, options_.gradient_tolerance);
    summary_->termination_type = ceres::CONVERGENCE;
    return false;
  }
  if (iteration_.trust_region_radius <= options_.min_trust_region_radius) {
    summary_->message = Format("Minimum trust region radius reached. Trust region radius: %e <= %e",
                               iteration_.trust_region_radius, options_.min_trust_region_radius);
    summary_->termination_type = ceres::CONVERGENCE;
    return false;
  }
  return true;
}

bool TrustRegionLm::RunIterationCallbacks() {
  if (not_silent_ && (options_.minimizer_progress_to_stdout || VLOG_IS_ON(1))) {
    std::string text;
    if (iteration_.iteration == 0) {
      text =
          "iter      cost      cost_change  |gradient|   |step|    tr_ratio  tr_radius  ls_iter  "
          "iter_time  total_time\n";
    }
    text += Format("% 4d % 8e   % 3.2e   % 3.2e  % 3.2e  % 3.2e % 3.2e     % 4d   % 3.2e   % 3.2e",
                   iteration_.iteration, iteration_.cost, iteration_.cost_change,
                   iteration_.gradient_max_norm, iteration_.step_norm,
                   iteration_.relative_decrease, iteration_.trust_region_radius,
                   iteration_.linear_solver_iterations, iteration_.iteration_time_in_seconds,
                   iteration_.cumulative_time_in_seconds);
    if (options_.minimizer_progress_to_stdout) {
      std::cout << text << std::endl;
    } else {
      LOG(INFO) << text;
    }
  }
  // The first callback that does not ask to continue ends the loop, and the remaining ones are not
  // called.
  for (ceres::IterationCallback* callback : options_.callbacks) {
    const ceres::CallbackReturnType status = (*callback)(iteration_);
    if (status == ceres::SOLVER_CONTINUE) continue;
    if (status == ceres::SOLVER_ABORT) {
      summary_->termination_type = ceres::USER_FAILURE;
      summary_->message = "User callback returned SOLVER_ABORT.";
      return false;
    }
    if (status == ceres::SOLVER_TERMINATE_SUCCESSFULLY) {
      summary_->termination_type = ceres::USER_SUCCESS;
      summary_->message = "User callback returned SOLVER_TERMINATE_SUCCESSFULLY.";
      return false;
    }
    LOG(ERROR) << "Unknown type of user callback status";
    throw std::logic_error("Unknown type of user callback status");
  }
  return true;
}

// Solves the damped system in scaled variables, then checks the step and predicts its gain. The
// result is judged by step_is_valid; delta_ is updated only when that is true.
bool TrustRegionLm::ComputeStep() {
  const auto start = std::chrono::steady_clock::now();
  iteration_.step_is_valid = false;
  // After a rejection the Jacobian is unchanged, so only the damping differs and the assembled
  // values are reused. Chunks run in parallel on one shared array.
  if (!hessian_current_) {
    const int64_t num_chunks = static_cast<int64_t>(evaluator_->pair_chunks().size()) - 1;
    BlockLmParallelFor(threads_, num_chunks, [&](int64_t chunk, int) {
      evaluator_->AssembleHessianValues(hessian_values_.data(), chunk);
    });
    hessian_current_ = true;
  }
  // Taken from the current Jacobian and clamped, so empty columns still get min_lm_diagonal as
  // damping. Kept after rejections, when only the radius changes.
  if (!keep_diagonal_) {
    evaluator_->SquaredColumnNorms(diagonal_.data());
    for (double& d : diagonal_) {
      d = std::min(std::max(d, options_.min_lm_diagonal), options_.max_lm_diagonal);
    }
  }
  // step_ serves as scratch space for the damping. A diagonal of 4 and radius 100 give 0.04;
  // halving the radius doubles it.
  for (size_t i = 0; i < step_.size(); ++i) {
    const double d = std::sqrt(diagonal_[i] / radius_);
    step_[i] = d * d;
  }
  const auto solve_start = std::chrono::steady_clock::now();
  const BlockSupernodalLLT::Assembler assembler = [this](int32_t block, double* panel, int64_t ld,
                                                         const int64_t* rows) {
    evaluator_->AssembleExternalColumn(block, panel, ld, rows);
  };
  std::string message;
  const int result =
      factorization_->Factorize(hessian_values_.data(), step_.data(), &assembler, threads_, &message);
  if (result == 0) {
    // The right-hand side replaces the damping, so this has to follow Factorize. gradient_ is
    // unscaled and gets the column scaling that the Hessian already contains.
    for (size_t i = 0; i < step_.size(); ++i) step_[i] = gradient_[i] * jacobian_scaling_[i];
    factorization_->Solve(step_.data(), step_.data());
  }
  ++num_linear_solves_;
  linear_solver_seconds_ += BlockLmSecondsSince(solve_start);
  // Result 2 is treated as a numeric failure that more damping may cure; other nonzero results end
  // the solve.
  if (result != 0 && result != 2) {
    LOG(WARNING) << "Linear solver fatal error: " << message;
    keep_diagonal_ = true;
    summary_->message =
        "Linear solver failed due to unrecoverable non-numeric causes. Please see the error log "
        "for clues. ";
    summary_->termination_type = ceres::FAILURE;
    return false;
  }
  bool failed = result != 0;
  if (failed) {
    LOG(WARNING) << "Linear solver failure. Failed to compute a step: " << message;
  } else {
    for (double& s : step_) {
      if (!std::isfinite(s) || s == 1e302) {
        failed = true;
        break;
      }
    }
    if (failed) {
      LOG(WARNING) << "Linear solver failure. Failed to compute a finite step.";
    } else {
      // The system was solved for the positive gradient, so the sign is turned to go downhill.
      for (double& s : step_) s = -s;
    }
  }
  keep_diagonal_ = true;
  iteration_.step_solver_time_in_seconds = BlockLmSecondsSince(start);
  iteration_.linear_solver_iterations = 1;
  if (!failed) {
    model_cost_change_ = evaluator_->ModelCostChange(step_.data());
    // Only a predicted decrease makes the step valid. Zero, negative and NaN all fail this test.
    iteration_.step_is_valid = model_cost_change_ > 0;
    if (iteration_.step_is_valid) {
      // Undoes the column scaling: a scaled step of 8 with scale 0.25 moves the parameter by 2.
      for (size_t i = 0; i < delta_.size(); ++i) delta_[i] = step_[i] * jacobian_scaling_[i];
      num_consecutive_invalid_steps_ = 0;
    } else if (not_silent_ && VLOG_IS_ON(1)) {
      LOG(INFO) << "Invalid step: current_cost: " << state_cost_
                << " absolute model cost change: " << model_cost_change_
                << " relative model cost change: " << model_cost_change_ / state_cost_;
    }
  }
  return true;
}

// Divides the radius by a factor that depends on the step quality. Quality 1 gives the floor of
// 1/3 and triples the radius, 0.5 leaves it unchanged, and 0.25 divides by 1.125, taking 900 to
// 800. A quality of 0 or less throws.
void TrustRegionLm::OnStepAccepted(double step_quality) {
  if (!(step_quality > 0.0)) {
    LOG(ERROR) << "Check failed: step_quality > 0.0";
    throw std::logic_error("Check failed: step_quality > 0.0");
  }
  radius_ = radius_ / std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * step_quality - 1.0, 3));
  radius_ = std::min(radius_, options_.max_trust_region_radius);
  decrease_factor_ = 2;
  keep_diagonal_ = false;
}

// Shrinks faster with each rejection in a row: 64 goes to 32, 8 and then 1. An accepted step
// resets the factor to 2.
void TrustRegionLm::OnStepRejected() {
  radius_ = radius_ / decrease_factor_;
  decrease_factor_ *= 2;
  keep_diagonal_ = true;
}

}  // namespace sfmkit
