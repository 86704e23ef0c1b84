// Intrinsics priors, the pose-prior adjuster and the ground-control adjuster.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/bundle_adjustment_internal.h"
#include "sfmkit/estimators/bundle_adjustment_test_scenes.h"
#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using testutil::ThrownMessage;
using test::AllImages;
using test::QuietOptions;
using test::SmallScene;

// Checks the prior residuals, the rejection of bad settings and the two prior-based adjusters on
// small synthetic scenes. A typical test takes a scene with known geometry, derives priors or
// ground-control points from it, builds an adjuster and inspects the ceres problem, the log or the
// resulting model. The helpers take a sigma and build the matching covariance, so expected
// thresholds and costs can be worked out by hand. A log capture sees messages from its creation
// onwards, so its position in a test decides which phase is being asserted on.
template <typename Functor>
std::vector<double> Evaluate(const Functor& functor, const std::vector<double>& params,
                             int num_residuals) {
  std::vector<double> residuals(num_residuals);
  // The functors expect an array of block pointers, as ceres passes it. Here there is a single
  // block, the camera's parameters.
  const double* blocks[] = {params.data()};
  functor(blocks, residuals.data());
  return residuals;
}

////////////////////////////////////////////////////////////////////////////////
// Intrinsics priors.

TEST(IntrinsicsPriors, ResidualValues) {
  // Stands in for a camera's parameters: entries 0 and 1 serve the parameter and focal priors,
  // entries 2 to 4 the radial terms.
  const std::vector<double> x = {10, 2, 0.1, -0.2, 0.3};
  // Rows follow the index list and not the parameter order: (2 - 1) * 2 = 2 for index 1, then (10
  // - 12) * 0.5 = -1 for index 0.
  EXPECT_EQ(Evaluate(CameraParamsPriorCostFunctor({1, 0}, {1, 12}, {2, 0.5}), x, 2),
            (std::vector<double>{2, -1}));
  // Makes the focal length exactly e times f0, so the logarithms differ by 1 and the residual
  // equals the inverse sigma, 4.
  const double f0 = 10 / std::exp(1.0);
  EXPECT_NEAR(Evaluate(LogFocalPriorCostFunctor(0, std::log(f0), 4), x, 1)[0], 4, 1e-12);
  EXPECT_NEAR(Evaluate(LogFocalPriorCostFunctor(0, std::log(10.0), 4), x, 1)[0], 0, 1e-15);
  // The weighted sum below is 0.025 - 0.0125 + 0.0046875, less the target 0.01. Ten times that is
  // 0.071875.
  const double r = 0.5;
  EXPECT_NEAR(Evaluate(RadialDisplacementPriorCostFunctor(
                           {2, 3, 4}, {{r * r, std::pow(r, 4), std::pow(r, 6)}}, {10}, {0.01}),
                       x, 1)[0],
              10 * (0.1 * 0.25 - 0.2 * 0.0625 + 0.3 * std::pow(0.5, 6) - 0.01), 1e-12);
  // Slope a = 1 + sum h_j x_j against the margin.
  EXPECT_EQ(Evaluate(MonotonicityHingeCostFunctor({2}, {0}, 0.05, 1000), x, 1)[0], 0);
  // a = 1 - 0.25 * 2 equals the margin exactly.
  EXPECT_EQ(Evaluate(MonotonicityHingeCostFunctor({1}, {-0.25}, 0.5, 1000), x, 1)[0], 0);
  // The slope is 1 - 10 * 0.1 = 0, so the full margin of 0.05 is missing, and 1000 * 0.05 = 50.
  EXPECT_NEAR(Evaluate(MonotonicityHingeCostFunctor({2}, {-10}, 0.05, 1000), x, 1)[0], 50, 1e-9);
}

// The residual blocks that the priors of camera 1 (SIMPLE_RADIAL f, cx, cy,
// k) add, as evaluated at the camera's parameters.
std::vector<std::vector<double>> PriorResiduals(const CameraPriorOptions& prior,
                                                Reconstruction* model) {
  ceres::Problem problem;
  Camera& camera = model->Camera(1);
  // Registers the camera as a variable block first, since AddCameraIntrinsicsPriors asks the
  // problem whether it is constant.
  problem.AddParameterBlock(camera.params.data(), 4);
  BundleAdjustmentConfig config;
  config.SetCameraPrior(1, prior);
  AddCameraIntrinsicsPriors(config, {1}, *model, &problem);
  std::vector<ceres::ResidualBlockId> blocks;
  problem.GetResidualBlocks(&blocks);
  std::vector<std::vector<double>> residuals;
  for (const ceres::ResidualBlockId block : blocks) {
    std::vector<double> values(problem.GetCostFunctionForResidualBlock(block)->num_residuals());
    double cost = 0;
    // The false leaves any loss function out, so the values are the raw rows. The cost is required
    // by the call but not used.
    problem.EvaluateResidualBlock(block, false, &cost, values.data(), nullptr);
    residuals.push_back(values);
  }
  return residuals;
}

TEST(IntrinsicsPriors, SettingsBecomeRows) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  // The radial coefficient at index 3 is 0.2, the one value the priors of this test act on.
  model.Camera(1).params = {700, 320, 240, 0.2};
  CameraPriorOptions prior;
  RadialDisplacementPrior rd;
  rd.radial_idxs = {3};
  rd.radii = {0.5, 1};
  rd.sigmas = {0.1, 0.5};
  prior.radial_displacement = rd;
  MonotonicityHinge hinge;
  hinge.radial_idxs = {3};
  hinge.radius = 1;
  hinge.margin = 2;
  // The second hinge has no indices and must add no block, which is why two blocks are expected
  // below and not three.
  prior.hinges = {hinge, MonotonicityHinge()};
  const auto residuals = PriorResiduals(prior, &model);
  // The radial prior comes first and the hinge second, in the order in which
  // AddCameraIntrinsicsPriors adds them.
  ASSERT_EQ(residuals.size(), 2u);
  // Empty scales and targets: w = 1 / sigma, t = 0.
  EXPECT_NEAR(residuals[0][0], 0.2 * 0.25 / 0.1, 1e-12);
  // The second radius is 1, so each power of it is 1 and the row reduces to the coefficient over
  // its sigma, 0.4. The first row is 0.5.
  EXPECT_NEAR(residuals[0][1], 0.2 / 0.5, 1e-12);
  // Default multiplier 3 and exponent 2: a = 1 + 3 * 0.2 = 1.6.
  EXPECT_NEAR(residuals[1][0], 1000 * (2 - 1.6), 1e-9);
}

