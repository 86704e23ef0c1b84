/*
 * Pins the refinement's option table, its validation, the solver settings of a round, the stop
 * rule and the report format, then runs the database preparation and the rounds themselves on a
 * synthetic ring of images. The first tests need no files: they change one record and compare what
 * comes back. The driver tests share a fixture that holds the true scene and a scratch folder.
 * They follow the order a real run needs: write the database, store the reference positions as
 * priors, load the cache, then refine a copy of the true model.
 */
#include "sfmkit/georeference/geo_refinement.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "sfmkit/scene/database.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;
using testutil::ScratchDir;

TEST(GeoRefinementOptions, RegistersEveryOptionInOrderWithItsDefault) {
  OptionManager manager;
  // The manager may bring options of its own, so the count taken before registration marks where
  // this group starts. Entry i of the table is then compared with registered[num_before + i],
  // which makes the order part of the test.
  const size_t num_before = manager.app->get_options().size();
  GeoRefinementOptions options;
  AddGeoRefinementOptions(manager, &options);
  struct Expected {
    const char* name;
    const char* type;
    const char* default_text;
  };
  // Booleans are expected as 0 or 1 and whole doubles without a decimal point, so 4.0 reads "4".
  // Names can differ from the fields: the 5 of default_sigma_m appears under
  // prior_default_sigma_m, and the triangulation settings carry a tri_ prefix.
  const std::vector<Expected> expected = {
      {"min_num_matches", "INT", "15"},
      {"ignore_watermarks", "BOOLEAN", "0"},
      {"max_refinements", "INT", "5"},
      {"max_refinement_change", "FLOAT", "0.01"},
      {"stop_min_improvement_frac", "FLOAT", "0.05"},
      {"stop_absolute_error_floor_px", "FLOAT", "0.85"},
      {"filter_max_reproj_error", "FLOAT", "4"},
      {"filter_min_tri_angle", "FLOAT", "1.5"},
      {"ba_max_num_iterations", "INT", "50"},
      {"ba_function_tolerance", "FLOAT", "0"},
      {"ba_refine_sensor_from_rig", "BOOLEAN", "1"},
      {"ba_min_num_residuals_for_cpu_multi_threading", "INT", "50000"},
      {"ba_use_gpu", "BOOLEAN", "0"},
      {"ba_gpu_index", "TEXT", "-1"},
      {"ba_use_block_solver", "BOOLEAN", "0"},
      {"sphere_camera_ba_noise_model", "TEXT", "pixel"},
      {"num_threads", "INT", "-1"},
      {"prior_position_weight_K", "FLOAT", "0"},
      {"use_robust_loss_on_prior_position", "BOOLEAN", "0"},
      {"prior_position_loss_scale", "FLOAT", "2.7955"},
      {"robust_loss_max_stddev_m", "FLOAT", "0.35"},
      {"prior_default_sigma_m", "FLOAT", "5"},
      {"prior_min_sigma_m", "FLOAT", "0.005"},
      {"intrinsics_pp_sigma_px", "FLOAT", "1"},
      {"min_focal_length_ratio", "FLOAT", "0.1"},
      {"max_focal_length_ratio", "FLOAT", "10"},
      {"max_extra_param", "FLOAT", "1"},
      {"tri_max_transitivity", "INT", "1"},
      {"tri_create_max_angle_error", "FLOAT", "2"},
      {"tri_continue_max_angle_error", "FLOAT", "2"},
      {"tri_merge_max_reproj_error", "FLOAT", "4"},
      {"tri_complete_max_reproj_error", "FLOAT", "4"},
      {"tri_complete_max_transitivity", "INT", "5"},
      {"tri_re_max_angle_error", "FLOAT", "5"},
      {"tri_re_min_ratio", "FLOAT", "0.2"},
      {"tri_re_max_trials", "INT", "1"},
      {"tri_min_angle", "FLOAT", "1.5"},
      {"tri_ignore_two_view_tracks", "BOOLEAN", "1"},
  };
  // Adding or removing an option means changing this number as well as the table, so the command
  // line cannot grow unnoticed. The size check two lines on must stop the test, because the loop
  // indexes past num_before without further bounds checks.
  ASSERT_EQ(expected.size(), 38u);
  const std::vector<CLI::Option*> registered = manager.app->get_options();
  ASSERT_EQ(registered.size(), num_before + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const CLI::Option* option = registered[num_before + i];
    EXPECT_EQ(option->get_name(), std::string("--GeoRefinement.") + expected[i].name);
    EXPECT_EQ(option->get_type_name(), expected[i].type);
    EXPECT_EQ(option->get_default_str(), expected[i].default_text);
  }
  // Code-only fields and the shared blocks keep their defaults.
  EXPECT_FALSE(options.refine_intrinsics);
  // Neither this switch nor skip_prior_alignment has a row in the table above, so code sets them,
  // not the command line.
  EXPECT_TRUE(options.use_pose_priors);
  EXPECT_TRUE(options.skip_prior_alignment);
  EXPECT_FALSE(options.triangulation.use_spherical_triangulation);
  // None of these thresholds can be set through a "GeoRefinement." option, so the record's own
  // defaults decide. They are compared exactly, which means that even a small retuning of the
  // shared gate block shows up here.
  const CalibGateOptions& gates = options.calib_gates;
  EXPECT_EQ(gates.focal_min_reg_images, 8);
  EXPECT_EQ(gates.k1_min_reg_images, 10);
  EXPECT_EQ(gates.k2_min_reg_images, 15);
  EXPECT_EQ(gates.k3_min_reg_images, 20);
  EXPECT_EQ(gates.pp_min_reg_images, 20);
  EXPECT_EQ(gates.f_gate_D_rot, 0.03);
  EXPECT_EQ(gates.f_gate_D_z, 0.05);
  EXPECT_EQ(gates.f_gate_min_altitude_range_m, 10.0);
  EXPECT_EQ(gates.f_gate_altitude_range_sigma_mult, 10.0);
  EXPECT_EQ(gates.altitude_range_quantile, 0.05);
  EXPECT_EQ(gates.k1_gate_D_r, 0.5);
  EXPECT_EQ(gates.k2_gate_D_r, 0.7);
  EXPECT_EQ(gates.k3_gate_D_r, 0.8);
  EXPECT_EQ(gates.k1_gate_min_quadrants, 3);
  EXPECT_EQ(gates.k2_gate_min_quadrants, 3);
  EXPECT_EQ(gates.k3_gate_min_quadrants, 4);
  EXPECT_EQ(gates.k1_gate_max_radial_gap, 0.25);
  EXPECT_EQ(gates.k2_gate_max_radial_gap, 0.15);
  EXPECT_EQ(gates.k3_gate_max_radial_gap, 0.15);
  EXPECT_EQ(gates.radial_gap_band_width, 0.05);
  EXPECT_EQ(gates.radial_gap_band_min_count, 10);
  EXPECT_EQ(gates.pp_gate_D_pp, 0.25);
  EXPECT_TRUE(gates.rtk_gate_enabled);
  EXPECT_EQ(gates.rtk_max_horizontal_sigma_m, 0.1);
  EXPECT_EQ(gates.rtk_max_vertical_sigma_m, 0.15);
  EXPECT_EQ(gates.rtk_min_stated_frac, 0.9);
  EXPECT_EQ(gates.gate_max_reproj_error_px, 4.0);
  EXPECT_EQ(gates.gate_confirmations, 2);
  EXPECT_EQ(gates.focal_sigma_log_c1, 0.05);
  EXPECT_EQ(gates.focal_sigma_log_c2, 0.01);
  EXPECT_EQ(gates.pp_sigma_frac_c0, 0.004);
  EXPECT_EQ(gates.pp_sigma_frac_c1, 0.003);
  EXPECT_EQ(gates.pp_sigma_max_px, 35.0);
  EXPECT_EQ(gates.pp_bound_frac, 0.02);
  EXPECT_FALSE(gates.hold_focal_when_freeing_k3);
  EXPECT_EQ(gates.global_stop_min_improvement_frac, 0.05);
  // The gate block has its own error floor of 1.2, separate from the 0.85 of
  // stop_absolute_error_floor_px. Changing one leaves the other as it is.
  EXPECT_EQ(gates.global_stop_absolute_error_floor_px, 1.2);
}

