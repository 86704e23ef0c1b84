/*
 * Tests the root finders with polynomials whose roots are known or can be checked by substitution.
 * The closed forms are compared exactly, including the order of the roots, and run again through
 * the general entry point. Companion matrix roots are judged by how close the polynomial comes to
 * zero there, or sorted first, so the tests do not depend on the order of the eigenvalues. Further
 * tests cover outputs left alone on failure, roots at zero, wrong coefficient counts and each
 * branch of the cubic.
 */
#include "sfmkit/math/polynomial.h"

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

Eigen::VectorXd Coeffs(std::initializer_list<double> values) {
  Eigen::VectorXd v(values.size());
  Eigen::Index i = 0;
  for (const double x : values) v(i++) = x;
  return v;
}

// Comparing std::vector values checks the length as well as the entries, and failures print the
// numbers.
std::vector<double> ToStd(const Eigen::VectorXd& v) {
  return std::vector<double>(v.data(), v.data() + v.size());
}

// Value of the polynomial at a complex point, by Horner's rule.
std::complex<double> Evaluate(const Eigen::VectorXd& coeffs, std::complex<double> x) {
  std::complex<double> value = 0;
  // For x^2 - 3x + 2 at x = 2 the value runs 1, -1, 0.
  for (Eigen::Index i = 0; i < coeffs.size(); ++i) value = value * x + coeffs(i);
  return value;
}

TEST(PolynomialTest, ClosedFormsGiveExactRootsInTheirOrder) {
  struct Case {
    Eigen::VectorXd coeffs;
    std::vector<double> real;
    std::vector<double> imag;
  };
  // The inputs have whole square roots, so exact comparison holds. For 2x^2 - 8, d = 64 and s = 8
  // give -8 / 4 = -2 and -16 / -8 = 2.
  const std::vector<Case> cases = {
      {Coeffs({2, -4}), {2}, {0}},
      {Coeffs({1, -3, 2}), {1, 2}, {0, 0}},
      {Coeffs({1, 3, 2}), {-2, -1}, {0, 0}},
      {Coeffs({1, 0, 1}), {0, 0}, {1, -1}},
      {Coeffs({1, 0, 0}), {0}, {0}},
      {Coeffs({0, 2, -4}), {2}, {0}},  // a = 0: the linear root
      {Coeffs({2, 0, -8}), {-2, 2}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(ToStd(c.coeffs)));
    // The outputs start with five entries, more than any case has roots, so a solver that failed
    // to resize them would be caught.
    Eigen::VectorXd real(5), imag(5);
    const bool solved = c.coeffs.size() == 2 ? SolveLinearPolynomial(c.coeffs, &real, &imag)
                                             : SolveQuadraticPolynomial(c.coeffs, &real, &imag);
    ASSERT_TRUE(solved);
    EXPECT_EQ(ToStd(real), c.real);
    EXPECT_EQ(ToStd(imag), c.imag);
    // The general entry point takes the same closed forms.
    Eigen::VectorXd real2, imag2;
    ASSERT_TRUE(FindPolynomialRootsCompanionMatrix(c.coeffs, &real2, &imag2));
    EXPECT_EQ(ToStd(real2), c.real);
    EXPECT_EQ(ToStd(imag2), c.imag);
  }

  // The complex pair of x^2 + 1 has negative zero real parts.
  Eigen::VectorXd real;
  ASSERT_TRUE(SolveQuadraticPolynomial(Coeffs({1, 0, 1}), &real, nullptr));
  // The sign has to be tested separately, because -0.0 == 0.0 and the comparisons above accept
  // either.
  EXPECT_TRUE(std::signbit(real(0)));
  EXPECT_TRUE(std::signbit(real(1)));
}

TEST(PolynomialTest, NoRootsLeavesTheOutputsAlone) {
  for (const Eigen::VectorXd& coeffs :
       {Coeffs({0, 5}), Coeffs({0, 0}), Coeffs({0, 0, 0, 0}), Coeffs({0, 0, 3})}) {
    SCOPED_TRACE(::testing::PrintToString(ToStd(coeffs)));
    // Marker values: they must still be there after a failed call, with their length unchanged.
    Eigen::VectorXd real = Coeffs({7}), imag = Coeffs({8});
    EXPECT_FALSE(FindPolynomialRootsCompanionMatrix(coeffs, &real, &imag));
    EXPECT_EQ(ToStd(real), std::vector<double>{7});
    EXPECT_EQ(ToStd(imag), std::vector<double>{8});
  }
  Eigen::VectorXd real = Coeffs({7});
  EXPECT_FALSE(SolveLinearPolynomial(Coeffs({0, 5}), &real, nullptr));
  // Passes through both closed forms: a = 0 leads to the linear solver with (0, 5), which has no
  // root.
  EXPECT_FALSE(SolveQuadraticPolynomial(Coeffs({0, 0, 5}), &real, nullptr));
  EXPECT_EQ(ToStd(real), std::vector<double>{7});
}

TEST(PolynomialTest, StripLeadingZeros) {
  // The zero between 1 and -2 stays, since removing it would change the polynomial.
  EXPECT_EQ(ToStd(StripLeadingZeros(Coeffs({0, 0, 1, 0, -2}))), (std::vector<double>{1, 0, -2}));
  EXPECT_EQ(StripLeadingZeros(Coeffs({0, 0})).size(), 0);
  EXPECT_EQ(ToStd(StripLeadingZeros(Coeffs({3}))), std::vector<double>{3});
  // NaN is not zero.
  EXPECT_EQ(StripLeadingZeros(Coeffs({NAN, 1})).size(), 2);
}

