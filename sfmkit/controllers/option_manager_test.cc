/*
 * Exercises OptionManager from registration to checked result: a test registers option groups,
 * hands words to ParseWords, then reads the option records and the captured error lines. A command
 * line can fail in two ways. The parser may refuse it, which gives one error line, or the values
 * parse and a record's own check fails, which gives three. Registration must come before parsing,
 * and a LogCapture must exist before the parse whose errors it collects. Most state lives in a
 * manager local to the test, but the log flag and the random seed are process-wide and outlive it.
 */
#include "sfmkit/controllers/option_manager.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"
#include "sfmkit/math/random.h"
#include "sfmkit/mvs/dsm_terrain.h"
#include "sfmkit/mvs/fusion.h"
#include "sfmkit/mvs/texture_mapping.h"

namespace sfmkit {
namespace {

// Parses a command line given as words (the first is the command name).
bool ParseWords(OptionManager* manager, std::vector<std::string> words) {
  // The pointers refer to the strings in words, which is this function's own copy and therefore
  // lives until Parse has returned.
  std::vector<char*> argv;
  // The loop variable must be a reference: a copy would be destroyed after each round and leave
  // its pointer dangling.
  for (std::string& word : words) argv.push_back(word.data());
  // The closing null follows the argument vector convention and is left out of the count, which
  // comes from words.
  argv.push_back(nullptr);
  return manager->Parse(static_cast<int>(words.size()), argv.data());
}

using Registration = std::function<void(OptionManager*)>;

// Brings in the ImageReader options as well as the SiftExtraction ones, as the extraction rows
// below use both.
const Registration kExtraction = [](OptionManager* m) { m->AddExtractionOptions(); };
// Covers two prefixes, SiftMatching and TwoViewGeometry.
const Registration kMatching = [](OptionManager* m) { m->AddMatchingOptions(); };
// Accepts SiftMatching options besides its own block size, so a command needs no separate matching
// registration for them.
const Registration kExhaustive = [](OptionManager* m) { m->AddExhaustiveMatchingOptions(); };
const Registration kSequential = [](OptionManager* m) { m->AddSequentialMatchingOptions(); };
const Registration kVocabTree = [](OptionManager* m) { m->AddVocabTreeMatchingOptions(); };
const Registration kSpatial = [](OptionManager* m) { m->AddSpatialMatchingOptions(); };
const Registration kTransitive = [](OptionManager* m) { m->AddTransitiveMatchingOptions(); };

// Puts the seven groups on one manager. Groups that share options can be combined this way because
// a repeated registration adds nothing.
void RegisterEveryGroup(OptionManager* manager) {
  for (const Registration& add : {kExtraction, kMatching, kExhaustive, kSequential, kVocabTree,
                                  kSpatial, kTransitive}) {
    add(manager);
  }
}

// One row of the table test: what to register, what to type and what should come out. The members
// are filled by position, so their order matters to the rows below.
struct CommandLineCase {
  const char* label;
  Registration registration;
  // The words after the command name, which the loop puts in front.
  std::vector<std::string> args;
  // Covers both stages: a line that the parser accepts but a record check rejects also counts as
  // false.
  bool parses;
  // The first ERROR line; empty when none is expected. A text ending in
  // "..." matches as a prefix.
  std::string first_error;
  // Runs after failed parses too, to show which values were stored. The empty default lets a row
  // leave it out.
  std::function<void(const OptionManager&)> expect = [](const OptionManager&) {};
};

// Runs each row on a manager with a single group registered, so a row also shows which options
// that group leaves unknown.
TEST(OptionManager, CommandLinesPerGroup) {
  // Ends in three dots and so is compared as a prefix. The rest of the line is the parser's own
  // wording, which the test does not fix.
  const std::string parse_failure = "Failed to parse options - ...";
  const std::vector<CommandLineCase> cases = {
      {"extraction defaults", kExtraction, {}, true, "",
       [](const OptionManager& m) {
         // No words were given, so these are the defaults that registration and the checks leave
         // in place.
         EXPECT_EQ(m.image_reader->default_focal_length_factor, 1.2);
         EXPECT_TRUE(m.image_reader->mask_path.empty());
         EXPECT_EQ(m.sift_extraction->max_image_size, 3200);
         EXPECT_TRUE(m.sift_extraction->domain_size_pooling);
         // This field has no option. The row further down that tries to set it expects a parse
         // failure and the same value.
         EXPECT_EQ(m.sift_extraction->gpu_index, "-1");
       }},
      {"extraction values", kExtraction,
       {"--ImageReader.mask_path", "masks", "--ImageReader.default_focal_length_factor", "2.5",
        "--ImageReader.camera_mask_path", "m.png", "--SiftExtraction.num_threads", "3",
        "--SiftExtraction.use_multi_gpu", "1", "--SiftExtraction.max_image_size", "4096",
        "--SiftExtraction.max_num_features", "100", "--SiftExtraction.octave_resolution", "4",
        "--SiftExtraction.peak_threshold", "0.02", "--SiftExtraction.edge_threshold", "12",
        "--SiftExtraction.sphere_max_latitude_deg", "90", "--SiftExtraction.max_num_orientations",
        "1", "--SiftExtraction.domain_size_pooling", "0"},
       true, "",
       [](const OptionManager& m) {
         // Each value differs from its default where the defaults row lists one, so an option
         // bound to the wrong field would show up here.
         EXPECT_EQ(m.image_reader->mask_path, "masks");
         EXPECT_EQ(m.image_reader->default_focal_length_factor, 2.5);
         EXPECT_EQ(m.image_reader->camera_mask_path, "m.png");
         const SiftExtractionOptions& o = *m.sift_extraction;
         EXPECT_EQ(o.num_threads, 3);
         EXPECT_TRUE(o.use_multi_gpu);
         EXPECT_EQ(o.max_image_size, 4096);
         EXPECT_EQ(o.max_num_features, 100);
         EXPECT_EQ(o.octave_resolution, 4);
         // Exact comparison works because the text and the literal both convert to the double
         // nearest to 0.02.
         EXPECT_EQ(o.peak_threshold, 0.02);
         EXPECT_EQ(o.edge_threshold, 12.0);
         EXPECT_EQ(o.sphere_max_latitude_deg, 90.0);
         EXPECT_EQ(o.max_num_orientations, 1);
         EXPECT_FALSE(o.domain_size_pooling);
       }},
      {"extraction failed check", kExtraction, {"--SiftExtraction.peak_threshold", "0"}, false,
       "Check failed: peak_threshold > 0.0 (0.000000 vs. 0.000000)"},
      {"reader failed check", kExtraction, {"--ImageReader.default_focal_length_factor", "0"},
       false, "Check failed: default_focal_length_factor > 0.0 (0.000000 vs. 0.000000)"},
      {"matching option unknown to extraction", kExtraction,
       {"--SiftExtraction.max_image_size", "640", "--SiftMatching.max_ratio", "0.5"}, false,
       parse_failure,
       [](const OptionManager& m) {
         // A failed parse is not rolled back: the known option has already stored 640 when the
         // unknown one makes the call return false.
         EXPECT_EQ(m.sift_extraction->max_image_size, 640);
         // The matching record exists without its group being registered. It keeps 0.8 because no
         // option leads to it here.
         EXPECT_EQ(m.sift_matching->max_ratio, 0.8);
       }},
      {"gpu_index has no option", kExtraction, {"--SiftExtraction.gpu_index", "0"}, false,
       parse_failure,
       [](const OptionManager& m) { EXPECT_EQ(m.sift_extraction->gpu_index, "-1"); }},
      {"matching values", kMatching,
       {"--SiftMatching.num_threads", "2", "--SiftMatching.use_multi_gpu", "true",
        "--SiftMatching.max_ratio", "0.6", "--SiftMatching.max_distance", "0.5",
        "--SiftMatching.cross_check", "false", "--SiftMatching.guided_matching", "1",
        "--SiftMatching.max_num_matches", "1000"},
       true, "",
       [](const OptionManager& m) {
         // The row writes booleans both as 1 and as true or false, and both spellings have to
         // convert.
         const SiftMatchingOptions& o = *m.sift_matching;
         EXPECT_EQ(o.num_threads, 2);
         EXPECT_TRUE(o.use_multi_gpu);
         EXPECT_EQ(o.max_ratio, 0.6);
         EXPECT_EQ(o.max_distance, 0.5);
         EXPECT_FALSE(o.cross_check);
         EXPECT_TRUE(o.guided_matching);
         EXPECT_EQ(o.max_num_matches, 1000);
       }},
      {"matching failed check", kMatching, {"--SiftMatching.max_num_matches", "0"}, false,
       "Check failed: max_num_matches > 0 (0 vs. 0)"},
      {"two-view geometry defaults", kMatching, {}, true, "",
       [](const OptionManager& m) {
         // Fixes the record's defaults, including fields such as min_num_trials that the values
         // row below does not touch.
         const TwoViewGeometryOptions& o = *m.two_view_geometry;
         EXPECT_EQ(o.min_num_inliers, 15);
         EXPECT_FALSE(o.multiple_models);
         EXPECT_EQ(o.max_error_lo_ransac, 4.0);
         EXPECT_EQ(o.sphere_camera_max_rotation_only_inlier_ratio, 0.8);
         EXPECT_FALSE(o.compute_relative_pose);
         // The RANSAC settings sit in a nested record, yet their options carry the plain
         // TwoViewGeometry prefix without naming it.
         EXPECT_EQ(o.ransac_options.max_error, 6.0);
         EXPECT_EQ(o.ransac_options.confidence, 0.999);
         EXPECT_EQ(o.ransac_options.max_num_trials, 10000);
         EXPECT_EQ(o.ransac_options.min_inlier_ratio, 0.25);
         EXPECT_EQ(o.ransac_options.min_num_trials, 100);
         EXPECT_EQ(o.min_E_F_inlier_ratio, 0.95);
         EXPECT_EQ(o.max_H_inlier_ratio, 0.8);
         EXPECT_EQ(o.watermark_min_inlier_ratio, 0.7);
         EXPECT_EQ(o.watermark_border_size, 0.1);
       }},
      {"two-view geometry values", kMatching,
       {"--TwoViewGeometry.min_num_inliers", "30", "--TwoViewGeometry.multiple_models", "1",
        "--TwoViewGeometry.max_error_lo_ransac", "2", "--TwoViewGeometry.compute_relative_pose",
        "1", "--TwoViewGeometry.sphere_camera_max_rotation_only_inlier_ratio", "0.5",
        "--TwoViewGeometry.max_error", "3", "--TwoViewGeometry.confidence", "0.99",
        "--TwoViewGeometry.max_num_trials", "500", "--TwoViewGeometry.min_inlier_ratio", "0.1"},
       true, "",
       [](const OptionManager& m) {
         // Values go to two levels. For example, --TwoViewGeometry.max_error 3 ends up in
         // ransac_options.max_error, while max_error_lo_ransac stays in the outer record.
         const TwoViewGeometryOptions& o = *m.two_view_geometry;
         EXPECT_EQ(o.min_num_inliers, 30);
         EXPECT_TRUE(o.multiple_models);
         EXPECT_EQ(o.max_error_lo_ransac, 2.0);
         EXPECT_TRUE(o.compute_relative_pose);
         EXPECT_EQ(o.sphere_camera_max_rotation_only_inlier_ratio, 0.5);
         EXPECT_EQ(o.ransac_options.max_error, 3.0);
         EXPECT_EQ(o.ransac_options.confidence, 0.99);
         EXPECT_EQ(o.ransac_options.max_num_trials, 500);
         EXPECT_EQ(o.ransac_options.min_inlier_ratio, 0.1);
       }},
      {"two-view geometry failed check", kMatching, {"--TwoViewGeometry.max_error", "0"}, false,
       "Check failed: ransac_options.max_error > 0 (0.000000 vs. 0)"},
      {"value that does not convert", kMatching, {"--SiftMatching.max_num_matches", "many"},
       false, parse_failure,
       [](const OptionManager& m) { EXPECT_EQ(m.sift_matching->max_num_matches, 32768); }},
      {"boolean that does not convert", kMatching, {"--SiftMatching.cross_check", "maybe"},
       false, parse_failure},
      {"missing value", kMatching, {"--SiftMatching.max_ratio"}, false, parse_failure},
      {"surplus value", kMatching, {"--SiftMatching.max_ratio", "0.5", "0.6"}, false,
       parse_failure},
      {"option given twice", kMatching,
       {"--SiftMatching.max_ratio", "0.5", "--SiftMatching.max_ratio", "0.6"}, false,
       parse_failure},
      {"exhaustive values", kExhaustive,
       {"--ExhaustiveMatching.block_size", "20", "--SiftMatching.max_ratio", "0.7"}, true, "",
       [](const OptionManager& m) {
         // The group's own option is set together with one from the matching group, which proves
         // that registering exhaustive matching includes both.
         EXPECT_EQ(m.exhaustive_matching->block_size, 20);
         EXPECT_EQ(m.sift_matching->max_ratio, 0.7);
       }},
      {"exhaustive failed check", kExhaustive, {"--ExhaustiveMatching.block_size", "1"}, false,
       "Check failed: block_size > 1 (1 vs. 1)"},
      {"sequential values", kSequential,
       {"--SequentialMatching.overlap", "3", "--SequentialMatching.quadratic_overlap", "0",
        "--SequentialMatching.expand_rig_images", "0", "--SequentialMatching.loop_detection",
        "1", "--SequentialMatching.loop_detection_period", "4",
        "--SequentialMatching.loop_detection_num_images", "7",
        "--SequentialMatching.loop_detection_num_nearest_neighbors", "2",
        "--SequentialMatching.loop_detection_num_checks", "32",
        "--SequentialMatching.loop_detection_num_images_after_verification", "5",
        "--SequentialMatching.loop_detection_max_num_features", "900",
        "--SequentialMatching.vocab_tree_path", "tree.bin", "--SequentialMatching.num_threads",
        "6"},
       true, "",
       [](const OptionManager& m) {
         // Both booleans and the loop detection counts are set together, so crossed bindings among
         // these similar names would be noticed.
         const SequentialMatchingOptions& o = *m.sequential_matching;
         EXPECT_EQ(o.overlap, 3);
         EXPECT_FALSE(o.quadratic_overlap);
         EXPECT_FALSE(o.expand_rig_images);
         EXPECT_TRUE(o.loop_detection);
         EXPECT_EQ(o.loop_detection_period, 4);
         EXPECT_EQ(o.loop_detection_num_images, 7);
         EXPECT_EQ(o.loop_detection_num_nearest_neighbors, 2);
         EXPECT_EQ(o.loop_detection_num_checks, 32);
         EXPECT_EQ(o.loop_detection_num_images_after_verification, 5);
         EXPECT_EQ(o.loop_detection_max_num_features, 900);
         EXPECT_EQ(o.vocab_tree_path, "tree.bin");
         // This is the sequential record's own thread count, apart from the one under
         // SiftMatching.
         EXPECT_EQ(o.num_threads, 6);
       }},
      {"sequential failed check", kSequential, {"--SequentialMatching.loop_detection_period", "0"},
       false, "Check failed: loop_detection_period > 0 (0 vs. 0)"},
      {"vocab tree values", kVocabTree,
       {"--VocabTreeMatching.num_images", "30", "--VocabTreeMatching.num_nearest_neighbors", "3",
        "--VocabTreeMatching.num_checks", "16",
        "--VocabTreeMatching.num_images_after_verification", "8",
        "--VocabTreeMatching.max_num_features", "500", "--VocabTreeMatching.vocab_tree_path",
        "v.bin", "--VocabTreeMatching.match_list_path", "q.txt",
        "--VocabTreeMatching.num_threads", "2"},
       true, "",
       [](const OptionManager& m) {
         // Many names here also exist in the sequential group with a different prefix. The values
         // must land in this record.
         const VocabTreeMatchingOptions& o = *m.vocab_tree_matching;
         EXPECT_EQ(o.num_images, 30);
         EXPECT_EQ(o.num_nearest_neighbors, 3);
         EXPECT_EQ(o.num_checks, 16);
         EXPECT_EQ(o.num_images_after_verification, 8);
         EXPECT_EQ(o.max_num_features, 500);
         EXPECT_EQ(o.vocab_tree_path, "v.bin");
         EXPECT_EQ(o.match_list_path, "q.txt");
         EXPECT_EQ(o.num_threads, 2);
       }},
      {"vocab tree failed check", kVocabTree, {"--VocabTreeMatching.num_checks", "-1"}, false,
       "Check failed: num_checks > 0 (-1 vs. 0)"},
      {"spatial values", kSpatial,
       {"--SpatialMatching.ignore_z", "0", "--SpatialMatching.max_num_neighbors", "10",
        "--SpatialMatching.num_candidates", "40", "--SpatialMatching.min_num_neighbors_per_sector",
        "0", "--SpatialMatching.reach_factor", "2.5", "--SpatialMatching.max_distance", "50"},
       true, "",
       [](const OptionManager& m) {
         // The checks compare fields with each other: 40 candidates are enough for 10 neighbors.
         // In the failing row below, 10 candidates meet the default of 25 neighbors and are
         // refused.
         const SpatialMatchingOptions& o = *m.spatial_matching;
         EXPECT_FALSE(o.ignore_z);
         EXPECT_EQ(o.max_num_neighbors, 10);
         EXPECT_EQ(o.num_candidates, 40);
         // Zero is a legal minimum per sector, unlike the counts in other groups that must be
         // above 0.
         EXPECT_EQ(o.min_num_neighbors_per_sector, 0);
         EXPECT_EQ(o.reach_factor, 2.5);
         EXPECT_EQ(o.max_distance, 50.0);
       }},
      {"spatial failed check", kSpatial, {"--SpatialMatching.num_candidates", "10"}, false,
       "Check failed: num_candidates >= max_num_neighbors (10 vs. 25)"},
      // The desktop passes an option no group registers; the known ones
      // still take their values.
      {"spatial unknown option", kSpatial,
       {"--SpatialMatching.is_gps", "1", "--SpatialMatching.max_num_neighbors", "7",
        "--SpatialMatching.num_threads", "2"},
       false, parse_failure,
       [](const OptionManager& m) {
         // The unknown option fails the parse as a whole, but 7 has still been stored.
         EXPECT_EQ(m.spatial_matching->max_num_neighbors, 7);
         // The 2 given for num_threads does not reach the record, so the default -1 stays.
         EXPECT_EQ(m.spatial_matching->num_threads, -1);
       }},
      {"transitive values", kTransitive,
       {"--TransitiveMatching.batch_size", "10", "--TransitiveMatching.num_iterations", "1"},
       true, "",
       [](const OptionManager& m) {
         // One iteration is the smallest value the check allows. The next row shows 0 being
         // refused.
         EXPECT_EQ(m.transitive_matching->batch_size, 10);
         EXPECT_EQ(m.transitive_matching->num_iterations, 1);
       }},
      {"transitive failed check", kTransitive, {"--TransitiveMatching.num_iterations", "0"},
       false, "Check failed: num_iterations > 0 (0 vs. 0)"},
  };

  // A failing ASSERT inside this loop ends the whole test, so later rows are then not run. Failing
  // EXPECTs let it go on.
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own manager because failed parses leave stored values behind.
    OptionManager manager;
    c.registration(&manager);
    // The parser treats the first word as the program name, so the arguments must start at the
    // second.
    std::vector<std::string> words = {"command"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // Created after registration and before parsing, so the captured lines are those of the parse
    // and its checks.
    testutil::LogCapture log;
    EXPECT_EQ(ParseWords(&manager, words), c.parses);
    const std::vector<std::string> errors = log.Errors();
    if (c.first_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, and then the list is not
      // empty, so front() is valid.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      // Must stop the test here, since errors[0] is read in both branches below.
      ASSERT_FALSE(errors.empty());
      if (c.first_error.ends_with("...")) {
        // Cuts off the three dots. The parse failure text has 29 characters, so the first 26, up
        // to the blank after the dash, are compared.
        const std::string prefix = c.first_error.substr(0, c.first_error.size() - 3);
        EXPECT_TRUE(errors[0].starts_with(prefix)) << errors[0];
        EXPECT_TRUE(errors[0].ends_with(".")) << errors[0];
        // A parser failure ends the call before the record checks run, so no further line may
        // follow.
        EXPECT_EQ(errors.size(), 1u);
      } else {
        EXPECT_EQ(errors[0], c.first_error);
        // The failed check, the option it concerns, the summary.
        ASSERT_EQ(errors.size(), 3u);
        // Only the start is compared here. FailedChecksNameTheirOption compares complete lines.
        EXPECT_TRUE(errors[1].starts_with("Invalid value for --")) << errors[1];
        EXPECT_EQ(errors[2], "Invalid options provided.");
      }
    }
    // Called whatever the outcome was, so that rows can inspect what a refused command line left
    // in the records.
    c.expect(manager);
  }
}

// Makes sure that a user who sets nothing gets valid records, and that groups can be registered
// repeatedly on one manager.
TEST(OptionManager, EveryDefaultPassesAndRegistrationsRunOnce) {
  OptionManager manager;
  RegisterEveryGroup(&manager);
  RegisterEveryGroup(&manager);  // a second round adds nothing
  testutil::LogCapture log;
  // Check can be called without parsing first. It looks at the untouched defaults here.
  EXPECT_TRUE(manager.Check());
  EXPECT_TRUE(ParseWords(&manager, {"command", "--SiftMatching.max_ratio", "0.75"}));
  // Covers both calls above, because the capture began before the explicit check.
  EXPECT_TRUE(log.Errors().empty());
  EXPECT_EQ(manager.sift_matching->max_ratio, 0.75);
  // No words concern this record, so its defaults must survive the registrations and the parse.
  EXPECT_EQ(manager.image_pairs_matching->block_size, 1225);
  EXPECT_TRUE(manager.image_pairs_matching->match_list_path.empty());
}

// Shows that Parse checks a record even when no option group was registered for it.
TEST(OptionManager, ImagePairsRecordIsChecked) {
  OptionManager manager;
  // Set directly in the record, because this manager has no option that could do it.
  manager.image_pairs_matching->block_size = 0;
  testutil::LogCapture log;
  EXPECT_FALSE(ParseWords(&manager, {"command"}));
  // With no registered option to name, the second line names the group with a star instead. The
  // failed expression and both numbers still appear.
  EXPECT_EQ(log.Errors(), (std::vector<std::string>{"Check failed: block_size > 0 (0 vs. 0)",
                                                     "Invalid ImagePairsMatching.* options: "
                                                     "block_size > 0 does not hold (0 vs. 0)",
                                                     "Invalid options provided."}));
}

// Covers the limits of a 64-bit unsigned option: zero, the largest value 2^64 - 1, and texts that
// do not fit the type.
TEST(OptionManager, UnsignedOption) {
  struct Case {
    // Empty means that the option is left off the command line, not that an empty value is passed.
    std::string value;
    bool parsed;
    uint64_t result;
  };
  // The row with -1 must fail. Converting it with wraparound would give UINT64_MAX, which is the
  // valid result of the row before it.
  for (const Case& c : std::vector<Case>{{"", true, 10},
                                         {"0", true, 0},
                                         {"18446744073709551615", true, UINT64_MAX},
                                         {"-1", false, 10},
                                         {"2.5", false, 10}}) {
    SCOPED_TRACE(c.value);
    OptionManager manager;
    // Doubles as the default: registration reads 10 from here, and refused input has to leave it
    // unchanged.
    uint64_t count = 10;
    manager.AddDefaultOption("count", &count);
    const CLI::Option* option = manager.app->get_option("--count");
    EXPECT_EQ(option->get_type_name(), "UINT");
    // The default text is taken from the variable's value at registration, so the variable must be
    // set before that call.
    EXPECT_EQ(option->get_default_str(), "10");
    testutil::LogCapture log;
    // With no value the vector holds just the command name, so the parse succeeds and the count
    // stays 10.
    const bool parsed = c.value.empty() ? ParseWords(&manager, {"command"})
                                        : ParseWords(&manager, {"command", "--count", c.value});
    EXPECT_EQ(parsed, c.parsed);
    EXPECT_EQ(count, c.result);
  }
}

// Checks samples from several groups, where the pinned texts cover integers, booleans,
// floating-point values and empty strings.
TEST(OptionManager, TypeLabelsAndDefaultTexts) {
  OptionManager manager;
  RegisterEveryGroup(&manager);
  // Adds --database_path, which is required. This test never parses, so leaving it unset causes no
  // failure.
  manager.AddDatabaseOptions();
  struct Label {
    const char* option;
    const char* type;
    const char* default_text;
  };
  for (const Label& label : std::vector<Label>{
           {"--random_seed", "INT", "0"},
           {"--log_to_stderr", "BOOLEAN", "1"},
           {"--database_path", "TEXT", ""},
           {"--ImageReader.mask_path", "TEXT", ""},
           {"--ImageReader.default_focal_length_factor", "FLOAT", "1.2"},
           {"--SiftExtraction.use_multi_gpu", "BOOLEAN", "0"},
           {"--SiftExtraction.max_image_size", "INT", "3200"},
           {"--SequentialMatching.vocab_tree_path", "TEXT", ""},
           {"--SpatialMatching.max_distance", "FLOAT", "1000"},
       }) {
    SCOPED_TRACE(label.option);
    // get_option throws for an unknown name, so a missing option fails the test instead of
    // yielding a null pointer.
    const CLI::Option* option = manager.app->get_option(label.option);
    EXPECT_EQ(option->get_type_name(), label.type);
    EXPECT_EQ(option->get_default_str(), label.default_text);
    // Minimum and maximum of 1 mean exactly one value per use. This holds for booleans too, which
    // are written as an option with 1 or 0 and not as a bare flag.
    EXPECT_EQ(option->get_expected_min(), 1);
    EXPECT_EQ(option->get_expected_max(), 1);
  }
  // Its default text is empty, so the flag is what makes a command line without a database fail.
  EXPECT_TRUE(manager.app->get_option("--database_path")->get_required());
}

// Unlike the groups above, these options write into a record that the caller passes in, and their
// names have no group prefix with a dot.
TEST(OptionManager, TerrainFilterOptions) {
  OptionManager manager;
  // The options keep pointing at this record, so it has to stay alive until parsing is over.
  ClothGroundFilterOptions cloth;
  manager.AddDtmOptions(&cloth);
  // Registered in this order, each with the record's value as its default.
  struct Label {
    // Written without the leading dashes, because get_lnames returns long names in that form.
    const char* name;
    const char* type;
    const char* default_text;
  };
  const std::vector<Label> expected = {
      {"dtm_cloth_resolution", "FLOAT", "1"}, {"dtm_rigidness", "INT", "2"},
      {"dtm_time_step", "FLOAT", "0.65"},     {"dtm_class_threshold", "FLOAT", "0.5"},
      {"dtm_max_iterations", "INT", "500"},   {"dtm_slope_smooth", "BOOLEAN", "1"},
  };
  // Picks the terrain options by name, so the test does not depend on how many others the manager
  // has or where they stand.
  std::vector<const CLI::Option*> dtm;
  for (const CLI::Option* option : manager.app->get_options()) {
    // Options without a long name are skipped before element 0 is read. Searching backwards from
    // position 0 can match only at the start, so this is a prefix test.
    if (!option->get_lnames().empty() && option->get_lnames()[0].rfind("dtm_", 0) == 0) {
      dtm.push_back(option);
    }
  }
  // Equal sizes are needed before the loop uses one index for both lists.
  ASSERT_EQ(dtm.size(), expected.size());
  for (size_t k = 0; k < dtm.size(); ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_EQ(dtm[k]->get_lnames()[0], expected[k].name);
    EXPECT_EQ(dtm[k]->get_type_name(), expected[k].type);
    EXPECT_EQ(dtm[k]->get_default_str(), expected[k].default_text);
    EXPECT_EQ(dtm[k]->get_description(), "");
  }
  // The no-throw lookup returns null for an unknown name, which is the result wanted here.
  // get_option would throw.
  EXPECT_EQ(manager.app->get_option_no_throw("--dtm_void_fill_max_width"), nullptr);

  // Without any of them the record keeps its defaults.
  EXPECT_TRUE(ParseWords(&manager, {"command"}));
  EXPECT_EQ(cloth.cloth_resolution, 1.0);
  EXPECT_EQ(cloth.rigidness, 2);
  EXPECT_EQ(cloth.time_step, 0.65);
  EXPECT_EQ(cloth.class_threshold, 0.5);
  EXPECT_EQ(cloth.max_iterations, 500);
  EXPECT_TRUE(cloth.slope_smooth);
  // The record has this field but the command line has no option for it, so 10 can change only in
  // code.
  EXPECT_EQ(cloth.void_fill_max_width, 10.0);

  // Values land in the fields; ranges are the record's own check, not the
  // parser's, so an out-of-range rigidness parses.
  OptionManager given;
  // A second manager and record keep these results apart from the defaults checked above.
  ClothGroundFilterOptions set;
  given.AddDtmOptions(&set);
  EXPECT_TRUE(ParseWords(&given, {"command", "--dtm_cloth_resolution", "0.25", "--dtm_rigidness",
                                  "4", "--dtm_time_step", "0.5", "--dtm_class_threshold", "0.3",
                                  "--dtm_max_iterations", "1", "--dtm_slope_smooth", "0"}));
  // The six values all differ from the defaults, for instance 0.25 against 1, so each comparison
  // shows that its option was applied.
  EXPECT_EQ(set.cloth_resolution, 0.25);
  EXPECT_EQ(set.rigidness, 4);
  EXPECT_EQ(set.time_step, 0.5);
  EXPECT_EQ(set.class_threshold, 0.3);
  EXPECT_EQ(set.max_iterations, 1);
  EXPECT_FALSE(set.slope_smooth);

  // The first two rows hold text that is not a number. The third uses a well-formed value with an
  // option name that does not exist.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"command", "--dtm_rigidness", "two"},
           {"command", "--dtm_cloth_resolution", "fine"},
           {"command", "--dtm_void_fill_max_width", "0"}}) {
    OptionManager bad;
    ClothGroundFilterOptions unused;
    bad.AddDtmOptions(&unused);
    testutil::LogCapture log;
    // On failure this prints the option name, as words[0] is the command.
    EXPECT_FALSE(ParseWords(&bad, words)) << words[1];
  }
}