// Each case breaks one setting and compares the complete message, including the trailing space the
// check macros leave. The texts quote the checked expressions, so renaming a variable in the
// checks changes what is expected here.
TEST(IntrinsicsPriors, CheckTexts) {
  struct Case {
    std::string name;
    std::function<void(CameraPriorOptions*)> change;
    std::string error;
  };
  // Installs a valid radial prior and returns a reference to it, so a case needs to spoil just one
  // field.
  const auto rd = [](CameraPriorOptions* p) -> RadialDisplacementPrior& {
    p->radial_displacement = RadialDisplacementPrior();
    p->radial_displacement->radial_idxs = {3};
    p->radial_displacement->radii = {0.5};
    p->radial_displacement->sigmas = {0.1};
    return *p->radial_displacement;
  };
  const std::vector<Case> cases = {
      {"sigma",
       [](auto* p) {
         p->param_priors = {{0, 1, 0}};
       },
       "Check failed: prior.sigma > 0.0 (0 vs. 0) "},
      {"f0",
       [](auto* p) {
         p->log_focal = LogFocalPrior{0, -1, 1};
       },
       "Check failed: lf.f0 > 0.0 (-1 vs. 0) "},
      {"sigma_log",
       [](auto* p) {
         // NaN is neither above nor below zero; the check has to be written as "greater than" to
         // catch it.
         p->log_focal = LogFocalPrior{0, 700, NAN};
       },
       "Check failed: lf.sigma_log > 0.0 (nan vs. 0) "},
      {"radii", [&](auto* p) { rd(p).sigmas = {}; },
       "Check failed: rd.radii.size() == rd.sigmas.size() (1 vs. 0) "},
      {"radii without indices",
       [&](auto* p) {
         // With no index the prior would be skipped, yet the unequal list lengths still have to
         // throw, because the size checks run before that early return.
         rd(p).radial_idxs = {};
         p->radial_displacement->sigmas = {1, 2};
       },
       "Check failed: rd.radii.size() == rd.sigmas.size() (1 vs. 2) "},
      {"targets",
       [&](auto* p) {
         rd(p).target_deltas = {1, 2};
       },
       "Check failed: rd.target_deltas.empty() || rd.target_deltas.size() == rd.radii.size() "},
      {"scales",
       [&](auto* p) {
         rd(p).scales = {1, 2};
       },
       "Check failed: rd.scales.empty() || rd.scales.size() == rd.radii.size() "},
      {"exponents",
       [&](auto* p) {
         rd(p).exponents = {1, 2};
       },
       "Check failed: rd.exponents.empty() || rd.exponents.size() == rd.radial_idxs.size() "},
      {"radius sigma", [&](auto* p) { rd(p).sigmas = {-1}; },
       "Check failed: rd.sigmas[j] > 0.0 (-1 vs. 0) "},
      {"scale", [&](auto* p) { rd(p).scales = {0}; }, "Check failed: scale > 0.0 (0 vs. 0) "},
      {"hinge exponents",
       [](auto* p) {
         p->hinges.resize(1);
         // The index is needed for the case to work: a hinge without indices is skipped before its
         // checks.
         p->hinges[0].radial_idxs = {3};
         p->hinges[0].exponents = {1, 2};
       },
       "Check failed: hinge.exponents.empty() || hinge.exponents.size() == "
       "hinge.radial_idxs.size() "},
      {"hinge multipliers",
       [](auto* p) {
         p->hinges.resize(1);
         p->hinges[0].radial_idxs = {3};
         p->hinges[0].multipliers = {1, 2};
       },
       "Check failed: hinge.multipliers.empty() || hinge.multipliers.size() == "
       "hinge.radial_idxs.size() "},
      {"focal index",
       [](auto* p) {
         // The camera has parameters 0 to 3, so 4 is the first index out of range.
         p->log_focal = LogFocalPrior{4, 700, 1};
       },
       "Camera 1 has no parameter index 4 (it has 4 parameters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, so that nothing a failed construction left behind reaches the
    // next one.
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    CameraPriorOptions prior;
    c.change(&prior);
    BundleAdjustmentConfig config = AllImages(model);
    config.SetCameraPrior(1, prior);
    // Goes through the public factory, which shows that the exception leaves the default
    // adjuster's constructor unchanged.
    EXPECT_EQ(ThrownMessage([&] { CreateDefaultBundleAdjuster({}, config, model); }), c.error);
    // A constant camera gets no prior and no check.
    config.SetConstantCamIntrinsics(1);
    EXPECT_EQ(ThrownMessage([&] { CreateDefaultBundleAdjuster({}, config, model); }),
              "(nothing thrown)");
  }
}

TEST(IntrinsicsPriors, LogFocalPriorPullsAFreeFocal) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  BundleAdjustmentConfig config = AllImages(model);
  config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
  CameraPriorOptions prior;
  // The sigma is tight enough to outweigh the keypoints: an error of 0.5 at a focal length of 760
  // is about 0.00066 in the logarithm, or 66 sigmas.
  prior.log_focal = LogFocalPrior{0, 760, 1e-5};
  config.SetCameraPrior(1, prior);
  CreateDefaultBundleAdjuster(QuietOptions(), config, model)->Solve();
  EXPECT_NEAR(model.Camera(1).params[0], 760, 0.5);
}

