// The EXIF georeference command through its row, with a stand-in engine
// below a scratch resource folder: it records its arguments, prints bundle
// progress and writes the refiner's outputs from files the test prepares,
// or fails, or sleeps until it is cancelled, as the file "mode" says.
#include "src/geotagging/geotag_command.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/common/model_files_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"

namespace corvane::geotagging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Runs the EXIF command against this shell script, which tells the PLY converter from the refiner
// by its first argument. SetUp installs the script, the aligned model and the exports it copies,
// and a chunk that matches them. A test picks the behaviour with SetMode, calls Run, then reads
// the events in app_, the recorded arguments and the chunk folder. SetMode has to come before Run,
// and each Run replaces app_, so events must be read before the next one. Products takes snapshots
// that show what a run changed on disk.
constexpr std::string_view kStandIn = R"(
echo "$@" >> "$R/calls.txt"
MODE=$(cat "$R/mode")
cmd=$1; shift
out=""; gps=""
while [ $# -gt 0 ]; do
  case "$1" in
    --output_path) out=$2; shift;;
    --gps_export_path) gps=$2; shift;;
  esac
  shift
done
if [ "$cmd" = model_converter ]; then
  if [ "$MODE" = plyfail ]; then echo "converter broke" >&2; exit 1; fi
  echo ply > "$out"; exit 0
fi
case "$MODE" in
  sleep) echo $$ > "$R/pid"; sleep 30; exit 0;;
  fail) echo "I0101 reading the model" >&2; echo "E0101 too few GPS positions" >&2; exit 1;;