TEST(PolynomialTest, CompanionMatrixRootsAreRoots) {
  const std::vector<Eigen::VectorXd> polynomials = {
      Coeffs({1, -6, 11, -6}),          // 1, 2, 3
      Coeffs({2, 0, 0, 0, -32}),        // +-2, +-2i
      Coeffs({1, -1, 2, -3, 5, -7, 1}),  // degree 6, mixed roots
      Coeffs({0, 0, 1, -6, 11, -6}),    // leading zeros
  };
  for (const Eigen::VectorXd& coeffs : polynomials) {
    SCOPED_TRACE(::testing::PrintToString(ToStd(coeffs)));
    Eigen::VectorXd real, imag;
    ASSERT_TRUE(FindPolynomialRootsCompanionMatrix(coeffs, &real, &imag));
    const Eigen::VectorXd p = StripLeadingZeros(coeffs);
    // None of these polynomials ends in a zero coefficient, so the number of roots equals the
    // degree.
    ASSERT_EQ(real.size(), p.size() - 1);
    ASSERT_EQ(imag.size(), real.size());
    for (Eigen::Index i = 0; i < real.size(); ++i) {
      EXPECT_LT(std::abs(Evaluate(p, {real(i), imag(i)})), 1e-9) << i;
    }
  }

  Eigen::VectorXd real, imag;
  ASSERT_TRUE(FindPolynomialRootsCompanionMatrix(Coeffs({1, -6, 11, -6}), &real, &imag));
  // A small residual alone would also accept the same root reported three times, so this checks
  // that all three distinct roots are found.
  std::vector<double> sorted = ToStd(real);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ::testing::ElementsAre(::testing::DoubleNear(1, 1e-12),
                                             ::testing::DoubleNear(2, 1e-12),
                                             ::testing::DoubleNear(3, 1e-12)));
}

TEST(PolynomialTest, RootsAtZeroAreReportedOnce) {
  struct Case {
    Eigen::VectorXd coeffs;
    std::vector<double> real;
  };
  // In the third case stripping leaves x^4, whose four trailing zeros are cut down to a single
  // coefficient, so one root 0 is returned. In the last, x^2 - 3x + 2 goes to the matrix and a
  // third slot holds the zero.
  const std::vector<Case> cases = {
      {Coeffs({1, 1, 0, 0}), {-1, 0}},        // x^3 + x^2
      {Coeffs({1, 0, 0, 0}), {0}},            // x^3
      {Coeffs({0, 1, 0, 0, 0, 0}), {0}},      // x^4 after a leading zero
      {Coeffs({1, -3, 2, 0}), {1, 2, 0}},     // x (x - 1)(x - 2), sorted below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(ToStd(c.coeffs)));
    Eigen::VectorXd real, imag;
    ASSERT_TRUE(FindPolynomialRootsCompanionMatrix(c.coeffs, &real, &imag));
    ASSERT_EQ(real.size(), static_cast<Eigen::Index>(c.real.size()));
    // Checked before sorting, which would lose the position.
    EXPECT_EQ(real(real.size() - 1), 0.0);  // the zero root comes last
    std::vector<double> got = ToStd(real);
    std::vector<double> want = c.real;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
    EXPECT_LT(imag.cwiseAbs().maxCoeff(), 1e-12);
  }
}

// Null outputs are enough here, since the size check throws before anything is written.
TEST(PolynomialTest, WrongCoefficientCountsFail) {
  const Eigen::VectorXd one = Coeffs({1});
  EXPECT_THAT([&] { SolveLinearPolynomial(Coeffs({1, 2, 3}), nullptr, nullptr); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("coeffs.size() == 2 (3 vs. 2)")));
  EXPECT_THAT([&] { SolveQuadraticPolynomial(one, nullptr, nullptr); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("coeffs.size() == 3 (1 vs. 3)")));
  EXPECT_THAT([&] { FindPolynomialRootsCompanionMatrix(one, nullptr, nullptr); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("coeffs_all.size() >= 2 (1 vs. 2)")));
}

TEST(PolynomialTest, SolveCubicBranches) {
  struct Case {
    double a, b, c;
    std::vector<double> roots;  // in the order returned
    // Cases that give no tolerance use this one. Near a double root an error e in the polynomial
    // shifts the root by about the square root of e, hence the wider 1e-7.
    double tolerance = 1e-14;
  };
  // In the second case p = 0, q = -8 and d = 16, so the root is cbrt(0) + cbrt(8) = 2. In the
  // double root case d = 0, r = 4 and the cosine is -1, so theta / 3 = pi / 3 gives 2, 2, -4.
  const std::vector<Case> cases = {
      {-6, 11, -6, {3, 2, 1}},      // trigonometric branch
      {0, 0, -8, {2}},              // one real root
      {0, -7, 6, {2, 1, -3}},       // (x - 1)(x - 2)(x + 3)
      {-1, 1, -1, {1}},             // (x - 1)(x^2 + 1)
      {0, -12, 16, {2, 2, -4}, 1e-7},  // double root 2
      {-3, 3, -1, {1, 1, 1}, 1e-7},    // triple root 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.c);
    // NaN marks entries the solver did not write; those past the returned count must still be NaN.
    double roots[3] = {NAN, NAN, NAN};
    ASSERT_EQ(SolveCubic(c.a, c.b, c.c, roots), static_cast<int>(c.roots.size()));
    for (size_t i = 0; i < c.roots.size(); ++i) EXPECT_NEAR(roots[i], c.roots[i], c.tolerance) << i;
    for (size_t i = c.roots.size(); i < 3; ++i) EXPECT_TRUE(std::isnan(roots[i]));
  }
}

}  // namespace
}  // namespace sfmkit
