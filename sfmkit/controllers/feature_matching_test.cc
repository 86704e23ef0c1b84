/*
 * Runs the matching threads and the match importer on small scratch databases and checks what ends
 * up stored and logged. One test renders a synthetic scene and goes through real feature
 * extraction and matching; most others write projected points as keypoints and install a matcher
 * that merely records the pairs it is given. The matcher creator is a global hook, so it must be
 * set before a thread starts and is cleared in TearDown. Threads are run to their end before
 * results are read, and databases are opened in short scopes around them.
 */
#include "sfmkit/controllers/feature_matching.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/controllers/feature_matching_utils.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/feature/sift_extractor.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;

// Keeps the order of the log. rfind with position 0 can match only at the start of the line, which
// makes it a prefix test that does not search the rest.
std::vector<std::string> LinesStartingWith(testutil::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Messages(google::GLOG_INFO)) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Records the pairs it is asked to match and matches rows index to index.
class RecordingMatcher : public FeatureMatcher {
 public:
  // Both pointers are borrowed from the fixture, which must outlive the matcher. Several matchers
  // can share one list, as the mutex is shared as well.
  RecordingMatcher(std::mutex* mutex, std::vector<std::pair<image_t, image_t>>* pairs)
      : mutex_(mutex), pairs_(pairs) {}
  // The lock is held for the whole call because matchers may be called from different threads.
  // Reports min(rows1, rows2) matches (0, 0), (1, 1) and so on, which are correct for images from
  // WriteProjectedImages, where row i shows the same point everywhere.
  bool Match(const Image& image1, const Image& image2, FeatureMatches* matches) override {
    std::lock_guard<std::mutex> lock(*mutex_);
    pairs_->emplace_back(image1.image_id, image2.image_id);
    matches->clear();
    const auto n = std::min(image1.descriptors->rows(), image2.descriptors->rows());
    for (point2D_t i = 0; i < n; ++i) matches->emplace_back(i, i);
    return true;
  }
  // Reports failure and leaves the geometry alone; only plain matching is recorded.
  bool MatchGuided(double, const Image&, const Image&, TwoViewGeometry*) override { return false; }

 private:
  std::mutex* mutex_;
  std::vector<std::pair<image_t, image_t>>* pairs_;
};

// Smooth value noise: random grey values on a lattice of `density` nodes per
// unit, bilinearly interpolated.
double ValueNoise(double u, double v, double density, uint32_t seed) {
  // Hashes the node's indices and the seed to a grey value from 0 to 255. The same node gives the
  // same value in every view, which is what makes features match between renderings. Negative
  // indices are fine, as the cast to unsigned wraps.
  const auto node = [seed](int64_t i, int64_t j) {
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull ^
                 static_cast<uint64_t>(j) * 0xC2B2AE3D27D4EB4Full ^ seed;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<double>(h % 256);
  };
  const double x = u * density, y = v * density;
  // floor rather than a plain cast, because truncation goes towards zero: x = -0.3 must lie in
  // cell -1 with fx = 0.7, not in cell 0 with a negative weight.
  const int64_t i = static_cast<int64_t>(std::floor(x)), j = static_cast<int64_t>(std::floor(y));
  const double fx = x - static_cast<double>(i), fy = y - static_cast<double>(j);
  // The four weights add up to 1, so the result stays between 0 and 255.
  return (1 - fy) * ((1 - fx) * node(i, j) + fx * node(i + 1, j)) +
         fy * ((1 - fx) * node(i, j + 1) + fx * node(i + 1, j + 1));
}