////////////////////////////////////////////////////////////////////////////////
// Pose priors.

// Priors at the true projection centres plus noise of `sigma` metres.
std::unordered_map<image_t, PosePrior> PriorsOf(const Reconstruction& truth, double sigma) {
  // The fixed seed keeps the noise, and with it the error bounds of the tests, repeatable between
  // runs.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, sigma);
  std::unordered_map<image_t, PosePrior> priors;
  for (const image_t image_id : truth.RegImageIds()) {
    const Eigen::Vector3d offset(noise(rng), noise(rng), noise(rng));
    // The stated covariance matches the noise that was drawn, so weights and the derived alignment
    // threshold are consistent with the actual errors.
    priors[image_id] = PosePrior(truth.Image(image_id).ProjectionCenter() + offset,
                                 PosePrior::CARTESIAN, sigma * sigma * Eigen::Matrix3d::Identity());
  }
  return priors;
}

// Changes scale, rotation and translation together, so a test that starts from a model moved by it
// passes only if the alignment recovers all three.
const Sim3d kArbitrary(2.5,
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.7,
                                                            Eigen::Vector3d(1, 2, 3).normalized())),
                       Eigen::Vector3d(10, -5, 3));

// Sets the fields explicitly so that the expectations don't shift with the library's defaults.
PosePriorBundleAdjustmentOptions PriorOptions() {
  PosePriorBundleAdjustmentOptions options;
  options.use_robust_loss_on_prior_position = false;
  options.prior_position_loss_scale = 1;
  // Zero selects the threshold derived from the covariances. For priors with sigma 0.05 that is 3
  // * 0.05 = 0.15.
  options.prior_alignment_ransac_max_error = 0;
  options.skip_prior_alignment = false;
  options.prior_position_weight_K = 0;
  return options;
}

// Takes the worst image and not the mean, so one misplaced camera is enough to fail. Both models
// must contain the images registered in `truth`.
double MaxCentreError(const Reconstruction& model, const Reconstruction& truth) {
  double error = 0;
  for (const image_t image_id : truth.RegImageIds()) {
    error = std::max(
        error, (model.Image(image_id).ProjectionCenter() - truth.Image(image_id).ProjectionCenter())
                   .norm());
  }
  return error;
}

TEST(PosePriorBundleAdjuster, ReturnsTheModelInThePriorsFrame) {
  AdjustmentSceneOptions scene;
  scene.num_points = 60;
  scene.pixel_noise = 0.3;
  const Reconstruction truth = MakeAdjustmentScene(scene);
  Reconstruction model = truth;
  // Puts the model into a foreign frame before it is perturbed, so the perturbation sizes below
  // are in units of that frame, 2.5 times smaller in the truth's.
  model.Transform(kArbitrary);
  AdjustmentPerturbation perturbation;
  perturbation.translation = 0.02;
  perturbation.point = 0.02;
  PerturbAdjustmentScene(perturbation, &model);
  const std::unordered_map<image_t, PosePrior> priors = PriorsOf(truth, 0.05);
  // The pairs feed a direct similarity fit from the true centres to the noisy priors, independent
  // of the adjuster under test.
  std::vector<Eigen::Vector3d> src, tgt;
  for (const auto& [image_id, prior] : priors) {
    if (!truth.Image(image_id).HasTrivialFrame()) continue;
    src.push_back(truth.Image(image_id).ProjectionCenter());
    tgt.push_back(prior.position);
  }
  Matrix3x4d priors_from_truth;
  ASSERT_TRUE(EstimateSim3d(src, tgt, &priors_from_truth));
  // The keypoints fix the model's shape but not its position, rotation and scale, so the solve
  // should land near the truth as moved by that fit. Comparing with this copy permits a tighter
  // bound than comparing with the truth itself.
  Reconstruction expected = truth;
  expected.Transform(Sim3d::FromMatrix3x4(priors_from_truth));
  auto adjuster = CreatePosePriorBundleAdjuster(QuietOptions(), PriorOptions(), AllImages(model),
                                                priors, model);
  // Created after the adjuster, so it covers the two solves and not the messages of construction.
  LogCapture log;
  // Twice: the second solve starts again from the centred frame.
  for (int round = 0; round < 2; ++round) {
    const ceres::Solver::Summary summary = adjuster->Solve();
    EXPECT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();
    // As close to the truth as the priors' noise allows, and as close to the
    // truth moved onto the priors by a similarity as the keypoints allow.
    EXPECT_LT(MaxCentreError(model, truth), 2 * 0.05) << round;
    // Tighter than the bound of 0.1 above, because the part of the priors' noise that a similarity
    // can absorb is already contained in `expected`.
    EXPECT_LT(MaxCentreError(model, expected), 0.03) << round;
  }
  EXPECT_TRUE(log.Messages().empty());
}

TEST(PosePriorBundleAdjuster, ReportTitle) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  // Uses the default adjustment options, which print the summary; QuietOptions would suppress the
  // title being looked for.
  auto adjuster = CreatePosePriorBundleAdjuster({}, PriorOptions(), AllImages(model),
                                                PriorsOf(model, 0.05), model);
  LogCapture log;
  adjuster->Solve();
  EXPECT_TRUE(log.Contains("Pose Prior Bundle adjustment report\n"));
}

