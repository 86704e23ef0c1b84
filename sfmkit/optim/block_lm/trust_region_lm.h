// The block solver's trust-region Levenberg-Marquardt minimiser.
//
// Contract: `Minimize` runs the Levenberg-Marquardt method over the problem
// view with the semantics Ceres' trust-region minimiser shows its caller:
// the same options (TRUST_REGION, LEVENBERG_MARQUARDT, monotonic steps),
// the same termination tests, messages and iteration summaries. Steps go
// through each block's manifold and are clamped to the bounds. It returns
// the best accepted state (the projected start when nothing was accepted)
// and fills the summary's termination type, message, initial cost,
// iterations and step counts. The caller's parameter blocks are never
// touched here.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <ceres/ceres.h>

#include "sfmkit/optim/block_lm/block_supernodal_llt.h"
#include "sfmkit/optim/block_lm/evaluator.h"
#include "sfmkit/optim/block_lm/hessian.h"
#include "sfmkit/optim/block_lm/parallel.h"
#include "sfmkit/optim/block_lm/problem_view.h"

namespace sfmkit {

class TrustRegionLm {
 public:
  TrustRegionLm(const ceres::Solver::Options& options, const BlockLmProblemView& view,
                const BlockHessian& hessian, BlockSupernodalLLT* factorization,
                BlockLmEvaluator* evaluator, BlockLmThreads* threads, double constant_cost,
                double preprocessor_seconds);

  std::vector<double> Minimize(std::vector<double> x0, ceres::Solver::Summary* summary);

  // The cost of the returned state without the constant cost.
  double minimum_cost() const { return minimum_cost_; }
  int num_linear_solves() const { return num_linear_solves_; }
  double linear_solver_seconds() const { return linear_solver_seconds_; }

  // The radius rules of the method.
  void OnStepAccepted(double step_quality);
  void OnStepRejected();
  double radius() const { return radius_; }

 private:
  bool InitialIteration();
  bool EvaluateAtState();
  bool FinishIteration();
  bool RunIterationCallbacks();
  bool ComputeStep();
  // Projected Armijo search along delta for bounded problems; leaves an
  // evaluated candidate.
  void SearchAlongStep();
  void Fail(const std::string& message);
  double Now() const;

  const ceres::Solver::Options& options_;
  const BlockLmProblemView& view_;
  const BlockHessian& hessian_;
  BlockSupernodalLLT* factorization_;
  BlockLmEvaluator* evaluator_;
  BlockLmThreads* threads_;
  ceres::Solver::Summary* summary_ = nullptr;
  double constant_cost_;
  double preprocessor_seconds_;
  bool not_silent_;

  ceres::IterationSummary iteration_;
  std::chrono::steady_clock::time_point solve_start_;
  std::chrono::steady_clock::time_point iteration_start_;

  std::vector<double> state_, best_state_, candidate_state_;
  std::vector<double> gradient_, jacobian_scaling_, step_, delta_, diagonal_;
  std::vector<double> hessian_values_;
  double state_cost_ = 0;
  double candidate_cost_ = 0;
  double minimum_cost_ = 0;
  double model_cost_change_ = 0;
  int num_consecutive_invalid_steps_ = 0;
  bool hessian_current_ = false;
  bool candidate_evaluated_ = false;

  double radius_ = 0;
  double decrease_factor_ = 2;
  bool keep_diagonal_ = false;
  int num_linear_solves_ = 0;
  double linear_solver_seconds_ = 0;

  // Step quality against the last lowest cost (no non-monotonic steps).
  double current_cost_ = 0;
  double reference_cost_ = 0;
  double reference_model_change_ = 0;
};

}  // namespace sfmkit
