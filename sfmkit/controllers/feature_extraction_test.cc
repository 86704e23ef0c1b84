/*
 * Checks the feature pipelines at two levels. The first tests call the internal steps directly on
 * hand-made jobs: masking, resizing, extraction through a fake extractor, progress text and
 * reordering. The later ones run whole controllers over generated PNG files and a scratch
 * database, then judge the run by its log lines, its failure flag and the rows it stored.
 * Descriptor rows numbered from 1 tie the first group together, since they show which keypoints
 * survived a step and in what order. A controller test has to call Start and then Wait before it
 * looks at any result.
 */
#include "sfmkit/controllers/feature_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/synthetic_images.h"
#include "sfmkit/controllers/camera_config.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using Status = ImageReader::Status;
using testing::HasSubstr;

// Fills row r with the value r + 1, so a row can still be recognised after others are removed. The
// cast to a byte wraps, so ids are distinct and non-zero only up to 255 rows.
FeatureDescriptors NumberedDescriptors(int rows) {
  FeatureDescriptors descriptors(rows, 128);
  for (int r = 0; r < rows; ++r) descriptors.row(r).setConstant(static_cast<uint8_t>(r + 1));
  return descriptors;
}

// The first descriptor byte of each row: which original keypoint it was.
std::vector<int> RowIds(const FeatureDescriptors& descriptors) {
  std::vector<int> ids;
  // Column 0 is enough because NumberedDescriptors gives all 128 bytes of a row the same value.
  for (Eigen::Index r = 0; r < descriptors.rows(); ++r) ids.push_back(descriptors(r, 0));
  return ids;
}

// Takes pixels as (x, y), column first. The tests count on every pixel that is not listed being
// zero, that is, masked out.
Bitmap GreyMask(int width, int height, const std::vector<std::pair<int, int>>& set_pixels) {
  Bitmap mask(width, height, false);
  for (const auto& [x, y] : set_pixels) mask.SetPixel(x, y, BitmapColor<uint8_t>(255));
  return mask;
}

TEST(MaskKeypoints, KeepsKeypointsOnNonZeroPixelsWithTheirDescriptors) {
  // A 4 x 3 mask with (0, 0), (3, 1) and (2, 2) set.
  const Bitmap grey = GreyMask(4, 3, {{0, 0}, {3, 1}, {2, 2}});
  Bitmap rgb(4, 3, true);
  rgb.SetPixel(0, 0, BitmapColor<uint8_t>(7, 0, 0));
  rgb.SetPixel(3, 1, BitmapColor<uint8_t>(0, 9, 9));  // first channel zero: masked out
  // In the first case the fourth keypoint, (1.0, 0.0), lies inside the mask but on the unset pixel
  // (1, 0), so it is dropped for the pixel's value and not for its position. In the second case
  // -1.0 and -1.2 truncate to -1, which is outside, whereas -0.5 truncates towards zero and stays
  // inside.
  struct Case {
    const Bitmap* mask;
    std::vector<FeatureKeypoint> keypoints;
    std::vector<int> kept;  // 1-based ids
  } cases[] = {
      // -0.5 truncates to column 0; 3.5 = width - 0.5 to the last column.
      {&grey, {{-0.5f, 0.2f}, {3.5f, 1.9f}, {2.9f, 2.0f}, {1.0f, 0.0f}}, {1, 2, 3}},
      // Outside the mask on every side.
      {&grey, {{4.0f, 1.0f}, {0.0f, 3.0f}, {-1.0f, 0.0f}, {0.0f, -1.2f}}, {}},
      {&grey, {}, {}},
      {&rgb, {{0.5f, 0.5f}, {3.2f, 1.2f}}, {1}},
  };
  for (const Case& c : cases) {
    // Masking edits its arguments in place, so it works on a copy and the case keeps the original
    // list for the comparison below.
    FeatureKeypoints keypoints = c.keypoints;
    FeatureDescriptors descriptors = NumberedDescriptors(static_cast<int>(keypoints.size()));
    internal::MaskKeypoints(*c.mask, &keypoints, &descriptors);
    EXPECT_EQ(RowIds(descriptors), c.kept);
    ASSERT_EQ(keypoints.size(), c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      // Ids count from 1 and indices from 0: in the first case the last kept id is 3, which is
      // c.keypoints[2] at (2.9, 2.0), on the set pixel (2, 2).
      EXPECT_EQ(keypoints[i], c.keypoints[c.kept[i] - 1]);
    }
    // The width has to stay 128 even when no row is left, as in the second and third cases.
    EXPECT_EQ(descriptors.cols(), 128);
  }

  // A mask of another channel count keeps nothing.
  Bitmap two_channels;
  FeatureKeypoints keypoints = {{0.5f, 0.5f}};
  FeatureDescriptors descriptors = NumberedDescriptors(1);
  internal::MaskKeypoints(two_channels, &keypoints, &descriptors);
  EXPECT_TRUE(keypoints.empty());
  EXPECT_EQ(descriptors.rows(), 0);
}

class LoadCameraMaskTest : public testutil::ScratchDirTest {};

