/*
 * Pins down what HsfmOptions::Check accepts, writes and logs, how SplitHsfmThreads divides a
 * budget, and what the two bundle adjustment builders return. Most tests start from a default
 * record, edit a few fields, call Check under a LogCapture and compare the record or the logged
 * lines. The expected messages are compared word for word, so a change to a rule or its text has
 * to be made here as well.
 */
#include "sfmkit/hsfm/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::LogCapture;

TEST(HsfmOptionsTest, DefaultsPassAndCompleteTheSets) {
  HsfmOptions options;
  // Set to the opposite of what Check must write, so the test cannot pass on a value that was
  // simply left alone.
  options.mapper.use_position_priors = false;
  // This and the next three edits go into the sets the values are copied from; the assertions
  // below then look for them in the receiving sets.
  options.mapper.use_spherical_geometry = true;
  options.mapper.max_extra_param = 0.5;
  options.geo.prior_position_weight_K = 7.0;
  options.geo.use_robust_loss_on_prior_position = true;
  LogCapture log;
  ASSERT_TRUE(options.Check());
  EXPECT_THAT(log.Errors(), IsEmpty());
  EXPECT_THAT(log.Warnings(), IsEmpty());
  // The real hardware count differs between machines, so only the lower bounds can be asserted
  // here. Exact splits are tested below with a count passed in.
  EXPECT_GE(options.num_workers, 1);
  EXPECT_GE(options.num_threads_per_worker, 1);
  EXPECT_EQ(options.mapper.num_threads, options.num_threads_per_worker);
  EXPECT_TRUE(options.mapper.use_position_priors);
  EXPECT_TRUE(options.mapper.use_robust_loss_on_prior_position);
  EXPECT_EQ(options.mapper.prior_position_weight_K, 7.0);
  EXPECT_EQ(options.mapper.prior_position_loss_scale, options.geo.prior_position_loss_scale);
  EXPECT_EQ(options.triangulation.max_extra_param, 0.5);
  EXPECT_TRUE(options.triangulation.use_spherical_triangulation);
  EXPECT_FALSE(options.run_two_view_calibration);
}

TEST(HsfmOptionsTest, ThreadSplit) {
  struct Case {
    int max_num_threads, num_workers, hardware;
    int workers, threads;
  };
  // In the first row the budget is 24, the workers are min(24, 8) = 8 and each gets 24 / 8 = 3
  // threads. A hardware count of 0 still yields one worker with one thread. For {6, 4, 24} the
  // explicit budget wins over the hardware, and 6 / 4 rounds down to 1.
  for (const Case& c : std::vector<Case>{{-1, -1, 24, 8, 3},
                                         {-1, -1, 4, 4, 1},
                                         {-1, -1, 64, 8, 8},
                                         {-1, -1, 0, 1, 1},
                                         {6, 4, 24, 4, 1},
                                         {-1, 32, 16, 16, 1},
                                         {3, -1, 24, 3, 1},
                                         {10, 4, 24, 4, 2}}) {
    const HsfmThreadSplit split = SplitHsfmThreads(c.max_num_threads, c.num_workers, c.hardware);
    EXPECT_EQ(split.num_workers, c.workers) << c.max_num_threads << " " << c.num_workers;
    EXPECT_EQ(split.num_threads_per_worker, c.threads) << c.max_num_threads << " " << c.num_workers;
  }
}

TEST(HsfmOptionsTest, RuleLinesInOrder) {
  struct Case {
    std::function<void(HsfmOptions&)> edit;
    std::vector<std::string> errors;
  };
  // Each edit breaks an otherwise valid default record. The first two rows separate the two rules
  // on num_workers: 0 satisfies the lower bound and fails only the second rule, while -2 fails the
  // first and never reaches the second.
  const std::vector<Case> cases = {
      {[](HsfmOptions& o) { o.num_workers = 0; }, {"Check failed: num_workers != 0 (0 vs. 0)"}},
      {[](HsfmOptions& o) { o.num_workers = -2; },
       {"Check failed: num_workers >= -1 (-2 vs. -1)"}},
      {[](HsfmOptions& o) { o.pilot_num_frames = 1; },
       {"Check failed: pilot_num_frames > 1 (1 vs. 1)"}},
      {[](HsfmOptions& o) { o.ba_local_max_refinement_change = -0.5; },
       {"Check failed: ba_local_max_refinement_change >= 0.0 (-0.500000 vs. 0.000000)"}},
      {[](HsfmOptions& o) {
         // Two sets are broken at once. Only the partition lines are expected, which shows that
         // Check stops at the first failing set and does not go on to the cluster gates.
         o.partition.leaf_max_num_frames = 0;
         o.cluster_gates.min_registered_frame_ratio = 2.0;
       },
       {"partition", "Check failed: partition.Check()"}},
      {[](HsfmOptions& o) { o.mapper.max_focal_length_ratio = 0.05; },
       {"Check failed: max_focal_length_ratio >= min_focal_length_ratio (0.050000 vs. 0.100000)",
        "Check failed: mapper.Check()"}},
      {[](HsfmOptions& o) { o.root.reduced_grid_size = 0; },
       {"Check failed: reduced_grid_size >= 1 (0 vs. 1)", "Check failed: root.Check()"}},
      {[](HsfmOptions& o) { o.cluster_gates.min_registered_frame_ratio = 1.5; },
       {"Check failed: min_registered_frame_ratio <= 1.0 (1.500000 vs. 1.000000)",
        "Check failed: cluster_gates.Check()"}},
      {[](HsfmOptions& o) { o.cluster_gates.max_mean_reproj_error_px = 0; },
       {"Check failed: max_mean_reproj_error_px > 0.0 (0.000000 vs. 0.000000)",
        "Check failed: cluster_gates.Check()"}},
      {[](HsfmOptions& o) { o.geo.min_sigma_m = 0; },
       {"Check failed: min_sigma_m > 0.0 (0.000000 vs. 0.000000)", "Check failed: geo.Check()"}},
  };
  for (const Case& c : cases) {
    HsfmOptions options;
    c.edit(options);
    LogCapture log;
    EXPECT_FALSE(options.Check());
    const std::vector<std::string> errors = log.Errors();
    // Equal counts prove that no later rule logged anything, and they keep the index into c.errors
    // below in range. The last expected line is printed to tell which case failed.
    ASSERT_EQ(errors.size(), c.errors.size()) << c.errors.back();
    for (size_t i = 0; i < errors.size(); ++i) {
      // A set's own rule line belongs to the set; only its presence is checked.
      if (c.errors[i] == "partition") continue;
      EXPECT_EQ(errors[i], c.errors[i]);
    }
  }
}

