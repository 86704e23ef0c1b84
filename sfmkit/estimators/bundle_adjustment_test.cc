/*
 * Exercises bundle adjustment at several levels: the printed solver summary, option checks and
 * derived Ceres settings, the configuration sets, the problem built by the default adjuster, and
 * real solves. The adjuster tests generate a synthetic reconstruction, list its images in a
 * configuration, create the adjuster and then query its Ceres problem. Ceres identifies a
 * parameter block by its address, so the queries take pointers into the same reconstruction that
 * the adjuster received, which must stay alive with its storage unmoved. Log text is read through
 * a capture object that has to be created before the call under test. No state passes from one
 * test to another.
 */
#include "sfmkit/estimators/bundle_adjustment.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include "sfmkit/estimators/bundle_adjustment_test_scenes.h"
#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// Pins the report character by character, including the right-aligned labels. The iteration count
// is the sum of successful and unsuccessful steps, 7 + 2 = 9. A cost is shown as the square root
// of cost over residuals, so 1234 * 0.5 over 1234 prints as sqrt(0.5) = 0.707107.
TEST(PrintSolverSummary, LayoutOfTheReport) {
  ceres::Solver::Summary summary;
  summary.num_residuals_reduced = 1234;
  summary.num_effective_parameters_reduced = 56;
  summary.num_successful_steps = 7;
  summary.num_unsuccessful_steps = 2;
  summary.total_time_in_seconds = 0.25;
  summary.initial_cost = 1234.0 * 8.0;  // RMS sqrt(8)
  summary.final_cost = 1234.0 * 0.5;
  summary.termination_type = ceres::CONVERGENCE;
  testutil::LogCapture capture;
  PrintSolverSummary(summary, "Pose refinement report");
  // The message ends in two line breaks; the log drops the last one.
  EXPECT_EQ(capture.Messages(google::GLOG_INFO),
            std::vector<std::string>{"Pose refinement report\n"
                                     "    Residuals : 1234\n"
                                     "   Parameters : 56\n"
                                     "   Iterations : 9\n"
                                     "         Time : 0.25 [s]\n"
                                     " Initial cost : 2.82843 [px]\n"
                                     "   Final cost : 0.707107 [px]\n"
                                     "  Termination : Convergence\n"});
}

TEST(PrintSolverSummary, TerminationNames) {
  struct Case {
    // Held as an int because the last case is not an enumerator. The Ceres enumerators run from 0
    // to 4, and 7 is the largest value that still fits the three bits such an enum needs.
    int type;
    std::string name;
  };
  const Case cases[] = {
      {ceres::CONVERGENCE, "Convergence"},   {ceres::NO_CONVERGENCE, "No convergence"},
      {ceres::FAILURE, "Failure"},           {ceres::USER_SUCCESS, "User success"},
      {ceres::USER_FAILURE, "User failure"}, {7, "Unknown"}};
  for (const Case& c : cases) {
    ceres::Solver::Summary summary;
    summary.num_residuals_reduced = 1;
    summary.termination_type = static_cast<ceres::TerminationType>(c.type);
    testutil::LogCapture capture;
    PrintSolverSummary(summary, "H");
    // An assertion rather than an expectation, because the next line indexes the first message.
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_NE(capture.Messages()[0].find("  Termination : " + c.name + "\n"), std::string::npos)
        << c.name;
  }
}

using testutil::LogCapture;
using testutil::ThrownMessage;
using test::AlignCentres;
using test::AllImages;
using test::SmallScene;
using LossType = BundleAdjustmentOptions::LossFunctionType;

////////////////////////////////////////////////////////////////////////////////
// Options.

TEST(BundleAdjustmentOptions, Defaults) {
  // With function and parameter tolerance at zero, the gradient tolerance is the main convergence
  // test, backed by the iteration limit. The thread count of -1 is a placeholder that
  // CreateSolverOptions replaces before Ceres sees it.
  const BundleAdjustmentOptions options;
  EXPECT_TRUE(options.Check());
  const ceres::Solver::Options& solver = options.solver_options;
  EXPECT_EQ(solver.function_tolerance, 0.0);
  EXPECT_EQ(solver.gradient_tolerance, 1e-4);
  EXPECT_EQ(solver.parameter_tolerance, 0.0);
  EXPECT_EQ(solver.logging_type, ceres::SILENT);
  EXPECT_EQ(solver.max_num_iterations, 100);
  EXPECT_EQ(solver.max_linear_solver_iterations, 200);
  EXPECT_EQ(solver.max_num_consecutive_invalid_steps, 10);
  EXPECT_EQ(solver.max_consecutive_nonmonotonic_steps, 10);
  EXPECT_EQ(solver.num_threads, -1);
  EXPECT_EQ(options.gpu_index, "-1");
}

