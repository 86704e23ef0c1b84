/*
 * Checks how images are split into cameras, how a camera gets its model, parameters, identity
 * fields and name, and how a chunk's images are ordered. Most tests walk a table of cases: Image
 * builds a basic c1 image, the row or the test alters it, and group_cameras returns the cameras
 * and the images with their camera ids for comparison. Tests that look at log output create the
 * capture before the call, so that the call's messages land in it. Video cameras, names and the
 * image order are tested through their own functions, without group_cameras.
 */
#include "src/add_chunk/camera_grouping.h"

#include <gtest/gtest.h>

#include "src/common/log.h"

namespace corvane::add_chunk::camera_grouping {
namespace {

using common::CameraFamily;
using common::CameraModel;
using common::CameraPriorRung;
using common::DateTime;
using common::ImageExtractedInformation;

// The optical centre is the middle of the 4000 x 3000 image and the distortion stays unset, so
// with the default rung c1 a frame camera comes out as simplePinhole with [3000, 2000, 1500].
// Other tests expect these numbers, so a change here moves their expected values.
GroupedImage Image(std::string name, std::string make_model, double fx = 3000.0,
                   CameraPriorRung rung = CameraPriorRung::kC1) {
  GroupedImage image;
  image.info.image_name = std::move(name);
  image.info.camera_make_model = std::move(make_model);
  image.info.image_width = 4000;
  image.info.image_height = 3000;
  image.info.prior_focal_length = {fx, fx};
  image.info.prior_optical_center = {2000.0, 1500.0};
  image.rung = rung;
  return image;
}

TEST(CameraGroupingTest, KeysSplitCameras) {
  // Each row: what the second image changes against the first, and whether
  // the two still share a camera.
  struct Case {
    std::string what;
    // A plain function pointer, so the lambdas in the rows can't capture anything.
    void (*change)(GroupedImage&);
    bool shared;
  };
  // Blanks around the make-and-model text, the ideographic space U+3000 included, don't split a
  // camera, but a difference in letter case does. The focal row goes from 3000 to 10 and still
  // shares, as the focal length is no part of the key.
  const Case cases[] = {
      {"nothing", [](GroupedImage&) {}, true},
      {"serial", [](GroupedImage& i) { i.info.camera_serial_number = "B"; }, false},
      {"lens model", [](GroupedImage& i) { i.info.lens_model = "24mm"; }, false},
      {"lens serial", [](GroupedImage& i) { i.info.lens_serial_number = "L2"; }, false},
      {"size", [](GroupedImage& i) { i.info.image_width = 1000; }, false},
      {"blanks", [](GroupedImage& i) { i.info.camera_make_model = "  DJI FC6310\u3000"; }, true},
      {"letter case", [](GroupedImage& i) { i.info.camera_make_model = "dji FC6310"; }, false},
      {"focal", [](GroupedImage& i) { i.info.prior_focal_length = {10.0, 10.0}; }, true},
  };
  for (const Case& c : cases) {
    GroupedImage first = Image("a.jpg", "DJI FC6310");
    first.info.camera_serial_number = "A";
    // Copied after the serial number is set, so the pair differs only in the image name and the
    // row's change; the serial row thus compares "A" with "B".
    GroupedImage second = first;
    second.info.image_name = "b.jpg";
    c.change(second);
    const CameraGrouping grouping = group_cameras(std::vector{first, second}, CameraFamily::kFrame);
    ASSERT_EQ(grouping.cameras.size(), c.shared ? 1u : 2u) << c.what;
    EXPECT_EQ(grouping.cameras[0].camera_make_model, "DJI FC6310") << c.what;
    // Images come back camera by camera, so index 1 is b.jpg in either outcome: it is the second
    // image of camera 1 or the only one of camera 2.
    EXPECT_EQ(grouping.images[1].camera_id, c.shared ? 1u : 2u) << c.what;
  }
}

// X occurs first and becomes camera 1, Y becomes camera 2. The load order a, b, c turns into a, c,
// b, because c joins a under X before the images of Y follow.
TEST(CameraGroupingTest, GroupsInFirstOccurrenceOrder) {
  const CameraGrouping grouping = group_cameras(
      std::vector{Image("a", "X"), Image("b", "Y"), Image("c", "X")}, CameraFamily::kFrame);
  ASSERT_EQ(grouping.cameras.size(), 2u);
  EXPECT_EQ(grouping.cameras[0].camera_name, "camera_1_x");
  EXPECT_EQ(grouping.cameras[0].image_count, 2u);
  ASSERT_EQ(grouping.images.size(), 3u);
  EXPECT_EQ(grouping.images[0].image_name, "a");
  EXPECT_EQ(grouping.images[1].image_name, "c");
  EXPECT_EQ(grouping.images[2].image_name, "b");
  EXPECT_EQ(grouping.images[2].camera_id, 2u);
}

// At 1000 px a difference of 4.9 px passes and one of 6 px (0.6 percent) counts. At 0.5 px a
// difference of 0.004 px passes although it is 0.8 percent, so the tolerance can't be a pure ratio
// of the focal length.
TEST(CameraGroupingTest, ZoomWarningCountsDeviatingImages) {
  struct Case {
    std::vector<double> focals;
    int deviating;  // -1: no warning
  };
  for (const Case& c : std::vector<Case>{
           {{1000.0, 1004.9, 995.1}, -1},
           {{1000.0, 1006.0, 900.0, 1000.0}, 2},
           {{0.5, 0.504}, -1},
           {{0.5, 1.6}, 1},
       }) {
    std::vector<GroupedImage> images;
    // All images share rung c1 and distortion level 0, so the first one is the representative and
    // its focal length is what the others are measured against.
    for (double f : c.focals) images.push_back(Image("i", "M", f));
    log::Capture capture;
    const auto grouping = group_cameras(images, CameraFamily::kFrame);
    EXPECT_EQ(grouping.cameras[0].params[0], c.focals[0]);
    const auto warnings = capture.Messages(log::Level::kWarn, kCameraGroupingTarget);
    if (c.deviating < 0) {
      EXPECT_TRUE(warnings.empty()) << c.focals[1];
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // rfind with position 0 tests for a prefix, so the wording after "px" is left open. The
      // second row expects "2 of 4 image(s)" with 1000.00 px: 1006 and 900 deviate, the repeated
      // 1000 does not.
      EXPECT_EQ(warnings[0].rfind(fmt::format("{} of {} image(s) in this camera group disagree "
                                              "with its focal length of {:.2f} px",
                                              c.deviating, c.focals.size(), c.focals[0]),
                                  0),
                0u)
          << warnings[0];
    }
  }
}

TEST(CameraGroupingTest, ModelsByFamilyAndRung) {
  // Tangential distortion is set along with the radial one, so the c1 rows also show that their
  // models leave it out: their expected vectors hold no 0.001 or 0.002.
  auto with_radial = [](GroupedImage image, std::array<double, 4> k) {
    image.info.prior_radial_distortion = k;
    image.info.prior_tangential_distortion = {0.001, 0.002};
    return image;
  };
  // Differs from the default shape in a2 (0.5 against -1/3) and c (2 against 1), so the parameters
  // tell which of the two was used.
  common::ScaramuzzaShape shape;
  shape.a2 = 0.5;
  shape.c = 2.0;
  auto with_shape = [&](GroupedImage image) {
    image.info.prior_fisheye_shape = shape;
    return image;
  };
  // Both values already carry their minus sign.
  const double third = -1.0 / 3.0, fortyfifth = -1.0 / 45.0;
  struct Case {
    std::string what;
    std::vector<GroupedImage> images;
    CameraFamily family;
    CameraModel model;
    CameraPriorRung rung;
    std::vector<double> params;
  };
  // The level follows the highest radial coefficient in use, so {0.1, NaN, 0, 0} is level 2 and
  // the NaN is passed on into the parameters. In the c3 row the fourth radial coefficient, 0.4,
  // stands last, behind the tangential pair. In the representative row the first image loses by
  // its rung c3 and the second by its level 3 against 1; the focal length 3200 in the result shows
  // that the third was taken.
  const Case cases[] = {
      {"c0", {Image("a", "M", 2000.0, CameraPriorRung::kC0)}, CameraFamily::kFrame,
       CameraModel::kSimplePinhole, CameraPriorRung::kC0, {2000.0, 2000.0, 1500.0}},
      {"c1 level 0", {Image("a", "M")}, CameraFamily::kFrame, CameraModel::kSimplePinhole,
       CameraPriorRung::kC1, {3000.0, 2000.0, 1500.0}},
      {"c1 level 1", {with_radial(Image("a", "M"), {0.1, 0, 0, 0})}, CameraFamily::kFrame,
       CameraModel::kSimpleRadial, CameraPriorRung::kC1, {3000.0, 2000.0, 1500.0, 0.1}},
      {"c1 level 2 by NaN", {with_radial(Image("a", "M"), {0.1, NAN, 0, 0})},
       CameraFamily::kFrame, CameraModel::kRadial, CameraPriorRung::kC1,
       {3000.0, 2000.0, 1500.0, 0.1, NAN}},
      {"c1 level 3", {with_radial(Image("a", "M"), {0.1, 0.2, 0.3, 0})}, CameraFamily::kFrame,
       CameraModel::kRadialExtended, CameraPriorRung::kC1,
       {3000.0, 2000.0, 1500.0, 0.1, 0.2, 0.3}},
      {"c2", {with_radial(Image("a", "M", 3000.0, CameraPriorRung::kC2), {0.1, 0.2, 0.3, 0})},
       CameraFamily::kFrame, CameraModel::kFrameBrown, CameraPriorRung::kC2,
       {3000.0, 2000.0, 1500.0, 0.1, 0.2, 0.3, 0.001, 0.002}},
      {"c3", {with_radial(Image("a", "M", 3000.0, CameraPriorRung::kC3), {0.1, 0.2, 0.3, 0.4})},
       CameraFamily::kFrame, CameraModel::kFrameBrownFull, CameraPriorRung::kC3,
       {3000.0, 2000.0, 1500.0, 0.1, 0.2, 0.3, 0.001, 0.002, 0.4}},
      {"representative: lowest rung, then level",
       {with_radial(Image("a", "M", 3000.0, CameraPriorRung::kC3), {0.1, 0.2, 0.3, 0.4}),
        with_radial(Image("b", "M", 3100.0), {0.1, 0.2, 0.3, 0}),
        with_radial(Image("c", "M", 3200.0), {0.1, 0, 0, 0})},
       CameraFamily::kFrame, CameraModel::kSimpleRadial, CameraPriorRung::kC1,
       {3200.0, 2000.0, 1500.0, 0.1}},
      {"fisheye shape", {with_shape(Image("a", "M"))}, CameraFamily::kFisheye,
       CameraModel::kScaramuzza, CameraPriorRung::kC1,
       {3000.0, 2000.0, 1500.0, 0.5, 0.0, 0.0, 2.0, 0.0, 0.0}},
      {"fisheye c0 takes the default shape",
       {with_shape(Image("a", "M", 3000.0, CameraPriorRung::kC0))}, CameraFamily::kFisheye,
       CameraModel::kScaramuzza, CameraPriorRung::kC0,
       {3000.0, 2000.0, 1500.0, third, 0.0, fortyfifth, 1.0, 0.0, 0.0}},
      {"fisheye without shape", {Image("a", "M")}, CameraFamily::kFisheye,
       CameraModel::kScaramuzza, CameraPriorRung::kC1,
       {3000.0, 2000.0, 1500.0, third, 0.0, fortyfifth, 1.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const auto grouping = group_cameras(c.images, c.family);
    ASSERT_EQ(grouping.cameras.size(), 1u) << c.what;
    const common::ChunkCamera& camera = grouping.cameras[0];
    EXPECT_EQ(camera.model, c.model) << c.what;
    EXPECT_EQ(camera.prior_rung, c.rung) << c.what;
    EXPECT_EQ(camera.family, c.family) << c.what;
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the
    // expected size.
    ASSERT_EQ(camera.params.size(), c.params.size()) << c.what;
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      // NaN is unequal to itself, so the comparison in the other branch would fail even for the
      // right result.
      if (std::isnan(c.params[i])) {
        EXPECT_TRUE(std::isnan(camera.params[i])) << c.what;
      } else {
        EXPECT_DOUBLE_EQ(camera.params[i], c.params[i]) << c.what << " " << i;
      }
    }
  }
}

// The focal length of 0 must not reach the camera: its first parameter is the constant 1, followed
// by 5760 / 2 = 2880 and 2880 / 2 = 1440. The info messages are compared as a whole list, so a
// further info message on this log target, or a change in its wording, breaks the test.
TEST(CameraGroupingTest, SphereTakesHalfTheSize) {
  GroupedImage image = Image("a", "RICOH THETA Z1", 0.0, CameraPriorRung::kC0);
  image.info.image_width = 5760;
  image.info.image_height = 2880;
  log::Capture capture;
  const auto grouping = group_cameras(std::vector{image}, CameraFamily::kSphere);
  EXPECT_EQ(grouping.cameras[0].model, CameraModel::kSphereCamera);
  EXPECT_EQ(grouping.cameras[0].params, (std::vector<double>{1.0, 2880.0, 1440.0}));
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kCameraGroupingTarget),
            (std::vector<std::string>{
                "Camera split: 1 image(s) resolved to 1 camera(s) in the Sphere family",
                "  camera 1 `camera_1_ricoh_theta_z1`: 5760 × 2880, 1 image(s), rung c0, model "
                "SPHERE_CAMERA, params [1, 2880, 1440]"}));
}

// An identity field is kept only when the images of the camera agree on it. Differing drone models
// give none, as does a make that neither image has, while the equal model name and serial number
// stay.
TEST(CameraGroupingTest, IdentityFieldsNeedAgreement) {
  GroupedImage a = Image("a", "M"), b = Image("b", "M");
  a.info.drone_model = "FC6310";
  b.info.drone_model = "FC6520";
  a.info.camera_model_name = b.info.camera_model_name = "FC6310";
  a.info.drone_serial_number = "S1";
  b.info.drone_serial_number = "S1";
  // Copies the camera out of the temporary grouping; a reference to the element would dangle after
  // this statement.
  const auto camera = group_cameras(std::vector{a, b}, CameraFamily::kFrame).cameras[0];
  EXPECT_EQ(camera.drone_model, std::nullopt);
  EXPECT_EQ(camera.camera_make, std::nullopt);
  EXPECT_EQ(camera.camera_model_name, "FC6310");
  EXPECT_EQ(camera.drone_serial_number, "S1");
  // A value missing in one image counts as disagreement too, so the serial number of the other
  // image is not taken over.
  b.info.drone_serial_number.reset();
  EXPECT_EQ(group_cameras(std::vector{a, b}, CameraFamily::kFrame).cameras[0].drone_serial_number,
            std::nullopt);
}

// Underscores at the ends are dropped before the cut to 32 characters, so "--- !!" leaves nothing
// and gives "camera_1". A cut can still leave one at the end: "sony_ilce_7rm3_with_a_very_long_"
// is exactly 32 characters.
TEST(CameraGroupingTest, Names) {
  struct Case {
    std::uint32_t id;
    std::string text;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {2, "DJI FC6310", "camera_2_dji_fc6310"},
           {1, "--- !!", "camera_1"},
           {3, "", "camera_3"},
           {4, "_Canon EOS 5D Mark IV_", "camera_4_canon_eos_5d_mark_iv"},
           {5, "Sony ILCE-7RM3 with a very long model text", "camera_5_sony_ilce_7rm3_with_a_very_long_"},
           {6, "Caméra Ä", "camera_6_cam_ra"},
       }) {
    EXPECT_EQ(camera_name(c.id, c.text), c.name) << c.text;
  }
  // The space, the two-byte "é" and the stray byte 0xff give one underscore each, three in all.
  // They also show that sanitize_key itself does not strip the ends.
  EXPECT_EQ(sanitize_key("Ab9 é\xff"), "ab9___");
}

