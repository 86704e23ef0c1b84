/*
 * Runs the extractor and importer commands on three small generated images and checks exit status,
 * log text and database content. The fixture writes the images and a camera configuration but no
 * database, so each test decides whether one exists before the command runs. Tests that expect
 * success run the same command twice, to show that a repeat adds no rows. Refusal tests look for
 * the message of the step that should stop the run, and for the absence of output from later
 * steps.
 */
#include "sfmkit/exe/feature.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/synthetic_images.h"
#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::RunQuendar;
using exe_test::RunResult;
using testing::HasSubstr;

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // A last line without a newline ends at the end of the text. The next start is then one past
    // the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    if (Contains(line, part)) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// Generated images (some in a sub-folder) with a camera configuration file
// that gives every image size its own configuration.
class FeatureCommandTest : public testing::Test {
 protected:
  // The folder comes first because the images are written into it. The configuration names each
  // image by its full path under the image folder, whereas the database is later queried by names
  // relative to that folder, such as "sub/c.png".
  void SetUp() override {
    images_ = dir_ / "images";
    fs::create_directories(images_ / "sub");
    database_ = dir_ / "database.db";
    WriteImage("a.png", 160, 120, 0);
    WriteImage("b.png", 160, 120, 4);
    WriteImage("sub/c.png", 100, 90, 2);
    config_ = dir_ / "camera_config.json";
    exe_test::WriteFile(
        config_,
        "{\"cameras\": {\"wide\": {\"model\": \"SIMPLE_RADIAL\", \"prior_focal_length\": false},"
        " \"small\": {\"model\": \"PINHOLE\", \"params\": \"120, 120, 50, 45\"}},"
        " \"images\": {\"" + (images_ / "a.png").string() + "\": \"wide\", \"" +
            (images_ / "b.png").string() + "\": \"wide\", \"" +
            (images_ / "sub/c.png").string() + "\": \"small\"}}");
  }

  // The shift moves the first blob to the right and the second one down, so that images of equal
  // size differ. At 160 by 120, the first blob's centre is at x = 48 in "a.png" (shift 0) and at x
  // = 52 in "b.png" (shift 4).
  void WriteImage(const std::string& name, int width, int height, int shift) {
    const std::vector<gpusift_test::Blob> blobs = {
        {width * 0.3f + shift, height * 0.35f, 3.0f, 150.0f},
        {width * 0.7f, height * 0.4f + shift, 5.0f, 150.0f},
        {width * 0.5f, height * 0.75f, 2.5f, -60.0f}};
    Bitmap bitmap(width, height, false);
    bitmap.RowMajorData() = gpusift_test::BlobImage(width, height, blobs);
    ASSERT_TRUE(bitmap.Write((images_ / name).string()));
  }

  // The command name must stay first; options are appended behind it.
  std::vector<std::string> CommonArgs(const std::string& command) const {
    return {command, "--database_path", database_.string(), "--image_path", images_.string(),
            "--camera_config_path", config_.string()};
  }

  // An empty database at `database_`, as database_creator makes it.
  void CreateDatabase() const { Database(database_).Close(); }

