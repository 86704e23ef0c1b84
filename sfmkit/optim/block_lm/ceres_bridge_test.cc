/*
 * Tests the block solver layer by layer against independent references: hand-computed values on
 * tiny problems, Ceres's own evaluation and solution on generated scenes, and dense Eigen algebra
 * for the normal equations. The scene tests share one path: a scene's problem is flattened into a
 * view, the start state is gathered from the user blocks, and the evaluator stores a Jacobian at
 * that state. The helpers that read Hessian values or a dense Jacobian use this stored Jacobian,
 * so an evaluation in JACOBIAN mode has to come before them. The later tests cover the line search
 * and the trust region radius on their own, and finally a solve in which no step can be computed.
 */
#include "sfmkit/optim/block_lm/ceres_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include <Eigen/Dense>

#include "sfmkit/estimators/adjustment_problem_testing.h"
#include "sfmkit/optim/block_lm/block_supernodal_llt.h"
#include "sfmkit/optim/block_lm/evaluator.h"
#include "sfmkit/optim/block_lm/hessian.h"
#include "sfmkit/optim/block_lm/line_search.h"
#include "sfmkit/optim/block_lm/trust_region_lm.h"
#include "sfmkit/optim/block_lm/problem_view.h"
#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// The cost is half the squared residual: 2 at x = 1 and 0 at the minimum x = 3. Several tests
// below rely on these two numbers.
struct Square {
  template <typename T>
  bool operator()(const T* x, T* residual) const {
    residual[0] = x[0] - T(3);
    return true;
  }
};

// Couples a block of 2 values with a block of 1. Its Jacobian takes 2 * 2 + 2 * 1 = 6 values when
// both blocks are variable, and 4 when the second is constant.
struct Pair {
  template <typename T>
  bool operator()(const T* a, const T* b, T* residual) const {
    residual[0] = a[0] * b[0] - T(2);
    residual[1] = a[1] - b[0];
    return true;
  }
};

// The template numbers are the residual count followed by the block sizes. The cost function owns
// the functor, and the problem owns the cost function by default, so nothing is deleted by hand.
ceres::CostFunction* SquareCost() { return new ceres::AutoDiffCostFunction<Square, 1, 1>(new Square); }
ceres::CostFunction* PairCost() { return new ceres::AutoDiffCostFunction<Pair, 2, 2, 1>(new Pair); }

////////////////////////////////////////////////////////////////////////////////
// Problem view.

