// The NMEA georeference command's checks, failures, warnings and its cancel
// between cameras, in process; none of these reaches the engine.
#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/geotagging/geotag_command.h"
#include "src/geotagging/timesync/testing/nmea_generator.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"

namespace corvane::geotagging {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Checks the NMEA command's parts by calling them in process: the assignment check and the
// rejected offset warning on hand-made values, then whole runs of run_nmea_georeference. MakeScene
// builds a scene in which poses, capture times and logs follow one drive, so a failure case breaks
// a single thing in it. Outcomes are read back as event payloads from a RecordingAppHandle and
// from what exists below the chunk folder. The cancel tests stop a run from its per-camera
// callback, or from a second thread while a shell script sleeps in the engine's place.
constexpr std::int64_t kStart = 1'718'186'400;  // the generator's start, 2024-06-12 10:00:00

common::NmeaCameraAssignment Assign(std::uint32_t camera, std::string path) {
  common::NmeaCameraAssignment assignment;
  assignment.camera_id = camera;
  assignment.nmea_file_path = std::move(path);
  return assignment;
}

// A reconstructed chunk of `cameras` cameras, each with 150 images a second
// apart along the generator's drive (camera clocks on GPS time), and one
// generated log per camera in `folder`.
struct Scene {
  common::ProjectChunk chunk;
  // Entry i belongs to camera i + 1, so assignments[1] is camera 2's log.
  std::vector<common::NmeaCameraAssignment> assignments;
};

Scene MakeScene(const fs::path& folder, std::uint32_t cameras) {
  Scene scene;
  common::ProjectChunk& chunk = scene.chunk;
  chunk.chunk_name = "segment";
  chunk.chunk_id = common::Uuid::Parse("0b5c3f0e-8a4d-4c51-9d39-2a1f0c7e4b22").value();
  // The folder is only named, never created here; a test can therefore take its absence after a
  // run as proof that the run wrote nothing there.
  chunk.chunk_path = (folder / "chunk").string();
  chunk.reconstruction_info.is_reconstructed = true;
  timesync::testing::GeneratorOptions generator;
  generator.rate_hz = 10.0;
  // The images lie 5 s to 154 s into the log (5 + i for i up to 149), so 160 s leaves a margin of
  // at least 5 s at both ends.
  generator.duration_s = 160.0;
  // The cameras share one text, but each gets its own file further down, because one path assigned
  // to two cameras is refused with 132GC.
  const std::string text = timesync::testing::GenerateNmeaLog(generator).text;
  const timesync::testing::Trajectory drive = timesync::testing::WindingTrajectory();
  fs::create_directories(folder / "logs");
  for (std::uint32_t camera = 1; camera <= cameras; ++camera) {
    common::ChunkCamera record;
    record.camera_id = camera;
    record.camera_make_model = fmt::format("Maker Model{}", camera);
    chunk.camera_list.push_back(record);
    for (int i = 0; i < 150; ++i) {
      common::ImageExtractedInformation image;
      // The padding to three digits makes text order equal capture order, which the case with
      // seven posed images uses when it compares names.
      image.image_name = fmt::format("c{}_{:03d}.jpg", camera, i);
      image.camera_id = camera;
      // Image 0 is stamped 10:00:05 and image 149 10:02:34. The pose below samples the drive at
      // the same 5 + i seconds; changing one without the other would shift the images against the
      // log.
      image.timestamp = common::DateTime{kStart + 5 + i, 0};
      chunk.image_extracted_information_list.push_back(image);
      common::VisualOdometryImagePose pose;
      pose.image_name = image.image_name;
      const auto p = drive(5.0 + i).position;
      // A tenth of the drive's size, so the reconstruction has a scale of its own: 10 m driven are
      // 1 unit here.
      pose.camera_center = {0.1 * p[0], 0.1 * p[1], 0.1 * p[2]};
      chunk.reconstruction_info.visual_odometry_image_pose_list.push_back(pose);
    }
    const fs::path log = folder / fmt::format("logs/camera{}.nmea", camera);
    testutil::WriteFile(log, text);
    scene.assignments.push_back(Assign(camera, log.string()));
  }
  return scene;
}

std::vector<Json> Errors(const common::RecordingAppHandle& app) {
  std::vector<Json> errors;
  for (const std::string& p : app.Payloads("georeference_chunk_based_on_nmea_command_error")) {
    errors.push_back(Json::parse(p));
  }
  return errors;
}

// The paths are plain strings with no files behind them: the accepted case passes with "a", "b"
// and "c", so this check does not depend on the logs existing.
TEST(NmeaAssignmentTest, TheFirstMismatchIsReported) {
  common::ProjectChunk chunk;
  // Camera 3 comes first in the list on purpose. With only camera 1 assigned the error must still
  // name camera 2, the lowest id, and not the first one met.
  for (std::uint32_t camera : {3u, 1u, 2u}) {
    common::ImageExtractedInformation image;
    image.camera_id = camera;
    chunk.image_extracted_information_list.push_back(image);
  }
  // Only camera 2 has a name; camera 3 shows the fallback "Camera 3".
  const std::map<std::uint32_t, std::string> names = {{2, "Drone Left"}};
  struct Case {
    const char* name;
    std::vector<common::NmeaCameraAssignment> assignments;
    std::string code;  // empty: accepted
    std::string message = "";
    std::map<std::string, std::string> params = {};
  };
  const std::string mismatch =
      "The NMEA file assignment does not match the cameras of this segment. Please open the "
      "georeference dialog again and assign the files.";
  // Several cases break more than one rule and so fix the order of the checks. "One file twice"
  // also leaves camera 3 without a log, yet expects 132GC and not 148GC; "one camera twice" leaves
  // cameras 2 and 3 without one, yet expects 112GC.
  const std::vector<Case> cases = {
      {"none", {}, "112GC", mismatch},
      {"a camera without images", {Assign(1, "a"), Assign(2, "b"), Assign(4, "c")}, "112GC",
       mismatch},
      {"one camera twice", {Assign(1, "a"), Assign(1, "b")}, "112GC", mismatch},
      {"one file twice",
       {Assign(1, "/logs/day/flight.nmea"), Assign(2, "/logs/day/flight.nmea")},
       "132GC",
       "The NMEA file flight.nmea is assigned to more than one camera. Each camera needs its own "
       "NMEA file.",
       {{"file", "flight.nmea"}}},
      {"the lowest unassigned camera", {Assign(1, "a")}, "148GC",
       "Camera \u201cDrone Left\u201d has no NMEA file. Each camera in the segment needs its own "
       "NMEA file.",
       {{"camera", "Drone Left"}}},
      {"an unnamed one", {Assign(1, "a"), Assign(2, "b")}, "148GC",
       "Camera \u201cCamera 3\u201d has no NMEA file. Each camera in the segment needs its own "
       "NMEA file.",
       {{"camera", "Camera 3"}}},
      {"every camera its own file", {Assign(3, "c"), Assign(1, "a"), Assign(2, "b")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = check_nmea_assignment(chunk, c.assignments, names);
    if (c.code.empty()) {
      EXPECT_FALSE(record);
      continue;
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->error_code, c.code);
    EXPECT_EQ(record->user_friendly_message, c.message);
    EXPECT_TRUE(record->is_fatal);
    std::map<std::string, common::ParamValue> params;
    // The record holds ParamValue entries, so the expected strings are converted before the maps
    // are compared.
    for (const auto& [key, value] : c.params) params[key] = value;
    EXPECT_EQ(record->params, params);
  }
  // The display name is the last path component; "/" has none, so the path itself comes back
  // instead of an empty name.
  EXPECT_EQ(file_display_name("/logs/day/flight.nmea"), "flight.nmea");
  EXPECT_EQ(file_display_name("/"), "/");
}

// The hours are the coarse seconds divided by 3600, with two decimals and a sign even when
// positive: -7200 gives "-2.00" and 900 gives "+0.25". Without notes a fixed reason takes the
// place of the first one.
TEST(NmeaRejectedOffsetWarningTest, CoarseOffsetInHoursAndTheFirstNote) {
  struct Case {
    double coarse;
    std::vector<std::string> notes;
    std::string hours;
    std::string reason;
  };
  for (const Case& c : {Case{-7200.0, {"first", "second"}, "-2.00", "first"},
                        Case{900.0, {}, "+0.25", "insufficient trajectory signal"}}) {
    CameraTagResult result;
    result.camera_name = "Drone";
    result.sync.offset.coarse_offset_s = c.coarse;
    result.sync.offset.notes = c.notes;
    const common::FrontendErrorMessage record = rejected_offset_warning(result);
    EXPECT_EQ(record.error_code, "177GC");
    EXPECT_FALSE(record.is_fatal);
    EXPECT_TRUE(record.is_warning);
    EXPECT_EQ(record.user_friendly_message,
              fmt::format("Could not verify the fine time offset between camera \u201cDrone\u201d "
                          "and its NMEA file, so only the coarse clock offset of {} h was "
                          "applied. Positions are still assigned, but with wider uncertainty. "
                          "Reason: {}",
                          c.hours, c.reason));
    EXPECT_EQ(record.params, (std::map<std::string, common::ParamValue>{
                                 {"camera", std::string("Drone")},
                                 {"coarseOffset", c.hours},
                                 {"detail", c.reason}}));
  }
}

// Each case spoils a good two-camera scene in one way and expects exactly one error event, no
// result event and no chunk folder.
TEST(NmeaCommandTest, FailuresBeforeTheTailLeaveTheChunkFolderAlone) {
  log::SetThreshold(log::Level::kWarn);
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  testutil::ScratchDir scratch("nmea_command");
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not reconstructed",
       [](Scene& s) { s.chunk.reconstruction_info.is_reconstructed = false; }, "122GC"},
      {"an unreadable log",
       [](Scene& s) { s.assignments[1].nmea_file_path += ".missing"; }, "131GC"},
      {"a camera without capture times",
       [](Scene& s) {
         // Camera 1 keeps its times, so the case shows that a single camera without any is enough
         // to fail the whole run.
         for (auto& image : s.chunk.image_extracted_information_list) {
           if (image.camera_id == 2) image.timestamp.reset();
         }
       },
       "322GC"},
      {"a camera with seven posed images",
       [](Scene& s) {
         auto& poses = s.chunk.reconstruction_info.visual_odometry_image_pose_list;
         // Names compare as text: "c2_007.jpg" and later are erased, which leaves 000 to 006,
         // seven poses. The image entries and their timestamps stay, so only the poses are too
         // few.
         std::erase_if(poses, [](const auto& p) {
           return p.image_name.starts_with("c2_") && p.image_name > "c2_006.jpg";
         });
       },
       "41GE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case name keeps the logs of one case out of the next.
    Scene scene = MakeScene(scratch.Path(c.name), 2);
    c.change(scene);
    auto app = std::make_shared<common::RecordingAppHandle>();
    run_nmea_georeference(app, scene.chunk, scene.assignments, false);
    const std::vector<Json> errors = Errors(*app);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["errorCode"], c.code) << errors[0].dump();
    EXPECT_EQ(errors[0]["contextCode"], "nmeaGeoreferencing");
    EXPECT_TRUE(app->Payloads("georeference_chunk_based_on_nmea_command_result").empty());
    EXPECT_FALSE(fs::exists(scene.chunk.chunk_path));
  }
  // 131GC names the file only.
  Scene scene = MakeScene(scratch.Path("named"), 1);
  scene.assignments[0].nmea_file_path = (scratch.Path("named") / "gone.nmea").string();
  auto app = std::make_shared<common::RecordingAppHandle>();
  run_nmea_georeference(app, scene.chunk, scene.assignments, false);
  // The at(0) throws when no error was sent, so an empty list fails the test cleanly instead of
  // being read out of bounds.
  EXPECT_EQ(Errors(*app).at(0)["params"]["file"], "gone.nmea");
}

// The user cancels while the second of three cameras is tagged: the third
// is never started, no error is sent, the job reports its cancel.
TEST(NmeaCommandTest, ACancelStopsBeforeTheNextCamera) {
  log::SetThreshold(log::Level::kWarn);
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  testutil::ScratchDir scratch("nmea_cancel");
  const Scene scene = MakeScene(scratch.path(), 3);
  auto app = std::make_shared<common::RecordingAppHandle>();
  std::vector<std::size_t> tagged;
  log::Capture capture;
  // The callback receives the zero-based index, so 1 is the second camera. Cancelling from inside
  // the run puts the cancel at a fixed point, with no thread or waiting.
  run_nmea_georeference(app, scene.chunk, scene.assignments, false, [&](std::size_t camera) {
    tagged.push_back(camera);
    if (camera == 1) process::cancel_running_task_command();
  });
  // Index 2 is missing: the third camera was never reached.
  EXPECT_EQ(tagged, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(Errors(*app).empty());
  EXPECT_TRUE(capture.Contains(log::Level::kInfo, "NMEA georeferencing cancelled between cameras"));
  const auto cancelled = app->Payloads("task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  const Json payload = Json::parse(cancelled[0]);
  EXPECT_EQ(payload["jobKind"], "georeference");
  EXPECT_EQ(payload["userFriendlyContext"], "Georeferencing");
  EXPECT_FALSE(fs::exists(scene.chunk.chunk_path));
}


// A cancel while the refiner runs: its process group ends, no error is
// sent and the chunk's earlier georeferenced products are back in place.
TEST(NmeaCommandTest, ACancelDuringTheRefinerKeepsTheEarlierProducts) {
  log::SetThreshold(log::Level::kWarn);
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  testutil::ScratchDir scratch("nmea_refiner_cancel");
  const fs::path resources = scratch.Path("resources");
  // The script has to lie at the engine's relative path below the resource folder that the app
  // handle is given further down.
  const fs::path engine = resources / common::kEngineRelativePath;
  fs::create_directories(engine.parent_path());
  // $$ is the shell's own process id. The pid file tells the cancelling thread that the engine has
  // started, and later lets the test check that the process is gone.
  testutil::WriteFile(engine, "#!/bin/sh\necho $$ > '" + (resources / "pid").string() +
                                  "'\nsleep 30\n");
  fs::permissions(engine, fs::perms::owner_all);
  Scene scene = MakeScene(scratch.Path("scene"), 1);
  scene.chunk.reconstruction_info.sparse_dir_path = scene.chunk.chunk_path + "/recon/sparse";
  scene.chunk.reconstruction_info.db_path = scene.chunk.chunk_path + "/recon/database.db";
  const fs::path earlier = fs::path(scene.chunk.chunk_path) / "recon_geo/sparse/enu_origin.txt";
  fs::create_directories(earlier.parent_path());
  testutil::WriteFile(earlier, "WGS84 47 8 400\n");
  auto app = std::make_shared<common::RecordingAppHandle>();
  app->SetFolder(common::BaseFolder::kResource, resources);
  // The run blocks this thread until the engine ends, so the cancel has to come from another one.
  // It waits at most 1000 times 10 ms, about 10 s, and then cancels anyway; that is well inside
  // the script's 30 s sleep.
  std::thread cancel([&] {
    for (int i = 0; i < 1000 && !fs::exists(resources / "pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process::cancel_running_task_command();
  });
  run_nmea_georeference(app, scene.chunk, scene.assignments, false);
  // Joined before the pid is parsed: std::stoi may throw, and destroying a thread that is still
  // joinable would end the whole test program.
  cancel.join();
  const pid_t pid = std::stoi(testutil::ReadFile(resources / "pid"));
  // Signal 0 delivers nothing and only asks whether the process exists; -1 means that it has ended
  // and been reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(Errors(*app).empty());
  EXPECT_EQ(app->Payloads("task_cancelled").size(), 1u);
  EXPECT_EQ(testutil::ReadFile(earlier), "WGS84 47 8 400\n");
  // A folder left under this name would mean that the earlier products were not fully moved back.
  EXPECT_FALSE(fs::exists(fs::path(scene.chunk.chunk_path) / "recon_geo.previous"));
}

}  // namespace
}  // namespace corvane::geotagging
