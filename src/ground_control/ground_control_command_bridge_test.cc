// The ground-control engine runs as the front end sees them: through the
// real bridge and dispatcher, with corvane's own engine, on a synthetic
// reconstructed chunk of eight images whose model lies in a frame of its
// own, with six Orientation and two Control GCPs surveyed in WGS84 and
// marked in the images with 0.3 px noise.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "src/common/chunk_paths.h"
#include "src/common/log.h"
#include "src/common/project_chunk.h"
#include "src/common/testing.h"
#include "src/ground_control/ground_control_command.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/georeference_fixture.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using common::GroundControlPointStatus;
using testing::BridgeFrame;
using testing::frames_named;

// The folder around the binary at CORVANE_PATH. Call() passes it as the resource folder, so the
// commands start the real engine from there.
fs::path CorvaneResources() { return fs::path(CORVANE_PATH).parent_path(); }

// Goes through the chunk's own serialisation, so a payload is compared with exactly what the
// command was sent. Json is the ordered variant here, which keeps the members in their written
// order.
Json ChunkJson(const common::ProjectChunk& chunk) { return Json::parse(chunk.to_json().value()); }

// Shared setup for runs through the bridge. Fixture() writes a chunk to disk, Call() sends it to a
// command and collects the frames, and Result() turns the single result frame back into a chunk,
// which a test can inspect or feed to the next command.
class GcpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { common::set_cancel_in_progress_source(&process::cancel_in_progress); }

  // Image indexes in `without_gps` get no GPS prior, so {0, 1, 2, 3} leaves four of the eight
  // images with one. The output folder is the same "chunk" for repeated calls in a test, so two
  // fixtures of one test must not be used side by side on disk.
  testing::GeoreferenceFixture Fixture(std::vector<int> without_gps = {},
                                       double gps_noise_m = 0.5) {
    testing::GeoreferenceFixtureOptions options;
    options.gps_noise_m = gps_noise_m;
    options.views = 8;
    options.points = 300;
    options.without_gps = std::move(without_gps);
    options.unlisted = -1;
    // Six and two give the eight report rows the tests count, and the two Control GCPs are the
    // check points of the RMSE assertions. Changing either number means changing those
    // expectations.
    options.orientation_gcps = 6;
    options.control_gcps = 2;
    return testing::write_georeference_fixture(scratch_.Path("chunk"), options);
  }

  // Runs `command` with `args`; answers its frames, which must end in a null
  // answer.
  std::vector<BridgeFrame> Call(const std::string& command, Json args) {
    testing::BridgeCall call;
    call.command = command;
    call.args = std::move(args);
    call.resources = CorvaneResources();
    std::vector<BridgeFrame> frames = testing::run_bridge_call(call);
    // This is a non-fatal check because the method returns a value, so the emptiness test below
    // has to guard back().
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      // The answer is the frame without an event name. It is null for a refused command too, since
      // refusals travel as "_error" events, so a caller has to look at the events to learn the
      // outcome.
      EXPECT_EQ(frames.back().event, "");
      EXPECT_TRUE(frames.back().payload.is_null()) << frames.back().payload.dump();
    }
    return frames;
  }

  // The one result chunk of `command`, after no error event.
  common::ProjectChunk Result(const std::vector<BridgeFrame>& frames, const std::string& command) {
    // An error event fails the test with its payload printed, but the lookup goes on, so a missing
    // result is reported as well.
    for (const BridgeFrame* error : frames_named(frames, command + "_error")) {
      ADD_FAILURE() << error->payload.dump();
    }
    const auto results = frames_named(frames, command + "_result");
    // Zero results and duplicates both count as failures. The caller then continues with a default
    // chunk instead of reading front() of an empty list.
    if (results.size() != 1) {
      ADD_FAILURE() << results.size() << " results of " << command;
      return {};
    }
    auto chunk = common::ProjectChunk::from_json_value(results.front()->payload);
    EXPECT_TRUE(chunk.has_value());
    return chunk.value_or(common::ProjectChunk{});
  }

  // Runs a georegistration with the alignment step on and answers the updated chunk. `gps` decides
  // whether the images' GPS positions support the solve beside the GCPs.
  common::ProjectChunk Georegister(const common::ProjectChunk& chunk, bool gps = false) {
    const auto frames = Call("gcp_georegistration_command", {{"projectChunk", ChunkJson(chunk)},
                                                             {"minTriangulationAngleDeg", 2},
                                                             {"skipAlignment", false},
                                                             {"useImageGpsSupport", gps}});
    return Result(frames, "gcp_georegistration_command");
  }

  testutil::ScratchDir scratch_{"gcp_bridge"};
};