// Expects exactly one error for a rejected option set, so a check that went on after the first
// failure would break the comparison. An accepted set must log no error at all. The expected texts
// also pin some defaults, such as the sparse CPU limit of 1000.
TEST(BundleAdjustmentOptions, CheckStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    // Edits a default-constructed set of options, so a case names just the fields that differ from
    // the defaults.
    std::function<void(BundleAdjustmentOptions*)> change;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"negative scale", [](auto* o) { o->loss_function_scale = -1; },
       "Check failed: loss_function_scale >= 0 (-1.000000 vs. 0)"},
      {"half negative", [](auto* o) { o->loss_function_scale = -0.5; },
       "Check failed: loss_function_scale >= 0 (-0.500000 vs. 0)"},
      {"zero scale, trivial loss", [](auto* o) { o->loss_function_scale = 0; }, ""},
      {"zero scale, robust loss",
       [](auto* o) {
         // A scale of zero is accepted with the trivial loss, as the previous case shows. A robust
         // loss needs a scale strictly above zero, so the type has to change as well to reach the
         // second check.
         o->loss_function_scale = 0;
         o->loss_function_type = LossType::CAUCHY;
       },
       "Check failed: loss_function_scale > 0 (0.000000 vs. 0)"},
      {"equal cpu limits, gpu also bad",
       [](auto* o) {
         // The limits must be strictly increasing, so equality with the default of 1000 already
         // fails. The GPU limit is broken at the same time to show that the CPU pair is checked
         // first and that its error is the one reported.
         o->max_num_images_direct_dense_cpu_solver = 1000;
         o->max_num_images_direct_dense_gpu_solver = 5000;
       },
       "Check failed: max_num_images_direct_dense_cpu_solver < "
       "max_num_images_direct_sparse_cpu_solver (1000 vs. 1000)"},
      {"gpu limits", [](auto* o) { o->max_num_images_direct_sparse_gpu_solver = 200; },
       "Check failed: max_num_images_direct_dense_gpu_solver < "
       "max_num_images_direct_sparse_gpu_solver (200 vs. 200)"},
      {"cpu limits 10 and 20",
       [](auto* o) {
         o->max_num_images_direct_dense_cpu_solver = 10;
         o->max_num_images_direct_sparse_cpu_solver = 20;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleAdjustmentOptions options;
    c.change(&options);
    // Created anew for each case, after the options were changed, so it holds just what Check
    // logs.
    LogCapture log;
    EXPECT_EQ(options.Check(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(log.Errors().empty());
    } else {
      EXPECT_EQ(log.Errors(), std::vector<std::string>{c.error});
    }
  }
}

// The caller owns the returned raw pointer, hence the unique_ptr around each result. The concrete
// class is found by dynamic_cast, and the Cauchy loss is evaluated as well to show that the scale
// reaches it.
TEST(BundleAdjustmentOptions, CreateLossFunction) {
  BundleAdjustmentOptions options;
  options.loss_function_scale = 2;
  std::unique_ptr<ceres::LossFunction> trivial(options.CreateLossFunction());
  EXPECT_NE(dynamic_cast<ceres::TrivialLoss*>(trivial.get()), nullptr);
  options.loss_function_type = LossType::SOFT_L_ONE;
  std::unique_ptr<ceres::LossFunction> soft(options.CreateLossFunction());
  ASSERT_NE(dynamic_cast<ceres::SoftLOneLoss*>(soft.get()), nullptr);
  options.loss_function_type = LossType::CAUCHY;
  std::unique_ptr<ceres::LossFunction> cauchy(options.CreateLossFunction());
  // Must stop the test on failure, since the pointer is dereferenced below.
  ASSERT_NE(dynamic_cast<ceres::CauchyLoss*>(cauchy.get()), nullptr);
  // Cauchy with a = 2: rho(s) = a^2 log(1 + s / a^2).
  double rho[3];
  // With s = 8 and a = 2 the argument of the logarithm is 1 + 8 / 4 = 3, which gives 4 log 3. A
  // scale passed on as a squared or default value would give another number.
  cauchy->Evaluate(8, rho);
  EXPECT_NEAR(rho[0], 4 * std::log(3.0), 1e-12);
  // A type outside the enumeration yields null instead of an exception. The adjuster depends on
  // this to report an unknown loss, which the Failures test covers.
  options.loss_function_type = static_cast<LossType>(7);
  EXPECT_EQ(options.CreateLossFunction(), nullptr);
}

// Cost functor whose residual is the variable itself, so the minimum lies at zero and the solve
// test can check the result directly. It is a template because automatic differentiation calls it
// with both double and Jet arguments.
struct Unit {
  template <typename T>
  bool operator()(const T* x, T* residuals) const {
    residuals[0] = x[0];
    return true;
  }
};

// A problem of one variable with the given number of residuals.
std::unique_ptr<ceres::Problem> ProblemWithResiduals(int num_residuals,
                                                     std::vector<double>* storage) {
  auto problem = std::make_unique<ceres::Problem>();
  // The problem keeps the address of this element, so the vector must not be resized or destroyed
  // while the problem is in use.
  storage->assign(1, 0.5);
  for (int i = 0; i < num_residuals; ++i) {
    // Each block adds one residual on the same single parameter, so the block count equals the
    // residual count. The problem takes ownership of the cost function, which in turn owns the
    // functor. A null loss means plain squared error.
    problem->AddResidualBlock(new ceres::AutoDiffCostFunction<Unit, 1, 1>(new Unit), nullptr,
                              storage->data());
  }
  return problem;
}

// Uses ids 1 to num_images, and zero gives an empty configuration. No reconstruction stands behind
// these ids: the tests that use this helper need only the number of images.
BundleAdjustmentConfig ConfigWithImages(int num_images) {
  BundleAdjustmentConfig config;
  for (int i = 0; i < num_images; ++i) config.AddImage(static_cast<image_t>(i + 1));
  return config;
}

// Checks both sides of the two switch points: 49 images still get the dense Schur solver and 50
// the sparse one, 4999 stay sparse and 5000 turn iterative. The residual count is kept tiny
// because the choice follows the number of images.
TEST(BundleAdjustmentOptions, SolverOptionsByImageCount) {
  struct Case {
    int num_images;
    ceres::LinearSolverType linear_solver;
  };
  for (const Case& c : std::vector<Case>{{0, ceres::DENSE_SCHUR},
                                         {49, ceres::DENSE_SCHUR},
                                         {50, ceres::SPARSE_SCHUR},
                                         {4999, ceres::SPARSE_SCHUR},
                                         {5000, ceres::ITERATIVE_SCHUR}}) {
    SCOPED_TRACE(c.num_images);
    BundleAdjustmentOptions options;
    // Deliberately different from the expected result, so the later check proves that
    // CreateSolverOptions overwrites the sparse library.
    options.solver_options.sparse_linear_algebra_library_type = ceres::NO_SPARSE;
    // These limits are valid but lie far below the switch points expected above. The case of 49
    // images exceeds both and must still get the dense solver, so the test also pins that they do
    // not move the choice.
    options.max_num_images_direct_dense_cpu_solver = 10;
    options.max_num_images_direct_sparse_cpu_solver = 20;
    std::vector<double> storage;
    const auto problem = ProblemWithResiduals(4, &storage);
    const ceres::Solver::Options solver =
        options.CreateSolverOptions(ConfigWithImages(c.num_images), *problem);
    EXPECT_EQ(solver.linear_solver_type, c.linear_solver);
    EXPECT_EQ(solver.dense_linear_algebra_library_type, ceres::EIGEN);
    EXPECT_EQ(solver.sparse_linear_algebra_library_type, ceres::EIGEN_SPARSE);
    // The preconditioner and the visibility clustering matter to the iterative solver alone, so
    // they are not compared for the direct ones.
    if (c.linear_solver == ceres::ITERATIVE_SCHUR) {
      EXPECT_EQ(solver.preconditioner_type, ceres::CLUSTER_JACOBI);
      EXPECT_EQ(solver.visibility_clustering_type, ceres::CANONICAL_VIEWS);
    }
  }
}

// Below 50000 residuals the solver is expected to run on one thread, even when four are
// configured, as the case of 49998 shows. From 50000 on, a configured count is kept and -1 becomes
// the number of hardware threads.
TEST(BundleAdjustmentOptions, SolverThreadsByResidualCount) {
  // The standard library may return 0 when it cannot tell the number of threads, so the
  // expectation is raised to at least 1.
  const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  struct Case {
    int num_residuals;
    int configured_threads;
    int expected_threads;
  };
  for (const Case& c :
       std::vector<Case>{{49999, -1, 1}, {50000, -1, hardware}, {60000, 4, 4}, {49998, 4, 1}}) {
    SCOPED_TRACE(c.num_residuals);
    BundleAdjustmentOptions options;
    options.solver_options.num_threads = c.configured_threads;
    std::vector<double> storage;
    const auto problem = ProblemWithResiduals(c.num_residuals, &storage);
    // Guards the premise of the test: the boundary cases mean something only if the problem has
    // exactly the intended number of residuals.
    ASSERT_EQ(problem->NumResiduals(), c.num_residuals);
    EXPECT_EQ(options.CreateSolverOptions(ConfigWithImages(3), *problem).num_threads,
              c.expected_threads);
  }
}

TEST(BundleAdjustmentOptions, InvalidSolverOptionsThrow) {
  BundleAdjustmentOptions options;
  options.solver_options.max_num_iterations = -1;
  std::vector<double> storage;
  const auto problem = ProblemWithResiduals(2, &storage);
  const std::string message =
      ThrownMessage([&] { options.CreateSolverOptions(ConfigWithImages(3), *problem); });
  // Only the start of the message is fixed by the failing check. The rest is the explanation that
  // Ceres writes, so it is merely searched for the name of the offending option.
  EXPECT_EQ(message.rfind("Check failed: custom_solver_options.IsValid(&solver_error) ", 0), 0u)
      << message;
  EXPECT_NE(message.find("max_num_iterations"), std::string::npos) << message;
}

////////////////////////////////////////////////////////////////////////////////
// Configuration.

TEST(BundleAdjustmentConfig, EdgeCases) {
  BundleAdjustmentConfig config;
  EXPECT_EQ(config.gauge, BundleAdjustmentGauge::NONE);
  EXPECT_EQ(config.NumImages(), 0);

  // The two point sets are guarded in one direction only. Adding a variable point that is already
  // constant throws and leaves the variable set unchanged, whereas point 6, made constant after it
  // was variable, ends up in both sets.
  config.AddConstantPoint(5);
  EXPECT_EQ(ThrownMessage([&] { config.AddVariablePoint(5); }),
            "Check failed: !HasConstantPoint(point3D_id) ");
  EXPECT_FALSE(config.HasVariablePoint(5));
  config.AddVariablePoint(6);
  config.AddConstantPoint(6);
  EXPECT_TRUE(config.HasVariablePoint(6));
  EXPECT_TRUE(config.HasConstantPoint(6));

  // Frames need not be images: with rigs their ids differ.
  config.AddImage(3);
  config.SetConstantRigFromWorldPose(8);
  EXPECT_TRUE(config.HasConstantRigFromWorldPose(8));

  config.SetConstantSensorFromRigPose(sensor_t(SensorType::CAMERA, 4));
  EXPECT_TRUE(config.HasConstantSensorFromRigPose(sensor_t(SensorType::CAMERA, 4)));
  // The sensor type is part of the key: a camera and an IMU with the same id are different
  // entries.
  EXPECT_FALSE(config.HasConstantSensorFromRigPose(sensor_t(SensorType::IMU, 4)));

  // Reading a prior that was never set throws std::out_of_range and does not create a default
  // record. A caller has to know that the camera has one before asking.
  EXPECT_EQ(ThrownMessage<std::out_of_range>([&] { config.CameraPrior(1); }),
            "invalid unordered_map<K, T> key");
  CameraPriorOptions prior;
  prior.constant_param_idxs = {0};
  config.SetCameraPrior(1, prior);
  EXPECT_EQ(config.CameraPrior(1).constant_param_idxs, std::vector<int32_t>{0});

  // A copy owns its own sets, so changes to it do not reach the original. The adjuster tests
  // depend on this when they compare the configuration of the caller with the one held by the
  // adjuster.
  BundleAdjustmentConfig copy = config;
  copy.AddImage(9);
  copy.SetConstantCamIntrinsics(2);
  EXPECT_FALSE(config.HasImage(9));
  EXPECT_FALSE(config.HasConstantCamIntrinsics(2));
}

// Pins the hash values themselves and not just that they differ. The pair is packed as the type in
// the upper 32 bits and the id in the lower 32, so a camera, whose type is 0, hashes like its bare
// id.
TEST(BundleAdjustmentConfig, IdPairHashIsFnv1aOfThePackedPair) {
  const auto fnv = [](uint64_t value) {
    uint64_t hash = 14695981039346656037ULL;
    // Bytes are taken from the least significant up, independent of the machine's byte order. The
    // exclusive or comes before the multiplication, which is what distinguishes FNV-1a from FNV-1.
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xff;
      hash *= 1099511628211ULL;
    }
    return hash;
  };
  EXPECT_EQ(IdPairHash{}(sensor_t(SensorType::CAMERA, 4)), fnv(4));
  EXPECT_EQ(IdPairHash{}(sensor_t(SensorType::IMU, 4)), fnv((1ULL << 32) | 4));
  // The published FNV-1a value of eight zero bytes.
  EXPECT_EQ(IdPairHash{}(sensor_t(SensorType::CAMERA, 0)), 0xa8c7f832281a39c5ULL);
  EXPECT_EQ(FnvIdHash{}(0), 0xa8c7f832281a39c5ULL);
}

