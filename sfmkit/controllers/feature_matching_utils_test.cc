/*
 * Runs the matching pipeline against a scratch database, with the GPU matcher replaced by a
 * scripted fake, so that a test decides how many matches a pair gets, whether it is refused and
 * whether the matcher can be built at all. Verification is not faked: it estimates real geometries
 * from projections of one synthetic point cloud. A test writes images, sets the script, then calls
 * Setup and Match on a pipeline and reads the outcome from the rows, the script's records or the
 * captured log. The script is shared with the worker threads, so it must be filled in before they
 * start.
 */
#include "sfmkit/controllers/feature_matching_utils.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

using testing::Contains;

// Answers every pair with the first `num_matches` rows of both images
// matched index to index (or refuses the pair), recording what it was asked.
struct FakeMatcherScript {
  // Held by the fake for the whole of each call. The test bodies read the records without it,
  // which is sound only because they do so after Match has returned.
  std::mutex mutex;
  std::vector<std::pair<image_t, image_t>> matched_pairs;
  std::vector<std::pair<image_t, image_t>> guided_pairs;
  // An upper limit: the fake also stops at the shorter descriptor table, so the default of 1000
  // yields 200 matches for images with 200 rows.
  size_t num_matches = 1000;
  // Not capped by the number of rows, unlike num_matches. A test that reaches the guided pass has
  // to set it to at most the keypoint count, or the fake hands out indices of keypoints that do
  // not exist.
  size_t num_guided = 1000;
  bool refuse = false;
  // Read by the creator installed in SetUp each time a matcher is built, so set it before the
  // pipeline's Setup.
  bool fail_creation = false;
};

class FakeMatcher : public FeatureMatcher {
 public:
  explicit FakeMatcher(FakeMatcherScript* script) : script_(script) {}

  // The pair is recorded before the refusal is decided, so matched_pairs lists what was asked for,
  // not what succeeded. Both images must have descriptors, since their row counts are read.
  bool Match(const Image& image1, const Image& image2, FeatureMatches* matches) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->matched_pairs.emplace_back(image1.image_id, image2.image_id);
    matches->clear();
    if (script_->refuse) return false;
    const size_t n = std::min<size_t>({static_cast<size_t>(image1.descriptors->rows()),
                                       static_cast<size_t>(image2.descriptors->rows()),
                                       script_->num_matches});
    for (size_t i = 0; i < n; ++i) {
      matches->emplace_back(static_cast<point2D_t>(i), static_cast<point2D_t>(i));
    }
    return true;
  }

  // Keeps the first `num_guided` rows as inliers of a verified geometry.
  bool MatchGuided(double, const Image& image1, const Image& image2,
                   TwoViewGeometry* geometry) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->guided_pairs.emplace_back(image1.image_id, image2.image_id);
    geometry->inlier_matches.clear();
    // A geometry outside this range of configurations gives guided matching nothing to work with.
    // The pair then ends with no inliers but still returns true, because false would mean a failed
    // pair that is not stored.
    if (geometry->config < TwoViewGeometry::CALIBRATED ||
        geometry->config > TwoViewGeometry::PLANAR_OR_PANORAMIC) {
      return true;
    }
    for (size_t i = 0; i < script_->num_guided; ++i) {
      geometry->inlier_matches.emplace_back(static_cast<point2D_t>(i),
                                            static_cast<point2D_t>(i));
    }
    return true;
  }

 private:
  FakeMatcherScript* script_;
};

// A database of `num_images` PINHOLE images (prior focal length) seeing the
// same 200 random points from cameras moved sideways; keypoint i of every
// image is the projection of point i. Images listed in `without_descriptors`
// get keypoints only.
class PipelineTest : public testutil::ScratchDirTest {
 protected:
  // Also the keypoint and descriptor count of each image, and so the largest number of matches the
  // fake can report in the first pass.
  static constexpr int kNumPoints = 200;

  void SetUp() override {
    ScratchDirTest::SetUp();
    // The lambda captures the fixture and is called when workers are set up, so it reads script_
    // as it stands then. A null matcher is how it reports a failed creation.
    internal::SetFeatureMatcherCreatorForTest([this](const SiftMatchingOptions&) {
      std::unique_ptr<FeatureMatcher> matcher;
      if (!script_.fail_creation) matcher = std::make_unique<FakeMatcher>(&script_);
      return matcher;
    });
    database_ = std::make_shared<Database>(dir_ / "database.db");
  }