TEST(BlockLmProblemView, RejectsInvalidValuesAndInfeasibleBounds) {
  struct Case {
    std::string name;
    std::vector<double> a;
    bool constant;
    double lower, upper;
    // The message is split in two because it begins with the block's address, which is known only
    // at run time; the test puts that head in front.
    std::string expected_start;
    std::string expected_values;
  };
  // Each row fails a different check. 1e302 is reported as a value that was not set. The constant
  // block is refused for its value 5 outside [0, 2], with index 1 named because the 1 at index 0
  // is feasible. The variable block with bounds [1, 1] is refused for the interval itself,
  // although its value lies on it.
  const std::vector<Case> cases = {
      {"uninitialised value", {1, 1e302}, false, -1e300, 1e300, "has at least one invalid value.\nFirst invalid value is at index: 1.\n", "Parameter block values: 1 Uninitialized "},
      {"NaN", {std::nan(""), 0}, false, -1e300, 1e300, "has at least one invalid value.\nFirst invalid value is at index: 0.\n", "Parameter block values: nan 0 "},
      {"constant outside bounds", {1, 5}, true, 0, 2, "has at least one infeasible value.\nFirst infeasible value is at index: 1.\nLower bound: 0, value: 5, upper bound: 2\n", "Parameter block values: 1 5 "},
      {"empty interval", {1, 1}, false, 1, 1, "has at least one infeasible bound.\nFirst infeasible bound is at index: 0.\nLower bound: 1, upper bound: 1\n", "Parameter block values: 1 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The problem keeps the address of this vector's storage, so the vector must not be resized
    // while the problem is in use.
    std::vector<double> a = c.a;
    double b = 1;
    ceres::Problem problem;
    problem.AddResidualBlock(PairCost(), nullptr, a.data(), &b);
    // A lower value of -1e300 marks a row without bounds; the strict comparison skips it, and the
    // block stays unbounded.
    if (c.lower > -1e300) {
      for (int j = 0; j < 2; ++j) {
        problem.SetParameterLowerBound(a.data(), j, c.lower);
        problem.SetParameterUpperBound(a.data(), j, c.upper);
      }
    }
    if (c.constant) problem.SetParameterBlockConstant(a.data());
    BlockLmProblemView view;
    std::string message;
    ASSERT_FALSE(BlockLmProblemView::Build(problem, {}, &view, &message));
    std::ostringstream head;
    head << "ParameterBlock: " << static_cast<const void*>(a.data()) << " with size 2 ";
    // Compares the whole text, including the list of values and its trailing space, so a change in
    // number formatting fails here too.
    EXPECT_EQ(message, head.str() + c.expected_start + c.expected_values);
  }
}

TEST(BlockLmProblemView, LaysOutBlocksSlotsAndTheEliminationSet) {
  // r0: (a, b), r1: (b), r2: (c constant), r3: (a, c); d unused.
  std::vector<double> a = {1, 2};
  double b = 3, c = 4, d = 5;
  ceres::Problem problem;
  problem.AddResidualBlock(PairCost(), nullptr, a.data(), &b);
  problem.AddResidualBlock(SquareCost(), nullptr, &b);
  problem.AddResidualBlock(SquareCost(), nullptr, &c);
  problem.AddResidualBlock(PairCost(), nullptr, a.data(), &c);
  problem.AddParameterBlock(&d, 1);
  problem.SetParameterBlockConstant(&c);
  // Just this one bound is set, so the view should store a single pair of bounds, with the lowest
  // double standing for the missing lower side.
  problem.SetParameterUpperBound(&b, 0, 10);
  double outside = 0;
  BlockLmHints hints;
  // a and b share r0: only a (its slot comes first) stays; c is constant and
  // `outside` is no block of the problem.
  hints.eliminate_first_candidates = {&b, a.data(), &c, &outside};
  BlockLmProblemView view;
  std::string message;
  ASSERT_TRUE(BlockLmProblemView::Build(problem, hints, &view, &message)) << message;
  // Of the four blocks a and b remain: c is constant, and d is used by no residual.
  ASSERT_EQ(view.parameter_blocks.size(), 2u);
  EXPECT_EQ(view.parameter_blocks[0].user_state, a.data());
  EXPECT_EQ(view.parameter_blocks[1].user_state, &b);
  // The two values of a fill offsets 0 and 1, so b starts at 2.
  EXPECT_EQ(view.parameter_blocks[1].state_offset, 2);
  // -1 marks a block without bounds; b has the first entry in the bounds arrays.
  EXPECT_EQ(view.parameter_blocks[0].bounds_offset, -1);
  EXPECT_EQ(view.parameter_blocks[1].bounds_offset, 0);
  EXPECT_EQ(view.lower_bounds, std::vector<double>{-std::numeric_limits<double>::max()});
  EXPECT_EQ(view.upper_bounds, std::vector<double>{10});
  EXPECT_EQ(view.residual_blocks.size(), 3u);
  // r2 depends on a constant block alone, so it moves to the constant list under its position in
  // the problem.
  EXPECT_EQ(view.constant_residual_positions, std::vector<int32_t>{2});
  // With r2 moved out, index 2 is r3. Before it lie the 2 * 3 values of r0 and the single value of
  // r1, which gives offset 7.
  EXPECT_EQ(view.residual_blocks[2].jacobian_offset, 2 * 3 + 1);
  // r0 has two residuals and r1 has one, so r3 begins at 3.
  EXPECT_EQ(view.residual_blocks[2].residual_offset, 3);
  // The slot of constant c is kept, because the cost function still needs its value, but -1 says
  // that it has no variable block. The pointer to the value is in constant_parameters.
  EXPECT_EQ(view.slots[view.residual_blocks[2].slot_begin + 1].block, -1);
  EXPECT_EQ(view.constant_parameters, std::vector<const double*>{&c});
  // r0 gives 6 values, r1 gives 1, and r3 gives the 4 values for a; no derivatives are stored for
  // the constant c.
  EXPECT_EQ(view.jacobian_size, 6 + 1 + 4);
  EXPECT_EQ(view.eliminate_first, std::vector<int32_t>{0});
  // Two residuals each from r0 and r3 and one from r1. The residual of r2 is not counted.
  EXPECT_EQ(view.num_residuals_reduced, 5);
  EXPECT_EQ(view.max_num_slots, 2);
}

////////////////////////////////////////////////////////////////////////////////
// Driver.

TEST(BlockLmCheckSupport, FirstRefusalWins) {
  struct Case {
    std::string name;
    // Applied to supported base options, so each row shows just the setting it refuses.
    std::function<void(ceres::Solver::Options*)> change;
    bool callback;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"supported", [](ceres::Solver::Options*) {}, false, ""},
      {"invalid", [](ceres::Solver::Options* o) { o->max_num_iterations = -1; }, false,
       "invalid Solver::Options: Invalid configuration. Solver::Options::max_num_iterations = -1. "
       "Violated constraint: Solver::Options::max_num_iterations >= 0"},
      {"line search first",
       [](ceres::Solver::Options* o) {
         // Two unsupported settings at once. The expected text is that of the minimizer type,
         // which is checked before nonmonotonic steps.
         o->minimizer_type = ceres::LINE_SEARCH;
         o->use_nonmonotonic_steps = true;
       },
       false, "minimizer_type is not TRUST_REGION"},
      {"dogleg", [](ceres::Solver::Options* o) { o->trust_region_strategy_type = ceres::DOGLEG; },
       false, "trust_region_strategy_type is not LEVENBERG_MARQUARDT"},
      {"cgnr", [](ceres::Solver::Options* o) { o->linear_solver_type = ceres::CGNR; }, false,
       "iterative linear solvers are not supported"},
      {"nonmonotonic", [](ceres::Solver::Options* o) { o->use_nonmonotonic_steps = true; }, false,
       "use_nonmonotonic_steps is not supported"},
      {"inner", [](ceres::Solver::Options* o) { o->use_inner_iterations = true; }, false,
       "use_inner_iterations is not supported"},
      {"update state", [](ceres::Solver::Options* o) { o->update_state_every_iteration = true; },
       false, "update_state_every_iteration is not supported"},
      {"check gradients", [](ceres::Solver::Options* o) { o->check_gradients = true; }, false,
       "check_gradients is not supported"},
      {"callback", [](ceres::Solver::Options*) {}, true,
       "Problem::Options::evaluation_callback is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ceres::Solver::Options options;
    // Set explicitly so that the supported row does not depend on the default sparse library of
    // the Ceres build. This comes before the row's change, which may replace the linear solver.
    options.linear_solver_type = ceres::SPARSE_SCHUR;
    options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    c.change(&options);
    EXPECT_EQ(BlockLmCheckSupport(options, c.callback), c.reason);
  }
}

TEST(BlockLmSolve, DeclinedProblemsStayUntouched) {
  double x = 1;
  ceres::Problem problem;
  problem.AddResidualBlock(SquareCost(), nullptr, &x);
  ceres::Solver::Options options;
  options.use_nonmonotonic_steps = true;
  ceres::Solver::Summary summary;
  std::string reason;
  EXPECT_FALSE(BlockLmSolve(options, false, {}, &problem, &summary, &reason));
  EXPECT_EQ(reason, "use_nonmonotonic_steps is not supported");
  EXPECT_EQ(x, 1);
  // This is the message of a default-constructed Ceres summary, so finding it shows that the
  // decline did not write to the summary.
  EXPECT_EQ(summary.message, "ceres::Solve was not called.");
}

TEST(BlockLmSolve, AllConstantAndViewFailures) {
  {
    double x = 1;
    ceres::Problem problem;
    problem.AddResidualBlock(SquareCost(), nullptr, &x);
    problem.SetParameterBlockConstant(&x);
    ceres::Solver::Summary summary;
    std::string reason;
    // The default options are enough here: the solve leaves before the minimizer is created, since
    // no variable block remains.
    ASSERT_TRUE(BlockLmSolve({}, false, {}, &problem, &summary, &reason));
    EXPECT_EQ(summary.message,
              "Function tolerance reached. No non-constant parameter blocks found. [block_lm]");
    EXPECT_EQ(summary.termination_type, ceres::CONVERGENCE);
    // The residual is 1 - 3 = -2, and half its square is 2. It belongs to the constant cost, which
    // becomes both the initial and the final cost.
    EXPECT_EQ(summary.initial_cost, 2);
    EXPECT_EQ(summary.final_cost, 2);
    EXPECT_EQ(x, 1);
  }
  {
    // An infinite value stops the view from being built. The solver still returns true, because
    // the problem counts as taken, and the failure shows in the summary.
    double x = std::numeric_limits<double>::infinity();
    ceres::Problem problem;
    problem.AddResidualBlock(SquareCost(), nullptr, &x);
    ceres::Solver::Summary summary;
    std::string reason;
    ASSERT_TRUE(BlockLmSolve({}, false, {}, &problem, &summary, &reason));
    EXPECT_EQ(summary.termination_type, ceres::FAILURE);
    EXPECT_NE(summary.message.find("has at least one invalid value."), std::string::npos);
    // The suffix has 11 characters. Since find() returns the first occurrence, this also shows
    // that the suffix was appended just once.
    EXPECT_EQ(summary.message.find(" [block_lm]"), summary.message.size() - 11);
  }
}

TEST(BlockLmMemoryReport, WholeMebibytes) {
  BlockLmMemoryReport report;
  EXPECT_EQ(report.ToText(),
            "total 0 MiB (problem view 0 MiB, Hessian structure 0 MiB, factor structure 0 MiB, "
            "Jacobian 0 MiB, gradient scratch 0 MiB, Hessian values 0 MiB, factor 0 MiB)");
  report.problem_view = 3 * 1048576;
  // 1.5 MiB prints as 1, while the total is summed in bytes first: 4.5 MiB prints as 4.
  report.hessian_structure = 3 * 1048576 / 2;
  EXPECT_EQ(report.ToText(),
            "total 4 MiB (problem view 3 MiB, Hessian structure 1 MiB, factor structure 0 MiB, "
            "Jacobian 0 MiB, gradient scratch 0 MiB, Hessian values 0 MiB, factor 0 MiB)");
}

////////////////////////////////////////////////////////////////////////////////
// Minimiser terminations on a small problem.

TEST(BlockLmSolve, MinimiserTerminations) {
  struct Case {
    std::string name;
    std::function<void(ceres::Solver::Options*)> change;
    double start;
    ceres::TerminationType type;
    std::string message_start;
  };
  // Returns one fixed answer at each call, so a solve can be stopped by its callback without
  // depending on the iteration's numbers.
  struct Abort : ceres::IterationCallback {
    ceres::CallbackReturnType result;
    explicit Abort(ceres::CallbackReturnType r) : result(r) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override { return result; }
  };
  // Static because the options store a raw pointer to the callback, and because a lambda without
  // captures can name a static object.
  static Abort abort_callback(ceres::SOLVER_ABORT);
  static Abort terminate_callback(ceres::SOLVER_TERMINATE_SUCCESSFULLY);
  // From start 3 the gradient is already 0, so the solve converges without a step. The last row
  // leaves the message open, as an empty prefix matches any text; its result is checked through x
  // instead.
  const std::vector<Case> cases = {
      {"gradient at start", [](ceres::Solver::Options*) {}, 3, ceres::CONVERGENCE,
       "Gradient tolerance reached. Gradient max norm: 0.000000e+00 <= 1.000000e-10"},
      {"no iterations", [](ceres::Solver::Options* o) { o->max_num_iterations = 0; }, 1,
       ceres::NO_CONVERGENCE, "Maximum number of iterations reached. Number of iterations: 0."},
      {"abort", [](ceres::Solver::Options* o) { o->callbacks = {&abort_callback}; }, 1,
       ceres::USER_FAILURE, "User callback returned SOLVER_ABORT."},
      {"terminate", [](ceres::Solver::Options* o) { o->callbacks = {&terminate_callback}; }, 1,
       ceres::USER_SUCCESS, "User callback returned SOLVER_TERMINATE_SUCCESSFULLY."},
      {"converges", [](ceres::Solver::Options*) {}, 1, ceres::CONVERGENCE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double x = c.start;
    ceres::Problem problem;
    problem.AddResidualBlock(SquareCost(), nullptr, &x);
    ceres::Solver::Options options;
    c.change(&options);
    ceres::Solver::Summary summary;
    std::string reason;
    ASSERT_TRUE(BlockLmSolve(options, false, {}, &problem, &summary, &reason));
    EXPECT_EQ(summary.termination_type, c.type) << summary.message;
    // rfind() with position 0 tests for a prefix, which leaves room for the suffix that the solver
    // appends.
    EXPECT_EQ(summary.message.rfind(c.message_start, 0), 0u) << summary.message;
    // An aborted solve is not usable, so the start value must still be in place.
    if (c.type == ceres::USER_FAILURE) {
      EXPECT_EQ(x, c.start);
    }
    if (c.name == "converges") {
      EXPECT_NEAR(x, 3, 1e-6);
    }
  }
}

////////////////////////////////////////////////////////////////////////////////
// Against Ceres on adjustment scenes.

using Scene = test::AdjustmentProblem;

// The comparisons below build one scene per solve and rely on equal arguments giving equal start
// values.
std::unique_ptr<Scene> MakeScene(int num_images, bool bounds) {
  return test::MakeAdjustmentProblem(num_images, 30, bounds);
}

const BlockLmHints& HintsOf(const Scene& scene) { return scene.Hints(); }

// The view of a scene's problem.
void BuildView(const Scene& scene, BlockLmProblemView* view) {
  // A gtest ASSERT returns from the function it stands in, which must return void, hence the
  // output parameter. The caller has to check for a fatal failure itself, or it would go on with a
  // view that was not built.
  std::string message;
  ASSERT_TRUE(BlockLmProblemView::Build(*scene.adjuster->Problem(), HintsOf(scene), view, &message))
      << message;
}

// Every variable block's user values at its place in the state.
std::vector<double> StartState(const BlockLmProblemView& view) {
  // Holds the values as the user stores them, not tangent coordinates: a quaternion takes 4 places
  // here but 3 in a gradient.
  std::vector<double> state(view.state_size);
  for (const ViewParameterBlock& b : view.parameter_blocks) {
    std::copy(b.user_state, b.user_state + b.size, state.begin() + b.state_offset);
  }
  return state;
}

// The values of every stored pair, from the evaluator's stored Jacobian.
std::vector<double> HessianValues(const BlockHessian& hessian, const BlockLmEvaluator& evaluator,
                                  double fill) {
  // The fill shows through wherever assembly writes nothing.
  std::vector<double> values(hessian.num_values(), fill);
  // pair_chunks() holds boundaries, so n + 1 entries make n chunks. Adding 1 on the left instead
  // of subtracting on the right keeps an empty list from wrapping around in unsigned arithmetic.
  for (size_t c = 0; c + 1 < evaluator.pair_chunks().size(); ++c) {
    evaluator.AssembleHessianValues(values.data(), static_cast<int64_t>(c));
  }
  return values;
}

// Every parameter block's values, in the order of the residual blocks.
std::vector<double> AllParameters(ceres::Problem& problem) {
  // A block is repeated for each residual block that uses it. That does no harm in an equality
  // test, and the order follows the residual blocks rather than addresses, so two separately built
  // scenes can be compared.
  std::vector<ceres::ResidualBlockId> residuals;
  problem.GetResidualBlocks(&residuals);
  std::vector<double> values;
  std::vector<double*> blocks;
  for (const ceres::ResidualBlockId r : residuals) {
    problem.GetParameterBlocksForResidualBlock(r, &blocks);
    for (double* b : blocks) values.insert(values.end(), b, b + problem.ParameterBlockSize(b));
  }
  return values;
}

TEST(BlockLmSolve, MatchesCeresOnAdjustmentScenes) {
  for (const bool bounds : {false, true}) {
    SCOPED_TRACE(bounds);
    auto ceres_scene = MakeScene(60, bounds);
    ceres::Problem& ceres_problem = *ceres_scene->adjuster->Problem();
    // Both solvers get the options that the adjuster would choose for this scene; the thread count
    // is the one setting changed between the runs.
    ceres::Solver::Options options =
        ceres_scene->options.CreateSolverOptions(ceres_scene->config, ceres_problem);
    // Makes sure that the reference is a direct solve. An iterative type would be declined by the
    // block solver further down.
    ASSERT_EQ(options.linear_solver_type, ceres::SPARSE_SCHUR);
    // The bounded scene stalls against its bound with a collapsing radius;
    // both solvers stop at the iteration limit there.
    if (bounds) options.max_num_iterations = 40;
    ceres::Solver::Summary expected;
    ceres::Solve(options, &ceres_problem, &expected);

    // Declared outside the thread loop so that the result with one thread is still there when the
    // run with eight threads is compared with it.
    std::vector<double> first_parameters;
    double first_cost = 0;
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      // A solve writes its result into the scene, so each run needs a fresh one to start from the
      // same values.
      auto scene = MakeScene(60, bounds);
      ceres::Problem& problem = *scene->adjuster->Problem();
      options.num_threads = threads;
      ceres::Solver::Summary summary;
      std::string reason;
      ASSERT_TRUE(BlockLmSolve(options, false, HintsOf(*scene), &problem, &summary, &reason))
          << reason;
      EXPECT_EQ(summary.termination_type, expected.termination_type)
          << summary.message << " vs " << expected.message;
      EXPECT_NEAR(summary.final_cost, expected.final_cost, 1e-8 * expected.final_cost);
      EXPECT_NEAR(summary.initial_cost, expected.initial_cost, 1e-9 * expected.initial_cost);
      EXPECT_EQ(summary.num_residuals_reduced, expected.num_residuals_reduced);
      EXPECT_EQ(summary.num_effective_parameters_reduced,
                expected.num_effective_parameters_reduced);
      // Evaluates the problem at the values written back. Agreement with final_cost shows that the
      // reported cost belongs to that state and includes the constant residuals.
      double cost = 0;
      problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr, nullptr, nullptr);
      EXPECT_NEAR(cost, summary.final_cost, 1e-12 * cost);
      // The bounded scene limits this one parameter to 0.001 on either side of zero, and the
      // written value must lie inside with no tolerance.
      if (bounds) {
        const double k = scene->model.Camera(1).params[3];
        EXPECT_GE(k, -0.001);
        EXPECT_LE(k, 0.001);
      }
      if (threads == 1) {
        first_parameters = AllParameters(problem);
        first_cost = summary.final_cost;
      } else {
        // Exact equality is intended: the thread count must not change a single bit of the result.
        // A change that lets the order of floating-point sums depend on scheduling would fail
        // here.
        EXPECT_EQ(summary.final_cost, first_cost);
        EXPECT_EQ(AllParameters(problem), first_parameters);
      }
    }
  }
}