////////////////////////////////////////////////////////////////////////////////
// Default adjuster.

// Indices of a parameter block that the problem holds: all for a constant
// block, else the rows of the manifold's plus Jacobian that are zero.
std::vector<int> HeldIndices(const ceres::Problem& problem, double* values) {
  const int size = problem.ParameterBlockSize(values);
  std::vector<int> held;
  // Must be tested first: a constant block may also have a manifold, which would then report only
  // part of the block as held.
  if (problem.IsParameterBlockConstant(values)) {
    for (int i = 0; i < size; ++i) held.push_back(i);
    return held;
  }
  const ceres::Manifold* manifold = problem.GetManifold(values);
  // A variable block without a manifold moves freely in all its coordinates, so nothing is held.
  if (manifold == nullptr) return held;
  // Ceres writes the Jacobian in row-major order, while Eigen defaults to column-major. With the
  // default layout the rows would be scrambled for any block with more than one free direction.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> jacobian(
      manifold->AmbientSize(), manifold->TangentSize());
  manifold->PlusJacobian(values, jacobian.data());
  for (int i = 0; i < size; ++i) {
    // A zero row means that no tangent step can change this coordinate, which is how a subset
    // manifold expresses a held index.
    if (jacobian.row(i).isZero()) held.push_back(i);
  }
  return held;
}