  void TearDown() override {
    // The installed creator points into this fixture and must not outlive it.
    internal::SetFeatureMatcherCreatorForTest(nullptr);
    database_.reset();
    ScratchDirTest::TearDown();
  }

  std::vector<image_t> AddImages(int num_images, const std::set<int>& without_descriptors = {}) {
    // The fixed seed gives each call the same points, so results do not vary between runs.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < kNumPoints; ++i) {
      // Depths span 3 to 9, so every point lies in front of every camera, and the varied depth
      // gives parallax that a single plane could not explain.
      points.emplace_back(3 * uniform(rng), 2 * uniform(rng), 6 + 3 * uniform(rng));
    }
    std::vector<image_t> image_ids;
    for (int k = 0; k < num_images; ++k) {
      Camera camera = Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kPinhole, 500,
                                                640, 480);
      // Each image gets its own camera, with the focal length of 500 marked as known. The tests
      // that expect CALIBRATED geometries use these cameras.
      camera.has_prior_focal_length = true;
      const camera_t camera_id = database_->WriteCamera(camera);
      Image image;
      image.SetName("image" + std::to_string(k));
      image.SetCameraId(camera_id);
      const image_t image_id = database_->WriteImage(image);
      FeatureKeypoints keypoints;
      for (const Eigen::Vector3d& point : points) {
        // Camera k sits at x = 0.5 k looking along +z.
        const Eigen::Vector3d p = point - Eigen::Vector3d(0.5 * k, 0, 0);
        // Projections are not clipped to the 640 x 480 image: the point (3, 0, 3) lands at x = 820
        // in camera 0. Dropping such points would shift the later indices and break the
        // index-to-index matches of the fake.
        keypoints.emplace_back(static_cast<float>(320 + 500 * p.x() / p.z()),
                               static_cast<float>(240 + 500 * p.y() / p.z()));
      }
      database_->WriteKeypoints(image_id, keypoints);
      if (without_descriptors.count(k) == 0) {
        // All descriptors are equal, which is enough here because the fake looks only at the
        // number of rows.
        database_->WriteDescriptors(image_id, FeatureDescriptors::Constant(kNumPoints, 128, 1));
      }
      image_ids.push_back(image_id);
    }
    return image_ids;
  }

  std::unique_ptr<FeatureMatchingPipeline> MakePipeline(
      const TwoViewGeometryOptions& geometry_options = {}, bool guided = false) {
    SiftMatchingOptions options;
    options.num_threads = 2;
    options.guided_matching = guided;
    // Each pipeline gets a new cache over the same database, so it does not start with entries
    // cached for an earlier one.
    cache_ = std::make_shared<FeatureMatcherCache>(100, database_);
    return std::make_unique<FeatureMatchingPipeline>(options, geometry_options, cache_);
  }

  FakeMatcherScript script_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<FeatureMatcherCache> cache_;
};