TEST(SolveBundleAdjustment, BlockSolverBringsTheSceneBack) {
  AdjustmentSceneOptions scene_options;
  scene_options.num_single_frames = 96;
  scene_options.num_rig_frames = 2;
  scene_options.num_points = 40;
  // Without noise the true model fits its observations exactly, so the solution can be compared
  // with the truth itself and not just by cost.
  scene_options.pixel_noise = 0;
  const Reconstruction truth = MakeAdjustmentScene(scene_options);
  Reconstruction model = truth;
  AdjustmentPerturbation perturbation;
  // These parts of the perturbation are switched off to match the refinements disabled below. A
  // camera moved away from the truth and then held there would keep the points from returning to
  // it.
  perturbation.rotation = 0;
  perturbation.translation = 0;
  perturbation.focal_relative = 0;
  perturbation.distortion = 0;
  PerturbAdjustmentScene(perturbation, &model);
  BundleAdjustmentOptions options;
  options.print_summary = false;
  options.use_block_solver = true;
  options.refine_focal_length = false;
  options.refine_extra_params = false;
  options.refine_rig_from_world = false;
  options.refine_sensor_from_rig = false;
  BundleAdjustmentConfig config;
  for (const image_t image_id : model.RegImageIds()) config.AddImage(image_id);
  auto adjuster = CreateDefaultBundleAdjuster(options, config, model);
  const ceres::Solver::Summary summary = adjuster->Solve();
  // Guards the subtraction below, which would wrap around for a message shorter than the suffix.
  // The suffix is the evidence that the block solver did the work and not the general one.
  ASSERT_GE(summary.message.size(), 11u);
  EXPECT_EQ(summary.message.substr(summary.message.size() - 11), " [block_lm]");
  EXPECT_TRUE(summary.IsSolutionUsable());
  for (const auto& [point3D_id, point] : truth.Points3D()) {
    EXPECT_LT((model.Point3D(point3D_id).xyz - point.xyz).norm(), 1e-6);
  }
}

}  // namespace
}  // namespace sfmkit

