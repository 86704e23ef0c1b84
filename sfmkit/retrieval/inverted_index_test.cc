#include "sfmkit/retrieval/inverted_index.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using Index64 = InvertedIndex<128, 64>;
using File64 = InvertedFile<64>;

TEST(HammingDistWeight, TableValuesAndBounds) {
  struct Case {
    size_t distance;
    float weight;
  };
  for (const Case& c : {Case{0, 1.0f}, Case{1, 0.99610f}, Case{8, 0.77880f}, Case{16, 0.36788f},
                        Case{24, 0.10540f}, Case{25, 0.0f}, Case{64, 0.0f}}) {
    EXPECT_NEAR(HammingDistWeight<64>::Get(c.distance), c.weight, 1e-5) << c.distance;
  }
  EXPECT_NEAR(HammingDistWeight<8>::Get(8), 0.77880f, 1e-5);
  EXPECT_THROW(HammingDistWeight<64>::Get(65), std::out_of_range);
  EXPECT_THROW(HammingDistWeight<8>::Get(9), std::out_of_range);
}

// Projected training descriptors of one word with component k of row j equal
// to values[j] (the same for every component).
Eigen::Matrix<float, Eigen::Dynamic, 64, Eigen::RowMajor> Rows(const std::vector<float>& values) {
  Eigen::Matrix<float, Eigen::Dynamic, 64, Eigen::RowMajor> rows(values.size(), 64);
  for (size_t j = 0; j < values.size(); ++j) rows.row(j).setConstant(values[j]);
  return rows;
}

TEST(InvertedFile, ThresholdsAreMediansOfTheTrainingDescriptors) {
  struct Case {
    std::vector<float> values;
    float threshold;
    bool trained;
  };
  for (const Case& c : {Case{{5}, 0, false},
                        Case{{4, 1}, 2.5f, true},
                        Case{{9, 1, 3, 7, 5}, 5, true},
                        Case{{9, 1, 3, 7, 5, 6}, 5.5f, true}}) {
    File64 file;
    file.ComputeHammingEmbedding(Rows(c.values));
    EXPECT_EQ(file.Thresholds()(0), c.threshold);
    EXPECT_EQ(file.Thresholds()(63), c.threshold);
    EXPECT_EQ((file.Status() & File64::kHasHammingEmbedding) != 0, c.trained);
  }
}

// A descriptor whose projection under the identity P has the given first 64
// components.
Index64::DescriptorRow Descriptor(const std::vector<float>& first) {
  Index64::DescriptorRow row = Index64::DescriptorRow::Zero(128);
  for (size_t k = 0; k < first.size(); ++k) row(k) = first[k];
  return row;
}

TEST(InvertedIndex, WordsWithFewerThanFiveTrainingDescriptorsKeepZeroThresholds) {
  Index64 index;
  index.Initialize(2);
  Index64::Descriptors training(9, 128);
  Index64::WordIds word_ids(9, 1);
  for (int i = 0; i < 9; ++i) {
    training.row(i) = Descriptor(std::vector<float>(64, static_cast<float>(i + 1)));
    word_ids(i, 0) = i < 4 ? 0 : 1;  // 4 rows for word 0, 5 for word 1
  }
  index.ComputeHammingEmbedding(training, word_ids);
  EXPECT_EQ(index.GetFile(0).Status(), 0);
  EXPECT_EQ(index.GetFile(0).Thresholds().squaredNorm(), 0);
  EXPECT_EQ(index.GetFile(1).Thresholds()(0), 7);  // third smallest of 5..9

  // Word 0: a bit is set exactly where the projected component is above 0.
  std::vector<float> mixed(64, -1);
  mixed[3] = 0.5f;
  mixed[10] = 2;
  std::bitset<64> bits;
  index.ConvertToBinaryDescriptor(0, Descriptor(mixed), &bits);
  EXPECT_EQ(bits.count(), 2u);
  EXPECT_TRUE(bits[3] && bits[10]);
}

// An index of `num_words` untrained words (identity P, zero thresholds).
Index64 MakeIndex(int num_words) {
  Index64 index;
  index.Initialize(num_words);
  return index;
}

