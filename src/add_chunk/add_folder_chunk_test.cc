// The folder import as the front end sees it: one call through the real
// bridge and the command dispatcher on a folder of tiny images tagged by
// the real ExifTool, checked by the events it sends.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/add_chunk/add_chunk_command.h"
#include "src/common/app_handle_testing.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/exif/exif_testing.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"

namespace corvane::add_chunk::add_chunk_command {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture for the folder import. Each test fills photos_ with small pictures, sends one or more
// commands through Call, and checks the events that came back, since the answer frame itself
// carries no result. The recording handle lives as long as the test, so events of several calls
// pile up in it and Call has to cut out its own share.
class FolderImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resource folder is a scratch path that SetUp does not create. A test that needs the
    // bundled tools has to point it elsewhere first, as ProjectedPriorsAreConvertedToWgs84 does.
    app_->SetFolder(common::BaseFolder::kResource, scratch_.Path("resources"));
    app_->SetFolder(common::BaseFolder::kCache, scratch_.Path("cache"));
    fs::create_directories(photos_);
    fs::create_directories(project_);
  }

  // A 32 x 24 JPEG named `name` in the photo folder, tagged with `tags`.
  fs::path Jpeg(const std::string& name, std::vector<std::string> tags) {
    const fs::path path = exif::testing::WriteJpeg(photos_ / name, 32, 24);
    // Without tags ExifTool is not started at all. With tags the option goes to the front and the
    // path to the end. Without -overwrite_original ExifTool would leave a copy such as
    // a.jpg_original in the folder that is about to be imported.
    if (!tags.empty()) {
      tags.insert(tags.begin(), "-overwrite_original");
      tags.push_back(path.string());
      // This is an EXPECT because googletest's ASSERT macros return without a value and so do not
      // compile in a helper that returns a path.
      EXPECT_EQ(exif::testing::RunExifTool(tags), 0) << name;
    }
    return path;
  }

  // One call of the command; the answer frame and the events it sent.
  struct Run {
    json frame;
    std::vector<json> progress;
    std::vector<json> errors;
    std::vector<json> results;
    std::vector<std::string> order;  // event names in order
  };
  Run Call(json args) {
    // Remembers how many events earlier calls left in the handle. Tests that loop over cases use
    // one handle for all of them, and without this mark a case would also see the records of the
    // cases before it.
    const std::size_t before = app_->events().size();
    // emplace adds a key only when it is absent, so whatever the test passed wins over these
    // defaults. With {"cameraFamily": "sphere"} the command gets sphere, not frame. An update here
    // would overwrite the test's own values.
    args.emplace("pathToProjectRoot", project_.string());
    args.emplace("pathToImageFolder", photos_.string());
    args.emplace("cameraFamily", "frame");
    const std::string answer = lib::testing::BridgeAnswer(
        app_, json{{"id", 7}, {"cmd", "add_folder_based_chunk_command"}, {"args", args}}.dump());
    Run run;
    // The non-throwing parse turns a malformed answer into a discarded value, which then fails the
    // comparison of the frame in the test. The payloads below are parsed with exceptions, so a
    // malformed event stops the test.
    run.frame = json::parse(answer, nullptr, false);
    const auto events = app_->events();
    for (std::size_t i = before; i < events.size(); ++i) {
      const json payload = json::parse(events[i].payload);
      // The name is kept for every event, including those that go into none of the three lists, so
      // order.back() really is the last thing the front end was sent.
      run.order.push_back(events[i].name);
      if (events[i].name == kProgressEvent) run.progress.push_back(payload);
      if (events[i].name == kErrorEvent) run.errors.push_back(payload);
      if (events[i].name == kResultEvent) run.results.push_back(payload);
    }
    return run;
  }

  // Returns the first record with that code, or null when there is none. The pointer goes into
  // run.errors, so it is valid only as long as that Run lives. Each record must have an errorCode,
  // because operator[] on a const json may not be used with a missing key.
  static const json* Record(const Run& run, const std::string& code) {
    for (const json& record : run.errors) {
      if (record["errorCode"] == code) return &record;
    }
    return nullptr;
  }

  // A program named exiftool in its own folder, put first on PATH while
  // the returned guard lives: it appends its process id to "starts.log"
  // beside it and then runs `then`.
  std::unique_ptr<testutil::ScopedEnv> ExifToolWrapper(const std::string& then) {
    const fs::path bin = scratch_.Path("wrapper_bin");
    fs::create_directories(bin);
    const fs::path program = bin / "exiftool";
    // The shell logs its own process id before it runs `then`. When `then` starts with exec, the
    // program takes over that process, so the logged id is also the id of the program that
    // follows. The cancel test relies on this to look for the child afterwards.
    testutil::WriteFile(program, "#!/bin/sh\necho $$ >> '" + (bin / "starts.log").string() + "'\n" +
                                     then + "\n");
    fs::permissions(program, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the wrapper's folder, so programs such as sleep are still found
    // while exiftool resolves to the wrapper. An unset PATH becomes an empty tail, because a null
    // pointer may not be turned into a string.
    return std::make_unique<testutil::ScopedEnv>("PATH",
                                                 bin.string() + ":" + (path != nullptr ? path : ""));
  }
  // One line per start, so the size of the list is the number of times the wrapper was launched
  // and the entries are process ids.
  std::vector<std::string> WrapperStarts() {
    std::vector<std::string> starts;
    std::istringstream lines(testutil::ReadFile(scratch_.Path("wrapper_bin/starts.log")));
    for (std::string line; std::getline(lines, line);) starts.push_back(line);
    return starts;
  }

  // Members are initialized in the order of their declaration. scratch_ has to stay first because
  // photos_ and project_ are built from it, and being first it is also destroyed last.
  testutil::ScratchDir scratch_{"folder_import"};
  // The dot is deliberate test data: the chunk name is expected to be the folder name without its
  // last extension, so "site.2024" has to become "site".
  fs::path photos_ = scratch_.Path("site.2024");
  fs::path project_ = scratch_.Path("project");
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

// Make, model and focal lengths are the same for each call, so the serial number alone tells two
// bodies apart. The 35 mm equivalent is the value from which the camera's focal length in pixels
// is expected later.
std::vector<std::string> DjiTags(const std::string& serial) {
  return {"-Make=DJI", "-Model=FC6310", "-SerialNumber=" + serial, "-FocalLength=8.8",
          "-FocalLengthIn35mmFormat=35"};
}
// The time is local with a fixed offset of two hours. "2024:05:01 11:00:00" therefore means
// 09:00:00 UTC, which is what the test looks for. The vector is taken by value and returned, so
// these helpers can be nested.
std::vector<std::string> Timed(std::vector<std::string> tags, const std::string& local) {
  tags.push_back("-DateTimeOriginal=" + local);
  tags.push_back("-OffsetTimeOriginal=+02:00");
  return tags;
}
std::vector<std::string> Placed(std::vector<std::string> tags, double lat, const char* lat_ref,
                                double lon, const char* lon_ref) {
  tags.push_back("-GPSLatitude=" + std::to_string(lat));
  tags.push_back(std::string("-GPSLatitudeRef=") + lat_ref);
  tags.push_back("-GPSLongitude=" + std::to_string(lon));
  tags.push_back(std::string("-GPSLongitudeRef=") + lon_ref);
  tags.push_back("-GPSAltitude=120");
  tags.push_back("-GPSAltitudeRef=0");
  return tags;
}

TEST_F(FolderImportTest, MixedFolderThroughTheBridge) {
  // a.jpg and c.JPG share serial S1, b.jpg and d.jpeg share S2, so four pictures make two cameras.
  // The times are out of step with the names, and d.jpeg has none, so sorting by name and sorting
  // by time give different lists.
  Jpeg("a.jpg", Placed(Timed(DjiTags("S1"), "2024:05:01 12:00:10"), 47.5, "N", 11.25, "E"));
  Jpeg("b.jpg", Placed(Timed(DjiTags("S2"), "2024:05:01 11:00:00"), 33.5, "S", 70.25, "W"));
  Jpeg("c.JPG", Timed(DjiTags("S1"), "2024:05:01 12:00:05"));
  Jpeg("d.jpeg", DjiTags("S2"));
  exif::testing::WriteImage(photos_ / "p.png", 16, 12);
  // broken.jpg has a picture's extension but no picture inside, so it counts towards the total and
  // then fails. The TIFF and the folder named e.jpg must not be counted at all, which leaves six
  // records: a, b, c, d, p and broken.
  testutil::WriteFile(photos_ / "broken.jpg", "not a picture");
  exif::testing::WriteImage(photos_ / "x.tif", 16, 12);
  fs::create_directories(photos_ / "e.jpg");

  const Run run = Call(json::object());
  EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
  ASSERT_FALSE(run.order.empty());
  EXPECT_EQ(run.order.back(), kResultEvent);

  // Progress: first, one per record with its name, last; the counts add up.
  const std::size_t total = 6;
  // Six records plus an opening and a closing event make eight. This has to be an ASSERT, because
  // front() and back() below are undefined on an empty vector.
  ASSERT_EQ(run.progress.size(), total + 2);
  EXPECT_EQ(run.progress.front(), (json{{"loadedCount", 0}, {"totalCount", total}, {"failedCount", 0},
                                        {"currentImageName", nullptr}, {"isComplete", false}}));
  EXPECT_EQ(run.progress.back(), (json{{"loadedCount", 5}, {"totalCount", total}, {"failedCount", 1},
                                       {"currentImageName", nullptr}, {"isComplete", true}}));
  std::set<std::string> named;
  for (std::size_t i = 1; i + 1 < run.progress.size(); ++i) {
    const json& p = run.progress[i];
    EXPECT_EQ(p["isComplete"], false);
    // Each event between the first and the last accounts for exactly one more picture, loaded or
    // failed. The event at index 3 must therefore have counts that add up to 3, whatever the order
    // of the pictures.
    EXPECT_EQ(p["loadedCount"].get<int>() + p["failedCount"].get<int>(), static_cast<int>(i));
    named.insert(p["currentImageName"].get<std::string>());
  }
  // The names are compared as a set because the test does not fix the order in which pictures are
  // reported. A name reported twice would make the set smaller and fail here.
  EXPECT_EQ(named, (std::set<std::string>{"a.jpg", "b.jpg", "c.JPG", "d.jpeg", "p.png", "broken.jpg"}));

  // Warnings, each in the command's context.
  for (const json& record : run.errors) {
    EXPECT_EQ(record["isFatal"], false) << record.dump();
    EXPECT_EQ(record["isWarning"], true);
    EXPECT_EQ(record["userFriendlyContext"], "Add Image Folder");
    EXPECT_EQ(record["contextCode"], "addImageFolder");
  }
  const json* skipped = Record(run, "1073AC");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ((*skipped)["params"],
            (json{{"skipped", 1}, {"total", total}, {"names", "broken.jpg"}, {"loaded", 5}}));
  const json* untimed = Record(run, "1098AC");
  ASSERT_NE(untimed, nullptr);
  // The two untimed pictures are d.jpeg and p.png. broken.jpg has no time either but was never
  // loaded, so it does not count.
  EXPECT_EQ((*untimed)["params"]["untimed"], 2);
  const json* placeholder = Record(run, "480AC");
  ASSERT_NE(placeholder, nullptr);
  // Only the PNG's camera has nothing to derive a focal length from. The two DJI bodies get theirs
  // from the 35 mm equivalent, so one camera of three is a placeholder.
  EXPECT_EQ((*placeholder)["params"]["placeholderCameras"], 1);
  EXPECT_EQ((*placeholder)["params"]["cameras"], 3);
  // Five loaded pictures are below the minimum of fifteen, so the low-count warning is due. 1033AC
  // is the refusal for a picture declaring another family, and no picture here declares one.
  EXPECT_NE(Record(run, "729AC"), nullptr);
  EXPECT_EQ(Record(run, "1033AC"), nullptr);

  // The chunk.
  ASSERT_EQ(run.results.size(), 1u);
  const json& chunk = run.results[0];
  SCOPED_TRACE(chunk.dump(1));
  EXPECT_EQ(chunk["chunkFormatVersion"], 3);
  EXPECT_EQ(chunk["chunkName"], "site");
  const std::string id = chunk["chunkId"].get<std::string>();
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(chunk["chunkPath"], (project_ / id).string());
  // The chunk announces the path it will have, but a folder import creates nothing there. The
  // check at the end of the test confirms that the whole project folder stayed empty.
  EXPECT_FALSE(fs::exists(project_ / id));
  EXPECT_EQ(chunk["imageOriginPath"], photos_.string());
  EXPECT_EQ(chunk["imageOriginDeviceType"], "rgbCamera");
  EXPECT_EQ(chunk["imageOrderType"], "unordered");
  EXPECT_EQ(chunk["reconstructionWorkflowStep"], "featureExtraction");
  EXPECT_EQ(chunk["densifyWorkflowStep"], "none");
  EXPECT_EQ(chunk["orthophotoWorkflowStep"], "dsm");
  EXPECT_EQ(chunk["meshifyWorkflowStep"], "delaunayMeshing");
  EXPECT_EQ(chunk["isMergedChunk"], false);
  EXPECT_EQ(chunk["chunkCreationUnixTimestamp"], 0);

  const json& images = chunk["imageExtractedInformationList"];
  std::vector<std::string> order;
  for (std::size_t i = 0; i < images.size(); ++i) {
    order.push_back(images[i]["imageName"].get<std::string>());
    EXPECT_EQ(images[i]["path"], (photos_ / order.back()).string());
  }
  // Timed pictures come first, in UTC order: b.jpg at 09:00:00, c.JPG at 10:00:05, a.jpg at
  // 10:00:10. The untimed d.jpeg and p.png follow.
  EXPECT_EQ(order, (std::vector<std::string>{"b.jpg", "c.JPG", "a.jpg", "d.jpeg", "p.png"}));
  std::vector<int> frames;
  for (const json& image : images) frames.push_back(image["frameNumber"].get<int>());
  // Which picture gets which number is left open. After sorting, the list must be 0 to 4, so there
  // is no gap and no number used twice.
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<int>{0, 1, 2, 3, 4}));

  // Cameras: two bodies of one model and the PNG's own.
  const json& cameras = chunk["cameraList"];
  ASSERT_EQ(cameras.size(), 3u);
  std::map<int, json> by_id;
  for (const json& camera : cameras) by_id[camera["cameraId"].get<int>()] = camera;
  // Joins a picture to its camera through cameraId, because the ids are not fixed by this test and
  // the position in cameraList says nothing. It returns a copy of the camera.
  auto camera_of = [&](const std::string& name) {
    for (const json& image : images) {
      if (image["imageName"] == name) return by_id[image["cameraId"].get<int>()];
    }
    return json();
  };
  EXPECT_EQ(camera_of("a.jpg")["cameraId"], camera_of("c.JPG")["cameraId"]);
  EXPECT_EQ(camera_of("b.jpg")["cameraId"], camera_of("d.jpeg")["cameraId"]);
  EXPECT_NE(camera_of("a.jpg")["cameraId"], camera_of("b.jpg")["cameraId"]);
  for (const std::string name : {"a.jpg", "b.jpg"}) {
    const json camera = camera_of(name);
    const int n = camera["cameraId"].get<int>();
    // The expected name is built from the id that was handed out. For id 2 it is
    // "camera_2_dji_fc6310", with make and model in lower case.
    EXPECT_EQ(camera["cameraName"], "camera_" + std::to_string(n) + "_dji_fc6310");
    EXPECT_EQ(camera["priorRung"], "c1");
    EXPECT_EQ(camera["model"], "simplePinhole");
    EXPECT_EQ(camera["imageCount"], 2);
    EXPECT_EQ(camera["width"], 32);
    // 35 mm equivalent 35 on a 32 px wide image.
    EXPECT_NEAR(camera["params"][0].get<double>(), 35.0 * 32 / 36, 1e-9);
  }
  EXPECT_NE(camera_of("a.jpg")["cameraSerialNumber"], camera_of("b.jpg")["cameraSerialNumber"]);
  const json png = camera_of("p.png");
  EXPECT_EQ(png["cameraName"], "camera_" + std::to_string(png["cameraId"].get<int>()));
  EXPECT_EQ(png["priorRung"], "c0");
  EXPECT_EQ(png["model"], "simplePinhole");
  // Without any tags the 16 x 12 PNG gets a focal length of half its width, 8, and its center (8,
  // 6) as the principal point. The camera name has no make and model part for the same reason.
  EXPECT_EQ(png["params"], (json{8.0, 8.0, 6.0}));
  EXPECT_EQ((*placeholder)["params"]["names"], png["cameraName"]);

  // Signed positions from the references; times in UTC.
  for (const json& image : images) {
    if (image["imageName"] == "b.jpg") {
      SCOPED_TRACE(image.dump());
      // The values are searched in the dumped text, so these checks hold whatever the fields are
      // called. 33.5 S and 70.25 W must appear with a minus sign, and 11:00 at +02:00 must appear
      // as 09:00:00.
      EXPECT_NE(image.dump().find("-33.5"), std::string::npos);
      EXPECT_NE(image.dump().find("-70.25"), std::string::npos);
      EXPECT_NE(image.dump().find("09:00:00"), std::string::npos);
    }
  }
  EXPECT_TRUE(fs::is_empty(project_));
}

