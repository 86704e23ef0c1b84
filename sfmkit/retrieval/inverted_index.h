// The searchable body of the visual index: per visual word an inverted file of
// the database features quantized to that word, each with a short binary
// signature (Hamming embedding), plus the per-word IDF weights and per-image
// normalization constants, and the scoring of a query against it.
//
// Template parameters (the system uses (128, 64) and (32, 8)):
//   kDescDim       columns of a descriptor row (32-bit floats);
//   kEmbeddingDim  bits of a signature, at most 64 (one machine word).
//
// A signature bit k is 1 exactly when component k of the projected descriptor
// P * d lies strictly above the word's threshold k. Thresholds are the
// per-component medians of a word's projected training descriptors (words
// with fewer than 5 training descriptors keep zero thresholds). Two features
// of one word count as similar when their signatures differ in at most
// kMaxHammingDistance bits; the vote weighs exp(-d^2 / 256).
//
// File block (little-endian): i32 num_words, i32 embedding dimension,
// P row by row (f32), num_words word blocks, i32 num_images, then
// (i32 image_id, f32 constant) pairs. Word block: u8 status, f32 idf weight,
// kEmbeddingDim f32 thresholds, u32 num_entries, then 32-byte entries
// (i32 image_id, i32 feature_idx, f32 x, y, scale, orientation, u64 bits).
//
// Every failed check throws (the engine's check convention).
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>

#include "sfmkit/math/random.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// Where a feature sits in its image: position, scale (the mean length of the
// keypoint's two shape axes) and orientation in radians.
struct FeatureGeometry {
  float x = 0;
  float y = 0;
  float scale = 0;
  float orientation = 0;
};

// An image's retrieval score.
struct ImageScore {
  int image_id = -1;
  float score = 0;
};

// Signatures whose distance exceeds this do not vote.
inline constexpr int kMaxHammingDistance = 24;

// w(d) = exp(-d^2 / 256) for d <= 24, 0 beyond; kEmbeddingDim + 1 entries.
template <int kEmbeddingDim>
class HammingDistWeight {
 public:
  // Throws std::out_of_range beyond the table.
  static float Get(size_t distance) {
    if (distance > static_cast<size_t>(kEmbeddingDim)) {
      throw std::out_of_range("invalid array<T, N> subscript");
    }
    return kTable[distance];
  }

 private:
  static std::array<float, kEmbeddingDim + 1> Make() {
    std::array<float, kEmbeddingDim + 1> table{};
    for (int d = 0; d <= kEmbeddingDim; ++d) {
      table[d] = d <= kMaxHammingDistance ? static_cast<float>(std::exp(-d * d / 256.0)) : 0.0f;
    }
    return table;
  }
  static inline const std::array<float, kEmbeddingDim + 1> kTable = Make();
};

template <int kEmbeddingDim>
struct InvertedFileEntry {
  int image_id = -1;
  int feature_idx = -1;
  FeatureGeometry geometry;
  std::bitset<kEmbeddingDim> descriptor;
};

// The features filed under one visual word.
template <int kEmbeddingDim>
class InvertedFile {
 public:
  using Entry = InvertedFileEntry<kEmbeddingDim>;
  using Signature = std::bitset<kEmbeddingDim>;
  using ProjectedDescriptor = Eigen::Matrix<float, Eigen::Dynamic, 1>;

  static constexpr uint8_t kHasHammingEmbedding = 1;
  static constexpr uint8_t kEntriesSorted = 2;

  InvertedFile() { Reset(); }

  void Reset() {
    status_ = 0;
    idf_weight_ = 0;
    entries_.clear();
    thresholds_.setZero();
  }

  size_t NumEntries() const { return entries_.size(); }
  const std::vector<Entry>& Entries() const { return entries_; }
  uint8_t Status() const { return status_; }
  float IDFWeight() const { return idf_weight_; }
  void SetIDFWeight(float idf_weight) { idf_weight_ = idf_weight; }
  const Eigen::Matrix<float, kEmbeddingDim, 1>& Thresholds() const { return thresholds_; }

  void AddEntry(int image_id, int feature_idx, const ProjectedDescriptor& descriptor,
                const FeatureGeometry& geometry) {
    THROW_CHECK_GE(image_id, 0);
    THROW_CHECK_EQ(descriptor.size(), kEmbeddingDim);
    Entry entry;
    entry.image_id = image_id;
    entry.feature_idx = feature_idx;
    entry.geometry = geometry;
    ConvertToBinaryDescriptor(descriptor, &entry.descriptor);
    entries_.push_back(entry);
    status_ &= static_cast<uint8_t>(~kEntriesSorted);
  }

