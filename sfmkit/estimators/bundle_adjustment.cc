/*
 * Prepares the solver settings for one bundle adjustment problem, runs the solve, and keeps a
 * process-wide total of the time spent. SolveBundleAdjustment is the centre: it has the options
 * derive settings from the image and residual counts, may offer the problem to the block solver,
 * and falls back to Ceres, which updates the parameter blocks in place. Hashing, configuration
 * lookups, option checks and summary logging support that path. The time total is the only mutable
 * global state, and it is atomic because solves may run on several threads.
 */
#include "sfmkit/estimators/bundle_adjustment.h"

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <glog/logging.h>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

std::atomic<int64_t> solve_nanoseconds{0};

// Adds the wall time of its scope to solve_nanoseconds.
class SolveClock {
 public:
  SolveClock() : start_(std::chrono::steady_clock::now()) {}
  // Runs on every exit from the scope, including an exception, so failed solves are counted too.
  // The atomic addition keeps overlapping solves from losing each other's time.
  ~SolveClock() {
    solve_nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Bytes are taken by shifting, so the result does not depend on the machine's byte order. For
// 0x0102 the loop mixes in 0x02, then 0x01, then six zero bytes, each still followed by a
// multiplication. Unsigned overflow wraps, as the hash requires.
uint64_t Fnv1a64(uint64_t value) {
  uint64_t hash = 14695981039346656037ULL;
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xff;
    hash *= 1099511628211ULL;
  }
  return hash;
}

const char* TerminationName(ceres::TerminationType type) {
  switch (type) {
    case ceres::CONVERGENCE:
      return "Convergence";
    case ceres::NO_CONVERGENCE:
      return "No convergence";
    case ceres::FAILURE:
      return "Failure";
    case ceres::USER_SUCCESS:
      return "User success";
    case ceres::USER_FAILURE:
      return "User failure";
    default:
      return "Unknown";
  }
}

}  // namespace

size_t FnvIdHash::operator()(uint64_t id) const noexcept { return Fnv1a64(id); }

size_t IdPairHash::operator()(const sensor_t& sensor) const noexcept {
  // The type fills the upper half and the id the lower, so equal ids of different types give
  // different inputs: type 1 with id 5 hashes 0x0000000100000005.
  return Fnv1a64((static_cast<uint64_t>(static_cast<uint32_t>(sensor.type)) << 32) | sensor.id);
}

