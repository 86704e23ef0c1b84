// A small dense Levenberg-Marquardt solver for least-squares problems with a
// few parameters on a manifold and a residual count known only at run time,
// the manifolds of the relative-pose refinement, and an adapter that takes
// Jacobians of a templated residual functor by dual numbers.
//
// A residual function supplies
//   static constexpr int kNumParameters;            // ambient size A
//   int NumResiduals() const;                        // N
//   bool operator()(const double* x, double* residuals, double* jacobian);
// where jacobian, when not null, receives the N x A Jacobian column-major
// (entry (i, k) at i + k * N). A manifold supplies kAmbientSize (A),
// kTangentSize (T), Plus(x, delta, x_plus_delta) and PlusJacobian(x, J) with
// the A x T Jacobian of Plus at delta = 0 stored row-major.
//
// The cost is half the squared norm of the residual vector.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <ceres/jet.h>

#include "sfmkit/util/logging.h"

namespace sfmkit {

// Applies the rotation increment delta (axis times angle, 3 doubles) on the
// right of the quaternion q (4 doubles, stored x, y, z, w) and writes the
// normalised product q * exp(delta / 2). A zero delta returns q normalised; a
// zero result is written unchanged.
void QuaternionPlus(const double* q, const double* delta, double* q_plus_delta);

// The 4x3 row-major derivative of q * exp(delta / 2) at delta = 0 (the
// renormalisation is not differentiated and q is used as given).
void QuaternionPlusJacobian(const double* q, double* jacobian);

// Unit quaternions (x, y, z, w) with rotation-vector increments.
struct UnitQuaternionManifold {
  static constexpr int kAmbientSize = 4;
  static constexpr int kTangentSize = 3;
  void Plus(const double* x, const double* delta, double* x_plus_delta) const;
  void PlusJacobian(const double* x, double* jacobian) const;
};

// Unit 3-vectors with increments in the tangent plane spanned by b1 and
// b2 = n x b1, n = x / |x|.
struct UnitSphereManifold {
  static constexpr int kAmbientSize = 3;
  static constexpr int kTangentSize = 2;
  void Plus(const double* x, const double* delta, double* x_plus_delta) const;
  void PlusJacobian(const double* x, double* jacobian) const;
};

// A rotation quaternion (elements 0-3) followed by a unit translation
// direction (elements 4-6); tangent: rotation increment (0-2), then the
// direction increment (3-4).
struct RelativePoseManifold {
  static constexpr int kAmbientSize = 7;
  static constexpr int kTangentSize = 5;
  void Plus(const double* x, const double* delta, double* x_plus_delta) const;
  void PlusJacobian(const double* x, double* jacobian) const;

  UnitQuaternionManifold rotation_manifold;
  UnitSphereManifold translation_manifold;
};

// Options, status and summary of TinySolver, shared by all its instances.
struct TinySolverTypes {
  enum Status : int32_t {
    kGradientTooSmall = 0,
    kRelativeStepSizeTooSmall = 1,
    kCostTooSmall = 2,
    kHitMaxIterations = 3,
    kCostChangeTooSmall = 4,
    kEvaluationFailed = 5,
  };

  struct Options {
    int32_t max_num_iterations = 25;
    double gradient_tolerance = 1e-10;
    double parameter_tolerance = 1e-8;
    double function_tolerance = 1e-6;
    double cost_threshold = 2.220446049250313e-16;
    double initial_trust_region_radius = 1e4;

    // Throws std::invalid_argument on the first field out of range.
    void Check() const;
  };

  struct Summary {
    double initial_cost = -1;
    double final_cost = -1;
    // Largest absolute component of the scaled gradient at the last
    // linearisation.
    double gradient_max_norm = -1;
    // 0 during the first evaluation, then the current iteration from 1.
    int32_t iterations = -1;
    Status status = kHitMaxIterations;
  };
};

template <typename Function, typename Manifold>
class TinySolver : public TinySolverTypes {
 public:
  static constexpr int kAmbient = Manifold::kAmbientSize;
  static constexpr int kTangent = Manifold::kTangentSize;
  static_assert(Function::kNumParameters == kAmbient,
                "function and manifold disagree on the parameter count");

