// The video import as the front end sees it: calls through the real bridge
// and the command dispatcher on tiny videos tagged by the real ExifTool,
// with the real engine or a stand-in for it, checked by the events sent.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/add_chunk/add_chunk_command.h"
#include "src/add_chunk/keyframe_extraction_pipeline.h"
#include "src/add_chunk/testing/test_video.h"
#include "src/common/app_handle_testing.h"
#include "src/common/date_time.h"
#include "src/common/engine_path.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::add_chunk::add_chunk_command {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using keyframe_extraction_pipeline::kFrameProgressEvent;

// ExifTool's date notation, without a zone. The import is expected to read it as UTC and report
// 2024-01-15T10:30:00Z.
constexpr const char* kStart = "2024:01:15 10:30:00";

// A stand-in body that finds the output folder and writes `names` into it.
std::string WritesFrames(const std::vector<std::string>& names, const std::string& before = "") {
  // The loop remembers the previous argument, so D becomes the value that follows
  // --output_dir_path wherever it stands. `before` runs once D is known and before the named files
  // are made, which lets a test delay the frames or write its own.
  std::string body =
      "D=; prev=; for a in \"$@\"; do [ \"$prev\" = --output_dir_path ] && D=$a; prev=$a; done\n" +
      before + "\n";
  // The colon command with a redirection creates an empty file. The tests check the names of such
  // frames and never need a picture inside.
  for (const std::string& name : names) body += ": > \"$D/" + name + "\"\n";
  return body;
}

class VideoImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->SetFolder(common::BaseFolder::kResource, resources_);
    app_->SetFolder(common::BaseFolder::kCache, scratch_.Path("cache"));
    fs::create_directories(videos_);
    fs::create_directories(project_);
    fs::create_directories(resources_);
  }

  void LinkRealEngine() {
#ifdef QUENDAR_PATH
    // The link sits at the path below the resource folder where the product looks for its engine,
    // so the import finds it without any special setting.
    const fs::path engine = resources_ / common::kEngineRelativePath;
    fs::create_directories(engine.parent_path());
    fs::create_symlink(QUENDAR_PATH, engine);
#else
    // A skip returns from this helper only. The calling test goes on, so it has to ask IsSkipped
    // itself and return.
    GTEST_SKIP() << "the engine is not part of this build";
#endif
  }
  // Replaces the engine below resources_. The case loops call it again for each case and expect to
  // read back just the one engine call made since.
  void StandIn(const std::string& body) {
    corvane::testing::StandInEngine engine;
    engine.body = body;
    corvane::testing::write_stand_in_engine(resources_, engine);
  }

  fs::path Video(const std::string& name, double fps, int frames,
                 std::vector<std::string> tags = {}) {
    const fs::path path = videos_ / name;
    EXPECT_TRUE(testing::WriteTestVideo(path, fps, frames, std::move(tags))) << name;
    return path;
  }

  struct Run {
    json frame;
    std::vector<json> progress;
    std::vector<json> errors;
    std::vector<json> results;
    std::vector<json> cancelled;
    std::vector<std::string> order;
  };
  // Separate from Call so that a test running the import on its own thread can gather the events
  // after joining it. `before` is the number of events to leave out.
  Run Collect(const std::string& answer, std::size_t before) {
    Run run;
    run.frame = json::parse(answer, nullptr, false);
    const auto events = app_->events();
    for (std::size_t i = before; i < events.size(); ++i) {
      const json payload = json::parse(events[i].payload);
      run.order.push_back(events[i].name);
      if (events[i].name == kFrameProgressEvent) run.progress.push_back(payload);
      if (events[i].name == kErrorEvent) run.errors.push_back(payload);
      if (events[i].name == kResultEvent) run.results.push_back(payload);
      if (events[i].name == "task_cancelled") run.cancelled.push_back(payload);
    }
    return run;
  }
  Run Call(const std::string& command, const json& args) {
    const std::size_t before = app_->events().size();
    const std::string answer = lib::testing::BridgeAnswer(
        app_, json{{"id", 7}, {"cmd", command}, {"args", args}}.dump());
    return Collect(answer, before);
  }
  // Gives the full set of arguments with the optional ones null. update overwrites, so the values
  // in extra win over these defaults.
  json Args(std::vector<fs::path> videos, json extra = json::object()) {
    std::vector<std::string> paths;
    for (const fs::path& video : videos) paths.push_back(video.string());
    json args = {{"pathToProjectRoot", project_.string()},
                 {"pathToVideoFileList", paths},
                 {"deviceType", "rgbCamera"},
                 {"manualTimestamp", nullptr},
                 {"userPriors", nullptr},
                 {"isRtk", nullptr},
                 {"motionProfile", nullptr}};
    args.update(extra);
    return args;
  }
  Run Import(std::vector<fs::path> videos, json extra = json::object()) {
    return Call("add_video_based_chunk_command", Args(std::move(videos), std::move(extra)));
  }

  // The first record with the code, or null. The pointer is valid as long as the Run it was found
  // in.
  static const json* Record(const Run& run, const std::string& code) {
    for (const json& record : run.errors) {
      if (record["errorCode"] == code) return &record;
    }
    return nullptr;
  }
  // The one chunk folder below the project.
  fs::path ChunkFolder() const {
    // Without a result the chunk's id is unknown, so its folder is found by being the only entry
    // in the project. With none the helper fails the test and returns an empty path, because
    // found[0] would not exist.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(project_)) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }
  // Sorted, because a directory is listed in no particular order. A missing folder gives an empty
  // list, so an empty result does not tell whether the folder exists.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first because the paths below are built from it during initialization.
  testutil::ScratchDir scratch_{"video_import"};
  fs::path videos_ = scratch_.Path("videos");
  fs::path project_ = scratch_.Path("project");
  fs::path resources_ = scratch_.Path("resources");
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

// Whole seconds are added and the rest becomes nanoseconds: 1500 ms adds 1 s and sets 500,000,000
// ns. The nanoseconds are set, not added, so the start must be on a full second, and it must parse
// because the result is dereferenced unchecked.
std::string TimeAfter(const char* start, std::int64_t millis) {
  common::DateTime time = *common::DateTime::ParseRfc3339(start);
  time.seconds += millis / 1000;
  time.nanoseconds = static_cast<std::uint32_t>(millis % 1000) * 1'000'000;
  return time.ToRfc3339();
}

// A 10 s drone clip at 30 fps with a telemetry entry per second, through
// the real engine; then the camera's start time corrected on the result.
TEST_F(VideoImportTest, RealEngineClipWithTelemetryThenANewStartTime) {
  LinkRealEngine();
  // The skip inside LinkRealEngine ended only that helper, so the test has to leave here by
  // itself.
  if (IsSkipped()) return;
  const fs::path video = Video("clip.mp4", 30, 300, {std::string("-QuickTime:CreateDate=") + kStart});
  std::string srt;
  for (int k = 0; k < 10; ++k) {
    // Entry k covers second k to k + 1 and carries latitude 47 + k * 0.125, so entry 3 says
    // 47.375. Steps of 0.125 are exact in binary, which is why the positions can be compared for
    // equality below.
    srt += fmt::format("{}\r\n00:00:{:02},000 --> 00:00:{:02},000\r\n", k + 1, k, k + 1);
    srt += fmt::format("[latitude: {}] [longitude: {}] [abs_alt: {}]\r\n\r\n", 47 + k * 0.125,
                       8 + k * 0.125, 400 + k);
  }
  testutil::WriteFile(videos_ / "clip.SRT", srt);

  const Run run = Import({video}, {{"deviceType", "rgbDrone"}, {"isRtk", true},
                                   {"motionProfile", "walking"}});
  EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
  ASSERT_EQ(run.results.size(), 1u) << json(run.errors).dump(1);
  EXPECT_EQ(run.order.back(), kResultEvent);
  // The count may stand still between two events but must not go back.
  for (std::size_t i = 1; i < run.progress.size(); ++i) {
    EXPECT_LE(run.progress[i - 1]["extractedCount"], run.progress[i]["extractedCount"]);
  }
  // Nothing tells the camera's focal length, so it is reported as a placeholder. The roughly
  // twenty frames are above the minimum of fifteen and the clip has a creation time, so the other
  // two warnings must be absent.
  ASSERT_NE(Record(run, "480AC"), nullptr);
  EXPECT_EQ(Record(run, "300AC"), nullptr);
  EXPECT_EQ(Record(run, "632AC"), nullptr);

  const json& chunk = run.results[0];
  SCOPED_TRACE(chunk.dump(1));
  const fs::path chunk_path = chunk["chunkPath"].get<std::string>();
  const fs::path keyframes = chunk_path / "video_keyframes";
  EXPECT_EQ(chunk["chunkName"], "clip");
  EXPECT_EQ(chunk["imageOrderType"], "videoSequence");
  EXPECT_EQ(chunk["imageOriginDeviceType"], "rgbDrone");
  EXPECT_EQ(chunk["imageOriginMake"], "unknownDrone");
  EXPECT_EQ(chunk["imageOriginPath"], keyframes.string());
  // After a successful import the staging folder is gone and the final keyframe folder is all that
  // is left.
  EXPECT_EQ(Names(chunk_path), std::vector<std::string>{"video_keyframes"});
  ASSERT_EQ(chunk["cameraList"].size(), 1u);
  const json& camera = chunk["cameraList"][0];
  EXPECT_EQ(camera["cameraName"], "camera_1_clip");
  EXPECT_EQ(camera["sourceVideoPath"], video.string());
  EXPECT_EQ(camera["videoFrameRate"], 30);
  EXPECT_EQ(camera["videoCreationTimestamp"], "2024-01-15T10:30:00Z");
  EXPECT_EQ(camera["manualTimestampOverride"], nullptr);
  EXPECT_EQ(camera["priorRung"], "c0");
  EXPECT_EQ(camera["model"], "simplePinhole");
  // Focal length, then the principal point. The center (32, 24) is that of a 64 x 48 frame, and 32
  // is half its width, the same placeholder rule as for an untagged picture.
  EXPECT_EQ(camera["params"], (json{32, 32, 24}));

  const json& images = chunk["imageExtractedInformationList"];
  // Ten seconds at the walking profile's two frames per second give about 20. The margin leaves
  // room for the engine's own choice of frames.
  EXPECT_GE(images.size(), 18u);
  EXPECT_LE(images.size(), 22u);
  EXPECT_EQ(camera["imageCount"], images.size());
  std::vector<std::string> names;
  for (const json& image : images) {
    const std::string name = image["imageName"].get<std::string>();
    names.push_back(name);
    EXPECT_TRUE(std::regex_match(name, std::regex("v01_[0-9]{10}\\.jpg"))) << name;
    EXPECT_EQ(image["path"], (keyframes / name).string());
    const std::uint64_t frame = image["frameNumber"];
    // The number is the index in the source video, not a running count of keyframes. That is what
    // allows the time and the position to be computed from it.
    EXPECT_EQ(name, fmt::format("v01_{:010}.jpg", frame));
    // The division is in whole milliseconds and rounds down: frame 45 is at 1500 ms, frame 10 at
    // 333 ms.
    EXPECT_EQ(image["timestamp"], TimeAfter("2024-01-15T10:30:00Z",
                                            static_cast<std::int64_t>(frame * 1000 / 30)));
    // The nearest telemetry entry, the earlier one on a tie.
    const double offset = frame / 30.0;
    // Frame 45 is at 1.5 s, as far from entry 1 as from entry 2, and stays with 1. Frame 46 at
    // 1.533 s goes to 2. The clamp keeps frames after the last entry at 9.
    int k = std::clamp(static_cast<int>(std::floor(offset)), 0, 9);
    if (k < 9 && (k + 1) - offset < offset - k) ++k;
    EXPECT_EQ(image["hasGeoPrior"], true);
    EXPECT_EQ(image["priorLat"], 47 + k * 0.125) << name;
    EXPECT_EQ(image["priorLon"], 8 + k * 0.125);
    EXPECT_EQ(image["priorAlt"], 400 + k);
    // isRtk was set to true, which is why centimeter accuracies are expected here.
    EXPECT_EQ(image["accuracyHorizontalMeters"], 0.05);
    EXPECT_EQ(image["accuracyVerticalMeters"], 0.1);
    EXPECT_EQ(image["priorFocalLength"], (json{32, 32}));
    EXPECT_EQ(image["cameraMakeModel"], "Video Device");
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> files = Names(keyframes);
  // The ten-digit padding makes the order of names the order of frames, so the sorted listing of
  // the folder can be compared directly with the list in the chunk.
  EXPECT_EQ(files, names);

  // The user's start time re-times every frame from 10:00:00 UTC.
  const Run update = Call("update_chunk_camera_command",
                          {{"projectChunk", chunk},
                           {"cameraId", 1},
                           {"priors", nullptr},
                           {"updateManualTimestamp", true},
                           {"manualTimestamp", "2024-01-15T12:00:00+02:00"}});
  EXPECT_EQ(update.frame, (json{{"id", 7}, {"ok", nullptr}}));
  // The update answers with an event of its own name, which Collect does not sort into a list, so
  // the payload is fetched from the handle.
  const auto updated = app_->Payloads("update_chunk_camera_command_result");
  ASSERT_EQ(updated.size(), 1u);
  const json retimed = json::parse(updated[0]);
  EXPECT_EQ(retimed["cameraList"][0]["manualTimestampOverride"], "2024-01-15T10:00:00Z");
  std::vector<std::string> times;
  for (const json& image : retimed["imageExtractedInformationList"]) {
    const std::uint64_t frame = image["frameNumber"];
    // The offset of a frame stays the same and only the start changes: frame 45 moves from
    // 10:30:01.500 to 10:00:01.500.
    EXPECT_EQ(image["timestamp"], TimeAfter("2024-01-15T10:00:00Z",
                                            static_cast<std::int64_t>(frame * 1000 / 30)));
    times.push_back(image["timestamp"]);
  }
  EXPECT_EQ(times.size(), images.size());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

// Two videos, the second without a creation time: two cameras, two
// prefixes in one keyframe folder, no staging folder left, the second
// video's progress counted on from the first's frames, and 632AC.
TEST_F(VideoImportTest, TwoVideosBecomeTwoCameras) {
  StandIn(WritesFrames({"0000000000.jpg", "0000000015.jpg", "0000000030.jpg"}, "sleep 0.3"));
  // The first clip has a time, a make and a model, the second none of them, so one import shows
  // both the tagged values and the fallbacks.
  const fs::path first = Video("first.mp4", 30, 10,
                               {std::string("-QuickTime:CreateDate=") + kStart, "-Keys:Make=Acme",
                                "-Keys:Model=Cam 1"});
  const fs::path second = Video("second.mp4", 30, 10);
  const Run run = Import({first, second});
  ASSERT_EQ(run.results.size(), 1u) << json(run.errors).dump(1);
  // Make and model are joined with a space. The second camera has neither and falls back to "Video
  // Device".
  EXPECT_EQ(run.results[0]["cameraList"][0]["cameraMakeModel"], "Acme Cam 1");
  EXPECT_EQ(run.results[0]["cameraList"][0]["cameraMake"], "Acme");
  EXPECT_EQ(run.results[0]["cameraList"][1]["cameraMakeModel"], "Video Device");
  const json& chunk = run.results[0];
  SCOPED_TRACE(chunk.dump(1));
  ASSERT_EQ(chunk["cameraList"].size(), 2u);
  EXPECT_EQ(chunk["cameraList"][0]["cameraId"], 1);
  EXPECT_EQ(chunk["cameraList"][0]["cameraName"], "camera_1_first");
  EXPECT_EQ(chunk["cameraList"][1]["cameraId"], 2);
  EXPECT_EQ(chunk["cameraList"][1]["cameraName"], "camera_2_second");
  EXPECT_EQ(chunk["cameraList"][1]["videoCreationTimestamp"], nullptr);
  const fs::path chunk_path = chunk["chunkPath"].get<std::string>();
  EXPECT_EQ(Names(chunk_path), std::vector<std::string>{"video_keyframes"});
  // The engine gives the frames of both videos the same names. The prefix with the video's number
  // keeps the second video from overwriting the first one's frames in the shared folder.
  EXPECT_EQ(Names(chunk_path / "video_keyframes"),
            (std::vector<std::string>{"v01_0000000000.jpg", "v01_0000000015.jpg",
                                      "v01_0000000030.jpg", "v02_0000000000.jpg",
                                      "v02_0000000015.jpg", "v02_0000000030.jpg"}));
  // Timed frames first, then the untimed ones by name.
  using Named = std::pair<std::string, json>;
  std::vector<Named> images;
  for (const json& image : chunk["imageExtractedInformationList"]) {
    // The time is kept as json, so a null for an untimed frame can be compared like any other
    // value.
    images.emplace_back(image["imageName"], image["timestamp"]);
  }
  ASSERT_EQ(images.size(), 6u);
  EXPECT_EQ(images[0], Named("v01_0000000000.jpg", "2024-01-15T10:30:00Z"));
  EXPECT_EQ(images[2], Named("v01_0000000030.jpg", "2024-01-15T10:30:01Z"));
  EXPECT_EQ(images[3], Named("v02_0000000000.jpg", nullptr));
  for (const json& image : chunk["imageExtractedInformationList"]) {
    // The character at index 2 is the last digit of the prefix, as in "v02_0000000000.jpg". This
    // works for up to nine videos.
    EXPECT_EQ(image["cameraId"], image["imageName"].get<std::string>()[2] == '1' ? 1 : 2);
  }

  // One engine run per video, each with a staging folder of its own, so raw frames of different
  // videos never meet under equal names.
  const auto calls = corvane::testing::read_engine_calls(resources_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(corvane::testing::option_value(calls[0], "--output_dir_path"),
            (chunk_path / "video_keyframes_staging_01").string());
  EXPECT_EQ(corvane::testing::option_value(calls[1], "--output_dir_path"),
            (chunk_path / "video_keyframes_staging_02").string());
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.front(), (json{{"extractedCount", 0}}));
  // The first video yields 3 frames. If the count began again for the second video, the order
  // check would fail, and a value of 3 shows that the first video's frames were counted in full.
  bool second_started = false;
  for (std::size_t i = 0; i < run.progress.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(run.progress[i - 1]["extractedCount"], run.progress[i]["extractedCount"]);
    }
    second_started = second_started || run.progress[i]["extractedCount"] == 3;
  }
  EXPECT_TRUE(second_started);
  const json* untimed = Record(run, "632AC");
  ASSERT_NE(untimed, nullptr);
  // Only the video without a time is named. "total" counts the videos, not the frames.
  EXPECT_EQ((*untimed)["params"], (json{{"names", "second.mp4"}, {"total", 2}, {"untimed", 1}}));
  EXPECT_EQ((*untimed)["isWarning"], true);
  EXPECT_EQ((*untimed)["userFriendlyContext"], "Add Video Segment");
  EXPECT_NE(Record(run, "300AC"), nullptr);
  // Two videos with three frames each give six, below the minimum of fifteen.
  EXPECT_EQ((*Record(run, "300AC"))["params"], (json{{"minimum", 15}}));
}

TEST_F(VideoImportTest, AFailingSecondVideoKeepsTheFirstVideosKeyframes) {
  corvane::testing::StandInEngine engine;
  engine.body = WritesFrames({"0000000000.jpg", "0000000015.jpg"});
  engine.fail_when = "second.mp4";
  corvane::testing::write_stand_in_engine(resources_, engine);
  const fs::path first = Video("first.mp4", 30, 10);
  const fs::path second = Video("second.mp4", 30, 10);
  const Run run = Import({first, second});
  EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
  EXPECT_TRUE(run.results.empty());
  ASSERT_EQ(run.errors.size(), 1u) << json(run.errors).dump(1);
  EXPECT_EQ(run.errors[0]["errorCode"], "67KEP");
  EXPECT_EQ(run.errors[0]["isFatal"], true);
  EXPECT_EQ(run.errors[0]["params"], (json{{"exitCode", 1}, {"video", "second.mp4"}}));
  // A failing engine is an error and must not be reported as a cancel as well.
  EXPECT_TRUE(run.cancelled.empty());
  const fs::path chunk = ChunkFolder();
  // The first video's frames had already been moved and renamed when the second failed, and the
  // failure does not take them back.
  EXPECT_EQ(Names(chunk / "video_keyframes"),
            (std::vector<std::string>{"v01_0000000000.jpg", "v01_0000000015.jpg"}));
  // The frames of the failed video stay in staging under the engine's own names. The prefix is
  // given only on the way into the keyframe folder.
  EXPECT_EQ(Names(chunk / "video_keyframes_staging_02"),
            (std::vector<std::string>{"0000000000.jpg", "0000000015.jpg"}));
}

// Every argument error sends one fatal record and no result.
TEST_F(VideoImportTest, ArgumentErrorsSendOneRecord) {
  StandIn(WritesFrames({"0000000000.jpg"}));
  const fs::path clip = Video("clip.mp4", 30, 10);
  const fs::path empty_bin = scratch_.Path("empty_bin");
  fs::create_directories(empty_bin);
  const struct Case {
    const char* code;
    std::vector<fs::path> videos;
    json extra;
    json params;
    std::function<void()> before;
  } cases[] = {
      {"18AC", {}, json::object(), json::object(), {}},
      {"20AC", {clip}, {{"deviceType", "rgbSphere"}, {"userPriors", {{"fx", 1000}}}},
       json::object(), {}},
      {"97UIP", {clip}, {{"userPriors", {{"k1", 0.1}}}}, json::object(), {}},
      {"35AC", {clip}, {{"manualTimestamp", "yesterday"}},
       {{"detail", "input contains invalid characters"}}, {}},
      {"36AC", {clip, clip}, {{"manualTimestamp", "2024-01-15T10:30:00Z"}}, json::object(), {}},
      {"72AC", {clip}, json::object(), json::object(),
       [&] { fs::remove(resources_ / common::kEngineRelativePath); }},
      {"95AC", {clip}, json::object(), json::object(), [&] { StandIn(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.before) c.before();
    // The optional keeps the changed PATH alive until the end of this round and only for the one
    // case that needs it. A guard inside the if would restore PATH before the import runs.
    std::optional<testutil::ScopedEnv> path;
    if (std::string(c.code) == "95AC") path.emplace("PATH", empty_bin.string());
    const Run run = Import(c.videos, c.extra);
    EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
    EXPECT_TRUE(run.results.empty());
    // All of these errors are found before the first progress event is sent.
    EXPECT_TRUE(run.progress.empty());
    ASSERT_EQ(run.errors.size(), 1u) << json(run.errors).dump(1);
    EXPECT_EQ(run.errors[0]["errorCode"], c.code);
    EXPECT_EQ(run.errors[0]["isFatal"], true);
    EXPECT_EQ(run.errors[0]["userFriendlyContext"], "Add Video Segment");
    EXPECT_EQ(run.errors[0]["contextCode"], "addVideoSegment");
    EXPECT_EQ(run.errors[0]["params"], c.params);
  }
}

// All-null priors are no priors, also for a spherical video.
TEST_F(VideoImportTest, AllNullPriorsPassOnASphericalVideo) {
  StandIn(WritesFrames({"0000000000.jpg"}));
  const fs::path clip = Video("360.mp4", 30, 10);
  const json nulls = {{"fx", nullptr}, {"cx", nullptr}, {"cy", nullptr},
                      {"k1", nullptr}, {"k2", nullptr}, {"k3", nullptr},
                      {"k4", nullptr}, {"p1", nullptr}, {"p2", nullptr}};
  const Run run = Import({clip}, {{"deviceType", "rgbSphere"}, {"userPriors", nulls}});
  ASSERT_EQ(run.results.size(), 1u) << json(run.errors).dump(1);
  const json& chunk = run.results[0];
  EXPECT_EQ(chunk["imageOriginMake"], "sphere");
  EXPECT_EQ(chunk["cameraList"][0]["model"], "sphereCamera");
  // The spherical model has the scale 1 in place of a focal length, followed by the center of the
  // frame. The prior focal length of each image is 0 for the same reason.
  EXPECT_EQ(chunk["cameraList"][0]["params"], (json{1, 32, 24}));
  EXPECT_EQ(chunk["imageExtractedInformationList"][0]["priorFocalLength"], (json{0, 0}));
  // The untagged video's spherical warning, and no low-count warning.
  const json* warning = Record(run, "130AC");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ((*warning)["params"], (json{{"video", "360.mp4"}}));
  // One frame is far below fifteen, yet the low-count warning is for other cameras. A spherical
  // camera needs no focal length either, so no placeholder is reported.
  EXPECT_EQ(Record(run, "300AC"), nullptr);
  EXPECT_EQ(Record(run, "480AC"), nullptr);
  // Compares the positions of the first error event and the first result event, so the warning
  // must reach the front end before the result.
  EXPECT_LT(std::find(run.order.begin(), run.order.end(), kErrorEvent) - run.order.begin(),
            std::find(run.order.begin(), run.order.end(), kResultEvent) - run.order.begin());
}

// The stand-in records what the engine is asked for, and its failures
// become the pipeline's records.
TEST_F(VideoImportTest, StandInEngineArgumentsAndFailures) {
  const fs::path walking = Video("walk.mp4", 30, 10, {std::string("-QuickTime:CreateDate=") + kStart});
  const fs::path running = Video("run.mp4", 5, 10);
  const struct Case {
    const char* name;
    fs::path video;
    json extra;
    std::string body;
    // Walking asks for 2 frames per second, running for 4 and vehicle for 8. At 30 fps a target of
    // 2 leaves 15 frames between picks, enough for a window of 5. At 5 fps a target of 4 leaves
    // 1.25, so the options are dropped. The spherical case goes without them too.
    std::string sharper;  // what follows the target in the call
    const char* code;     // none: a result
    json params;
  } cases[] = {
      {"walking at 30 fps", walking, {{"motionProfile", "walking"}},
       WritesFrames({"0000000000.jpg"}), " 2 --sharper 1 --sharper_window 5", nullptr, nullptr},
      {"running at 5 fps", running, {{"motionProfile", "running"}},
       WritesFrames({"0000000000.jpg"}), " 4", nullptr, nullptr},
      {"spherical", walking, {{"deviceType", "rgbSphere"}, {"motionProfile", "vehicle"}},
       WritesFrames({"0000000000.jpg"}), " 8", nullptr, nullptr},
      {"exit code 3", walking, json::object(), "exit 3", " 2 --sharper 1 --sharper_window 5",
       "67KEP", {{"exitCode", 3}, {"video", "walk.mp4"}}},
      {"no frames", walking, json::object(), WritesFrames({"frame_offsets.txt", "a.jpeg"}),
       " 2 --sharper 1 --sharper_window 5", "70KEP", {{"video", "walk.mp4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn(c.body);
    log::Capture capture;
    const Run run = Import({c.video}, c.extra);
    const auto calls = corvane::testing::read_engine_calls(resources_);
    ASSERT_EQ(calls.size(), 1u);
    // Matching up to the end of the call also fails when an extra option follows the target, which
    // is how the cases without --sharper are checked.
    EXPECT_TRUE(calls[0].ends_with("--target_frames_per_second" + c.sharper)) << calls[0];
    EXPECT_TRUE(calls[0].starts_with("video_frame_extractor --input_video_path " + c.video.string()))
        << calls[0];
    // The log line must appear for the 5 fps clip and must not appear for the others.
    EXPECT_EQ(capture.Contains(log::Level::kInfo, "are too close in a 5.00 fps video"),
              c.video == running);
    if (c.code == nullptr) {
      EXPECT_EQ(run.results.size(), 1u) << json(run.errors).dump(1);
      continue;
    }
    EXPECT_TRUE(run.results.empty());
    ASSERT_EQ(run.errors.size(), 1u) << json(run.errors).dump(1);
    EXPECT_EQ(run.errors[0]["errorCode"], c.code);
    EXPECT_EQ(run.errors[0]["params"], c.params);
  }
}

// A frame file whose name is no index, the fourth of a 30 fps video with
// the target 2, gets the estimated index 45 and its time.
TEST_F(VideoImportTest, AFrameNameThatIsNoIndexIsEstimated) {
  // "frame_a.jpg" sorts after the digits, so it is at position 3. At 30 fps and a target of 2 the
  // frames are 15 apart, and 3 * 15 gives 45, which is 1.5 s into the video.
  StandIn(WritesFrames({"0000000000.jpg", "0000000015.jpg", "0000000030.jpg", "frame_a.jpg"}));
  const fs::path clip = Video("clip.mp4", 30, 10, {std::string("-QuickTime:CreateDate=") + kStart});
  log::Capture capture;
  const Run run = Import({clip});
  ASSERT_EQ(run.results.size(), 1u) << json(run.errors).dump(1);
  const json& images = run.results[0]["imageExtractedInformationList"];
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[3]["imageName"], "v01_frame_a.jpg");
  EXPECT_EQ(images[3]["frameNumber"], 45);
  EXPECT_EQ(images[3]["timestamp"], "2024-01-15T10:30:01.500Z");
  // Exactly one warning: the three names that are an index must not cause any.
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "Frame filename `frame_a.jpg` is not a numeric frame index; falling back "
                          "to even-spaced timestamp estimate"),
            1);
}

// A path that ExifTool would read as two arguments fails that video.
TEST_F(VideoImportTest, AVideoPathWithAControlCharacterFailsTheVideo) {
  StandIn(WritesFrames({"0000000000.jpg"}));
  // A line break is allowed in a file name, but ExifTool reads an argument file line by line, so
  // this one path would turn into two arguments.
  const fs::path clip = Video("bad\nclip.mp4", 30, 10);
  const Run run = Import({clip});
  EXPECT_TRUE(run.results.empty());
  ASSERT_EQ(run.errors.size(), 1u) << json(run.errors).dump(1);
  EXPECT_EQ(run.errors[0]["errorCode"], "72KEP");
  EXPECT_EQ(run.errors[0]["params"]["video"], "bad\nclip.mp4");
  // The video was refused while its tags were to be read, which comes before the engine is
  // started.
  EXPECT_TRUE(corvane::testing::read_engine_calls(resources_).empty());
}

// A cancel while the engine writes a frame every 200 ms: the cancel
// answers true, the import ends with "task_cancelled" and nothing else, the
// engine's process group is gone, and the staging folder keeps its frames.
TEST_F(VideoImportTest, CancelWhileTheEngineWrites) {
  // No names are passed, because the loop itself writes the frames, one every 200 ms with a
  // ten-digit index as name. It stops after 150, about 30 s, so the test ends even if the cancel
  // does nothing.
  StandIn(WritesFrames({}, "echo $$ > \"$DIR/engine.pid\"\n"
                           "i=0; while [ $i -lt 150 ]; do : > \"$D/$(printf %010d $i).jpg\"; "
                           "i=$((i+1)); sleep 0.2; done"));
  const fs::path clip = Video("clip.mp4", 30, 10);
  std::string answer;
  // The import blocks until it is finished, so it runs on its own thread while this one sends the
  // cancel. `answer` may be read only after the join.
  std::thread importing([&] {
    answer = lib::testing::BridgeAnswer(
        app_, json{{"id", 7}, {"cmd", "add_video_based_chunk_command"}, {"args", Args({clip})}}
                  .dump());
  });
  // Until the first frames were counted (bounded).
  bool counted = false;
  for (int i = 0; i < 200 && !counted; ++i) {
    for (const std::string& payload : app_->Payloads(std::string(kFrameProgressEvent))) {
      counted = counted || json::parse(payload)["extractedCount"] > 0;
    }
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(counted);
  const std::string cancel = lib::testing::BridgeAnswer(
      app_, R"({"id":8,"cmd":"cancel_running_task_command","args":{}})");
  importing.join();
  EXPECT_EQ(json::parse(cancel), (json{{"id", 8}, {"ok", true}}));
  // This test makes no earlier import, so the events are collected from the very first one.
  const Run run = Collect(answer, 0);
  EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
  EXPECT_TRUE(run.errors.empty()) << json(run.errors).dump(1);
  EXPECT_TRUE(run.results.empty());
  ASSERT_EQ(run.cancelled.size(), 1u);
  EXPECT_EQ(run.cancelled[0]["userFriendlyContext"], "Adding Segment");
  EXPECT_EQ(run.cancelled[0]["jobKind"], "addChunk");
  EXPECT_FALSE(corvane::testing::hung_engine_runs(resources_));
  const fs::path chunk = ChunkFolder();
  // Frames are moved out of staging only once their video is complete, so the cancelled one has
  // none in the keyframe folder while its raw frames are still in staging.
  EXPECT_TRUE(Names(chunk / "video_keyframes").empty());
  EXPECT_FALSE(Names(chunk / "video_keyframes_staging_01").empty());
}

}  // namespace
}  // namespace corvane::add_chunk::add_chunk_command