// Each case starts from a valid default record and changes a single field, so a failure can only
// come from that field.
TEST(GeoRefinementOptions, CheckReportsTheFirstBrokenValue) {
  EXPECT_TRUE(GeoRefinementOptions().Check());
  struct Case {
    void (*change)(GeoRefinementOptions*);
    bool valid;
    std::string message;
  };
  // The accepted cases mark the edges of the ranges: a change share of 0 is valid because it
  // switches that stop rule off, and a thread count of -7 passes although -1 is the documented
  // value. The noise model is compared with case, so "Pixel" fails.
  const std::vector<Case> cases = {
      {[](GeoRefinementOptions* o) { o->sphere_camera_ba_noise_model = "Pixel"; }, false,
       "Invalid option value: sphere_camera_ba_noise_model must be \"pixel\" "
       "or \"angular\", "
       "but is \"Pixel\""},
      {[](GeoRefinementOptions* o) { o->sphere_camera_ba_noise_model = "angular"; }, true, ""},
      {[](GeoRefinementOptions* o) { o->max_refinements = 0; }, false,
       "Check failed: max_refinements > 0 (0 vs. 0)"},
      {[](GeoRefinementOptions* o) { o->max_refinement_change = 0; }, true, ""},
      {[](GeoRefinementOptions* o) { o->prior_position_loss_scale = 0; }, false,
       "Check failed: prior_position_loss_scale > 0. (0.000000 vs. 0.000000)"},
      {[](GeoRefinementOptions* o) { o->min_sigma_m = -1; }, false,
       "Check failed: min_sigma_m > 0. (-1.000000 vs. 0.000000)"},
      {[](GeoRefinementOptions* o) { o->num_threads = -7; }, true, ""},
      {[](GeoRefinementOptions* o) { o->triangulation.min_angle = -1; }, false,
       "Check failed: triangulation.Check()"},
  };
  for (const Case& c : cases) {
    GeoRefinementOptions options;
    c.change(&options);
    LogCapture logs;
    EXPECT_EQ(options.Check(), c.valid) << c.message;
    if (!c.valid) {
      const std::vector<std::string> errors = logs.Messages(google::GLOG_ERROR);
      ASSERT_FALSE(errors.empty());
      // The last message is compared because a nested check, such as that of the triangulation
      // settings, may log its own failure before the outer one. The assertion before it keeps
      // back() from being called on an empty list.
      EXPECT_EQ(errors.back(), c.message);
    }
  }
}

