// Roots of real polynomials for the minimal geometry solvers.
//
// Coefficient vectors run from the highest power down to the constant term:
// entry 0 multiplies x^d and entry d is the constant. Roots are reported as
// their real and imaginary parts; an output that is null is not written.
// Comparisons with zero are exact, so a NaN coefficient counts as non-zero.
#pragma once

#include <Eigen/Core>

namespace sfmkit {

// Root of c0 x + c1 (`coeffs` has 2 entries). False, writing nothing, when
// c0 is 0.
bool SolveLinearPolynomial(const Eigen::VectorXd& coeffs, Eigen::VectorXd* real,
                           Eigen::VectorXd* imag);

// Roots of a x^2 + b x + c (`coeffs` has 3 entries), computed in the form that
// avoids cancellation. With a = 0 the linear root of (b, c); with b = c = 0
// the single root 0.
bool SolveQuadraticPolynomial(const Eigen::VectorXd& coeffs, Eigen::VectorXd* real,
                              Eigen::VectorXd* imag);

// The coefficients without their leading zeros (empty when all are zero).
Eigen::VectorXd StripLeadingZeros(const Eigen::VectorXd& coeffs);

// All complex roots of a polynomial of any degree (`coeffs_all` has at least
// 2 entries): closed forms for degrees 1 and 2, otherwise the eigenvalues of
// the companion matrix, with roots at zero reported once. False, writing
// nothing, for a constant or all-zero polynomial or when the eigenvalue
// solver fails.
bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd& coeffs_all,
                                        Eigen::VectorXd* real, Eigen::VectorXd* imag);

// Real roots of the monic cubic x^3 + a x^2 + b x + c in closed form, each
// polished by one Newton step. Writes 1 or 3 roots into `roots` and returns
// their number.
int SolveCubic(double a, double b, double c, double roots[3]);

}  // namespace sfmkit
