// The NMEA georeference command as the front end sees it: through the real
// bridge and dispatcher, with corvane's own engine refining a synthetic
// reconstructed flight onto the positions that two cameras' NMEA logs give
// once their clocks are synchronised.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/common/project_chunk.h"
#include "src/common/testing.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/geotagging/geotag_command.h"
#include "src/geotagging/timesync/gps_track.h"
#include "src/geotagging/timesync/testing/nmea_generator.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/georeference_fixture.h"
#include "src/testing/proj_geoid.h"

namespace corvane::geotagging {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::BridgeFrame;
using testing::frames_named;

fs::path CorvaneResources() { return fs::path(CORVANE_PATH).parent_path(); }

constexpr std::int64_t kLogStart = 1'718'186'400;  // 2024-06-12 10:00:00 UTC, the logs' start
constexpr int kViews = 90;
constexpr double kLoopS = 30.0;        // one loop of the ring, the images' span
constexpr double kFirstImageS = 40.0;  // into the log, which runs as long after the last
// The fixture's scene: a ring of radius 10 m around this WGS84 origin,
// eye height 1.5 + 0.4 sin 3θ.
constexpr double kOriginLat = 46.5, kOriginLon = 6.6, kOriginHeight = 400.0;
constexpr double kSeparation = 47.5;
// Camera 1's clock runs 2 h − 0.35 s ahead of GPS time, camera 2's 5 h +
// 0.8 s behind.
constexpr double kAhead[2] = {7200.0 - 0.35, -(18000.0 + 0.8)};

// The angle on the ring after t seconds of flight (the drone circles on
// before and after the images): speed swinging between 0.4 and 1.6 times
// its mean of 2.1 m/s in two unrelated rhythms, so no lag repeats it.
constexpr double kSwings[2][2] = {{0.35, 11.0}, {0.25, 7.3}};  // share, period s
double Angle(double t) {
  const double omega = 2.0 * std::numbers::pi / kLoopS;
  double angle = omega * t;
  for (const auto& [share, period] : kSwings) {
    angle += share * omega * period / (2.0 * std::numbers::pi) *
             std::sin(2.0 * std::numbers::pi * t / period);
  }
  return angle;
}
double AngleRate(double t) {
  const double omega = 2.0 * std::numbers::pi / kLoopS;
  double rate = omega;
  for (const auto& [share, period] : kSwings) {
    rate += share * omega * std::cos(2.0 * std::numbers::pi * t / period);
  }
  return rate;
}
// The flight time at which the ring angle reaches `angle`.
double TimeAt(double angle) {
  double lo = -1.0, hi = 2.0 * kLoopS;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2.0;
    (Angle(mid) < angle ? lo : hi) = mid;
  }
  return (lo + hi) / 2.0;
}

timesync::testing::TrajectoryPoint Flight(double log_s) {
  const double t = log_s - kFirstImageS;
  const double a = Angle(t), rate = AngleRate(t);
  timesync::testing::TrajectoryPoint point;
  point.position = {10.0 * std::cos(a), 10.0 * std::sin(a), 1.5 + 0.4 * std::sin(3.0 * a)};
  point.velocity = {-10.0 * std::sin(a) * rate, 10.0 * std::cos(a) * rate,
                    1.2 * std::cos(3.0 * a) * rate};
  return point;
}

struct FlightScene {
  testing::GeoreferenceFixture fixture;
  std::vector<common::NmeaCameraAssignment> assignments;
};