namespace sfmkit {
namespace {

TEST(BlockLmEvaluator, MatchesCeresEvaluate) {
  for (const bool bounds : {false, true}) {
    auto scene = MakeScene(60, bounds);
    ceres::Problem& problem = *scene->adjuster->Problem();
    BlockLmProblemView view;
    std::string message;
    ASSERT_TRUE(BlockLmProblemView::Build(problem, HintsOf(*scene), &view, &message));
    // Costs and gradients are evaluated here without a Hessian pattern or a thread pool, so both
    // pointers are null.
    BlockLmEvaluator evaluator(view, nullptr, nullptr);
    std::vector<double> state(view.state_size);
    ceres::Problem::EvaluateOptions eval;
    for (const ViewParameterBlock& b : view.parameter_blocks) {
      std::copy(b.user_state, b.user_state + b.size, state.begin() + b.state_offset);
      // Hands Ceres the blocks in the view's order, so that entry i of both gradients means the
      // same coordinate.
      eval.parameter_blocks.push_back(b.user_state);
    }
    // The evaluator's cost covers the variable residual blocks, while Ceres's covers all of them,
    // so this part is added before the comparison.
    double constant_cost = 0;
    ASSERT_TRUE(evaluator.ComputeConstantCost(&constant_cost, &message));
    double cost = 0;
    // Sized by tangent dimensions, as Ceres also returns its gradient in the tangent space of the
    // manifolds.
    std::vector<double> gradient(view.tangent_state_size);
    ASSERT_TRUE(evaluator.Evaluate(state.data(), BlockLmEvaluator::Mode::JACOBIAN, &cost,
                                   gradient.data()));
    double expected_cost = 0;
    std::vector<double> expected_gradient;
    ceres::CRSMatrix jacobian;
    problem.Evaluate(eval, &expected_cost, nullptr, &expected_gradient, &jacobian);
    EXPECT_NEAR(cost + constant_cost, expected_cost, 1e-12 * expected_cost);
    ASSERT_EQ(gradient.size(), expected_gradient.size());
    double worst = 0;
    for (size_t i = 0; i < gradient.size(); ++i) {
      // The 1 in the divisor makes the error absolute for entries near zero and relative for large
      // ones: an expected 1000 allows a difference of about 1e-6, an expected 0 allows 1e-9.
      worst = std::max(worst, std::abs(gradient[i] - expected_gradient[i]) /
                                  (1 + std::abs(expected_gradient[i])));
    }
    EXPECT_LT(worst, 1e-9);
  }
}

}  // namespace
}  // namespace sfmkit