// Every camera centre within 5 cm of the truth.
void ExpectCentresOnTruth(const common::ProjectChunk& chunk,
                          const testing::GeoreferenceFixture& fixture) {
  const auto& poses = chunk.georeference_info.georeferenced_image_pose_list;
  // Equal counts are required first, because the loop walks the answered poses and would not
  // notice an image that has none. A fatal check here leaves this helper, not the calling test.
  ASSERT_EQ(poses.size(), fixture.true_positions.size());
  for (const common::GeoreferenceImagePose& pose : poses) {
    // Matched by file name, so the order of the answered poses does not matter.
    const auto truth =
        std::find_if(fixture.true_positions.begin(), fixture.true_positions.end(),
                     [&](const auto& entry) { return entry.first == pose.filename; });
    ASSERT_NE(truth, fixture.true_positions.end()) << pose.filename;
    EXPECT_LT(testing::wgs84_distance(pose.final_geo_position, truth->second), 0.05)
        << pose.filename;
  }
}

TEST_F(GcpBridgeTest, GeoregistrationPlacesTheModelOnItsOrientationGcps) {
  const testing::GeoreferenceFixture fixture = Fixture();
  // The minimum triangulation angle is left out here, unlike in Georegister(), so this run also
  // covers the command's default for it.
  const std::vector<BridgeFrame> frames =
      Call("gcp_georegistration_command", {{"projectChunk", ChunkJson(fixture.chunk)},
                                           {"skipAlignment", false},
                                           {"useImageGpsSupport", false}});
  const auto updates = frames_named(frames, "gcp_georegistration_step_update");
  ASSERT_EQ(updates.size(), 1u);
  // The step update holds the chunk as it was received, before any georeference result is written
  // into it.
  EXPECT_EQ(updates.front()->payload, ChunkJson(fixture.chunk));
  ASSERT_EQ(frames_named(frames, "gcp_georegistration_started").size(), 1u);
  const common::ProjectChunk chunk = Result(frames, "gcp_georegistration_command");
  const common::GeoreferenceInfo& info = chunk.georeference_info;
  EXPECT_TRUE(info.is_georeferenced);
  EXPECT_EQ(info.geo_information_origin, common::GeoInformationOrigin::kGcpFile);
  ExpectCentresOnTruth(chunk, fixture);
  EXPECT_EQ(info.sparse_enu_dir_path,
            common::geo_recon_paths(fixture.chunk.chunk_path).geo_sparse_dir.string());
  ASSERT_EQ(info.estimated_gsd_list.size(), 1u);

  const common::GroundControlInfo& control = info.ground_control_info;
  for (const common::GroundControlPoint& point : control.gcp_list) {
    // The status follows the number of marks, not the kind: a Control GCP with three marks becomes
    // kUsed although the solve leaves it out, and one with two marks stays kIdentified.
    EXPECT_EQ(point.status, point.observation_list.size() >= 3
                                ? GroundControlPointStatus::kUsed
                                : GroundControlPointStatus::kIdentified)
        << point.id;
  }
  ASSERT_EQ(control.last_error_report_list.size(), 8u);
  std::vector<double> check_errors;
  for (const common::GcpErrorReportRow& row : control.last_error_report_list) {
    EXPECT_EQ(row.status, "OK") << row.gcp_id;
    // Orientation GCPs shaped the solve, so their errors are in the sample. Control GCPs did not,
    // which makes their errors an independent check.
    EXPECT_EQ(row.in_sample, row.role == "orientation") << row.gcp_id;
    EXPECT_EQ(row.role, row.gcp_id[0] == 'O' ? "orientation" : "control") << row.gcp_id;
    if (!row.in_sample) check_errors.push_back(row.total_error_meters);
  }
  ASSERT_EQ(check_errors.size(), 2u);
  // The RMSE covers the two check points alone. Errors of 0.03 m and 0.04 m would give
  // sqrt((0.0009 + 0.0016) / 2), about 0.035 m; the six in-sample rows must not enter the mean.
  EXPECT_NEAR(
      control.last_solve_rmse_meters,
      std::sqrt((check_errors[0] * check_errors[0] + check_errors[1] * check_errors[1]) / 2),
      1e-12);
  EXPECT_LT(control.last_solve_rmse_meters, 0.05);
  // Georegistration measures the new model itself, so the error report it returns is already
  // current.
  EXPECT_FALSE(control.error_estimation_stale);
  EXPECT_EQ(control.last_error_report_file_path,
            (fs::path(fixture.chunk.chunk_path) / "ground_control/error_report.txt").string());
}

