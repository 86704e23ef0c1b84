/*
 * Drives the solver over tiny problems whose course can be worked out by hand, so that exit
 * status, iteration count, damping and final parameters can be pinned for each way a solve ends.
 * The problem functors can fail on a chosen call or report a Jacobian of the wrong sign, which
 * forces the rare branches. Several tests read the solver's public members after Solve to see the
 * matrices of the last step tried. The remaining tests compare the dual-number adapter and the
 * manifolds with closed forms, first-order changes and finite differences.
 */
#include "sfmkit/optim/tiny_solver.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;

// Plain vectors of size N: Plus adds, the Jacobian is the identity.
template <int N>
struct EuclideanManifold {
  static constexpr int kAmbientSize = N;
  static constexpr int kTangentSize = N;
  void Plus(const double* x, const double* delta, double* x_plus_delta) const {
    for (int i = 0; i < N; ++i) x_plus_delta[i] = x[i] + delta[i];
  }
  void PlusJacobian(const double*, double* jacobian) const {
    // In a row-major N x N matrix the diagonal sits at multiples of N + 1: indices 0 and 3 for N =
    // 2.
    for (int i = 0; i < N * N; ++i) jacobian[i] = (i % (N + 1) == 0) ? 1.0 : 0.0;
  }
};

// Rosenbrock's valley as residuals (1 - x, 10 (y - x^2)), with an optional
// evaluation failure and a Jacobian of the wrong sign, which makes every
// step go uphill.
struct Rosenbrock {
  static constexpr int kNumParameters = 2;
  int NumResiduals() const { return 2; }
  bool operator()(const double* x, double* residuals, double* jacobian) {
    ++num_calls;
    // The counter is raised first, so fail_from_call = 0 fails the very first call and 2 lets two
    // calls through. A negative value disables the failure. The outputs stay untouched on failure.
    if (fail_from_call >= 0 && num_calls > fail_from_call) return false;
    residuals[0] = 1 - x[0];
    residuals[1] = 10 * (x[1] - x[0] * x[0]);
    if (jacobian != nullptr) {
      // Only the Jacobian is flipped, not the residuals. The gradient then changes sign while the
      // normal matrix does not, so the solver steps in exactly the opposite direction.
      const double sign = wrong_sign ? -1.0 : 1.0;
      jacobian[0] = -sign;                 // d r0 / dx
      jacobian[1] = -20 * x[0] * sign;     // d r1 / dx
      jacobian[2] = 0;                     // d r0 / dy
      jacobian[3] = 10 * sign;             // d r1 / dy
    }
    return true;
  }
  int num_calls = 0;
  int fail_from_call = -1;
  bool wrong_sign = false;
};

// r = x - (1, 2): the quadratic model is exact, so every step has gain
// ratio 1.
struct Linear {
  static constexpr int kNumParameters = 2;
  int NumResiduals() const { return 2; }
  bool operator()(const double* x, double* residuals, double* jacobian) {
    residuals[0] = x[0] - 1;
    residuals[1] = x[1] - 2;
    if (jacobian != nullptr) {
      // The matrix is the identity, so both columns get the same scale and the model has no error.
      jacobian[0] = 1;
      jacobian[1] = 0;
      jacobian[2] = 0;
      jacobian[3] = 1;
    }
    return true;
  }
};

// No residuals at all.
struct Empty {
  static constexpr int kNumParameters = 2;
  int NumResiduals() const { return 0; }
  bool operator()(const double*, double*, double*) { return true; }
};

using Solver = TinySolver<Rosenbrock, EuclideanManifold<2>>;

using testutil::ThrownMessage;

TEST(TinySolver, ConvergesOnRosenbrock) {
  Rosenbrock function;
  Solver solver;
  // The residuals here are 2.2 and 10 * (1 - 1.44) = -4.4, which gives a start cost of 12.1.
  double x[2] = {-1.2, 1.0};
  Solver::Options options;
  options.max_num_iterations = 100;
  // Zero switches off the stop on a small cost change, which could otherwise end the solve before
  // the tight bounds below are met.
  options.function_tolerance = 0;
  const Solver::Summary& summary = solver.Solve(function, x, options);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
  EXPECT_NEAR(x[1], 1.0, 1e-6);
  EXPECT_NEAR(summary.initial_cost, 0.5 * (2.2 * 2.2 + 0.44 * 0.44 * 100), 1e-12);
  EXPECT_LT(summary.final_cost, 1e-12);
  EXPECT_GT(summary.iterations, 1);
  EXPECT_LT(summary.iterations, 100);
  // Which criterion fires first is left open; running out of iterations and a failed evaluation
  // are ruled out.
  EXPECT_TRUE(summary.status == Solver::kGradientTooSmall || summary.status == Solver::kCostTooSmall ||
              summary.status == Solver::kCostChangeTooSmall ||
              summary.status == Solver::kRelativeStepSizeTooSmall)
      << summary.status;
}