  void ConvertToBinaryDescriptor(const ProjectedDescriptor& descriptor, Signature* binary) const {
    THROW_CHECK_EQ(descriptor.size(), kEmbeddingDim);
    for (int k = 0; k < kEmbeddingDim; ++k) (*binary)[k] = descriptor(k) > thresholds_(k);
  }

  // Thresholds = per-column medians of the projected training descriptors
  // (one per row); fewer than 2 rows change nothing.
  void ComputeHammingEmbedding(
      const Eigen::Matrix<float, Eigen::Dynamic, kEmbeddingDim, Eigen::RowMajor>& descriptors) {
    const Eigen::Index n = descriptors.rows();
    if (n < 2) return;
    std::vector<float> column(static_cast<size_t>(n));
    for (int k = 0; k < kEmbeddingDim; ++k) {
      for (Eigen::Index i = 0; i < n; ++i) column[static_cast<size_t>(i)] = descriptors(i, k);
      std::sort(column.begin(), column.end());
      const size_t mid = column.size() / 2;
      const double median = column.size() % 2 == 1
                                ? static_cast<double>(column[mid])
                                : (static_cast<double>(column[mid - 1]) + column[mid]) / 2.0;
      thresholds_(k) = static_cast<float>(median);
    }
    status_ |= kHasHammingEmbedding;
  }

  void SortEntries() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.image_id < b.image_id; });
    status_ |= kEntriesSorted;
  }

  // Appends nothing when neither flag is set or the file is empty; else one
  // score per image with a vote: the summed vote weights over the square
  // root of the vote count, times idf^2. Entries must be sorted.
  void ScoreFeature(const ProjectedDescriptor& descriptor, std::vector<ImageScore>* scores) const {
    THROW_CHECK_EQ(descriptor.size(), kEmbeddingDim);
    scores->clear();
    if (status_ == 0 || entries_.empty()) return;
    const float squared_idf = idf_weight_ * idf_weight_;
    Signature query;
    ConvertToBinaryDescriptor(descriptor, &query);
    int current = entries_.front().image_id;
    int num_votes = 0;
    float sum = 0;
    for (const Entry& entry : entries_) {
      if (entry.image_id > current) {
        if (num_votes > 0) {
          scores->push_back({current, sum / std::sqrt(static_cast<float>(num_votes)) * squared_idf});
        }
        current = entry.image_id;
        num_votes = 0;
        sum = 0;
      }
      const size_t distance = (query ^ entry.descriptor).count();
      if (distance <= static_cast<size_t>(kMaxHammingDistance)) {
        ++num_votes;
        sum += HammingDistWeight<kEmbeddingDim>::Get(distance);
      }
    }
    if (num_votes > 0) {
      scores->push_back({current, sum / std::sqrt(static_cast<float>(num_votes)) * squared_idf});
    }
  }

  void Write(std::ostream* out) const;
  // `bytes_left` bounds the entry count read from the stream.
  void Read(std::istream* in, uint64_t bytes_left);

 private:
  uint8_t status_ = 0;
  float idf_weight_ = 0;
  std::vector<Entry> entries_;
  Eigen::Matrix<float, kEmbeddingDim, 1> thresholds_;
};

template <int kDescDim, int kEmbeddingDim>
class InvertedIndex {
 public:
  using File = InvertedFile<kEmbeddingDim>;
  using Entry = InvertedFileEntry<kEmbeddingDim>;
  using Signature = std::bitset<kEmbeddingDim>;
  // kDescDim columns (checked where it matters).
  using Descriptors = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using DescriptorRow = Eigen::Matrix<float, 1, Eigen::Dynamic, Eigen::RowMajor>;
  using WordIds = Eigen::Matrix<int64_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Projection = Eigen::Matrix<float, kEmbeddingDim, kDescDim, Eigen::RowMajor>;

  static constexpr int kMinTrainingDescriptorsPerWord = 5;

  // Sizes of the file block's fixed parts, in bytes.
  static constexpr uint64_t kProjectionBytes = uint64_t{4} * kEmbeddingDim * kDescDim;
  static constexpr uint64_t kEmptyWordBlockBytes = 1 + 4 + uint64_t{4} * kEmbeddingDim + 4;
  static constexpr uint64_t kEntryBytes = 32;

  // No word files, no constants, P = the first kEmbeddingDim rows of the
  // identity.
  InvertedIndex() { projection_ = Projection::Identity(); }