TEST(PosePriorBundleAdjuster, AlignmentThreshold) {
  std::unordered_map<image_t, PosePrior> priors;
  // A variance of 4 along one axis makes the largest standard deviation 2; the identity below
  // contributes 1.
  priors[1] = PosePrior(Eigen::Vector3d::Zero(), PosePrior::CARTESIAN,
                        Eigen::Vector3d(4, 1, 1).asDiagonal());
  priors[2] = PosePrior(Eigen::Vector3d::Zero(), PosePrior::CARTESIAN, Eigen::Matrix3d::Identity());
  priors[3] = PosePrior(Eigen::Vector3d::Zero(), PosePrior::CARTESIAN);  // NaN covariance
  // The mean is taken over the two usable priors. Counting the NaN one as well would give 3 * 3 /
  // 3 = 3.
  EXPECT_DOUBLE_EQ(PriorAlignmentThreshold(priors).value(), 4.5);
  // Leaves just the prior without a covariance, so no threshold can be formed.
  priors.erase(1);
  priors.erase(2);
  LogCapture log;
  EXPECT_FALSE(PriorAlignmentThreshold(priors));
  EXPECT_EQ(log.Warnings(),
            std::vector<std::string>{"No pose priors with valid covariance found."});
}

TEST(PosePriorBundleAdjuster, FailedAlignmentAdjustsWithoutPriors) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  const Reconstruction before = model;
  std::unordered_map<image_t, PosePrior> priors = PriorsOf(model, 0.05);
  for (auto it = priors.begin(); it != priors.end();) {
    // Keeps the priors of images 1 and 2, too few for a similarity in space. The loop continues
    // from the iterator that erase returns, since the erased one is no longer valid.
    it = it->first > 2 ? priors.erase(it) : std::next(it);
  }
  LogCapture log;
  auto adjuster = CreatePosePriorBundleAdjuster(QuietOptions(), PriorOptions(), AllImages(model),
                                                priors, model);
  // Looks at the last warning alone, so an earlier one from the estimation would not disturb the
  // test.
  EXPECT_EQ(log.Warnings().back(), "Alignment w.r.t. prior positions failed");
  // Not moved, no prior residual, three points held by the gauge.
  EXPECT_LT(MaxCentreError(model, before), 1e-12);
  std::vector<ceres::ResidualBlockId> blocks;
  adjuster->Problem()->GetResidualBlocksForParameterBlock(
      model.Frame(1).RigFromWorld().translation.data(), &blocks);
  // Each observed point contributes one block on this pose; a prior that slipped through would
  // make the count one higher.
  EXPECT_EQ(blocks.size(), model.Image(1).NumPoints3D());
  int num_constant_points = 0;
  for (auto& [id, point3D] : model.Points3D()) {
    num_constant_points += adjuster->Problem()->IsParameterBlockConstant(point3D.xyz.data());
  }
  // Three constant points are the mark of the gauge that the adjuster falls back to when it drops
  // the priors.
  EXPECT_EQ(num_constant_points, 3);
  adjuster->Solve();
  // The model starts at the geometry its keypoints were made from, so the solve should find
  // nothing to correct.
  EXPECT_LT(MaxCentreError(model, before), 1e-6);
}

TEST(PosePriorBundleAdjuster, PriorWeights) {
  struct Case {
    // Zero turns the weighting off, 3 gives a factor below 1 for this image, and 100 would give
    // 10000 / n, which the cap brings back to 1.
    double K;
    std::function<double(double)> factor;  // of the image's observation count
  };
  const std::vector<Case> cases = {
      {0, [](double) { return 1.0; }},
      {3, [](double n) { return std::min(9 / n, 1.0); }},
      {100, [](double) { return 1.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.K);
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    ceres::Problem problem;
    Rigid3d& pose = model.Frame(1).RigFromWorld();
    // Registers the pose by hand in place of a full adjuster, since AddPosePriorToProblem ignores
    // poses whose translation is not a block.
    problem.AddParameterBlock(pose.rotation.coeffs().data(), 4);
    problem.AddParameterBlock(pose.translation.data(), 3);
    // Its squared length is 0.09 + 0.16 = 0.25, so under the identity covariance the cost is half
    // of that, 0.125.
    const Eigen::Vector3d offset(0.3, 0, 0.4);
    PosePrior prior(model.Image(1).ProjectionCenter() + offset, PosePrior::CARTESIAN,
                    Eigen::Matrix3d::Identity());
    PosePriorBundleAdjustmentOptions options = PriorOptions();
    options.prior_position_weight_K = c.K;
    // The identity similarity keeps the prior in the model's own frame, and the null loss leaves
    // the cost purely quadratic.
    AddPosePriorToProblem(1, prior, options, Sim3d(), nullptr, model, &problem);
    std::vector<ceres::ResidualBlockId> blocks;
    problem.GetResidualBlocks(&blocks);
    ASSERT_EQ(blocks.size(), 1u);
    double cost = 0;
    problem.EvaluateResidualBlock(blocks[0], false, &cost, nullptr, nullptr);
    const double n = model.Image(1).NumPoints3D();
    // With 9 points or fewer the factor for K = 3 would be capped at 1, and the case could not be
    // told from the other two. With 18 points the factor is 0.5 and the cost 0.25.
    ASSERT_GT(n, 9);
    // cost = |offset|^2 / (2 factor).
    EXPECT_NEAR(cost, 0.25 / (2 * c.factor(n)), 1e-9);
  }
}

// The first two priors are turned away by the validity tests at the top. The zero covariance
// passes those and fails later, when the weighting functor throws, yet it must end in the same
// message.
TEST(PosePriorBundleAdjuster, UnusablePriorsAreRefused) {
  struct Case {
    std::string name;
    PosePrior prior;
  };
  const Eigen::Vector3d finite(1, 2, 3);
  const std::vector<Case> cases = {
      {"no position", PosePrior(Eigen::Vector3d::Constant(NAN), PosePrior::CARTESIAN,
                                Eigen::Matrix3d::Identity())},
      {"no covariance", PosePrior(finite, PosePrior::CARTESIAN)},
      {"zero covariance", PosePrior(finite, PosePrior::CARTESIAN, Eigen::Matrix3d::Zero())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconstruction model = MakeAdjustmentScene(SmallScene());
    ceres::Problem problem;
    // The translation block lets the zero covariance get past the test for a variable frame;
    // otherwise the function would return silently without an error.
    problem.AddParameterBlock(model.Frame(1).RigFromWorld().translation.data(), 3);
    LogCapture log;
    AddPosePriorToProblem(1, c.prior, PriorOptions(), Sim3d(), nullptr, model, &problem);
    // A refused prior must leave no residual behind, and the next check expects exactly one error
    // for it.
    EXPECT_EQ(problem.NumResidualBlocks(), 0);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"Could not add prior for image #1"});
  }
}

