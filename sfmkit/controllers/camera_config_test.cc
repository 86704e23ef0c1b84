/*
 * Tests ReadCameraConfig by writing small JSON files into a scratch folder and comparing the
 * filled ImageReaderOptions and the captured log lines with exact expectations. The fixture
 * prepares an image folder and a mask file, and its Read helper writes the text, runs the reader
 * on the shared options_ and hands back the ERROR line. One test walks a table of refused
 * configurations, one covers unreadable files and broken JSON, and the other two check accepted
 * files and defaults. Because options_ lives for a whole test, a later Read sees what an earlier
 * one left there.
 */
#include "sfmkit/controllers/camera_config.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/controllers/image_reader.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh image folder, a mask file and options whose image_path is already set,
// which ReadCameraConfig requires. The listed images are not created on disk, so the tests rely on
// the reader working from their paths alone.
class CameraConfigTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    images_ = dir_ / "images";
    fs::create_directories(images_ / "sub");
    // The content is plain text, not an image: the reader is expected to check that a mask exists,
    // not to decode it.
    std::ofstream(dir_ / "mask.png") << "mask";
    options_.image_path = images_;
  }

  fs::path WriteConfig(const std::string& text) {
    const fs::path path = dir_ / "camera_config.json";
    // Binary mode keeps the bytes as given, with no newline translation on platforms that do it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Reads `text`; on failure returns the one ERROR line, else "".
  std::string Read(const std::string& text, bool* ok = nullptr) {
    const fs::path path = WriteConfig(text);
    // The capture starts after the file is written and ends with this call, so the errors belong
    // to this one read.
    testutil::LogCapture log;
    const bool result = ReadCameraConfig(path, &options_);
    if (ok != nullptr) *ok = result;
    const std::vector<std::string> errors = log.Errors();
    // Ties the log to the result: success must log no ERROR line and failure exactly one, for each
    // text passed through here.
    EXPECT_EQ(errors.size(), result ? 0u : 1u);
    return errors.empty() ? "" : errors[0];
  }

  fs::path images_;
  // Reused by successive Read calls in a test, which lets the error test detect partial writes by
  // a failed read.
  ImageReaderOptions options_;
};

// A file with one camera object `camera` named "cam" and one image.
std::string OneCamera(const std::string& camera) {
  // OneCamera("3") gives {"cameras": {"cam": 3}, "images": {}}. With no images listed, an error
  // can come from the camera entry alone.
  return R"({"cameras": {"cam": )" + camera + R"(}, "images": {}})";
}

