/*
 * Tests the visual index end to end on two sources of features: a seeded random database whose
 * neighbouring images share half their features, and SIFT features of rendered views. The tests
 * follow the index's life cycle of Create, Build, Add, Prepare and query, and check that a query
 * is refused until Prepare has run after the latest new image. Write and Read are covered by round
 * trips, by comparing file bytes across thread counts and by deliberately damaged files. Fixed
 * seeds make a repeated call for the same image return the same descriptors, so a query can be an
 * exact copy of what was added. Database image i is added under id i + 1, which is why the
 * expected ids are one higher than the image numbers.
 */
#include "sfmkit/retrieval/visual_index.h"

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/feature/sift.h"
#include "sfmkit/feature/sift_extractor.h"
#include "sfmkit/math/random.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/testing.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

using testutil::AnyThrownMessage;

// Substring match, because the expected texts are often only a fragment of the thrown message.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A database of images over a pool of "scene features": each pool feature
// has a random descriptor (bytes 0..255 as floats) and a random position;
// image i sees pool features [i * kStep, i * kStep + kPerImage) with a little
// descriptor noise, so neighbouring images share features.
class RandomDatabase {
 public:
  static constexpr int kNumImages = 6;
  // Half of kPerImage, so images i and i + 1 share 60 features while i and i + 2 share none: image
  // 2 sees rows 120 to 239, image 4 starts at row 240.
  static constexpr int kStep = 60;
  static constexpr int kPerImage = 120;
  // 6 * 60 + 120 = 480 rows. Image 5 ends at row 419, so the last 60 rows serve as training data
  // but appear in no image.
  static constexpr int kPoolSize = kNumImages * kStep + kPerImage;

  RandomDatabase() : pool_(kPoolSize, 128), positions_(kPoolSize) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> position(0, 800);
    for (int i = 0; i < kPoolSize; ++i) {
      for (int j = 0; j < 128; ++j) pool_(i, j) = static_cast<float>(byte(rng));
      // Braced initializers are evaluated left to right, so x is drawn before y and the sequence
      // of positions is well defined.
      positions_[i] = {position(rng), position(rng)};
    }
  }

  const VisualIndexDescriptors& Pool() const { return pool_; }

  // Image `image`'s descriptors (noisy pool rows) and keypoints (pool
  // positions under `similarity`, scale 2).
  void Image(int image, VisualIndexDescriptors* descriptors, FeatureKeypoints* keypoints,
             float angle = 0, float shift = 0) const {
    // Seeded by the image number alone: every call for the same image gives the same noise,
    // whatever the angle and shift. A rotated view therefore differs from the plain one in its
    // keypoints only.
    std::mt19937 rng(100 + image);
    std::normal_distribution<float> noise(0, 4);
    descriptors->resize(kPerImage, 128);
    keypoints->clear();
    for (int k = 0; k < kPerImage; ++k) {
      const int row = image * kStep + k;
      for (int j = 0; j < 128; ++j) (*descriptors)(k, j) = pool_(row, j) + noise(rng);
      const auto& [x, y] = positions_[row];
      // Rotates about the origin, then shifts x and y by the same amount. The keypoint's
      // orientation is the same angle, so position and orientation describe one similarity. With
      // angle 0.3 and shift 50, (100, 0) moves to about (145.5, 79.6).
      keypoints->emplace_back(std::cos(angle) * x - std::sin(angle) * y + shift,
                              std::sin(angle) * x + std::cos(angle) * y + shift, 2.0f, angle);
    }
  }

 private:
  // Row r here and entry r of positions_ describe the same scene feature.
  VisualIndexDescriptors pool_;
  std::vector<std::pair<float, float>> positions_;
};

// Cheap training for tests. num_words must stay within the number of training rows, since k-means
// cannot form more clusters than it has points; the pool offers 480.
VisualIndex::BuildOptions SmallBuild(int num_words) {
  VisualIndex::BuildOptions options;
  options.num_visual_words = num_words;
  options.num_iterations = 20;
  options.num_rounds = 1;
  options.num_checks = 16;
  options.num_threads = 2;
  return options;
}

// num_checks keeps its default of 64, more than the 8 or 20 lists that 16 or 100 words give, so no
// list is left out of the search.
VisualIndex::IndexOptions IndexWith(int num_neighbors) {
  VisualIndex::IndexOptions options;
  options.num_neighbors = num_neighbors;
  options.num_threads = 2;
  return options;
}