TEST_F(PipelineTest, DecidesPerPairWhatWorkIsLeft) {
  const std::vector<image_t> ids = AddImages(5, /*without_descriptors=*/{4});
  const image_t a = ids[0], b = ids[1], c = ids[2], d = ids[3], e = ids[4];
  // (a, b) is done: both rows stay as they are. (a, c) has only a geometry:
  // it is matched afresh. (b, c) has only matches: verified from them
  // without GPU matching.
  FeatureMatches few = {{0, 0}, {1, 1}, {2, 2}};
  // Verifying these synthetic points yields CALIBRATED, so WATERMARK serves as a marker: where it
  // survives the row was left alone, and where it is gone the pair was recomputed.
  TwoViewGeometry watermark;
  watermark.config = TwoViewGeometry::WATERMARK;
  database_->WriteMatches(a, b, few);
  database_->WriteTwoViewGeometry(a, b, watermark);
  database_->WriteTwoViewGeometry(a, c, watermark);
  FeatureMatches stored;
  // 150 differs from the 200 matches the fake would return, so the count stored at the end tells
  // which source was used.
  for (point2D_t i = 0; i < 150; ++i) stored.emplace_back(i, i);
  database_->WriteMatches(b, c, stored);

  auto pipeline = MakePipeline();
  ASSERT_TRUE(pipeline->Setup());
  // (a, a) is ignored; (c, a) repeats (a, c); (d, e): e has no descriptors.
  pipeline->Match({{a, a}, {a, b}, {a, c}, {c, a}, {b, c}, {d, e}, {c, d}});

  // Compared without order, as the test is about which pairs reach the matcher. The repeated pair
  // must show up once, in the orientation given first.
  EXPECT_THAT(script_.matched_pairs,
              testing::UnorderedElementsAre(std::pair(a, c), std::pair(c, d)));
  EXPECT_EQ(pipeline->NumFailedPairs(), 0u);
  pipeline.reset();

  EXPECT_EQ(database_->ReadTwoViewGeometry(a, b).config, TwoViewGeometry::WATERMARK);
  EXPECT_EQ(Database::BlobToMatches(database_->ReadMatches(a, b)).size(), 3u);
  for (const auto& [i, j, num_matches] :
       {std::tuple{a, c, size_t{kNumPoints}}, {b, c, size_t{150}}, {c, d, size_t{kNumPoints}}}) {
    SCOPED_TRACE(testing::Message() << i << "-" << j);
    EXPECT_EQ(Database::BlobToMatches(database_->ReadMatches(i, j)).size(), num_matches);
    const TwoViewGeometry geometry = database_->ReadTwoViewGeometry(i, j);
    EXPECT_EQ(geometry.config, TwoViewGeometry::CALIBRATED);
    // Leaves room for a few rejected matches: 200 matches need more than 180 inliers, 150 need
    // more than 135.
    EXPECT_GT(geometry.inlier_matches.size(), num_matches * 9 / 10);
  }
  // Unmatched for lack of descriptors, yet stored so a later run skips it.
  EXPECT_TRUE(database_->ExistsMatches(d, e));
  EXPECT_EQ(database_->ReadTwoViewGeometry(d, e).config, TwoViewGeometry::UNDEFINED);
  // One row each for (a, b), (a, c), (b, c), (c, d) and (d, e); the self pair and the repeated
  // pair add none.
  EXPECT_EQ(database_->CountRows("two_view_geometries"), 5);
}

TEST_F(PipelineTest, TooFewMatchesAreStoredEmpty) {
  struct Case {
    size_t num_matches;
    int min_num_inliers;
    size_t stored_matches;
    int32_t config;
  };
  // 10 and 14 matches are below the minimum of 15 inliers, 14 by just one, so the pair is stored
  // with no matches and an UNDEFINED geometry. 60 matches pass and are stored whole.
  for (const Case& test_case : {Case{10, 15, 0, TwoViewGeometry::UNDEFINED},
                                Case{14, 15, 0, TwoViewGeometry::UNDEFINED},
                                Case{60, 15, 60, TwoViewGeometry::CALIBRATED}}) {
    SCOPED_TRACE(test_case.num_matches);
    // AddImages uses the names image0, image1 and so on in every round, so the rows of the
    // previous round have to go first.
    database_->ClearAllTables();
    const std::vector<image_t> ids = AddImages(2);
    script_.num_matches = test_case.num_matches;
    TwoViewGeometryOptions geometry_options;
    geometry_options.min_num_inliers = test_case.min_num_inliers;
    auto pipeline = MakePipeline(geometry_options);
    ASSERT_TRUE(pipeline->Setup());
    // Passed in reverse order but read back as (ids[0], ids[1]), so the stored result must be
    // found whichever way round the pair was given.
    pipeline->Match({{ids[1], ids[0]}});
    pipeline.reset();
    EXPECT_EQ(Database::BlobToMatches(database_->ReadMatches(ids[0], ids[1])).size(),
              test_case.stored_matches);
    EXPECT_EQ(database_->ReadTwoViewGeometry(ids[0], ids[1]).config, test_case.config);
  }
}

TEST_F(PipelineTest, GuidedMatchingStoresFirstPassMatchesAndGuidedInliers) {
  const std::vector<image_t> ids = AddImages(2);
  // The first pass finds 100 matches; the guided pass keeps 60 of them.
  script_.num_matches = 100;
  // The two counts differ on purpose: 100 stored matches can only come from the first pass and 60
  // inliers only from the guided one.
  script_.num_guided = 60;
  auto pipeline = MakePipeline({}, /*guided=*/true);
  ASSERT_TRUE(pipeline->Setup());
  pipeline->Match({{ids[0], ids[1]}});
  pipeline.reset();
  EXPECT_THAT(script_.guided_pairs, testing::ElementsAre(std::pair(ids[0], ids[1])));
  EXPECT_EQ(Database::BlobToMatches(database_->ReadMatches(ids[0], ids[1])).size(), 100u);
  const TwoViewGeometry geometry = database_->ReadTwoViewGeometry(ids[0], ids[1]);
  EXPECT_EQ(geometry.config, TwoViewGeometry::CALIBRATED);
  EXPECT_EQ(geometry.inlier_matches.size(), 60u);
}