TEST(PosePriorBundleAdjuster, EmptyProblemStillReturnsTheModel) {
  AdjustmentSceneOptions scene = SmallScene();
  // Without points no image adds a residual and no pose becomes a parameter block, so the priors
  // find nothing to attach to either and the problem stays empty.
  scene.num_points = 0;
  Reconstruction model = MakeAdjustmentScene(scene);
  const Reconstruction before = model;
  PosePriorBundleAdjustmentOptions options = PriorOptions();
  // The model already lies in the priors' frame. Skipping the alignment means that centring is the
  // one move the constructor makes.
  options.skip_prior_alignment = true;
  auto adjuster = CreatePosePriorBundleAdjuster(QuietOptions(), options, AllImages(model),
                                                PriorsOf(model, 0.05), model);
  // Centred for the problem, back after the solve.
  EXPECT_GT(MaxCentreError(model, before), 1);
  LogCapture log;
  // The text is the initial message of a ceres summary, which shows that the solver did not run.
  EXPECT_EQ(adjuster->Solve().message, "ceres::Solve was not called.");
  EXPECT_LT(MaxCentreError(model, before), 1e-12);
  EXPECT_TRUE(log.Messages().empty());
}

TEST(PosePriorBundleAdjuster, OnlyReferenceImagesOfVariableFramesGetPriors) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  // Images 7 (reference) and 8 share rig frame 7; frame 1 is constant.
  BundleAdjustmentConfig config = AllImages(model);
  // Takes frame 1 out of the variables while its image still has a prior, which must then be
  // ignored.
  config.SetConstantRigFromWorldPose(1);
  PosePriorBundleAdjustmentOptions options = PriorOptions();
  options.skip_prior_alignment = true;
  std::unordered_map<image_t, PosePrior> priors;
  // One image for each outcome: 1 is in the constant frame, 7 gets its prior, and 8 shares frame 7
  // without being its reference.
  for (const image_t image_id : {1u, 7u, 8u}) {
    priors[image_id] = PosePrior(model.Image(image_id).ProjectionCenter(), PosePrior::CARTESIAN,
                                 Eigen::Matrix3d::Identity());
  }
  auto adjuster = CreatePosePriorBundleAdjuster(QuietOptions(), options, config, priors, model);
  // Counts the residual blocks that depend on a frame's translation. The frame must have a block
  // in the problem, so it is not used for frame 1.
  const auto count = [&](frame_t frame_id) {
    std::vector<ceres::ResidualBlockId> blocks;
    adjuster->Problem()->GetResidualBlocksForParameterBlock(
        model.Frame(frame_id).RigFromWorld().translation.data(), &blocks);
    // A prior on image 8 would attach to this same translation, so the expected count with a
    // single extra block also proves that it was left out.
    return blocks.size();
  };
  // Frame 7's residuals: the observations of both its images plus one prior.
  EXPECT_EQ(count(7), model.Image(7).NumPoints3D() + model.Image(8).NumPoints3D() + 1);
  // Frame 1's constant pose is frozen into its residuals.
  EXPECT_FALSE(
      adjuster->Problem()->HasParameterBlock(model.Frame(1).RigFromWorld().translation.data()));
}

////////////////////////////////////////////////////////////////////////////////
// Ground control.

// A GCP at `xyz` picked in the given images at its exact projections.
Gcp MakeGcp(const std::string& id, const Eigen::Vector3d& xyz, const Reconstruction& model,
            const std::vector<image_t>& image_ids, double sigma) {
  Gcp gcp;
  gcp.id = id;
  gcp.has_world = true;
  gcp.enu = xyz;
  gcp.covariance = sigma * sigma * Eigen::Matrix3d::Identity();
  // The picks name their image by file name, which is how the ground-control code finds it in the
  // model.
  for (const image_t image_id : image_ids) {
    const Image& image = model.Image(image_id);
    gcp.observations.push_back({image.Name(), image.ProjectPoint(xyz).value()});
  }
  return gcp;
}

