/*
 * Shortens a trial step along a search direction until the function has dropped enough, normally
 * picking the next step from a polynomial through the samples taken so far. ArmijoSearch drives
 * the loop and hands the start sample and the last two trials to InterpolatedStep, which either
 * fits them with MinimizePolynomialFit or falls back to a fixed contraction. The fit gets its
 * stationary points from PolynomialRealRoots, which uses closed forms up to degree two and the
 * eigenvalues of a balanced companion matrix above that. Coefficient vectors run from the highest
 * power down throughout.
 */
#include "sfmkit/optim/block_lm/line_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

namespace sfmkit {
namespace {

// Horner's scheme: for c = (2, -1, 1) and x = 0.25, v goes 2, -0.5, 0.875.
double Polynomial(const Eigen::VectorXd& c, double x) {
  double v = 0;
  for (int i = 0; i < c.size(); ++i) v = v * x + c(i);
  return v;
}

// Balances a companion matrix by powers of two so that its eigenvalues are
// computed accurately.
void Balance(Eigen::MatrixXd* m) {
  const int n = static_cast<int>(m->rows());
  bool changed = true;
  while (changed) {
    changed = false;
    for (int i = 0; i < n; ++i) {
      const double row = m->row(i).lpNorm<1>() - std::abs((*m)(i, i));
      const double col = m->col(i).lpNorm<1>() - std::abs((*m)(i, i));
      if (row == 0 || col == 0) continue;
      int e = 0;
      // Halving the exponent of row / col gives the f that brings both norms close together. With
      // row = 64 and col = 1, e is 7, then 3, so f = 8 and both norms become 8.
      std::frexp(row / col, &e);
      e /= 2;
      if (e == 0) continue;
      const double f = std::ldexp(1.0, e);
      // A scaling must cut the combined norm by more than a tenth, which keeps the outer loop from
      // repeating for negligible gains.
      if (col * f + row / f < 0.9 * (row + col)) {
        const double diag = (*m)(i, i);
        // Dividing row i and multiplying column i by the same f is a similarity transform, so the
        // eigenvalues do not change. The diagonal entry lies in both and is put back afterwards.
        m->row(i) /= f;
        m->col(i) *= f;
        (*m)(i, i) = diag;
        changed = true;
      }
    }
  }
}

}  // namespace

LineSearchSettings LineSearchSettings::FromOptions(const ceres::Solver::Options& options) {
  LineSearchSettings s;
  s.interpolation = options.line_search_interpolation_type;
  s.min_step = options.min_line_search_step_size;
  s.sufficient_decrease = options.line_search_sufficient_function_decrease;
  s.max_contraction = options.max_line_search_step_contraction;
  s.min_contraction = options.min_line_search_step_contraction;
  s.max_iterations = options.max_num_line_search_step_size_iterations;
  return s;
}

bool PolynomialRealRoots(std::vector<double> c, std::vector<double>* roots) {
  roots->clear();
  // Leading zeros would make c[0] a zero divisor below. A constant or empty polynomial yields no
  // roots and still counts as success.
  size_t first = 0;
  while (first + 1 < c.size() && c[first] == 0) ++first;
  c.erase(c.begin(), c.begin() + first);
  const int degree = static_cast<int>(c.size()) - 1;
  if (degree <= 0) return true;
  if (degree == 1) {
    roots->push_back(-c[1] / c[0]);
    return true;
  }
  if (degree == 2) {
    const double a = c[0], b = c[1], cc = c[2];
    const double d = b * b - 4 * a * cc;
    if (d >= 0) {
      const double sd = std::sqrt(d);
      // Both branches add terms of equal sign and get the other root from the product cc / a,
      // which avoids cancellation when sd is close to |b|. For x^2 - 3x + 2, sd = 1 and the roots
      // are 4 / 4 = 1 and 4 / 2 = 2.
      if (b >= 0) {
        roots->push_back((-b - sd) / (2 * a));
        roots->push_back(2 * cc / (-b - sd));
      } else {
        roots->push_back(2 * cc / (sd - b));
        roots->push_back((sd - b) / (2 * a));
      }
    } else {
      // A complex pair contributes its shared real part twice, matching the eigenvalue path, so
      // callers must not assume that the polynomial vanishes at a returned value.
      roots->push_back(-b / (2 * a));
      roots->push_back(-b / (2 * a));
    }
    return true;
  }
  Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(degree, degree);
  for (int i = 0; i + 1 < degree; ++i) companion(i + 1, i) = 1;
  for (int i = 0; i < degree; ++i) companion(i, degree - 1) = -c[degree - i] / c[0];
  Balance(&companion);
  Eigen::EigenSolver<Eigen::MatrixXd> solver(companion, false);
  if (solver.info() != Eigen::Success) return false;
  for (int i = 0; i < degree; ++i) roots->push_back(solver.eigenvalues()(i).real());
  return true;
}

// Each valid value or derivative is one linear equation, and n equations fix a polynomial of
// degree n - 1. Value 1 and slope -1 at 0 with value 2 at 1 give 2x^2 - x + 1, whose minimum is
// 0.875 at x = 0.25.
std::pair<double, double> MinimizePolynomialFit(const std::vector<LineSample>& samples,
                                                double min, double max) {
  int conditions = 0;
  for (const LineSample& s : samples) conditions += (s.value_valid ? 1 : 0) + (s.derivative_valid ? 1 : 0);
  const int degree = conditions - 1;
  Eigen::MatrixXd lhs = Eigen::MatrixXd::Zero(conditions, conditions);
  Eigen::VectorXd rhs(conditions);
  int row = 0;
  for (const LineSample& s : samples) {
    if (s.value_valid) {
      for (int k = 0; k <= degree; ++k) lhs(row, k) = std::pow(s.x, degree - k);
      rhs(row++) = s.value;
    }
    if (s.derivative_valid) {
      for (int k = 0; k < degree; ++k) lhs(row, k) = (degree - k) * std::pow(s.x, degree - k - 1);
      rhs(row++) = s.derivative;
    }
  }
  Eigen::FullPivLU<Eigen::MatrixXd> lu(lhs);
  // Powers of small steps produce tiny but meaningful pivots; a zero threshold keeps the solver
  // from treating them as rank deficiency.
  lu.setThreshold(0.0);
  const Eigen::VectorXd c = lu.solve(rhs);
  double best_x = (min + max) / 2;
  double best_value = Polynomial(c, best_x);
  auto consider = [&](double x) {
    const double v = Polynomial(c, x);
    // The strict comparison keeps the earlier candidate on a tie, starting with the midpoint.
    if (v < best_value) {
      best_x = x;
      best_value = v;
    }
  };
  consider(min);
  consider(max);
  if (degree >= 2) {
    std::vector<double> derivative(degree);
    for (int k = 0; k < degree; ++k) derivative[k] = (degree - k) * c(k);
    std::vector<double> roots;
    if (PolynomialRealRoots(derivative, &roots)) {
      // Real parts of complex roots are harmless here, since a candidate wins by its polynomial
      // value alone.
      for (const double r : roots) {
        if (r >= min && r <= max) consider(r);
      }
    }
  }
  for (const LineSample& s : samples) {
    if (s.x >= min && s.x <= max) consider(s.x);
  }
  return {best_x, best_value};
}

double InterpolatedStep(const LineSearchSettings& settings, const LineSample& lower,
                        const LineSample& previous, const LineSample& current, double min_step,
                        double max_step) {
  if (current.value_valid && settings.interpolation != ceres::BISECTION) {
    std::vector<LineSample> samples = {lower};
    auto value_only = [](LineSample s) {
      s.derivative_valid = false;
      return s;
    };
    // QUADRATIC takes the slope at the lower sample only, while the other branch also uses the
    // trial slopes that are valid. An invalid previous sample, as on the first contraction, just
    // lowers the degree.
    if (settings.interpolation == ceres::QUADRATIC) {
      samples.push_back(value_only(current));
      if (previous.value_valid) samples.push_back(value_only(previous));
    } else {
      samples.push_back(current);
      if (previous.value_valid) samples.push_back(previous);
    }
    return MinimizePolynomialFit(samples, min_step, max_step).first;
  }
  if (current.value_valid && settings.interpolation == ceres::BISECTION &&
      max_step > current.x) {
    return max_step;
  }
  // Reached for an invalid trial or a contracting bisection: halve the step, then clamp it to the
  // allowed range.
  return std::min(std::max(0.5 * current.x, min_step), max_step);
}

LineSearchResult ArmijoSearch(const LineSearchSettings& settings, double f0, double g0,
                              LineSearchFunction* function) {
  LineSearchResult result;
  const double dmax = function->DirectionMaxNorm();
  LineSample initial;
  initial.x = 0;
  initial.value = f0;
  initial.derivative = g0;
  initial.value_valid = initial.derivative_valid = true;
  LineSample previous;
  const bool derivatives = settings.interpolation == ceres::CUBIC;
  LineSample current;
  ++result.num_evaluations;
  if (derivatives) ++result.num_derivative_evaluations;
  function->Evaluate(1.0, derivatives, &current);
  while (!current.value_valid ||
         current.value > f0 + settings.sufficient_decrease * g0 * current.x) {
    ++result.num_iterations;
    // The count rises before the check, so a limit of 20 allows at most 20 evaluations, including
    // the one at t = 1. On this exit success stays false and best stays unset.
    if (result.num_iterations >= settings.max_iterations) return result;
    const auto start = std::chrono::steady_clock::now();
    // The interval runs from the stronger contraction to the weaker one.
    const double step =
        InterpolatedStep(settings, initial, previous, current,
                         settings.max_contraction * current.x,
                         settings.min_contraction * current.x);
    result.polynomial_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (step * dmax < settings.min_step) return result;
    ++result.num_evaluations;
    if (derivatives) ++result.num_derivative_evaluations;
    // Must precede Evaluate, which writes into the same current sample.
    previous = current;
    function->Evaluate(step, derivatives, &current);
  }
  result.best = current;
  result.success = true;
  return result;
}

}  // namespace sfmkit