// The inputs are set away from their defaults, for example 7 iterations instead of 50 and false
// for the sensor poses, so a setting that is not carried over shows up as a mismatch.
TEST(GeoRefinementOptions, RoundOptionsNeverRefineIntrinsics) {
  GeoRefinementOptions options;
  options.ba_max_num_iterations = 7;
  options.ba_function_tolerance = 1e-6;
  options.ba_refine_sensor_from_rig = false;
  options.num_threads = 3;
  options.ba_gpu_index = "1";
  const BundleAdjustmentOptions ba = options.MakeBundleAdjustmentOptions();
  EXPECT_FALSE(ba.refine_focal_length);
  EXPECT_FALSE(ba.refine_principal_point);
  EXPECT_FALSE(ba.refine_extra_params);
  EXPECT_FALSE(ba.refine_sensor_from_rig);
  EXPECT_TRUE(ba.refine_rig_from_world);
  EXPECT_FALSE(ba.print_summary);
  EXPECT_EQ(ba.loss_function_type, BundleAdjustmentOptions::LossFunctionType::TRIVIAL);
  // The text option becomes a number for the adjuster: "pixel" gives 0 here and "angular" gives 1
  // at the end of the test.
  EXPECT_EQ(ba.sphere_camera_noise_model, 0);
  EXPECT_EQ(ba.gpu_index, "1");
  EXPECT_EQ(ba.solver_options.max_num_iterations, 7);
  EXPECT_EQ(ba.solver_options.num_threads, 3);
  EXPECT_EQ(ba.solver_options.function_tolerance, 1e-6);
  EXPECT_EQ(ba.solver_options.gradient_tolerance, 1.0);
  EXPECT_EQ(ba.solver_options.parameter_tolerance, 0.0);
  EXPECT_EQ(ba.solver_options.max_linear_solver_iterations, 100);
  EXPECT_EQ(ba.solver_options.logging_type, ceres::SILENT);
  options.sphere_camera_ba_noise_model = "angular";
  EXPECT_EQ(options.MakeBundleAdjustmentOptions().sphere_camera_noise_model, 1);
}