TEST_F(LoadCameraMaskTest, MissingOrUnreadableMasksAreNotUsed) {
  const fs::path good = dir_ / "mask.png";
  ASSERT_TRUE(GreyMask(3, 2, {{1, 1}}).Write(good.string()));
  const fs::path broken = dir_ / "broken.png";
  // The file exists but holds no image, so it gets past the existence check and fails in decoding.
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mask is loaded.
  std::ofstream(broken) << "not an image";
  const fs::path missing = dir_ / "missing.png";

  testutil::LogCapture log;
  const std::shared_ptr<Bitmap> mask = internal::LoadCameraMask(good);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->Width(), 3);
  EXPECT_TRUE(mask->IsGrey());
  // An empty path means that no mask was asked for: the result is null and nothing is logged,
  // which the exact two-entry error list below confirms.
  EXPECT_EQ(internal::LoadCameraMask(""), nullptr);
  EXPECT_EQ(internal::LoadCameraMask(missing), nullptr);
  EXPECT_EQ(internal::LoadCameraMask(broken), nullptr);
  EXPECT_EQ(log.Errors(), (std::vector<std::string>{
                              "Mask at \"" + missing.string() + "\" does not exist.",
                              "Failed to read invalid mask file at: \"" + broken.string() +
                                  "\". No mask is going to be used."}));
}

// The other side is truncated, not rounded: for 3201 x 1000 it is 1000 * 3200 / 3201 = 999.69,
// which becomes 999. A larger side of exactly 3200 is left alone, and the MASK_ERROR case keeps
// its 4000 x 3000 pixels because only SUCCESS jobs are scaled.
TEST(ResizeImageData, LargerSideBecomesTheMaximum) {
  struct Case {
    int width, height, max_image_size;
    Status status;
    int new_width, new_height;
  } cases[] = {
      {4000, 3000, 3200, Status::SUCCESS, 3200, 2400},
      {3200, 1000, 3200, Status::SUCCESS, 3200, 1000},
      {3201, 1000, 3200, Status::SUCCESS, 3200, 999},
      {1000, 3201, 3200, Status::SUCCESS, 999, 3200},
      {640, 480, 3200, Status::SUCCESS, 640, 480},
      {4000, 3000, 3200, Status::MASK_ERROR, 4000, 3000},
  };
  for (const Case& c : cases) {
    ImageData data;
    data.status = c.status;
    data.bitmap = Bitmap(c.width, c.height, false);
    internal::ResizeImageData(c.max_image_size, &data);
    EXPECT_EQ(data.bitmap.Width(), c.new_width) << c.width << "x" << c.height;
    EXPECT_EQ(data.bitmap.Height(), c.new_height) << c.width << "x" << c.height;
  }
}

// Returns fixed features in bitmap pixels, or refuses, or lies about them.
class FakeExtractor : public FeatureExtractor {
 public:
  // kRefuse fills both outputs and still returns false, so a caller that forgets to clear them is
  // caught. kMismatch returns true with one descriptor row more than there are keypoints. kThrow
  // leaves before it touches the outputs.
  enum class Mode { kOk, kRefuse, kMismatch, kThrow };
  FakeExtractor(Mode mode, FeatureKeypoints keypoints) : mode_(mode), keypoints_(keypoints) {}
  bool Extract(const Bitmap&, FeatureKeypoints* keypoints,
               FeatureDescriptors* descriptors) override {
    if (mode_ == Mode::kThrow) throw std::invalid_argument("broken bitmap");
    *keypoints = keypoints_;
    *descriptors = NumberedDescriptors(static_cast<int>(keypoints_.size()) +
                                       (mode_ == Mode::kMismatch ? 1 : 0));
    return mode_ != Mode::kRefuse;
  }

 private:
  Mode mode_;
  FeatureKeypoints keypoints_;
};

// The camera size and the bitmap size are separate because the bitmap may be a scaled-down copy of
// the image the camera describes. Both masks stay empty, so nothing is masked unless a test sets
// one.
ImageData SuccessJob(CameraModelId model, int camera_width, int camera_height, int bitmap_width,
                     int bitmap_height) {
  ImageData data;
  data.status = Status::SUCCESS;
  data.camera = Camera::CreateFromModelId(1, model, 1000, camera_width, camera_height);
  data.bitmap = Bitmap(bitmap_width, bitmap_height, false);
  data.image.SetName("a.png");
  return data;
}

// In the first case both factors are 1.25, so the keypoint at (100, 200) moves to (125, 250) and
// its scale of 2 becomes 2.5. In the second case truncation makes the factors differ, 3201 / 3200
// across and 1000 / 999 down, so one shared factor would give a wrong y.
TEST(ExtractImageData, RescalesToCameraPixelsAndReleasesPixels) {
  struct Case {
    int camera_width, camera_height, bitmap_width, bitmap_height;
  } cases[] = {{4000, 3000, 3200, 2400}, {3201, 1000, 3200, 999}, {640, 480, 640, 480}};
  for (const Case& c : cases) {
    ImageData data =
        SuccessJob(CameraModelId::kPinhole, c.camera_width, c.camera_height, c.bitmap_width,
                   c.bitmap_height);
    FakeExtractor extractor(FakeExtractor::Mode::kOk,
                            {FeatureKeypoint(100.0f, 200.0f, 2.0f, 0.0f)});
    internal::ExtractImageData(&extractor, 80, &data);
    ASSERT_EQ(data.status, Status::SUCCESS);
    ASSERT_EQ(data.keypoints.size(), 1u);
    const float sx = static_cast<float>(c.camera_width) / static_cast<float>(c.bitmap_width);
    const float sy = static_cast<float>(c.camera_height) / static_cast<float>(c.bitmap_height);
    EXPECT_FLOAT_EQ(data.keypoints[0].x, 100.0f * sx);
    EXPECT_FLOAT_EQ(data.keypoints[0].y, 200.0f * sy);
    // With orientation 0 the keypoint's shape is diagonal, so a11 follows the horizontal factor
    // alone and a22 the vertical one.
    EXPECT_FLOAT_EQ(data.keypoints[0].a11, 2.0f * sx);
    EXPECT_FLOAT_EQ(data.keypoints[0].a22, 2.0f * sy);
    EXPECT_TRUE(data.bitmap.IsEmpty());
    EXPECT_TRUE(data.mask.IsEmpty());
  }
}