// Returns the integers from begin up to but not including end, so Range(0, 3) is {0, 1, 2} and an
// empty span gives an empty vector.
std::vector<int> Range(int begin, int end) {
  std::vector<int> values;
  for (int i = begin; i < end; ++i) values.push_back(i);
  return values;
}

// Compares the indices held in a camera's parameter block with those expected from model, refine
// flags, constant cameras and prior records. By default the principal point is held, at indices 2
// and 3 for OPENCV and at 1 and 2 for SIMPLE_RADIAL, which has a single focal length. Nothing is
// solved here.
TEST(DefaultBundleAdjuster, CameraParameterisation) {
  struct Case {
    std::string name;
    std::function<void(Reconstruction*, BundleAdjustmentOptions*, BundleAdjustmentConfig*)> change;
    camera_t camera_id;
    std::vector<int> held;
  };
  const auto to_model = [](camera_t camera_id, CameraModelId model_id) {
    // Captures by value because the returned function runs after to_model has returned. The
    // parameter vector is replaced together with the model id, since another model can have
    // another number of parameters. The observations no longer match the camera, which does not
    // matter without a solve.
    return [=](Reconstruction* model, BundleAdjustmentOptions*, BundleAdjustmentConfig*) {
      Camera& camera = model->Camera(camera_id);
      camera.model_id = model_id;
      camera.params = Camera::CreateFromModelId(camera_id, model_id, 700, 640, 480).params;
    };
  };
  const std::vector<Case> cases = {
      {"OPENCV holds its principal point", nullptr, 2, {2, 3}},
      {"SIMPLE_RADIAL", nullptr, 1, {1, 2}},
      {"SCARAMUZZA", to_model(2, CameraModelId::kScaramuzza), 2, {1, 2, 7, 8}},
      {"sphere camera", to_model(1, CameraModelId::kSphereCamera), 1, {0, 1, 2}},
      {"no refinement",
       [](Reconstruction*, BundleAdjustmentOptions* o, BundleAdjustmentConfig*) {
         o->refine_focal_length = false;
         o->refine_extra_params = false;
       },
       2, Range(0, 8)},
      {"focal only held",
       [](Reconstruction*, BundleAdjustmentOptions* o, BundleAdjustmentConfig*) {
         o->refine_focal_length = false;
         // Needed to isolate the focal lengths: the principal point is held by default and would
         // otherwise add indices 2 and 3.
         o->refine_principal_point = true;
       },
       2,
       {0, 1}},
      {"extra held",
       [](Reconstruction*, BundleAdjustmentOptions* o, BundleAdjustmentConfig*) {
         o->refine_extra_params = false;
       },
       2,
       {2, 3, 4, 5, 6, 7}},
      {"constant intrinsics",
       [](Reconstruction*, BundleAdjustmentOptions*, BundleAdjustmentConfig* c) {
         c->SetConstantCamIntrinsics(1);
       },
       1,
       {0, 1, 2, 3}},
      {"prior record: repeated constant index",
       [](Reconstruction*, BundleAdjustmentOptions*, BundleAdjustmentConfig* c) {
         CameraPriorOptions prior;
         // The index 5 appears twice and is out of order, and the expected result is still {0, 5}.
         // The principal point indices 2 and 3 are absent, so a prior record takes the place of
         // the default refinement flags and is not added to them.
         prior.constant_param_idxs = {5, 0, 5};
         c->SetCameraPrior(2, prior);
       },
       2,
       {0, 5}},
      {"prior record: bounds only",
       [](Reconstruction*, BundleAdjustmentOptions*, BundleAdjustmentConfig* c) {
         CameraPriorOptions prior;
         // An entry is an index with its lower and upper bound. The record names no constant
         // index, so the whole camera is free, principal point included, and parameter 4 is
         // confined to the interval from -0.5 to 0.5.
         prior.param_bounds = {{4, -0.5, 0.5}};
         c->SetCameraPrior(2, prior);
       },
       2,
       {}},
      {"prior record: every index",
       [](Reconstruction*, BundleAdjustmentOptions*, BundleAdjustmentConfig* c) {
         CameraPriorOptions prior;
         prior.constant_param_idxs = {0, 1, 2, 3};
         c->SetCameraPrior(1, prior);
       },
       1,
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    BundleAdjustmentOptions options;
    BundleAdjustmentConfig config = AllImages(model);
    // Has to run before the adjuster is created, as it may replace the parameter vector whose
    // address the problem stores.
    if (c.change) c.change(&model, &options, &config);
    const auto adjuster = CreateDefaultBundleAdjuster(options, config, model);
    // Taken from the model after any replacement, so the pointer matches the block registered with
    // the problem.
    double* params = model.Camera(c.camera_id).params.data();
    EXPECT_EQ(HeldIndices(*adjuster->Problem(), params), c.held);
    if (c.name == "prior record: bounds only") {
      EXPECT_EQ(adjuster->Problem()->GetParameterLowerBound(params, 4), -0.5);
      EXPECT_EQ(adjuster->Problem()->GetParameterUpperBound(params, 4), 0.5);
    }
  }
}

TEST(DefaultBundleAdjuster, PriorIndicesOutsideTheCameraThrow) {
  // The two nearest invalid values for a camera with four parameters, whose valid indices are 0 to
  // 3.
  for (const int idx : {-1, 4}) {
    SCOPED_TRACE(idx);
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    BundleAdjustmentConfig config = AllImages(model);
    CameraPriorOptions prior;
    prior.param_bounds = {{idx, 0, 1}};
    config.SetCameraPrior(1, prior);
    EXPECT_EQ(ThrownMessage([&] { CreateDefaultBundleAdjuster({}, config, model); }),
              "Camera 1 has no parameter index " + std::to_string(idx) + " (it has 4 parameters)");
  }
}

TEST(DefaultBundleAdjuster, PosesAndPoints) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  // Images 1 and 2 are frames 1 and 2; images 7/8 and 9/10 the rig frames
  // 7 and 8. Image 2 stays outside the configuration.
  BundleAdjustmentConfig config = AllImages(model);
  BundleAdjustmentConfig all = config;
  config = BundleAdjustmentConfig();
  // Rebuilds the configuration without image 2, which leaves 9 of the 10 images. Image 2 then acts
  // as an outside observer of points that configured images also see.
  for (const image_t image_id : all.Images()) {
    if (image_id != 2) config.AddImage(image_id);
  }
  // Frame 3 has just its rotation held, while frame 7 has rotation and translation held. The
  // checks below tell the two apart through the separate parameter blocks of a pose.
  config.SetConstantRigFromWorldRotation(3);
  config.SetConstantRigFromWorldPose(7);
  // Point 1 is variable and seen by image 2; the others are in no set.
  config.AddVariablePoint(1);
  const BundleAdjustmentConfig before = config;
  auto adjuster = CreateDefaultBundleAdjuster({}, config, model);
  auto* default_adjuster = dynamic_cast<DefaultBundleAdjuster*>(adjuster.get());
  ceres::Problem& problem = *adjuster->Problem();

  Rigid3d& frame3 = model.Frame(3).RigFromWorld();
  EXPECT_TRUE(problem.IsParameterBlockConstant(frame3.rotation.coeffs().data()));
  EXPECT_FALSE(problem.IsParameterBlockConstant(frame3.translation.data()));
  Rigid3d& frame7 = model.Frame(7).RigFromWorld();
  EXPECT_TRUE(problem.IsParameterBlockConstant(frame7.rotation.coeffs().data()));
  EXPECT_TRUE(problem.IsParameterBlockConstant(frame7.translation.data()));
  // A free rotation is stored as four quaternion coefficients but moves in three directions, so
  // the unit length is kept by the manifold.
  EXPECT_EQ(
      problem.ParameterBlockTangentSize(model.Frame(4).RigFromWorld().rotation.coeffs().data()), 3);
  // Image 2's pose takes no part.
  EXPECT_FALSE(problem.HasParameterBlock(model.Frame(2).RigFromWorld().translation.data()));
  // The rig's second sensor is variable.
  Rigid3d& sensor = model.Rig(3).SensorFromRig(sensor_t(SensorType::CAMERA, 4)).value();
  EXPECT_FALSE(problem.IsParameterBlockConstant(sensor.translation.data()));

  // Point 1: every observation in the problem, variable. Another point seen
  // by image 2: constant.
  const Point3D& point1 = model.Point3D(1);
  EXPECT_FALSE(problem.IsParameterBlockConstant(const_cast<double*>(point1.xyz.data())));
  std::vector<ceres::ResidualBlockId> blocks;
  problem.GetResidualBlocksForParameterBlock(point1.xyz.data(), &blocks);
  // The count matches the whole track, so the observation from image 2 is included although that
  // image is not configured. It constrains the point through a pose that is not a parameter of the
  // problem.
  EXPECT_EQ(blocks.size(), point1.track.Length());
  for (const auto& [point3D_id, point3D] : model.Points3D()) {
    if (point3D_id == 1) continue;
    EXPECT_TRUE(problem.IsParameterBlockConstant(const_cast<double*>(point3D.xyz.data())));
    // One point other than point 1 is enough, so the loop ends after the first.
    break;
  }
  EXPECT_EQ(default_adjuster->ImageIds().size(), 9u);
  EXPECT_FALSE(default_adjuster->ImageIds().count(2));
  EXPECT_EQ(before.ConstantCamIntrinsics().size(), config.ConstantCamIntrinsics().size());
}

