// The block solver against Ceres on perturbed synthetic adjustment scenes,
// each solved from the same start with the options SolveBundleAdjustment
// derives (DENSE_SCHUR below 50 images, SPARSE_SCHUR on Eigen above) and
// the same thread count. Counters: iterations, initial and final cost,
// termination type, and the seconds spent in the linear solver and in
// Jacobian and residual evaluation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "sfmkit/estimators/adjustment_problem_testing.h"
#include "sfmkit/optim/block_lm/ceres_bridge.h"

namespace sfmkit {
namespace {

void Report(benchmark::State& state, const ceres::Solver::Summary& summary) {
  state.counters["iterations"] =
      static_cast<double>(summary.num_successful_steps + summary.num_unsuccessful_steps);
  state.counters["initial_cost"] = summary.initial_cost;
  state.counters["final_cost"] = summary.final_cost;
  state.counters["termination"] = static_cast<double>(summary.termination_type);
  state.counters["linear_s"] = summary.linear_solver_time_in_seconds;
  state.counters["jacobian_s"] = summary.jacobian_evaluation_time_in_seconds;
  state.counters["residual_s"] = summary.residual_evaluation_time_in_seconds;
  state.SetLabel(summary.message);
}

// range(0): images, range(1): points, range(2): threads, range(3): 1 block
// solver, 0 Ceres.
void BM_BundleAdjustment(benchmark::State& state) {
  const int num_images = static_cast<int>(state.range(0));
  const int num_points = static_cast<int>(state.range(1));
  const int num_threads = static_cast<int>(state.range(2));
  const bool block = state.range(3) != 0;
  ceres::Solver::Summary summary;
  for (auto _ : state) {
    state.PauseTiming();
    auto scene = test::MakeAdjustmentProblem(num_images, num_points);
    ceres::Problem& problem = *scene->adjuster->Problem();
    ceres::Solver::Options options = scene->options.CreateSolverOptions(scene->config, problem);
    options.num_threads = num_threads;
    const BlockLmHints hints = scene->Hints();
    state.ResumeTiming();
    summary = ceres::Solver::Summary();
    if (block) {
      std::string reason;
      if (!BlockLmSolve(options, false, hints, &problem, &summary, &reason)) {
        state.SkipWithError(("declined: " + reason).c_str());
        return;
      }
    } else {
      ceres::Solve(options, &problem, &summary);
    }
  }
  Report(state, summary);
}

BENCHMARK(BM_BundleAdjustment)
    ->ArgNames({"images", "points", "threads", "block"})
    ->ArgsProduct({{20}, {100}, {1, 8}, {0, 1}})
    ->ArgsProduct({{100}, {200}, {1, 8}, {0, 1}})
    ->ArgsProduct({{400}, {200}, {8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace sfmkit