TEST(CameraGroupingTest, VideoCameras) {
  struct Case {
    CameraFamily family;
    CameraModel model;
  };
  for (const Case& c : {Case{CameraFamily::kFrame, CameraModel::kSimplePinhole},
                        Case{CameraFamily::kFisheye, CameraModel::kScaramuzza},
                        Case{CameraFamily::kSphere, CameraModel::kSphereCamera}}) {
    // With no frames the family alone picks the model, and the parameters, size and make-and-model
    // text stay empty or zero. The name then falls back to the video's stem, "My Clip".
    const auto camera =
        group_video_cameras(7, {}, c.family, "/v/My Clip.MP4", 29.97, std::nullopt, std::nullopt);
    EXPECT_EQ(camera.model, c.model);
    EXPECT_TRUE(camera.params.empty());
    EXPECT_EQ(camera.camera_make_model, "");
    EXPECT_EQ(camera.width, 0u);
    EXPECT_EQ(camera.image_count, 0u);
    EXPECT_EQ(camera.camera_name, "camera_7_my_clip");
    EXPECT_EQ(camera.source_video_path, "/v/My Clip.MP4");
    EXPECT_EQ(camera.video_frame_rate, 29.97);
  }
  const auto start = DateTime::ParseRfc3339("2024-05-01T10:00:00Z").value();
  // As soon as a frame gives a make-and-model text, it goes before the stem, which here is a
  // single undecodable byte, and the size comes from the frame as well.
  const auto camera = group_video_cameras(1, std::vector{Image("f0", "GoPro")},
                                          CameraFamily::kFrame, "/v/\xff.mp4", 30.0, start, start);
  EXPECT_EQ(camera.camera_name, "camera_1_gopro");
  EXPECT_EQ(camera.manual_timestamp_override, start);
  EXPECT_EQ(camera.width, 4000u);
}