TEST(HsfmOptionsTest, ThreadSplitIsWrittenEvenWhenALaterRuleFails) {
  HsfmOptions options;
  // A budget of 10 for 4 workers gives 10 / 4 = 2 threads each, a result that the defaults of 1
  // could not imitate.
  options.max_num_threads = 10;
  options.num_workers = 4;
  // This value breaks a set checked after the split, so the failure comes when the thread counts
  // are already in place.
  options.cluster_gates.min_registered_frame_ratio = 2.0;
  LogCapture log;
  EXPECT_FALSE(options.Check());
  EXPECT_EQ(options.num_workers, 4);
  EXPECT_EQ(options.num_threads_per_worker, 2);
  EXPECT_EQ(options.mapper.num_threads, 2);
}

TEST(HsfmOptionsTest, CalibrationLayerSwitchesTheTwoViewStageOn) {
  // Both starting states must end with the stage switched on, but only the switched-off one may
  // produce the warning.
  for (const bool two_view : {false, true}) {
    HsfmOptions options;
    options.run_calibration_layer = true;
    options.run_two_view_calibration = two_view;
    LogCapture log;
    ASSERT_TRUE(options.Check());
    EXPECT_TRUE(options.run_two_view_calibration);
    // Comparing the whole list also rules out extra warnings, and requires an empty list when the
    // stage was already on.
    EXPECT_EQ(log.Warnings(),
              two_view ? std::vector<std::string>{}
                       : std::vector<std::string>{
                             "dorvik: the calibration layer needs the two-view stage for the C0 "
                             "focal anchor; enabling it"});
  }
}

TEST(HsfmOptionsTest, BundleAdjustmentBuilders) {
  HsfmOptions options;
  // The two limits differ from each other and from the defaults, so a builder that read the wrong
  // field would be noticed.
  options.ba_local_max_num_iterations = 7;
  options.ba_global_max_num_iterations = 9;
  // Check is not called in this test, so the value it would derive is set by hand; the builders
  // take it as it stands.
  options.num_threads_per_worker = 3;
  options.ba_refine_sensor_from_rig = true;
  options.ba_use_block_solver = true;
  options.ba_gpu_index = "1";
  options.mapper.sphere_weighting_mode = 1;

  using Loss = BundleAdjustmentOptions::LossFunctionType;
  const BundleAdjustmentOptions local = options.MakeLocalBundleAdjustmentOptions();
  const BundleAdjustmentOptions global = options.MakeBundleAdjustmentOptions();
  EXPECT_EQ(local.loss_function_type, Loss::SOFT_L_ONE);
  EXPECT_EQ(local.loss_function_scale, 1.0);
  EXPECT_EQ(local.solver_options.max_num_iterations, 7);
  EXPECT_EQ(local.solver_options.gradient_tolerance, 10.0);
  EXPECT_EQ(global.loss_function_type, Loss::TRIVIAL);
  EXPECT_EQ(global.solver_options.max_num_iterations, 9);
  EXPECT_EQ(global.solver_options.gradient_tolerance, 1.0);
  // These settings must be the same for both builders. The 50000 is the record's own default
  // passed through, as the test does not edit it.
  for (const BundleAdjustmentOptions& ba : {local, global}) {
    EXPECT_EQ(ba.solver_options.function_tolerance, 0.0);
    EXPECT_EQ(ba.solver_options.parameter_tolerance, 0.0);
    EXPECT_EQ(ba.solver_options.max_linear_solver_iterations, 100);
    EXPECT_EQ(ba.solver_options.num_threads, 3);
    EXPECT_FALSE(ba.refine_focal_length);
    EXPECT_FALSE(ba.refine_principal_point);
    EXPECT_FALSE(ba.refine_extra_params);
    EXPECT_TRUE(ba.refine_sensor_from_rig);
    EXPECT_FALSE(ba.print_summary);
    EXPECT_TRUE(ba.use_block_solver);
    EXPECT_EQ(ba.gpu_index, "1");
    EXPECT_EQ(ba.min_num_residuals_for_cpu_multi_threading, 50000);
    EXPECT_EQ(ba.sphere_camera_noise_model, 1);
  }
}

}  // namespace
}  // namespace sfmkit