TEST(ShouldStopGeoRefinement, ChangeThenFloorThenImprovement) {
  GeoRefinementOptions defaults;  // change 0.01, improvement 0.05, floor 0.85
  GeoRefinementOptions no_change_rule;
  no_change_rule.max_refinement_change = 0;
  struct Case {
    const char* what;
    // A reference, so the two option records must outlive the table; both are declared before it
    // in the test.
    const GeoRefinementOptions& options;
    GeoRoundResult round;
    double changed;
    bool stop;
  };
  // Improvement is measured against the initial error. From 0.8 / 0.96 = 0.833 to 0.8 it is 4 %,
  // under the 5 % limit, so the rounds stop; from 0.8 / 0.9 = 0.889 it is 10 %, so they go on.
  // From 0.86 to 0.85 it is only 1.2 %, but 0.85 is not below the floor. A start from zero error
  // has no share to compute and counts as converged. With the limit at 0, a change of 0 is not
  // below it.
  const std::vector<Case> cases = {
      {"little change", defaults, {true, 2.0, 1.9}, 0.005, true},
      {"little change after a failed round", defaults, {false, 0, 0}, 0.005, true},
      {"no observations with the rule off", no_change_rule, {true, 2.0, 1.0}, 0.0, false},
      {"above the floor, tiny improvement", defaults, {true, 0.9001, 0.9}, 0.5, false},
      {"below the floor, 4 % better", defaults, {true, 0.8 / 0.96, 0.8}, 0.5, true},
      {"below the floor, 10 % better", defaults, {true, 0.8 / 0.9, 0.8}, 0.5, false},
      {"below the floor from no error", defaults, {true, 0.0, 0.0}, 0.5, true},
      {"failed round below the floor", defaults, {false, 0.81, 0.8}, 0.5, false},
      {"exactly at the floor", defaults, {true, 0.86, 0.85}, 0.5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldStopGeoRefinement(c.options, c.round, c.changed), c.stop) << c.what;
  }
}

TEST(FormatIntrinsicsReport, DefaultStreamFormatSeparatedByCommas) {
  EXPECT_EQ(FormatIntrinsicsReport({}), "");
  EXPECT_EQ(FormatIntrinsicsReport({1000}), "1000");
  // Default streams keep six significant digits, so 1234.5678 loses its last two digits. The text
  // suits a log and cannot restore the exact parameters.
  EXPECT_EQ(FormatIntrinsicsReport({1234.5678, 0.5, -1e-7}), "1234.57, 0.5, -1e-07");
}