namespace sfmkit {
namespace {

// The dense Jacobian of the view's stored Jacobian.
Eigen::MatrixXd DenseJacobian(const BlockLmProblemView& view, const std::vector<double>& j) {
  // Constant parameters get no columns. Pairs of blocks that share no residual stay zero in the
  // product of this matrix with its transpose, which makes it a plain reference for the sparse
  // code.
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(view.residual_size, view.tangent_state_size);
  for (const ViewResidualBlock& rb : view.residual_blocks) {
    for (int s = rb.slot_begin; s < rb.slot_begin + rb.num_slots; ++s) {
      const int b = view.slots[s].block;
      // A constant parameter has no columns and no stored derivatives.
      if (b < 0) continue;
      const ViewParameterBlock& pb = view.parameter_blocks[b];
      for (int r = 0; r < rb.num_residuals; ++r) {
        for (int c = 0; c < pb.tangent_size; ++c) {
          // Slots follow one another inside a residual block, each row-major with one column per
          // tangent coordinate. With 2 residuals and tangent sizes 2 and 1, the second slot starts
          // at 2 * 2 = 4 and its entry for the second residual is at 4 + 1 * 1 = 5. Plain
          // assignment is enough because Ceres does not accept the same parameter block twice in
          // one residual block.
          dense(rb.residual_offset + r, pb.tangent_offset + c) =
              j[rb.jacobian_offset + static_cast<int64_t>(view.slots[s].offset) * rb.num_residuals +
                r * pb.tangent_size + c];
        }
      }
    }
  }
  return dense;
}

TEST(BlockHessian, PatternAndValuesAreThoseOfJtJ) {
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external);
    auto scene = MakeScene(12, false);
    BlockLmProblemView view;
    ASSERT_NO_FATAL_FAILURE(BuildView(*scene, &view));
    BlockHessian hessian;
    BlockHessian::Build(view, external, &hessian);
    ASSERT_TRUE(hessian.IsValidPattern());
    const int n = static_cast<int>(view.parameter_blocks.size());
    // Brute force: blocks that share a residual block.
    std::vector<std::vector<uint8_t>> shared(n, std::vector<uint8_t>(n, 0));
    // Pairs are marked in both directions and with themselves, so the diagonal is expected for
    // each block that a residual uses.
    for (const ViewResidualBlock& rb : view.residual_blocks) {
      for (int a = rb.slot_begin; a < rb.slot_begin + rb.num_slots; ++a) {
        for (int b = rb.slot_begin; b < rb.slot_begin + rb.num_slots; ++b) {
          if (view.slots[a].block >= 0 && view.slots[b].block >= 0) {
            shared[view.slots[a].block][view.slots[b].block] = 1;
          }
        }
      }
    }
    BlockLmEvaluator evaluator(view, &hessian, nullptr);
    double cost = 0;
    // No gradient is requested; the call is made for the Jacobian it stores, which both the sparse
    // and the dense product below read.
    ASSERT_TRUE(evaluator.Evaluate(StartState(view).data(), BlockLmEvaluator::Mode::JACOBIAN,
                                   &cost, nullptr));
    // Filled with -1, so a stored pair that assembly leaves out or adds to without setting it
    // first does not match the dense product.
    const std::vector<double> values = HessianValues(hessian, evaluator, -1.0);
    const Eigen::MatrixXd j = DenseJacobian(view, evaluator.jacobian());
    const Eigen::MatrixXd jtj = j.transpose() * j;
    int num_external = 0;
    for (int k = 0; k < n; ++k) {
      num_external += hessian.IsExternal(k);
      std::vector<int32_t> expected_row;
      // Rows hold the upper triangle, starting at the diagonal, with columns in ascending order.
      for (int p = k; p < n; ++p) {
        if (shared[k][p]) expected_row.push_back(p);
      }
      ASSERT_EQ(std::vector<int32_t>(hessian.cols.begin() + hessian.row_start[k],
                                     hessian.cols.begin() + hessian.row_start[k + 1]),
                expected_row);
      for (int64_t e = hessian.row_start[k]; e < hessian.row_start[k + 1]; ++e) {
        const int p = hessian.cols[e];
        const int64_t num_contributions =
            hessian.contribution_start[e + 1] - hessian.contribution_start[e];
        // A pair with an external block has an empty value range, since its numbers go straight
        // into the factor. Contributions are listed on the diagonal entry alone; an off-diagonal
        // pair keeps its place in the pattern without them.
        if (hessian.IsExternal(k) || hessian.IsExternal(p)) {
          EXPECT_EQ(hessian.value_offsets[e + 1], hessian.value_offsets[e]);
          EXPECT_EQ(num_contributions > 0, k == p);
          continue;
        }
        const int rows = hessian.block_sizes[k];
        const int cols = hessian.block_sizes[p];
        // Stored blocks are row-major, unlike Eigen's default, so the map has to say so; otherwise
        // a non-symmetric block would be read transposed.
        const Eigen::MatrixXd block =
            Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                values.data() + hessian.value_offsets[e], rows, cols);
        const Eigen::MatrixXd expected = jtj.block(view.parameter_blocks[k].tangent_offset,
                                                   view.parameter_blocks[p].tangent_offset, rows, cols);
        EXPECT_LT((block - expected).norm(), 1e-9 * (1 + expected.norm()));
      }
    }
    // The number of external blocks equals the elimination set when the pattern was built with
    // external blocks, and is 0 otherwise.
    EXPECT_EQ(num_external, external ? static_cast<int>(view.eliminate_first.size()) : 0);
  }
}