// A grey image of a textured ground (z = 0), wall (y = 3) and box seen by a
// pinhole camera at `center` looking at `target`, z up.
Bitmap RenderGroundAndWall(const Eigen::Vector3d& center, const Eigen::Vector3d& target,
                           int width, int height, double focal) {
  const Eigen::Vector3d forward = (target - center).normalized();
  // Looking along +y, forward x up gives right = +x, and forward x right gives down = -z, in line
  // with image rows growing downwards. The view must not be vertical, or the first cross product
  // vanishes.
  const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d down = forward.cross(right);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      double sum = 0;
      // Averages four samples per pixel, at offsets 0.25 and 0.75 in each direction, to soften
      // aliasing of the texture. For s = 0..3, s % 2 picks the column offset and s / 2 the row
      // offset.
      for (int s = 0; s < 4; ++s) {
        const double u = c + 0.25 + 0.5 * (s % 2) - width / 2.0;
        const double v = r + 0.25 + 0.5 * (s / 2) - height / 2.0;
        // The ray is left unnormalised. All surfaces are tested with the same d, so their t values
        // compare directly and the smallest one is the nearest hit.
        const Eigen::Vector3d d = forward + (u / focal) * right + (v / focal) * down;
        // A ray that hits nothing keeps the value 0 and comes out black.
        double best = 1e9, value = 0;
        // The sign tests on d avoid a division by zero and drop rays that lead away from the
        // plane. They make t positive only for a camera above the ground and box top (z > 1.5) and
        // in front of the box (y < 0), so callers must place it there.
        if (d.z() < 0) {
          const double t = -center.z() / d.z();
          const Eigen::Vector3d p = center + t * d;
          if (std::abs(p.x()) < 4 && std::abs(p.y()) < 4 && t < best) {
            best = t;
            value = ValueNoise(p.x(), p.y(), 10, 1);
          }
        }
        // The wall has its own seed, as has each other surface, so that no two of them show the
        // same texture.
        if (d.y() > 0) {
          const double t = (3 - center.y()) / d.y();
          const Eigen::Vector3d p = center + t * d;
          if (std::abs(p.x()) < 4 && p.z() > 0 && p.z() < 3 && t < best) {
            best = t;
            value = ValueNoise(p.x(), p.z(), 10, 2);
          }
        }
        // Front and top of a box standing in the middle.
        if (d.y() > 0) {
          const double t = (0 - center.y()) / d.y();
          const Eigen::Vector3d p = center + t * d;
          if (std::abs(p.x()) < 1 && p.z() > 0 && p.z() < 1.5 && t < best) {
            best = t;
            value = ValueNoise(p.x(), p.z(), 14, 3);
          }
        }
        if (d.z() < 0) {
          const double t = (1.5 - center.z()) / d.z();
          const Eigen::Vector3d p = center + t * d;
          if (std::abs(p.x()) < 1 && p.y() > 0 && p.y() < 1.5 && t < best) {
            best = t;
            value = ValueNoise(p.x(), p.y(), 14, 4);
          }
        }
        sum += value;
      }
      // The sum of four values of at most 255 divided by 4 still fits a byte.
      pixels[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>(sum / 4);
    }
  }
  Bitmap bitmap(width, height, false);
  bitmap.RowMajorData() = std::move(pixels);
  return bitmap;
}

// Shared set-up of all tests here: a fresh database path per test, image writers and the recording
// matcher.
class FeatureMatchingTest : public testutil::ScratchDirTest {
 protected:
  // Also the number of descriptor rows and keypoints of each projected image, so 119 is the last
  // valid match index and 120 the first invalid one.
  static constexpr int kNumPoints = 120;

  // The base class has to run first, since dir_ comes from it.
  void SetUp() override {
    ScratchDirTest::SetUp();
    database_path_ = (dir_ / "database.db").string();
  }
  // The installed creator captures this fixture or locals of a test, so it must not stay behind
  // for the next test.
  void TearDown() override {
    internal::SetFeatureMatcherCreatorForTest(nullptr);
    ScratchDirTest::TearDown();
  }