TEST(ExtractImageData, SphereCamerasDropHighLatitudes) {
  // Equirectangular 4000 x 2000: cx 2000, cy 1000, d 4000. y = 100 lies at
  // latitude 81, y = 112 at 79.92, y = 1900 at -81.
  const FeatureKeypoints keypoints = {{10, 100}, {10, 112}, {10, 1000}, {10, 1900}};
  struct Case {
    CameraModelId model;
    double max_latitude;
    std::vector<int> kept;
  } cases[] = {
      {CameraModelId::kSphereCamera, 80, {2, 3}},
      {CameraModelId::kSphereCamera, 90, {1, 2, 3, 4}},
      {CameraModelId::kPinhole, 80, {1, 2, 3, 4}},
  };
  // Latitude here is (1000 - y) * 360 / 4000 degrees, which puts y = 1000 on the equator. The
  // limit applies to both signs, so 80 drops the first and the last keypoint, while 90 keeps all
  // four. The pinhole case has the same keypoints and the same limit of 80 but loses none, because
  // the filter depends on the camera model.
  for (const Case& c : cases) {
    ImageData data = SuccessJob(c.model, 4000, 2000, 4000, 2000);
    FakeExtractor extractor(FakeExtractor::Mode::kOk, keypoints);
    internal::ExtractImageData(&extractor, c.max_latitude, &data);
    EXPECT_EQ(RowIds(data.descriptors), c.kept) << c.max_latitude;
    EXPECT_EQ(data.keypoints.size(), c.kept.size());
  }
}

TEST(ExtractImageData, BothMasksMustBeSet) {
  ImageData data = SuccessJob(CameraModelId::kPinhole, 4, 1, 4, 1);
  // The camera mask sets columns 0 to 2 and the image mask columns 1 to 3. Only columns 1 and 2
  // are set in both, which are the keypoints with ids 2 and 3.
  data.camera_mask = std::make_shared<Bitmap>(GreyMask(4, 1, {{0, 0}, {1, 0}, {2, 0}}));
  data.mask = GreyMask(4, 1, {{1, 0}, {2, 0}, {3, 0}});
  // One keypoint in the middle of each column. Camera and bitmap have the same size, so rescaling
  // does not move them before the masks are applied.
  FakeExtractor extractor(FakeExtractor::Mode::kOk, {{0.5f, 0}, {1.5f, 0}, {2.5f, 0}, {3.5f, 0}});
  internal::ExtractImageData(&extractor, 80, &data);
  EXPECT_EQ(RowIds(data.descriptors), (std::vector<int>{2, 3}));
  EXPECT_EQ(data.camera_mask, nullptr);
  EXPECT_TRUE(data.mask.IsEmpty());
}

TEST(ExtractImageData, RefusedOrInconsistentResultsBecomeFailures) {
  // In the kThrow round the exception has to be turned into a FAILURE inside ExtractImageData; if
  // it escaped, the test itself would fail.
  for (const auto mode :
       {FakeExtractor::Mode::kRefuse, FakeExtractor::Mode::kMismatch, FakeExtractor::Mode::kThrow}) {
    ImageData data = SuccessJob(CameraModelId::kPinhole, 64, 64, 64, 64);
    data.keypoints = {{1, 1}};  // left over from nowhere: must not survive
    FakeExtractor extractor(mode, {{3, 4}, {5, 6}});
    internal::ExtractImageData(&extractor, 80, &data);
    EXPECT_EQ(data.status, Status::FAILURE);
    EXPECT_TRUE(data.keypoints.empty());
    EXPECT_EQ(data.descriptors.rows(), 0);
    EXPECT_TRUE(data.bitmap.IsEmpty());
  }
  // A job that failed to read is passed on untouched by the extractor.
  ImageData data;
  data.status = Status::BITMAP_ERROR;
  // A throwing extractor serves as a probe: if it were called for this job, either the exception
  // would escape or the status would no longer be BITMAP_ERROR.
  FakeExtractor extractor(FakeExtractor::Mode::kThrow, {});
  internal::ExtractImageData(&extractor, 80, &data);
  EXPECT_EQ(data.status, Status::BITMAP_ERROR);
}

