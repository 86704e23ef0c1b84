/*
 * Checks the georeferencing helpers with small hand-made inputs and compares the results down to
 * the exact file text, argument order and log wording. The tests follow the data through a run:
 * the reference file that goes into the refiner, its arguments and progress lines, the pose rows
 * that come back, the comparison of orientations and the ground sampling estimate. Tests that
 * write files do so in a scratch folder, and a log capture is set up before the calls whose
 * messages are counted. The tests share nothing but the small pose builder, so they can run in any
 * order.
 */
#include "src/geotagging/georeference_sparse_reconstruction.h"

#include <sstream>

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::geotagging {
namespace {

namespace fs = std::filesystem;
using common::GeoreferenceImagePose;
using log::Level;

// Builds a pose as the tagging step would leave it. The position is latitude, longitude, height.
// Without a reason the pose counts as tagged, so a test that wants an untagged image has to pass
// one.
GeoreferenceImagePose Pose(std::string name, std::array<double, 3> position,
                           std::array<double, 3> accuracy = {0.0, 0.0, 0.0},
                           std::optional<std::string> reason = std::nullopt) {
  GeoreferenceImagePose pose;
  pose.filename = std::move(name);
  pose.tagged_geo_position = position;
  pose.tagged_geo_accuracy_meters = accuracy;
  pose.tagging_failed_reason = std::move(reason);
  return pose;
}

// Four of the eight poses must reach the file: the two ordinary ones, the one with a height only,
// and the one with folders in its name. The other four are each dropped for a different cause, and
// the log has to name it.
TEST(ReferenceFileTest, WritesTheExpectedFile) {
  testutil::ScratchDir dir("georef");
  const std::vector<GeoreferenceImagePose> poses = {
      Pose("IMG_1.JPG", {47.5, 8.2, 512.25}, {0.1, 0.2, 0.3}),
      Pose("south.jpg", {-33.8688, 151.2093, 58.0}, {0.02, 0.02, 0.05}),
      Pose("height_only.jpg", {0.0, 0.0, 5.0}),
      Pose("zero.jpg", {0.0, 0.0, 0.0}),
      Pose("untagged.jpg", {47.0, 8.0, 1.0}, {1, 1, 1}, "No EXIF GPS data"),
      Pose("a 1", {47.5, 8.2, 400.0}),
      Pose("tab\tname.jpg", {47.5, 8.2, 400.0}),
      Pose("sub/dir/IMG_2.JPG", {47.25, 8.125, 400.0}, {0.0, 0.0, 0.0}),
  };
  // The file already holds text, so the comparison below also proves that writing replaces the
  // content and does not append to it.
  const fs::path path = dir.WriteText("reference.txt", "old content that must go\n");
  log::Capture capture;
  ASSERT_TRUE(write_geo_reference_file(poses, path).has_value());
  EXPECT_EQ(testutil::ReadFile(path),
            testutil::ReadFile(fs::path(SUITE_SOURCE_DIR) /
                               "src/geotagging/testdata/reference_file_expected.txt"));
  struct Case {
    std::string line;
  };
  // A position is invalid when latitude, longitude and height are all zero: {0, 0, 0} is dropped
  // while {0, 0, 5} is kept. The untagged pose has usable coordinates, which shows that a failure
  // reason alone is enough to drop it. Names with a space or a tab are refused because the file
  // separates its columns with spaces.
  for (const Case& c : std::vector<Case>{
           {"Skipping image 'zero.jpg' - invalid GPS position"},
           {"Skipping image 'untagged.jpg' - No EXIF GPS data"},
           {"Skipping image 'a 1' - image name contains white space or a control character"},
           {"Skipping image 'tab\tname.jpg' - image name contains white space or a control "
            "character"}}) {
    EXPECT_EQ(capture.Count(Level::kDebug, c.line), 1) << c.line;
  }
  EXPECT_EQ(capture.Count(Level::kInfo,
                          "Skipped 4 invalid/not-tagged poses, wrote 4 valid poses to "
                          "geo-reference file"),
            1);
}

TEST(ReferenceFileTest, EmptyListsAndImagePriors) {
  testutil::ScratchDir dir("georef");
  const std::string header =
      "# Geo-reference file for geo_model_refiner\n"
      "# Format: IMAGE_NAME LAT LON ALT STD_E STD_N STD_U\n"
      "# WGS84 latitude/longitude in degrees, ellipsoidal height and 1-sigma in meters\n"
      "#\n";
  log::Capture capture;
  // An empty list is not a failure. The file is still created with its header, and the summary
  // line is left out of the log.
  ASSERT_TRUE(write_geo_reference_file({}, dir.Path("empty.txt")).has_value());
  EXPECT_EQ(dir.ReadText("empty.txt"), header);
  EXPECT_TRUE(capture.Messages(Level::kInfo, kGeoreferenceTarget).empty());

  std::vector<common::ImageExtractedInformation> images(3);
  images[0].image_name = "a.jpg";
  images[0].has_geo_prior = true;
  images[0].prior_lat = 1.5;
  images[0].prior_lon = 2.5;
  images[0].prior_alt = 3.5;
  images[0].accuracy_horizontal_meters = 0.5;
  images[0].accuracy_vertical_meters = 0.75;
  // A copy with all coordinates filled in, so the flag is the one thing that keeps this image out
  // of the file.
  images[1] = images[0];
  images[1].image_name = "no_prior.jpg";
  images[1].has_geo_prior = false;
  // Here the flag is set but the coordinates stay at their defaults, so this image is dropped for
  // its position and one of three is written.
  images[2].image_name = "zero.jpg";
  images[2].has_geo_prior = true;
  auto written = write_image_gps_priors(images, dir.Path("priors.txt"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 1u);
  // The horizontal accuracy fills both the east and the north column, so 0.5 and 0.75 become
  // 0.50000 0.50000 0.75000. Coordinates carry nine decimals and accuracies five.
  EXPECT_EQ(dir.ReadText("priors.txt"),
            header + "a.jpg 1.500000000 2.500000000 3.500000000 0.50000 0.50000 0.75000\n");
  EXPECT_EQ(capture.Count(Level::kInfo, "Wrote 1 of 3 image GPS priors to " +
                                            dir.Path("priors.txt").string()),
            1);
  // A folder in the file's place fails with the system's error.
  EXPECT_FALSE(write_geo_reference_file({}, dir.path()).has_value());
}

TEST(BundleProgressTest, ParsesTheEngineLine) {
  struct Case {
    std::string text;
    std::optional<BundleAdjustmentProgress> expected;
  };
  // Blanks around the object, another key order and extra keys are accepted. A missing key, text
  // after the object, a fractional count and an array are refused. The value 4294967296 is 2 to
  // the power of 32, one more than an unsigned 32-bit integer can hold, so it must fail and not
  // wrap round to 0.
  for (const Case& c : std::vector<Case>{
           {R"( {"current_ba_iteration": 3, "max_ba_iterations": 50} )", {{3, 50}}},
           {R"({"max_ba_iterations": 5, "current_ba_iteration": 1, "cost": 0.5})", {{1, 5}}},
           {R"({"current_ba_iteration": 3})", std::nullopt},
           {R"({"current_ba_iteration": 3, "max_ba_iterations": 50} x)", std::nullopt},
           {R"({"current_ba_iteration": 3.5, "max_ba_iterations": 50})", std::nullopt},
           {R"({"current_ba_iteration": 4294967296, "max_ba_iterations": 50})", std::nullopt},
           {"[1, 2]", std::nullopt},
       }) {
    auto parsed = parse_ba_progress(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // A search backwards from position 0 can match only at the start, so this tests the prefix
      // and leaves the parser's own wording free.
      EXPECT_EQ(parsed.error().rfind("Failed to parse BA progress JSON: ", 0), 0u);
    }
  }
  const process::LineAnswer answer =
      ba_progress_answer(R"( {"current_ba_iteration": 3, "max_ba_iterations": 50})");
  // The same line becomes an update for the frontend, with its keys changed from snake case to
  // camel case.
  ASSERT_EQ(answer.kind, process::LineAnswer::Kind::kUpdate);
  EXPECT_EQ(answer.update.payload.dump(), R"({"currentBaIteration":3,"maxBaIterations":50})");
  // A line that does not parse turns into an answer of its own kind, so the caller gets a value to
  // act on in both cases.
  EXPECT_EQ(ba_progress_answer(R"({"max_ba_iterations": 50})").kind,
            process::LineAnswer::Kind::kParseError);
}

TEST(RefinerArgsTest, DeviceSettingsAndGroundControl) {
  // The fields are positional: input model, database, output model, reference file, pose export,
  // engine, device, ground control file. The engine path is not expected among the arguments,
  // which begin with the subcommand.
  GeoModelAlignerInput input{"in", "db", "out", "ref.txt", "poses.csv", "quendar",
                             common::DeviceType::kRgbDrone, std::nullopt};
  const std::vector<std::string> common_tail = {
      "--GeoRefinement.prior_position_weight_K",     "0",
      "--GeoRefinement.ba_use_block_solver",         "1",
      "--GeoRefinement.tri_ignore_two_view_tracks",  "false",
      "--GeoRefinement.tri_re_max_trials",           "0",
      "--GeoRefinement.tri_complete_max_transitivity", "0",
      "--GeoRefinement.tri_merge_max_reproj_error",  "1e-9"};
  struct Case {
    common::DeviceType device;
    std::optional<fs::path> gcp;
    std::string refinements, change;
  };
  // Each device appears with and without a ground control file, to show that the file adds its
  // option but leaves the device's refinement count and threshold as they were.
  for (const Case& c : std::vector<Case>{{common::DeviceType::kRgbDrone, std::nullopt, "10", "0.000001"},
                                         {common::DeviceType::kRgbCamera, std::nullopt, "5", "0.00005"},
                                         {common::DeviceType::kRgbCamera, "gcps.txt", "5", "0.00005"},
                                         {common::DeviceType::kRgbDrone, "gcps.txt", "10", "0.000001"}}) {
    input.device_type = c.device;
    input.gcp_file = c.gcp;
    std::vector<std::string> expected = {"geo_model_refiner", "--input_path", "in",
                                         "--output_path", "out", "--ref_images_path", "ref.txt",
                                         "--database_path", "db",
                                         "--initial_alignment_max_error", "20.0",
                                         "--gps_export_path", "poses.csv",
                                         "--GeoRefinement.max_refinements", c.refinements,
                                         "--GeoRefinement.max_refinement_change", c.change};
    expected.insert(expected.end(), common_tail.begin(), common_tail.end());
    // The ground control option comes last, after the common settings. The comparison is on the
    // whole list, so a change of order fails the test too.
    if (c.gcp) {
      expected.push_back("--gcp_path");
      expected.push_back(c.gcp->string());
    }
    EXPECT_EQ(geo_model_refiner_args(input), expected);
  }
}

TEST(PoseExportTest, ReadsAndFoldsRows) {
  log::Capture capture;
  // A full row has 14 fields: the name, three local coordinates, latitude, longitude and height,
  // four quaternion parts and three errors. Comments and blank lines are passed over. The short
  // row has 13 fields and is dropped with a warning. In the row for b,c.jpg the extra comma
  // belongs to the name, and the 13 values after it still land in their columns.
  std::istringstream in(
      "# filename, enu...\n"
      "\n"
      "a.jpg, 1, 2, 3, 47.5, 8.25, 400, 1, 0, 0, 0, 0.1, 0.2, 0.3\n"
      "short.jpg, 1, 2, 3, 47.5, 8.25, 400, 1, 0, 0, 0, 0.1, 0.2\n"
      "b,c.jpg, 4, 5, 6, 47.0, 8.0, 401, 0, 1, 0, 0, , , \n"
      "a.jpg, 7, 8, 9, 47.5, 8.25, 402, 1, 0, 0, 0, x, 0.5, \n"
      "ghost.jpg, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, , , \n");
  auto rows = read_aligned_pose_rows(in);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[1].filename, "b,c.jpg");
  // Error columns are lenient: a blank or an unreadable value such as x gives 0.0, and the other
  // columns of that row keep their values.
  EXPECT_EQ((*rows)[1].error_up, 0.0);
  EXPECT_EQ((*rows)[2].error_east, 0.0);
  EXPECT_EQ((*rows)[2].error_north, 0.5);
  EXPECT_EQ(capture.Count(Level::kWarn,
                          "Skipping malformed line: short.jpg, 1, 2, 3, 47.5, 8.25, 400, 1, 0, 0, "
                          "0, 0.1, 0.2"),
            1);

  std::vector<GeoreferenceImagePose> poses = {Pose("a.jpg", {1, 1, 1}), Pose("b,c.jpg", {1, 1, 1}),
                                              Pose("other.jpg", {1, 1, 1})};
  // The return value counts matched rows, not distinct images: two rows for a.jpg and one for
  // b,c.jpg make 3, and the ghost row matches nothing. When a name comes twice the later row wins,
  // which is why a.jpg ends at {7, 8, 9}.
  EXPECT_EQ(fold_aligned_pose_rows(*rows, poses), 3u);
  EXPECT_EQ(poses[0].final_geo_position_enu, (std::array<double, 3>{7, 8, 9}));
  EXPECT_EQ(poses[0].final_geo_position, (std::array<double, 3>{47.5, 8.25, 402}));
  EXPECT_EQ(poses[1].final_quaternion, (std::array<double, 4>{0, 1, 0, 0}));
  // No row names this image, so its final quaternion keeps the all-zero value that marks it as
  // never filled.
  EXPECT_EQ(poses[2].final_quaternion, (std::array<double, 4>{0, 0, 0, 0}));
  EXPECT_EQ(capture.Count(Level::kWarn, "Image 'ghost.jpg' found in geo-reference file but not in "
                                        "geo_image_pose list"),
            1);
  EXPECT_EQ(capture.Count(Level::kInfo,
                          "Updated 3 out of 3 image poses with final geo-reference data"),
            1);

  std::vector<GeoreferenceImagePose> none;
  // With no poses to fill, the fold returns 0 and notes it at info level, without treating the
  // rows as an error.
  EXPECT_EQ(fold_aligned_pose_rows(*rows, none), 0u);
  EXPECT_TRUE(capture.Contains(Level::kInfo, "No seeded pose list to fold"));

  // Unlike the error columns, a latitude that is not a number fails the whole read. The error
  // names the column and repeats the line with its trailing blank trimmed.
  std::istringstream bad("a.jpg, 1, 2, 3, north, 8.25, 400, 1, 0, 0, 0, , , \n");
  auto failed = read_aligned_pose_rows(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, common::AlignmentResultError::Kind::kInvalidValue);
  EXPECT_EQ(failed.error().column, "latitude");
  EXPECT_EQ(failed.error().line, "a.jpg, 1, 2, 3, north, 8.25, 400, 1, 0, 0, 0, , ,");
}

TEST(ReconcileTest, DeltasAndOrientations) {
  struct Case {
    std::vector<double> values;
    double median, max;
  };
  // An even count takes the mean of the two middle values after sorting: 0.2, 0.4, 0.9, 1.0 gives
  // (0.4 + 0.9) / 2 = 0.65. An empty list gives zeros for both, and the unsorted inputs show that
  // callers need not sort.
  for (const Case& c : std::vector<Case>{{{}, 0, 0},
                                         {{0.4}, 0.4, 0.4},
                                         {{1.0, 0.2, 0.9, 0.4}, 0.65, 1.0},
                                         {{3, 1, 2}, 2, 3}}) {
    const auto [median, max] = median_and_max(c.values);
    EXPECT_DOUBLE_EQ(median, c.median);
    EXPECT_DOUBLE_EQ(max, c.max);
  }
  const std::array<double, 4> q = {0.5, 0.5, 0.5, 0.5};
  EXPECT_NEAR(*orientation_delta_deg(q, q), 0.0, 1e-6);
  // A quaternion and its negation describe the same rotation, so the angle between them must be 0
  // and not 360 degrees.
  EXPECT_NEAR(*orientation_delta_deg(q, {-0.5, -0.5, -0.5, -0.5}), 0.0, 1e-6);
  EXPECT_NEAR(*orientation_delta_deg({1, 0, 0, 0}, {0, 0, 0, 1}), 180.0, 1e-9);
  // The first quaternion has length 2, so the lengths must cancel out. The second holds half the
  // angle, 0.25 rad, so the rotation is 0.5 rad or about 28.648 degrees.
  EXPECT_NEAR(*orientation_delta_deg({2, 0, 0, 0}, {std::cos(0.25), 0, 0, std::sin(0.25)}),
              28.64788975654116, 1e-9);
  // A quaternion of all zeros stands for no rotation, so there is no angle to return.
  EXPECT_FALSE(orientation_delta_deg({0, 0, 0, 0}, q).has_value());

  CameraPoseIndex index;
  index.images = {{"sub/IMG_1.JPG", 1, 1, {1, 0, 0, 0}, {1, 2, 3}},
                  {"IMG_2.JPG", 2, 1, {1, 0, 0, 0}, {4, 5, 6}},
                  {"x/IMG_2.JPG", 3, 2, {1, 0, 0, 0}, {7, 8, 9}}};
  // The keys hold full names and also bare file names, each with a position in the image list. The
  // bare IMG_1.JPG leads to the image in sub, while the bare IMG_2.JPG belongs to the image that
  // has exactly this name.
  index.positions = {{"IMG_1.JPG", 0}, {"sub/IMG_1.JPG", 0}, {"IMG_2.JPG", 1},
                     {"x/IMG_2.JPG", 2}};
  struct Lookup {
    std::string name;
    std::optional<std::uint32_t> image_id;
  };
  // The exact name is tried first and the bare file name second. So x/IMG_2.JPG finds image 3,
  // while y/IMG_2.JPG has no entry and falls back to IMG_2.JPG, image 2.
  for (const Lookup& l : std::vector<Lookup>{{"IMG_1.JPG", 1},
                                             {"a/b/IMG_1.JPG", 1},
                                             {"IMG_2.JPG", 2},
                                             {"x/IMG_2.JPG", 3},
                                             {"y/IMG_2.JPG", 2},
                                             {"IMG_3.JPG", std::nullopt}}) {
    const ModelImagePose* found = index.find(l.name);
    EXPECT_EQ(found ? std::optional(found->image_id) : std::nullopt, l.image_id) << l.name;
  }
  // The local origin has to map back to the geodetic origin itself.
  const auto at_origin = enu_point_to_geodetic({0, 0, 0}, {47.5, 8.25, 400});
  EXPECT_NEAR(at_origin[0], 47.5, 1e-12);
  EXPECT_NEAR(at_origin[1], 8.25, 1e-12);
  EXPECT_NEAR(at_origin[2], 400, 1e-6);
}

TEST(GsdTest, StepsProjectionsAndFailures) {
  struct StepCase {
    std::uint64_t points, step;
  };
  // The step is the point count divided by 200000, rounded up, so at most 200000 points are
  // sampled. One point over the limit, 200001, already doubles the step.
  for (const StepCase& c : std::vector<StepCase>{
           {1, 1}, {200000, 1}, {200001, 2}, {400000, 2}, {400001, 3}}) {
    EXPECT_EQ(gsd_sampling_step(c.points), c.step) << c.points;
  }
  log::Capture capture;
  struct ProjectionCase {
    common::CameraModel model;
    std::uint32_t width;
    std::vector<double> params;
    std::optional<common::GsdProjection> projection;
    double scale;
  };
  using M = common::CameraModel;
  using P = common::GsdProjection;
  // Two focal lengths are averaged: (1000 + 1015) / 2 = 1007.5. A gap of 1.5 percent brings a
  // warning and one of 0.5 percent does not. A spherical camera has no focal length, so its scale
  // is the width over a full turn, 4000 / 6.2832 or about 636.6 pixels per radian. A zero focal
  // length or zero width gives no projection.
  for (const ProjectionCase& c : std::vector<ProjectionCase>{
           {M::kSimpleRadial, 640, {1000, 320, 240, 0}, P::kPerspective, 1000},
           {M::kFullOpencv, 640, {1000, 1015, 320, 240, 0, 0, 0, 0, 0, 0, 0, 0},
            P::kPerspective, 1007.5},
           {M::kFullOpencv, 640, {1000, 1005, 320, 240, 0, 0, 0, 0, 0, 0, 0, 0},
            P::kPerspective, 1002.5},
           {M::kFullOpencv, 640, {1000, 0, 320, 240, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, 0},
           {M::kSphereCamera, 4000, {}, P::kSpherical, 4000 / 6.283185307179586},
           {M::kSphereCamera, 0, {}, std::nullopt, 0},
       }) {
    common::CameraIntrinsics camera;
    camera.camera_id = 7;
    camera.model = c.model;
    camera.width = c.width;
    camera.params = c.params;
    const auto entry = gsd_projection(camera);
    ASSERT_EQ(entry.has_value(), c.projection.has_value()) << c.scale;
    if (!entry) continue;
    EXPECT_EQ(entry->projection, *c.projection);
    EXPECT_DOUBLE_EQ(entry->scale, c.scale);
  }
  EXPECT_EQ(capture.Count(Level::kWarn,
                          "Camera 7 has non-square pixels (fx=1000.00, fy=1015.00); the GSD "
                          "estimate uses their mean and understates the difference between axes"),
            1);
  EXPECT_TRUE(capture.Contains(Level::kWarn, "Camera 7 has unusable focal lengths (fx=1000, fy=0)"));
  EXPECT_TRUE(capture.Contains(Level::kWarn, "Camera 7 is a 360° camera with no width"));
  EXPECT_FALSE(capture.Contains(Level::kWarn, "fy=1005"));

  testutil::ScratchDir dir("gsd");
  // The folder is empty, so the read fails at the camera file, and the message must name its full
  // path.
  auto missing = read_model_for_georeference(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("Failed to read " + (dir.path() / "cameras.bin").string(), 0),
            0u);
}

}  // namespace
}  // namespace corvane::geotagging