esac
echo 'I0101 x.cc] QUENDAR-BUNDLE: {"current_ba_iteration": 1, "max_ba_iterations": 2}' >&2
echo 'I0101 x.cc] QUENDAR-BUNDLE: {"current_ba_iteration": 2}' >&2
echo 'I0101 x.cc] QUENDAR-BUNDLE: {"current_ba_iteration": 2, "max_ba_iterations": 2}' >&2
[ "$MODE" = noimages ] || cp "$R/model/images.bin" "$out/"
cp "$R/model/cameras.bin" "$R/model/points3D.bin" "$out/"
[ "$MODE" = noorigin ] || cp "$R/model/enu_origin.txt" "$out/"
if [ "$MODE" = badlat ]; then cp "$R/export_badlat.csv" "$gps";
elif [ "$MODE" != noexport ]; then cp "$R/export.csv" "$gps"; fi
exit 0
)";

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch folder,
// no chunk folder and the mode "ok".
class ExifCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::set_cancel_in_progress_source(&process::cancel_in_progress);
    const fs::path engine = resources() / common::kEngineRelativePath;
    fs::create_directories(engine.parent_path());
    // The script text uses $R without setting it, so the assignment is put in front. The single
    // quotes keep a path with spaces in one piece.
    testutil::WriteFile(engine, "#!/bin/sh\nR='" + resources().string() + "'\n" +
                                    std::string(kStandIn));
    // WriteFile gives plain content; the script can only be started once its owner may execute it.
    fs::permissions(engine, fs::perms::owner_all);
    // The aligned model: two images 10 m above points on the ground.
    using namespace testutil;
    const fs::path model = resources() / "model";
    fs::create_directories(model);
    WriteFile(model / "cameras.bin", CamerasFile({{1, 2, 640, 480, {1000, 320, 240, 0}}}));
    // The poses map world to camera, so a centre is minus the rotated translation. With no
    // rotation, (0, 0, 10) puts a.jpg at (0, 0, -10) and (-2, 0, 10) puts b.jpg at (2, 0, -10),
    // the positions expected in the result.
    WriteFile(model / "images.bin",
              ImagesFile({{1, {1, 0, 0, 0, 0, 0, 10}, 1, "a.jpg", {}},
                          {2, {1, 0, 0, 0, -2, 0, 10}, 1, "b.jpg", {}}}));
    std::vector<TestPoint3D> points;
    // Five points at x = 0 to 2 and z = 0, each seen by both images, so every point lies at depth
    // 10 from either camera.
    for (std::uint64_t i = 0; i < 5; ++i) {
      points.push_back({i + 1, {0.5 * static_cast<double>(i), 0, 0}, 0.5, {{1, 0}, {2, 0}}});
    }
    WriteFile(model / "points3D.bin", PointsFile(points));
    // The origin height of 400 and the centres' z of -10 give the height 390 that the exports and
    // the GPS priors carry.
    WriteFile(model / "enu_origin.txt", "# ellipsoid lat lon alt\nWGS84 47.5 8.25 400\n");
    const std::string row_b = "b.jpg, 2, 0, -10, 47.5, 8.25, 390, 1, 0, 0, 0, 0.1, 0.2, 0.3\n";
    // Row a says x = 0.5 where images.bin gives 0. The test expects 0, which shows that this row
    // does not decide the position. Its last three columns are blank, while row b has errors that
    // must reach the result.
    WriteFile(resources() / "export.csv",
              "# poses\na.jpg, 0.5, 0, -10, 47.5, 8.25, 390, 1, 0, 0, 0, , , \n" + row_b);
    // The word "north" stands in the latitude column, so the error has to name that column.
    WriteFile(resources() / "export_badlat.csv",
              "a.jpg, 0, 0, -10, north, 8.25, 390, 1, 0, 0, 0, , , \n");
    SetMode("ok");

    chunk_.chunk_name = "segment";
    chunk_.chunk_id = common::Uuid::Parse("0b5c3f0e-8a4d-4c51-9d39-2a1f0c7e4b21").value();
    chunk_.chunk_path = (scratch_.path() / "chunk").string();
    chunk_.image_origin_device_type = common::DeviceType::kRgbCamera;
    chunk_.reconstruction_info.is_reconstructed = true;
    chunk_.reconstruction_info.sparse_dir_path = (scratch_.path() / "chunk/recon/sparse").string();
    chunk_.reconstruction_info.db_path = (scratch_.path() / "chunk/recon/database.db").string();
    common::VisualOdometryImagePose seen;
    seen.image_name = "a.jpg";
    // Differs from the identity rotation in images.bin, so the result shows that the tagged
    // quaternion comes from this pose. b.jpg has no such pose and expects {1, 0, 0, 0}.
    seen.quaternion = {0, 1, 0, 0};
    chunk_.reconstruction_info.visual_odometry_image_pose_list = {seen};
    // The order fixes the indices in the result. a.jpg and b.jpg are in the aligned model, c.jpg
    // has GPS but is not in it, and nogps.jpg has neither.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "nogps.jpg"}) {
      common::ImageExtractedInformation image;
      image.image_name = name;
      image.camera_id = 1;
      image.has_geo_prior = std::string(name) != "nogps.jpg";
      image.prior_lat = 47.5;
      image.prior_lon = 8.25;
      image.prior_alt = 390;
      image.accuracy_horizontal_meters = 2;
      image.accuracy_vertical_meters = 4;
      chunk_.image_extracted_information_list.push_back(image);
    }
  }

  fs::path resources() const { return scratch_.path() / "resources"; }
  fs::path chunk_folder() const { return scratch_.path() / "chunk"; }
  void SetMode(const std::string& mode) { testutil::WriteFile(resources() / "mode", mode); }

  // Runs the command; answers the call's answer.
  std::string Run(const common::ProjectChunk& chunk, bool check = false) {
    // A new handle per run, so Errors and Payloads never mix in events from an earlier one.
    app_ = std::make_shared<common::RecordingAppHandle>();
    app_->SetFolder(common::BaseFolder::kResource, resources());
    Json args = {{"projectChunk", Json::parse(chunk.to_json().value())},
                 {"folderPath", "ignored"}};
    // The key is left out rather than sent as false, so the other runs also cover a call without
    // it.
    if (check) args["checkControlGcps"] = true;
    // A failed run answers "ok null" as well; its failure shows only in the error event.
    return lib::testing::RunBody(&georeference_chunk_based_on_exif_command, app_,
                                 "georeference_chunk_based_on_exif_command", args.dump());
  }

  // Needs an earlier Run, since app_ is null until then.
  std::vector<Json> Errors() const {
    std::vector<Json> errors;
    for (const std::string& p : app_->Payloads("georeference_chunk_based_on_exif_command_error")) {
      errors.push_back(Json::parse(p));
    }
    return errors;
  }

  // Every file below the chunk folder's three product folders with its bytes.
  std::map<std::string, std::string> Products() const {
    std::map<std::string, std::string> files;
    for (const char* name : {"recon_geo", "orthophoto", "velmora_enu"}) {
      const fs::path root = chunk_folder() / name;
      // The folder itself gets an entry, so an emptied folder and a missing one compare as
      // different.
      files[name] = fs::exists(root) ? "folder" : "absent";
      // Iterating a folder that does not exist would throw.
      if (!fs::exists(root)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        files[fs::relative(entry.path(), chunk_folder()).string()] =
            entry.is_regular_file() ? testutil::ReadFile(entry.path()) : "folder";
      }
    }
    return files;
  }

  testutil::ScratchDir scratch_{"exif_georef"};
  common::ProjectChunk chunk_;
  std::shared_ptr<common::RecordingAppHandle> app_;
};