// A required option must be present, and its value must be a whole number. Negative numbers are
// allowed.
TEST(OptionManager, RequiredIntegerOption) {
  struct Case {
    std::vector<std::string> words;
    bool parsed;
    int32_t value;
  };
  // In the second row -2 has to be read as the value of --version, not as another option. In the
  // last row 1.5 is refused instead of being cut down to 1.
  for (const Case& c : std::vector<Case>{{{"command", "--version", "3"}, true, 3},
                                         {{"command", "--version", "-2"}, true, -2},
                                         {{"command"}, false, 0},
                                         {{"command", "--version", "1.5"}, false, 0}}) {
    OptionManager manager;
    // Starts at 0, the value expected in the rows that fail, so those rows show that nothing was
    // written.
    int32_t version = 0;
    manager.AddRequiredOption("version", &version);
    EXPECT_EQ(manager.app->get_option("--version")->get_type_name(), "INT");
    testutil::LogCapture log;
    EXPECT_EQ(ParseWords(&manager, c.words), c.parsed) << c.words.size();
    EXPECT_EQ(version, c.value);
  }
}

// Asking for help ends the process, so the test needs a child process whose exit code and error
// output can be examined.
TEST(OptionManager, HelpLogsVersionAndExitsWithZero) {
  // The child re-runs only this test, so no other test's threads are forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both spellings have to behave alike.
  for (const char* flag : {"-h", "--help"}) {
    // The manager is built inside the statement, so the parse and the exit happen in the child.
    // The flag comes last, after a matching option that is unknown here, and help must still win
    // over both that error and the missing database path. The expected text is a regular
    // expression matched against standard error, hence the escaped dots and parenthesis.
    EXPECT_EXIT(
        {
          OptionManager manager;
          manager.AddDatabaseOptions();  // a missing required option does not matter
          ParseWords(&manager, {"command", "--SiftMatching.max_ratio", "0.5", flag});
        },
        testing::ExitedWithCode(0), "QUENDAR 1\\.0\\.0 \\(Build ");
  }
}