// The image positions carry the fixture's default noise of 0.5 m, yet the centres must still lie
// within 5 cm, so the GCPs have to dominate the combined solve.
TEST_F(GcpBridgeTest, GeoregistrationWithImageGps) {
  const testing::GeoreferenceFixture fixture = Fixture();
  const common::ProjectChunk chunk = Georegister(fixture.chunk, true);
  EXPECT_EQ(chunk.georeference_info.geo_information_origin,
            common::GeoInformationOrigin::kGcpAndExif);
  ExpectCentresOnTruth(chunk, fixture);
  // The combined solve answers the refined intrinsics, and an empty list would mean they could not
  // be read back from the aligned model.
  EXPECT_EQ(chunk.georeference_info.georeferenced_camera_intrinsic_list.size(), 1u);
}

TEST_F(GcpBridgeTest, GeoregistrationRefusals) {
  // Four images with a GPS prior are too few to support the solve.
  testing::GeoreferenceFixture fixture = Fixture({0, 1, 2, 3});
  auto frames = Call("gcp_georegistration_command", {{"projectChunk", ChunkJson(fixture.chunk)},
                                                     {"skipAlignment", false},
                                                     {"useImageGpsSupport", true}});
  auto errors = frames_named(frames, "gcp_georegistration_command_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->payload["errorCode"], "175GCE");
  // Eight images less the four without GPS leave four found, one short of the required five.
  EXPECT_EQ(errors[0]->payload["params"], (Json{{"found", 4.0}, {"required", 5.0}}));
  EXPECT_TRUE(frames_named(frames, "gcp_georegistration_command_result").empty());

  // GCPs in a local frame cannot meet image GPS: refused before the earlier
  // products are touched.
  const fs::path earlier = fs::path(fixture.chunk.chunk_path) / "recon_geo/sparse/earlier.txt";
  fs::create_directories(earlier.parent_path());
  testutil::WriteFile(earlier, "earlier");
  common::GcpOriginalCrs local;
  local.mode = "LOCAL";
  local.label = "Local";
  fixture.chunk.georeference_info.ground_control_info.original_crs = local;
  frames = Call("gcp_georegistration_command", {{"projectChunk", ChunkJson(fixture.chunk)},
                                                {"skipAlignment", false},
                                                {"useImageGpsSupport", true}});
  // frames_named answers pointers to frames, and `frames` has just been assigned anew, so the
  // errors must be looked up again before they are read.
  errors = frames_named(frames, "gcp_georegistration_command_error");
  ASSERT_EQ(errors.size(), 1u);
  // The chunk still has four GPS priors, so this code also shows that the coordinate system is
  // checked before the priors are counted.
  EXPECT_EQ(errors[0]->payload["errorCode"], "267GC");
  EXPECT_EQ(testutil::ReadFile(earlier), "earlier");
  // Without a step update the front end never sees this run begin.
  EXPECT_TRUE(frames_named(frames, "gcp_georegistration_step_update").empty());
}

TEST_F(GcpBridgeTest, ErrorEstimationOnTheRawAndTheGeoreferencedModel) {
  const testing::GeoreferenceFixture fixture = Fixture();
  // The raw model is fitted onto the Orientation GCPs first.
  auto frames = Call("gcp_error_estimation_command", {{"projectChunk", ChunkJson(fixture.chunk)}});
  ASSERT_EQ(frames_named(frames, "gcp_error_estimation_step_update").size(), 1u);
  ASSERT_EQ(frames_named(frames, "gcp_error_estimation_started").size(), 1u);
  common::ProjectChunk raw = Result(frames, "gcp_error_estimation_command");
  const auto& raw_rows = raw.georeference_info.ground_control_info.last_error_report_list;
  ASSERT_EQ(raw_rows.size(), 8u);
  for (const auto& row : raw_rows) EXPECT_EQ(row.status, "OK") << row.gcp_id;
  EXPECT_LT(raw.georeference_info.ground_control_info.last_solve_rmse_meters, 0.05);

  // The georeferenced ENU model, measured against its Control GCPs only.
  common::ProjectChunk georeferenced = Georegister(fixture.chunk);
  // With the Orientation GCPs gone, nothing is left to fit a model with. The measurement works
  // because the chunk is already georeferenced and its ENU model is used as it stands.
  std::erase_if(georeferenced.georeference_info.ground_control_info.gcp_list, [](const auto& p) {
    return p.kind == common::GroundControlPointKind::kOrientation;
  });
  frames = Call("gcp_error_estimation_command", {{"projectChunk", ChunkJson(georeferenced)}});
  const common::ProjectChunk measured = Result(frames, "gcp_error_estimation_command");
  const auto& info = measured.georeference_info.ground_control_info;
  ASSERT_EQ(info.last_error_report_list.size(), 2u);
  double squares = 0;
  for (const auto& row : info.last_error_report_list) {
    EXPECT_EQ(row.role, "control");
    EXPECT_FALSE(row.in_sample);
    EXPECT_EQ(row.status, "OK");
    squares += row.total_error_meters * row.total_error_meters;
  }
  // No row is in the sample, so both enter the mean: the squared errors are summed and divided by
  // two before the root.
  EXPECT_NEAR(info.last_solve_rmse_meters, std::sqrt(squares / 2), 1e-12);
  EXPECT_LT(info.last_solve_rmse_meters, 0.05);
  EXPECT_FALSE(info.error_estimation_stale);
}

TEST_F(GcpBridgeTest, TriangulationReportAndVisibility) {
  const testing::GeoreferenceFixture fixture = Fixture();
  auto frames =
      Call("gcp_triangulation_report_command", {{"projectChunk", ChunkJson(fixture.chunk)}});
  const auto updates = frames_named(frames, "gcp_triangulation_report_step_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates.front()->payload, ChunkJson(fixture.chunk));
  const common::ProjectChunk reported = Result(frames, "gcp_triangulation_report_command");
  const auto& info = reported.georeference_info.ground_control_info;
  // Both kinds are triangulated, so the six Orientation and two Control GCPs each have a row.
  ASSERT_EQ(info.last_triangulation_report_list.size(), 8u);
  for (const auto& row : info.last_triangulation_report_list) {
    EXPECT_EQ(row.status, "OK") << row.gcp_id;
  }
  // The marks carry 0.3 px of noise, so an exact zero would mean that nothing was measured, while
  // a correct run stays below one pixel.
  EXPECT_GT(info.last_solve_rmse_pixels, 0.0);
  EXPECT_LT(info.last_solve_rmse_pixels, 1.0);
  EXPECT_FALSE(info.triangulation_stale);
  for (const auto& point : info.gcp_list) {
    // An OK row leads to kPending rather than kUsed, since triangulating a GCP does not put it
    // into a solve.
    EXPECT_EQ(point.status, GroundControlPointStatus::kPending) << point.id;
  }

  // Visibility from the images' GPS positions (within a centimetre here), and
  // from the GCPs when only two images have one: every observation near its
  // predicted pixel.
  for (const std::vector<int>& without_gps : {std::vector<int>{}, {0, 1, 2, 3, 4, 5}}) {
    const testing::GeoreferenceFixture scene = Fixture(without_gps, 0.01);
    // Created anew in each pass, so the message of one pass cannot satisfy the check of another.
    log::Capture capture;
    frames = Call("gcp_visibility_filter_command", {{"projectChunk", ChunkJson(scene.chunk)}});
    // Compares two booleans: the fallback message must appear when six images lack GPS (8 - 6 = 2
    // remain) and must be absent when all eight have it.
    EXPECT_EQ(capture.Contains(
                  log::Level::kInfo,
                  "Only 2 EXIF-GPS image(s) available — georeferencing via 8 assigned GCP(s)"),
              !without_gps.empty());
    const common::ProjectChunk filtered = Result(frames, "gcp_visibility_filter_command");
    const auto& visibility = filtered.georeference_info.ground_control_info;
    ASSERT_EQ(visibility.visibility_list.size(), 8u) << without_gps.size();
    EXPECT_FALSE(visibility.visibility_stale);
    std::size_t compared = 0;
    for (const auto& point : scene.chunk.georeference_info.ground_control_info.gcp_list) {
      const auto section =
          std::find_if(visibility.visibility_list.begin(), visibility.visibility_list.end(),
                       [&](const auto& v) { return v.gcp_id == point.id; });
      ASSERT_NE(section, visibility.visibility_list.end()) << point.id;
      for (const auto& observation : point.observation_list) {
        const auto entry =
            std::find_if(section->ranked_images.begin(), section->ranked_images.end(),
                         [&](const auto& e) { return e.image_name == observation.image_name; });
        ASSERT_NE(entry, section->ranked_images.end()) << point.id << " " << observation.image_name;
        // Two pixels leave room for the 0.3 px noise of the marks and the centimetre noise of the
        // GPS positions used for this scene.
        EXPECT_LT(std::hypot(entry->predicted_pixel_x - observation.pixel_x,
                             entry->predicted_pixel_y - observation.pixel_y),
                  2.0)
            << point.id << " " << observation.image_name << " " << without_gps.size();
        ++compared;
      }
    }
    // Guards against the loops passing without comparing anything: more than three marks per GCP
    // on average (8 x 3 = 24) must have been found.
    EXPECT_GT(compared, 24u);
  }
}

TEST_F(GcpBridgeTest, ExifGeoreferenceChecksTheControlGcps) {
  const testing::GeoreferenceFixture fixture = Fixture();
  {
    log::Capture capture;
    const auto frames =
        Call("georeference_chunk_based_on_exif_command",
             {{"projectChunk", ChunkJson(fixture.chunk)}, {"checkControlGcps", true}});
    const common::ProjectChunk chunk = Result(frames, "georeference_chunk_based_on_exif_command");
    const auto& info = chunk.georeference_info.ground_control_info;
    ASSERT_EQ(info.last_error_report_list.size(), 2u);
    for (const auto& row : info.last_error_report_list) {
      EXPECT_EQ(row.role, "control");
      EXPECT_FALSE(row.in_sample);
    }
    // This has no tight upper limit, unlike the GCP solves, because here the model is placed by
    // image positions with half a metre of noise.
    EXPECT_GT(info.last_solve_rmse_meters, 0.0);
    EXPECT_FALSE(info.error_estimation_stale);
    EXPECT_TRUE(capture.Contains(
        log::Level::kInfo,
        fmt::format("Control GCP check: absolute RMSE {:.3f} m over 2 Control GCPs",
                    info.last_solve_rmse_meters)));
  }
  // Without a usable Control GCP nothing changes.
  common::ProjectChunk orientation_only = fixture.chunk;
  auto& gcps = orientation_only.georeference_info.ground_control_info.gcp_list;
  for (auto& point : gcps) {
    // Two marks are one short of the three a GCP needs to be usable, so both Control GCPs drop out
    // while staying in the list.
    if (point.kind == common::GroundControlPointKind::kControl) point.observation_list.resize(2);
  }
  // Set beforehand so that a skipped check can be told from a finished one: a measurement would
  // clear the flag and break the comparison of the whole record below.
  orientation_only.georeference_info.ground_control_info.error_estimation_stale = true;
  log::Capture capture;
  const auto frames =
      Call("georeference_chunk_based_on_exif_command",
           {{"projectChunk", ChunkJson(orientation_only)}, {"checkControlGcps", true}});
  const common::ProjectChunk chunk = Result(frames, "georeference_chunk_based_on_exif_command");
  EXPECT_EQ(chunk.georeference_info.ground_control_info,
            orientation_only.georeference_info.ground_control_info);
  EXPECT_TRUE(capture.Contains(
      log::Level::kInfo,
      "Control GCP check requested but the chunk has no usable Control GCPs; skipping"));
}

}  // namespace
}  // namespace corvane::ground_control