// Keeps all images and leaves verification off, as the defaults do; tests that want a limit or
// verification set it on the returned options.
VisualIndex::QueryOptions QueryAll() {
  VisualIndex::QueryOptions options;
  options.num_neighbors = 3;
  options.num_threads = 2;
  return options;
}

// An index over the random database's pool, every image added.
std::unique_ptr<VisualIndex> MakeFilledIndex(const RandomDatabase& database, int num_words) {
  // Build has to come before Add, which files features under the learned words. The index is
  // returned unprepared, so callers must run Prepare before they query.
  auto index = VisualIndex::Create(128, 64);
  index->Build(SmallBuild(num_words), database.Pool());
  for (int i = 0; i < RandomDatabase::kNumImages; ++i) {
    VisualIndexDescriptors descriptors;
    FeatureKeypoints keypoints;
    database.Image(i, &descriptors, &keypoints);
    index->Add(IndexWith(1), i + 1, keypoints, descriptors);
  }
  return index;
}

TEST(VisualIndex, FactoryStringsAndDimensions) {
  // 2 * sqrt(65536) = 512 lists, and 128 / 2 = 64 bits.
  EXPECT_EQ(VisualIndexFactoryString(65536, 128), "IVF512,ITQ64,SH");
  EXPECT_EQ(VisualIndexFactoryString(100, 128), "IVF20,ITQ64,SH");
  // Here the word count caps the bits: min(128 / 2, 16) = 16, with 2 * sqrt(16) = 8 lists.
  EXPECT_EQ(VisualIndexFactoryString(16, 128), "IVF8,ITQ16,SH");
  EXPECT_EQ(VisualIndex::Create(32, 8)->DescDim(), 32);
  EXPECT_EQ(VisualIndex::Create(128, 64)->EmbeddingDim(), 64);
  const std::string message =
      AnyThrownMessage([] { VisualIndex::Create(64, 64); });
  EXPECT_EQ(message,
            "Visual index with descriptor dimension 64 and embedding dimension 64 not implemented.");
}