// These two options write to globals instead of a record, so their effect reaches beyond the
// manager that parsed them.
TEST(OptionManager, ProcessWideSettings) {
  {
    OptionManager manager;
    // Holds before any parsing, because constructing a manager turns the flag on.
    EXPECT_TRUE(FLAGS_logtostderr);
    EXPECT_TRUE(ParseWords(&manager, {"command", "--log_to_stderr", "0", "--random_seed", "7"}));
    EXPECT_FALSE(FLAGS_logtostderr);
    // Despite its constant-like name this is a variable that parsing assigns.
    EXPECT_EQ(kDefaultRandomSeed, 7);
  }
  {
    // Every new manager routes log lines to standard error again.
    OptionManager manager;
    EXPECT_TRUE(FLAGS_logtostderr);
    // Passes 0 explicitly to put the seed back, so later tests in the same process do not run with
    // 7.
    EXPECT_TRUE(ParseWords(&manager, {"command", "--random_seed", "0"}));
  }
  // Read after both managers are gone, which shows that the setting belongs to the process.
  EXPECT_EQ(kDefaultRandomSeed, 0);
}

// A copy is a second handle on the same options, not an independent set, so parsing through one is
// visible through the other.
TEST(OptionManager, CopiesShareRecordsAndParser) {
  OptionManager manager;
  manager.AddMatchingOptions();
  // Made after the registration, so the copy already knows that the matching group is present.
  OptionManager copy(manager);
  copy.AddMatchingOptions();  // the flag was copied: no duplicate option
  EXPECT_TRUE(ParseWords(&copy, {"command", "--SiftMatching.max_ratio", "0.5"}));
  // The copy did the parsing, yet the original sees 0.5 because both point to one matching record.
  EXPECT_EQ(manager.sift_matching->max_ratio, 0.5);
  EXPECT_EQ(manager.app, copy.app);
}