  int NumVisualWords() const { return static_cast<int>(files_.size()); }
  const File& GetFile(int word_id) const { return files_.at(static_cast<size_t>(word_id)); }
  const Projection& GetProjection() const { return projection_; }
  const std::unordered_map<int, float>& NormalizationConstants() const { return normalization_; }

  void Initialize(int num_words) {
    THROW_CHECK_GT(num_words, 0);
    files_.resize(static_cast<size_t>(num_words));
    for (File& file : files_) file.Reset();
  }

  // A random P with orthonormal rows: the first kEmbeddingDim rows of the
  // orthogonal factor of a Gaussian matrix drawn from the calling thread's
  // generator.
  void GenerateHammingEmbeddingProjection() {
    Eigen::MatrixXf random(kDescDim, kDescDim);
    for (Eigen::Index i = 0; i < random.size(); ++i) random.data()[i] = DrawGaussian(0.0f, 1.0f);
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXf> qr(random);
    const Eigen::MatrixXf q = qr.householderQ();
    projection_ = q.topRows(kEmbeddingDim);
  }

  void ComputeHammingEmbedding(const Descriptors& descriptors, const WordIds& word_ids) {
    THROW_CHECK_EQ(descriptors.rows(), word_ids.rows());
    THROW_CHECK_EQ(word_ids.cols(), 1);
    std::unordered_map<int64_t, std::vector<Eigen::Index>> rows_of_word;
    for (Eigen::Index i = 0; i < word_ids.rows(); ++i) {
      if (word_ids(i, 0) != -1) rows_of_word[word_ids(i, 0)].push_back(i);
    }
    for (const auto& [word_id, rows] : rows_of_word) {
      if (rows.size() < static_cast<size_t>(kMinTrainingDescriptorsPerWord)) continue;
      Eigen::Matrix<float, Eigen::Dynamic, kEmbeddingDim, Eigen::RowMajor> projected(
          static_cast<Eigen::Index>(rows.size()), kEmbeddingDim);
      for (size_t j = 0; j < rows.size(); ++j) {
        projected.row(static_cast<Eigen::Index>(j)) =
            (projection_ * descriptors.row(rows[j]).transpose()).transpose();
      }
      files_.at(static_cast<size_t>(word_id)).ComputeHammingEmbedding(projected);
    }
  }

  void AddEntry(int image_id, int64_t word_id, int feature_idx, const DescriptorRow& descriptor,
                const FeatureGeometry& geometry) {
    THROW_CHECK_EQ(descriptor.size(), kDescDim);
    const Eigen::Matrix<float, Eigen::Dynamic, 1> projected = projection_ * descriptor.transpose();
    files_.at(static_cast<size_t>(word_id)).AddEntry(image_id, feature_idx, projected, geometry);
  }

  // Sorts every file, then recomputes the IDF weights and the normalization
  // constants.
  void Finalize() {
    THROW_CHECK_GT(NumVisualWords(), 0);
    for (File& file : files_) file.SortEntries();
    ComputeWeightsAndNormalizationConstants();
  }

  void ConvertToBinaryDescriptor(int64_t word_id, const DescriptorRow& descriptor,
                                 Signature* binary) const {
    const Eigen::Matrix<float, Eigen::Dynamic, 1> projected = projection_ * descriptor.transpose();
    files_.at(static_cast<size_t>(word_id)).ConvertToBinaryDescriptor(projected, binary);
  }

  float GetIDFWeight(int64_t word_id) const {
    return files_.at(static_cast<size_t>(word_id)).IDFWeight();
  }

  // The entries of the word whose image is in `image_ids`, in entry order.
  void FindMatches(int64_t word_id, const std::unordered_set<int>& image_ids,
                   std::vector<const Entry*>* matches) const {
    matches->clear();
    for (const Entry& entry : files_.at(static_cast<size_t>(word_id)).Entries()) {
      if (image_ids.count(entry.image_id) > 0) matches->push_back(&entry);
    }
  }

  void GetImageIds(std::unordered_set<int>* image_ids) const {
    for (const File& file : files_) {
      for (const Entry& entry : file.Entries()) image_ids->insert(entry.image_id);
    }
  }