TEST(VisualIndex, BuildAddWriteReadAndQuery) {
  const RandomDatabase database;
  testutil::ScratchDir scratch("visual_index");
  for (const int num_words : {16, 100}) {
    SCOPED_TRACE(num_words);
    auto index = MakeFilledIndex(database, num_words);
    EXPECT_EQ(index->NumVisualWords(), static_cast<size_t>(num_words));
    EXPECT_EQ(index->NumImages(), static_cast<size_t>(RandomDatabase::kNumImages));
    // Queries need Prepare.
    VisualIndexDescriptors query;
    FeatureKeypoints query_keypoints;
    // No angle or shift, so these are exactly the descriptors that were added under id 3.
    database.Image(2, &query, &query_keypoints);
    std::vector<ImageScore> scores;
    EXPECT_TRUE(Has(AnyThrownMessage([&] { index->Query(QueryAll(), query, &scores); }),
                    "Check failed: prepared_"));
    index->Prepare();
    index->Query(QueryAll(), query, &scores);
    ASSERT_FALSE(scores.empty());
    // With 16 words every word holds every image, so every IDF weight and
    // score is 0; 100 words tell the images apart.
    if (num_words == 100) {
      EXPECT_EQ(scores[0].image_id, 3);
    }
    // Not a strict comparison, because equal scores are legal and are the rule in the 16-word
    // case.
    for (size_t i = 1; i < scores.size(); ++i) EXPECT_GE(scores[i - 1].score, scores[i].score);

    const std::string path = (scratch.path() / ("index" + std::to_string(num_words))).string();
    index->Write(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    auto read = VisualIndex::Read(path);
    EXPECT_EQ(read->NumVisualWords(), index->NumVisualWords());
    EXPECT_EQ(read->NumImages(), index->NumImages());
    EXPECT_EQ(read->DescDim(), 128);
    // Ids run from 1 to 6, so 6 is the last one present and 7 the first one absent.
    EXPECT_TRUE(read->IsImageIndexed(6));
    EXPECT_FALSE(read->IsImageIndexed(7));
    std::vector<ImageScore> read_scores;
    // Being prepared is not part of the file: even an index written after Prepare has to be
    // prepared again once it is read.
    EXPECT_TRUE(Has(AnyThrownMessage([&] { read->Query(QueryAll(), query, &read_scores); }),
                    "Check failed: prepared_"));
    read->Prepare();
    read->Query(QueryAll(), query, &read_scores);
    // Compared position by position, so images with tied scores must also come out in the same
    // order after the round trip.
    ASSERT_EQ(read_scores.size(), scores.size());
    for (size_t i = 0; i < scores.size(); ++i) {
      EXPECT_EQ(read_scores[i].image_id, scores[i].image_id);
      EXPECT_FLOAT_EQ(read_scores[i].score, scores[i].score);
    }
  }
}

TEST(VisualIndex, AddAndQueryEdgeCases) {
  const RandomDatabase database;
  auto index = MakeFilledIndex(database, 16);
  index->Prepare();
  VisualIndexDescriptors descriptors;
  FeatureKeypoints keypoints;
  database.Image(0, &descriptors, &keypoints);

  // An image indexed before is left alone; an empty image counts.
  index->Add(IndexWith(1), 1, keypoints, descriptors);
  EXPECT_EQ(index->NumImages(), 6u);
  std::vector<ImageScore> scores;
  index->Query(QueryAll(), descriptors, &scores);  // still prepared
  // An image without features files nothing, yet it raises the image count and makes Prepare
  // necessary again.
  index->Add(IndexWith(3), 9, FeatureKeypoints(), VisualIndexDescriptors(0, 128));
  EXPECT_EQ(index->NumImages(), 7u);
  EXPECT_TRUE(Has(AnyThrownMessage([&] { index->Query(QueryAll(), descriptors, &scores); }),
                  "Check failed: prepared_"));
  // Mismatched counts and widths.
  EXPECT_TRUE(Has(AnyThrownMessage([&] {
                    // Three keypoints against 120 descriptor rows.
                    index->Add(IndexWith(1), 10, FeatureKeypoints(3), descriptors);
                  }),
                  "geometries.size() == descriptors.rows()"));
  EXPECT_TRUE(Has(AnyThrownMessage([&] {
                    // 120 rows match the 120 keypoints, so the width of 32 is the only thing
                    // wrong.
                    index->Add(IndexWith(1), 10, keypoints, VisualIndexDescriptors(120, 32));
                  }),
                  "descriptors.cols() == kDescDim"));
  // Three words per feature.
  index->Add(IndexWith(3), 10, keypoints, descriptors);
  index->Prepare();

  VisualIndex::QueryOptions options = QueryAll();
  // scores still holds results from the earlier query, so this also shows that old contents are
  // cleared even when there is nothing to look up.
  index->Query(options, VisualIndexDescriptors(0, 128), &scores);
  EXPECT_TRUE(scores.empty());
  // Zero really means no images; only a negative value means no limit.
  options.max_num_images = 0;
  index->Query(options, descriptors, &scores);
  EXPECT_TRUE(scores.empty());
  options.max_num_images = 2;
  index->Query(options, descriptors, &scores);
  EXPECT_EQ(scores.size(), 2u);
  options.max_num_images = -1;
  // Query passes no keypoints, so asking for verification sets 120 descriptor rows against 0
  // geometries and fails the check.
  options.num_images_after_verification = 1;
  EXPECT_TRUE(Has(AnyThrownMessage([&] { index->Query(options, descriptors, &scores); }),
                  "descriptors.rows() == geometries.size()"));
}

TEST(VisualIndex, VerifiedQueryAddsTheVerificationScore) {
  const RandomDatabase database;
  auto index = VisualIndex::Create(128, 64);
  index->Build(SmallBuild(16), database.Pool());
  VisualIndexDescriptors descriptors;
  FeatureKeypoints keypoints;
  // Image 1: image 2's features at positions of a rotated and shifted view;
  // image 2: the same features with shuffled positions (no consistent
  // geometry); image 3: unrelated features.
  database.Image(2, &descriptors, &keypoints, 0.3f, 50);
  index->Add(IndexWith(1), 1, keypoints, descriptors);
  FeatureKeypoints shuffled = keypoints;
  // Ids 1 and 2 get identical descriptors; only the pairing of positions with rows differs, so
  // nothing but geometry can rank one above the other.
  std::mt19937 rng(4);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  index->Add(IndexWith(1), 2, shuffled, descriptors);
  database.Image(5, &descriptors, &keypoints);
  index->Add(IndexWith(1), 3, keypoints, descriptors);
  index->Prepare();

  database.Image(2, &descriptors, &keypoints);
  VisualIndex::QueryOptions options = QueryAll();
  std::vector<ImageScore> ranked;
  // Verification is still off here, which gives the plain retrieval scores that the bonus is
  // measured against.
  index->QueryWithVerification(options, keypoints, descriptors, &ranked);
  options.num_images_after_verification = 2;
  std::vector<ImageScore> verified;
  index->QueryWithVerification(options, keypoints, descriptors, &verified);
  ASSERT_EQ(verified.size(), 2u);
  EXPECT_EQ(verified[0].image_id, 1);
  // Looks up by id because verification may change the order.
  const auto retrieval_score = [&](int image_id) {
    for (const ImageScore& score : ranked) {
      if (score.image_id == image_id) return score.score;
    }
    return -1.0f;
  };
  // The verification score is an integer added to the retrieval score: many
  // grid cells for the consistent image, few for the shuffled one.
  const float bonus1 = verified[0].score - retrieval_score(1);
  EXPECT_GE(bonus1, 20);
  // The tolerance absorbs float rounding from adding the integer to the score and subtracting it
  // again.
  EXPECT_NEAR(bonus1, std::round(bonus1), 1e-3);
  EXPECT_GT(verified[0].score, verified[1].score);
}

// Training, indexing and verified querying give the same index file and the
// same ranking with one thread as with several (the Hamming projection is
// drawn from the calling thread's generator, seeded alike for both).
TEST(VisualIndex, ResultsDoNotDependOnTheThreadCount) {
  const RandomDatabase database;
  testutil::ScratchDir scratch("visual_index_threads");
  std::vector<std::string> files;
  std::vector<std::vector<ImageScore>> rankings;
  for (const int num_threads : {1, 4}) {
    VisualIndex::BuildOptions build = SmallBuild(100);
    build.num_threads = num_threads;
    VisualIndex::IndexOptions add = IndexWith(2);
    add.num_threads = num_threads;
    VisualIndex::QueryOptions query = QueryAll();
    query.num_threads = num_threads;
    // Retrieval first cuts the six images to four, then verification re-ranks and keeps three, so
    // both limits take effect.
    query.max_num_images = 4;
    query.num_images_after_verification = 3;

    auto index = VisualIndex::Create(128, 64);
    // Reseeded in each pass before Build. Otherwise the second pass would continue the generator
    // where the first one stopped and learn a different projection.
    SetRandomSeed(5);
    index->Build(build, database.Pool());
    VisualIndexDescriptors descriptors;
    FeatureKeypoints keypoints;
    for (int i = 0; i < RandomDatabase::kNumImages; ++i) {
      database.Image(i, &descriptors, &keypoints);
      index->Add(add, i + 1, keypoints, descriptors);
    }
    index->Prepare();
    const std::filesystem::path path = scratch.path() / ("index" + std::to_string(num_threads));
    index->Write(path.string());
    files.push_back(testutil::ReadFile(path));
    database.Image(2, &descriptors, &keypoints, 0.2f, 10);
    rankings.emplace_back();
    index->QueryWithVerification(query, keypoints, descriptors, &rankings.back());
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
  EXPECT_TRUE(files[0] == files[1]);
  ASSERT_EQ(rankings[0].size(), 3u);
  ASSERT_EQ(rankings[1].size(), rankings[0].size());
  EXPECT_EQ(rankings[0][0].image_id, 3);
  for (size_t i = 0; i < rankings[0].size(); ++i) {
    EXPECT_EQ(rankings[1][i].image_id, rankings[0][i].image_id) << i;
    // Exact equality rather than EXPECT_FLOAT_EQ: the thread count must not change even the last
    // bit of a score.
    EXPECT_EQ(rankings[1][i].score, rankings[0][i].score) << i;
  }
}

// Features of rendered views of the synthetic scene, extracted with the
// engine's GPU SIFT extractor (Mesa's CPU device in the tests).
TEST(VisualIndex, RealDescriptorsRetrieveTheQueryImageFirst) {
  const SyntheticScene scene = SyntheticScene::Make({});
  const std::vector<SyntheticView> views =
      MakeArcViews(4, 240, 180, 200, Eigen::Vector3d(0, 0, 0.5), 6, 2, 120);
  ASSERT_TRUE(LoadVulkanApi());
  SiftExtractionOptions extraction;
  extraction.max_num_features = 400;
  auto extractor = GpuSiftFeatureExtractor::Create(extraction);
  ASSERT_NE(extractor, nullptr);
  std::vector<FeatureKeypoints> keypoints(views.size());
  std::vector<VisualIndexDescriptors> descriptors(views.size());
  VisualIndexDescriptors training(0, 128);
  for (size_t i = 0; i < views.size(); ++i) {
    FeatureDescriptors bytes;
    ASSERT_TRUE(extractor->Extract(RenderSyntheticImage(scene, views[i]), &keypoints[i], &bytes));
    ASSERT_GT(bytes.rows(), 100);
    descriptors[i] = bytes.cast<float>();
    // conservativeResize keeps the rows gathered so far, where a plain resize would lose them; the
    // new rows at the bottom are then filled from this view.
    training.conservativeResize(training.rows() + bytes.rows(), 128);
    training.bottomRows(bytes.rows()) = descriptors[i];
  }
  auto index = VisualIndex::Create(128, 64);
  index->Build(SmallBuild(100), training);
  for (size_t i = 0; i < views.size(); ++i) {
    index->Add(IndexWith(1), static_cast<int>(i) + 1, keypoints[i], descriptors[i]);
  }
  index->Prepare();
  VisualIndex::QueryOptions options = QueryAll();
  options.num_images_after_verification = 2;
  // Each view queries with its own features, so the index must return that view's id first.
  for (size_t i = 0; i < views.size(); ++i) {
    std::vector<ImageScore> scores;
    index->QueryWithVerification(options, keypoints[i], descriptors[i], &scores);
    ASSERT_FALSE(scores.empty());
    EXPECT_EQ(scores[0].image_id, static_cast<int>(i) + 1);
  }
}

TEST(VisualIndex, DamagedFilesAreRefused) {
  const RandomDatabase database;
  testutil::ScratchDir scratch("visual_index_files");
  const std::filesystem::path path = scratch.path() / "index.bin";
  MakeFilledIndex(database, 16)->Write(path.string());
  const std::string bytes = testutil::ReadFile(path);

  const auto read_message = [&](const std::string& content) {
    const std::filesystem::path damaged = scratch.path() / "damaged.bin";
    testutil::WriteFile(damaged, content);
    return AnyThrownMessage([&] { VisualIndex::Read(damaged.string()); });
  };
  std::string other_version = bytes;
  // Byte 0 is the low byte of the little-endian version, so 1 becomes 2.
  other_version[0] = 2;
  EXPECT_TRUE(Has(read_message(other_version),
                  "Check failed: file_version == 1 (2 vs. 1) Failed to read faiss index. This may "
                  "be caused by reading a legacy index in an older format, which is no longer "
                  "supported. Rebuild the index with the vocab_tree_builder command."));
  std::string other_dims = bytes;
  // Byte 4 is the low byte of the descriptor dimension, so 128 becomes 64. The embedding dimension
  // stays 64, and the pair (64, 64) is not supported.
  other_dims[4] = 64;
  EXPECT_TRUE(Has(read_message(other_dims), "not implemented."));
  // The cuts fall inside the version field (2), right after the 12-byte header, past the header
  // (200), halfway, and 40 bytes and 1 byte before the end.
  for (const size_t size : {size_t{2}, size_t{12}, size_t{200}, bytes.size() / 2,
                            bytes.size() - 40, bytes.size() - 1}) {
    // The message depends on where the data runs out, so only the fact that something is thrown is
    // checked.
    EXPECT_NE(read_message(bytes.substr(0, size)), "(nothing thrown)") << size;
  }
  EXPECT_TRUE(Has(AnyThrownMessage([&] { VisualIndex::Read((scratch.path() / "none").string()); }),
                  "Could not open"));
  EXPECT_EQ(AnyThrownMessage([] { VisualIndex::Read("https://example.com/index.bin"); }),
            "Remote resource URIs are not supported: 'https://example.com/index.bin'. Provide a "
            "local filesystem path instead.");
  // A write into a missing folder fails and leaves nothing behind.
  EXPECT_TRUE(Has(AnyThrownMessage([&] {
                    // Write does not create the missing parent folder; opening the file fails
                    // instead.
                    MakeFilledIndex(database, 16)->Write((scratch.path() / "no" / "x").string());
                  }),
                  "Could not open"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "no"));
  EXPECT_TRUE(Has(AnyThrownMessage([&] {
                    // An index that was created but never built has no word index to serialize, so
                    // Write refuses it.
                    VisualIndex::Create()->Write((scratch.path() / "never").string());
                  }),
                  "'index_' Must be non NULL"));
}

}  // namespace
}  // namespace sfmkit