// The fixture's ring flown with changing speed: even frames by camera 1,
// odd ones by camera 2, each image stamped by its camera's clock; one 10 Hz
// log per camera. `separation` none: the logs carry no geoid separation.
FlightScene WriteFlight(const fs::path& folder, bool gga_only,
                        std::optional<double> separation = kSeparation) {
  testing::GeoreferenceFixtureOptions options;
  options.views = kViews;
  options.points = 600;
  options.without_gps = {};
  options.unlisted = -1;
  FlightScene scene{testing::write_georeference_fixture(folder / "chunk", options), {}};
  common::ProjectChunk& chunk = scene.fixture.chunk;
  common::ChunkCamera second = chunk.camera_list.front();
  second.camera_id = 2;
  second.camera_serial_number = "second";
  chunk.camera_list.push_back(second);
  for (std::size_t k = 0; k < chunk.image_extracted_information_list.size(); ++k) {
    common::ImageExtractedInformation& image = chunk.image_extracted_information_list[k];
    const int camera = static_cast<int>(k % 2);
    image.camera_id = static_cast<std::uint32_t>(camera + 1);
    image.has_geo_prior = false;
    const double gps = kFirstImageS + TimeAt(2.0 * std::numbers::pi * static_cast<double>(k) / kViews);
    const std::int64_t ms = std::llround((gps + kAhead[camera]) * 1000.0);
    const std::int64_t whole = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    image.timestamp = common::DateTime{kLogStart + whole,
                                       static_cast<std::uint32_t>(ms - whole * 1000) * 1'000'000u};
  }
  timesync::testing::GeneratorOptions generator;
  generator.rate_hz = 10.0;
  generator.duration_s = kLoopS + 2.0 * kFirstImageS;
  generator.origin_latitude_deg = kOriginLat;
  generator.origin_longitude_deg = kOriginLon;
  generator.origin_altitude_m = kOriginHeight - separation.value_or(0.0);
  generator.geoid_separation = separation;
  generator.trajectory = Flight;
  generator.write_rmc = !gga_only;
  generator.write_vtg = !gga_only;
  generator.write_gst = !gga_only;
  const std::string text = timesync::testing::GenerateNmeaLog(generator).text;
  for (std::uint32_t camera = 1; camera <= 2; ++camera) {
    const fs::path path = folder / fmt::format("camera{}.nmea", camera);
    testutil::WriteFile(path, text);
    scene.assignments.push_back({});
    scene.assignments.back().camera_id = camera;
    scene.assignments.back().nmea_file_path = path.string();
  }
  return scene;
}

Json AssignmentsJson(const std::vector<common::NmeaCameraAssignment>& assignments) {
  Json list = Json::array();
  for (const auto& a : assignments) {
    list.push_back({{"cameraId", a.camera_id}, {"nmeaFilePath", a.nmea_file_path}});
  }
  return list;
}

struct Outcome {
  std::vector<BridgeFrame> frames;
  std::optional<common::ProjectChunk> chunk;
  std::vector<std::string> summary;  // the sync summary lines
  std::vector<std::string> warnings;
};

Outcome RunThroughBridge(const FlightScene& scene) {
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  testing::BridgeCall call;
  call.command = "georeference_chunk_based_on_nmea_command";
  call.args = {{"projectChunk", Json::parse(scene.fixture.chunk.to_json().value())},
               {"nmeaAssignments", AssignmentsJson(scene.assignments)}};
  call.resources = CorvaneResources();
  Outcome outcome;
  log::Capture capture;
  outcome.frames = testing::run_bridge_call(call);
  for (const log::Record& record : capture.records()) {
    if (record.target == "corvane_lib::geotagging::timesync::types") {
      outcome.summary.push_back(record.message);
    }
    if (record.level == log::Level::kWarn) outcome.warnings.push_back(record.message);
  }
  const auto results = frames_named(outcome.frames, "georeference_chunk_based_on_nmea_command_result");
  EXPECT_EQ(results.size(), 1u);
  if (results.size() == 1) {
    auto chunk = common::ProjectChunk::from_json_value(results.front()->payload);
    if (chunk) outcome.chunk = std::move(*chunk);
  }
  return outcome;
}

const std::array<double, 3>& Truth(const testing::GeoreferenceFixture& fixture,
                                   const std::string& name) {
  const auto found = std::find_if(fixture.true_positions.begin(), fixture.true_positions.end(),
                                  [&](const auto& entry) { return entry.first == name; });
  EXPECT_NE(found, fixture.true_positions.end()) << name;
  return found->second;
}