// Adding a variable point can bring in a camera that no configured image uses. Its intrinsics must
// stay fixed because just a few of its observations take part. The adjuster records this in its
// own configuration and leaves the one passed in unchanged.
TEST(DefaultBundleAdjuster, CameraOnlySeenFromOutsideStaysConstant) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  // Only camera-1 images are configured; point 1 is also seen by camera 2.
  BundleAdjustmentConfig config;
  for (const image_t image_id : {1u, 3u, 5u}) config.AddImage(image_id);
  config.AddVariablePoint(1);
  auto adjuster = CreateDefaultBundleAdjuster({}, config, model);
  auto* default_adjuster = dynamic_cast<DefaultBundleAdjuster*>(adjuster.get());
  EXPECT_TRUE(adjuster->Problem()->IsParameterBlockConstant(model.Camera(2).params.data()));
  EXPECT_FALSE(adjuster->Problem()->IsParameterBlockConstant(model.Camera(1).params.data()));
  EXPECT_TRUE(default_adjuster->Config().HasConstantCamIntrinsics(2));
  EXPECT_FALSE(config.HasConstantCamIntrinsics(2));
}

// Covers three rejections during construction. The first two use an empty configuration, so
// options and loss are refused without needing any images, while the unknown gauge is tried on a
// complete scene.
TEST(DefaultBundleAdjuster, Failures) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  BundleAdjustmentOptions bad_options;
  bad_options.loss_function_scale = -1;
  EXPECT_EQ(ThrownMessage([&] { CreateDefaultBundleAdjuster(bad_options, {}, model); }),
            "Check failed: options_.Check() ");
  BundleAdjustmentOptions unknown_loss;
  unknown_loss.loss_function_type = static_cast<LossType>(5);
  EXPECT_EQ(ThrownMessage([&] { CreateDefaultBundleAdjuster(unknown_loss, {}, model); }),
            "'loss_function' Must be non NULL");
  BundleAdjustmentConfig config = AllImages(model);
  config.gauge = static_cast<BundleAdjustmentGauge>(9);
  EXPECT_EQ(ThrownMessage([&] { CreateDefaultBundleAdjuster({}, config, model); }),
            "Unknown BundleAdjustmentGauge");
}