// The fixture supplies dir_, a directory in which the test can create what it needs.
class OptionManagerPaths : public testutil::ScratchDirTest {};

// Shows which path mistakes are caught: a database path that is a directory, a database path whose
// parent is absent, and an image path that is absent.
TEST_F(OptionManagerPaths, DatabaseAndImagePathChecks) {
  // Just this directory is created. The files db.db and bare.db are not, so the passing rows show
  // that the database itself need not exist yet.
  std::filesystem::create_directories(dir_ / "images");
  struct Case {
    // Always the database option and its value, then the image option and its value. The check
    // after a successful parse reads the database path at index 1.
    std::vector<std::string> args;
    bool parses;
    std::string first_error;
    // The complete second error line. The default lets the passing rows omit it.
    std::string named_option = "";
  };
  const std::string images = (dir_ / "images").string();
  // The path bare.db has no directory part, so its parent path is empty and the first half of the
  // parent check accepts it. Each failing row has a single fault, so the reported check is the one
  // meant.
  const std::vector<Case> cases = {
      {{"--database_path", (dir_ / "db.db").string(), "--image_path", images}, true, ""},
      {{"--database_path", "bare.db", "--image_path", images}, true, ""},
      {{"--database_path", dir_.string(), "--image_path", images}, false,
       "Check failed: !ExistsDir(*database_path)",
       "Invalid value for --database_path: !ExistsDir(*database_path) does not hold"},
      {{"--database_path", (dir_ / "missing" / "db.db").string(), "--image_path", images}, false,
       "Check failed: database_parent_path.empty() || ExistsDir(database_parent_path)",
       "Invalid value for --database_path: database_parent_path.empty() || "
       "ExistsDir(database_parent_path) does not hold"},
      {{"--database_path", "bare.db", "--image_path", (dir_ / "nothing").string()}, false,
       "Check failed: ExistsDir(*image_path)",
       "Invalid value for --image_path: ExistsDir(*image_path) does not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_error);
    OptionManager manager;
    manager.AddDatabaseOptions();
    manager.AddImageOptions();
    std::vector<std::string> words = {"command"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // Starts after both registrations, so the lists compared below begin with the first failed
    // check.
    testutil::LogCapture log;
    EXPECT_EQ(ParseWords(&manager, words), c.parses);
    const std::vector<std::string> errors = log.Errors();
    if (c.parses) {
      EXPECT_TRUE(errors.empty());
      // The path is stored exactly as typed: bare.db is not turned into an absolute path.
      EXPECT_EQ(*manager.database_path, c.args[1]);
      EXPECT_EQ(*manager.image_path, images);
    } else {
      // Compares the whole list, so an extra line from another check would fail the row as well.
      EXPECT_EQ(errors, (std::vector<std::string>{c.first_error, c.named_option,
                                                  "Invalid options provided."}));
    }
  }
}

// A bare command is refused when a required option was registered and accepted when the group has
// defaults throughout.
TEST(OptionManager, NoArguments) {
  {
    OptionManager manager;
    manager.AddDatabaseOptions();
    testutil::LogCapture log;
    EXPECT_FALSE(ParseWords(&manager, {"command"}));
    // Guards the access to element 0 in the next line.
    ASSERT_EQ(log.Errors().size(), 1u);
    EXPECT_TRUE(log.Errors()[0].starts_with("Failed to parse options - ")) << log.Errors()[0];
  }
  {
    OptionManager manager;
    // This group adds no required option, so its defaults have to pass the checks without any
    // words.
    manager.AddExhaustiveMatchingOptions();
    EXPECT_TRUE(ParseWords(&manager, {"command"}));
  }
}

// An option's name, type label and default text.
struct OptionLabel {
  // The full name with dashes and group prefix, as get_name returns it.
  const char* option;
  const char* type;
  // Compared as text, so a row must match the printed form: 0.0001 and not 1e-4.
  const char* default_text;
};

// The options registered after the first `num_before` are `expected`.
void ExpectOptionsAfter(const OptionManager& manager, size_t num_before,
                        const std::vector<OptionLabel>& expected) {
  // The parser returns its options in the order they were added, which is why a position can
  // identify the new ones.
  const std::vector<CLI::Option*> options = manager.app->get_options();
  // A failure here returns from this helper alone, and the calling test carries on. The check also
  // reveals options that a repeated registration added twice.
  ASSERT_EQ(options.size(), num_before + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].option);
    const CLI::Option* option = options[num_before + i];
    // get_name returns a string, and the table's text is compared by content, not by address.
    EXPECT_EQ(option->get_name(), std::string(expected[i].option));
    EXPECT_EQ(option->get_type_name(), expected[i].type);
    EXPECT_EQ(option->get_default_str(), expected[i].default_text);
  }
}