bool StartsWith(const std::string& text, std::string_view start) { return text.starts_with(start); }

TEST(NmeaGeoreferenceBridgeTest, TwoCamerasWithOffsetClocksLandOnTheirFlight) {
  testutil::ScratchDir scratch("nmea_georeference_bridge");
  const FlightScene scene = WriteFlight(scratch.Path("flight"), false);
  const Outcome outcome = RunThroughBridge(scene);
  ASSERT_FALSE(outcome.frames.empty());
  EXPECT_TRUE(outcome.frames.back().payload.is_null()) << outcome.frames.back().payload.dump();
  for (const BridgeFrame* error :
       frames_named(outcome.frames, "georeference_chunk_based_on_nmea_command_error")) {
    ADD_FAILURE() << error->payload.dump();
  }
  ASSERT_TRUE(outcome.chunk);
  const common::GeoreferenceInfo& info = outcome.chunk->georeference_info;
  EXPECT_TRUE(info.is_georeferenced);
  EXPECT_EQ(info.geo_information_origin, common::GeoInformationOrigin::kNmea);
  const auto& poses = info.georeferenced_image_pose_list;
  ASSERT_EQ(poses.size(), static_cast<std::size_t>(kViews));
  double worst_tagged = 0.0, worst_final = 0.0;
  for (const common::GeoreferenceImagePose& pose : poses) {
    SCOPED_TRACE(pose.filename);
    ASSERT_FALSE(pose.tagging_failed_reason) << *pose.tagging_failed_reason;
    const std::array<double, 3>& truth = Truth(scene.fixture, pose.filename);
    const double tagged = testing::wgs84_distance(pose.tagged_geo_position, truth);
    const double final_error = testing::wgs84_distance(pose.final_geo_position, truth);
    EXPECT_LT(tagged, 0.5);
    EXPECT_LT(final_error, 1.0);
    worst_tagged = std::max(worst_tagged, tagged);
    worst_final = std::max(worst_final, final_error);
    // The model knows one camera only, so the reconciled pose names it;
    // the clock is the chunk's camera of the image.
    const auto image = std::find_if(
        scene.fixture.chunk.image_extracted_information_list.begin(),
        scene.fixture.chunk.image_extracted_information_list.end(),
        [&](const auto& entry) { return entry.image_name == pose.filename; });
    const double true_offset = -kAhead[image->camera_id - 1];
    EXPECT_NEAR(pose.time_offset_applied, true_offset, 0.1);
    EXPECT_FALSE(pose.tagging_based_on_degnerate_trajectory);
    EXPECT_GT(pose.tagging_confidence, 0.5);
  }
  std::printf("Largest tagged error %.3f m, final %.3f m\n", worst_tagged, worst_final);

  // Per camera the summary block, in order, with its coarse offset.
  const std::vector<std::string_view> block = {
      "timesync: shift = ", "timesync: peak = ",        "timesync: channel weights ",
      "timesync: GPS ",     "timesync:   fix quality ", "timesync: VO "};
  std::size_t at = 0;
  for (const char* coarse : {"(coarse -7200s", "(coarse +18000s"}) {
    ASSERT_LT(at, outcome.summary.size());
    EXPECT_NE(outcome.summary[at].find(coarse), std::string::npos) << outcome.summary[at];
    EXPECT_NE(outcome.summary[at].find("quality = Confident"), std::string::npos)
        << outcome.summary[at];
    for (const std::string_view start : block) {
      ASSERT_LT(at, outcome.summary.size());
      EXPECT_TRUE(StartsWith(outcome.summary[at], start)) << outcome.summary[at];
      ++at;
    }
    while (at < outcome.summary.size() && !StartsWith(outcome.summary[at], "timesync: shift")) ++at;
  }
}


