/*
 * Finds polynomial roots in closed form for low degrees and as matrix eigenvalues above that. The
 * general solver strips leading zeros first, because the true degree decides which method runs,
 * then hands degrees 1 and 2 to the closed forms. Roots at zero are split off before the matrix is
 * built and added back as one last entry. SolveCubic stands apart: it takes a monic cubic, returns
 * real roots only and writes to a plain array.
 */
#include "sfmkit/math/polynomial.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Resizes each non-null output to the number of roots, so its earlier length does not matter.
void SetRoots(std::initializer_list<double> real_parts, std::initializer_list<double> imag_parts,
              Eigen::VectorXd* real, Eigen::VectorXd* imag) {
  if (real != nullptr) {
    real->resize(static_cast<Eigen::Index>(real_parts.size()));
    Eigen::Index i = 0;
    for (const double v : real_parts) (*real)(i++) = v;
  }
  if (imag != nullptr) {
    imag->resize(static_cast<Eigen::Index>(imag_parts.size()));
    Eigen::Index i = 0;
    for (const double v : imag_parts) (*imag)(i++) = v;
  }
}

}  // namespace

bool SolveLinearPolynomial(const Eigen::VectorXd& coeffs, Eigen::VectorXd* real,
                           Eigen::VectorXd* imag) {
  THROW_CHECK_EQ(coeffs.size(), 2);
  if (coeffs(0) == 0) return false;
  SetRoots({-coeffs(1) / coeffs(0)}, {0.0}, real, imag);
  return true;
}

bool SolveQuadraticPolynomial(const Eigen::VectorXd& coeffs, Eigen::VectorXd* real,
                              Eigen::VectorXd* imag) {
  THROW_CHECK_EQ(coeffs.size(), 3);
  const double a = coeffs(0);
  const double b = coeffs(1);
  const double c = coeffs(2);
  // The tail is (b, c), so a = b = 0 fails in the linear solver.
  if (a == 0) return SolveLinearPolynomial(coeffs.tail(2), real, imag);
  // Here d would be 0 and the quotient 2 * c / (-b - s) below would be 0 / 0.
  if (b == 0 && c == 0) {
    SetRoots({0.0}, {0.0}, real, imag);
    return true;
  }
  const double d = b * b - 4 * a * c;
  if (d >= 0) {
    // Each root is taken from the form that adds numbers of the same sign.
    const double s = std::sqrt(d);
    // Both branches list (-b - sqrt(d)) / (2a) first, the smaller root when a > 0. For x^2 + 3x +
    // 2, s = 1 gives -4 / 2 = -2 and 4 / -4 = -1.
    if (b >= 0) {
      SetRoots({(-b - s) / (2 * a), 2 * c / (-b - s)}, {0.0, 0.0}, real, imag);
    } else {
      SetRoots({2 * c / (s - b), (s - b) / (2 * a)}, {0.0, 0.0}, real, imag);
    }
  } else {
    const double re = -b / (2 * a);
    const double im = std::sqrt(-d) / (2 * a);
    SetRoots({re, re}, {im, -im}, real, imag);
  }
  return true;
}

Eigen::VectorXd StripLeadingZeros(const Eigen::VectorXd& coeffs) {
  Eigen::Index num_zeros = 0;
  while (num_zeros < coeffs.size() && coeffs(num_zeros) == 0) ++num_zeros;
  return coeffs.tail(coeffs.size() - num_zeros);
}

bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd& coeffs_all,
                                        Eigen::VectorXd* real, Eigen::VectorXd* imag) {
  THROW_CHECK_GE(coeffs_all.size(), 2);
  Eigen::VectorXd coeffs = StripLeadingZeros(coeffs_all);
  const Eigen::Index degree = coeffs.size() - 1;
  // The degree is -1 when all coefficients were zero and 0 for a constant.
  if (degree <= 0) return false;
  if (degree == 1) return SolveLinearPolynomial(coeffs, real, imag);
  if (degree == 2) return SolveQuadraticPolynomial(coeffs, real, imag);

  // Trailing zeros are roots at zero; they are reported once below.
  Eigen::Index num_zero_roots = 0;
  while (coeffs(coeffs.size() - 1 - num_zero_roots) == 0) ++num_zero_roots;
  // Keeps the front entries. The loop above ends at the leading coefficient at the latest, which
  // is non-zero after stripping.
  coeffs.conservativeResize(coeffs.size() - num_zero_roots);

  if (coeffs.size() == 1) {
    SetRoots({0.0}, {0.0}, real, imag);
    return true;
  }

  const Eigen::Index n = coeffs.size() - 1;
  Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 1; i < n; ++i) companion(i, i - 1) = 1;
  // With ones below the diagonal, this row makes the eigenvalues the roots. For x^3 - 6x^2 + 11x -
  // 6 it is (6, -11, 6).
  companion.row(0) = -coeffs.tail(n).transpose() / coeffs(0);

  Eigen::EigenSolver<Eigen::MatrixXd> solver(companion, /*computeEigenvectors=*/false);
  if (solver.info() != Eigen::Success) return false;
  const Eigen::VectorXcd& eigenvalues = solver.eigenvalues();

  // One extra slot, left at zero by setZero, stands for all roots at zero: x^3 + x^2 has n = 1 and
  // yields -1, 0.
  const Eigen::Index num_roots = num_zero_roots > 0 ? n + 1 : n;
  if (real != nullptr) {
    real->setZero(num_roots);
    real->head(n) = eigenvalues.real();
  }
  if (imag != nullptr) {
    imag->setZero(num_roots);
    imag->head(n) = eigenvalues.imag();
  }
  return true;
}

int SolveCubic(double a, double b, double c, double roots[3]) {
  // Substituting x = t - s removes the square term and leaves t^3 + p t + q; the sign of d then
  // tells one real root (d > 0) from three.
  const double s = a / 3;
  const double p = b - s * a;
  const double q = (2 * a * a * a - 9 * a * b) / 27 + c;
  const double d = p * p * p / 27 + q * q * 0.25;
  int num_roots = 0;
  if (d > 0) {
    const double sqrt_d = std::sqrt(d);
    roots[0] = std::cbrt(-0.5 * q - sqrt_d) + std::cbrt(-0.5 * q + sqrt_d) - s;
    num_roots = 1;
  } else if (p == 0 && q == 0) {
    // A triple root; the trigonometric form would divide zero by zero.
    roots[0] = roots[1] = roots[2] = -s;
    num_roots = 3;
  } else {
    const double r = 2 * std::sqrt(-p / 3);
    // At a double root rounding can push the cosine just outside [-1, 1].
    const double cos_theta = std::clamp(std::sqrt(-3 / p) * (3 * q / (2 * p)), -1.0, 1.0);
    // theta / 3 lies in [0, pi / 3], so the three cosines fall in [0.5, 1], [-0.5, 0.5] and [-1,
    // -0.5], and the roots come out largest first.
    const double theta = std::acos(cos_theta);
    roots[0] = r * std::cos(theta / 3) - s;
    roots[1] = r * std::cos(theta / 3 - 2.0943951023931953) - s;
    roots[2] = r * std::cos(theta / 3 - 4.1887902047863905) - s;
    num_roots = 3;
  }
  for (int i = 0; i < num_roots; ++i) {
    const double x = roots[i];
    const double derivative = 3 * x * x + 2 * a * x + b;
    // A root where the derivative vanishes (a multiple root) is kept as it is.
    if (derivative != 0) roots[i] = x - (x * x * x + a * x * x + b * x + c) / derivative;
  }
  return num_roots;
}

}  // namespace sfmkit