TEST(OptionManager, BundleAdjustmentGroup) {
  OptionManager manager;
  // Taken before the first registration, as everything added from here on is compared with the
  // table.
  const size_t num_before = manager.app->get_options().size();
  manager.AddBundleAdjustmentOptions();
  // The repeat must change nothing. Otherwise the size check in ExpectOptionsAfter fails.
  manager.AddBundleAdjustmentOptions();
  // The first five options belong to the nested solver options, but like the rest they carry just
  // the group prefix.
  const std::vector<OptionLabel> expected = {
      {"--BundleAdjustment.max_num_iterations", "INT", "100"},
      {"--BundleAdjustment.max_linear_solver_iterations", "INT", "200"},
      {"--BundleAdjustment.function_tolerance", "FLOAT", "0"},
      {"--BundleAdjustment.gradient_tolerance", "FLOAT", "0.0001"},
      {"--BundleAdjustment.parameter_tolerance", "FLOAT", "0"},
      {"--BundleAdjustment.refine_focal_length", "BOOLEAN", "1"},
      {"--BundleAdjustment.refine_principal_point", "BOOLEAN", "0"},
      {"--BundleAdjustment.refine_extra_params", "BOOLEAN", "1"},
      {"--BundleAdjustment.refine_rig_from_world", "BOOLEAN", "1"},
      {"--BundleAdjustment.refine_sensor_from_rig", "BOOLEAN", "1"},
      {"--BundleAdjustment.use_gpu", "BOOLEAN", "0"},
      {"--BundleAdjustment.gpu_index", "TEXT", "-1"},
      {"--BundleAdjustment.min_num_images_gpu_solver", "INT", "50"},
      {"--BundleAdjustment.min_num_residuals_for_cpu_multi_threading", "INT", "50000"},
      {"--BundleAdjustment.max_num_images_direct_dense_cpu_solver", "INT", "50"},
      {"--BundleAdjustment.max_num_images_direct_sparse_cpu_solver", "INT", "1000"},
      {"--BundleAdjustment.max_num_images_direct_dense_gpu_solver", "INT", "200"},
      {"--BundleAdjustment.max_num_images_direct_sparse_gpu_solver", "INT", "4000"},
      {"--BundleAdjustment.use_block_solver", "BOOLEAN", "0"},
  };
  ExpectOptionsAfter(manager, num_before, expected);

  // The option writes the solver field and nothing else.
  const BundleAdjustmentOptions defaults;
  EXPECT_TRUE(ParseWords(&manager, {"command", "--BundleAdjustment.max_num_iterations", "0"}));
  const BundleAdjustmentOptions& parsed = *manager.bundle_adjustment;
  // Zero iterations is a valid setting, because the parse returned true with the record checks
  // included.
  EXPECT_EQ(parsed.solver_options.max_num_iterations, 0);
  EXPECT_EQ(parsed.solver_options.max_linear_solver_iterations, 200);
  EXPECT_EQ(parsed.solver_options.function_tolerance, 0.0);
  EXPECT_EQ(parsed.solver_options.gradient_tolerance, 1e-4);
  EXPECT_EQ(parsed.refine_focal_length, defaults.refine_focal_length);
  EXPECT_EQ(parsed.max_num_images_direct_sparse_cpu_solver,
            defaults.max_num_images_direct_sparse_cpu_solver);
}