TEST(TinySolver, StatusTable) {
  struct Case {
    const char* name;
    double start[2];
    Solver::Options options;
    int fail_from_call;
    bool wrong_sign;
    Solver::Status status;
    int iterations;
    bool moves;
  };
  // Starts from the default options and lets the case change just what it is about.
  auto with = [](auto set) {
    Solver::Options options;
    set(options);
    return options;
  };
  // The expected iteration count is 0 for an exit before the loop, the current iteration for an
  // exit inside it, and max_num_iterations when the loop runs out. With a maximum of 1 the loop
  // body is never entered, hence "tries no step". The tolerance of 1e9 exceeds any cost change in
  // these cases, so it ends the solve after the first evaluated step, accepted or not; the sign of
  // the Jacobian decides which.
  const Case cases[] = {
      {"evaluation fails at the start", {-1.2, 1}, Solver::Options(), 0, false,
       Solver::kEvaluationFailed, 0, false},
      {"start at the minimum", {1, 1}, Solver::Options(), -1, false, Solver::kGradientTooSmall, 0, false},
      {"cost below threshold", {1.001, 1.002}, with([](auto& o) { o.cost_threshold = 1.0; }), -1, false,
       Solver::kCostTooSmall, 0, false},
      {"one iteration tries no step", {-1.2, 1}, with([](auto& o) { o.max_num_iterations = 1; }), -1,
       false, Solver::kHitMaxIterations, 1, false},
      // From (0.8, 0.5) the first Gauss-Newton step is accepted.
      {"out of iterations", {0.8, 0.5}, with([](auto& o) { o.max_num_iterations = 2; }), -1, false,
       Solver::kHitMaxIterations, 2, true},
      {"accepted step with small cost change", {0.8, 0.5}, with([](auto& o) { o.function_tolerance = 1e9; }),
       -1, false, Solver::kCostChangeTooSmall, 1, true},
      {"rejected step with small cost change", {-1.2, 1}, with([](auto& o) { o.function_tolerance = 1e9; }),
       -1, true, Solver::kCostChangeTooSmall, 1, false},
      {"step too small", {-1.2, 1}, with([](auto& o) { o.parameter_tolerance = 1e3; }), -1, false,
       Solver::kRelativeStepSizeTooSmall, 1, false},
      // Call 1 linearises the start, call 2 evaluates the candidate, call 3
      // re-linearises after the accepted step and fails.
      {"evaluation fails after an accepted step", {0.8, 0.5}, Solver::Options(), 2, false,
       Solver::kEvaluationFailed, 1, true},
      // A candidate that cannot be evaluated is rejected; the solve runs on.
      {"candidate evaluation fails", {-1.2, 1}, with([](auto& o) { o.max_num_iterations = 4; }), 1, false,
       Solver::kHitMaxIterations, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function has to be new for each case because fail_from_call counts from its first call.
    Rosenbrock function;
    function.fail_from_call = c.fail_from_call;
    function.wrong_sign = c.wrong_sign;
    Solver solver;
    double x[2] = {c.start[0], c.start[1]};
    const Solver::Summary summary = solver.Solve(function, x, c.options);
    EXPECT_EQ(summary.status, c.status);
    EXPECT_EQ(summary.iterations, c.iterations);
    EXPECT_EQ(x[0] != c.start[0] || x[1] != c.start[1], c.moves);
    // A separate function with default settings gives the true cost at the final x, unaffected by
    // the failure set for the case.
    Rosenbrock at_end;
    double r[2];
    at_end(x, r, nullptr);
    const double cost_at_x = 0.5 * (r[0] * r[0] + r[1] * r[1]);
    // Update fails before anything is stored in the summary, so the defaults of -1 remain.
    if (c.status == Solver::kEvaluationFailed && c.iterations == 0) {
      EXPECT_EQ(summary.initial_cost, -1);
      EXPECT_EQ(summary.final_cost, -1);
      EXPECT_EQ(summary.gradient_max_norm, -1);
    } else if (c.status == Solver::kEvaluationFailed) {
      // The accepted point is kept; the cost is that before the step.
      EXPECT_EQ(summary.final_cost, summary.initial_cost);
      // Solve writes the candidate into x before linearising there, and a failed Update leaves the
      // old cost in place. So x is already better than the reported cost.
      EXPECT_LT(cost_at_x, summary.initial_cost);
    } else {
      EXPECT_DOUBLE_EQ(summary.final_cost, cost_at_x);
    }
    // Without an accepted step the cost is never recomputed, so exact equality holds.
    if (!c.moves && c.status != Solver::kEvaluationFailed) {
      EXPECT_EQ(summary.final_cost, summary.initial_cost);
    }
  }
}

TEST(TinySolver, RejectedStepsDoubleTheDampingGrowth) {
  // Every step goes uphill; after k rejections the damping is
  // 1/r * 2 * 4 * ... (v doubles each time).
  const double radius = 1e4;
  // The factors applied to u after each rejection are 2, 4 and 8, giving the running products 1,
  // 2, 8 and 64.
  const double expected_u[] = {1 / radius, 2 / radius, 8 / radius, 64 / radius};
  for (int tries = 1; tries <= 4; ++tries) {
    Rosenbrock function;
    function.wrong_sign = true;
    Solver solver;
    double x[2] = {-1.2, 1};
    Solver::Options options;
    // The loop runs while the iteration is below the maximum, so one more than tries gives exactly
    // that many steps.
    options.max_num_iterations = tries + 1;
    const Solver::Summary& summary = solver.Solve(function, x, options);
    EXPECT_EQ(summary.status, Solver::kHitMaxIterations);
    EXPECT_EQ(x[0], -1.2);
    // With no step accepted, normal_matrix is still that of the start. The damped matrix was built
    // before u grew for the last time, so the difference shows the u used by the last try, not the
    // next one.
    for (int i = 0; i < 2; ++i) {
      const double diagonal = solver.normal_matrix(i, i);
      const double added = solver.damped_normal_matrix(i, i) - diagonal;
      // The expected value repeats the solver's clamp on the diagonal. The tolerance scales with
      // the diagonal because the subtraction above loses digits relative to it.
      EXPECT_NEAR(added, expected_u[tries - 1] * std::min(std::max(diagonal, 1e-6), 1e32),
                  1e-12 * diagonal)
          << tries;
    }
  }
}

TEST(TinySolver, AcceptedStepWithUnitGainShrinksTheDampingThreefold) {
  // A heavy start damping (u = 100) makes the steps short.
  for (int tries = 1; tries <= 3; ++tries) {
    // A gain ratio of 1 gives t = 1 and 1 - t^3 = 0, so the lower limit of 1/3 becomes the factor
    // for u.
    Linear function;
    TinySolver<Linear, EuclideanManifold<2>> solver;
    double x[2] = {0, 0};
    TinySolverTypes::Options options;
    // With u = 100 the first step covers 1/101 of the way to the minimum. That leaves enough cost
    // and gradient for the solver to use up its iterations instead of converging.
    options.initial_trust_region_radius = 1e-2;
    options.max_num_iterations = tries + 1;
    const auto& summary = solver.Solve(function, x, options);
    EXPECT_EQ(summary.status, TinySolverTypes::kHitMaxIterations);
    EXPECT_LT(summary.final_cost, summary.initial_cost);
    // The damping used by the last try: 100, 33.3 and 11.1 for one, two and three tries.
    const double u = 100 / std::pow(3.0, tries - 1);
    for (int i = 0; i < 2; ++i) {
      // Each column has norm 1 and scale 1 / (1 + 1) = 0.5, so the diagonal is 0.25. That lies
      // inside the clamp, and the added term is simply u times the diagonal.
      const double diagonal = solver.normal_matrix(i, i);
      EXPECT_NEAR(solver.damped_normal_matrix(i, i) - diagonal, u * diagonal, 1e-9 * u) << tries;
    }
  }
}

TEST(TinySolver, NoResiduals) {
  Empty function;
  TinySolver<Empty, EuclideanManifold<2>> solver;
  double x[2] = {3, 4};
  const auto& summary = solver.Solve(function, x, TinySolverTypes::Options());
  // With no rows the gradient is zero. The cost is below its threshold too, but the gradient is
  // tested first and so decides the status.
  EXPECT_EQ(summary.status, TinySolverTypes::kGradientTooSmall);
  EXPECT_EQ(summary.iterations, 0);
  EXPECT_EQ(summary.initial_cost, 0);
  EXPECT_EQ(summary.final_cost, 0);
}

TEST(TinySolver, ColumnScaleComesFromTheStart) {
  Rosenbrock function;
  Solver solver;
  double x[2] = {-1.2, 1};
  // Later linearisations must leave the scale alone, or steps before and after them would be
  // measured in different units.
  solver.Solve(function, x, Solver::Options());
  // Unscaled Jacobian at (-1.2, 1): columns (-1, 24) and (0, 10).
  EXPECT_DOUBLE_EQ(solver.column_scale(0), 1 / (1 + std::hypot(1.0, 24.0)));
  // The second column is (0, 10) at every point, so only the first scale can reveal a later
  // recomputation: at (1, 1) it would be 1 / (1 + hypot(1, 20)).
  EXPECT_DOUBLE_EQ(solver.column_scale(1), 1 / 11.0);
}

TEST(TinySolver, ChecksNullParametersThenOptions) {
  struct Case {
    void (*set)(Solver::Options&);
    const char* text;
  };
  // Fields that must be positive are tested with 0, the largest value refused; the others accept 0
  // and are tested with a negative value.
  const Case cases[] = {
      {[](Solver::Options& o) { o.max_num_iterations = 0; }, "max_num_iterations > 0"},
      {[](Solver::Options& o) { o.gradient_tolerance = -1; }, "gradient_tolerance >= 0"},
      {[](Solver::Options& o) { o.parameter_tolerance = -1; }, "parameter_tolerance >= 0"},
      {[](Solver::Options& o) { o.function_tolerance = -1; }, "function_tolerance >= 0"},
      {[](Solver::Options& o) { o.cost_threshold = -1; }, "cost_threshold >= 0"},
      {[](Solver::Options& o) { o.initial_trust_region_radius = 0; }, "initial_trust_region_radius > 0"},
      // Two broken fields: the first in declared order is reported.
      {[](Solver::Options& o) {
         o.function_tolerance = -1;
         o.parameter_tolerance = -1;
       },
       "parameter_tolerance >= 0"},
  };
  for (const Case& c : cases) {
    Solver::Options options;
    c.set(options);
    Rosenbrock function;
    Solver solver;
    double x[2] = {0, 0};
    EXPECT_THAT(ThrownMessage([&] { solver.Solve(function, x, options); }),
                HasSubstr(std::string("Check failed: ") + c.text));
    // The options are still invalid here, so this message shows that the pointer is checked before
    // them.
    EXPECT_EQ(ThrownMessage([&] { solver.Solve(function, nullptr, options); }),
              "'x_and_min' Must be non NULL");
    // Both calls must throw before the function is evaluated even once.
    EXPECT_EQ(function.num_calls, 0);
  }
}

// r = (p0 * p1, sin(p2), p0 + p1 * p2), and r[3] is left unwritten.
struct SmallFunctor {
  int NumResiduals() const { return 4; }
  template <typename T>
  bool operator()(const T* p, T* residuals) const {
    using std::sin;
    residuals[0] = p[0] * p[1];
    // The unqualified call picks std::sin for doubles and, by argument-dependent lookup, the
    // overload for dual numbers.
    residuals[1] = sin(p[2]);
    residuals[2] = p[0] + p[1] * p[2];
    return !fail;
  }
  bool fail = false;
};

TEST(AutoDiffResidualFunction, ResidualsAndJacobian) {
  SmallFunctor functor;
  AutoDiffResidualFunction<SmallFunctor, 3> function(functor);
  EXPECT_EQ(function.NumResiduals(), 4);
  const double p[3] = {2, -3, 0.5};
  // The 7 marks the slot the functor never writes, so an overwrite by the adapter can be told from
  // an untouched value.
  double residuals[4] = {0, 0, 0, 7};
  double jacobian[12] = {};
  ASSERT_TRUE(function(p, residuals, jacobian));
  EXPECT_EQ(residuals[0], -6);
  EXPECT_EQ(residuals[1], std::sin(0.5));
  EXPECT_EQ(residuals[2], 0.5);
  EXPECT_EQ(residuals[3], 1e302);  // the unwritten output stands out
  // Column-major 4 x 3: entry (i, k) at i + 4 k.
  const double expected[12] = {-3, 0, 1, 1e302,  //
                               2, 0, 0.5, 1e302,  //
                               0, std::cos(0.5), -3, 1e302};
  // The columns are the derivatives by p0, p1 and p2. For r[2] = p0 + p1 * p2 they are 1, p2 = 0.5
  // and p1 = -3. The inputs make these products exact, so no tolerance is needed.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(jacobian[i], expected[i]) << i;

  double plain[4] = {0, 0, 0, 7};
  // A null Jacobian sends the call straight to the functor on doubles, without the fill value, so
  // the last entry keeps its 7.
  ASSERT_TRUE(function(p, plain, nullptr));
  EXPECT_EQ(plain[0], -6);
  EXPECT_EQ(plain[3], 7);

  // The adapter holds a reference to the functor, so this change is seen by the function built
  // earlier.
  functor.fail = true;
  EXPECT_FALSE(function(p, residuals, jacobian));
}

TEST(QuaternionPlus, EdgeCases) {
  const double q[4] = {0.2, -0.4, 0.1, 2.0};  // not unit
  const double qn = std::sqrt(0.04 + 0.16 + 0.01 + 4.0);
  const double zero_delta[3] = {0, 0, 0};
  double out[4];
  QuaternionPlus(q, zero_delta, out);
  // The increment is the identity rotation, so all that is left is the division by the length of
  // q.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], q[i] / qn, 1e-15);

  const double zero_q[4] = {0, 0, 0, 0};
  const double delta[3] = {0.3, -0.2, 0.5};
  QuaternionPlus(zero_q, delta, out);
  // A product of length zero is passed through; dividing by its norm would yield NaN.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0);

  QuaternionPlus(q, delta, out);
  EXPECT_NEAR(std::hypot(std::hypot(out[0], out[1]), std::hypot(out[2], out[3])), 1, 1e-15);

  // A full turn flips the sign: the quaternion is not canonicalised.
  const double turn[3] = {0, 2 * M_PI, 0};
  // The half angle is pi, so the increment becomes (0, 0, 0, -1) up to rounding. The tolerance is
  // wider because sin(pi) is not exactly zero in floating point.
  QuaternionPlus(q, turn, out);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], -q[i] / qn, 1e-14);

  // A rotation by 90 degrees about z applied to the identity.
  const double identity[4] = {0, 0, 0, 1};
  const double quarter[3] = {0, 0, M_PI / 2};
  QuaternionPlus(identity, quarter, out);
  // The quaternion holds half the angle: sin and cos of 45 degrees are both sqrt(0.5).
  EXPECT_NEAR(out[2], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(out[3], std::sqrt(0.5), 1e-15);
}