  // Replaces the GPU matcher by one that records its pairs (or, with
  // `fail`, by none at all).
  void UseRecordingMatcher(bool fail = false) {
    internal::SetFeatureMatcherCreatorForTest(
        [this, fail](const SiftMatchingOptions&) -> std::unique_ptr<FeatureMatcher> {
          // Null stands for a matcher that could not be created, and the pipeline's setup then
          // fails.
          if (fail) return nullptr;
          return std::make_unique<RecordingMatcher>(&mutex_, &matched_pairs_);
        });
  }

  // Images "image0".. of PINHOLE cameras moved sideways, all seeing the same
  // random points: keypoint i of every image shows point i, so the matches
  // (i, i) are exact. `prior_focal` tells per image whether its camera has a
  // prior focal length.
  std::vector<image_t> WriteProjectedImages(const std::vector<bool>& prior_focal) {
    // Closed on return, so the thread under test opens the database afterwards with all images
    // written.
    Database database(database_path_);
    // The fixed seed gives the same points on every call, which keeps the tests repeatable.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < kNumPoints; ++i) {
      // Depths run from 3 to 9, so the projection never divides by zero or sees a point behind the
      // camera.
      points.emplace_back(3 * uniform(rng), 2 * uniform(rng), 6 + 3 * uniform(rng));
    }
    std::vector<image_t> ids;
    for (size_t k = 0; k < prior_focal.size(); ++k) {
      Camera camera = Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kPinhole, 500,
                                                640, 480);
      camera.has_prior_focal_length = prior_focal[k];
      Image image;
      image.SetName("image" + std::to_string(k));
      // Each image gets a camera of its own, so the prior flag can differ between images.
      image.SetCameraId(database.WriteCamera(camera));
      const image_t id = database.WriteImage(image);
      FeatureKeypoints keypoints;
      for (const Eigen::Vector3d& point : points) {
        // Camera k stands at x = 0.5 k, looking along z. For the point (0, 0, 5) and k = 1, p.x is
        // -0.5 and the keypoint's x is 320 + 500 * -0.5 / 5 = 270. Keypoints outside the 640x480
        // image are kept, so that index i still means point i.
        const Eigen::Vector3d p = point - Eigen::Vector3d(0.5 * static_cast<double>(k), 0, 0);
        keypoints.emplace_back(static_cast<float>(320 + 500 * p.x() / p.z()),
                               static_cast<float>(240 + 500 * p.y() / p.z()));
      }
      database.WriteKeypoints(id, keypoints);
      // The values do not matter to the recording matcher; it uses only the number of rows.
      database.WriteDescriptors(id, FeatureDescriptors::Constant(kNumPoints, 128, 1));
      ids.push_back(id);
    }
    return ids;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Binary mode writes "\n" and "\r\n" unchanged on every platform. The temporary stream is
    // closed at the end of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // "i i" lines for the first n keypoints.
  static std::string IdentityMatches(int n) {
    // For n = 2 this is "0 0\n1 1\n", without the empty line that ends a block.
    std::string text;
    for (int i = 0; i < n; ++i) text += std::to_string(i) + " " + std::to_string(i) + "\n";
    return text;
  }

  // After Wait() returns, Failed(), the recorded pairs and the database can be read without racing
  // the worker.
  static void RunToEnd(FeatureMatchingThread* thread) {
    thread->Start();
    thread->Wait();
  }

  std::string database_path_;
  std::mutex mutex_;
  // Filled under mutex_ by the recording matchers; the tests read or clear it while no thread is
  // running.
  std::vector<std::pair<image_t, image_t>> matched_pairs_;
};

////////////////////////////////////////////////////////////////////////////////
// Matcher threads
////////////////////////////////////////////////////////////////////////////////