// Covers a check between two fields. The limit for the dense solver is raised to 1000, the sparse
// default is also 1000, and the strict comparison refuses equality.
TEST(OptionManager, BundleAdjustmentRecordIsChecked) {
  OptionManager manager;
  manager.AddBundleAdjustmentOptions();
  testutil::LogCapture log;
  EXPECT_FALSE(ParseWords(
      &manager, {"command", "--BundleAdjustment.max_num_images_direct_dense_cpu_solver", "1000"}));
  // The expression mentions two fields. The message names the option of the first one, which is
  // also the one set on the command line here.
  EXPECT_EQ(log.Errors(),
            (std::vector<std::string>{"Check failed: max_num_images_direct_dense_cpu_solver < "
                                      "max_num_images_direct_sparse_cpu_solver (1000 vs. 1000)",
                                      "Invalid value for "
                                      "--BundleAdjustment.max_num_images_direct_dense_cpu_solver: "
                                      "max_num_images_direct_dense_cpu_solver < "
                                      "max_num_images_direct_sparse_cpu_solver does not hold "
                                      "(1000 vs. 1000)",
                                      "Invalid options provided."}));
}

// Covers names, defaults, parsing and reset of the fusion group, whose record the manager leaves
// unchecked.
TEST(OptionManager, StereoFusionGroup) {
  OptionManager manager;
  const size_t num_before = manager.app->get_options().size();
  manager.AddStereoFusionOptions();
  manager.AddStereoFusionOptions();
  const std::vector<OptionLabel> expected = {
      {"--StereoFusion.mask_path", "TEXT", ""},
      {"--StereoFusion.num_threads", "INT", "-1"},
      {"--StereoFusion.max_image_size", "INT", "-1"},
      {"--StereoFusion.min_num_pixels", "INT", "5"},
      {"--StereoFusion.max_num_pixels", "INT", "10000"},
      {"--StereoFusion.max_traversal_depth", "INT", "100"},
      {"--StereoFusion.max_reproj_error", "FLOAT", "2"},
      {"--StereoFusion.max_depth_error", "FLOAT", "0.01"},
      {"--StereoFusion.max_normal_error", "FLOAT", "10"},
      {"--StereoFusion.check_num_images", "INT", "50"},
      {"--StereoFusion.cache_size", "FLOAT", "32"},
      {"--StereoFusion.use_cache", "BOOLEAN", "0"},
  };
  ExpectOptionsAfter(manager, num_before, expected);

  const mvs::StereoFusionOptions& fusion = *manager.stereo_fusion;
  // The default is the single-precision 0.01 widened to double, which is slightly below 0.01. The
  // table above still expects the short text 0.01.
  EXPECT_EQ(fusion.max_depth_error, 0.009999999776482582);
  // The default box runs from the lowest to the largest finite float, so it excludes no finite
  // point until it is changed in code.
  EXPECT_EQ(fusion.bounding_box.first.x(), -3.4028234663852886e+38f);
  EXPECT_EQ(fusion.bounding_box.second.z(), 3.4028234663852886e+38f);
  // The manager does not check the record: fusion does when it starts.
  EXPECT_TRUE(ParseWords(&manager, {"command", "--StereoFusion.min_num_pixels", "-3",
                                    "--StereoFusion.mask_path", "/masks",
                                    "--StereoFusion.use_cache", "1"}));
  // A value that makes no sense as a count is stored as given, since refusing it is not the
  // parser's job here.
  EXPECT_EQ(fusion.min_num_pixels, -3);
  EXPECT_EQ(fusion.mask_path, "/masks");
  EXPECT_TRUE(fusion.use_cache);
  // An option that was not given keeps its default while its neighbors change.
  EXPECT_EQ(fusion.max_num_pixels, 10000);
  manager.ResetOptions();
  // Read through the manager and not through the reference taken before the reset.
  EXPECT_EQ(manager.stereo_fusion->min_num_pixels, 5);
}