TEST(DefaultBundleAdjuster, EmptyProblemSolvesNothingSilently) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  for (auto& [id, point3D] : model.Points3D()) (void)point3D;
  AdjustmentSceneOptions no_points = SmallScene();
  no_points.num_points = 0;
  Reconstruction empty = MakeAdjustmentScene(no_points);
  // Starts before the adjuster is created, so building an empty problem must be as silent as
  // solving it.
  LogCapture log;
  auto adjuster = CreateDefaultBundleAdjuster({}, AllImages(empty), empty);
  EXPECT_EQ(adjuster->Problem()->NumResidualBlocks(), 0);
  const ceres::Solver::Summary summary = adjuster->Solve();
  // This is the text Ceres puts into a fresh summary, so its presence shows that the solver was
  // never started.
  EXPECT_EQ(summary.message, "ceres::Solve was not called.");
  EXPECT_TRUE(log.Messages().empty());
}

// The dimension of the null space of J over the columns that are not
// identically zero (constant blocks give zero columns).
int GaugeFreedom(ceres::Problem& problem) {
  ceres::CRSMatrix crs;
  // Default evaluation options cover all blocks, and the Jacobian is expressed in tangent
  // coordinates. A coordinate held by a manifold therefore has no column at all.
  problem.Evaluate(ceres::Problem::EvaluateOptions(), nullptr, nullptr, nullptr, &crs);
  Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(crs.num_rows, crs.num_cols);
  for (int row = 0; row < crs.num_rows; ++row) {
    for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) {
      jacobian(row, crs.cols[k]) = crs.values[k];
    }
  }
  std::vector<int> used;
  for (int col = 0; col < jacobian.cols(); ++col) {
    if (!jacobian.col(col).isZero()) used.push_back(col);
  }
  Eigen::MatrixXd reduced(jacobian.rows(), used.size());
  for (size_t i = 0; i < used.size(); ++i) reduced.col(i) = jacobian.col(used[i]);
  // The eigenvalues of the normal matrix are the squared singular values of the Jacobian. The
  // relative threshold of 1e-10 below thus corresponds to a singular value ratio of 1e-5. At least
  // one column must be nonzero, since the largest eigenvalue of an empty matrix is undefined.
  const Eigen::MatrixXd normal = reduced.transpose() * reduced;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(normal);
  const double largest = eigen.eigenvalues().maxCoeff();
  int null = 0;
  for (int i = 0; i < eigen.eigenvalues().size(); ++i) {
    if (eigen.eigenvalues()[i] < 1e-10 * largest) ++null;
  }
  return null;
}