// Two residuals coupling a point (3) and a camera (2).
struct PointCamera {
  template <typename T>
  bool operator()(const T* point, const T* camera, T* residual) const {
    // Both residuals are products of their inputs, so the derivatives depend on the current values
    // and a Jacobian taken at another state would be noticed.
    residual[0] = point[0] * camera[0] + point[2] - T(1);
    residual[1] = point[1] * camera[1] - point[0] * point[2];
    return true;
  }
};

TEST(BlockLmEvaluator, AssemblesTheColumnOfAnExternalBlock) {
  double point[3] = {0.5, -1, 2};
  double camera[2] = {1.5, 0.25};
  double fixed_camera[2] = {-0.5, 3};
  ceres::Problem problem;
  auto cost = [] {
    return new ceres::AutoDiffCostFunction<PointCamera, 2, 3, 2>(new PointCamera);
  };
  problem.AddResidualBlock(cost(), nullptr, point, camera);
  // All its other blocks constant: only the diagonal part.
  problem.AddResidualBlock(cost(), nullptr, point, fixed_camera);
  problem.SetParameterBlockConstant(fixed_camera);
  BlockLmHints hints;
  hints.eliminate_first_candidates = {point};
  BlockLmProblemView view;
  std::string message;
  ASSERT_TRUE(BlockLmProblemView::Build(problem, hints, &view, &message)) << message;
  ASSERT_EQ(view.eliminate_first.size(), 1u);
  // Two variable blocks are left, numbered 0 and 1 in an order the test does not assume, so the
  // other index is 1 - p.
  const int p = view.eliminate_first[0];
  const int c = 1 - p;
  BlockHessian hessian;
  BlockHessian::Build(view, true, &hessian);
  BlockLmEvaluator evaluator(view, &hessian, nullptr);
  double value = 0;
  ASSERT_TRUE(evaluator.Evaluate(StartState(view).data(), BlockLmEvaluator::Mode::JACOBIAN, &value,
                                 nullptr));
  // The panel is column-major with the point's 3 rows first and the camera's 2 rows below, 5 in
  // all, and one column per point coordinate.
  const int64_t ld = 5;
  std::vector<double> panel(ld * 3, 0.0);
  // Gives the first panel row of each block: the point starts at row 0 and the camera at row 3.
  std::vector<int64_t> rows(2);
  rows[p] = 0;
  rows[c] = 3;
  // The assembly reads the Jacobian stored by the evaluation above. The first entry is 1.5 * 1.5 +
  // 2 * 2 from the variable camera plus 0.5 * 0.5 + 2 * 2 from the fixed one, 10.5 in all.
  evaluator.AssembleExternalColumn(p, panel.data(), ld, rows.data());
  const Eigen::MatrixXd j = DenseJacobian(view, evaluator.jacobian());
  const Eigen::MatrixXd jtj = j.transpose() * j;
  const int64_t po = view.parameter_blocks[p].tangent_offset;
  const int64_t co = view.parameter_blocks[c].tangent_offset;
  for (int f = 0; f < 3; ++f) {
    for (int r = 0; r < 3; ++r) {
      // The diagonal part is filled in its lower triangle only; above the diagonal the zeros from
      // the initialisation must remain.
      EXPECT_NEAR(panel[r + f * ld], r >= f ? jtj(po + r, po + f) : 0.0, 1e-12);
    }
    // Camera rows against point columns. Row 3, column 0 is 0.5 * 1.5 = 0.75; the fixed camera
    // adds nothing here because it has no columns of its own.
    for (int l = 0; l < 2; ++l) EXPECT_NEAR(panel[3 + l + f * ld], jtj(co + l, po + f), 1e-12);
  }
}