  using AmbientVector = Eigen::Matrix<double, kAmbient, 1>;
  using TangentVector = Eigen::Matrix<double, kTangent, 1>;
  using TangentMatrix = Eigen::Matrix<double, kTangent, kTangent>;

  // Minimises the cost from the start in x_and_min (kAmbient doubles), which
  // holds the last accepted parameters on return. Throws on a null
  // x_and_min or invalid options.
  const Summary& Solve(Function& function, double* x_and_min,
                       const Options& options);

  // Linearises at x: negated residuals, tangent Jacobian scaled by columns,
  // normal matrix, gradient, its largest component and the cost. False,
  // changing nothing else, when the function fails.
  bool Update(Function& function, const double* x);

  AmbientVector candidate;
  TangentVector step;
  TangentVector gradient;
  TangentVector column_scale;
  TangentVector scaled_step;
  Eigen::VectorXd residuals;
  Eigen::VectorXd candidate_residuals;
  Eigen::Matrix<double, Eigen::Dynamic, kAmbient> ambient_jacobian;
  Eigen::Matrix<double, Eigen::Dynamic, kTangent> jacobian;
  TangentMatrix normal_matrix;
  TangentMatrix damped_normal_matrix;
  Eigen::LDLT<TangentMatrix> factorization;
  double cost = 0;
  Summary summary;
  Manifold manifold;
};

// Residual function over a functor with
//   int NumResiduals() const;
//   template <typename T> bool operator()(const T* x, T* residuals) const;
// evaluated on doubles for residuals only and on dual numbers with
// kNumParameters derivative components for the Jacobian. The functor is
// referenced, not owned.
template <typename Functor, int kNumParametersArg = 7>
class AutoDiffResidualFunction {
 public:
  static constexpr int kNumParameters = kNumParametersArg;
  using Jet = ceres::Jet<double, kNumParameters>;

  explicit AutoDiffResidualFunction(const Functor& functor);

  int32_t NumResiduals() const { return num_residuals; }

  bool operator()(const double* x, double* residuals, double* jacobian);