TEST(DefaultBundleAdjuster, GaugeLeavesNoFreedom) {
  struct Case {
    BundleAdjustmentGauge gauge;
    int freedom;
  };
  // Without a gauge a reconstruction can be rotated, shifted and scaled without changing any
  // reprojection, which gives 3 + 3 + 1 = 7 free directions. The other three choices must remove
  // all seven.
  for (const Case& c : std::vector<Case>{{BundleAdjustmentGauge::NONE, 7},
                                         {BundleAdjustmentGauge::TWO_CAMERAS, 0},
                                         {BundleAdjustmentGauge::TWO_CAMERAS_X, 0},
                                         {BundleAdjustmentGauge::THREE_POINTS, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.gauge));
    AdjustmentSceneOptions scene = SmallScene();
    scene.num_rig_frames = 0;
    Reconstruction model = MakeAdjustmentScene(scene);
    BundleAdjustmentOptions options;
    // Together with the principal point, which is held by default, this fixes the cameras
    // completely. The null space then reflects poses and points alone.
    options.refine_focal_length = false;
    options.refine_extra_params = false;
    BundleAdjustmentConfig config = AllImages(model);
    config.gauge = c.gauge;
    auto adjuster = CreateDefaultBundleAdjuster(options, config, model);
    EXPECT_EQ(GaugeFreedom(*adjuster->Problem()), c.freedom);
  }
}

TEST(DefaultBundleAdjuster, GaugeFallbacks) {
  {
    // All frames at one place: no baseline.
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    for (const frame_t frame_id : model.RegFrameIds()) {
      // Equal poses give equal projection centres, so the distance between any two cameras is zero
      // and cannot set the scale.
      model.Frame(frame_id).RigFromWorld() = model.Frame(1).RigFromWorld();
    }
    BundleAdjustmentConfig config = AllImages(model);
    config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
    LogCapture log;
    CreateDefaultBundleAdjuster({}, config, model);
    EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                        "Failed to fix Gauge with two cameras. Falling back to fixing Gauge "
                        "with three points."));
  }
  {
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    BundleAdjustmentConfig config;
    // A single image leaves no second camera to choose, which the warning shows as image2=0. This
    // gauge logs two warnings, one for the failed selection and one for the fallback.
    config.AddImage(1);
    config.gauge = BundleAdjustmentGauge::TWO_CAMERAS_X;
    LogCapture log;
    CreateDefaultBundleAdjuster({}, config, model);
    EXPECT_EQ(log.Warnings(), (std::vector<std::string>{"Failed to select two cameras! image1=1, "
                                                        "image2=0",
                                                        "Falling back to THREE_POINTS gauge"}));
  }
  {
    // Points on one line through the origin.
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    double t = 0.1;
    for (auto& [id, point3D] : model.Points3D()) {
      // The points are distinct multiples of one vector, such as (0.1, 0.2, 0.3) and (0.2, 0.4,
      // 0.6). Once the first is chosen the others add no independent direction, so the search ends
      // with one fixed point and warns.
      point3D.xyz = Eigen::Vector3d(1, 2, 3) * t;
      t += 0.1;
    }
    BundleAdjustmentConfig config = AllImages(model);
    config.gauge = BundleAdjustmentGauge::THREE_POINTS;
    LogCapture log;
    CreateDefaultBundleAdjuster({}, config, model);
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"Failed to fix Gauge due to insufficient number of fixed "
                                       "points: 1"});
  }
}

TEST(DefaultBundleAdjuster, TwoCameraGaugeFixesTheLargestBaselineComponent) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  // With identity rotations the two translations differ by (0, 0, 2), so z is the largest
  // component. The first frame is held in full, and the second gives up index 2 alone, which fixes
  // the scale. Holding x or y, which are zero here, would leave the scale free.
  model.Frame(1).RigFromWorld() = Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 5));
  model.Frame(2).RigFromWorld() = Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 7));
  BundleAdjustmentConfig config;
  config.AddImage(1);
  config.AddImage(2);
  config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
  auto adjuster = CreateDefaultBundleAdjuster({}, config, model);
  ceres::Problem& problem = *adjuster->Problem();
  EXPECT_EQ(HeldIndices(problem, model.Frame(1).RigFromWorld().translation.data()), Range(0, 3));
  EXPECT_EQ(HeldIndices(problem, model.Frame(2).RigFromWorld().translation.data()),
            std::vector<int>{2});
}

////////////////////////////////////////////////////////////////////////////////
// Convergence.

