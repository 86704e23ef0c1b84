// The EXIF georeference command as the front end sees it: through the real
// bridge and dispatcher, with corvane's own engine refining a synthetic
// reconstructed chunk onto its images' GPS positions.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/chunk_paths.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/common/testing.h"
#include "src/geotagging/geotag_command.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/chunk_fixture.h"
#include "src/testing/georeference_fixture.h"
#include "src/velmora/velmora_view.h"

namespace corvane::geotagging {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::BridgeFrame;
using testing::frames_named;

// The parent folder of the path in CORVANE_PATH, a macro the build has to define for this file to
// compile.
fs::path CorvaneResources() { return fs::path(CORVANE_PATH).parent_path(); }

// Checks the run twice over: through the frames sent to the front end, then through the files left
// in the chunk folder. Both are compared with the true positions and ground sampling the fixture
// returns.
TEST(ExifGeoreferenceBridgeTest, TwentyImageRingLandsOnItsGpsPositions) {
  // The command's error record depends on whether a cancel is under way, so this query is
  // installed before the call starts.
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  testutil::ScratchDir scratch("exif_georeference_bridge");
  const fs::path folder = scratch.Path("chunk");
  const testing::GeoreferenceFixture fixture = testing::write_georeference_fixture(folder, {});

  testing::BridgeCall call;
  call.command = "georeference_chunk_based_on_exif_command";
  // The chunk is passed as JSON text parsed again, so the command has to decode it as it would a
  // front-end argument.
  call.args = {{"projectChunk", Json::parse(fixture.chunk.to_json().value())}};
  call.resources = CorvaneResources();
  const std::vector<BridgeFrame> frames = testing::run_bridge_call(call);

  // Bundle progress "k of max" in order, one result, no error, a null answer.
  ASSERT_FALSE(frames.empty());
  // The frame with an empty event name is the answer to the call. Finding it at the back shows
  // that no event follows the answer.
  EXPECT_EQ(frames.back().event, "");
  EXPECT_TRUE(frames.back().payload.is_null()) << frames.back().payload.dump();
  EXPECT_TRUE(frames_named(frames, "georeference_chunk_based_on_exif_command_error").empty());
  const auto progress = frames_named(frames, "georeference_bundle_adjustment_progress");
  ASSERT_FALSE(progress.empty());
  const int max_iterations = progress.front()->payload["maxBaIterations"].get<int>();
  // Starting at 0 makes the first iteration at least 1. Repeats and steps back fail but gaps pass:
  // 1, 2, 5 is accepted, 1, 2, 2 is not.
  int previous = 0;
  for (const BridgeFrame* frame : progress) {
    const int current = frame->payload["currentBaIteration"].get<int>();
    EXPECT_GT(current, previous) << frame->payload.dump();
    EXPECT_LE(current, max_iterations) << frame->payload.dump();
    EXPECT_EQ(frame->payload["maxBaIterations"].get<int>(), max_iterations);
    previous = current;
  }
  const auto results = frames_named(frames, "georeference_chunk_based_on_exif_command_result");
  ASSERT_EQ(results.size(), 1u);
  auto chunk = common::ProjectChunk::from_json_value(results.front()->payload);
  ASSERT_TRUE(chunk.has_value());
  const common::GeoreferenceInfo& info = chunk->georeference_info;
  EXPECT_TRUE(info.is_georeferenced);
  EXPECT_EQ(info.geo_information_origin, common::GeoInformationOrigin::kReconstructionImageExif);

  // Every listed image, tagged or not, within half a metre of its true centre.
  const auto& poses = info.georeferenced_image_pose_list;
  // Together with the lookup by filename below, this catches dropped images without fixing the
  // order of the poses.
  ASSERT_EQ(poses.size(), fixture.chunk.image_extracted_information_list.size());
  double largest_error = 0;
  std::size_t untagged = 0;
  for (const common::GeoreferenceImagePose& pose : poses) {
    const auto truth = std::find_if(fixture.true_positions.begin(), fixture.true_positions.end(),
                                    [&](const auto& entry) { return entry.first == pose.filename; });
    ASSERT_NE(truth, fixture.true_positions.end()) << pose.filename;
    const double error = testing::wgs84_distance(pose.final_geo_position, truth->second);
    EXPECT_LT(error, 0.5) << pose.filename;
    largest_error = std::max(largest_error, error);
    // A pose with a failure reason has confidence 0 but has already passed the half-metre check
    // above, so its final position must be good even without a GPS tag of its own.
    if (pose.tagging_failed_reason) {
      ++untagged;
      EXPECT_EQ(*pose.tagging_failed_reason, "No EXIF GPS data") << pose.filename;
      EXPECT_EQ(pose.tagging_confidence, 0.0) << pose.filename;
    } else {
      EXPECT_EQ(pose.tagging_confidence, 1.0) << pose.filename;
    }
  }
  // This count belongs to the default fixture options, the {} passed above; changing those can
  // change it.
  EXPECT_EQ(untagged, 2u);
  std::printf("Largest position error: %.3f m\n", largest_error);
  ::testing::Test::RecordProperty("largest_position_error_m", std::to_string(largest_error));

  // The ground sampling of the one camera: depth over focal length.
  ASSERT_EQ(info.estimated_gsd_list.size(), 1u);
  EXPECT_EQ(info.estimated_gsd_list[0].camera_id, 1u);
  // The tolerance is relative: a true value of 0.050 would accept 0.049 to 0.051.
  EXPECT_NEAR(info.estimated_gsd_list[0].meters_per_pixel, fixture.true_gsd,
              0.02 * fixture.true_gsd);

  // The ENU origin as written beside the aligned model, near the scene.
  const common::GeoReconPaths paths = common::geo_recon_paths(folder.string());
  auto origin = velmora::read_enu_origin_file(paths.enu_origin_file);
  ASSERT_TRUE(origin.has_value()) << origin.error();
  // The doubles are compared exactly, so the origin must come through the file and the JSON result
  // without rounding.
  EXPECT_EQ(info.enu_geo_origin,
            (std::array<double, 3>{origin->latitude, origin->longitude, origin->altitude}));
  EXPECT_LT(testing::wgs84_distance(info.enu_geo_origin, fixture.true_positions.front().second),
            100.0);

  // The sparse ENU PLY: the scene's points, in metres around the origin.
  EXPECT_EQ(fs::path(info.sparse_reconstruction_enu_ply_file_path), paths.sparse_enu_ply);
  const std::vector<std::array<double, 3>> points =
      testing::read_ply_positions(paths.sparse_enu_ply);
  // Without a minimum count, an empty PLY would pass the loop below.
  EXPECT_GT(points.size(), 100u);
  for (const auto& p : points) {
    // Points left in earth-centred coordinates would lie millions of metres out and fail here. The
    // assertion stops at the first outlier instead of reporting every point.
    ASSERT_LT(std::hypot(p[0], p[1], p[2]), 100.0);
  }
}

}  // namespace
}  // namespace corvane::geotagging