  // One score per image sharing a word with the query, in order of first
  // appearance, normalized by the query's and the image's constants.
  void Query(const Descriptors& descriptors, const WordIds& word_ids,
             std::vector<ImageScore>* scores) const {
    scores->clear();
    double squared_norm = 0;
    for (Eigen::Index i = 0; i < word_ids.rows(); ++i) {
      for (Eigen::Index j = 0; j < word_ids.cols(); ++j) {
        if (word_ids(i, j) == -1) continue;
        const double idf = GetIDFWeight(word_ids(i, j));
        squared_norm += idf * idf;
      }
    }
    const float query_normalization =
        squared_norm > 0 ? static_cast<float>(1.0 / std::sqrt(squared_norm)) : 1.0f;

    std::unordered_map<int, size_t> score_idx;
    std::vector<ImageScore> word_scores;
    for (Eigen::Index i = 0; i < descriptors.rows(); ++i) {
      const Eigen::Matrix<float, Eigen::Dynamic, 1> projected =
          projection_ * descriptors.row(i).transpose();
      for (Eigen::Index j = 0; j < word_ids.cols(); ++j) {
        const int64_t word_id = word_ids(i, j);
        if (word_id == -1) continue;
        files_.at(static_cast<size_t>(word_id)).ScoreFeature(projected, &word_scores);
        for (const ImageScore& word_score : word_scores) {
          const auto [it, inserted] = score_idx.emplace(word_score.image_id, scores->size());
          if (inserted) {
            scores->push_back(word_score);
          } else {
            (*scores)[it->second].score += word_score.score;
          }
        }
      }
    }
    for (ImageScore& score : *scores) {
      score.score *= query_normalization * normalization_.at(score.image_id);
    }
  }

  void Write(std::ostream* out) const;
  // Reads a block written by Write. Counts read from the stream are checked
  // against `bytes_left` (the bytes from the stream position to the end of
  // the file) before anything is allocated for them.
  void Read(std::istream* in, uint64_t bytes_left);

 private:
  void ComputeWeightsAndNormalizationConstants() {
    std::unordered_set<int> image_ids;
    GetImageIds(&image_ids);
    const double num_images = static_cast<double>(image_ids.size());
    std::unordered_map<int, double> self_similarities;
    for (File& file : files_) {
      if (file.NumEntries() == 0) continue;
      std::unordered_set<int> file_image_ids;
      for (const Entry& entry : file.Entries()) file_image_ids.insert(entry.image_id);
      file.SetIDFWeight(static_cast<float>(
          std::log(num_images / static_cast<double>(file_image_ids.size()))));
      const float squared_idf = file.IDFWeight() * file.IDFWeight();
      for (const Entry& entry : file.Entries()) self_similarities[entry.image_id] += squared_idf;
    }
    normalization_.clear();
    for (const auto& [image_id, self_similarity] : self_similarities) {
      normalization_[image_id] =
          self_similarity > 0 ? static_cast<float>(1.0 / std::sqrt(self_similarity)) : 0.0f;
    }
  }

  std::vector<File> files_;
  std::unordered_map<int, float> normalization_;
  Projection projection_;
};

////////////////////////////////////////////////////////////////////////////////
// Implementation of the file block
////////////////////////////////////////////////////////////////////////////////