TEST_F(PipelineTest, RefusedPairsAreReportedAndNotStored) {
  const std::vector<image_t> ids = AddImages(3);
  script_.refuse = true;
  // Created before the pipeline so that messages logged by its workers are captured too.
  testutil::LogCapture log;
  auto pipeline = MakePipeline();
  ASSERT_TRUE(pipeline->Setup());
  pipeline->Match({{ids[0], ids[1]}, {ids[1], ids[2]}});
  EXPECT_EQ(pipeline->NumFailedPairs(), 2u);
  pipeline.reset();
  EXPECT_EQ(database_->CountRows("matches"), 0);
  EXPECT_EQ(database_->CountRows("two_view_geometries"), 0);
  EXPECT_THAT(log.Errors(), Contains(testing::HasSubstr("on the GPU")));
}

TEST_F(PipelineTest, FailedMatcherSetUpStopsEveryWorker) {
  AddImages(2);
  script_.fail_creation = true;
  testutil::LogCapture log;
  auto pipeline = MakePipeline();
  EXPECT_FALSE(pipeline->Setup());
  // No worker is left to take the pair after a failed Setup, so Match has to throw instead of
  // queueing it.
  EXPECT_THROW(pipeline->Match({{1, 2}}), std::invalid_argument);
  // Returns only once every worker has been joined.
  pipeline.reset();
  EXPECT_THAT(log.Errors(), Contains("Failed to create feature matcher."));
}

TEST_F(PipelineTest, EmptyBatchTouchesNothing) {
  AddImages(2);
  auto pipeline = MakePipeline();
  ASSERT_TRUE(pipeline->Setup());
  // With no pairs there are no results to wait for, so this must return at once.
  pipeline->Match({});
  pipeline.reset();
  EXPECT_TRUE(script_.matched_pairs.empty());
  EXPECT_EQ(database_->CountRows("matches"), 0);
}

TEST_F(PipelineTest, ConstructionChecksOptions) {
  SiftMatchingOptions bad_matching;
  bad_matching.max_ratio = 0;
  TwoViewGeometryOptions bad_geometry;
  bad_geometry.min_num_inliers = -1;
  auto cache = std::make_shared<FeatureMatcherCache>(10, database_);
  // Each call spoils one set of options and leaves the other at its defaults, so the exception can
  // be traced to that set.
  EXPECT_THROW(FeatureMatchingPipeline(bad_matching, {}, cache), std::invalid_argument);
  EXPECT_THROW(FeatureMatchingPipeline({}, bad_geometry, cache), std::invalid_argument);

  // Without the CPU device admitted this machine has no GPU to match on.
  uint32_t discrete = 0;
  // The API has to be loaded before the devices can be counted.
  ASSERT_TRUE(LoadVulkanApi());
  gpusift_getDiscreteGPUIndices(&discrete, nullptr);
  if (discrete > 0) GTEST_SKIP() << "this machine has a discrete GPU";
  const char* allow = std::getenv("CORVANE_ALLOW_CPU_GPU");
  // Copied because the pointer from getenv may not survive the unsetenv below.
  const std::string saved = allow != nullptr ? allow : "";
  unsetenv("CORVANE_ALLOW_CPU_GPU");
  std::string message;
  // Caught by hand to get at the text. If nothing is thrown, message stays empty and the final
  // expectation fails.
  try {
    FeatureMatchingPipeline pipeline({}, {}, cache);
  } catch (const std::invalid_argument& e) {
    message = e.what();
  }
  // Restored before the expectation, so tests that run later in this process see the environment
  // they started with.
  if (allow != nullptr) setenv("CORVANE_ALLOW_CPU_GPU", saved.c_str(), 1);
  EXPECT_THAT(message,
              testing::HasSubstr("Feature matching requires a discrete GPU, but none is available. "));
}

}  // namespace
}  // namespace sfmkit
