/*
 * Runs the matching commands against a small synthetic database and checks the exit status, the
 * text in the result's err and the rows left behind. The fixture writes five images whose true
 * matches are known, Run adds the shared arguments, and GeometryPairs reads back which pairs
 * received a geometry. Expected pairs rely on image ids counting from 1 in the order written, so
 * "image0" has id 1. Tests that run a command several times either clear the stored pairs in
 * between or use a different pair for each step.
 */
#include "sfmkit/exe/matching.h"

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::RunQuendar;
using exe_test::RunResult;
using testing::HasSubstr;
using PairSet = std::set<std::pair<image_t, image_t>>;

// Five images give 4 + 3 + 2 + 1 = 10 possible pairs, the number the exhaustive test expects.
constexpr int kNumImages = 5;
// Valid keypoint indices are 0 to 149, so this value itself serves as the first index out of range
// in the importer test.
constexpr int kNumPoints = 150;

class MatchingCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before WriteImages, which opens the database at this path.
    database_ = (dir_ / "database.db").string();
    WriteImages();
  }

  // Images "image0".."image4" of PINHOLE cameras with prior focal length,
  // moved sideways in front of the same random points. Keypoint i of every
  // image shows point i and carries that point's random descriptor, so the
  // GPU matcher finds the matches (i, i).
  void WriteImages() {
    Database database(database_);
    // The fixed seed makes the generator yield the same sequence for each test, so the scene does
    // not vary between them.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<Eigen::Vector3d> points;
    FeatureDescriptors descriptors(kNumPoints, 128);
    for (int i = 0; i < kNumPoints; ++i) {
      // Depth lies between 3 and 9, so every point is in front of the cameras and the division by
      // p.z() below stays well away from zero.
      points.emplace_back(3 * uniform(rng), 2 * uniform(rng), 6 + 3 * uniform(rng));
      for (int j = 0; j < 128; ++j) descriptors(i, j) = static_cast<uint8_t>(byte(rng));
    }
    for (int k = 0; k < kNumImages; ++k) {
      Camera camera = Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kPinhole, 500,
                                                640, 480);
      // Marks the focal length as known, which goes with the CALIBRATED configuration the tests
      // look for.
      camera.has_prior_focal_length = true;
      Image image;
      image.SetName("image" + std::to_string(k));
      image.SetCameraId(database.WriteCamera(camera));
      // The database is new, so image k gets id k + 1. The expected pairs in the tests are written
      // in these ids.
      const image_t id = database.WriteImage(image);
      FeatureKeypoints keypoints;
      for (const Eigen::Vector3d& point : points) {
        // Camera k sits at x = 0.5 * k. A point at (1, 0, 5) lands in column 320 + 500 * 1 / 5 =
        // 420 in image 0, and in column 320 in image 2, where its x becomes 0.
        const Eigen::Vector3d p = point - Eigen::Vector3d(0.5 * k, 0, 0);
        // Points are kept even when they fall outside the 640 by 480 frame: x = -3 at depth 3
        // gives column -180 in image 0. Dropping them would shift the indices and break the rule
        // that keypoint i shows point i.
        keypoints.emplace_back(static_cast<float>(320 + 500 * p.x() / p.z()),
                               static_cast<float>(240 + 500 * p.y() / p.z()));
      }
      database.WriteKeypoints(id, keypoints);
      database.WriteDescriptors(id, descriptors);
    }
  }

  RunResult Run(const std::string& command, std::vector<std::string> args = {}) {
    // The command name must come first, followed by the shared options and then the caller's own.
    // The list is taken by value, so a caller can reuse its vector for another run.
    args.insert(args.begin(), {command, "--database_path", database_, "--SiftMatching.num_threads",
                               "2"});
    return RunQuendar(args);
  }

  // The pairs with a geometry row, as (smaller id, larger id).
  PairSet GeometryPairs() {
    Database database(database_);
    PairSet pairs;
    for (const auto& [pair_id, geometry] : database.ReadAllTwoViewGeometries()) {
      pairs.insert(Database::PairIdToImagePair(pair_id));
    }
    return pairs;
  }

  // Every pair (i, j) of 1-based image ids with j - i among `offsets`.
  static PairSet PairsAtOffsets(const std::vector<int>& offsets) {
    PairSet pairs;
    // With offsets 1, 2 and 4 this gives four, three and one pairs, eight in all; the bound check
    // drops those that would run past image 5.
    for (int i = 1; i <= kNumImages; ++i) {
      for (const int offset : offsets) {
        if (i + offset <= kNumImages) pairs.emplace(i, i + offset);
      }
    }
    return pairs;
  }

  // Stores pairs as if they had been matched and verified, without running a matcher. Each gets 30
  // matches of the form (i, i), which read the same from either side, so a pair may be given with
  // the larger id first.
  void WriteVerified(const std::vector<std::pair<image_t, image_t>>& pairs) {
    Database database(database_);
    TwoViewGeometry geometry;
    geometry.config = TwoViewGeometry::CALIBRATED;
    for (point2D_t i = 0; i < 30; ++i) geometry.inlier_matches.emplace_back(i, i);
    for (const auto& [i, j] : pairs) {
      database.WriteMatches(i, j, geometry.inlier_matches);
      database.WriteTwoViewGeometry(i, j, geometry);
    }
  }

  // Must stay ahead of dir_, whose initializer calls path() on it; members are initialized in the
  // order they are declared.
  exe_test::ScratchDir scratch_{"matching"};
  fs::path dir_ = scratch_.path();
  std::string database_;
};

