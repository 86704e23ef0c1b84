/*
 * Checks the camera configuration writer through its public functions, on files in a scratch
 * folder or on the returned text. The two helpers build minimal cameras and images, and the tests
 * then cover the exact bytes of a good file, the message of each listed refusal together with the
 * survival of the earlier file, and the rule for the prior focal length member.
 */
#include "src/quendar/quendar_camera_config.h"

#include <gtest/gtest.h>

#include "src/common/testing.h"

namespace corvane::quendar {
namespace {

using common::CameraFamily;
using common::CameraPriorRung;

// The model is fixed to SIMPLE_RADIAL for every family, which is why the golden text shows that
// name even for the sphere camera.
common::ChunkCamera Camera(std::uint32_t id, std::string name, CameraFamily family,
                           CameraPriorRung rung, std::vector<double> params) {
  common::ChunkCamera camera;
  camera.camera_id = id;
  camera.camera_name = std::move(name);
  camera.family = family;
  camera.prior_rung = rung;
  camera.model = common::CameraModel::kSimpleRadial;
  camera.params = std::move(params);
  return camera;
}

common::ImageExtractedInformation Image(std::string name, std::uint32_t camera) {
  common::ImageExtractedInformation image;
  image.image_name = std::move(name);
  image.camera_id = camera;
  return image;
}

TEST(CameraConfigTest, GoldenText) {
  // Cameras and images are given in reverse order, so the expected text also proves the sorting of
  // keys. B has neither parameters nor a frame family and thus keeps just two members; A has rung
  // c0 and gets false.
  const std::vector<common::ChunkCamera> cameras = {
      Camera(2, "B", CameraFamily::kSphere, CameraPriorRung::kC1, {}),
      Camera(1, "A", CameraFamily::kFrame, CameraPriorRung::kC0, {1500.0, 960.5, -0.01})};
  const std::vector<common::ImageExtractedInformation> images = {Image("b.jpg", 2),
                                                                 Image("a.jpg", 1)};
  testutil::ScratchDir dir("camera_config");
  const auto path = dir.Path("recon/camera_config.json");
  ASSERT_TRUE(write_camera_config(path, "/data/img", cameras, images).has_value());
  EXPECT_EQ(testutil::ReadFile(path),
            "{\n"
            "  \"cameras\": {\n"
            "    \"A\": {\n"
            "      \"camera_id\": 1,\n"
            "      \"model\": \"SIMPLE_RADIAL\",\n"
            "      \"params\": \"1500,960.5,-0.01\",\n"
            "      \"prior_focal_length\": false\n"
            "    },\n"
            "    \"B\": {\n"
            "      \"camera_id\": 2,\n"
            "      \"model\": \"SIMPLE_RADIAL\"\n"
            "    }\n"
            "  },\n"
            "  \"images\": {\n"
            "    \"/data/img/a.jpg\": \"A\",\n"
            "    \"/data/img/b.jpg\": \"B\"\n"
            "  }\n"
            "}");
}

TEST(CameraConfigTest, RefusalsLeaveTheEarlierFile) {
  const auto frame = [](std::uint32_t id, std::string name) {
    return Camera(id, std::move(name), CameraFamily::kFrame, CameraPriorRung::kC2, {});
  };
  struct Case {
    std::vector<common::ChunkCamera> cameras;
    std::vector<common::ImageExtractedInformation> images;
    std::string message;
  };
  // Each case passes the checks that precede the one it aims at. Ids 1 and 2 with the name "a"
  // twice get through the id check and fail on the key; camera 3 for y.jpg is unknown while x.jpg
  // resolves, hence "1 of 2".
  const std::vector<Case> cases = {
      {{}, {}, "Segment has no cameras; nothing to extract features from."},
      {{frame(1, "a"), frame(2, "b"), frame(2, "c")},
       {},
       "Camera ids must be contiguous from 1, got [1, 2, 2]."},
      {{frame(1, "a"), frame(0, "b")}, {}, "Camera ids must be contiguous from 1, got [0, 1]."},
      {{frame(1, "a"), frame(2, "a")}, {}, "Two cameras share the config key `a`."},
      {{frame(1, "a")},
       {Image("x.jpg", 1), Image("x.jpg", 1)},
       "Image name `x.jpg` appears more than once in the segment."},
      {{frame(1, "a")},
       {Image("x.jpg", 1), Image("y.jpg", 3)},
       "1 of 2 image(s) could not be assigned to a camera in the camera config."},
  };
  testutil::ScratchDir dir("camera_config");
  // One file serves the whole loop, so its content must outlast every refusal in turn. The
  // successful write at the end then replaces it, with an empty image list, which is allowed.
  const auto path = dir.WriteText("camera_config.json", "earlier");
  for (const Case& c : cases) {
    const auto written = write_camera_config(path, "/img", c.cameras, c.images);
    ASSERT_FALSE(written.has_value()) << c.message;
    EXPECT_EQ(written.error().message, c.message);
    EXPECT_TRUE(written.error().invalid_input);
    EXPECT_EQ(testutil::ReadFile(path), "earlier");
  }
  // Ids in any order pass.
  EXPECT_TRUE(write_camera_config(path, "/img", std::vector{frame(2, "b"), frame(1, "a"), frame(3, "c")}, {})
                  .has_value());
}

TEST(CameraConfigTest, PriorFocalFollowsTheRungAndTheFamily) {
  struct Case {
    CameraFamily family;
    CameraPriorRung rung;
    const char* expected;  // the member's text, or "" when absent
  };
  // Rung c0 gives false for a frame camera but no member at all for a sphere, so the family
  // decides before the rung does. The rungs c1 and c3 both give true.
  const std::vector<Case> cases = {
      {CameraFamily::kFrame, CameraPriorRung::kC0, "false"},
      {CameraFamily::kFisheye, CameraPriorRung::kC1, "true"},
      {CameraFamily::kFrame, CameraPriorRung::kC3, "true"},
      {CameraFamily::kSphere, CameraPriorRung::kC0, ""},
  };
  for (const Case& c : cases) {
    const auto text = camera_config_text("/i", std::vector{Camera(1, "a", c.family, c.rung, {})}, {});
    ASSERT_TRUE(text.has_value());
    const auto value = nlohmann::json::parse(*text)["cameras"]["a"];
    // Dumping the value keeps three outcomes apart: "true", "false" and the empty text for a
    // missing member. Indexing without the contains check could not report absence this way.
    EXPECT_EQ(value.contains("prior_focal_length") ? value["prior_focal_length"].dump() : "",
              c.expected);
  }
}

}  // namespace
}  // namespace corvane::quendar