TEST(BlockSupernodalLLT, SolvesTheDampedNormalEquations) {
  for (const bool external : {false, true}) {
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(external);
      SCOPED_TRACE(threads);
      auto scene = MakeScene(12, false);
      BlockLmProblemView view;
      ASSERT_NO_FATAL_FAILURE(BuildView(*scene, &view));
      std::string message;
      ThreadPool pool(threads);
      // A null pool selects the run without worker threads, as the solver itself does for one
      // thread.
      BlockLmThreads context{threads > 1 ? &pool : nullptr};
      BlockHessian hessian;
      BlockHessian::Build(view, external, &hessian);
      BlockSupernodalLLT llt;
      BlockSupernodalLLT::Options options;
      // External blocks go with the fill-reducing order and ordinary blocks with the natural one,
      // the same two pairings that BlockLmSolveImpl uses.
      options.natural_ordering = !external;
      options.eliminate_first = view.eliminate_first;
      ASSERT_EQ(llt.Analyze(hessian, options, &message), 0) << message;
      BlockLmEvaluator evaluator(view, &hessian, &context);
      double cost = 0;
      std::vector<double> gradient(view.tangent_state_size);
      ASSERT_TRUE(evaluator.Evaluate(StartState(view).data(), BlockLmEvaluator::Mode::JACOBIAN,
                                     &cost, gradient.data()));
      const std::vector<double> values = HessianValues(hessian, evaluator, 0.0);
      // Passes each external column on to the evaluator. The lambda captures by reference, so the
      // evaluator and its stored Jacobian must stay unchanged until the factorisation is done.
      const BlockSupernodalLLT::Assembler assembler =
          [&](int32_t block, double* panel, int64_t ld, const int64_t* rows) {
            evaluator.AssembleExternalColumn(block, panel, ld, rows);
          };
      const Eigen::MatrixXd j = DenseJacobian(view, evaluator.jacobian());
      // The damping is a thousandth of the diagonal of J^T J, with a floor of 1e-6 so that a
      // column of zeros still gives a positive pivot. A squared column norm of 100 gets 0.1.
      Eigen::VectorXd damping = j.colwise().squaredNorm().transpose() * 1e-3;
      damping = damping.cwiseMax(1e-6);
      ASSERT_EQ(llt.Factorize(values.data(), damping.data(), &assembler, &context, &message), 0)
          << message;
      // The system is solved for the gradient itself, without the minus sign of a descent step;
      // the dense reference uses the same right-hand side.
      Eigen::VectorXd rhs = Eigen::Map<Eigen::VectorXd>(gradient.data(), gradient.size());
      Eigen::VectorXd step(rhs.size());
      llt.Solve(rhs.data(), step.data());
      Eigen::MatrixXd h = j.transpose() * j;
      h.diagonal() += damping;
      const Eigen::VectorXd expected = h.llt().solve(rhs);
      // The residual of the linear system can be held to a tight limit. The distance between the
      // two solutions gets a looser one, because the condition of the matrix magnifies rounding
      // errors there.
      EXPECT_LT((h * step - rhs).norm() / rhs.norm(), 1e-10);
      EXPECT_LT((step - expected).norm() / expected.norm(), 1e-6);
    }
  }
}

TEST(BlockLmMemoryReport, FilledStageByStage) {
  for (const bool bounds : {false, true}) {
    SCOPED_TRACE(bounds);
    auto scene = MakeScene(12, bounds);
    BlockLmProblemView view;
    // A separate view of the same problem, built before the solve, supplies the sizes that the
    // report is checked against.
    ASSERT_NO_FATAL_FAILURE(BuildView(*scene, &view));
    ceres::Problem& problem = *scene->adjuster->Problem();
    ceres::Solver::Options options;
    options.max_num_iterations = 1;
    ceres::Solver::Summary summary;
    std::string reason;
    BlockLmMemoryReport report;
    ASSERT_TRUE(
        BlockLmSolveImpl(options, false, HintsOf(*scene), &problem, &summary, &reason, &report));
    EXPECT_GT(report.problem_view, 0u);
    EXPECT_GT(report.hessian_structure, 0u);
    EXPECT_GT(report.factor_structure, 0u);
    EXPECT_GT(report.factor, 0u);
    EXPECT_GT(report.hessian_values, 0u);
    // Strictly more than the Jacobian values alone, because the evaluator's storage holds other
    // data beside them.
    EXPECT_GT(report.jacobian, 8 * static_cast<uint64_t>(view.jacobian_size));
    // The scratch is needed for bounded problems; without bounds the field keeps its initial 0.
    EXPECT_EQ(report.gradient_scratch, bounds ? 8 * view.scratch_size : 0u);
  }
}

}  // namespace
}  // namespace sfmkit