// Every fatal record ends the run: exactly one record, fatal, in the
// command's context, and no result.
TEST_F(FolderImportTest, FatalErrorsSendOneRecordAndNoResult) {
  // The nine priors are all present and null, and a case overrides just the ones it is about. Each
  // case thus differs from "no priors" only in the values it names.
  const json no_priors = {{"fx", nullptr}, {"cx", nullptr}, {"cy", nullptr}, {"k1", nullptr},
                          {"k2", nullptr}, {"k3", nullptr}, {"k4", nullptr}, {"p1", nullptr},
                          {"p2", nullptr}};
  auto priors = [&](json values) {
    json out = no_priors;
    out.update(values);
    return out;
  };
  struct Case {
    std::string name;
    // Called inside the loop, right before the import, so a case's files exist in time. The folder
    // it returns replaces the default photo folder, because Call does not overwrite arguments it
    // was given.
    std::function<json()> prepare;  // the arguments; makes the files it needs
    std::string code;
  };
  const fs::path empty_bin = scratch_.Path("empty_bin");
  fs::create_directories(empty_bin);
  auto in_folder = [this](const std::string& name) {
    return json{{"pathToImageFolder", (scratch_.Path(name)).string()}};
  };
  const std::vector<Case> cases = {
      {"missing path", [&] { return in_folder("nowhere"); }, "350AC"},
      {"a file", [&] {
         exif::testing::WriteJpeg(scratch_.Path("single.jpg"), 8, 8);
         return in_folder("single.jpg");
       }, "350AC"},
      {"an empty folder", [&] {
         fs::create_directories(scratch_.Path("empty"));
         return in_folder("empty");
       }, "350AC"},
      {"distortion without focal", [&] { return json{{"userPriors", priors({{"p2", 0.1}})}}; }, "97UIP"},
      {"k4", [&] { return json{{"userPriors", priors({{"fx", 3000}, {"k4", 0.1}})}}; }, "98UIP"},
      {"partial radial", [&] { return json{{"userPriors", priors({{"fx", 3000}, {"k1", 0.1}})}}; }, "99UIP"},
      {"one tangential", [&] {
         // A zero counts as a given value. k1 to k3 are complete at 0, so the radial part is
         // accepted, and p1 at 0 is refused for the missing p2.
         return json{{"userPriors", priors({{"fx", 3000}, {"k1", 0}, {"k2", 0}, {"k3", 0}, {"p1", 0}})}};
       }, "100UIP"},
      {"tangential without radial", [&] {
         // Both tangential values are given here, so the missing radial ones are all that is left
         // to refuse.
         return json{{"userPriors", priors({{"fx", 3000}, {"p1", 0.1}, {"p2", 0.1}})}};
       }, "101UIP"},
      {"nothing readable", [&] {
         // Both files have picture names but cannot be read. This is a different error from the
         // empty folder's 350AC: pictures were found, and all of them, two here, were skipped.
         fs::create_directories(scratch_.Path("junk"));
         testutil::WriteFile(scratch_.Path("junk/one.jpg"), "no image");
         testutil::WriteFile(scratch_.Path("junk/two.png"), "no image either");
         return in_folder("junk");
       }, "450AC"},
  };
  // Gives the default folder one good picture, so the cases about priors fail because of their
  // priors and not because the folder is empty.
  exif::testing::WriteJpeg(photos_ / "ok.jpg", 16, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run run = Call(c.prepare());
    EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
    ASSERT_EQ(run.errors.size(), 1u) << json(run.errors).dump();
    const json& record = run.errors[0];
    EXPECT_EQ(record["errorCode"], c.code);
    EXPECT_EQ(record["isFatal"], true);
    EXPECT_EQ(record["isWarning"], false);
    EXPECT_EQ(record["contextCode"], "addImageFolder");
    EXPECT_EQ(record["userFriendlyContext"], "Add Image Folder");
    EXPECT_TRUE(run.results.empty());
    if (c.code == "450AC") {
      EXPECT_EQ(record["params"], (json{{"skipped", 2}}));
    }
  }
  {
    SCOPED_TRACE("no ExifTool on PATH");
    // PATH is reduced to one empty folder until the end of this block. The photo folder is valid,
    // so the missing program is the only reason to stop, and it must be noticed before the first
    // progress event.
    testutil::ScopedEnv path("PATH", empty_bin.string());
    const Run run = Call(json::object());
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0]["errorCode"], "320AC");
    EXPECT_EQ(run.errors[0]["isFatal"], true);
    EXPECT_TRUE(run.results.empty());
    EXPECT_TRUE(run.progress.empty());
  }
}