TEST_F(ExifCommandTest, GeoreferencesTheChunk) {
  log::Capture capture;
  EXPECT_EQ(Run(chunk_, true), "ok null");
  EXPECT_TRUE(Errors().empty());
  const auto progress = app_->Payloads("georeference_bundle_adjustment_progress");
  // The script prints three progress lines, but the second has no max_ba_iterations and yields no
  // event, so two remain.
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"currentBaIteration":1,"maxBaIterations":2})",
                                                R"({"currentBaIteration":2,"maxBaIterations":2})"}));
  EXPECT_TRUE(capture.Contains(log::Level::kWarn, "Parse error for line"));
  EXPECT_TRUE(capture.Contains(
      log::Level::kInfo,
      "Control GCP check requested but the chunk has no usable Control GCPs; skipping"));
  const auto results = app_->Payloads("georeference_chunk_based_on_exif_command_result");
  ASSERT_EQ(results.size(), 1u);
  auto result = common::ProjectChunk::from_json_text(results[0]);
  ASSERT_TRUE(result.has_value()) << result.error();
  const common::GeoreferenceInfo& info = result->georeference_info;
  EXPECT_TRUE(info.is_georeferenced);
  EXPECT_EQ(info.geo_information_origin, common::GeoInformationOrigin::kReconstructionImageExif);
  EXPECT_EQ(info.enu_geo_origin, (std::array<double, 3>{47.5, 8.25, 400}));
  EXPECT_EQ(info.sparse_enu_dir_path, (chunk_folder() / "recon_geo/sparse").string());
  EXPECT_EQ(info.sparse_reconstruction_enu_ply_file_path,
            (chunk_folder() / "recon_geo/sparse_enu_geo_recon.ply").string());
  EXPECT_EQ(info.ground_control_info, chunk_.georeference_info.ground_control_info);
  // All four images get an entry, including c.jpg, which the model lacks, and nogps.jpg, which
  // carries a failure reason.
  ASSERT_EQ(info.georeferenced_image_pose_list.size(), 4u);
  const auto& a = info.georeferenced_image_pose_list[0];
  EXPECT_EQ(a.tagged_quaternion, (std::array<double, 4>{0, 1, 0, 0}));
  EXPECT_EQ(a.final_geo_position_enu, (std::array<double, 3>{0, 0, -10}));
  EXPECT_EQ(a.tagging_confidence, 1.0);
  const auto& b = info.georeferenced_image_pose_list[1];
  EXPECT_EQ(b.tagged_quaternion, (std::array<double, 4>{1, 0, 0, 0}));
  EXPECT_EQ(b.final_geo_position_enu, (std::array<double, 3>{2, 0, -10}));
  EXPECT_EQ(b.final_geo_position_enu_error, (std::array<double, 3>{0.1, 0.2, 0.3}));
  EXPECT_NEAR(b.final_geo_position[2], 390, 0.01);
  const auto& none = info.georeferenced_image_pose_list[3];
  EXPECT_EQ(none.tagging_failed_reason, "No EXIF GPS data");
  EXPECT_EQ(none.tagging_confidence, 0.0);
  ASSERT_EQ(info.estimated_gsd_list.size(), 1u);
  // Depth 10 divided by the camera's 1000 pixels gives 0.01 m per pixel.
  EXPECT_DOUBLE_EQ(info.estimated_gsd_list[0].meters_per_pixel, 0.01);
  // Only the two images in the aligned model count, not the chunk's four.
  EXPECT_EQ(info.estimated_gsd_list[0].image_count, 2u);
  // Images without GPS never reach the reference file.
  const std::string reference =
      testutil::ReadFile(chunk_folder() / "recon_geo/image_geo_alignment_input_reference.txt");
  // Position with nine decimals, then the horizontal accuracy of 2 written twice and the vertical
  // one of 4.
  EXPECT_THAT(reference, HasSubstr("a.jpg 47.500000000 8.250000000 390.000000000 2.00000 2.00000 "
                                   "4.00000\n"));
  EXPECT_THAT(reference, ::testing::Not(HasSubstr("nogps")));
  const std::string calls = testutil::ReadFile(resources() / "calls.txt");
  // The space after the 5 keeps a value such as 50 from matching.
  EXPECT_THAT(calls, HasSubstr("--GeoRefinement.max_refinements 5 "));
  EXPECT_THAT(calls, HasSubstr("model_converter --input_path " +
                               (chunk_folder() / "recon_geo/sparse").string()));
}