// PROJ's geoid height of the built-in grid at each (latitude, longitude, …).
std::vector<double> ProjUndulations(const fs::path& scratch,
                                    const std::vector<std::array<double, 3>>& positions) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  app->SetFolder(common::BaseFolder::kResource, CorvaneResources());
  std::vector<std::pair<double, double>> lat_lon;
  for (const auto& p : positions) lat_lon.emplace_back(p[0], p[1]);
  return corvane::testing::proj_egm96_undulations(gdal_tools::locate_gdal_tools(*app).value(),
                                                  scratch, lat_lon);
}

// A log of GGA sentences only (no date, no accuracies, no velocities), and
// a log without geoid separations whose heights are above mean sea level,
// with one image of camera 2 untimed.
TEST(NmeaGeoreferenceBridgeTest, DatelessLogsAndMeanSeaLevelHeights) {
  struct Case {
    const char* name;
    bool gga_only;
    std::optional<double> separation;
  };
  for (const Case& c : {Case{"GGA only", true, kSeparation}, Case{"no geoid separation", false,
                                                                  std::nullopt}}) {
    SCOPED_TRACE(c.name);
    testutil::ScratchDir scratch("nmea_georeference_variants");
    FlightScene scene = WriteFlight(scratch.Path("flight"), c.gga_only, c.separation);
    const bool msl = !c.separation;
    const std::string untimed = scene.fixture.chunk.image_extracted_information_list[5].image_name;
    if (msl) scene.fixture.chunk.image_extracted_information_list[5].timestamp.reset();
    const Outcome outcome = RunThroughBridge(scene);
    ASSERT_TRUE(outcome.chunk);
    const auto errors = frames_named(outcome.frames, "georeference_chunk_based_on_nmea_command_error");
    if (msl) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]->payload["errorCode"], "323GC");
      EXPECT_EQ(errors[0]->payload["isWarning"], true);
      EXPECT_EQ(errors[0]->payload["params"]["untimed"], "1");
    } else {
      EXPECT_TRUE(errors.empty());
    }
    const std::string widening =
        "timesync: NMEA log carried no date; widening the coarse search past a full day to absorb "
        "a day-boundary anchoring error";
    EXPECT_EQ(std::count(outcome.warnings.begin(), outcome.warnings.end(), widening),
              c.gga_only ? 2 : 0);

    const auto& poses = outcome.chunk->georeference_info.georeferenced_image_pose_list;
    ASSERT_EQ(poses.size(), static_cast<std::size_t>(kViews));
    std::vector<std::array<double, 3>> tagged;
    std::vector<double> lift;
    for (const common::GeoreferenceImagePose& pose : poses) {
      SCOPED_TRACE(pose.filename);
      if (pose.filename == untimed && msl) {
        EXPECT_EQ(pose.tagging_failed_reason, "no capture timestamp");
        EXPECT_EQ(pose.tagging_confidence, 0.0);
        EXPECT_EQ(pose.tagged_geo_position, (std::array<double, 3>{0.0, 0.0, 0.0}));
        continue;
      }
      ASSERT_FALSE(pose.tagging_failed_reason);
      const std::array<double, 3>& truth = Truth(scene.fixture, pose.filename);
      // Without a separation the log's heights (the truth's ellipsoidal
      // ones) count as above mean sea level and are lifted by N: the
      // horizontal position is checked here, the lift against PROJ below.
      std::array<double, 3> level = pose.tagged_geo_position;
      if (msl) {
        tagged.push_back(pose.tagged_geo_position);
        lift.push_back(pose.tagged_geo_position[2] - truth[2]);
        level[2] = truth[2];
      }
      EXPECT_LT(testing::wgs84_distance(level, truth), 0.5);
      if (!msl) {
        EXPECT_LT(testing::wgs84_distance(pose.final_geo_position, truth), 1.0);
      }
    }
    if (msl) {
      const std::vector<double> proj = ProjUndulations(scratch.Path(""), tagged);
      ASSERT_EQ(proj.size(), lift.size());
      for (std::size_t i = 0; i < lift.size(); ++i) EXPECT_NEAR(lift[i], proj[i], 0.05) << i;
    }
  }
}

}  // namespace
}  // namespace corvane::geotagging
