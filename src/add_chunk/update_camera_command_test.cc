/*
 * Tests the camera edit at three levels: the name lookup and the conversion of priors as pure
 * functions, the edit on a small fixed chunk, and the whole command with JSON in and recorded
 * events out. Helpers build the priors, cameras, images and the chunk, and each edit starts from a
 * fresh Chunk(), so no case depends on an earlier one. Order() flattens the image list into
 * strings, which lets a single comparison check both the sequence and the timestamps.
 */
#include "src/add_chunk/update_camera_command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/lib/call_testing.h"

namespace corvane::add_chunk::update_camera_command {
namespace {

using common::CameraFamily;
using common::CameraModel;
using common::CameraPriorRung;
using common::DateTime;
using nlohmann::json;

// The expected a2 and a4 of the default fisheye shape. The vectors are compared exactly, so these
// must be the same doubles that the default shape holds.
constexpr double kThird = -1.0 / 3.0;
constexpr double kFortyFifth = -1.0 / 45.0;

TEST(ParameterValuesTest, NamesGiveTheirValues) {
  // Six different values, so a mix-up between two names would show.
  const FurtherValues further{0.1, 0.2, 0.3, 1.1, 1.2, 1.3};
  // Only k1 and p2 are set, which lets the second case check that a missing k2 comes back as 0.
  DistortionCoefficients with_k;
  with_k.k1 = -0.05;
  with_k.p2 = 0.001;
  struct Case {
    std::vector<std::string> names;
    DistortionCoefficients distortion;
    std::vector<double> values;
  };
  // The fourth case holds near misses (wrong capital, missing prefix, trailing space), which must
  // all give 0 and not the focal length. The last one checks that no names give no values.
  for (const Case& c : std::vector<Case>{
           {{"param.f", "param.cx", "param.cy", "param.k1"}, {}, {1000.0, 320.0, 240.0, 0.0}},
           {{"param.fx", "param.fy", "param.k1", "param.k2", "param.p2", "param.k5", "param.k6"},
            with_k,
            {1000.0, 1000.0, -0.05, 0.0, 0.001, 0.0, 0.0}},
           {{"param.a2", "param.a3", "param.a4", "param.c", "param.d", "param.e"},
            {},
            {0.1, 0.2, 0.3, 1.1, 1.2, 1.3}},
           {{"param.F", "fx", "param.fx "}, with_k, {0.0, 0.0, 0.0}},
           {{}, {}, {}},
       }) {
    EXPECT_EQ(parameter_values(c.names, 1000.0, 320.0, 240.0, c.distortion, further), c.values);
  }
}

// Keys that are not listed stay absent instead of becoming 0, a difference that decides the rung
// and the model.
common::CameraPriorInput Priors(std::initializer_list<std::pair<const char*, double>> values) {
  common::CameraPriorInput p;
  for (const auto& [key, value] : values) {
    // A std::string is needed here because == on two const char pointers would compare addresses,
    // not text.
    const std::string k = key;
    // The chain has no error case: any key it does not know lands in e, so a misspelt key in a
    // test would set e.
    std::optional<double>* slot = k == "fx"   ? &p.fx
                                  : k == "cx" ? &p.cx
                                  : k == "cy" ? &p.cy
                                  : k == "k1" ? &p.k1
                                  : k == "k2" ? &p.k2
                                  : k == "k3" ? &p.k3
                                  : k == "k4" ? &p.k4
                                  : k == "p1" ? &p.p1
                                  : k == "p2" ? &p.p2
                                  : k == "a2" ? &p.a2
                                  : k == "a3" ? &p.a3
                                  : k == "a4" ? &p.a4
                                  : k == "c"  ? &p.c
                                  : k == "d"  ? &p.d
                                              : &p.e;
    *slot = value;
  }
  return p;
}

TEST(PriorsToCameraTest, RungModelAndParameters) {
  // The first element is spelled out as std::pair because auto cannot deduce a type from bare
  // braces; the others follow it.
  const auto brown = {std::pair{"fx", 3000.0}, {"cx", 1990.0}, {"cy", 1510.0}, {"k1", 0.1},
                      {"k2", 0.2},             {"k3", 0.3},    {"p1", 0.01},   {"p2", 0.02}};
  // The expected numbers assume the 4000 x 3000 image used in the loop: a missing centre is (2000,
  // 1500) and a missing focal length is 2000. In the k4 case, k4 comes last in the parameters,
  // after p1 and p2.
  const struct Case {
    const char* name;
    CameraFamily family;
    common::CameraPriorInput priors;
    CameraModel model;
    CameraPriorRung rung;
    std::vector<double> params;
  } cases[] = {
      {"the full Brown set without k4", CameraFamily::kFrame, Priors(brown),
       CameraModel::kFrameBrown, CameraPriorRung::kC2,
       {3000, 1990, 1510, 0.1, 0.2, 0.3, 0.01, 0.02}},
      {"and with k4", CameraFamily::kFrame,
       Priors({{"fx", 3000}, {"k1", 0.1}, {"k2", 0.2}, {"k3", 0.3}, {"k4", 0.4}, {"p1", 0.01},
               {"p2", 0.02}}),
       CameraModel::kFrameBrownFull, CameraPriorRung::kC3,
       {3000, 2000, 1500, 0.1, 0.2, 0.3, 0.01, 0.02, 0.4}},
      {"no focal", CameraFamily::kFrame, Priors({{"cx", 1990}}), CameraModel::kSimplePinhole,
       CameraPriorRung::kC0, {2000, 1990, 1500}},
      {"nothing given", CameraFamily::kFrame, Priors({}), CameraModel::kSimplePinhole,
       CameraPriorRung::kC0, {2000, 2000, 1500}},
      {"a focal of 0 is no focal", CameraFamily::kFrame, Priors({{"fx", 0}, {"k1", 0.1}}),
       CameraModel::kSimplePinhole, CameraPriorRung::kC0, {2000, 2000, 1500}},
      {"focal only", CameraFamily::kFrame, Priors({{"fx", 2500}}), CameraModel::kSimplePinhole,
       CameraPriorRung::kC1, {2500, 2000, 1500}},
      {"k1", CameraFamily::kFrame, Priors({{"fx", 2500}, {"k1", 0}}), CameraModel::kSimpleRadial,
       CameraPriorRung::kC1, {2500, 2000, 1500, 0}},
      {"k1, k2", CameraFamily::kFrame, Priors({{"fx", 2500}, {"k1", 0.1}, {"k2", 0.2}}),
       CameraModel::kRadial, CameraPriorRung::kC1, {2500, 2000, 1500, 0.1, 0.2}},
      {"k1 to k3", CameraFamily::kFrame,
       Priors({{"fx", 2500}, {"k1", 0.1}, {"k2", 0.2}, {"k3", 0.3}}),
       CameraModel::kRadialExtended, CameraPriorRung::kC1, {2500, 2000, 1500, 0.1, 0.2, 0.3}},
      {"fisheye, only d: c1 with the shape", CameraFamily::kFisheye,
       Priors({{"fx", 1200}, {"d", 0.1}}), CameraModel::kScaramuzza, CameraPriorRung::kC1,
       {1200, 2000, 1500, kThird, 0, kFortyFifth, 1, 0.1, 0}},
      {"fisheye without a shape", CameraFamily::kFisheye, Priors({{"fx", 1200}}),
       CameraModel::kScaramuzza, CameraPriorRung::kC1,
       {1200, 2000, 1500, kThird, 0, kFortyFifth, 1, 0, 0}},
      {"fisheye with its own a2", CameraFamily::kFisheye, Priors({{"fx", 1200}, {"a2", -0.3}}),
       CameraModel::kScaramuzza, CameraPriorRung::kC2,
       {1200, 2000, 1500, -0.3, 0, kFortyFifth, 1, 0, 0}},
      {"fisheye without a focal keeps the default shape", CameraFamily::kFisheye,
       Priors({{"a2", -0.3}}), CameraModel::kScaramuzza, CameraPriorRung::kC0,
       {2000, 2000, 1500, kThird, 0, kFortyFifth, 1, 0, 0}},
      {"sphere", CameraFamily::kSphere, Priors({{"fx", 1200}}), CameraModel::kSphereCamera,
       CameraPriorRung::kC0, {1, 2000, 1500}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all of them share the same three checks.
    SCOPED_TRACE(c.name);
    const PriorCamera camera = priors_to_camera(c.family, 4000, 3000, c.priors);
    EXPECT_EQ(camera.model, c.model);
    EXPECT_EQ(camera.rung, c.rung);
    EXPECT_EQ(camera.params, c.params);
  }
}

// The model, rung and parameters keep their defaults, so what a test later finds there comes from
// the edit.
common::ChunkCamera Camera(std::uint32_t id, CameraFamily family, std::optional<double> rate,
                           std::optional<const char*> created) {
  common::ChunkCamera camera;
  camera.camera_id = id;
  camera.family = family;
  camera.width = 4000;
  camera.height = 3000;
  camera.video_frame_rate = rate;
  if (created) camera.video_creation_timestamp = *DateTime::ParseRfc3339(*created);
  // The edit uses this count just for a log line, so it need not match the number of images a
  // camera has in Chunk().
  camera.image_count = 2;
  return camera;
}

common::ImageExtractedInformation Image(std::uint32_t camera, std::uint64_t frame,
                                        std::optional<const char*> time) {
  common::ImageExtractedInformation image;
  image.camera_id = camera;
  image.frame_number = frame;
  // Camera and frame are both in the name, as in "c4_30", so the lists in the tests can be read
  // without looking up the images.
  image.image_name = "c" + std::to_string(camera) + "_" + std::to_string(frame);
  if (time) image.timestamp = *DateTime::ParseRfc3339(*time);
  return image;
}

// Cameras: 1 a frame video camera, 2 a fisheye, 3 a sphere, 4 a video
// camera without a container time but with an override, 5 a photo camera,
// 6 a video camera of an absurd frame rate.
common::ProjectChunk Chunk() {
  // List positions are one below the camera ids: camera_list[3] is camera 4.
  common::ProjectChunk chunk;
  chunk.camera_list = {Camera(1, CameraFamily::kFrame, 30.0, "2024-01-15T10:30:00Z"),
                       Camera(2, CameraFamily::kFisheye, std::nullopt, std::nullopt),
                       Camera(3, CameraFamily::kSphere, 30.0, std::nullopt),
                       Camera(4, CameraFamily::kFrame, 30.0, std::nullopt),
                       Camera(5, CameraFamily::kFrame, std::nullopt, std::nullopt),
                       Camera(6, CameraFamily::kFrame, 1e-300, "2024-01-15T10:30:00Z")};
  chunk.camera_list[3].manual_timestamp_override = *DateTime::ParseRfc3339("2024-01-15T09:00:00Z");
  // The times agree with the frame rate of 30: frame 45 of camera 1 is 1.5 s after its start. The
  // list is deliberately not in sorted order, as the untimed image of camera 2 stands before a
  // timed one of camera 6, so an unwanted sort would be noticed.
  chunk.image_extracted_information_list = {
      Image(4, 0, "2024-01-15T09:00:00Z"), Image(4, 30, "2024-01-15T09:00:01Z"),
      Image(1, 0, "2024-01-15T10:30:00Z"), Image(1, 45, "2024-01-15T10:30:01.500Z"),
      Image(2, 0, std::nullopt),           Image(6, 45, "2024-01-15T11:00:00Z")};
  return chunk;
}

// An image without a timestamp is written with "-" in place of the time, as in "c2_0@-".
std::vector<std::string> Order(const common::ProjectChunk& chunk) {
  std::vector<std::string> names;
  for (const auto& image : chunk.image_extracted_information_list) {
    names.push_back(image.image_name + "@" + (image.timestamp ? image.timestamp->ToRfc3339() : "-"));
  }
  return names;
}

TEST(UpdateChunkCameraTest, PriorsRewriteTheCameraAndItsImages) {
  const auto brown = Priors({{"fx", 3000}, {"cx", 1990}, {"cy", 1510}, {"k1", 0.1}, {"k2", 0.2},
                             {"k3", 0.3}, {"p1", 0.01}, {"p2", 0.02}});
  // The false flag means the missing timestamp is not taken as a request to clear the start time.
  auto updated = update_chunk_camera(Chunk(), 1, brown, false, std::nullopt);
  ASSERT_TRUE(updated.has_value());
  const common::ChunkCamera& camera = updated->camera_list[0];
  EXPECT_EQ(camera.model, CameraModel::kFrameBrown);
  EXPECT_EQ(camera.prior_rung, CameraPriorRung::kC2);
  EXPECT_EQ(camera.params.size(), 8u);
  EXPECT_EQ(Order(*updated), Order(Chunk()));  // a priors edit keeps the order
  for (const auto& image : updated->image_extracted_information_list) {
    // Images of other cameras must still hold the zeros they were built with.
    if (image.camera_id != 1) {
      EXPECT_EQ(image.prior_focal_length, (std::array<double, 2>{0, 0}));
      continue;
    }
    EXPECT_EQ(image.prior_focal_length, (std::array<double, 2>{3000, 3000}));
    EXPECT_EQ(image.prior_optical_center, (std::array<double, 2>{1990, 1510}));
    // The last value is 0 because k4 was not given and kFrameBrown has no such parameter.
    EXPECT_EQ(image.prior_radial_distortion, (std::array<double, 4>{0.1, 0.2, 0.3, 0}));
    EXPECT_EQ(image.prior_tangential_distortion, (std::array<double, 2>{0.01, 0.02}));
    EXPECT_FALSE(image.prior_fisheye_shape.has_value());
  }

  // A fisheye shape that is not the default reaches the images; the
  // default one does not.
  updated = update_chunk_camera(Chunk(), 2, Priors({{"fx", 1200}, {"d", 0.1}}), false, std::nullopt);
  ASSERT_TRUE(updated.has_value());
  // Position 4 is the one image of camera 2; it holds because a priors edit does not sort.
  const auto& fisheye = updated->image_extracted_information_list[4];
  ASSERT_TRUE(fisheye.prior_fisheye_shape.has_value());
  EXPECT_EQ(fisheye.prior_fisheye_shape->d, 0.1);
  // Just d was given, so a2 must have been filled in from the default shape.
  EXPECT_EQ(fisheye.prior_fisheye_shape->a2, kThird);
  EXPECT_EQ(fisheye.prior_focal_length, (std::array<double, 2>{1200, 1200}));
  updated = update_chunk_camera(Chunk(), 2, Priors({{"fx", 1200}}), false, std::nullopt);
  ASSERT_TRUE(updated.has_value());
  // The focal length was accepted, so the missing shape below is due to its being the default and
  // not to a rejected prior.
  EXPECT_EQ(updated->camera_list[1].prior_rung, CameraPriorRung::kC1);
  EXPECT_FALSE(updated->image_extracted_information_list[4].prior_fisheye_shape.has_value());
}

TEST(UpdateChunkCameraTest, StartTimesReTimeAndReSort) {
  // An offset start time, converted to UTC.
  auto updated = update_chunk_camera(Chunk(), 1, std::nullopt, true, "2024-01-15T10:30:00+02:00");
  ASSERT_TRUE(updated.has_value());
  // 10:30 at two hours ahead of UTC is 08:30 UTC.
  EXPECT_EQ(updated->camera_list[0].manual_timestamp_override->ToRfc3339(), "2024-01-15T08:30:00Z");
  // Camera 1 now starts before camera 4 and moves to the front. Its frame 45 at 30 frames per
  // second lands 1.5 s after the new start, and the container's 10:30 no longer counts.
  EXPECT_EQ(Order(*updated),
            (std::vector<std::string>{"c1_0@2024-01-15T08:30:00Z", "c1_45@2024-01-15T08:30:01.500Z",
                                      "c4_0@2024-01-15T09:00:00Z", "c4_30@2024-01-15T09:00:01Z",
                                      "c6_45@2024-01-15T11:00:00Z", "c2_0@-"}));

  // Clearing the override of a camera without a container time leaves its
  // frames untimed, after the timed ones.
  log::Capture capture;
  // The true flag with no timestamp is the request to clear.
  updated = update_chunk_camera(Chunk(), 4, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(updated.has_value());
  EXPECT_FALSE(updated->camera_list[3].manual_timestamp_override.has_value());
  // The untimed images of camera 4 come after that of camera 2, although Chunk() lists them the
  // other way round, so their order does not simply follow the input.
  EXPECT_EQ(Order(*updated),
            (std::vector<std::string>{"c1_0@2024-01-15T10:30:00Z", "c1_45@2024-01-15T10:30:01.500Z",
                                      "c6_45@2024-01-15T11:00:00Z", "c2_0@-", "c4_0@-", "c4_30@-"}));
  EXPECT_EQ(capture.Count(log::Level::kInfo,
                          "2 frame(s) of camera 4 are untimed again: it has no start time"),
            1);

  // A frame rate of 1e-300: the frame keeps its time and is counted.
  updated = update_chunk_camera(Chunk(), 6, std::nullopt, true, "2024-01-15T12:00:00Z");
  ASSERT_TRUE(updated.has_value());
  // 45 frames at that rate would be 4.5e301 seconds, far beyond any date, so c6_45 stays at 11:00
  // and does not move to the new start of 12:00. The list is sorted all the same: c2_0 is now
  // last.
  EXPECT_EQ(Order(*updated),
            (std::vector<std::string>{"c4_0@2024-01-15T09:00:00Z", "c4_30@2024-01-15T09:00:01Z",
                                      "c1_0@2024-01-15T10:30:00Z", "c1_45@2024-01-15T10:30:01.500Z",
                                      "c6_45@2024-01-15T11:00:00Z", "c2_0@-"}));
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "1 frame(s) of camera 6 could not be re-timed and keep their previous "
                          "timestamp"),
            1);
}

// Every failure through the command's row: one error record in the
// camera editor's context and no result.
TEST(UpdateChunkCameraCommandTest, FailuresSendOneRecord) {
  // The chunk is otherwise valid and camera 1 is a video camera, so the reconstructed state is the
  // one reason left for the refusal.
  common::ProjectChunk reconstructed = Chunk();
  reconstructed.reconstruction_info.is_reconstructed = true;
  // In the JSON members a braced list of name and value pairs becomes an object. The empty object
  // is written as json::object() because empty braces would give null, which would not equal the
  // record's empty params.
  const struct Case {
    const char* code;
    common::ProjectChunk chunk;
    std::uint32_t camera;
    json priors;
    bool update_time;
    json time;
    json params;
  } cases[] = {
      {"710EC", reconstructed, 1, nullptr, true, nullptr, json::object()},
      {"715EC", Chunk(), 99, nullptr, false, nullptr, {{"camera", "99"}}},
      {"720EC", Chunk(), 3, {{"fx", 1000}}, false, nullptr, json::object()},
      {"725EC", Chunk(), 5, nullptr, true, "2024-01-15T10:30:00Z", json::object()},
      {"730EC", Chunk(), 1, nullptr, true, "15.01.2024 10:30",
       {{"detail", "input contains invalid characters"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto app = std::make_shared<common::RecordingAppHandle>();
    // The chunk goes through its own JSON text, so the command decodes it just as it would an
    // argument from the front end.
    const json args = {{"projectChunk", json::parse(*c.chunk.to_json())},
                       {"cameraId", c.camera},
                       {"priors", c.priors},
                       {"updateManualTimestamp", c.update_time},
                       {"manualTimestamp", c.time}};
    // The call itself succeeds even for a failed edit; the failure shows up in the recorded event.
    EXPECT_EQ(lib::testing::RunBody(&update_chunk_camera_command, app,
                                    "update_chunk_camera_command", args.dump()),
              "ok null");
    // Exactly one event also proves that no result was sent next to the error.
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].name, kErrorEvent);
    const json record = json::parse(app->events()[0].payload);
    EXPECT_EQ(record["errorCode"], c.code);
    EXPECT_EQ(record["isFatal"], true);
    EXPECT_EQ(record["isWarning"], false);
    EXPECT_EQ(record["userFriendlyContext"], "Edit Camera");
    EXPECT_EQ(record["contextCode"], "editCamera");
    // Compared as a whole, so an extra parameter fails too. The camera id is expected as the text
    // "99", not as a number.
    EXPECT_EQ(record["params"], c.params);
  }
  // Neither edit: the chunk comes back as it was.
  auto app = std::make_shared<common::RecordingAppHandle>();
  // Null priors and a false flag ask for no edit at all, which is allowed and still produces a
  // result.
  const json args = {{"projectChunk", json::parse(*Chunk().to_json())},
                     {"cameraId", 1},
                     {"priors", nullptr},
                     {"updateManualTimestamp", false},
                     {"manualTimestamp", nullptr}};
  EXPECT_EQ(lib::testing::RunBody(&update_chunk_camera_command, app, "update_chunk_camera_command",
                                  args.dump()),
            "ok null");
  // Comparing the full text shows that nothing was lost in decoding and encoding, and that the
  // unsorted image list was left in its order.
  EXPECT_EQ(app->Payloads(std::string(kResultEvent)), std::vector<std::string>{*Chunk().to_json()});
}

}  // namespace
}  // namespace corvane::add_chunk::update_camera_command
