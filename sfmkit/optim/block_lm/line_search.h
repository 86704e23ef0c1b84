// Armijo backtracking line search with polynomial interpolation, used by
// the block solver along the projected path of a bounded step.
//
// Contract: `ArmijoSearch` evaluates the function at t = 1 and shrinks t
// (by interpolation between max_contraction and min_contraction of the last
// trial) until the Armijo condition f(t) <= f0 + sufficient_decrease g0 t
// holds; it fails after max_iterations trials or once t times the largest
// direction entry falls below min_step. Derivatives are evaluated only for
// CUBIC interpolation.
#pragma once

#include <vector>

#include <ceres/ceres.h>

namespace sfmkit {

struct LineSample {
  double x = 0;
  double value = 0;
  double derivative = 0;
  bool value_valid = false;
  bool derivative_valid = false;
};

struct LineSearchSettings {
  ceres::LineSearchInterpolationType interpolation = ceres::CUBIC;
  double min_step = 1e-9;
  double sufficient_decrease = 1e-4;
  double max_contraction = 1e-3;
  double min_contraction = 0.6;
  int max_iterations = 20;

  static LineSearchSettings FromOptions(const ceres::Solver::Options& options);
};

struct LineSearchResult {
  bool success = false;
  LineSample best;
  int num_iterations = 0;
  int num_evaluations = 0;
  int num_derivative_evaluations = 0;
  double polynomial_seconds = 0;
};

class LineSearchFunction {
 public:
  virtual ~LineSearchFunction() = default;
  virtual void Evaluate(double t, bool with_derivative, LineSample* sample) = 0;
  virtual double DirectionMaxNorm() const = 0;
};

LineSearchResult ArmijoSearch(const LineSearchSettings& settings, double initial_cost,
                              double initial_derivative, LineSearchFunction* function);

// The next trial step in [min_step, max_step] from the samples so far.
double InterpolatedStep(const LineSearchSettings& settings, const LineSample& lower,
                        const LineSample& previous, const LineSample& current, double min_step,
                        double max_step);

// The minimum over [min, max] of the polynomial through the samples' valid
// values and derivatives: x and its value.
std::pair<double, double> MinimizePolynomialFit(const std::vector<LineSample>& samples,
                                                double min, double max);

// Real parts of the roots of a polynomial (coefficients highest power
// first). False when the eigenvalue computation fails.
bool PolynomialRealRoots(std::vector<double> coefficients, std::vector<double>* roots);

}  // namespace sfmkit