TEST(DefaultBundleAdjuster, PerturbedSceneConvergesToTheTruth) {
  AdjustmentSceneOptions scene;
  scene.num_single_frames = 14;
  scene.num_rig_frames = 3;
  scene.num_points = 150;
  scene.pixel_noise = 0.5;
  const Reconstruction truth = MakeAdjustmentScene(scene);
  // Fourteen single frames plus three rig frames with two images each give 20.
  ASSERT_EQ(truth.NumImages(), 20u);
  Reconstruction model = truth;
  PerturbAdjustmentScene(AdjustmentPerturbation(), &model);

  BundleAdjustmentOptions options;
  options.print_summary = false;
  BundleAdjustmentConfig config = AllImages(model);
  config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
  const ceres::Solver::Summary summary =
      CreateDefaultBundleAdjuster(options, config, model)->Solve();
  ASSERT_TRUE(summary.IsSolutionUsable()) << summary.FullReport();
  // Root mean square per coordinate at the keypoint noise.
  const double rms = std::sqrt(2 * summary.final_cost / summary.num_residuals_reduced);
  // The result should sit near the noise of 0.5 pixels. It may fall slightly lower because the
  // fitted parameters absorb part of the noise, but a much smaller value would mean the noise was
  // not applied.
  EXPECT_GT(rms, 0.35);
  EXPECT_LT(rms, 0.6);

  // The gauge was fixed on perturbed frames, so the solution may differ from the truth by a
  // similarity transform. Without this alignment the position and rotation limits below would
  // measure that difference and not the quality of the solve.
  model.Transform(AlignCentres(model, truth));
  for (const image_t image_id : truth.RegImageIds()) {
    EXPECT_LT((model.Image(image_id).ProjectionCenter() - truth.Image(image_id).ProjectionCenter())
                  .norm(),
              0.02)
        << image_id;
    EXPECT_LT(model.Image(image_id).CamFromWorld().rotation.angularDistance(
                  truth.Image(image_id).CamFromWorld().rotation),
              2e-3)
        << image_id;
  }
  for (const auto& [point3D_id, point3D] : truth.Points3D()) {
    EXPECT_LT((model.Point3D(point3D_id).xyz - point3D.xyz).norm(), 0.02) << point3D_id;
  }
  for (const auto& [camera_id, camera] : truth.Cameras()) {
    const Camera& refined = model.Camera(camera_id);
    EXPECT_NEAR(refined.params[0] / camera.params[0], 1, 5e-3) << camera_id;
    // The radial distortion k1 r^2 + k2 r^4 at the edge of the points' view
    // (the two coefficients of OPENCV trade against each other).
    if (camera.ExtraParamsIdxs().empty()) continue;
    // Compares the combined effect and not the single coefficients. At r = 0.35 the factors are
    // about 0.1225 and 0.015, so an error of 0.01 in the second coefficient changes the result by
    // only 0.00015, well within the limit of 5e-4.
    const auto displacement = [](const Camera& c, double r) {
      const std::span<const size_t> extra = c.ExtraParamsIdxs();
      double value = c.params[extra[0]] * r * r;
      if (c.model_id == CameraModelId::kOpenCV) value += c.params[extra[1]] * r * r * r * r;
      return value;
    };
    for (const double r : {0.2, 0.35}) {
      EXPECT_NEAR(displacement(refined, r), displacement(camera, r), 5e-4) << camera_id;
    }
  }
}

////////////////////////////////////////////////////////////////////////////////
// Solving.

TEST(SolveBundleAdjustment, BlockSolverIsOfferedOnlySparseSchurProblems) {
  // The image count decides the linear solver: 30 images select dense Schur, for which the block
  // solver is not tried, and 100 select sparse Schur. The problem is the same small one in both
  // cases.
  for (const int num_images : {30, 100}) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(num_images);
      SCOPED_TRACE(refused);
      BundleAdjustmentOptions options;
      options.use_block_solver = true;
      // Nonmonotonic steps are a setting the block solver declines, which forces the fallback to
      // Ceres for 100 images. With 30 images there is nothing to decline, so no warning may
      // appear.
      options.solver_options.use_nonmonotonic_steps = refused;
      std::vector<double> storage;
      const auto problem = ProblemWithResiduals(4, &storage);
      LogCapture log;
      const ceres::Solver::Summary summary = SolveBundleAdjustment(
          options, ConfigWithImages(num_images), BlockLmHints(), problem.get());
      EXPECT_EQ(summary.termination_type, ceres::CONVERGENCE);
      // The variable starts at 0.5 and its minimum is at zero, so the result must be right
      // whichever solver ran.
      EXPECT_NEAR(storage[0], 0, 1e-3);
      const bool taken = num_images == 100 && !refused;
      // The suffix that marks a block solver result is 11 characters long. The length is tested
      // first because the subtraction is unsigned and would wrap around for a shorter message.
      EXPECT_EQ(summary.message.size() > 11 &&
                    summary.message.substr(summary.message.size() - 11) == " [block_lm]",
                taken);
      if (num_images == 100 && refused) {
        EXPECT_EQ(log.Warnings(),
                  std::vector<std::string>{"Block solver declined the bundle adjustment, "
                                           "running Ceres instead: use_nonmonotonic_steps is "
                                           "not supported"});
      } else {
        EXPECT_TRUE(log.Warnings().empty());
      }
    }
  }
}

TEST(DefaultBundleAdjuster, SolveReportsUnderItsTitle) {
  for (const bool print : {true, false}) {
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    BundleAdjustmentOptions options;
    options.print_summary = print;
    BundleAdjustmentConfig config = AllImages(model);
    config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
    auto adjuster = CreateDefaultBundleAdjuster(options, config, model);
    // Created after the adjuster, so the title can only come from Solve itself.
    LogCapture log;
    adjuster->Solve();
    EXPECT_EQ(log.Contains("Bundle adjustment report\n"), print);
  }
}

TEST(PrintSolverSummary, UnknownTermination) {
  ceres::Solver::Summary summary;
  summary.num_residuals_reduced = 1234;
  summary.termination_type = static_cast<ceres::TerminationType>(7);
  LogCapture log;
  PrintSolverSummary(summary, "Title");
  ASSERT_EQ(log.Messages().size(), 1u);
  // The leading line break ties the match to the start of a line, so the label's indentation is
  // checked too.
  EXPECT_NE(log.Messages()[0].find("\n    Residuals : 1234\n"), std::string::npos);
  EXPECT_NE(log.Messages()[0].find("\n  Termination : Unknown"), std::string::npos);
}

}  // namespace
}  // namespace sfmkit