TEST_F(ExifCommandTest, Failures) {
  struct Case {
    std::string name;
    std::string mode;
    std::function<void(common::ProjectChunk&)> change;
    std::string code;
    std::string detail_part;  // in "detail" (or "column" for 172GE)
  };
  const std::vector<Case> cases = {
      {"not reconstructed", "ok",
       [](common::ProjectChunk& c) { c.reconstruction_info.is_reconstructed = false; }, "78GC", ""},
      {"no GPS", "ok",
       [](common::ProjectChunk& c) {
         for (auto& i : c.image_extracted_information_list) i.has_geo_prior = false;
       },
       "103GC", ""},
      {"engine exits 1", "fail", nullptr, "268GC",
       "I0101 reading the model\nE0101 too few GPS positions"},
      {"no export", "noexport", nullptr, "168GE", "No such file or directory"},
      {"bad latitude", "badlat", nullptr, "172GE", "latitude"},
      {"no origin", "noorigin", nullptr, "724GC", ""},
      {"no images.bin", "noimages", nullptr, "744GC", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before left, so that the check for a missing folder below speaks for
    // this run alone.
    fs::remove_all(chunk_folder());
    SetMode(c.mode);
    // Changes go into a copy; chunk_ stays intact for the next case.
    common::ProjectChunk chunk = chunk_;
    // Cases that fail through the script's mode pass nullptr, and calling an empty std::function
    // would throw.
    if (c.change) c.change(chunk);
    EXPECT_EQ(Run(chunk), "ok null");
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["errorCode"], c.code);
    EXPECT_EQ(errors[0]["userFriendlyContext"], "EXIF Georeferencing");
    EXPECT_TRUE(errors[0]["isFatal"].get<bool>());
    if (!c.detail_part.empty()) {
      const Json& params = errors[0]["params"];
      const std::string key = c.code == "172GE" ? "column" : "detail";
      // Stops here when the key is missing, because operator[] on a const Json must not be given
      // an absent key.
      ASSERT_TRUE(params.contains(key)) << errors[0].dump();
      EXPECT_THAT(params[key].get<std::string>(), HasSubstr(c.detail_part));
    }
    EXPECT_TRUE(app_->Payloads("georeference_chunk_based_on_exif_command_result").empty());
    // These two are refused before anything is written, so not even the chunk folder may appear.
    if (c.code == "78GC" || c.code == "103GC") {
      EXPECT_FALSE(fs::exists(chunk_folder()));
    }
  }
  // Without an engine the run fails to start.
  fs::remove(resources() / common::kEngineRelativePath);
  fs::remove_all(chunk_folder());
  EXPECT_EQ(Run(chunk_), "ok null");
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0]["errorCode"], "268GC");
}