// Fewer than fifteen images: a warning before the result for frame
// cameras, none for spherical ones.
TEST_F(FolderImportTest, FewImagesWarnOnlyForFrameCameras) {
  // Fourteen is one below the minimum. The pictures are twice as wide as high, the shape of a full
  // spherical panorama, so the same files can serve both families.
  for (int i = 0; i < 14; ++i) {
    exif::testing::WriteJpeg(photos_ / ("f" + std::to_string(i) + ".jpg"), 32, 16);
  }
  struct Case {
    std::string family;
    bool warned;
  };
  for (const Case& c : {Case{"frame", true}, Case{"sphere", false}}) {
    SCOPED_TRACE(c.family);
    const Run run = Call(json{{"cameraFamily", c.family}});
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.order.back(), kResultEvent);
    EXPECT_EQ(run.results[0]["imageExtractedInformationList"].size(), 14u);
    // Compares presence with the expectation in both directions: the warning must be there for
    // frame and must be absent for sphere.
    EXPECT_EQ(Record(run, "729AC") != nullptr, c.warned);
    if (c.warned) {
      EXPECT_EQ((*Record(run, "729AC"))["params"], (json{{"minimum", 15}}));
    }
    for (const json& record : run.errors) EXPECT_EQ(record["isFatal"], false) << record.dump();
  }
}