namespace internal {

template <typename T>
void WriteBinary(std::ostream* out, const T& value) {
  out->write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Reads one value; a short read throws, so a truncated block never yields
// made-up values.
template <typename T>
T ReadBinary(std::istream* in) {
  T value{};
  in->read(reinterpret_cast<char*>(&value), sizeof(T));
  if (in->gcount() != static_cast<std::streamsize>(sizeof(T))) {
    throw std::runtime_error("Unexpected end of the visual index file.");
  }
  return value;
}

}  // namespace internal

template <int kEmbeddingDim>
void InvertedFile<kEmbeddingDim>::Write(std::ostream* out) const {
  THROW_CHECK(out->good());
  internal::WriteBinary(out, status_);
  internal::WriteBinary(out, idf_weight_);
  for (int k = 0; k < kEmbeddingDim; ++k) internal::WriteBinary(out, thresholds_(k));
  internal::WriteBinary(out, static_cast<uint32_t>(entries_.size()));
  for (const Entry& entry : entries_) {
    internal::WriteBinary(out, static_cast<int32_t>(entry.image_id));
    internal::WriteBinary(out, static_cast<int32_t>(entry.feature_idx));
    internal::WriteBinary(out, entry.geometry.x);
    internal::WriteBinary(out, entry.geometry.y);
    internal::WriteBinary(out, entry.geometry.scale);
    internal::WriteBinary(out, entry.geometry.orientation);
    internal::WriteBinary(out, static_cast<uint64_t>(entry.descriptor.to_ullong()));
  }
}

template <int kEmbeddingDim>
void InvertedFile<kEmbeddingDim>::Read(std::istream* in, const uint64_t bytes_left) {
  THROW_CHECK(in->good());
  constexpr uint64_t kFixedBytes = 1 + 4 + uint64_t{4} * kEmbeddingDim + 4;
  THROW_CHECK_LE(kFixedBytes, bytes_left) << "The visual index file is truncated.";
  status_ = internal::ReadBinary<uint8_t>(in);
  idf_weight_ = internal::ReadBinary<float>(in);
  for (int k = 0; k < kEmbeddingDim; ++k) thresholds_(k) = internal::ReadBinary<float>(in);
  const uint32_t num_entries = internal::ReadBinary<uint32_t>(in);
  THROW_CHECK_LE(uint64_t{num_entries} * 32, bytes_left - kFixedBytes)
      << "The visual index file is truncated or damaged.";
  entries_.resize(num_entries);
  for (Entry& entry : entries_) {
    entry.image_id = internal::ReadBinary<int32_t>(in);
    entry.feature_idx = internal::ReadBinary<int32_t>(in);
    entry.geometry.x = internal::ReadBinary<float>(in);
    entry.geometry.y = internal::ReadBinary<float>(in);
    entry.geometry.scale = internal::ReadBinary<float>(in);
    entry.geometry.orientation = internal::ReadBinary<float>(in);
    entry.descriptor = Signature(internal::ReadBinary<uint64_t>(in));
  }
}

template <int kDescDim, int kEmbeddingDim>
void InvertedIndex<kDescDim, kEmbeddingDim>::Write(std::ostream* out) const {
  THROW_CHECK(out->good());
  const int32_t num_words = NumVisualWords();
  THROW_CHECK_GT(num_words, 0);
  internal::WriteBinary(out, num_words);
  internal::WriteBinary(out, static_cast<int32_t>(kEmbeddingDim));
  for (int i = 0; i < kEmbeddingDim; ++i) {
    for (int j = 0; j < kDescDim; ++j) internal::WriteBinary(out, projection_(i, j));
  }
  for (const File& file : files_) file.Write(out);
  internal::WriteBinary(out, static_cast<int32_t>(normalization_.size()));
  for (const auto& [image_id, constant] : normalization_) {
    internal::WriteBinary(out, static_cast<int32_t>(image_id));
    internal::WriteBinary(out, constant);
  }
}

template <int kDescDim, int kEmbeddingDim>
void InvertedIndex<kDescDim, kEmbeddingDim>::Read(std::istream* in, uint64_t bytes_left) {
  THROW_CHECK(in->good());
  const auto consume = [&bytes_left](uint64_t bytes) {
    THROW_CHECK_LE(bytes, bytes_left) << "The visual index file is truncated or damaged.";
    bytes_left -= bytes;
  };
  consume(8);
  const int32_t num_words = internal::ReadBinary<int32_t>(in);
  THROW_CHECK_GT(num_words, 0);
  // Every word block takes at least its fixed part.
  THROW_CHECK_LE(static_cast<uint64_t>(num_words) * kEmptyWordBlockBytes, bytes_left)
      << "The visual index file is truncated or damaged.";
  const int32_t in_embedding_dim = internal::ReadBinary<int32_t>(in);
  THROW_CHECK_EQ(in_embedding_dim, kEmbeddingDim)
      << "The length of the binary strings should be " << kEmbeddingDim << " but is "
      << in_embedding_dim << ". The indices are not compatible!";
  Initialize(num_words);
  consume(kProjectionBytes);
  for (int i = 0; i < kEmbeddingDim; ++i) {
    for (int j = 0; j < kDescDim; ++j) projection_(i, j) = internal::ReadBinary<float>(in);
  }
  for (File& file : files_) {
    file.Read(in, bytes_left);
    consume(kEmptyWordBlockBytes + kEntryBytes * file.NumEntries());
  }
  consume(4);
  const int32_t num_images = internal::ReadBinary<int32_t>(in);
  THROW_CHECK_GE(num_images, 0);
  consume(static_cast<uint64_t>(num_images) * 8);
  normalization_.clear();
  normalization_.reserve(static_cast<size_t>(num_images));
  for (int32_t i = 0; i < num_images; ++i) {
    const int32_t image_id = internal::ReadBinary<int32_t>(in);
    normalization_[image_id] = internal::ReadBinary<float>(in);
  }
}

}  // namespace sfmkit