TEST(GcpDiagnostics, AnglesErrorsAndUnknownImages) {
  const Reconstruction model = MakeAdjustmentScene(SmallScene());
  const Eigen::Vector3d xyz(0.2, -0.1, 0.3);
  // Three picks make 3 pairs and four make 6, so the minimum, maximum and mean angle are checked
  // over an odd and an even number of pairs.
  for (const std::vector<image_t>& image_ids :
       std::vector<std::vector<image_t>>{{1, 2, 3}, {1, 2, 3, 5}}) {
    SCOPED_TRACE(image_ids.size());
    Gcp gcp = MakeGcp("g", xyz, model, image_ids, 0.01);
    // Placed second and not last, to show that the error list keeps one slot per pick in the
    // original order.
    gcp.observations.insert(gcp.observations.begin() + 1, {"missing.jpg", {1, 2}});
    GcpDiagnostics record;
    LogCapture log;
    CollectGcpObservations(gcp, model, &record);
    EXPECT_EQ(log.Warnings(),
              std::vector<std::string>{"GCP `g` references unknown image `missing.jpg`"});
    ASSERT_TRUE(record.triangulated);
    EXPECT_LT((record.xyz - xyz).norm(), 1e-6);
    // The unknown image still counts as an observation, although it takes no part in the
    // triangulation.
    EXPECT_EQ(record.num_obs, image_ids.size() + 1);
    // NaN marks the pick without a usable image; the picks around it keep their own errors.
    EXPECT_TRUE(std::isnan(record.reproj_errors_px[1]));
    EXPECT_LT(record.reproj_errors_px[0], 1e-4);
    std::vector<double> angles;
    // Visits each unordered pair of known images once, leaving out the missing one, to recompute
    // the angles independently.
    for (size_t i = 0; i < image_ids.size(); ++i) {
      for (size_t j = i + 1; j < image_ids.size(); ++j) {
        const Eigen::Vector3d c1 = model.Image(image_ids[i]).ProjectionCenter();
        const Eigen::Vector3d c2 = model.Image(image_ids[j]).ProjectionCenter();
        // The first argument is the squared baseline between the two centres. The result is in
        // radians and is converted to degrees to match the record.
        angles.push_back(CalculateTriangulationAngle((c1 - c2).squaredNorm(), c1, c2, xyz) * 180 /
                         M_PI);
      }
    }
    ASSERT_EQ(angles.size(), image_ids.size() == 3 ? 3u : 6u);
    double sum = 0;
    for (const double angle : angles) sum += angle;
    EXPECT_NEAR(record.max_angle_deg, *std::max_element(angles.begin(), angles.end()), 1e-6);
    EXPECT_NEAR(record.min_angle_deg, *std::min_element(angles.begin(), angles.end()), 1e-6);
    EXPECT_NEAR(record.mean_angle_deg, sum / angles.size(), 1e-6);
  }
}

TEST(GcpDiagnostics, NothingUsable) {
  const Reconstruction model = MakeAdjustmentScene(SmallScene());
  Gcp gcp;
  gcp.id = "lost";
  gcp.observations = {{"a.jpg", {1, 2}}, {"b.jpg", {3, 4}}};
  // Three leftover records, to show that the call replaces the content of the list instead of
  // appending to it.
  std::vector<GcpDiagnostics> records(3);
  LogCapture log;
  ComputeBundleAdjustmentDiagnostics({gcp}, model, &records);
  ASSERT_EQ(records.size(), 1u);
  // One warning for each of the two names that the model doesn't contain.
  EXPECT_EQ(log.Warnings().size(), 2u);
  EXPECT_FALSE(records[0].triangulated);
  EXPECT_EQ(records[0].num_obs, 2u);
  EXPECT_TRUE(std::isnan(records[0].reproj_errors_px[0]) &&
              std::isnan(records[0].reproj_errors_px[1]));
  // An empty list of points must clear the record left by the previous call.
  ComputeBundleAdjustmentDiagnostics({}, model, &records);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(ThrownMessage([&] { ComputeBundleAdjustmentDiagnostics({}, model, nullptr); }),
            "'diagnostics' Must be non NULL");
}

TEST(GcpDiagnostics, SphereAndPerspectiveViewsTriangulateFromBearings) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  Camera& camera = model.Camera(1);
  // Changing the shared camera turns its images into sphere images, while their poses stay the
  // same.
  camera.model_id = CameraModelId::kSphereCamera;
  camera.params = Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 2000, 1000).params;
  const Eigen::Vector3d xyz(0.2, -0.1, 0.3);
  // Images 1 and 3 are sphere images, 2 and 4 perspective ones.
  Gcp gcp = MakeGcp("mixed", xyz, model, {2, 4}, 0.01);
  for (const image_t image_id : {1u, 3u}) {
    const Eigen::Vector3d bearing = (model.Image(image_id).CamFromWorld() * xyz).normalized();
    // Longitude and latitude of the viewing direction. Straight ahead, (0, 0, 1), gives (0, 0) and
    // lands on the principal point; (1, 0, 0) gives a quarter turn, 500 pixels further right at x
    // = 1500.
    const Eigen::Vector2d uv(std::atan2(bearing.x(), bearing.z()), std::asin(bearing.y()));
    // One turn spans 2000 pixels; the principal point is (1000, 500).
    gcp.observations.push_back(
        {model.Image(image_id).Name(), uv / (2 * M_PI) * 2000 + Eigen::Vector2d(1000, 500)});
  }
  GcpDiagnostics record;
  LogCapture log;
  CollectGcpObservations(gcp, model, &record);
  EXPECT_EQ(log.Warnings(), std::vector<std::string>{
                                "GCP `mixed` observed by mix of sphere and non-sphere cameras; "
                                "triangulating from unit bearings."});
  ASSERT_TRUE(record.triangulated);
  // The position is recovered although the picks of the two kinds of camera use different pixel
  // geometries, which works because both reduce to unit directions.
  EXPECT_LT((record.xyz - xyz).norm(), 1e-6);
}

// Shared limits for the ground-control tests: three picks, 2 degrees, and a largest deviation of
// 0.01 m as the border between fixed and variable points. The tests pick their sigmas on either
// side of that border.
GcpBundleAdjustmentOptions GeoregistrationOptions() {
  GcpBundleAdjustmentOptions options;
  options.min_num_observations = 3;
  options.min_triangulation_angle_deg = 2.0;
  options.skip_alignment = false;
  // Applies to points whose own covariance is unusable. It lies below the hard limit, so such
  // points end up fixed.
  options.gcp_default_sigma_m = 0.001;
  options.hard_anchor_max_sigma_m = 0.01;
  options.print_summary = false;
  return options;
}

// No three of these points lie on one line, so a similarity is still determined after one of them
// is dropped.
const std::vector<Eigen::Vector3d> kGcpPositions = {
    {0.8, 0.8, 0.5}, {-0.8, 0.7, -0.4}, {0.7, -0.9, 0.2}, {-0.6, -0.7, 0.8}};