// A ring of twelve images and its database: matches and, on request, a WGS84
// position prior per image.
class GeoRefinementDriverTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so every test gets its own scene
  // and no change carries over.
  void SetUp() override {
    MapperSceneOptions options;
    options.num_frames = 12;
    options.num_points = 200;
    scene_ = MakeMapperScene(options);
  }

  // The database object is local and is closed on return, so the code under test can open the
  // finished file by its path. Tests that reuse the default name find the same file again through
  // dir_.
  std::string WriteDatabase(bool wgs84_priors, const std::string& name = "database.db") {
    const std::string path = dir_.Path(name).string();
    Database database(path);
    MapperSceneDatabaseOptions options;
    options.pose_priors = wgs84_priors;
    options.wgs84_origin = Eigen::Vector3d(46.5, 6.6, 400);
    WriteMapperSceneDatabase(scene_, options, &database);
    return path;
  }

  // The true centres of the named images, as reference positions.
  void References(const std::vector<std::string>& names, std::vector<Eigen::Vector3d>* positions,
                  std::vector<Eigen::Matrix3d>* covariances) const {
    for (const std::string& name : names) {
      const Image* image = scene_.truth.FindImageWithName(name);
      // A name missing from the scene gets a zero position instead of being left out, which keeps
      // the lists equal in length, as WritePosePriorsToDatabase demands.
      positions->push_back(image != nullptr ? image->ProjectionCenter() : Eigen::Vector3d::Zero());
      // A variance of 0.01 square metres on each axis, which is a sigma of 0.1 m.
      covariances->push_back(0.01 * Eigen::Matrix3d::Identity());
    }
  }

  // Its truth model serves both as the start of the refinement and as the measure of the result.
  MapperScene scene_;
  ScratchDir dir_;
};

// Follows mixed priors from the database into the cache: writing touches the named images of the
// model, and loading then keeps just those.
TEST_F(GeoRefinementDriverTest, PosePriorsReplaceTheModelImagesPriorsOnly) {
  const std::string path = WriteDatabase(/*wgs84_priors=*/true);
  const std::vector<std::string> names = {"image0001.jpg", "not_in_model.jpg", "image0003.jpg"};
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Matrix3d> covariances;
  References(names, &positions, &covariances);
  // Three names go in and two are written, since the middle one is not in the model.
  EXPECT_EQ(WritePosePriorsToDatabase(path, scene_.truth, names, positions, covariances), 2u);
  {
    Database database(path);
    EXPECT_EQ(database.ReadPosePrior(1).coordinate_system, PosePrior::CARTESIAN);
    EXPECT_EQ(database.ReadPosePrior(1).position, positions[0]);
    EXPECT_EQ(database.ReadPosePrior(2).coordinate_system, PosePrior::WGS84);
    EXPECT_EQ(database.ReadPosePrior(3).position_covariance, covariances[2]);
    // Still twelve rows, one per image, so the two writes updated existing priors and added none.
    // Image 2, which was not named, keeps its WGS84 prior above.
    EXPECT_EQ(database.CountRows("pose_priors"), 12);
  }
  // Leaves three names and three positions but two covariances.
  covariances.pop_back();
  EXPECT_THROW(WritePosePriorsToDatabase(path, scene_.truth, names, positions, covariances),
               std::invalid_argument);

  // The cache keeps the reference positions and drops the WGS84 rest.
  LogCapture logs;
  GeoRefinementOptions options;
  std::shared_ptr<DatabaseCache> cache = LoadGeoDatabaseCache(options, path);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->NumPosePriors(), 2u);
  // The position comes back bit for bit, so setting up the priors applies no conversion or shift
  // to CARTESIAN ones.
  EXPECT_EQ(cache->PosePrior(3).position, positions[2]);
  ASSERT_EQ(logs.Warnings().size(), 1u);
  // Twelve priors less the two reference positions leaves ten to ignore, reported in one warning
  // instead of ten.
  EXPECT_EQ(logs.Warnings()[0],
            "Ignoring 10 pose prior(s) that are not "
            "reference positions of this run (the "
            "database keeps them)");
  // All-WGS84 priors are set up as before.
  cache = LoadGeoDatabaseCache(options, WriteDatabase(true, "wgs84.db"));
  ASSERT_NE(cache, nullptr);
  // With no CARTESIAN prior in the database nothing is dropped. The separate file name keeps this
  // case apart from the mixed database above.
  EXPECT_EQ(cache->NumPosePriors(), 12u);
}