// Four views of a textured synthetic scene, features extracted on the GPU.
TEST_F(FeatureMatchingTest, ExhaustiveMatchingStoresEveryOverlappingPairOnce) {
  {
    // This test needs a working Vulkan device; it fails here without one.
    ASSERT_TRUE(LoadVulkanApi());
    SiftExtractionOptions sift_options;
    sift_options.max_image_size = 200;
    sift_options.max_num_features = 1500;
    auto extractor = GpuSiftFeatureExtractor::Create(sift_options);
    ASSERT_NE(extractor, nullptr);
    Database database(database_path_);
    for (int k = 0; k < 4; ++k) {
      // The camera's focal length and size must equal the values passed to the renderer below, or
      // the estimated geometry would not fit the images.
      Camera camera = Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kPinhole, 160,
                                                200, 150);
      camera.has_prior_focal_length = true;
      Image image;
      image.SetName("view" + std::to_string(k) + ".png");
      image.SetCameraId(database.WriteCamera(camera));
      const image_t id = database.WriteImage(image);
      FeatureKeypoints keypoints;
      FeatureDescriptors descriptors;
      // Views on an arc south of the scene, 8 degrees apart.
      const double angle = (-12.0 + 8.0 * k) * M_PI / 180.0;
      // The angles are -12, -4, 4 and 12 degrees. For k = 0 the centre is about (-1.04, -4.89, 2),
      // which is above the box and in front of it, as the renderer requires.
      const Eigen::Vector3d center(5 * std::sin(angle), -5 * std::cos(angle), 2);
      ASSERT_TRUE(extractor->Extract(
          RenderGroundAndWall(center, Eigen::Vector3d(0, 1, 0.5), 200, 150, 160), &keypoints,
          &descriptors));
      ASSERT_GT(keypoints.size(), 100u);
      database.WriteKeypoints(id, keypoints);
      database.WriteDescriptors(id, descriptors);
    }
  }

  ExhaustiveMatchingOptions options;
  // Four images in blocks of two make 2 x 2 = 4 block combinations, hence the four progress lines
  // and four "in " timings expected below, while the six pairs are spread over them.
  options.block_size = 2;
  {
    testutil::LogCapture log;
    auto matcher = CreateExhaustiveFeatureMatcher(options, {}, {}, database_path_);
    RunToEnd(matcher.get());
    EXPECT_FALSE(matcher->Failed());
    // Destroying the thread releases its database before the test opens its own.
    matcher.reset();
    std::vector<std::string> expected;
    for (int i = 1; i <= 4; ++i) {
      expected.push_back(
          "QUENDAR: {\"matching_type\": \"exhaustive\", \"stage\": \"match\", \"stage_idx\": 1, "
          "\"num_stages\": 1, \"current\": " +
          std::to_string(i) + ", \"total\": 4}");
    }
    EXPECT_EQ(LinesStartingWith(log, "QUENDAR: "), expected);
    EXPECT_EQ(LinesStartingWith(log, "in ").size(), 4u);
    EXPECT_EQ(LinesStartingWith(log, "Elapsed time: ").size(), 1u);
  }
  {
    Database database(database_path_);
    // Six is the number of unordered pairs of four images, 4 * 3 / 2; a pair stored twice or
    // missed would change it.
    EXPECT_EQ(database.CountRows("matches"), 6);
    EXPECT_EQ(database.CountRows("two_view_geometries"), 6);
    for (image_t i = 1; i <= 4; ++i) {
      for (image_t j = i + 1; j <= 4; ++j) {
        SCOPED_TRACE(testing::Message() << i << "-" << j);
        const TwoViewGeometry geometry = database.ReadTwoViewGeometry(i, j);
        // Calibrated cameras: an essential matrix, or a homography that
        // explains nearly as much at this small image size.
        EXPECT_THAT(geometry.config, testing::AnyOf(TwoViewGeometry::CALIBRATED,
                                                    TwoViewGeometry::PLANAR_OR_PANORAMIC));
        EXPECT_GE(geometry.inlier_matches.size(), 15u);
        // Inliers are picked from the raw matches, so there cannot be more of them.
        EXPECT_GE(Database::BlobToMatches(database.ReadMatches(i, j)).size(),
                  geometry.inlier_matches.size());
      }
    }
  }

  // A second run finds every pair done and matches nothing.
  UseRecordingMatcher();
  // The recording matcher stands in from here on, so any pair that is not skipped would show up in
  // matched_pairs_.
  auto again = CreateExhaustiveFeatureMatcher(options, {}, {}, database_path_);
  RunToEnd(again.get());
  EXPECT_FALSE(again->Failed());
  EXPECT_THAT(matched_pairs_, IsEmpty());
}