  const Functor& functor;
  int32_t num_residuals = -1;
  std::array<Jet, kNumParameters> jet_parameters;
  std::vector<Jet> jet_residuals;
};

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

template <typename Function, typename Manifold>
bool TinySolver<Function, Manifold>::Update(Function& function,
                                            const double* x) {
  if (!function(x, residuals.data(), ambient_jacobian.data())) {
    return false;
  }
  residuals = -residuals;

  Eigen::Matrix<double, kAmbient, kTangent, Eigen::RowMajor> plus_jacobian;
  manifold.PlusJacobian(x, plus_jacobian.data());
  jacobian = ambient_jacobian * plus_jacobian;

  // The scaling comes from the unscaled Jacobian at the start and holds for
  // the whole solve.
  if (summary.iterations == 0) {
    for (int i = 0; i < kTangent; ++i) {
      column_scale(i) = 1.0 / (1.0 + jacobian.col(i).norm());
    }
  }
  for (int i = 0; i < kTangent; ++i) {
    jacobian.col(i) *= column_scale(i);
  }

  normal_matrix = jacobian.transpose() * jacobian;
  gradient = jacobian.transpose() * residuals;
  summary.gradient_max_norm = gradient.cwiseAbs().maxCoeff();
  cost = residuals.squaredNorm() / 2;
  return true;
}

template <typename Function, typename Manifold>
const typename TinySolver<Function, Manifold>::Summary&
TinySolver<Function, Manifold>::Solve(Function& function, double* x_and_min,
                                      const Options& options) {
  THROW_CHECK_NOTNULL(x_and_min);
  options.Check();

  const int32_t num_residuals = function.NumResiduals();
  if (residuals.size() != num_residuals) {
    residuals.resize(num_residuals);
    candidate_residuals.resize(num_residuals);
    ambient_jacobian.resize(num_residuals, kAmbient);
    jacobian.resize(num_residuals, kTangent);
  }

  summary = Summary();
  summary.iterations = 0;

  Eigen::Map<AmbientVector> x(x_and_min);
  if (!Update(function, x.data())) {
    summary.status = kEvaluationFailed;
    return summary;
  }
  summary.initial_cost = cost;
  summary.final_cost = cost;

  if (options.gradient_tolerance > summary.gradient_max_norm) {
    summary.status = kGradientTooSmall;
    return summary;
  }
  if (cost < options.cost_threshold) {
    summary.status = kCostTooSmall;
    return summary;
  }

  double u = 1.0 / options.initial_trust_region_radius;
  double v = 2;
  for (summary.iterations = 1; summary.iterations < options.max_num_iterations;
       ++summary.iterations) {
    damped_normal_matrix = normal_matrix;
    for (int i = 0; i < kTangent; ++i) {
      damped_normal_matrix(i, i) +=
          u * std::min(std::max(normal_matrix(i, i), 1e-6), 1e32);
    }

    bool evaluated = false;
    double cost_change = 0;
    double rho = 0;
    factorization.compute(damped_normal_matrix);
    if (factorization.info() == Eigen::Success) {
      scaled_step = factorization.solve(gradient);
      step = column_scale.cwiseProduct(scaled_step);
      if (options.parameter_tolerance *
              (x.norm() + options.parameter_tolerance) >
          step.norm()) {
        summary.status = kRelativeStepSizeTooSmall;
        break;
      }
      manifold.Plus(x.data(), step.data(), candidate.data());
      if (function(candidate.data(), candidate_residuals.data(), nullptr)) {
        evaluated = true;
        cost_change = 2 * cost - candidate_residuals.squaredNorm();
        const double model_change =
            scaled_step.dot(2 * gradient - normal_matrix * scaled_step);
        rho = cost_change / model_change;
      }
    }

    if (evaluated && rho > 0) {
      x = candidate;
      if (options.function_tolerance > std::abs(cost_change)) {
        cost = candidate_residuals.squaredNorm() / 2;
        summary.status = kCostChangeTooSmall;
        break;
      }
      if (!Update(function, x.data())) {
        summary.status = kEvaluationFailed;
        break;
      }
      if (options.gradient_tolerance > summary.gradient_max_norm) {
        summary.status = kGradientTooSmall;
        break;
      }
      if (options.cost_threshold > cost) {
        summary.status = kCostTooSmall;
        break;
      }
      const double t = 2 * rho - 1;
      u *= std::max(1 - t * t * t, 1.0 / 3.0);
      v = 2;
    } else {
      if (evaluated && options.function_tolerance > std::abs(cost_change)) {
        summary.status = kCostChangeTooSmall;
        break;
      }
      u *= v;
      v *= 2;
    }
  }

  summary.final_cost = cost;
  return summary;
}

template <typename Functor, int kNumParametersArg>
AutoDiffResidualFunction<Functor, kNumParametersArg>::AutoDiffResidualFunction(
    const Functor& functor)
    : functor(functor) {
  for (Jet& jet : jet_parameters) {
    jet = Jet(0.0);
  }
  const int32_t count = functor.NumResiduals();
  jet_residuals.assign(count, Jet(0.0));
  num_residuals = count;
}

template <typename Functor, int kNumParametersArg>
bool AutoDiffResidualFunction<Functor, kNumParametersArg>::operator()(
    const double* x, double* residuals, double* jacobian) {
  if (jacobian == nullptr) {
    return functor(x, residuals);
  }
  for (int k = 0; k < kNumParameters; ++k) {
    jet_parameters[k] = Jet(x[k], k);
  }
  // Outputs the functor leaves unwritten stand out.
  constexpr double kUnwritten = 1e302;
  for (Jet& jet : jet_residuals) {
    jet.a = kUnwritten;
    jet.v.setConstant(kUnwritten);
  }
  if (!functor(jet_parameters.data(), jet_residuals.data())) {
    return false;
  }
  const int32_t n = num_residuals;
  for (int32_t r = 0; r < n; ++r) {
    residuals[r] = jet_residuals[r].a;
    for (int k = 0; k < kNumParameters; ++k) {
      jacobian[r + k * n] = jet_residuals[r].v[k];
    }
  }
  return true;
}

}  // namespace sfmkit