TEST(FormatExtractionProgress, ProgressLine) {
  // The whole line is compared, with its spaces and key order. The controller tests below find
  // progress lines by the same prefix and match parts of this text.
  EXPECT_EQ(internal::FormatExtractionProgress(3, 12, 0),
            "QUENDAR: {\"current_image\": 3, \"total_images\": 12, \"features_per_image\": 0}");
}

// The reading positions of jobs as the stage after the writer's reordering
// hands them on: first as they become due, then the held rest.
std::vector<size_t> HandedOnIndices(const std::vector<size_t>& arrivals) {
  internal::ReadingOrder order;
  std::vector<size_t> handed_on;
  std::vector<ImageData> ready;
  for (const size_t index : arrivals) {
    ImageData data;
    data.index = index;
    data.image.SetName("image" + std::to_string(index));
    // The same `ready` vector serves every push. This works because Push replaces its contents; if
    // it appended, jobs handed on earlier would be counted again.
    order.Push(std::move(data), &ready);
    for (const ImageData& job : ready) {
      // The name was derived from the index on the way in, so this shows that a job's contents
      // travel with its index and are not mixed up while it is held.
      EXPECT_EQ(job.image.Name(), "image" + std::to_string(job.index));
      handed_on.push_back(job.index);
    }
  }
  for (const ImageData& job : order.TakeHeld()) handed_on.push_back(job.index);
  // The first TakeHeld must leave nothing behind, or a second call would hand the same jobs on
  // twice.
  EXPECT_TRUE(order.TakeHeld().empty());
  return handed_on;
}

TEST(ReadingOrder, HandsJobsOnInReadingOrderWhateverTheArrivalOrder) {
  const std::vector<size_t> in_order = {0, 1, 2, 3};
  // In the last order, 2 is held, 0 goes out at once, 3 is held, and the arrival of 1 then
  // releases 1, 2 and 3 together.
  for (const std::vector<size_t>& arrivals :
       {in_order, {1, 0, 3, 2}, {3, 2, 1, 0}, {2, 0, 3, 1}}) {
    EXPECT_EQ(HandedOnIndices(arrivals), in_order) << testing::PrintToString(arrivals);
  }
  // A job that never arrives (dropped by a stop request) holds the later
  // ones back until the end, which hands them on in order.
  EXPECT_EQ(HandedOnIndices({3, 0, 2}), (std::vector<size_t>{0, 2, 3}));

  // A job is handed on as soon as every earlier one has been.
  internal::ReadingOrder order;
  std::vector<ImageData> ready;
  // Each pair is an arriving index and the number of jobs it releases. Jobs 1 and 2 wait, 0
  // releases three jobs, 4 waits again because 3 is due next, and 3 then releases itself and 4. A
  // push that releases nothing must also empty `ready`.
  for (const auto& [index, num_ready] :
       {std::pair<size_t, size_t>{1, 0}, {2, 0}, {0, 3}, {4, 0}, {3, 2}}) {
    ImageData data;
    data.index = index;
    order.Push(std::move(data), &ready);
    EXPECT_EQ(ready.size(), num_ready) << index;
  }
}