TEST(QuaternionPlus, JacobianIsFirstOrderChange) {
  // q must have unit length here: Plus renormalises its result, but the Jacobian leaves that out,
  // so the two agree only for a unit q.
  const Eigen::Vector4d q = Eigen::Vector4d(0.3, -0.5, 0.2, 0.7).normalized();
  Eigen::Matrix<double, 4, 3, Eigen::RowMajor> J;
  QuaternionPlusJacobian(q.data(), J.data());
  EXPECT_EQ(J(0, 0), 0.5 * q(3));
  EXPECT_EQ(J(3, 2), -0.5 * q(2));
  const Eigen::Vector3d delta(1e-6, -2e-6, 1.5e-6);
  Eigen::Vector4d out;
  QuaternionPlus(q.data(), delta.data(), out.data());
  // The remaining error is of second order, about |delta|^2 / 8. With |delta|^2 = 7.25e-12 that is
  // near 1e-12, well under the bound.
  EXPECT_LT((out - q - J * delta).norm(), 1e-11);
  UnitQuaternionManifold manifold;
  Eigen::Vector4d via_manifold;
  manifold.Plus(q.data(), delta.data(), via_manifold.data());
  // The manifold only forwards to the free function, so the results must match bit for bit.
  EXPECT_EQ(via_manifold, out);
}