TEST(SortImagesTest, TimedFirstThenByName) {
  auto at = [](std::string name, const char* time) {
    ImageExtractedInformation image;
    image.image_name = std::move(name);
    // A null time leaves the timestamp unset, which makes the image an untimed one.
    if (time != nullptr) image.timestamp = DateTime::ParseRfc3339(time).value();
    return image;
  };
  struct Case {
    std::vector<ImageExtractedInformation> images;
    std::vector<std::string> order;
  };
  // Each case is taken by value because sort_images works in place. The second row compares
  // instants, not written times: 12:00+02:00 is 10:00:00Z and so precedes 10:00:00.25Z and
  // 10:00:00.5Z. In the third, names compare by byte, so "IMG2" comes before "img", and "img"
  // before the longer "img10".
  for (Case c : std::vector<Case>{
           {{at("c", nullptr), at("b", "2024-01-01T10:00:00Z"), at("a", "2024-01-01T09:00:00Z")},
            {"a", "b", "c"}},
           {{at("z", "2024-01-01T10:00:00.5Z"), at("y", "2024-01-01T10:00:00.25Z"),
             at("x", "2024-01-01T12:00:00+02:00")},
            {"x", "y", "z"}},
           {{at("img10", nullptr), at("IMG2", nullptr), at("img", nullptr)}, {"IMG2", "img", "img10"}},
           {{at("b", "2024-01-01T10:00:00Z"), at("a", "2024-01-01T10:00:00Z")}, {"a", "b"}},
           {{}, {}},
       }) {
    sort_images(c.images);
    std::vector<std::string> names;
    for (const auto& image : c.images) names.push_back(image.image_name);
    EXPECT_EQ(names, c.order);
  }
}

}  // namespace
}  // namespace corvane::add_chunk::camera_grouping