// A folder of generated images, a camera configuration over them and a
// feature database.
class FeatureControllerTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because the paths below are built from its `dir_`.
    ScratchDirTest::SetUp();
    images_ = dir_ / "images";
    // Creates the image folder along with the sub-folder that names such as "sub/b.png" need.
    fs::create_directories(images_ / "sub");
    database_path_ = dir_ / "database.db";
    gpusift_setLogLevel(GPUSIFT_LOG_ERROR);
  }

  // A grey PNG of a few blobs (varying with `seed`).
  void WriteImage(const std::string& name, int width, int height, int seed) {
    // Positions are fractions of the image size. The seed shifts the first blob to the right and
    // the second one down, so the second lies at (0.7 * width, 0.4 * height + seed), a position
    // the extraction test looks for.
    const std::vector<gpusift_test::Blob> blobs = {
        {width * 0.3f + seed, height * 0.35f, 3.0f, 150.0f},
        {width * 0.7f, height * 0.4f + seed, 5.0f, 150.0f},
        {width * 0.5f, height * 0.75f, 2.5f, -60.0f}};
    Bitmap bitmap(width, height, false);
    bitmap.RowMajorData() = gpusift_test::BlobImage(width, height, blobs);
    // A failed assertion here only returns from this helper; the calling test goes on, though it
    // is marked as failed.
    ASSERT_TRUE(bitmap.Write((images_ / name).string()));
  }

  // Every image under a SIMPLE_RADIAL configuration of its own (so that
  // image sizes may differ).
  ImageReaderOptions ReaderOptions(const std::vector<std::string>& names) {
    // Builds the two JSON objects side by side: image i is listed under its full path and refers
    // to camera configuration "c<i>". Names are inserted without escaping, so they must not
    // contain quotes or backslashes. Tests may rely on the configuration names, as the mask test
    // does with "c0".
    std::string cameras;
    std::string images;
    for (size_t i = 0; i < names.size(); ++i) {
      // JSON allows no stray comma, so the separator comes before every entry but the first.
      const std::string separator = i == 0 ? "" : ", ";
      const std::string config = "\"c" + std::to_string(i) + "\"";
      cameras += separator + config +
                 ": {\"model\": \"SIMPLE_RADIAL\", \"prior_focal_length\": false}";
      images += separator + "\"" + (images_ / names[i]).string() + "\": " + config;
    }
    const fs::path config = dir_ / "camera_config.json";
    std::ofstream(config) << "{\"cameras\": {" << cameras << "}, \"images\": {" << images
                          << "}}";
    ImageReaderOptions options;
    options.image_path = images_;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(ReadCameraConfig(config, &options));
    return options;
  }

  static SiftExtractionOptions SiftOptions() {
    SiftExtractionOptions options;
    // Small enough that the 160 x 120 test images are scaled down, so the tests that use them also
    // cover the way back to full-size pixels.
    options.max_image_size = 128;
    options.max_num_features = 500;
    options.num_threads = 2;
    return options;
  }

  // Keeps the order in which the lines were logged. A line counts only if the prefix stands at its
  // very start.
  static std::vector<std::string> ProgressLines(testutil::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.Messages(google::GLOG_INFO)) {
      if (line.rfind("QUENDAR: ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  fs::path images_;
  // SetUp only chooses the path; the file appears once something opens the database. The test with
  // a missing import folder depends on that.
  fs::path database_path_;
};

TEST_F(FeatureControllerTest, ExtractsEveryImageOnceAndReportsRefusedImages) {
  // 160 x 120 is scaled to 128 x 96 for extraction; 20 x 20 is too small for
  // the GPU library and is refused.
  WriteImage("a.png", 160, 120, 0);
  WriteImage("sub/b.png", 100, 90, 3);
  WriteImage("tiny.png", 20, 20, 0);
  const ImageReaderOptions reader_options = ReaderOptions({"a.png", "sub/b.png", "tiny.png"});
  {
    testutil::LogCapture log;
    FeatureExtractorController controller(database_path_, reader_options, SiftOptions());
    controller.Start();
    controller.Wait();
    // One refused image does not fail the run, since the other two were stored.
    EXPECT_FALSE(controller.Failed());
    const std::vector<std::string> progress = ProgressLines(log);
    ASSERT_EQ(progress.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // Positions are counted from 1. The feature count is left open because it depends on what
      // the detector finds.
      EXPECT_THAT(progress[i], HasSubstr("\"current_image\": " + std::to_string(i + 1) +
                                         ", \"total_images\": 3, \"features_per_image\": "));
    }
    EXPECT_THAT(log.Errors(),
                testing::Contains("tiny.png FAILURE: Failed to process the image."));
  }
  {
    Database database(database_path_);
    for (const auto& [name, width, height] :
         {std::tuple<std::string, float, float>{"a.png", 160, 120}, {"sub/b.png", 100, 90}}) {
      const std::optional<Image> image = database.ReadImageWithName(name);
      ASSERT_TRUE(image.has_value()) << name;
      const FeatureKeypoints keypoints =
          Database::ReadKeypointsBlob(database.ReadKeypoints(image->ImageId()));
      const FeatureDescriptors descriptors = database.ReadDescriptors(image->ImageId());
      ASSERT_FALSE(keypoints.empty()) << name;
      EXPECT_EQ(descriptors.rows(), static_cast<Eigen::Index>(keypoints.size()));
      EXPECT_EQ(descriptors.cols(), 128);
      // Keypoints are in the full-size image: the right blob of a.png sits
      // at x = 112 there, beyond the 128 x 96 copy's own scale.
      bool found = false;
      for (const FeatureKeypoint& keypoint : keypoints) {
        EXPECT_GE(keypoint.x, 0);
        EXPECT_LT(keypoint.x, width);
        EXPECT_LT(keypoint.y, height);
        // The blob is expected at (112, 48) in a.png and, with seed 3, at (70, 39) in sub/b.png.
        // Left in the pixels of the scaled copy, the one in a.png would be near (89.6, 38.4), far
        // outside the 1.5 pixel tolerance.
        found |= std::hypot(keypoint.x - width * 0.7f, keypoint.y - height * 0.4f -
                                                           (name == "a.png" ? 0 : 3)) < 1.5f;
      }
      EXPECT_TRUE(found) << name;
    }
    // The refused image left no rows behind.
    EXPECT_FALSE(database.ExistsImageWithName("tiny.png"));
    EXPECT_EQ(database.NumImages(), 2);
  }
  {
    // A second run finds the stored images and adds nothing.
    testutil::LogCapture log;
    FeatureExtractorController controller(database_path_, reader_options, SiftOptions());
    controller.Start();
    controller.Wait();
    const std::vector<std::string> progress = ProgressLines(log);
    ASSERT_EQ(progress.size(), 3u);
    // An image that is already stored still gets its progress line, with a count of 0 because
    // nothing was extracted for it.
    EXPECT_THAT(progress[0], HasSubstr("\"features_per_image\": 0}"));
    EXPECT_THAT(log.Errors(),
                testing::Contains("a.png IMAGE_EXISTS: Features for image were already extracted."));
    Database database(database_path_);
    EXPECT_EQ(database.NumImages(), 2);
  }
}

TEST_F(FeatureControllerTest, CameraMasksApplyInImagePixels) {
  // a.png uses its configuration's mask (left half), b.png the mask of
  // every other image (right half); both are 160 x 120, extracted at 128 x 96.
  WriteImage("a.png", 160, 120, 0);
  WriteImage("b.png", 160, 120, 0);
  std::vector<std::pair<int, int>> left, right;
  for (int y = 0; y < 120; ++y) {
    // The halves meet at x = 80 in the full-size image. In the 128 pixel wide copy the same border
    // would be at 64, so the masks fit only after the keypoints have been rescaled.
    for (int x = 0; x < 80; ++x) {
      left.emplace_back(x, y);
      right.emplace_back(x + 80, y);
    }
  }
  ASSERT_TRUE(GreyMask(160, 120, left).Write((dir_ / "left.png").string()));
  ASSERT_TRUE(GreyMask(160, 120, right).Write((dir_ / "right.png").string()));
  ImageReaderOptions reader_options = ReaderOptions({"a.png", "b.png"});
  // "c0" is the configuration that ReaderOptions gave to the first name, a.png. Both mask paths
  // must be set before the controller is built from these options.
  reader_options.camera_configs.at("c0").mask_path = dir_ / "left.png";
  reader_options.camera_mask_path = dir_ / "right.png";

  FeatureExtractorController controller(database_path_, reader_options, SiftOptions());
  controller.Start();
  controller.Wait();
  // The controller still exists here, so it is Wait, not its destructor, that guarantees the run
  // is over before the rows are read.
  Database database(database_path_);
  for (const bool is_left : {true, false}) {
    const std::optional<Image> image = database.ReadImageWithName(is_left ? "a.png" : "b.png");
    ASSERT_TRUE(image.has_value());
    const FeatureKeypoints keypoints =
        Database::ReadKeypointsBlob(database.ReadKeypoints(image->ImageId()));
    ASSERT_FALSE(keypoints.empty());
    for (const FeatureKeypoint& keypoint : keypoints) {
      // Compares two truth values: for a.png every x must be below 80, and for b.png none may be.
      EXPECT_EQ(keypoint.x < 80, is_left) << keypoint.x;
    }
    // Masking must remove descriptor rows along with their keypoints, so the stored counts have to
    // agree.
    EXPECT_EQ(database.NumDescriptorsForImage(image->ImageId()),
              static_cast<int64_t>(keypoints.size()));
  }
}

TEST_F(FeatureControllerTest, ARunThatRefusesEveryImageFails) {
  // Both images are too small for the GPU library: nothing is stored.
  WriteImage("tiny1.png", 20, 20, 0);
  WriteImage("tiny2.png", 20, 20, 1);
  testutil::LogCapture log;
  {
    FeatureExtractorController controller(database_path_,
                                          ReaderOptions({"tiny1.png", "tiny2.png"}), SiftOptions());
    controller.Start();
    controller.Wait();
    EXPECT_TRUE(controller.Failed());
  }
  // Refused images reach the writer too, so each one still has its progress line.
  EXPECT_EQ(ProgressLines(log).size(), 2u);
  EXPECT_THAT(log.Errors(), testing::Contains("tiny1.png FAILURE: Failed to process the image."));
  EXPECT_THAT(log.Errors(),
              testing::Contains("Feature extraction failed: none of the 2 images could be used"));
  Database database(database_path_);
  EXPECT_EQ(database.CountRows("keypoints"), 0);
}

TEST_F(FeatureControllerTest, ImagesAreStoredInReadingOrder) {
  // The first image takes its resizer far longer than the small ones take
  // theirs, so that they reach the writer first; the ids still follow the
  // reading order.
  WriteImage("a.png", 1600, 1200, 0);
  const std::vector<std::string> names = {"a.png", "b.png", "c.png", "d.png"};
  for (size_t i = 1; i < names.size(); ++i) WriteImage(names[i], 64, 64, static_cast<int>(i));
  SiftExtractionOptions options = SiftOptions();
  options.num_threads = 4;
  testutil::LogCapture log;
  {
    FeatureExtractorController controller(database_path_, ReaderOptions(names), options);
    controller.Start();
    controller.Wait();
    EXPECT_FALSE(controller.Failed());
  }
  const std::vector<std::string> progress = ProgressLines(log);
  ASSERT_EQ(progress.size(), names.size());
  EXPECT_THAT(progress.back(), HasSubstr("\"current_image\": 4, \"total_images\": 4"));
  Database database(database_path_);
  std::vector<Image> images = database.ReadAllImages();
  // Sorting by id makes the check independent of the order in which the database returns its rows.
  // Only the sequence of the ids matters, not their values.
  std::sort(images.begin(), images.end(),
            [](const Image& a, const Image& b) { return a.ImageId() < b.ImageId(); });
  std::vector<std::string> names_by_id;
  for (const Image& image : images) names_by_id.push_back(image.Name());
  EXPECT_EQ(names_by_id, names);
}

TEST_F(FeatureControllerTest, StopBeforeReadingEndsTheRunCleanly) {
  WriteImage("a.png", 64, 64, 0);
  WriteImage("b.png", 64, 64, 1);
  testutil::LogCapture log;
  {
    FeatureExtractorController controller(database_path_, ReaderOptions({"a.png", "b.png"}),
                                          SiftOptions());
    // Runs on the controller's thread before Run, once Start has returned.
    controller.AddCallback(Thread::kThreadStartedCallbackId, [&] { controller.Stop(); });
    controller.Start();
    controller.Wait();
    // A stop on request does not count as a failure, even though nothing was stored, unlike a run
    // that refuses every image.
    EXPECT_FALSE(controller.Failed());
  }
  EXPECT_TRUE(ProgressLines(log).empty());
  // The closing time line is logged for a stopped run as well.
  EXPECT_THAT(log.Messages(google::GLOG_INFO), testing::Contains(HasSubstr("Elapsed time: ")));
  Database database(database_path_);
  EXPECT_EQ(database.NumImages(), 0);
}

TEST_F(FeatureControllerTest, FailedExtractorSetUpEndsTheRunBeforeReading) {
  WriteImage("a.png", 64, 64, 0);
  SiftExtractionOptions options = SiftOptions();
  options.octave_resolution = 9;  // accepted by the option check, refused by the library
  // Makes sure the value passes the option check. Otherwise the constructor would throw and the
  // run, where the extractor is set up, would never be reached.
  ASSERT_TRUE(options.Check());
  testutil::LogCapture log;
  {
    FeatureExtractorController controller(database_path_, ReaderOptions({"a.png"}), options);
    controller.Start();
    controller.Wait();
    EXPECT_TRUE(controller.Failed());
  }
  EXPECT_THAT(log.Errors(), testing::Contains("Failed to create feature extractor."));
  EXPECT_TRUE(ProgressLines(log).empty());
  Database database(database_path_);
  EXPECT_EQ(database.NumImages(), 0);
}

TEST_F(FeatureControllerTest, ConstructionChecksOptionsAndGpus) {
  WriteImage("a.png", 64, 64, 0);
  const ImageReaderOptions reader_options = ReaderOptions({"a.png"});
  SiftExtractionOptions bad = SiftOptions();
  // Zero features fails the option check, so the constructor throws before any thread is started.
  bad.max_num_features = 0;
  EXPECT_THROW(FeatureExtractorController(database_path_, reader_options, bad),
               std::invalid_argument);

  uint32_t discrete = 0;
  ASSERT_TRUE(LoadVulkanApi());
  gpusift_getDiscreteGPUIndices(&discrete, nullptr);
  // The message can be provoked only where no discrete GPU exists. The check of the bad options
  // above has already run by then, on every machine.
  if (discrete > 0) GTEST_SKIP() << "this machine has a discrete GPU";
  // The environment belongs to the whole process, so the value is put back for the tests that
  // follow. An unset variable and an empty one both give an empty string here and are both left
  // unset afterwards.
  const std::string saved = std::getenv("CORVANE_ALLOW_CPU_GPU") ? std::getenv("CORVANE_ALLOW_CPU_GPU") : "";
  unsetenv("CORVANE_ALLOW_CPU_GPU");
  std::string message;
  // The exception is caught by hand, not with EXPECT_THROW, so that its text can be checked and
  // the variable restored first. If nothing is thrown, `message` stays empty and the final check
  // fails.
  try {
    FeatureExtractorController controller(database_path_, reader_options, SiftOptions());
  } catch (const std::invalid_argument& e) {
    message = e.what();
  }
  if (!saved.empty()) setenv("CORVANE_ALLOW_CPU_GPU", saved.c_str(), 1);
  EXPECT_THAT(message,
              HasSubstr("Feature extraction requires a discrete GPU, but none is available. "));
}

// Writes a SIFT text file of `n` features.
void WriteFeatureText(const fs::path& path, int n, int first_value = 0) {
  // Image names may contain folders, as in "sub/b.png.txt", so the parent folder is created first.
  fs::create_directories(path.parent_path());
  std::ofstream file(path);
  file << n << " 128\n";
  for (int i = 0; i < n; ++i) {
    // Feature i lies at (10 + i, 20 + i) with scale 1.5 and orientation 0.25, which lets a test
    // tell the features apart by position.
    file << 10 + i << " " << 20 + i << " 1.5 0.25";
    // Value d of feature i is first_value + i + d, wrapped at 256 so that it always fits a
    // descriptor byte.
    for (int d = 0; d < 128; ++d) file << " " << (first_value + i + d) % 256;
    file << "\n";
  }
}

TEST_F(FeatureControllerTest, ImportsTextFilesIncludingSubFolders) {
  WriteImage("a.png", 64, 64, 0);
  WriteImage("sub/b.png", 64, 64, 1);
  WriteImage("c.png", 64, 64, 2);
  WriteImage("d.png", 64, 64, 3);
  const fs::path import = dir_ / "import";
  WriteFeatureText(import / "a.png.txt", 3);
  WriteFeatureText(import / "sub" / "b.png.txt", 2, 7);
  // c.png has no file; d.png's file is short.
  fs::create_directories(import);
  std::ofstream(import / "d.png.txt") << "2 128\n1 2 3 0.5 4\n";
  const ImageReaderOptions reader_options = ReaderOptions({"a.png", "sub/b.png", "c.png", "d.png"});
  {
    testutil::LogCapture log;
    FeatureImporterController controller(database_path_, reader_options, import);
    controller.Start();
    controller.Wait();
    EXPECT_FALSE(controller.Failed());
    EXPECT_THAT(log.Messages(google::GLOG_INFO),
                testing::IsSupersetOf(std::vector<std::string>{
                    "Processing file [1/4]", "Processing file [4/4]",
                    "SKIP: No features found at \"" + (import / "c.png.txt").string() + "\""}));
    // Only the broken d.png file counts as an error; the missing file for c.png is reported as a
    // skip at info level.
    EXPECT_EQ(log.Errors().size(), 1u);
    EXPECT_THAT(log.Errors(), testing::Each(HasSubstr("d.png")));
  }
  {
    Database database(database_path_);
    const image_t a = database.ReadImageWithName("a.png")->ImageId();
    const image_t b = database.ReadImageWithName("sub/b.png")->ImageId();
    const FeatureKeypoints keypoints = Database::ReadKeypointsBlob(database.ReadKeypoints(b));
    ASSERT_EQ(keypoints.size(), 2u);
    // The second feature has i = 1, so its x is 10 + 1 = 11.
    EXPECT_FLOAT_EQ(keypoints[1].x, 11);
    EXPECT_FLOAT_EQ(keypoints[1].ComputeScale(), 1.5f);
    // Row 1, column 2 of a file written with first value 7 holds 7 + 1 + 2 = 10.
    EXPECT_EQ(database.ReadDescriptors(b)(1, 2), 10);
    EXPECT_EQ(database.NumKeypointsForImage(a), 3);
    // Neither the image without a file nor the one whose file is broken
    // leaves rows behind: image rows are written with the features only.
    EXPECT_FALSE(database.ExistsImageWithName("c.png"));
    EXPECT_FALSE(database.ExistsImageWithName("d.png"));
    EXPECT_EQ(database.NumImages(), 2);
  }
  {
    // Second run: only the stored images are reported; nothing is written.
    testutil::LogCapture log;
    FeatureImporterController controller(database_path_, ReaderOptions({"a.png", "sub/b.png"}),
                                         import);
    controller.Start();
    controller.Wait();
    // Unlike extraction, which logs an IMAGE_EXISTS error, importing an image that is already
    // complete is silent.
    EXPECT_TRUE(log.Errors().empty());
    std::vector<std::string> info;
    for (const std::string& line : log.Messages(google::GLOG_INFO)) {
      if (line.rfind("Processing file", 0) == 0 || line.rfind("SKIP", 0) == 0) info.push_back(line);
    }
    EXPECT_EQ(info, (std::vector<std::string>{"Processing file [1/2]", "Processing file [2/2]"}));
  }
}

TEST_F(FeatureControllerTest, ImportKeepsStoredKeypointsAndAddsDescriptors) {
  WriteImage("a.png", 64, 64, 0);
  const fs::path import = dir_ / "import";
  WriteFeatureText(import / "a.png.txt", 3);
  {
    // An earlier run stored the image with one keypoint and no descriptors.
    Database database(database_path_);
    ImageReader reader(ReaderOptions({"a.png"}), &database);
    ImageData data;
    ASSERT_EQ(reader.Next(&data.rig, &data.camera, &data.image, &data.pose_prior, &data.bitmap,
                          nullptr),
              Status::SUCCESS);
    // There is no explicit commit: the transaction ends with this scope. It is declared after
    // `database` and so is destroyed before it, while the database is still open.
    DatabaseTransaction transaction(&database);
    // Must come before the keypoints are written, because a new image receives its id here and the
    // next line uses that id.
    ImageReader::WriteNewImage(&database, data.rig, &data.image, &data.pose_prior);
    database.WriteKeypoints(data.image.ImageId(), {{5, 5}});
  }
  FeatureImporterController controller(database_path_, ReaderOptions({"a.png"}), import);
  controller.Start();
  controller.Wait();
  Database database(database_path_);
  const image_t a = database.ReadImageWithName("a.png")->ImageId();
  // Keypoints and descriptors are checked for separately. The single stored keypoint is kept
  // although the file lists 3, while the missing descriptors are taken from the file, so the two
  // counts differ.
  EXPECT_EQ(database.NumKeypointsForImage(a), 1);
  EXPECT_EQ(database.NumDescriptorsForImage(a), 3);
  EXPECT_EQ(database.NumImages(), 1);
}

TEST_F(FeatureControllerTest, ImportSetUpProblems) {
  WriteImage("a.png", 64, 64, 0);
  {
    // A missing import folder: one error, the database is never opened.
    testutil::LogCapture log;
    FeatureImporterController controller(database_path_, ReaderOptions({"a.png"}),
                                         dir_ / "missing");
    controller.Start();
    controller.Wait();
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(log.Errors(), (std::vector<std::string>{"Import directory does not exist."}));
    // Holds only because neither the fixture nor the controller's constructor creates the database
    // file.
    EXPECT_FALSE(fs::exists(database_path_));
  }
  {
    // No camera configuration: the reader cannot be built; the thread ends
    // with a logged error instead of taking the process down.
    testutil::LogCapture log;
    ImageReaderOptions no_configs;
    no_configs.image_path = images_;
    // The scratch folder itself serves as the import folder. It exists, so the run gets past the
    // folder check and fails at building the reader.
    FeatureImporterController controller(database_path_, no_configs, dir_);
    controller.Start();
    controller.Wait();
    EXPECT_TRUE(controller.Failed());
    EXPECT_THAT(log.Errors(), testing::Contains(HasSubstr("Feature import failed: ")));
  }
}

}  // namespace
}  // namespace sfmkit