// Names the points g0 to g3 in the order of the positions, with sigmas[i] belonging to point i;
// the list must have four entries. The picks are exact projections into images 1 to 5 of `truth`.
std::vector<Gcp> FourGcps(const Reconstruction& truth, const std::vector<double>& sigmas) {
  std::vector<Gcp> gcps;
  for (size_t i = 0; i < kGcpPositions.size(); ++i) {
    gcps.push_back(
        MakeGcp("g" + std::to_string(i), kGcpPositions[i], truth, {1, 2, 3, 4, 5}, sigmas[i]));
  }
  return gcps;
}

TEST(GeoBundleAdjuster, MovesTheModelOntoItsSurvey) {
  AdjustmentSceneOptions scene = SmallScene();
  scene.pixel_noise = 0.3;
  const Reconstruction truth = MakeAdjustmentScene(scene);
  Reconstruction model = truth;
  // The model starts far from the surveyed frame, so the solve alone could not be expected to
  // bring it back; the alignment has to.
  model.Transform(kArbitrary);
  PerturbAdjustmentScene(AdjustmentPerturbation(), &model);
  std::vector<GcpDiagnostics> diagnostics;
  LogCapture log;
  auto adjuster =
      CreateGeoBundleAdjuster(QuietOptions(), GeoregistrationOptions(), AllImages(model),
                              FourGcps(truth, {0.005, 0.005, 0.05, 0.05}), model, &diagnostics);
  // Sigmas of 5 mm are within the 10 mm limit and 50 mm is not, which yields two points of each
  // kind.
  EXPECT_TRUE(
      log.Contains("GCP anchoring: 2 hard (<= 0.010 m sigma, fixed), 2 soft (variable with "
                   "covariance-weighted prior)"));
  ASSERT_EQ(diagnostics.size(), 4u);
  for (const GcpDiagnostics& record : diagnostics) EXPECT_TRUE(record.used_in_ba);
  EXPECT_TRUE(diagnostics[0].hard_anchored);
  EXPECT_FALSE(diagnostics[2].hard_anchored);
  // The records hold the positions triangulated before the alignments.
  EXPECT_GT((diagnostics[0].xyz - kGcpPositions[0]).norm(), 1);
  EXPECT_TRUE(adjuster->Solve().IsSolutionUsable());
  for (size_t i = 0; i < kGcpPositions.size(); ++i) {
    GcpDiagnostics after;
    // Triangulates the original picks again in the adjusted model. The sigmas of 1 play no part in
    // that, and the result shows where the model now places the surveyed points.
    CollectGcpObservations(FourGcps(truth, {1, 1, 1, 1})[i], model, &after);
    // The picks were made in the truth; the model re-triangulates them.
    EXPECT_LT((after.xyz - kGcpPositions[i]).norm(), 0.02) << i;
  }
}

TEST(GeoBundleAdjuster, Gates) {
  const Reconstruction truth = MakeAdjustmentScene(SmallScene());
  struct Case {
    std::string name;
    std::function<void(Gcp*, GcpBundleAdjustmentOptions*)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no world", [](Gcp* g, auto*) { g->has_world = false; }, "no world coordinates"},
      {"two picks", [](Gcp* g, auto*) { g->observations.resize(2); }, "too few observations"},
      {"one usable pick",
       [](Gcp* g, auto*) {
         // Four picks pass the minimum of three, but a single one names a known image. That
         // isolates the triangulation failure from the count check, since a ray alone fixes no
         // point.
         g->observations.resize(4);
         for (int i = 1; i < 4; ++i) g->observations[i].image_name = "gone.jpg";
       },
       "triangulation failed"},
      {"narrow", [](Gcp*, GcpBundleAdjustmentOptions* o) { o->min_triangulation_angle_deg = 89; },
       "max triangulation angle below threshold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconstruction model = truth;
    std::vector<Gcp> gcps = FourGcps(truth, {0.005, 0.005, 0.005, 0.005});
    GcpBundleAdjustmentOptions options = GeoregistrationOptions();
    // Spoils one of the four points, leaving three, the smallest number the adjuster accepts. More
    // changes would make the construction throw.
    c.change(&gcps[1], &options);
    // The angle limit is an option and not a property of one point, so it rejects all four and the
    // construction throws for lack of points.
    if (c.name == "narrow") {
      // Every GCP fails; only the first reason matters here.
      EXPECT_NE(ThrownMessage([&] {
                  CreateGeoBundleAdjuster(QuietOptions(), options, AllImages(model), gcps, model);
                }),
                "(nothing thrown)");
      continue;
    }
    std::vector<GcpDiagnostics> diagnostics;
    LogCapture log;
    CreateGeoBundleAdjuster(QuietOptions(), options, AllImages(model), gcps, model, &diagnostics);
    // The reason is compared through the log because the records carry just the outcome checked
    // below.
    EXPECT_TRUE(log.Has(google::GLOG_WARNING, "Dropping GCP `g1`: " + c.reason));
    EXPECT_FALSE(diagnostics[1].used_in_ba);
    EXPECT_TRUE(diagnostics[0].used_in_ba);
  }
}

TEST(GeoBundleAdjuster, TooFewKeptGcps) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  std::vector<Gcp> gcps = FourGcps(model, {0.005, 0.005, 0.005, 0.005});
  // Two of four points remain usable, one short of the minimum.
  gcps[2].has_world = false;
  gcps[3].has_world = false;
  std::vector<GcpDiagnostics> diagnostics(1);
  EXPECT_EQ(ThrownMessage([&] {
              CreateGeoBundleAdjuster(QuietOptions(), GeoregistrationOptions(), AllImages(model),
                                      gcps, model, &diagnostics);
            }),
            "Check failed: kept_gcps_.size() >= 3u (2 vs. 3) GCP bundle adjustment requires >= 3 "
            "GCPs with >= 3 observations and a max triangulation angle >= 2 deg.");
  // The caller's list still has its original length, so a throwing construction does not write its
  // records.
  EXPECT_EQ(diagnostics.size(), 1u);
}