// One image declaring another camera family than the chosen one refuses
// the whole folder.
TEST_F(FolderImportTest, DeclaredFamilyMustMatchTheChosenOne) {
  struct Case {
    std::string chosen;
    std::string declared;  // XMP camera model type of "odd.jpg"
    std::string code;
  };
  // The code depends on the chosen family, not on the declared one: perspective appears twice and
  // leads to 475AC under fisheye but to 1032AC under sphere.
  const Case cases[] = {
      {"fisheye", "perspective", "475AC"},
      {"frame", "fisheye", "1033AC"},
      {"sphere", "perspective", "1032AC"},
  };
  // These three declare no family. They must not count as mismatched, so with odd.jpg the record
  // says 1 mismatched of 4 loaded.
  for (int i = 0; i < 3; ++i) exif::testing::WriteJpeg(photos_ / ("n" + std::to_string(i) + ".jpg"), 32, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    const fs::path side = scratch_.WriteText(
        "side.xmp",
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
        "xmlns:Camera=\"http://pix4d.com/camera/1.0/\" Camera:ModelType=\"" + c.declared +
            "\"/></rdf:RDF></x:xmpmeta>");
    // The picture is written again for each case before its XMP is set, so the declaration of the
    // previous case is not what gets tested.
    const fs::path odd = exif::testing::WriteJpeg(photos_ / "odd.jpg", 32, 16);
    // With "-xmp<=" ExifTool stores the content of the side file as the picture's XMP block as it
    // is, so the property need not be one it can write by name.
    ASSERT_EQ(exif::testing::RunExifTool({"-overwrite_original", "-xmp<=" + side.string(), odd.string()}), 0);
    const Run run = Call(json{{"cameraFamily", c.chosen}});
    EXPECT_TRUE(run.results.empty());
    ASSERT_EQ(run.errors.size(), 1u) << json(run.errors).dump();
    EXPECT_EQ(run.errors[0]["errorCode"], c.code);
    EXPECT_EQ(run.errors[0]["isFatal"], true);
    EXPECT_EQ(run.errors[0]["params"], (json{{"mismatched", 1}, {"loaded", 4}, {"names", "odd.jpg"}}));
  }
}