TEST_F(MatchingCommandTest, ExhaustiveMatcherVerifiesEveryPairAndSkipsThemNextTime) {
  const RunResult first = Run("exhaustive_matcher", {"--ExhaustiveMatching.block_size", "3"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Blocks of 3 split the five images into two blocks, and the expected total of 4 equals 2 * 2
  // block combinations.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_THAT(first.err, HasSubstr("QUENDAR: {\"matching_type\": \"exhaustive\", \"stage\": "
                                     "\"match\", \"stage_idx\": 1, \"num_stages\": 1, "
                                     "\"current\": " +
                                     std::to_string(i) + ", \"total\": 4}"));
  }
  EXPECT_THAT(first.err, HasSubstr("Elapsed time: "));
  EXPECT_EQ(GeometryPairs(), PairsAtOffsets({1, 2, 3, 4}));
  {
    Database database(database_);
    for (const auto& [pair_id, geometry] : database.ReadAllTwoViewGeometries()) {
      EXPECT_EQ(geometry.config, TwoViewGeometry::CALIBRATED);
      // The product is formed before the division, so the bound is 150 * 9 / 10 = 135 and at least
      // 136 inliers are needed.
      EXPECT_GT(geometry.inlier_matches.size(), static_cast<size_t>(kNumPoints) * 9 / 10);
    }
    // Marks one pair: a second run must leave every stored row alone.
    TwoViewGeometry marked;
    marked.config = TwoViewGeometry::WATERMARK;
    marked.inlier_matches = {{0, 0}};
    // The stored row is removed first, so the marked geometry goes in as the pair's only row.
    database.DeleteTwoViewGeometry(1, 2);
    database.WriteTwoViewGeometry(1, 2, marked);
  }
  const RunResult second = Run("exhaustive_matcher", {"--ExhaustiveMatching.block_size", "3"});
  ASSERT_EQ(second.status, 0) << second.err;
  // Matching this pair again would have given CALIBRATED, as in the first run, so the surviving
  // mark shows that the pair was skipped.
  EXPECT_EQ(Database(database_).ReadTwoViewGeometry(1, 2).config, TwoViewGeometry::WATERMARK);
  EXPECT_EQ(GeometryPairs().size(), 10u);
}

TEST_F(MatchingCommandTest, SequentialMatcherOverlaps) {
  // With an overlap of 3 the linear form reaches the next three images, while the quadratic form
  // uses distances 1, 2 and 4.
  for (const auto& [quadratic, offsets] :
       {std::tuple{"false", std::vector<int>{1, 2, 3}}, {"true", std::vector<int>{1, 2, 4}}}) {
    SCOPED_TRACE(quadratic);
    {
      Database database(database_);
      // Pairs from the first pass would otherwise remain: (1, 4) and (2, 5) are three apart, which
      // the quadratic pass must not produce.
      database.ClearMatches();
      database.ClearTwoViewGeometries();
    }
    const RunResult r = Run("sequential_matcher", {"--SequentialMatching.overlap", "3",
                                                   "--SequentialMatching.quadratic_overlap",
                                                   quadratic});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(GeometryPairs(), PairsAtOffsets(offsets));
  }
}