const CameraPriorOptions& BundleAdjustmentConfig::CameraPrior(camera_t camera_id) const {
  const auto it = camera_priors_.find(camera_id);
  // A lookup through find never inserts an empty record. The returned reference points into the
  // map, so a later SetCameraPrior for the same camera changes what it shows.
  if (it == camera_priors_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return it->second;
}

void BundleAdjustmentConfig::AddVariablePoint(point3D_t point3D_id) {
  THROW_CHECK(!HasConstantPoint(point3D_id));
  variable_point3D_ids_.insert(point3D_id);
}

BundleAdjustmentOptions::BundleAdjustmentOptions() {
  // With the function and parameter tolerances at zero, a solve normally ends on the gradient
  // tolerance or the iteration limit.
  solver_options.function_tolerance = 0.0;
  solver_options.gradient_tolerance = 1e-4;
  solver_options.parameter_tolerance = 0.0;
  solver_options.logging_type = ceres::SILENT;
  solver_options.max_num_iterations = 100;
  solver_options.max_linear_solver_iterations = 200;
  solver_options.max_num_consecutive_invalid_steps = 10;
  solver_options.max_consecutive_nonmonotonic_steps = 10;
  // Ceres refuses a thread count below 1, so these options must pass through CreateSolverOptions
  // before a solve.
  solver_options.num_threads = -1;
}

bool BundleAdjustmentOptions::Check() const {
  // Zero passes here because the trivial loss ignores its scale; the robust losses get the
  // stricter test below.
  CHECK_OPTION_GE(loss_function_scale, 0);
  CHECK_OPTION_LT(max_num_images_direct_dense_cpu_solver,
                  max_num_images_direct_sparse_cpu_solver);
  CHECK_OPTION_LT(max_num_images_direct_dense_gpu_solver,
                  max_num_images_direct_sparse_gpu_solver);
  // A robust loss of scale 0 is undefined (Ceres divides by the scale).
  if (loss_function_type == LossFunctionType::SOFT_L_ONE ||
      loss_function_type == LossFunctionType::CAUCHY) {
    CHECK_OPTION_GT(loss_function_scale, 0);
  }
  return true;
}

ceres::LossFunction* BundleAdjustmentOptions::CreateLossFunction() const {
  switch (loss_function_type) {
    case LossFunctionType::TRIVIAL:
      return new ceres::TrivialLoss();
    case LossFunctionType::SOFT_L_ONE:
      return new ceres::SoftLOneLoss(loss_function_scale);
    case LossFunctionType::CAUCHY:
      return new ceres::CauchyLoss(loss_function_scale);
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Ceres treats a null
  // loss as plain squared error.
  return nullptr;
}

ceres::Solver::Options BundleAdjustmentOptions::CreateSolverOptions(
    const BundleAdjustmentConfig& config, const ceres::Problem& problem) const {
  // Works on a copy, so one options object can serve problems of different sizes. The library and
  // linear solver choices below override whatever the caller put in solver_options.
  ceres::Solver::Options custom_solver_options = solver_options;
  custom_solver_options.dense_linear_algebra_library_type = ceres::EIGEN;
  custom_solver_options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;

  const int32_t num_images = config.NumImages();
  // Both limits are exclusive: 49 images use the dense solver, 50 and 4999 the sparse one, and
  // 5000 the iterative one.
  if (num_images < 50) {
    custom_solver_options.linear_solver_type = ceres::DENSE_SCHUR;
  } else if (num_images < 5000) {
    custom_solver_options.linear_solver_type = ceres::SPARSE_SCHUR;
  } else {
    custom_solver_options.linear_solver_type = ceres::ITERATIVE_SCHUR;
    custom_solver_options.preconditioner_type = ceres::CLUSTER_JACOBI;
    custom_solver_options.visibility_clustering_type = ceres::CANONICAL_VIEWS;
  }

  // NumResiduals counts scalar values, not blocks, so 25,000 two-component observations reach the
  // default limit of 50,000. Below the limit, even an explicit thread count is replaced by 1.
  if (problem.NumResiduals() < min_num_residuals_for_cpu_multi_threading) {
    custom_solver_options.num_threads = 1;
  } else if (custom_solver_options.num_threads <= 0) {
    const int hardware_threads = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown, which Ceres would reject.
    custom_solver_options.num_threads = hardware_threads > 0 ? hardware_threads : 1;
  }

  std::string solver_error;
  // Must come after the thread count is settled, since the default of -1 would fail validation.
  THROW_CHECK(custom_solver_options.IsValid(&solver_error)) << solver_error;
  return custom_solver_options;
}

ceres::Solver::Summary SolveBundleAdjustment(const BundleAdjustmentOptions& options,
                                             const BundleAdjustmentConfig& config,
                                             const BlockLmHints& hints, ceres::Problem* problem) {
  // Declared first so that the measured time covers deriving the options and a declined block
  // solver attempt as well as the Ceres run.
  const SolveClock clock;
  ceres::Solver::Summary summary;
  const ceres::Solver::Options solver_options = options.CreateSolverOptions(config, *problem);
  // Testing the derived solver type keeps this branch in step with the image limits in
  // CreateSolverOptions.
  if (options.use_block_solver && solver_options.linear_solver_type == ceres::SPARSE_SCHUR) {
    std::string reason;
    if (BlockLmSolve(solver_options, false, hints, problem, &summary, &reason)) return summary;
    LOG(WARNING) << "Block solver declined the bundle adjustment, running Ceres instead: "
                 << reason;
  }
  ceres::Solve(solver_options, problem, &summary);
  return summary;
}

// A solve still running is not included, because its time is added only when it ends. Two
// overlapping solves of 3 s each add 6 s.
double BundleAdjustmentSolveSeconds() { return static_cast<double>(solve_nanoseconds) * 1e-9; }

void PrintSolverSummary(const ceres::Solver::Summary& summary, const std::string& header) {
  std::ostringstream out;
  out << header << "\n";
  const auto label = [&out](const char* text) -> std::ostream& {
    // A stream width applies to the next item only, so it is set again for each label; switching
    // back to left alignment leaves the value directly after it.
    return out << std::right << std::setw(16) << text << std::left;
  };
  label("Residuals : ") << summary.num_residuals_reduced << "\n";
  label("Parameters : ") << summary.num_effective_parameters_reduced << "\n";
  // Rejected steps count as iterations too.
  label("Iterations : ") << summary.num_successful_steps + summary.num_unsuccessful_steps << "\n";
  label("Time : ") << summary.total_time_in_seconds << " [s]\n";
  const double num_residuals = static_cast<double>(summary.num_residuals_reduced);
  // The cost is a sum over residuals, so it is divided by their number before the root: a cost of
  // 200 over 50 residuals prints 2.
  label("Initial cost : ") << std::setprecision(6)
                           << std::sqrt(summary.initial_cost / num_residuals) << " [px]\n";
  label("Final cost : ") << std::setprecision(6) << std::sqrt(summary.final_cost / num_residuals)
                         << " [px]\n";
  label("Termination : ") << TerminationName(summary.termination_type) << "\n\n";
  LOG(INFO) << out.str();
}

}  // namespace sfmkit