TEST_F(FeatureMatchingTest, EmptyDatabaseFinishesAtOnce) {
  // Opening and closing creates the database without any images.
  Database(database_path_).Close();
  testutil::LogCapture log;
  auto matcher = CreateExhaustiveFeatureMatcher({}, {}, {}, database_path_);
  RunToEnd(matcher.get());
  EXPECT_FALSE(matcher->Failed());
  matcher.reset();
  // With no images there is no block and so no progress line, but the run still reaches its end
  // and prints the elapsed time.
  EXPECT_THAT(LinesStartingWith(log, "QUENDAR: "), IsEmpty());
  EXPECT_EQ(LinesStartingWith(log, "Elapsed time: ").size(), 1u);
}

// The creator returns null, so the run ends in setup. The missing elapsed time line proves that it
// left before the matching loop and the normal ending.
TEST_F(FeatureMatchingTest, FailedMatcherSetUpEndsTheRunWithoutMatching) {
  WriteProjectedImages({true, true});
  UseRecordingMatcher(/*fail=*/true);
  testutil::LogCapture log;
  auto matcher = CreateExhaustiveFeatureMatcher({}, {}, {}, database_path_);
  RunToEnd(matcher.get());
  EXPECT_TRUE(matcher->Failed());
  matcher.reset();
  EXPECT_THAT(log.Errors(), Contains("Failed to create feature matcher."));
  EXPECT_THAT(LinesStartingWith(log, "QUENDAR: "), IsEmpty());
  EXPECT_THAT(LinesStartingWith(log, "Elapsed time: "), IsEmpty());
  EXPECT_EQ(Database(database_path_).CountRows("matches"), 0);
}

TEST_F(FeatureMatchingTest, StopBetweenBlocksFinishesTheCurrentBlockOnly) {
  WriteProjectedImages({true, true, true, true});
  // Captured by reference and filled in further down, before the thread starts. This works because
  // the creator is called during the run; called while the thread is being built, it would still
  // see null.
  FeatureMatchingThread* running = nullptr;
  internal::SetFeatureMatcherCreatorForTest(
      [this, &running](const SiftMatchingOptions&) -> std::unique_ptr<FeatureMatcher> {
        class StoppingMatcher : public RecordingMatcher {
         public:
          StoppingMatcher(std::mutex* mutex, std::vector<std::pair<image_t, image_t>>* pairs,
                          FeatureMatchingThread* thread)
              : RecordingMatcher(mutex, pairs), thread_(thread) {}
          bool Match(const Image& image1, const Image& image2, FeatureMatches* matches) override {
            // Requests the stop in the middle of a block and then matches as usual, so the current
            // block has to be completed and stored.
            thread_->Stop();
            return RecordingMatcher::Match(image1, image2, matches);
          }

         private:
          FeatureMatchingThread* thread_;
        };
        return std::make_unique<StoppingMatcher>(&mutex_, &matched_pairs_, running);
      });
  ExhaustiveMatchingOptions options;
  options.block_size = 2;
  testutil::LogCapture log;
  auto matcher = CreateExhaustiveFeatureMatcher(options, {}, {}, database_path_);
  running = matcher.get();
  RunToEnd(matcher.get());
  // A requested stop is not a failure.
  EXPECT_FALSE(matcher->Failed());
  matcher.reset();
  // The first block (images 1 and 2 against themselves) holds one pair.
  EXPECT_EQ(matched_pairs_.size(), 1u);
  // One progress line shows that the second of the four blocks was never begun.
  EXPECT_EQ(LinesStartingWith(log, "QUENDAR: ").size(), 1u);
  EXPECT_EQ(LinesStartingWith(log, "Elapsed time: ").size(), 1u);
  EXPECT_EQ(Database(database_path_).CountRows("two_view_geometries"), 1);
}