  // Takes the list by value, so the caller's arguments are left unchanged.
  static std::vector<std::string> With(std::vector<std::string> args,
                                       const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Must be declared before the folder path below, which is initialised from it; members are
  // initialised in order of declaration.
  exe_test::ScratchDir scratch_{"feature_command"};
  fs::path dir_ = scratch_.path();
  fs::path images_;
  fs::path database_;
  fs::path config_;
};

// Names relative to the image folder, in the order that the importer test's expected counts rely
// on.
const char* const kImageNames[] = {"a.png", "b.png", "sub/c.png"};

// The normalisation is given in capitals to cover the lower-casing. The size limit of 128 is below
// the 160-pixel width of two of the images and above both sides of the third.
TEST_F(FeatureCommandTest, ExtractorStoresEveryImageOnce) {
  const std::vector<std::string> args =
      With(CommonArgs("feature_extractor"),
           {"--descriptor_normalization", "L1_ROOT", "--SiftExtraction.max_image_size", "128",
            "--SiftExtraction.num_threads", "2"});
  // The usual order: an empty database first, then the extraction into it.
  const RunResult created = RunQuendar({"database_creator", "--database_path", database_.string()});
  ASSERT_EQ(created.status, 0) << created.err;
  const RunResult first = RunQuendar(args);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> progress = LinesWith(first.err, "] QUENDAR: {");
  ASSERT_EQ(progress.size(), 3u) << first.err;
  for (size_t i = 0; i < progress.size(); ++i) {
    // Progress must count 1, 2, 3 in log order, even though two extraction threads are requested.
    EXPECT_THAT(progress[i], HasSubstr("QUENDAR: {\"current_image\": " + std::to_string(i + 1) +
                                       ", \"total_images\": 3, \"features_per_image\": "));
    // The closing brace is part of the match, so the count must be exactly 0 to be found.
    EXPECT_THAT(progress[i], testing::Not(HasSubstr("\"features_per_image\": 0}")));
  }
  {
    // The inner scope ends this handle before the second run opens the same file.
    Database database(database_);
    EXPECT_EQ(database.NumImages(), 3);
    for (const char* name : kImageNames) {
      const std::optional<Image> image = database.ReadImageWithName(name);
      ASSERT_TRUE(image.has_value()) << name;
      const FeatureKeypointsBlob keypoints = database.ReadKeypoints(image->ImageId());
      const FeatureDescriptors descriptors = database.ReadDescriptors(image->ImageId());
      EXPECT_GT(keypoints.rows(), 0) << name;
      EXPECT_EQ(keypoints.cols(), 6) << name;
      // Keypoints and descriptors correspond row by row, so their row counts must agree.
      EXPECT_EQ(descriptors.rows(), keypoints.rows()) << name;
      EXPECT_EQ(descriptors.cols(), 128) << name;
    }
  }

  // The second run finds every image present and adds nothing.
  const RunResult second = RunQuendar(args);
  ASSERT_EQ(second.status, 0) << second.err;
  // Images already present are still reported, with 0 features, and the run still succeeds.
  EXPECT_EQ(LinesWith(second.err, "\"features_per_image\": 0}").size(), 3u) << second.err;
  EXPECT_EQ(LinesWith(second.err, "IMAGE_EXISTS: Features for image were already extracted.").size(),
            3u);
  Database database(database_);
  EXPECT_EQ(database.NumImages(), 3);
  // One row is stored per image, not per keypoint, so three rows mean that nothing was added.
  EXPECT_EQ(database.CountRows("keypoints"), 3);
}

// The cases share one database and follow the order in which the command can fail. The final count
// of 0 images covers them all.
TEST_F(FeatureCommandTest, ExtractorRefusals) {
  // No database yet: refused before anything is read or created.
  RunResult r = RunQuendar(CommonArgs("feature_extractor"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Database file does not exist: " + database_.string()));
  // Shows that the refused run did not create the file as a side effect.
  EXPECT_FALSE(fs::exists(database_));

  // An unknown normalisation: one error, nothing started.
  CreateDatabase();
  r = RunQuendar(With(CommonArgs("feature_extractor"), {"--descriptor_normalization", "l3"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Invalid `descriptor_normalization`"));

  // A configuration without images leaves nothing to do: it fails at once,
  // before the normalisation is looked at.
  const fs::path empty_config = dir_ / "empty.json";
  exe_test::WriteFile(empty_config, "{\"cameras\": {}, \"images\": {}}");
  // Both the configuration and the normalisation are bad here, so the message printed shows which
  // one is checked first.
  r = RunQuendar({"feature_extractor", "--database_path", database_.string(), "--image_path",
                  images_.string(), "--camera_config_path", empty_config.string(),
                  "--descriptor_normalization", "l3"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("The camera configuration " + empty_config.string() +
                               " assigns no image of " + images_.string()));
  EXPECT_FALSE(Contains(r.err, "Invalid `descriptor_normalization`"));

  // An unreadable configuration.
  r = RunQuendar({"feature_extractor", "--database_path", database_.string(), "--image_path",
                  images_.string(), "--camera_config_path", (dir_ / "missing.json").string()});
  EXPECT_EQ(r.status, 1);

  // Extractors that cannot be set up: exit 1 after every thread was joined,
  // no image read.
  r = RunQuendar(With(CommonArgs("feature_extractor"), {"--SiftExtraction.octave_resolution", "9"}));
  EXPECT_EQ(r.status, 1);
  // This failure comes from the started controller, not from option handling, and still has to
  // reach the exit status.
  EXPECT_THAT(r.err, HasSubstr("Failed to create feature extractor."));
  EXPECT_FALSE(Contains(r.err, "QUENDAR: {"));
  Database database(database_);
  EXPECT_EQ(database.NumImages(), 0);
}

TEST_F(FeatureCommandTest, ExtractorNeedsADiscreteGpuUnlessTheCpuDeviceIsAllowed) {
  ASSERT_TRUE(LoadVulkanApi());
  uint32_t discrete = 0;
  gpusift_getDiscreteGPUIndices(&discrete, nullptr);
  // With a discrete GPU present the refusal cannot be provoked, so the test is skipped.
  if (discrete > 0) GTEST_SKIP() << "this machine has a discrete GPU";
  const char* allowed = std::getenv("CORVANE_ALLOW_CPU_GPU");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is removed. Afterwards the pointer serves only to tell whether the variable was set.
  const std::string saved = allowed != nullptr ? allowed : "";
  unsetenv("CORVANE_ALLOW_CPU_GPU");
  CreateDatabase();
  const RunResult r = RunQuendar(CommonArgs("feature_extractor"));
  // Restored before the expectations, so that later tests see the environment they started with.
  if (allowed != nullptr) setenv("CORVANE_ALLOW_CPU_GPU", saved.c_str(), 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Feature extraction requires a discrete GPU, but none is available. "));
  EXPECT_FALSE(Contains(r.err, "QUENDAR: {"));
}

// Writes a SIFT text file of `n` features whose descriptors start at `first`.
void WriteFeatureText(const fs::path& path, int n, int first) {
  // Creates the parent too, which "sub/c.png.txt" needs.
  fs::create_directories(path.parent_path());
  std::string text = std::to_string(n) + " 128\n";
  for (int i = 0; i < n; ++i) {
    text += std::to_string(5 + i) + " " + std::to_string(6 + i) + " 2 0.5";
    // Descriptor values rise by one from the start value and wrap at 256, so they fit in a byte. A
    // start of 20 gives 20 to 147.
    for (int d = 0; d < 128; ++d) text += " " + std::to_string((first + d) % 256);
    text += "\n";
  }
  exe_test::WriteFile(path, text);
}

// Each text file is named after its image with ".txt" added and lies at the same relative path.
// Feature counts and start values differ between the files, so features stored under the wrong
// image would be noticed.
TEST_F(FeatureCommandTest, ImporterReadsTextFilesIncludingSubFolders) {
  const fs::path import = dir_ / "import";
  WriteFeatureText(import / "a.png.txt", 4, 0);
  WriteFeatureText(import / "b.png.txt", 2, 10);
  WriteFeatureText(import / "sub" / "c.png.txt", 3, 20);
  const std::vector<std::string> args =
      With(CommonArgs("feature_importer"), {"--import_path", import.string()});

  CreateDatabase();
  const RunResult first = RunQuendar(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Processing file [3/3]"));
  // Unlike the extractor, the importer prints no progress lines of this form.
  EXPECT_FALSE(Contains(first.err, "QUENDAR: "));
  {
    Database database(database_);
    const int expected[] = {4, 2, 3};
    for (int i = 0; i < 3; ++i) {
      const std::optional<Image> image = database.ReadImageWithName(kImageNames[i]);
      ASSERT_TRUE(image.has_value()) << kImageNames[i];
      EXPECT_EQ(database.NumKeypointsForImage(image->ImageId()), expected[i]);
      // The first descriptor value identifies the source file: the start values 0, 10 and 20 were
      // written in the order of the image names.
      EXPECT_EQ(database.ReadDescriptors(image->ImageId())(0, 0), 10 * i);
    }
  }

  // The second run only reports the files.
  const RunResult second = RunQuendar(args);
  ASSERT_EQ(second.status, 0) << second.err;
  // The repeat run still goes through the three files; the row counts below show that it stores
  // nothing new.
  EXPECT_EQ(LinesWith(second.err, "Processing file [").size(), 3u);
  EXPECT_EQ(LinesWith(second.err, "] SKIP").size(), 0u);
  EXPECT_EQ(second.err.find("\nE2"), std::string::npos) << second.err;
  Database database(database_);
  EXPECT_EQ(database.CountRows("keypoints"), 3);
  EXPECT_EQ(database.NumImages(), 3);
}

TEST_F(FeatureCommandTest, ImporterSetUpProblems) {
  // A missing import folder is reported and fails the command.
  CreateDatabase();
  RunResult r = RunQuendar(
      With(CommonArgs("feature_importer"), {"--import_path", (dir_ / "missing").string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Import directory does not exist."));

  // A file that is no database is refused before the import starts, and
  // left as it was.
  exe_test::WriteFile(database_, std::string(4096, 'x'));
  // The import folder exists this time, so a missing folder cannot be the reason for the failure.
  r = RunQuendar(With(CommonArgs("feature_importer"), {"--import_path", dir_.string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("is not an SQLite database file, not a feature database"));
  // Comparing the whole content shows that the refused file was not changed.
  EXPECT_EQ(exe_test::ReadFile(database_), std::string(4096, 'x'));
}

}  // namespace
}  // namespace sfmkit