namespace sfmkit {
namespace {

TEST(LineSearch, PolynomialRoots) {
  struct Case {
    std::vector<double> coefficients;
    std::vector<double> roots;
  };
  // Coefficients start with the highest power, so {2, -4} is 2x - 4 with root 2, and {1, -6, 11,
  // -6} is (x - 1)(x - 2)(x - 3). A complex pair counts as two roots, so x^2 + 1 gives two zeros.
  const std::vector<Case> cases = {
      {{0, 0, 5}, {}},                  // a constant after dropping zeros
      {{2, -4}, {2}},                   // linear
      {{1, -3, 2}, {1, 2}},             // b < 0
      {{1, 3, 2}, {-2, -1}},            // b >= 0
      {{1, 0, 1}, {0, 0}},              // complex pair: real parts
      {{1, -6, 11, -6}, {1, 2, 3}},     // cubic through the companion matrix
      {{0, 1, -6, 11, -6}, {1, 2, 3}},  // leading zero dropped
  };
  for (const Case& c : cases) {
    std::vector<double> roots;
    ASSERT_TRUE(PolynomialRealRoots(c.coefficients, &roots));
    // The roots are compared in ascending order because the solver promises none.
    std::sort(roots.begin(), roots.end());
    ASSERT_EQ(roots.size(), c.roots.size());
    for (size_t i = 0; i < roots.size(); ++i) EXPECT_NEAR(roots[i], c.roots[i], 1e-12);
  }
}

TEST(LineSearch, InterpolatedSteps) {
  LineSample lower;
  lower.value = 1;
  lower.derivative = -2;
  lower.value_valid = lower.derivative_valid = true;
  LineSample current;
  current.x = 1;
  current.value = 2;
  // The parabola used below has slope 6 - 2 = 4 at x = 1, not 3. The expected 1/3 therefore shows
  // that the quadratic step ignores this derivative; a cubic through all four numbers would have
  // its minimum near 0.28.
  current.derivative = 3;
  current.value_valid = current.derivative_valid = true;
  LineSample none;
  struct Case {
    ceres::LineSearchInterpolationType type;
    LineSample current;
    double expected;
  };
  // Same point with an unusable value, as after a failed evaluation. Nothing can be interpolated
  // then, and the step is halved from 1 to 0.5 whatever the interpolation type.
  LineSample invalid = current;
  invalid.value_valid = false;
  // Parabola through f(0) = 1, f'(0) = -2, f(1) = 2: 3x^2 - 2x + 1, least
  // at 1/3.
  const std::vector<Case> cases = {
      {ceres::QUADRATIC, current, 1.0 / 3},
      {ceres::BISECTION, current, 0.5},  // halved, within the interval
      {ceres::QUADRATIC, invalid, 0.5},
      {ceres::BISECTION, invalid, 0.5},
  };
  for (const Case& c : cases) {
    LineSearchSettings settings;
    settings.interpolation = c.type;
    // The last two arguments bound the step. The expected 1/3 and 0.5 both lie between 1e-3 and
    // 0.6, so no result is cut off by them.
    EXPECT_NEAR(InterpolatedStep(settings, lower, none, c.current, 1e-3, 0.6), c.expected, 1e-12);
  }
}

TEST(LineSearch, ArmijoAcceptsOrShrinks) {
  // f(t) = (t - 0.2)^2 along the direction: f0 = 0.04, g0 = -0.4.
  struct Parabola : LineSearchFunction {
    int calls = 0;
    void Evaluate(double t, bool with_derivative, LineSample* s) override {
      ++calls;
      s->x = t;
      s->value = (t - 0.2) * (t - 0.2);
      s->value_valid = true;
      // The derivative is written at each call, but it counts as valid only when it was asked for,
      // so a search that uses it without asking is working with an invalid sample.
      s->derivative = 2 * (t - 0.2);
      s->derivative_valid = with_derivative;
    }
    double DirectionMaxNorm() const override { return 1; }
  };
  for (const auto type : {ceres::BISECTION, ceres::QUADRATIC, ceres::CUBIC}) {
    Parabola f;
    LineSearchSettings settings;
    settings.interpolation = type;
    // A step of 1 would raise the value from 0.04 to 0.64 and must be shortened. A step of 0.25
    // gives 0.0025, well under its limit of 0.03999.
    const LineSearchResult result = ArmijoSearch(settings, 0.04, -0.4, &f);
    ASSERT_TRUE(result.success);
    // The sufficient decrease rule: the value must fall by at least 1e-4 of what the initial slope
    // of -0.4 predicts for the step.
    EXPECT_LE(result.best.value, 0.04 - 1e-4 * 0.4 * result.best.x);
    EXPECT_GE(result.num_iterations, 1);
    // Bisection and quadratic interpolation manage with values and the initial slope; cubic
    // interpolation also needs derivatives at the trial points.
    EXPECT_EQ(result.num_derivative_evaluations > 0, type == ceres::CUBIC);
  }
}

}  // namespace
}  // namespace sfmkit

namespace sfmkit {
namespace {

TEST(TrustRegionLm, RadiusRules) {
  // The empty view, pattern and factorisation are enough because no minimisation is run; the test
  // calls the radius rules directly.
  BlockLmProblemView view;
  BlockHessian hessian;
  BlockSupernodalLLT llt;
  BlockLmEvaluator evaluator(view, nullptr, nullptr);
  ceres::Solver::Options options;
  options.initial_trust_region_radius = 100;
  options.max_trust_region_radius = 1000;
  struct Case {
    std::string name;
    std::vector<double> qualities;  // < 0: a rejection
    double radius;
  };
  // On acceptance the radius is divided by 1 - (2q - 1)^3, but by no less than 1/3: quality 1
  // gives 300, and 0.5 gives 100. Rejections in a row divide by 2, 4 and 8, so three of them leave
  // 1.5625. An acceptance between two rejections resets the divisor to 2, which gives 100 / 2 / 2
  // = 25. Three perfect steps would reach 2700 and are held at 1000.
  const std::vector<Case> cases = {
      {"quality 1 triples", {1}, 300},
      {"quality 0.5 keeps", {0.5}, 100},
      {"quality near 0 almost halves", {1e-9}, 100 / (1 - std::pow(2e-9 - 1, 3))},
      {"three rejections", {-1, -1, -1}, 100.0 / 2 / 4 / 8},
      {"acceptance resets the factor", {-1, 0.5, -1}, 25},
      {"clamped", {1, 1, 1}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new minimizer for each row, because both the radius and the rejection divisor carry over
    // from step to step.
    TrustRegionLm lm(options, view, hessian, &llt, &evaluator, nullptr, 0, 0);
    for (const double q : c.qualities) {
      if (q < 0) {
        lm.OnStepRejected();
      } else {
        lm.OnStepAccepted(q);
      }
    }
    EXPECT_NEAR(lm.radius(), c.radius, 1e-9 * c.radius);
  }
}

}  // namespace
}  // namespace sfmkit

namespace sfmkit {
namespace {

// A residual whose derivative overflows the normal equations: every step
// fails to solve.
class Overflowing : public ceres::SizedCostFunction<1, 1> {
 public:
  bool Evaluate(double const* const* x, double* residuals, double** jacobians) const override {
    residuals[0] = x[0][0] - 3;
    // Ceres passes null when no derivatives are wanted, for the whole array or for a single block.
    // The square of 1e200 exceeds the largest double, about 1.8e308, so the normal equations
    // contain infinity while the residual itself stays finite.
    if (jacobians != nullptr && jacobians[0] != nullptr) jacobians[0][0] = 1e200;
    return true;
  }
};

TEST(BlockLmSolve, ConsecutiveInvalidStepsFailAndLeaveTheBlocks) {
  double x = 1;
  ceres::Problem problem;
  problem.AddResidualBlock(new Overflowing, nullptr, &x);
  ceres::Solver::Options options;
  options.max_num_consecutive_invalid_steps = 5;
  // Scaling would alter the column before it is squared; without it the 1e200 enters the normal
  // equations as it is.
  options.jacobi_scaling = false;
  ceres::Solver::Summary summary;
  std::string reason;
  // Steps that cannot be computed are a failure of a problem already taken, not a decline, so the
  // result is true.
  ASSERT_TRUE(BlockLmSolve(options, false, {}, &problem, &summary, &reason));
  EXPECT_EQ(summary.termination_type, ceres::FAILURE);
  EXPECT_EQ(summary.message,
            "Number of consecutive invalid steps more than "
            "Solver::Options::max_num_consecutive_invalid_steps: 5 [block_lm]");
  EXPECT_EQ(summary.iterations.size(), 5u);
  // FAILURE is not a usable result, so nothing is copied back and the start value remains.
  EXPECT_EQ(x, 1);
}

}  // namespace
}  // namespace sfmkit