TEST_F(FeatureMatchingTest, FactoriesMatchTheirGeneratorsPairs) {
  const std::vector<image_t> ids = WriteProjectedImages({true, true, true, true});
  UseRecordingMatcher();
  // The comment line must be skipped, and "image3 image1" has to reach the matcher in the order it
  // was written.
  const std::string pairs = WriteFile("pairs.txt", "image0 image2\n# note\nimage3 image1\n");
  ImagePairsMatchingOptions pair_options;
  pair_options.match_list_path = pairs;
  SequentialMatchingOptions sequential_options;
  // With an overlap of 1 and no quadratic steps each image is paired only with its successor,
  // giving three pairs for four images.
  sequential_options.overlap = 1;
  sequential_options.quadratic_overlap = false;
  using Pairs = std::vector<std::pair<image_t, image_t>>;
  const std::vector<std::tuple<std::string, std::function<std::unique_ptr<FeatureMatchingThread>()>,
                               Pairs>>
      cases = {
          {"pairs",
           [&] { return CreateImagePairsFeatureMatcher(pair_options, {}, {}, database_path_); },
           {{ids[0], ids[2]}, {ids[3], ids[1]}}},
          {"sequential",
           [&] {
             return CreateSequentialFeatureMatcher(sequential_options, {}, {}, database_path_);
           },
           {{ids[0], ids[1]}, {ids[1], ids[2]}, {ids[2], ids[3]}}},
      };
  // Both cases run on the same images, so everything the first one stored is cleared; otherwise
  // pairs already done would be skipped and not recorded.
  for (const auto& [name, create, expected] : cases) {
    SCOPED_TRACE(name);
    {
      Database database(database_path_);
      database.ClearMatches();
      database.ClearTwoViewGeometries();
    }
    matched_pairs_.clear();
    auto matcher = create();
    RunToEnd(matcher.get());
    EXPECT_FALSE(matcher->Failed());
    matcher.reset();
    // Compared without regard to order, since pairs of one block need not be matched in sequence.
    EXPECT_THAT(matched_pairs_, testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(Database(database_path_).CountRows("two_view_geometries"),
              static_cast<int64_t>(expected.size()));
  }
}

// With a-b and b-c already stored, one iteration must propose a-c and leave the finished pairs
// alone.
TEST_F(FeatureMatchingTest, TransitiveMatchingClosesAChain) {
  const std::vector<image_t> ids = WriteProjectedImages({true, true, true});
  {
    // a-b and b-c verified: a-c is the only missing pair.
    Database database(database_path_);
    TwoViewGeometry geometry;
    geometry.config = TwoViewGeometry::CALIBRATED;
    // Twenty inliers give each stored pair a non-empty geometry to build on.
    for (point2D_t i = 0; i < 20; ++i) geometry.inlier_matches.emplace_back(i, i);
    for (const auto& [i, j] : {std::pair{ids[0], ids[1]}, {ids[1], ids[2]}}) {
      database.WriteMatches(i, j, geometry.inlier_matches);
      database.WriteTwoViewGeometry(i, j, geometry);
    }
  }
  UseRecordingMatcher();
  TransitiveMatchingOptions options;
  options.num_iterations = 1;
  auto matcher = CreateTransitiveFeatureMatcher(options, {}, {}, database_path_);
  RunToEnd(matcher.get());
  matcher.reset();
  ASSERT_EQ(matched_pairs_.size(), 1u);
  // Pair ids are compared because the matcher may get the two images in either order.
  EXPECT_EQ(ImagePairToPairId(matched_pairs_[0].first, matched_pairs_[0].second),
            ImagePairToPairId(ids[0], ids[2]));
}

////////////////////////////////////////////////////////////////////////////////
// Match-list import
////////////////////////////////////////////////////////////////////////////////

class MatchImportTest : public FeatureMatchingTest {
 protected:
  // Runs the importer on `text`; returns whether it reported a failure.
  bool Import(const std::string& text, bool verify) {
    // Writes matches.txt anew each time, so one test can import several texts in turn against the
    // same database.
    FeaturePairsMatchingOptions options;
    options.verify_matches = verify;
    options.match_list_path = WriteFile("matches.txt", text);
    auto importer = CreateFeaturePairsFeatureMatcher(options, {}, {}, database_path_);
    RunToEnd(importer.get());
    // Read after RunToEnd, when the worker has finished.
    return importer->Failed();
  }
};

TEST_F(MatchImportTest, InliersAreStoredAsVerifiedGeometry) {
  // image2's camera has no prior focal length.
  const std::vector<image_t> ids = WriteProjectedImages({true, true, false});
  // One text covers the tolerated forms: a leading blank, a tab between names, extra words after
  // them, "\r\n" line ends and a last line without a newline.
  EXPECT_FALSE(Import(" image0\timage1 trailing words\r\n0 0\r\n5 7\n\nimage2 image0\n3 4", false));
  Database database(database_path_);
  // Unverified imports write only the geometry, so the table of raw matches stays empty.
  EXPECT_EQ(database.CountRows("matches"), 0);
  const TwoViewGeometry first = database.ReadTwoViewGeometry(ids[0], ids[1]);
  EXPECT_EQ(first.config, TwoViewGeometry::CALIBRATED);
  EXPECT_EQ(first.inlier_matches, (FeatureMatches{{0, 0}, {5, 7}}));
  // Stored under the same pair with the columns swapped; the last block ends
  // at the end of the file.
  const TwoViewGeometry second = database.ReadTwoViewGeometry(ids[2], ids[0]);
  // Only image2 lacks the prior focal length, and that alone makes the pair uncalibrated, while
  // the first pair has it on both sides.
  EXPECT_EQ(second.config, TwoViewGeometry::UNCALIBRATED);
  EXPECT_EQ(second.inlier_matches, (FeatureMatches{{3, 4}}));
}

TEST_F(MatchImportTest, RawMatchesAreStoredAndVerified) {
  const std::vector<image_t> ids = WriteProjectedImages({true, true});
  // The keypoints are exact projections, so all 120 identity matches fit one geometry.
  EXPECT_FALSE(Import("image0 image1\n" + IdentityMatches(kNumPoints) + "\n", true));
  Database database(database_path_);
  EXPECT_EQ(Database::BlobToMatches(database.ReadMatches(ids[0], ids[1])).size(),
            static_cast<size_t>(kNumPoints));
  const TwoViewGeometry geometry = database.ReadTwoViewGeometry(ids[0], ids[1]);
  EXPECT_EQ(geometry.config, TwoViewGeometry::CALIBRATED);
  // 120 * 9 / 10 is 108, so at least 109 matches must survive as inliers.
  EXPECT_GT(geometry.inlier_matches.size(), static_cast<size_t>(kNumPoints) * 9 / 10);
}

TEST_F(MatchImportTest, SkipsUnknownNamesAndImportedPairs) {
  const std::vector<image_t> ids = WriteProjectedImages({true, true, true});
  testutil::LogCapture log;
  // The third block names the second block's pair in reverse order and has to be skipped as
  // already stored. The last one checks that reading is still in step after two skipped blocks.
  EXPECT_FALSE(Import("image0 missing\n1 1\n\n"
                      "image0 image1\n2 2\n\n"
                      "image1 image0\n3 3\n\n"
                      "image1 image2\n4 4\n",
                      false));
  EXPECT_THAT(log.Messages(google::GLOG_INFO), Contains("SKIP: Image missing not found in database."));
  EXPECT_THAT(log.Messages(google::GLOG_INFO),
              Contains("SKIP: Matches for image pair already exist in database."));
  EXPECT_THAT(LinesStartingWith(log, "Elapsed time: "), testing::SizeIs(1));
  Database database(database_path_);
  // Holds the match of the first block for this pair, not the (3, 3) of the later one.
  EXPECT_EQ(database.ReadTwoViewGeometry(ids[0], ids[1]).inlier_matches,
            (FeatureMatches{{2, 2}}));
  EXPECT_EQ(database.ReadTwoViewGeometry(ids[1], ids[2]).inlier_matches,
            (FeatureMatches{{4, 4}}));
}

TEST_F(MatchImportTest, BadMatchLinesDropTheirBlockAndAreReportedByLine) {
  const std::vector<image_t> ids = WriteProjectedImages({true, true, true});
  struct Case {
    std::string line;
    std::string error;
  };
  const std::string out_of_range = std::to_string(kNumPoints);
  // Each bad line is the third of the file, after the header and the valid "1 1". 4294967296 is
  // 2^32, one more than 32 bits can hold, and 120 is the first index beyond the keypoints; the two
  // range cases test one column each.
  for (const Case& c : {Case{"3 x", "Cannot read feature matches. (line 3"},
                        Case{"3", "Cannot read feature matches. (line 3"},
                        Case{"-1 2", "Cannot read feature matches. (line 3"},
                        Case{"4294967296 1", "Cannot read feature matches. (line 3"},
                        Case{"0 " + out_of_range, "Feature match out of range (line 3"},
                        Case{out_of_range + " 0", "Feature match out of range (line 3"}}) {
    SCOPED_TRACE(c.line);
    // Removes the geometry of image1 and image2 left by the previous case, so that it has to be
    // imported again.
    Database(database_path_).ClearTwoViewGeometries();
    testutil::LogCapture log;
    // The first pair stores nothing, so the verifying pass reads its block again and fails again.
    // The second pair is stored in the first pass and skipped in the next.
    for (const bool verify : {false, true}) {
      EXPECT_TRUE(Import("image0 image1\n1 1\n" + c.line + "\n2 2\n\nimage1 image2\n4 4\n", verify));
    }
    EXPECT_THAT(log.Errors(), Contains(HasSubstr(c.error)));
    Database database(database_path_);
    // Neither the valid line before the bad one nor the one after it may be stored.
    EXPECT_FALSE(database.ExistsTwoViewGeometry(ids[0], ids[1]));
    EXPECT_FALSE(database.ExistsMatches(ids[0], ids[1]));
    // The block after the bad one is still imported.
    EXPECT_TRUE(database.ExistsTwoViewGeometry(ids[1], ids[2]));
  }
}

// Sets an unreadable list against an empty one: a missing file is a failure, whereas a file of
// blank lines is a valid list without pairs.
TEST_F(MatchImportTest, UnreadableListImportsNothing) {
  WriteProjectedImages({true, true});
  FeaturePairsMatchingOptions options;
  options.match_list_path = (dir_ / "missing.txt").string();
  testutil::LogCapture log;
  auto importer = CreateFeaturePairsFeatureMatcher(options, {}, {}, database_path_);
  RunToEnd(importer.get());
  EXPECT_TRUE(importer->Failed());
  EXPECT_THAT(log.Errors(), Contains(HasSubstr("Could not open ")));
  // Trimming turns the line of spaces and the lone "\r" into empty lines, which are skipped
  // between blocks.
  EXPECT_FALSE(Import("\n  \n\r\n", false));
  EXPECT_EQ(Database(database_path_).CountRows("two_view_geometries"), 0);
}

}  // namespace
}  // namespace sfmkit