TEST(UnitSphereManifold, BasisAndPlus) {
  UnitSphereManifold manifold;
  // The points cover the z axis with a length other than 1, a negative direction just inside the
  // 1e-12 switch between the two basis forms, a general direction, and one with z = 0.
  const Eigen::Vector3d points[] = {{0, 0, 2}, {1e-13, -1e-13, -1}, {0.3, -0.4, 1.2}, {1, 2, 0}};
  for (const Eigen::Vector3d& x : points) {
    Eigen::Matrix<double, 3, 2, Eigen::RowMajor> J;
    manifold.PlusJacobian(x.data(), J.data());
    const Eigen::Vector3d n = x.normalized();
    EXPECT_NEAR(J.col(0).norm(), 1, 1e-15);
    EXPECT_NEAR(J.col(1).norm(), 1, 1e-15);
    EXPECT_NEAR(J.col(0).dot(J.col(1)), 0, 1e-15);
    EXPECT_NEAR(J.col(0).dot(n), 0, 1e-15);
    // Pins the sign of the second vector, which the checks for length and right angles would
    // accept either way round.
    EXPECT_NEAR((n.cross(Eigen::Vector3d(J.col(0))) - J.col(1)).norm(), 0, 1e-15);
    Eigen::Vector3d out;
    const double zero[2] = {0, 0};
    manifold.Plus(x.data(), zero, out.data());
    // A zero step still normalises, so the result is n and not x for the points that are not of
    // unit length.
    EXPECT_NEAR((out - n).norm(), 0, 1e-15);
  }
  // Near the z axis the first basis vector is (0, -n.z, n.y) normalised.
  Eigen::Matrix<double, 3, 2, Eigen::RowMajor> J;
  manifold.PlusJacobian(points[0].data(), J.data());
  EXPECT_EQ(Eigen::Vector3d(J.col(0)), Eigen::Vector3d(0, -1, 0));
  // Away from it: (-n.y, n.x, 0) normalised.
  manifold.PlusJacobian(points[3].data(), J.data());
  EXPECT_NEAR((Eigen::Vector3d(J.col(0)) - Eigen::Vector3d(-2, 1, 0) / std::sqrt(5.0)).norm(), 0, 1e-15);
}