TEST_F(GeoRefinementDriverTest, DatabaseWithoutMatchesOrPriorsGivesNoCache) {
  GeoRefinementOptions options;
  {
    LogCapture logs;
    // More matches than any pair of this scene has, so the correspondence graph ends up without
    // images.
    options.min_num_matches = 100000;
    EXPECT_EQ(LoadGeoDatabaseCache(options, WriteDatabase(false)), nullptr);
    EXPECT_EQ(logs.Warnings(),
              std::vector<std::string>{"No images with matches found in the database"});
  }
  options.min_num_matches = 15;
  // The same file now passes the match limit but holds no priors, so asking for them gives null.
  // The next load differs only in use_pose_priors and succeeds, which shows that the priors were
  // the cause.
  EXPECT_EQ(LoadGeoDatabaseCache(options, dir_.Path("database.db").string()), nullptr);
  options.use_pose_priors = false;
  EXPECT_NE(LoadGeoDatabaseCache(options, dir_.Path("database.db").string()), nullptr);
}

TEST_F(GeoRefinementDriverTest, RoundsStopAtTheLimitOrWhenTheModelSettles) {
  const std::string path = WriteDatabase(false);
  std::vector<std::string> names;
  for (const image_t image_id : scene_.truth.RegImageIds()) {
    names.push_back(scene_.truth.Image(image_id).Name());
  }
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Matrix3d> covariances;
  References(names, &positions, &covariances);
  // The database was written without priors, so these twelve are new rows. Every image has a
  // reference position, and the rounds below are held by a complete set.
  ASSERT_EQ(WritePosePriorsToDatabase(path, scene_.truth, names, positions, covariances), 12u);
  struct Case {
    int max_refinements;
    double max_refinement_change;
    double floor_px;
    size_t rounds;
  };
  // One round at the limit; a change share above any possible change stops
  // after the first round; with no change criterion and a floor below every
  // error the rounds run to the limit.
  for (const Case& c : {Case{1, 0.01, 0.85, 1}, Case{4, 1e9, 0.85, 1}, Case{3, 0, 0, 3}}) {
    GeoRefinementOptions options;
    options.max_refinements = c.max_refinements;
    options.max_refinement_change = c.max_refinement_change;
    options.stop_absolute_error_floor_px = c.floor_px;
    // The refinement changes its model in place, so each case starts from a fresh copy of the
    // truth.
    Reconstruction model = scene_.truth;
    std::vector<GcpDiagnostics> diagnostics;
    LogCapture logs;
    RunGeoRefinement(options, LoadGeoDatabaseCache(options, path), {}, GcpBundleAdjustmentOptions(),
                     model, &diagnostics);
    std::vector<std::string> progress;
    for (const std::string& line : logs.Messages()) {
      if (line.rfind("QUENDAR-BUNDLE: ", 0) == 0) progress.push_back(line);
    }
    ASSERT_EQ(progress.size(), c.rounds) << c.max_refinements;
    // The number in the last line equals the count of lines, so numbering starts at 1. The second
    // case ends with 1 of 4, which shows that the limit is logged even when the rounds stop early.
    EXPECT_EQ(progress.back(), FormatString("QUENDAR-BUNDLE: {\"current_ba_iteration\": %zu, "
                                            "\"max_ba_iterations\": %d}",
                                            c.rounds, c.max_refinements));
    EXPECT_EQ(model.NumRegImages(), 12u);
    // The model starts at the truth and its priors agree with it, so the rounds must hold it
    // there. The bound of 0.05 m is half the 0.1 m sigma of the priors.
    for (const image_t image_id : model.RegImageIds()) {
      EXPECT_LT((model.Image(image_id).ProjectionCenter() -
                 scene_.truth.Image(image_id).ProjectionCenter())
                    .norm(),
                0.05);
    }
  }
}

}  // namespace
}  // namespace sfmkit