TEST_F(CameraConfigTest, EveryErrorHasItsMessage) {
  const std::string mask = (dir_ / "mask.png").string();
  const std::string a = (images_ / "a.jpg").string();
  struct Case {
    std::string text;
    std::string message;
  };
  // The camera_id cases mark the borders: 0 and 4294967295 lie just outside 1..4294967294, while
  // 7.0, -7 and "7" fail earlier as not being positive integers. 1e99999 is a well-formed number
  // too large for a double. In the path cases, images/../images2/x.jpg starts with the image
  // folder as text but resolves to a sibling folder, so a plain prefix comparison would wrongly
  // accept it.
  const std::vector<Case> cases = {
      {"[1, 2]", R"(Camera config file must be an object with "cameras" and "images" objects.)"},
      {R"({"cameras": {}})",
       R"(Camera config file must be an object with "cameras" and "images" objects.)"},
      {R"({"cameras": [], "images": {}})",
       R"(Camera config file must be an object with "cameras" and "images" objects.)"},
      {R"({"cameras": {"": {"model": "PINHOLE"}}, "images": {}})",
       R"(Camera config "" must be a named object.)"},
      {OneCamera("3"), R"(Camera config "cam" must be a named object.)"},
      {OneCamera("{}"), R"(Camera config "cam" is missing a string "model".)"},
      {OneCamera(R"({"model": 4})"), R"(Camera config "cam" is missing a string "model".)"},
      {OneCamera(R"({"model": "pinhole"})"), R"(Camera config "cam": unknown camera model pinhole)"},
      {OneCamera(R"({"model": "PINHOLE", "params": [1, 2, 3, 4]})"),
       R"(Camera config "cam": "params" must be a comma-separated string.)"},
      {OneCamera(R"({"model": "PINHOLE", "params": "1, 2, 3"})"),
       R"(Camera config "cam": parameters do not match model PINHOLE)"},
      {OneCamera(R"({"model": "PINHOLE", "params": "1, 2, x, 4"})"),
       R"(Camera config "cam": parameters do not match model PINHOLE)"},
      {OneCamera(R"({"model": "PINHOLE", "params": "1e99999, 2, 3, 4"})"),
       R"(Camera config "cam": parameters do not match model PINHOLE)"},
      {OneCamera(R"({"model": "PINHOLE", "prior_focal_length": 1})"),
       R"(Camera config "cam": "prior_focal_length" must be a boolean.)"},
      {OneCamera(R"({"model": "FRAME_BROWN_FULL", "prior_focal_length": false})"),
       R"(Camera config "cam": model FRAME_BROWN_FULL is a complete calibration and cannot be declared "prior_focal_length": false.)"},
      {OneCamera(R"({"model": "FRAME_BROWN", "prior_focal_length": false})"),
       R"(Camera config "cam": model FRAME_BROWN is a complete calibration and cannot be declared "prior_focal_length": false.)"},
      {OneCamera(R"({"model": "PINHOLE", "camera_id": 7.0})"),
       R"(Camera config "cam": "camera_id" must be a positive integer.)"},
      {OneCamera(R"({"model": "PINHOLE", "camera_id": -7})"),
       R"(Camera config "cam": "camera_id" must be a positive integer.)"},
      {OneCamera(R"({"model": "PINHOLE", "camera_id": "7"})"),
       R"(Camera config "cam": "camera_id" must be a positive integer.)"},
      {OneCamera(R"({"model": "PINHOLE", "camera_id": 0})"),
       R"(Camera config "cam": "camera_id" 0 is out of range (1..4294967294).)"},
      {OneCamera(R"({"model": "PINHOLE", "camera_id": 4294967295})"),
       R"(Camera config "cam": "camera_id" 4294967295 is out of range (1..4294967294).)"},
      {R"({"cameras": {"a": {"model": "PINHOLE", "camera_id": 3},
                        "b": {"model": "PINHOLE", "camera_id": 3}}, "images": {}})",
       R"(Camera config "b": "camera_id" 3 is used by more than one camera.)"},
      {OneCamera(R"({"model": "PINHOLE", "mask_path": 1})"),
       R"(Camera config "cam": "mask_path" must be a string.)"},
      {OneCamera(R"({"model": "PINHOLE", "mask_path": "no_such_mask.png"})"),
       R"(Camera config "cam": mask no_such_mask.png does not exist.)"},
      {R"({"cameras": {"a": {"model": "PINHOLE", "camera_id": 1},
                        "b": {"model": "PINHOLE", "camera_id": 2},
                        "c": {"model": "PINHOLE"}}, "images": {}})",
       R"(Camera configs set "camera_id" for 2 of 3 cameras; set it for all of them or for none.)"},
      // Several broken cameras: the one whose name sorts first is reported.
      {R"({"cameras": {"zeta": {"model": "NOPE"}, "alpha": {}}, "images": {}})",
       R"(Camera config "alpha" is missing a string "model".)"},
      {R"({"cameras": {"cam": {"model": "PINHOLE"}}, "images": {")" + a + R"(": 1}})",
       "Image entry " + a + " must map to a camera config name."},
      {R"({"cameras": {"cam": {"model": "PINHOLE"}}, "images": {")" + a + R"(": "other"}})",
       "Image entry " + a + R"( references unknown camera config "other".)"},
      {R"({"cameras": {"cam": {"model": "PINHOLE"}}, "images": {")" + images_.string() +
           R"(": "cam"}})",
       "Image " + images_.string() + " is not below image_path " + images_.string()},
      {R"({"cameras": {"cam": {"model": "PINHOLE"}}, "images": {")" + (dir_ / "x.jpg").string() +
           R"(": "cam"}})",
       "Image " + (dir_ / "x.jpg").string() + " is not below image_path " + images_.string()},
      {R"({"cameras": {"cam": {"model": "PINHOLE"}}, "images": {")" + images_.string() +
           R"(/../images2/x.jpg": "cam"}})",
       "Image " + images_.string() + "/../images2/x.jpg is not below image_path " +
           images_.string()},
      // The later key in byte order is the one listed twice.
      {R"({"cameras": {"cam": {"model": "PINHOLE"}}, "images": {")" + images_.string() +
           R"(/sub/../a.jpg": "cam", ")" + a + R"(": "cam"}})",
       "Image " + images_.string() + "/sub/../a.jpg is listed more than once (as a.jpg)."},
  };
  for (const Case& c : cases) {
    // Adds the configuration text to a failure message, since the loop shares the same assertion
    // lines between cases.
    SCOPED_TRACE(c.text);
    bool ok = true;
    // A marker value: if a refused file cleared or filled the list before its error was found, the
    // comparison below would fail.
    options_.image_names = {"untouched"};
    EXPECT_EQ(Read(c.text, &ok), c.message);
    EXPECT_FALSE(ok);
    EXPECT_EQ(options_.image_names, std::vector<std::string>{"untouched"});
    // No case resets camera_configs, so an entry leaked by one case would also fail the cases
    // after it.
    EXPECT_TRUE(options_.camera_configs.empty());
  }
}

TEST_F(CameraConfigTest, FileAndJsonErrors) {
  testutil::LogCapture log;
  const fs::path missing = dir_ / "missing.json";
  EXPECT_FALSE(ReadCameraConfig(missing, &options_));
  // ASSERT stops the test here if nothing was logged, as indexing the empty list on the next line
  // would be undefined.
  ASSERT_EQ(log.Errors().size(), 1u);
  EXPECT_EQ(log.Errors()[0], "Cannot open camera config file: " + missing.string());

  // The reason after the prefix comes from the JSON parser, so the test fixes the prefix and
  // merely requires that some text follows.
  const std::string prefix =
      "Camera config file " + (dir_ / "camera_config.json").string() + " is not valid JSON: ";
  const std::string error = Read(R"({"cameras": {)");
  EXPECT_TRUE(error.starts_with(prefix)) << error;
  EXPECT_GT(error.size(), prefix.size());

  // A null options pointer is a caller error and throws, unlike a bad file, which returns false.
  // The path is missing as well, so the null check has to win over the failure to open.
  EXPECT_THROW(ReadCameraConfig(missing, nullptr), std::invalid_argument);
}