TEST(RelativePoseManifold, PlusJacobianMatchesFiniteDifferences) {
  RelativePoseManifold manifold;
  Eigen::Matrix<double, 7, 1> x;
  // Both parts are normalised because the analytic Jacobian matches the renormalising Plus only at
  // unit length.
  x << Eigen::Vector4d(0.1, 0.2, -0.3, 0.9).normalized(), Eigen::Vector3d(0.6, -0.2, 0.77).normalized();
  Eigen::Matrix<double, 7, 5, Eigen::RowMajor> J;
  manifold.PlusJacobian(x.data(), J.data());
  // These blocks are exactly zero, hence the zero tolerance: the direction increment never moves
  // the quaternion, nor the rotation increment the direction.
  EXPECT_TRUE((J.block<4, 2>(0, 3).isZero(0)));
  EXPECT_TRUE((J.block<3, 3>(4, 0).isZero(0)));
  // Central differences have an error of order h^2, about 1e-14, while rounding divided by h adds
  // roughly 1e-9. Both stay below the bound of 1e-7; a much smaller h would let rounding dominate.
  const double h = 1e-7;
  for (int t = 0; t < 5; ++t) {
    Eigen::Matrix<double, 5, 1> delta = Eigen::Matrix<double, 5, 1>::Zero();
    delta(t) = h;
    Eigen::Matrix<double, 7, 1> plus, minus;
    manifold.Plus(x.data(), delta.data(), plus.data());
    // Only entry t is ever nonzero, so each pass isolates one column of the Jacobian.
    delta(t) = -h;
    manifold.Plus(x.data(), delta.data(), minus.data());
    EXPECT_LT(((plus - minus) / (2 * h) - J.col(t)).norm(), 1e-7) << t;
  }
}

}  // namespace
}  // namespace sfmkit