TEST(InvertedIndex, ScoresFollowBurstinessIdfAndNormalization) {
  Index64 index = MakeIndex(3);
  const Index64::DescriptorRow ones = Descriptor(std::vector<float>(64, 1));
  // Four entries of image 1 in word 0, all at distance 0 from the query.
  for (int i = 0; i < 4; ++i) index.AddEntry(1, 0, i, ones, {});
  // Image 2 in words 1 and 2, at distance 24 and 25 from the query in word 1.
  std::vector<float> d24(64, 1);
  for (int k = 0; k < 24; ++k) d24[k] = -1;
  std::vector<float> d25(64, 1);
  for (int k = 0; k < 25; ++k) d25[k] = -1;
  index.AddEntry(2, 1, 0, Descriptor(d24), {});
  index.AddEntry(2, 1, 1, Descriptor(d25), {});
  index.AddEntry(2, 2, 2, ones, {});
  // Image 3 only in word 2.
  index.AddEntry(3, 2, 0, ones, {});
  index.Finalize();

  const float idf0 = static_cast<float>(std::log(3.0 / 1.0));
  const float idf1 = static_cast<float>(std::log(3.0 / 1.0));
  const float idf2 = static_cast<float>(std::log(3.0 / 2.0));
  EXPECT_FLOAT_EQ(index.GetIDFWeight(0), idf0);
  EXPECT_FLOAT_EQ(index.GetIDFWeight(2), idf2);
  EXPECT_FLOAT_EQ(index.NormalizationConstants().at(1), 1 / std::sqrt(4 * idf0 * idf0));
  EXPECT_FLOAT_EQ(index.NormalizationConstants().at(2),
                  1 / std::sqrt(2 * idf1 * idf1 + idf2 * idf2));

  // The query's first descriptor hits word 1 (image 2), its second word 0
  // (image 1): images come in order of first appearance.
  Index64::Descriptors query(2, 128);
  query.row(0) = ones;
  query.row(1) = ones;
  Index64::WordIds word_ids(2, 2);
  word_ids << 1, -1, 0, -1;
  std::vector<ImageScore> scores;
  index.Query(query, word_ids, &scores);
  ASSERT_EQ(scores.size(), 2u);
  const float query_normalization = 1 / std::sqrt(idf1 * idf1 + idf0 * idf0);
  EXPECT_EQ(scores[0].image_id, 2);
  // One vote at distance 24; the entry at 25 does not count as a vote.
  EXPECT_NEAR(scores[0].score,
              0.10540f * idf1 * idf1 * query_normalization * index.NormalizationConstants().at(2),
              1e-5);
  EXPECT_EQ(scores[1].image_id, 1);
  // 4 / sqrt(4) = 2 times idf^2.
  EXPECT_NEAR(scores[1].score,
              2 * idf0 * idf0 * query_normalization * index.NormalizationConstants().at(1), 1e-5);

  Index64::WordIds none(2, 1);
  none << -1, -1;
  index.Query(query, none, &scores);
  EXPECT_TRUE(scores.empty());
}

TEST(InvertedIndex, SingleImageDatabaseScoresZero) {
  Index64 index = MakeIndex(2);
  index.AddEntry(7, 0, 0, Descriptor({1}), {});
  index.AddEntry(7, 1, 1, Descriptor({1}), {});
  index.Finalize();
  EXPECT_EQ(index.GetIDFWeight(0), 0);
  EXPECT_EQ(index.NormalizationConstants().at(7), 0);
  Index64::Descriptors query = Descriptor({1});
  Index64::WordIds word_ids(1, 1);
  word_ids << 0;
  std::vector<ImageScore> scores;
  index.Query(query, word_ids, &scores);
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].score, 0);
}

std::string Serialize(const Index64& index) {
  std::ostringstream out;
  index.Write(&out);
  return out.str();
}