// The PLY is an extra: when its export fails the run logs a warning, sends no error and still
// delivers the georeferenced chunk.
TEST_F(ExifCommandTest, FailedPlyExportStillSendsTheResult) {
  SetMode("plyfail");
  log::Capture capture;
  EXPECT_EQ(Run(chunk_), "ok null");
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(app_->Payloads("georeference_chunk_based_on_exif_command_result").size(), 1u);
  EXPECT_TRUE(capture.Contains(log::Level::kWarn,
                               "Failed to export the sparse ENU geo reconstruction PLY"));
  EXPECT_FALSE(fs::exists(chunk_folder() / "recon_geo/sparse_enu_geo_recon.ply"));
}

TEST_F(ExifCommandTest, EarlierProductsSurviveFailedAndCancelledRuns) {
  ASSERT_EQ(Run(chunk_), "ok null");
  // The script only fills recon_geo, so the other two products are written by hand.
  fs::create_directories(chunk_folder() / "orthophoto");
  fs::create_directories(chunk_folder() / "velmora_enu");
  testutil::WriteFile(chunk_folder() / "orthophoto/orthophoto.tiff", "tiff");
  testutil::WriteFile(chunk_folder() / "velmora_enu/splat.ply", "splat");
  const auto before = Products();
  // Guards the comparisons below, which would prove little if the snapshot had missed the files.
  ASSERT_EQ(before.count("orthophoto/orthophoto.tiff"), 1u) << ::testing::PrintToString(before);

  // Cancelled while the refiner runs.
  SetMode("sleep");
  std::thread cancel([this] {
    // Only the "sleep" mode writes the pid file, so the good run before cannot have left one that
    // triggers the cancel too early.
    for (int i = 0; i < 1000 && !fs::exists(resources() / "pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process::cancel_running_task_command();
  });
  EXPECT_EQ(Run(chunk_), "ok null");
  cancel.join();
  const pid_t pid = std::stoi(testutil::ReadFile(resources() / "pid"));
  // Signal 0 only tests for existence, so -1 means the script's shell is no longer there.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(Errors().empty());
  const auto cancelled = app_->Payloads("task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  const Json payload = Json::parse(cancelled[0]);
  EXPECT_EQ(payload["jobKind"], "georeference");
  EXPECT_EQ(payload["chunkId"], chunk_.chunk_id.ToString());
  EXPECT_EQ(payload["userFriendlyContext"], "Georeferencing");
  // Compares names and bytes, so a product that was rewritten, lost or added would show up.
  EXPECT_EQ(Products(), before);

  // A failing re-run leaves them too.
  SetMode("fail");
  EXPECT_EQ(Run(chunk_), "ok null");
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Products(), before);

  // A good one replaces recon_geo and empties the other two.
  fs::remove(chunk_folder() / "recon_geo/sparse/enu_origin.txt");
  SetMode("ok");
  EXPECT_EQ(Run(chunk_), "ok null");
  const auto after = Products();
  EXPECT_EQ(after.at("orthophoto"), "folder");
  EXPECT_EQ(after.count("orthophoto/orthophoto.tiff"), 0u);
  EXPECT_EQ(after.count("velmora_enu/splat.ply"), 0u);
  // The file was deleted just before this run, so its return shows that recon_geo is the new one
  // and not the old folder put back.
  EXPECT_EQ(after.count("recon_geo/sparse/enu_origin.txt"), 1u);
  // After a success too, no folder set aside may stay behind.
  for (const char* name : {"recon_geo.previous", "orthophoto.previous", "velmora_enu.previous"}) {
    EXPECT_FALSE(fs::exists(chunk_folder() / name)) << name;
  }
}

}  // namespace
}  // namespace corvane::geotagging