// A position-prior file: comma separated, WGS84 with ellipsoidal heights;
// the first coordinate is the latitude.
json PriorImport(const fs::path& file) {
  // The coordinate roles follow the order of the columns. For WGS84 the coord_e column holds the
  // latitude: "img1,47.1,11.1,501" means latitude 47.1, longitude 11.1, height 501. With a
  // projected system the same column holds the easting.
  return json{{"filePath", file.string()},
              {"config",
               {{"sourceCrs",
                 {{"mode", "WGS84"}, {"epsgCode", nullptr}, {"label", "WGS 84"},
                  {"heightReference", {{"kind", "ellipsoidal"}}}}},
                {"separator", {{"kind", "comma"}}},
                {"columnRoles", {"image_name", "coord_e", "coord_n", "coord_h"}}}},
              {"defaultStdHorizontalMeters", nullptr},
              {"defaultStdVerticalMeters", nullptr}};
}

TEST_F(FolderImportTest, PositionPriorsFromAFile) {
  for (const std::string name : {"img1.jpg", "IMG2.JPG", "img3.jpg", "img4.jpg"}) {
    exif::testing::WriteJpeg(photos_ / name, 16, 12);
  }
  const std::string stem_row = "img1,47.1,11.1,501\n";
  // After C++ unescaping the cell is a quoted Windows path with a space in it. Only its last part
  // may be used for matching, and without regard to case, because the picture is called IMG2.JPG.
  // The row above it matches by the name without extension.
  const std::string windows_row = "\"C:\\flights\\day one\\img2.jpg\",47.2,11.2,502\n";
  // The later row wins: img3.jpg must end up at 47.3, not 40. The warning counts the surplus row,
  // so two rows for one picture are 1 duplicate.
  const std::string duplicate_rows = "img3.jpg,40,10,400\nimg3.jpg,47.3,11.3,503\n";
  const std::string extra_row = "extra.jpg,47.9,11.9,509\n";
  const std::string img4_row = "img4.jpg,47.4,11.4,504\n";
  struct Case {
    std::string name;
    std::string file;
    std::string code;  // the summary warning; empty: none
    json params;
  };
  // The summary code depends on which side is left over: 315AC for both, 1129AC for rows without a
  // picture, 1130AC for pictures without a row. withPrior counts pictures, so in the first case 3
  // with and 1 without add up to the 4 loaded.
  const std::vector<Case> cases = {
      {"both parts", "# name,lat,lon,h\n" + stem_row + windows_row + duplicate_rows + extra_row, "315AC",
       {{"file", "priors.csv"}, {"withPrior", 3}, {"loaded", 4}, {"unmatchedRows", 1},
        {"unmatchedNames", "extra.jpg"}, {"withoutPrior", 1}, {"withoutNames", "img4.jpg"}}},
      {"extra row only", stem_row + windows_row + duplicate_rows + extra_row + img4_row, "1129AC",
       {{"file", "priors.csv"}, {"withPrior", 4}, {"loaded", 4}, {"unmatchedRows", 1},
        {"unmatchedNames", "extra.jpg"}}},
      {"image without row only", stem_row + windows_row + duplicate_rows, "1130AC",
       {{"file", "priors.csv"}, {"withPrior", 3}, {"loaded", 4}, {"withoutPrior", 1},
        {"withoutNames", "img4.jpg"}}},
      {"every image, no extra", stem_row + windows_row + duplicate_rows + img4_row, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch_.WriteText("priors.csv", c.file);
    const Run run = Call(json{{"imagePositionPriors", PriorImport(file)}});
    ASSERT_EQ(run.results.size(), 1u) << json(run.errors).dump();
    const json* duplicate = Record(run, "312AC");
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ((*duplicate)["params"], (json{{"duplicates", 1}, {"names", "img3.jpg"}}));
    EXPECT_EQ((*duplicate)["isWarning"], true);
    // Checks all three codes in each case, so a second summary next to the right one also fails.
    for (const std::string code : {"315AC", "1129AC", "1130AC"}) {
      const json* summary = Record(run, code);
      EXPECT_EQ(summary != nullptr, code == c.code) << code;
      if (summary != nullptr) {
        EXPECT_EQ((*summary)["params"], c.params);
      }
    }
    std::map<std::string, json> images;
    for (const json& image : run.results[0]["imageExtractedInformationList"]) {
      images[image["imageName"].get<std::string>()] = image;
    }
    struct Expected {
      std::string image;
      double lat, lon, alt;
    };
    for (const Expected& e : {Expected{"img1.jpg", 47.1, 11.1, 501}, Expected{"IMG2.JPG", 47.2, 11.2, 502},
                              Expected{"img3.jpg", 47.3, 11.3, 503}}) {
      const json& image = images[e.image];
      EXPECT_EQ(image["hasGeoPrior"], true) << e.image;
      EXPECT_NEAR(image["priorLat"].get<double>(), e.lat, 1e-9) << e.image;
      EXPECT_NEAR(image["priorLon"].get<double>(), e.lon, 1e-9) << e.image;
      EXPECT_NEAR(image["priorAlt"].get<double>(), e.alt, 1e-6) << e.image;
      EXPECT_EQ(image["hasGeoPriorAccuracy"], true);
      // The file has no accuracy columns and the import passes null defaults, so the built-in 5 m
      // horizontal and 10 m vertical apply.
      EXPECT_EQ(image["accuracyHorizontalMeters"], 5.0);
      EXPECT_EQ(image["accuracyVerticalMeters"], 10.0);
    }
    // Only two of the case files contain a row for img4.jpg, so the expectation is read from the
    // file's text.
    EXPECT_EQ(images["img4.jpg"]["hasGeoPrior"], c.file.find("img4") != std::string::npos);
  }
}

// A prior file that cannot be used ends the run with the loader's record.
TEST_F(FolderImportTest, PriorFileFailuresAreFatal) {
  exif::testing::WriteJpeg(photos_ / "img1.jpg", 16, 12);
  // Eight columns. A row such as "img1,47,11,5,1,-2,1,1" has 1 as the horizontal, -2 as the east,
  // and 1 as the north and up accuracy.
  const json all_roles = {"image_name", "coord_e", "coord_n", "coord_h",
                          "std_horizontal", "std_east", "std_north", "std_up"};
  struct Case {
    std::string file;    // the file's text; empty: no file
    json change;         // merged into the import
    std::string code;
    json params;         // the expected params; null: not compared
  };
  const std::vector<Case> cases = {
      {"", json::object(), "509IPP", nullptr},
      {"img1,47,11,5\n", {{"config", {{"columnRoles", {"image_name", "coord_h"}}}}}, "510IPP",
       {{"columns", "Latitude / Easting, Longitude / Northing"}}},
      {"img1,47,11,5\n", {{"defaultStdHorizontalMeters", 0}}, "512IPP", {{"value", 0}}},
      {"img1,47,11,5\n", {{"defaultStdVerticalMeters", -1}}, "513IPP", {{"value", -1}}},
      {"img1,47\n", json::object(), "515IPP", nullptr},
      {"# only a comment\n\n", json::object(), "516IPP", nullptr},
      {" ,47,11,5\n", json::object(), "517IPP", {{"line", "1"}}},
      // The layout always carries both coordinates and the reader refuses an
      // empty number, so an empty cell is a parse failure.
      {"# header\nimg1,,11,5\n", json::object(), "515IPP",
       {{"detail", "line 2: column 'coord_e' is not a number ('')"}}},
      {"nan,nan,11,5\n", json::object(), "524IPP", {{"line", "1"}}},
      {"img1,47,-inf,5\n", json::object(), "525IPP", {{"line", "1"}}},
      {"img1,47,11,NaN\n", json::object(), "526IPP", {{"line", "1"}}},
      {"img1,47,200,5\n", json::object(), "535IPP", {{"line", "1"}, {"latitude", 47}, {"longitude", 200}}},
      {"img1,47,11,5,0,1,1,1\n", {{"config", {{"columnRoles", all_roles}}}}, "541IPP",
       {{"line", "1"}, {"value", 0}}},
      {"img1,47,11,5,1,-2,1,1\n", {{"config", {{"columnRoles", all_roles}}}}, "529IPP",
       {{"line", "1"}, {"value", -2}}},
      {"img1,47,11,5,1,1,0,1\n", {{"config", {{"columnRoles", all_roles}}}}, "530IPP",
       {{"line", "1"}, {"value", 0}}},
      {"img1,47,11,5,1,1,1,0\n", {{"config", {{"columnRoles", all_roles}}}}, "531IPP",
       {{"line", "1"}, {"value", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const fs::path file = scratch_.Path("bad.csv");
    // Removes what the previous case wrote. Otherwise a case with an empty text, which stands for
    // a missing file, could find an old one.
    fs::remove(file);
    if (!c.file.empty()) testutil::WriteFile(file, c.file);
    // A merge patch goes into nested objects but replaces arrays whole. A change to columnRoles
    // thus keeps sourceCrs and separator, and the new role list does not mix with the old one.
    json import = PriorImport(file);
    import.merge_patch(c.change);
    const Run run = Call(json{{"imagePositionPriors", import}});
    EXPECT_TRUE(run.results.empty());
    // No progress event may have been sent, so the prior file has to be read and checked before
    // the pictures.
    EXPECT_TRUE(run.progress.empty());
    ASSERT_EQ(run.errors.size(), 1u) << json(run.errors).dump();
    EXPECT_EQ(run.errors[0]["errorCode"], c.code) << run.errors[0].dump();
    EXPECT_EQ(run.errors[0]["isFatal"], true);
    EXPECT_EQ(run.errors[0]["contextCode"], "addImageFolder");
    if (!c.params.is_null()) {
      EXPECT_EQ(run.errors[0]["params"], c.params);
    }
  }
}

// More images than one group holds: one ExifTool start per group of 300.
TEST_F(FolderImportTest, LargeFolderStartsExifToolOncePerGroup) {
  // 301 is one more than a group holds, so the pictures split into 300 and 1 and exactly two
  // starts are expected.
  const int count = 301;
  for (int i = 0; i < count; ++i) {
    exif::testing::WriteJpeg(photos_ / ("t" + std::to_string(i) + ".jpg"), 4, 4);
  }
  // The real program is named by its full path. Looked up by name, it would be found in the
  // wrapper's folder first and the script would start itself again without end.
  const auto path = ExifToolWrapper("exec /usr/bin/exiftool \"$@\"");
  log::Capture capture;
  const Run run = Call(json::object());
  EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
  EXPECT_EQ(WrapperStarts().size(), 2u);
  // The picture number runs on across groups: the single picture of the second group is 301 of
  // 301, not 1 of 1.
  EXPECT_TRUE(capture.Contains(log::Level::kDebug, "Processing image 301/301"));
  EXPECT_FALSE(capture.Contains(log::Level::kDebug, "Processing image 302/"));
  ASSERT_EQ(run.results.size(), 1u) << json(run.errors).dump();
  EXPECT_EQ(run.results[0]["imageExtractedInformationList"].size(), static_cast<std::size_t>(count));
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back(), (json{{"loadedCount", count}, {"totalCount", count}, {"failedCount", 0},
                                       {"currentImageName", nullptr}, {"isComplete", true}}));
  for (const json& record : run.errors) EXPECT_EQ(record["isFatal"], false) << record.dump();
}

// A cancel while ExifTool never answers: the run ends quietly, its child
// and its command file are gone and the project is untouched.
TEST_F(FolderImportTest, CancelWhileExifToolHangs) {
  // Connects the common code's question whether a cancel is in progress to the process registry.
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  for (int i = 0; i < 3; ++i) exif::testing::WriteJpeg(photos_ / ("h" + std::to_string(i) + ".jpg"), 4, 4);
  testutil::WriteFile(project_ / "project.json", "{}");
  // Maps each relative path to its content, or to "folder". Comparing two such maps shows files
  // that were added, removed or changed.
  const auto listing = [this] {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(project_)) {
      entries[fs::relative(entry.path(), project_).string()] =
          entry.is_regular_file() ? testutil::ReadFile(entry.path()) : "folder";
    }
    return entries;
  };
  const auto before = listing();
  // exec makes the sleep take over the logged process id, so the check at the end looks at the
  // hanging process itself. The 30 s limit the wait if the cancel has no effect.
  const auto path = ExifToolWrapper("exec sleep 30");
  const fs::path starts = scratch_.Path("wrapper_bin/starts.log");
  std::string cancel_answer;
  // Call blocks until the import ends, so the cancel has to come from a second thread. It waits
  // until the wrapper has logged its start, for at most 1000 times 10 ms, and then sends the
  // cancel in any case.
  std::thread cancel([&] {
    for (int i = 0; i < 1000 && !fs::exists(starts); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel_answer =
        lib::testing::BridgeAnswer(app_, R"({"id":2,"cmd":"cancel_running_task_command"})");
  });
  const Run run = Call(json::object());
  // The thread writes cancel_answer, so it must be joined before the answer is read.
  cancel.join();
  EXPECT_EQ(json::parse(cancel_answer, nullptr, false), (json{{"id", 2}, {"ok", true}}));
  EXPECT_EQ(run.frame, (json{{"id", 7}, {"ok", nullptr}}));
  EXPECT_TRUE(run.errors.empty()) << json(run.errors).dump();
  EXPECT_TRUE(run.results.empty());
  const auto cancelled = app_->Payloads("task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(json::parse(cancelled[0]),
            (json{{"jobKind", "addChunk"}, {"chunkId", ""}, {"userFriendlyContext", "Adding Segment"}}));
  const std::vector<std::string> pids = WrapperStarts();
  ASSERT_EQ(pids.size(), 1u);
  // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
  // was not waited for still exists, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(std::stoi(pids[0]), 0), -1);
  const fs::path cache = scratch_.Path("cache/exiftool_cache");
  if (fs::exists(cache)) {
    for (const auto& entry : fs::directory_iterator(cache)) {
      // rfind with position 0 can match only at the start, so it gives 0 exactly for names that
      // begin with this prefix.
      EXPECT_NE(entry.path().filename().string().rfind("exifinput_", 0), 0u) << entry.path();
    }
  }
  EXPECT_EQ(listing(), before);
}

// A prior file in UTM zone 33N comes back as the WGS84 positions it was
// made from.
TEST_F(FolderImportTest, ProjectedPriorsAreConvertedToWgs84) {
  // The conversion needs the bundled tools and data, which the scratch folder from SetUp does not
  // have.
  app_->SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
  struct Position {
    std::string image;
    double lon, lat, height;
  };
  // Zone 33 has its central meridian at 15 degrees east. The second position lies west of it and
  // the others east, so eastings below and above 500000 both occur.
  const std::vector<Position> wgs84 = {
      {"u1.jpg", 15.1, 47.2, 400}, {"u2.jpg", 14.625, 48.05, 0.5}, {"u3.jpg", 16.3, 46.9, 1200}};
  std::ostringstream input;
  // Seventeen digits carry a double through text without loss, so rounding in the files does not
  // eat into the tolerances below.
  input.precision(17);
  for (const Position& p : wgs84) {
    exif::testing::WriteJpeg(photos_ / p.image, 4, 4);
    // gdaltransform expects x before y, so the longitude comes first here, unlike in the WGS84
    // prior files.
    input << p.lon << ' ' << p.lat << ' ' << p.height << '\n';
  }
  const fs::path in = scratch_.WriteText("wgs84.txt", input.str());
  const fs::path tool = fs::path(CORVANE_RESOURCES) / "binaries/gdal-linux-x86_64/gdaltransform";
  const std::string command =
      "'" + tool.string() + "' -s_srs EPSG:4326 -t_srs EPSG:32633 < '" + in.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::ostringstream rows;
  rows.precision(17);
  for (const Position& p : wgs84) {
    double easting = 0, northing = 0, height = 0;
    // The tool answers with one line per input line in the same order, which is how a result is
    // matched to its picture.
    ASSERT_EQ(std::fscanf(pipe, "%lf %lf %lf", &easting, &northing, &height), 3) << p.image;
    rows << p.image << ',' << easting << ',' << northing << ',' << height << '\n';
  }
  // The exit status is available only after the output was read and the pipe closed. Anything but
  // 0 means the rows cannot be used.
  ASSERT_EQ(::pclose(pipe), 0);
  const fs::path file = scratch_.WriteText("utm.csv", rows.str());
  // The column roles stay as they are, and coord_e and coord_n now really are easting and
  // northing. Only the source system is exchanged.
  json import = PriorImport(file);
  import["config"]["sourceCrs"] = {{"mode", "SPECIFIC_EPSG"}, {"epsgCode", 32633},
                                   {"label", "WGS 84 / UTM zone 33N"},
                                   {"heightReference", {{"kind", "ellipsoidal"}}}};
  const Run run = Call(json{{"imagePositionPriors", import}});
  ASSERT_EQ(run.results.size(), 1u) << json(run.errors).dump();
  std::map<std::string, json> images;
  for (const json& image : run.results[0]["imageExtractedInformationList"]) {
    images[image["imageName"].get<std::string>()] = image;
  }
  for (const Position& p : wgs84) {
    SCOPED_TRACE(p.image);
    const json& image = images[p.image];
    EXPECT_EQ(image["hasGeoPrior"], true);
    // 1e-7 degrees is about one centimeter on the ground. The height must agree within a
    // millimeter.
    EXPECT_NEAR(image["priorLat"].get<double>(), p.lat, 1e-7);
    EXPECT_NEAR(image["priorLon"].get<double>(), p.lon, 1e-7);
    EXPECT_NEAR(image["priorAlt"].get<double>(), p.height, 1e-3);
  }
  // Three pictures and three rows pair up completely, so none of the summary warnings is due.
  for (const std::string code : {"315AC", "1129AC", "1130AC", "533IPP"}) {
    EXPECT_EQ(Record(run, code), nullptr) << code;
  }
}

}  // namespace
}  // namespace corvane::add_chunk::add_chunk_command