TEST(InvertedIndex, BlockRoundTripAndSizes) {
  Index64 index = MakeIndex(3);
  index.GenerateHammingEmbeddingProjection();
  // P has orthonormal rows.
  const Eigen::MatrixXf gram = index.GetProjection() * index.GetProjection().transpose();
  EXPECT_TRUE(gram.isApprox(Eigen::MatrixXf::Identity(64, 64), 1e-4f));
  index.AddEntry(4, 1, 0, Descriptor({1, 2, 3}), {1, 2, 3, 0.5f});
  index.AddEntry(5, 1, 3, Descriptor({-1, 2, -3}), {4, 5, 6, -0.5f});
  index.AddEntry(5, 2, 1, Descriptor({2, 2}), {7, 8, 9, 1.5f});
  index.Finalize();

  const std::string bytes = Serialize(index);
  // Header, projection, one empty and two filled word blocks, the constants.
  EXPECT_EQ(Index64::kProjectionBytes, 32768u);
  EXPECT_EQ(Index64::kEmptyWordBlockBytes, 265u);
  using Index8 = InvertedIndex<32, 8>;
  EXPECT_EQ(Index8::kProjectionBytes, 1024u);
  EXPECT_EQ(Index8::kEmptyWordBlockBytes, 41u);
  EXPECT_EQ(bytes.size(), 8 + 32768 + 265 + (265 + 2 * 32) + (265 + 32) + 4 + 2 * 8);

  Index64 read;
  std::istringstream in(bytes);
  read.Read(&in, bytes.size());
  // The constants follow the hash map's order, so only the size must agree.
  EXPECT_EQ(Serialize(read).size(), bytes.size());
  EXPECT_EQ(read.NumVisualWords(), 3);
  EXPECT_EQ(read.GetFile(0).NumEntries(), 0u);
  ASSERT_EQ(read.GetFile(1).NumEntries(), 2u);
  const auto& entry = read.GetFile(1).Entries()[1];
  EXPECT_EQ(entry.image_id, 5);
  EXPECT_EQ(entry.feature_idx, 3);
  EXPECT_EQ(entry.geometry.orientation, -0.5f);
  EXPECT_EQ(entry.descriptor, index.GetFile(1).Entries()[1].descriptor);
  EXPECT_EQ(read.GetFile(1).Status(), index.GetFile(1).Status());
  EXPECT_EQ(read.GetFile(1).IDFWeight(), index.GetFile(1).IDFWeight());
  EXPECT_EQ(read.NormalizationConstants(), index.NormalizationConstants());
  EXPECT_TRUE(read.GetProjection() == index.GetProjection());
}

TEST(InvertedIndex, DamagedBlocksAreRefused) {
  Index64 index = MakeIndex(2);
  index.AddEntry(1, 0, 0, Descriptor({1}), {});
  index.Finalize();
  const std::string bytes = Serialize(index);

  const auto read = [](std::string data) {
    Index64 target;
    std::istringstream in(data);
    return testutil::AnyThrownMessage([&] { target.Read(&in, data.size()); });
  };
  // An 8-bit block read as a 64-bit one.
  std::string other_dim = bytes;
  other_dim[4] = 8;
  EXPECT_NE(read(other_dim).find("The length of the binary strings should be 64 but is 8. The "
                                 "indices are not compatible!"),
            std::string::npos);
  // A huge entry count in the first word block.
  std::string huge_entries = bytes;
  const size_t count_offset = 8 + 32768 + 1 + 4 + 4 * 64;
  for (int i = 0; i < 4; ++i) huge_entries[count_offset + i] = '\xff';
  EXPECT_NE(read(huge_entries).find("truncated or damaged"), std::string::npos);
  // A huge word count and a huge image count.
  std::string huge_words = bytes;
  huge_words[2] = '\x7f';
  EXPECT_NE(read(huge_words).find("truncated or damaged"), std::string::npos);
  std::string huge_images = bytes;
  huge_images[bytes.size() - 8 - 2] = '\x7f';
  EXPECT_NE(read(huge_images).find("truncated or damaged"), std::string::npos);
  // Truncated anywhere.
  for (const size_t size : {size_t{3}, size_t{100}, bytes.size() - 300, bytes.size() - 1}) {
    EXPECT_NE(read(bytes.substr(0, size)), "(nothing thrown)") << size;
  }
}

}  // namespace
}  // namespace sfmkit