TEST_F(MatchingCommandTest, SpatialMatcherFromPriorsAndReferenceFile) {
  // Images 1..5 at 0, 1, 2, 100, 101 m east: within 10 m only images of
  // the same group may pair up.
  const std::vector<double> east = {0, 1, 2, 100, 101};
  {
    Database database(database_);
    for (int k = 0; k < kNumImages; ++k) {
      database.WritePosePrior(k + 1, PosePrior(Eigen::Vector3d(east[k], 0, 0),
                                               PosePrior::CARTESIAN));
    }
  }
  const std::vector<std::string> args = {"--SpatialMatching.max_distance", "10"};
  RunResult r = Run("spatial_matcher", args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Requires one pair from each group and forbids mixed ones. The two comparisons agree when both
  // ids are on the same side: (2, 3) passes, (3, 4) would fail. Other pairs inside the first group
  // are accepted but not demanded.
  const auto expect_grouped_pairs = [this] {
    const PairSet pairs = GeometryPairs();
    EXPECT_THAT(pairs, testing::Contains(std::pair<image_t, image_t>(4, 5)));
    EXPECT_THAT(pairs, testing::Contains(std::pair<image_t, image_t>(2, 3)));
    for (const auto& [i, j] : pairs) EXPECT_EQ(i <= 3, j <= 3) << i << "-" << j;
  };
  expect_grouped_pairs();

  // The same layout from a GPS reference file (about 1e-5 degrees of
  // longitude per 0.78 m here); one name is unknown.
  {
    Database database(database_);
    database.ClearMatches();
    database.ClearTwoViewGeometries();
    // Clearing the priors as well ensures that the second run can only get its positions from the
    // reference file.
    database.ClearPosePriors();
  }
  std::string text;
  for (int k = 0; k < kNumImages; ++k) {
    // At 45 degrees north one degree of longitude spans about 78.8 km, so 1.27e-5 degrees is close
    // to one metre. The last image, at 101 m, gets longitude 7.0012827.
    text += FormatString("image%d 45.0 %.9f 100 1 1 2\n", k, 7.0 + east[k] * 1.27e-5);
  }
  text += "unknown 45.0 7.0 100 1 1 2\n";
  const fs::path ref = dir_ / "ref.txt";
  exe_test::WriteFile(ref, text);
  std::vector<std::string> ref_args = args;
  ref_args.insert(ref_args.end(), {"--ref_images_path", ref.string()});
  r = Run("spatial_matcher", ref_args);
  ASSERT_EQ(r.status, 0) << r.err;
  // All six lines count as loaded; the unknown name drops out only when priors are written, hence
  // 5 in the later message.
  EXPECT_THAT(r.err, HasSubstr("=> Loaded 6 GPS reference locations from " + ref.string()));
  EXPECT_THAT(r.err, HasSubstr("Image not found in database: unknown"));
  EXPECT_THAT(r.err, HasSubstr("=> Updated 5 pose priors in database"));
  expect_grouped_pairs();
  Database database(database_);
  EXPECT_EQ(database.ReadPosePrior(1).coordinate_system, PosePrior::CARTESIAN);
  // ENU metres: image 2 lies about 1 m east of image 1.
  const Eigen::Vector3d offset = database.ReadPosePrior(2).position - database.ReadPosePrior(1).position;
  // Comparing two positions cancels the ENU origin, so the check holds wherever the origin was
  // placed.
  EXPECT_NEAR(offset.x(), 1.0, 0.05);
  EXPECT_NEAR(offset.y(), 0.0, 0.05);
  // One row per image: the unknown name added none.
  EXPECT_EQ(database.CountRows("pose_priors"), kNumImages);
}

TEST_F(MatchingCommandTest, TransitiveMatcherClosesChainsAndStars) {
  using Pairs = std::vector<std::pair<image_t, image_t>>;
  // The chain 1-2-3 lacks only 1-3. The star joins 1, 2 and 4 through image 3, so each pair among
  // those three is missing.
  for (const auto& [name, verified, added] :
       {std::tuple<std::string, Pairs, PairSet>{"chain", {{1, 2}, {2, 3}}, {{1, 3}}},
        {"star", {{3, 1}, {3, 2}, {3, 4}}, {{1, 2}, {1, 4}, {2, 4}}}}) {
    SCOPED_TRACE(name);
    {
      Database database(database_);
      database.ClearMatches();
      database.ClearTwoViewGeometries();
    }
    WriteVerified(verified);
    // Read back rather than taken from the list above, because GeometryPairs puts the smaller id
    // first: {3, 1} comes back as (1, 3).
    PairSet before = GeometryPairs();
    const RunResult r = Run("transitive_matcher", {"--TransitiveMatching.num_iterations", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    PairSet expected = before;
    expected.insert(added.begin(), added.end());
    // Equality also shows that the starting pairs survive and that image 5, which has no verified
    // pair, stays unconnected.
    EXPECT_EQ(GeometryPairs(), expected);
  }
}

TEST_F(MatchingCommandTest, MatchesImporterTypes) {
  const fs::path pairs = dir_ / "pairs.txt";
  // In ids the first two lines are (1, 2) and (4, 5). The third names an image that is not in the
  // database, which brings a message but leaves the exit status at 0.
  exe_test::WriteFile(pairs, "image0 image1\nimage3 image4\nimage9 image0\n");
  RunResult r = Run("matches_importer", {"--match_list_path", pairs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Image image9 does not exist."));
  EXPECT_EQ(GeometryPairs(), (PairSet{{1, 2}, {4, 5}}));
  EXPECT_EQ(Database(database_).ReadTwoViewGeometry(4, 5).config, TwoViewGeometry::CALIBRATED);

  std::string identity;
  for (int i = 0; i < kNumPoints; ++i) identity += FormatString("%d %d\n", i, i);
  const fs::path matches = dir_ / "matches.txt";
  // A block is a line with two image names, its index pairs and then an empty line. These names
  // are ids 2 and 3, a pair the previous step left without a row.
  exe_test::WriteFile(matches, "image1 image2\n" + identity + "\n");
  r = Run("matches_importer", {"--match_list_path", matches.string(), "--match_type", "raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    Database database(database_);
    // Raw import stores the listed matches themselves and also a geometry computed from them.
    EXPECT_EQ(Database::BlobToMatches(database.ReadMatches(2, 3)).size(),
              static_cast<size_t>(kNumPoints));
    EXPECT_EQ(database.ReadTwoViewGeometry(2, 3).config, TwoViewGeometry::CALIBRATED);
  }

  exe_test::WriteFile(matches, "image2 image3\n0 1\n2 3\n");
  r = Run("matches_importer", {"--match_list_path", matches.string(), "--match_type", "inliers"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    Database database(database_);
    // With "inliers" the list goes straight into the geometry: no matches row appears, and the two
    // index pairs come back exactly as written.
    EXPECT_FALSE(database.ExistsMatches(3, 4));
    EXPECT_EQ(database.ReadTwoViewGeometry(3, 4).inlier_matches,
              (FeatureMatches{{0, 1}, {2, 3}}));
  }

  // Refusals: a bad type (compared exactly), an index past the keypoints, a
  // list that cannot be read.
  r = Run("matches_importer", {"--match_list_path", matches.string(), "--match_type", "PAIRS"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Invalid `match_type`"));
  exe_test::WriteFile(matches, "image0 image4\n0 " + std::to_string(kNumPoints) + "\n");
  r = Run("matches_importer", {"--match_list_path", matches.string(), "--match_type", "inliers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Feature match out of range (line 2"));
  // No earlier step touched the pair (1, 5), so a row here could only come from the refused list.
  EXPECT_FALSE(Database(database_).ExistsTwoViewGeometry(1, 5));
  r = Run("matches_importer",
          {"--match_list_path", (dir_ / "none.txt").string(), "--match_type", "raw"});
  // The file none.txt is never created, so the command has to fail on reading its list.
  EXPECT_EQ(r.status, 1);
}

// A line that pairs an image with itself is dropped, with a warning naming
// the line, in every mode; the rest of the list is imported.
TEST_F(MatchingCommandTest, MatchesImporterDropsSelfPairsInEveryMode) {
  const fs::path list = dir_ / "list.txt";
  std::string identity;
  for (int i = 0; i < kNumPoints; ++i) identity += FormatString("%d %d\n", i, i);
  for (const char* type : {"pairs", "raw", "inliers"}) {
    SCOPED_TRACE(type);
    {
      Database database(database_);
      // Without this, the pair (1, 2) left by an earlier mode would satisfy the check even if the
      // current mode imported nothing.
      database.ClearMatches();
      database.ClearTwoViewGeometries();
    }
    // The same text serves all three modes. In "pairs" mode the index lines are read as image
    // names too, but no image is called "0" or "149", so the expected result stays the same.
    exe_test::WriteFile(list, "image1 image1\n" + identity + "\nimage0 image1\n" + identity);
    const RunResult r =
        Run("matches_importer", {"--match_list_path", list.string(), "--match_type", type});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("SKIP: Line 1 (\"image1 image1\") pairs an image with itself."));
    EXPECT_EQ(GeometryPairs(), (PairSet{{1, 2}}));
    // The name "image1" has id 2, so (2, 2) is where matches of the dropped self-pair would have
    // been stored.
    EXPECT_FALSE(Database(database_).ExistsMatches(2, 2));
  }
}

}  // namespace
}  // namespace sfmkit