TEST(GeoBundleAdjuster, HardAndSoftAnchors) {
  struct Case {
    Eigen::Matrix3d covariance;
    bool hard;
  };
  const double s = 0.005;
  const std::vector<Case> cases = {
      {Eigen::Vector3d(s * s, s * s, s * s).asDiagonal(), true},
      {Eigen::Vector3d(s * s, s * s, 0.02 * 0.02).asDiagonal(), false},
      {Eigen::Vector3d(s * s, 1e-4, s * s).asDiagonal(), true},  // exactly 0.01
      {Eigen::Matrix3d::Zero(), true},                           // the default 0.001
      {Eigen::Vector3d(1, -1, 1).asDiagonal(), true},            // not positive definite
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Gcp gcp;
    gcp.covariance = cases[i].covariance;
    // The largest deviation over all directions decides: in the second case one axis with 0.02
    // makes the point soft although the other two have 0.005.
    EXPECT_EQ(LargestStandardDeviation(GcpCovariance(gcp, GeoregistrationOptions())) <= 0.01,
              cases[i].hard);
  }
  // Through the adjuster: hard points are constant, soft ones carry a prior.
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  std::vector<GcpDiagnostics> diagnostics;
  std::vector<Gcp> gcps = FourGcps(model, {0.005, 0.005, 0.005, 0.005});
  // Gives the last point the covariance with one loose axis, so one problem contains both fixed
  // and variable points.
  gcps[3].covariance = cases[1].covariance;
  // Constructed directly and not through the factory, because the test needs GcpPoints, which the
  // returned base class does not offer.
  GeoBundleAdjuster adjuster(QuietOptions(), PriorOptions(), GeoregistrationOptions(),
                             AllImages(model), {}, gcps, model, &diagnostics);
  EXPECT_TRUE(diagnostics[2].hard_anchored);
  EXPECT_FALSE(diagnostics[3].hard_anchored);
  ceres::Problem& problem = *adjuster.Problem();
  // The address of the stored point is what ceres knows the block by, so the vector itself has to
  // be queried and not a copy.
  EXPECT_TRUE(
      problem.IsParameterBlockConstant(const_cast<double*>(adjuster.GcpPoints()[2].data())));
  std::vector<ceres::ResidualBlockId> blocks;
  problem.GetResidualBlocksForParameterBlock(adjuster.GcpPoints()[3].data(), &blocks);
  EXPECT_EQ(blocks.size(), 6u);  // five picks and the prior
}

TEST(GeoBundleAdjuster, SoftOnlyWarnsOfDrift) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  LogCapture log;
  // A sigma of 1 m is far above the hard limit for each of the points, so none is fixed and
  // nothing but their priors holds the frame.
  auto adjuster = CreateGeoBundleAdjuster(QuietOptions(), GeoregistrationOptions(),
                                          AllImages(model), FourGcps(model, {1, 1, 1, 1}), model);
  EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                      "No hard-anchored GCPs and no pose priors: the 7-DoF gauge rests on soft "
                      "GCP position priors alone and may drift. Tighten the GCP std devs to <= "
                      "0.01 m to fix it."));
  LogCapture solve_log;
  GcpBundleAdjustmentOptions printing = GeoregistrationOptions();
  // The title depends on the printing option of the ground-control settings; the adjustment
  // options passed below stay quiet.
  printing.print_summary = true;
  CreateGeoBundleAdjuster(QuietOptions(), printing, AllImages(model), FourGcps(model, {1, 1, 1, 1}),
                          model)
      ->Solve();
  EXPECT_TRUE(solve_log.Contains("Geo bundle adjustment report\n"));
}

TEST(GeoBundleAdjuster, GcpWithoutResidualsIsNotUsed) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  std::vector<Gcp> gcps = FourGcps(model, {0.005, 0.005, 0.005, 0.005});
  // Cameras 1 and 2 constant and outside the problem: images 1-5 are theirs.
  BundleAdjustmentConfig config;
  // The points are picked in images 1 to 5, so none of the images adjusted here sees them. They
  // still pass the gates, because triangulation uses the model and not the configuration.
  for (const image_t image_id : {7u, 8u, 9u, 10u}) config.AddImage(image_id);
  std::vector<GcpDiagnostics> diagnostics;
  LogCapture log;
  CreateGeoBundleAdjuster(QuietOptions(), GeoregistrationOptions(), config, gcps, model,
                          &diagnostics);
  EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                      "GCP `g0` observation in image `image1.jpg` references a camera that is not "
                      "part of the bundle adjustment problem; skipping."));
  EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                      "GCP `g0` adds no residual to the bundle adjustment; it is not used."));
  // Passing the gates is not enough: a point counts as used when at least one of its picks entered
  // the problem.
  for (const GcpDiagnostics& record : diagnostics) EXPECT_FALSE(record.used_in_ba);
}

TEST(GeoBundleAdjuster, EmptyListUsesTheThreePointGauge) {
  Reconstruction model = MakeAdjustmentScene(SmallScene());
  // Two leftover records, to show that an empty list of points clears them.
  std::vector<GcpDiagnostics> diagnostics(2);
  LogCapture log;
  // An empty list is accepted, whereas one or two usable points would throw. Without points there
  // is no survey to align to, so the gauge has to come from the model.
  auto adjuster = CreateGeoBundleAdjuster(QuietOptions(), GeoregistrationOptions(),
                                          AllImages(model), {}, model, &diagnostics);
  EXPECT_TRUE(diagnostics.empty());
  int num_constant_points = 0;
  for (auto& [id, point3D] : model.Points3D()) {
    num_constant_points += adjuster->Problem()->IsParameterBlockConstant(point3D.xyz.data());
  }
  // Exactly three held points: fewer would leave the model free to move, and more would constrain
  // its shape.
  EXPECT_EQ(num_constant_points, 3);
  // The fallback is silent; the drift warning is meant for soft points and must not appear here.
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace sfmkit