TEST_F(CameraConfigTest, ReadsCamerasAndResolvesImageNames) {
  // A relative key is taken relative to the working directory.
  const std::string relative_key =
      (images_ / "sub" / "rel.jpg").lexically_relative(fs::current_path()).string();
  const std::string text = R"({"cameras": {
        "pin": {"model": "PINHOLE", "params": " 1, 2 ;3 ; 4 ", "prior_focal_length": true,
                "camera_id": 4294967294, "mask_path": ")" +
                           (dir_ / "mask.png").string() + R"("},
        "sphere": {"model": "SPHERE_CAMERA", "prior_focal_length": false, "camera_id": 9},
        "unused": {"model": "OPENCV", "params": "", "prior_focal_length": false,
                   "camera_id": 10, "extra": [1]}},
      "images": {")" + (images_ / "b.jpg").string() +
                           R"(": "pin", ")" + relative_key + R"(": "sphere",
                 ")" + images_.string() + R"(/sub\\back.jpg": "pin"}, "other": 1}
      trailing text is not read)";
  bool ok = false;
  // Read has its own capture inside this one; the outer capture is needed to see the INFO line
  // after Read has returned.
  testutil::LogCapture log;
  EXPECT_EQ(Read(text, &ok), "");
  // The at() lookups below would throw on a missing entry, so the test stops here if the read
  // failed.
  ASSERT_TRUE(ok);
  const std::string path = (dir_ / "camera_config.json").string();
  EXPECT_EQ(log.Messages(google::GLOG_INFO),
            std::vector<std::string>{"Loaded 3 camera configs for 3 images from " + path});

  ASSERT_EQ(options_.camera_configs.size(), 3u);
  const CameraConfig& pin = options_.camera_configs.at("pin");
  EXPECT_EQ(pin.camera_model, "PINHOLE");
  // The string is kept exactly as written, spaces and mixed separators included.
  EXPECT_EQ(pin.camera_params, " 1, 2 ;3 ; 4 ");
  EXPECT_TRUE(pin.prior_focal_length);
  EXPECT_EQ(pin.camera_id, 4294967294u);
  EXPECT_EQ(pin.mask_path, dir_ / "mask.png");
  const CameraConfig& sphere = options_.camera_configs.at("sphere");
  EXPECT_FALSE(sphere.prior_focal_length);
  EXPECT_TRUE(sphere.camera_params.empty());
  EXPECT_EQ(sphere.camera_id, 9u);
  const CameraConfig& unused = options_.camera_configs.at("unused");
  // An empty "params" string and an absent one, as for "sphere", lead to the same empty value.
  EXPECT_TRUE(unused.camera_params.empty());
  EXPECT_FALSE(unused.prior_focal_length);

  // The file lists b.jpg, sub/rel.jpg, sub/back.jpg; the expected order is the sorted one.
  EXPECT_EQ(options_.image_names,
            (std::vector<std::string>{"b.jpg", "sub/back.jpg", "sub/rel.jpg"}));
  EXPECT_EQ(options_.image_camera_configs.at("b.jpg"), "pin");
  EXPECT_EQ(options_.image_camera_configs.at("sub/rel.jpg"), "sphere");
  EXPECT_EQ(options_.image_camera_configs.at("sub/back.jpg"), "pin");
  EXPECT_TRUE(options_.Check());
}

TEST_F(CameraConfigTest, EmptyConfigAndDefaults) {
  testutil::LogCapture log;
  EXPECT_EQ(Read(R"({"cameras": {}, "images": {}})"), "");
  // The first 34 characters end inside the word "images", which leaves the scratch path out of the
  // comparison.
  EXPECT_EQ(log.Messages(google::GLOG_INFO).at(0).substr(0, 34),
            "Loaded 0 camera configs for 0 imag");
  EXPECT_TRUE(options_.image_names.empty());

  // The second read goes into the same options and must add "cam". OPENCV may declare an unknown
  // focal length, unlike the FRAME_BROWN models in the error table.
  EXPECT_EQ(Read(OneCamera(R"({"model": "OPENCV", "prior_focal_length": false})")), "");
  const CameraConfig& config = options_.camera_configs.at("cam");
  EXPECT_EQ(config.camera_id, kInvalidCameraId);
  EXPECT_TRUE(config.mask_path.empty());
  // These are the defaults of the struct itself. A file cannot reach the default model, because a
  // camera without "model" is refused.
  EXPECT_EQ(CameraConfig().camera_model, "SIMPLE_RADIAL");
  EXPECT_TRUE(CameraConfig().prior_focal_length);
}

}  // namespace
}  // namespace sfmkit