// Follows the same steps as the fusion test: register twice, compare with the table, parse a few
// values and reset.
TEST(OptionManager, MeshTextureMappingGroup) {
  OptionManager manager;
  const size_t num_before = manager.app->get_options().size();
  manager.AddMeshTextureMappingOptions();
  manager.AddMeshTextureMappingOptions();
  const std::vector<OptionLabel> expected = {
      {"--MeshTextureMapping.min_cos_normal_angle", "FLOAT", "0.1"},
      {"--MeshTextureMapping.min_visible_vertices", "INT", "3"},
      {"--MeshTextureMapping.view_selection_smoothing_iterations", "INT", "3"},
      {"--MeshTextureMapping.atlas_patch_padding", "INT", "2"},
      {"--MeshTextureMapping.inpaint_radius", "INT", "5"},
      {"--MeshTextureMapping.apply_color_correction", "BOOLEAN", "1"},
      {"--MeshTextureMapping.color_correction_regularization", "FLOAT", "0.1"},
      {"--MeshTextureMapping.color_correction_smoothness", "FLOAT", "0.5"},
      {"--MeshTextureMapping.num_threads", "INT", "-1"},
      {"--MeshTextureMapping.texture_scale_factor", "FLOAT", "1"},
      {"--MeshTextureMapping.enable_fallback_views", "BOOLEAN", "1"},
      {"--MeshTextureMapping.fallback_min_cos_normal_angle", "FLOAT", "0.05"},
      {"--MeshTextureMapping.fallback_min_visible_vertices", "INT", "1"},
      {"--MeshTextureMapping.occlusion_interior_samples", "INT", "4"},
      {"--MeshTextureMapping.log_diagnostics", "BOOLEAN", "1"},
  };
  ExpectOptionsAfter(manager, num_before, expected);

  // Values reach their fields; the manager leaves the bounds to the
  // command (4 corners is accepted here).
  EXPECT_TRUE(ParseWords(&manager, {"command", "--MeshTextureMapping.min_visible_vertices", "4",
                                    "--MeshTextureMapping.apply_color_correction", "0",
                                    "--MeshTextureMapping.texture_scale_factor", "0.5"}));
  // Holds the three values given above and, as a sample of the untouched fields, an inpaint radius
  // still at 5.
  const mvs::MeshTextureMappingOptions& parsed = *manager.mesh_texture_mapping;
  EXPECT_EQ(parsed.min_visible_vertices, 4);
  EXPECT_FALSE(parsed.apply_color_correction);
  EXPECT_EQ(parsed.texture_scale_factor, 0.5);
  EXPECT_EQ(parsed.inpaint_radius, 5);
  manager.ResetOptions();
  // The parsed 4 is gone and the default 3 is back.
  EXPECT_EQ(manager.mesh_texture_mapping->min_visible_vertices, 3);

  // Without the registration the group's options are unknown.
  OptionManager other;
  // Collects the error lines that the expected failure below produces.
  testutil::LogCapture log;
  EXPECT_FALSE(ParseWords(&other, {"command", "--MeshTextureMapping.inpaint_radius", "1"}));
}

// A failed record check names the option it concerns, found from the
// failed expression and the group's prefix.
TEST(OptionManager, FailedChecksNameTheirOption) {
  // One row: a group, a command line that breaks one of its checks, and the exact line that should
  // name the option.
  struct Case {
    Registration registration;
    std::vector<std::string> args;
    std::string named;
  };
  // In the second row the failed expression says ransac_options.max_error, while the option is
  // --TwoViewGeometry.max_error. The nested part is dropped for the option's name but stays in the
  // quoted expression.
  const std::vector<Case> cases = {
      {kExtraction, {"--SiftExtraction.max_image_size", "-5"},
       "Invalid value for --SiftExtraction.max_image_size: max_image_size > 0 does not hold "
       "(-5 vs. 0)"},
      {kMatching, {"--TwoViewGeometry.max_error", "0"},
       "Invalid value for --TwoViewGeometry.max_error: ransac_options.max_error > 0 does not "
       "hold (0.000000 vs. 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    OptionManager manager;
    c.registration(&manager);
    std::vector<std::string> words = {"command"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    testutil::LogCapture log;
    EXPECT_FALSE(ParseWords(&manager, words));
    const std::vector<std::string> errors = log.Errors();
    // Three lines are the mark of a failed record check, and the accesses below need them.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[1], c.named);
    EXPECT_EQ(errors[2], "Invalid options provided.");
  }
}

// A record its command checks names its option the same way.
TEST(OptionManager, CheckedGroupsNameTheirOption) {
  OptionManager manager;
  manager.AddStereoFusionOptions();
  testutil::LogCapture log;
  // Parsing has to succeed first: -3 is a valid integer, and the manager does not check this group
  // by itself.
  ASSERT_TRUE(ParseWords(&manager, {"command", "--StereoFusion.max_traversal_depth", "-3"}));
  // The record's Check runs first because it is an argument. CheckGroup then gets its result and
  // the prefix needed to build the option's name.
  EXPECT_FALSE(manager.CheckGroup(manager.stereo_fusion->Check(), "StereoFusion."));
  EXPECT_EQ(log.Errors(),
            (std::vector<std::string>{"Check failed: max_traversal_depth > 0 (-3 vs. 0)",
                                      "Invalid value for --StereoFusion.max_traversal_depth: "
                                      "max_traversal_depth > 0 does not hold (-3 vs. 0)",
                                      "Invalid options provided."}));
  // A passed check returns true and logs nothing, so the count below is still the three lines from
  // the failure.
  EXPECT_TRUE(manager.CheckGroup(true, "StereoFusion."));
  EXPECT_EQ(log.Errors().size(), 3u);
}

// NaN passes every range check, so the parser refuses it for every
// floating-point option, registered by the manager or directly on the
// parser; other values, infinity among them, still parse.
TEST(OptionManager, FloatingOptionsRefuseNan) {
  // The rows try both ways of registering a floating-point option, and an integer option as a
  // control.
  struct Case {
    std::string option;
    std::string value;
    bool parses;
  };
  for (const Case& c : std::vector<Case>{{"--ratio", "nan", false},
                                         {"--ratio", "-NaN", false},
                                         {"--direct", "nan", false},
                                         {"--ratio", "0.5", true},
                                         {"--ratio", "inf", true},
                                         {"--direct", "-2", true},
                                         {"--count", "3", true}}) {
    SCOPED_TRACE(c.option + " " + c.value);
    OptionManager manager;
    // All three start at 1, a value that no row passes, so an unwanted write can be seen.
    double ratio = 1;
    double direct = 1;
    int32_t count = 1;
    manager.AddDefaultOption("ratio", &ratio);
    manager.AddDefaultOption("count", &count);
    // Goes straight to the parser and bypasses AddDefaultOption, so the refusal must also work for
    // options the manager did not create.
    manager.app->add_option("--direct", direct, "");
    testutil::LogCapture log;
    EXPECT_EQ(ParseWords(&manager, {"command", c.option, c.value}), c.parses);
    if (!c.parses) {
      // One line means that the parser refused the value before any record check ran.
      ASSERT_EQ(log.Errors().size(), 1u);
      EXPECT_EQ(log.Errors()[0], "Failed to parse options - " + c.option + ": NaN is not a "
                                 "valid value.");
      // The value is refused before it is stored, so neither variable becomes NaN.
      EXPECT_EQ(ratio, 1);
      EXPECT_EQ(direct, 1);
    }
  }
}

// A minimum can be attached to a single option, and the parser then enforces it without a record
// check.
TEST(OptionManager, MinimumChecksNameTheOption) {
  struct Case {
    std::string value;
    bool parses;
    int32_t result;
  };
  // The bound is inclusive: 0 passes with a minimum of 0, while -3 fails and leaves the default
  // 10.
  for (const Case& c : std::vector<Case>{{"0", true, 0}, {"7", true, 7}, {"-3", false, 10}}) {
    SCOPED_TRACE(c.value);
    OptionManager manager;
    int32_t iterations = 10;
    manager.AddDefaultOption("iterations", &iterations);
    // Refers to the option by its name without dashes and follows the registration that creates
    // it.
    manager.AddMinimumCheck("iterations", 0);
    testutil::LogCapture log;
    EXPECT_EQ(ParseWords(&manager, {"command", "--iterations", c.value}), c.parses);
    // Unlike a failed record check, which sees values already stored, this check acts before the
    // assignment, so -3 never reaches the variable.
    EXPECT_EQ(iterations, c.result);
    if (!c.parses) {
      // The whole list is a single parser message that gives the option, the bound and the value
      // found.
      EXPECT_EQ(log.Errors(), std::vector<std::string>{"Failed to parse options - --iterations: "
                                                       "must be at least 0, found -3."});
    }
  }
}

}  // namespace
}  // namespace sfmkit
